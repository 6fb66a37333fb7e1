// The saved form of a table field: its exact bytes, a round trip that replaces what the field held, and refusals
// that leave the field unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/Field.h"
#include "db/Table.h"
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

}

TEST_F(TableFieldSavingTest, LoadingReplacesTheTilesTheTypeAndTheMaskHeld)
{
  // (what the target holds, what is loaded into it): the saved field comes back whole, nothing of the target stays.
  struct Case
  {
    const char* what;
    Field target;
    Field saved;
  };
  const std::vector<Case> cases = {
      {"masked indicators, then a field without a mask",
       Field(*he, tileOf({7}), maskOf(1), INDICATORS), Field(*he, tileOf({8}), nullptr, NUM)},
      {"three bits, then two bits with another mask",
       Field(*he, {tileOf({1}), tileOf({0}), tileOf({1})}, maskOf(1), HYBRID_BITWISE),
       Field(*he, {tileOf({0, 1}), tileOf({1, 1})}, maskOf(2), HYBRID_BITWISE)},
      {"one number, then a mask", Field(*he, tileOf({4, 5}), maskOf(2), NUM), *maskOf(3)},
      {"a mask alone, then a field without a mask", Field(*he, std::vector<CTile>{}, maskOf(1), NUM),
       Field(*he, tileOf({8}), nullptr, NUM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Field target = c.target;
    const std::string bytes = fieldBytes(c.saved);
    std::istringstream in(bytes);
    EXPECT_EQ(target.load(in), static_cast<std::streamoff>(bytes.size()));
    EXPECT_EQ(fieldBytes(target), bytes);
    EXPECT_EQ(target.getType(), c.saved.getType());
    EXPECT_EQ(target.getTiles().size(), c.saved.getTiles().size());
    for (size_t i = 0; i < target.getTiles().size() && i < c.saved.getTiles().size(); ++i)
      EXPECT_EQ(slotsOf(target, i), slotsOf(c.saved, i)) << "tile " << i;
    EXPECT_EQ(target.getMask() == nullptr, c.saved.getMask() == nullptr);
    if (target.getMask() && c.saved.getMask()) {
      EXPECT_NE(target.getMask(), c.target.getMask());
      EXPECT_EQ(slotsOf(*target.getMask()), slotsOf(*c.saved.getMask()));
    }
  }
}

TEST_F(TableFieldSavingTest, ACompareValueLoadedOverAnotherAnswersAsTheSavedOne)
{
  // ids 3, 5, 3 and 9 in an 8-bit column.
  const auto t = tableFromCsv(*he, "id:HYBRID_BITWISE;8,salary:NUM\n3,1.5\n5,2\n3,4\n9,8\n");
  const Field three = t->createCompareValue(3, "id", true);
  const std::string bytes = fieldBytes(three);
  // Before the fix the 8 loaded bits joined the 8 held: a 16-bit compare value.
  Field target = t->createCompareValue(5, "id", true);
  std::istringstream in(bytes);
  target.load(in);
  EXPECT_EQ(fieldBytes(target), bytes);
  for (ComparisonType ct : {IS_EQUAL, IS_GREATER, IS_SMALLER_EQUAL}) {
    SCOPED_TRACE(static_cast<int>(ct));
    EXPECT_EQ(t->postProcessCountQuery(t->countQuery("id", target, ct)),
              t->postProcessCountQuery(t->countQuery("id", three, ct)));
  }
  EXPECT_EQ(t->postProcessCountQuery(t->countQuery("id", target, IS_EQUAL)), 2);
  EXPECT_NEAR(t->postProcessSumQuery(t->sumQuery("salary", "id", target, IS_EQUAL)), 5.5, 1e-6);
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

// A mask chain that load would refuse is never set: a field that is its own
// mask, or two fields that are each other's, saved forever (a file grew until
// the process was killed), and a chain deeper than load accepts saved what
// could not be loaded. The constructor, the assignments and updateMask refuse
// them and change nothing; a chain that grew deeper since it was set (a mask
// given a mask of its own later) is refused by save before anything is
// written.
TEST_F(TableFieldSavingTest, MaskChainsThatLoadWouldRefuseAreNeitherSetNorSaved)
{
  const std::string itself = "Field: a mask must not be the field itself or have the field among its own masks";
  const std::string tooDeep = "Field: masks nested deeper than 16";
  auto m = maskOf(1);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { m->updateMask(m); }), itself);
  EXPECT_EQ(m->getMask(), nullptr);
  auto a = maskOf(1), b = maskOf(1), c = maskOf(1);
  a->updateMask(b);
  b->updateMask(c);
  for (const auto& loop : {b, c}) {
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { loop->updateMask(a); }), itself);
  }
  EXPECT_EQ(c->getMask(), nullptr);

  // chainOf(n) is a mask with n - 1 masks below it: a field with it as its
  // mask has n.
  auto chainOf = [&](int n) {
    std::shared_ptr<Field> top;
    for (int i = 0; i < n; ++i) {
      auto next = maskOf(1);
      next->updateMask(top);
      top = next;
    }
    return top;
  };
  const Field sixteen(*he, tileOf({2}), chainOf(16), NUM);
  Field back(*he);
  std::istringstream in(fieldBytes(sixteen));
  back.load(in);
  EXPECT_EQ(fieldBytes(back), fieldBytes(sixteen));
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { Field(*he, tileOf({2}), chainOf(17), NUM); }), tooDeep);
  Field f(*he, tileOf({2}), maskOf(1), NUM);
  const auto before = f.getMask();
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { f.updateMask(chainOf(17)); }), tooDeep);
  EXPECT_EQ(f.getMask(), before);

  // Grown after it was set: the last mask of a chain of 16 gets a mask.
  const auto chain = chainOf(16);
  Field grown(*he, tileOf({2}), chain, NUM);
  Field* last = chain.get();
  while (last->getMask())
    last = last->getMask().get();
  last->updateMask(maskOf(1));
  std::ostringstream out;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { grown.save(out); }), "Field::save: masks nested deeper than 16");
  EXPECT_EQ(out.str(), "");
  const std::filesystem::path dir = uniqueScratch("table-field-mask");
  EXPECT_THROW(grown.saveToFile((dir / "grown.bin").string()), std::invalid_argument);
  EXPECT_TRUE(std::filesystem::is_empty(dir));

}

// An assignment takes the other field's mask: one whose chain holds the
// target would make the target its own mask (a loop that save refuses and
// that is never freed). Copy and move assignment refuse it with the chain
// check of updateMask, and the target keeps what it held; a chain deeper than
// load accepts is refused as well.
TEST_F(TableFieldSavingTest, AssignmentsRefuseAMaskChainThatHoldsTheTarget)
{
  const std::string itself =
      "Field::operator=: a mask must not be the field itself or have the field among its own masks";
  struct Case
  {
    const char* what;
    // The target and the field assigned to it (which may be the target's own mask).
    std::function<std::pair<std::shared_ptr<Field>, std::shared_ptr<Field>>()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the other's mask is the target",
       [&] {
         auto target = maskOf(1);
         return std::make_pair(target, std::make_shared<Field>(*he, tileOf({2}), target, NUM));
       },
       itself},
      {"the target two masks down the other's chain",
       [&] {
         auto target = maskOf(1);
         auto middle = maskOf(1);
         middle->updateMask(target);
         return std::make_pair(target, std::make_shared<Field>(*he, tileOf({2}), middle, NUM));
       },
       itself},
      {"a chain grown deeper than 16 since it was set",
       [&] {
         std::shared_ptr<Field> top;
         for (int i = 0; i < 16; ++i) {
           auto next = maskOf(1);
           next->updateMask(top);
           top = next;
         }
         auto other = std::make_shared<Field>(*he, tileOf({2}), top, NUM);
         Field* last = top.get();
         while (last->getMask())
           last = last->getMask().get();
         last->updateMask(maskOf(1));
         return std::make_pair(std::make_shared<Field>(*he, tileOf({5}), maskOf(1), NUM), other);
       },
       "Field::operator=: masks nested deeper than 16"},
  };
  for (const Case& c : cases) {
    for (bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (move ? ", move" : ", copy"));
      const auto made = c.make();
      const std::shared_ptr<Field> target = made.first, other = made.second;
      const std::string before = fieldBytes(*target);
      const auto maskBefore = target->getMask();
      EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  if (move)
                    *target = std::move(*other);
                  else
                    *target = *other;
                }),
                c.message);
      EXPECT_EQ(fieldBytes(*target), before);
      EXPECT_EQ(target->getMask(), maskBefore);
      EXPECT_NE(other->getMask(), nullptr) << "the other field keeps its mask";
    }
  }

  // What the constructors accept, the assignments accept: another field with
  // its own mask, a field with the target's mask, the target itself.
  auto shared = maskOf(1);
  Field target(*he, tileOf({1}), shared, NUM);
  const Field sibling(*he, tileOf({2}), shared, NUM);
  target = sibling;
  EXPECT_EQ(fieldBytes(target), fieldBytes(sibling));
  Field other(*he, tileOf({3}), maskOf(1), NUM);
  const std::string otherBytes = fieldBytes(other);
  target = std::move(other);
  EXPECT_EQ(fieldBytes(target), otherBytes);
  Field& self = target;
  target = self;
  target = std::move(self);
  EXPECT_EQ(fieldBytes(target), otherBytes);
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
