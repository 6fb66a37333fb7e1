#ifndef KESTROVA_HEBASE_SEAL_SEALCKKSENCODER_H_
#define KESTROVA_HEBASE_SEAL_SEALCKKSENCODER_H_

#include <complex>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class SealCkksContext;

/// The backend encoder of SealCkksContext: encodes numbers into plaintexts at
/// a chain index with the scale of that chain index, encrypts with the public
/// key, decrypts with the secret key and decodes. The context must outlive
/// the encoder.
///
/// Encoding refuses (std::invalid_argument, before anything is written) a
/// scale below 1, at which values times the scale round away to integer
/// coefficients, and a value of larger magnitude than the chain index and
/// scale can hold (half the modulus of the chain index, less the noise an
/// encryption adds, divided by the scale, and a precision bound).
class SealCkksEncoder : public AbstractEncoder
{
public:
  explicit SealCkksEncoder(const SealCkksContext& he);
  ~SealCkksEncoder() override;

  /// An explicit scale for every chain index; -1 restores the context's
  /// choice.
  void setDefaultScale(double scale) override;

  /// The explicit scale when one is set; else the accurate scale of the chain
  /// index (accurate scaling on) or the context's default scale.
  double getDefaultScale(int chainIndex) const override;

  void restoreDefaultScale() override;

  void encode(AbstractPlaintext& res, long value, int chainIndex) const override;
  void encode(AbstractPlaintext& res,
              double value,
              int chainIndex) const override;
  void encode(AbstractPlaintext& res,
              const std::vector<double>& values,
              int chainIndex) const override;
  void encode(AbstractPlaintext& res,
              const std::vector<std::complex<double>>& values,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& src) const override;
  std::vector<std::complex<double>> decodeComplex(
      const AbstractPlaintext& src) const override;

  void encrypt(AbstractCiphertext& res,
               const AbstractPlaintext& src) const override;
  void decrypt(AbstractPlaintext& res,
               const AbstractCiphertext& src) const override;

  const HeContext& getHeContext() const override;

  using AbstractEncoder::encode;

private:
  const SealCkksContext& he;
  double defaultScale = -1;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_SEAL_SEALCKKSENCODER_H_
