#ifndef KESTROVA_TESTS_SUPPORT_TOYHE_H_
#define KESTROVA_TESTS_SUPPORT_TOYHE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"

namespace kestrova {

class CTileTensor;
class PTileTensor;

/// The encrypted twin of WeightedSquarePlain for tests: y = w ⊙ x² + b over
/// inputs [N, rows, cols] (batch dimension 0) laid out in the profile's
/// three-dimensional tile layout (mode MODE_NAME). The weights are tile
/// tensors of that layout with the batch dimension duplicated: w at the base
/// chain index - 1, b at base - 2, encrypted or only encoded as the profile
/// says. The plain model's extraDepth adds multiplications by 1 after y,
/// each followed by a look at the context's abort flag (HeModelAbort). In fit mode each step is recorded, not computed.
///
/// Saved under its class name "ToyHe": the base record, then whether
/// weights follow, then w and b as complete saved tile tensors. The loader
/// is registered while the test program loads (registerLoader, idempotent).
class ToyHe : public HeModel
{
public:
  static const std::string MODE_NAME;
  /// The second mode, offered when the plain model asks for it
  /// (WeightedSquarePlain::secondMode): dimension 1 degenerate, at least
  /// 1000 slots.
  static const std::string FLAT_MODE;

  explicit ToyHe(const HeContext& he);
  ~ToyHe() override;

  /// Registers the loader of "ToyHe" once per process; returns true.
  static bool registerLoader();

  std::string getClassNameImpl() const override { return "ToyHe"; }
  void init(const PlainModel& plain,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  COutputs predictImpl(const CInputs& inputs) const override;
  void fitImpl(const CInputs& inputs,
               const std::shared_ptr<TrainingSetMetadata>& metadata) override;
  void fitBatchEnd() override;
  void fitEnd() override;
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// The plain twin with the decrypted (or decoded) weights.
  std::shared_ptr<PlainModel> decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  /// The calls of the training operations, in order: "fitImpl:<n>" (n the
  /// samples of the step's first input), "fitBatchEnd", "fitEnd".
  std::vector<std::string> calls;
  /// When set before initialisation, the input metadata loses its batch
  /// dimension (a faulty model, for tests of the encoder).
  bool dropInputBatchDim = false;
  /// When set before initialisation, the model has two outputs, both y.
  bool twoOutputs = false;
  /// The chain indexes of the first input of every predictImpl call.
  mutable std::vector<int> predictInputChainIndexes;

private:
  int extraDepth = 0;
  std::shared_ptr<CTileTensor> cw;
  std::shared_ptr<CTileTensor> cb;
  std::shared_ptr<PTileTensor> pw;
  std::shared_ptr<PTileTensor> pb;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TOYHE_H_
