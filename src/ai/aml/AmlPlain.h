#ifndef KESTROVA_AI_AML_AMLPLAIN_H_
#define KESTROVA_AI_AML_AMLPLAIN_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "math/DoubleTensor.h"

namespace kestrova {

/// The anti-money-laundering risk model in the clear. It holds the transfers
/// between accounts 0 to numAccounts - 1 (one amount per ordered pair of
/// accounts) and propagates risk scores along them: with T(d) the total
/// amount received by d and W(s, d) = delta / T(d) * amount(s -> d) (0 when
/// T(d) is 0), one iteration gives every account
///   r'(d) = (1 - delta) * r(d) + sum over s of r(s) * W(s, d).
///
/// Hyper-parameters: "amlDelta" (delta, in [0, 1]), "amlIterations" (0 or
/// less: none), "numAccounts" (at least 1), and at most one ".csv" file of
/// transfers: three columns, source, destination and amount, each truncated
/// toward zero to an integer; a later row for the same pair of accounts
/// replaces the earlier amount.
///
/// The model only trains ("trainable"): every fit starts again from its
/// inputs, the parties' risk vectors [1, numAccounts, parties], summed; the
/// risks are [1, numAccounts, 1] after an even number of iterations and
/// [numAccounts, 1, 1] after an odd one. Prediction is refused. Its
/// encrypted twin is Aml, which reaches the transfers and the risks through
/// the accessors.
///
/// Not synchronised: fit and the setters need exclusive access.
class AmlPlain : public PlainModel
{
public:
  using Transactions = std::map<int32_t, std::map<int32_t, int32_t>>;

  AmlPlain();
  ~AmlPlain() override;

  /// Adds every row of a transactions CSV stream to the transfers; rows
  /// before a refused one stay. (Initialisation reads its file apart and
  /// keeps nothing of a refused one.)
  void readTransactions(std::istream& in);

  /// Returns when 0 <= source, destination < numAccounts and amount >= 0;
  /// throws std::invalid_argument naming the three values otherwise.
  static void validateTransactionData(int32_t numAccounts,
                                      int32_t source,
                                      int32_t destination,
                                      int32_t amount);

  /// One tensor [1, numAccounts, 1]: the sum of the samples of the input.
  std::vector<DoubleTensor> preprocess(const Inputs& inputs) const;

  /// One shape [1, numAccounts, -1] with batch dimension 2; fit mode only.
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// A new, uninitialised Aml on he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "AmlPlain"; }
  /// Checks other's risks (an AmlPlain, else std::bad_cast) against this
  /// model's within eps.
  void compareWeights(const PlainModel& other,
                      bool verbose,
                      double eps) const override;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  double getDelta() const { return delta; }
  int getNumIterations() const { return numIterations; }
  int getNumAccounts() const { return numAccounts; }
  const Transactions& getTransactions() const { return transactions; }
  const DoubleTensor& getRisks() const { return risks; }
  void setTransactions(const Transactions& value) { transactions = value; }
  void setRisks(const DoubleTensor& value) { risks = value; }

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  /// Always throws.
  Outputs predictImpl(const Inputs& inputs) const override;
  /// Computes the risks from the inputs.
  void fitImpl(const Inputs& inputs) override;

private:
  // Adds the rows of a transactions CSV stream to target, checked against
  // accounts.
  static void addTransactions(std::istream& in, int32_t accounts, Transactions& target);

  double delta = 0.5;
  int32_t numIterations = 1;
  int32_t numAccounts = 0;
  Transactions transactions;
  DoubleTensor risks;
};

} // namespace kestrova

#endif // KESTROVA_AI_AML_AMLPLAIN_H_
