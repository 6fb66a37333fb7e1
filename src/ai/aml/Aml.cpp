/*
 * Propagates encrypted risks between accounts along plaintext transfers. fitImpl sums the
 * encrypted risk vectors into the shared risks tensor, and fitEnd then mixes each account's risk
 * with the risks of the accounts that sent it money. The vector alternates between lying along
 * dimension 1 and dimension 0, so even and odd iterations use separate matrix and result shapes,
 * which buildShapes derives from the slot count and the number of accounts. init has to come
 * first, then fitImpl at least once, then fitEnd. saveImpl and loadImpl share one field order, and
 * loading rebuilds the shapes to check the saved ones.
 */
#include "ai/aml/Aml.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

namespace {

// The loader of the model, registered while the library loads.
[[maybe_unused]] const bool amlLoaderRegistered =
    Saveable::internalRegisterSaveable("Aml", Saveable::makeFactory<Aml>());

// A shape of three dimensions with tile sizes c, f and 1, the given original
// sizes, and dimension 0 fully duplicated when asked.
TTShape amlShape(int c, int f, const std::vector<int>& originalSizes, bool duplicateDim0)
{
  TTShape shape;
  shape.addDim(TTDim(-1, c, 1, false, false, false));
  shape.addDim(TTDim(-1, f, 1, false, false, false));
  shape.addDim(TTDim(-1, 1, 1, false, false, false));
  // A size of -1 leaves the dimension's original size unset, as buildShapes does for dimension 2
  // of the input risks.
  for (int d = 0; d < 3; ++d)
    if (originalSizes[d] != -1)
      shape.getDim(d).setOriginalSize(originalSizes[d], false);
  if (duplicateDim0)
    shape.getDim(0).setFullyDuplicated();
  return shape;
}

// The transfers into every destination: its sources with their amounts and
// the total amount received.
struct AmlIncoming
{
  std::vector<std::pair<int, int32_t>> sources;
  // 64 bits wide, because a sum of int32 amounts can exceed the int32 range.
  int64_t total = 0;
};

// Turns the source-to-destination map around, since fitEnd builds its weights per receiving
// account and divides by the total that account received. A destination outside [0, n) makes at()
// throw.
std::vector<AmlIncoming> amlIncoming(const AmlPlain::Transactions& transactions, int n)
{
  std::vector<AmlIncoming> res(n);
  for (const auto& [source, destinations] : transactions)
    for (const auto& [destination, amount] : destinations) {
      res.at(destination).sources.emplace_back(source, amount);
      res.at(destination).total += amount;
    }
  return res;
}

// A saved count, refused unless in [minimum, maximum].
int32_t readAmlCount(std::istream& in, const std::string& what, int32_t minimum, int32_t maximum)
{
  const int32_t value = BinIoUtils::readInt32(in);
  if (value < minimum || value > maximum)
    throw std::runtime_error("Aml::loadImpl - the saved " + what + " (" +
                             std::to_string(value) + ") is outside the supported range [" +
                             std::to_string(minimum) + ", " + std::to_string(maximum) + "]");
  return value;
}

void printAmlTensor(const CTileTensor& t, const std::string& title)
{
  t.debugPrint(title, VERBOSITY_REGULAR, std::cout);
}

} // namespace

Aml::Aml() = default;

Aml::Aml(const HeContext& he) : HeModel(he) {}

Aml::~Aml() = default;

int Aml::squareRootNumSlotsFloor(int n) const
{
  if (n < 0)
    n = getHeContext().slotCount();
  // The cast drops the fraction of half the logarithm: 8192 slots give log2 = 13, half is 6.5, cut
  // to 6, so the result is 64. For 16384 slots it is 7, hence 128.
  const int e = static_cast<int>(std::log2(static_cast<double>(n)) * 0.5);
  return static_cast<int>(std::pow(2.0, e));
}

int Aml::squareRootNumSlotsCeil(int n) const
{
  if (n < 0)
    n = getHeContext().slotCount();
  // For a power of two the two factors multiply back to n, so one tile fills the slots: 8192 / 64
  // = 128, twice the floor, while 16384 / 128 = 128 equals it.
  return n / squareRootNumSlotsFloor(n);
}

std::vector<TTShape> Aml::buildShapes(int slots, int accounts) const
{
  const int f = squareRootNumSlotsFloor(slots);
  const int c = squareRootNumSlotsCeil(slots);
  // init and loadImpl pick these by index, so the order is fixed. With 8192 slots and 200
  // accounts, c is 128 and f is 64: the even matrix is [128, 200, 1] and its result [128, 1, 1],
  // the odd matrix is [200, 64, 1] and its result [1, 64, 1].
  return {amlShape(c, f, {1, accounts, -1}, true), amlShape(c, f, {c, accounts, 1}, false),
          amlShape(c, f, {accounts, f, 1}, false), amlShape(c, f, {c, 1, 1}, false),
          amlShape(c, f, {1, f, 1}, true)};
}

void Aml::init(const PlainModel& plainModel,
               const HeProfile& profile,
               const PlainInputs& /*inputs*/)
{
  const int slots = profile.getHeConfigRequirement().numSlots;
  always_assert(getProfile().getLazyMode() == NONE);
  always_assert(isFitMode());
  const auto& plain = dynamic_cast<const AmlPlain&>(plainModel);
  always_assert(getInputsHeTensorMetadata().size() == 1);
  const std::vector<TTShape> shapes = buildShapes(slots, plain.getNumAccounts());

  delta = plain.getDelta();
  numIterations = plain.getNumIterations();
  numAccounts = plain.getNumAccounts();
  transactions = plain.getTransactions();
  // Drops the risks of an earlier fit, so that the next fitImpl starts a new sum instead of adding
  // to old results.
  risks.reset();
  risksShape = shapes[0];
  evenMatrixShape = shapes[1];
  oddMatrixShape = shapes[2];
  evenResultShape = shapes[3];
  oddResultShape = shapes[4];
  // Inputs are declared in the layout the first, even iteration multiplies: accounts along
  // dimension 1, duplicated along dimension 0.
  mutableInputsHeTensorMetadata().at(0).ttShape = risksShape;
}

std::vector<ModelMode> Aml::getModelModes(const PlainModel& /*plainModel*/) const
{
  ModelMode mode;
  mode.name = "Default";
  mode.tileDims = 3;
  mode.inputsBatchDim = 2;
  mode.degenerateDims = {2};
  return {mode};
}

void Aml::fitImpl(const CInputs& inputs,
                  const std::shared_ptr<TrainingSetMetadata>& /*metadata*/)
{
  always_assert(inputs.size() == 1);
  // The first input is copied into a tensor of the model's own, so adding later inputs in place
  // leaves the caller's tensor unchanged.
  if (risks)
    risks->add(*inputs.at(0));
  else
    risks = std::make_shared<CTileTensor>(*inputs.at(0));
  if (isVerbose()) {
    std::cout << "Aml::fitImpl" << std::endl;
    printAmlTensor(*inputs.at(0), "Received inputs");
    printAmlTensor(*risks, "Updated Risks");
  }
}

void Aml::requireRisks() const
{
  if (!risks)
    throw std::runtime_error(
        "Aml: no risks were given to the model (fit received no input)");
}

// Each iteration computes new[a] = (1 - delta) * old[a] + the sum over sources s of old[s] * delta
// * amount(s, a) / total(a). Both terms are matrix products with plaintext blocks that move the
// vector from dimension 1 - p to dimension p. With zero iterations the summed risks stay as they
// are.
void Aml::fitEnd()
{
  requireRisks();
  const int n = numAccounts;
  const bool verbose = isVerbose();
  const TTEncoder encoder(getHeContext(), NONE);
  const std::vector<AmlIncoming> incoming = amlIncoming(transactions, n);
  // Built apart and committed at the end: a failure leaves the risks as
  // they were.
  CTileTensor current = *risks;
  CTileTensor prevRisks(getHeContext());
  for (int i = 0; i < numIterations; ++i) {
    const int p = i % 2;
    if (verbose) {
      std::cout << "Executing AML iteration #" << i << std::endl;
      printAmlTensor(current, "Risks");
    }
    // Copied before the scaling below overwrites current: the incoming part must use the unscaled
    // risks of the previous iteration.
    prevRisks = current;
    const TTShape& m = p == 0 ? evenMatrixShape : oddMatrixShape;
    const TTShape& r = p == 0 ? evenResultShape : oddResultShape;
    const int b = m.getDim(p).getTileSize();
    // One block covers the b accounts that fit a tile along dimension p. For 200 accounts with
    // tile sizes 128 and 64, an even iteration needs 2 blocks and an odd one 4.
    const int blocks = MathUtils::integerDivisionCeil(n, b);
    const std::vector<int> matrixSizes = m.getOriginalSizes(false);

    // Scaling by (1 - delta) while moving the risks to dimension p.
    std::vector<CTileTensor> scaled;
    // Block k holds 1 - delta on a shifted diagonal, so its product yields the scaled risks of
    // accounts s to s + b - 1. With b = 128 and 200 accounts, block 1 fills only positions 0 to
    // 71, for accounts 128 to 199; the rest stays zero.
    for (int k = 0; k < blocks; ++k) {
      const int s = k * b;
      DoubleTensor d(matrixSizes);
      for (int j = 0; j < b && s + j < n; ++j) {
        if (p == 0)
          d.at(j, s + j) = 1 - delta;
        else
          d.at(s + j, j) = 1 - delta;
      }
      PTileTensor plain(getHeContext());
      encoder.encode(plain, m, d, current.getChainIndex());
      scaled.push_back(current.getMatrixMultiplication(plain, 1 - p));
    }
    current = CTileTensor::combineAlongDim(scaled, p);
    // Combining gives blocks * b entries, for example 256, and the size is cut back to the 200
    // real accounts.
    current.resizeOriginalDim(p, n);
    if (verbose)
      printAmlTensor(current, "Risks, after multiplying by (1-delta)");

    // The encrypted zero block that stands in for a block without transfers,
    // encrypted once per iteration when a block needs it.
    std::unique_ptr<CTileTensor> zero;
    auto zeroBlock = [&]() -> const CTileTensor& {
      if (!zero) {
        zero = std::make_unique<CTileTensor>(getHeContext());
        // Encrypted one chain index below prevRisks, to line up with the products it is combined
        // with, each of which takes one plaintext multiplication.
        encoder.encodeEncrypt(*zero, r, DoubleTensor(r.getOriginalSizes(false)),
                              prevRisks.getChainIndex() - 1);
        zero->setDimUnknown(1);
      }
      return *zero;
    };

    // The weighted incoming risks.
    std::vector<CTileTensor> weighted;
    for (int k = 0; k < blocks; ++k) {
      const int s = k * b;
      DoubleTensor w(matrixSizes);
      for (int a = s; a < s + b && a < n; ++a) {
        const AmlIncoming& in = incoming[a];
        // Skipping an account that received nothing avoids dividing by zero. Its weights stay
        // zero, so it keeps just (1 - delta) of its risk.
        if (in.total == 0)
          continue;
        const int j = a - s;
        for (const auto& [source, amount] : in.sources) {
          // The weights into one account add up to delta. With delta 0.5 and incoming amounts 30
          // and 10, they are 0.5 / 40 * 30 = 0.375 and 0.125.
          const double v = (delta / static_cast<double>(in.total)) * amount;
          if (p == 0)
            w.at(j, source) = v;
          else
            w.at(source, j) = v;
        }
      }
      // The test is on the weights, not on the transfers, so a delta of 0 also takes the zero
      // block for every k and needs no product here.
      if (w.maxAbs() != 0) {
        PTileTensor plain(getHeContext());
        encoder.encode(plain, m, w, prevRisks.getChainIndex());
        weighted.push_back(prevRisks.getMultiplyPlainAndSum(plain, 1 - p));
      } else {
        weighted.push_back(zeroBlock());
      }
    }
    CTileTensor product = CTileTensor::combineAlongDim(weighted, p);
    product.resizeOriginalDim(p, n);
    current.add(product);
    // After an even iteration each account has its value at one position along dimension 1, but
    // the next matrix is f wide there, so the value must be repeated across it. Unknown slots are
    // cleared first, or they would be mixed into the copies.
    if (p == 0) {
      current.clearUnknowns();
      current.duplicateOverDim(1);
    }
    if (verbose) {
      printAmlTensor(product, "Product of prevRisks and incomingWeightedTransactions");
      printAmlTensor(current, "Risks, after adding the product above");
    }
  }
  *risks = std::move(current);
}

HeModel::COutputs Aml::predictImpl(const CInputs& /*inputs*/) const
{
  throw std::runtime_error("Aml::predictImpl - predict is not supported.");
}

std::shared_ptr<PlainModel> Aml::decryptDecode() const
{
  // Checked first, because the decryption below dereferences the risks pointer.
  requireRisks();
  const TTEncoder encoder(getHeContext(), NONE);
  auto decoded = std::make_shared<DoubleTensor>(encoder.decryptDecodeDouble(*risks));
  return getPlainModelFromDecodedInternals({decoded});
}

EncryptedData Aml::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  requireRisks();
  EncryptedBatch batch(getHeContext());
  // The single item here matches the single decoded tensor that getPlainModelFromDecodedInternals
  // accepts. As the tensor is shared, a later fitImpl or fitEnd changes it in place.
  batch.addItems({risks});
  EncryptedData data(getHeContext());
  data.addBatch(batch);
  return data;
}

std::shared_ptr<PlainModel> Aml::getPlainModelFromDecodedInternals(
    const PlainInputs& decoded) const
{
  validateInit();
  validateFitMode();
  if (decoded.size() != 1 || !decoded[0])
    throw std::invalid_argument(
        "Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  PlainModelHyperParams hp;
  hp.setVerbose(isVerbose());
  hp.setAmlDelta(delta);
  hp.setAmlIterations(numIterations);
  hp.setNumAccounts(numAccounts);
  hp.setTrainable(true);
  hp.fitHyperParams.setNumberOfIterations(getFitHyperParams().numberOfIterations());
  hp.fitHyperParams.setFitBatchSize(1);
  auto plain = std::make_shared<AmlPlain>();
  // Must precede the two setters: AmlPlain::doInit replaces the transfers with those of its files,
  // here none, and empties the risks.
  plain->init(hp, {}, {});
  plain->setTransactions(transactions);
  plain->setRisks(*decoded[0]);
  return plain;
}

std::shared_ptr<PlainModel> Aml::getPlainModel() const
{
  return std::make_shared<AmlPlain>();
}

std::map<int, int> Aml::getUsedTiles() const
{
  validateInit();
  requireRisks();
  return {{risks->getChainIndex(), risks->getNumUsedTiles()}};
}

void Aml::validateSave() const
{
  validateInit();
  HeModel::validateSave();
}

void Aml::saveImpl(std::ostream& out) const
{
  validateSave();
  HeModel::saveImpl(out);
  // The order and widths of these writes must match the reads in loadImpl; a field added to one
  // has to be added at the same place in the other.
  BinIoUtils::writeDouble(out, delta);
  BinIoUtils::writeInt32(out, numIterations);
  BinIoUtils::writeInt32(out, numAccounts);
  BinIoUtils::writeInt32(out, static_cast<int>(transactions.size()));
  for (const auto& [source, destinations] : transactions) {
    BinIoUtils::writeInt32(out, source);
    BinIoUtils::writeInt32(out, static_cast<int>(destinations.size()));
    for (const auto& [destination, amount] : destinations) {
      BinIoUtils::writeInt32(out, destination);
      BinIoUtils::writeInt32(out, amount);
    }
  }
  // The flag tells loadImpl whether a risks tensor follows, so a model that is initialised but not
  // yet fitted can be saved too.
  BinIoUtils::writeBool(out, risks != nullptr);
  if (risks)
    risks->save(out);
  for (const TTShape* shape :
       {&risksShape, &evenMatrixShape, &oddMatrixShape, &evenResultShape, &oddResultShape})
    shape->save(out);
}

void Aml::loadImpl(std::istream& in)
{
  HeModel::loadImpl(in);
  try {
    refuseLoadedCircuitOptimization();
    const double newDelta = BinIoUtils::readDouble(in);
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!(newDelta >= 0 && newDelta <= 1))
      throw std::runtime_error("Aml::loadImpl - the saved delta (" + std::to_string(newDelta) +
                               ") is outside the supported range [0, 1]");
    const int32_t newIterations = BinIoUtils::readInt32(in);
    const int32_t newAccounts = readAmlCount(in, "numAccounts", 1, MAX_ACCOUNTS);
    // A negative count reads nothing.
    const int32_t numSources =
        std::max(0, readAmlCount(in, "number of source accounts", INT32_MIN, newAccounts));
    AmlPlain::Transactions newTransactions;
    for (int32_t s = 0; s < numSources; ++s) {
      const int32_t source = BinIoUtils::readInt32(in);
      const int32_t numDestinations = std::max(
          0, readAmlCount(in, "number of destination accounts", INT32_MIN, newAccounts));
      for (int32_t d = 0; d < numDestinations; ++d) {
        const int32_t destination = BinIoUtils::readInt32(in);
        const int32_t amount = BinIoUtils::readInt32(in);
        // Checked before it is stored, so the ids used later as indices in amlIncoming and in the
        // weight blocks lie in [0, newAccounts).
        AmlPlain::validateTransactionData(newAccounts, source, destination, amount);
        newTransactions[source][destination] = amount;
      }
    }
    std::shared_ptr<CTileTensor> newRisks;
    if (BinIoUtils::readBool(in)) {
      newRisks = std::make_shared<CTileTensor>(getHeContext());
      newRisks->load(in);
    }
    std::vector<TTShape> newShapes(5);
    for (TTShape& shape : newShapes)
      shape.load(in);
    // The shapes are those that init builds for the profile's slot count.
    const std::vector<TTShape> expected =
        buildShapes(getProfile().getHeConfigRequirement().numSlots, newAccounts);
    if (newShapes != expected)
      throw std::runtime_error(
          "Aml::loadImpl - the saved shapes are not those of " +
          std::to_string(newAccounts) + " accounts at " +
          std::to_string(getProfile().getHeConfigRequirement().numSlots) + " slots");
    // fitEnd multiplies the risks by matrices encoded with these tile sizes, so a tensor tiled
    // differently cannot be used.
    if (newRisks && newRisks->getShape().getTileSizes() != expected[0].getTileSizes())
      throw std::runtime_error(
          "Aml::loadImpl - the saved risks do not have the tile sizes of the model's layout");
    // Nothing of this class is assigned before this point; all reads and checks work on locals.
    delta = newDelta;
    numIterations = newIterations;
    numAccounts = newAccounts;
    transactions = std::move(newTransactions);
    risks = newRisks;
    risksShape = newShapes[0];
    evenMatrixShape = newShapes[1];
    oddMatrixShape = newShapes[2];
    evenResultShape = newShapes[3];
    oddResultShape = newShapes[4];
  } catch (...) {
    // The base record was read before the try block, so it has to be dropped separately when a
    // later field is refused.
    discardLoadedBase();
    throw;
  }
}

} // namespace kestrova
