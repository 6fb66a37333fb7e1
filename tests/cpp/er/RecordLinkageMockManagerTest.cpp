/*
 * Runs a whole linkage between two in-process managers, using mock packages instead of the
 * encrypted exchange. The fixture loads one party from each CSV file, and a helper then takes both
 * managers through setting the rule, the equality stage and the similarity stage, swapping
 * packages between them. The step order matters because each manager keeps a protocol state, and
 * the tests read that state back and provoke refusals by calling a step too early.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageMockManager.h"
#include "er/RecordLinkageRule.h"
#include "support/ErTestSetup.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// Runs one rule through both stages. Both managers must have built their package of a stage before
// either one matches, since each match call takes the caller's own package first and the peer's
// second. The similarity calls are made for whatever rule is given.
void runMockIteration(RecordLinkageMockManager& a, RecordLinkageMockManager& b,
                      const RecordLinkageRule& rule)
{
  a.setCurrentRule(rule);
  b.setCurrentRule(rule);
  const RecordLinkageMockPackage pa = a.mockEncryptFieldsForEqualRule();
  const RecordLinkageMockPackage pb = b.mockEncryptFieldsForEqualRule();
  a.mockMatchRecordsByEqualRule(pa, pb);
  b.mockMatchRecordsByEqualRule(pb, pa);
  const RecordLinkageMockPackage sa = a.mockEncryptFieldsForSimilarRule();
  const RecordLinkageMockPackage sb = b.mockEncryptFieldsForSimilarRule();
  a.mockMatchRecordsBySimilarRule(sa, sb);
  b.mockMatchRecordsBySimilarRule(sb, sa);
}

class ErMockLinkageTest : public testing::Test
{
protected:
  ErMockLinkageTest() : config(plantedErConfig()), a(config), b(config)
  {
    // The two parties load through different entry points, a path here and an open stream below,
    // so the fixture exercises both.
    a.initRecordsFromFile(erFixturesDir() + "party_a.csv");
    std::ifstream in(erFixturesDir() + "party_b.csv");
    b.initRecordsFromStream(in);
  }

  // Must stay declared before the managers: members are initialised in declaration order, and both
  // managers are constructed from it.
  RecordLinkageConfig config;
  RecordLinkageMockManager a;
  RecordLinkageMockManager b;
};

} // namespace

TEST_F(ErMockLinkageTest, PlantedTablesGiveThePlantedPairs)
{
  runMockIteration(a, b, exactPlantedRule(config));
  EXPECT_EQ(a.getNumMatchedRecords(false), std::make_pair(6, 0));
  runMockIteration(a, b, fuzzyPlantedRule(config));
  std::set<std::pair<std::string, std::string>> planted;
  for (int i = 1; i <= 12; ++i)
    planted.insert({std::to_string(i), std::to_string(i)});
  EXPECT_EQ(matchedErIds(a, b), planted);
  EXPECT_EQ(matchedErIds(b, a), planted);
  // Matches add up over iterations: the exact rule gave 6, and after the fuzzy rule the count is
  // 12, not just the pairs which that rule added.
  EXPECT_EQ(a.getNumMatchedRecords(false), std::make_pair(12, 0));
  EXPECT_EQ(b.getNumMatchedRecords(false), std::make_pair(12, 0));
}

TEST_F(ErMockLinkageTest, NoKeyStepAfterTheMockEncryption)
{
  a.setCurrentRule(exactPlantedRule(config));
  a.mockEncryptFieldsForEqualRule();
  // In state 3 the manager accepts only the equality match, so both calls below are refused with a
  // message naming that step.
  EXPECT_EQ(a.getState(), 3);
  RecordLinkagePackage p(exactPlantedRule(config));
  try {
    a.applySecretKeyToRecords(p);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RecordLinkageManager::applySecretKeyToRecords - function called "
                           "when not expected by the protocol. Expecting matchRecordsByEqualRule");
  }
  try {
    a.mockEncryptFieldsForSimilarRule();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RecordLinkageMockManager::mockEncryptFieldsForSimilarRule - function "
                           "called when not expected by the protocol. Expecting "
                           "matchRecordsByEqualRule");
  }
}

TEST_F(ErMockLinkageTest, PackagesOfDifferentRulesAreMatchedWithoutComplaint)
{
  RecordLinkageRule other(config);
  other.setField("id", RL_RULE_EQUAL, 1, 2);
  a.setCurrentRule(exactPlantedRule(config));
  b.setCurrentRule(other);
  const RecordLinkageMockPackage pa = a.mockEncryptFieldsForEqualRule();
  const RecordLinkageMockPackage pb = b.mockEncryptFieldsForEqualRule();
  EXPECT_NO_THROW(a.mockMatchRecordsByEqualRule(pa, pb));
  EXPECT_NO_THROW(b.mockMatchRecordsByEqualRule(pb, pa));
  // The equality match ends the iteration here, whereas the similarity-only rule in the next test
  // leaves the manager in state 4.
  EXPECT_EQ(a.getState(), 0);
}

TEST_F(ErMockLinkageTest, SimilarityOnlyRuleSkipsTheEqualityStage)
{
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  a.setCurrentRule(rule);
  const RecordLinkageMockPackage p = a.mockEncryptFieldsForEqualRule();
  EXPECT_TRUE(p.hashToRecords.empty());
  EXPECT_EQ(p.rule, rule);
  // One package serves as both own and peer input; with no hashes in it there is nothing to pair,
  // yet the call is still needed to advance the state.
  a.mockMatchRecordsByEqualRule(p, p);
  EXPECT_EQ(a.getState(), 4);
  const RecordLinkageMockPackage s = a.mockEncryptFieldsForSimilarRule();
  EXPECT_EQ(a.getState(), 6);
  // Without equality fields every record takes part.
  std::set<int> filed;
  // A record can be filed under several hashes, so the indices are merged into a set and each
  // record counts once.
  for (const auto& e : s.hashToRecords)
    filed.insert(e.second.begin(), e.second.end());
  EXPECT_EQ(filed.size(), 20u);
}
