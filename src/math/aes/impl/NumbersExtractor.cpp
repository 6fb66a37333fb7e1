/*
 * Turns encrypted bits into encrypted numbers using only additions and multiplications, since the
 * bit values cannot be tested. extract cuts the bit list into numbers and handles them in
 * parallel; extractSingleVal picks the formula by kind. Integers and fixed-point numbers go
 * through extractWeightedBits, while floats multiply a sign, a fraction and an exponent factor.
 * Bits short of levels are bootstrapped before the arithmetic, in place, so the caller's tiles
 * change.
 */
#include "math/aes/impl/NumbersExtractor.h"

#include <cmath>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/LeveledCTileReducer.h"
#include "math/aes/NumberConfig.h"

namespace kestrova {

namespace {

// Levels that each kind needs above the minimum chain index for
// bootstrapping before its arithmetic starts.
constexpr int UNSIGNED_LEVELS = 2;
// Two more than for unsigned numbers, matching the two multiplications by the sign factor that
// only the signed path performs.
constexpr int SIGNED_LEVELS = 4;
constexpr int SIGN_LEVELS = 2;
constexpr int FRACTION_LEVELS = 3;
constexpr int EXPONENT_LEVELS = 5;

// The bits [from, to) of a bit vector.
NumbersExtractor::Bits slice(const NumbersExtractor::Bits& bits,
                             size_t from,
                             size_t to)
{
  // Copies the pointers, not the tiles, so bootstrapping a slice also changes the caller's tiles.
  return NumbersExtractor::Bits(bits.begin() + from, bits.begin() + to);
}

} // namespace

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits,
                                                 const NumberConfig& config)
{
  const size_t bitsPerVal = config.getNumBits();
  always_assert(bits.size() % bitsPerVal == 0);
  Bits res(bits.size() / bitsPerVal);
  ParallelUtils::parallelFor(static_cast<long>(res.size()), [&](long v) {
    Bits local(bits.begin() + v * bitsPerVal,
               bits.begin() + (v + 1) * bitsPerVal);
    // Each task writes only its own entry, so no lock is needed. With 16-bit numbers, v = 1 takes
    // bits 16 to 31.
    res[v] = extractSingleVal(local, config);
  });
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::extractSingleVal(
    const Bits& bits,
    const NumberConfig& config)
{
  if (config.isBit())
    return extractBit(bits);
  if (config.isInteger())
    return extractInteger(bits, config.isSigned());
  if (config.isFixedPoint())
    return extractFixedPoint(bits, config.isSigned(),
                             config.getFixedPointFracBits());
  if (config.isFloatingPoint())
    return extractFloat(bits);
  throw std::runtime_error("Unknown or unsupported number configuration");
}

std::shared_ptr<CTile> NumbersExtractor::extractBit(const Bits& bits)
{
  always_assert(bits.size() == 1);
  return bits[0];
}

std::shared_ptr<CTile> NumbersExtractor::extractInteger(const Bits& bits,
                                                        bool isSigned)
{
  return extractFixedPoint(bits, isSigned, 0);
}

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits,
                                                           bool isSigned,
                                                           size_t fracBits)
{
  always_assert(bits.size() <= 32);
  if (!isSigned) {
    bootstrap(bits, UNSIGNED_LEVELS);
    return extractWeightedBits(bits, false, fracBits, true);
  }
  bootstrap(bits, SIGNED_LEVELS);
  // Two's complement without a branch: pos is the value for sign 0, neg the one for sign 1, and
  // the sign factors cancel the other. For -3 in 4 bits (1101), the complemented low bits give 2 +
  // 0 plus 1, which is 3, then negated. At least two bits are needed, as the sum of an empty
  // magnitude is null.
  const CTile& s = *bits.at(bits.size() - 1);
  Bits magnitude = slice(bits, 0, bits.size() - 1);
  auto pos = extractWeightedBits(magnitude, false, fracBits, true);
  auto notS = oneMinus(s);
  // Multiplying twice leaves exact bits unchanged but shrinks the error of a factor near 0: 0.01
  // acts as 0.0001.
  pos->multiply(*notS);
  pos->multiply(*notS);
  auto neg = extractWeightedBits(magnitude, true, fracBits, true);
  neg->negate();
  neg->multiply(s);
  neg->multiply(s);
  pos->add(*neg);
  return pos;
}

std::shared_ptr<CTile> NumbersExtractor::extractWeightedBits(const Bits& bits,
                                                             bool complement,
                                                             size_t fracBits,
                                                             bool squareBits)
{
  std::shared_ptr<CTile> acc;
  for (size_t i = 0; i < bits.size(); ++i) {
    std::shared_ptr<CTile> c =
        complement ? oneMinus(*bits[i]) : std::make_shared<CTile>(*bits[i]);
    auto t = std::make_shared<CTile>(*c);
    // Adds the 1 of two's complement negation before scaling, so it carries the weight of the
    // lowest bit.
    if (i == 0 && complement)
      t->addScalar(1);
    const int exp = static_cast<int>(i) - static_cast<int>(fracBits);
    if (exp != 0)
      t->multiplyScalar(std::ldexp(1.0, exp));
    // The first term is never squared: with complement it is c + 1, and another factor c would
    // turn the needed 1 into 0 when c is 0.
    if (i == 0) {
      acc = t;
      continue;
    }
    if (squareBits)
      t->multiply(*c);
    acc->add(*t);
  }
  return acc;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloat(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 16 || numBits == 32);
  const size_t nf = numBits == 32 ? 23 : 10;
  // getSign returns a new tile, which later collects the whole product; the caller's sign tile
  // stays as it was.
  auto s = getSign(*bits.at(numBits - 1));
  bootstrap(*s, SIGN_LEVELS);
  Bits frac = slice(bits, 0, nf);
  bootstrap(frac, FRACTION_LEVELS);
  auto m = extractFloatFrac(frac);
  Bits exp = slice(bits, nf, numBits - 1);
  bootstrap(exp, EXPONENT_LEVELS);
  CTile x = numBits == 32 ? extractFloat32Exp(exp) : extractFloat16Exp(exp);
  s->multiply(*m);
  s->multiply(x);
  return s;
}

std::shared_ptr<CTile> NumbersExtractor::extractFloatFrac(const Bits& bits)
{
  const size_t numBits = bits.size();
  always_assert(numBits == 10 || numBits == 23);
  // Weights run from 2^-numBits up to 1/2 for the top bit; the added 1 is the implicit leading
  // digit.
  auto res = extractWeightedBits(bits, false, numBits, false);
  res->addScalar(1);
  return res;
}

CTile NumbersExtractor::extractFloat32Exp(const Bits& bits)
{
  always_assert(bits.size() == 8);
  // The low five bits give the power within a window of 32 exponents; the top three select the
  // window. At most one of the two products is nonzero, so they can be added. For E = 130, c is 4
  // and sel is 1, giving 8 = 2^3.
  Bits w = getPoweredBits(slice(bits, 0, 5));
  auto o5 = oneMinus(*bits[5]);
  auto o6 = oneMinus(*bits[6]);
  auto o7 = oneMinus(*bits[7]);
  // 2^(E mod 16)
  CTile c = w[0]->getMultiply(*w[1]).getMultiply(w[2]->getMultiply(*w[3]));
  // 2^(L + 1) when (e7, e6, e5) = (1, 0, 0)
  CTile sel = w[4]->getMultiply(*o5).getMultiply(o6->getMultiply(*bits[7]));
  CTile r = c.getMultiply(sel);
  r.multiplyScalar(2);
  // 2^(L - 31) when (e7, e6, e5) = (0, 1, 1)
  CTile f = w[4]->getMultiply(*bits[5]).getMultiply(
      bits[6]->getMultiply(*o7));
  // Must follow the computation of r, which needs c unscaled. Splitting 2^-31 over both factors
  // keeps each at 1 or below; E = 127 gives 1 * 1.
  c.multiplyScalar(std::ldexp(1.0, -15));
  f.multiplyScalar(std::ldexp(1.0, -16));
  r.add(c.getMultiply(f));
  return r;
}

CTile NumbersExtractor::extractFloat16Exp(const Bits& bits)
{
  always_assert(bits.size() == 5);
  Bits w = getPoweredBits(bits);
  w[0]->multiply(*w[1]);
  w[2]->multiply(*w[3]);
  // Applies the bias: for E = 15 the low four factors give 2^15 and this one 2^-15, so the product
  // is 1.
  w[4]->multiplyScalar(std::ldexp(1.0, -15));
  w[0]->multiply(*w[2]);
  w[0]->multiply(*w[4]);
  // z becomes the product of all 1 - bit, which is 1 only for E = 0; the factor 1 - z then forces
  // the result to 0. The reducer has to be flushed before z is read.
  CTile z(bits[0]->getHeContext());
  {
    LeveledCTileReducer reducer(z, &CTile::multiply);
    for (const auto& b : bits)
      reducer.push(*oneMinus(*b));
    reducer.flush();
  }
  w[0]->multiply(*oneMinus(z));
  return CTile(*w[0]);
}

std::shared_ptr<CTile> NumbersExtractor::bitPower(int a, const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  res->multiplyScalar(a - 1);
  res->addScalar(1);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::getSign(const CTile& bit)
{
  return bitPower(-1, bit);
}

NumbersExtractor::Bits NumbersExtractor::getPoweredBits(const Bits& bits)
{
  Bits res;
  // Bit 4 gives 2^16; a sixth bit would need 2^32, which does not fit the int parameter of
  // bitPower.
  for (size_t i = 0; i < bits.size(); ++i)
    res.push_back(bitPower(static_cast<int>(1L << (1L << i)), *bits[i]));
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::oneMinus(const CTile& bit)
{
  auto res = std::make_shared<CTile>(bit);
  res->negate();
  res->addScalar(1);
  return res;
}

void NumbersExtractor::bootstrap(const Bits& bits, int k)
{
  const CTile& first = *bits.at(0);
  // The first tile speaks for all, so the tiles should share one chain index. With k = 4, d = 3
  // triggers bootstrapping and d = 4 does not; a negative d is left alone.
  const int d = first.getChainIndex() -
                first.getHeContext().getMinChainIndexForBootstrapping();
  if (d < 0 || d >= k)
    return;
  ParallelUtils::parallelFor(static_cast<long>(bits.size()),
                             [&](long i) { bits[i]->bootstrap(); });
}

void NumbersExtractor::bootstrap(CTile& tile, int k)
{
  const int d =
      tile.getChainIndex() - tile.getHeContext().getMinChainIndexForBootstrapping();
  if (d >= 0 && d < k)
    tile.bootstrap();
}

} // namespace kestrova
