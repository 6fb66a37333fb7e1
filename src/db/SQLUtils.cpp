/*
 * Builds equality, order and reciprocal circuits from tile additions and multiplications, since
 * encrypted bits cannot be branched on. Equality multiplies one factor per bit in a balanced tree,
 * which keeps the multiplicative depth low. Order comparison first builds the products of bit
 * differences from each position up to the top, then uses them to pick out the highest differing
 * bit. In complement coding an equal bit gives +1 or -1, so a result needs a final squaring to
 * lose its sign. Operands are checked at each entry point, and the circuits work on copies.
 */
#include "db/SQLUtils.h"

#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "math/FunctionEvaluator.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

// Refuses operands of different lengths, or empty ones unless allowEmpty,
// then a bit of another context than he.
void checkSqlOperands(const HeContext& he,
                      const std::vector<CTile>& x,
                      const std::vector<CTile>& y,
                      bool allowEmpty = false)
{
  // allowEmpty admits only two empty operands; one empty and one non-empty still differ in length.
  if (x.size() != y.size() || (x.empty() && !allowEmpty))
    throw std::invalid_argument(
        "SQLUtils: the operands must have the same, non-zero number of bits (" +
        std::to_string(x.size()) + " and " + std::to_string(y.size()) +
        " given)");
  validateOwnContext(he, x, y);
}

// Refuses a bit range that is empty or not within n bits.
void checkSqlRange(size_t n, int from, int to)
{
  // The order matters: once from is known to be non-negative and not above to, the cast of to
  // cannot wrap.
  if (from < 0 || from > to || static_cast<size_t>(to) >= n)
    throw std::invalid_argument("SQLUtils: the bit range " +
                                std::to_string(from) + ".." +
                                std::to_string(to) + " is not within " +
                                std::to_string(n) + " bits");
}

// 1 - t, in place.
void sqlOneMinus(CTile& t)
{
  t.negate();
  t.addScalar(1);
}

} // namespace

SQLUtils::SQLUtils(const HeContext& he) : he(he) {}

SQLUtils::~SQLUtils() = default;

CTile SQLUtils::isEqBitsPairs(const CTile& a, const CTile& b) const
{
  validateOwnContext(he, a, b);
  CTile res(a);
  res.sub(b);
  res.square();
  sqlOneMinus(res);
  return res;
}

CTile SQLUtils::isEqBits(const std::vector<CTile>& x,
                         const std::vector<CTile>& y,
                         int from,
                         int to) const
{
  checkSqlOperands(he, x, y);
  checkSqlRange(x.size(), from, to);
  if (from == to)
    return isEqBitsPairs(x[to], y[to]);
  if (from + 1 == to) {
    CTile res = isEqBitsPairs(x[to], y[to]);
    res.multiply(isEqBitsPairs(x[from], y[from]));
    return res;
  }
  // Halving keeps the tree balanced: 0..7 splits into 0..3 and 4..7, so eight factors need three
  // levels of products, not seven in a row.
  const int mid = from + (to - from) / 2;
  CTile res = isEqBits(x, y, from, mid);
  res.multiply(isEqBits(x, y, mid + 1, to));
  return res;
}

CTile SQLUtils::isEqualNoOptimization(const std::vector<CTile>& x,
                                      const std::vector<CTile>& y) const
{
  checkSqlOperands(he, x, y);
  return isEqBits(x, y, 0, static_cast<int>(x.size()) - 1);
}

std::shared_ptr<CTile> SQLUtils::isEqBitsPairsInverse(const CTile& a,
                                                      const CTile& b) const
{
  validateOwnContext(he, a, b);
  auto res = std::make_shared<CTile>(a);
  // With y complemented, bits 1 and 1 give 1 - 0 = 1, bits 0 and 0 give 0 - 1 = -1, and bits 1 and
  // 0 give 1 - 1 = 0.
  res->sub(b);
  return res;
}

std::shared_ptr<CTile> SQLUtils::isEqBitsInverse(const std::vector<CTile>& x,
                                                 const std::vector<CTile>& y,
                                                 int from,
                                                 int to) const
{
  checkSqlOperands(he, x, y);
  checkSqlRange(x.size(), from, to);
  if (from == to)
    return isEqBitsPairsInverse(x[to], y[to]);
  if (from + 1 == to) {
    std::shared_ptr<CTile> res = isEqBitsPairsInverse(x[to], y[to]);
    res->multiply(*isEqBitsPairsInverse(x[from], y[from]));
    return res;
  }
  const int mid = from + (to - from) / 2;
  std::shared_ptr<CTile> res = isEqBitsInverse(x, y, from, mid);
  res->multiply(*isEqBitsInverse(x, y, mid + 1, to));
  return res;
}

CTile SQLUtils::isEqualInverse(const std::vector<CTile>& x,
                               const std::vector<CTile>& y) const
{
  checkSqlOperands(he, x, y);
  std::shared_ptr<CTile> prod =
      isEqBitsInverse(x, y, 0, static_cast<int>(x.size()) - 1);
  // The product tile was made for this call alone, so it can be moved out. Squaring turns -1 into
  // 1: equal bits 1 and 0 multiply to 1 * -1 = -1.
  CTile res = std::move(*prod);
  res.square();
  return res;
}

CTile SQLUtils::isEqual(const std::vector<CTile>& x,
                        const std::vector<CTile>& y,
                        bool inverse) const
{
  // The flag must match the coding of y. If plain bits 1 and 1 were compared as inverse, their
  // difference would be 0 and they would count as different.
  return inverse ? isEqualInverse(x, y) : isEqualNoOptimization(x, y);
}

CTile SQLUtils::createSuffixEqualsRec(const std::vector<CTile>& x,
                                      const std::vector<CTile>& y,
                                      int from,
                                      int to,
                                      SuffixMemo& memo) const
{
  checkSqlOperands(he, x, y);
  checkSqlRange(x.size(), from, to);
  const auto key = std::make_pair(from, to);
  auto found = memo.find(key);
  // Returns a copy, so the caller may multiply into it without changing the stored block.
  if (found != memo.end())
    return *found->second;
  std::shared_ptr<CTile> value;
  if (from == to) {
    value = isEqBitsPairsInverse(x[from], y[from]);
  } else {
    // For 0..7, e is 4 and the blocks are 4..7 and 0..3; for 3..7, e is again 4, so 4..7 comes
    // from memo and only bit 3 is added. As e never exceeds to - from, the lower block keeps at
    // least one bit.
    const int e = static_cast<int>(
        MathUtils::roundDownToPowerOf2(static_cast<std::uint64_t>(to - from)));
    value = std::make_shared<CTile>(
        createSuffixEqualsRec(x, y, to - e + 1, to, memo));
    value->multiply(createSuffixEqualsRec(x, y, from, to - e, memo));
  }
  memo[key] = value;
  return *value;
}

std::vector<CTile> SQLUtils::createSuffixEquals(const std::vector<CTile>& x,
                                                const std::vector<CTile>& y) const
{
  checkSqlOperands(he, x, y, true);
  std::vector<CTile> res;
  if (x.empty())
    return res;
  const int last = static_cast<int>(x.size()) - 1;
  SuffixMemo memo;
  // Built from the top bit down, each suffix reusing the blocks above it.
  std::vector<CTile> reversed;
  reversed.reserve(x.size());
  for (int i = last; i >= 0; --i)
    reversed.push_back(createSuffixEqualsRec(x, y, i, last, memo));
  res.reserve(x.size());
  // The first tile built belongs to the top bit, so walking backwards puts the product that starts
  // at bit i at index i.
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it)
    res.push_back(std::move(*it));
  return res;
}

CTile SQLUtils::bitwiseCompareOptimized(const std::vector<CTile>& x,
                                        const std::vector<CTile>& y,
                                        ComparisonType type,
                                        bool isSigned) const
{
  if (type != IS_GREATER && type != IS_SMALLER && type != IS_GREATER_EQUAL &&
      type != IS_SMALLER_EQUAL)
    throw std::invalid_argument(
        "SQLUtils::bitwiseCompareOptimized - comparison type " +
        std::to_string(static_cast<int>(type)) +
        " is not an order comparison (use isEqual for IS_EQUAL)");
  checkSqlOperands(he, x, y);
  const std::vector<CTile> suffix = createSuffixEquals(x, y);
  const size_t k = suffix.size();
  const size_t top = k - 1;
  // With y_i = 1 - b_i, x_i * y_i is 1 only for x_i = 1 and b_i = 0, the greater case; (1 - x_i) *
  // (1 - y_i) marks the smaller case. The two inclusive types use the opposite terms and are
  // flipped at the end.
  const bool greaterTerms = type == IS_GREATER || type == IS_SMALLER_EQUAL;

  // The top bit: the sign bit when signed.
  CTile r(y[top]);
  // A set sign bit makes a signed value smaller, so the top bit uses the other term: x is greater
  // there when its sign is 0 and the compare value's is 1.
  if ((greaterTerms && isSigned) || (!greaterTerms && !isSigned)) {
    CTile t(x[top]);
    sqlOneMinus(t);
    sqlOneMinus(r);
    r.multiply(t);
  } else {
    r.multiply(x[top]);
  }

  // The lower bits: non-zero (+-1) only at the highest bit where x and the
  // compare value differ.
  for (size_t i = 0; i + 1 < k; ++i) {
    if (greaterTerms) {
      CTile t(y[i]);
      t.multiply(x[i]);
      t.multiply(suffix[i + 1]);
      r.add(t);
    } else {
      CTile t(y[i]);
      sqlOneMinus(t);
      CTile u(x[i]);
      sqlOneMinus(u);
      t.multiply(u);
      t.multiply(suffix[i + 1]);
      r.add(t);
    }
  }
  // At most one term is non-zero, so the square is 0 or 1. For signed 3-bit x = 2 and compare
  // value 1 under IS_GREATER, the top term is 0, bit 1 gives 1 * 1 * -1 = -1, bit 0 gives 0, and
  // the square is 1.
  r.multiply(r);
  // Equal values leave r at 0, which becomes 1 here, as both inclusive comparisons require.
  if (type == IS_GREATER_EQUAL || type == IS_SMALLER_EQUAL)
    sqlOneMinus(r);
  return r;
}

CTile SQLUtils::inverse(const CTile& v, int iterations) const
{
  validateOwnContext(he, v);
  FunctionEvaluator eval(he, VERBOSITY_NONE);
  // r starts as 2 - v, which is 1 + u, and t as u. For v = 0.5, r goes from 1.5 to 1.875 after one
  // round and 1.9921875 after two, approaching 2. With no iterations the result is just 2 - v.
  CTile r(v);
  r.negate();
  r.addScalar(2);
  CTile t(v);
  sqlOneMinus(t);
  for (int i = 0; i < iterations; ++i) {
    // t must be squared before its factor is formed, because 1 + u is already in r. Each round
    // doubles the exponent, so accuracy grows fast unless v is close to 0 or 2.
    eval.powInPlace(t, 2, false, false, 0);
    CTile factor(t);
    factor.addScalar(1);
    r.multiply(factor);
  }
  return r;
}

} // namespace kestrova
