/*
 * Pins down two checks on the inputs given to an encoder: how many there are, and whether a given
 * shape fits the expected one. Both are called as static functions, so no context or model is
 * built. Refusals are compared by exception type and whole message, so rewording either one fails
 * here.
 */
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

namespace kestrova {
namespace {

TEST(ModelInputValidationTest, InputCountMustMatch)
{
  EXPECT_NO_THROW(ModelIoEncoder::validateNumInputs(1, 1));
  EXPECT_NO_THROW(ModelIoEncoder::validateNumInputs(0, 0));
  // The given count is passed first and the required one second, the reverse of their order in the
  // message.
  EXPECT_EQ(messageOf<std::runtime_error>(
                [] { ModelIoEncoder::validateNumInputs(2, 1); }),
            "The model requires 1 input(s), 2 input(s) given");
  EXPECT_EQ(messageOf<std::runtime_error>(
                [] { ModelIoEncoder::validateNumInputs(0, 3); }),
            "The model requires 3 input(s), 0 input(s) given");
}

TEST(ModelInputValidationTest, GivenShapeAgainstExpectedShape)
{
  // The failures differ in type: a shape that does not fit is a runtime_error, an unusable batch
  // dimension an invalid_argument.
  enum Outcome { PASS, MISMATCH, BAD_BATCH_DIM };
  struct Case
  {
    std::vector<int> given;
    std::vector<int> expected;
    // Without a value no size is free, so a given 5 against an expected 7 fails.
    std::optional<int> batchDim;
    Outcome outcome;
    std::string message; // the whole message of a failure
  };
  // A mismatch message shows the given shape with its batch size already replaced by the expected
  // one: [5,4] against [7,3] is reported as [7,4]. Batch dimension 1 exists in [5,3,2] but not in
  // [3], so it is refused rather than ignored.
  const std::vector<Case> cases{
      // Trailing sizes of 1 are dropped or supplied; the batch size is free.
      {{5, 3, 1}, {7, 3}, 0, PASS, ""},
      {{5, 3}, {7, 3, 1}, 0, PASS, ""},
      {{5, 3, 1, 1}, {7, 3}, 0, PASS, ""},
      {{5, 3}, {7, 3, 1, 1}, 0, PASS, ""},
      {{5, 3}, {-1, 3}, 0, PASS, ""},
      // An expected size of 0 matches any size.
      {{5, 9}, {-1, 0}, 0, PASS, ""},
      // A batch dimension beyond the given order is ignored.
      {{3}, {3}, 2, PASS, ""},
      {{5, 4}, {7, 3}, 0, MISMATCH, "Expecting shape [7,3] but found [7,4]"},
      {{5, 3}, {7, 3}, std::nullopt, MISMATCH,
       "Expecting shape [7,3] but found [5,3]"},
      {{7, 3, 2}, {7, 3}, std::nullopt, MISMATCH,
       "Expecting shape [7,3] but found [7,3,2]"},
      {{7, 3}, {7, 3, 2}, 0, MISMATCH,
       "Expecting shape [7,3,2] but found [7,3]"},
      {{5, 3, 2}, {3}, 1, BAD_BATCH_DIM,
       "Batch dimension 1 is not a valid dimension in the expected shape [3]"},
      {{5, 3}, {5, 3}, -1, BAD_BATCH_DIM,
       "Batch dimension -1 is not a valid dimension in the expected shape "
       "[5,3]"},
  };
  for (const Case& c : cases) {
    // Deferred, so that each outcome below can run the same call under its own exception type.
    auto check = [&] {
      ModelIoEncoderImpl::validateGivenInputShape(c.given, c.expected,
                                                  c.batchDim);
    };
    switch (c.outcome) {
    case PASS:
      EXPECT_EQ(errorOf(check), "");
      break;
    case MISMATCH:
      EXPECT_EQ(messageOf<std::runtime_error>(check), c.message);
      break;
    case BAD_BATCH_DIM:
      EXPECT_EQ(messageOf<std::invalid_argument>(check), c.message);
      break;
    }
  }
}

} // namespace
} // namespace kestrova
