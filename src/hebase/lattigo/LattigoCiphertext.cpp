#include "hebase/lattigo/LattigoCiphertext.h"

#include <stdexcept>
#include <vector>

#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

const LattigoPlaintext& castPlain(const AbstractPlaintext& p, const HeContext& he)
{
  return backendCast<LattigoPlaintext>(p, he, "a plaintext");
}

} // namespace

LattigoCiphertext::LattigoCiphertext(const LattigoContext& he)
    : AbstractCiphertext(he), lattigoContext(he)
{
}

LattigoCiphertext::LattigoCiphertext(const LattigoCiphertext& src)
    : AbstractCiphertext(src.lattigoContext),
      pendingRelinearization(src.pendingRelinearization),
      lattigoContext(src.lattigoContext), empty(src.empty),
      cipher(latticpp::copyNew(src.cipher))
{
}

LattigoCiphertext::~LattigoCiphertext() = default;

const LattigoCiphertext& LattigoCiphertext::cast(
    const AbstractCiphertext& other) const
{
  return backendCast<LattigoCiphertext>(other, he, "a ciphertext");
}

void LattigoCiphertext::validateFilled() const
{
  if (cipher.empty())
    throw std::runtime_error("LattigoCiphertext - the ciphertext is empty");
}

std::shared_ptr<AbstractCiphertext> LattigoCiphertext::doClone() const
{
  TimerSectionGuard section("LattigoCiphertext::doClone");
  return std::make_shared<LattigoCiphertext>(*this);
}

void LattigoCiphertext::holdEncryption(const Handle& encrypted)
{
  cipher = encrypted;
  empty = false;
  pendingRelinearization = false;
}

#define LATTIGO_EVALUATOR (*lattigoContext.getEvaluator())

// ---------------------------------------------------------------------------
// Arithmetic

void LattigoCiphertext::add(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::add");
  addRaw(other);
}

void LattigoCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::addRaw");
  const LattigoCiphertext& o = cast(other);
  latticpp::add(LATTIGO_EVALUATOR, cipher, o.cipher, cipher);
}

void LattigoCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::sub");
  subRaw(other);
}

void LattigoCiphertext::subRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::subRaw");
  const LattigoCiphertext& o = cast(other);
  latticpp::sub(LATTIGO_EVALUATOR, cipher, o.cipher, cipher);
}

void LattigoCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::multiply");
  if (!lattigoContext.getHeConfigRequirement().publicFunctions.relinearize())
    throw std::runtime_error(
        "The used LattigoContext does not support relinearization. Turn on "
        "relinearization key generation during LattigoContext initialization "
        "to support multiplication and relinearization.");
  // A copy, so that squaring never passes one module object twice.
  Handle copy = latticpp::copyNew(cast(other).cipher);
  latticpp::mulRelin(LATTIGO_EVALUATOR, cipher, copy, cipher);
  rescale();
}

void LattigoCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyRaw");
  const LattigoCiphertext& o = cast(other);
  if (pendingRelinearization)
    throw std::runtime_error(
        "LattigoCiphertext::multiplyRaw - a ciphertext was multiplyRaw twice "
        "without linearization in between.");
  Handle copy = &o == this ? latticpp::copyNew(cipher) : o.cipher;
  latticpp::mul(LATTIGO_EVALUATOR, cipher, copy, cipher);
  pendingRelinearization = true;
}

void LattigoCiphertext::addPlain(const AbstractPlaintext& plain)
{
  addPlainRaw(plain);
}

void LattigoCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::addPlainRaw");
  const LattigoPlaintext& p = castPlain(plain, he);
  latticpp::addPlain(LATTIGO_EVALUATOR, cipher, p.getPlaintext(), cipher);
}

void LattigoCiphertext::subPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::subPlain");
  const LattigoPlaintext& p = castPlain(plain, he);
  latticpp::subPlain(LATTIGO_EVALUATOR, cipher, p.getPlaintext(), cipher);
}

void LattigoCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::subPlainRaw");
  subPlain(plain);
}

void LattigoCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyPlain");
  multiplyPlainRaw(plain);
  rescale();
}

void LattigoCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyPlainRaw");
  const LattigoPlaintext& p = castPlain(plain, he);
  latticpp::mulPlain(LATTIGO_EVALUATOR, cipher, p.getPlaintext(), cipher);
}

void LattigoCiphertext::square()
{
  TimerSectionGuard section("LattigoCiphertext::squaer");
  multiply(*this);
}

void LattigoCiphertext::squareRaw()
{
  TimerSectionGuard section("LattigoCiphertext::squaerRaw");
  multiplyRaw(*this);
}

void LattigoCiphertext::addScalar(int value)
{
  TimerSectionGuard section("LattigoCiphertext::addScalar");
  addScalar(static_cast<double>(value));
}

void LattigoCiphertext::addScalar(double value)
{
  TimerSectionGuard section("LattigoCiphertext::addScalar");
  latticpp::addConst(LATTIGO_EVALUATOR, cipher, cipher, value);
}

void LattigoCiphertext::multiplyScalar(long value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalar");
  multiplyScalar(static_cast<double>(value));
}

void LattigoCiphertext::multiplyScalar(double value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalar");
  multiplyScalarRaw(value);
  rescale();
}

void LattigoCiphertext::multiplyScalarRaw(double value)
{
  TimerSectionGuard section("LattigoCiphertext::multiplyScalarRaw");
  latticpp::multByConst(LATTIGO_EVALUATOR, cipher, cipher, value);
}

void LattigoCiphertext::negate()
{
  TimerSectionGuard section("LattigoCiphertext::negate");
  latticpp::neg(LATTIGO_EVALUATOR, cipher, cipher);
}

void LattigoCiphertext::relinearize()
{
  TimerSectionGuard section("LattigoCiphertext::relinearize");
  if (!pendingRelinearization)
    return;
  pendingRelinearization = false;
  latticpp::relinearize(LATTIGO_EVALUATOR, cipher, cipher);
}

void LattigoCiphertext::rescale()
{
  rescaleRaw();
}

void LattigoCiphertext::rescaleRaw()
{
  TimerSectionGuard section("LattigoCiphertext::rescaleRaw");
  if (getChainIndex() < 1)
    throw std::runtime_error("Can't reascale. The modulo chain is in level 0.");
  latticpp::rescale(LATTIGO_EVALUATOR, cipher, cipher,
                    lattigoContext.getParamsScale());
}

void LattigoCiphertext::setScale(double scale)
{
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(scale,
                                    "Cannot set the scale of a ciphertext to");
  throw std::runtime_error("LattigoCiphertext::setScale not implemented");
}

double LattigoCiphertext::getScale() const
{
  TimerSectionGuard section("LattigoCiphertext::getScale");
  validateFilled();
  return latticpp::ciphertextGetScale(cipher);
}

void LattigoCiphertext::conjugate()
{
  throw std::runtime_error("LattigoCiphertext::conjugate not implemented");
}

void LattigoCiphertext::conjugateRaw()
{
  throw std::runtime_error("LattigoCiphertext::conjugateRaw not implemented");
}

void LattigoCiphertext::rotate(int n)
{
  TimerSectionGuard section("LattigoCiphertext::rotate");
  if (lattigoContext.getHeConfigRequirement().publicFunctions.rotate() ==
      NO_ROTATIONS)
    throw std::runtime_error(
        "The used LattigoCiphertext does not support rotation");
  std::vector<int> steps;
  if (!lattigoContext.composeRotate(n, steps))
    throw std::runtime_error(
        "The required rotation is not supported. Enable rotation keys during "
        "init to support rotations.");
  int slots = slotCount();
  for (int step : steps)
    latticpp::rotate(LATTIGO_EVALUATOR, cipher, step % slots, cipher);
}

void LattigoCiphertext::setChainIndex(int chainIndex)
{
  TimerSectionGuard section("LattigoCiphertext::setChainIndex");
  if (chainIndex < 0)
    throw std::invalid_argument(
        "LattigoCiphertext::setChainIndex - the chain index must not be "
        "negative, but is " +
        std::to_string(chainIndex));
  int current = getChainIndex();
  if (current < chainIndex)
    throw std::runtime_error(
        "LattigoCiphertext::setChainIndex newChainIndex must be smaller than "
        "current chain index.");
  latticpp::dropLevel(LATTIGO_EVALUATOR, cipher,
                      static_cast<uint64_t>(current - chainIndex));
}

int LattigoCiphertext::getChainIndex() const
{
  TimerSectionGuard section("LattigoCiphertext::getChainIndex");
  validateFilled();
  return static_cast<int>(latticpp::level(cipher));
}

int LattigoCiphertext::slotCount() const
{
  return lattigoContext.slotCount();
}

bool LattigoCiphertext::isEmpty() const
{
  return empty;
}

// ---------------------------------------------------------------------------
// Persistence

std::streamoff LattigoCiphertext::save(std::ostream& stream) const
{
  TimerSectionGuard section("LattigoCiphertext::save");
  validateFilled();
  std::streamoff start = stream.tellp();
  std::ostringstream buffer(std::ios::binary);
  latticpp::marshalBinaryCiphertext(cipher, buffer);
  std::string bytes = buffer.str();
  if (bytes.size() > 0x7fffffffUL)
    throw std::runtime_error("LattigoCiphertext::save - the ciphertext is too "
                             "large for its record");
  BinIoUtils::writeBool(stream, pendingRelinearization);
  BinIoUtils::writeInt32(stream, static_cast<int>(bytes.size()));
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff LattigoCiphertext::load(std::istream& stream)
{
  TimerSectionGuard section("LattigoCiphertext::load");
  std::streamoff start = stream.tellg();
  bool pending = BinIoUtils::readBool(stream);
  int length = BinIoUtils::readInt32(stream);
  if (length < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  std::stringstream bytes = latticpp::readBytes(
      stream, static_cast<uint64_t>(length), "saved Lattigo ciphertext");
  Handle loaded = latticpp::unmarshalBinaryCiphertext(
      lattigoContext.getParameters(), bytes);
  const double scale = latticpp::ciphertextGetScale(loaded);
  if (!HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(
        scale, "Cannot load a ciphertext at chain index " +
                   std::to_string(latticpp::level(loaded)) + " with scale");
  cipher = loaded;
  pendingRelinearization = pending;
  empty = false;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace kestrova
