/*
 * Computes in the clear the same risk propagation that Aml runs under HE, and serves as its source
 * of parameters and as the reference for its results. doInit takes delta, the iteration and
 * account counts and an optional CSV of transfers; fitImpl sums the parties' risks, turns the
 * transfers into a weight matrix and iterates. The transfers are a nested map from source to
 * destination to amount, and every CSV row is validated before it is stored there. Initialisation
 * must come before fitting, and compareWeights is meaningful once both models hold risks.
 */
#include "ai/aml/AmlPlain.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ai/aml/Aml.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace kestrova {

namespace {

// A transactions CSV value truncated toward zero; refuses a value that is
// not a number or whose truncation is not a 32-bit integer.
int32_t amlCellToInt(double value, int row, int column)
{
  // Truncation comes before the range test, so 2147483647.9 is accepted as 2147483647 and -0.5
  // becomes 0. NaN fails both comparisons and is therefore refused, which keeps the cast below
  // defined.
  const double truncated = std::trunc(value);
  if (!(truncated >= std::numeric_limits<int32_t>::min() &&
        truncated <= std::numeric_limits<int32_t>::max()))
    throw std::invalid_argument(
        "AmlPlain::readTransactions - invalid transaction data. The value " +
        std::to_string(value) + " in row " + std::to_string(row) +
        ", column " + std::to_string(column) + " is not a 32-bit integer.");
  return static_cast<int32_t>(truncated);
}

} // namespace

AmlPlain::AmlPlain() = default;

AmlPlain::~AmlPlain() = default;

void AmlPlain::doInit(const PlainModelHyperParams& hyperParams,
                      const InputStreams& streams,
                      const std::vector<std::string>& files)
{
  // Everything is read and checked first; the model changes only when the
  // whole initialisation is accepted.
  const double newDelta = hyperParams.amlDelta();
  const int32_t newIterations = hyperParams.amlIterations();
  const int32_t newAccounts = hyperParams.numAccounts();
  if (newDelta < 0 || newDelta > 1) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", newDelta);
    throw std::invalid_argument(
        "AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given "
        "delta: " +
        std::string(text));
  }
  if (newAccounts < 1)
    throw std::invalid_argument(
        "AmlPlain::doInit - Invalid numAccounts. Given numAccounts: " +
        std::to_string(newAccounts));
  // Filled apart from the model, so a bad row in the file leaves the current transfers as they
  // were.
  Transactions newTransactions;
  if (files.size() > 1)
    throw std::invalid_argument(
        "AmlPlain::doInit - more than 1 file was given. This is not supported.");
  // The file is optional: without one the model starts with no transfers, and they can come later
  // from readTransactions or setTransactions. The name serves for the extension check, while the
  // content comes from the stream at the same index.
  if (files.size() == 1) {
    const std::string extension = FileUtils::extractExtension(files.at(0));
    if (extension != ".csv")
      throw std::invalid_argument(
          "AmlPlain::doInit - a non CSV file was given. This is not supported. "
          "Given file type: " +
          extension);
    addTransactions(*streams.at(0), newAccounts, newTransactions);
  }
  delta = newDelta;
  numIterations = newIterations;
  numAccounts = newAccounts;
  transactions = std::move(newTransactions);
  // Risks fitted with earlier parameters no longer apply, so they are emptied.
  risks = DoubleTensor();
}

// Merges into the transfers already held: pairs that the stream does not mention keep their
// amounts. Ids are checked against numAccounts, which must therefore be set beforehand.
void AmlPlain::readTransactions(std::istream& in)
{
  addTransactions(in, numAccounts, transactions);
}

void AmlPlain::addTransactions(std::istream& in,
                               int32_t accounts,
                               Transactions& target)
{
  const DoubleTensor m = TextIoUtils::readMatrixFromCsvStream(in, false);
  if (m.order() != 2 || m.getDimSize(1) != 3)
    throw std::invalid_argument(
        "AmlPlain::readTransactions - invalid transaction CSV file. Expecting "
        "file with 3 columns (source account ID, destination account ID, "
        "amount).");
  for (int r = 0; r < m.getDimSize(0); ++r) {
    const int32_t source = amlCellToInt(m.at(r, 0), r, 0);
    const int32_t destination = amlCellToInt(m.at(r, 1), r, 1);
    const int32_t amount = amlCellToInt(m.at(r, 2), r, 2);
    validateTransactionData(accounts, source, destination, amount);
    // A repeated pair replaces the amount instead of adding to it: rows 3,7,50 and then 3,7,20
    // leave 20.
    target[source][destination] = amount;
  }
}

// Ids run from 0 to numAccounts - 1. An amount of 0 and a transfer from an account to itself are
// both accepted. Aml::loadImpl applies the same check to saved transfers.
void AmlPlain::validateTransactionData(int32_t numAccounts,
                                       int32_t source,
                                       int32_t destination,
                                       int32_t amount)
{
  if (source < 0 || source >= numAccounts || destination < 0 ||
      destination >= numAccounts || amount < 0)
    throw std::invalid_argument(
        "AmlPlain::readTransactions - invalid transaction data. Source account "
        "ID: " +
        std::to_string(source) +
        ". Destination account ID: " + std::to_string(destination) +
        ". Amount: " + std::to_string(amount));
}

std::vector<PlainShape> AmlPlain::getInputsPlainTensorMetadata() const
{
  validateInit();
  always_assert(isFitMode());
  // Dimension 2 is the batch dimension, one entry per party, and its size is left open as -1.
  return {PlainShape({1, numAccounts, -1}, 2)};
}

std::vector<DoubleTensor> AmlPlain::preprocess(const Inputs& inputs) const
{
  always_assert(inputs.size() == 1);
  DoubleTensor allRisks = *inputs.at(0);
  // A single party may come as [1, numAccounts].
  if (allRisks.order() == 2)
    allRisks.addDim(2, 1);
  always_assert(allRisks.getShape().at(1) == numAccounts);
  // Adds up the parties, as Aml::fitImpl does with ciphertexts: risks 0.2 and 0.3 given for one
  // account become 0.5.
  allRisks.sumOverDim(2);
  return {allRisks};
}

PlainModel::Outputs AmlPlain::predictImpl(const Inputs& /*inputs*/) const
{
  throw std::runtime_error("AmlPlain::predictImpl - predict is not supported.");
}

void AmlPlain::fitImpl(const Inputs& inputs)
{
  validateInit();
  const int n = numAccounts;
  // Multiplied in 64 bits so the test itself cannot overflow. The largest count accepted is 46340,
  // whose square is 2147395600; 46341 already exceeds the int32 range.
  if (static_cast<int64_t>(n) * n > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument(
        "AmlPlain::fitImpl - the weight matrix of " + std::to_string(n) +
        " accounts (" + std::to_string(n) + " x " + std::to_string(n) +
        ") exceeds the largest supported size (" +
        std::to_string(std::numeric_limits<int32_t>::max()) + " elements)");
  DoubleTensor newRisks = preprocess(inputs).at(0);

  DoubleTensor w({n, n});
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      w.at(source, destination) = amount;
  // Scales each column, the transfers into account d, so that it adds up to delta. With delta 0.5,
  // amounts 30 and 10 become 0.375 and 0.125. A column without transfers stays zero, which avoids
  // a division by zero.
  for (int d = 0; d < n; ++d) {
    double s = 0;
    for (int r = 0; r < n; ++r)
      s += w.at(r, d);
    if (s > 0)
      for (int r = 0; r < n; ++r)
        w.at(r, d) = (delta / s) * w.at(r, d);
  }

  DoubleTensor prevRisks = newRisks;
  // The risks form a row vector, so multiplying by w gathers over the sources. With delta 0.5, an
  // account at risk 0.4 whose sources have risks 0.8 and 0 and weights 0.375 and 0.125 gets 0.5 *
  // 0.4 + 0.375 * 0.8 = 0.5. prevRisks is refreshed last, so both terms start from the same
  // iteration's values.
  for (int i = 0; i < numIterations; ++i) {
    newRisks.multiplyScalar(1 - delta);
    prevRisks.matrixMultiply(w);
    newRisks.elementAdd(prevRisks);
    prevRisks = newRisks;
  }
  // The encrypted model ends with the accounts along dimension 0 after an odd number of
  // iterations; taking the same shape here lets compareWeights match the two element by element.
  if (numIterations % 2 == 1)
    newRisks.reshape({n, 1, 1}, false, true);
  risks = std::move(newRisks);
}

void AmlPlain::compareWeights(const PlainModel& other,
                              bool verbose,
                              double eps) const
{
  // Another model type makes this reference cast throw std::bad_cast.
  const auto& aml = dynamic_cast<const AmlPlain&>(other);
  const DoubleTensor theirs = aml.risks;
  const DoubleTensor ours = risks;
  const double mse =
      theirs.assertEquals(ours, "Comparing trained risks and expected risks", eps, false);
  if (verbose)
    std::cout << "Mean squared error of HE compared to plain: " << mse
              << std::endl;
}

std::shared_ptr<HeModel> AmlPlain::getEmptyHeModel(const HeContext& he) const
{
  // Carries over no parameters or transfers; Aml::init copies them from this model afterwards.
  return std::make_shared<Aml>(he);
}

void AmlPlain::debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "AmlPlain", title);
  out << std::endl;
  PlainModel::debugPrint("", verbosity, out);
  out << "Delta: " << delta << std::endl;
  out << "Transactions data:" << std::endl;
  out << "Source\t\tDestination\t\tAmount" << std::endl;
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations)
      out << source << "\t\t" << destination << "\t\t" << amount << std::endl;
}

} // namespace kestrova
