/*
 * Picks the primes of a CKKS modulus chain from a requirement, builds the engine context and keys
 * for them, and answers questions about chain indexes and scales. A context is filled either by
 * init, which checks feasibility, generates the primes and hands them to setupKeys, or by
 * loadImpl, which rebuilds the same state from a stream; loadSecretKey can then add the secret
 * key. The prime list has one layout throughout: the first prime, one prime per level of depth,
 * then a special prime that serves the keys and carries no data. Chain index c means data primes 0
 * to c are still present. A null sealContext marks an uninitialised context, and settings such as
 * the scaling mode must be made before it exists.
 */
#include "hebase/seal/SealCkksContext.h"

#include "math/MathUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "rlwe/CKKSEncoder.h"
#include "rlwe/Context.h"
#include "rlwe/Decryptor.h"
#include "rlwe/EncryptionParameters.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/KSwitchKeys.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/Modulus.h"
#include "rlwe/PublicKey.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/SecretKey.h"

namespace kestrova {

namespace {

// In slots, which are half the ring degree: 512 and 16384 slots are ring degrees 1024 and 32768,
// the two ends of the budget table in budgetOf.
constexpr int MIN_SUPPORTED_NUM_SLOTS = 512;
constexpr int MAX_SUPPORTED_NUM_SLOTS = 16384;

// Bit budgets of the homomorphic-encryption security standard (ternary
// secret), by ring degree: 128, 192 and 256 bits.
int budgetOf(int polyDegree, int column)
{
  static const int degrees[] = {1024, 2048, 4096, 8192, 16384, 32768};
  static const int budgets[][3] = {{27, 19, 14},    {54, 37, 29},
                                   {109, 75, 58},   {218, 152, 118},
                                   {438, 305, 237}, {881, 611, 476}};
  for (int i = 0; i < 6; ++i) {
    if (degrees[i] == polyDegree)
      return budgets[i][column];
  }
  // A degree outside the table has budget 0, so a requirement that needs even one bit is refused
  // above security level 0. checkFeasibility words that case separately.
  return 0;
}

// The ring degree of a slot count, or 0 (no budget) when it cannot be one.
int ringDegreeOf(int numSlots)
{
  // The upper limit keeps 2 * numSlots within an int: 2^29 slots give 2^30. Negative and zero
  // counts also end as 0 here and do not reach the engine as a wrapped size.
  return (numSlots > 0 && numSlots <= (1 << 29)) ? 2 * numSlots : 0;
}

// Restores a value when the scope is left by an exception.
template <typename T>
class RestoreOnFailure
{
public:
  // The count of exceptions in flight is taken at construction, so a guard created while another
  // exception is already unwinding does not mistake that one for a failure of its own scope.
  RestoreOnFailure(T& target) : target(target), saved(target),
      uncaught(std::uncaught_exceptions())
  {
  }
  // On a normal exit the counts are equal and the new value stays. A catch block that rethrows
  // still triggers the restore, because the guards in init and loadImpl stand outside the try
  // block and are destroyed by the rethrown exception.
  ~RestoreOnFailure()
  {
    if (std::uncaught_exceptions() > uncaught)
      target = saved;
  }

private:
  T& target;
  T saved;
  int uncaught;
};

} // namespace

// Registers the prototype of "SEAL_CKKS" when the library is loaded.
static const bool sealCkksContextRegistered =
    HeContext::internalRegisterContext(new SealCkksContext());

// The trait supportsCKKSBootstrapping is not set here, and checkFeasibility reads it before it
// accepts a bootstrappable requirement.
SealCkksContext::SealCkksContext()
{
  traits.setBool("supportsExplicitRescale", true);
  traits.setBool("arithmeticRequiresDefaultScale", true);
  traits.setBool("supportsSetScale", true);
  traits.setBool("supportsExplicitChainIndices", true);
  traits.setBool("supportsComplexNumbers", true);
  traits.setBool("supportsScaledEncoding", true);
  traits.setBool("supportsValuesLimitation", true);
  traits.setBool("supportsSecKeySeed", true);
  traits.setBool("supportsHandleTransparentCiphertexts", true);
  traits.setBool("supportsModulusChainReporting", true);
  traits.setBool("supportsScaleReporting", true);
  traits.setBool("supportsGetSize", true);
}

SealCkksContext::~SealCkksContext()
{
  accurateScalesTable.clear();
  signature.clear();
  clearEngineState();
}

// Drops everything that init or loadImpl built, leaving sealContext null so that the context
// counts as uninitialised again. The encoder, evaluator and the other tools were constructed from
// *sealContext, so they are released before it. The security level, default scale and signature
// are not touched; the RestoreOnFailure guards of the callers look after those.
void SealCkksContext::clearEngineState()
{
  encParams.reset();
  encoder.reset();
  decryptor.reset();
  evaluator.reset();
  encryptor.reset();
  galKeys.reset();
  relinKeys.reset();
  secretKey.reset();
  publicKey.reset();
  keyGenerator.reset();
  sealContext.reset();
  seedArray.reset();
  accurateScalesTable.clear();
}

// Gives a blank context: parameters, keys, scaling mode and Hamming weight of this one are not
// carried over.
std::shared_ptr<HeContext> SealCkksContext::clone() const
{
  return std::make_shared<SealCkksContext>();
}

std::string SealCkksContext::getLibraryName() const
{
  return HE_LIBRARY_SEAL;
}

std::string SealCkksContext::getSchemeName() const
{
  return HE_SCHEME_CKKS;
}

std::string SealCkksContext::getSignature() const
{
  return signature;
}

bool SealCkksContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

// ---------------------------------------------------------------------------
// Parameter selection and feasibility

int SealCkksContext::normalizeSecurityLevel(int requested)
{
  // Level 0 stays 0, meaning no security check, and other levels are rounded up to the next
  // standard one: 100 becomes 128 and 129 becomes 192. The rounded value is cast to the engine's
  // enum later, so it must be one of the four.
  if (requested == 0)
    return 0;
  if (requested <= 128)
    return 128;
  if (requested <= 192)
    return 192;
  if (requested <= 256)
    return 256;
  throw std::runtime_error("Security level above 256 not supported");
}

int SealCkksContext::getMaxPolyModulusLength(int securityLevel,
                                             int polyDegree) const
{
  // INT_MAX stands for no limit, so at level 0 the budget comparison of checkFeasibility passes
  // and the remaining rules decide.
  if (securityLevel == 0)
    return INT_MAX;
  if (securityLevel <= 128)
    return budgetOf(polyDegree, 0);
  if (securityLevel <= 192)
    return budgetOf(polyDegree, 1);
  if (securityLevel <= 256)
    return budgetOf(polyDegree, 2);
  throw std::runtime_error("Security level above 256 not supported");
}

// The checks run from cheap arithmetic to the costly search for primes, and the first that fails
// gives the reason. Passing means that the first prime has at most 60 bits, the total fits the
// security budget, a requested bootstrap leaves enough levels, and the engine can really build the
// primes.
bool SealCkksContext::checkFeasibility(const HeConfigRequirement& req,
                                       std::string* reason) const
{
  req.assertComplete();
  const int i = req.integerPartPrecision, f = req.fractionalPartPrecision,
            d = req.multiplicationDepth;
  // In 64 bits: absurd requirements must not overflow into feasibility.
  const long firstBits = static_cast<long>(i) + f;
  if (firstBits > 60)
    return refuse(reason, [&] {
      return "the first prime has the integer and fractional part's " +
             std::to_string(i) + " + " + std::to_string(f) + " = " +
             bitsText(firstBits) + ", more than the 60 bits of the " +
             "largest prime the engine builds";
    });
  // Sum of the sizes genParams asks for: two primes of i + f bits and d of f bits, which is f * (d
  // + 2) + 2i. With f = 40, i = 10 and d = 8 that is 400 + 20 = 420 bits, within the 438 allowed
  // for ring degree 16384 at level 128; d = 9 needs 460 and is refused.
  const long neededBits =
      static_cast<long>(f) * (static_cast<long>(d) + 2) + 2L * i;
  // Becomes 0 for a slot count that cannot be one. Above level 0 the zero budget refuses it here;
  // at level 0 it goes on to describeBuildShortfall, where the engine is asked for a ring of
  // degree 0.
  const int ringDegree = ringDegreeOf(req.numSlots);
  const long budget = getMaxPolyModulusLength(req.securityLevel, ringDegree);
  if (neededBits > budget)
    return refuse(reason, [&] {
      const std::string level =
          "security level " + std::to_string(req.securityLevel);
      if (budget == 0)
        return level + " has no modulus budget for " +
               std::to_string(req.numSlots) + " slots: above security " +
               "level 0 the slot count must be a power of two from " +
               std::to_string(MIN_SUPPORTED_NUM_SLOTS) + " to " +
               std::to_string(MAX_SUPPORTED_NUM_SLOTS);
      return "the " + std::to_string(static_cast<long>(d) + 2) +
             " primes need " + std::to_string(f) + " x (" +
             std::to_string(d) + " + 2) + 2 x " + std::to_string(i) + " = " +
             bitsText(neededBits) + ", more than the modulus budget of " +
             bitsText(budget) + " that " + level + " allows at " +
             std::to_string(req.numSlots) + " slots (ring degree " +
             std::to_string(ringDegree) + ")";
    });
  if (req.bootstrappable) {
    if (!traits.supportsCKKSBootstrapping())
      return refuse(reason, [] {
        return std::string("SEAL_CKKS does not declare bootstrapping (its "
                           "trait supportsCKKSBootstrapping is off): its "
                           "bootstrap is one for test contexts");
      });
    BootstrapConfig config = req.bootstrapConfig.has_value()
                                 ? *req.bootstrapConfig
                                 : BootstrapConfig();
    // A target of -1 means unset and is taken as 1, so at least one level must remain after the
    // bootstrap.
    int target = config.targetChainIndex == -1 ? 1 : config.targetChainIndex;
    if (config.range != DEFAULT_RANGE)
      return refuse(reason, [] {
        return std::string(
            "SEAL_CKKS bootstraps only values of the default range");
      });
    int cost = SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
    // The bootstrap uses up cost levels counted from the top. With depth 12 and a cost of 10,
    // chain index 2 is left, which satisfies a target of 1 or 2 but not 3.
    if (d - cost < target)
      return refuse(reason, [&] {
        return "bootstrapping at " + std::to_string(req.numSlots) +
               " slots takes " + std::to_string(cost) +
               " chain indexes, so that depth " + std::to_string(d) +
               " leaves " + std::to_string(d - cost) +
               ", below the target chain index " + std::to_string(target);
      });
  }
  // Last: it asks the engine for the primes.
  const std::string shortfall = describeBuildShortfall(req);
  if (!shortfall.empty())
    return refuse(reason, [&] { return shortfall; });
  return true;
}

// Returns an empty string where the chain can be built, otherwise the reason. It depends on
// useAccurateScaling, so the same requirement can be feasible in accurate mode and refused in
// nominal mode, and the mode has to be chosen before feasibility is asked.
std::string SealCkksContext::describeBuildShortfall(
    const HeConfigRequirement& req) const
{
  // The scale at chain index 0 is below 2^f where it is the accurate one
  // (a mean of primes below 2^f), and 2^f itself at depth 0 or without
  // accurate scaling; the engine encodes only at a scale of fewer bits
  // than the modulus, the first prime of i + f bits.
  const bool belowNominal = req.multiplicationDepth >= 1 && useAccurateScaling;
  // With f = 40 and i = 1 the first prime has 41 bits. A scale just below 2^40 has 40 bits and
  // fits, while 2^40 itself is a 41-bit number and does not, hence the second integer bit in that
  // case.
  const int minInteger = belowNominal ? 1 : 2;
  if (req.integerPartPrecision < minInteger)
    return "an integer part of " + bitsText(req.integerPartPrecision) +
           " leaves the values no room at chain index 0, where the " +
           "first prime has " +
           std::to_string(static_cast<long>(req.integerPartPrecision) +
                          req.fractionalPartPrecision) +
           " bits and the scale " +
           (belowNominal ? "is just below 2^" : "is 2^") +
           std::to_string(req.fractionalPartPrecision) + ": at least " +
           bitsText(minInteger) + " needed" +
           (belowNominal ? ""
                         : std::string(req.multiplicationDepth >= 1
                                           ? " without accurate scaling"
                                           : " at depth 0"));
  // The primes init asks the engine for; the engine refuses a ring degree
  // it has no ring for, more than 64 primes, and prime sizes that have too
  // few primes congruent to 1 modulo twice the ring degree.
  rlwe::EncryptionParameters parms;
  // The primes are generated here just to see whether the engine manages it. Its exception is
  // turned into a reason, so a feasibility question gets an answer where init would have thrown.
  try {
    parms = genParams(ringDegreeOf(req.numSlots), req.fractionalPartPrecision,
                      req.multiplicationDepth, req.integerPartPrecision);
  } catch (const std::exception& e) {
    return "the engine cannot choose the primes for ring degree " +
           std::to_string(2L * req.numSlots) + " (" +
           std::to_string(static_cast<long>(req.multiplicationDepth) + 2) +
           " primes: two of " +
           std::to_string(static_cast<long>(req.integerPartPrecision) +
                          req.fractionalPartPrecision) +
           " bits, the others of " +
           std::to_string(req.fractionalPartPrecision) + "): " + e.what();
  }
  // With two or more integer bits the first prime is longer than the scale by a full bit anyway.
  // With one bit the outcome depends on the actual primes, so the scale is computed from them and
  // compared.
  if (req.integerPartPrecision == 1) {
    // The accurate scale at chain index 0 of those primes, just below 2^f,
    // must have fewer bits than the first prime.
    std::vector<uint64_t> data;
    for (const rlwe::Modulus& m : parms.coeff_modulus())
      data.push_back(m.value());
    // Removes the special prime. accurateScalesOf expects data primes, and one extra entry would
    // shift the weights and change every scale.
    data.pop_back();
    const double s0 = accurateScalesOf(
        data, std::ldexp(1.0, req.fractionalPartPrecision))[0];
    const int firstBits = parms.coeff_modulus()[0].bit_count();
    if (!rlwe::CKKSEncoder::scale_fits(s0, firstBits))
      return "an integer part of 1 bit leaves the values no room at chain " +
             std::string("index 0, where the scale of these primes (") +
             std::to_string(s0) + ") is not below 2^" +
             std::to_string(firstBits - 1) + ": at least 2 bits needed";
  }
  return "";
}

// Returns -1 where not even depth 0 fits the budget. The division gives the largest depth by bit
// count alone; largestFeasibleMulDepth then applies the other rules from that depth.
int SealCkksContext::getBestFeasibleMulDepth(
    const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  // The budget's answer, if the other rules hold there (the 60-bit limit,
  // the integer part, primes the engine has), else the largest depth below
  // it that they hold at.
  if (req.securityLevel == 0)
    return largestFeasibleMulDepth(req, 30);
  // Guards the division below (a crash otherwise).
  if (req.fractionalPartPrecision <= 0)
    throw std::invalid_argument(
        "fractionalPartPrecision must be positive, but is " +
        std::to_string(req.fractionalPartPrecision));
  // In 64 bits: the requirement's fields are not validated here.
  long budget =
      getMaxPolyModulusLength(req.securityLevel, ringDegreeOf(req.numSlots));
  // Solves f * (d + 2) + 2i <= budget for d. With a budget of 438, i = 10 and f = 40, 418 / 40 is
  // 10 and d is 8. A budget of 0 makes the quotient zero or negative, so d falls below 0 and the
  // answer is -1.
  long d = (budget - 2L * req.integerPartPrecision) /
               req.fractionalPartPrecision -
           2;
  return d < 0 ? -1
               : largestFeasibleMulDepth(
                     req, static_cast<int>(std::min<long>(d, INT_MAX)));
}

// Counterpart of getBestFeasibleMulDepth, with the depth given and the fraction sought. Unset
// fields, marked by -1, are rejected first, and the context must not be initialised yet.
int SealCkksContext::getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const
{
  validateNotInit();
  always_assert(req.numSlots != -1);
  always_assert(req.multiplicationDepth != -1);
  always_assert(req.integerPartPrecision != -1);
  // Guards the division below (a crash otherwise).
  if (req.multiplicationDepth < 0)
    throw std::invalid_argument(
        "multiplicationDepth must not be negative, but is " +
        std::to_string(req.multiplicationDepth));
  long budget =
      getMaxPolyModulusLength(req.securityLevel, ringDegreeOf(req.numSlots));
  // The same inequality solved for f. With a budget of 438, i = 10 and depth 8, 418 / 10 gives 41
  // bits: they need 430 bits in all, and 42 would need 440.
  long f = (budget - 2L * req.integerPartPrecision) /
           (static_cast<long>(req.multiplicationDepth) + 2);
  // Keeps the first prime, of i + f bits, within the engine's 60. At security level 0, where the
  // budget is INT_MAX, this limit usually decides: i = 10 allows at most 50 fractional bits.
  long cap = 60L - req.integerPartPrecision;
  // In 64 bits: the requirement's fields are not validated here.
  // The budget's answer, if the other rules hold there (the integer part,
  // primes the engine has), else the largest fraction below it that they
  // hold at.
  return largestFeasibleFractionalPartPrecision(
      req,
      static_cast<int>(std::clamp<long>(std::min(f, cap), INT_MIN, INT_MAX)));
}

int SealCkksContext::getMinSupportedNumSlots() const
{
  return MIN_SUPPORTED_NUM_SLOTS;
}

int SealCkksContext::getMaxSupportedNumSlots() const
{
  return MAX_SUPPORTED_NUM_SLOTS;
}

// Builds the one prime layout the class relies on: index 0 has extBits + midBits bits, the next
// numMid have midBits, and the last, the special prime, has extBits + midBits again. Feasibility
// checks and init both come through here, so what was judged feasible is what gets built. Throws
// std::invalid_argument for a negative degree or an impossible depth, besides whatever the engine
// refuses.
rlwe::EncryptionParameters SealCkksContext::genParams(int polyDegree,
                                                      int midBits,
                                                      int numMid,
                                                      int extBits)
{
  rlwe::EncryptionParameters parms(rlwe::scheme_type::ckks);
  if (polyDegree < 0)
    throw std::invalid_argument("poly_modulus_degree is invalid");
  parms.set_poly_modulus_degree(static_cast<size_t>(polyDegree));
  // Refused before the list of sizes is made: a depth from outside may be
  // huge.
  if (numMid < 0 ||
      static_cast<size_t>(numMid) + 2 > rlwe::CoeffModulus::MaxCount)
    throw std::invalid_argument("bit_sizes is invalid");
  std::vector<int> bitSizes;
  // The first prime is the one left at chain index 0, where a value of scale 2^midBits still needs
  // extBits of room for its integer part.
  bitSizes.push_back(extBits + midBits);
  for (int i = 0; i < numMid; ++i)
    bitSizes.push_back(midBits);
  // The engine treats the last prime of the list as the special one for key switching. It is made
  // as large as the first, so that no data prime is larger than it.
  bitSizes.push_back(extBits + midBits);
  parms.set_coeff_modulus(
      rlwe::CoeffModulus::Create(static_cast<size_t>(polyDegree), bitSizes));
  return parms;
}

std::vector<int> SealCkksContext::genParamsBitCounts(int polyDegree,
                                                     int midBits,
                                                     int numMid,
                                                     int extBits)
{
  rlwe::EncryptionParameters parms =
      genParams(polyDegree, midBits, numMid, extBits);
  std::vector<int> res;
  for (const rlwe::Modulus& q : parms.coeff_modulus())
    res.push_back(q.bit_count());
  return res;
}

// Suggests where a bootstrap should land for a requirement that asks for one without configuring
// it. The landing index is the depth less the levels the bootstrap uses, and the bootstrap may
// start from chain index 0.
BootstrapConfig SealCkksContext::getBootstrapChainIndexes(
    const HeConfigRequirement& req) const
{
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value());
  always_assert(isConfigRequirementFeasible(req));
  BootstrapConfig config;
  config.targetChainIndex =
      req.multiplicationDepth -
      SealBootstrapUtils::getExpectedBSCost(config, req.numSlots);
  config.minChainIndexForBootstrapping = 0;
  return config;
}

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return 0;
}

// A configured target wins. With -1 the bootstrap keeps every level it does not use itself: the
// top chain index equals the depth, so this is the same subtraction as in
// getBootstrapChainIndexes.
int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const BootstrapConfig& config = getBootstrapConfig();
  if (config.targetChainIndex != -1)
    return config.targetChainIndex;
  return getTopChainIndex() -
         SealBootstrapUtils::getExpectedBSCost(config, slotCount());
}

// ---------------------------------------------------------------------------
// Initialisation and keys

SealCkksContext::Seed SealCkksContext::getRandomSeed()
{
  Seed seed;
  rlwe::randomBytes(reinterpret_cast<uint8_t*>(seed.data()),
                    sizeof(uint64_t) * seed.size());
  return seed;
}

// Derives the secret key from the parameters, the seed and the weight, which is why saving the
// seed is enough to recreate a key later. It uses a temporary engine context, so it can run before
// sealContext exists; setupKeys and loadSecretKey both depend on it giving the same key for the
// same input.
std::shared_ptr<rlwe::SecretKey> SealCkksContext::createSecretKey(
    const rlwe::EncryptionParameters& parms,
    rlwe::sec_level_type level,
    const Seed& seed,
    int hammingWeight)
{
  if (hammingWeight < 0)
    throw std::invalid_argument("The secret key's Hamming weight must not be negative");
  rlwe::Context context(parms, true, level);
  rlwe::prng_seed_type engineSeed;
  std::copy(seed.begin(), seed.end(), engineSeed.begin());
  rlwe::KeyGenerator keyGen(context, engineSeed,
                            static_cast<size_t>(hammingWeight));
  return std::make_shared<rlwe::SecretKey>(keyGen.secret_key());
}

// Weight 0 asks for no sparse key. Whether a positive weight is acceptable depends on the security
// level and the ring degree, so init checks that part once both are known.
void SealCkksContext::setSecretKeyHammingWeight(int h)
{
  validateNotInit();
  if (h < 0)
    throw std::invalid_argument(
        "The secret key's Hamming weight must not be negative, but is " +
        std::to_string(h));
  secretKeyHammingWeight = h;
}

// Rotation and conjugation keys share one Galois key object. setupKeys, saveImpl and loadImpl all
// ask this function, so that a stream contains that object exactly when the reader expects it.
bool SealCkksContext::keepsGaloisKeys(const PublicFunctions& pf)
{
  return pf.rotate() != NO_ROTATIONS ||
         pf.conjugate() != CONJUGATION_SUPPORT_FALSE;
}

// The order matters: feasibility before any state changes, the base class before
// getHeConfigRequirement is read, the nominal scale before setupKeys derives the accurate scales
// from it, and the bootstrap last because it needs the finished context.
void SealCkksContext::init(const HeConfigRequirement& req)
{
  // A failure anywhere below leaves the context uninitialised: the guard
  // resets the base part, the catch below drops every engine object.
  InitGuard guard(*this);
  // A second init of an initialised context fails in HeContext::init and
  // must leave that context's keys alone.
  bool wasInitialized = isInitialized() || sealContext != nullptr;
  // These three fields survive clearEngineState, and a caller may have set the signature
  // beforehand, so they get their earlier values back if anything below throws.
  RestoreOnFailure<std::string> keepSignature(signature);
  RestoreOnFailure<int> keepLevel(securityLevel);
  RestoreOnFailure<double> keepScale(defaultScale);
  try {
    validateFeasible(req);
    securityLevel = normalizeSecurityLevel(req.securityLevel);
    if (secretKeyHammingWeight > 0) {
      // Checked before any key is made.
      if (securityLevel != 0)
        throw std::invalid_argument(
            "A sparse secret key is allowed only at security level 0");
      if (static_cast<long>(secretKeyHammingWeight) >
          2L * static_cast<long>(req.numSlots))
        throw std::invalid_argument(
            "The secret key's Hamming weight " +
            std::to_string(secretKeyHammingWeight) +
            " exceeds the ring degree " + std::to_string(2L * req.numSlots));
    }
    HeContext::init(req);
    // This is the nominal scale 2^f. In accurate mode initAccurateScalesTable later replaces it
    // with the accurate scale of the top chain index.
    setDefaultScale(
        static_cast<double>(MathUtils::integerPow2(req.fractionalPartPrecision)));
    rlwe::EncryptionParameters parms =
        genParams(ringDegreeOf(req.numSlots), req.fractionalPartPrecision,
                  req.multiplicationDepth, req.integerPartPrecision);
    setupKeys(parms, getHeConfigRequirement().publicFunctions);
    initBootstrap();
  } catch (...) {
    // Without this test, calling init twice by mistake would wipe the keys of a working context
    // while reporting the error.
    if (!wasInitialized)
      clearEngineState();
    throw;
  }
}

// Creates the secret key first and derives every other key from it. Optional keys are made just
// for the functions that were requested, and their pointers otherwise stay null, which the getters
// report as an error. Expects securityLevel and the nominal default scale to be set already.
void SealCkksContext::setupKeys(const rlwe::EncryptionParameters& parms,
                                const PublicFunctions& pf)
{
  rlwe::sec_level_type level =
      static_cast<rlwe::sec_level_type>(securityLevel);
  // The seed is kept for as long as the key, so that saveSecretKey can write these few words in
  // place of the whole key.
  seedArray = getRandomSeed();
  secretKey = createSecretKey(parms, level, *seedArray, secretKeyHammingWeight);
  sealContext = std::make_shared<const rlwe::Context>(parms, true, level);
  // Given the existing secret key, not a fresh one: the public, relinearization and Galois keys
  // below must match the key that the decryptor holds.
  keyGenerator = std::make_shared<rlwe::KeyGenerator>(*sealContext, *secretKey);
  if (pf.encrypt()) {
    publicKey = std::make_shared<rlwe::PublicKey>();
    keyGenerator->create_public_key(*publicKey);
  }
  if (pf.relinearize()) {
    relinKeys = std::make_shared<rlwe::RelinKeys>();
    keyGenerator->create_relin_keys(*relinKeys);
  }
  if (keepsGaloisKeys(pf)) {
    size_t n = parms.poly_modulus_degree();
    galKeys = std::make_shared<rlwe::GaloisKeys>();
    if (pf.rotate() == DEFAULT_ROTATIONS &&
        pf.conjugate() != CONJUGATION_SUPPORT_FALSE) {
      keyGenerator->create_galois_keys(rlwe::GaloisTool::get_elts_all(n),
                                       *galKeys);
    } else {
      // Reached for custom rotations, for conjugation alone, and for default rotations without
      // conjugation. Steps are collected first and translated into Galois elements together.
      std::vector<int> steps = pf.rotationSteps();
      // Step 0 is the engine's notation for conjugation, not for a rotation by nothing.
      if (pf.conjugate() != CONJUGATION_SUPPORT_FALSE)
        steps.push_back(0);
      if (pf.rotate() == DEFAULT_ROTATIONS) {
        // Powers of two in both directions, from which other amounts can be composed. For n = 8,
        // with 4 slots, the steps are 1, -1, 2 and -2.
        for (size_t k = 1; k < n / 2; k *= 2) {
          steps.push_back(static_cast<int>(k));
          steps.push_back(-static_cast<int>(k));
        }
      }
      std::vector<uint32_t> elts =
          rlwe::GaloisTool::get_elts_from_steps(steps, n);
      // The same element may come from two steps (k and k - N/2).
      std::vector<uint32_t> unique;
      // In the n = 8 case, 2 and -2 are the same rotation of 4 slots and give one element, which
      // is kept once. The order of first appearance is preserved.
      for (uint32_t e : elts) {
        if (std::find(unique.begin(), unique.end(), e) == unique.end())
          unique.push_back(e);
      }
      keyGenerator->create_galois_keys(unique, *galKeys);
    }
  }
  if (pf.encrypt())
    encryptor = std::make_shared<rlwe::Encryptor>(*sealContext, *publicKey);
  evaluator = std::make_shared<rlwe::Evaluator>(*sealContext);
  decryptor = std::make_shared<rlwe::Decryptor>(*sealContext, *secretKey);
  encoder = std::make_shared<rlwe::CKKSEncoder>(*sealContext);
  encParams = std::make_shared<rlwe::EncryptionParameters>(parms);
  // Has to follow the creation of sealContext, because the table is computed from the modulus
  // chain read out of it.
  if (useAccurateScaling)
    initAccurateScalesTable();
  std::string newSignature = computeSignature();
  // An empty signature means nobody announced one, so the computed one is taken. Otherwise
  // initAndSaveOrLoad wrote what it expects, and primes of other sizes than requested make init
  // fail here.
  if (signature.empty()) {
    signature = newSignature;
  } else if (signature != newSignature) {
    std::cout << "old signature = " << signature << std::endl;
    std::cout << "new signature = " << newSignature << std::endl;
    throw std::runtime_error("inconsistent signatures");
  }
}

// Describes the parameters by the bit counts of the real primes, not by the requirement. Primes of
// 50, 40 (eight times) and 50 bits at ring degree 16384 and a nonzero level give
// context_SEAL_KEY_DEG16384_MID40_EXT10_D8_SEC. The -2 leaves out the first and the special prime.
std::string SealCkksContext::computeSignature() const
{
  const std::vector<rlwe::Modulus>& primes = encParams->coeff_modulus();
  int first = primes.at(0).bit_count();
  int second = primes.at(1).bit_count();
  std::ostringstream s;
  s << "context_SEAL_KEY_DEG" << encParams->poly_modulus_degree() << "_MID"
    << second << "_EXT" << (first - second) << "_D" << (primes.size() - 2)
    << (securityLevel != 0 ? "_SEC" : "_INSEC");
  return s.str();
}

// Announces the signature that the requirement should lead to and then runs init, where setupKeys
// compares it with the one computed from the built primes. The text format must stay identical to
// that of computeSignature, or every such call would throw. If init fails, the earlier signature
// returns.
void SealCkksContext::initAndSaveOrLoad(const HeConfigRequirement& req)
{
  RestoreOnFailure<std::string> keepSignature(signature);
  std::ostringstream s;
  s << "context_SEAL_KEY_DEG" << (2L * req.numSlots) << "_MID"
    << req.fractionalPartPrecision << "_EXT" << req.integerPartPrecision
    << "_D" << req.multiplicationDepth
    << (req.securityLevel <= 0 ? "_INSEC" : "_SEC");
  signature = s.str();
  init(req);
}

// The ciphertext keeps a reference to this context, so the context must outlive it.
std::shared_ptr<AbstractCiphertext> SealCkksContext::createAbstractCipher()
    const
{
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> SealCkksContext::createAbstractPlain() const
{
  return std::make_shared<SealCkksPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> SealCkksContext::getEncoder() const
{
  return std::make_shared<SealCkksEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
SealCkksContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  return std::make_shared<SealBootstrapEvaluator>(*this, config);
}

bool SealCkksContext::hasSecretKey() const
{
  return secretKey != nullptr;
}

int SealCkksContext::slotCount() const
{
  validateSealContext();
  return static_cast<int>(encoder->slot_count());
}

int SealCkksContext::getSecurityLevel() const
{
  return securityLevel;
}

const rlwe::Encryptor& SealCkksContext::getEncryptor() const
{
  if (!encryptor)
    throw std::runtime_error(
        "This SealCkksContext doesn't have an encryptor");
  return *encryptor;
}

const rlwe::RelinKeys& SealCkksContext::getRelinKeys() const
{
  if (!relinKeys)
    throw std::runtime_error(
        "This SealCkksContext doesn't have reliniarization keys");
  return *relinKeys;
}

const rlwe::GaloisKeys& SealCkksContext::getGalKeys() const
{
  if (!galKeys)
    throw std::runtime_error("This SealCkksContext doesn't have galois keys");
  return *galKeys;
}

// Empty where the context has no Galois keys, unlike getGalKeys, which throws; callers can use it
// to ask which keys exist.
std::vector<uint32_t> SealCkksContext::getGaloisElements() const
{
  if (!galKeys)
    return {};
  return galKeys->galois_elements();
}

uint32_t SealCkksContext::getGaloisEltFromStep(int step) const
{
  validateSealContext();
  return rlwe::GaloisTool::get_elt_from_step(
      step, sealContext->poly_modulus_degree());
}

void SealCkksContext::validateSealContext() const
{
  if (!sealContext)
    throw std::runtime_error("This context has not been initialized");
}

const rlwe::Context& SealCkksContext::getSealContext() const
{
  validateSealContext();
  return *sealContext;
}

const rlwe::Evaluator& SealCkksContext::getEvaluator() const
{
  validateSealContext();
  return *evaluator;
}

// A context restored by loadImpl has no decryptor until loadSecretKey succeeds, so this can throw
// on a context that is otherwise ready to compute.
const rlwe::Decryptor& SealCkksContext::getDecryptor() const
{
  if (!decryptor)
    throw std::runtime_error("This context has no secret key");
  return *decryptor;
}

const rlwe::CKKSEncoder& SealCkksContext::getCkksEncoder() const
{
  validateSealContext();
  return *encoder;
}

const rlwe::EncryptionParameters& SealCkksContext::getEncryptionParameters()
    const
{
  validateSealContext();
  return *encParams;
}

// ---------------------------------------------------------------------------
// Modulus chain, scales and limits

int SealCkksContext::getTopChainIndex() const
{
  validateSealContext();
  return static_cast<int>(sealContext->first_context_data()->chain_index());
}

// Starts at the last level, chain index 0, and climbs one level for each step, since the engine
// links its levels from the top downwards and numbers them from the bottom.
SealCkksContext::ParmsId SealCkksContext::getParmsId(int chainIndex) const
{
  validateSealContext();
  std::shared_ptr<const rlwe::ContextData> last =
      sealContext->last_context_data();
  const rlwe::ContextData* cd = last.get();
  for (int i = 0; i < chainIndex; ++i) {
    cd = cd->prev_context_data();
    // The key level is not a data level.
    if (cd == nullptr || cd->prev_context_data() == nullptr)
      throw std::invalid_argument("illegal chain index count");
  }
  return cd->parms_id();
}

// The inverse of getParmsId. The key level is known to the engine context too, so it has to be
// excluded explicitly; keys would otherwise appear to have a chain index one above the top.
int SealCkksContext::getChainIndexOfParmsId(const ParmsId& parmsId) const
{
  validateSealContext();
  std::shared_ptr<const rlwe::ContextData> cd =
      sealContext->get_context_data(parmsId);
  if (!cd || parmsId == sealContext->key_parms_id())
    throw std::invalid_argument(
        "the object has no chain index: it is empty or belongs to another "
        "context");
  return static_cast<int>(cd->chain_index());
}

// Returns the data primes in order, so entry c is the prime that a rescale from chain index c
// divides by. The special prime at the end is left out. The vector is a fresh copy that the caller
// may change.
std::shared_ptr<std::vector<uint64_t>> SealCkksContext::getModulusChain() const
{
  if (!sealContext)
    throw std::runtime_error("Context not set");
  const std::vector<rlwe::Modulus>& primes =
      sealContext->key_context_data()->coeff_modulus();
  auto res = std::make_shared<std::vector<uint64_t>>();
  for (size_t i = 0; i + 1 < primes.size(); ++i)
    res->push_back(primes[i].value());
  return res;
}

int SealCkksContext::getBitCountAtChainIndex(int chainIndex) const
{
  validateSealContext();
  return encParams->coeff_modulus().at(static_cast<size_t>(chainIndex))
      .bit_count();
}

// Size of the modulus still present at a chain index. With a 50-bit first prime and 40-bit middle
// primes, chain index 2 has 50 + 40 + 40 = 130 bits.
int SealCkksContext::getTotalBitCountAtChainIndex(int chainIndex) const
{
  int total = 0;
  for (int i = 0; i <= chainIndex; ++i)
    total += getBitCountAtChainIndex(i);
  return total;
}

// Collects what HeUtils needs to judge whether a scale fits at a chain index: the moduli present
// there, the scale, and the magnitude the context declares for its values.
HeUtils::EncodingPlace SealCkksContext::placeAt(int chainIndex,
                                                double scale) const
{
  validateSealContext();
  const std::vector<rlwe::Modulus>& primes = encParams->coeff_modulus();
  // The data primes (the special prime last is not one) and the scale of
  // every chain index: the places the declared magnitude is the least of.
  const int top = getTopChainIndex();
  std::vector<uint64_t> moduli;
  std::vector<double> scales;
  for (int i = 0; i <= top; ++i) {
    moduli.push_back(primes.at(static_cast<size_t>(i)).value());
    scales.push_back(getEncodingScale(i));
  }
  HeUtils::EncodingPlace place{
      {}, scale, chainIndex, getHeConfigRequirement().integerPartPrecision,
      slotCount(), HeUtils::declaredMagnitude(moduli, scales, slotCount())};
  // Cut down after declaredMagnitude has seen the whole chain, because the magnitude belongs to
  // the context while the moduli belong to one chain index. The clamp leaves an empty list for a
  // negative index and the full one for an index above the top.
  moduli.resize(static_cast<size_t>(std::clamp(chainIndex + 1, 0, top + 1)));
  place.moduli = std::move(moduli);
  return place;
}

// The scale at which operands of a chain index are meant to stand. In nominal mode it is the same
// for every index, so chainIndex is then neither used nor checked.
double SealCkksContext::getEncodingScale(int chainIndex) const
{
  return getUseAccurateScaling() ? getAccurateScale(chainIndex)
                                 : getDefaultScale();
}

// What a rescale divides the scale by, which is not always the prime itself. In nominal mode a
// 40-bit prime counts as 2^40, so scales stay powers of two and the small difference goes into the
// values.
uint64_t SealCkksContext::getRescaleDivisor(int chainIndex) const
{
  validateSealContext();
  const rlwe::Modulus& q =
      encParams->coeff_modulus().at(static_cast<size_t>(chainIndex));
  return getUseAccurateScaling() ? q.value() : uint64_t(1) << q.bit_count();
}

// The scale a product must have at chainIndex for its rescale to land on the encoding scale one
// index lower. In accurate mode it equals the square of the scale at chainIndex, up to rounding;
// in nominal mode with f = 40 and 40-bit primes it is 2^40 * 2^40 = 2^80. chainIndex must be at
// least 1, as the level below is looked up.
double SealCkksContext::getLandingSquare(int chainIndex) const
{
  // In long double: the product rounds once, to the double nearest it.
  return static_cast<double>(
      static_cast<long double>(getEncodingScale(chainIndex - 1)) *
      static_cast<long double>(getRescaleDivisor(chainIndex)));
}

// Refused once the engine context exists, because the mode has by then shaped the default scale
// and the table of scales.
void SealCkksContext::setUseAccurateScaling(bool on)
{
  if (sealContext)
    throw std::runtime_error("This context is already initialized");
  useAccurateScaling = on;
}

// The nominal scale goes in and the scale of the top chain index comes out as the new default, so
// the table is computed before setDefaultScale overwrites its input. It must run once per
// initialisation, which the assertion on the empty table enforces.
void SealCkksContext::initAccurateScalesTable()
{
  always_assert(getUseAccurateScaling() && accurateScalesTable.empty());
  std::vector<double> table =
      accurateScalesOf(*getModulusChain(), getDefaultScale());
  setDefaultScale(table.back());
  accurateScalesTable = table;
}

// Takes the data primes without the special one and returns one scale per chain index. The first
// prime q_0 does not influence the result, since no rescale divides by it. For t = 1 both scales
// equal q_1. For t = 2, s_0 = q_1^(1/3) * q_2^(2/3), s_1 = q_1^(2/3) * q_2^(1/3), and s_2 =
// sqrt(s_1 * q_2) is s_0 again.
std::vector<double> SealCkksContext::accurateScalesOf(
    const std::vector<uint64_t>& q,
    double nominal)
{
  always_assert(!q.empty());
  const int t = static_cast<int>(q.size()) - 1;
  std::vector<double> table(static_cast<size_t>(t) + 1);
  if (t == 0) {
    // With a single data prime nothing is ever rescaled, so any scale is
    // accurate; the product below would be empty (1.0), and encoding at scale
    // 1 would round every value to an integer. Keep the nominal scale
    // 2^fractionalPartPrecision that init has set instead.
    table[0] = nominal;
  } else {
    // The scales s_c satisfy s_(c-1) = s_c^2 / q_c, so that a product at chain
    // index c rescaled by q_c lands on s_(c-1), and s_0 = s_t. Solved, s_0 is
    // the geometric mean of q_1 ... q_t weighted by 2^(n-1) / (2^t - 1). The
    // table is built upwards from it, s_c = sqrt(s_(c-1) q_c), which halves
    // the relative error of each entry at every step; built downwards, each
    // step would double it, and past a depth of about 50 the rounding error
    // of s_0 would swamp the lowest scales. Extended precision keeps every
    // entry within an ulp of the exact schedule.
    long double logS = 0;
    // The weights 1, 2, 4 up to 2^(t-1) add up to 2^t - 1, so dividing by it makes them sum to 1.
    // The mean is taken over logarithms because the product of the primes could exceed the range
    // of the type.
    long double denominator = std::ldexp(1.0L, t) - 1.0L;
    for (int n = 1; n <= t; ++n)
      logS += std::ldexp(1.0L, n - 1) / denominator *
              std::log(static_cast<long double>(q[n]));
    long double s = std::exp(logS);
    table[0] = static_cast<double>(s);
    for (int c = 1; c <= t; ++c) {
      // Continues from the extended-precision s, not from the rounded table entry, so the rounding
      // to double does not travel up the table.
      s = std::sqrt(s * static_cast<long double>(q[c]));
      table[c] = static_cast<double>(s);
    }
  }
  return table;
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  if (!sealContext)
    throw std::runtime_error("This context has not been initialized");
  if (!useAccurateScaling)
    throw std::runtime_error("Accurate scaling is not enabled");
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
  always_assert(accurateScalesTable.size() == static_cast<size_t>(getTopChainIndex() + 1));
  return accurateScalesTable[chainIndex];
}

namespace {

// Whether scale equals a up to a few roundings of a double: the engine's
// product and division by the prime round, and the table's entries are each
// rounded to a double, so a rescaled product lands within a few ulps of the
// next entry, never exactly on it.
bool nearlyEqualScales(double scale, double a)
{
  // The tolerance is 2^-48 of the larger scale, and absolute below 1. For a scale of 2^40 that is
  // 2^-8, or 16 steps between neighbouring doubles there, which is far less than the gap between
  // the scales of differently sized primes.
  double m = std::max(std::fabs(a), std::fabs(scale));
  double eps = std::ldexp(1.0, -48);
  double t = m < 1 ? eps : eps * m;
  return std::fabs(scale - a) < t;
}

} // namespace

// Throws in nominal mode, where no accurate scale exists; isEncodingScale answers the
// corresponding question in both modes.
bool SealCkksContext::isAccurateScale(double scale, int chainIndex) const
{
  return nearlyEqualScales(scale, getAccurateScale(chainIndex));
}

bool SealCkksContext::isEncodingScale(double scale, int chainIndex) const
{
  return nearlyEqualScales(scale, getEncodingScale(chainIndex));
}

std::vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  // Rounded, because an accurate scale lies slightly below a power of two and its logarithm
  // slightly below a whole number.
  int d = static_cast<int>(std::lround(std::log2(getDefaultScale())));
  int b = static_cast<int>(
      std::lround(std::log2(static_cast<double>((*getModulusChain())[0]))));
  // Entry c is 2^(b - d - 2 + c d) - 1.
  return HeUtils::maxAllowedValues(b - d - 2, d, getTopChainIndex());
}

std::map<std::string, long> SealCkksContext::getEstimatedMeasures() const
{
  return HeUtils::readMeasuresFile("seal.json",
                                   "SEAL measures file not found at: ");
}

// ---------------------------------------------------------------------------
// Printing

void SealCkksContext::print(std::ostream& out) const
{
  if (!sealContext) {
    out << "Context not set";
    return;
  }
  const std::vector<rlwe::Modulus>& primes = encParams->coeff_modulus();
  // The total includes the special prime, so it is the figure that the security budget limits and
  // not the size of a ciphertext's modulus.
  int total = 0;
  std::string parts;
  for (size_t i = 0; i < primes.size(); ++i) {
    total += primes[i].bit_count();
    if (i > 0)
      parts += " + ";
    parts += std::to_string(primes[i].bit_count());
  }
  out << "CKKS" << std::endl;
  out << "\tpoly_modulus_degree: " << encParams->poly_modulus_degree()
      << std::endl;
  out << "\tcoeff_modulus size: " << total << " (" << parts << ") bits"
      << std::endl;
  out << "\tslot count: " << slotCount() << std::endl;
}

void SealCkksContext::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!isInitialized() || !sealContext) {
    out << "uninitialized SEAL CKKS context" << std::endl;
    return;
  }
  size_t n = encParams->poly_modulus_degree();
  // Below the detailed level one line is enough; from there on the primes are listed in full, and
  // the extra-detailed level adds their product.
  if (verbosity < VERBOSITY_DETAILED) {
    out << "context SealCkksContext";
    if (!title.empty())
      out << " " << title;
    out << ": slots=" << n / 2 << ", security=" << securityLevel << std::endl;
    return;
  }
  const std::string rule(53, '=');
  std::shared_ptr<const rlwe::ContextData> key =
      sealContext->key_context_data();
  const std::vector<rlwe::Modulus>& primes = key->coeff_modulus();
  out << rule << std::endl;
  if (title.empty())
    out << "SEAL-CKKS-SDK Context" << std::endl;
  else
    out << "SEAL-CKKS-SDK Context: " << title << std::endl;
  out << rule << std::endl;
  out << "polyDegree                   : " << n << std::endl;
  out << "Default scale                : 2^"
      << std::lround(std::log2(getDefaultScale())) << std::endl;
  out << "slots                        : " << n / 2 << std::endl;
  out << "SecurityLevel                : " << securityLevel << std::endl;
  // This is the index of the key level, one above the highest chain index that a ciphertext can
  // have.
  out << "chain index                  : " << key->chain_index() << std::endl;
  out << "coeff_modulus_size           : " << primes.size() << std::endl;
  out << "total_coeff_modulus_bit_count: "
      << key->total_coeff_modulus_bit_count() << std::endl;
  out << "modulusChainBits={";
  for (const rlwe::Modulus& q : primes)
    out << " " << q.bit_count();
  out << " }" << std::endl;
  out << "coeff_modulus={";
  for (size_t i = 0; i < primes.size(); ++i)
    out << (i > 0 ? "," : "") << " " << primes[i].value();
  out << " }" << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    // The product of all primes is far wider than 64 bits, so the engine holds it as a sequence of
    // 64-bit words, and the words are printed separately.
    const std::vector<uint64_t>& words = key->total_coeff_modulus();
    out << "total_coeff_modulus={";
    for (size_t i = 0; i < words.size(); ++i)
      out << (i > 0 ? "," : "") << " " << words[i];
    out << " }" << std::endl;
  }
  out << rule << std::endl;
}

void SealCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (!isInitialized() || !sealContext)
    return;
  out << "PolyDegree=" << encParams->poly_modulus_degree() << std::endl;
  out << "SecurityLevel=" << securityLevel << std::endl;
  out << "Default scale=2^" << std::lround(std::log2(getDefaultScale()))
      << std::endl;
}

// ---------------------------------------------------------------------------
// Persistence

void SealCkksContext::assertSavePublicFunctionsSupported(
    const PublicFunctions& pf) const
{
  // After the base class has had its say, Galois keys may be saved either entirely or not at all:
  // saveImpl writes the one key object whole, so a request for some of its rotations could not be
  // honoured.
  HeContext::assertSavePublicFunctionsSupported(pf);
  if (pf.conjugate() == CONJUGATION_SUPPORT_FALSE &&
      pf.rotate() == NO_ROTATIONS)
    return;
  const PublicFunctions& own = getHeConfigRequirement().publicFunctions;
  if (pf.conjugate() == own.conjugate() && pf.sameRotationSteps(own))
    return;
  throw std::invalid_argument(
      "SealCkksContext does not support saving a non-trivial subset of the "
      "conjugation and rotation keys");
}

// The field order is the file format, and loadImpl reads the same sequence: base part, parameters,
// scale, level, optional keys, scaling flag, scales. A change here needs the same change there.
// This override does not write the secret key; saveSecretKey does.
void SealCkksContext::saveImpl(std::ostream& out,
                               const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
  encParams->save(out, rlwe::compr_mode_type::none);
  BinIoUtils::writeDouble(out, getDefaultScale());
  BinIoUtils::writeInt32(out, securityLevel);
  if (pf.encrypt()) {
    always_assert(publicKey != nullptr);
    publicKey->save(out, rlwe::compr_mode_type::none);
  }
  if (pf.relinearize()) {
    always_assert(relinKeys != nullptr);
    relinKeys->save(out, rlwe::compr_mode_type::none);
  }
  if (keepsGaloisKeys(pf)) {
    always_assert(galKeys != nullptr);
    galKeys->save(out, rlwe::compr_mode_type::none);
  }
  BinIoUtils::writeBool(out, useAccurateScaling);
  if (useAccurateScaling) {
    // No count is written, because the reader can derive the number of scales from the parameters
    // it has already loaded.
    int t = getTopChainIndex();
    for (int i = 0; i <= t; ++i)
      BinIoUtils::writeDouble(out, getAccurateScale(i));
  }
}

// Reads into local objects, checks them, and then installs them together. The keys are loaded
// against the new engine context, so it has to be built before them. Afterwards the context can
// encrypt and compute as far as its keys allow, but it has no secret key, decryptor or key
// generator.
void SealCkksContext::loadImpl(std::istream& in)
{
  if (sealContext)
    throw std::runtime_error("This context is already initialized");
  // A failure below leaves the context uninitialised, also when this is
  // called without HeContext::load around it.
  InitGuard guard(*this);
  RestoreOnFailure<int> keepLevel(securityLevel);
  RestoreOnFailure<bool> keepFlag(useAccurateScaling);
  RestoreOnFailure<double> keepScale(defaultScale);
  try {
    HeContext::loadImpl(in);
    const HeConfigRequirement& req = getHeConfigRequirement();
    const PublicFunctions& pf = req.publicFunctions;

    rlwe::EncryptionParameters parms;
    parms.load(in);
    double scale = BinIoUtils::readDouble(in);
    int level = BinIoUtils::readInt32(in);
    // Written as a negated condition so that NaN is refused along with infinities, zero and
    // negative scales.
    if (!(std::isfinite(scale) && scale > 0))
      throw std::runtime_error("SEAL context data is invalid: bad scale");
    // The number is about to be cast to the engine's enum, so anything except the four values that
    // normalizeSecurityLevel produces is refused.
    if (level != 0 && level != 128 && level != 192 && level != 256)
      throw std::runtime_error(
          "SEAL context data is invalid: bad security level");
    // The saved requirement and the parameters must describe the same ring.
    if (parms.coeff_modulus().size() < 2 ||
        static_cast<long>(parms.poly_modulus_degree()) !=
            2L * req.numSlots ||
        static_cast<long>(parms.coeff_modulus().size()) !=
            static_cast<long>(req.multiplicationDepth) + 2)
      throw std::runtime_error(
          "SEAL context data is invalid: parameters do not match the saved "
          "requirement");
    auto context = std::make_shared<const rlwe::Context>(
        parms, true, static_cast<rlwe::sec_level_type>(level));

    std::shared_ptr<rlwe::PublicKey> pk;
    std::shared_ptr<rlwe::RelinKeys> rk;
    std::shared_ptr<rlwe::GaloisKeys> gk;
    if (pf.encrypt()) {
      pk = std::make_shared<rlwe::PublicKey>();
      pk->load(*context, in);
    }
    if (pf.relinearize()) {
      rk = std::make_shared<rlwe::RelinKeys>();
      rk->load(*context, in);
    }
    if (keepsGaloisKeys(pf)) {
      gk = std::make_shared<rlwe::GaloisKeys>();
      gk->load(*context, in);
    }
    bool accurate = BinIoUtils::readBool(in);
    std::vector<double> scales;
    if (accurate) {
      // Top chain index plus one, taken from the context just built and not from the stream, so it
      // matches the size that getAccurateScale asserts.
      size_t count = context->first_context_data()->chain_index() + 1;
      for (size_t i = 0; i < count; ++i) {
        double a = BinIoUtils::readDouble(in);
        if (!(std::isfinite(a) && a > 0))
          throw std::runtime_error(
              "SEAL context data is invalid: bad accurate scale");
        scales.push_back(a);
      }
    }

    // Everything was read and validated: install it.
    encParams = std::make_shared<rlwe::EncryptionParameters>(parms);
    // As saved: a scale below 1 (set before such scales were refused) is
    // refused where it would be encoded with.
    defaultScale = scale;
    securityLevel = level;
    sealContext = context;
    publicKey = pk;
    relinKeys = rk;
    galKeys = gk;
    if (publicKey)
      encryptor = std::make_shared<rlwe::Encryptor>(*sealContext, *publicKey);
    evaluator = std::make_shared<rlwe::Evaluator>(*sealContext);
    encoder = std::make_shared<rlwe::CKKSEncoder>(*sealContext);
    useAccurateScaling = accurate;
    accurateScalesTable = scales;
    // The loaded parameters sign the context as init would have.
    signature = computeSignature();
    initBootstrapEvaluator();
  } catch (...) {
    // Nothing older can be lost here, since the function refuses to start when an engine context
    // already exists.
    clearEngineState();
    throw;
  }
}

// With seedOnly the file holds just the seed words, from which loadSecretKey derives the key
// again; otherwise it holds the whole key, compressed.
void SealCkksContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  if (!secretKey)
    throw std::runtime_error("this HeContext does not have a secret key");
  // The seed path of loadSecretKey passes no weight to createSecretKey, so a sparse key would come
  // back as a different one.
  if (seedOnly && secretKeyHammingWeight > 0)
    throw std::runtime_error(
        "A sparse secret key cannot be saved as its seed; save the whole key");
  HeContext::saveSecretKey(out, seedOnly);
  if (seedOnly) {
    // The seed is missing where the key itself was loaded as a whole key: such a key can be saved
    // again in full but not as a seed.
    always_assert(seedArray.has_value());
    for (uint64_t w : *seedArray)
      BinIoUtils::writeUint64(out, w);
  } else {
    secretKey->save(out, rlwe::compr_mode_type::zstd);
  }
}

// Clears the key, its seed and its decryptor together, since hasSecretKey, saveSecretKey and
// getDecryptor each look at a different one of them.
void SealCkksContext::discardLoadedSecretKey()
{
  secretKey.reset();
  seedArray.reset();
  decryptor.reset();
}

// Needs a context that already has its parameters, from loadImpl, because both paths use them. A
// second key is refused, as it would not match the one in use.
void SealCkksContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (secretKey)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  std::shared_ptr<rlwe::SecretKey> key;
  std::optional<Seed> seed;
  if (seedOnly) {
    Seed words;
    for (uint64_t& w : words)
      w = BinIoUtils::readUint64(in);
    // Gives the original key only with the same parameters and level as at creation, which is why
    // these come from the context and not from the key file.
    key = createSecretKey(*encParams,
                          static_cast<rlwe::sec_level_type>(securityLevel),
                          words);
    seed = words;
  } else {
    key = std::make_shared<rlwe::SecretKey>();
    key->load(*sealContext, in);
  }
  auto dec = std::make_shared<rlwe::Decryptor>(*sealContext, *key);
  // Installed only when everything succeeded.
  secretKey = key;
  // Stays empty after a whole key was read, which records that this key cannot be written as a
  // seed.
  seedArray = seed;
  decryptor = dec;
}

} // namespace kestrova
