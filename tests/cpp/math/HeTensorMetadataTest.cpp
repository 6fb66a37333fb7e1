/*
 * Checks the rules that tie together the three parts of HeTensorMetadata: the plain shape, the
 * mapping from plain to packed dimensions, and the TT shape. The tests assign these fields
 * directly, so an inconsistent object can exist until validate, save or a setter looks at it.
 * Other cases leave one part out and let a fill method derive it from the remaining two. The last
 * test sends the whole object through a stream and pins its printed form.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assertions.h"
#include "math/HeTensorMetadata.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using TDM = TensorDimensionMapping;

namespace {

// Two plain dimensions go into three packed ones, so packed dimension 2 has no plain counterpart
// and must have original size 1. Sizes {-1, 3, 1} are therefore consistent, while {-1, 3, 2} and
// {-1, 4, 1} each break one rule.
HeTensorMetadata batchMeta(const std::vector<int>& origSizes)
{
  HeTensorMetadata m;
  m.plainShape = PlainShape({-1, 3}, 0);
  m.mapping = TDM::createTrivial(2, 3);
  m.ttShape = completeShape(origSizes, {16, 4, 2});
  return m;
}

// Searching backwards from position 0 can only match at the very start, which makes rfind a prefix
// test.
bool startsWith(const std::string& s, const std::string& p)
{
  return s.rfind(p, 0) == 0;
}

} // namespace

TEST(HeTensorMetadataTest, Validation)
{
  HeTensorMetadata empty;
  EXPECT_NO_THROW(empty.validate(false));
  EXPECT_EQ(errorOf([&] { empty.validate(true); }),
            "Illegal HE tensor metadata: plain tensor metadata is missing");

  HeTensorMetadata ok = batchMeta({-1, 3, 1});
  EXPECT_NO_THROW(ok.validate(true));
  // The batch size itself is unknown (-1); 16 is the tile size of packed dimension 0, which holds
  // the batch.
  EXPECT_EQ(ok.getSystemBatchSize(), 16);
  EXPECT_EQ(ok.getPackedBatchDim(), 0);

  EXPECT_TRUE(errorOf([] { batchMeta({-1, 3, 2}).validate(true); })
                  .find("no original dimension is mapped into dimension 2 of "
                        "the TT shape") != std::string::npos);
  EXPECT_TRUE(errorOf([] { batchMeta({-1, 4, 1}).validate(true); })
                  .find("the size of plain dimension 1 mismatches") !=
              std::string::npos);

  // Without a mapping the sizes are matched regardless of order: 3, 5 fits a TT shape of 5, 3. One
  // extra plain dimension of size 1 is accepted, two are not.
  HeTensorMetadata noMap;
  noMap.plainShape = PlainShape({3, 5, 1, 1}, std::nullopt);
  noMap.ttShape = completeShape({5, 3}, {4, 4});
  EXPECT_TRUE(errorOf([&] { noMap.validate(false); })
                  .find("some dimension sizes of the plain tensor do not "
                        "appear in the TT shape") != std::string::npos);
  noMap.plainShape = PlainShape({3, 5, 1}, std::nullopt);
  EXPECT_NO_THROW(noMap.validate(false));

  HeTensorMetadata order = batchMeta({-1, 3, 1});
  order.mapping = TDM::createTrivial(3);
  EXPECT_TRUE(startsWith(errorOf([&] { order.validate(false); }),
                         "Illegal HE tensor metadata: plain tensor metadata: "));
  EXPECT_THROW(HeTensorMetadata(PlainShape({2}, std::nullopt),
                                TDM::createTrivial(1), TTShape(), -1, 1.0),
               std::runtime_error);
}

TEST(HeTensorMetadataTest, FillAndBatchDims)
{
  HeTensorMetadata m = batchMeta({-1, 3, 1});
  EXPECT_EQ(errorOf([&] { m.setBatchDimByPackedDim(2); }),
            "The given packedDim (2) is not mapped to any original dimension");
  // Plain dim 1 as batch dim leaves the -1 at dim 0 outside it: refused.
  EXPECT_THROW(m.setBatchDimByPackedDim(1), std::runtime_error);
  // The refused call must leave the former batch dimension in place.
  EXPECT_EQ(m.plainShape.getBatchDim(), 0);
  m.plainShape = PlainShape({4, 3}, 0);
  m.setBatchDimByPackedDim(1);
  EXPECT_EQ(m.plainShape.getBatchDim(), 1);

  // One plain dimension spread over two packed ones has the product of their original sizes, 2 * 3
  // = 6.
  HeTensorMetadata split;
  split.mapping = TDM::createOriginalToPackedGeneral({{0, 1}}, 2);
  split.ttShape = completeShape({2, 3}, {2, 4});
  split.fillPlainFromOrigSizes();
  EXPECT_EQ(split.plainShape.getShape(), (std::vector<int>{6}));

  // The reverse direction: 12 elements fill the first tile of 4, and the remaining factor 12 / 4 =
  // 3 goes to the second dimension.
  HeTensorMetadata fill;
  fill.plainShape = PlainShape({12}, std::nullopt);
  fill.mapping = TDM::createOriginalToPackedGeneral({{0, 1}}, 2);
  fill.ttShape = TTShape({4, 8});
  fill.fillOrigSizesFromPlain();
  EXPECT_EQ(fill.ttShape.getOriginalSizes(), (std::vector<int>{4, 3}));

  HeTensorMetadata pop;
  pop.plainShape = PlainShape({3, 5}, std::nullopt);
  pop.mapping = TDM::createTrivial(2, 3);
  pop.ttShape = TTShape({4, 8, 16});
  pop.populateSimpleTtShape();
  EXPECT_EQ(pop.ttShape.toString(), "[3/4, 5/8, */16]");
  EXPECT_EQ(pop.getUnmappedPackedDimWithLargestTile(), 2);
}

TEST(HeTensorMetadataTest, SaveLoadPrint)
{
  HeTensorMetadata m = batchMeta({-1, 3, 1});
  m.chainIndex = 7;
  m.scaleFactor = 0.25;
  std::stringstream ss;
  const std::streamoff written = m.save(ss);
  EXPECT_EQ(written, static_cast<std::streamoff>(ss.str().size()));
  HeTensorMetadata back;
  EXPECT_EQ(back.load(ss), written);
  EXPECT_EQ(back.plainShape, m.plainShape);
  EXPECT_EQ(back.mapping, m.mapping);
  EXPECT_EQ(back.ttShape, m.ttShape);
  EXPECT_EQ(back.chainIndex, 7);
  EXPECT_EQ(back.scaleFactor, 0.25);

  HeTensorMetadata bad = m;
  bad.mapping = TDM::createTrivial(3);
  std::stringstream s2;
  EXPECT_THROW(bad.save(s2), std::runtime_error);
  // Validation has to come before the first write, so that a refused save leaves no partial data
  // in the stream.
  EXPECT_TRUE(s2.str().empty());

  EXPECT_EQ(m.toString(),
            "Plain tensor metadata: [-1 (batch), 3]\n"
            "Tensor dimension mapping: plainToPacked: [[0], [1]] "
            "(packedOrder=3) packedToPlain=0,1,_,\n"
            "TT shape: [-1/16, 3/4, 1/2]\n"
            "Chain index: 7, scale factor: 0.25\n");
}
