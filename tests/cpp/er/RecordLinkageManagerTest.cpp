/*
 * Runs the record linkage protocol between two RecordLinkageManager objects and checks the
 * matches, the order of calls, the refusal of unfit packages and the printed reports. In an
 * iteration both managers take the same rule, each encrypts its own records, the other side
 * applies its key to the package, and both then match the two packages, first on equal fields and
 * then on similar ones. The state of a manager, 0 to 6, decides which call it accepts next, and
 * matches add up over the iterations. In the planted tables, true pairs carry the same id on both
 * sides, so the expected matches can be written as ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omp.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "support/ErTestSetup.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// With no equal field, the manager goes from setCurrentRule straight to the similarity stage and
// treats the equality calls as no-ops. The last argument of setField is the shingle size, which
// must be at least 2.
RecordLinkageRule similarOnlyRule(const RecordLinkageConfig& c)
{
  RecordLinkageRule r(c);
  r.setField("first", RL_RULE_SIMILAR, 1, 3);
  r.setField("last", RL_RULE_SIMILAR, 1, 3);
  return r;
}

// The package as the other party receives it: saved and loaded again.
RecordLinkagePackage transported(const RecordLinkagePackage& p)
{
  std::stringstream s;
  p.save(s);
  // A package is constructed from a rule, so the receiving object starts with the sender's; its
  // entries come from the stream.
  RecordLinkagePackage q(p.getRule());
  q.load(s);
  return q;
}

// The packages of one run, kept for the checks of a test.
struct Exchange
{
  std::vector<RecordLinkagePackage> ownA; // A's packages as B returned them
};

// One iteration between a and b, in the order of the protocol, packages moving
// through their binary form.
void runIteration(RecordLinkageManager& a, RecordLinkageManager& b, const RecordLinkageRule& rule,
                  Exchange* log = nullptr)
{
  // Both sides need an equal rule before anything is exchanged, because a package that carries
  // another rule is refused.
  a.setCurrentRule(rule);
  b.setCurrentRule(rule);
  RecordLinkagePackage pa = transported(a.encryptFieldsForEqualRule());
  RecordLinkagePackage pb = transported(b.encryptFieldsForEqualRule());
  // Matching compares points that carry both keys: pa was encrypted by a and gets b's key here,
  // and pb the other way round.
  b.applySecretKeyToRecords(pa);
  a.applySecretKeyToRecords(pb);
  pa = transported(pa);
  pb = transported(pb);
  if (log)
    log->ownA.push_back(pa);
  // The own package comes first and the other party's second, so the two calls mirror each other.
  a.matchRecordsByEqualRule(pa, pb);
  b.matchRecordsByEqualRule(pb, pa);
  // This stage must follow the equality matching: with a rule of both kinds, only records kept
  // there as candidates are encrypted now. With an equality-only rule the managers are already
  // back in state 0 and the remaining calls do nothing, so one sequence serves all three shapes of
  // rule.
  RecordLinkagePackage sa = transported(a.encryptFieldsForSimilarRule());
  RecordLinkagePackage sb = transported(b.encryptFieldsForSimilarRule());
  b.applySecretKeyToRecords(sa);
  a.applySecretKeyToRecords(sb);
  a.matchRecordsBySimilarRule(transported(sa), transported(sb));
  b.matchRecordsBySimilarRule(transported(sb), transported(sa));
}

// The planted pairs: the records of ids 1 to n appear on both sides.
std::set<std::pair<std::string, std::string>> plantedIds(int n)
{
  std::set<std::pair<std::string, std::string>> ids;
  for (int i = 1; i <= n; ++i)
    ids.insert({std::to_string(i), std::to_string(i)});
  return ids;
}

// Counts distinct records, not points. A record may stand under several points, so the sets {0, 3}
// and {3, 5} count as 3.
size_t indexCount(const RecordLinkagePackage& p)
{
  std::set<int> all;
  for (const auto& e : p.getPointToRecords())
    all.insert(e.second.begin(), e.second.end());
  return all.size();
}

// Two managers holding the planted tables.
class ErPlantedRunTest : public testing::Test
{
protected:
  ErPlantedRunTest() : config(plantedErConfig()), a(config), b(config)
  {
    a.initRecordsFromFile(erFixturesDir() + "party_a.csv");
    b.initRecordsFromFile(erFixturesDir() + "party_b.csv");
  }

  // Must be declared before a and b: members are initialized in the order of declaration, and both
  // managers are built from it.
  RecordLinkageConfig config;
  RecordLinkageManager a;
  RecordLinkageManager b;
};

// f has to deal with its own exceptions: one that escaped would skip the call that ends the
// capture, and googletest allows one capture of stdout at a time. Tests that expect an error
// therefore put EXPECT_THROW inside f.
std::string captured(const std::function<void()>& f)
{
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Empty lines are kept as empty strings, so an index is a true line position. A newline at the end
// of the text adds no further entry.
std::vector<std::string> linesOf(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

} // namespace

TEST_F(ErPlantedRunTest, TwoIterationsFindThePlantedPairs)
{
  // The exact rule finds ids 1 to 6. The later iteration with the fuzzy rule brings the total to
  // 12, so earlier matches are kept and not replaced.
  runIteration(a, b, exactPlantedRule(config));
  EXPECT_EQ(matchedErIds(a, b), plantedIds(6));
  EXPECT_EQ(matchedErIds(b, a), plantedIds(6));
  // The first number counts matched records and the second blocked ones. With false the blocked
  // ones are left out of the first number.
  EXPECT_EQ(a.getNumMatchedRecords(false), std::make_pair(6, 0));

  Exchange log;
  runIteration(a, b, fuzzyPlantedRule(config), &log);
  // The first iteration was run without a log, so entry 0 is A's equality package under the fuzzy
  // rule, with b's key applied. It names 14 distinct records of A.
  EXPECT_EQ(indexCount(log.ownA.at(0)), 14u);
  EXPECT_EQ(matchedErIds(a, b), plantedIds(12));
  EXPECT_EQ(matchedErIds(b, a), plantedIds(12));
  EXPECT_EQ(a.getNumMatchedRecords(false), std::make_pair(12, 0));
  EXPECT_EQ(b.getNumMatchedRecords(false), std::make_pair(12, 0));
  EXPECT_EQ(a.getState(), 0);
}

TEST_F(ErPlantedRunTest, ConcatenationsThatOnlyJoinAlikeDoNotMatch)
{
  // ab + c and a + bc under the equality of first and last alone.
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_EQUAL, 1, 2);
  rule.setField("last", RL_RULE_EQUAL, 1, 2);
  runIteration(a, b, rule);
  // The full comparison below would also fail if 13 were matched; this loop names that id in the
  // failure. Joined without a separator, both name pairs would read abc.
  for (const auto& ids : matchedErIds(a, b))
    EXPECT_NE(ids.first, "13");
  EXPECT_EQ(matchedErIds(a, b), plantedIds(6));
}

TEST_F(ErPlantedRunTest, ReportsAfterThePlantedRun)
{
  runIteration(a, b, exactPlantedRule(config));
  runIteration(a, b, fuzzyPlantedRule(config));
  std::pair<int, int> res;
  const std::string out = captured([&] { res = a.reportMatchedRecords(false); });
  EXPECT_EQ(res, std::make_pair(12, 0));
  const std::vector<std::string> lines = linesOf(out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "12 matching records.");
  EXPECT_EQ(lines[1], "No blocked records.");
  EXPECT_EQ(lines[2], std::string(70, '='));
  int records = 0;
  // rfind with position 0 can only match at the start of the line, which makes it a prefix test.
  for (const std::string& l : lines)
    records += l.rfind("Record: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(records, 12);

  // The comparison report pairs records with the same id.
  const std::string cmp =
      captured([&] { res = a.reportMatchedRecordsAlongWithOtherSideRecords(b, false); });
  EXPECT_EQ(res, std::make_pair(12, 0));
  std::string idA;
  int pairs = 0;
  // The id is cut out between "]: " and the first comma, so it has to be the first column. In
  // "RecordA [0]: q1, x" the bracket is at 10 and the comma at 15, giving 15 - 10 - 3 = 2
  // characters from 13, which is q1. idA is kept until the next RecordA line, because the partners
  // are printed below their own record.
  for (const std::string& l : linesOf(cmp)) {
    if (l.rfind("RecordA [", 0) == 0)
      idA = l.substr(l.find("]: ") + 3, l.find(',') - l.find("]: ") - 3);
    if (l.rfind("RecordB [", 0) == 0) {
      EXPECT_EQ(l.substr(l.find("]: ") + 3, l.find(',') - l.find("]: ") - 3), idA) << l;
      ++pairs;
    }
  }
  EXPECT_EQ(pairs, 12);
}

TEST(ErManagerThreadsTest, StepsOnMoreThreadsThanAtConstruction)
{
  const int before = omp_get_max_threads();
  // The managers are built and loaded with at most 2 threads and then run with up to 8, so
  // anything sized by the thread count at construction would be too small for the steps.
  omp_set_num_threads(2);
  const RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager a(config), b(config);
  a.initRecordsFromFile(erFixturesDir() + "party_a.csv");
  b.initRecordsFromFile(erFixturesDir() + "party_b.csv");
  omp_set_num_threads(8);
  runIteration(a, b, exactPlantedRule(config));
  runIteration(a, b, fuzzyPlantedRule(config));
  // Put back because the setting outlasts the test and would affect those that run after it in the
  // same process.
  omp_set_num_threads(before);
  EXPECT_EQ(matchedErIds(a, b), plantedIds(12));
  EXPECT_EQ(b.getNumMatchedRecords(false), std::make_pair(12, 0));
}

TEST(ErManagerThreadsTest, TheManagerKeepsItsOwnConfiguration)
{
  // Held by pointer so that it can be destroyed while the managers are still in use.
  auto config = std::make_unique<RecordLinkageConfig>(plantedErConfig());
  RecordLinkageManager a(*config), b(*config);
  a.initRecordsFromFile(erFixturesDir() + "party_a.csv");
  b.initRecordsFromFile(erFixturesDir() + "party_b.csv");
  // Made before the banding changes: setCurrentRule refuses a rule whose configuration differs
  // from the manager's own, and the managers hold the original banding.
  const RecordLinkageRule rule1 = exactPlantedRule(*config), rule2 = fuzzyPlantedRule(*config);
  // More bands than the records' point slots were sized for, then gone.
  config->setNumBandsAndSizeBands(40, 1);
  // From here on, a manager or rule that only referred to the configuration would be using a
  // destroyed object.
  config.reset();
  runIteration(a, b, rule1);
  runIteration(a, b, rule2);
  EXPECT_EQ(matchedErIds(a, b), plantedIds(12));
}

TEST(ErManagerEmptyTest, NoRecordsGiveEmptyPackagesAndOnlyStateChanges)
{
  const RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager a(config), b(config);
  std::istringstream none("");
  // An empty stream is valid input and gives a manager with no records, not an error.
  a.initRecordsFromStream(none);
  b.initRecordsFromFile(erFixturesDir() + "party_b.csv");
  const RecordLinkageRule rule = fuzzyPlantedRule(config);
  a.setCurrentRule(rule);
  b.setCurrentRule(rule);
  RecordLinkagePackage pa = a.encryptFieldsForEqualRule();
  RecordLinkagePackage pb = b.encryptFieldsForEqualRule();
  EXPECT_TRUE(pa.getPointToRecords().empty());
  EXPECT_EQ(pa.getRule(), rule);
  b.applySecretKeyToRecords(pa);
  // A party without records still has to process the other side's package, which is not empty
  // here, or it could not reach the matching step.
  a.applySecretKeyToRecords(pb);
  a.matchRecordsByEqualRule(pa, pb);
  // The rule also has similar fields, so equality matching leads on to state 4 and not back to 0.
  EXPECT_EQ(a.getState(), 4);
  RecordLinkagePackage sa = a.encryptFieldsForSimilarRule();
  EXPECT_TRUE(sa.getPointToRecords().empty());
  // An empty package with the right rule takes the place of b's similarity package; a needs no
  // more than that to finish the iteration.
  RecordLinkagePackage sb(rule);
  a.applySecretKeyToRecords(sb);
  a.matchRecordsBySimilarRule(sa, sb);
  EXPECT_EQ(a.getState(), 0);
  EXPECT_TRUE(a.getSimilarityGraph().getRecsA().empty());
  EXPECT_EQ(a.getNumMatchedRecords(true), std::make_pair(0, 0));
}

// ---- The order of the protocol ----

namespace {

// The values index CALL_NAMES and Row::outcomes, and the protocol test counts from SET to
// MATCH_SIM. A new or moved entry has to be changed in all of these places.
enum Call
{
  SET,
  ENC_EQ,
  APPLY,
  MATCH_EQ,
  ENC_SIM,
  MATCH_SIM
};
// In the order of Call. The names must be spelled exactly like the methods, as they are pasted
// into the expected error messages.
const char* const CALL_NAMES[] = {"setCurrentRule",          "encryptFieldsForEqualRule",
                                  "applySecretKeyToRecords", "matchRecordsByEqualRule",
                                  "encryptFieldsForSimilarRule", "matchRecordsBySimilarRule"};

// Which kinds of field a rule has, and so which stages of an iteration do real work.
enum Shape
{
  EQUAL_ONLY,
  SIMILAR_ONLY,
  BOTH
};

RecordLinkageRule ruleOf(Shape s, const RecordLinkageConfig& c)
{
  switch (s) {
  case EQUAL_ONLY:
    return exactPlantedRule(c);
  case SIMILAR_ONLY:
    return similarOnlyRule(c);
  default:
    return fuzzyPlantedRule(c);
  }
}

// Passes a fresh, empty package with the given rule, so that the outcome depends on the state of
// the manager alone and not on the content of a package. For matching, the same package serves as
// own and as other.
void callStep(RecordLinkageManager& m, Call call, const RecordLinkageRule& rule)
{
  RecordLinkagePackage p(rule);
  switch (call) {
  case SET:
    m.setCurrentRule(rule);
    break;
  case ENC_EQ:
    m.encryptFieldsForEqualRule();
    break;
  case APPLY:
    m.applySecretKeyToRecords(p);
    break;
  case MATCH_EQ:
    m.matchRecordsByEqualRule(p, p);
    break;
  case ENC_SIM:
    m.encryptFieldsForSimilarRule();
    break;
  case MATCH_SIM:
    m.matchRecordsBySimilarRule(p, p);
    break;
  }
}

// Outcomes: a state reached, or an error.
constexpr int OUT_OF_TURN = -1;
// Kept apart from OUT_OF_TURN because setCurrentRule has a message of its own when an iteration is
// already running.
constexpr int MID_ITERATION = -2;

// One state of one shape, with the result of each of the six calls made in it. expecting is both
// what getNextExpectedFunctionName returns there and the end of the out-of-turn message.
struct Row
{
  Shape shape;
  int state;
  const char* expecting;
  int outcomes[6]; // by Call
};

} // namespace

TEST(ErManagerProtocolTest, EveryCallInEveryReachableState)
{
  const int X = OUT_OF_TURN, M = MID_ITERATION;
  // State 0 is the state after a whole iteration of the rule.
  const std::vector<Row> rows = {
      //                                            SET ENC_EQ APPLY MATCH_EQ ENC_SIM MATCH_SIM
      {EQUAL_ONLY, 0, "setCurrentRule", {1, X, 0, X, 0, 0}},
      {EQUAL_ONLY, 1, "encryptFieldsForEqualRule", {M, 2, X, X, X, X}},
      {EQUAL_ONLY, 2, "applySecretKeyToRecords", {M, X, 3, X, X, X}},
      {EQUAL_ONLY, 3, "matchRecordsByEqualRule", {M, X, X, 0, X, X}},
      {SIMILAR_ONLY, 0, "setCurrentRule", {4, X, X, X, X, X}},
      {SIMILAR_ONLY, 4, "encryptFieldsForSimilarRule", {M, 4, 4, 4, 5, X}},
      {SIMILAR_ONLY, 5, "applySecretKeyToRecords", {M, X, 6, X, X, X}},
      {SIMILAR_ONLY, 6, "matchRecordsBySimilarRule", {M, X, X, X, X, 0}},
      {BOTH, 0, "setCurrentRule", {1, X, X, X, X, X}},
      {BOTH, 1, "encryptFieldsForEqualRule", {M, 2, X, X, X, X}},
      {BOTH, 2, "applySecretKeyToRecords", {M, X, 3, X, X, X}},
      {BOTH, 3, "matchRecordsByEqualRule", {M, X, X, 4, X, X}},
      {BOTH, 4, "encryptFieldsForSimilarRule", {M, X, X, X, 5, X}},
      {BOTH, 5, "applySecretKeyToRecords", {M, X, 6, X, X, X}},
      {BOTH, 6, "matchRecordsBySimilarRule", {M, X, X, X, X, 0}},
  };
  const RecordLinkageConfig config = plantedErConfig();
  const std::vector<Call> iteration = {SET, ENC_EQ, APPLY, MATCH_EQ, ENC_SIM, APPLY, MATCH_SIM};
  for (const Row& row : rows) {
    // Each of the 15 rows is tried with all 6 calls, 90 cases, and each case gets a new manager so
    // that no earlier call can influence it.
    for (int c = SET; c <= MATCH_SIM; ++c) {
      const Call call = static_cast<Call>(c);
      SCOPED_TRACE(std::string("shape ") + std::to_string(row.shape) + ", state " +
                   std::to_string(row.state) + ", " + CALL_NAMES[c]);
      const RecordLinkageRule rule = ruleOf(row.shape, config);
      RecordLinkageManager m(config);
      // Reach the state along the valid sequence (a whole iteration for 0).
      size_t k = 0;
      // A new manager is already in state 0, so at least one step has to run, and for state 0 the
      // loop goes on through all 7 steps. EQUAL_ONLY is back in 0 after 4 steps and takes the
      // other 3 as no-ops. BOTH reaches state 3 after 3 steps and stops there. If a state were
      // never reached, at() would throw and end the loop.
      do {
        callStep(m, iteration.at(k++), rule);
      } while (m.getState() != row.state || (row.state == 0 && k < iteration.size()));
      ASSERT_EQ(m.getNextExpectedFunctionName(), row.expecting);

      const int expected = row.outcomes[c];
      try {
        callStep(m, call, rule);
        // Also catches a call that was accepted but should have failed, since the expected value
        // is then -1 or -2 and no state equals that.
        EXPECT_EQ(m.getState(), expected) << "no error";
      } catch (const std::runtime_error& e) {
        if (expected == MID_ITERATION)
          EXPECT_STREQ(e.what(),
                       "RecordLinkageManager::setCurrentRule - called at the middle of an "
                       "iteration run.");
        else
          EXPECT_EQ(std::string(e.what()),
                    std::string("RecordLinkageManager::") + CALL_NAMES[c] +
                        " - function called when not expected by the protocol. Expecting " +
                        row.expecting)
              << "expected outcome " << expected;
        if (expected >= 0)
          ADD_FAILURE() << "unexpected error";
        // A call refused for its order must not move the state, or the valid call could no longer
        // follow.
        EXPECT_EQ(m.getState(), row.state);
      }
    }
  }
}

TEST(ErManagerProtocolTest, FreshManagerAndNoOpPackages)
{
  const RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager m(config);
  // Before the first rule only the similarity-stage no-ops pass.
  RecordLinkagePackage p(RecordLinkageRule{config});
  // A new manager is in state 0 with a rule without fields, and behaves there as after an
  // equality-only iteration.
  EXPECT_TRUE(m.encryptFieldsForSimilarRule().getPointToRecords().empty());
  m.applySecretKeyToRecords(p);
  m.matchRecordsBySimilarRule(p, p);
  EXPECT_THROW(m.encryptFieldsForEqualRule(), std::runtime_error);
  EXPECT_EQ(m.getState(), 0);

  const RecordLinkageRule rule = similarOnlyRule(config);
  m.setCurrentRule(rule);
  // The stage has nothing to do for this rule, yet the result carries the current rule, so it can
  // still be sent and accepted by the other side.
  const RecordLinkagePackage eq = m.encryptFieldsForEqualRule();
  EXPECT_TRUE(eq.getPointToRecords().empty());
  EXPECT_EQ(eq.getRule(), rule);
}

TEST(ErManagerProtocolTest, RulesTheManagerCannotRunAreRefused)
{
  const RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager m(config);
  RecordLinkageConfig otherConfig = plantedErConfig();
  // Only the banding differs from the manager's configuration, which is enough to make the two
  // unequal.
  otherConfig.setNumBandsAndSizeBands(10, 2);
  RecordLinkageRule foreign(otherConfig);
  foreign.setField("dob", RL_RULE_EQUAL, 1, 2);
  // The inner try checks the message and rethrows, so that EXPECT_THROW can still check the type.
  EXPECT_THROW(
      {
        try {
          m.setCurrentRule(foreign);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "RecordLinkageManager::setCurrentRule - the rule was made for "
                                 "another RecordLinkageConfig");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_EQ(m.getState(), 0);

  RecordLinkageRule tiny(config);
  tiny.setField("last", RL_RULE_SIMILAR, 1, 1);
  try {
    m.setCurrentRule(tiny);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "RecordLinkageManager::setCurrentRule - shingle sizes below 2 are not supported");
  }
  EXPECT_EQ(m.getState(), 0);
  // Neither refused rule was stored: the manager still holds the rule it was constructed with, one
  // without fields.
  EXPECT_EQ(m.getCurrentRule(), RecordLinkageRule(config));
}

// ---- Packages from the other party ----

TEST_F(ErPlantedRunTest, PointOffTheCurveIsRefusedAndThePackageUnchanged)
{
  const RecordLinkageRule rule = exactPlantedRule(config);
  a.setCurrentRule(rule);
  b.setCurrentRule(rule);
  RecordLinkagePackage pa = a.encryptFieldsForEqualRule();
  // The package is not needed; the call moves b to state 2, the state in which it takes in a
  // package.
  b.encryptFieldsForEqualRule();
  // Flip one digit of the x coordinate of the last entry's point.
  auto& map = pa.getPointToRecords();
  // The last entry is altered so that valid points come before it. An implementation that changed
  // entries one by one would have rewritten some of them before reaching the bad one.
  auto last = std::prev(map.end());
  SerializedPoint bad = last->first;
  // A 0 becomes 1 and anything else becomes 0, so the character is sure to change.
  bad.chars[10] = bad.chars[10] == '0' ? '1' : '0';
  // Map keys cannot be edited in place, so the entry is removed and inserted again under the
  // altered point. The records are copied first, because erasing the entry destroys them.
  std::set<int> records = last->second;
  map.erase(last);
  map[bad] = records;
  const RecordLinkagePackage before(pa);
  EXPECT_THROW(b.applySecretKeyToRecords(pa), std::invalid_argument);
  EXPECT_EQ(pa, before);
}

TEST_F(ErPlantedRunTest, OwnPackageWithAForeignIndexIsRefusedBeforeMatching)
{
  // The two shapes store their results differently: an equality-only rule puts matches straight
  // into the graph, while a rule of both kinds keeps candidates for the similarity stage. Neither
  // may hold anything after the refusal.
  for (const bool withSimilarity : {false, true}) {
    SCOPED_TRACE(withSimilarity ? "equality and similarity" : "equality only");
    RecordLinkageManager x(config), y(config);
    x.initRecordsFromFile(erFixturesDir() + "party_a.csv");
    y.initRecordsFromFile(erFixturesDir() + "party_b.csv");
    const RecordLinkageRule rule = withSimilarity ? fuzzyPlantedRule(config) : exactPlantedRule(config);
    x.setCurrentRule(rule);
    y.setCurrentRule(rule);
    RecordLinkagePackage px = x.encryptFieldsForEqualRule();
    RecordLinkagePackage py = y.encryptFieldsForEqualRule();
    y.applySecretKeyToRecords(px);
    x.applySecretKeyToRecords(py);
    // The index is added to the own package as it came back from the other side, and lies beyond
    // x's records.
    px.getPointToRecords().begin()->second.insert(999);
    EXPECT_THROW(x.matchRecordsByEqualRule(px, py), std::out_of_range);
    EXPECT_TRUE(x.getSimilarityGraph().getRecsA().empty());
    // The refused call still ends the equality stage, so the state moves from 3 to 4, or to 0 when
    // there is no similarity stage.
    EXPECT_EQ(x.getState(), withSimilarity ? 4 : 0);
    if (withSimilarity) { // no equality candidate was kept
      EXPECT_TRUE(x.encryptFieldsForSimilarRule().getPointToRecords().empty());
    }
  }
}

TEST_F(ErPlantedRunTest, PackageOfAnotherRuleIsRefused)
{
  const char* const message = "The rule attached to the given RecordLinkagePackage doesn't match "
                              "the current rule in this RecordLinkageManager object.";
  for (const bool withSimilarity : {false, true}) {
    SCOPED_TRACE(withSimilarity ? "equality and similarity" : "equality only");
    RecordLinkageManager x(config), y(config);
    x.initRecordsFromFile(erFixturesDir() + "party_a.csv");
    y.initRecordsFromFile(erFixturesDir() + "party_b.csv");
    const RecordLinkageRule rule = withSimilarity ? fuzzyPlantedRule(config) : exactPlantedRule(config);
    // An equality rule on a different field of the same configuration, so both managers accept
    // their rule and only the packages disagree.
    RecordLinkageRule other(config);
    other.setField("id", RL_RULE_EQUAL, 1, 2);
    x.setCurrentRule(rule);
    y.setCurrentRule(other);
    RecordLinkagePackage px = x.encryptFieldsForEqualRule();
    RecordLinkagePackage py = y.encryptFieldsForEqualRule();
    EXPECT_THROW(y.applySecretKeyToRecords(px), std::runtime_error); // refused by y too
    // A copy to compare with, since applySecretKeyToRecords changes the package it is given.
    RecordLinkagePackage pyOwnRule(py);
    try {
      x.applySecretKeyToRecords(py);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_EQ(py, pyOwnRule);
    // This call fails because of the rule and not because it is out of turn, and the state checked
    // below is the one that follows matching. Both refusals thus move x on in the iteration.
    try {
      x.matchRecordsByEqualRule(px, py);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
    EXPECT_EQ(x.getState(), withSimilarity ? 4 : 0);
    EXPECT_TRUE(x.getSimilarityGraph().getRecsA().empty());
  }
}

// ---- Reports on crafted tables ----

TEST(ErMatchReportTest, BlockedRecordsOnBothSides)
{
  RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager a(config), b(config);
  std::istringstream inA("q1,x,y,1999-09-09\n");
  // The same record twice in B gives A's only record two partners, so the match is ambiguous and
  // is counted as blocked.
  std::istringstream inB("q1,x,y,1999-09-09\nq1,x,y,1999-09-09\n");
  a.initRecordsFromStream(inA);
  b.initRecordsFromStream(inB);
  RecordLinkageRule rule(config);
  for (const char* f : {"id", "first", "last", "dob"})
    rule.setField(f, RL_RULE_EQUAL, 1, 2);
  runIteration(a, b, rule);

  // With false the numbers are 0 matched and 1 blocked; with true the blocked record is counted in
  // both. For B both records are blocked, although each has just one partner, because they share
  // that partner.
  EXPECT_EQ(a.getNumMatchedRecords(false), std::make_pair(0, 1));
  EXPECT_EQ(a.getNumMatchedRecords(true), std::make_pair(1, 1));
  EXPECT_EQ(b.getNumMatchedRecords(false), std::make_pair(0, 2));
  EXPECT_EQ(b.getNumMatchedRecords(true), std::make_pair(2, 2));

  std::pair<int, int> res;
  const std::string outA =
      captured([&] { res = a.reportMatchedRecordsAlongWithOtherSideRecords(b, true); });
  EXPECT_EQ(res, std::make_pair(1, 1));
  const std::vector<std::string> la = linesOf(outA);
  ASSERT_GE(la.size(), 4u);
  EXPECT_EQ(la[0], "No matching records.");
  EXPECT_EQ(la[1], "1 blocked records.");
  EXPECT_EQ(la[2], std::string(70, '='));
  EXPECT_EQ(la[3], "*BLOCKED* RecordA [0]: q1, x, y, 1999-09-09");
  // Adding a bool adds 0 or 1. Both partners of the one own record have to appear, each with its
  // own line for the number of bands.
  int recordB = 0, bands = 0;
  for (const std::string& l : la) {
    recordB += l.rfind("RecordB [", 0) == 0 && l.find("]: q1, x, y, 1999-09-09") != std::string::npos;
    bands += l == "Number of matching bands: 1";
  }
  EXPECT_EQ(recordB, 2);
  EXPECT_EQ(bands, 2);

  const std::string outB =
      captured([&] { res = b.reportMatchedRecordsAlongWithOtherSideRecords(a, true); });
  EXPECT_EQ(res, std::make_pair(2, 2));
  // Both of B's records count as blocked, but each has a single partner and the report puts no
  // mark on them.
  EXPECT_EQ(outB.find("*BLOCKED*"), std::string::npos);
  // RecordA stands for the side that reports, so here it is b's second record and not one of a's.
  EXPECT_NE(outB.find("RecordA [1]: q1, x, y, 1999-09-09"), std::string::npos);

  // With reportBlocked the matched own record is printed, not only counted.
  const std::string listed = captured([&] { res = a.reportMatchedRecords(true); });
  EXPECT_EQ(res, std::make_pair(1, 1));
  EXPECT_EQ(listed, "No matching records.\n1 blocked records.\n" + std::string(70, '=') +
                        "\nRecord: q1, x, y, 1999-09-09\n\n\n");
}

TEST(ErMatchReportTest, PeerIndexesBeyondTheRecordsAreRefused)
{
  // The other party's indexes in the packages: one no record list reaches
  // is refused when the package is taken in (and at load, see the package
  // tests); one that passes there but is not a record of the manager the
  // report reads is refused before anything is printed.
  RecordLinkageConfig config = plantedErConfig();
  RecordLinkageRule rule(config);
  for (const char* f : {"id", "first", "last", "dob"})
    rule.setField(f, RL_RULE_EQUAL, 1, 2);
  // Builds a new pair for each index, because a run uses up the state of the iteration and leaves
  // matches behind. The managers are held by pointer so that the pair can be returned by moving
  // the pointers.
  const auto managers = [&] {
    auto a = std::make_unique<RecordLinkageManager>(config);
    auto b = std::make_unique<RecordLinkageManager>(config);
    std::istringstream inA("q1,x,y,1999-09-09\nq2,u,v,2000-01-01\n");
    std::istringstream inB("q1,x,y,1999-09-09\n");
    a->initRecordsFromStream(inA);
    b->initRecordsFromStream(inB);
    a->setCurrentRule(rule);
    b->setCurrentRule(rule);
    return std::make_pair(std::move(a), std::move(b));
  };
  // The upper bound is exclusive, so MAX_RECORDS itself, 268435456, is already refused when
  // matching. 5 is within that bound, but b holds one record, so it is found only by the report
  // that reads b's table.
  for (const int peerIndex : {2000000000, RecordLinkagePackage::MAX_RECORDS, 5}) {
    SCOPED_TRACE(peerIndex);
    auto [a, b] = managers();
    RecordLinkagePackage pa = a->encryptFieldsForEqualRule();
    RecordLinkagePackage pb = b->encryptFieldsForEqualRule();
    b->applySecretKeyToRecords(pa);
    a->applySecretKeyToRecords(pb);
    // The other party names its one record by a forged index.
    ASSERT_EQ(pb.getPointToRecords().size(), 1u);
    pb.getPointToRecords().begin()->second = {peerIndex};
    if (peerIndex >= RecordLinkagePackage::MAX_RECORDS) {
      try {
        a->matchRecordsByEqualRule(pa, pb);
        ADD_FAILURE() << "accepted";
      } catch (const std::out_of_range& e) {
        EXPECT_EQ(e.what(), "RecordLinkageManager::matchRecordsByEqualRule - record index " +
                                std::to_string(peerIndex) +
                                " of the other party's package is outside [0, 268435456), the "
                                "records a party may hold");
      }
      EXPECT_TRUE(a->getSimilarityGraph().getRecsA().empty());
      continue;
    }
    // a cannot know how many records the other party has, so index 5 is accepted here and recorded
    // as a match.
    a->matchRecordsByEqualRule(pa, pb);
    ASSERT_EQ(a->getNumMatchedRecords(false).first, 1);
    // Captured by hand, because the error text and the output are both needed. The output must be
    // empty, so the indexes have to be checked before the count lines are printed.
    testing::internal::CaptureStdout();
    std::string error;
    try {
      a->reportMatchedRecordsAlongWithOtherSideRecords(*b, false);
    } catch (const std::out_of_range& e) {
      error = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The pattern accepts either of a's two record positions, but fixes the other party's index
    // and its record count.
    EXPECT_THAT(error, testing::MatchesRegex(
                           "RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords - "
                           "own record [01] is matched to the other party's record 5, outside its 1 "
                           "records"));
  }
}

TEST(ErMatchReportTest, NoMatches)
{
  RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager a(config), b(config);
  a.initRecordsFromFile(erFixturesDir() + "party_a.csv");
  b.initRecordsFromFile(erFixturesDir() + "party_b.csv");
  // No iteration is run in this test, so the tables are loaded but nothing can be matched or
  // blocked.
  const std::string counts = "No matching records.\nNo blocked records.\n";
  for (const bool blocked : {false, true}) {
    // Starts at -1, so the zeros checked below must come from the report.
    std::pair<int, int> res{-1, -1};
    // The plain report prints its separator and a blank line even when it has nothing to list,
    // while the comparison report below stops after the two counts.
    EXPECT_EQ(captured([&] { res = a.reportMatchedRecords(blocked); }),
              counts + std::string(70, '=') + "\n\n");
    EXPECT_EQ(res, std::make_pair(0, 0));
    EXPECT_EQ(captured([&] { res = a.reportMatchedRecordsAlongWithOtherSideRecords(b, blocked); }),
              counts);
    EXPECT_EQ(res, std::make_pair(0, 0));
    EXPECT_EQ(a.getNumMatchedRecords(blocked), std::make_pair(0, 0));
  }
}

TEST(ErMatchReportTest, ProgressLineAboveNone)
{
  RecordLinkageConfig config = plantedErConfig();
  // Set before the manager is built, since the manager keeps its own configuration.
  config.setVerbosity(VERBOSITY_LOW);
  RecordLinkageManager a(config);
  const std::string out = captured([&] { a.reportMatchedRecords(false); });
  // Only the beginning is compared, so the rest of the report may follow.
  EXPECT_EQ(out.rfind("Running reportMatchedRecords...\nNo matching records.\n", 0), 0u) << out;
}

// ---- Printing by verbosity ----

TEST(ErManagerPrintTest, ProgressLinesComeBeforeTheStateCheck)
{
  RecordLinkageConfig config = plantedErConfig();
  config.setVerbosity(VERBOSITY_LOW);
  RecordLinkageManager m(config);
  // A new manager has no rule yet, so the call is out of turn. The progress line appears all the
  // same, which places the printing before the check.
  std::string out = captured([&] { EXPECT_THROW(m.encryptFieldsForEqualRule(), std::runtime_error); });
  EXPECT_EQ(out, "Running encryptFieldsForEqualRule...\n\n");

  const RecordLinkageRule rule = exactPlantedRule(config);
  m.setCurrentRule(rule);
  // Puts m in the middle of an iteration, so that setting a rule again is refused. This call and
  // the one before it run outside the capture, so their output is not part of out.
  m.encryptFieldsForEqualRule();
  std::ostringstream ruleText;
  rule.debugPrint("Setting rule", VERBOSITY_REGULAR, ruleText);
  out = captured([&] { EXPECT_THROW(m.setCurrentRule(rule), std::runtime_error); });
  EXPECT_EQ(out, ruleText.str());
}

TEST_F(ErPlantedRunTest, DetailedRunPrintsPackagesMatchesAndTheGraph)
{
  RecordLinkageConfig detailed = plantedErConfig();
  detailed.setVerbosity(VERBOSITY_DETAILED);
  // x takes the place of the fixture's a. b keeps its quiet configuration, so the detailed lines
  // come from x.
  RecordLinkageManager x(detailed);
  x.initRecordsFromFile(erFixturesDir() + "party_a.csv");
  const std::string out = captured([&] {
    // The rule was made for the quiet configuration. x accepts it because verbosity does not count
    // when configurations are compared.
    runIteration(x, b, fuzzyPlantedRule(config));
  });
  // Each text has to occur somewhere in the output; the order, the number of occurrences and the
  // printed values are left open.
  for (const char* part :
       {"Resulted package:\n", "Given package before processing:\n",
        "Given package after processing:\n", "Package Own:\n", "Package Other:\n",
        " by 'equal' rule: ", " by 'similar' rule: ", " is matched to record #",
        "Similarity Graph Current Similarity Graph:\n"})
    EXPECT_NE(out.find(part), std::string::npos) << part;
  EXPECT_EQ(matchedErIds(x, b), plantedIds(12)); // the same result as a quiet run
}
