#ifndef KESTROVA_HEBASE_MOCKUP_DEBUGENCODER_H_
#define KESTROVA_HEBASE_MOCKUP_DEBUGENCODER_H_

#include <complex>
#include <memory>
#include <optional>
#include <vector>

#include "hebase/impl/AbstractEncoder.h"

namespace kestrova {

class DebugContext;
class DebugCiphertext;

/// The encoder of a DebugContext: one encoder of each of its two contexts.
/// Encoding, encryption and decryption are mirrored on both sides, so that
/// both sides of a debug ciphertext start from the same values; decoding
/// answers from the first side only. Nothing is compared here: the first
/// comparison happens at the first ciphertext operation.
///
/// A plaintext argument must be a DebugPlaintext and a ciphertext argument a
/// DebugCiphertext (refused before either side is touched). Encoding,
/// encryption and decryption write both sides of their target or neither:
/// when one side refuses, the target is as it was.
class DebugEncoder : public AbstractEncoder
{
  const DebugContext& debugContext;
  std::shared_ptr<AbstractEncoder> first;
  std::shared_ptr<AbstractEncoder> second;
  /// The default scale set on both sides, none where they encode at their
  /// own: what the first side is put back to when the second refuses.
  std::optional<double> defaultScale;

  /// Puts the first side's default scale back as defaultScale says.
  void putBackFirstDefaultScale();

public:
  /// Takes a new encoder of the first context, then of the second.
  explicit DebugEncoder(const DebugContext& context);

  ~DebugEncoder() override;

  /// Both encoders place what they produce on the device too, so that the
  /// two sides of what this encoder makes stand where those of a loaded
  /// object stand (on the context's default device, which the tile encoder
  /// sets here).
  void setDefaultDevice(DeviceType type, int id) override;
  /// Sets (or restores) the default scale of both sides, or of neither: a
  /// side that refuses leaves the other as it was.
  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;

  /// The added-noise settings are those of the first encoder only.
  void setDecryptAddedNoiseEnabled(bool enabled) override;
  bool getDecryptAddedNoiseEnabled() const override;
  void setDecryptAddedNoisePrecision(int precision) override;
  int getDecryptAddedNoisePrecision() const override;

  using AbstractEncoder::encode;
  using AbstractEncoder::encodeEncrypt;

  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  /// Integers reach each side as that side's encoder takes them alone (one
  /// of modular arithmetic takes every 64-bit integer exactly, where a double
  /// would round one beyond 2^53).
  void encode(AbstractPlaintext& p, long value, int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<long>& vals,
              int chainIndex) const override;
  void encodeEncrypt(AbstractCiphertext& c,
                     const std::vector<long>& vals,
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

  /// Slot-wise first side minus second side, decrypted as real numbers
  /// (each side as DebugCiphertext::decryptSideDouble decrypts it).
  std::vector<double> diffDouble(const DebugCiphertext& c) const;

  /// Slot-wise modulus of the difference of the two sides, decrypted as
  /// complex numbers.
  std::vector<double> diffComplex(const DebugCiphertext& c) const;

  AbstractEncoder& getFirst() const { return *first; }
  AbstractEncoder& getSecond() const { return *second; }

private:
  /// Encodes vals on both sides of p, each with its own encoder, or on neither.
  template <class Values>
  void encodeBoth(AbstractPlaintext& p, const Values& vals, int chainIndex) const;

  /// A new plaintext of the first (side 0) or second (side 1) context.
  std::shared_ptr<AbstractPlaintext> newPlain(int side) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_DEBUGENCODER_H_
