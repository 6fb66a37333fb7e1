#ifndef KESTROVA_HEBASE_MOCKUP_EMPTYENCODER_H_
#define KESTROVA_HEBASE_MOCKUP_EMPTYENCODER_H_

#include <complex>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class EmptyContext;

/// The encoder of an EmptyContext. It never looks at values: encoding,
/// encryption and decryption count themselves and move the chain index and
/// device of their target; decoding counts "decodeDouble" and returns
/// slotCount() zeros. Its default scale lives only in this object.
class EmptyEncoder : public AbstractEncoder
{
  const EmptyContext& emptyContext;
  double defaultScale = 1.0;

public:
  explicit EmptyEncoder(const EmptyContext& context);
  ~EmptyEncoder() override;

  void setDefaultScale(double scale) override;
  /// The stored scale, whatever the chain index.
  double getDefaultScale(int chainIndex) const override;
  /// Sets the stored scale back to 1.0.
  void restoreDefaultScale() override;

  using AbstractEncoder::encode;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
      const AbstractPlaintext& p) const override;

  void encrypt(AbstractCiphertext& c,
               const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p,
               const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

private:
  void encodeImpl(AbstractPlaintext& p, int chainIndex) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_EMPTYENCODER_H_
