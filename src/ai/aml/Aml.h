#ifndef KESTROVA_AI_AML_AML_H_
#define KESTROVA_AI_AML_AML_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/aml/AmlPlain.h"
#include "math/TTShape.h"

namespace kestrova {

/// The encrypted anti-money-laundering model: the server holds the
/// transfers and the two parameters of AmlPlain in the clear, and only the
/// risks are encrypted. Every party (one batch each) contributes an
/// encrypted risk vector over all accounts; fitImpl adds them, and fitEnd
/// runs the propagation of AmlPlain under HE with plaintext blocks of
/// weights: per iteration at most ceil(numAccounts / b) products for the
/// scaling by (1 - delta) and as many for the weighted incoming risks, a
/// block without transfers costing none. decryptDecode returns an AmlPlain
/// holding the risks ([1, numAccounts, 1] after an even number of
/// iterations, [numAccounts, 1, 1] after an odd one). Every fitImpl call
/// adds its input, so several epochs add every contribution once per epoch
/// and give the epoch count times the risks of AmlPlain, which starts again
/// from its inputs in every epoch.
///
/// Layout at N slots: tiles [C, F, 1] with F = squareRootNumSlotsFloor(N)
/// and C = N / F, whatever tile layout the profile names.
///
/// Saved under the class name "Aml": the model base record, delta (float64),
/// numIterations, numAccounts (int32), the transfers (int32 count of
/// sources; per source its id, int32 count and (destination, amount)
/// pairs), the fitted flag, the risks when fitted, and the five shapes.
/// Loading accepts 1 to MAX_ACCOUNTS accounts and at most numAccounts
/// sources and destinations per source, checks every transfer and every
/// shape, and leaves the model unchanged when it refuses.
///
/// Not synchronised: fit, fitEnd and loading need exclusive access.
class Aml : public HeModel
{
public:
  /// Most accounts a loaded model may hold.
  static constexpr int32_t MAX_ACCOUNTS = 1000000;

  /// An empty model bound to no context, with the defaults of a model made on one: it is initialised from
  /// model files or streams, which bind the context they create.
  Aml();
  explicit Aml(const HeContext& he);
  ~Aml() override;

  std::string getClassNameImpl() const override { return "Aml"; }

  /// From an AmlPlain in fit mode (std::bad_cast for another type).
  void init(const PlainModel& plainModel,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  /// One mode, "Default": 3 tile dimensions, inputs batch dimension 2,
  /// dimension 2 degenerate.
  std::vector<ModelMode> getModelModes(const PlainModel& plainModel) const override;
  /// Adds one party's risks.
  void fitImpl(const CInputs& inputs,
               const std::shared_ptr<TrainingSetMetadata>& metadata) override;
  /// The risk propagation, numIterations times.
  void fitEnd() override;
  /// Always throws.
  COutputs predictImpl(const CInputs& inputs) const override;
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// One batch holding the risks (shared, not copied).
  EncryptedData getEncryptedInternals() const override;
  /// An initialised AmlPlain in fit mode with this model's parameters and
  /// transfers, and the one decoded tensor as its risks.
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
      const PlainInputs& decoded) const override;
  /// A new, uninitialised AmlPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// The risks' chain index and number of tiles.
  std::map<int, int> getUsedTiles() const override;

  /// Refuses a model not regularly initialised.
  void validateSave() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;

  /// 2 to the power floor(log2(n) / 2) (the context's slot count for a
  /// negative n).
  int squareRootNumSlotsFloor(int n) const;
  /// n / squareRootNumSlotsFloor(n).
  int squareRootNumSlotsCeil(int n) const;
  bool isFitted() const { return risks != nullptr; }

  double getDelta() const { return delta; }
  int getNumIterations() const { return numIterations; }
  int getNumAccounts() const { return numAccounts; }
  const AmlPlain::Transactions& getTransactions() const { return transactions; }

private:
  // The five shapes of the layout at slots slots for accounts accounts, in
  // the saved order.
  std::vector<TTShape> buildShapes(int slots, int accounts) const;
  // Fails unless the model holds risks.
  void requireRisks() const;

  double delta = 0.5;
  int32_t numIterations = 1;
  int32_t numAccounts = 0;
  AmlPlain::Transactions transactions;
  std::shared_ptr<CTileTensor> risks;
  TTShape risksShape;
  TTShape evenMatrixShape;
  TTShape oddMatrixShape;
  TTShape evenResultShape;
  TTShape oddResultShape;
};

} // namespace kestrova

#endif // KESTROVA_AI_AML_AML_H_
