// Naming of the operands' dims, the broadcasting alignment of two operands in
// one packed layout, the record of that alignment, and the mode names.

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/layers/he/BinaryBroadcastingAligner.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "hebase/utils/Assertions.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Names = std::vector<std::string>;
using Lists = std::vector<std::vector<int>>;

// Both lists have one entry per packed dimension: the tile size, and the size of the tensor along
// it. For example {4, 8} with {1, 8} is a 1 x 8 tensor in a 4 x 8 tile. A size of 1 does not by
// itself mark the dimension as duplicated.
TTShape shapeOf(const std::vector<int>& tiles, const std::vector<int>& originals)
{
  TTShape s(tiles);
  s.setOriginalSizes(originals);
  return s;
}

// Entry o of lists holds the packed dimensions of original dimension o. packedOrder may exceed the
// number used, which leaves free ones: {{2}, {0}} with order 3 leaves packed dimension 1 free.
TensorDimensionMapping mappingOf(const Lists& lists, int packedOrder)
{
  return TensorDimensionMapping::createOriginalToPackedGeneral(lists, packedOrder);
}

/// The packed dims of every original dim of m.
Lists listsOf(const TensorDimensionMapping& m)
{
  // Undoes mappingOf so that results can be compared as plain lists. Free packed dimensions do not
  // appear here, so the packed order has to be checked separately where it matters.
  Lists res;
  for (int o = 0; o < m.getOrigOrder(); ++o)
    res.push_back(m.origToPackedDims(o));
  return res;
}

// Names count down to X0 at the last dimension. Operands of different rank thus share names from
// the right, which is how broadcasting matches them: X1 and X0 of a two-dimensional operand meet
// the last two dimensions of a four-dimensional one.
TEST(BinaryBroadcastingNamesTest, GenericElementWiseAndMatrixNames)
{
  EXPECT_EQ(BinaryBroadcastingUtils::createGenericDimNames(4), (Names{"X3", "X2", "X1", "X0"}));
  EXPECT_TRUE(BinaryBroadcastingUtils::createGenericDimNames(0).empty());
  EXPECT_THROW(BinaryBroadcastingUtils::createGenericDimNames(-1), assert_error);

  // The old entry shows that the output lists are replaced and not appended to; the matrix call
  // below reuses the filled lists for the same reason.
  Names a{"stale"}, b, out;
  BinaryBroadcastingUtils::populateOrigDimNamesElementWise(4, 2, a, b, out);
  EXPECT_EQ(a, (Names{"X3", "X2", "X1", "X0"}));
  EXPECT_EQ(b, (Names{"X1", "X0"}));
  EXPECT_EQ(out, (Names{"X3", "X2", "X1", "X0"}));

  // The common dimension is the last one of the left factor and the last but one of the right
  // factor. It is summed away, so the output does not carry its name.
  BinaryBroadcastingUtils::populateOrigDimNamesMatMulMultiplyAndSum(3, 2, a, b, out);
  EXPECT_EQ(a, (Names{"X0", "leftVals", "commonDim"}));
  EXPECT_EQ(b, (Names{"commonDim", "rightVals"}));
  EXPECT_EQ(out, (Names{"X0", "leftVals", "rightVals"}));
}

// The expected order is three for the matrix part (left, common and right dimension) plus one for
// each leading position, aligned from the right, where either operand is larger than 1. So {2, 2,
// 3, 4} with {3, 1, 4, 5} gives 3 + 2 = 5, and {1, 3, 4} with {4, 5} stays at 3.
TEST(BinaryBroadcastingNamesTest, MatMulMinApplicableTileOrder)
{
  struct Case
  {
    std::vector<int> dims0, dims1;
    int expected;
  };
  for (const Case& c : {Case{{2, 3, 4}, {4, 5}, 4}, Case{{1, 3, 4}, {4, 5}, 3},
                        Case{{3, 4}, {4, 5}, 3}, Case{{4, 5}, {1, 2, 5, 6}, 4},
                        Case{{2, 1, 3, 4}, {3, 1, 4, 5}, 4}, Case{{2, 2, 3, 4}, {3, 1, 4, 5}, 5}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(BinaryBroadcastingUtils::getMatMulMinApplicableTileOrder(c.dims0, c.dims1),
              c.expected);
  }
  // The variables start at 7 so that a call which fails to write them is noticed.
  int origDim = 7, size = 7;
  // The position counts within four right-aligned dimensions. Two dimensions occupy positions 2
  // and 3, so position 1 is absent and reported as -1 with size 1, while position 3 is original
  // dimension 3 - 2 = 1 of size 4.
  BinaryBroadcastingUtils::getInfoForOrigDim({3, 4}, 4, 1, origDim, size);
  EXPECT_EQ(origDim, -1);
  EXPECT_EQ(size, 1);
  BinaryBroadcastingUtils::getInfoForOrigDim({3, 4}, 4, 3, origDim, size);
  EXPECT_EQ(origDim, 1);
  EXPECT_EQ(size, 4);
  // Three dimensions cannot be aligned within an order of two.
  EXPECT_THROW(BinaryBroadcastingUtils::getInfoForOrigDim({3, 4, 5}, 2, 0, origDim, size),
               assert_error);
}

// The accessor is meant for exactly one summed dimension. Several give a message of their own, and
// none gives out_of_range, so callers can tell the two apart.
TEST(BinaryOpInfoTest, DimSummedOver)
{
  BinaryOpInfo info;
  info.dimsToSumOver = {3};
  EXPECT_EQ(info.getDimSummedOver(), 3);
  info.dimsToSumOver = {1, 2};
  expectMessage([&] { info.getDimSummedOver(); },
                "Error BBU25: There is more than one dim to sum over");
  info.dimsToSumOver.clear();
  EXPECT_THROW(info.getDimSummedOver(), std::out_of_range);
}

// The matrix-product example: stable left factor X0, leftVals, commonDim on
// packed dims 0..2 of 4; other right factor X0, commonDim, rightVals.
BinaryOpInfo matrixExample()
{
  // The trivial mapping puts original dimension o on packed dimension o and leaves packed
  // dimension 3 free in both operands. The stable operand keeps its places, so that free dimension
  // is where rightVals has to go.
  const TensorDimensionMapping stable = TensorDimensionMapping::createTrivial(3, 4);
  const TensorDimensionMapping other = TensorDimensionMapping::createTrivial(3, 4);
  return BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
      stable, other, shapeOf({2, 4, 4, 2}, {2, 3, 4, 1}), shapeOf({2, 4, 8, 2}, {2, 4, 5, 1}),
      false, false);
}

TEST(BinaryBroadcastingAlignerTest, ElementWiseExample)
{
  const BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(
      TensorDimensionMapping::createTrivial(2), TensorDimensionMapping::createTrivial(1),
      shapeOf({4, 8}, {4, 8}), shapeOf({8}, {8}), false);
  // The other operand has no X1, so it is repeated along packed dimension 0, where the stable
  // operand holds X1.
  EXPECT_EQ(info.dimsToDuplicateOther, (std::vector<int>{0}));
  EXPECT_TRUE(info.dimsToDuplicateStable.empty());
  EXPECT_TRUE(info.dimsToSumOver.empty());
  EXPECT_TRUE(info.packedToOrigPerm.empty());
  EXPECT_EQ(info.newOtherMapping.getOrder(), 2);
  // The only dimension of the other operand moves from packed dimension 0 to 1, to lie where the
  // stable operand keeps X0.
  EXPECT_EQ(listsOf(info.newOtherMapping), (Lists{{1}}));
  EXPECT_EQ(listsOf(info.outputMapping), (Lists{{0}, {1}}));
  EXPECT_EQ(info.newOtherTtShape.getTileSizes(), (std::vector<int>{4, 8}));
  // Along the duplicated dimension the original size becomes 1, while the tile size is taken from
  // the stable shape.
  EXPECT_EQ(info.newOtherTtShape.getOriginalSizes(), (std::vector<int>{1, 8}));
  EXPECT_TRUE(info.newOtherTtShape.getDim(0).isFullyDuplicated());
  EXPECT_FALSE(info.newOtherTtShape.getDim(1).isFullyDuplicated());
}

TEST(BinaryBroadcastingAlignerTest, MatrixExample)
{
  const BinaryOpInfo info = matrixExample();
  // Each operand is repeated along the dimension it lacks: the other one along leftVals on packed
  // dimension 1, the stable one along rightVals on packed dimension 3.
  EXPECT_EQ(info.dimsToDuplicateOther, (std::vector<int>{1}));
  EXPECT_EQ(info.dimsToDuplicateStable, (std::vector<int>{3}));
  EXPECT_EQ(info.dimsToSumOver, (std::vector<int>{2}));
  // In the other operand commonDim moves from packed dimension 1 to 2 and rightVals from 2 to 3,
  // while X0 stays. Packed dimension 2 is then summed over, so the output mapping below skips it.
  EXPECT_EQ(listsOf(info.newOtherMapping), (Lists{{0}, {2}, {3}}));
  EXPECT_EQ(listsOf(info.outputMapping), (Lists{{0}, {1}, {3}}));
  EXPECT_EQ(info.newOtherTtShape.getOriginalSizes(), (std::vector<int>{2, 1, 4, 5}));
  EXPECT_TRUE(info.newOtherTtShape.getDim(1).isFullyDuplicated());

  // With the other operand on the left, the common dim is its last one.
  const BinaryOpInfo left = BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
      TensorDimensionMapping::createTrivial(3, 4), TensorDimensionMapping::createTrivial(3, 4),
      shapeOf({2, 4, 4, 2}, {2, 4, 5, 1}), shapeOf({2, 4, 8, 2}, {2, 3, 4, 1}), true, false);
  // The stable operand is now the right factor X0, commonDim, rightVals, so its common dimension
  // lies on packed dimension 1 and not on 2.
  EXPECT_EQ(left.dimsToSumOver, (std::vector<int>{1}));
}

TEST(BinaryBroadcastingAlignerTest, MatMulNeedsTwoOriginalDims)
{
  // This operand has a second packed dimension but only one original dimension. The check counts
  // original dimensions, so the room in the layout does not help it.
  const TensorDimensionMapping one = TensorDimensionMapping::createTrivial(1, 2);
  const TensorDimensionMapping two = TensorDimensionMapping::createTrivial(2);
  const std::string what = messageOf<assert_error>([&] {
    BinaryBroadcastingUtils::deduceMatMulInfoMultiplyAndSum(
        two, one, shapeOf({4, 8}, {4, 8}), shapeOf({4, 8}, {8, 1}), false, true);
  });
  EXPECT_TRUE(HasSubstr(what, "otherMapping.getOrigOrder() >= 2"));
}

// Both calls take the same operands and differ only in the last flag. They show that a size of 1
// in the leading dimension is broadcast by duplication in one case and treated as an ordinary
// dimension in the other.
TEST(BinaryBroadcastingAlignerTest, DegenerateLeadingDimWithAndWithoutFixedBatch)
{
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);
  const TTShape stable = shapeOf({4, 8}, {4, 8});
  const TTShape other = shapeOf({4, 8}, {1, 8});

  const BinaryOpInfo fixed = BinaryBroadcastingUtils::deduceElementWiseInfo(m, m, stable, other, true);
  EXPECT_EQ(fixed.dimsToDuplicateOther, (std::vector<int>{0}));
  EXPECT_EQ(fixed.newOtherTtShape.getOriginalSizes(), (std::vector<int>{1, 8}));
  EXPECT_TRUE(fixed.newOtherTtShape.getDim(0).isFullyDuplicated());
  // The output's dim 0, degenerate in the other operand only, stays on packed dim 0.
  EXPECT_EQ(listsOf(fixed.outputMapping), (Lists{{0}, {1}}));

  const BinaryOpInfo open = BinaryBroadcastingUtils::deduceElementWiseInfo(m, m, stable, other, false);
  // Without the fixed batch the leading 1 is not duplicated, and the dimension takes the stable
  // operand's size of 4.
  EXPECT_TRUE(open.dimsToDuplicateOther.empty());
  EXPECT_EQ(open.newOtherTtShape.getOriginalSizes(), (std::vector<int>{4, 8}));
  EXPECT_FALSE(open.newOtherTtShape.getDim(0).isFullyDuplicated());
}

// The stable operand lacks X1 and must offer a packed dimension for it. The position X1 already
// has is kept if it is free there; otherwise another free one is taken.
TEST(BinaryBroadcastingAlignerTest, OtherOnlyDimsFindFreePackedDims)
{
  // The stable operand has X0 on packed dim 0 of 3; the other has X1 and X0.
  const TensorDimensionMapping stable = mappingOf({{0}}, 3);
  const TTShape stableShape = shapeOf({4, 2, 2}, {4, 1, 1});
  struct Case
  {
    int ownDimOfX1, ownDimOfX0, expected;
  };
  // In the first and last case X1 stays on its own dimension, 2 and 1. In the middle case it sits
  // on 0, which the stable operand uses for X0, so it moves to 1, although 2 is free as well.
  for (const Case& c : {Case{2, 0, 2}, Case{0, 2, 1}, Case{1, 0, 1}}) {
    SCOPED_TRACE(c.ownDimOfX1);
    // Builds a shape to fit the case: X1 has size 2, X0 has size 4 and the unused dimension 1. For
    // Case{0, 2, 1} the originals are {2, 1, 4} and the tiles {2, 2, 4}.
    std::vector<int> originals(3, 1);
    originals[c.ownDimOfX1] = 2;
    originals[c.ownDimOfX0] = 4;
    std::vector<int> tiles(3, 2);
    tiles[c.ownDimOfX0] = 4;
    const BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(
        stable, mappingOf({{c.ownDimOfX1}, {c.ownDimOfX0}}, 3), stableShape,
        shapeOf(tiles, originals), true);
    // Having no X1 of its own, the stable operand is repeated along the dimension chosen for it.
    EXPECT_EQ(info.dimsToDuplicateStable, (std::vector<int>{c.expected}));
    EXPECT_EQ(listsOf(info.newOtherMapping), (Lists{{c.expected}, {0}}));
    EXPECT_EQ(listsOf(info.outputMapping), (Lists{{c.expected}, {0}}));
    EXPECT_EQ(info.newOtherTtShape.getDim(c.expected).getOriginalSize(), 2);
  }

  // No packed dim left for X1: the stable layout has a single packed dim.
  const TensorDimensionMapping small = TensorDimensionMapping::createTrivial(1);
  // This operand holds X1 on packed dimension 0 and X0 on 1. The stable layout has a single packed
  // dimension, already taken by X0.
  const TensorDimensionMapping other = mappingOf({{0}, {1}}, 2);
  const std::string what = messageOf<std::runtime_error>([&] {
    BinaryBroadcastingUtils::deduceElementWiseInfo(small, other, shapeOf({4}, {4}),
                                                   shapeOf({2, 4}, {2, 4}), true);
  });
  // Only the beginning of the message is compared. It must print both mappings, the stable one
  // first.
  EXPECT_EQ(what.rfind("Cannot align operands of binary operation with broadcasting, not "
                       "enough available packed dimensions exist. Stable mapping: " +
                           small.toString(VERBOSITY_REGULAR) + ", other mapping: " +
                           other.toString(VERBOSITY_REGULAR),
                       0),
            0u)
      << what;
}

TEST(BinaryBroadcastingAlignerTest, InputsAreChecked)
{
  const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);
  const TTShape s = shapeOf({4, 8}, {4, 8});
  const Names two{"X1", "X0"};
  struct Case
  {
    Names stable, other, output;
    std::string condition;
  };
  // The first three cases leave one name list empty, the next two give fewer names than the
  // mapping has dimensions, and the last asks for an output name found in neither operand. The
  // quoted condition tells which check fired.
  for (const Case& c :
       {Case{{}, two, two, "!stableOrigDimNames.empty()"},
        Case{two, {}, two, "!otherOrigDimNames.empty()"},
        Case{two, two, {}, "!outputOrigDimNames.empty()"},
        Case{{"X0"}, two, two, "stableOrigDimNames.size() == stableMapping.getOrigOrder()"},
        Case{two, {"X0"}, two, "otherOrigDimNames.size() == otherMapping.getOrigOrder()"},
        Case{two, two, {"X2"}, "|| (find(otherOrigDimNames.begin()"}}) {
    SCOPED_TRACE(c.condition);
    const std::string what = messageOf<assert_error>([&] {
      // Constructing the object is enough, as the checks run in the constructor.
      BinaryBroadcastingAligner(m, m, s, s, c.stable, c.other, c.output, true);
    });
    EXPECT_TRUE(HasSubstr(what, c.condition));
  }
  const std::string what = messageOf<assert_error>([&] {
    // The shape has one dimension while its mapping has a packed order of two.
    BinaryBroadcastingAligner(m, m, shapeOf({4}, {4}), s, two, two, two, true);
  });
  EXPECT_TRUE(HasSubstr(what, "stableTtShape.getNumDims() == stableMapping.getOrder()"));
}

/// The bytes of a record.
std::string bytesOf(const BinaryOpInfo& info)
{
  std::ostringstream out;
  // save returns the number of bytes it wrote, and this is checked against the stream on each use
  // of the helper.
  const std::streamoff n = info.save(out);
  EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
  return out.str();
}

TEST(BinaryOpInfoSavingTest, RoundTripFieldByField)
{
  BinaryOpInfo full = matrixExample();
  // The permutation is filled by hand so that the record has entries in this list too, among them
  // -1, which is a valid value here.
  full.packedToOrigPerm = {0, -1, 1, 2};
  // The default record covers the opposite case, where the lists are empty.
  for (const BinaryOpInfo& original : {full, BinaryOpInfo()}) {
    const std::string bytes = bytesOf(original);
    std::istringstream in(bytes);
    // The target starts out filled, so loading the default record must clear its lists and not
    // merely add to them.
    BinaryOpInfo loaded = matrixExample();
    EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(loaded.packedToOrigPerm, original.packedToOrigPerm);
    EXPECT_EQ(loaded.dimsToDuplicateOther, original.dimsToDuplicateOther);
    EXPECT_EQ(loaded.dimsToDuplicateStable, original.dimsToDuplicateStable);
    EXPECT_EQ(loaded.dimsToSumOver, original.dimsToSumOver);
    EXPECT_EQ(loaded.outputMapping, original.outputMapping);
    EXPECT_EQ(loaded.newOtherMapping, original.newOtherMapping);
    EXPECT_EQ(loaded.newOtherTtShape, original.newOtherTtShape);
    // Equality comes last, after the single fields, so that a failure above names the field that
    // differs.
    EXPECT_TRUE(loaded == original);
  }
}

TEST(BinaryOpInfoSavingTest, RefusedRecordsLeaveTheTargetUnchanged)
{
  BinaryOpInfo full = matrixExample();
  full.packedToOrigPerm = {0, -1, 1, 2};
  const std::string good = bytesOf(full);
  // Count of packedToOrigPerm beyond the limit; a negative dim in
  // dimsToDuplicateOther (its first entry, after the 4 + 16 bytes of the
  // first list and its own count); the record cut inside the shape.
  std::string tooMany = good;
  const int count = BinaryOpInfo::MAX_LIST_SIZE + 1;
  // The first four bytes of a record are the count of the first list, replaced here by one more
  // than the limit, in the machine's own byte order.
  tooMany.replace(0, 4, std::string(reinterpret_cast<const char*>(&count), 4));
  std::string negative = good;
  const int minusTwo = -2;
  negative.replace(24, 4, std::string(reinterpret_cast<const char*>(&minusTwo), 4));
  std::string permTooLow = good;
  // This overwrites the first entry of packedToOrigPerm, right after its count. That list admits
  // -1, so -2 is the first value below its range.
  permTooLow.replace(4, 4, std::string(reinterpret_cast<const char*>(&minusTwo), 4));
  for (const std::string& bad : {tooMany, negative, permTooLow, good.substr(0, good.size() - 3)}) {
    BinaryOpInfo target;
    // The target gets contents of its own, so that both a partial load and a reset to defaults
    // would change its bytes.
    target.dimsToSumOver = {5};
    target.outputMapping = TensorDimensionMapping::createTrivial(2);
    const std::string before = bytesOf(target);
    std::istringstream in(bad);
    // The kinds of damage may raise different exception types, so only the common base is required
    // here.
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_EQ(bytesOf(target), before);
  }
  std::istringstream in(negative);
  BinaryOpInfo target;
  // The message names the list, the value found and the least value allowed, which is 0 here and
  // not the -1 of the permutation.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }),
            "BinaryOpInfo::load: dimsToDuplicateOther holds -2, the least allowed value is 0");
}

// A dimension of -1 leaves out the suffix, while other numbers are printed as given, even -2. The
// predicates match by prefix, so they accept a name with or without its suffix.
TEST(NeuralNetModesTest, NamesAndPrefixes)
{
  EXPECT_EQ(NeuralNetModes::getRegularName(-1), "regular");
  EXPECT_EQ(NeuralNetModes::getRegularName(4), "regular_4D");
  EXPECT_EQ(NeuralNetModes::getConvInterExtSizePlanName(3), "conv_inter_ext_size_plan_3D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideName(-2), "conv_internal_stride_-2D");
  EXPECT_EQ(NeuralNetModes::getConvInternalStrideFlatteningName(4),
            "conv_internal_stride_flattening_4D");
  EXPECT_EQ(NeuralNetModes::convImageToCol, "conv_image_to_col");
  EXPECT_TRUE(NeuralNetModes::isRegular("regular_4D"));
  EXPECT_TRUE(NeuralNetModes::isRegular("regular"));
  EXPECT_FALSE(NeuralNetModes::isRegular("regula"));
  EXPECT_TRUE(NeuralNetModes::isConvInterExtSizePlan("conv_inter_ext_size_plan_2D"));
  // A flattening name also counts as an internal-stride name, because it begins with the same
  // text. The reverse does not hold, so code that tells the two apart has to ask for flattening
  // first.
  EXPECT_TRUE(NeuralNetModes::isConvInternalStride("conv_internal_stride_flattening_4D"));
  EXPECT_FALSE(NeuralNetModes::isConvInternalStrideFlattening("conv_internal_stride_4D"));
  EXPECT_TRUE(NeuralNetModes::isConvInternalStrideFlattening("conv_internal_stride_flattening"));
}

} // namespace
