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

// The scale changes from which the previous release landed a product of a
// tile they lowered by the nearest whole number where no exact one existed,
// moving the values by at most 2^-20 of them. Such a product keeps its exact
// scale a hair below the one of its kind (hairBelow), which a sum with a tile
// of that scale takes away, so that what that release computed still
// computes; the products alone keep their precision.
constexpr double RELEASED_LANDING_FACTOR = 0x1p19;

// The landing l (of scale through divisors) by the whole number just below its
// own (beyond 2^53 the next smaller double, still whole): the scale it leaves
// and its error are that number's.
HeUtils::Landing landingBelow(double scale, double target,
                              const std::vector<uint64_t>& divisors,
                              const HeUtils::Landing& l)
{
  long double divisor = 1.0L;
  for (uint64_t q : divisors)
    divisor *= static_cast<long double>(q);
  const double factor = std::min(l.factor - 1, std::nextafter(l.factor, 0.0));
  const long double exact = static_cast<long double>(scale) * factor / divisor;
  const long double t = static_cast<long double>(target);
  return {factor, exact, static_cast<double>(std::fabs(exact - t) / t)};
}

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
    const int chainIndex = he.getChainIndexOfParmsId(a.parms_id());
    std::ostringstream text;
    text.precision(17);
    text << e.what() << ": SealCkksCiphertext::" << operation << " - "
         << (plain ? "the ciphertext and the plaintext" : "the operands")
         << " at chain index " << chainIndex << " have the scales "
         << a.scale() << " and " << b.scale()
         << "; SEAL_CKKS adds and subtracts operands of one chain index at "
            "one scale only: "
         << (plain ? "encode the plaintext at the ciphertext's scale (the "
                     "encoder's set_default_scale)"
                   : "encrypt the other operand at this one's scale (the "
                     "encoder's set_default_scale), or multiply by the factor "
                     "with multiply_scalar instead of changing a scale");
    // A lowering lands each operand on the scale of the chain index below.
    if (!plain && chainIndex > 0)
      text << ", or lower both with set_chain_index, which lands each on the "
              "scale of the chain index it reaches";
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
      productPending(src.productPending), hairBelow(src.hairBelow)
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
  hairBelow = false;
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
  KestrovaTimer timer("SEAL::add");
  sumWith(cast(other), "add", false);
}

void SealCkksCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSectionGuard section("SealCkksCipher::sub");
  subRaw(other);
}

void SealCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  KestrovaTimer timer("SEAL::sub");
  sumWith(cast(other), "sub", true);
}

void SealCkksCiphertext::addPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("SealCkksCipher::addPlain");
  addPlainRaw(plain);
}

void SealCkksCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("SealCkksCipher::addPlainRaw");
  sumWithPlain(castPlain(plain, he).getPlaintext(), "addPlain", false);
}

void SealCkksCiphertext::subPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("SealCkksCipher::subPlain");
  subPlainRaw(plain);
}

void SealCkksCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("SealCkksCipher::subPlainRaw");
  sumWithPlain(castPlain(plain, he).getPlaintext(), "subPlain", true);
}

bool SealCkksCiphertext::takesScaleOf(double other) const
{
  return hairBelow && other > getScale() &&
         getScale() >= other * (1 - 1 / RELEASED_LANDING_FACTOR) &&
         other == ownScale();
}

void SealCkksCiphertext::sumWith(const SealCkksCiphertext& o,
                                 const char* operation, bool subtract)
{
  // A hair operand is taken at the other's scale: this one's scale set (and
  // set back where the sum is refused), or a copy of the other.
  const double scale = getScale();
  std::optional<rlwe::Ciphertext> theirs;
  const rlwe::Ciphertext* b = o.cipher.get();
  const bool mine = takesScaleOf(o.getScale());
  if (mine) {
    cipher->scale() = o.getScale();
  } else if (o.takesScaleOf(scale)) {
    theirs.emplace(*o.cipher);
    theirs->scale() = scale;
    b = &*theirs;
  }
  try {
    addOrSubInPlace(he, *cipher, *b, operation, subtract);
  } catch (...) {
    cipher->scale() = scale;
    throw;
  }
  productPending = productPending || o.productPending;
  hairBelow = !mine && !theirs && (hairBelow || o.hairBelow);
}

void SealCkksCiphertext::sumWithPlain(const rlwe::Plaintext& p,
                                      const char* operation, bool subtract)
{
  const double scale = getScale();
  const bool mine = takesScaleOf(p.scale());
  if (mine)
    cipher->scale() = p.scale();
  try {
    addOrSubInPlace(he, *cipher, p, operation, subtract);
  } catch (...) {
    cipher->scale() = scale;
    throw;
  }
  hairBelow = hairBelow && !mine;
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

SealCkksCiphertext::Raise SealCkksCiphertext::raiseToLand(
    double product, double leastScale, int chainIndex) const
{
  const double square = he.getLandingSquare(chainIndex);
  // The nearest whole number, where its landing is precise where the product
  // lands: it may take the product a hair above the square, within the noise
  // margin the room keeps.
  const HeUtils::Landing nearest = HeUtils::landing(product, square, {});
  if (HeUtils::isPreciseLanding(
          nearest,
          he.placeAt(chainIndex - 1, he.getEncodingScale(chainIndex - 1))))
    return {nearest.factor, true, false};
  // Otherwise the whole number below the ratio where the nearest one takes
  // the product above the square.
  HeUtils::Landing below = nearest;
  if (nearest.exactScale > square) {
    if (nearest.factor < 2)
      return {1, false, false};
    below = landingBelow(product, square, {}, nearest);
  }
  // The whole number below lands where it moves the values by at most half
  // what the less precise operand errs by (a fresh encryption at its scale).
  const HeUtils::EncodingPlace least = he.placeAt(chainIndex, leastScale);
  if (HeUtils::isPreciseLanding(below, least))
    return {below.factor, true, false};
  // Elsewhere the product keeps its exact scale, at most a factor 1 - 1/k
  // below the square (the nearest whole number would round the values of the
  // declared part by up to 1/(2k) of them, 10 bits at 50 fractional bits
  // after a change by 2^19). After a change by 2^19 or more, where that
  // moves values of magnitude 1 by at most 4 times (2 bits) what a fresh
  // encryption at the less precise operand's scale errs by (the ring degree
  // over that scale; up to about 50 fractional bits), it is a hair that a
  // sum with a tile of the scale of its kind takes away (hairBelow), as the
  // previous release's landing did; at more fractional bits that would lose
  // more than 2 bits against a product by the factor.
  const double ringDegree = 2.0 * least.slotCount;
  return {below.factor, false,
          he.getEncodingScale(chainIndex) >=
                  RELEASED_LANDING_FACTOR * leastScale &&
              below.error <= 4 * ringDegree / leastScale};
}

const SealCkksCiphertext* SealCkksCiphertext::raisedBy(
    const SealCkksCiphertext& c, double factor,
    std::optional<SealCkksCiphertext>& copy) const
{
  if (!(factor >= 2))
    return &c;
  if (!(copy && &*copy == &c))
    copy.emplace(c);
  copy->multiplyByOneAtScale(factor);
  // The values as they were: no product.
  copy->productPending = false;
  return &*copy;
}

double SealCkksCiphertext::freeOperandScale(const SealCkksCiphertext& x) const
{
  const int ci = x.getChainIndex();
  const double own = he.getEncodingScale(ci);
  const double landing = he.getLandingSquare(ci) / x.getScale();
  // Below half the encoding scale the operand's own rounding would weigh
  // more than a bit against the product's: x raised by 2 or more keeps its
  // raised scale through the product instead.
  return landing >= own / 2 ? landing : own;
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
  const int ci = std::min(x->getChainIndex(), y->getChainIndex());
  // Where the product's rescale is due, the operand of the lower scale is
  // raised so that it lands on the scale of the chain index below (a square
  // raises a copy of its one operand, the other side kept).
  bool lands = false;
  bool hair = x->hairBelow || y->hairBelow;
  if (isRescaleNeededAt(x->getScale() * y->getScale(), ci)) {
    const Raise raise =
        raiseToLand(x->getScale() * y->getScale(),
                    std::min(x->getScale(), y->getScale()), ci);
    lands = raise.lands;
    hair = hair || raise.hair;
    if (x == y)
      x = raisedBy(*x, raise.factor, rb);
    else if (x->getScale() <= y->getScale())
      x = raisedBy(*x, raise.factor, ra);
    else
      y = raisedBy(*y, raise.factor, rb);
  }
  const double scale = lands ? he.getLandingSquare(ci)
                             : x->getScale() * y->getScale();
  const HeUtils::EncodingPlace place = he.placeAt(ci, scale);
  if (HeUtils::holdsScale(place)) {
    // The rescale that follows a relinearized product is checked too, before
    // the product is written.
    if (relinearized)
      checkRescalable(2, scale, ci);
    he.getEvaluator().multiply(*x->cipher, *y->cipher, *cipher);
    cipher->scale() = scale;
    productPending = true;
    hairBelow = hair && !lands;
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

void SealCkksCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("SealCkksCipher::multiplyPlain");
  {
    KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
    multiplyPlainAs(&castPlain(plain, he), 0, "multiplyPlain", true, true);
  }
  rescaleOnItsOwn();
}

void SealCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(&castPlain(plain, he), 0, "multiplyPlainRaw", false, true);
}

void SealCkksCiphertext::multiplyPlainAs(const SealCkksPlaintext* plain,
                                         double value, const char* operation,
                                         bool thenRescaled, bool rescalesFirst)
{
  // A product not yet rescaled is rescaled first (in a copy) and the
  // plaintext taken to its chain index (a copy, encoded again at the scale
  // of that chain index where it was encoded at the one of its own), as
  // setProduct does with a ciphertext.
  std::optional<SealCkksCiphertext> r;
  const SealCkksCiphertext* x = rescalesFirst ? rescaledFirst(*this, r) : this;
  const int ci = x->getChainIndex();
  std::optional<SealCkksPlaintext> made;
  if (plain && x != this && plain->getChainIndex() > ci) {
    made.emplace(*plain);
    made->setChainIndex(ci);
    plain = &*made;
  }
  // A constant, or a plaintext on the encoding scale of its chain index, may
  // take any scale: the one that lands the product's rescale exactly.
  const bool free = !plain || he.isEncodingScale(plain->getScale(), ci);
  const double operandScale =
      plain ? plain->getScale() : he.getEncodingScale(ci);
  bool lands = false;
  bool hair = x->hairBelow;
  double encodeAt = plain ? 0 : operandScale;
  if (rescalesFirst && isRescaleNeededAt(x->getScale() * operandScale, ci)) {
    if (free) {
      // Brought near the encoding scale first by a whole number (exact), so
      // that the operand's scale stays near it too.
      x = raisedBy(*x, std::floor(he.getEncodingScale(ci) / x->getScale()), r);
      encodeAt = freeOperandScale(*x);
      lands = encodeAt == he.getLandingSquare(ci) / x->getScale();
      // A plaintext on the encoding scale times a ciphertext on it lands as
      // it is, up to the rounding of the scales: encoded again only where
      // the ciphertext stands elsewhere.
      if (plain && he.isEncodingScale(encodeAt, ci))
        encodeAt = 0;
    } else {
      const Raise raise =
          raiseToLand(x->getScale() * operandScale,
                      std::min(x->getScale(), operandScale), ci);
      x = raisedBy(*x, raise.factor, r);
      lands = raise.lands;
      hair = hair || raise.hair;
    }
  }
  if (encodeAt != 0) {
    // The constant, or the plaintext's values encoded again, at that scale.
    std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
    encoder->setDefaultScale(encodeAt);
    SealCkksPlaintext p(he);
    if (plain)
      encoder->encode(p, encoder->decodeComplex(*plain), ci);
    else
      encoder->encode(p, value, ci);
    made.emplace(std::move(p));
    plain = &*made;
  }
  const rlwe::Plaintext& q = plain->getPlaintext();
  const double scale =
      lands ? he.getLandingSquare(ci) : x->getScale() * q.scale();
  const HeUtils::EncodingPlace place = he.placeAt(ci, scale);
  if (HeUtils::holdsScale(place)) {
    // The rescale that follows is checked before the product changes
    // anything: a ciphertext of more than 3 polynomials keeps them.
    if (thenRescaled)
      checkRescalable(x->getSize(), scale, ci);
    // A plaintext of scale 1 (a whole number) leaves the scale, and what
    // the ciphertext was, as they were.
    const bool product = q.scale() > 1 || x->productPending;
    // x is this ciphertext or the copy in r.
    he.getEvaluator().multiply_plain_inplace(r ? *r->cipher : *cipher, q);
    if (r)
      *cipher = std::move(*r->cipher);
    if (lands)
      cipher->scale() = scale;
    productPending = product;
    hairBelow = hair && !lands;
    return;
  }
  if (x->isProductNotYetRescaled())
    checkRescalePrecision(x->getSize(), x->getScale(), ci);
  throw std::invalid_argument(HeUtils::unheldScaleText(
      std::string("SealCkksCiphertext::") + operation, place,
      (rescalesFirst && x->getChainIndex() != getChainIndex()
           ? rescaledFirstText("this", getChainIndex())
           : std::string()) +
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
      scale / static_cast<double>(he.getRescaleDivisor(chainIndex));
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
  const double scale = getScale();
  checkRescalable(getSize(), scale, ci);
  rescaleToNext();
  if (!he.getUseAccurateScaling())
    cipher->scale() = scale / static_cast<double>(he.getRescaleDivisor(ci));
  else if (followsAccurateScaling())
    alignWithAccurateScaling();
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
  {
    // Refusals name this operation.
    KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
    multiplyPlainAs(nullptr, value, "multiplyScalar", true, true);
  }
  rescaleOnItsOwn();
}

void SealCkksCiphertext::multiplyScalarRaw(double value)
{
  TimerSectionGuard section("SealCkksCipher::multiplyScalarRaw(double)");
  KestrovaTimer timer("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(nullptr, value, "multiplyScalarRaw", false, true);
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
  multiplyPlainAs(&castPlain(*p, he), 0, "multiplyScalar", false, false);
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
  if (scale != getScale())
    hairBelow = false;
  cipher->scale() = scale;
}

double SealCkksCiphertext::ownScale() const
{
  // A product not yet rescaled lands on the scale of the chain index below
  // when rescaled; any other ciphertext has that of its own.
  const int ci = getChainIndex();
  if (isProductNotYetRescaled())
    return he.getLandingSquare(ci);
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

void SealCkksCiphertext::multiplyByOneAtScale(double scale)
{
  KestrovaTimer timer("SealCkksCiphertext::multiplyByOneAtScale");
  std::shared_ptr<AbstractEncoder> encoder = he.getEncoder();
  encoder->setDefaultScale(scale);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  encoder->encode(*p, 1L, getChainIndex());
  KestrovaTimer inner("SealCkksCipher::multiplyPlainRaw");
  multiplyPlainAs(&castPlain(*p, he), 0, "multiplyByOneAtScale", false,
                  false);
}

void SealCkksCiphertext::encrypted()
{
  productPending = false;
  hairBelow = false;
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
      rescaleKeepsPrecision(getSize(), getScale(), cur)) {
    // A product not yet rescaled is rescaled first (relinearized before,
    // where the context holds the key): its own rescale lands it on the scale
    // of the chain index below, from where it lands on the one it reaches. In
    // a copy, so that a refusal further down leaves this one as it was.
    SealCkksCiphertext copy(*this);
    copy.rescaleOnItsOwn();
    copy.setChainIndex(chainIndex);
    *cipher = std::move(*copy.cipher);
    productPending = copy.productPending;
    hairBelow = copy.hairBelow;
    return;
  }
  // Whatever scale the ciphertext has (raised or lowered by a scale change,
  // or a hair off its own), it lands on the encoding scale of the target.
  const std::optional<Lowering> lowering = landingOn(chainIndex);
  if (!lowering)
    throw std::runtime_error(HeUtils::unheldScaleText(
        "SealCkksCiphertext::setChainIndex",
        he.placeAt(chainIndex, getScale()),
        "relinearize it first (a product of products not relinearized keeps "
        "its scale down the chain), or keep the ciphertext at a higher chain "
        "index"));
  if (landsRoughlyBySmallNumber(chainIndex, *lowering)) {
    // The nearest whole number through every prime between is below 2^19 (a
    // scale a scale change raised by a factor below 2^19 over those primes):
    // it would move whatever values the ciphertext took on since the change
    // (a constant to the edge of the declared part) by more than 2^-20 of
    // them. Where a product is left at the target it lands precisely on the
    // square of the target's scale instead, as a product not yet rescaled, at
    // the cost of the level a product costs; at chain index 0 it is refused.
    const double target = he.getEncodingScale(chainIndex);
    const std::optional<Lowering> onSquare =
        chainIndex >= 1 ? preciseLandingOn(chainIndex, target * target)
                        : std::nullopt;
    if (!onSquare) {
      std::ostringstream text;
      text.precision(6);
      text << "SealCkksCiphertext::setChainIndex: no whole number lands the "
              "ciphertext (scale "
           << getScale() << ") on the scale of chain index " << chainIndex
           << " (" << target << ") precisely, and the nearest, about "
           << lowering->landing.factor
           << ", would move its values by more than 2^-20 of them (a scale "
              "change by a small factor raised its scale; multiply by the "
              "factor with multiply_scalar in place of the scale change, "
              "which takes the level this lowering would)";
      throw std::runtime_error(text.str());
    }
    landOn(chainIndex, *onSquare);
    cipher->scale() = target * target;
    productPending = true;
    return;
  }
  landOn(chainIndex, *lowering);
}

bool SealCkksCiphertext::landsRoughlyBySmallNumber(
    int chainIndex, const Lowering& lowering) const
{
  return lowering.lands && lowering.rescales > 0 &&
         lowering.landing.factor < std::ldexp(1.0, 19) &&
         !HeUtils::isPreciseLanding(
             lowering.landing,
             he.placeAt(chainIndex, he.getEncodingScale(chainIndex)));
}

bool SealCkksCiphertext::rescalesKeepPrecision(double factor, int from,
                                               int to) const
{
  // Every rescale on the way keeps the precision (more than 3 polynomials
  // need a scale left far above the target's).
  long double scale = static_cast<long double>(getScale()) * factor;
  for (int d = from; d > to; --d) {
    if (!rescaleKeepsPrecision(getSize(), static_cast<double>(scale), d))
      return false;
    scale /= static_cast<long double>(primeAt(d));
  }
  return true;
}

std::optional<SealCkksCiphertext::Lowering>
SealCkksCiphertext::preciseLandingOn(int chainIndex, double target) const
{
  if (!HeUtils::holdsScale(he.placeAt(chainIndex, target)))
    return std::nullopt;
  // Precise as a landing on the scale of the chain index is: the values are
  // those of a tile there, whatever power of its scale they stand at.
  const HeUtils::EncodingPlace place =
      he.placeAt(chainIndex, he.getEncodingScale(chainIndex));
  std::vector<uint64_t> divisors;
  for (int c = chainIndex; c <= getChainIndex(); ++c) {
    if (c > chainIndex)
      divisors.push_back(static_cast<uint64_t>(primeAt(c)));
    const HeUtils::Landing landing =
        HeUtils::landing(getScale(), target, divisors);
    if (!std::isfinite(landing.error))
      return std::nullopt;
    if (!rescalesKeepPrecision(landing.factor, c, chainIndex))
      return std::nullopt;
    if (HeUtils::isPreciseLanding(landing, place))
      return Lowering{c - chainIndex, landing, true};
  }
  return std::nullopt;
}

std::optional<SealCkksCiphertext::Lowering>
SealCkksCiphertext::landingOn(int chainIndex) const
{
  const double target = he.getEncodingScale(chainIndex);
  const HeUtils::EncodingPlace place = he.placeAt(chainIndex, target);
  std::vector<uint64_t> divisors;
  std::optional<Lowering> last;
  for (int c = chainIndex; c <= getChainIndex(); ++c) {
    if (c > chainIndex)
      divisors.push_back(static_cast<uint64_t>(primeAt(c)));
    HeUtils::Landing landing = HeUtils::landing(getScale(), target, divisors);
    if (!std::isfinite(landing.error))
      break;
    if (!rescalesKeepPrecision(landing.factor, c, chainIndex))
      break;
    // The nearest whole number lands it where it is at least 1 (the wanted
    // one at least 1/2, so that it rounds as a product by the factor of a
    // scale change rounds its constant), or the one below where the nearest
    // would leave more than the target's modulus holds. Where none does (a
    // scale the primes leave more than twice the target's), the exact scale
    // they leave is kept, where the target holds it.
    bool lands = landing.exactScale <= 2 * target * landing.factor;
    const auto held = [&](const HeUtils::Landing& l) {
      return l.exactScale <= target ||
             HeUtils::holdsScale(
                 he.placeAt(chainIndex, static_cast<double>(l.exactScale)));
    };
    if (lands && !held(landing)) {
      lands = landing.factor >= 2;
      if (lands)
        landing = landingBelow(getScale(), target, divisors, landing);
    }
    if (lands || (!(last && last->lands) && held(landing)))
      last = Lowering{c - chainIndex, landing, lands};
    // Through the fewest primes with which it is precise; where none is,
    // through all (its rounding then at most that of a product by the factor
    // of a scale change, the ordinary road).
    if (lands && HeUtils::isPreciseLanding(landing, place))
      break;
  }
  return last;
}

void SealCkksCiphertext::landOn(int chainIndex, const Lowering& lowering)
{
  // Times the whole number, switched to where its rescales start, rescaled
  // down to chainIndex by the primes themselves (in nominal mode too).
  if (lowering.landing.factor > 1)
    multiplyByOneAtScale(lowering.landing.factor);
  setChainIndex(he.getParmsId(chainIndex + lowering.rescales));
  if (lowering.rescales > 0)
    relinearizeForRescale();
  for (int i = 0; i < lowering.rescales; ++i)
    rescaleToNext();
  if (!lowering.lands) {
    cipher->scale() = static_cast<double>(lowering.landing.exactScale);
    return;
  }
  cipher->scale() = he.getEncodingScale(chainIndex);
  productPending = false;
  hairBelow = false;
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
    c->hairBelow = hairBelow;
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
  hairBelow = false;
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
         productPending == o->productPending && hairBelow == o->hairBelow;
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
