/*
 * Checks and forwards operations on bitwise-encoded tiles, and compares bit arrays with plain tile
 * arithmetic. A forwarded call that takes tiles first has their context checked, then hands their
 * ciphertexts to the shared backend evaluator; a ciphertext that comes back is wrapped in a tile.
 * The comparison is static and uses no backend bitwise evaluator: it validates its lists once,
 * then halves them recursively down to single bits and merges the partial results on the way back.
 */
#include "math/BitwiseEvaluator.h"

#include <stdexcept>

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Aliasing.h"
#include "hebase/utils/OwnContext.h"

namespace kestrova {

BitwiseEvaluator::BitwiseEvaluator(const HeContext& he)
    : he(he), impl(he.getBitwiseEvaluator())
{
  // The initialiser list has already asked the context for its evaluator, so a context that throws
  // there never reaches this test.
  if (!he.getTraits().supportsBitwiseOperations())
    throw std::runtime_error(
        "Can't create BitwiseEvaluator with an HeContext that does not "
        "support bitwise operations. Such a context included in full "
        "kestrova version.");
  // Tested once here, because the methods below dereference impl without a check of their own.
  if (!impl)
    throw std::runtime_error("This HeContext cannot provide BitwiseEvaluator");
}

// Takes over the caller's pointer; the ciphertext itself is not copied here.
CTile BitwiseEvaluator::wrap(std::shared_ptr<AbstractCiphertext> c) const
{
  CTile res(he);
  res.internalSetImpl(std::move(c));
  return res;
}

CTile BitwiseEvaluator::getMSB(const CTile& c) const
{
  validateOwnContext(he, c);
  return wrap(impl->getMSB(c.getImpl()));
}

CTile BitwiseEvaluator::getFlippedMSB(const CTile& c) const
{
  validateOwnContext(he, c);
  return wrap(impl->getFlippedMSB(c.getImpl()));
}

CTile BitwiseEvaluator::hamming(const CTile& c, int a, int b) const
{
  validateOwnContext(he, c);
  return wrap(impl->hamming(c.getImpl(), a, b));
}

CTile BitwiseEvaluator::multiply(const CTile& a, const CTile& b, int n) const
{
  validateOwnContext(he, a, b);
  return wrap(impl->multiply(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::add(const CTile& a, const CTile& b, int n) const
{
  validateOwnContext(he, a, b);
  return wrap(impl->add(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::sub(const CTile& a, const CTile& b, int n) const
{
  validateOwnContext(he, a, b);
  return wrap(impl->sub(a.getImpl(), b.getImpl(), n));
}

// The operations on two ciphertexts and nothing else, one line each.
#define KESTROVA_BITWISE_BINARY(name)                                          \
  CTile BitwiseEvaluator::name(const CTile& a, const CTile& b) const           \
  {                                                                            \
    validateOwnContext(he, a, b);                                              \
    return wrap(impl->name(a.getImpl(), b.getImpl()));                         \
  }

// The macro uses one name for both the method defined here and the backend method it calls, so an
// operation can be listed only if both classes declare it with two operands.
KESTROVA_BITWISE_BINARY(isEqual)
KESTROVA_BITWISE_BINARY(multiplyBit)
KESTROVA_BITWISE_BINARY(bitwiseXor)
KESTROVA_BITWISE_BINARY(bitwiseXnor)
KESTROVA_BITWISE_BINARY(bitwiseOr)
KESTROVA_BITWISE_BINARY(max)
KESTROVA_BITWISE_BINARY(min)
KESTROVA_BITWISE_BINARY(isGreater)
KESTROVA_BITWISE_BINARY(isLess)
KESTROVA_BITWISE_BINARY(isGreaterEqual)
KESTROVA_BITWISE_BINARY(isLessEqual)

#undef KESTROVA_BITWISE_BINARY

void BitwiseEvaluator::setIsSigned(const CTile& c, bool isSigned) const
{
  // No tile is returned: the setting goes to the backend together with c's own ciphertext.
  validateOwnContext(he, c);
  impl->setIsSigned(c.getImpl(), isSigned);
}

bool BitwiseEvaluator::getIsSigned(const CTile& c) const
{
  validateOwnContext(he, c);
  return impl->getIsSigned(c.getImpl());
}

void BitwiseEvaluator::setNumBits(const CTile& c, int numBits) const
{
  validateOwnContext(he, c);
  impl->setNumBits(c.getImpl(), numBits);
}

int BitwiseEvaluator::getNumBits(const CTile& c) const
{
  validateOwnContext(he, c);
  return impl->getNumBits(c.getImpl());
}

int BitwiseEvaluator::getDefaultNumBits() const
{
  return impl->getDefaultNumBits();
}

double BitwiseEvaluator::getScale(const CTile& c) const
{
  validateOwnContext(he, c);
  return impl->getScale(c.getImpl());
}

void BitwiseEvaluator::debugPrintWithBinary(const CTile& c,
                                            const std::string& title,
                                            Verbosity verbosity,
                                            std::ostream& out) const
{
  validateOwnContext(he, c);
  impl->debugPrintWithBinary(c.getImpl(), title, verbosity, out);
}

std::vector<CTile> BitwiseEvaluator::split(const CTile& c) const
{
  validateOwnContext(he, c);
  std::vector<CTile> res;
  // The list returned by the backend is a temporary that lives as long as the loop, so its
  // pointers can be moved into the new tiles.
  for (std::shared_ptr<AbstractCiphertext>& bit : impl->split(c.getImpl()))
    res.push_back(wrap(std::move(bit)));
  return res;
}

CTile BitwiseEvaluator::combine(const std::vector<CTile>& bits,
                                int a,
                                int b,
                                int c) const
{
  validateOwnContext(he, bits);
  std::vector<std::shared_ptr<AbstractCiphertext>> impls;
  impls.reserve(bits.size());
  // The list holds shared pointers to the ciphertexts, in the order of bits; that order is the
  // backend's only clue to which bit is which.
  for (const CTile& bit : bits)
    impls.push_back(bit.getImplPtr());
  return wrap(impl->combine(impls, a, b, c));
}

// ----- Comparison of bit arrays -----

void BitwiseEvaluator::compareBitArrays(
    const std::vector<std::shared_ptr<CTile>>& a,
    const std::vector<std::shared_ptr<CTile>>& b,
    CTile& isEqualOut,
    CTile& isLessOut)
{
  // Two results are written one after the other, so with a single tile the second would overwrite
  // the first. An output may still be one of the input bits, since the inputs are read before the
  // outputs are written.
  refuseAliasing(isSameObject(isEqualOut, isLessOut),
                 "compareBitArrays: isEqualOut and isLessOut must be different tiles");
  if (a.size() != b.size())
    throw std::runtime_error(
        "Bit arrays need to be of the same size in this comparison");
  // Halving an empty range gives empty ranges again and would never reach the single-bit case that
  // ends the recursion.
  if (a.empty())
    throw std::invalid_argument("Bit arrays must not be empty");
  // Must come before the context check, which dereferences a[0].
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i] || !b[i])
      throw std::invalid_argument("Bit arrays must not hold null tiles");
  // The bits of both arrays and the outputs are of one context.
  validateOwnContext(a[0]->getHeContext(), a, b, isEqualOut, isLessOut);
  const int n = static_cast<int>(a.size());
  compareSubArrays(BitSubArray{a, 0, n}, BitSubArray{b, 0, n}, isEqualOut,
                   isLessOut);
}

// Computes eq and lt for two ranges of equal, nonzero size. Both outputs are assigned last, from
// local tiles, so the recursion never reads a half-written result.
void BitwiseEvaluator::compareSubArrays(const BitSubArray& a,
                                        const BitSubArray& b,
                                        CTile& eq,
                                        CTile& lt)
{
  if (a.size() != b.size())
    throw std::runtime_error("SubArrays must be of the same size");
  if (a.size() == 1) {
    if (a.end < 1 || b.end < 1)
      throw std::runtime_error("Out of range L7");
    const CTile& p = *a.bits[a.start];
    const CTile& q = *b.bits[b.start];
    // eq = 1 - p - q + 2pq (the bits are equal), lt = (1 - p)q.
    CTile e = p;
    // One product serves both outputs: e is pq here, and l = q - pq equals (1 - p)q. For p = 0, q
    // = 1 this gives pq = 0, lt = 1 and eq = 0 - 0 - 1 + 1 = 0; for p = q = 1 it gives pq = 1, lt
    // = 0 and eq = 2 - 1 - 1 + 1 = 1.
    e.multiply(q);
    CTile l = q;
    l.sub(e);
    const CTile pq = e;
    e.add(pq);
    e.sub(p);
    e.sub(q);
    e.addScalar(1);
    eq = std::move(e);
    lt = std::move(l);
    return;
  }
  // The high part holds the more significant bits (the longer part for an
  // odd size).
  const int half = a.size() / 2;
  // For 5 bits half is 2, so the low part is bits 0 and 1 and the high part bits 2 to 4. Each
  // sub-array copies the list of pointers, while the tiles stay shared.
  const BitSubArray aHigh{a.bits, a.start + half, a.end};
  const BitSubArray bHigh{b.bits, b.start + half, b.end};
  const BitSubArray aLow{a.bits, a.start, a.start + half};
  const BitSubArray bLow{b.bits, b.start, b.start + half};
  const HeContext& he = a.bits[a.start]->getHeContext();
  CTile eqH(he), ltH(he), eqL(he), ltL(he);
  compareSubArrays(aHigh, bHigh, eqH, ltH);
  compareSubArrays(aLow, bLow, eqL, ltL);
  CTile e = eqH;
  e.multiply(eqL);
  // a is less when its high part is less, or when the high parts are equal and its low part is
  // less. The two cases exclude each other, so the sum stays 0 or 1. For a = 1 and b = 2 on two
  // bits: eqH = 0, ltH = 1, ltL = 0, hence lt = 0 * 0 + 1 = 1.
  CTile l = eqH;
  l.multiply(ltL);
  l.add(ltH);
  eq = std::move(e);
  lt = std::move(l);
}

} // namespace kestrova
