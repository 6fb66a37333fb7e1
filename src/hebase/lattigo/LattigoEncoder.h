#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOENCODER_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOENCODER_H_

#include <complex>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class LattigoContext;

/// The backend encoder of LattigoContext. Real slot values only: values are
/// padded with zeros or cut to the slot count, complex values lose their
/// imaginary parts, decoding gives one real value per slot.
class LattigoEncoder : public AbstractEncoder
{
public:
  explicit LattigoEncoder(const LattigoContext& he);
  ~LattigoEncoder() override;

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

  void encodeEncrypt(AbstractCiphertext& res,
                     const std::vector<std::complex<double>>& values,
                     int chainIndex) const override;

  const HeContext& getHeContext() const override;

  using AbstractEncoder::encode;
  using AbstractEncoder::encodeEncrypt;

private:
  const LattigoContext& he;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOENCODER_H_
