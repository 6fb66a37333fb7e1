/*
 * Checks the saved form of a ModelMode, the refusal of damaged records and the answers a mode
 * gives about its batch and degenerate dimensions. makeMode() builds a mode in one expression,
 * raw() gives the bytes of a number for hand-made records, and expectSameMode() compares two modes
 * after a load. One rule runs through the code: an outputs batch dimension needs an inputs batch
 * dimension. load() refuses a record that breaks it and the batch queries assert it, whereas
 * save() and the plain getter let it pass.
 */
#include "ai/ModelMode.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

ModelMode makeMode(const std::string& name,
                   int tileDims,
                   int minNumSlots,
                   const std::vector<int>& degenerateDims,
                   std::optional<int> inputsBatchDim,
                   std::optional<int> outputsBatchDim)
{
  // Nothing is validated here, so a test can also build a mode that breaks the batch dimension
  // rule.
  ModelMode m;
  m.name = name;
  m.tileDims = tileDims;
  m.minNumSlots = minNumSlots;
  m.degenerateDims = degenerateDims;
  m.inputsBatchDim = inputsBatchDim;
  m.outputsBatchDim = outputsBatchDim;
  return m;
}

void expectSameMode(const ModelMode& a, const ModelMode& b)
{
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.tileDims, b.tileDims);
  EXPECT_EQ(a.minNumSlots, b.minNumSlots);
  EXPECT_EQ(a.degenerateDims, b.degenerateDims);
  EXPECT_EQ(a.inputsBatchDim, b.inputsBatchDim);
  EXPECT_EQ(a.outputsBatchDim, b.outputsBatchDim);
}

template <typename T>
std::string raw(T value)
{
  // Copying with memcpy gives the number in the byte order of the machine, which the expected
  // records below rely on.
  std::string s(sizeof(T), '\0');
  std::memcpy(&s[0], &value, sizeof(T));
  return s;
}

TEST(ModelModeTest, ConstantsAndDefaults)
{
  EXPECT_EQ(ModelMode::TRANSFORMER_MODE, "transformer_3d");
  EXPECT_EQ(ModelMode::CUSTOM_GENERATION_MODE, "custom_generation_3d");
  EXPECT_EQ(ModelMode::TRANSFORMER_ORDER, 3);
  EXPECT_EQ(ModelMode::CUSTOM_GENERATION_ORDER, 3);
  const ModelMode m;
  EXPECT_EQ(m.name, "");
  EXPECT_EQ(m.minNumSlots, -1);
  EXPECT_TRUE(m.degenerateDims.empty());
  EXPECT_FALSE(m.hasInputsBatchDim());
  EXPECT_FALSE(m.hasOutputsBatchDim());
}

TEST(ModelModeTest, SavedRecordLayout)
{
  const ModelMode m = makeMode("ab", 3, 1024, {2}, 0, 1);
  // The stored name length is 3 for "ab", as it counts the closing zero byte. Each batch dimension
  // is a present byte followed by its value, which gives 4 + 2 + 1 + 4 + 4 + 4 + 4 + 5 + 5 = 33
  // bytes in all.
  const std::string expected = raw<int32_t>(3) + "ab" + std::string(1, '\0') +
                               raw<int32_t>(3) + raw<int32_t>(1024) +
                               raw<int32_t>(1) + raw<int32_t>(2) +
                               std::string(1, '\1') + raw<int32_t>(0) +
                               std::string(1, '\1') + raw<int32_t>(1);
  std::ostringstream out;
  EXPECT_EQ(m.save(out), static_cast<std::streamoff>(expected.size()));
  EXPECT_EQ(out.str(), expected);
}

TEST(ModelModeTest, SaveAndLoadReproduceEveryMember)
{
  const std::vector<ModelMode> modes{
      makeMode("", 0, -1, {}, std::nullopt, std::nullopt),
      makeMode("transformer_3d", 3, -1, {0, 2}, 1, 1),
      makeMode("plain", 2, 4096, {1}, 0, std::nullopt),
      makeMode(std::string(100, 'm'), 4, 16, {0, 1, 2, 3}, 3, 0),
  };
  // For the mode named plain the size is 4 + 5 + 1 + 4 + 4 + 4 + 4 + 5 + 1 = 32: its inputs batch
  // dimension takes five bytes, the absent outputs one just its present byte.
  for (const ModelMode& m : modes) {
    // 4 + name length + 1 + 4 + 4 + 4 + 4 per degenerate dimension, then a
    // present byte and, when present, 4 bytes per batch dimension.
    const std::streamoff size = 4 + static_cast<std::streamoff>(m.name.size()) +
                                1 + 4 + 4 + 4 +
                                4 * static_cast<std::streamoff>(m.degenerateDims.size()) +
                                1 + (m.inputsBatchDim ? 4 : 0) + 1 +
                                (m.outputsBatchDim ? 4 : 0);
    std::stringstream buf;
    EXPECT_EQ(m.save(buf), size);
    EXPECT_EQ(static_cast<std::streamoff>(buf.str().size()), size);
    // The target begins with a value in each member, both batch dimensions included, so a load
    // that fails to clear an absent one or appends to the old degenerate dimensions is noticed.
    ModelMode loaded = makeMode("old", 9, 9, {9}, 9, 9);
    EXPECT_EQ(loaded.load(buf), size);
    expectSameMode(loaded, m);
  }
}

TEST(ModelModeTest, FailedLoadLeavesTheModeUnchanged)
{
  const ModelMode saved = makeMode("mode", 3, 8, {1, 2}, 0, 0);
  std::ostringstream out;
  saved.save(out);
  const std::string bytes = out.str();

  std::vector<std::string> bad;
  // Cuts the 39-byte record after 0 to 38 bytes, so the end falls inside and between its fields.
  for (size_t n = 0; n < bytes.size(); ++n)
    bad.push_back(bytes.substr(0, n));
  // A name longer than 10240 bytes (stored length counts the zero byte).
  bad.push_back(raw<int32_t>(10241) + std::string(10241, 'x'));
  // Degenerate-dimension counts outside [0, 100000].
  const std::string head = raw<int32_t>(1) + std::string(1, '\0') +
                           raw<int32_t>(3) + raw<int32_t>(8);
  bad.push_back(head + raw<int32_t>(-1));
  // The 400004 bytes are the four-byte values of all 100001 dimensions, so the count is not
  // lacking its data.
  bad.push_back(head + raw<int32_t>(100001) + std::string(400004, '\0'));

  for (const std::string& b : bad) {
    ModelMode target = makeMode("kept", 2, 64, {1}, 1, std::nullopt);
    std::istringstream in(b);
    EXPECT_THROW(target.load(in), std::exception) << b.size() << " bytes";
    expectSameMode(target, makeMode("kept", 2, 64, {1}, 1, std::nullopt));
  }
}

TEST(ModelModeTest, LoadRefusesOutputsBatchWithoutInputsBatch)
{
  // save does not check the invariant, so a broken mode writes the record a
  // peer could send.
  for (int outputs : {0, 2, -7}) {
    // The refusal depends on a value being present and not on its size: 0, 2 and -7 are treated
    // alike.
    SCOPED_TRACE(outputs);
    std::ostringstream out;
    makeMode("broken", 3, 8, {1}, std::nullopt, outputs).save(out);
    ModelMode target = makeMode("kept", 2, 64, {1}, 1, 0);
    std::istringstream in(out.str());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }),
              "ModelMode::load - outputsBatchDim (" + std::to_string(outputs) +
                  ") is set while inputsBatchDim is empty");
    expectSameMode(target, makeMode("kept", 2, 64, {1}, 1, 0));
  }
}

TEST(ModelModeTest, BatchAndDegenerateQueries)
{
  const ModelMode noBatch = makeMode("a", 3, -1, {1}, std::nullopt, std::nullopt);
  EXPECT_FALSE(noBatch.hasInputsBatchDim());
  EXPECT_FALSE(noBatch.hasNonDegenerateInputsBatchDim());
  // Numbers outside the dimensions 0 to 2 are included: without a batch dimension the answer is
  // false for them too, whereas isDimDegenerate() asserts on a number that is too large.
  for (int d = -1; d < 4; ++d)
    EXPECT_FALSE(noBatch.isInputsBatchDim(d));

  // Dimension 2 is the batch dimension and also listed as degenerate, so the mode has a batch
  // dimension but no non-degenerate one.
  const ModelMode degenerateBatch = makeMode("b", 3, -1, {0, 2}, 2, 2);
  EXPECT_TRUE(degenerateBatch.hasInputsBatchDim());
  EXPECT_TRUE(degenerateBatch.hasOutputsBatchDim());
  EXPECT_TRUE(degenerateBatch.isInputsBatchDim(2));
  EXPECT_FALSE(degenerateBatch.isInputsBatchDim(0));
  EXPECT_FALSE(degenerateBatch.hasNonDegenerateInputsBatchDim());
  EXPECT_EQ(degenerateBatch.getOutputsBatchDim(), 2);

  const ModelMode batch = makeMode("c", 3, -1, {0, 2}, 1, std::nullopt);
  EXPECT_TRUE(batch.hasNonDegenerateInputsBatchDim());
  EXPECT_FALSE(batch.hasOutputsBatchDim());
  EXPECT_TRUE(batch.isDimDegenerate(2));
  EXPECT_FALSE(batch.isDimDegenerate(1));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { batch.isDimDegenerate(3); }),
                        "Assertion failed: dim < tileDims"));
}

TEST(ModelModeTest, OutputsBatchWithoutInputsBatchBreaksTheInvariant)
{
  // A stored 0 counts as present, so this mode has an outputs batch dimension and no inputs one.
  const ModelMode broken = makeMode("d", 3, -1, {}, std::nullopt, 0);
  const std::string condition =
      "Assertion failed: !(outputsBatchDim.has_value() && "
      "!inputsBatchDim.has_value())";
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { broken.hasInputsBatchDim(); }), condition));
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { broken.hasOutputsBatchDim(); }), condition));
  EXPECT_TRUE(HasSubstr(
      messageOf<assert_error>([&] { broken.isInputsBatchDim(0); }), condition));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>(
                            [&] { broken.hasNonDegenerateInputsBatchDim(); }),
                        condition));
  // The plain getters do not check.
  EXPECT_EQ(broken.getOutputsBatchDim(), 0);
}

} // namespace
} // namespace kestrova
