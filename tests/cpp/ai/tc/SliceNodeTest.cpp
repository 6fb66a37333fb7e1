// The slice node: output shape, plain slicing against an independent loop,
// the aligned and remapping slices under HE, and its record.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

/// x[i] = i in a [1, 8, 16] tensor.
DoubleTensor input3d()
{
  DoubleTensor t({1, 8, 16});
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 16; ++c)
      t.at(0, r, c) = 16 * r + c;
  return t;
}

/// input -> slice, the input's output shape [1, 8, 16] with a trivial
/// mapping.
struct SliceCircuit
{
  // Members are initialised in declaration order, so tc must stay above in, and in above slice,
  // because each initialiser uses the member before it.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<SliceNode> slice =
      std::dynamic_pointer_cast<SliceNode>(tc.addNode(SLICE_NODE, {in}));

  // Only fills in the fields and runs no shape inference, so a test can build a circuit with
  // invalid vectors and then check which call refuses them.
  SliceCircuit(const std::vector<int>& axes,
               const std::vector<int>& starts,
               const std::vector<int>& ends)
  {
    in->setOutputShape(PlainShape({1, 8, 16}, 0));
    in->getOutputMetadata().mapping = TensorDimensionMapping::createTrivial(3);
    // Equals the top chain index of the mockup that the HE tests create with makeMockup(16, 4), so
    // the declared input matches a freshly encrypted one.
    in->getOutputMetadata().chainIndex = 4;
    slice->axes = axes;
    slice->starts = starts;
    slice->ends = ends;
  }
};

} // namespace

TEST(SliceNodeTest, PlainSliceOfColumns)
{
  // Axis 2 is cut to columns 4 up to but not including 12, which leaves 12 - 4 = 8 columns and
  // keeps the other two dimensions.
  SliceCircuit s({2}, {4}, {12});
  s.slice->stepValidateAndInitPlainInfo();
  EXPECT_EQ(std::vector<int>({1, 8, 8}), s.slice->getOutputShape().getShape());
  const DoubleTensor res = s.slice->tcComputeForwardPlainWrapper({input3d()});
  ASSERT_EQ(std::vector<int>({1, 8, 8}), res.getShape());
  // Result column c comes from input column c + 4. For r = 1, c = 0 that is input element (1, 4),
  // so the expected value is 16 + 0 + 4 = 20.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c)
      EXPECT_EQ(16 * r + c + 4, res.at(0, r, c));
}

TEST(SliceNodeTest, HeSliceAlignedAndRemapped)
{
  auto he = mockuptest::makeMockup(16, 4);
  TTEncoder enc(*he);
  struct Case
  {
    std::string name;
    int start;
    bool interleaved;
    bool keepsChainIndex;
  };
  // The tile size along the sliced dimension is 4. Start 4 falls on a tile border, so whole tiles
  // can be taken over and the chain index stays. Start 2 cuts through a tile, so slots must be
  // moved between tiles and the chain index changes. With interleaved packing the same start 2 is
  // expected to leave the chain index alone.
  const std::vector<Case> cases = {
      {"aligned start", 4, false, true},
      {"unaligned start", 2, false, false},
      {"interleaved", 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The slice is eight columns wide in each case. For start 2 it covers columns 2 to 9, so the
    // first result tile needs columns 2 to 5, which lie in two different input tiles.
    SliceCircuit s({2}, {c.start}, {c.start + 8});
    s.tc.setHeContext(*he);
    // 1 * 4 * 4 = 16 fills the slots of one ciphertext, so the 8 x 16 input is spread over 2 * 4 =
    // 8 tiles.
    TTShape shape({1, 4, 4});
    if (c.interleaved)
      shape.getDim(2).setInterleaved(true);
    auto x = std::make_shared<CTileTensor>(*he);
    enc.encodeEncrypt(*x, shape, input3d());
    // Plain shapes are settled first, then the HE side is initialised, and only then is forwardHe
    // called on the encrypted input.
    s.slice->stepValidateAndInitPlainInfo();
    s.slice->stepInitHe();
    EXPECT_TRUE(s.slice->getOutputMetadata().mapping ==
                s.in->getOutputMetadata().mapping);
    std::shared_ptr<CTileTensor> res = s.slice->forwardHe({x});
    const DoubleTensor plain = s.slice->tcComputeForwardPlainWrapper({input3d()});
    const DoubleTensor back = enc.decryptDecodeDouble(*res);
    EXPECT_EQ(plain.getShape(), back.getShape());
    // Compared without a tolerance. This works because the inputs are small integers and the
    // mockup is expected to return them exactly; a noisy context would need an approximate
    // comparison.
    EXPECT_EQ(plain.getFlattened(true), back.getFlattened(true));
    // Compares two booleans, so the unaligned case fails if the chain index stays the same, just
    // as the other two fail if it changes.
    EXPECT_EQ(c.keepsChainIndex, res->getChainIndex() == x->getChainIndex())
        << res->getChainIndex() << " vs " << x->getChainIndex();
  }
}

TEST(SliceNodeTest, EmptyAndShortVectors)
{
  auto he = mockuptest::makeMockup(16, 4);
  TTEncoder enc(*he);
  // With no axes the slice is an identity: the output shape equals the input shape.
  SliceCircuit empty({}, {}, {});
  empty.slice->stepValidateAndInitPlainInfo();
  EXPECT_EQ(std::vector<int>({1, 8, 16}), empty.slice->getOutputShape().getShape());
  auto x = std::make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*x, TTShape({1, 4, 4}), input3d());
  std::shared_ptr<CTileTensor> copy = empty.slice->forwardHe({x});
  // Even the identity case must return a new tensor, so that changing the result cannot alter the
  // caller's input.
  EXPECT_NE(x.get(), copy.get());
  EXPECT_EQ(input3d().getFlattened(true), enc.decryptDecodeDouble(*copy).getFlattened(true));
  // The plain computation is stricter than forwardHe: called directly with empty vectors it
  // asserts instead of copying its input.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          empty.slice->tcComputeForwardPlain({input3d()});
                        }),
                        "!starts.empty()"));

  // Two axes and two starts but one end: the lookup of the second end is out of range, both in
  // shape inference and in forwardHe.
  SliceCircuit shortEnds({1, 2}, {0, 0}, {2});
  EXPECT_THROW(shortEnds.slice->stepValidateAndInitPlainInfo(), std::out_of_range);
  EXPECT_THROW(shortEnds.slice->forwardHe({x}), std::out_of_range);
  // The input has dimensions 0 to 2, so axis 3 is the first invalid one.
  SliceCircuit badAxis({3}, {0}, {1});
  EXPECT_THROW(badAxis.slice->stepValidateAndInitPlainInfo(), std::out_of_range);
}

TEST(SliceNodeTest, RecordKeepsTheVectors)
{
  SliceNode node;
  node.setName("s");
  node.axes = {1, 2};
  node.starts = {3, 0};
  node.ends = {6, 5};
  std::ostringstream out;
  // save returns the number of bytes written and load the number read. Both must agree with the
  // stream, or whatever follows this record would be read from the wrong offset.
  const std::streamoff written = node.save(out);
  EXPECT_EQ(static_cast<std::streamoff>(out.str().size()), written);
  SliceNode loaded;
  std::istringstream in(out.str());
  EXPECT_EQ(written, loaded.load(in));
  EXPECT_EQ(node.axes, loaded.axes);
  EXPECT_EQ(node.starts, loaded.starts);
  EXPECT_EQ(node.ends, loaded.ends);
  EXPECT_EQ("s", loaded.getName());
  // The slice vectors are parameters and not weights, so a clone without weights still carries
  // them.
  std::shared_ptr<TcNode> clone = node.cloneWithoutWeights();
  EXPECT_EQ(node.ends, std::dynamic_pointer_cast<SliceNode>(clone)->ends);

  // A hand-made record whose starts hold 100001 entries is refused, and the
  // node keeps its vectors.
  std::ostringstream base;
  // The qualified call writes just the base part of the record, so the next bytes in the stream
  // are the first ones SliceNode itself reads: a count followed by that many entries.
  SliceNode().TcNode::save(base);
  std::ostringstream big;
  big << base.str();
  BinIoUtils::writeInt32(big, 100001);
  for (int i = 0; i < 100001; ++i)
    BinIoUtils::writeInt32(big, 0);
  std::istringstream bigIn(big.str());
  EXPECT_THROW(loaded.load(bigIn), std::runtime_error);
  // loaded still holds the values of the successful load above, so a failing load must not
  // overwrite the vectors halfway.
  EXPECT_EQ(node.starts, loaded.starts);
  // And such a node is not written.
  SliceNode huge;
  huge.starts.assign(100001, 0);
  std::ostringstream hugeOut;
  // 100001 is one more than the limit. The stream must also stay empty, which means the sizes are
  // checked before the first byte goes out. The id -1 is that of a node never added to a circuit.
  expectMessage([&] { huge.save(hugeOut); },
                "Cannot save node [-1] Slice: 100001 slice starts, at most 100000 can be loaded");
  EXPECT_EQ("", hugeOut.str());
}
