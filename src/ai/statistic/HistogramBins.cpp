#include "ai/statistic/HistogramBins.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "math/TTShape.h"

namespace kestrova {

HistogramBins::HistogramBins(const HeContext& he) : lowerEdges(he), upperEdges(he), counts(he) {}

HistogramBins::~HistogramBins() = default;

std::streamoff HistogramBins::save(std::ostream& out) const
{
  return lowerEdges.save(out) + upperEdges.save(out) + counts.save(out);
}

std::streamoff HistogramBins::load(std::istream& in)
{
  const HeContext& he = lowerEdges.getHeContext();
  CTileTensor lower(he), upper(he), cnt(he);
  const std::streamoff bytes = lower.load(in) + upper.load(in) + cnt.load(in);
  const bool anyPacked = lower.getIsPacked() || upper.getIsPacked() || cnt.getIsPacked();
  if (anyPacked) {
    // Edges of [1, b] and counts of b bins: what decryption relies on.
    auto sizes = [](const CTileTensor& t) {
      return t.getIsPacked() ? t.getShape().getOriginalSizes() : std::vector<int>{};
    };
    const std::vector<int> lo = sizes(lower), up = sizes(upper), ct = sizes(cnt);
    if (lo.size() != 2 || lo[0] != 1 || up != lo || ct.size() != 2 || ct[1] != lo[1])
      throw std::runtime_error("HistogramBins::load - the bin edges and counts do not describe "
                               "the same bins");
  }
  lowerEdges = std::move(lower);
  upperEdges = std::move(upper);
  counts = std::move(cnt);
  return bytes;
}

} // namespace kestrova
