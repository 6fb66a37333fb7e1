#ifndef KESTROVA_ER_SIMILARITYGRAPH_H_
#define KESTROVA_ER_SIMILARITYGRAPH_H_

#include <iosfwd>
#include <iostream>
#include <map>
#include <string>

#include "hebase/utils/Printable.h"

namespace kestrova {
namespace er {

/// The record pairs one party of record linkage has matched, each with a
/// score that counts how often the pair was reported: recsA maps an own
/// record index to the other party's indices and their scores, recsB the
/// same seen from the other side. The two maps always agree, no inner map is
/// empty, and nothing is ever removed.
///
/// A pair is a one-to-one match (getResults) when each of its records has
/// exactly one partner; every other matched own record is blocked.
///
/// No lock: updates run on one thread; isMatched may run on many threads
/// while nothing updates the graph.
class SimilarityGraph : public Printable
{
public:
  /// Own index, then the other party's index, then the score.
  using Recs = std::map<int, std::map<int, int>>;

  /// An empty graph; above VERBOSITY_REGULAR updateGraph prints every update.
  explicit SimilarityGraph(int verbosity);
  ~SimilarityGraph() override;

  /// Records one more match of own record a with the other party's record b.
  void updateGraph(int a, int b);

  /// Adds 1 to the score of the pair (key, partner) of recs, creating the
  /// entries at 0.
  static void updateRecs(Recs& recs, int key, int partner);

  /// Whether own record a was matched in any iteration so far.
  bool isMatched(int a) const;

  /// The one-to-one matches: every own record with exactly one partner whose
  /// only partner it is, with the score, in ascending own index.
  Recs getResults() const;

  /// One line per entry of recs in ascending key: the key, " = { ", for each
  /// partner " similarTo: ", the partner, " score: ", the score and ", ", then
  /// " }".
  void printRecs(const Recs& recs, std::ostream& out) const;

  /// Nothing at VERBOSITY_NONE; otherwise the title line ("Similarity Graph"
  /// and the title), "recsA: " and its entries, "recsB: " and its entries.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  const Recs& getRecsA() const { return recsA; }
  const Recs& getRecsB() const { return recsB; }

private:
  int verbosity;
  Recs recsA;
  Recs recsB;
};

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_SIMILARITYGRAPH_H_
