#include "hebase/mockup/DebugCiphertext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
  if (!(x > 0))
    return 0;
  if (std::isinf(x))
    return 1024;
  return static_cast<int>(std::trunc(std::log2(x)));
}

// Runs the member operation op on both sides, then logs name and compares
// the sides.
void onBoth(DebugCiphertext& c,
            void (AbstractCiphertext::*op)(),
            const std::string& name)
{
  (c.getFirst().*op)();
  (c.getSecond().*op)();
  c.verifyAndLog(name);
}

// As above, passing value to both sides.
template <typename T>
void onBoth(DebugCiphertext& c,
            void (AbstractCiphertext::*op)(T),
            T value,
            const std::string& name)
{
  (c.getFirst().*op)(value);
  (c.getSecond().*op)(value);
  c.verifyAndLog(name);
}

// As above, with the matching side of a DebugCiphertext operand.
void onBoth(DebugCiphertext& c,
            void (AbstractCiphertext::*op)(const AbstractCiphertext&),
            const AbstractCiphertext& other,
            const std::string& name)
{
  const DebugCiphertext& o = asDebug(other, c.getHeContext());
  (c.getFirst().*op)(o.getFirst());
  (c.getSecond().*op)(o.getSecond());
  c.verifyAndLog(name);
}

// As above, with the matching side of a DebugPlaintext operand.
void onBoth(DebugCiphertext& c,
            void (AbstractCiphertext::*op)(const AbstractPlaintext&),
            const AbstractPlaintext& plain,
            const std::string& name)
{
  const DebugPlaintext& p = asDebug(plain, c.getHeContext());
  (c.getFirst().*op)(p.getFirst());
  (c.getSecond().*op)(p.getSecond());
  c.verifyAndLog(name);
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
  if (!this->first || !this->second)
    throw std::invalid_argument(
        "DebugCiphertext needs a ciphertext of each side");
}

DebugCiphertext::~DebugCiphertext() = default;

std::shared_ptr<AbstractCiphertext> DebugCiphertext::doClone() const
{
  return std::make_shared<DebugCiphertext>(debugContext, first->doClone(),
                                           second->doClone());
}

std::streamoff DebugCiphertext::save(std::ostream& stream) const
{
  std::streamoff res = first->save(stream);
  res += second->save(stream);
  return res;
}

std::streamoff DebugCiphertext::load(std::istream& stream)
{
  std::streamoff res = first->load(stream);
  res += second->load(stream);
  verifyAndLog("load");
  return res;
}

void DebugCiphertext::add(const AbstractCiphertext& other)
{
  onBoth(*this, &AbstractCiphertext::add, other, "add");
}

void DebugCiphertext::addRaw(const AbstractCiphertext& other)
{
  onBoth(*this, &AbstractCiphertext::addRaw, other, "addRaw");
}

void DebugCiphertext::sub(const AbstractCiphertext& other)
{
  onBoth(*this, &AbstractCiphertext::sub, other, "sub");
}

void DebugCiphertext::subRaw(const AbstractCiphertext& other)
{
  onBoth(*this, &AbstractCiphertext::subRaw, other, "subRaw");
}

void DebugCiphertext::multiply(const AbstractCiphertext& other)
{
  onBoth(*this, &AbstractCiphertext::multiply, other, "multiply");
}

void DebugCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  onBoth(*this, &AbstractCiphertext::multiplyRaw, other, "multiplyRaw");
}

void DebugCiphertext::addPlain(const AbstractPlaintext& plain)
{
  onBoth(*this, &AbstractCiphertext::addPlain, plain, "addPlain");
}

void DebugCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  onBoth(*this, &AbstractCiphertext::addPlainRaw, plain, "addPlainRaw");
}

void DebugCiphertext::subPlain(const AbstractPlaintext& plain)
{
  onBoth(*this, &AbstractCiphertext::subPlain, plain, "subPlain");
}

void DebugCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  onBoth(*this, &AbstractCiphertext::subPlainRaw, plain, "subPlainRaw");
}

void DebugCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  onBoth(*this, &AbstractCiphertext::multiplyPlain, plain, "multiplyPlain");
}

void DebugCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  onBoth(*this, &AbstractCiphertext::multiplyPlainRaw, plain,
         "multiplyPlainRaw");
}

void DebugCiphertext::square()
{
  onBoth(*this, &AbstractCiphertext::square, "square");
}

void DebugCiphertext::squareRaw()
{
  onBoth(*this, &AbstractCiphertext::squareRaw, "squareRaw");
}

void DebugCiphertext::addScalar(int value)
{
  onBoth(*this, &AbstractCiphertext::addScalar, value, "addScalar");
}

void DebugCiphertext::addScalar(double value)
{
  onBoth(*this, &AbstractCiphertext::addScalar, value, "addScalar");
}

void DebugCiphertext::multiplyScalar(long value)
{
  onBoth(*this, &AbstractCiphertext::multiplyScalar, value,
         "multiplyScalar-int");
}

void DebugCiphertext::multiplyScalar(double value)
{
  onBoth(*this, &AbstractCiphertext::multiplyScalar, value,
         "multiplyScalar-double");
}

void DebugCiphertext::multiplyScalarRaw(double value)
{
  // Each side takes the value itself (BGV refuses one that is not whole).
  onBoth(*this, &AbstractCiphertext::multiplyScalarRaw, value,
         "multiplyScalarRaw-double");
}

void DebugCiphertext::relinearize()
{
  onBoth(*this, &AbstractCiphertext::relinearize, "relinearize");
}

void DebugCiphertext::rescale()
{
  onBoth(*this, &AbstractCiphertext::rescale, "rescale");
}

void DebugCiphertext::rescaleRaw()
{
  onBoth(*this, &AbstractCiphertext::rescaleRaw, "rescaleRaw");
}

void DebugCiphertext::setScale(double scale)
{
  // A scale one side refuses leaves both sides as they were.
  const double before = first->getScale();
  first->setScale(scale);
  try {
    second->setScale(scale);
  } catch (...) {
    first->setScale(before);
    throw;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%f", scale);
  // A scale too large for the buffer is still logged in full.
  std::string text = buf;
  if (text.size() + 1 >= sizeof(buf)) {
    std::vector<char> big(std::snprintf(nullptr, 0, "%f", scale) + 1);
    std::snprintf(big.data(), big.size(), "%f", scale);
    text = big.data();
  }
  verifyAndLog("set scale " + text);
}

double DebugCiphertext::getScale() const
{
  return first->getScale();
}

void DebugCiphertext::conjugate()
{
  conjugateRaw();
}

void DebugCiphertext::conjugateRaw()
{
  onBoth(*this, &AbstractCiphertext::conjugate, "conjugate");
}

void DebugCiphertext::negate()
{
  onBoth(*this, &AbstractCiphertext::negate, "negate");
}

void DebugCiphertext::rotate(int n)
{
  onBoth(*this, &AbstractCiphertext::rotate, n, "rotate " + std::to_string(n));
}

void DebugCiphertext::setChainIndex(int chainIndex)
{
  onBoth(*this, &AbstractCiphertext::setChainIndex, chainIndex,
         "setChainIndex");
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
  onBoth(*this, &AbstractCiphertext::multiplyByChangingScale, factor,
         "multiplyByChangingScale");
}

bool DebugCiphertext::isEmpty() const
{
  return first->isEmpty();
}

bool DebugCiphertext::isTransparent() const
{
  return first->isTransparent();
}

void DebugCiphertext::addToLog(const std::string& text)
{
  log += text;
  log += '\n';
}

void DebugCiphertext::verifyAndLog(const std::string& text)
{
  addToLog(text);
  assertSimilar("After operation " + text);
}

void DebugCiphertext::assertSimilar(const std::string& title) const
{
  const double threshold = debugContext.getDifferenceThreshold();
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
  std::vector<double> v1 = enc1->decryptDecodeDouble(*first);
  std::vector<double> v2 = enc2->decryptDecodeDouble(*second);
  if (v1.size() != v2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");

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
  std::vector<double> v1 = enc1->decryptDecodeDouble(*first);
  std::vector<double> v2 = enc2->decryptDecodeDouble(*second);
  if (v1.size() != v2.size())
    throw std::runtime_error("Sizes of c1 and c2 are not equal");
  if (v1.empty())
    return 0.0;
  double sum = 0;
  for (size_t i = 0; i < v1.size(); ++i)
    sum += std::abs(v1[i] - v2[i]);
  return sum / static_cast<double>(v1.size());
}

void DebugCiphertext::copyFirstToSecond()
{
  std::shared_ptr<AbstractEncoder> enc1 =
      debugContext.getFirstContext().getEncoder();
  std::shared_ptr<AbstractEncoder> enc2 =
      debugContext.getSecondContext().getEncoder();
  std::vector<std::complex<double>> vals = enc1->decryptDecodeComplex(*first);
  enc2->encodeEncrypt(*second, vals, first->getChainIndex());
}

void DebugCiphertext::copySecondToFirst()
{
  std::shared_ptr<AbstractEncoder> enc1 =
      debugContext.getFirstContext().getEncoder();
  std::shared_ptr<AbstractEncoder> enc2 =
      debugContext.getSecondContext().getEncoder();
  if (debugContext.getTraits().supportsScaledEncoding())
    enc1->setDefaultScale(first->getScale());
  std::vector<std::complex<double>> vals = enc2->decryptDecodeComplex(*second);
  enc1->encodeEncrypt(*first, vals, first->getChainIndex());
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
      h1.getEncoder()->decryptDecodeComplex(*first);
  std::vector<std::complex<double>> v2 =
      h2.getEncoder()->decryptDecodeComplex(*second);

  const bool bitStats = h1.getTraits().supportsScaledEncoding();
  const double scaleFactor = bitStats ? first->getScale() : 1.0;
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
