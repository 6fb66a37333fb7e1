#ifndef KESTROVA_AI_RANDOM_FOREST_CRFTREE_H_
#define KESTROVA_AI_RANDOM_FOREST_CRFTREE_H_

#include <cstddef>
#include <iosfwd>
#include <random>
#include <set>
#include <vector>

#include "ai/random_forest/CrfLeaf.h"
#include "ai/random_forest/CrfLeafPlain.h"
#include "ai/random_forest/PredictorDescription.h"

namespace kestrova {

class CTileTensor;
class HeContext;

/// One tree of an encrypted completely random forest: 2^depth leaves, left to right, whose conditions are
/// drawn at random without looking at the data (every inner node picks a predictor and a partition of its
/// columns), and whose encrypted counters count the fitted samples of each category that reach them.
///
/// Bound to the forest's context, predictor list and random engine, which must outlive it; copies share
/// them. Record: isFit (bool), leaf count L (uint64, at most MAX_LEAVES on loading), L leaf records.
class CrfTree
{
public:
  static constexpr std::size_t MAX_LEAVES = 2048;

  /// The inclusive range [first, last] of the leaf indexes of a subtree.
  class SubTree
  {
  public:
    /// The whole tree of the depth: [0, 2^depth - 1].
    explicit SubTree(int depth);
    SubTree(int first, int last) : first(first), last(last) {}

    /// [first, first + (last - first) / 2].
    SubTree getLeftSubTree() const;
    /// [last - (last - first) / 2, last].
    SubTree getRightSubTree() const;

    int getFirst() const { return first; }
    int getLast() const { return last; }

  private:
    int first;
    int last;
  };

  CrfTree(const HeContext& he,
          int depth,
          const std::vector<PredictorDescription>& predictors,
          std::mt19937& engine);

  /// Draws the structure: 2^depth new leaves, then the conditions of the whole tree.
  void initRandomWeights();

  /// Draws the conditions of a subtree in pre-order: a predictor number, a partition of its columns, the
  /// left set appended to the left half's leaves and the left half drawn, then the same on the right.
  void initRandomWeights(const SubTree& subTree);

  /// Appends columns to the conditions of every leaf of the subtree.
  void addPartitionSubsetToSubtree(const std::set<int>& columns, const SubTree& subTree);

  /// The sum of the given columns of x (samples x columns, one column per tile), in ascending column
  /// order: 1 for the samples whose 1 lies in one of them. columns must not be empty.
  static CTileTensor sumCols(const CTileTensor& x, const std::set<int>& columns);

  /// Adds the counts of one batch to every leaf. Fails with std::runtime_error "this CrfTree is not
  /// initialized. Can not fit." before the structure is drawn (and on a loaded tree).
  void fit(const CTileTensor& x, const CTileTensor& y);

  /// The leaves with their decrypted counts (the secret key is needed). Fails with std::runtime_error
  /// "The tree is not fit yet. Can not decrypt." before a fit.
  std::vector<CrfLeafPlain> decryptDecode() const;

  /// Forgets the counts; the structure stays.
  void clearTrainingData();

  void save(std::ostream& out) const;

  /// Reads a record: the leaves are replaced once the whole record is read; the tree is not marked
  /// initialised.
  void load(std::istream& in);

  bool getIsFit() const { return isFit; }
  bool getIsInitialized() const { return isInitialized; }
  const std::vector<CrfLeaf>& getLeaves() const { return leaves; }

private:
  const HeContext* he;
  bool isInitialized = false;
  bool isFit = false;
  int depth;
  const std::vector<PredictorDescription>* predictors;
  std::vector<CrfLeaf> leaves;
  std::mt19937* engine;
};

} // namespace kestrova

#endif // KESTROVA_AI_RANDOM_FOREST_CRFTREE_H_
