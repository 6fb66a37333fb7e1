/*
 * Exercises SimilarityGraph, which counts how often an own record is paired with a record of the
 * other side. Each updateGraph call adds one to a score kept twice, by own index in recsA and by
 * the other index in recsB. The tests build small graphs, usually through graphOf, and compare the
 * maps, the one-to-one results and the printed text exactly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "er/SimilarityGraph.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

using Pairs = std::vector<std::pair<int, int>>;

SimilarityGraph graphOf(const Pairs& pairs)
{
  SimilarityGraph g(VERBOSITY_NONE);
  for (const auto& p : pairs)
    g.updateGraph(p.first, p.second);
  return g;
}

} // namespace

TEST(ErSimilarityGraphTest, RepeatedPairScoresInBothMaps)
{
  SimilarityGraph g = graphOf({{3, 7}, {3, 7}, {3, 7}});
  EXPECT_EQ(g.getRecsA().at(3).at(7), 3);
  EXPECT_EQ(g.getRecsB().at(7).at(3), 3);
  EXPECT_EQ(g.getRecsA().size(), 1u);
  EXPECT_EQ(g.getRecsB().size(), 1u);
}

TEST(ErSimilarityGraphTest, OneToOneResults)
{
  struct Case
  {
    const char* name;
    Pairs pairs;
    SimilarityGraph::Recs expected;
  };
  // A pair is kept only when neither side has another partner; the score does not matter. In the
  // last case 1 and 2 share 5, and 4 has both 6 and 7, so only 3 with 8 is left.
  const std::vector<Case> cases = {
      {"own record with two partners", {{1, 5}, {1, 6}}, {}},
      {"two own records sharing one partner", {{1, 5}, {2, 5}}, {}},
      {"scores 1 and 40 alike",
       [] {
         Pairs p{{1, 5}};
         for (int i = 0; i < 40; ++i)
           p.push_back({2, 9});
         return p;
       }(),
       {{1, {{5, 1}}}, {2, {{9, 40}}}}},
      {"ambiguity touches only its own records",
       {{1, 5}, {2, 5}, {3, 8}, {4, 6}, {4, 7}},
       {{3, {{8, 1}}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SimilarityGraph g = graphOf(tc.pairs);
    EXPECT_EQ(g.getResults(), tc.expected);
    // Reading the result does not change the graph.
    EXPECT_EQ(g.getResults(), tc.expected);
  }
}

TEST(ErSimilarityGraphTest, IsMatchedAnswersForOwnIndexesOnly)
{
  SimilarityGraph g = graphOf({{1, 7}});
  EXPECT_TRUE(g.isMatched(1));
  // The graph does hold 7, but only as the other side's index.
  EXPECT_FALSE(g.isMatched(7));
  EXPECT_FALSE(g.isMatched(0));
}

TEST(ErSimilarityGraphTest, DebugPrint)
{
  SimilarityGraph g = graphOf({{3, 7}, {3, 7}});
  std::ostringstream none;
  g.debugPrint("T", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  std::ostringstream out;
  g.debugPrint("T", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(),
            "Similarity Graph T:\nrecsA: \n3 = {  similarTo: 7 score: 2,  }\n"
            "recsB: \n7 = {  similarTo: 3 score: 2,  }\n");

  SimilarityGraph two = graphOf({{1, 5}, {1, 6}});
  std::ostringstream recs;
  two.printRecs(two.getRecsA(), recs);
  EXPECT_EQ(recs.str(), "1 = {  similarTo: 5 score: 1,  similarTo: 6 score: 1,  }\n");

  SimilarityGraph empty(VERBOSITY_NONE);
  std::ostringstream emptyOut;
  // An empty title drops the " T:" part of the heading, and an empty graph still prints both map
  // names.
  empty.debugPrint("", VERBOSITY_REGULAR, emptyOut);
  EXPECT_EQ(emptyOut.str(), "Similarity Graph\nrecsA: \nrecsB: \n");
}

TEST(ErSimilarityGraphTest, UpdatesPrintAboveRegular)
{
  SimilarityGraph g(VERBOSITY_DETAILED);
  testing::internal::CaptureStdout();
  g.updateGraph(2, 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Record #2 is matched to record #4\n");
}
