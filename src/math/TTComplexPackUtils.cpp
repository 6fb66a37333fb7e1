/*
 * Packs pairs of real values into single complex slots and unpacks them again. There are two
 * encoding routes: complexPackingPreprocessing turns a tensor into complex data plus an ordinary
 * shape for encodeComplex to lay out, while encode pairs elements straight from the real tensor
 * and decode reverses that. The dim checks stand apart from both routes and decide which dims may
 * be packed or combined. Nothing is kept between calls, and the tile loops run in parallel with
 * value buffers local to an iteration.
 */
#include "math/TTComplexPackUtils.h"

#include <complex>
#include <stdexcept>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTShape.h"
#include "math/impl/TTSlotWalk.h"

namespace kestrova {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw std::invalid_argument(
        "complex-packing currently does not support the interleaved mode");
  // Without duplication two neighbouring values fill one slot, so 6 values pass and 5 are refused;
  // sizes below 1 skip the test.
  if (dim.getNumDuplicated() == 1) {
    if (dim.getOriginalSize() >= 1 && dim.getOriginalSize() % 2 != 0)
      throw std::invalid_argument(
          "complex-packing currently supports only even number of values");
  } else if (dim.getNumDuplicated() % 2 != 0) {
    // Duplicates are paired with each other, so 4 copies take 2 slots while 3 would leave half a
    // slot over.
    throw std::invalid_argument("complex-packing currently supports only even "
                                "number of duplicated values");
  }
}

bool TTComplexPackUtils::isCompatible(const TTDim& a,
                                      const TTDim& b,
                                      ActionType at)
{
  if (!a.getIsComplexPacked() && !b.getIsComplexPacked())
    return true;
  switch (at) {
  // Adding an unpacked operand would change only the real parts, so both sides must be packed.
  case ADDITIVE_ACTION_TYPE:
    return a.getIsComplexPacked() && b.getIsComplexPacked();
  case MULTIPLICATIVE_ACTION_TYPE:
    // A real factor r scales both halves, r(x + iy) = rx + i·ry, but two packed factors would mix
    // them. The unpacked side must be fully duplicated so that x and y meet the same r. A packed
    // dim with duplicates fails both tests.
    if (a.getIsComplexPacked() && a.getNumDuplicated() <= 1)
      return !b.getIsComplexPacked() && b.isFullyDuplicated();
    return b.getIsComplexPacked() && b.getNumDuplicated() <= 1 &&
           !a.getIsComplexPacked() && a.isFullyDuplicated();
  default:
    return false;
  }
}

// ----- Encoding and decoding -----

TTShape TTComplexPackUtils::createPreprocessedShapeForComplexPacking(
    const TTShape& shape)
{
  TTShape res(shape);
  const int c = res.getComplexPackedDim();
  res.validateDimExists(c);
  TTDim& dim = res.getDim(c);
  // Both slot counts are read while the dim is still flagged as packed, because the setters below
  // change the values they come from.
  const int dups = dim.getNumDuplicatedSlots();
  const int slots = dim.getOriginalSizeSlots();
  dim.setNumDuplicated(dups);
  dim.setIsComplexPacked(false);
  dim.setOriginalSize(slots, false);
  // Tile indexes of the two shapes must correspond, so a differing count is refused before any
  // data is laid out.
  if (res.getNumUsedTiles() != shape.getNumUsedTiles())
    throw std::runtime_error(
        "Original shape " + shape.toString(VERBOSITY_REGULAR) +
        " and result shape " + res.toString(VERBOSITY_REGULAR) +
        " has mismatching tile numbers: " +
        std::to_string(shape.getNumUsedTiles()) + " vs " +
        std::to_string(res.getNumUsedTiles()));
  return res;
}

int TTComplexPackUtils::getPackingBlockSize(const TTShape& shape, int c)
{
  int k = shape.getDim(c).getTileSize();
  if (shape.isDiagonalized() && c == 0)
    k *= shape.getDim(1).getTileSize();
  return k;
}

void TTComplexPackUtils::complexPackingPreprocessing(const TTShape& shape,
                                                     const DoubleTensor& tensor,
                                                     TTShape& outShape,
                                                     ComplexTensor& outData)
{
  const int c = shape.getComplexPackedDim();
  if (c < 0)
    shape.reportError("Cannot perform complex-packing preprocessing: no "
                      "complex packed dimension",
                      -1);
  if (shape.isDiagonalized() && c == 0) {
    if (shape.getDim(0).getTileSize() != 1)
      shape.reportError("Complex packing of the first diagonalized dimension "
                        "is currently only supported for tile size=1",
                        -1);
    // With tile sizes 1 and 8, k is 8 and the original size must be a multiple of 16: 32 passes,
    // 24 is refused.
    const int k = getPackingBlockSize(shape, c);
    if (shape.getDim(0).getOriginalSize() % (2 * k) != 0)
      shape.reportError("Complex packing of the first diagonalized dimension "
                        "is currently only supported for original size which "
                        "is a multiple of twice the tile sizes of the first "
                        "two dimensions",
                        -1);
  }
  TTShape preprocessed = createPreprocessedShapeForComplexPacking(shape);
  ComplexTensor packed =
      ComplexTensor::createPacked(tensor, c, getPackingBlockSize(shape, c));
  // The outputs are assigned only after both results are built, so an exception while building
  // them leaves the caller's objects as they were.
  outShape = std::move(preprocessed);
  outData = std::move(packed);
}

void TTComplexPackUtils::encodeComplex(
    PTileTensor& out,
    const TTShape& shape,
    const Encoder& encoder,
    const ComplexTensor& data,
    int chainIndex,
    const std::shared_ptr<const TTTileMapping>& mapping,
    bool fillValues)
{
  ParallelUtils::parallelFor(shape.getNumUsedTiles(), [&](long i) {
    const int k = static_cast<int>(i);
    std::vector<std::complex<double>> values;
    if (fillValues)
      TTSlotWalk::fillTile(values, data, shape, k, mapping.get());
    encoder.encode(out.getTileByFlatIndexImpl(k), values, chainIndex);
  });
}

void TTComplexPackUtils::encode(PTileTensor& out,
                                const DoubleTensor& tensor,
                                const Encoder& encoder,
                                int chainIndex,
                                bool fillValues)
{
  const TTShape& shape = out.getShape();
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() > 1;
  ParallelUtils::parallelFor(shape.getNumUsedTiles(), [&](long i) {
    const int k = static_cast<int>(i);
    std::vector<std::complex<double>> values;
    if (fillValues) {
      // Starting from zeros makes the slots skipped below encode as 0.
      values.assign(static_cast<std::size_t>(shape.getNumSlotsInTile()), 0.0);
      TTIterator it(shape);
      it.setTile(k);
      do {
        // In a do-while loop, continue jumps to the condition, so nextInTile still advances past
        // an unused slot.
        if (!it.isUsed())
          continue;
        const double x = tensor.at(it.getOriginalPos());
        // Elements 5 and 7 become 5 + 7i; along a duplicated dim the partner is a copy of the same
        // element, so 5 becomes 5 + 5i.
        const double y =
            duplicated ? x : tensor.at(it.getOriginalComplexPackedImaginaryPos());
        values[it.getInternalPos()] = std::complex<double>(x, y);
      } while (it.nextInTile());
    }
    encoder.encode(out.getTileByFlatIndexImpl(k), values, chainIndex);
  });
}

void TTComplexPackUtils::decode(DoubleTensor& out,
                                const PTileTensor& in,
                                const Encoder& encoder)
{
  const TTShape& shape = in.getShape();
  const int cdim = shape.getComplexPackedDim();
  always_assert(cdim >= 0);
  const bool duplicated = shape.getDim(cdim).getNumDuplicated() > 1;
  ParallelUtils::parallelFor(shape.getNumUsedTiles(), [&](long i) {
    const int k = static_cast<int>(i);
    const std::vector<std::complex<double>> decoded =
        encoder.decodeComplex(in.getTileByFlatIndex(k));
    TTSlotWalk::forEachUsedSlot(shape, k, [&](const TTIterator& it) {
      const std::complex<double>& v = decoded.at(it.getInternalPos());
      out.at(it.getOriginalPos()) = v.real();
      // For a duplicated dim the imaginary part only repeats the real one and has no element of
      // its own to go to.
      if (!duplicated)
        out.at(it.getOriginalComplexPackedImaginaryPos()) = v.imag();
    });
  });
}

} // namespace kestrova
