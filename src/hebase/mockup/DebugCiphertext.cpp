/*
 * Runs each homomorphic operation on two ciphertexts, one per backend context, and compares what
 * they decrypt to, so that a divergence surfaces at the operation that caused it. Operators pass a
 * small callable to onBoth, which clones both sides, applies the callable to the first and then
 * the second, and ends in verifyAndLog. That appends to the log and calls assertSimilar, which
 * throws when a slot differs by more than the context's threshold; onBoth then puts sides and log
 * back. Copying between sides, replaceSides and encryptZeroIfTransparent bypass this path, so they
 * neither log nor compare.
 */
#include "hebase/mockup/DebugCiphertext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <vector>

#include "hebase/impl/BackendCast.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

const DebugCiphertext& asDebug(const AbstractCiphertext& c, const HeContext& he)
{
  return backendCast<DebugCiphertext>(c, he, "a ciphertext");
}

const DebugPlaintext& asDebug(const AbstractPlaintext& p, const HeContext& he)
{
  return backendCast<DebugPlaintext>(p, he, "a plaintext");
}

// log2 of a non-negative magnitude, truncated toward zero. Zero (and
// anything that is not a positive number) stands as 0, and an infinite
// magnitude as 1024, so that the bit statistics stay finite.
int truncatedLog2(double x)
{
  // Written as a negated comparison so that NaN, which compares false with everything, also takes
  // this branch.
  if (!(x > 0))
    return 0;
  if (std::isinf(x))
    return 1024;
  // Truncation goes toward zero, not down: 10 has log2 of about 3.32 and gives 3, while 0.1 has
  // about -3.32 and gives -3, not -4. Magnitudes below 1 can therefore give negative results,
  // which callers clamp where they need a count.
  return static_cast<int>(std::trunc(std::log2(x)));
}

// The operand of one side of a sum, difference or product, with its chain
// index and mine matched as the tile layer matches those of its backend: by
// mine's context and by the chain indexes of these two sides, not by what
// the debug ciphertexts report. Where the backend matches chain indexes
// itself nothing is done; otherwise the side above is lowered, mine in
// place, or a copy of theirs kept in holder.
const AbstractCiphertext& matchedOperand(
    AbstractCiphertext& mine,
    const AbstractCiphertext& theirs,
    std::shared_ptr<AbstractCiphertext>& holder)
{
  // Asked of the side's own context, because the two sides may belong to backends that differ in
  // this trait. One side can then be matched here while the other leaves the matching to its
  // backend.
  if (mine.getHeContext().getTraits().automaticallyMatchChainIndicesReduce())
    return theirs;
  const int a = mine.getChainIndex();
  const int b = theirs.getChainIndex();
  // A negative index on either side means there is nothing to compare, so the operand goes through
  // as it is and the backend decides what to do with it.
  if (a < 0 || b < 0 || a == b)
    return theirs;
  // With mine at 5 and theirs at 8, a clone of theirs is lowered to 5. The operand is const and
  // belongs to the caller, so it must not be lowered in place; holder keeps the clone alive after
  // this function returns a reference to it.
  if (a < b) {
    holder = theirs.doClone();
    holder->setChainIndex(a);
    return *holder;
  }
  // With mine at 8 and theirs at 5, mine itself drops to 5. This happens before the operation
  // runs, so a later failure has to undo it too; the clones onBoth took beforehand cover that.
  mine.setChainIndex(b);
  return theirs;
}

// As above for a plaintext operand: one below mine is encoded again at
// mine's chain index (unless the backend raises it itself), one above is
// lowered to it (unless the backend lowers mine itself).
const AbstractPlaintext& matchedOperand(
    const AbstractCiphertext& mine,
    const AbstractPlaintext& plain,
    std::shared_ptr<AbstractPlaintext>& holder)
{
  const HeContext& he = mine.getHeContext();
  const int c = mine.getChainIndex();
  const int q = plain.getChainIndex();
  if (c < 0 || q < 0 || c == q)
    return plain;
  // With the plaintext at 3 and the ciphertext at 5, the plaintext is encoded afresh at 5. Unlike
  // the ciphertext overload, this one takes mine as const and so always adapts the plaintext,
  // never the ciphertext.
  if (q < c) {
    if (he.getTraits().automaticallyMatchChainIndicesIncreasePTile())
      return plain;
    // The new plaintext comes from the ciphertext's context, and reencode fills it. Going through
    // the virtual reencode lets a plaintext whose values cannot simply be decoded supply its own
    // way of being encoded again.
    holder = he.createAbstractPlain();
    plain.reencode(*holder, c);
    return *holder;
  }
  if (he.getTraits().automaticallyMatchChainIndicesReduce())
    return plain;
  // With the plaintext at 7 and the ciphertext at 5, a clone is lowered to 5, so the caller's
  // plaintext keeps its chain index and can be used again with other ciphertexts.
  holder = plain.doClone();
  holder->setChainIndex(c);
  return *holder;
}

// Side index (0 for the first side, 1 for the second) of a debug object.
template <class Debug>
auto& sideOf(const Debug& d, int side)
{
  return side == 0 ? d.getFirst() : d.getSecond();
}

// An encoder of he that places what it makes on device, or on he's default
// device where device is neither the CPU nor a GPU (an object never placed).
std::shared_ptr<AbstractEncoder> encoderOn(const HeContext& he,
                                           const Device& device)
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  const Device d = device.getType() == DEVICE_CPU ||
                           device.getType() == DEVICE_GPU
                       ? device
                       : he.getDefaultDevice();
  // The device must be set before the encoder is used, since encodeEncrypt has no device argument
  // of its own.
  enc->setDefaultDevice(d.first, d.second);
  return enc;
}

// decrypt(side), or, where the side's backend refuses to decrypt it as it
// stands, decrypt of a relinearized copy of it.
template <class Decrypt>
auto decryptedSide(const AbstractCiphertext& side, Decrypt decrypt)
    -> decltype(decrypt(side))
{
  try {
    return decrypt(side);
  } catch (const std::exception&) {
    // The first refusal is kept because it describes the side as it really stands. An error from
    // the relinearized retry would be about a temporary copy, so it is swallowed below and this
    // one is rethrown.
    std::exception_ptr refused = std::current_exception();
    try {
      // Relinearizing a clone leaves the side in its present form. Decrypting for a comparison
      // must not change the ciphertext that is being compared, and side is const here anyway.
      std::shared_ptr<AbstractCiphertext> copy = side.doClone();
      copy->relinearize();
      return decrypt(*copy);
    } catch (const std::exception&) {
    }
    std::rethrow_exception(refused);
  }
}

} // namespace

DebugCiphertext::DebugCiphertext(const DebugContext& context,
                                 std::shared_ptr<AbstractCiphertext> first,
                                 std::shared_ptr<AbstractCiphertext> second)
    : AbstractCiphertext(context),
      debugContext(context),
      first(std::move(first)),
      second(std::move(second))
{
  // The check reads the members through this, because the parameters of the same names hide them
  // and have already been moved from, which leaves them null.
  if (!this->first || !this->second)
    throw std::invalid_argument(
        "DebugCiphertext needs a ciphertext of each side");
}

DebugCiphertext::~DebugCiphertext() = default;

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  // Both sides are cloned deeply, so operations on the clone do not reach this object. The log is
  // not handed over: the clone records only what is done to it from here on.
  return std::make_shared<DebugCiphertext>(debugContext, first->doClone(),
                                           second->doClone());
}

// The two records follow one another with no separator or header, first side first. load has to
// read them in the same order, and the result is the sum of both lengths.
std::streamoff DebugCiphertext::save(std::ostream& stream) const
{
  std::streamoff res = first->save(stream);
  res += second->save(stream);
  return res;
}

std::streamoff DebugCiphertext::load(std::istream& stream)
{
  // Loaded into new sides: a side that refuses its record leaves both as
  // they were.
  std::shared_ptr<AbstractCiphertext> loadedFirst =
      debugContext.getFirstContext().createAbstractCipher();
  std::shared_ptr<AbstractCiphertext> loadedSecond =
      debugContext.getSecondContext().createAbstractCipher();
  // Both records are read before either member changes. If the second throws, the members still
  // hold the old sides, though the stream has already moved past the first record.
  std::streamoff res = loadedFirst->load(stream);
  res += loadedSecond->load(stream);
  // Swapping rather than assigning keeps the old sides in the two locals, so the handler below can
  // swap them back if the comparison fails.
  first.swap(loadedFirst);
  second.swap(loadedSecond);
  // verifyAndLog appends its entry before comparing, so the length is taken first and the log can
  // be cut back to it after a failure.
  const std::size_t logSize = log.size();
  try {
    verifyAndLog("load");
  } catch (...) {
    first.swap(loadedFirst);
    second.swap(loadedSecond);
    log.resize(logSize);
    throw;
  }
  return res;
}

// Common path of the logged operations. The callable gets a side and its index, 0 or 1, and
// changes the side in place. On success the clones are dropped; on failure they become the sides,
// so a reference to a side taken before the call no longer refers to the current one. Each call
// costs two clones and, when comparison is enabled, two decryptions.
template <class Op>
void DebugCiphertext::onBoth(const std::string& name, Op op)
{
  // Copies of both sides, put back when anything fails: the first side has
  // changed by the time the second refuses, and both by the time the
  // comparison fails.
  std::shared_ptr<AbstractCiphertext> keptFirst = first->doClone();
  std::shared_ptr<AbstractCiphertext> keptSecond = second->doClone();
  const std::size_t logSize = log.size();
  try {
    op(*first, 0);
    op(*second, 1);
    verifyAndLog(name);
  } catch (...) {
    first = std::move(keptFirst);
    second = std::move(keptSecond);
    log.resize(logSize);
    throw;
  }
}

namespace {

// The operation of a side with the matching side of a DebugCiphertext
// operand, its chain index matched to the side's.
template <class Method>
auto withCiphertext(const DebugCiphertext& o, Method method)
{
  // The operand is captured by reference, which is enough because onBoth runs the callable before
  // the operator returns. holder lives inside the call so that a lowered copy lasts until the
  // method has used it. When an object is combined with itself, side and operand are the same
  // object with equal chain indexes, so nothing is copied or lowered.
  return [&o, method](AbstractCiphertext& side, int index) {
    std::shared_ptr<AbstractCiphertext> holder;
    const AbstractCiphertext& operand =
        matchedOperand(side, sideOf(o, index), holder);
    (side.*method)(operand);
  };
}

// As above with the matching side of a DebugPlaintext operand.
template <class Method>
auto withPlaintext(const DebugPlaintext& p, Method method)
{
  // A fresh holder is made for each side, since one side may need a re-encoded plaintext while the
  // other uses its plaintext directly.
  return [&p, method](AbstractCiphertext& side, int index) {
    std::shared_ptr<AbstractPlaintext> holder;
    const AbstractPlaintext& operand =
        matchedOperand(side, sideOf(p, index), holder);
    (side.*method)(operand);
  };
}

// The operation of a side with no operand or the same value for both.
template <class Method, class... Args>
auto withValues(Method method, const Args&... args)
{
  // The arguments are captured by copy, so the callable does not depend on the caller's variables.
  // The side index is ignored because both sides receive the same values.
  return [method, args...](AbstractCiphertext& side, int) {
    (side.*method)(args...);
  };
}

} // namespace

void DebugCiphertext::add(const AbstractCiphertext& other)
{
  // The operand is cast before onBoth is entered, so a cast that throws leaves sides and log
  // untouched. The pointer names the base class method, and calling a virtual method through such
  // a pointer still reaches the override of the side's own class.
  onBoth("add", withCiphertext(asDebug(other, getHeContext()),
                               &AbstractCiphertext::add));
}

void DebugCiphertext::addRaw(const AbstractCiphertext& other)
{
  onBoth("addRaw", withCiphertext(asDebug(other, getHeContext()),
                                  &AbstractCiphertext::addRaw));
}

void DebugCiphertext::sub(const AbstractCiphertext& other)
{
  onBoth("sub", withCiphertext(asDebug(other, getHeContext()),
                               &AbstractCiphertext::sub));
}

void DebugCiphertext::subRaw(const AbstractCiphertext& other)
{
  onBoth("subRaw", withCiphertext(asDebug(other, getHeContext()),
                                  &AbstractCiphertext::subRaw));
}

void DebugCiphertext::multiply(const AbstractCiphertext& other)
{
  onBoth("multiply", withCiphertext(asDebug(other, getHeContext()),
                                    &AbstractCiphertext::multiply));
}

// The comparison runs straight after the raw product. If a backend will not decrypt it in that
// form, decryptedSide compares a relinearized copy, and the side itself stays as multiplyRaw left
// it.
void DebugCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  onBoth("multiplyRaw", withCiphertext(asDebug(other, getHeContext()),
                                       &AbstractCiphertext::multiplyRaw));
}

void DebugCiphertext::addPlain(const AbstractPlaintext& plain)
{
  onBoth("addPlain", withPlaintext(asDebug(plain, getHeContext()),
                                   &AbstractCiphertext::addPlain));
}

void DebugCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  onBoth("addPlainRaw", withPlaintext(asDebug(plain, getHeContext()),
                                      &AbstractCiphertext::addPlainRaw));
}

void DebugCiphertext::subPlain(const AbstractPlaintext& plain)
{
  onBoth("subPlain", withPlaintext(asDebug(plain, getHeContext()),
                                   &AbstractCiphertext::subPlain));
}

void DebugCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  onBoth("subPlainRaw", withPlaintext(asDebug(plain, getHeContext()),
                                      &AbstractCiphertext::subPlainRaw));
}

void DebugCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  onBoth("multiplyPlain", withPlaintext(asDebug(plain, getHeContext()),
                                        &AbstractCiphertext::multiplyPlain));
}

void DebugCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  onBoth("multiplyPlainRaw",
         withPlaintext(asDebug(plain, getHeContext()),
                       &AbstractCiphertext::multiplyPlainRaw));
}

void DebugCiphertext::square()
{
  onBoth("square", withValues(&AbstractCiphertext::square));
}

void DebugCiphertext::squareRaw()
{
  onBoth("squareRaw", withValues(&AbstractCiphertext::squareRaw));
}

// The scalar forms below run on each side as its backend runs them: a form
// that the backend does not implement itself encodes its operand on the
// side's device and at the side's chain index (BGV refuses a value that is
// not whole, Lattigo_CKKS a complex one).

void DebugCiphertext::addScalar(int value)
{
  // The cast picks one overload: withValues deduces its Method type from the argument, which is
  // impossible for an overloaded name. The type in the cast must match the parameter, or the value
  // would be converted and another overload would run.
  onBoth("addScalar",
         withValues(static_cast<void (AbstractCiphertext::*)(int)>(
                        &AbstractCiphertext::addScalar),
                    value));
}

void DebugCiphertext::addScalar(double value)
{
  onBoth("addScalar",
         withValues(static_cast<void (AbstractCiphertext::*)(double)>(
                        &AbstractCiphertext::addScalar),
                    value));
}

void DebugCiphertext::addScalar(const std::complex<double>& value)
{
  onBoth("addScalar-complex",
         withValues(static_cast<void (AbstractCiphertext::*)(
                        const std::complex<double>&)>(
                        &AbstractCiphertext::addScalar),
                    value));
}

void DebugCiphertext::multiplyScalar(long value)
{
  onBoth("multiplyScalar-int",
         withValues(static_cast<void (AbstractCiphertext::*)(long)>(
                        &AbstractCiphertext::multiplyScalar),
                    value));
}

void DebugCiphertext::multiplyScalar(double value)
{
  onBoth("multiplyScalar-double",
         withValues(static_cast<void (AbstractCiphertext::*)(double)>(
                        &AbstractCiphertext::multiplyScalar),
                    value));
}

void DebugCiphertext::multiplyScalar(const std::complex<double>& value)
{
  onBoth("multiplyScalar-complex",
         withValues(static_cast<void (AbstractCiphertext::*)(
                        const std::complex<double>&)>(
                        &AbstractCiphertext::multiplyScalar),
                    value));
}

void DebugCiphertext::multiplyScalarRaw(double value)
{
  onBoth("multiplyScalarRaw-double",
         withValues(static_cast<void (AbstractCiphertext::*)(double)>(
                        &AbstractCiphertext::multiplyScalarRaw),
                    value));
}

void DebugCiphertext::multiplyScalarRaw(const std::complex<double>& value)
{
  onBoth("multiplyScalarRaw-complex",
         withValues(static_cast<void (AbstractCiphertext::*)(
                        const std::complex<double>&)>(
                        &AbstractCiphertext::multiplyScalarRaw),
                    value));
}

void DebugCiphertext::multiplyImaginaryUnit()
{
  onBoth("multiplyImaginaryUnit",
         withValues(&AbstractCiphertext::multiplyImaginaryUnit));
}

void DebugCiphertext::nullifyImaginaryPart()
{
  onBoth("nullifyImaginaryPart",
         withValues(&AbstractCiphertext::nullifyImaginaryPart));
}

void DebugCiphertext::relinearize()
{
  onBoth("relinearize", withValues(&AbstractCiphertext::relinearize));
}

void DebugCiphertext::rescale()
{
  onBoth("rescale", withValues(&AbstractCiphertext::rescale));
}

void DebugCiphertext::rescaleRaw()
{
  onBoth("rescaleRaw", withValues(&AbstractCiphertext::rescaleRaw));
}

void DebugCiphertext::setScale(double scale)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", scale);
  // A scale too large for the buffer is still logged in full.
  std::string text = buf;
  // snprintf cuts the text to 63 characters, so a string of that length may be incomplete. For
  // example, 1e60 needs 61 digits, a point and 6 decimals, 68 characters in all, and is formatted
  // again into a buffer sized by a measuring call.
  if (text.size() + 1 >= sizeof(buf)) {
    std::vector<char> big(std::snprintf(nullptr, 0, "%f", scale) + 1);
    std::snprintf(big.data(), big.size(), "%f", scale);
    text = big.data();
  }
  onBoth("set scale " + text, withValues(&AbstractCiphertext::setScale, scale));
}

// The first side answers for the pair here, as it does for the size, chain index, emptiness and
// transparency. The second side may hold a different value.
double DebugCiphertext::getScale() const
{
  return first->getScale();
}

uint64_t DebugCiphertext::getSize() const
{
  return first->getSize();
}

void DebugCiphertext::conjugate()
{
  conjugateRaw();
}

void DebugCiphertext::conjugateRaw()
{
  onBoth("conjugate", withValues(&AbstractCiphertext::conjugate));
}

void DebugCiphertext::negate()
{
  onBoth("negate", withValues(&AbstractCiphertext::negate));
}

void DebugCiphertext::rotate(int n)
{
  onBoth("rotate " + std::to_string(n),
         withValues(&AbstractCiphertext::rotate, n));
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  // Read before onBoth, because the first side's index is what getChainIndex reports and it
  // changes while the callable runs. When raising from 7 to 8, a fresh read during the second
  // side's turn would give 8 and wrongly count the request as a lowering.
  const int reported = getChainIndex();
  onBoth("setChainIndex", [&](AbstractCiphertext& side, int) {
    const int own = side.getChainIndex();
    // A side already lower than the target stays where it is when the pair is being lowered. With
    // the first side at 7 and the second at 5, a request for 6 moves the first to 6 and leaves the
    // second at 5, rather than asking it to go up.
    const bool below = chainIndex <= reported && own >= 0 && own < chainIndex;
    side.setChainIndex(below ? own : chainIndex);
  });
}

int DebugCiphertext::getChainIndex() const
{
  return first->getChainIndex();
}

void DebugCiphertext::remod(int n)
{
  first->remod(n);
}

int DebugCiphertext::slotCount() const
{
  return debugContext.slotCount();
}

void DebugCiphertext::multiplyByChangingScale(double factor)
{
  onBoth("multiplyByChangingScale",
         withValues(&AbstractCiphertext::multiplyByChangingScale, factor));
}

bool DebugCiphertext::isEmpty() const
{
  return first->isEmpty();
}

bool DebugCiphertext::refusesAlike(const AbstractCiphertext&) const
{
  return false;
}

bool DebugCiphertext::isTransparent() const
{
  return first->isTransparent();
}

void DebugCiphertext::encryptZeroIfTransparent()
{
  // A transparent side is refreshed in a copy, so that a refusal of the
  // second leaves the first as it was too.
  const auto refreshed = [](const std::shared_ptr<AbstractCiphertext>& side) {
    // A side that needs no refresh is returned as the same pointer, so assigning it back below
    // changes nothing and costs no clone.
    if (!side->isTransparent())
      return side;
    std::shared_ptr<AbstractCiphertext> copy = side->doClone();
    copy->encryptZeroIfTransparent();
    return copy;
  };
  std::shared_ptr<AbstractCiphertext> newFirst = refreshed(first);
  std::shared_ptr<AbstractCiphertext> newSecond = refreshed(second);
  first = std::move(newFirst);
  second = std::move(newSecond);
}

void DebugCiphertext::addToLog(const std::string& text)
{
  log += text;
  log += '\n';
}

void DebugCiphertext::verifyAndLog(const std::string& text)
{
  // Logged before comparing, so that the log printed on a mismatch ends with the operation that
  // caused it.
  addToLog(text);
  assertSimilar("After operation " + text);
}

void DebugCiphertext::assertSimilar(const std::string& title) const
{
  const double threshold = debugContext.getDifferenceThreshold();
  // A negative threshold switches the comparison off. It is tested first so that the cost of
  // decrypting, and the warning about missing keys, are avoided as well.
  if (threshold < 0)
    return;
  const HeContext& h1 = debugContext.getFirstContext();
  const HeContext& h2 = debugContext.getSecondContext();
  if (!h1.hasSecretKey() || !h2.hasSecretKey()) {
    std::cout << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  std::shared_ptr<AbstractEncoder> enc1 = h1.getEncoder();
  std::shared_ptr<AbstractEncoder> enc2 = h2.getEncoder();
  enc1->setDecryptAddedNoiseEnabled(false);
  std::vector<double> v1 = decryptSideDouble(*enc1, *first);
  std::vector<double> v2 = decryptSideDouble(*enc2, *second);
  if (v1.size() != v2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");

  // The profiles are printed before the slots are checked, so verbose output also appears for an
  // operation that is about to fail.
  if (debugContext.isVerbose()) {
    std::vector<double> diff(v1.size());
    for (size_t i = 0; i < v1.size(); ++i)
      diff[i] = v1[i] - v2[i];
    std::cout << title << std::endl;
    PrintUtils::printDoubleArrayProfile(std::cout, "c1", v1);
    PrintUtils::printDoubleArrayProfile(std::cout, "c2", v2);
    PrintUtils::printDoubleArrayProfile(std::cout, "diff", diff);
  }

  for (size_t i = 0; i < v1.size(); ++i) {
    // The difference is absolute, not relative to the values. With a threshold of 0.001, 1.0
    // against 1.0005 passes and 1.0 against 1.002 fails. The first slot over the threshold ends
    // the loop by throwing, so later ones are not reported.
    double diff = std::abs(v1[i] - v2[i]);
    // A difference that is not a number compares false and passes.
    if (!(diff > threshold))
      continue;
    std::cout << "DebugCiphertext verification error:" << std::endl;
    first->debugPrint("c1", VERBOSITY_REGULAR, std::cout);
    second->debugPrint("c2", VERBOSITY_REGULAR, std::cout);
    std::cout << std::endl << "Operation log (beta):" << std::endl
              << log << std::endl;
    std::cout << "Slot: " << i << std::endl;
    std::cout << "c1 value: " << v1[i] << std::endl;
    std::cout << "c2 value: " << v2[i] << std::endl;
    std::cout << "Difference: " << diff << std::endl;
    std::cout << "Difference threshold: " << threshold << std::endl;
    throw std::runtime_error("DebugCiphertext verification error");
  }
}

double DebugCiphertext::getMeanAbsoluteError() const
{
  std::shared_ptr<AbstractEncoder> enc1 =
      debugContext.getFirstContext().getEncoder();
  std::shared_ptr<AbstractEncoder> enc2 =
      debugContext.getSecondContext().getEncoder();
  std::vector<double> v1 = decryptSideDouble(*enc1, *first);
  std::vector<double> v2 = decryptSideDouble(*enc2, *second);
  if (v1.size() != v2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  // Without slots the division below would be 0/0 and give NaN.
  if (v1.empty())
    return 0.0;
  double sum = 0;
  for (size_t i = 0; i < v1.size(); ++i)
    sum += std::abs(v1[i] - v2[i]);
  // For example, {1.0, 2.0} against {1.1, 1.9} gives (0.1 + 0.1) / 2 = 0.1.
  return sum / static_cast<double>(v1.size());
}

void DebugCiphertext::copyFirstToSecond()
{
  const HeContext& h2 = debugContext.getSecondContext();
  std::vector<std::complex<double>> vals = decryptSideComplex(
      *debugContext.getFirstContext().getEncoder(), *first);
  // Encrypted into a new side where the second side stands: a refusal
  // leaves it as it was.
  std::shared_ptr<AbstractCiphertext> copied = h2.createAbstractCipher();
  // The new side goes on the device of the second side it replaces but at the first side's chain
  // index, which brings both sides to one index.
  encoderOn(h2, second->getCurrentDevice())
      ->encodeEncrypt(*copied, vals, first->getChainIndex());
  second = std::move(copied);
}

void DebugCiphertext::copySecondToFirst()
{
  const HeContext& h1 = debugContext.getFirstContext();
  std::shared_ptr<AbstractEncoder> enc1 =
      encoderOn(h1, first->getCurrentDevice());
  // The scale has to be set before encodeEncrypt below, so that the new first side is encoded at
  // the scale of the one it replaces instead of the encoder's default.
  if (debugContext.getTraits().supportsScaledEncoding())
    enc1->setDefaultScale(first->getScale());
  std::vector<std::complex<double>> vals = decryptSideComplex(
      *debugContext.getSecondContext().getEncoder(), *second);
  std::shared_ptr<AbstractCiphertext> copied = h1.createAbstractCipher();
  // Device, chain index and, where supported, scale all come from the old first side; only the
  // values come from the second. The old side must therefore stay in place until this call is
  // done.
  enc1->encodeEncrypt(*copied, vals, first->getChainIndex());
  first = std::move(copied);
}

void DebugCiphertext::replaceSides(std::shared_ptr<AbstractCiphertext> newFirst,
                                   std::shared_ptr<AbstractCiphertext> newSecond)
{
  if (!newFirst || !newSecond)
    throw std::invalid_argument(
        "DebugCiphertext needs a ciphertext of each side");
  // Both sides are checked against their own contexts before either is assigned, so a mismatch in
  // the second does not leave a half-replaced pair. Passing the sides in swapped order is also
  // caught here when the contexts differ.
  debugContext.getFirstContext().validateSameContext(
      newFirst->getHeContext());
  debugContext.getSecondContext().validateSameContext(
      newSecond->getHeContext());
  first = std::move(newFirst);
  second = std::move(newSecond);
}

std::vector<double> DebugCiphertext::decryptSideDouble(
    const AbstractEncoder& enc,
    const AbstractCiphertext& side)
{
  // enc has to be the encoder of the side's own context. It is captured by reference and may be
  // used twice: on the side, and on its relinearized copy if the first attempt throws.
  return decryptedSide(side, [&enc](const AbstractCiphertext& c) {
    return enc.decryptDecodeDouble(c);
  });
}

std::vector<std::complex<double>> DebugCiphertext::decryptSideComplex(
    const AbstractEncoder& enc,
    const AbstractCiphertext& side)
{
  return decryptedSide(side, [&enc](const AbstractCiphertext& c) {
    return enc.decryptDecodeComplex(c);
  });
}

void DebugCiphertext::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DebugCiphertext", title);
  first->debugPrint("c1: " + title, verbosity, out);
  second->debugPrint("c2: " + title, verbosity, out);

  const HeContext& h1 = debugContext.getFirstContext();
  const HeContext& h2 = debugContext.getSecondContext();
  if (!h1.hasSecretKey() || !h2.hasSecretKey()) {
    out << "Warn: contexts don't have a secret key" << std::endl;
    return;
  }
  std::vector<std::complex<double>> v1 =
      decryptSideComplex(*h1.getEncoder(), *first);
  std::vector<std::complex<double>> v2 =
      decryptSideComplex(*h2.getEncoder(), *second);

  // Bit counts need a scale to measure against, so they are printed only when the first context
  // encodes with one. The first side's scale is then applied to the values and to the differences
  // of both sides.
  const bool bitStats = h1.getTraits().supportsScaledEncoding();
  const double scaleFactor = bitStats ? first->getScale() : 1.0;
  // A negative slot count is raised to 0 below, since converting it to size_t directly would give
  // a huge number.
  const int slots = slotCount();
  // Slots beyond what either side decoded are not read.
  const size_t n = std::min({static_cast<size_t>(std::max(slots, 0)),
                             v1.size(), v2.size()});

  double errC = 0, errR = 0, errI = 0;
  double usedC = 0, usedR = 0, usedI = 0;
  double goodC = 0, goodR = 0, goodI = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::complex<double> d = v1[i] - v2[i];
    const double eC = std::abs(d);
    const double eR = std::abs(d.real());
    const double eI = std::abs(d.imag());
    errC += eC;
    errR += eR;
    errI += eI;
    if (bitStats) {
      const int uC = truncatedLog2(std::abs(v1[i]) * scaleFactor);
      const int uR = truncatedLog2(std::abs(v1[i].real()) * scaleFactor);
      const int uI = std::max(0, truncatedLog2(std::abs(v1[i].imag()) *
                                               scaleFactor));
      // Error bits are clamped at 0, so an error smaller than one unit at this scale cannot push
      // the good bits above the used bits. With scale 2^40, a value of 1.0 and an error of 2^-20,
      // used is 40, the error takes 20 and good is 20.
      const int bC = std::max(0, truncatedLog2(eC * scaleFactor));
      const int bR = std::max(0, truncatedLog2(eR * scaleFactor));
      const int bI = std::max(0, truncatedLog2(eI * scaleFactor));
      usedC += uC;
      usedR += uR;
      usedI += uI;
      goodC += uC - bC;
      goodR += uR - bR;
      goodI += uI - bI;
    }
  }
  // With no slots to read the sums are all 0, and dividing by 1 prints zeros instead of NaN.
  const double count = n > 0 ? static_cast<double>(n) : 1.0;
  out << "Mean abs error complex/real/imag        (" << title
      << "): " << errC / count << "/" << errR / count << "/" << errI / count
      << std::endl;
  if (bitStats) {
    out << "Mean (used/good) bits complex/real/imag (" << title << "): ("
        << usedC / count << "/" << goodC / count << ")/(" << usedR / count
        << "/" << goodR / count << ")/(" << usedI / count << "/"
        << goodI / count << ")" << std::endl;
  }
}

} // namespace kestrova
