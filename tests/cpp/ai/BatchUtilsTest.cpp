// Batch sizes, cutting tensors into batches and joining them again.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/BatchUtils.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

using namespace kestrova;

namespace {

// Runs f and returns the text of the std::exception it throws, or an empty string when f returns
// normally, so a test can compare a whole message. An exception of another kind passes through.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A tensor [n, 3] whose element (s, c) is 10 * s + c + offset.
std::shared_ptr<DoubleTensor> indexed(int n, double offset)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n, 3});
  // Row 4, column 1 with offset 0.5 holds 41.5. As c stays below 10, rows never overlap, so a
  // sample that ends up in the wrong place shows in its value.
  for (int s = 0; s < n; ++s)
    for (int c = 0; c < 3; ++c)
      t->at(s, c) = 10 * s + c + offset;
  return t;
}

} // namespace

TEST(BatchUtilsTest, BatchSizeForInputDivision)
{
  struct Case
  {
    bool hasBatchDim;
    bool fitMode;
    std::optional<int> fitBatchSize;
    std::optional<int> fixed;
    std::optional<int> expected;
  };
  // Each row is called with a default of 16. A fixed size wins whatever the flags; otherwise fit
  // mode yields the fit size, and without fit mode the default is used if there is a batch
  // dimension. The last row shows that fit mode with no fit size yields no value instead of
  // falling back to 16.
  const std::vector<Case> cases = {
      {true, false, std::nullopt, 4, 4},
      {false, false, std::nullopt, 4, 4},
      {false, true, 32, 4, 4},
      {true, false, 32, std::nullopt, 16},
      {false, false, std::nullopt, std::nullopt, std::nullopt},
      {true, true, 32, std::nullopt, 32},
      {true, true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Adds the row index to a failure message, as the expectation's text is the same for each row.
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(BatchUtils::computeBatchSizeForInputDivision(
                  c.hasBatchDim, c.fitMode, c.fitBatchSize, 16, c.fixed),
              c.expected);
  }
  // Fit mode without a batch dimension is refused only when no fixed size is given: the third row
  // above has the same flags and passes with 4.
  EXPECT_THROW(BatchUtils::computeBatchSizeForInputDivision(false, true, 32, 16,
                                                            std::nullopt),
               assert_error);
}

TEST(BatchUtilsTest, BatchSizeForRandomGeneration)
{
  // With the flag off, the fit size of 32 is ignored and the default of 16 is used.
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(false, 32, 16,
                                                            std::nullopt),
            16);
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(true, 32, 16,
                                                            std::nullopt),
            32);
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(true, 32, 16, 1), 1);
  // Here a missing fit size falls back to the default, unlike in the input division above, where
  // it leaves the result empty.
  EXPECT_EQ(BatchUtils::computeBatchSizeForRandomGeneration(true, std::nullopt,
                                                            16, std::nullopt),
            16);
}

// Two tensors of 10 samples cut into 4, 4 and 2 and joined back; a batch
// size of 10 or more gives one batch of copies.
TEST(BatchUtilsTest, ExtractAndJoin)
{
  // The second tensor is shifted by 0.5, so swapping the two tensors inside a batch would change
  // the values compared below.
  const BatchUtils::Tensors data = {indexed(10, 0), indexed(10, 0.5)};
  const auto batches = BatchUtils::extractBatches(data, 0, 4);
  // The outer index is the batch and the inner one the tensor. The size checks are fatal because
  // the loops index by them.
  ASSERT_EQ(batches.size(), 3u);
  const std::vector<int> sizes = {4, 4, 2};
  for (size_t b = 0; b < 3; ++b) {
    ASSERT_EQ(batches[b].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(batches[b][i]->getShape(), (std::vector<int>{sizes[b], 3}));
      // Batch b begins at sample 4 * b. For b = 2 and i = 1 the first row is sample 8 of the
      // shifted tensor, so column 1 holds 80 + 1 + 0.5 = 81.5.
      EXPECT_EQ(batches[b][i]->at(0, 1), 10 * 4 * b + 1 + 0.5 * i);
    }
  }
  const auto joined = BatchUtils::joinBatches(batches, 0);
  ASSERT_EQ(joined.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(joined[i]->getShape(), data[i]->getShape());
    // The flat index k covers the 10 * 3 elements of the tensor.
    for (int k = 0; k < 30; ++k)
      EXPECT_EQ(joined[i]->at(k), data[i]->at(k));
  }
  for (int size : {10, 12}) {
    const auto one = BatchUtils::extractBatches(data, 0, size);
    ASSERT_EQ(one.size(), 1u);
    // Even when nothing is cut, the batch must hold a new tensor and not share the caller's.
    EXPECT_NE(one[0][0].get(), data[0].get());
    EXPECT_EQ(one[0][0]->getShape(), data[0]->getShape());
  }
}

TEST(BatchUtilsTest, RefusedInputs)
{
  EXPECT_EQ(errorOf([] {
              BatchUtils::extractBatches({indexed(10, 0), indexed(9, 0)}, 0, 4);
            }),
            "HE model bad inputs: all inputs must have the same number of "
            "elements along the batch dimension. Received input #0 with 10 "
            "elements and input #1 with 9 elements");
  EXPECT_THROW(BatchUtils::extractBatches({}, 0, 4), assert_error);
  EXPECT_THROW(BatchUtils::joinBatches({}, 0), assert_error);
  // Batches must agree on how many tensors they hold. Agreeing on none is allowed, as the next
  // line shows, but a list without batches is refused.
  EXPECT_THROW(BatchUtils::joinBatches({{indexed(2, 0)}, {}}, 0), assert_error);
  EXPECT_TRUE(BatchUtils::joinBatches({{}, {}}, 0).empty());
}

// The common number of samples of tile tensors along a dimension.
TEST(BatchUtilsTest, BatchSizeOfTileTensors)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(64, 1, 30, 10));
  auto make = [&](int n) {
    auto t = std::make_shared<CTileTensor>(he);
    TTEncoder(he).encodeEncrypt(*t, TTShape({8, 8}), *indexed(n, 0));
    return std::shared_ptr<const CTileTensor>(t);
  };
  // An empty list is no error here: it is reported as -1, which a caller must tell apart from a
  // real count.
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({}, 0), -1);
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({make(8)}, 0), 8);
  // The count is that of the encoded samples, 5, and not the tile's extent of 8.
  EXPECT_EQ(BatchUtils::getBatchSizeAndVerifyAllSame({make(5), make(5)}, 0), 5);
  EXPECT_EQ(errorOf([&] {
              BatchUtils::getBatchSizeAndVerifyAllSame({make(8), make(6)}, 0);
            }),
            "Received multiple input items with different number of elements "
            "along the batch dimension (item 0 has 8 elements while item 1 has 6");
}
