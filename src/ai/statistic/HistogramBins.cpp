#include "ai/statistic/HistogramBins.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/TTShape.h"

namespace kestrova {

HistogramBins::HistogramBins(const HeContext& he) : lowerEdges(he), upperEdges(he), counts(he) {}

HistogramBins::~HistogramBins() = default;

namespace {

// Refuses, with where before the text, tensors that are not either all
// empty, or edges of [1, b] and counts of b columns: what decryption relies on.
void checkBins(const CTileTensor& lower,
               const CTileTensor& upper,
               const CTileTensor& cnt,
               const std::string& where)
{
  if (!lower.getIsPacked() && !upper.getIsPacked() && !cnt.getIsPacked())
    return;
  auto sizes = [](const CTileTensor& t) {
    return t.getIsPacked() ? t.getShape().getOriginalSizes() : std::vector<int>{};
  };
  const std::vector<int> lo = sizes(lower), up = sizes(upper), ct = sizes(cnt);
  if (lo.size() != 2 || lo[0] != 1 || up != lo || ct.size() != 2 || ct[1] != lo[1])
    throw std::runtime_error(where + " - the bin edges and counts do not describe the same bins");
}

} // namespace

void HistogramBins::validate() const
{
  checkBins(lowerEdges, upperEdges, counts, "HistogramBins::save");
}

std::streamoff HistogramBins::save(std::ostream& out) const
{
  // The tensors are public: what load would refuse is not written.
  validate();
  return lowerEdges.save(out) + upperEdges.save(out) + counts.save(out);
}

std::streamoff HistogramBins::load(std::istream& in)
{
  const HeContext& he = lowerEdges.getHeContext();
  CTileTensor lower(he), upper(he), cnt(he);
  const std::streamoff bytes = lower.load(in) + upper.load(in) + cnt.load(in);
  checkBins(lower, upper, cnt, "HistogramBins::load");
  lowerEdges = std::move(lower);
  upperEdges = std::move(upper);
  counts = std::move(cnt);
  return bytes;
}

} // namespace kestrova
