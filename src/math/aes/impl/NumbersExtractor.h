#ifndef KESTROVA_MATH_AES_IMPL_NUMBERSEXTRACTOR_H_
#define KESTROVA_MATH_AES_IMPL_NUMBERSEXTRACTOR_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "hebase/CTile.h"

namespace kestrova {

class NumberConfig;

/// Turns encrypted bits (tiles whose slots hold values close to 0 or 1) into
/// encrypted numbers according to a NumberConfig: integers and fixed-point
/// numbers as weighted sums of their bits, IEEE floats as
/// (-1)^sign * 1.f * 2^(E - bias). Bit vectors are ordered from the least
/// significant bit; a float's are fraction, exponent, sign. The formulas are
/// exact for bits exactly 0 or 1; inputs with too few chain-index levels
/// above the minimum for bootstrapping are bootstrapped first (the caller's
/// tiles change). Float32 numbers whose magnitude is outside [2^-31, 2^33)
/// (and zero, subnormals, infinities, NaN) extract as 0. Static operations
/// only.
class NumbersExtractor
{
public:
  NumbersExtractor() = delete;

  using Bits = std::vector<std::shared_ptr<CTile>>;

  /// One number tile per number position: bits.size() / width entries;
  /// entry v is built from bits v*w .. v*w + w - 1. Runs the numbers in
  /// parallel; a failure of any of them reaches the caller.
  static Bits extract(const Bits& bits, const NumberConfig& config);

  static std::shared_ptr<CTile> extractSingleVal(const Bits& bits,
                                                 const NumberConfig& config);
  /// The single bit tile itself (shared).
  static std::shared_ptr<CTile> extractBit(const Bits& bits);
  static std::shared_ptr<CTile> extractInteger(const Bits& bits, bool isSigned);
  static std::shared_ptr<CTile> extractFixedPoint(const Bits& bits,
                                                  bool isSigned,
                                                  size_t fracBits);
  /// Sum of c_i * 2^(i - fracBits), c_i the bit or (complement) 1 - bit plus
  /// 1 at i = 0; with squareBits every term but the first is multiplied by
  /// c_i once more. Null for an empty vector.
  static std::shared_ptr<CTile> extractWeightedBits(const Bits& bits,
                                                    bool complement,
                                                    size_t fracBits,
                                                    bool squareBits);
  static std::shared_ptr<CTile> extractFloat(const Bits& bits);
  /// 1 + sum b_i 2^(i - nf) for nf = 10 or 23 bits.
  static std::shared_ptr<CTile> extractFloatFrac(const Bits& bits);
  /// 2^(E - 127) for E in [96, 159], else 0.
  static CTile extractFloat32Exp(const Bits& bits);
  /// 2^(E - 15) for E in [1, 31], 0 for E = 0.
  static CTile extractFloat16Exp(const Bits& bits);
  /// A new tile 1 + (a - 1) * bit, that is a^bit.
  static std::shared_ptr<CTile> bitPower(int a, const CTile& bit);
  /// (-1)^bit.
  static std::shared_ptr<CTile> getSign(const CTile& bit);
  /// Entry i: 2^(2^i)^bit_i (at most 5 bits).
  static Bits getPoweredBits(const Bits& bits);
  /// A new tile 1 - bit.
  static std::shared_ptr<CTile> oneMinus(const CTile& bit);
  /// Bootstraps every tile when the first one is 0 <= d < k levels above the
  /// minimum chain index for bootstrapping.
  static void bootstrap(const Bits& bits, int k);
  static void bootstrap(CTile& tile, int k);
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_IMPL_NUMBERSEXTRACTOR_H_
