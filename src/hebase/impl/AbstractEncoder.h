#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTENCODER_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTENCODER_H_

#include <complex>
#include <string>
#include <vector>

#include "hebase/Device.h"

namespace kestrova {

class HeContext;
class AbstractPlaintext;
class AbstractCiphertext;
class AbstractMessage;

/// Backend-independent interface that turns numbers into backend plaintexts
/// and ciphertexts and back. Only seven operations are pure (encoding and
/// decoding of double and complex vectors, encryption, decryption and access
/// to the context); every other operation has a default here that reduces it
/// to those seven, so a backend may override any of them with a native
/// version.
///
/// A long is a signed 64-bit integer. Chain indexes are passed through to the
/// backend unchanged; no scale is passed (the backend encodes at its own
/// default scale). The context must outlive the encoder.
///
/// The defaults are const and use only objects created for the call;
/// setDefaultDevice writes without synchronisation.
class AbstractEncoder
{
protected:
  Device defaultDevice;

public:
  /// Compares the first expected.size() values of actual with expected and
  /// returns the largest absolute difference. A slot fails when its
  /// difference (relative to |actual| in relative mode) is not within eps; a
  /// NaN difference fails. On failure a report is written to standard output
  /// and std::runtime_error "Assert Equals Failed" is thrown.
  virtual double assertEqualsHelper(
      const std::string& title,
      const std::vector<std::complex<double>>& actual,
      const std::vector<std::complex<double>>& expected,
      double eps,
      bool relative) const;

  AbstractEncoder();

  virtual ~AbstractEncoder();

  /// The device on which the encoder places the objects it produces.
  virtual void setDefaultDevice(DeviceType type, int id);

  /// The defaults of the four scale operations throw.
  virtual void setDefaultScale(double scale);
  virtual double getDefaultScale(int chainIndex) const;
  virtual void restoreDefaultScale();

  /// Enabling throws in the default; disabling does nothing.
  virtual void setDecryptAddedNoiseEnabled(bool enabled);
  virtual bool getDecryptAddedNoiseEnabled() const;
  virtual void setDecryptAddedNoisePrecision(int precision);
  virtual int getDecryptAddedNoisePrecision() const;

  /// Scalars fill every slot.
  virtual void encode(AbstractPlaintext& p, long value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p, int value, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      double value,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::complex<double>& value,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<int>& vals,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<long>& vals,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<double>& vals,
                      int chainIndex) const = 0;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<std::complex<double>>& vals,
                      int chainIndex) const = 0;
  /// The message must be a VectorMessage (std::bad_cast otherwise).
  virtual void encode(AbstractPlaintext& p,
                      const AbstractMessage& message,
                      int chainIndex) const;

  /// Decoded values rounded to the nearest integer (halves away from zero).
  /// A value that is not finite or does not fit the result type is an error
  /// (std::out_of_range), never a silently wrapped number.
  virtual std::vector<int> decodeInt(const AbstractPlaintext& p) const;
  virtual std::vector<long> decodeLong(const AbstractPlaintext& p) const;
  virtual std::vector<double> decodeDouble(
      const AbstractPlaintext& p) const = 0;
  virtual std::vector<std::complex<double>> decodeComplex(
      const AbstractPlaintext& p) const = 0;

  virtual void encrypt(AbstractCiphertext& c,
                       const AbstractPlaintext& p) const = 0;
  virtual void decrypt(AbstractPlaintext& p,
                       const AbstractCiphertext& c) const = 0;

  virtual void encodeEncrypt(AbstractCiphertext& c,
                             long value,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             int value,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             double value,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::complex<double>& value,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<int>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<long>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<double>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<std::complex<double>>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const AbstractMessage& message,
                             int chainIndex) const;

  virtual std::vector<int> decryptDecodeInt(const AbstractCiphertext& c) const;
  virtual std::vector<long> decryptDecodeLong(
      const AbstractCiphertext& c) const;
  virtual std::vector<double> decryptDecodeDouble(
      const AbstractCiphertext& c) const;
  virtual std::vector<std::complex<double>> decryptDecodeComplex(
      const AbstractCiphertext& c) const;

  /// Decrypts c and compares its first slots with the expected values (see
  /// assertEqualsHelper).
  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<int>& expected,
                              double eps,
                              bool relative) const;
  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<long>& expected,
                              double eps,
                              bool relative) const;
  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<double>& expected,
                              double eps,
                              bool relative) const;
  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<std::complex<double>>& expected,
                              double eps,
                              bool relative) const;

  virtual const HeContext& getHeContext() const = 0;

  Device getDefaultDevice() const { return defaultDevice; }

  /// Rounds decoded values to int (halves away from zero); used by the
  /// integer decoders. Throws std::out_of_range for a value that is not
  /// finite or outside the int range.
  static std::vector<int> roundToInt(const std::vector<double>& vals);

  /// Rounds decoded values to long; throws std::out_of_range for a value that
  /// is not finite or outside the 64-bit range.
  static std::vector<long> roundToLong(const std::vector<double>& vals);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTENCODER_H_
