/*
 * Drives CKKS bootstrapping of one tile through a fixed run of stages. The tile is lowered until
 * only q0 is left, raised to the encoding chain index, where its coefficients also carry multiples
 * of q0, moved from coefficients to slots, reduced modulo q0 there and moved back. The stage
 * methods add printing and debug variants around SealBootstrapUtils, which holds the constants and
 * performs the linear stages and the sine reduction. The order is fixed, because the linear stages
 * accept a tile only at their own chain index. Apart from the tile, the stages share only the
 * configuration and utilities set up at construction.
 */
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"

#include <cmath>
#include <complex>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

namespace {

void printSeparator()
{
  std::cout << std::string(53, '=') << std::endl;
}

// The evaluator's own copy of the configuration, changed as the pipeline
// needs, and checked before anything expensive is built.
BootstrapConfig prepareConfig(const HeContext& he, const BootstrapConfig& in)
{
  always_assert(he.getTraits().supportsCKKSBootstrapping());
  if (in.range != DEFAULT_RANGE)
    throw std::invalid_argument("Seal supports only default BootstrapRange");
  BootstrapConfig c = in;
  // Complex data always uses the dense encoding matrix.
  if (c.supportComplexData)
    c.coef2slotViaFFT = false;
  // The dense coefficient-to-slot step leaves the slots in natural order,
  // but the FFT slot-to-coefficient layers read them bit-reversed: the pair
  // would return wrong values.
  if (!c.supportComplexData && !c.coef2slotViaFFT && c.slot2coefViaFFT)
    throw std::runtime_error(
        "!coef2slotViaFFT & slot2coefViaFFT not supported together");
  // The cost is computed from c after coef2slotViaFFT may have been cleared, because that flag
  // adds one chain index. With a top chain index of 20 and both FFT flags requested, real data
  // costs 16 and leaves a target of 4, while complex data costs 15 and leaves 5.
  if (c.targetChainIndex == -1)
    c.targetChainIndex = he.getTopChainIndex() -
                         SealBootstrapUtils::getExpectedBSCost(c, he.slotCount());
  return c;
}

// The slot values of c that a simulated context knows without decrypting:
// those of a mockup ciphertext, or of the mockup side of a debug ciphertext.
// Empty for any other ciphertext (a real one keeps its values secret).
std::vector<std::complex<double>> knownValues(const HeContext& he,
                                              const SealBootstrapUtils& utils,
                                              const CTile& c)
{
  std::vector<std::complex<double>> res;
  // An empty tile gives no values, so it passes the range check.
  if (c.isEmpty())
    return res;
  if (const auto* m = dynamic_cast<const MockupCiphertext*>(&c.getImpl())) {
    for (const std::complex<long double>& v : m->getRawValues())
      res.emplace_back(static_cast<double>(v.real()),
                       static_cast<double>(v.imag()));
    return res;
  }
  // Both the tile and the second context are tested with pointer casts first:
  // decryptDecodeComplexMockup casts the contexts by reference and would throw std::bad_cast where
  // this function has to return an empty list.
  const auto* debug = dynamic_cast<const DebugContext*>(&he);
  if (debug != nullptr && dynamic_cast<const DebugCiphertext*>(&c.getImpl()) &&
      dynamic_cast<const MockupContext*>(&debug->getSecondContext()))
    return utils.decryptDecodeComplexMockup(c);
  return res;
}

} // namespace

void SealBootstrapEvaluator::checkInputRange(const CTile& c,
                                             bool complexData) const
{
  // An empty list means the values cannot be seen, so the loop does nothing and the tile is
  // accepted. Returning normally is therefore no proof that a real ciphertext is within range.
  const std::vector<std::complex<double>> values = knownValues(he, *utils, c);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double re = values[i].real();
    // For real data the imaginary part counts as 0, so a stray imaginary value does not cause a
    // refusal.
    const double im = complexData ? values[i].imag() : 0.0;
    // Comparisons with NaN are false: a NaN is refused too.
    if (std::fabs(re) <= INPUT_RANGE && std::fabs(im) <= INPUT_RANGE)
      continue;
    std::ostringstream text;
    // The real part is reported first when both are out of range. A slot holding (0.5, 1.2) is
    // reported as 1.2, imaginary part; one holding (3, 1.2) as 3, real part. A NaN real part fails
    // the same comparison and is reported as real.
    text << "Cannot bootstrap: slot " << i << " holds "
         << (std::fabs(re) <= INPUT_RANGE ? im : re) << " ("
         << (std::fabs(re) <= INPUT_RANGE ? "imaginary" : "real")
         << " part), outside the range [-" << INPUT_RANGE << ", "
         << INPUT_RANGE << "] this bootstrap handles";
    throw std::invalid_argument(text.str());
  }
}

// The base class receives the prepared copy, so config already has its target resolved when the
// body runs. An empty modulus chain makes at(0) throw before the utilities start their costly
// set-up. The utilities get the same q0 that is kept in firstMod, so the reduction and the scaling
// factors agree on the modulus.
SealBootstrapEvaluator::SealBootstrapEvaluator(const HeContext& he,
                                               const BootstrapConfig& cfg)
    : AbstractBootstrapEvaluator(he, prepareConfig(he, cfg)),
      encoder(std::make_unique<Encoder>(he))
{
  numSlots = he.slotCount();
  firstMod = he.getModulusChain()->at(0);
  utils = std::make_unique<SealBootstrapUtils>(he, config, firstMod);
  if (config.verbose > VERBOSITY_NONE)
    utils->printSignature(std::cout);
}

// Defined here because the header only forward-declares the two owned types, and unique_ptr needs
// them complete to delete them. The resets release the utilities before the encoder; the implicit
// order, the reverse of declaration, would be the opposite.
SealBootstrapEvaluator::~SealBootstrapEvaluator()
{
  utils.reset();
  encoder.reset();
}

bool SealBootstrapEvaluator::mayDecrypt() const
{
  return config.verbose > VERBOSITY_NONE && he.hasSecretKey();
}

void SealBootstrapEvaluator::bootstrap(CTile& c,
                                       std::optional<BootstrapConfig> over) const
{
  // The reference stays valid for the whole call because over is a by-value parameter. cfg decides
  // the dispatch and the timer section here, whereas the stages read config.
  const BootstrapConfig& cfg = over.has_value() ? *over : config;
  if (cfg.supportComplexData && !config.supportComplexData)
    throw std::invalid_argument(
        "This bootstrap evaluator was built without supportComplexData");
  // Runs before the timer section opens and before the tile is touched, so a refusal leaves both
  // as they were.
  checkInputRange(c, config.supportComplexData);
  const bool verbose = cfg.verbose > VERBOSITY_NONE;
  if (verbose)
    KestrovaTimer::push("bootstrap");
  // A throwing stage must still close the timer section, or later measurements would nest under a
  // section that never ended. The tile is not restored: after a failure in a later stage it keeps
  // whatever state it had reached.
  try {
    if (cfg.duplicateRealInput)
      bootstrapDuplicateReals(c);
    else if (config.supportComplexData)
      internalBootstrapComplex(c);
    else
      internalBootstrapReal(c);
  } catch (...) {
    if (verbose)
      KestrovaTimer::pop();
    throw;
  }
  if (verbose) {
    c.debugPrint("final ciphertext", VERBOSITY_LOW, std::cout);
    // The section is closed before the summaries are printed, so that they include the finished
    // bootstrap measurement.
    KestrovaTimer::pop();
    KestrovaTimer::printMeasuresSummary(std::cout);
    KestrovaTimer::printMeasuresSummaryFlat(std::cout);
    KestrovaTimer::printMeasureSummary("bootstrap", std::cout, true, 0);
  }
}

void SealBootstrapEvaluator::bootstrapMockup(CTile& c) const
{
  checkInputRange(c, config.supportComplexData);
  std::pair<CTile, CTile> ri = coef2slot(c);
  c = std::move(ri.first);
  mod(c);
  slot2coef(c);
}

// The order matters: the raise starts from a tile reduced to q0, and coefficient-to-slot needs the
// encoding chain index that the raise produces. The tile passed in is changed as well; callers go
// on with the returned pair.
std::pair<CTile, CTile> SealBootstrapEvaluator::raiseToSlots(CTile& c) const
{
  dropChainIndexTo0(c);
  remod(c);
  return coef2slot(c);
}

// Real slot values make the upper half of the coefficients follow from the lower half, so one tile
// carries all the information and the second of the pair is dropped.
void SealBootstrapEvaluator::internalBootstrapReal(CTile& c) const
{
  std::pair<CTile, CTile> ri = raiseToSlots(c);
  c = std::move(ri.first);
  mod(c);
  slot2coef(c);
}

// A ring with n slots has 2n coefficients, and complex data leaves them all independent. They need
// two tiles, which are reduced separately and joined again by slot2coefComplex.
void SealBootstrapEvaluator::internalBootstrapComplex(CTile& c) const
{
  std::pair<CTile, CTile> ri = raiseToSlots(c);
  modComplex(ri.first, ri.second);
  c = std::move(ri.first);
  slot2coefComplex(c, ri.second);
}

void SealBootstrapEvaluator::bootstrapDuplicateReals(CTile&) const
{
  throw std::runtime_error(
      "Bootstrapping of duplicated real input is not supported");
}

// The input is printed and, where allowed, decrypted before the drop, so the output shows the tile
// as the caller gave it. Afterwards only q0 remains as modulus.
void SealBootstrapEvaluator::dropChainIndexTo0(CTile& c) const
{
  if (config.verbose > VERBOSITY_NONE) {
    printSeparator();
    std::cout << "1. Input" << std::endl;
    printSeparator();
    c.debugPrint("c1 pre BS", config.verbose, std::cout);
    printSeparator();
    if (mayDecrypt()) {
      PTile p(he);
      encoder->decrypt(p, c);
      p.debugPrint("p1 pre BS", config.verbose, std::cout);
    }
  }
  c.setChainIndex(0);
}

void SealBootstrapEvaluator::remod(CTile& c) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    printSeparator();
    std::cout << "2. Remod" << std::endl;
    std::cout << "raising chain-index from 0 to " << he.getTopChainIndex()
              << std::endl;
  }
  // Raising the modulus keeps the residues modulo q0 but not the plaintext: a coefficient m comes
  // back as m plus some multiple of q0. Removing that multiple is the task of the mod stage.
  c.getImpl().remod(utils->encodingChainIndex);
  // The second side of a debug ciphertext is overwritten from the first, so both enter the next
  // stage with the raised content.
  if (auto* dbg = dynamic_cast<DebugCiphertext*>(&c.getImpl()))
    dbg->copyFirstToSecond();
  if (mayDecrypt()) {
    PTile p(he);
    encoder->decrypt(p, c);
    p.debugPrint("p2: post remod to " + std::to_string(c.getChainIndex()),
                 VERBOSITY_EXTRA_DETAILED, std::cout);
  }
}

std::pair<CTile, CTile> SealBootstrapEvaluator::coef2slot(CTile& c) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    printSeparator();
    c.debugPrint("pre coef2slot", PrintUtils::lowerVerbosity(config.verbose),
                 std::cout);
    std::cout << "3. Coef2Slot" << std::endl;
  }
  std::pair<CTile, CTile> res = utils->coef2slot(c);
  if (verbose) {
    // With scaleViaMatrices this quotient is q0 * R / 2, the inverse of the scaling folded into
    // the encoding matrix, so the slots print as unscaled coefficients.
    getPrintOptions().factor = utils->baseScale / utils->encodingFactor;
    res.first.debugPrint("post coef2slot",
                         PrintUtils::lowerVerbosity(config.verbose), std::cout);
  }
  return res;
}

void SealBootstrapEvaluator::mod(CTile& c) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    printSeparator();
    std::cout << "4. Mod firstMod=" << firstMod << " = "
              << std::log2(static_cast<double>(firstMod)) << std::endl;
    std::cout << "Mod 1st part" << std::endl;
  }
  // modViaMockSin wins when both debug switches are set. All three branches have to leave the tile
  // ready for slot-to-coefficient.
  if (config.modViaMockSin)
    modByMockSin(c);
  else if (config.modViaMockMod)
    modByMockMod(c);
  else
    utils->modInPlaceForBootstrap(c, static_cast<double>(firstMod), mayDecrypt());
  if (verbose) {
    printSeparator();
    // With scaleViaMatrices this equals q0 / (4 pi), the same value as utils->r2: q0 * R / 2
    // divided by 2 pi R.
    getPrintOptions().factor =
        utils->baseScale / (utils->encodingFactor * 2 * M_PI * utils->R);
    c.debugPrint("post mod", PrintUtils::lowerVerbosity(config.verbose),
                 std::cout);
  }
}

void SealBootstrapEvaluator::modComplex(CTile& r, CTile& i) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    printSeparator();
    std::cout << "4. Mod firstMod=" << firstMod << std::endl;
    std::cout << "Mod 1st part" << std::endl;
  }
  utils->modInPlaceForBootstrap(r, static_cast<double>(firstMod), mayDecrypt());
  // Without complex data the second tile is empty and must not be reduced.
  if (config.supportComplexData) {
    if (verbose)
      std::cout << "Mod 2nd part" << std::endl;
    utils->modInPlaceForBootstrap(i, static_cast<double>(firstMod),
                                  mayDecrypt());
  }
  if (verbose) {
    printSeparator();
    r.debugPrint("post mod", PrintUtils::lowerVerbosity(config.verbose),
                 std::cout);
  }
}

void SealBootstrapEvaluator::slot2coef(CTile& c) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose) {
    printSeparator();
    std::cout << "5. Slot2Coef" << std::endl;
  }
  // Real data has no second half; the empty tile only fills the parameter.
  CTile e(he);
  c = utils->slot2coef(c, e);
  if (verbose)
    c.debugPrint("final", config.verbose, std::cout);
}

void SealBootstrapEvaluator::slot2coefComplex(CTile& r, CTile& i) const
{
  if (config.verbose > VERBOSITY_NONE) {
    printSeparator();
    std::cout << "5. Slot2Coef" << std::endl;
  }
  r = utils->slot2coef(r, i);
  // The decoding chain index of complex data counts a slot-to-coefficient
  // level that the dense decoding matrices do not spend: lower the result to
  // the target the context reports.
  if (r.getChainIndex() > config.targetChainIndex)
    r.setChainIndex(config.targetChainIndex);
}

// Defined in this source file, which suffices because only the two debug reductions below
// instantiate it.
template <typename F>
void SealBootstrapEvaluator::modInClear(CTile& c, F f) const
{
  if (!he.hasSecretKey())
    throw std::runtime_error(
        "modViaMockSin and modViaMockMod decrypt and need the secret key");
  std::vector<std::complex<double>> v = encoder->decryptDecodeComplex(c);
  // Gives the encoder exactly one value per slot; missing entries become 0.
  v.resize(static_cast<size_t>(numSlots));
  for (std::complex<double>& z : v)
    z = std::complex<double>(f(z.real()), z.imag());
  // Encrypting at the decoding chain index puts the result where slot2coef requires its input.
  encoder->encodeEncrypt(c, v, utils->decodingChainIndex);
}

void SealBootstrapEvaluator::modByMockSin(CTile& c) const
{
  const double R = utils->R;
  // x is 2m / (q0 R) for a coefficient m, so the sine argument is 2 pi m / q0 and multiples of q0
  // vanish. For m = q0 / 4, x is 1/144 and the result is 2 sin(pi / 2) = 2.
  modInClear(c, [R](double x) { return 2 * std::sin(M_PI * x * R); });
}

void SealBootstrapEvaluator::modByMockMod(CTile& c) const
{
  const double R = utils->R;
  modInClear(c, [R](double x) {
    // fmod keeps the sign of its argument, so y starts in (-2, 2); the first correction moves it
    // to [0, 2), the second to (-1, 1]. With R = 72, x = 0.02 gives 1.44, then -0.56; x = -0.02
    // gives -1.44, then 0.56.
    double y = std::fmod(R * x, 2.0);
    if (y < 0)
      y += 2.0;
    if (y > 1)
      y -= 2;
    // The factor 2 pi matches the slope of 2 sin(pi y) at 0, so both debug reductions suit the
    // same decoding factor.
    return y * 6.283185307179586;
  });
}

} // namespace kestrova
