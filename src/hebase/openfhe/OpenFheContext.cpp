/*
 * Ties one crypto context and its key pair to the HE context interface, and converts between chain
 * indices and engine levels. The key pair is held in fields, while the evaluation keys are looked
 * up in process-wide maps by the public key's tag, so most key operations need a public key first.
 * saveImpl and loadImpl form a pair: the order and the conditions of their sections must stay
 * identical. Loading gathers and checks everything in locals, then registers the crypto context,
 * replaces fields and fills the key maps. A secret key travels separately, through saveSecretKey
 * and loadSecretKey, once the context is ready.
 */
#include "hebase/openfhe/OpenFheContext.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hebase/HeBackendNames.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RotationSetType.h"
#include "hebase/openfhe/OpenFheBootstrapEvaluator.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheDcrtEncoder.h"
#include "hebase/openfhe/OpenFheDcrtPlaintext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "hebase/openfhe/OpenFheTypesMain.h"
#include "rlwe/CryptoContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

OpenFheContext::OpenFheContext() : fields(std::make_unique<OpenFheFields>()) {}

OpenFheContext::~OpenFheContext() = default;

std::string OpenFheContext::getLibraryName() const
{
  return HE_LIBRARY_OPENFHE;
}

int OpenFheContext::getTopChainIndex() const
{
  // A depth of d gives the chain indices 0 to d; a fresh value at the top has consumed no level.
  return getHeConfigRequirement().multiplicationDepth;
}

int OpenFheContext::getSecurityLevel() const
{
  return getHeConfigRequirement().securityLevel;
}

bool OpenFheContext::hasSecretKey() const
{
  return fields->keys.secretKey != nullptr;
}

int OpenFheContext::getMinSupportedNumSlots() const
{
  return 512;
}

int OpenFheContext::getMaxSupportedNumSlots() const
{
  return 65536;
}

int OpenFheContext::slotCount() const
{
  validateInit();
  // Between HeContext::init and the crypto context's generation, the requirement's slot count.
  if (!fields->cryptoContext)
    return getHeConfigRequirement().numSlots;
  // A ring of dimension N carries N/2 slots: 32768 gives 16384.
  return static_cast<int>(fields->cryptoContext->GetRingDimension() / 2);
}

int OpenFheContext::getChainIndexAfterBootstrapping() const
{
  return static_cast<int>(chainIndexAfterBootstrapping);
}

std::shared_ptr<AbstractCiphertext> OpenFheContext::createAbstractCipher() const
{
  return std::make_shared<OpenFheDcrtCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> OpenFheContext::createAbstractPlain() const
{
  return std::make_shared<OpenFheDcrtPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> OpenFheContext::getEncoder() const
{
  return std::make_shared<OpenFheDcrtEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator> OpenFheContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  validateInit();
  // The null test must come first: before the crypto context is generated there is nothing to ask
  // about a bootstrap set-up.
  if (!fields->cryptoContext || !fields->cryptoContext->IsBootstrapSetUp())
    throw std::runtime_error("This OpenFheContext is not bootstrappable");
  return std::make_shared<OpenFheBootstrapEvaluator>(*this, config);
}

uint32_t OpenFheContext::chainIndexToOpenFheLevel(int chainIndex) const
{
  // With depth 10, chain index 7 is level 3. The argument must not exceed the top: the negative
  // difference would wrap to a huge unsigned level.
  return static_cast<uint32_t>(getTopChainIndex() - chainIndex);
}

int OpenFheContext::openFheLevelToChainIndex(uint32_t level) const
{
  // The inverse of chainIndexToOpenFheLevel: with depth 10, level 3 is chain index 7. A level
  // beyond the depth gives a negative index.
  return getTopChainIndex() - static_cast<int>(level);
}

HeUtils::EncodingPlace OpenFheContext::placeAt(int chainIndex, double scale) const
{
  validateInit();
  // The modulus at a level is that of the moduli left once level of them were dropped from the end of
  // the chain.
  std::vector<uint64_t> moduli = fields->cryptoContext->GetModuliQ();
  // The declared magnitude: the least a tile of a chain index's own scaling factor, or a product not yet
  // rescaled of two, holds over the chain.
  std::vector<double> scales;
  for (int c = 0; c < static_cast<int>(moduli.size()); ++c)
    scales.push_back(fields->cryptoContext->GetScalingFactorReal(chainIndexToOpenFheLevel(c)));
  // Computed while moduli still holds the whole chain, so the declared magnitude is the same for
  // whichever chainIndex is asked; the cut to the moduli left at chainIndex must stay after it.
  const double declared = HeUtils::declaredMagnitude(moduli, scales, slotCount());
  // Chain index 2 keeps the first three moduli. The clamp at 0 comes before the cast, since a
  // negative count would turn into a huge size_t, and the min keeps resize from padding the chain
  // with zeros.
  moduli.resize(std::min(moduli.size(), static_cast<size_t>(std::max(chainIndex + 1, 0))));
  return {moduli, scale, chainIndex, getHeConfigRequirement().integerPartPrecision, slotCount(), declared};
}

std::string OpenFheContext::getPublicKeyTag() const
{
  if (!fields->keys.publicKey)
    throw std::runtime_error("this OpenFheContext does not have a public key");
  return fields->keys.publicKey->GetKeyTag();
}

bool OpenFheContext::hasRotationKeys() const
{
  // Answers from the stored requirement and not from the key maps, so it stays true after
  // clearKeys. loadImpl relies on this: it must know whether a rotation section follows before any
  // key has been read.
  const PublicFunctions& pf = getHeConfigRequirement().publicFunctions;
  switch (pf.rotate()) {
  case DEFAULT_ROTATIONS:
    return true;
  case CUSTOM_ROTATIONS:
    return !pf.rotationSteps().empty();
  default:
    return false;
  }
}

std::shared_ptr<std::vector<uint64_t>> OpenFheContext::getModulusChain() const
{
  validateInit();
  auto res = std::make_shared<std::vector<uint64_t>>();
  const std::string scheme = getSchemeName();
  if (scheme != HE_SCHEME_CKKS && scheme != HE_SCHEME_BGV)
    throw std::runtime_error("Unknown scheme " + scheme);
  // The order is part of the result: first the primes of the ciphertext modulus Q, then the
  // key-switching primes P.
  for (uint64_t q : fields->cryptoContext->GetModuliQ())
    res->push_back(q);
  for (uint64_t p : fields->cryptoContext->GetModuliP())
    res->push_back(p);
  return res;
}

int OpenFheContext::getNumLargeDigits() const
{
  validateInit();
  return static_cast<int>(fields->cryptoContext->GetNumLargeDigits());
}

int OpenFheContext::getNumRotationKeys() const
{
  // Unlike hasRotationKeys this looks into the process-wide map, so it drops to 0 after clearKeys;
  // without a public key it throws.
  auto keys = rlwe::fhe::EvalKeyMaps::GetEvalAutomorphismKeys(getPublicKeyTag());
  return keys ? static_cast<int>(keys->galois_elements().size()) : 0;
}

void OpenFheContext::clearKeys()
{
  rlwe::fhe::EvalKeyMaps::ClearEvalMultKeys();
  rlwe::fhe::EvalKeyMaps::ClearEvalAutomorphismKeys();
  // The bootstrap keys go as well. A context that needs any of the cleared keys can then no longer
  // be saved: checkEvaluationKeysPresent refuses it.
  rlwe::fhe::BootstrapKeyMaps::Clear();
}

void OpenFheContext::clearAllContexts()
{
  rlwe::fhe::CryptoContextFactory::ReleaseAllContexts();
}

std::size_t OpenFheContext::getNumCryptoContexts()
{
  return rlwe::fhe::CryptoContextFactory::GetContextCount();
}

void OpenFheContext::discardEngineState()
{
  // The tag has to be read before fields is replaced, because it is the only way to find this key
  // pair's entries in the shared maps. Entries under other tags stay.
  if (fields->keys.secretKey) {
    rlwe::fhe::EvalKeyMaps::EraseKeys(fields->keys.secretKey->GetKeyTag());
    rlwe::fhe::BootstrapKeyMaps::Erase(fields->keys.secretKey->GetKeyTag());
  }
  // The crypto context was not registered yet: registering is the last step of init.
  fields = std::make_unique<OpenFheFields>();
  chainIndexAfterBootstrapping = 0;
}

void OpenFheContext::registerCryptoContext(OpenFheFields& f)
{
  rlwe::fhe::CryptoContext registered = rlwe::fhe::CryptoContextFactory::AddContext(f.cryptoContext);
  // The same pointer back means that this crypto context is now the registered one, and its keys
  // are already bound to it.
  if (registered == f.cryptoContext)
    return;
  // The keys are adopted into a local pair and f is assigned last, so an adoption that throws
  // leaves f with its own context and matching keys. A key that is absent stays null.
  OpenFheFields::KeyPair keys;
  if (f.keys.publicKey)
    keys.publicKey = registered->AdoptPublicKey(*f.keys.publicKey);
  if (f.keys.secretKey)
    keys.secretKey = registered->AdoptSecretKey(*f.keys.secretKey);
  f.cryptoContext = registered;
  f.keys = keys;
}

bool OpenFheContext::isEngineSlotCount(int64_t n)
{
  // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 12 & 11 is 8. The range
  // test is needed too, as 0 would pass the bit test.
  return n >= engineMinNumSlots && n <= engineMaxNumSlots && (n & (n - 1)) == 0;
}

void OpenFheContext::checkLoadedSlotCount(const HeConfigRequirement& req, const std::string& className)
{
  const int n = req.numSlots;
  if (!isEngineSlotCount(n))
    throw std::runtime_error(className + "::loadImpl - the saved slot count " + std::to_string(n) +
                             " is not a power of two in [" + std::to_string(engineMinNumSlots) + ", " +
                             std::to_string(engineMaxNumSlots) + "]");
}

void OpenFheContext::assertSavePublicFunctionsSupported(const PublicFunctions& functions) const
{
  HeContext::assertSavePublicFunctionsSupported(functions);
  const PublicFunctions& own = getHeConfigRequirement().publicFunctions;
  // Leaving out an existing key is refused rather than obeyed, because a loaded context takes its
  // abilities from the saved public functions.
  if (own.relinearize() && !functions.relinearize())
    throw std::invalid_argument("OpenFheContext requires saving the relinearization key if it exists");
  // Asking for no rotations passes only if there are none to lose, which includes custom rotations
  // with an empty step list.
  if (functions.rotate() == NO_ROTATIONS) {
    if (hasRotationKeys())
      throw std::invalid_argument("OpenFheContext requires saving all existing rotation keys");
  } else if (functions.rotate() != own.rotate() || !functions.sameRotationSteps(own)) {
    // The rotation keys are written as one block per tag, with no choice of steps, so a subset
    // cannot be saved: both the kind and the steps must match.
    throw std::invalid_argument("OpenFheContext requires saving all existing rotation keys");
  }
}

void OpenFheContext::checkEvaluationKeysPresent(const PublicFunctions& functions) const
{
  const std::string tag = getPublicKeyTag();
  const bool bootstrappable = getHeConfigRequirement().bootstrappable;
  // These conditions mirror the ones under which saveImpl writes each section, and have to change
  // with them. A bootstrappable context needs all three kinds of key, whatever functions asks for.
  if (((functions.relinearize() || bootstrappable) && !rlwe::fhe::EvalKeyMaps::GetEvalMultKey(tag)) ||
      ((hasRotationKeys() || bootstrappable) && !rlwe::fhe::EvalKeyMaps::GetEvalAutomorphismKeys(tag)) ||
      (bootstrappable && !rlwe::fhe::BootstrapKeyMaps::Get(tag)))
    throw std::runtime_error("OpenFheContext::saveImpl - the evaluation keys of this context were cleared");
}

void OpenFheContext::checkSaveable(const PublicFunctions& functions) const
{
  HeContext::checkSaveable(functions);
  checkEvaluationKeysPresent(functions);
}

void OpenFheContext::saveImpl(std::ostream& out, const PublicFunctions& functions) const
{
  validateInit();
  // Every refusal comes before the first byte.
  assertSavePublicFunctionsSupported(functions);
  // This also throws when there is no public key, so the later uses of the key and its tag find
  // one.
  checkEvaluationKeysPresent(functions);
  HeContext::saveImpl(out, functions);
  const rlwe::fhe::CryptoContextImpl& cc = *fields->cryptoContext;
  cc.Save(out);
  if (functions.encrypt()) {
    always_assert(fields->keys.publicKey != nullptr);
    cc.SavePublicKey(out, fields->keys.publicKey);
  }
  const std::string tag = getPublicKeyTag();
  const bool bootstrappable = getHeConfigRequirement().bootstrappable;
  // Bootstrapping needs the relinearisation key: a bootstrappable context saves it in any case.
  if (functions.relinearize() || bootstrappable)
    cc.SerializeEvalMultKey(out, tag);
  if (hasRotationKeys() || bootstrappable)
    cc.SerializeEvalAutomorphismKey(out, tag);
  // Written for every context, bootstrappable or not, since loadImpl reads it unconditionally.
  BinIoUtils::writeUint32(out, chainIndexAfterBootstrapping);
  if (bootstrappable) {
    // The set-up goes before the keys: loadImpl installs it first and compares its result level
    // with the chain index just written.
    cc.SaveBootstrapSetup(out);
    cc.SerializeBootstrapKeys(out, tag);
  }
}

rlwe::fhe::CCParams OpenFheContext::expectedCryptoParams(const HeConfigRequirement& req) const
{
  rlwe::fhe::CCParams expected;
  // Twice the slots, multiplied in 64 bits so that a large int cannot overflow: 16384 slots give
  // ring dimension 32768.
  expected.ringDim = static_cast<uint32_t>(2 * static_cast<int64_t>(req.numSlots));
  expected.multiplicativeDepth = static_cast<uint32_t>(req.multiplicationDepth);
  expected.scalingModSize = static_cast<uint32_t>(req.fractionalPartPrecision);
  // The first prime stays to the end of the chain, so it must hold the integer part on top of the
  // scale: precisions of 20 and 40 bits give a 60-bit first prime and 40-bit scaling primes.
  expected.firstModSize = static_cast<uint32_t>(req.integerPartPrecision + req.fractionalPartPrecision);
  expected.securityLevel = OpenFheTypesMain::intSecurityToOpenFheSecurity(req.securityLevel);
  return expected;
}

void OpenFheContext::loadImpl(std::istream& in)
{
  // Must run first: the requirement read here decides which sections follow and which parameters
  // are expected.
  HeContext::loadImpl(in);
  const HeConfigRequirement& req = getHeConfigRequirement();
  const PublicFunctions& pf = req.publicFunctions;
  // Everything is read into locals and checked; the context and the key maps change only at the end.
  // The crypto context must be the one the saved requirement makes: checked before it is built.
  const rlwe::fhe::CCParams expected = expectedCryptoParams(req);
  rlwe::fhe::CryptoContext cc = rlwe::fhe::CryptoContextImpl::Load(in, &expected);
  rlwe::fhe::PublicKey publicKey;
  if (pf.encrypt())
    publicKey = cc->LoadPublicKey(in);
  // Every key section below is checked against this key's tag, so loading cannot go on without it.
  if (!publicKey)
    throw std::runtime_error("OpenFheContext::loadImpl - unexpected error");
  std::shared_ptr<const rlwe::RelinKeys> relin;
  if (pf.relinearize() || req.bootstrappable) {
    auto entry = cc->DeserializeEvalMultKey(in);
    // The keys are later inserted under the public key's tag. Without this check, keys of another
    // pair would be filed there and evaluation would give wrong results.
    if (entry.first != publicKey->GetKeyTag())
      throw std::runtime_error("OpenFheContext::loadImpl - unexpected error");
    relin = entry.second;
  }
  std::shared_ptr<const rlwe::GaloisKeys> rotations;
  if (hasRotationKeys() || req.bootstrappable) {
    auto entry = cc->DeserializeEvalAutomorphismKey(in);
    if (entry.first != publicKey->GetKeyTag())
      throw std::runtime_error("OpenFheContext::loadImpl - unexpected error");
    rotations = entry.second;
  }
  // A value outside 0 to the depth is no chain index of this context and is refused.
  const int after = BinIoUtils::readInt32Checked(in, 0, req.multiplicationDepth);
  std::shared_ptr<const rlwe::fhe::BootstrapKeys> bootstrapKeys;
  if (req.bootstrappable) {
    cc->LoadBootstrapSetup(in);
    // With depth 20 and a bootstrap result at level 12, the saved index must be 8.
    const int expectedAfter = openFheLevelToChainIndex(cc->GetBootstrapResultLevel());
    if (after != expectedAfter)
      throw std::runtime_error("OpenFheContext::loadImpl - the saved chain index after bootstrapping " +
                               std::to_string(after) + " is not that of the saved set-up (" +
                               std::to_string(expectedAfter) + ")");
    auto entry = cc->DeserializeBootstrapKeys(in);
    if (entry.first != publicKey->GetKeyTag())
      throw std::runtime_error("OpenFheContext::loadImpl - unexpected error");
    bootstrapKeys = entry.second;
  }
  // Loading the same context again finds its crypto context registered and adds nothing.
  OpenFheFields loaded;
  // The secret key of loaded stays null, so the context has none after loading until loadSecretKey
  // supplies it.
  loaded.cryptoContext = cc;
  loaded.keys.publicKey = publicKey;
  registerCryptoContext(loaded);
  *fields = loaded;
  chainIndexAfterBootstrapping = static_cast<uint32_t>(after);
  if (relin)
    rlwe::fhe::EvalKeyMaps::InsertEvalMultKey(publicKey->GetKeyTag(), relin);
  if (rotations)
    rlwe::fhe::EvalKeyMaps::InsertEvalAutomorphismKey(publicKey->GetKeyTag(), *rotations);
  if (bootstrapKeys)
    rlwe::fhe::BootstrapKeyMaps::Insert(publicKey->GetKeyTag(), bootstrapKeys);
  // Comes last, when fields and the key maps already hold the loaded state.
  initBootstrapEvaluator();
}

void OpenFheContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  // Checked before the base class writes, so a refusal leaves the stream untouched.
  if (!hasSecretKey())
    throw std::runtime_error("this OpenFheContext does not have a secret key");
  HeContext::saveSecretKey(out, seedOnly);
  fields->cryptoContext->SaveSecretKey(out, fields->keys.secretKey);
}

void OpenFheContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this OpenFheContext already has a secret key");
  if (seedOnly)
    throw std::runtime_error("OpenFheContext does not support secret key I/O using seeds");
  validateInit();
  HeContext::loadSecretKey(in, false);
  rlwe::fhe::PrivateKey key = fields->cryptoContext->LoadSecretKey(in);
  // A secret key of another pair would decrypt to noise. It is compared while still a local, so a
  // mismatch leaves the context without a secret key.
  if (key->GetKeyTag() != getPublicKeyTag())
    throw std::runtime_error("OpenFheContext::loadSecretKey - the secret key belongs to another key pair (tag " +
                             key->GetKeyTag() + ", expected " + getPublicKeyTag() + ")");
  fields->keys.secretKey = key;
}

void OpenFheContext::discardLoadedSecretKey()
{
  // The public key and the evaluation keys stay, and hasSecretKey turns false, so loadSecretKey
  // can be tried again.
  fields->keys.secretKey.reset();
}

} // namespace kestrova
