// The repack node: compression there and back, the remap by diagonal
// transposition and by the general remapping with a change of scale, the
// refused methods, the plain identity and the record.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/RepackNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/LayoutTestCircuit.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Runs repack nodes through a small circuit and compares the decrypted slots with the plain tensor
// that went in. A test adds its nodes, fixes the plain shape with initPlain, gives the input a
// tile layout, and then lets runHe pack, initialise and execute on one mockup of 32 slots shared
// by the file. That slot count ties the layouts together: tiles [4, 8] and [4, 4, 2] both hold 32
// slots. The refusal test calls stepInitHe and forwardHe directly, and the record test works on
// nodes outside a circuit.
const MockupContext& repackMockup()
{
  static const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(32, 8);
  return *he;
}

// The two lists run in parallel, one entry per dimension: tile sizes first, then the logical sizes
// stored in those tiles. {4, 8} with {16, 2} means 16 / 4 = 4 tiles down and one tile across.
TTShape repackShape(const std::vector<int>& tileSizes, const std::vector<int>& originalSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(originalSizes);
  return s;
}

// Gives each element its own value, so a slot that lands in the wrong place shows up in a
// comparison. The i % 13 part repeats, but the 0.01 * i part separates the repeats: element 0 is
// -2 and element 13 is -1.87. Two elements could only be equal 50 or more positions apart, and the
// largest tensor used here has 32.
DoubleTensor repackValues(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  std::vector<double> v(t.size());
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.5 * static_cast<double>(i % 13) - 2 + 0.01 * static_cast<double>(i);
  t.init(shape, v, false);
  return t;
}

// Sets only the method and the direction. Mapping, target shape and original shape stay at their
// defaults, so a caller whose method needs one of them must set it before the node is initialised.
std::shared_ptr<RepackNode> repackNode(const std::string& method, bool inverse = false)
{
  auto node = std::make_shared<RepackNode>();
  node->method = method;
  node->inverse = inverse;
  return node;
}

TEST(RepackNodeTest, CompressThereAndBack)
{
  // [16, 2] in tiles [4, 8]: four tiles fold into one.
  const TTShape layout = repackShape({4, 8}, {16, 2});
  LayoutTestCircuit lc(true);
  // Each of the four tiles uses only 2 of its 8 columns, so 8 values per tile times 4 tiles gives
  // 32 values, which fill a single 32-slot tile exactly.
  auto there = repackNode(RepackNode::REPACK_METHOD_COMPRESS);
  auto back = repackNode(RepackNode::REPACK_METHOD_COMPRESS, true);
  // The inverse takes the layout to restore from origShape, not from the compressed tensor. The
  // shape check below compares the result with this same layout.
  back->origShape = layout;
  lc.add(there);
  lc.add(back);
  lc.initPlain(PlainShape({16, 2}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(2), layout, 6);
  const DoubleTensor x = repackValues({16, 2});
  lc.runHe(repackMockup(), x);
  // The compressed form does not count as a valid output shape, while the inverse leads back to
  // one. Both answers come from the node's method and direction, so they would change if the two
  // nodes were swapped.
  EXPECT_FALSE(there->getHasValidOutputShape());
  EXPECT_TRUE(back->getHasValidOutputShape());
  EXPECT_EQ(there->getCachedOutput()->getNumUsedTiles(), 1);
  EXPECT_EQ(back->getCachedOutput()->getShape(), layout);
  expectTensorNear(lc.output(*back), x, 1e-9);
}

/// in [3, 4, 2] in tiles [4, 4, 2], remapped to tile-tensor dims (1, 0, 2).
struct RemapCircuit
{
  LayoutTestCircuit lc{true};
  std::shared_ptr<RepackNode> node = repackNode(RepackNode::REPACK_METHOD_REMAP);
  const DoubleTensor x = repackValues({3, 4, 2});

  explicit RemapCircuit(double outputScale)
  {
    // Entry i names the tile-tensor dim that holds logical dim i, so logical dims 0 and 1 trade
    // places and dim 2 stays. The sizes [3, 4, 2] therefore appear as {4, 3, 2} in the target
    // shape. The traded tile dims are both 4, which makes the swap a transposition of a square
    // inside the tile.
    node->targetMapping = TensorDimensionMapping(std::vector<std::optional<int>>{1, 0, 2});
    node->targetShape = repackShape({4, 4, 2}, {4, 3, 2});
    lc.add(node);
    lc.initPlain(PlainShape({3, 4, 2}, 0));
    lc.setInputLayout(TensorDimensionMapping::createTrivial(3), repackShape({4, 4, 2}, {3, 4, 2}), 6);
    // The input keeps scale 1, so this value alone decides whether the remap also has to change
    // the scale. It has to be in place before runHe, which is why the constructor sets it and the
    // tests only run.
    node->getOutputMetadata().scaleFactor = outputScale;
    // The tests tell the two paths apart by the text the node prints, so printing must be on.
    // Without it the check that a line is absent would pass for the wrong reason.
    lc.tc.getConfig().verbosity = 1;
  }
};

TEST(RepackNodeTest, RemapByDiagonalTransposition)
{
  RemapCircuit r(1.0);
  testing::internal::CaptureStdout();
  r.lc.runHe(repackMockup(), r.x);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(HasSubstr(out, "   Repacking: method=remap, inverse=false\n"));
  EXPECT_TRUE(HasSubstr(out, "\tDiagonal transposing\n"));
  EXPECT_EQ(r.node->getOutputMetadata().mapping, r.node->targetMapping);
  // Sizes are read in tile-tensor order, so the 4 of logical dim 1 comes first.
  EXPECT_EQ(r.node->getCachedOutput()->getShape().getOriginalSizes(false), (std::vector<int>{4, 3, 2}));
  // The output is read back through the node's own mapping, which undoes the swap, so it is
  // compared with the untransposed input.
  expectTensorNear(r.lc.output(*r.node), r.x, 1e-9);
}

TEST(RepackNodeTest, RemapWithAScaleChangeTakesTheGeneralPath)
{
  // An output scale of 2 against an input scale of 1 makes the ratio 2, and moving slots alone
  // can't produce that.
  RemapCircuit r(2.0);
  testing::internal::CaptureStdout();
  r.lc.runHe(repackMockup(), r.x);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(HasSubstr(out, "Diagonal transposing"));
  // The values carry the output scale: twice the input's.
  DoubleTensor doubled(r.x);
  doubled.multiplyScalar(2.0);
  // Extracting with scale 1.0 leaves the stored numbers undivided, so an input value of -2 must
  // read -4 here. The check after it reads through the node's scale of 2 and gets -2 again.
  expectTensorNear(TensorCircuitUtils::extractLogicalTensor(*r.node->getCachedOutput(),
                                                            r.node->targetMapping, 1.0),
                   doubled, 1e-9);
  expectTensorNear(r.lc.output(*r.node), r.x, 1e-9);
}

TEST(RepackNodeTest, RefusedMethods)
{
  LayoutTestCircuit lc(true);
  auto node = repackNode(RepackNode::REPACK_METHOD_REMAP, true);
  lc.add(node);
  lc.initPlain(PlainShape({3, 4}, 0));
  lc.setInputLayout(TensorDimensionMapping::createTrivial(2), repackShape({4, 8}, {3, 4}), 5);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->stepInitHe(); }),
            "Repack method remap does not support inverse");
  // The inverse flag is still true here, yet the message is about the name: an unknown method is
  // reported as such in either direction.
  node->method = "Compress";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->stepInitHe(); }),
            "Repack method Compress not supported yet");
  // forwardHe is called directly from here on, without runHe, so the circuit has to be attached to
  // the context by hand first.
  lc.run.attach(lc.tc, repackMockup());
  const auto x = TensorCircuitUtils::packLogicalTensor(repackMockup(), repackValues({3, 4}),
                                                       repackShape({4, 8}, {3, 4}),
                                                       TensorDimensionMapping::createTrivial(2), 5);
  // forwardHe rejects the name on its own and does not rely on an earlier stepInitHe having done
  // so.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->forwardHe({x}); }),
            "Repack method Compress not supported yet");

  // A reinterpretation keeps every slot: a target shape whose tiles hold
  // another number of slots is refused before the tensor is touched.
  node->method = RepackNode::REPACK_METHOD_REINTERPRET;
  // The first part of the test left this flag true.
  node->inverse = false;
  node->targetShape = repackShape({4, 4}, {3, 4});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { node->forwardHe({x}); }),
            "Repack method reinterpret: target shape " + node->targetShape.toString(VERBOSITY_REGULAR) +
                " has tiles of 16 slots, the input's have 32");
  // 8 * 4 = 32 slots, the same as the 4 * 8 of the input, so only the description of the tile
  // changes. The equal chain index below shows that no multiplication was spent on it.
  node->targetShape = repackShape({8, 4}, {3, 4});
  const auto same = node->forwardHe({x});
  EXPECT_EQ(same->getShape(), node->targetShape);
  EXPECT_EQ(same->getChainIndex(), x->getChainIndex());

  // In plain every method is the identity.
  const DoubleTensor v = repackValues({3, 4});
  for (const std::string& m :
       {RepackNode::REPACK_METHOD_MERGE_DIMS, RepackNode::REPACK_METHOD_REMAP, RepackNode::REPACK_METHOD_COMPRESS,
        RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE, RepackNode::REPACK_METHOD_COMPRESS_COMPLEX,
        RepackNode::REPACK_METHOD_REINTERPRET}) {
    node->method = m;
    // The tolerance is 0 because plain values must come through untouched, not merely close.
    expectTensorNear(node->tcComputeForwardPlain({v}), v, 0);
  }
  EXPECT_EQ(node->getOutputShape(), PlainShape({3, 4}, 0));
}

TEST(RepackNodeTest, RecordKeepsEveryField)
{
  auto node = std::dynamic_pointer_cast<RepackNode>(TcNode::constructByType(REPACK_NODE));
  // This must stop the test on failure, because the pointer is dereferenced right after.
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->getTypeAsString(), "Repack_Node");
  EXPECT_TRUE(node->method.empty());
  EXPECT_FALSE(node->inverse);
  node->setName("r");
  node->method = RepackNode::REPACK_METHOD_COMPRESS_COMPLEX;
  node->inverse = true;
  // The two dims get different values so that a record which swapped them would fail the
  // comparison.
  node->dim = 2;
  node->dim2 = 7;
  node->targetMapping = TensorDimensionMapping(std::vector<std::optional<int>>{1, 0, 2});
  node->targetShape = repackShape({4, 4, 2}, {4, 3, 2});
  node->origShape = repackShape({4, 8}, {16, 2});
  // Compares against the live node, not a snapshot. It must not be used after node->method is
  // overwritten further down.
  const auto same = [&](const RepackNode& o) {
    return o.method == node->method && o.inverse && o.dim == 2 && o.dim2 == 7 &&
           o.targetMapping == node->targetMapping && o.targetShape == node->targetShape &&
           o.origShape == node->origShape;
  };
  EXPECT_TRUE(same(*std::dynamic_pointer_cast<RepackNode>(node->cloneWithoutWeights())));
  std::stringstream buf;
  const std::streamoff written = node->save(buf);
  auto loaded = std::dynamic_pointer_cast<RepackNode>(TcNode::constructByType(REPACK_NODE));
  EXPECT_EQ(loaded->load(buf), written);
  EXPECT_EQ(loaded->getName(), "r");
  EXPECT_TRUE(same(*loaded));

  // A method of 10240 characters loads; one more is refused, and the
  // target stays as it was. The method's length field follows the base
  // record.
  std::stringstream base;
  // The qualified call writes the base part alone. Its length is the offset at which the method's
  // length field starts in a full record, since the name and the other base data stay the same.
  node->TcNode::save(base);
  node->method.assign(10240, 'm');
  std::stringstream longest;
  node->save(longest);
  auto target = std::dynamic_pointer_cast<RepackNode>(TcNode::constructByType(REPACK_NODE));
  EXPECT_NO_THROW(target->load(longest));
  EXPECT_EQ(target->method.size(), 10240u);
  std::string bytes = longest.str();
  const size_t at = base.str().size();
  std::stringstream field;
  // The field holds 10242, one above the 10241 characters that follow it once the extra m is
  // inserted.
  BinIoUtils::writeInt32(field, 10242);
  // Replacing four bytes with four keeps the offsets, and the insertion then adds the one
  // character the new length calls for. The fields behind the method stay complete, so the record
  // is not simply cut short.
  bytes.replace(at, 4, field.str());
  bytes.insert(at + 4, "m");
  std::istringstream tooLong(bytes);
  auto kept = std::dynamic_pointer_cast<RepackNode>(TcNode::constructByType(REPACK_NODE));
  kept->method = "remap";
  EXPECT_THROW(kept->load(tooLong), std::runtime_error);
  EXPECT_EQ(kept->method, "remap");
  // The base record in the stream carries the name "r". That it is not taken over shows that load
  // changes nothing, base fields included, until the method has been accepted.
  EXPECT_TRUE(kept->getName().empty());
  node->method.assign(10241, 'm');
  std::stringstream refused;
  EXPECT_THROW(node->save(refused), std::runtime_error);
  // The length is checked before the base record is written, so a refused save leaves no partial
  // record in the stream.
  EXPECT_TRUE(refused.str().empty());
}

} // namespace
} // namespace kestrova
