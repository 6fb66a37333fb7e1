/*
 * Pins which dimension sizes and batch dimension a plain tensor's metadata accepts, what is
 * derived from them, and how they are saved and printed. A size of -1 leaves the batch open and is
 * tolerated at the batch dimension alone, a rule exercised through construction, setters and
 * copies. Several refused changes are followed by a read showing that the old state survived. The
 * last test edits saved bytes in place, so it depends on the order and width of the stored fields.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "hebase/utils/Assertions.h"
#include "math/PlainShape.h"
#include "support/TextMatchers.h"

using namespace kestrova;

TEST(PlainShapeTest, Validation)
{
  EXPECT_NO_THROW(PlainShape({-1, 3}, 0));
  EXPECT_EQ(errorOf([] { PlainShape({-1, 3}, 1); }),
            "Plain tensor metadata : dimension sizes must be positive, except "
            "the batch dimension which may have a size of -1. Current values: "
            "[-1, 3 (batch)]");
  EXPECT_THROW(PlainShape({-1, 3}, std::nullopt), std::runtime_error);
  EXPECT_THROW(PlainShape({2, 0}, std::nullopt), std::runtime_error);
  EXPECT_EQ(errorOf([] { PlainShape({2, 3}, -1); }),
            "Plain tensor metadata: The specified batch dimension (-1) is "
            "negative");
  // A batch dimension beyond the last size is accepted at construction. It fails only when the
  // size at that position is needed.
  PlainShape far({2, 3}, 5);
  EXPECT_TRUE(far.isBatchDim(5));
  EXPECT_THROW(far.getShapeWithNonDegenerateBatchSize(), std::out_of_range);

  PlainShape s({2, 3}, 0);
  EXPECT_THROW(s.setBatchDim(-2), std::runtime_error);
  EXPECT_EQ(s.getBatchDim(), 0);
  EXPECT_THROW(s.setShape({2, 0}), std::runtime_error);
  EXPECT_EQ(s.getShape(), (std::vector<int>{2, 3}));
  // Dimension 0 is the batch, so it may be opened after construction; dimension 1 may not.
  s.setDimSize(0, -1);
  EXPECT_EQ(s.getDimSize(0), -1);
  EXPECT_THROW(s.setDimSize(1, -1), std::runtime_error);
  EXPECT_THROW(s.copyWithNewDimSizes({4, -1}), assert_error);
  // The copy may have another number of dimensions and keeps batch dimension 0, which is why -1 is
  // valid in front.
  EXPECT_EQ(s.copyWithNewDimSizes({-1, 4, 5}).getShape(),
            (std::vector<int>{-1, 4, 5}));
}

TEST(PlainShapeTest, SizesAndImageDims)
{
  PlainShape img({-1, 28, 28, 1}, 0);
  // The open batch is left out of the product: 28 * 28 * 1 = 784.
  EXPECT_EQ(img.getNumElements(), 784);
  // Counted in 64 bits: 65536^2 is refused, not wrapped to 0.
  EXPECT_EQ(PlainShape({INT_MAX, 1, -1}, 2).getNumElements(), INT_MAX);
  const PlainShape huge({65536, 65536, -1}, 2);
  EXPECT_EQ(errorOf([&] { huge.getNumElements(); }),
            "Plain tensor metadata: the number of elements exceeds the limit "
            "2147483647. Current values: " +
                huge.toString(VERBOSITY_REGULAR));
  // An open batch is replaced by 2, while a fixed batch size is kept.
  EXPECT_EQ(PlainShape({-1, 10}, 0).getShapeWithNonDegenerateBatchSize(),
            (std::vector<int>{2, 10}));
  EXPECT_EQ(PlainShape({5, 10}, 0).getShapeWithNonDegenerateBatchSize(),
            (std::vector<int>{5, 10}));
  EXPECT_EQ(PlainShape({5, 10}, std::nullopt)
                .getShapeWithNonDegenerateBatchSize(),
            (std::vector<int>{5, 10}));
  // A batch already fixed at 5 cannot be given another size; only the open one takes 8.
  EXPECT_THROW(PlainShape({5, 10}, 0).getShapeWithBatchSize(8), assert_error);
  EXPECT_EQ(img.getShapeWithBatchSize(8)[0], 8);

  // The flag says whether channels come last. After the batch, false reads channels, height, width
  // and true reads height, width, channels.
  EXPECT_EQ(img.getHeightDim(false), 2);
  EXPECT_EQ(img.getWidthDim(false), 3);
  EXPECT_EQ(img.getChannelsDim(false), 1);
  EXPECT_EQ(img.getHeightDim(true), 1);
  EXPECT_EQ(img.getWidthDim(true), 2);
  EXPECT_EQ(img.getChannelsDim(true), 3);
  EXPECT_EQ(img.getNumChannels(true), 1);
  img.setHeight(14, true);
  EXPECT_EQ(img.getDimSize(1), 14);
  // Without a batch the positions start at 0: channels 0 and height 1, which leaves no dimension
  // for the width.
  PlainShape two({3, 5}, std::nullopt);
  EXPECT_EQ(two.getHeightDim(false), 1);
  EXPECT_EQ(errorOf([&] { two.getWidthDim(false); }),
            "No width dimension in plain tensor metadata [3, 5]");
  EXPECT_THROW(two.getChannelsDim(true), std::runtime_error);

  // Padding appends sizes of 1 at the end and cannot reduce the number of dimensions.
  two.padToDimNum(4);
  EXPECT_EQ(two.getShape(), (std::vector<int>{3, 5, 1, 1}));
  EXPECT_THROW(two.padToDimNum(1), std::invalid_argument);
  EXPECT_NE(PlainShape({2, 3}, std::nullopt), PlainShape({2, 3}, 0));
  EXPECT_EQ(PlainShape({2, 3}, 0), PlainShape({2, 3}, 0));
}

TEST(PlainShapeTest, SaveLoadPrint)
{
  PlainShape a({2, 3}, 0);
  std::stringstream ss;
  // 4 bytes for the count, 2 * 4 for the sizes, 1 for the presence of a batch dimension and 4 for
  // its index make 17. Without a batch the index is omitted, leaving 13.
  EXPECT_EQ(a.save(ss), 17);
  PlainShape b;
  EXPECT_EQ(b.load(ss), 17);
  EXPECT_EQ(a, b);
  std::stringstream s2;
  EXPECT_EQ(PlainShape({2, 3}, std::nullopt).save(s2), 13);

  std::string bytes = s2.str();
  int bad = -1;
  // The first four bytes hold the count. A negative one must be refused before b is modified.
  bytes.replace(0, 4, reinterpret_cast<const char*>(&bad), 4);
  std::stringstream s3(bytes);
  EXPECT_THROW(b.load(s3), std::runtime_error);
  EXPECT_EQ(a, b);

  EXPECT_EQ(PlainShape({-1, 28, 28, 1}, 0).toString(),
            "[-1 (batch), 28, 28, 1]");
  PlainShape emptyWithBatch;
  std::stringstream s4;
  PlainShape({1}, 0).save(s4);
  std::string eb = s4.str();
  int zero = 0;
  // Removing the only size and zeroing the count leaves a shape with no dimensions but with batch
  // dimension 0, which toString has to report separately.
  eb.erase(4, 4);
  eb.replace(0, 4, reinterpret_cast<const char*>(&zero), 4);
  std::stringstream s5(eb);
  emptyWithBatch.load(s5);
  EXPECT_EQ(emptyWithBatch.toString(), "[] batchDim=0");
  EXPECT_EQ(emptyWithBatch.toString(VERBOSITY_NONE), "");
}
