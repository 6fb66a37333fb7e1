/*
 * Sets up contexts for exact integer arithmetic modulo a plaintext modulus t, from a requirement
 * or from a saved stream. For a new context the requirement is first tested for feasibility, then
 * turned into engine parameters, from which the crypto context and its keys are made. The
 * feasibility test and the building share one parameter function, so the engine judges exactly
 * what would be built. Loading checks the saved requirement by its own rules and takes t from the
 * loaded crypto context. The static helpers at the centre turn doubles into residues modulo t and
 * word the refusals.
 */
#include "hebase/openfhe/OpenFheBgvContext.h"

#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "hebase/ConjugationSupport.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotationSetType.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "hebase/openfhe/OpenFheTypesMain.h"
#include "hebase/utils/Assertions.h"
#include "rlwe/CryptoContext.h"

namespace kestrova {

// Set at construction, so code that branches on traits can read them before init or a load.
OpenFheBgvContext::OpenFheBgvContext()
{
  traits.setBool("supportsExplicitChainIndices", true);
  traits.setBool("automaticallyMatchChainIndicesReduce", true);
  traits.setBool("isModularArithmetic", true);
  traits.setBool("supportsModulusChainReporting", true);
}

OpenFheBgvContext::~OpenFheBgvContext() = default;

void OpenFheBgvContext::init(const HeConfigRequirement& req)
{
  InitGuard guard(*this);
  // Taken before anything can throw: the handler below must tell a failed first init from a call
  // on a context that already works.
  const bool wasInitialized = isInitialized();
  try {
    req.validate();
    // The refusals of this backend are the reasons themselves.
    if (!isConfigRequirementFeasible(req))
      throw std::invalid_argument(getInfeasibilityReason(req));
    HeContext::init(req);
    // HeContext::init checked the public functions; these are the backend's own conditions.
    always_assert(req.publicFunctions.encrypt());
    always_assert(req.publicFunctions.conjugate() != CONJUGATION_SUPPORT_TRUE);
    // Parameters and keys are made from the stored requirement, so they agree with what
    // getHeConfigRequirement() reports later.
    const HeConfigRequirement& stored = getHeConfigRequirement();
    const PublicFunctions& pf = stored.publicFunctions;
    fields->cryptoContext = std::make_shared<rlwe::fhe::CryptoContextImpl>(cryptoParamsFor(stored));
    fields->cryptoContext->Enable(rlwe::fhe::PKE);
    fields->cryptoContext->Enable(rlwe::fhe::KEYSWITCH);
    fields->cryptoContext->Enable(rlwe::fhe::LEVELEDSHE);
    rlwe::fhe::KeyPair keys = fields->cryptoContext->KeyGen();
    fields->keys.publicKey = keys.publicKey;
    fields->keys.secretKey = keys.secretKey;
    // The relinearization and rotation keys are derived from the secret key, so both steps must
    // follow KeyGen.
    if (pf.relinearize())
      fields->cryptoContext->EvalMultKeyGen(fields->keys.secretKey);
    std::vector<int> steps = pf.rotationSteps();
    // The default setting replaces the requirement's own steps with the generated ones and
    // prepares the dependency mapper for them; loadImpl repeats that preparation. Any other
    // setting keeps the listed steps, and an empty list makes no rotation keys.
    if (pf.rotate() == DEFAULT_ROTATIONS) {
      steps = HeUtils::getPowerOf2Rotations(slotCount());
      initRotateDependencyMapper(steps);
    }
    if (pf.rotate() != NO_ROTATIONS && !steps.empty())
      fields->cryptoContext->EvalAtIndexKeyGen(fields->keys.secretKey, steps);
    // Last: another context with the same parameters shares its crypto context.
    registerCryptoContext(*fields);
  } catch (...) {
    // Only a first init drops the engine state. On a context that was already initialised, the
    // keys in use must survive a refused second call.
    if (!wasInitialized)
      discardEngineState();
    throw;
  }
}

bool OpenFheBgvContext::checkFeasibility(const HeConfigRequirement& req, std::string* reason) const
{
  // Its load refuses a bootstrappable requirement too: a BGV context has no bootstrapping.
  if (req.bootstrappable)
    return refuse(reason, [] { return std::string("OpenFheBgvContext does not support bootstrapping"); });
  // An unset plaintext modulus (-1) would reach the engine as 2^64 - 1.
  if (req.plaintextModulus <= 0)
    return refuse(reason, [&] {
      // This is the ring dimension; the text asks for 1 modulo twice that. With 16384 slots the
      // ring is 32768, and 65537 = 65536 + 1 fits.
      const std::string ring = std::to_string(2 * static_cast<int64_t>(req.numSlots));
      return (req.plaintextModulus == -1 ? std::string("the plaintext modulus is not set")
                                         : "the plaintext modulus " + std::to_string(req.plaintextModulus) +
                                               " is not a positive number") +
             ": set the requirement's plaintextModulus (plaintext_modulus in Python) to a prime congruent to 1 "
             "modulo twice the ring dimension " + ring + ", such as 65537 up to a ring dimension of 32768";
    });
  try {
    rlwe::fhe::CryptoContextImpl::CheckParameters(cryptoParamsFor(req));
  } catch (const std::invalid_argument& e) {
    // Only std::invalid_argument counts as infeasible; any other exception passes through to the
    // caller.
    return refuse(reason, [&] { return std::string(e.what()) + slotsThatWouldDo(req); });
  }
  return true;
}

std::string OpenFheBgvContext::slotsThatWouldDo(const HeConfigRequirement& req) const
{
  // The engine speaks of the ring, the requirement of slots: the fewest slots above the requirement's whose
  // ring the engine builds, if any does.
  if (req.numSlots <= 0)
    return std::string();
  HeConfigRequirement larger = req;
  // Candidates are successive doublings: from 4096 slots it tries 8192, then 16384, and so on. The
  // 64-bit counter keeps the doubling from overflowing an int, and the check for a positive count
  // above is needed because doubling 0 would never reach the limit.
  for (int64_t slots = 2 * static_cast<int64_t>(req.numSlots); slots <= getMaxSupportedNumSlots(); slots *= 2) {
    larger.numSlots = static_cast<int>(slots);
    try {
      rlwe::fhe::CryptoContextImpl::CheckParameters(cryptoParamsFor(larger));
    } catch (const std::invalid_argument&) {
      continue;
    }
    // Starts with a space because the caller appends it to the engine's message.
    return " The ring dimension is twice the requirement's slots (" + std::to_string(req.numSlots) + "): " +
           std::to_string(slots) + " slots would do, at this multiplication depth (" +
           std::to_string(req.multiplicationDepth) + "), plaintext modulus (" + std::to_string(req.plaintextModulus) +
           ") and security level (" + std::to_string(req.securityLevel) + ").";
  }
  return std::string();
}

rlwe::fhe::CCParams OpenFheBgvContext::cryptoParamsFor(const HeConfigRequirement& req)
{
  rlwe::fhe::CCParams params;
  params.scheme = rlwe::fhe::BGVRNS_SCHEME;
  // Doubled in 64 bits, since 2 * 2^30 slots overflows an int although the result, 2^31, fits
  // uint32_t.
  params.ringDim = static_cast<uint32_t>(2 * static_cast<int64_t>(req.numSlots));
  params.multiplicativeDepth = static_cast<uint32_t>(req.multiplicationDepth);
  // Widened with its sign: the unset -1 becomes 2^64 - 1, which packing refuses.
  params.plaintextModulus = static_cast<uint64_t>(static_cast<int64_t>(req.plaintextModulus));
  params.securityLevel = OpenFheTypesMain::intSecurityToOpenFheSecurity(req.securityLevel);
  params.secretKeyDist = rlwe::fhe::UNIFORM_TERNARY;
  return params;
}

int OpenFheBgvContext::slotCount() const
{
  return OpenFheContext::slotCount();
}

std::string OpenFheBgvContext::getSchemeName() const
{
  return HE_SCHEME_BGV;
}

bool OpenFheBgvContext::publicFunctionsSupported(const PublicFunctions& functions) const
{
  return functions.encrypt() && functions.conjugate() != CONJUGATION_SUPPORT_TRUE;
}

uint32_t OpenFheBgvContext::getCyclotomicOrder() const
{
  validateInit();
  return fields->cryptoContext->GetCyclotomicOrder();
}

uint64_t OpenFheBgvContext::getPlaintextModulus() const
{
  validateInit();
  return fields->cryptoContext->GetPlaintextModulus();
}

void OpenFheBgvContext::checkScaleUnchanged(const char* operation, const char* what, double current, double scale,
                                            const char* remedy)
{
  // An exact comparison, so even a scale off by rounding is refused, and so is nan, which equals
  // nothing.
  if (scale == current)
    return;
  std::ostringstream text;
  // With 17 significant digits two different doubles never print alike, so the message shows even
  // a last-bit difference.
  text.precision(17);
  text << operation << " - a BGV " << what << " has no scale to set: it holds integers modulo the plaintext "
       << "modulus, and its scale stays " << current << " (" << scale << " is refused). " << remedy;
  throw std::runtime_error(text.str());
}

int64_t OpenFheBgvContext::wholeResidueBeyondInt64(double value, uint64_t t, const std::string& operation,
                                                   const char* what, int64_t slot)
{
  const auto tt = static_cast<int64_t>(t);
  // Finiteness is tested as well because an infinity equals its own truncation.
  if (std::isfinite(value) && std::trunc(value) == value) {
    // Exact: t (a 32-bit prime) is a double exactly, and the remainder of two doubles is one.
    auto r = static_cast<int64_t>(std::fmod(value, static_cast<double>(t)));
    if (r < 0)
      r += tt;
    // fmod keeps the sign of the value, hence the shift above. For t = 65537, 2^62 leaves 49153,
    // which exceeds 32768 and becomes -16384; -2^62 leaves -49153, is shifted to 16384 and stays.
    return r > tt / 2 ? r - tt : r;
  }
  std::ostringstream number;
  number.precision(17);
  number << value;
  throw std::invalid_argument(notWholeText(operation, what, number.str(), slot, t));
}

std::string OpenFheBgvContext::notWholeText(const std::string& operation, const char* what, const std::string& value,
                                            int64_t slot, uint64_t t, const char* place)
{
  std::ostringstream text;
  if (!operation.empty())
    text << operation << " - ";
  text << "BGV computes on integers modulo the plaintext modulus: the " << what << " " << value
       << " is not a whole number";
  if (slot >= 0)
    text << " (" << place << " " << slot << ")";
  text << "; it takes integers of any size, reduced modulo the plaintext modulus " << t
       << ", and floats with no fractional part";
  return text.str();
}

// Unlike cryptoParamsFor, an unset modulus of -1 gives 0 here, not 2^64 - 1.
rlwe::fhe::CCParams OpenFheBgvContext::expectedCryptoParams(const HeConfigRequirement& req) const
{
  rlwe::fhe::CCParams expected;
  expected.scheme = rlwe::fhe::BGVRNS_SCHEME;
  expected.ringDim = static_cast<uint32_t>(2 * static_cast<int64_t>(req.numSlots));
  expected.multiplicativeDepth = static_cast<uint32_t>(req.multiplicationDepth);
  expected.securityLevel = OpenFheTypesMain::intSecurityToOpenFheSecurity(req.securityLevel);
  // The requirement's save does not hold t; the crypto-context record does, and its loader checks it.
  expected.plaintextModulus =
      req.plaintextModulus > 0 ? static_cast<uint64_t>(req.plaintextModulus) : 0;
  return expected;
}

void OpenFheBgvContext::validateLoadedRequirement(const HeConfigRequirement& req) const
{
  checkLoadedSlotCount(req, "OpenFheBgvContext");
  // A negative depth must not get through: the cast to uint32_t in expectedCryptoParams would turn
  // -1 into 4294967295.
  if (req.multiplicationDepth < 0 || req.multiplicationDepth > 49)
    throw std::runtime_error("OpenFheBgvContext::loadImpl - the saved multiplication depth " +
                             std::to_string(req.multiplicationDepth) + " is outside [0, 49]");
  if (req.bootstrappable)
    throw std::runtime_error("OpenFheBgvContext::loadImpl - a BGV context is not bootstrappable");
  if (!publicFunctionsSupported(req.publicFunctions))
    throw std::runtime_error("the given PublicFunctions object is not supported by this HeContext");
}

void OpenFheBgvContext::loadImpl(std::istream& in)
{
  // Must come first: the steps below read the crypto context and the requirement that it restores.
  OpenFheContext::loadImpl(in);
  // The requirement's record does not hold t: taken from the crypto context when an int32 holds it.
  const uint64_t t = fields->cryptoContext->GetPlaintextModulus();
  // A larger t does not fit the requirement's field, which is then left alone;
  // getPlaintextModulus() still reports it.
  if (t <= static_cast<uint64_t>(INT32_MAX))
    heConfigRequirement.plaintextModulus = static_cast<int32_t>(t);
  if (getHeConfigRequirement().publicFunctions.rotate() == DEFAULT_ROTATIONS)
    initRotateDependencyMapper(HeUtils::getPowerOf2Rotations(slotCount()));
}

} // namespace kestrova
