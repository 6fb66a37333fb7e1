/*
 * Turns a plaintext ARIMA model into coefficient tiles and back, and moves those tiles to and from
 * a stream. In predict mode init writes the coefficients as encrypted or encoded tiles; in fit
 * mode it stops before them, and fitImpl produces them later. The members mu, phi, theta1, varw
 * and their Plain counterparts are alternatives chosen by the encrypted mode. saveImpl and
 * loadImpl must agree on the order of fields, and both init and loadImpl build new tiles apart
 * before replacing the old ones.
 */
#include "ai/arima/Arima.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// The loaders of the encoder and of the model, registered in this order
// while the library loads.
[[maybe_unused]] const bool arimaLoadersRegistered =
    Saveable::internalRegisterSaveable("ArimaIoEncoderImpl",
                                       Saveable::makeFactory<ArimaIoEncoderImpl>()) &&
    Saveable::internalRegisterSaveable("Arima", Saveable::makeFactory<Arima>());

// A saved series length, refused unless in [0, maximum].
int32_t readArimaLength(std::istream& in, const std::string& name, int32_t maximum)
{
  const int32_t value = BinIoUtils::readInt32(in);
  if (value < 0 || value > maximum)
    throw std::runtime_error("Arima::loadImpl - the saved " + name + " (" + std::to_string(value) +
                             ") is outside the supported range [0, " + std::to_string(maximum) +
                             "]");
  return value;
}

// One saved coefficient tile of class T ("CTile" or "PTile") on he.
template <class T>
std::shared_ptr<T> loadArimaTile(const HeContext& he, std::istream& in, const std::string& name)
{
  return Saveable::loadAndVerifyClass<T>(he, in, name);
}

} // namespace

Arima::Arima() = default;

Arima::Arima(const HeContext& he) : HeModel(he) {}

Arima::~Arima() = default;

void Arima::validateParams() const
{
  // phi needs at least one entry, since computeMu and computeVarw read phi.at(0) unconditionally,
  // and the upper limit of 10 also bounds the tile loops of loadImpl. A model that was only
  // constructed has p = 0 and q = 0 and fails here.
  always_assert(p > 0 && p <= 10);
  always_assert(d < 2);
  always_assert(d >= 0);
  always_assert(q == 1);
}

bool Arima::isCoefsComputed() const
{
  // mu stands for the whole set: init assigns the tiles of one kind together, loadImpl reads them
  // under one flag, and computeCoefs puts the old pointers back when it fails.
  return mu != nullptr || muPlain != nullptr;
}

// validateTheta is false while the estimation is under way: computeTheta calls predictSeriesByAr,
// which needs mu and phi, before theta1 of this fit exists. varw is not checked because it may be
// absent.
void Arima::validateCoeffs(bool validateTheta) const
{
  always_assert(mu != nullptr);
  always_assert(!validateTheta || theta1 != nullptr);
  const size_t p = static_cast<size_t>(this->p);
  always_assert(phi.size() >= p);
  for (size_t i = 0; i < p; ++i)
    always_assert(phi[i] != nullptr);
}

void Arima::validatePlainCoeffs(bool validateTheta) const
{
  always_assert(muPlain != nullptr);
  always_assert(!validateTheta || theta1Plain != nullptr);
  const size_t p = static_cast<size_t>(this->p);
  always_assert(phiPlain.size() >= p);
  for (size_t i = 0; i < p; ++i)
    always_assert(phiPlain[i] != nullptr);
}

TTShape Arima::getInputShapeHelper() const
{
  validateInit();
  TTShape shape({getHeContext().slotCount(), 1});
  // The tile spans all slots whatever the length of the series: with 8192 slots and 100 samples,
  // the tile sizes are [8192, 1] and the original sizes [100, 1]. The mode decides which of the
  // two lengths counts.
  shape.setOriginalSizes({isFitMode() ? numSamples : numValuesUsedForPrediction, 1}, false);
  return shape;
}

void Arima::verifyInput(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("2D input tensor is expected.", -1);
  const int n = shape.getDim(0).getOriginalSize();
  if (isFitMode()) {
    if (p >= n)
      shape.reportError("input series too short. Need at least p+1=" + std::to_string(p + 1) +
                            " elements. Preferably at least " + std::to_string(p + 30) +
                            " for statistical significance.",
                        0);
    // A short series is only reported, and the fit goes on. With p = 2, 31 values still give the
    // warning and 32 do not.
    if (n <= p + 29)
      std::cout << "WARNING: The input series is too short (" << n
                << " elements) and does not contain enough elements to give statistical "
                   "significance for the estimated model coefficients, which would require at "
                   "least "
                << p + 30 << " elements (preferably more)." << std::endl;
  } else if (n != numValuesUsedForPrediction) {
    shape.reportError("The first dimension of the given tensor has original size " +
                          std::to_string(n) + ", while it should be " +
                          std::to_string(numValuesUsedForPrediction) +
                          " (set the expected number in the hyperparameters)",
                      0);
  }
  const int second = shape.getDim(1).getOriginalSize();
  if (second != 1)
    shape.reportError("The second dimension of the given tensor has original size " +
                          std::to_string(second) + ", while it should be 1",
                      1);
  const int tiles = shape.getNumUsedTiles();
  if (tiles != 1)
    shape.reportError("The given tensor has " + std::to_string(tiles) +
                          " used tiles, while it is expected to have only one",
                      -1);
}

void Arima::init(const PlainModel& plainModel,
                 const HeProfile& profile,
                 const PlainInputs& /*inputs*/)
{
  always_assert(getProfile().getLazyMode() == NONE);
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  const auto& arimaPlain = dynamic_cast<const ArimaPlain&>(plainModel);
  p = arimaPlain.getP();
  d = arimaPlain.getD();
  q = arimaPlain.getQ();
  validateParams();
  numValuesUsedForPrediction = arimaPlain.getNumValuesUsedForPrediction();
  numSamples = arimaPlain.getNumSamples();

  HeTensorMetadata& input = mutableInputsHeTensorMetadata().at(0);
  if (!isFitMode())
    input.plainShape = PlainShape({numValuesUsedForPrediction, 1}, std::nullopt);
  // getInputShapeHelper reads numSamples and numValuesUsedForPrediction, so this has to come after
  // both are copied from the plain model.
  input.ttShape = getInputShapeHelper();

  const int slots = profile.getHeConfigRequirement().numSlots;
  if (isFitMode()) {
    // The estimation fills only the encrypted members mu, phi, theta1 and varw, so an unencrypted
    // model would have nowhere to put its result.
    if (!getIsEncryptedMode())
      throw std::runtime_error("Arima training is supported only in encrypted mode.");
    if (numSamples > slots)
      throw std::runtime_error(
          "Arima training is supported only for time-series of size at most numSlots.");
    // A new model in fit mode has no coefficients yet: isCoefsComputed stays false until
    // computeCoefs has run, and getUsedTiles fails its assertions until then.
    return;
  }
  if (numValuesUsedForPrediction > slots)
    throw std::runtime_error(
        "Arima prediction is supported only for time-series of size at most numSlots.");
  // The forecast is written to slot numValuesUsedForPrediction.
  if (numValuesUsedForPrediction == slots)
    throw std::runtime_error(
        "Arima prediction needs numValuesUsedForPrediction below the number of slots (the "
        "forecast is written to that slot)");

  const Encoder encoder(getHeContext());
  const int chainIndex = getBaseChainIndex();
  if (getIsEncryptedMode()) {
    auto newMu = std::make_shared<CTile>(getHeContext());
    // A single double fills every slot, which lets the forecast multiply a coefficient tile with
    // the series slot by slot. The coefficients are all encoded at the base chain index.
    encoder.encodeEncrypt(*newMu, arimaPlain.getMu(), chainIndex);
    const size_t p = static_cast<size_t>(this->p);
    always_assert(arimaPlain.getPhi().size() == p);
    std::vector<std::shared_ptr<CTile>> newPhi(p);
    for (size_t i = 0; i < p; ++i) {
      newPhi[i] = std::make_shared<CTile>(getHeContext());
      always_assert(newPhi[i] != nullptr);
      encoder.encodeEncrypt(*newPhi[i], arimaPlain.getPhi()[i], chainIndex);
    }
    auto newTheta1 = std::make_shared<CTile>(getHeContext());
    encoder.encodeEncrypt(*newTheta1, arimaPlain.getTheta1(), chainIndex);
    std::shared_ptr<CTile> newVarw;
    // NaN stands for an error variance that is not known. varw then stays null, and getUsedTiles,
    // saveImpl and decryptDecode each skip a null varw.
    if (!std::isnan(arimaPlain.getErrorVariance())) {
      newVarw = std::make_shared<CTile>(getHeContext());
      encoder.encodeEncrypt(*newVarw, arimaPlain.getErrorVariance(), chainIndex);
    }
    // Assigned only after every encryption has succeeded, so an exception above leaves the earlier
    // tiles in place, although p, d, q and the lengths have already changed by then.
    mu = newMu;
    phi = newPhi;
    theta1 = newTheta1;
    varw = newVarw;
  } else {
    auto newMu = std::make_shared<PTile>(getHeContext());
    encoder.encode(*newMu, arimaPlain.getMu(), chainIndex);
    std::vector<std::shared_ptr<PTile>> newPhi;
    for (double v : arimaPlain.getPhi()) {
      newPhi.push_back(std::make_shared<PTile>(getHeContext()));
      encoder.encode(*newPhi.back(), v, chainIndex);
    }
    auto newTheta1 = std::make_shared<PTile>(getHeContext());
    encoder.encode(*newTheta1, arimaPlain.getTheta1(), chainIndex);
    std::shared_ptr<PTile> newVarw;
    if (!std::isnan(arimaPlain.getErrorVariance())) {
      newVarw = std::make_shared<PTile>(getHeContext());
      encoder.encode(*newVarw, arimaPlain.getErrorVariance(), chainIndex);
    }
    muPlain = newMu;
    phiPlain = newPhi;
    theta1Plain = newTheta1;
    varwPlain = newVarw;
  }
}

std::vector<ModelMode> Arima::getModelModes(const PlainModel& plainModel) const
{
  const auto& arimaPlain = dynamic_cast<const ArimaPlain&>(plainModel);
  ModelMode mode;
  mode.name = "Default";
  mode.tileDims = 2;
  mode.degenerateDims = {1};
  mode.minNumSlots = arimaPlain.isFitMode() ? arimaPlain.getNumSamples()
                                                  : arimaPlain.getNumValuesUsedForPrediction();
  return {mode};
}

std::map<int, int> Arima::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  // A missing varw adds nothing. For p = 2 with varw present and all tiles at chain index 10, the
  // result is {10: 5}: mu, two phi, theta1 and varw. Tiles at different indices give several
  // entries.
  auto count = [&res](const auto& tile) {
    if (tile)
      ++res[tile->getChainIndex()];
  };
  if (getIsEncryptedMode()) {
    validateCoeffs(true);
    count(mu);
    for (int i = 0; i < p; ++i)
      count(phi[i]);
    count(theta1);
    count(varw);
  } else {
    validatePlainCoeffs(true);
    count(muPlain);
    for (int i = 0; i < p; ++i)
      count(phiPlain[i]);
    count(theta1Plain);
    count(varwPlain);
  }
  return res;
}

std::shared_ptr<PlainModel> Arima::getPlainModel() const
{
  return std::make_shared<ArimaPlain>();
}

std::shared_ptr<ModelIoEncoderImpl> Arima::createIoEncoderImpl() const
{
  validateInit();
  return std::make_shared<ArimaIoEncoderImpl>(*this, numValuesUsedForPrediction);
}

std::shared_ptr<PlainModel> Arima::decryptDecode() const
{
  // Covers two cases at once: an encrypted model not yet fitted, and a model with encoded weights,
  // whose values are in muPlain instead.
  if (mu == nullptr)
    throw std::runtime_error("Arima::decryptDecode - this model is not encrypted or not trained.");
  PlainModelHyperParams hp;
  hp.setVerbose(isVerbose());
  hp.setTrainable(false);
  hp.setNumValuesUsedForPrediction(numValuesUsedForPrediction);
  hp.setNumSamples(numSamples);
  hp.setP(p);
  hp.setD(d);
  hp.setQ(q);
  const Encoder encoder(getHeContext());
  // Slot 0 is enough because init and spreadSlotZero put the same value in every slot of a
  // coefficient tile.
  auto slotZero = [&encoder](const CTile& tile) { return encoder.decryptDecodeDouble(tile).at(0); };
  hp.setMu(slotZero(*mu));
  std::vector<double> phiValues;
  for (int i = 0; i < p; ++i) {
    always_assert(phi[i] != nullptr);
    phiValues.push_back(slotZero(*phi[i]));
  }
  hp.setPhi(phiValues);
  always_assert(theta1 != nullptr);
  hp.setTheta1(slotZero(*theta1));
  if (varw)
    hp.setVarw(slotZero(*varw));
  auto plain = std::make_shared<ArimaPlain>();
  plain->init(hp, {}, {});
  if (isVerbose())
    plain->debugPrint("", VERBOSITY_REGULAR, std::cout);
  return plain;
}

void Arima::validateSave() const
{
  validateInit();
  HeModel::validateSave();
}

void Arima::saveImpl(std::ostream& out) const
{
  validateSave();
  HeModel::saveImpl(out);
  BinIoUtils::writeInt32(out, p);
  BinIoUtils::writeInt32(out, d);
  BinIoUtils::writeInt32(out, q);
  const bool present = isCoefsComputed();
  BinIoUtils::writeBool(out, present);
  if (present) {
    // No marker of the tile kind is written here: loadImpl picks CTile or PTile from the encrypted
    // mode, which it asks for once the base record is loaded.
    if (getIsEncryptedMode()) {
      validateCoeffs(true);
      mu->save(out);
      for (int i = 0; i < p; ++i)
        phi[i]->save(out);
      theta1->save(out);
      BinIoUtils::writeBool(out, varw != nullptr);
      if (varw)
        varw->save(out);
    } else {
      validatePlainCoeffs(true);
      muPlain->save(out);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->save(out);
      theta1Plain->save(out);
      BinIoUtils::writeBool(out, varwPlain != nullptr);
      if (varwPlain)
        varwPlain->save(out);
    }
  }
  BinIoUtils::writeInt32(out, numSamples);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
}

void Arima::loadImpl(std::istream& in)
{
  HeModel::loadImpl(in);
  // Read into a new model and committed at the end: a refusal leaves this
  // one as it was.
  try {
    // A model in circuit mode never holds coefficients of its own and cannot
    // be saved: such a record is not one of this class.
    refuseLoadedCircuitOptimization();
    // next is given only the context, so the encrypted mode, the fit mode and the slot count are
    // asked of this model, into which the base record was loaded.
    Arima next(getHeContext());
    next.p = BinIoUtils::readInt32(in);
    next.d = BinIoUtils::readInt32(in);
    next.q = BinIoUtils::readInt32(in);
    // Must come before the tiles: p controls how many are read, so a bad value has to be refused
    // before the loops use it.
    next.validateParams();
    const HeContext& he = getHeContext();
    if (BinIoUtils::readBool(in)) {
      if (getIsEncryptedMode()) {
        next.mu = loadArimaTile<CTile>(he, in, "CTile");
        for (int i = 0; i < next.p; ++i)
          next.phi.push_back(loadArimaTile<CTile>(he, in, "CTile"));
        next.theta1 = loadArimaTile<CTile>(he, in, "CTile");
        if (BinIoUtils::readBool(in))
          next.varw = loadArimaTile<CTile>(he, in, "CTile");
      } else {
        next.muPlain = loadArimaTile<PTile>(he, in, "PTile");
        for (int i = 0; i < next.p; ++i)
          next.phiPlain.push_back(loadArimaTile<PTile>(he, in, "PTile"));
        next.theta1Plain = loadArimaTile<PTile>(he, in, "PTile");
        if (BinIoUtils::readBool(in))
          next.varwPlain = loadArimaTile<PTile>(he, in, "PTile");
      }
    }
    // The lengths init accepts: numSamples up to the slot count in fit mode,
    // numValuesUsedForPrediction below it in predict mode.
    const int32_t slots = getProfile().getHeConfigRequirement().numSlots;
    // With 8192 slots, fit mode accepts numSamples up to 8192 and any non-negative
    // numValuesUsedForPrediction. Predict mode accepts numValuesUsedForPrediction up to 8191, as
    // the forecast needs the slot after the last value, and any non-negative numSamples.
    next.numSamples = readArimaLength(in, "numSamples", isFitMode() ? slots : INT32_MAX);
    next.numValuesUsedForPrediction =
        readArimaLength(in, "numValuesUsedForPrediction", isFitMode() ? INT32_MAX : slots - 1);
    // What init refuses is refused here too.
    if (isFitMode() && !getIsEncryptedMode())
      throw std::runtime_error("Arima training is supported only in encrypted mode.");
    if (!isFitMode()) {
      // A model in fit mode may come without coefficients, since fitting supplies them; a forecast
      // would have nothing to work with.
      if (!next.isCoefsComputed())
        throw std::runtime_error(
            "Arima::loadImpl - a model in predict mode is saved without coefficients");
    }
    p = next.p;
    d = next.d;
    q = next.q;
    // Both kinds are copied, so the kind that the record does not use becomes null and no tile
    // from before the load stays behind to mislead isCoefsComputed or hasVarw.
    mu = next.mu;
    phi = next.phi;
    theta1 = next.theta1;
    varw = next.varw;
    muPlain = next.muPlain;
    phiPlain = next.phiPlain;
    theta1Plain = next.theta1Plain;
    varwPlain = next.varwPlain;
    numSamples = next.numSamples;
    numValuesUsedForPrediction = next.numValuesUsedForPrediction;
    verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  } catch (...) {
    discardLoadedBase();
    throw;
  }
}

} // namespace kestrova
