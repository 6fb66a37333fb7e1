/*
 * Checks the rule object that gives each record field an equality rule, a similarity rule or none.
 * Similar fields are collected into groups sharing one weight and shingle size, and setField moves
 * fields between groups, creating and erasing them as needed. Tables of cases build rules through
 * setField and compare the equality set and the groups in order. Further tests cover queries,
 * comparison, printing and the binary form, where hand-made byte records show that load refuses
 * states setField cannot build and leaves its target unchanged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "support/ErTestSetup.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

RecordLinkageConfig makeConfig()
{
  RecordLinkageConfig c;
  c.setRecordsFields({"name", "city", "dob", "zip"}, "name");
  c.setNumBandsAndSizeBands(2, 3);
  return c;
}

// The arguments of one setField call. Weight and size matter only for similarity rules; the rows
// for the other types pass arbitrary values.
struct Call
{
  const char* field;
  RecordLinkageRuleType type;
  int32_t weight;
  int32_t size;
};

struct Group
{
  int32_t weight;
  int32_t size;
  std::set<std::string> fields;
};

// Applies the calls in order, which also fixes the order of the groups: a new weight and size pair
// goes behind the existing groups.
RecordLinkageRule makeRule(const RecordLinkageConfig& config, const std::vector<Call>& calls)
{
  RecordLinkageRule rule(config);
  for (const Call& c : calls)
    rule.setField(c.field, c.type, c.weight, c.size);
  return rule;
}

std::vector<Group> groupsOf(const RecordLinkageRule& rule)
{
  std::vector<Group> res;
  for (const FieldsConfig& g : rule.getFieldsConfigs())
    res.push_back({g.weight, g.shinglesSize, g.fields});
  return res;
}

// Turns groups into text so that one string comparison covers everything and a failure is
// readable. The group {2, 3, {"city", "name"}} becomes "(2,3: city name) ". Group order counts,
// while the names inside a group come out sorted because they are held in a set.
std::string describe(const std::vector<Group>& groups)
{
  std::string s;
  for (const Group& g : groups) {
    s += "(" + std::to_string(g.weight) + "," + std::to_string(g.size) + ":";
    for (const std::string& f : g.fields)
      s += " " + f;
    s += ") ";
  }
  return s;
}

std::string savedBytes(const RecordLinkageRule& r)
{
  return erSavedBytes(r);
}

std::string configBytes()
{
  return erSavedBytes(makeConfig());
}
// Stands for "the number of names given" in the crafted records below.
constexpr int32_t AUTO = INT32_MIN;

// A group record: weight, size, the count and the names given.
std::string groupBytes(int32_t weight,
                       int32_t size,
                       const std::vector<std::string>& names,
                       int32_t count = AUTO)
{
  std::string s;
  appendInt32(s, weight);
  appendInt32(s, size);
  // A given count overrides the real number of names, so a record can announce more or fewer than
  // it holds. AUTO is INT32_MIN so that small negative counts such as -1 can still be passed
  // through as test values.
  appendInt32(s, count == AUTO ? static_cast<int32_t>(names.size()) : count);
  for (const std::string& n : names)
    appendSizedString(s, n);
  return s;
}
// A rule record over makeConfig(): equality fields, then the groups.
std::string ruleBytes(const std::vector<std::string>& equal,
                      const std::vector<std::string>& groups,
                      int32_t equalCount = AUTO,
                      int32_t groupCount = AUTO)
{
  // A rule record begins with its whole configuration, and the field names that follow are checked
  // against it. These records can therefore use only the four names of makeConfig() without being
  // refused.
  std::string s = configBytes();
  appendInt32(s, equalCount == AUTO ? static_cast<int32_t>(equal.size()) : equalCount);
  for (const std::string& f : equal)
    appendSizedString(s, f);
  appendInt32(s, groupCount == AUTO ? static_cast<int32_t>(groups.size()) : groupCount);
  for (const std::string& g : groups)
    s += g;
  return s;
}

const RecordLinkageRuleType EQ = RL_RULE_EQUAL;
const RecordLinkageRuleType SIM = RL_RULE_SIMILAR;
const RecordLinkageRuleType NO_RULE = RL_RULE_NONE;

} // namespace

TEST(RecordLinkageRuleTest, NewRuleHasNoFieldRules)
{
  const RecordLinkageConfig config = makeConfig();
  const RecordLinkageRule rule(config);
  for (const std::string& f : config.getFieldsNames()) {
    EXPECT_EQ(rule.getFieldRuleType(f), RL_RULE_NONE);
    // -1 means that the field has no weight or size; it is not an error. A name missing from the
    // configuration throws instead, as FieldQueries shows.
    EXPECT_EQ(rule.getFieldShinglesWeight(f), -1);
    EXPECT_EQ(rule.getFieldShinglesSize(f), -1);
  }
  EXPECT_TRUE(rule.getEqualRuleFields().empty());
  EXPECT_TRUE(rule.getFieldsConfigs().empty());
  EXPECT_TRUE(rule.getConfig() == makeConfig());
  // Fixes the numbers behind the enumerators, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int32_t>(RL_RULE_EQUAL), 0);
  EXPECT_EQ(static_cast<int32_t>(RL_RULE_SIMILAR), 1);
  EXPECT_EQ(static_cast<int32_t>(RL_RULE_NONE), 2);
}

TEST(RecordLinkageRuleTest, SetFieldTable)
{
  // One step of setField: start builds the rule, call is the step under test, and equal and groups
  // are the full state expected afterwards, with the groups in order.
  struct Case
  {
    const char* what;
    std::vector<Call> start;
    Call call;
    const char* error;
    std::set<std::string> equal;
    std::vector<Group> groups;
  };
  const char* unknown =
      "given field does not appear in the RecordLinkageConfig object given to the c'tor";
  // Group order is part of each expectation. Moving "name" from (2,3) to (1,3) leaves (2,3) with
  // "city" and appends (1,3), and erasing the middle group keeps the order of the other two.
  // Repeating a field's present weight and size must leave it in place: removing and re-adding it
  // would put (2,3) behind (1,3). A refused weight still drops the field's earlier rule, so "dob"
  // ends without one, whereas an unknown field name changes nothing.
  const std::vector<Case> cases = {
      {"same weight and size share a group", {{"name", SIM, 2, 3}}, {"city", SIM, 2, 3}, "", {},
       {{2, 3, {"city", "name"}}}},
      {"another weight moves the field to a new group",
       {{"name", SIM, 2, 3}, {"city", SIM, 2, 3}}, {"name", SIM, 1, 3}, "", {},
       {{2, 3, {"city"}}, {1, 3, {"name"}}}},
      {"moving a group's only field erases the group",
       {{"name", SIM, 2, 3}, {"city", SIM, 1, 3}, {"dob", SIM, 3, 4}}, {"city", EQ, 0, 0}, "",
       {"city"}, {{2, 3, {"name"}}, {3, 4, {"dob"}}}},
      {"joining an existing group", {{"name", SIM, 2, 3}, {"city", SIM, 1, 3}},
       {"city", SIM, 2, 3}, "", {}, {{2, 3, {"city", "name"}}}},
      {"equality ignores weight and size", {}, {"dob", EQ, 0, 0}, "", {"dob"}, {}},
      {"similar with unchanged weight and size changes nothing",
       {{"name", SIM, 2, 3}, {"city", SIM, 1, 3}}, {"name", SIM, 2, 3}, "", {},
       {{2, 3, {"name"}}, {1, 3, {"city"}}}},
      {"equality field made similar", {{"dob", EQ, 0, 0}}, {"dob", SIM, 2, 3}, "", {},
       {{2, 3, {"dob"}}}},
      {"weight 10 leaves the field without rule", {{"dob", EQ, 0, 0}}, {"dob", SIM, 10, 3},
       "weight must be between 1 and 9", {}, {}},
      {"weight 0 in a new group", {{"name", SIM, 2, 3}}, {"city", SIM, 0, 3},
       "weight must be between 1 and 9", {}, {{2, 3, {"name"}}}},
      {"none removes the field from its group", {{"name", SIM, 1, 5}, {"city", SIM, 1, 5}},
       {"name", NO_RULE, 1, 5}, "", {}, {{1, 5, {"city"}}}},
      {"none on a group's only field", {{"name", SIM, 1, 5}, {"dob", EQ, 0, 0}},
       {"name", NO_RULE, 0, 0}, "", {"dob"}, {}},
      {"unknown field changes nothing", {{"name", SIM, 2, 3}}, {"street", EQ, 0, 0}, unknown,
       {}, {{2, 3, {"name"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordLinkageRule rule = makeRule(makeConfig(), c.start);
    if (std::string(c.error).empty()) {
      rule.setField(c.call.field, c.call.type, c.call.weight, c.call.size);
    } else {
      try {
        rule.setField(c.call.field, c.call.type, c.call.weight, c.call.size);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    // Runs after refused calls too, since the state left behind by an error is part of what each
    // case specifies.
    EXPECT_EQ(rule.getEqualRuleFields(), c.equal);
    EXPECT_EQ(describe(groupsOf(rule)), describe(c.groups));
  }
}

TEST(RecordLinkageRuleTest, FieldQueries)
{
  const RecordLinkageRule rule =
      makeRule(makeConfig(), {{"name", SIM, 2, 3}, {"city", SIM, 1, 4}, {"dob", EQ, 0, 0}});
  EXPECT_EQ(rule.getFieldRuleType("name"), RL_RULE_SIMILAR);
  EXPECT_EQ(rule.getFieldRuleType("dob"), RL_RULE_EQUAL);
  EXPECT_EQ(rule.getFieldRuleType("zip"), RL_RULE_NONE);
  EXPECT_EQ(rule.getFieldShinglesWeight("city"), 1);
  EXPECT_EQ(rule.getFieldShinglesSize("city"), 4);
  // An equality field is known but belongs to no group, so these getters return -1, while
  // findFieldConfigOfField below throws for the same field.
  EXPECT_EQ(rule.getFieldShinglesWeight("dob"), -1);
  EXPECT_EQ(rule.getFieldShinglesSize("dob"), -1);
  EXPECT_EQ(rule.findFieldConfigOfField("name").shinglesSize, 3);
  try {
    rule.findFieldConfigOfField("dob");
    // FAIL returns from the test at once, so the checks after the catch block run only if the
    // exception was thrown.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Given field is not of rule type 'similar'");
  }
  EXPECT_THROW(rule.getFieldShinglesWeight("street"), std::runtime_error);
  EXPECT_THROW(rule.getFieldShinglesSize("street"), std::runtime_error);
  EXPECT_THROW(rule.getFieldRuleType("street"), std::runtime_error);
}

TEST(RecordLinkageRuleTest, Equality)
{
  const RecordLinkageConfig config = makeConfig();
  const RecordLinkageRule a =
      makeRule(config, {{"dob", EQ, 0, 0}, {"name", SIM, 2, 3}, {"city", SIM, 1, 3}});
  // The same calls in reverse order: here group (1,3) comes before (2,3), and in the rule above it
  // comes after. Comparison must ignore group order.
  const RecordLinkageRule b =
      makeRule(config, {{"city", SIM, 1, 3}, {"name", SIM, 2, 3}, {"dob", EQ, 0, 0}});
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);

  // Contains everything the first rule has plus one more group. Comparing in both directions
  // catches an equality that only tests whether one side's groups occur in the other.
  const RecordLinkageRule more = makeRule(
      config, {{"dob", EQ, 0, 0}, {"name", SIM, 2, 3}, {"city", SIM, 1, 3}, {"zip", SIM, 3, 3}});
  EXPECT_FALSE(a == more);
  EXPECT_FALSE(more == a);
  EXPECT_TRUE(a != more);
  EXPECT_TRUE(more != a);

  const RecordLinkageRule otherEqual =
      makeRule(config, {{"zip", EQ, 0, 0}, {"name", SIM, 2, 3}, {"city", SIM, 1, 3}});
  const RecordLinkageRule otherSize =
      makeRule(config, {{"dob", EQ, 0, 0}, {"name", SIM, 2, 4}, {"city", SIM, 1, 3}});
  RecordLinkageConfig otherBanding = config;
  // The field rules stay the same and only the number of bands changes from 2 to 4, so the
  // configuration has to take part in the comparison.
  otherBanding.setNumBandsAndSizeBands(4, 3);
  const RecordLinkageRule otherConfig =
      makeRule(otherBanding, {{"dob", EQ, 0, 0}, {"name", SIM, 2, 3}, {"city", SIM, 1, 3}});
  for (const RecordLinkageRule* other :
       std::vector<const RecordLinkageRule*>{&otherEqual, &otherSize, &otherConfig}) {
    EXPECT_FALSE(a == *other);
    EXPECT_FALSE(*other == a);
  }
}

TEST(RecordLinkageRuleTest, SaveAndLoadIntoARuleOfADefaultConfiguration)
{
  const RecordLinkageRule rule =
      makeRule(makeConfig(), {{"dob", EQ, 0, 0}, {"name", SIM, 2, 3}, {"city", SIM, 1, 3}});
  std::stringstream buf;
  const std::streamoff written = rule.save(buf);
  EXPECT_EQ(written, static_cast<std::streamoff>(buf.str().size()));
  // The target's configuration is a default one and knows none of the fields. Loading works
  // because names are checked against the configuration read from the stream, which then replaces
  // the target's own.
  RecordLinkageRule loaded{RecordLinkageConfig()};
  EXPECT_EQ(loaded.load(buf), written);
  EXPECT_TRUE(loaded == rule);
  // Equality ignores group order, so the order is compared separately to show that a round trip
  // keeps it.
  EXPECT_EQ(describe(groupsOf(loaded)), describe(groupsOf(rule)));
  EXPECT_TRUE(loaded.getConfig() == makeConfig());
}

TEST(RecordLinkageRuleTest, EveryTruncationIsRefusedAndLeavesTheTargetUnchanged)
{
  const std::string bytes = savedBytes(
      makeRule(makeConfig(), {{"dob", EQ, 0, 0}, {"name", SIM, 2, 3}, {"city", SIM, 1, 3}}));
  // Has a rule on "zip", which the saved record does not, so a partly applied load would change
  // the target visibly.
  RecordLinkageRule target = makeRule(makeConfig(), {{"zip", SIM, 4, 2}});
  expectEveryTruncationRefused(bytes, target);
}

// Each record is well formed up to the one value or combination under test, and the exact message
// shows which check caught it.
TEST(RecordLinkageRuleTest, LoadRefusesRecordsSetFieldCannotBuild)
{
  struct Case
  {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The prefix tells which loader refuses. A group checks on its own what it can judge alone, its
  // weight and its name count; the rule checks what needs the configuration or the other groups,
  // such as unknown names, fields with two rules and repeated groups.
  const std::string r = "RecordLinkageRule::load - ";
  const std::string f = "FieldsConfig::load - ";
  // Oversized counts are refused before anything they announce is read: 2147483647 equality fields
  // come with a single name, yet the error is about the maximum and not about missing data. Groups
  // are numbered from 0, so in the case of a field in two groups, "name" is accepted in group 0
  // and refused in group 1, after "city" has passed.
  const std::vector<Case> cases = {
      {"huge equality count", ruleBytes({"dob"}, {}, 2147483647),
       r + "2147483647 equality fields exceed the maximum of 100000"},
      {"negative equality count", ruleBytes({}, {}, -5),
       r + "the number of equality fields is negative: -5"},
      {"group count above the maximum", ruleBytes({}, {}, 0, 100001),
       r + "100001 groups exceed the maximum of 100000"},
      {"negative group count", ruleBytes({}, {}, 0, -2),
       r + "the number of groups is negative: -2"},
      {"weight 10", ruleBytes({}, {groupBytes(10, 3, {"name"})}),
       f + "weight 10 is not between 1 and 9"},
      {"weight 0", ruleBytes({}, {groupBytes(0, 3, {"name"})}),
       f + "weight 0 is not between 1 and 9"},
      {"negative weight", ruleBytes({}, {groupBytes(-1, 3, {"name"})}),
       f + "weight -1 is not between 1 and 9"},
      {"group name count above the maximum", ruleBytes({}, {groupBytes(1, 3, {}, 100001)}),
       f + "100001 field names exceed the maximum of 100000"},
      {"negative group name count", ruleBytes({}, {groupBytes(1, 3, {}, -1)}),
       f + "the number of field names is negative: -1"},
      {"unknown equality field", ruleBytes({"street"}, {}),
       r + "equality field 'street' does not appear in the configuration's field names"},
      {"unknown group field", ruleBytes({}, {groupBytes(1, 3, {"street"})}),
       r + "field 'street' of group 0 does not appear in the configuration's field names"},
      {"field with two rules", ruleBytes({"name"}, {groupBytes(1, 3, {"name"})}),
       r + "field 'name' of group 0 also has another rule"},
      {"field in two groups",
       ruleBytes({}, {groupBytes(1, 3, {"name"}), groupBytes(2, 3, {"city", "name"})}),
       r + "field 'name' of group 1 also has another rule"},
      {"empty group", ruleBytes({}, {groupBytes(1, 3, {})}), r + "group 0 has no fields"},
      {"two groups of one weight and size",
       ruleBytes({}, {groupBytes(1, 3, {"name"}), groupBytes(1, 3, {"city"})}),
       r + "group 1 repeats the weight 1 and shingle size 3 of an earlier group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordLinkageRule target = makeRule(makeConfig(), {{"zip", SIM, 4, 2}});
    // Compares saved bytes rather than using ==, which would miss a change in the order of the
    // groups.
    const std::string before = savedBytes(target);
    std::istringstream in(c.bytes);
    try {
      target.load(in);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(savedBytes(target), before);
  }

  // Duplicates inside one list collapse, as a set holds them.
  std::istringstream dup(ruleBytes({"dob", "dob"}, {groupBytes(1, 3, {"name", "name"})}));
  RecordLinkageRule loaded{RecordLinkageConfig()};
  loaded.load(dup);
  EXPECT_TRUE(loaded == makeRule(makeConfig(), {{"dob", EQ, 0, 0}, {"name", SIM, 1, 3}}));
}

TEST(RecordLinkageRuleTest, DebugPrint)
{
  const RecordLinkageRule rule =
      makeRule(makeConfig(), {{"dob", EQ, 0, 0}, {"city", SIM, 2, 3}, {"name", SIM, 1, 3}});
  std::ostringstream regular, low, untitled;
  rule.debugPrint("R", VERBOSITY_REGULAR, regular);
  // Groups print in the order they were created, so weight 2 comes before weight 1. Each group is
  // followed by a comma and a space, the last one included.
  EXPECT_EQ(regular.str(),
            "R:\nField with equality rule: dob\nField with similarity rule: {shingles weight= 2, "
            "shingles size= 3, fields= city}, {shingles weight= 1, shingles size= 3, fields= "
            "name}, \n\n");
  rule.debugPrint("R", VERBOSITY_LOW, low);
  EXPECT_EQ(low.str(), "R:\n");
  // "city" and "name" share weight 2 and size 3, so they print as a single group. The equality
  // fields come out as dob, zip although "zip" was set first, because they are held in a set.
  const RecordLinkageRule two = makeRule(
      makeConfig(), {{"zip", EQ, 0, 0}, {"dob", EQ, 0, 0}, {"city", SIM, 2, 3}, {"name", SIM, 2, 3}});
  two.debugPrint("", VERBOSITY_REGULAR, untitled);
  EXPECT_EQ(untitled.str(),
            "Field with equality rule: dob, zip\nField with similarity rule: {shingles weight= 2, "
            "shingles size= 3, fields= city, name}, \n\n");
}
