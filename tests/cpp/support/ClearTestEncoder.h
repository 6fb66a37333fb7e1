#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTENCODER_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTENCODER_H_

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class ClearTestContext;

/// A cleartext encoder implementing only the seven pure operations of
/// AbstractEncoder. It encodes at the context's default scale; a chain index
/// of -1 means the top of the chain. On a context without explicit chain
/// indexes it ignores the chain index it receives (the log shows it).
class ClearTestEncoder : public AbstractEncoder
{
protected:
  const ClearTestContext& he;

  virtual double encodingScale() const;
  void encodeValues(AbstractPlaintext& p,
                    const std::vector<std::complex<double>>& vals,
                    int chainIndex) const;

public:
  explicit ClearTestEncoder(const ClearTestContext& he);
  ~ClearTestEncoder() override;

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
};

/// The extended variant: a settable scale, and outputs placed on the
/// encoder's default device.
class ClearTestEncoderExt : public ClearTestEncoder
{
  double scale;

protected:
  double encodingScale() const override;

public:
  explicit ClearTestEncoderExt(const ClearTestContext& he);

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;
  using ClearTestEncoder::encode;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;
  void encrypt(AbstractCiphertext& c,
               const AbstractPlaintext& p) const override;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTENCODER_H_
