#ifndef KESTROVA_AI_RANDOM_FOREST_CRF_H_
#define KESTROVA_AI_RANDOM_FOREST_CRF_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ai/random_forest/CrfPlain.h"
#include "ai/random_forest/CrfTree.h"
#include "ai/random_forest/PredictorDescription.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class CTileTensor;
class DoubleTensor;
class HeContext;

/// A completely random forest of two categories (0 and 1) trained on encrypted one-hot samples. The
/// structure of every tree is drawn at random, without looking at the data, from one Mersenne twister per
/// forest (seeded from the hyper-parameters, or from the system random device); fitting only counts, under
/// HE, the samples of each category that reach each leaf. The key holder decrypts the counts into a
/// CrfPlain, which predicts in the clear.
///
/// Samples are [n, numCols] (for every predictor exactly one of its columns holds 1), labels [n, 1]; both
/// are encrypted with the tile shape [slots, 1], one column per tile, the samples at chain index
/// ceil(log2(depth)) + 1 and the labels at 1: fitting multiplies the depth level sums of a leaf in a
/// balanced product and then by the labels, with no comparison and no bootstrapping.
///
/// Calling order: construct, setHyperParams (or load), encodeEncryptInput on the client, fit once per
/// batch, decryptDecode on the key holder. Saved under "Crf" (see saveImpl). Bound to its context, which
/// must outlive it; neither copyable nor movable (its trees refer to its predictors and engine). fit runs
/// the trees in parallel; the object itself is not thread-safe.
class Crf : public Saveable
{
public:
  static constexpr int MAX_TREES = 10000;
  /// A deeper tree has more leaves than a saved forest may hold (CrfTree::MAX_LEAVES).
  static constexpr int MAX_DEPTH = 11;
  static constexpr std::size_t MAX_PREDICTORS = 10000;
  /// The seed that keeps the one drawn at construction (-1 in Python).
  static constexpr std::uint64_t KEEP_SEED = UINT64_MAX;

  /// An empty forest whose engine is seeded from getRandomSeed().
  explicit Crf(const HeContext& he);
  Crf(const Crf&) = delete;
  Crf& operator=(const Crf&) = delete;
  ~Crf() override;

  int getContextId() const override;
  /// numTrees, depth, numTrainingSamples, numCols (int32 each), the seed (uint64), the predictor count
  /// (uint64) and records, isFit (bool) and, when fitted, numTrees tree records. Fails with
  /// std::runtime_error "saving a Crf object is only supported after setting its hyperparameters" before
  /// the hyper-parameters are set.
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole body, checking it as setHyperParams checks its arguments, before it changes
  /// anything: a refused load leaves the forest as it was. Reseeds the engine from the saved seed; the
  /// trees of a fitted forest are loaded but not initialised (a further fit fails until
  /// clearTrainingData).
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Crf"; }

  /// Configures the forest. Checks, in order, each with std::invalid_argument: the list is not empty
  /// ("Invalid predictor descriptions: the list is empty"); verifyPredictorDescriptions; every predictor
  /// has two columns or more ("Invalid predictor descriptions: predictor #p has n column(s), while at
  /// least 2 are needed"); 1 <= numTrees <= MAX_TREES ("Invalid hyperparameters: numTrees must be between
  /// 1 and 10000, while n is given"); 1 <= depth <= MAX_DEPTH ("Invalid hyperparameters: depth must be
  /// between 1 and 11, while d is given"). A refused call changes nothing. A seed other than KEEP_SEED
  /// reseeds the engine. A fitted forest keeps its structure until clearTrainingData.
  void setHyperParams(int numTrees,
                      int depth,
                      const std::vector<PredictorDescription>& predictors,
                      std::uint64_t seed);

  bool areHyperParamsSet() const { return hyperParamsSet; }

  /// The context given at construction: the one encodeEncryptInput's outputs and fit's inputs must be on.
  const HeContext& getHeContext() const { return he; }

  /// Checks x ([n, numCols], one-hot) and y ([n, 1]) and encrypts them into xOut and yOut.
  void encodeEncryptInput(CTileTensor& xOut,
                          CTileTensor& yOut,
                          const DoubleTensor& x,
                          const DoubleTensor& y) const;

  /// Fits all trees on one batch of encrypted samples and labels; the first fit (or the first after
  /// clearTrainingData) draws the structure of every tree.
  void fit(const CTileTensor& x, const CTileTensor& y);

  /// The plain forest with the decrypted counts (needs the secret key), checked with
  /// CrfPlain::verifyCounters against the number of fitted samples.
  CrfPlain decryptDecode() const;

  /// Forgets the counts; the next fit draws a new structure from the engine's current state.
  void clearTrainingData();

  /// One value of the system random device.
  static std::uint64_t getRandomSeed();

  static int computeNumCols(const std::vector<PredictorDescription>& predictors);

  /// The columns of the predictors must be exactly 0 to numCols - 1, each in one predictor.
  static void verifyPredictorDescriptions(const std::vector<PredictorDescription>& predictors);
  static void verifyAllColsIncluded(const std::map<int, int>& columnToPredictor);

  void verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const;
  void verifyInputTensor(const DoubleTensor& x) const;

  int getNumTrees() const { return numTrees; }
  int getDepth() const { return depth; }
  int getNumTrainingSamples() const { return numTrainingSamples; }
  int getNumCols() const { return numCols; }
  std::uint64_t getSeed() const { return seed; }
  bool getIsFit() const { return isFit; }
  const std::vector<PredictorDescription>& getPredictors() const { return predictors; }
  const std::vector<CrfTree>& getTrees() const { return trees; }

private:
  /// Replaces the trees by numTrees new ones and draws them in order.
  void initRandomWeights();

  /// The checks of setHyperParams (shared with load).
  static void verifyHyperParams(int numTrees, int depth, const std::vector<PredictorDescription>& predictors);

  const HeContext& he;
  bool isFit = false;
  bool hyperParamsSet = false;
  int numTrees = 0;
  int depth = 0;
  int numTrainingSamples = 0;
  int numCols = 0;
  std::mt19937 randomEngine;
  std::uint64_t seed;
  std::vector<PredictorDescription> predictors;
  std::vector<CrfTree> trees;
};

} // namespace kestrova

#endif // KESTROVA_AI_RANDOM_FOREST_CRF_H_
