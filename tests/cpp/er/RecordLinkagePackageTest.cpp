/*
 * Pins down the binary form and the behaviour of a package, which maps serialized points to sets
 * of record indices and carries the rule they were made under. The stream holds an entry count,
 * then for each entry 130 point characters, an index count and the indices, and finally the rule.
 * Helpers either save real packages or write raw entries by hand, so that the loader also meets
 * streams which a package would not produce itself. Loading is all or nothing, and saving applies
 * the same index limits as loading.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/BinIoUtils.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

RecordLinkageConfig makeConfig()
{
  RecordLinkageConfig c;
  c.setRecordsFields({"id", "first", "last", "dob"}, "first");
  c.setNumBandsAndSizeBands(4, 1);
  return c;
}

// Holds one equality and one similarity field, so the saved rule bytes contain both an equality
// list and a group.
RecordLinkageRule makeRule(const RecordLinkageConfig& c)
{
  RecordLinkageRule r(c);
  r.setField("dob", RL_RULE_EQUAL, 1, 2);
  r.setField("first", RL_RULE_SIMILAR, 1, 3);
  return r;
}

// A point text made of one repeated character (the package never decodes it).
SerializedPoint pointOf(char c)
{
  SerializedPoint p;
  p.chars.fill(c);
  return p;
}

std::string saved(const RecordLinkagePackage& p)
{
  std::ostringstream out;
  p.save(out);
  return out.str();
}

std::string savedRule(const RecordLinkageRule& r)
{
  std::ostringstream out;
  r.save(out);
  return out.str();
}

// The raw binary form of one entry.
void writeEntry(std::ostream& out, const SerializedPoint& p, const std::vector<int32_t>& indices)
{
  out.write(p.chars.data(), SerializedPoint::SIZE);
  // Count and indices come from a vector, so order and repeats reach the stream as given; a
  // package's own set would have sorted and merged them.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(indices.size()));
  for (int32_t i : indices)
    BinIoUtils::writeInt32(out, i);
}

int32_t int32At(const std::string& s, size_t pos)
{
  int32_t v;
  // Copies the bytes because an offset into the string need not be aligned for an int32. There is
  // no range check, so the caller must keep pos + 4 within the string.
  std::memcpy(&v, s.data() + pos, 4);
  return v;
}

} // namespace

TEST(ErPackageTest, EmptyPackageSavesCountZeroThenRuleAndLoadsBackEqual)
{
  RecordLinkageConfig c = makeConfig();
  RecordLinkageRule rule = makeRule(c);
  RecordLinkagePackage p(rule);
  const std::string bytes = saved(p);
  EXPECT_EQ(bytes, std::string(4, '\0') + savedRule(rule));

  // The target starts with a rule that has no field rules, so the equality below holds only if
  // load takes the rule from the stream.
  RecordLinkagePackage q{RecordLinkageRule(c)};
  std::istringstream in(bytes);
  EXPECT_EQ(q.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(q, p);
}

TEST(ErPackageTest, SizeFormulaRoundTripAndAscendingIndices)
{
  RecordLinkageConfig c = makeConfig();
  RecordLinkageRule rule = makeRule(c);
  RecordLinkagePackage p(rule);
  // Indices inserted out of order; the entries given in descending point order.
  for (int v : {9, 3, 7, 1})
    p.getPointToRecords()[pointOf('F')].insert(v);
  p.getPointToRecords()[pointOf('A')].insert(42);
  // An entry without indices is still an entry: it counts towards n and is written with an index
  // count of 0.
  p.getPointToRecords()[pointOf('0')] = {};
  const std::string bytes = saved(p);
  const size_t n = 3, k = 5;
  // The leading count takes 4 bytes, each entry 130 + 4 and each index 4. With n = 3 and k = 4 + 1
  // + 0 = 5 that makes 4 + 402 + 20 = 426 bytes ahead of the rule.
  ASSERT_EQ(bytes.size(), 4 + 134 * n + 4 * k + savedRule(rule).size());

  std::ostringstream sizeOut;
  EXPECT_EQ(p.save(sizeOut), static_cast<std::streamoff>(bytes.size()));

  // Entry order: '0' < 'A' < 'F'; the last entry's indices ascending.
  EXPECT_EQ(int32At(bytes, 0), 3);
  EXPECT_EQ(bytes[4], '0');
  EXPECT_EQ(int32At(bytes, 4 + 130), 0);
  EXPECT_EQ(bytes[4 + 134], 'A');
  // Entry '0' has no indices and fills 134 bytes from offset 4, so 'A' starts at 138. 'A' has one
  // index and fills 138 bytes, which puts 'F' at 276 and its first index at 276 + 134 = 410.
  const size_t third = 4 + 134 + 134 + 4;
  EXPECT_EQ(bytes[third], 'F');
  std::vector<int32_t> written;
  for (size_t i = 0; i < 4; ++i)
    written.push_back(int32At(bytes, third + 134 + 4 * i));
  EXPECT_EQ(written, (std::vector<int32_t>{1, 3, 7, 9}));

  RecordLinkagePackage q{RecordLinkageRule(c)};
  std::istringstream in(bytes);
  EXPECT_EQ(q.load(in), static_cast<std::streamoff>(bytes.size()));
  EXPECT_EQ(q, p);
}

// The stream announces 3 entries, but the map ends up with 2. The second 'B' replaces {1, 2} with
// {3} rather than merging to {1, 2, 3}, and {5, 5, 4} collapses to {4, 5}.
TEST(ErPackageTest, RepeatedPointKeepsLastSetAndRepeatedIndexCountsOnce)
{
  RecordLinkageConfig c = makeConfig();
  RecordLinkageRule rule = makeRule(c);
  std::ostringstream out;
  BinIoUtils::writeInt32(out, 3);
  writeEntry(out, pointOf('B'), {1, 2});
  writeEntry(out, pointOf('C'), {5, 5, 4});
  writeEntry(out, pointOf('B'), {3});
  out << savedRule(rule);
  RecordLinkagePackage q{RecordLinkageRule(c)};
  std::istringstream in(out.str());
  q.load(in);
  ASSERT_EQ(q.getPointToRecords().size(), 2u);
  EXPECT_EQ(q.getPointToRecords().at(pointOf('B')), (std::set<int>{3}));
  EXPECT_EQ(q.getPointToRecords().at(pointOf('C')), (std::set<int>{4, 5}));
  EXPECT_EQ(q.getRule(), rule);
}

TEST(ErPackageTest, PackagesDifferingOnlyInTheirRuleAreUnequal)
{
  RecordLinkageConfig c = makeConfig();
  RecordLinkageRule other(c);
  other.setField("dob", RL_RULE_EQUAL, 1, 2);
  RecordLinkagePackage p(makeRule(c)), q(other);
  p.getPointToRecords()[pointOf('A')] = {1};
  q.getPointToRecords()[pointOf('A')] = {1};
  EXPECT_FALSE(p == q);
  EXPECT_TRUE(p != q);
  // The copy owns its map: adding index 2 to it makes the two packages differ, which a shared map
  // would not.
  RecordLinkagePackage r(p);
  EXPECT_TRUE(r == p);
  r.getPointToRecords()[pointOf('A')].insert(2);
  EXPECT_TRUE(r != p);
}

TEST(ErPackageTest, DebugPrintByVerbosity)
{
  RecordLinkageConfig c = makeConfig();
  RecordLinkagePackage p(makeRule(c));
  p.getPointToRecords()[pointOf('A')] = {4, 2};
  std::ostringstream low;
  p.debugPrint("T", VERBOSITY_LOW, low);
  // At low verbosity the rule is reduced to its heading and the map to its size; neither the
  // points nor the indices appear.
  EXPECT_EQ(low.str(), "T:\nCurrent Rule:\nPoint-to-Records map [size= 1]:\n");

  std::ostringstream regular;
  p.debugPrint("T", VERBOSITY_REGULAR, regular);
  std::ostringstream rulePart;
  // The rule prints its own part of the expected text, so a change to the rule's format does not
  // break this test.
  p.getRule().debugPrint("Current Rule", VERBOSITY_REGULAR, rulePart);
  std::string hexA; // the character A is code 0x41
  // Each point character prints as two hex digits, so the 130 characters give 260 digits.
  for (int i = 0; i < 130; ++i)
    hexA += "41";
  EXPECT_EQ(regular.str(), "T:\n" + rulePart.str() + "Point-to-Records map [size= 1]:\n" +
                               "\t{Point: " + hexA + "\n\tRecords: 2, 4}\n\n");
}

// Streams the loader must refuse, each leaving a filled package unchanged.
TEST(ErPackageTest, RefusedStreamsLeaveThePackageUnchanged)
{
  RecordLinkageConfig c = makeConfig();
  RecordLinkageRule rule = makeRule(c);
  const std::string ruleBytes = savedRule(rule);
  // Writes exactly one entry whatever n says. With n = 2 the loader goes on to read the second
  // entry out of the rule bytes, so the error names entry 1 of 2.
  auto entryStream = [&](int32_t n, const std::vector<int32_t>& indices, bool withRule) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, n);
    writeEntry(out, pointOf('D'), indices);
    if (withRule)
      out << ruleBytes;
    return out.str();
  };
  std::string badIndexCount;
  {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, 1);
    out.write(pointOf('D').chars.data(), 130);
    // The stream stops right after this count. Getting the range message instead of a read error
    // shows that the count is checked before any index is read.
    BinIoUtils::writeInt32(out, RecordLinkagePackage::MAX_COUNT + 1);
    badIndexCount = out.str();
  }
  std::string negativeCount;
  {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, -1);
    negativeCount = out.str() + ruleBytes;
  }
  std::string hugeCount;
  {
    std::ostringstream out;
    // MAX_COUNT itself is an allowed count, so one more is the smallest value refused for being
    // too large. Record indices are stricter: they must stay below MAX_RECORDS.
    BinIoUtils::writeInt32(out, RecordLinkagePackage::MAX_COUNT + 1);
    hugeCount = out.str();
  }
  // The truncated cases cut this stream, whose single entry ends at byte 4 + 130 + 4 + 8 = 146.
  // Keeping 50 bytes stops inside the point, keeping 140 stops halfway through the first index,
  // and dropping the last 3 stops inside the rule.
  const std::string good = entryStream(1, {1, 2}, true);
  struct Case
  {
    const char* name;
    std::string bytes;
    const char* messagePart;
  };
  const std::vector<Case> cases = {
      {"negative entry count", negativeCount,
       "RecordLinkagePackage::load - the entry count -1 is outside 0 to 268435456"},
      {"entry count above the bound", hugeCount,
       "RecordLinkagePackage::load - the entry count 268435457 is outside 0 to 268435456"},
      {"index count above the bound", badIndexCount,
       "RecordLinkagePackage::load - entry 0 of 1: the index count 268435457 is outside 0 to "
       "268435456"},
      {"negative record index", entryStream(1, {3, -2}, true),
       "RecordLinkagePackage::load - entry 0 of 1: record index -2 is outside 0 to 268435455, the "
       "records a party may hold"},
      // A peer's index beyond any record list (a report would look it up).
      {"record index beyond every record list", entryStream(1, {3, 2000000000}, true),
       "RecordLinkagePackage::load - entry 0 of 1: record index 2000000000 is outside 0 to "
       "268435455, the records a party may hold"},
      {"record index one past the last", entryStream(1, {RecordLinkagePackage::MAX_RECORDS}, true),
       "RecordLinkagePackage::load - entry 0 of 1: record index 268435456 is outside"},
      {"more entries than the stream holds", entryStream(2, {1}, true),
       "RecordLinkagePackage::load - entry 1 of 2: "},
      {"truncated in a point", good.substr(0, 50), "RecordLinkagePackage::load - entry 0 of 1: "},
      {"truncated in the indices", good.substr(0, 4 + 130 + 4 + 2),
       "RecordLinkagePackage::load - entry 0 of 1: "},
      {"no rule", entryStream(1, {1}, false), "RecordLinkagePackage::load - the rule: "},
      {"truncated rule", good.substr(0, good.size() - 3), "RecordLinkagePackage::load - the rule: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordLinkagePackage target{RecordLinkageRule(c)};
    // Point '9' occurs in none of the entries written above, so a load that cleared or partly
    // filled the map would show in the comparison with the copy.
    target.getPointToRecords()[pointOf('9')] = {7};
    const RecordLinkagePackage before(target);
    std::istringstream in(tc.bytes);
    try {
      target.load(in);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // Whatever follows the prefix, such as the detail of a read error, is left open.
      EXPECT_EQ(std::string(e.what()).rfind(tc.messagePart, 0), 0u) << e.what();
    }
    EXPECT_EQ(target, before);
  }
}

TEST(ErPackageTest, SaveRefusesIndicesThatLoadWouldRefuse)
{
  // The map is changed through getPointToRecords: an index load would refuse
  // is refused by save with load's text, before anything is written; the
  // last index a party may hold saves and loads.
  RecordLinkageConfig c = makeConfig();
  const std::vector<std::pair<int, std::string>> cases = {
      {-1, "RecordLinkagePackage::save - entry 1 of 2: record index -1 is outside 0 to 268435455, the "
           "records a party may hold"},
      {RecordLinkagePackage::MAX_RECORDS,
       "RecordLinkagePackage::save - entry 1 of 2: record index 268435456 is outside 0 to 268435455, the "
       "records a party may hold"},
  };
  for (const auto& [index, message] : cases) {
    SCOPED_TRACE(index);
    RecordLinkagePackage p{makeRule(c)};
    p.getPointToRecords()[pointOf('A')] = {1};
    // 'A' sorts before 'B', so the bad index sits in the second entry. The empty output below
    // therefore shows that the whole map is checked before even the valid first entry is written.
    p.getPointToRecords()[pointOf('B')] = {2, index};
    std::ostringstream out;
    try {
      p.save(out);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(out.str(), "");
  }
  RecordLinkagePackage last{makeRule(c)};
  // Both ends of the permitted range, 0 and 268435455.
  last.getPointToRecords()[pointOf('A')] = {0, RecordLinkagePackage::MAX_RECORDS - 1};
  RecordLinkagePackage back{RecordLinkageRule(c)};
  std::istringstream in(saved(last));
  back.load(in);
  EXPECT_EQ(back, last);
}
