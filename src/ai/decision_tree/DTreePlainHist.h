#ifndef KESTROVA_AI_DECISION_TREE_DTREEPLAINHIST_H_
#define KESTROVA_AI_DECISION_TREE_DTREEPLAINHIST_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>

#include "hebase/utils/Printable.h"

namespace kestrova {

/// Counts the (feature index, mapped threshold) pairs of the internal nodes
/// of all trees of a model and gives the most frequent repeated pairs a code
/// ("N0", "N1", ... by decreasing count), under which their threshold and
/// comparison are shared (DTreeCache). Keys are ordered by feature index,
/// then by threshold, compared exactly.
///
/// Built and read on one thread; no locks.
class DTreePlainHist : public Printable
{
public:
  using Key = std::pair<int, double>;

  DTreePlainHist();
  ~DTreePlainHist() override;

  /// Counts one node that tests featureIndex against threshold.
  void add(int featureIndex, double threshold);

  /// Recomputes the codes: at most n pairs, each counted at least twice,
  /// highest counts first (equal counts in key order). With verbose set,
  /// prints "<saved> duplicate nodes out of <total> saved." to standard
  /// output.
  void calcTop(int n);

  /// The pair's code, or the empty string.
  std::string getCode(int featureIndex, double threshold) const;

  void setVerbose(bool value) { verbose = value; }
  bool getVerbose() const { return verbose; }
  const std::map<Key, int32_t>& getHist() const { return hist; }
  const std::map<Key, std::string>& getCodes() const { return codes; }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  std::map<Key, int32_t> hist;
  std::map<Key, std::string> codes;
  bool verbose = false;
};

} // namespace kestrova

#endif // KESTROVA_AI_DECISION_TREE_DTREEPLAINHIST_H_
