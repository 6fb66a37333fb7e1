#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPENCODER_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPENCODER_H_

#include <complex>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class MockupContext;

/// The encoder of the mockup backend. Encoding stores the numbers as clear
/// complex long-double slot values, padded with zeros to the slot count;
/// encryption and decryption copy values, chain index and scale between
/// plaintext and ciphertext; decoding returns the values. Every step is
/// counted and feeds the context's record of values seen.
class MockupEncoder : public AbstractEncoder
{
public:
  explicit MockupEncoder(const MockupContext& context);
  ~MockupEncoder() override;

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex = -1) const override;
  /// Sets the default scale to 1.0.
  void restoreDefaultScale() override;

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  /// The real parts; counts "decodeDouble".
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  /// The values; counts "decodeDouble".
  std::vector<std::complex<double>> decodeComplex(
      const AbstractPlaintext& p) const override;

  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

  /// True when every value lies within 1e-10 of zero.
  static bool isAllZeros(const std::vector<std::complex<long double>>& values);

  /// Rotates the values cyclically: slot i receives what slot (i + n) mod
  /// size held, for any n (nothing happens to an empty vector).
  static void rotateSlots(std::vector<std::complex<long double>>& values,
                          int n);

private:
  void encodeValues(AbstractPlaintext& p,
                    std::vector<std::complex<long double>>&& vals,
                    int chainIndex) const;

  const MockupContext& mockupContext;
  double defaultScale;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPENCODER_H_
