/*
 * Keeps the three parts that describe an encrypted tensor in step with each other, and moves them
 * to and from a stream. A part with no dims counts as missing; when the mapping is missing, the
 * batch and fill methods take plain dim i to be TT dim i. The fill methods carry sizes from the
 * plain shape to the TT shape or back, and the batch methods translate the batch dim through the
 * mapping. The fields can be changed directly, so construction, saving and loading each run
 * validate.
 */
#include "math/HeTensorMetadata.h"

#include <set>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {
const std::string PREFIX = "Illegal HE tensor metadata: ";
} // namespace

HeTensorMetadata::HeTensorMetadata() = default;

HeTensorMetadata::HeTensorMetadata(const PlainShape& plainShape,
                                   const TensorDimensionMapping& mapping,
                                   const TTShape& ttShape,
                                   int chainIndex,
                                   double scaleFactor)
    : plainShape(plainShape), mapping(mapping), ttShape(ttShape),
      chainIndex(chainIndex), scaleFactor(scaleFactor)
{
  validate(true);
}

HeTensorMetadata::~HeTensorMetadata() = default;

// Gives the tile size of the TT dim that holds the batch, that is, how many batch entries share a
// tile. The result is 1 without a batch dim, and also when the batch dim is mapped to no TT dim,
// which is accepted only for a batch of size 1.
int HeTensorMetadata::getSystemBatchSize() const
{
  std::optional<int> batchDim = plainShape.getBatchDim();
  if (!batchDim.has_value())
    return 1;
  int p;
  if (isMappingInUse()) {
    if (!mapping.isOrigDimMapped(*batchDim)) {
      always_assert(plainShape.getDimSize(*batchDim) == 1);
      return 1;
    }
    p = mapping.origToPackedDim(*batchDim);
  } else {
    p = *batchDim;
  }
  return ttShape.getDim(p).getTileSize();
}

// A batch dim must sit in a single TT dim, so one that is split over several fails the assertion.
// An unmapped batch dim gives nullopt once its size is checked to be 1; a plain shape without dims
// has no size to check.
std::optional<int> HeTensorMetadata::getPackedBatchDim() const
{
  std::optional<int> batchDim = plainShape.getBatchDim();
  if (!batchDim.has_value() || !isMappingInUse())
    return batchDim;
  const std::vector<int>& dims = mapping.origToPackedDims(*batchDim);
  if (!dims.empty()) {
    always_assert(dims.size() == 1);
    return dims[0];
  }
  if (plainShape.getOrder() >= 1)
    always_assert(plainShape.getDimSize(*batchDim) == 1);
  return std::nullopt;
}

// Goes the opposite way to getPackedBatchDim. With a mapping, a TT dim that holds no plain dim is
// refused before plainShape is touched.
void HeTensorMetadata::setBatchDimByPackedDim(int packedDim)
{
  if (isMappingInUse()) {
    std::optional<int> o = mapping.packedToOrigDim(packedDim);
    if (!o.has_value())
      throw std::invalid_argument("The given packedDim (" +
                                  std::to_string(packedDim) +
                                  ") is not mapped to any original dimension");
    plainShape.setBatchDim(o);
  } else {
    plainShape.setBatchDim(packedDim);
  }
}

void HeTensorMetadata::fillOrigSizesFromPlain()
{
  // A plain dim mapped to several TT dims needs its size divided among them, and defaultSplitSizes
  // works that out from the tile sizes, so these must be set before this call.
  if (isMappingInUse()) {
    ttShape.setOriginalSizes(
        mapping.defaultSplitSizes(plainShape.getShape(),
                                  ttShape.getTileSizes()),
        true);
    return;
  }
  for (int i = 0; i < plainShape.getOrder(); ++i)
    ttShape.getDim(i).setOriginalSize(plainShape.getDimSize(i), false);
}

void HeTensorMetadata::fillPlainFromOrigSizes()
{
  std::vector<int> sizes;
  if (isMappingInUse()) {
    // A plain dim spread over several TT dims gets the product of their original sizes, so 3 and 4
    // give 12. One that is mapped nowhere keeps the empty product 1, which is the size validate
    // demands of it.
    for (int o = 0; o < mapping.getOrigOrder(); ++o) {
      int prod = 1;
      for (int p : mapping.origToPackedDims(o))
        prod *= ttShape.getDim(p).getOriginalSize();
      sizes.push_back(prod);
    }
  } else {
    sizes = ttShape.getOriginalSizes(false);
  }
  plainShape.setShape(sizes);
}

void HeTensorMetadata::populateSimpleTtShape()
{
  // The current ttShape is an input as well as the target. It is replaced before the check, so an
  // exception from validate leaves the new shape in place.
  ttShape = mapping.buildSimpleTtShape(plainShape, ttShape, true);
  validate(true);
}

int HeTensorMetadata::getUnmappedPackedDimWithLargestTile() const
{
  return mapping.getUnmappedPackedDimWithLargestTile(ttShape);
}

// With requireComplete false, missing parts are accepted and only parts that are present get
// compared, which lets save and load handle partly filled metadata.
void HeTensorMetadata::validate(bool requireComplete) const
{
  const bool hasPlain = plainShape.getOrder() != 0;
  const bool hasMapping = mapping.getOrder() != 0;
  const bool hasTt = ttShape.getNumDims() != 0;
  if (requireComplete) {
    if (!hasPlain)
      throw std::runtime_error(PREFIX + "plain tensor metadata is missing");
    if (!hasMapping)
      throw std::runtime_error(PREFIX + "tensor dimension mapping is missing");
    if (!hasTt)
      throw std::runtime_error(PREFIX + "TT shape is missing");
    if (ttShape.getNumIncompleteDims() > 1)
      throw std::runtime_error(PREFIX + "TT shape " +
                               ttShape.toString(VERBOSITY_REGULAR) +
                               " contains more than one incomplete dimension");
  }
  if (hasPlain && hasMapping) {
    if (mapping.getOrigOrder() != plainShape.getOrder())
      throw std::runtime_error(
          PREFIX + "plain tensor metadata: " +
          plainShape.toString(VERBOSITY_REGULAR) +
          " has order that mismatches the original order of tensor dimension "
          "mapping: " +
          mapping.toString(VERBOSITY_REGULAR));
    // An unmapped plain dim has no place in the tiles, so leaving it out loses nothing only while
    // its size is 1.
    for (int o = 0; o < mapping.getOrigOrder(); ++o)
      if (!mapping.isOrigDimMapped(o) && plainShape.getDimSize(o) != 1)
        throw std::runtime_error(
            PREFIX + "plain tensor metadata: " +
            plainShape.toString(VERBOSITY_REGULAR) +
            " mismatches tensor dimension mapping: " +
            mapping.toString(VERBOSITY_REGULAR) +
            ", unmapped original dimension " + std::to_string(o) +
            " must be of size 1 in the original tensor");
  }
  if (hasMapping && hasTt) {
    if (mapping.getOrder() != ttShape.getNumDims())
      throw std::runtime_error(
          PREFIX + "TT shape: " + ttShape.toString(VERBOSITY_REGULAR) +
          " has number of dims that mismatches the order of tensor dimension "
          "mapping: " +
          mapping.toString(VERBOSITY_REGULAR));
    for (int p = 0; p < mapping.getOrder(); ++p) {
      if (mapping.packedToOrigDim(p).has_value())
        continue;
      const int os = ttShape.getDim(p).getOriginalSize();
      if (os != 1 && os != -1)
        throw std::runtime_error(
            PREFIX + toString(VERBOSITY_REGULAR) +
            ", no original dimension is mapped into dimension " +
            std::to_string(p) +
            " of the TT shape and it should therefore have original size of "
            "1");
    }
    if (hasPlain) {
      for (int o = 0; o < mapping.getOrigOrder(); ++o) {
        // The batch dim is skipped, so its size may differ between the two shapes. Any other plain
        // dim must equal the product over its TT dims: 12 split into 3 and 4 passes, while 4 and 4
        // give 16 and fail.
        if (plainShape.isBatchDim(o))
          continue;
        long prod = 1;
        for (int p : mapping.origToPackedDims(o))
          prod *= ttShape.getDim(p).getOriginalSize();
        if (prod != plainShape.getDimSize(o))
          throw std::runtime_error(
              PREFIX + toString(VERBOSITY_REGULAR) +
              ", the size of plain dimension " + std::to_string(o) +
              " mismatches the size of the dimension(s) it is mapped to");
      }
    }
    return;
  }
  if (hasPlain && hasTt && !hasMapping) {
    // Without a mapping nothing tells which dims belong together, so sizes are matched in any
    // order. Each match uses up one entry, so plain [4, 4] needs two 4s in the TT shape. Sizes
    // left over in the TT shape are not an error.
    std::multiset<int> orig;
    for (int s : ttShape.getOriginalSizes(false))
      orig.insert(s);
    bool toleratedOne = false;
    for (int s : plainShape.getShape()) {
      auto it = orig.find(s);
      if (it != orig.end()) {
        orig.erase(it);
        continue;
      }
      // A single plain dim of size 1 may lack a partner: [1, 5] fits TT sizes [5], but [1, 1, 5]
      // does not.
      if (s == 1 && !toleratedOne) {
        toleratedOne = true;
        continue;
      }
      throw std::runtime_error(
          PREFIX + toString(VERBOSITY_REGULAR) +
          ", some dimension sizes of the plain tensor do not appear in the TT "
          "shape");
    }
  }
}

std::streamoff HeTensorMetadata::save(std::ostream& out) const
{
  // Checking first makes inconsistent metadata throw before anything is written.
  validate(false);
  std::streamoff n = plainShape.save(out);
  n += mapping.save(out);
  n += ttShape.save(out);
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDouble(out, scaleFactor);
  // The chain index and the scale factor add 4 + 8 bytes to what the parts report.
  return n + 12;
}

std::streamoff HeTensorMetadata::load(std::istream& in)
{
  // Read into a copy, so that a failed load leaves this metadata unchanged.
  HeTensorMetadata res;
  std::streamoff n = res.plainShape.load(in);
  n += res.mapping.load(in);
  n += res.ttShape.load(in);
  res.chainIndex = BinIoUtils::readInt32(in);
  res.scaleFactor = BinIoUtils::readDouble(in);
  // The stream is tested before validate, so that input which ends early is reported as such and
  // not as a mismatch between parts.
  if (!in)
    throw std::runtime_error("HeTensorMetadata::load: unexpected end of stream");
  res.validate(false);
  *this = res;
  return n + 12;
}

void HeTensorMetadata::debugPrint(const std::string& title,
                                  Verbosity verbosity,
                                  std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeTensorMetadata", title);
    out << std::endl;
  }
  out << "Plain tensor metadata: " << plainShape << std::endl;
  out << "Tensor dimension mapping: " << mapping << std::endl;
  out << "TT shape: " << ttShape << std::endl;
  out << "Chain index: " << chainIndex << ", scale factor: " << scaleFactor
      << std::endl;
}

} // namespace kestrova
