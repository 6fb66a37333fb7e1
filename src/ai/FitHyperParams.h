#ifndef KESTROVA_AI_FITHYPERPARAMS_H_
#define KESTROVA_AI_FITHYPERPARAMS_H_

#include <iosfwd>
#include <optional>

#include "hebase/JsonBasedParameters.h"
#include "hebase/JsonScheme.h"

namespace kestrova {

/// The training parameters of a model beyond its data: the batch size,
/// learning rate, iteration and epoch counts of gradient-descent training,
/// and the tree-building parameters of XGBoost training. Every
/// PlainModelHyperParams holds one as its member fitHyperParams.
///
/// 10 keys; a fresh object stores the defaults of all but fitBatchSize, the
/// one optional key, whose absence means that training is not split into
/// batches. Getters read the stored value without consulting the scheme and
/// fail with the JSON library's type errors on a value of another kind (as a
/// file load may store); setters check the key against the scheme first.
///
/// A value type; not synchronised (concurrent readers are safe while nobody
/// writes).
class FitHyperParams : public JsonBasedParameters
{
public:
  FitHyperParams();

  const JsonScheme& getScheme() const override { return scheme_; }

  /// Empty when the key is absent, or when the set holds no JSON object.
  std::optional<int> fitBatchSize() const;
  /// An empty value removes the key.
  void setFitBatchSize(std::optional<int> value);

  double learningRate() const;
  void setLearningRate(double value);

  int numberOfIterations() const;
  void setNumberOfIterations(int value);

  int numberOfEpochs() const;
  void setNumberOfEpochs(int value);

  int maxTreeDepth() const;
  int xgboostTensorsT2() const;
  double xgboostLambda() const;
  double xgboostMinChildWeight() const;
  double xgboostMinSplitLoss() const;
  int inverseBitResolution() const;

  /// Writes the positional binary form (no key names, no version): number of
  /// iterations, number of epochs, learning rate, maximal tree depth, whether
  /// a batch size is present and then the batch size, xgboostTensorsT2 and
  /// xgboostLambda; 33 bytes, or 37 with a batch size. xgboostMinChildWeight,
  /// xgboostMinSplitLoss and inverseBitResolution are not written. A stored
  /// value of the wrong kind fails with the JSON library's type error before
  /// anything is written.
  void saveBin(std::ostream& out) const;

  /// Reads the binary form. A batch-size flag of 0 leaves fitBatchSize as it
  /// was; keys without a field keep their values. On failure (a stream that
  /// ends early) the set is left unchanged.
  void loadBin(std::istream& in);

private:
  // Reads the fields into this set; loadBin runs it on a copy.
  void readBinFields(std::istream& in);

  JsonScheme scheme_;
};

} // namespace kestrova

#endif // KESTROVA_AI_FITHYPERPARAMS_H_
