#include "psi/AggregatorPsiManager.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "psi/RtsPsiManager.h"

namespace kestrova {

namespace {

const char* const FUNCTION_NAME =
    "AggregatorPsiManager::rearrangeIndicatorVector";

/// Checks the mapping against a vector of numEntries entries before anything
/// is decrypted: not empty, not longer than a tile-tensor dim can be, every
/// entry below numEntries.
void validateMapping(const std::vector<std::uint64_t>& mapping,
                     std::uint64_t numEntries)
{
  if (mapping.empty())
    throw std::invalid_argument(std::string(FUNCTION_NAME) +
                                " - the mapping is empty");
  if (mapping.size() > static_cast<std::size_t>(INT_MAX))
    throw std::invalid_argument(std::string(FUNCTION_NAME) + " - the mapping has " +
                                std::to_string(mapping.size()) +
                                " entries, more than " + std::to_string(INT_MAX));
  for (std::size_t r = 0; r < mapping.size(); ++r)
    if (mapping[r] >= numEntries)
      throw std::out_of_range(std::string(FUNCTION_NAME) + " - mapping entry " +
                              std::to_string(r) + " is " +
                              std::to_string(mapping[r]) +
                              ", beyond the vector's " +
                              std::to_string(numEntries) + " entries");
}

/// The number of entries of a tensor of the given original sizes (0 when a
/// size is unknown, so that every mapping entry is refused).
std::uint64_t numEntriesOf(const TTShape& shape)
{
  std::uint64_t res = 1;
  for (int size : shape.getOriginalSizes()) {
    if (size <= 0)
      return 0;
    res *= static_cast<std::uint64_t>(size);
  }
  return res;
}

} // namespace

AggregatorPsiManager::AggregatorPsiManager(const HeContext& psiHe,
                                           const HeContext& flHe)
    : psiHe(psiHe), flHe(flHe)
{
}

void AggregatorPsiManager::rearrangeIndicatorVector(
    CTileTensor& out,
    const CTileTensor& indicatorVector,
    const std::vector<std::uint64_t>& mapping) const
{
  TimerSectionGuard timer(FUNCTION_NAME);
  psiHe.validateSameContext(indicatorVector.getHeContext());
  flHe.validateSameContext(out.getHeContext());
  // An indicator vector, one entry per bin; a table or any other tensor
  // would be read as entries of bins it does not hold.
  const TTShape& inShape = indicatorVector.getShape();
  if (!RtsPsiManager::isIndicatorVectorShape(inShape))
    throw std::invalid_argument(std::string(FUNCTION_NAME) + " - the indicator vector has the shape " +
                                RtsPsiManager::shapeText(inShape) +
                                ", not [bins (interleaved), 1] with the bins by 1 of tile size 1");
  validateMapping(mapping, numEntriesOf(inShape));
  const TTEncoder psiEncoder(psiHe);
  const DoubleTensor decoded = psiEncoder.decryptDecodeDouble(indicatorVector);
  // The decoded entries decide; this agrees with the shape's count.
  validateMapping(mapping, static_cast<std::uint64_t>(decoded.size()));

  const int numRows = static_cast<int>(mapping.size());
  TTShape shape;
  shape.addDim(TTDim(numRows, flHe.slotCount(), 1, false, true));
  shape.addDim(TTDim(1, 1));
  DoubleTensor rows({numRows, 1});
  for (int r = 0; r < numRows; ++r)
    rows.at(r) = decoded.at(static_cast<int>(mapping[r]));
  const TTEncoder flEncoder(flHe);
  flEncoder.encodeEncrypt(out, shape, rows, -1);
}

} // namespace kestrova
