/*
 * Prepares the constants and encodings that the bootstrap stages read, and offers small helpers
 * for encoding constants and choosing plaintext scales. The constructor does nearly all the work,
 * and its order matters: cost and chain indexes come first, then the scaling factors, the roots of
 * unity, the FFT helper, and last the rotation plan and matrices. The scaling factors form a pair
 * around the modular reduction, one applied before it and one after, so they have to change
 * together.
 */
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "math/bootstrap/seal/Chebyshev.h"
#include "math/bootstrap/seal/FFTUtils.h"

namespace kestrova {

int32_t SealBootstrapUtils::defaultTargetChainIndex = 4;

namespace {

// The config with targetChainIndex -1 replaced by the default target.
BootstrapConfig resolveTarget(const BootstrapConfig& config)
{
  // The copy fixes the target for this object; changing the static default later affects only
  // objects built afterwards.
  BootstrapConfig res = config;
  if (res.targetChainIndex == -1)
    res.targetChainIndex = SealBootstrapUtils::defaultTargetChainIndex;
  return res;
}

// q0 as given, or the first prime of the context's chain when 0.
uint64_t resolveFirstModulus(const HeContext& he, uint64_t firstModulus)
{
  // The bootstrap evaluator passes its own q0 here, while the one-argument constructor passes 0
  // and relies on the chain.
  if (firstModulus != 0)
    return firstModulus;
  std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
  if (!chain || chain->empty())
    throw std::runtime_error(
        "SealBootstrapUtils - the context's modulus chain is empty; pass the "
        "first modulus explicitly");
  return (*chain)[0];
}

void printSeparator()
{
  std::cout << std::string(53, '=') << std::endl;
}

} // namespace

// Cost and chain indexes are settled before the tables, so a chain that is too short is refused
// before the expensive work. Later steps read fields set by earlier ones; keep that order when
// adding a field.
SealBootstrapUtils::SealBootstrapUtils(const HeContext& he,
                                       const BootstrapConfig& cfg,
                                       uint64_t firstModulus)
    : he(he), config(resolveTarget(cfg))
{
  chebyshev = std::make_shared<Chebyshev>();

  numSlots = he.slotCount();
  cyclotomicOrder = 4 * numSlots;
  ringDegree = 2 * numSlots;
  R = computeR(numSlots);
  cost = getExpectedBSCost(config, numSlots);

  // For a target of 4 and a cost of 16 the encoding chain index is 20, so the context needs a top
  // chain index of at least 20. The decoding index is then 5, or 6 with slot2coefViaFFT.
  encodingChainIndex = config.targetChainIndex + cost;
  int top = he.getTopChainIndex();
  if (top < encodingChainIndex)
    throw std::runtime_error("Can't bootstrap. Need chain with at least " +
                             std::to_string(encodingChainIndex) +
                             " primes, but max chain depth was set to " +
                             std::to_string(top));
  decodingChainIndex = config.targetChainIndex + 1;
  if (config.slot2coefViaFFT)
    ++decodingChainIndex;

  uint64_t q0 = resolveFirstModulus(he, firstModulus);
  r1 = 2.0 / static_cast<double>(q0 * static_cast<uint64_t>(R));
  baseScale = he.getAccurateScale(0);
  // A slot holding m / baseScale becomes x = 2m / (q0 R), so sin(pi x R) is sin(2 pi m / q0) and
  // ignores multiples of q0. Near 0, twice that sine is about 4 pi m / q0; multiplying by
  // decodingFactor, q0 / (4 pi baseScale), returns m / baseScale.
  encodingFactor = baseScale * r1;
  r2 = static_cast<double>(q0) / 12.566370614359172;
  decodingFactor = r2 / baseScale;
  // Both factors are neutralised together, since folding in just one would leave the result
  // wrongly scaled. r1 and r2 keep their values.
  if (!config.scaleViaMatrices) {
    encodingFactor = 1.0;
    decodingFactor = 1.0;
  }

  chebyshevCos = chebyshev->getCcos(config.chebyshevIndex);
  chebyshevSin = chebyshev->getCsin(config.chebyshevIndex);

  setRootsOfUnity();
  inverseRingDegree = std::complex<double>(1.0 / ringDegree, 0);

  // FFTUtils receives this object before it is complete: the constants and roots above are ready,
  // but the rotation plan and the matrices are not.
  if (config.coef2slotViaFFT || config.slot2coefViaFFT)
    fftUtils = std::make_shared<FFTUtils>(*this);

  if (config.verbose > VERBOSITY_NONE) {
    std::cout << "R    = " << R << std::endl;
    std::cout << "cost = " << cost << std::endl;
    std::cout << "EncodingChainIndex=" << encodingChainIndex << std::endl;
    std::cout << "DecodingChainIndex=" << decodingChainIndex << std::endl;
  }

  // The rotation plan is in place before the matrices are set up, which is the last step of
  // construction.
  createRotationDependencyMap();
  setEncodingMatrices();
}

SealBootstrapUtils::SealBootstrapUtils(const HeContext& he)
    : SealBootstrapUtils(he, BootstrapConfig(), 0)
{
}

SealBootstrapUtils::~SealBootstrapUtils() = default;

// ---------------------------------------------------------------------------
// Cost

int SealBootstrapUtils::computeR(int numSlots)
{
  (void)numSlots;
  return 72;
}

int SealBootstrapUtils::getExpectedBSCost(const BootstrapConfig& config,
                                          int numSlots)
{
  // ceil(log2(R)) by integer arithmetic: the smallest b with 2^b >= R.
  int r = computeR(numSlots);
  // For R = 72 the loop passes 64 and stops at 128, giving 7 and a base cost of 14. Any R from 65
  // to 128 costs the same; 129 would add a chain index.
  int logR = 0;
  while ((1L << logR) < static_cast<long>(r))
    ++logR;
  int cost = logR + 7;
  if (config.coef2slotViaFFT)
    ++cost;
  if (config.slot2coefViaFFT)
    ++cost;
  return cost;
}

int SealBootstrapUtils::getDefaultExpectedBSCost()
{
  BootstrapConfig config;
  // The slot count of -1 is harmless because computeR ignores its argument.
  return getExpectedBSCost(config, -1);
}

// ---------------------------------------------------------------------------
// Roots of unity

int SealBootstrapUtils::powMod(int base, int exponent, int modulus)
{
  int64_t m = modulus;
  int64_t b = static_cast<int64_t>(base) % m;
  // Tested before the exponent, so 0 to the power 0 gives 0 here.
  if (b == 0)
    return 0;
  if (exponent <= 0)
    return 1;
  int64_t res = 1;
  int e = exponent;
  // Square and multiply over the bits of the exponent. For 5^3 mod 16: res becomes 5 and b becomes
  // 25 mod 16 = 9, then res becomes 45 mod 16 = 13. Reducing after every product keeps the factors
  // within int range, so the 64-bit products cannot overflow.
  while (e > 0) {
    if (e & 1)
      res = (res * b) % m;
    b = (b * b) % m;
    e >>= 1;
  }
  return static_cast<int>(res);
}

std::complex<double> SealBootstrapUtils::zeta(int j, int k) const
{
  int64_t m = cyclotomicOrder;
  int64_t e = powMod(5, j, cyclotomicOrder);
  // A 64-bit product: e * k may exceed the int range for large rings.
  int64_t idx = (e * k) % m;
  // The C++ remainder takes the sign of the dividend, so a negative k needs this shift. With M =
  // 16, j = 3 and k = -1, e is 13, idx is -13 and the entry read is 3.
  if (idx < 0)
    idx += m;
  return rootsOfUnity.at(static_cast<size_t>(idx));
}

void SealBootstrapUtils::setRootsOfUnity()
{
  std::cout.precision(16);
  rootsOfUnity.resize(static_cast<size_t>(cyclotomicOrder));
  // Computing every entry directly from its angle keeps rounding errors from building up along the
  // table, as they would with repeated multiplication.
  for (int k = 0; k < cyclotomicOrder; ++k) {
    double x = static_cast<double>(k) * 6.283185307179586 / cyclotomicOrder;
    rootsOfUnity[k] = std::exp(std::complex<double>(0, x));
  }
}

// ---------------------------------------------------------------------------
// Small encodings

namespace {

// The value in every slot at the chain index and scale, by a fresh encoder.
template <typename T>
PTile encodeConstant(const HeContext& he, const T& value, int chainIndex,
                     double scale)
{
  // The scale is set on a local encoder, so no other encoder's default changes. It has to be set
  // before encode, which is given no scale of its own.
  Encoder enc(he);
  enc.setDefaultScale(scale);
  PTile res(he);
  enc.encode(res, value, chainIndex);
  return res;
}

} // namespace

PTile SealBootstrapUtils::encode(int64_t value, int chainIndex,
                                 double scale) const
{
  return encodeConstant(he, static_cast<long>(value), chainIndex, scale);
}

PTile SealBootstrapUtils::encode(int32_t value, int chainIndex,
                                 double scale) const
{
  return encodeConstant(he, static_cast<int>(value), chainIndex, scale);
}

PTile SealBootstrapUtils::encode(double value, int chainIndex,
                                 double scale) const
{
  return encodeConstant(he, value, chainIndex, scale);
}

PTile SealBootstrapUtils::getScale1Encoding(const std::complex<double>& value,
                                            int chainIndex) const
{
  // Passes one copy of the value for each slot, so encodeConstant runs here with a vector rather
  // than a single number.
  std::vector<std::complex<double>> vals(static_cast<size_t>(numSlots),
                                         value);
  return encodeConstant(he, vals, chainIndex, 1.0);
}

double SealBootstrapUtils::getRequiredScaleOfMultipliedPTile(double s, int c,
                                                             double) const
{
  // Returned before the chain index is checked, so a mockup context accepts any c here.
  if (he.getTraits().isMockup())
    return he.getDefaultScale();
  // Two rescalings from c end at c - 2, which must be a valid chain index.
  if (c < 2 || c > he.getTopChainIndex())
    throw std::invalid_argument(
        "getRequiredScaleOfMultipliedPTile - chain index must be between 2 "
        "and the top chain index, but is " +
        std::to_string(c));
  std::shared_ptr<std::vector<uint64_t>> q = he.getModulusChain();
  double a = he.getAccurateScale(c - 2);
  // The product has scale s * p, and the two rescalings divide it by q[c] and q[c - 1]; solving
  // for p so that A(c - 2) remains gives this formula. For c = 5 the divisors are q[5] and q[4],
  // and the result lands on A(3). The primes are multiplied as doubles because their product can
  // exceed 64 bits. s must not be 0.
  return a / s * static_cast<double>((*q)[c - 1]) *
         static_cast<double>((*q)[c]);
}

void SealBootstrapUtils::printSignature(std::ostream& out) const
{
  printSeparator();
  he.debugPrint("", VERBOSITY_REGULAR, out);
  out << "BS config: " << std::endl;
  std::cout << "R=" << R << std::endl;
  std::cout << "nT=" << config.chebyshevIndex << std::endl;
  printSeparator();
}

std::vector<std::complex<double>> SealBootstrapUtils::decryptDecodeComplexMockup(
    const CTile& c) const
{
  if (c.isEmpty())
    return {};
  const DebugCiphertext* dc =
      dynamic_cast<const DebugCiphertext*>(&c.getImpl());
  if (dc == nullptr)
    return {};
  const DebugContext& debugContext = dynamic_cast<const DebugContext&>(he);
  const MockupContext& reference =
      dynamic_cast<const MockupContext&>(debugContext.getSecondContext());
  // The second side belongs to the reference context, so it is decoded with an encoder built on
  // that context rather than on he.
  MockupEncoder enc(reference);
  return enc.decryptDecodeComplex(dc->getSecond());
}

} // namespace kestrova
