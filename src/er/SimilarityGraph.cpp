/*
 * Counts matches between own records and the other party's in two mirrored maps and picks the
 * one-to-one pairs from them. Every update goes into both maps, which lets getResults see an
 * ambiguity from either side.
 */
#include "er/SimilarityGraph.h"

#include <ostream>
#include <set>

#include "hebase/utils/PrintUtils.h"

namespace kestrova {
namespace er {

SimilarityGraph::SimilarityGraph(int v) : verbosity(v) {}

SimilarityGraph::~SimilarityGraph() = default;

void SimilarityGraph::updateGraph(int a, int b)
{
  if (verbosity > VERBOSITY_REGULAR)
    std::cout << "Record #" << a << " is matched to record #" << b << std::endl;
  updateRecs(recsA, a, b);
  updateRecs(recsB, b, a);
}

void SimilarityGraph::updateRecs(Recs& recs, int key, int partner)
{
  ++recs[key][partner];
}

bool SimilarityGraph::isMatched(int a) const
{
  // A key is created only together with a partner, so its presence alone proves a match.
  return recsA.count(a) != 0;
}

SimilarityGraph::Recs SimilarityGraph::getResults() const
{
  // Own records that share a partner with another own record. After updates (1, 7), (2, 7) and (3,
  // 8), partner 7 has two records, so 1 and 2 drop out although each has one partner, and only 3
  // with 8 remains.
  std::set<int> ambiguous;
  for (const auto& entry : recsB)
    if (entry.second.size() > 1)
      for (const auto& own : entry.second)
        ambiguous.insert(own.first);
  Recs results;
  for (const auto& entry : recsA)
    if (entry.second.size() == 1 && ambiguous.count(entry.first) == 0)
      results.insert(entry);
  return results;
}

void SimilarityGraph::printRecs(const Recs& recs, std::ostream& out) const
{
  for (const auto& entry : recs) {
    out << entry.first << " = { ";
    for (const auto& partner : entry.second)
      out << " similarTo: " << partner.first << " score: " << partner.second << ", ";
    out << " }" << std::endl;
  }
}

void SimilarityGraph::debugPrint(const std::string& title,
                                 Verbosity level,
                                 std::ostream& out) const
{
  if (level == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Similarity Graph", title);
  out << std::endl;
  out << "recsA: " << std::endl;
  printRecs(recsA, out);
  out << "recsB: " << std::endl;
  printRecs(recsB, out);
}

} // namespace er
} // namespace kestrova
