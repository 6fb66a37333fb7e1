#ifndef KESTROVA_HEBASE_MOCKUP_CIRCUITENCODER_H_
#define KESTROVA_HEBASE_MOCKUP_CIRCUITENCODER_H_

#include <complex>
#include <cstdint>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class CircuitContext;
class CircuitPlaintext;
class ComplexTensor;
class DoubleTensor;
class TTShape;

/// The encoder of the circuit-recording context. It moves values between
/// vectors, plaintexts and ciphertexts without computing, and records what
/// the circuit needs to replay the computation: encrypting records a READ
/// node carrying the values; encoding records nothing (the plaintext enters
/// the circuit as a SET node when an operation first uses it);
/// encodeWithMTile stores the whole tensor in the tensor repository and
/// records an EXTRACT_MTILE and an ENCODE node for one tile.
class CircuitEncoder : public AbstractEncoder
{
public:
  explicit CircuitEncoder(const CircuitContext& context);
  ~CircuitEncoder() override;

  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex = -1) const override;
  /// Sets the default scale to 1.0.
  void restoreDefaultScale() override;

  using AbstractEncoder::encode;
  /// The values padded with zeros to the slot count, the chain index as
  /// given, the encoder's default device and a new id. More values than
  /// slots fail an assertion.
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex) const override;

  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<std::complex<double>> decodeComplex(
      const AbstractPlaintext& p) const override;

  /// c takes p's values, chain index and device and a new id, and is
  /// recorded as an input.
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  /// p takes c's values, chain index and device; nothing is recorded.
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;

  using AbstractEncoder::encodeEncrypt;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<double>& vals,
                     int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex) const override;
  std::vector<double> decryptDecodeDouble(
      const AbstractCiphertext& c) const override;
  std::vector<std::complex<double>> decryptDecodeComplex(
      const AbstractCiphertext& c) const override;

  const HeContext& getHeContext() const override;

  /// Records tile tileIndex of the repository tensor valsId as the plaintext
  /// p: the tensor is stored once under its id, and an EXTRACT_MTILE node
  /// and an ENCODE node (p's new id) are recorded. p holds zeros.
  void encodeWithMTile(AbstractPlaintext& p,
                       int valsId,
                       const DoubleTensor& tensor,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const;
  void encodeWithMTile(AbstractPlaintext& p,
                       int valsId,
                       const ComplexTensor& tensor,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const;

  /// Records p as the message-tile plaintext src encoded again at
  /// chainIndex: p takes a new id, src's device and a new ENCODE node that
  /// reads src's EXTRACT_MTILE node. src must be encoded from a message tile.
  void reencodeMTile(AbstractPlaintext& p,
                     const CircuitPlaintext& src,
                     int chainIndex) const;

private:
  void encodeValues(AbstractPlaintext& p,
                    std::vector<std::complex<double>>&& vals,
                    int chainIndex) const;
  /// encodeWithMTile for a real or complex tensor.
  template <class T>
  void encodeTensorTile(AbstractPlaintext& p,
                        int valsId,
                        const T& tensor,
                        const TTShape& shape,
                        int tileIndex,
                        int chainIndex) const;
  /// Steps of encodeWithMTile after the tensor is stored.
  void recordMTile(AbstractPlaintext& p,
                   int valsId,
                   int tileIndex,
                   int chainIndex) const;
  /// p becomes a message-tile plaintext at chainIndex on device: zeros, a
  /// new id and the ENCODE node reading the EXTRACT_MTILE node extractId.
  void recordEncode(CircuitPlaintext& p,
                    uint64_t extractId,
                    int chainIndex,
                    const Device& device) const;

  const CircuitContext& circuitContext;
  double defaultScale = 1.0;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_CIRCUITENCODER_H_
