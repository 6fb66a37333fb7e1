#ifndef KESTROVA_DB_SQLUTILS_H_
#define KESTROVA_DB_SQLUTILS_H_

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kestrova {

class CTile;
class HeContext;

/// The comparison of a query condition.
enum ComparisonType
{
  IS_EQUAL = 0,
  IS_GREATER = 1,
  IS_SMALLER = 2,
  IS_GREATER_EQUAL = 3,
  IS_SMALLER_EQUAL = 4
};

/// Comparison circuits over bit-sliced integers. An operand is a bit vector:
/// tile i holds bit i (0 or 1) of a value in every slot, index 0 the least
/// significant bit; read as signed, the last bit is the sign bit of an n-bit
/// two's-complement number. Every circuit works slot by slot and returns one
/// tile holding 1 where the condition holds and 0 elsewhere (close to them
/// under an approximate scheme).
///
/// The first operand x is always in plain coding. The second operand y is in
/// plain coding (tile i holds bit b_i) or in complement coding (tile i holds
/// 1 - b_i). Equality is offered in both codings, order comparisons in
/// complement coding only. Multiplicative depth of equality: ceil(log2 n) + 1
/// in both codings.
///
/// The operands of every circuit must have the same, non-zero number of
/// bits, else std::invalid_argument "SQLUtils: the operands must have the
/// same, non-zero number of bits (<n> and <m> given)"; createSuffixEquals
/// alone also takes two empty operands (and returns an empty list). Bit
/// ranges must lie within the operands (std::invalid_argument), and every
/// operand tile belongs to this object's context (else the
/// std::invalid_argument of HeContext::validateSameContext). Operands are
/// never changed.
///
/// Keeps no state beyond the context (which must outlive it): one object may
/// serve several threads at once.
class SQLUtils
{
public:
  /// Products of bit differences by (from, to) range, for one call of
  /// createSuffixEquals.
  using SuffixMemo = std::map<std::pair<int, int>, std::shared_ptr<CTile>>;

  explicit SQLUtils(const HeContext& he);
  virtual ~SQLUtils();

  /// 1 - (a - b)^2: 1 for equal bits, 0 for different bits.
  CTile isEqBitsPairs(const CTile& a, const CTile& b) const;

  /// The product of isEqBitsPairs(x_i, y_i) over i = from..to, as a balanced
  /// product tree (plain coding).
  CTile isEqBits(const std::vector<CTile>& x,
                 const std::vector<CTile>& y,
                 int from,
                 int to) const;

  /// x == y with y in plain coding.
  CTile isEqualNoOptimization(const std::vector<CTile>& x,
                              const std::vector<CTile>& y) const;

  /// a - b: +-1 for equal bits and 0 for different bits when b is a bit in
  /// complement coding.
  std::shared_ptr<CTile> isEqBitsPairsInverse(const CTile& a,
                                              const CTile& b) const;

  /// The product of (x_i - y_i) over i = from..to, as a balanced product tree.
  std::shared_ptr<CTile> isEqBitsInverse(const std::vector<CTile>& x,
                                         const std::vector<CTile>& y,
                                         int from,
                                         int to) const;

  /// x == y with y in complement coding: the square of the product of the
  /// differences.
  CTile isEqualInverse(const std::vector<CTile>& x,
                       const std::vector<CTile>& y) const;

  /// isEqualInverse when inverse is true, else isEqualNoOptimization.
  CTile isEqual(const std::vector<CTile>& x,
                const std::vector<CTile>& y,
                bool inverse) const;

  /// The product of (x_j - y_j) over j = from..to: the upper block holds the
  /// largest power of two of bits not above to - from and ends at to, so that
  /// blocks ending at the top bit are shared through memo.
  CTile createSuffixEqualsRec(const std::vector<CTile>& x,
                              const std::vector<CTile>& y,
                              int from,
                              int to,
                              SuffixMemo& memo) const;

  /// S with S_i = the product of (x_j - y_j) over j = i..n-1, one tile per
  /// bit (y in complement coding).
  std::vector<CTile> createSuffixEquals(const std::vector<CTile>& x,
                                        const std::vector<CTile>& y) const;

  /// 1 where x <type> y holds, y in complement coding; values read as n-bit
  /// two's-complement numbers when isSigned, else as unsigned numbers.
  /// IS_EQUAL is not served here (std::invalid_argument): use isEqual.
  CTile bitwiseCompareOptimized(const std::vector<CTile>& x,
                                const std::vector<CTile>& y,
                                ComparisonType type,
                                bool isSigned) const;

  /// An approximation of 1/v for slot values in (0, 2):
  /// (1 + u)(1 + u^2)...(1 + u^(2^iterations)) with u = 1 - v.
  CTile inverse(const CTile& v, int iterations) const;

private:
  const HeContext& he;
};

} // namespace kestrova

#endif // KESTROVA_DB_SQLUTILS_H_
