// The weights of a node under HE: encoding or encryption at their chain
// index and scale, lazy mode, memory estimates and the way back to plain
// weights.

#include "ai/tc/nodes/TcNode.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/RandUtils.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// The measures, chain-index offset and tile kind of the lazy-mode
// estimates; the context must be the data-less simulation context.
struct EstimateBasis
{
  std::map<std::string, int64_t> measures;
  // Subtracted from a tile tensor's chain index before its size is looked up in the measures.
  int offset;
  RunStats::ObjectType kind;
  int slots;
};

// The cast to a reference throws std::bad_cast on any other context, so no estimate is made from a
// context that does not simulate.
EstimateBasis estimateBasis(const TcNode& node)
{
  const HeContext& he = node.getHeContext();
  const auto& empty = dynamic_cast<const EmptyContext&>(he);
  EstimateBasis b;
  for (const auto& [key, value] : he.getEstimatedMeasures())
    b.measures[key] = static_cast<int64_t>(value);
  b.offset = empty.getChainIndexOffset();
  // One kind serves all weights of the node, because encodeOrEncryptWeight makes the same choice
  // from the same flag.
  b.kind = node.isEncryptedParameters() ? RunStats::CTILE : RunStats::PTILE;
  b.slots = he.slotCount();
  return b;
}

// Whether weights change between asleep and awake around their use.
bool changesSleepState(const TcNode& node)
{
  // wakeupWeights and sleepWeights both ask this at the time of the call, so a pair stays balanced
  // as long as neither setting changes in between.
  return node.getNeuralNet().getProfile().getLazyMode() != NONE &&
         !node.getNeuralNetConfig().extraLowMemory;
}

} // namespace

// The loop follows the declared shapes, not the present plain weights, so a slot whose tensor is
// still empty gets values too.
void TcNode::stepInitRandomWeights(double minValue, double maxValue, double sparseRate)
{
  for (size_t i = 0; i < plainWeightShapes.size(); ++i) {
    DoubleTensor t(plainWeightShapes[i]);
    RandUtils rand;
    rand.initRandom(t, minValue, maxValue, sparseRate);
    setPlainWeight(static_cast<int>(i), t);
  }
}

// Runs one weight at a time through scaling, order extension, packing and encoding. It needs one
// metadata entry per plain weight, with mapping, tile shape, scale and chain index already
// decided.
void TcNode::encryptWeights()
{
  always_assert(plainWeights.size() == weightMetadata.size());
  // Drops the old HE weights and creates the slots that encodeOrEncryptWeight looks up with at(i).
  heWeights.assign(plainWeights.size(), nullptr);
  const bool debugEmpty = getHeContext().getTraits().isDebugEmpty();
  for (size_t i = 0; i < plainWeights.size(); ++i) {
    const HeTensorMetadata& md = weightMetadata[i];
    // Works on a copy, so the plain weights stay unscaled and in their own order, and a repeated
    // call does not apply the scale twice.
    DoubleTensor vals = plainWeights[i];
    if (i < packedPlainWeights.size() && packedPlainWeights[i].size() > 0)
      vals = packedPlainWeights[i];
    if (!debugEmpty)
      vals.multiplyScalar(md.scaleFactor);
    always_assert(vals.order() <= md.mapping.getOrigOrder());
    // The conversion to packed order works on the mapping's original order, so a weight of order 2
    // under a mapping of original order 3 is extended first. A weight of higher order than the
    // mapping fails the assertion above.
    if (vals.order() < md.mapping.getOrigOrder())
      vals.changeOrder(md.mapping.getOrigOrder());
    md.mapping.convertTensorFromOrigToPacked(vals, md.ttShape);
    encodeOrEncryptWeight(static_cast<int>(i), vals, md.ttShape, md.chainIndex);
  }
}

void TcNode::encodeOrEncryptWeight(int i,
                                   const DoubleTensor& values,
                                   const TTShape& shape,
                                   int chainIndex)
{
  // Checked first, so that nothing is encoded for a missing entry.
  std::shared_ptr<TileTensor>& slot = heWeights.at(i);
  const HeContext& he = getHeContext();
  const LazyMode lazyMode = getNeuralNet().getProfile().getLazyMode();
  TTEncoder enc(he, lazyMode);
  if (kestrovaInternalFlags().lazyGpu())
    enc.getEncoder().setDefaultDevice(DEVICE_CPU, 0);
  // The name is built from the node index and the weight position, so the index must be final
  // before weights are encoded in LAZY_LOADING mode. In the other modes the name stays empty.
  const std::string file = lazyMode == LAZY_LOADING ? getWeightLazyLoadFile(i) : "";
  if (isEncryptedParameters()) {
    auto c = std::make_shared<CTileTensor>(he);
    c->setLazyLoadFile(file);
    enc.encodeEncrypt(*c, shape, values, chainIndex);
    // The slot is filled only after the encryption has returned, so an exception leaves its
    // earlier content in place.
    slot = c;
  } else {
    auto p = std::make_shared<PTileTensor>(he);
    p->setLazyLoadFile(file);
    enc.encode(*p, shape, values, chainIndex);
    slot = p;
  }
}

// Without automatic bootstrapping the index is returned unchanged. Otherwise each pass adds a - m:
// with m = 2 and a = 5, index 1 becomes 4, while index 2 stays 2, or becomes 5 when strict.
int TcNode::getAdjustedWeightCi(int chainIndex, bool strict) const
{
  const HeContext& he = getHeContext();
  if (!he.getAutomaticBootstrapping())
    return chainIndex;
  const int m = he.getMinChainIndexForBootstrapping();
  const int a = he.getChainIndexAfterBootstrapping();
  auto needsRaise = [&]() { return chainIndex < m || (chainIndex == m && strict); };
  // With a <= m the loop below would add zero or a negative amount and never end. The error is
  // raised only when a raise is needed, so an index that is high enough still passes.
  if (needsRaise() && a <= m)
    throw std::runtime_error(
        "getAdjustedWeightCi: chain index after bootstrapping (" + std::to_string(a) +
        ") must be above the minimum chain index for bootstrapping (" +
        std::to_string(m) + ")");
  while (needsRaise())
    chainIndex += a - m;
  return chainIndex;
}

std::string TcNode::getWeightLazyLoadFile(int i) const
{
  return getNeuralNet().getProfile().getLazyLoadDir() + "/layer_id_" +
         std::to_string(index) + "_weight_id_" + std::to_string(i);
}

void TcNode::wakeupWeights(const std::shared_ptr<TileTensor>& tensor) const
{
  if (changesSleepState(*this))
    tensor->wakeup();
}

void TcNode::sleepWeights(const std::shared_ptr<TileTensor>& tensor) const
{
  if (changesSleepState(*this))
    tensor->sleep(false);
}

std::pair<int64_t, int64_t> TcNode::getEstimatedMemoryUsageBytesListForLazyMode(
    std::vector<std::shared_ptr<TileTensor>> tensors,
    bool sumAll) const
{
  const EstimateBasis b = estimateBasis(*this);
  const bool lazyEncoding = getNeuralNet().getProfile().getLazyMode() == LAZY_ENCODING;
  int64_t transient = 0, resident = 0;
  for (const std::shared_ptr<TileTensor>& t : tensors) {
    if (!t)
      continue;
    const int64_t tiles = t->getNumUsedTiles();
    const int64_t size =
        RunStats::getObjectSize(b.measures, b.kind, t->getChainIndex() - b.offset, b.slots);
    // Counts 8 bytes, the size of a double, for each original slot. This part is summed over all
    // weights even when transient takes only the largest.
    if (lazyEncoding)
      resident += 8 * static_cast<int64_t>(t->getShape().getNumOriginalSlots());
    // Two weights of 3 and 5 tiles at 100 bytes per tile give 800 with sumAll and 500 without, the
    // latter matching use where one weight is awake at a time.
    if (sumAll)
      transient += tiles * size;
    else
      transient = std::max(transient, tiles * size);
  }
  return {transient, resident};
}

std::pair<int64_t, int64_t> TcNode::getEstimatedMemoryUsageBytesForLazyMode() const
{
  always_assert(getNeuralNet().getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesListForLazyMode(heWeights, false);
}

// Tiles are grouped by chain index first, because the size of a tile depends on that index.
// Everything is reported as resident, since no weight is put to sleep.
std::pair<int64_t, int64_t> TcNode::getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake()
    const
{
  const EstimateBasis b = estimateBasis(*this);
  int64_t sum = 0;
  for (const auto& [ci, tiles] : getUsedTilesCiHistogram())
    sum += static_cast<int64_t>(tiles) *
           RunStats::getObjectSize(b.measures, b.kind, ci - b.offset, b.slots);
  return {0, sum};
}

// Empty slots are skipped, so this also works before encryptWeights has filled the list.
std::map<int, int> TcNode::getUsedTilesCiHistogram() const
{
  std::map<int, int> res;
  for (const std::shared_ptr<TileTensor>& w : heWeights)
    if (w)
      res[w->getChainIndex()] += w->getNumUsedTiles();
  return res;
}

// The weight has to be awake while it is read, so the two calls must enclose the extraction. Both
// do nothing when the lazy settings keep weights as they are.
DoubleTensor TcNode::decryptDecodeHeWeight(size_t i,
                                           const TensorDimensionMapping& mapping,
                                           double scale) const
{
  const std::shared_ptr<TileTensor>& w = heWeights.at(i);
  always_assert_msg(w != nullptr, getTypeAndNameAsString());
  wakeupWeights(w);
  DoubleTensor res = TensorCircuitUtils::extractLogicalTensor(*w, mapping, scale);
  sleepWeights(w);
  return res;
}

// The metadata of this node undoes the scale and the packing, while dst supplies the names and
// plain shapes, so both must describe the same weights in the same order. Where an HE weight is
// null, dst keeps its plain weight.
void TcNode::decryptDecode(TcNode& dst) const
{
  const size_t numWeights = heWeights.size();
  always_assert_msg(dst.weightNames.size() == numWeights, getTypeAndNameAsString());
  always_assert_msg(weightMetadata.size() == numWeights, getTypeAndNameAsString());
  for (size_t i = 0; i < numWeights; ++i) {
    if (!heWeights[i])
      continue;
    DoubleTensor t = decryptDecodeHeWeight(i, weightMetadata[i].mapping, weightMetadata[i].scaleFactor);
    // The packing may add dims of size 1 (a dense layer's [in, out] weights
    // come back as [in, out, 1]): the weight takes its plain shape again.
    const std::vector<int>& plainShape = dst.plainWeightShapes.at(i);
    auto withoutOnes = [](std::vector<int> shape) {
      shape.erase(std::remove(shape.begin(), shape.end(), 1), shape.end());
      return shape;
    };
    // Shapes match when they agree without their 1s: [4, 3] and [4, 3, 1] both reduce to [4, 3],
    // so the tensor is reshaped to [4, 3]. If dst declares no shape or a different one, it takes
    // over the decoded shape.
    if (!plainShape.empty() && withoutOnes(plainShape) == withoutOnes(t.getShape()))
      t.reshape(plainShape, false, true);
    else
      dst.setPlainWeightShape(static_cast<int>(i), t.getShape());
    dst.setPlainWeight(static_cast<int>(i), t);
  }
}

} // namespace kestrova
