// The saved form of a table field: its exact bytes, a round trip, and refusals that leave the field unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/TableTestSetup.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

class TableFieldSavingTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = makeTableMockup();

  CTile tileOf(const std::vector<double>& values) const
  {
    CTile t(*he);
    Encoder(*he).encodeEncrypt(t, values);
    return t;
  }

  std::shared_ptr<Field> maskOf(int rows) const
  {
    return std::make_shared<Field>(*he, tileOf(std::vector<double>(rows, 1.0)), nullptr, MASK);
  }

  /// The saved form of a field of one tile with the given type and no mask, or with masks nested depth deep.
  std::string nestedBytes(int depth, FieldType type = NUM) const
  {
    std::string out = rawBytes<uint64_t>(1) + saved(tileOf({1})) + rawBytes<int32_t>(type);
    if (depth == 0)
      return out + std::string(1, '\1');
    return out + std::string(1, '\0') + nestedBytes(depth - 1, MASK);
  }

  /// Loads bytes into target and requires a refusal of type E with the message (when given) that leaves the
  /// target's saved bytes as they were.
  template <class E>
  void expectRefusal(Field& target, const std::string& bytes, const std::string& message, const char* what)
  {
    const std::string before = fieldBytes(target);
    std::istringstream in(bytes);
    const std::string got = messageOf<E>([&] { target.load(in); });
    if (!message.empty()) {
      EXPECT_EQ(got, message) << what;
    }
    EXPECT_EQ(fieldBytes(target), before) << what;
  }
};

} // namespace

TEST_F(TableFieldSavingTest, AFieldWithAMaskWritesTheNoMaskFlagZeroThenOneForTheMask)
{
  const CTile values = tileOf({1.5, 2});
  const auto mask = maskOf(2);
  const Field f(*he, values, mask, NUM);
  const std::string expected = rawBytes<uint64_t>(1) + saved(values) + rawBytes<int32_t>(NUM) +
                               std::string(1, '\0') + rawBytes<uint64_t>(1) + saved(mask->getTiles()[0]) +
                               rawBytes<int32_t>(MASK) + std::string(1, '\1');
  EXPECT_EQ(fieldBytes(f), expected);
  std::ostringstream out;
  EXPECT_EQ(f.save(out), static_cast<std::streamoff>(expected.size()));
}

TEST_F(TableFieldSavingTest, ALoadedFieldHoldsTheSameTilesTypeAndMask)
{
  std::vector<CTile> tiles = {tileOf({1, 0, 1}), tileOf({0, 1, 1})};
  const Field f(*he, tiles, maskOf(3), HYBRID_BITWISE);
  const std::string bytes = fieldBytes(f);
  Field loaded(*he);
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(loaded.getType(), HYBRID_BITWISE);
  ASSERT_EQ(loaded.getTiles().size(), 2u);
  EXPECT_EQ(slotsOf(loaded, 1), slotsOf(f, 1));
  ASSERT_NE(loaded.getMask(), nullptr);
  EXPECT_EQ(loaded.getMask()->getType(), MASK);
  EXPECT_EQ(slotsOf(*loaded.getMask()), slotsOf(*f.getMask()));
  EXPECT_EQ(fieldBytes(loaded), bytes);

  // Loading appends the tiles to those held; without a stored mask the current one stays.
  Field target(*he, tileOf({7}), maskOf(1), INDICATORS);
  const auto keptMask = target.getMask();
  std::istringstream noMask(fieldBytes(Field(*he, tileOf({8}), nullptr, NUM)));
  target.load(noMask);
  ASSERT_EQ(target.getTiles().size(), 2u);
  EXPECT_NEAR(slotsOf(target, 0)[0], 7, 1e-9);
  EXPECT_NEAR(slotsOf(target, 1)[0], 8, 1e-9);
  EXPECT_EQ(target.getType(), NUM);
  EXPECT_EQ(target.getMask(), keptMask);
}

TEST_F(TableFieldSavingTest, MasksNestSixteenDeepAtMost)
{
  Field deep(*he);
  std::istringstream in(nestedBytes(16));
  deep.load(in);
  int depth = 0;
  for (const Field* f = &deep; f->getMask(); f = f->getMask().get())
    ++depth;
  EXPECT_EQ(depth, 16);

  Field target(*he, tileOf({3}), maskOf(1), NUM);
  expectRefusal<std::invalid_argument>(target, nestedBytes(17), "Field::load: masks nested deeper than 16",
                                       "17 masks");
}

TEST_F(TableFieldSavingTest, RefusedLoadsLeaveTheFieldUnchanged)
{
  Field target(*he, tileOf({3, 4}), maskOf(2), NUM);
  const std::string good = fieldBytes(Field(*he, tileOf({5}), maskOf(1), NUM));
  // Cut anywhere: refused.
  for (size_t cut = 0; cut < good.size(); cut += 7)
    expectRefusal<std::runtime_error>(target, good.substr(0, cut), "", "truncated");

  expectRefusal<std::runtime_error>(
      target, rawBytes<uint64_t>(100001),
      "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the specified maximum "
      "(100000).",
      "tile count");
  expectRefusal<std::runtime_error>(target, nestedBytes(0, static_cast<FieldType>(7)),
                                    "Field::load: unknown field type 7", "type");
  // A stored mask of another type, or of two tiles.
  std::string notMask = rawBytes<uint64_t>(1) + saved(tileOf({1})) + rawBytes<int32_t>(NUM) +
                        std::string(1, '\0') + nestedBytes(0, NUM);
  expectRefusal<std::invalid_argument>(target, notMask, "Field: a mask must be a MASK field of one tile",
                                       "mask type");
  std::string twoTileMask = rawBytes<uint64_t>(1) + saved(tileOf({1})) + rawBytes<int32_t>(NUM) +
                            std::string(1, '\0') + rawBytes<uint64_t>(2) + saved(tileOf({1})) +
                            saved(tileOf({1})) + rawBytes<int32_t>(MASK) + std::string(1, '\1');
  expectRefusal<std::invalid_argument>(target, twoTileMask, "Field: a mask must be a MASK field of one tile",
                                       "mask tiles");
  // A tile of another context is refused at its header.
  auto other = makeTableMockup();
  CTile foreign(*other);
  Encoder(*other).encodeEncrypt(foreign, 1.0);
  expectRefusal<std::runtime_error>(target, fieldBytes(Field(*other, foreign, nullptr, NUM)), "", "context");
}

TEST_F(TableFieldSavingTest, FilesRoundTrip)
{
  const std::filesystem::path dir = uniqueScratch("table-field");
  const std::string path = (dir / "field.bin").string();
  const Field f(*he, tileOf({9, 8}), maskOf(2), NUM);
  const std::streamoff written = f.saveToFile(path);
  EXPECT_EQ(written, static_cast<std::streamoff>(fieldBytes(f).size()));
  Field loaded(*he);
  EXPECT_EQ(loaded.loadFromFile(path), written);
  EXPECT_EQ(fieldBytes(loaded), fieldBytes(f));
  EXPECT_TRUE(HasSubstr(errorOf([&] { loaded.loadFromFile((dir / "missing.bin").string()); }),
                        "Failed to open file "));
  std::filesystem::remove_all(dir);
}
