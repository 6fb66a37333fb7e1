/*
 * Checks that loading a saved forest refuses damaged records and leaves the target forest as it
 * was. The tests save a small forest, overwrite chosen bytes of the result and load it into
 * another forest, comparing the error message and the target's state. Byte positions are counted
 * from the body, which starts after the saved header, so the offsets below must follow the order
 * and widths in which the forest is written. Undamaged records are loaded too, to show that the
 * refusals come from the damage.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/random_forest/Crf.h"
#include "ai/random_forest/CrfFixtures.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/SavedBytes.h"

using namespace kestrova;
namespace cf = kestrova::crffixtures;

namespace {

// Offsets in the body of a saved forest.
constexpr std::size_t NUM_TREES_AT = 0;
// The offsets up to the column count are 4 bytes apart, as these fields are patched as int32_t
// values.
constexpr std::size_t DEPTH_AT = 4;
constexpr std::size_t SAMPLES_AT = 8;
constexpr std::size_t NUM_COLS_AT = 12;
// The predictor count takes 8 bytes, so the first predictor record starts at 24 + 8 = 32. After
// its 4-byte type and 8-byte column count, its first column is at 44.
constexpr std::size_t NUM_PREDICTORS_AT = 24;
// The first predictor record: type, column count, columns.
constexpr std::size_t FIRST_COLUMN_AT = 32 + 4 + 8;

struct SavedCrf
{
  std::string bytes;
  std::size_t body; // where the body starts
};

// With fitted set to false the record holds hyper-parameters but no trained trees, so patches
// inside the trees need the fitted one.
SavedCrf savedCrf(const HeContext& he, bool fitted)
{
  Crf crf(he);
  crf.setHyperParams(2, 2, cf::predictors(), 7);
  if (fitted) {
    CTileTensor x(he), y(he);
    crf.encodeEncryptInput(x, y, cf::samples(20), cf::labels(20));
    crf.fit(x, y);
  }
  // The body offset is the length of a header built for the same class name and context id as the
  // saved forest.
  return {saved(crf), savedHeader("Crf", he.getContextId()).size()};
}

// The type T decides how many bytes are overwritten, so it must match the width of the stored
// field. The text is taken by value, which leaves the original record intact for the next case,
// and its length doesn't change.
template <typename T>
std::string patched(std::string bytes, std::size_t at, T value)
{
  const std::string raw = rawBytes(value);
  bytes.replace(at, raw.size(), raw);
  return bytes;
}

// Turns both outcomes into a string: the error message, or the marker "(loaded)" if nothing was
// thrown.
std::string loadMessage(Crf& target, const std::string& bytes)
{
  std::istringstream in(bytes);
  try {
    target.load(in);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(loaded)";
}

} // namespace

TEST(CrfLoadTest, BrokenRecordsAreRefusedAndLeaveTheTargetAsItWas)
{
  auto he = cf::mockup();
  const SavedCrf fitted = savedCrf(*he, true);
  const SavedCrf unfitted = savedCrf(*he, false);
  const std::size_t b = fitted.body;
  // The first leaf record of the first tree: after the predictors, isFit, the tree's isFit and leaf count.
  std::size_t predictorsEnd = b + NUM_PREDICTORS_AT + 8;
  // Each record takes 4 + 8 bytes and 4 more per column: 24, 28 and 20 bytes for 3, 4 and 2
  // columns. The predictors thus end at b + 32 + 72 = b + 104.
  for (const auto& p : cf::predictors())
    predictorsEnd += 4 + 8 + 4 * p.getColumns().size();
  // Two one-byte flags put the leaf count at b + 106, and the first condition column follows 24
  // bytes later, at b + 130.
  const std::size_t leafCountAt = predictorsEnd + 1 + 1;
  const std::size_t firstConditionColumnAt = leafCountAt + 8 + 8 + 8;

  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message; // a part of it
  };
  // The values sit at the edges of the rules. Column 3 already belongs to the second predictor; 9
  // is the first column past 0 to 8; 4096 leaves exceed 2048 = 2^11, the count at the greatest
  // depth; and 2 leaves are too few for depth 2, which has 2^2 = 4. The truncated record has an
  // empty message, which is found in any text, so that case accepts whatever error is reported.
  const std::vector<Case> cases = {
      {"numTrees 0", patched<int32_t>(fitted.bytes, b + NUM_TREES_AT, 0),
       "numTrees must be between 1 and 10000, while 0 is given"},
      {"numTrees above the limit", patched<int32_t>(unfitted.bytes, b + NUM_TREES_AT, 2000000000),
       "numTrees must be between 1 and 10000, while 2000000000 is given"},
      {"depth 12", patched<int32_t>(unfitted.bytes, b + DEPTH_AT, 12),
       "depth must be between 1 and 11, while 12 is given"},
      {"depth 64", patched<int32_t>(fitted.bytes, b + DEPTH_AT, 64), "depth must be between 1 and 11, while 64 is given"},
      {"too many predictors", patched<uint64_t>(fitted.bytes, b + NUM_PREDICTORS_AT, 10001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (10001) is larger than the specified maximum (10000)."},
      {"overlapping predictors", patched<int32_t>(fitted.bytes, b + FIRST_COLUMN_AT, 3),
       "The predcitors with indexes 1 and 0 both include column 3 in their representative columns set."},
      {"numCols differs", patched<int32_t>(fitted.bytes, b + NUM_COLS_AT, 1000),
       "Crf::loadImpl failed: the number of columns (1000) differs from that of the predictors (9)."},
      {"negative sample count", patched<int32_t>(fitted.bytes, b + SAMPLES_AT, -5),
       "Crf::loadImpl failed: the number of training samples (-5) is negative."},
      {"4096 leaves", patched<uint64_t>(fitted.bytes, leafCountAt, 4096),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (4096) is larger than the specified maximum (2048)."},
      {"leaf count of another depth", patched<uint64_t>(fitted.bytes, leafCountAt, 2),
       "leaves, while a tree of depth 2 has 4."},
      {"column outside the samples", patched<int32_t>(fitted.bytes, firstConditionColumnAt, 9),
       "leaf #0 of tree #0 has column 9, while the columns are 0 to 8."},
      {"truncated", fitted.bytes.substr(0, fitted.bytes.size() - 3), ""},
  };
  // A small fitted forest of other hyper-parameters, as a target.
  std::string small;
  {
    Crf crf(*he);
    // Tree count, depth, predictors and seed all differ from those of the damaged records, so a
    // field taken over by a failed load would show in the saved bytes.
    crf.setHyperParams(1, 1, {PredictorDescription(0, {0, 1})}, 3);
    CTileTensor x(*he), y(*he);
    DoubleTensor xs;
    xs.init(std::vector<int>{2, 2}, {1, 0, 0, 1}, false);
    DoubleTensor ys;
    ys.init(std::vector<int>{2, 1}, {1, 0}, false);
    crf.encodeEncryptInput(x, y, xs, ys);
    crf.fit(x, y);
    small = saved(crf);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Into a configured, fitted forest and into an empty one.
    for (bool configured : {true, false}) {
      Crf target(*he);
      if (configured) {
        ASSERT_EQ(loadMessage(target, small), "(loaded)");
        ASSERT_TRUE(target.getIsFit());
      }
      // The state before the attempt is kept as saved bytes, which cover the trees as well as the
      // hyper-parameters.
      const std::string before = configured ? saved(target) : "";
      const std::string message = loadMessage(target, c.bytes);
      EXPECT_NE(message, "(loaded)");
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // A configured target must stay configured, and an empty one must not pick up
      // hyper-parameters from a record that failed later on.
      EXPECT_EQ(target.areHyperParamsSet(), configured);
      if (configured) {
        EXPECT_EQ(saved(target), before);
      }
    }
  }
  // The records themselves load.
  for (const SavedCrf* s : {&fitted, &unfitted}) {
    Crf target(*he);
    EXPECT_EQ(loadMessage(target, s->bytes), "(loaded)");
    // Saving again must give the same bytes, so a load keeps everything that a save writes, with
    // and without fitted trees.
    EXPECT_EQ(saved(target), s->bytes);
  }
}

TEST(CrfLoadTest, CountersOfAnotherContextAreRefused)
{
  auto he = cf::mockup();
  auto other = cf::mockup();
  const SavedCrf fitted = savedCrf(*he, true);
  Crf target(*other);
  // The forest's header names the other context too, so that the counters are what is refused.
  std::string bytes = fitted.bytes;
  const std::string header = savedHeader("Crf", other->getContextId());
  // Replaces as many bytes as the new header has, which fits because both headers are of equal
  // length; otherwise the body would shift.
  bytes.replace(0, header.size(), header);
  EXPECT_NE(loadMessage(target, bytes), "(loaded)");
  EXPECT_FALSE(target.areHyperParamsSet());
}

TEST(CrfLoadTest, CountersOfOtherShapesAreRefused)
{
  auto he = cf::mockup();
  Crf crf(*he);
  crf.setHyperParams(2, 2, cf::predictors(), 7);
  CTileTensor x(*he), y(*he);
  crf.encodeEncryptInput(x, y, cf::samples(20), cf::labels(20));
  crf.fit(x, y);
  const std::string bytes = saved(crf);
  // The counter is located by its own saved bytes instead of a computed offset. The first match is
  // taken as the one in leaf 0 of tree 0, which the message below confirms.
  const std::string counter = saved(crf.getTrees()[0].getLeaves()[0].getCounters()[0]);
  const std::size_t at = bytes.find(counter);
  ASSERT_NE(at, std::string::npos);
  // The same values in tiles of another shape, and an empty tile tensor.
  DoubleTensor values(std::vector<int>{20, 1});
  CTileTensor otherTiles(*he);
  // Tiles of 32 by 2 fill the 64 slots of the context, so the tensor itself is valid and just its
  // shape is wrong for the forest.
  TTEncoder(*he).encodeEncrypt(otherTiles, TTShape({32, 2}), values, 1);
  for (const std::string& replacement : {saved(otherTiles), saved(CTileTensor(*he))}) {
    std::string broken = bytes;
    // The replacement may be longer or shorter than the counter, and the rest of the record moves
    // along with it.
    broken.replace(at, counter.size(), replacement);
    Crf target(*he);
    const std::string message = loadMessage(target, broken);
    // A search with rfind from position 0 can match just at the start, so 0 means that the message
    // begins with this text.
    EXPECT_EQ(message.rfind("Crf::loadImpl failed: leaf #0 of tree #0 ", 0), 0u) << message;
    EXPECT_FALSE(target.areHyperParamsSet());
  }
}
