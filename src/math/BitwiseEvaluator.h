#ifndef KESTROVA_MATH_BITWISEEVALUATOR_H_
#define KESTROVA_MATH_BITWISEEVALUATOR_H_

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Verbosity.h"

namespace kestrova {

class HeContext;
class CTile;
class AbstractBitwiseEvaluator;
class AbstractCiphertext;

/// The front end of integer arithmetic, logic and comparisons on ciphertext
/// tiles in bitwise encoding. Every operation except compareBitArrays
/// forwards to the backend bitwise evaluator the context supplies: it passes
/// the operands' backend ciphertexts (and the integer arguments unchanged)
/// and wraps the ciphertext that comes back into a new CTile of the context.
/// An operand of another context (a tile, or a bit of a list) is refused
/// with the std::invalid_argument of HeContext::validateSameContext before the
/// backend sees it.
///
/// Holds the context by reference (it must outlive the evaluator) and the
/// backend evaluator by shared pointer, so copies share the backend. No
/// state of its own; thread safety is the backend's.
class BitwiseEvaluator
{
public:
  /// Takes the backend evaluator from he.getBitwiseEvaluator() (which throws
  /// "This HeContext cannot provide BitwiseEvaluator" on contexts without
  /// one); a context whose traits deny bitwise operations is then refused
  /// with std::runtime_error.
  explicit BitwiseEvaluator(const HeContext& he);

  CTile getMSB(const CTile& c) const;
  CTile getFlippedMSB(const CTile& c) const;
  CTile hamming(const CTile& c, int a, int b) const;
  CTile isEqual(const CTile& a, const CTile& b) const;
  CTile multiply(const CTile& a, const CTile& b, int n) const;
  CTile add(const CTile& a, const CTile& b, int n) const;
  CTile sub(const CTile& a, const CTile& b, int n) const;
  CTile multiplyBit(const CTile& a, const CTile& b) const;
  CTile bitwiseXor(const CTile& a, const CTile& b) const;
  CTile bitwiseXnor(const CTile& a, const CTile& b) const;
  CTile bitwiseOr(const CTile& a, const CTile& b) const;
  CTile max(const CTile& a, const CTile& b) const;
  CTile min(const CTile& a, const CTile& b) const;
  CTile isGreater(const CTile& a, const CTile& b) const;
  CTile isLess(const CTile& a, const CTile& b) const;
  CTile isGreaterEqual(const CTile& a, const CTile& b) const;
  CTile isLessEqual(const CTile& a, const CTile& b) const;

  void setIsSigned(const CTile& c, bool isSigned) const;
  bool getIsSigned(const CTile& c) const;
  void setNumBits(const CTile& c, int numBits) const;
  int getNumBits(const CTile& c) const;
  int getDefaultNumBits() const;
  double getScale(const CTile& c) const;
  void debugPrintWithBinary(const CTile& c,
                            const std::string& title = "",
                            Verbosity verbosity = VERBOSITY_REGULAR,
                            std::ostream& out = std::cout) const;

  /// One tile per bit, in the backend's order.
  std::vector<CTile> split(const CTile& c) const;
  /// The bits' ciphertexts in list order, combined by the backend.
  CTile combine(const std::vector<CTile>& bits, int a, int b, int c) const;

  /// Compares two bit arrays (one tile per bit, least significant first;
  /// every slot 0 or 1) slot by slot as unsigned integers: isEqualOut gets 1
  /// where they are equal, isLessOut 1 where a is less than b, 0 elsewhere.
  /// A divide-and-conquer circuit of ordinary tile arithmetic: for n bits,
  /// 3n - 2 ciphertext products and depth 1 + ceil(log2 n). Lists of
  /// different lengths ("Bit arrays need to be of the same size in this
  /// comparison", std::runtime_error) and empty lists ("Bit arrays must not
  /// be empty", std::invalid_argument) are refused before any arithmetic.
  static void compareBitArrays(const std::vector<std::shared_ptr<CTile>>& a,
                               const std::vector<std::shared_ptr<CTile>>& b,
                               CTile& isEqualOut,
                               CTile& isLessOut);

private:
  /// A view of bits [start, end) of a bit array.
  struct BitSubArray
  {
    std::vector<std::shared_ptr<CTile>> bits;
    int start;
    int end;
    int size() const { return end - start; }
  };

  static void compareSubArrays(const BitSubArray& a,
                               const BitSubArray& b,
                               CTile& eq,
                               CTile& lt);

  /// A new tile of the context holding c.
  CTile wrap(std::shared_ptr<AbstractCiphertext> c) const;

  const HeContext& he;
  std::shared_ptr<AbstractBitwiseEvaluator> impl;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BITWISEEVALUATOR_H_
