#ifndef KESTROVA_RLWE_CKKSENCODER_H
#define KESTROVA_RLWE_CKKSENCODER_H

#include "rlwe/Context.h"
#include "rlwe/Plaintext.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace kestrova::rlwe {

/// Encodes N/2 complex slots into a plaintext polynomial and back. Slot j is the value of the polynomial
/// at zeta^(5^j mod 2N), zeta = exp(i pi / N). Read-only after construction: usable from many threads.
class CKKSEncoder
{
public:
  explicit CKKSEncoder(const Context& context);

  std::size_t slot_count() const { return slots_; }

  /// True when encoding at the scale fits a modulus of that many bits: a finite positive scale of fewer
  /// bits than the modulus (the rule behind "scale out of bounds").
  static bool scale_fits(double scale, int modulusBitCount);

  /// Encodes the values into the first slots (the rest are 0) at the level of parmsId and the scale.
  /// Errors (std::invalid_argument): "parms_id is not valid for encryption parameters",
  /// "values_size is too large", "scale out of bounds", "encoded values are too large".
  void encode(const std::vector<std::complex<double>>& values, const parms_id_type& parmsId, double scale,
              Plaintext& destination) const;
  void encode(const std::vector<double>& values, const parms_id_type& parmsId, double scale,
              Plaintext& destination) const;
  /// The value in every slot; "encoded value is too large" when it does not fit.
  void encode(std::complex<double> value, const parms_id_type& parmsId, double scale, Plaintext& destination) const;
  void encode(double value, const parms_id_type& parmsId, double scale, Plaintext& destination) const;
  /// The integer in every slot, at scale 1.
  void encode(std::int64_t value, const parms_id_type& parmsId, Plaintext& destination) const;

  /// Decodes all slots, dividing by the plaintext's scale. std::invalid_argument
  /// "plain is not valid for encryption parameters" or "plain is not in NTT form".
  void decode(const Plaintext& plain, std::vector<std::complex<double>>& destination) const;
  void decode(const Plaintext& plain, std::vector<double>& destination) const;

  /// The integer coefficients of an NTT-form plaintext, centred, as doubles (not divided by the scale).
  std::vector<double> decode_coefficients(const Plaintext& plain) const;
  /// All slots of the polynomial of those coefficients, divided by scale.
  void decode_from_coefficients(const std::vector<double>& coeffs, double scale,
                                std::vector<std::complex<double>>& destination) const;

private:
  std::shared_ptr<const ContextData> levelFor(const parms_id_type& parmsId, double scale) const;
  void encodeInternal(const std::complex<double>* values, std::size_t count, const parms_id_type& parmsId,
                      double scale, Plaintext& destination) const;
  void writeCoefficients(const std::vector<double>& coeffs, const ContextData& cd, double scale,
                         Plaintext& destination, const char* tooLarge = "encoded values are too large") const;
  void fft(std::vector<std::complex<double>>& a, bool inverse) const;

  Context context_;
  std::size_t n_;
  std::size_t slots_;
  int logSlots_;
  std::vector<std::uint32_t> slotIndex_;          // slot j -> DFT index t_j
  std::vector<std::uint32_t> bitrev_;             // bit reversal of slot indices
  std::vector<std::complex<double>> stageRoots_;  // per FFT stage (len = 2, 4, ..): exp(2 pi i j / len), j < len/2
  std::vector<std::complex<double>> zetaPowers_;  // zeta^k, k < slots
};

} // namespace kestrova::rlwe

#endif
