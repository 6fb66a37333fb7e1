/*
 * Applies rotary position encoding to the first size1And2 features of each head and passes the
 * remaining ones through. With x1 the first size1 features and x2 the next size2, the result is x
 * * cos + [-x2, x1] * sin. Validation builds the two tables, stepInitHe turns them into three
 * encoded weights, and forwardHe multiplies and sums the matching slices, so the steps must run in
 * that order. Both HE steps branch on fitsOneTile: the halves trade places by rotating slots
 * inside a tile, or else by moving whole tiles.
 */
#include "ai/tc/nodes/RotaryEncodingNode.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <set>
#include <stdexcept>

#include "ai/nn/EmbeddingMatrixGenerator.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/TensorIterator.h"

namespace kestrova {

RotaryEncodingNode::~RotaryEncodingNode() = default;

std::streamoff RotaryEncodingNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  cosWeights.save(out);
  sinWeights.save(out);
  // load picks these values by position, so the order here and the indexes there must change
  // together.
  for (int v : {embeddingMatrixBase, sequenceDim, headsDim, hiddenDim, size1, size2, size1And2})
    BinIoUtils::writeInt32(out, v);
  BinIoUtils::writeBool(out, fitsOneTile);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff RotaryEncodingNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    DoubleTensor newCos, newSin;
    newCos.load(s);
    newSin.load(s);
    std::vector<int> ints;
    for (int i = 0; i < 7; ++i)
      ints.push_back(BinIoUtils::readInt32(s));
    const bool newFits = BinIoUtils::readBool(s);
    // The derived size is checked, never trusted: the HE pass slices by it.
    const int64_t sum = static_cast<int64_t>(ints[4]) + ints[5];
    // Three values of -1 mark a node whose sizes were not set yet, which is a legal record. A
    // partly set one, such as size1 4 with size2 -1, is refused.
    const bool unset = ints[4] == -1 && ints[5] == -1 && ints[6] == -1;
    if (!unset && (ints[4] <= 0 || ints[5] <= 0 || sum != ints[6]))
      throw std::runtime_error("RotaryEncodingNode record: size1 " + std::to_string(ints[4]) +
                               " and size2 " + std::to_string(ints[5]) +
                               " must be positive and add up to size1And2 " +
                               std::to_string(ints[6]));
    // Both tables are applied to the same features and sliced by the same offsets, so one shape
    // has to serve both.
    if (newCos.getShape() != newSin.getShape())
      throw std::runtime_error("RotaryEncodingNode record: the cosine and sine tables differ in shape");
    return std::function<void()>([=] {
      cosWeights = newCos;
      sinWeights = newSin;
      embeddingMatrixBase = ints[0];
      sequenceDim = ints[1];
      headsDim = ints[2];
      hiddenDim = ints[3];
      size1 = ints[4];
      size2 = ints[5];
      size1And2 = ints[6];
      fitsOneTile = newFits;
    });
  });
}

std::shared_ptr<TcNode> RotaryEncodingNode::cloneWithoutWeights() const
{
  return std::make_shared<RotaryEncodingNode>(*this);
}

// ----- Plain side -----

void RotaryEncodingNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  always_assert(getTensorCircuitConfig().fixedBatchSize);
  always_assert(inputShapes.size() == 1);
  always_assert(inputShapes.at(0).getOrder() == 3);
  if (std::set<int>({sequenceDim, headsDim, hiddenDim}) != std::set<int>({0, 1, 2}))
    always_assert_fail("set<DimInt>({sequenceDim, headsDim, hiddenDim}) == set<DimInt>({0, 1, 2})", __FILE__,
                       __LINE__, __func__);
  // The tables are laid out [L, 1, size1And2]: for any other axis order they
  // would broadcast along the wrong axes.
  if (sequenceDim != 0 || headsDim != 1 || hiddenDim != 2)
    throw std::runtime_error("RotaryEncodingNode supports only sequenceDim 0, headsDim 1 and hiddenDim 2");
  always_assert(0 < size1);
  always_assert(0 < size2);
  // Summed in 64 bits: two accepted sizes must not wrap around to a small one.
  const int64_t sum = static_cast<int64_t>(size1) + size2;
  // The comparison is strict, so at least one feature stays unrotated: with 10 features 4 + 4 is
  // accepted, with 8 it is refused.
  if (sum >= inputShapes.at(0).getDimSize(hiddenDim))
    always_assert_fail("size1And2 < inputShapes.at(0).getDimSize(hiddenDim)", __FILE__, __LINE__, __func__);
  // The cast cannot overflow, as the sum was just found to be below a dim size.
  size1And2 = static_cast<int>(sum);
  always_assert(0 < embeddingMatrixBase);
  // The tables pair feature k with feature k + size1And2 / 2: an odd count
  // would give tables one feature wider than the rotated part.
  if (size1And2 % 2 != 0)
    throw std::runtime_error("RotaryEncodingNode needs an even size1 + size2, received " +
                             std::to_string(size1) + " + " + std::to_string(size2));
  EmbeddingMatrixGenerator gen(inputShapes.at(0).getDimSize(sequenceDim), embeddingMatrixBase, size1And2);
  // Replaces the tables the node held before, including loaded ones, so they follow the current
  // sequence length and base.
  gen.generateWeights(cosWeights, sinWeights);
  outputShape = inputShapes.at(0);
}

DoubleTensor RotaryEncodingNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  KestrovaTimer timer("RotaryEncodingNode::tcComputeForwardPlain");
  const DoubleTensor& x = inputs.at(0);
  // Starting from a full copy keeps the features from size1And2 on unchanged; only the front part
  // is overwritten at the end.
  DoubleTensor res = x;
  const DoubleTensor x1 = x.getSlice(hiddenDim, 0, size1);
  DoubleTensor minusX2 = x.getSlice(hiddenDim, size1, size2);
  minusX2.multiplyScalar(-1.0);
  const DoubleTensor xr = x.getSlice(hiddenDim, 0, size1And2);
  // For size1 = size2 = 2 and features [a, b, c, d, e] this gives [-c, -d, a, b]. The first output
  // is then a * cos[0] - c * sin[0], the third is c * cos[2] + a * sin[2], and e passes through.
  // Note that x1 now starts at size2, not at size1.
  const std::shared_ptr<DoubleTensor> rot = DoubleTensor::joinSlices(
      {std::make_shared<const DoubleTensor>(minusX2), std::make_shared<const DoubleTensor>(x1)}, hiddenDim);
  DoubleTensor y, cosPart;
  DoubleTensorOperators::broadcastingMul(*rot, sinWeights, y);
  DoubleTensorOperators::broadcastingMul(xr, cosWeights, cosPart);
  y.elementAdd(cosPart);
  res.putSlice(hiddenDim, 0, y);
  return res;
}

// ----- HE side -----

int RotaryEncodingNode::getWidth(int hiddenOrigSize, int hiddenTileSize) const
{
  // In the one-tile case the slice takes in the unrotated features that share the tile, since a
  // product acts on whole tiles. With 10 features, tile size 16 and sizes 4 + 4 the width is 10,
  // not 8.
  return fitsOneTile ? std::min(hiddenOrigSize, hiddenTileSize) : size1And2;
}

void RotaryEncodingNode::stepInitHe()
{
  TcNode::stepInitHe();
  const HeTensorMetadata& in = inputNodes.at(0)->getOutputMetadata();
  outputMetadata.mapping = in.mapping;
  const int hiddenPacked = in.mapping.origToPackedDim(hiddenDim);
  const int headsPacked = in.mapping.origToPackedDim(headsDim);
  const int hiddenTileSize = in.ttShape.getDim(hiddenPacked).getTileSize();
  const int headsTileSize = in.ttShape.getDim(headsPacked).getTileSize();
  const int hiddenOrigSize = in.ttShape.getDim(hiddenPacked).getOriginalSize();
  // Set before getWidth is called, because the width depends on it.
  fitsOneTile = hiddenTileSize >= size1And2;
  if (!fitsOneTile) {
    // Whole tiles are moved in this case, so both parts must end on a tile border: with tile size
    // 4, sizes 8 + 8 put x2 at tile 2.
    always_assert(size1 % hiddenTileSize == 0);
    always_assert(size2 % hiddenTileSize == 0);
  }
  const int width = getWidth(hiddenOrigSize, hiddenTileSize);

  TTShape s0 = in.ttShape;
  s0.getDim(hiddenPacked) = TTDim(width, hiddenTileSize);
  // Size 1 duplicated over the tile lets one weight serve every head in it.
  s0.getDim(headsPacked) = TTDim(1, headsTileSize, headsTileSize);
  s0.clearUnknowns();
  std::vector<int> d0 = cosWeights.getShape();
  d0.at(hiddenDim) = width;
  TTShape s1 = s0, s2 = s0;
  std::vector<int> d1 = d0, d2 = d0;
  if (!fitsOneTile) {
    // With several tiles each sine weight covers only its own slice, so w1 is size1 wide and w2 is
    // size2 wide.
    s1.getDim(hiddenPacked) = TTDim(size1, hiddenTileSize);
    s2.getDim(hiddenPacked) = TTDim(size2, hiddenTileSize);
    d1.at(hiddenDim) = size1;
    d2.at(hiddenDim) = size2;
  }

  DoubleTensor w0(d0), w1(d1), w2(d2);
  // The ones behind the cosine values let the unrotated features in the same tile through
  // unchanged.
  w0.init(d0, 1.0);
  w0.putSlice(hiddenDim, 0, cosWeights);
  w1.init(d1, 0.0);
  // In one tile x1 is rotated before the product, so its sines sit at the destination; otherwise
  // it is multiplied in place and moved afterwards, so they start at 0. For sizes 4 + 4 and width
  // 10, w1 is nonzero only within 4 to 7 and w2 within 0 to 3, and the zeros wipe whatever else
  // the rotation brought along.
  w1.putSlice(hiddenDim, fitsOneTile ? size2 : 0, sinWeights.getSlice(hiddenDim, size2, size1));
  w2.init(d2, 0.0);
  w2.putSlice(hiddenDim, 0, sinWeights.getSlice(hiddenDim, 0, size2));
  // The minus sign of -x2 is put into the weight, so the HE pass needs no negation.
  w2.multiplyScalar(-1.0);

  const int ci = getAdjustedWeightCi(in.chainIndex, true);
  weightNames = {"w0", "w1", "w2"};
  plainWeightShapes = {d0, d1, d2};
  plainWeights = {w0, w1, w2};
  packedPlainWeights.clear();
  weightMetadata.assign(3, HeTensorMetadata());
  const std::vector<TTShape> shapes = {s0, s1, s2};
  // The three weights share one chain index, so their products with the equally placed slices can
  // be added.
  for (size_t i = 0; i < 3; ++i) {
    weightMetadata[i].mapping = in.mapping;
    weightMetadata[i].ttShape = shapes[i];
    weightMetadata[i].chainIndex = ci;
  }
  // Comes last because the plain values, shapes and metadata of all three weights must be in
  // place.
  encryptWeights();
}

std::shared_ptr<CTileTensor> RotaryEncodingNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("RotaryEncodingNode::forwardHe");
  auto output = std::make_shared<CTileTensor>(*inputs.at(0));
  if (isVerbose())
    std::cout << "   Rotary Encoding" << std::endl;
  const int hiddenPacked = inputNodes.at(0)->getOutputMetadata().mapping.origToPackedDim(hiddenDim);
  const TTDim& hidden = output->getShape().getDim(hiddenPacked);
  const int hiddenTileSize = hidden.getTileSize();
  const int hiddenExternalSize = hidden.getExternalSize();
  const int width = getWidth(hidden.getOriginalSize(), hiddenTileSize);
  const HeContext& he = getHeContext();
  // Done before slicing, so that the slices start from the refreshed ciphertexts and share their
  // chain index.
  if (he.getBootstrappable() && output->getChainIndex() == he.getMinChainIndexForBootstrapping())
    output->bootstrap();

  CTileTensor slice1And2 = output->getSlice(hiddenPacked, 0, width);
  CTileTensor slice1 = fitsOneTile ? slice1And2 : slice1And2.getSlice(hiddenPacked, 0, size1);
  CTileTensor slice2 = fitsOneTile ? slice1And2 : slice1And2.getSlice(hiddenPacked, size1, size2);
  always_assert(slice1And2.getChainIndex() == output->getChainIndex());
  always_assert(slice1.getChainIndex() == output->getChainIndex());
  always_assert(slice2.getChainIndex() == output->getChainIndex());
  always_assert(heWeights.size() == 3);

  // Each weight is awake only during its own product, which limits how many are held ready at
  // once.
  auto multiplyBy = [&](CTileTensor& t, int i) {
    wakeupWeights(heWeights[i]);
    t.multiplyTileTensorRaw(*heWeights[i]);
    sleepWeights(heWeights[i]);
  };
  multiplyBy(slice1And2, 0);
  // Rotating by -size2 moves feature i to slot i + size2, where w1 holds its sine. It has to
  // precede the product, or the values would meet the zeros of w1.
  if (fitsOneTile)
    slice1.pseudoRotateAlongDim(hiddenPacked, -size2);
  multiplyBy(slice1, 1);
  if (fitsOneTile)
    slice1And2.add(slice1);
  else
    addOrPutSliceTiles(slice1And2, slice1, true, size2, hiddenPacked);
  // Brings x2 from size1 to the front of the tile, where w2 holds the negated sines.
  if (fitsOneTile)
    slice2.pseudoRotateAlongDim(hiddenPacked, size1);
  multiplyBy(slice2, 2);
  if (fitsOneTile)
    slice1And2.add(slice2);
  else
    addOrPutSliceTiles(slice1And2, slice2, true);
  // The raw products are summed first, so relinearization and rescaling run once rather than three
  // times.
  slice1And2.relinearize();
  slice1And2.rescale();

  addOrPutSliceTiles(*output, slice1And2, false);
  // Tiles behind the rotated part were not multiplied and still have the earlier chain index; this
  // brings all tiles of the output to a common one.
  output->internalAlignChainIndexes();
  // The weights zero every unused slot they cover; the heads dim of the
  // weights is duplicated over the whole tile, so whatever the input had in
  // unused heads slots is still there.
  if (slice1And2.getShape().getDim(hiddenPacked).getExternalSize() == hiddenExternalSize) {
    const int headsPacked = inputNodes.at(0)->getOutputMetadata().mapping.origToPackedDim(headsDim);
    TTShape cleared = output->getShape();
    // Read before clearUnknowns erases it, then put back for the heads dim alone.
    const bool headsUnknown = cleared.getDim(headsPacked).getAreUnusedSlotsUnknown();
    cleared.clearUnknowns();
    cleared.getDim(headsPacked).setAreUnusedSlotsUnknown(headsUnknown);
    output->internalChangeMetadata(cleared);
  }
  return output;
}

void RotaryEncodingNode::addOrPutSliceTiles(CTileTensor& dst,
                                            const CTileTensor& src,
                                            bool add,
                                            std::optional<int> offset,
                                            std::optional<int> offsetDim) const
{
  const std::vector<int> srcSizes = src.getShape().getExternalSizes();
  const std::vector<int> dstSizes = dst.getShape().getExternalSizes();
  always_assert(srcSizes.size() == dstSizes.size());
  int shiftDim = -1, shift = 0;
  if (offset.has_value()) {
    always_assert(offsetDim.has_value());
    shiftDim = *offsetDim;
    const int offsetDimTileSize = dst.getShape().getDim(shiftDim).getTileSize();
    // The offset counts slots but only whole tiles can be moved: offset 8 with tile size 4 is a
    // shift of 2 tiles, and offset 6 fails.
    always_assert(*offset % offsetDimTileSize == 0);
    shift = *offset / offsetDimTileSize;
  }
  TensorIterator it(srcSizes, true);
  do {
    std::vector<int> target = it.getIndexes();
    if (shiftDim >= 0)
      target[shiftDim] += shift;
    // Every index is checked before the access, since dst may have more tiles than src but must
    // have room for the shifted slice.
    for (size_t d = 0; d < target.size(); ++d)
      always_assert(target[d] < dstSizes[d]);
    // The flat position is valid only for src, whose sizes drive the iterator; dst can differ in
    // size and is addressed by indexes.
    const CTile& tile = src.getTileByFlatIndex(it.getPos());
    CTile& dstTile = dst.getTileAt(target);
    if (add)
      dstTile.add(tile);
    else
      dstTile = tile;
  } while (it.next());
}

} // namespace kestrova
