#include "hebase/openfhe/OpenFheDcrtCiphertext.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheContext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"
#include "hebase/openfhe/OpenFheDcrtEncoder.h"
#include "hebase/openfhe/OpenFheDcrtPlaintext.h"

namespace kestrova {

OpenFheDcrtCiphertext::OpenFheDcrtCiphertext(const OpenFheContext& he) : AbstractCiphertext(he), ofheContext(he) {}

OpenFheDcrtCiphertext::OpenFheDcrtCiphertext(const OpenFheDcrtCiphertext& src)
    : AbstractCiphertext(src.ofheContext), ofheContext(src.ofheContext), ct(src.ct ? src.ct->Clone() : nullptr)
{
}

OpenFheDcrtCiphertext::~OpenFheDcrtCiphertext() = default;

const OpenFheDcrtCiphertext& OpenFheDcrtCiphertext::cast(const AbstractCiphertext& other) const
{
  return backendCast<OpenFheDcrtCiphertext>(other, ofheContext, "a ciphertext");
}

const rlwe::fhe::Plaintext& OpenFheDcrtCiphertext::plainOperand(const AbstractPlaintext& p) const
{
  return backendCast<OpenFheDcrtPlaintext>(p, ofheContext, "a plaintext").getPlaintext();
}

void OpenFheDcrtCiphertext::checkEncodedAt(const std::vector<std::complex<double>>& values, int chainIndex,
                                           double scale) const
{
  if (ofheContext.getSchemeName() == HE_SCHEME_CKKS)
    HeUtils::checkReencodableMagnitudes(values, ofheContext.placeAt(chainIndex, scale));
}

const rlwe::fhe::CryptoContextImpl& OpenFheDcrtCiphertext::cc() const
{
  return *ofheContext.getFields().cryptoContext;
}

const rlwe::fhe::Ciphertext& OpenFheDcrtCiphertext::getCiphertext() const
{
  if (!ct)
    throw std::runtime_error("OpenFheDcrtCiphertext - ciphertext is empty");
  return ct;
}

std::shared_ptr<OpenFheDcrtEncoder> OpenFheDcrtCiphertext::getEncoder() const
{
  return std::dynamic_pointer_cast<OpenFheDcrtEncoder>(ofheContext.getEncoder());
}

std::shared_ptr<AbstractCiphertext> OpenFheDcrtCiphertext::doClone() const
{
  TimerSectionGuard section("OpenFheDcrtCiphertext::doClone");
  return std::make_shared<OpenFheDcrtCiphertext>(*this);
}

bool OpenFheDcrtCiphertext::isEmpty() const
{
  return ct == nullptr;
}

int64_t OpenFheDcrtCiphertext::getEstimatedMemoryUsageBytes() const
{
  if (isEmpty())
    return 0;
  return static_cast<int64_t>(ct->ct.data_size() * sizeof(uint64_t));
}

bool OpenFheDcrtCiphertext::refusesAlike(const AbstractCiphertext& other) const
{
  const auto* o = dynamic_cast<const OpenFheDcrtCiphertext*>(&other);
  if (o == nullptr || !hasSameReportedState(other))
    return false;
  if (isEmpty())
    return true;
  const rlwe::fhe::CiphertextImpl& a = *ct;
  const rlwe::fhe::CiphertextImpl& b = *o->ct;
  return a.ct.size() == b.ct.size() && a.noiseScaleDeg == b.noiseScaleDeg &&
         a.keyTag == b.keyTag && a.noiseLog2 == b.noiseLog2 &&
         a.noiseUnrecorded == b.noiseUnrecorded && a.hairBelow == b.hairBelow;
}

int OpenFheDcrtCiphertext::slotCount() const
{
  return ofheContext.slotCount();
}

int OpenFheDcrtCiphertext::getChainIndex() const
{
  return ofheContext.openFheLevelToChainIndex(cc().GetLevel(*getCiphertext()));
}

double OpenFheDcrtCiphertext::getScale() const
{
  return getCiphertext()->GetScalingFactor();
}

void OpenFheDcrtCiphertext::setScale(double scale)
{
  if (ofheContext.getSchemeName() == HE_SCHEME_BGV) {
    OpenFheBgvContext::checkScaleUnchanged("OpenFheDcrtCiphertext::setScale", "ciphertext", getScale(), scale,
                                           "To multiply its slots by a whole number use multiplyScalar "
                                           "(multiply_scalar in Python); to divide them by one, multiply them by "
                                           "its inverse modulo the plaintext modulus");
    return;
  }
  if (ofheContext.getSchemeName() == HE_SCHEME_CKKS) {
    // The integers the ciphertext holds stay as they are, but a larger scale divides the room of every later
    // value: refused where the modulus of its chain index does not hold a value of the declared magnitude
    // at that scale.
    if (!HeUtils::isEncodableScale(scale))
      HeUtils::refuseUnencodableScale(scale,
                                      "Cannot set the scale of a ciphertext to");
    const HeUtils::EncodingPlace place = ofheContext.placeAt(getChainIndex(), scale);
    if (!HeUtils::holdsScale(place))
      HeUtils::refuseUnheldScale(place, "Cannot set the scale of a ciphertext");
  }
  getCiphertext()->SetScalingFactor(scale);
}

uint64_t OpenFheDcrtCiphertext::getSize() const
{
  return getCiphertext()->NumberCiphertextElements();
}

namespace {

const char* const AT_CHAIN_INDEX_ZERO =
    "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the homomorphic operation.";

// A sum or a lowering of a tile whose scale a scale change raised lands on the square of the scale of its chain
// index, as a product not yet rescaled, where only that lands it precisely: what keeps the level instead.
const char* const PENDING_LEVEL =
    " (or a sum or lowering of a tile whose scale a scale change raised, landed precisely on the square of the "
    "scale there at the cost of that level: set_chain_index on the raised tile before the sum lands it without "
    "one where the factor times the scale is 2^19 or more, rounding its values as multiply_scalar(factor) does)";

} // namespace

void OpenFheDcrtCiphertext::validateNotCIZero(const char* operation) const
{
  if (getChainIndex() == 0)
    throw std::runtime_error(std::string(AT_CHAIN_INDEX_ZERO) +
                             HeUtils::pastDepthText(std::string("OpenFheDcrtCiphertext::") + operation, 0));
}

rlwe::fhe::Ciphertext OpenFheDcrtCiphertext::productOperand(const char* operation, bool relinearized) const
{
  const rlwe::fhe::Ciphertext& c = getCiphertext();
  // BGV: the crypto context's noise estimate counts the rounding of a switch of more than 2 polynomials, and
  // refuses a product whose noise the modulus cannot hold; only a product that is relinearized after needs
  // its operands of 2 polynomials.
  const size_t size = c->NumberCiphertextElements();
  if (size <= 2 || (ofheContext.getSchemeName() == HE_SCHEME_BGV && (!relinearized || size > 3)))
    return c;
  if (size > 3)
    throw std::runtime_error(std::string("OpenFheDcrtCiphertext::") + operation + " - an operand has " +
                             std::to_string(size) +
                             " polynomials (a product of products not relinearized): no key relinearizes it, and "
                             "the rescale a product of it needs would multiply the rounding by powers of the secret "
                             "key; relinearize each product before the next one");
  // A product not relinearized is relinearized first (a copy): the rescale the engine makes of it before the
  // product would otherwise multiply its rounding by the square of the secret key.
  rlwe::fhe::Ciphertext r = c->Clone();
  TimerSectionGuard section("OpenFHE::RelinearizeInPlace");
  cc().RelinearizeInPlace(r);
  return r;
}

rlwe::fhe::Ciphertext OpenFheDcrtCiphertext::product(const std::function<rlwe::fhe::Ciphertext()>& multiply,
                                                     const char* operation, double otherScale,
                                                     const OpenFheDcrtCiphertext* other) const
{
  try {
    return multiply();
  } catch (const std::invalid_argument& e) {
    // The engine's own bound on a product's scale, in the words of the rule.
    if (std::string(e.what()) != "scale out of bounds")
      throw;
    const int chainIndex = productChainIndex();
    throw std::runtime_error(
        std::string(e.what()) + ": " +
        HeUtils::unheldScaleText(std::string("OpenFheDcrtCiphertext::") + operation,
                                 ofheContext.placeAt(chainIndex, getScale() * otherScale),
                                 chainIndex == 0 ? std::string(HeUtils::PAST_DEPTH_REMEDY) : productRemedy(other)));
  }
}

void OpenFheDcrtCiphertext::commit(const rlwe::fhe::Ciphertext& result, const char* operation,
                                   const char* whatToDo, const OpenFheDcrtCiphertext* other, bool product)
{
  if (ofheContext.getSchemeName() == HE_SCHEME_CKKS) {
    const int chainIndex = ofheContext.openFheLevelToChainIndex(cc().GetLevel(*result));
    const HeUtils::EncodingPlace place = ofheContext.placeAt(chainIndex, result->GetScalingFactor());
    if (!HeUtils::holdsScale(place)) {
      throw std::runtime_error(HeUtils::unheldScaleText(std::string("OpenFheDcrtCiphertext::") + operation, place,
                                                        chainIndex == 0 ? std::string(HeUtils::PAST_DEPTH_REMEDY)
                                                        : product       ? productRemedy(other)
                                                                        : std::string(whatToDo)));
    }
  }
  ct = result;
}

double OpenFheDcrtCiphertext::ownScale() const
{
  // The power of its level's scaling factor that its noise scale degree gives: the square for a product not
  // yet rescaled.
  const double factor = cc().GetScalingFactorReal(cc().GetLevel(*getCiphertext()));
  return ct->GetNoiseScaleDeg() == 2 ? factor * factor : factor;
}

std::string OpenFheDcrtCiphertext::productRemedy(const OpenFheDcrtCiphertext* other) const
{
  // Beyond the rounding of the whole numbers that bring sums to one scale: a scale change or a larger scale
  // set or encoded took it there.
  for (const OpenFheDcrtCiphertext* c : {this, other})
    if (c && c->ct && c->getScale() > c->ownScale() * (1 + std::ldexp(1.0, -20)))
      return HeUtils::raisedScaleRemedy(c->ownScale());
  return HeUtils::UNHELD_RESULT_REMEDY;
}

int OpenFheDcrtCiphertext::productChainIndex() const
{
  // Both schemes rescale (BGV: switch down) a product not yet rescaled before the next product.
  const int chainIndex = getChainIndex();
  return getCiphertext()->GetNoiseScaleDeg() == 2 ? chainIndex - 1 : chainIndex;
}

void OpenFheDcrtCiphertext::validateMultipliable(int otherChainIndex, const char* operation) const
{
  const int mine = productChainIndex();
  if (std::min(mine, otherChainIndex) > 0)
    return;
  validateNotCIZero(operation);
  // The engine would multiply at chain index 0, where the product's scale
  // exceeds the modulus: say so, with the operands' chain indices.
  throw std::runtime_error(std::string(AT_CHAIN_INDEX_ZERO) + " The operands of the product meet at chain index 0: " +
                           "this ciphertext is at chain index " + std::to_string(getChainIndex()) +
                           (mine < getChainIndex() ? ", a product whose rescale to chain index " +
                                                         std::to_string(mine) + " is pending" + PENDING_LEVEL
                                                   : std::string()) +
                           ", the other operand's product starts from chain index " +
                           std::to_string(otherChainIndex) + "." +
                           HeUtils::pastDepthText(std::string("OpenFheDcrtCiphertext::") + operation, 0));
}

// ----- Arithmetic -----

void OpenFheDcrtCiphertext::addRaw(const AbstractCiphertext& other)
{
  const auto& o = cast(other);
  TimerSectionGuard section("OpenFHE::EvalAdd(Ciphertext, Ciphertext)");
  commit(cc().EvalAdd(getCiphertext(), o.getCiphertext()), "add", HeUtils::UNHELD_RESULT_REMEDY, &o);
}

void OpenFheDcrtCiphertext::subRaw(const AbstractCiphertext& other)
{
  const auto& o = cast(other);
  TimerSectionGuard section("OpenFHE::EvalSub(Ciphertext, Ciphertext)");
  commit(cc().EvalSub(getCiphertext(), o.getCiphertext()), "sub", HeUtils::UNHELD_RESULT_REMEDY, &o);
}

void OpenFheDcrtCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  multiplyRawAs(cast(other), "multiplyRaw");
}

void OpenFheDcrtCiphertext::multiplyRawAs(const OpenFheDcrtCiphertext& o, const char* operation)
{
  validateMultipliable(o.productChainIndex(), operation);
  const rlwe::fhe::Ciphertext x = productOperand(operation);
  const rlwe::fhe::Ciphertext y = &o == this ? x : o.productOperand(operation);
  TimerSectionGuard section("OpenFHE::EvalMultNoRelin(Ciphertext, Ciphertext)");
  commit(product([&] { return cc().EvalMultNoRelin(x, y); }, operation, o.getScale(), &o), operation,
         HeUtils::UNHELD_RESULT_REMEDY, &o, true);
}

void OpenFheDcrtCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  const auto& p = plainOperand(plain);
  checkEncodedAt(p->values, getChainIndex(), getScale());
  TimerSectionGuard section("OpenFHE::EvalAdd(Ciphertext, Plaintext)");
  ct = cc().EvalAdd(getCiphertext(), p);
}

void OpenFheDcrtCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  const auto& p = plainOperand(plain);
  checkEncodedAt(p->values, getChainIndex(), getScale());
  TimerSectionGuard section("OpenFHE::EvalSub(Ciphertext, Plaintext)");
  ct = cc().EvalSub(getCiphertext(), p);
}

void OpenFheDcrtCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  multiplyPlainAs(plain, "multiplyPlainRaw");
}

void OpenFheDcrtCiphertext::multiplyPlainAs(const AbstractPlaintext& plain, const char* operation)
{
  const auto& p = plainOperand(plain);
  // A plaintext of another chain index is encoded again at this one's.
  validateMultipliable(productChainIndex(), operation);
  checkEncodedAt(p->values, productChainIndex(),
                 cc().GetScalingFactorReal(ofheContext.chainIndexToOpenFheLevel(productChainIndex())));
  const rlwe::fhe::Ciphertext x = productOperand(operation);
  TimerSectionGuard section("OpenFHE::EvalMult(Ciphertext, Plaintext)");
  commit(product([&] { return cc().EvalMult(x, p); }, operation,
                 cc().GetScalingFactorReal(cc().GetLevel(*getCiphertext())), nullptr),
         operation, HeUtils::UNHELD_RESULT_REMEDY, nullptr, true);
}

void OpenFheDcrtCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSectionGuard outer("OpenFheDcrtCiphertext::multiply");
  validateNotCIZero("multiply");
  const auto& o = cast(other);
  validateMultipliable(o.productChainIndex(), "multiply");
  const rlwe::fhe::Ciphertext x = productOperand("multiply", true);
  const rlwe::fhe::Ciphertext y = &o == this ? x : o.productOperand("multiply", true);
  {
    TimerSectionGuard section("OpenFHE::EvalMult(Ciphertext, Ciphertext)");
    commit(product([&] { return cc().EvalMult(x, y); }, "multiply", o.getScale(), &o),
           "multiply", HeUtils::UNHELD_RESULT_REMEDY, &o, true);
  }
  if (!ofheContext.getTraits().defersRescale())
    rescale();
}

void OpenFheDcrtCiphertext::square()
{
  TimerSectionGuard outer("OpenFheDcrtCiphertext::square");
  validateNotCIZero("square");
  validateMultipliable(productChainIndex(), "square");
  const rlwe::fhe::Ciphertext x = productOperand("square", true);
  {
    TimerSectionGuard section("OpenFHE::EvalSquareInPlace");
    commit(product(
               [&] {
                 rlwe::fhe::Ciphertext c = x;
                 cc().EvalSquareInPlace(c);
                 return c;
               },
               "square", getScale(), this),
           "square", HeUtils::UNHELD_RESULT_REMEDY, this, true);
  }
  if (!ofheContext.getTraits().defersRescale())
    rescale();
}

void OpenFheDcrtCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard outer("OpenFheDcrtCipher::multiplyPlain");
  multiplyPlainAs(plain, "multiplyPlain");
  rescale();
}

void OpenFheDcrtCiphertext::multiplyScalar(double value)
{
  if (ofheContext.getSchemeName() == HE_SCHEME_BGV) {
    multiplyWhole(wholeResidue(value, "multiplyScalar", "factor"), "multiplyScalar");
    return;
  }
  TimerSectionGuard outer("OpenFheDcrtCiphertext::multiplyScalar(double)");
  validateNotCIZero("multiplyScalar");
  validateMultipliable(productChainIndex(), "multiplyScalar");
  const rlwe::fhe::Ciphertext x = productOperand("multiplyScalar");
  if (ofheContext.getSchemeName() == HE_SCHEME_CKKS) {
    // The constant is encoded at the factor of the level the product starts from: one beyond what the modulus
    // holds there would wrap around it.
    const int chainIndex = productChainIndex();
    HeUtils::checkEncodableMagnitude(
        value, ofheContext.placeAt(chainIndex,
                                   cc().GetScalingFactorReal(ofheContext.chainIndexToOpenFheLevel(chainIndex))));
  }
  {
    TimerSectionGuard section("OpenFHE::EvalMult(Ciphertext, double)");
    commit(product([&] { return cc().EvalMult(x, value); }, "multiplyScalar",
                   cc().GetScalingFactorReal(cc().GetLevel(*getCiphertext())), nullptr),
           "multiplyScalar", HeUtils::UNHELD_RESULT_REMEDY, nullptr, true);
  }
  if (!ofheContext.getTraits().defersRescale()) {
    rescale();
  } else {
    TimerSectionGuard section("OpenFHE::ModReduceInPlace");
    cc().ModReduceInPlace(ct);
  }
}

void OpenFheDcrtCiphertext::multiplyScalar(long value)
{
  if (ofheContext.getSchemeName() == HE_SCHEME_BGV) {
    multiplyWhole(value, "multiplyScalar");
    return;
  }
  TimerSectionGuard section("OpenFHE::MultByIntegerInPlace");
  rlwe::fhe::Ciphertext c = getCiphertext()->Clone();
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  cc().MultByIntegerInPlace(c, magnitude);
  ct = c;
  if (value < 0)
    negate();
}

void OpenFheDcrtCiphertext::multiplyScalarRaw(double value)
{
  // The value in every slot at this chain index, multiplied as a plaintext without a rescale; refusals name
  // this operation.
  TimerSectionGuard guard("AbstractCiphertext::multiplyScalar(double)");
  std::shared_ptr<AbstractPlaintext> p = ofheContext.createAbstractPlain();
  if (ofheContext.getSchemeName() == HE_SCHEME_BGV)
    getEncoder()->encode(*p, static_cast<long>(wholeResidue(value, "multiplyScalarRaw", "factor")), getChainIndex());
  else
    getEncoder()->encode(*p, value, getChainIndex());
  multiplyPlainAs(*p, "multiplyScalarRaw");
}

void OpenFheDcrtCiphertext::multiplyByChangingScale(double factor)
{
  if (ofheContext.getSchemeName() != HE_SCHEME_BGV) {
    AbstractCiphertext::multiplyByChangingScale(factor);
    return;
  }
  // Modulo t there is no scale to change: a whole factor multiplies the slots as multiplyScalar does (a
  // product, so it takes a level and is refused past the depth); one congruent to 1 leaves them as they are.
  const int64_t residue = wholeResidue(factor, "multiplyByChangingScale", "factor");
  if (residue == 1)
    return;
  multiplyWhole(residue, "multiplyByChangingScale");
}

int64_t OpenFheDcrtCiphertext::wholeResidue(double value, const char* operation, const char* what) const
{
  return OpenFheBgvContext::wholeResidue(value, cc().GetPlaintextModulus(),
                                         std::string("OpenFheDcrtCiphertext::") + operation, what);
}

void OpenFheDcrtCiphertext::multiplyWhole(long value, const char* operation)
{
  TimerSectionGuard outer("OpenFheDcrtCiphertext::multiplyScalar(long)");
  std::shared_ptr<AbstractPlaintext> p = ofheContext.createAbstractPlain();
  getEncoder()->encode(*p, value, getChainIndex());
  multiplyPlainAs(*p, operation);
  rescale();
}

void OpenFheDcrtCiphertext::addScalar(double value)
{
  if (ofheContext.getSchemeName() == HE_SCHEME_BGV) {
    // Modulo t a whole constant is a packed plaintext like any other.
    addWhole(wholeResidue(value, "addScalar", "constant"), "OpenFheDcrtCiphertext::addScalar(double)");
    return;
  }
  // The constant is encoded at this ciphertext's scale: one beyond what the modulus holds there would wrap
  // around it.
  if (ofheContext.getSchemeName() == HE_SCHEME_CKKS)
    HeUtils::checkEncodableMagnitude(value, ofheContext.placeAt(getChainIndex(), getScale()));
  TimerSectionGuard section("OpenFHE::EvalAdd(Ciphertext, double)");
  ct = cc().EvalAdd(getCiphertext(), value);
}

void OpenFheDcrtCiphertext::addScalar(int value)
{
  if (ofheContext.getSchemeName() == HE_SCHEME_BGV) {
    AbstractCiphertext::addScalar(value);
    return;
  }
  addScalar(static_cast<double>(value));
}

void OpenFheDcrtCiphertext::addWhole(long value, const char* section)
{
  TimerSectionGuard guard(section);
  std::shared_ptr<AbstractPlaintext> p = ofheContext.createAbstractPlain();
  getEncoder()->encode(*p, value, getChainIndex());
  addPlain(*p);
}

void OpenFheDcrtCiphertext::negate()
{
  TimerSectionGuard section("OpenFHE::EvalNegateInPlace");
  getCiphertext();
  cc().EvalNegateInPlace(ct);
}

void OpenFheDcrtCiphertext::rescaleRaw()
{
  // The engine rescales a product before the next product (flexible automatic scaling): a rescale asked
  // for changes nothing, at chain index 0 too.
  getCiphertext();
  TimerSectionGuard section("OpenFHE::RescaleInPlace");
  cc().RescaleInPlace(ct);
}

void OpenFheDcrtCiphertext::relinearize()
{
  if (getCiphertext()->NumberCiphertextElements() == 2)
    return;
  TimerSectionGuard section("OpenFHE::RelinearizeInPlace");
  // The wrapper holds the only reference: in place (the key is looked up before anything changes).
  cc().RelinearizeInPlace(ct);
}

void OpenFheDcrtCiphertext::add(const AbstractCiphertext& other)
{
  addRaw(other);
}
void OpenFheDcrtCiphertext::sub(const AbstractCiphertext& other)
{
  subRaw(other);
}
void OpenFheDcrtCiphertext::addPlain(const AbstractPlaintext& plain)
{
  addPlainRaw(plain);
}
void OpenFheDcrtCiphertext::subPlain(const AbstractPlaintext& plain)
{
  subPlainRaw(plain);
}
void OpenFheDcrtCiphertext::squareRaw()
{
  multiplyRawAs(*this, "squareRaw");
}
void OpenFheDcrtCiphertext::rescale()
{
  rescaleRaw();
}

void OpenFheDcrtCiphertext::conjugate()
{
  throw std::runtime_error("OpenFheDcrtCiphertext::conjugate - not implemented");
}

void OpenFheDcrtCiphertext::conjugateRaw()
{
  throw std::runtime_error("OpenFheDcrtCiphertext::conjugateRaw - not implemented");
}

void OpenFheDcrtCiphertext::setChainIndex(int chainIndex)
{
  TimerSectionGuard outer("OpenFheDcrtCiphertext::setChainIndex");
  const int current = getChainIndex();
  if (chainIndex == current)
    return;
  if (chainIndex > current)
    throw std::invalid_argument("Can't increase chain index");
  ofheContext.validateChainIndex(chainIndex, current);
  const uint32_t target = ofheContext.chainIndexToOpenFheLevel(chainIndex);
  const uint32_t level = cc().GetLevel(*ct);
  TimerSectionGuard section("OpenFHE::LevelReduceInternalInPlace");
  rlwe::fhe::Ciphertext c = ct->Clone();
  // It lands on the factor of the chain index it reaches, whatever scale it had (LevelReduceInternalInPlace).
  cc().LevelReduceInternalInPlace(c, target - level);
  commit(c, "setChainIndex", "set a smaller scale first, or keep the ciphertext at a higher chain index");
}

void OpenFheDcrtCiphertext::rotate(int n)
{
  TimerSectionGuard outer("OpenFheDcrtCiphertext::rotate");
  getCiphertext();
  std::vector<int> steps;
  if (!ofheContext.composeRotate(n, steps))
    throw std::runtime_error("The used OpenFhe configuration does not support the required rotate. Try adding the "
                             "required rotate prior to the OpenFheHeContext initialization.");
  // BGV refuses a rotation whose noise the modulus cannot hold: several steps turn a copy, so that a step
  // refused leaves the ciphertext as it was.
  rlwe::fhe::Ciphertext c =
      steps.size() > 1 && ofheContext.getSchemeName() == HE_SCHEME_BGV ? ct->Clone() : ct;
  for (int step : steps) {
    TimerSectionGuard section("OpenFHE::EvalRotate");
    cc().EvalRotateInPlace(c, step);
  }
  ct = c;
}

std::vector<std::shared_ptr<AbstractCiphertext>>
OpenFheDcrtCiphertext::rotatedCopies(const std::vector<int>& amounts) const
{
  // Amounts that are one key each share one decomposition; any composed one
  // takes the rotations one by one.
  std::vector<int> single;
  for (int a : amounts) {
    std::vector<int> steps;
    if (!ofheContext.composeRotate(a, steps) || steps.size() > 1)
      return AbstractCiphertext::rotatedCopies(amounts);
    single.push_back(steps.empty() ? 0 : steps[0]);
  }
  TimerSectionGuard section("OpenFHE::EvalRotateMany");
  std::vector<rlwe::fhe::Ciphertext> rotated =
      cc().EvalRotateMany(getCiphertext(), single);
  std::vector<std::shared_ptr<AbstractCiphertext>> out;
  out.reserve(rotated.size());
  for (rlwe::fhe::Ciphertext& r : rotated) {
    auto c = std::make_shared<OpenFheDcrtCiphertext>(ofheContext);
    c->setCiphertext(r);
    out.push_back(std::move(c));
  }
  return out;
}

std::streamoff OpenFheDcrtCiphertext::save(std::ostream& stream) const
{
  TimerSectionGuard section("OpenFheDcrtCiphertext::save");
  std::streamoff start = stream.tellp();
  cc().SaveCiphertext(stream, getCiphertext());
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff OpenFheDcrtCiphertext::load(std::istream& stream)
{
  TimerSectionGuard section("OpenFheDcrtCiphertext::load");
  std::streamoff start = stream.tellg();
  rlwe::fhe::Ciphertext c = cc().LoadCiphertext(stream);
  const std::string tag = ofheContext.getPublicKeyTag();
  if (c->keyTag != tag)
    throw std::runtime_error("OpenFheDcrtCiphertext::load - the ciphertext was encrypted under key tag " + c->keyTag +
                             ", not this context's " + tag);
  if (ofheContext.getSchemeName() == HE_SCHEME_CKKS) {
    const int chainIndex = ofheContext.openFheLevelToChainIndex(cc().GetLevel(*c));
    if (!HeUtils::isEncodableScale(c->GetScalingFactor()))
      HeUtils::refuseUnencodableScale(c->GetScalingFactor(),
                                      "Cannot load a ciphertext at chain index " + std::to_string(chainIndex) +
                                          " with scale");
    const HeUtils::EncodingPlace place = ofheContext.placeAt(chainIndex, c->GetScalingFactor());
    if (!HeUtils::holdsScale(place))
      throw std::invalid_argument(HeUtils::unheldScaleText("OpenFheDcrtCiphertext::load - cannot load a ciphertext",
                                                           place, HeUtils::SAVED_UNHELD_SCALE));
  }
  ct = c;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace kestrova
