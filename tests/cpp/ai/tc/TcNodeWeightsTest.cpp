// The weights of a node under HE: the chain index of weights under
// automatic bootstrapping, encoding and encryption, lazy mode, memory
// estimates and the way back to plain weights.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "ai/HeProfile.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/ScratchDir.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

namespace kestrova {
namespace {

// A one-input node with weights whose fields a test sets directly.
class WeightedNode : public TcNode
{
public:
  explicit WeightedNode(int numWeights) : TcNode(names(numWeights)) {}
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<WeightedNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Weighted"; }
  // Hands out the protected list itself, so a test can supply packed weights that take precedence
  // over the plain ones.
  std::vector<DoubleTensor>& packed() { return packedPlainWeights; }
  std::vector<std::shared_ptr<TileTensor>>& he() { return heWeights; }
  std::vector<std::shared_ptr<TileTensor>> heList() const { return heWeights; }

private:
  // Static because it runs while the base class is being constructed, before this object's own
  // part exists. For 2 it gives "w0" and "w1".
  static std::vector<std::string> names(int n)
  {
    std::vector<std::string> res;
    for (int i = 0; i < n; ++i)
      res.push_back("w" + std::to_string(i));
    return res;
  }
};

DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

// A bootstrappable mockup, minimum 3 and after-bootstrapping 10.
std::shared_ptr<MockupContext> bootstrappable(bool automatic)
{
  HeConfigRequirement req = mockuptest::mockupRequirement(16, 10, 30, true);
  req.automaticBootstrapping = automatic;
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  req.bootstrapConfig->targetChainIndex = 10;
  auto ctx = std::make_shared<MockupContext>();
  ctx->init(req);
  return ctx;
}

// A mockup whose chain index after bootstrapping is not above its minimum.
class FlatBootstrapMockup : public MockupContext
{
public:
  int after = -1;  // -1: the mockup's own
  int getChainIndexAfterBootstrapping() const override
  {
    // A negative value falls back to the mockup's own index, so the override stays inactive until
    // a test sets the field.
    return after < 0 ? MockupContext::getChainIndexAfterBootstrapping() : after;
  }
};

// A circuit with one weighted node after its input node, linked to an
// initialised test model of the given lazy mode and directory.
struct WeightsCircuit
{
  // The model has a mockup of its own, separate from the context that the circuit is given. It is
  // declared before the model, which is constructed from it.
  std::shared_ptr<MockupContext> modelHe = mockuptest::makeMockup(16, 4);
  ToyHe model{*modelHe};
  NeuralNetConfig options;
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<WeightedNode> node;

  WeightsCircuit(const HeContext& he, int numWeights, LazyMode lazy = NONE,
                 const std::string& dir = "")
      : node(std::make_shared<WeightedNode>(numWeights))
  {
    // Lazy encoding is for models whose weights are only encoded.
    HeProfile p = HeProfile::createForTest(
        modelHe->getHeConfigRequirement(), toyhe::layout(16), ToyHe::MODE_NAME, 0,
        lazy != LAZY_ENCODING, false, lazy, modelHe->getContextFileHeaderCode());
    // Without a directory from the test a unique scratch directory is used, so circuits do not
    // share lazily loaded files.
    p = toyhe::edited(p, {{"lazy_load_dir", dir.empty() ? uniqueScratch("tc-lazy").string() : dir}});
    if (lazy == LAZY_ENCODING)
      model.encode(*toyhe::plain(), p);
    else
      model.encodeEncrypt(*toyhe::plain(), p);
    tc.addNode(node, {in});
    tc.setNeuralNet(&model);
    // The circuit keeps the address of this member, so a test can change an option later and the
    // node sees it. For the same reason a WeightsCircuit must not be copied or moved: the copied
    // circuit would still point into the old object.
    tc.setNeuralNetConfig(&options);
    tc.setHeContext(he);
  }
};

// The minimum is 3 and bootstrapping leads to 10, so an index that is too low is raised in steps
// of 7.
TEST(TcNodeWeightsCiTest, AdjustedWeightChainIndex)
{
  struct Case
  {
    bool automatic;
    int chainIndex;
    bool strict;
    int expected;
  };
  // Index 2 is below 3 and becomes 2 + 7 = 9. Index 3 is accepted as it is unless strict is set,
  // and then becomes 10. Index -5 needs two steps, -5 to 2 to 9. Without automatic bootstrapping
  // even 0 is returned unchanged.
  for (const Case& c : {Case{false, 0, true, 0}, Case{true, 2, false, 9},
                        Case{true, 3, false, 3}, Case{true, 3, true, 10},
                        Case{true, 5, true, 5}, Case{true, -5, true, 9}}) {
    auto he = bootstrappable(c.automatic);
    WeightsCircuit wc(*he, 1);
    EXPECT_EQ(wc.node->getAdjustedWeightCi(c.chainIndex, c.strict), c.expected)
        << "automatic " << c.automatic << ", chain index " << c.chainIndex << ", strict "
        << c.strict;
  }
}

TEST(TcNodeWeightsCiTest, RefusesABootstrapThatRaisesNothing)
{
  HeConfigRequirement req = mockuptest::mockupRequirement(16, 10, 30, true);
  req.automaticBootstrapping = true;
  req.bootstrapConfig->minChainIndexForBootstrapping = 3;
  req.bootstrapConfig->targetChainIndex = 10;
  FlatBootstrapMockup he;
  he.init(req);
  // Set after init, so the context is built with its normal index of 10. The raise is now 3 - 3 =
  // 0, and adding it could never lift an index above the minimum.
  he.after = 3;
  WeightsCircuit wc(he, 1);
  // Index 4 is already above the minimum and needs no raise, so the useless bootstrap goes
  // unnoticed. Strict index 3 does need one and is refused.
  EXPECT_EQ(wc.node->getAdjustedWeightCi(4, true), 4);
  try {
    wc.node->getAdjustedWeightCi(3, true);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "getAdjustedWeightCi: chain index after bootstrapping (3) must be above the "
              "minimum chain index for bootstrapping (3)");
  }
}

// Weight metadata of a [2, 3] weight under a trivial mapping.
HeTensorMetadata metadata(int origOrder, double scale, int chainIndex)
{
  HeTensorMetadata md;
  md.mapping = TensorDimensionMapping::createTrivial(origOrder);
  // For order 3 a tile dimension of size 1 is added, so both shapes hold 16 values per tile.
  md.ttShape = origOrder == 3 ? TTShape({4, 4, 1}) : TTShape({4, 4});
  md.chainIndex = chainIndex;
  md.scaleFactor = scale;
  return md;
}

TEST(TcNodeWeightsEncryptTest, PackedWeightsScaleAndOrder)
{
  auto he = mockuptest::makeMockup(16, 4);
  WeightsCircuit wc(*he, 3);
  TcNode& node = *wc.node;
  const DoubleTensor w = tensorOf({2, 3}, {1, 2, 3, 4, 5, 6});
  // The three weights start with equal values, so later differences come from the packed weights
  // and the metadata.
  for (int i = 0; i < 3; ++i)
    node.setPlainWeight(i, w);
  // The list has two entries for three weights. The empty entry 0 and the absent entry 2 both
  // leave the plain weight in use, and entry 1 replaces it.
  wc.node->packed() = {DoubleTensor(), tensorOf({2, 3}, {-1, -2, -3, -4, -5, -6})};
  // Weight 0 tests the scale of 2.0 and the chain index 3, weight 1 the packed replacement, and
  // weight 2 the mapping of order 3.
  node.getWeightMetadata() = {metadata(2, 2.0, 3), metadata(2, 1.0, 2), metadata(3, 1.0, 4)};
  node.encryptWeights();

  ASSERT_EQ(node.getHeWeights().size(), 3u);
  TTEncoder enc(*he);
  // The cast to a reference throws std::bad_cast if a weight was merely encoded, so reading the
  // values also proves that the weights are encrypted.
  auto values = [&](int i) {
    return enc.decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*node.getHeWeights()[i]))
        .getFlattened(false);
  };
  // An empty packed weight is ignored; the scale multiplies.
  EXPECT_EQ(values(0), (std::vector<double>{2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(node.getHeWeights()[0]->getChainIndex(), 3);
  // A non-empty packed weight replaces the plain one.
  EXPECT_EQ(values(1), (std::vector<double>{-1, -2, -3, -4, -5, -6}));
  // Order 3 mapping: the [2, 3] weight becomes [2, 3, 1].
  EXPECT_EQ(node.getHeWeights()[2]->getShape().getOriginalSizes(),
            (std::vector<int>{2, 3, 1}));

  // Back to a plain twin, shapes included (the scale divided out).
  auto twin = std::make_shared<WeightedNode>(3);
  node.getWeightMetadata()[2].scaleFactor = 1.0;
  // Weight 0 is held as 2 to 12 because of its scale of 2.0. Dividing by that scale brings back 1
  // to 6 in the twin.
  node.decryptDecode(*twin);
  EXPECT_EQ(twin->getPlainWeights()[0].getFlattened(false),
            (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // The dimension added by the order 3 mapping is not removed on the way back, so the twin holds
  // [2, 3, 1] where the original weight was [2, 3].
  EXPECT_EQ(twin->getPlainWeightShapes()[2], (std::vector<int>{2, 3, 1}));

  // More plain weights than metadata entries.
  node.getWeightMetadata().pop_back();
  // Three plain weights now face two metadata entries. The counts are compared by an assertion, so
  // no weight is encoded with metadata it does not have.
  try {
    node.encryptWeights();
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("plainWeights.size() == weightMetadata.size()"),
              std::string::npos);
  }
  EXPECT_THROW(node.encodeOrEncryptWeight(5, w, TTShape({4, 4}), 2), std::out_of_range);
}

// The saved form of the one weight that encryptWeights makes, in lazy
// encoding (where the tile tensor keeps the values it was given), from the
// plain weight [1 .. 6] at the given scale.
std::string savedLazyWeight(const HeContext& he, double scale)
{
  WeightsCircuit wc(he, 1, LAZY_ENCODING);
  // Matches the lazy encoding mode chosen above, in which weights are encoded and not encrypted.
  wc.tc.getConfig().isEncryptedMode = false;
  wc.node->setPlainWeight(0, tensorOf({2, 3}, {1, 2, 3, 4, 5, 6}));
  wc.node->getWeightMetadata() = {metadata(2, scale, 3)};
  wc.node->encryptWeights();
  std::stringstream out;
  wc.node->getHeWeights()[0]->save(out);
  return out.str();
}

TEST(TcNodeWeightsEncryptTest, DebugEmptyContextDoesNotScale)
{
  const HeConfigRequirement req = mockuptest::mockupRequirement(16, 4, 30, false);
  auto mock = std::make_shared<MockupContext>();
  mock->init(req);
  // This control shows that the saved form does reveal a change of scale from 1 to 4. Without it,
  // the equality on the empty context below could hold merely because the scale never reaches the
  // saved data.
  EXPECT_NE(savedLazyWeight(*mock, 1.0), savedLazyWeight(*mock, 4.0));
  auto empty = std::make_shared<EmptyContext>();
  empty->init(req);
  // The rest of the test means something only if the context really reports itself as debug-empty,
  // so a failure here ends the test.
  ASSERT_TRUE(empty->getTraits().isDebugEmpty());
  EXPECT_EQ(savedLazyWeight(*empty, 1.0), savedLazyWeight(*empty, 4.0));
}

TEST(TcNodeWeightsLazyTest, LazyFilesAndSleepState)
{
  auto he = mockuptest::makeMockup(16, 4);
  const std::filesystem::path dir = uniqueScratch("tc-weights");
  {
    WeightsCircuit wc(*he, 1, LAZY_ENCODING);
    wc.tc.getConfig().isEncryptedMode = false;
    // encryptWeights is bypassed, so the slot that encodeOrEncryptWeight fills has to be made by
    // hand.
    wc.node->he().resize(1);
    wc.node->encodeOrEncryptWeight(0, tensorOf({2, 3}, {1, 2, 3, 4, 5, 6}),
                                   TTShape({4, 4}), 2);
    // Lazy encoding writes no file: the tensor keeps the values it was given and starts out
    // asleep. Waking and sleeping then change its state in both directions.
    EXPECT_EQ(wc.node->getHeWeights()[0]->getLazyLoadFile(), "");
    EXPECT_TRUE(wc.node->getHeWeights()[0]->isSleeping());
    wc.node->wakeupWeights(wc.node->getHeWeights()[0]);
    EXPECT_FALSE(wc.node->getHeWeights()[0]->isSleeping());
    wc.node->sleepWeights(wc.node->getHeWeights()[0]);
    EXPECT_TRUE(wc.node->getHeWeights()[0]->isSleeping());
    // extraLowMemory: the node never changes the state itself.
    wc.options.extraLowMemory = true;
    wc.node->wakeupWeights(wc.node->getHeWeights()[0]);
    EXPECT_TRUE(wc.node->getHeWeights()[0]->isSleeping());
  }
  {
    WeightsCircuit wc(*he, 2, LAZY_LOADING, dir.string());
    // The file name contains the node index, here 1 because the input node has index 0. Checking
    // it first makes a wrong name below easier to trace.
    ASSERT_EQ(wc.node->getIndexId(), 1);
    EXPECT_EQ(wc.node->getWeightLazyLoadFile(1), dir.string() + "/layer_id_1_weight_id_1");
    // Only slot 1 is filled afterwards, slot 0 staying null. Using weight 1 shows that the weight
    // index also goes into the file name.
    wc.node->he().resize(2);
    wc.node->encodeOrEncryptWeight(1, tensorOf({2, 3}, {1, 2, 3, 4, 5, 6}),
                                   TTShape({4, 4}), 2);
    const auto& w = wc.node->getHeWeights()[1];
    EXPECT_EQ(w->getLazyLoadFile(), wc.node->getWeightLazyLoadFile(1));
    // The weight has been written to its file and left asleep. Waking it must therefore bring the
    // data back, which the decrypted values confirm.
    EXPECT_TRUE(std::filesystem::exists(w->getLazyLoadFile()));
    EXPECT_TRUE(w->isSleeping());
    wc.node->wakeupWeights(w);
    EXPECT_EQ(TTEncoder(*he)
                  .decryptDecodeDouble(dynamic_cast<const CTileTensor&>(*w))
                  .getFlattened(false),
              (std::vector<double>{1, 2, 3, 4, 5, 6}));
  }
  {
    // Lazy mode NONE: wake and sleep do nothing.
    WeightsCircuit wc(*he, 1);
    wc.node->he().resize(1);
    wc.node->encodeOrEncryptWeight(0, tensorOf({2, 3}, {1, 2, 3, 4, 5, 6}),
                                   TTShape({4, 4}), 2);
    const auto& w = wc.node->getHeWeights()[0];
    // With lazy mode NONE the tensor is awake from the start and stays so after a request to
    // sleep.
    EXPECT_FALSE(w->isSleeping());
    wc.node->sleepWeights(w);
    EXPECT_FALSE(w->isSleeping());
  }
}

// An encrypted tensor on ctx of original sizes [rows, cols] in [4, 4] tiles.
std::shared_ptr<TileTensor> weightOf(const HeContext& ctx, int rows, int cols, int ci)
{
  // The values are of no interest here, just the sizes. The tile count is the product of the
  // rounded-up quotients: [8, 12] in [4, 4] tiles takes 2 * 3 = 6 tiles.
  auto t = std::make_shared<CTileTensor>(ctx);
  DoubleTensor v({rows, cols});
  TTEncoder(ctx).encodeEncrypt(*t, TTShape({4, 4}), v, ci);
  return t;
}

TEST(TcNodeWeightsEstimateTest, HistogramAndLazyEstimates)
{
  // The mockup serves to supply a requirement for the empty context, on which the estimates are
  // made.
  auto mock = mockuptest::makeMockup(16, 8);
  auto empty = std::make_shared<EmptyContext>();
  empty->init(mock->getHeConfigRequirement());
  WeightsCircuit wc(*empty, 3, LAZY_LOADING);
  // These weights take 4, 6 and 2 tiles. The first two share chain index 5, so the histogram
  // counts 10 tiles at 5 and 2 at 7.
  wc.node->he() = {weightOf(*empty, 8, 8, 5), weightOf(*empty, 8, 12, 5),
                   weightOf(*empty, 8, 4, 7)};
  EXPECT_EQ(wc.node->getUsedTilesCiHistogram(), (std::map<int, int>{{5, 10}, {7, 2}}));

  // 50 bytes a tile at 5 and 100 at 6: weights of 100 and 300 bytes.
  empty->setEstimatedMeasures({{RunStats::getSizeKey(RunStats::CTILE, 5, 16), 50},
                               {RunStats::getSizeKey(RunStats::CTILE, 6, 16), 100},
                               {RunStats::getSizeKey(RunStats::CTILE, 7, 16), 1}});
  // The first weight has 2 tiles of 50 bytes and the last has 3 tiles of 100 bytes. The null entry
  // between them must be skipped without failing.
  const std::vector<std::shared_ptr<TileTensor>> list = {weightOf(*empty, 8, 4, 5), nullptr,
                                                         weightOf(*empty, 12, 4, 6)};
  // With false the result is the largest single weight, 300 bytes. With true it is the sum, 100 +
  // 300 = 400.
  EXPECT_EQ(wc.node->getEstimatedMemoryUsageBytesListForLazyMode(list, false),
            (std::pair<int64_t, int64_t>{300, 0}));
  EXPECT_EQ(wc.node->getEstimatedMemoryUsageBytesListForLazyMode(list, true),
            (std::pair<int64_t, int64_t>{400, 0}));
  // The node's own weights take 4 * 50 = 200, 6 * 50 = 300 and 2 * 1 = 2 bytes, and the largest
  // counts.
  EXPECT_EQ(wc.node->getEstimatedMemoryUsageBytesForLazyMode(),
            (std::pair<int64_t, int64_t>{300, 0}));
  // When the weights stay awake their sizes add up, and the total of 502 bytes moves to the second
  // element of the pair.
  EXPECT_EQ(wc.node->getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake(),
            (std::pair<int64_t, int64_t>{0, 10 * 50 + 2 * 1}));

  // On the mockup the estimate needs the simulation context.
  auto mockHe = mockuptest::makeMockup(16, 8);
  WeightsCircuit onMockup(*mockHe, 1, LAZY_LOADING);
  // The list is empty, yet the call throws: the context is cast to the simulation type whether or
  // not there is a weight to measure.
  EXPECT_THROW(onMockup.node->getEstimatedMemoryUsageBytesListForLazyMode({}, false),
               std::bad_cast);

  // Lazy mode NONE.
  WeightsCircuit none(*empty, 1);
  try {
    none.node->getEstimatedMemoryUsageBytesForLazyMode();
    ADD_FAILURE() << "no exception";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find("getNeuralNet().getProfile().getLazyMode() != NONE"),
              std::string::npos);
  }
}

} // namespace
} // namespace kestrova
