#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTENCODER_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTENCODER_H_

#include <complex>
#include <cstdint>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class OpenFheContext;

/// The backend encoder of the OpenFHE contexts: packs slot values at a chain index (the crypto context
/// chooses the scale of the level), encrypts with the context's public key and decrypts with its secret
/// key. Holds no state; concurrent calls on different objects are safe.
class OpenFheDcrtEncoder : public AbstractEncoder
{
public:
  explicit OpenFheDcrtEncoder(const OpenFheContext& he);
  ~OpenFheDcrtEncoder() override;

  using AbstractEncoder::encode;
  using AbstractEncoder::encodeEncrypt;
  /// The chain index must lie in [0, top] (HeContext::validateChainIndex). BGV: every value a whole number,
  /// taken modulo t whatever its magnitude; a fraction, nan or an infinity is refused
  /// (OpenFheBgvContext::wholeResidue, std::invalid_argument naming the value and its slot) before the
  /// plaintext changes.
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override;
  /// BGV: values with no imaginary part, taken as the real ones above; one with an imaginary part (nan
  /// included) is refused in the same words (std::invalid_argument naming it and its slot).
  void encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const override;
  /// BGV: the integer in every slot exactly (reduced modulo t), whatever its magnitude; CKKS: as a double.
  void encode(AbstractPlaintext& p, long value, int chainIndex) const override;
  /// BGV: the integers exactly (reduced modulo t), whatever their magnitude; CKKS: as doubles.
  void encode(AbstractPlaintext& p, const std::vector<long>& vals, int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c, const std::vector<long>& vals, int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;
  const HeContext& getHeContext() const override;

private:
  /// BGV: the integers packed at the chain index.
  void encodeInts(AbstractPlaintext& p, const std::vector<int64_t>& ints, int chainIndex) const;
  void encodeValues(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const;

  const OpenFheContext& he;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTENCODER_H_
