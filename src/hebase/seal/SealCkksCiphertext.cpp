#include "hebase/seal/SealCkksCiphertext.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "hebase/impl/BackendCast.h"
#include "hebase/HeUtils.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "rlwe/Ciphertext.h"
#include "rlwe/Context.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KSwitchKeys.h"
#include "rlwe/Plaintext.h"
#include "hebase/impl/TimerSectionGuard.h"

namespace kestrova {

namespace {

const SealCkksPlaintext& castPlain(const AbstractPlaintext& p, const HeContext& he)
{
  return backendCast<SealCkksPlaintext>(p, he, "a plaintext");
}

// a + b or a - b into a, b a ciphertext or a plaintext. The evaluator adds
// operands of one scale only, and refuses two scales with its bare "scale
// mismatch": the refusal says which operation (named operation), chain index
// and scales too. a is unchanged when refused.
template <class Operand>
void addOrSubInPlace(const SealCkksContext& he, rlwe::Ciphertext& a,
                     const Operand& b, const char* operation, bool subtract)
{
  constexpr bool plain = std::is_same_v<Operand, rlwe::Plaintext>;
  try {
    if constexpr (plain) {
      if (subtract)
        he.getEvaluator().sub_plain_inplace(a, b);
      else
        he.getEvaluator().add_plain_inplace(a, b);
    } else {
      if (subtract)
        he.getEvaluator().sub_inplace(a, b);
      else
        he.getEvaluator().add_inplace(a, b);
    }
  } catch (const std::invalid_argument& e) {
    if (std::string(e.what()) != "scale mismatch")
      throw;
    std::ostringstream text;
    text.precision(17);
    text << e.what() << ": SealCkksCiphertext::" << operation << " - "
         << (plain ? "the ciphertext and the plaintext" : "the operands")
         << " at chain index " << he.getChainIndexOfParmsId(a.parms_id())
         << " have the scales " << a.scale() << " and " << b.scale()
         << "; SEAL_CKKS adds and subtracts operands of one chain index at "
            "one scale only";
    throw std::invalid_argument(text.str());
  }
}

} // namespace

SealCkksCiphertext::SealCkksCiphertext(const SealCkksContext& he)
    : AbstractCiphertext(he), he(he),
      cipher(std::make_unique<rlwe::Ciphertext>())
{
}

SealCkksCiphertext::SealCkksCiphertext(const SealCkksCiphertext& src)
    : AbstractCiphertext(src.he), he(src.he),
      cipher(std::make_unique<rlwe::Ciphertext>(*src.cipher)),
      productPending(src.productPending)
{
}

SealCkksCiphertext::~SealCkksCiphertext() = default;

const SealCkksCiphertext& SealCkksCiphertext::cast(
    const AbstractCiphertext& other) const
{
  return backendCast<SealCkksCiphertext>(other, he, "a ciphertext");
}

std::shared_ptr<AbstractCiphertext> SealCkksCiphertext::doClone() const
{
  KestrovaTimer timer("SealCkksCipher::doClone");
  return std::make_shared<SealCkksCiphertext>(*this);
}

std::streamoff SealCkksCiphertext::save(std::ostream& stream) const
{
  KestrovaTimer timer("SealCkksCipher::save");
  return cipher->save(stream, rlwe::compr_mode_type::none);
}

std::streamoff SealCkksCiphertext::load(std::istream& stream)
{
  KestrovaTimer timer("SealCkksCipher::load");
  // Read into a fresh ciphertext: a refused one leaves this one unchanged.
  rlwe::Ciphertext loaded;
  std::streamoff bytes = loaded.load(he.getSealContext(), stream);
  const int chainIndex = he.getChainIndexOfParmsId(loaded.parms_id());
  if (!HeUtils::isEncodableScale(loaded.scale()))
    HeUtils::refuseUnencodableScale(
        loaded.scale(), "Cannot load a ciphertext at chain index " +
                            std::to_string(chainIndex) + " with scale");
  // A loaded ciphertext is held to the rule of every other one.
  const HeUtils::EncodingPlace place = he.placeAt(chainIndex, loaded.scale());
  if (!HeUtils::holdsScale(place))
    throw std::invalid_argument(HeUtils::unheldScaleText(
        "SealCkksCiphertext::load - cannot load a ciphertext", place,
        HeUtils::SAVED_UNHELD_SCALE));
  *cipher = std::move(loaded);
  // The record says nothing of how the ciphertext came about: a scale that
  // a rescale takes to at least the scale of the chain index below is a
  // product's (or 3 polynomials are).
  productPending = hasProductScale();
  return bytes;
}

// ---------------------------------------------------------------------------
// Arithmetic

void SealCkksCiphertext::add(const AbstractCiphertext& other)
{
  TimerSectionGuard section("SealCkksCipher::add");
  addRaw(other);
}

void SealCkksCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("SealCkksCipher::addRaw");
  const SealCkksCiphertext& o = cast(other);
  KestrovaTimer timer("SEAL::add");
  addOrSubInPlace(he, *cipher, *o.cipher, "add", false);
  productPending = productPending || o.productPending;
}

void SealCkksCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSectionGuard section("SealCkksCipher::sub");
  subRaw(other);
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  KestrovaTimer timer("SEAL::sub");
  const SealCkksCiphertext& o = cast(other);
  addOrSubInPlace(he, *cipher, *o.cipher, "sub", true);
  productPending = productPending || o.productPending;
}

void SealCkksCiphertext::addPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("SealCkksCipher::addPlain");
  addPlainRaw(plain);
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("SealCkksCipher::addPlainRaw");
  const SealCkksPlaintext& p = castPlain(plain, he);
  addOrSubInPlace(he, *cipher, p.getPlaintext(), "addPlain", false);
}

void SealCkksCiphertext::subPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("SealCkksCipher::subPlain");
  subPlainRaw(plain);
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("SealCkksCipher::subPlainRaw");
  const SealCkksPlaintext& p = castPlain(plain, he);
  addOrSubInPlace(he, *cipher, p.getPlaintext(), "subPlain", true);
}

void SealCkksCiphertext::multiply(const AbstractCiphertext& other)
{
  multiplyInto(*this, cast(other), "multiply");
}

void SealCkksCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  KestrovaTimer timer("SEAL::multiply");
  setProduct(*this, cast(other), "multiplyRaw", false);
}

std::shared_ptr<AbstractCiphertext>
SealCkksCiphertext::doGetMultiply(const AbstractCiphertext& other) const
{
  auto res = std::make_shared<SealCkksCiphertext>(he);
  res->multiplyInto(*this, cast(other), "multiply");
  return res;
}

void SealCkksCiphertext::multiplyInto(const SealCkksCiphertext& a,
                                      const SealCkksCiphertext& b,
                                      const char* operation)
{
  // "multiply" or "square", each in a section of its own.
  TimerSectionGuard section(std::string("SealCkksCipher::") + operation);
  // Checked before the product replaces anything: the keys, and operands
  // that the relinearisation of the product can take. An operand of 3
  // polynomials (a product not relinearized) is relinearized first, in a
  // copy; one of more has no key that relinearizes it.
  he.getRelinKeys();
  for (const SealCkksCiphertext* c : {&a, &b})
    if (c->getSize() > 3)
      throw std::invalid_argument(
          std::string("SealCkksCiphertext::") + operation +
          " - an operand has " + std::to_string(c->getSize()) +
          " polynomials (a product of products not relinearized): its "
          "product could not be relinearized; relinearize each product "
          "before the next one");
  std::optional<SealCkksCiphertext> la, lb;
  const SealCkksCiphertext* x = &a;
  const SealCkksCiphertext* y = &b;
  for (auto [c, copy] : {std::make_pair(&x, &la), std::make_pair(&y, &lb)}) {
    if ((*c)->getSize() <= 2)
      continue;
    if (c == &y && &a == &b) {
      y = x;
      continue;
    }
    copy->emplace(**c);
    (*copy)->relinearize();
    *c = &**copy;
  }
  {
    KestrovaTimer timer(&a == &b ? "SEAL::square" : "SEAL::multiply");
    setProduct(*x, *y, operation, true);
  }
  relinearize();
  rescale();
}

const SealCkksCiphertext* SealCkksCiphertext::rescaledFirst(
    const SealCkksCiphertext& c, std::optional<SealCkksCiphertext>& copy) const
{
  if (!c.isProductNotYetRescaled() ||
      !rescaleKeepsPrecision(c.getSize(), c.getScale(), c.getChainIndex()))
    return &c;
  copy.emplace(c);
  copy->rescaleOnItsOwn();
  return &*copy;
}

const SealCkksCiphertext* SealCkksCiphertext::raisedToOwnScale(
    const SealCkksCiphertext& c, const SealCkksCiphertext* original,
    std::optional<SealCkksCiphertext>& copy) const
{
  // At chain index 0 no rescale follows a product: nothing shrinks.
  if (c.isProductNotYetRescaled() || c.getChainIndex() == 0)
    return &c;
  const double own = he.getEncodingScale(c.getChainIndex());
  const double k = own / c.getScale();
  if (!(k >= 2))
    return &c;
  // Times a whole number, which keeps the values exactly: the scale it
  // leaves is the product of the two. Where k is whole (up to the rounding of
  // the scales) that is the scale of the chain index; otherwise the whole
  // number below k takes the scale to within a factor (1 - 1/k) of it, where
  // a rounded factor with the scale of the chain index would move every value
  // by up to 1/(2k) of it, far beyond the precision of the ordinary road (a
  // product by k at that scale).
  const bool whole =
      std::fabs(k - std::round(k)) <= k * std::ldexp(1.0, -40);
  const double factor = whole ? std::round(k) : std::floor(k);
  if (&c == original)
    copy.emplace(c);
  copy->multiplyByOneAtScale(factor);
  if (whole)
    copy->cipher->scale() = own;
  // The values as they were: no product.
  copy->productPending = false;
  return &*copy;
}

const SealCkksCiphertext* SealCkksCiphertext::raisedTowardSquare(
    const SealCkksCiphertext& c, double otherScale,
    std::optional<SealCkksCiphertext>& copy) const
{
  const int ci = c.getChainIndex();
  if (ci == 0 || c.isProductNotYetRescaled())
    return &c;
  // The scale from which a product rescaled from ci lands on the scale of the
  // chain index below.
  const double square = he.getEncodingScale(ci - 1) * primeAt(ci);
  const double room = square / (c.getScale() * otherScale);
  if (!(room >= 2))
    return &c;
  if (!(copy && &*copy == &c))
    copy.emplace(c);
  copy->multiplyByOneAtScale(std::floor(room));
  // The values as they were: no product.
  copy->productPending = false;
  return &*copy;
}

std::string SealCkksCiphertext::rescaledFirstText(const char* who,
                                                  int from)
{
  return std::string(who) +
         " ciphertext is a product not yet rescaled at chain index " +
         std::to_string(from) + ", rescaled first to chain index " +
         std::to_string(from - 1) + "; ";
}

void SealCkksCiphertext::setProduct(const SealCkksCiphertext& a,
                                    const SealCkksCiphertext& b,
                                    const char* operation, bool relinearized)
{
  // An operand that is a product not yet rescaled is rescaled first (in a
  // copy), so that the product starts from the scale of its chain index and
  // its own rescale lands on the scale of the next; the operands then meet
  // at one chain index (the higher one lowered, in a copy). A fresh or
  // rescaled operand is taken as it is.
  std::optional<SealCkksCiphertext> ra, rb;
  const SealCkksCiphertext* x = rescaledFirst(a, ra);
  const SealCkksCiphertext* y = &a == &b ? x : rescaledFirst(b, rb);
  // For a refusal: what was rescaled first.
  std::string rescaled;
  if (x != &a)
    rescaled += rescaledFirstText("'this'", a.getChainIndex());
  if (&a != &b && y != &b)
    rescaled += rescaledFirstText("'other'", b.getChainIndex());
  if (x != &a || y != &b) {
    const int below = std::min(x->getChainIndex(), y->getChainIndex());
    for (auto [c, copy] : {std::make_pair(&x, &ra), std::make_pair(&y, &rb)}) {
      if ((*c)->getChainIndex() == below)
        continue;
      if (!*copy)
        copy->emplace(**c);
      (*copy)->setChainIndex(below);
      *c = &**copy;
    }
  }
  if (isRescaleNeededAt(x->getScale() * y->getScale(),
                        std::min(x->getChainIndex(), y->getChainIndex()))) {
    x = raisedToOwnScale(*x, &a, ra);
    y = &a == &b ? x : raisedToOwnScale(*y, &b, rb);
    // A square raises a copy of its one operand, the other side kept.
    x = raisedTowardSquare(*x, y->getScale(), x == y ? rb : ra);
  }
  const int ci = std::min(x->getChainIndex(), y->getChainIndex());
  const double scale = x->getScale() * y->getScale();
  const HeUtils::EncodingPlace place = he.placeAt(ci, scale);
  if (HeUtils::holdsScale(place)) {
    // The rescale that follows a relinearized product is checked too, before
    // the product is written.
    if (relinearized)
      checkRescalable(2, scale, ci);
    he.getEvaluator().multiply(*x->cipher, *y->cipher, *cipher);
    productPending = true;
    return;
  }
  // A product not yet rescaled whose rescale would not keep the precision
  // (more than 3 polynomials) is refused in the words of that rescale.
  for (const SealCkksCiphertext* c : {x, y})
    if (c->isProductNotYetRescaled())
      checkRescalePrecision(c->getSize(), c->getScale(), c->getChainIndex());
  const std::string unheld = HeUtils::unheldScaleText(
      std::string("SealCkksCiphertext::") + operation, place,
      rescaled + productRemedy(ci, *x, y));
  // The engine's words where an operand stands at chain index 0; an operand
  // rescaled first to it is named in unheld.
  if (a.getChainIndex() != 0 && b.getChainIndex() != 0)
    throw std::invalid_argument(unheld);
  const std::string who = a.getChainIndex() != 0 ? "'other'" : "'this'";
  throw std::invalid_argument(
      "SealCkksCiphertext::multiplyRaw - " + who +
      " ciphertext is at chain index 0. Can't multiply ciphertexts once they "
      "reach chain index 0. (" + unheld + ")");
}

std::string SealCkksCiphertext::productRemedy(
    int chainIndex, const SealCkksCiphertext& a,
    const SealCkksCiphertext* b) const
{
  if (chainIndex == 0)
    return HeUtils::PAST_DEPTH_REMEDY;
  for (const SealCkksCiphertext* c : {&a, b})
    if (c && c->standsAboveItsScale())
      return HeUtils::raisedScaleRemedy(c->ownScale());
  return HeUtils::UNHELD_RESULT_REMEDY;
}

int SealCkksCiphertext::productChainIndex() const
{
  const int ci = getChainIndex();
  return isProductNotYetRescaled() &&
                 rescaleKeepsPrecision(getSize(), getScale(), ci)
             ? ci - 1
             : ci;
}

void SealCkksCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("SealCkksCipher::multiplyPlain");
  {
    KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
    multiplyPlainAs(castPlain(plain, he), "multiplyPlain", true, true);
  }
  rescaleOnItsOwn();
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(castPlain(plain, he), "multiplyPlainRaw", false, true);
}

void SealCkksCiphertext::multiplyPlainAs(const SealCkksPlaintext& p,
                                         const char* operation,
                                         bool thenRescaled, bool rescalesFirst)
{
  // A product not yet rescaled is rescaled first (in a copy) and the
  // plaintext taken to its chain index (a copy, encoded again at the scale
  // of that chain index where it was encoded at the one of its own), as
  // setProduct does with a ciphertext.
  std::optional<SealCkksCiphertext> r;
  const SealCkksCiphertext* x = rescalesFirst ? rescaledFirst(*this, r) : this;
  std::optional<SealCkksPlaintext> lowered;
  const rlwe::Plaintext* q = &p.getPlaintext();
  if (x != this && p.getChainIndex() > x->getChainIndex()) {
    lowered.emplace(p);
    lowered->setChainIndex(x->getChainIndex());
    q = &lowered->getPlaintext();
  }
  if (rescalesFirst && isRescaleNeededAt(x->getScale() * q->scale(), x->getChainIndex())) {
    x = raisedToOwnScale(*x, this, r);
    x = raisedTowardSquare(*x, q->scale(), r);
  }
  const int ci = x->getChainIndex();
  const double scale = x->getScale() * q->scale();
  const HeUtils::EncodingPlace place = he.placeAt(ci, scale);
  if (HeUtils::holdsScale(place)) {
    // The rescale that follows is checked before the product changes
    // anything: a ciphertext of more than 3 polynomials keeps them.
    if (thenRescaled)
      checkRescalable(x->getSize(), scale, ci);
    // A plaintext of scale 1 (a whole number) leaves the scale, and what
    // the ciphertext was, as they were.
    const bool product = q->scale() > 1 || x->productPending;
    if (!r) {
      he.getEvaluator().multiply_plain_inplace(*cipher, *q);
      productPending = product;
      return;
    }
    he.getEvaluator().multiply_plain_inplace(*r->cipher, *q);
    *cipher = std::move(*r->cipher);
    productPending = product;
    return;
  }
  if (x->isProductNotYetRescaled())
    checkRescalePrecision(x->getSize(), x->getScale(), ci);
  throw std::invalid_argument(HeUtils::unheldScaleText(
      std::string("SealCkksCiphertext::") + operation, place,
      (x != this ? rescaledFirstText("this", getChainIndex()) : std::string()) +
          productRemedy(ci, *x, nullptr)));
}

void SealCkksCiphertext::square()
{
  multiplyInto(*this, *this, "square");
}

void SealCkksCiphertext::squareRaw()
{
  KestrovaTimer timer("SEAL::square");
  setProduct(*this, *this, "squareRaw", false);
}

void SealCkksCiphertext::negate()
{
  KestrovaTimer timer("SealCkksCipher::negate");
  he.getEvaluator().negate_inplace(*cipher);
}

void SealCkksCiphertext::relinearize()
{
  KestrovaTimer timer("SEAL::relinearize");
  // 2 polynomials have nothing to relinearize: no key is needed for them.
  if (cipher->size() == 2)
    return;
  he.getEvaluator().relinearize_inplace(*cipher, he.getRelinKeys());
}

bool SealCkksCiphertext::isRescaleNeeded() const
{
  return isRescaleNeededAt(getScale(), getChainIndex());
}

bool SealCkksCiphertext::isRescaleNeededAt(double scale, int chainIndex) const
{
  if (chainIndex < 1)
    return false;
  return HeUtils::isRescaleNeeded(scale, primeAt(chainIndex),
                                  he.getEncodingScale(chainIndex - 1));
}

bool SealCkksCiphertext::isProductNotYetRescaled() const
{
  // A ciphertext whose scale a scale change raised stands between its own
  // scale and a product's: rescaled, it would be left far below the scale
  // its values need. A product whose scale a scale change lowered still is
  // one, rescaled first where a rescale is needed; and any ciphertext whose
  // rescale leaves at least the scale of the chain index below loses nothing
  // by it. Three polynomials that a rescale left (a product whose scale a
  // scale change raised, rescaled on its way down) are no product's: rescaled
  // again, they would be left far below the scale of the chain index below.
  return isRescaleNeeded() && (productPending || rescaleLeavesScaleBelow());
}

bool SealCkksCiphertext::hasProductScale() const
{
  // Three polynomials are a product's; otherwise a product's rescale leaves
  // at least the scale of the chain index below.
  return isRescaleNeeded() && (getSize() >= 3 || rescaleLeavesScaleBelow());
}

bool SealCkksCiphertext::rescaleLeavesScaleBelow() const
{
  // Up to the rounding of the scales.
  const int ci = getChainIndex();
  return getScale() / primeAt(ci) >=
         he.getEncodingScale(ci - 1) * std::exp2(-HeUtils::SCALE_ROUNDING_BITS);
}

bool SealCkksCiphertext::relinearizesForRescale() const
{
  return getSize() == 3 && he.hasRelinKeys();
}

void SealCkksCiphertext::relinearizeForRescale()
{
  if (relinearizesForRescale())
    relinearize();
}

void SealCkksCiphertext::rescaleOnItsOwn()
{
  if (isRescaleNeeded())
    relinearizeForRescale();
  rescale();
}

double SealCkksCiphertext::primeAt(int chainIndex) const
{
  return static_cast<double>(he.getEncryptionParameters()
                                 .coeff_modulus()
                                 .at(static_cast<size_t>(chainIndex))
                                 .value());
}

void SealCkksCiphertext::checkRescalePrecision(uint64_t size, double scale,
                                               int chainIndex) const
{
  if (rescaleKeepsPrecision(size, scale, chainIndex))
    return;
  std::ostringstream text;
  text.precision(6);
  text << "SealCkksCiphertext::rescale - the ciphertext at chain index "
       << chainIndex << " has " << size
       << " polynomials (products of products not relinearized): its rescale "
          "would multiply the rounding by powers of the secret key beyond the "
          "precision (it would leave the scale "
       << scale / primeAt(chainIndex) << ", where "
       << minScaleAfterRescale(size, chainIndex)
       << " is needed: the scale of chain index " << chainIndex - 1
       << " times the ring degree for each polynomial beyond the third); "
          "relinearize each product before the next one";
  throw std::invalid_argument(text.str());
}

double SealCkksCiphertext::minScaleAfterRescale(uint64_t size,
                                                int chainIndex) const
{
  const double degree =
      static_cast<double>(he.getEncryptionParameters().poly_modulus_degree());
  return he.getEncodingScale(chainIndex - 1) *
         std::pow(degree, static_cast<double>(size) - 3);
}

bool SealCkksCiphertext::rescaleKeepsPrecision(uint64_t size, double scale,
                                               int chainIndex) const
{
  // Each polynomial k is divided by the prime with a rounding error of at
  // most 1/2 per coefficient, which decryption multiplies by the k-th power
  // of the secret key: on a slot that power is at most the ring degree to
  // the k (a ternary key has at most that many non-zero coefficients). Up
  // to the square (3 polynomials, a product before its relinearisation) the
  // rescale is taken as it is; each polynomial beyond it needs the scale
  // left to be larger by the ring degree, so that its rounding weighs no
  // more than that of a product not relinearized at the scale of the chain
  // index below. A product of products rescaled right after it (a scale of
  // several chain indexes' scales) keeps its precision.
  if (size <= 3)
    return true;
  return scale / primeAt(chainIndex) >= minScaleAfterRescale(size, chainIndex);
}

void SealCkksCiphertext::checkRescalable(uint64_t size, double scale,
                                         int chainIndex) const
{
  if (!isRescaleNeededAt(scale, chainIndex))
    return;
  checkRescalePrecision(size, scale, chainIndex);
  if (he.getUseAccurateScaling())
    return;
  // The nominal scale after the rescale.
  const double s1 =
      scale / std::ldexp(1.0, he.getBitCountAtChainIndex(chainIndex));
  if (!HeUtils::isEncodableScale(s1))
    HeUtils::refuseUnencodableScale(
        s1, "Cannot rescale a ciphertext at chain index " +
                std::to_string(chainIndex) + " to scale");
}

void SealCkksCiphertext::rescale()
{
  KestrovaTimer timer("SEAL::rescale");
  // Only a product not yet rescaled: a tile whose scale a scale change
  // raised stands high enough for a rescale to seem due, but it would leave
  // its values at a scale far below that of the chain index below.
  if (!isProductNotYetRescaled())
    return;
  const int ci = getChainIndex();
  checkRescalable(getSize(), getScale(), ci);
  if (he.getUseAccurateScaling()) {
    rescaleToNext();
    if (followsAccurateScaling())
      alignWithAccurateScaling();
    return;
  }
  const double s1 = getScale() / std::ldexp(1.0, he.getBitCountAtChainIndex(ci));
  rescaleToNext();
  cipher->scale() = s1;
}

void SealCkksCiphertext::rescaleRaw()
{
  if (isProductNotYetRescaled())
    rescaleToNext();
}

void SealCkksCiphertext::rescaleToNext()
{
  // The engine's rescale is timed wherever it is called from: rescaleRaw,
  // rescale and the lowering of setChainIndex.
  KestrovaTimer timer("SEAL::rescaleRaw");
  checkRescalePrecision(getSize(), getScale(), getChainIndex());
  he.getEvaluator().rescale_to_next_inplace(*cipher);
  productPending = false;
}

void SealCkksCiphertext::addScalar(double value)
{
  addScalarAtScale(value);
}

void SealCkksCiphertext::addScalar(int value)
{
  addScalarAtScale(static_cast<long>(value));
}

void SealCkksCiphertext::addScalar(const std::complex<double>& value)
{
  if (!he.getTraits().supportsComplexNumbers()) {
    AbstractCiphertext::addScalar(value);
    return;
  }
  addScalarAtScale(value);
}

template <class T>
void SealCkksCiphertext::addScalarAtScale(const T& value)
{
  TimerSectionGuard section("SealCkksCipher::addScalar");
  // Encoded at this ciphertext's own scale, which the evaluator adds to: a
  // product not yet rescaled, or a tile whose scale a scale change moved,
  // carries another scale than the encoder's for its chain index.
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  encoder->setDefaultScale(getScale());
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  encoder->encode(*p, value, getChainIndex());
  addPlain(*p);
}

void SealCkksCiphertext::multiplyScalar(double value)
{
  TimerSectionGuard section("SealCkksCipher::multiplyScalar(double)");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  // At the chain index the product starts from (one below for a product not
  // yet rescaled, which multiplyPlain rescales first).
  encoder->encode(*p, value, productChainIndex());
  {
    // Refusals name this operation.
    KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
    multiplyPlainAs(castPlain(*p, he), "multiplyScalar", true, true);
  }
  rescaleOnItsOwn();
}

void SealCkksCiphertext::multiplyScalarRaw(double value)
{
  TimerSectionGuard section("SealCkksCipher::multiplyScalarRaw(double)");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  encoder->encode(*p, value, productChainIndex());
  KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(castPlain(*p, he), "multiplyScalarRaw", false, true);
}

void SealCkksCiphertext::multiplyScalar(long value)
{
  TimerSectionGuard section("SealCkksCipher::multiplyScalar(int)");
  long n = value;
  if (n >= -4 && n <= 6 && n != 0) {
    if (n < 0) {
      negate();
      n = -n;
    }
    long e = 1;
    while (e * 2 <= n)
      e *= 2;
    long r = n - e;
    rlwe::Ciphertext t;
    for (long h = 1; h < e; h *= 2) {
      if (h == r)
        t = *cipher;
      add(*this);
    }
    if (r > 0)
      he.getEvaluator().add_inplace(*cipher, t);
    return;
  }
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  encoder->setDefaultScale(1.0);
  encoder->encode(*p, n, getChainIndex());
  // A whole number at scale 1 takes no level: a product not yet rescaled
  // stays one.
  KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(castPlain(*p, he), "multiplyScalar", false, false);
}

void SealCkksCiphertext::setScale(double scale)
{
  // The integers the ciphertext holds stay as they are: a larger scale only
  // divides its values, a smaller one multiplies them. A larger one divides
  // the room of every later value too: refused where the modulus of the
  // chain index would not hold a value of the declared magnitude at it.
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(scale,
                                    "Cannot set the scale of a ciphertext to");
  if (!isEmpty()) {
    const HeUtils::EncodingPlace place = he.placeAt(getChainIndex(), scale);
    if (!HeUtils::holdsScale(place))
      HeUtils::refuseUnheldScale(place, "Cannot set the scale of a ciphertext");
  }
  cipher->scale() = scale;
}

double SealCkksCiphertext::ownScale() const
{
  // A product not yet rescaled lands on the scale of the chain index below
  // when rescaled; any other ciphertext has that of its own.
  const int ci = getChainIndex();
  if (isProductNotYetRescaled())
    return he.getEncodingScale(ci - 1) * primeAt(ci);
  return he.getEncodingScale(ci);
}

bool SealCkksCiphertext::standsAboveItsScale() const
{
  // Beyond the rounding of the scales (2^-48 relative).
  return getScale() > ownScale() * (1 + std::ldexp(1.0, -40));
}

double SealCkksCiphertext::getScale() const
{
  return cipher->scale();
}

uint64_t SealCkksCiphertext::getSize() const
{
  return cipher->size();
}

// ---------------------------------------------------------------------------
// Scale discipline and chain index

bool SealCkksCiphertext::followsAccurateScaling() const
{
  always_assert(he.getUseAccurateScaling());
  return he.isAccurateScale(getScale(), getChainIndex());
}

void SealCkksCiphertext::alignWithAccurateScaling()
{
  always_assert(he.getUseAccurateScaling());
  cipher->scale() = he.getAccurateScale(getChainIndex());
}

void SealCkksCiphertext::multiplyByOneWithScale(double scale)
{
  always_assert(he.getUseAccurateScaling());
  multiplyByOneAtScale(scale);
}

void SealCkksCiphertext::multiplyByOneAtScale(double scale)
{
  KestrovaTimer timer("SealCkksCiphertext::multiplyByOneWithScale");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  encoder->setDefaultScale(scale);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  encoder->encode(*p, 1L, getChainIndex());
  KestrovaTimer inner("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(castPlain(*p, he), "multiplyByOneWithScale", false, false);
}

void SealCkksCiphertext::encrypted()
{
  productPending = false;
}

int SealCkksCiphertext::getChainIndex() const
{
  return he.getChainIndexOfParmsId(cipher->parms_id());
}

void SealCkksCiphertext::setChainIndex(int chainIndex)
{
  TimerSectionGuard section("SealCkksCipher::setChainIndex(int)");
  int cur = getChainIndex();
  if (cur < chainIndex)
    throw std::runtime_error(
        "can only set the chain index down the prime chain, and asked to go "
        "from " +
        std::to_string(cur) + " to " + std::to_string(chainIndex));
  if (chainIndex < 0)
    throw std::runtime_error(
        "cannot set the chain index below zero, and asked to set to " +
        std::to_string(chainIndex));
  if (chainIndex == cur)
    return;
  if (isProductNotYetRescaled() &&
      (getSize() <= 2 || relinearizesForRescale() ||
       !HeUtils::holdsScale(he.placeAt(chainIndex, getScale())))) {
    // A product not yet rescaled is rescaled first, so that it arrives at the
    // scale of the chain index it reaches and the products and sums it then
    // takes part in land there too. One not relinearized is relinearized
    // first where the context holds the key; without it, it is rescaled only
    // where it would otherwise carry the square of the scale down to where
    // the modulus cannot hold it (its rescale costs precision). In a copy, so
    // that a refusal further down leaves this one as it was.
    SealCkksCiphertext copy(*this);
    copy.rescaleOnItsOwn();
    copy.setChainIndex(chainIndex);
    *cipher = std::move(*copy.cipher);
    productPending = copy.productPending;
    return;
  }
  const bool accurate = he.getUseAccurateScaling();
  // The landing on the accurate scale takes a rescale, which a ciphertext of
  // more than 3 polynomials cannot always take at that scale: it keeps its
  // own scale then, lowered without one.
  if (accurate && followsAccurateScaling() &&
      rescaleKeepsPrecision(getSize(), landingScale(chainIndex),
                            chainIndex + 1)) {
    landOnAccurateScale(chainIndex);
    return;
  }
  const HeUtils::EncodingPlace place = he.placeAt(chainIndex, getScale());
  const bool held = HeUtils::holdsScale(place);
  if (held && keepsScaleAt(chainIndex)) {
    setChainIndex(he.getParmsId(chainIndex));
    return;
  }
  // A scale above the one of the target (a scale change by a factor below 1)
  // that the target does not hold, or holds but not a product of it: landed on
  // the accurate scale of the target, the values kept, where a whole number
  // takes it there exactly.
  if (accurate && landsOnAccurateScale(chainIndex)) {
    landOnAccurateScale(chainIndex);
    return;
  }
  // Otherwise stepped down, in a copy, to where a rescale or a whole number
  // takes the scale under that of the chain index below, and lowered on from
  // there.
  SealCkksCiphertext copy(*this);
  if (copy.stepDownToward(chainIndex)) {
    copy.setChainIndex(chainIndex);
    *cipher = std::move(*copy.cipher);
    productPending = copy.productPending;
    return;
  }
  // No landing keeps the values: the scale stays where the target holds it.
  if (held) {
    setChainIndex(he.getParmsId(chainIndex));
    return;
  }
  throw std::runtime_error(HeUtils::unheldScaleText(
      "SealCkksCiphertext::setChainIndex", place,
      "relinearize it first (a product of products not relinearized keeps "
      "its scale down the chain), or keep the ciphertext at a higher chain "
      "index"));
}

bool SealCkksCiphertext::keepsScaleAt(int chainIndex) const
{
  // A scale at most the target's own is kept: landing on it would only take
  // a level. A raised one is kept where the target holds a product of it by a
  // tile of the target's own scale, so that products go on from it as from a
  // tile of that scale (landing would round its values at the lower scale);
  // elsewhere (chain index 1, where such a product stands beyond the edge,
  // and chain index 0, where sums meet at one scale only) it lands.
  const double own = he.getEncodingScale(chainIndex);
  if (getScale() <= own * (1 + std::ldexp(1.0, -40)))
    return true;
  return chainIndex > 0 &&
         HeUtils::holdsScale(he.placeAt(chainIndex, getScale() * own));
}

bool SealCkksCiphertext::stepDownToward(int chainIndex)
{
  // Switched to the lowest chain index above chainIndex whose modulus holds
  // the scale (the current one does).
  const double s = getScale();
  int from = chainIndex + 1;
  while (from < getChainIndex() &&
         !HeUtils::holdsScale(he.placeAt(from, s)))
    ++from;
  const double q = primeAt(from);
  const double own = he.getEncodingScale(from - 1);
  // A rescale that leaves at least the scale of the chain index below keeps
  // the precision; a smaller scale is first multiplied by the largest whole
  // number that keeps the rescaled scale within that one (exact: the scale
  // left is kept as it is, at most a bit below the chain index's own).
  const double factor = s / q >= own ? 1.0 : std::floor(own * q / s);
  if (!rescaleKeepsPrecision(getSize(), s * factor, from))
    return false;
  setChainIndex(he.getParmsId(from));
  if (factor > 1)
    multiplyByOneAtScale(factor);
  relinearizeForRescale();
  rescaleToNext();
  return true;
}

double SealCkksCiphertext::landingScale(int chainIndex) const
{
  const double a = he.getAccurateScale(chainIndex + 1);
  return a * a;
}

bool SealCkksCiphertext::landsOnAccurateScale(int chainIndex) const
{
  const double factor = landingScale(chainIndex) / getScale();
  // The factor is encoded as the whole number nearest to it: exact enough
  // from 2^19 up (a rounding of at most 2^-20 relative), or where it is a
  // whole number up to the rounding of the scales.
  const bool exact =
      factor >= 1 && (factor >= std::ldexp(1.0, 19) ||
                      std::fabs(factor - std::round(factor)) <=
                          factor * std::ldexp(1.0, -40));
  return exact && rescaleKeepsPrecision(getSize(), landingScale(chainIndex),
                                        chainIndex + 1);
}

void SealCkksCiphertext::landOnAccurateScale(int chainIndex)
{
  // Times the factor that takes the scale to the square of the accurate scale
  // of chainIndex + 1, switched there and rescaled: the accurate scale of
  // chainIndex, exactly.
  multiplyByOneWithScale(landingScale(chainIndex) / getScale());
  setChainIndex(he.getParmsId(chainIndex + 1));
  relinearizeForRescale();
  rescaleToNext();
  alignWithAccurateScaling();
}

void SealCkksCiphertext::setChainIndex(const std::array<uint64_t, 4>& parmsId)
{
  int cur = getChainIndex();
  if (parmsId == he.getParmsId(cur))
    return;
  KestrovaTimer timer("SEAL::mod_switch_to");
  if (parmsId == he.getParmsId(cur - 1))
    he.getEvaluator().mod_switch_to_next_inplace(*cipher);
  else
    he.getEvaluator().mod_switch_to_inplace(*cipher, parmsId);
}

// ---------------------------------------------------------------------------
// Rotation, conjugation and queries

void SealCkksCiphertext::checkLinear(const char* operation) const
{
  if (getSize() > 2)
    throw std::invalid_argument(
        std::string("encrypted size must be 2: SealCkksCiphertext::") +
        operation + " - the ciphertext has " + std::to_string(getSize()) +
        " polynomials (a product not relinearized): relinearize it first");
}

void SealCkksCiphertext::rotate(int n)
{
  KestrovaTimer timer("SealCkksCipher::rotate");
  checkLinear("rotate");
  RotationSetType type = he.getHeConfigRequirement().publicFunctions.rotate();
  if (type == NO_ROTATIONS)
    throw std::runtime_error("This SealCkksContext does not support rotations");
  if (type == DEFAULT_ROTATIONS) {
    const rlwe::GaloisKeys& keys = he.getGalKeys();
    KestrovaTimer inner("SEAL::rotate");
    he.getEvaluator().rotate_vector_inplace(*cipher, n, keys);
    return;
  }
  std::vector<int> steps;
  if (!he.composeRotate(n, steps))
    throw std::runtime_error(
        "The used SealCKKSContext does not support the required rotation.");
  const rlwe::GaloisKeys& keys = he.getGalKeys();
  for (int s : steps) {
    KestrovaTimer inner("SEAL::rotate");
    he.getEvaluator().rotate_vector_inplace(*cipher, s, keys);
  }
}

std::vector<std::shared_ptr<AbstractCiphertext>>
SealCkksCiphertext::rotatedCopies(const std::vector<int>& amounts) const
{
  const RotationSetType type =
      he.getHeConfigRequirement().publicFunctions.rotate();
  if (type == NO_ROTATIONS)
    return AbstractCiphertext::rotatedCopies(amounts);
  checkLinear("rotate");
  // With custom keys, amounts of one key each (as rotate composes them)
  // share the decomposition; any amount of several takes the clones.
  std::vector<int> steps = amounts;
  if (type != DEFAULT_ROTATIONS) {
    for (size_t i = 0; i < amounts.size(); ++i) {
      std::vector<int> composed;
      if (!he.composeRotate(amounts[i], composed) || composed.size() > 1)
        return AbstractCiphertext::rotatedCopies(amounts);
      steps[i] = composed.empty() ? 0 : composed[0];
    }
  }
  KestrovaTimer timer("SealCkksCipher::rotatedCopies");
  std::vector<rlwe::Ciphertext> rotated;
  he.getEvaluator().rotate_vector_hoisted(*cipher, steps, he.getGalKeys(),
                                          rotated);
  std::vector<std::shared_ptr<AbstractCiphertext>> out;
  out.reserve(rotated.size());
  for (rlwe::Ciphertext& r : rotated) {
    auto c = std::make_shared<SealCkksCiphertext>(he);
    *c->cipher = std::move(r);
    c->productPending = productPending;
    out.push_back(std::move(c));
  }
  return out;
}

void SealCkksCiphertext::conjugate()
{
  conjugateRaw();
}

void SealCkksCiphertext::conjugateRaw()
{
  KestrovaTimer timer("SEAL::conjugate");
  checkLinear("conjugate");
  he.getEvaluator().complex_conjugate_inplace(*cipher, he.getGalKeys());
}

void SealCkksCiphertext::remod(int chainIndex)
{
  KestrovaTimer timer("SEAL::remod");
  int current = getChainIndex();
  if (current != 0)
    throw std::invalid_argument(
        "remod needs a ciphertext at chain index 0, but it is at " +
        std::to_string(current));
  int top = he.getTopChainIndex();
  if (chainIndex < 1 || chainIndex > top)
    throw std::invalid_argument("remod target chain index " +
                                std::to_string(chainIndex) +
                                " is outside 1.." + std::to_string(top));
  he.getEvaluator().mod_raise_inplace(*cipher, he.getParmsId(chainIndex), true);
  productPending = false;
}

int SealCkksCiphertext::slotCount() const
{
  return he.slotCount();
}

bool SealCkksCiphertext::isEmpty() const
{
  return cipher->size() == 0;
}

bool SealCkksCiphertext::isTransparent() const
{
  KestrovaTimer timer("SealCkksCiphertext::isTransparent");
  return cipher->is_transparent();
}

bool SealCkksCiphertext::refusesAlike(const AbstractCiphertext& other) const
{
  const auto* o = dynamic_cast<const SealCkksCiphertext*>(&other);
  return o != nullptr && hasSameReportedState(other) &&
         cipher->size() == o->cipher->size() &&
         productPending == o->productPending;
}

int64_t SealCkksCiphertext::getEstimatedMemoryUsageBytes() const
{
  int32_t perPoly = slotCount() * (getChainIndex() + 1) * 16;
  return static_cast<int64_t>(perPoly) * static_cast<int64_t>(getSize());
}

// ---------------------------------------------------------------------------
// Printing

void SealCkksCiphertext::debugPrint(const std::string& title,
                                    Verbosity verbosity,
                                    std::ostream& out) const
{
  KestrovaTimer timer("SealCkksCiphertext::debugPrint");
  const PrintOptions& opts = getPrintOptions();
  if (opts.printEncryptedContent) {
    const uint64_t* words = cipher->data();
    long total = static_cast<long>(cipher->data_size());
    long first = std::min<long>(opts.numPrintedElements, total);
    if (first < 0)
      first = total;
    out << "CIPHERTEXT [";
    out << "[";
    for (long i = 0; i < first; ++i)
      out << (i > 0 ? "," : "") << words[i];
    if (opts.numPrintedElements >= 0 &&
        opts.numPrintedElements < total - opts.numPrintedLastElements)
      out << " ... ";
    long from = std::max<long>(first, total - opts.numPrintedLastElements);
    for (long i = from; i < total; ++i) {
      if (i != 0)
        out << " ";
      out << words[i];
    }
    out << "]";
    out << " ]";
    return;
  }
  // Without the secret key the detailed form (which decrypts) is not
  // available: the short form says so instead of failing.
  if (verbosity < VERBOSITY_DETAILED || !he.hasSecretKey()) {
    AbstractCiphertext::debugPrint(title, verbosity, out);
    return;
  }
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  std::vector<std::complex<double>> values =
      encoder->decryptDecodeComplex(*this);
  double maxAbs = 0;
  for (const std::complex<double>& v : values)
    maxAbs = std::max(maxAbs, std::abs(v));
  size_t n = cipher->poly_modulus_degree();
  size_t l = cipher->coeff_modulus_size();
  PrintUtils::printLargeTitle(out, "SEAL-CKKS Ciphertext", title);
  out << "chain index         : " << getChainIndex() << std::endl;
  out << "max value           : " << maxAbs << std::endl;
  out << "bit usage           : " << std::log2(getScale() * maxAbs)
      << std::endl;
  out << "slots               : " << values.size() << std::endl;
  out << "size (polys)        : " << getSize() << std::endl;
  out << "scale               : " << getScale() << " = 2^"
      << std::log(getScale()) / std::log(2.0) << std::endl;
  out << "poly_modulus_degree_: " << n << std::endl;
  out << "coeff_modulus_size_ : " << l << std::endl;
  out << "is_ntt_form         : " << (cipher->is_ntt_form() ? 1 : 0)
      << std::endl;
  out << "data_               : size=" << cipher->data_size()
      << " capacity=" << cipher->size_capacity()
      << std::endl;
  PrintUtils::printComplexArray(out, values);
  out << std::endl;
  if (opts.factor != 1.0)
    PrintUtils::printFactoredComplexArray(out, values, opts.factor);
  out << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    out << "ciphertext polynomials: " << std::endl;
    int t = opts.numPrintedElements;
    for (size_t k = 0; k < cipher->size(); ++k) {
      out << "Poly[" << k << "]:" << std::endl;
      const uint64_t* poly = cipher->data(k);
      for (size_t i = 0; i < n; ++i) {
        if (SealCkksPlaintext::skipPrintedRow(i, n, t, out))
          continue;
        out << "coef[" << i << "]=";
        for (size_t j = 0; j < l; ++j)
          out << " " << poly[j * n + i];
        out << std::endl;
      }
      out << std::endl;
    }
  }
  SealCkksPlaintext p(he);
  encoder->decrypt(p, *this);
  p.debugPrint(title + ": plaintext", verbosity, out);
  PrintUtils::printSeparator(out);
}

} // namespace kestrova
