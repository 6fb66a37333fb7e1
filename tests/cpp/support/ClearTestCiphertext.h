/*
 * Declares a ciphertext that keeps its slots in the clear, in a basic and an extended variant. The
 * basic one overrides a limited set of operations so that the interface's defaults get exercised,
 * and the extended one replaces some of those defaults. Both share the same state: encoded slots,
 * the scale they carry, a chain index and an empty flag. An object starts empty and must be filled
 * by encryption or load before arithmetic is done on it.
 */
#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTCIPHERTEXT_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTCIPHERTEXT_H_

#include <complex>
#include <vector>

#include "hebase/impl/AbstractCiphertext.h"

namespace kestrova {

class ClearTestContext;
class ClearTestPlaintext;

/// A cleartext ciphertext implementing only the pure operations of
/// AbstractCiphertext. It holds the encoded values (value times scale).
class ClearTestCiphertext : public AbstractCiphertext
{
public:
  // Values times scale, one entry per slot after encryption. Whoever writes it directly must keep
  // scale in step, or values() returns different numbers.
  std::vector<std::complex<double>> encoded;
  double scale = 1.0;
  // Stays at -1 in a new object until encryption or load supplies an index.
  int chainIndex = -1;
  // Cleared by encryption and set from the stream by load. Arithmetic on an empty ciphertext
  // throws.
  bool empty = true;
  /// Set by a multiplication with an all-zero plaintext; reported only by
  /// the extended variant.
  bool transparent = false;

  explicit ClearTestCiphertext(const ClearTestContext& he);
  ClearTestCiphertext(const ClearTestCiphertext& src) = default;
  ~ClearTestCiphertext() override;

  const ClearTestContext& ctx() const;

  /// The represented values (encoded / scale).
  std::vector<std::complex<double>> values() const;
  /// Sets the represented values at the current scale.
  void setValues(const std::vector<std::complex<double>>& vals);

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;
  void square() override;
  void squareRaw() override;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  int slotCount() const override;
  bool isEmpty() const override;

  using AbstractCiphertext::setChainIndex;

private:
  // Throws with the operation's name in the message if the ciphertext is empty.
  void requireFilled(const char* op) const;
  void matchCipher(const ClearTestCiphertext& other, const char* op);
  void matchPlain(const ClearTestPlaintext& other, const char* op);
  // Lowers the chain index by one when the options ask for it; throws if it is already 0 or below.
  void consumeLevel(const char* op);
  // Common path of the ciphertext-ciphertext operations; op is used both in error messages and,
  // after "ct.", in the log.
  void binary(const AbstractCiphertext& other,
              const char* op,
              int kind,
              bool consume);
  void plainBinary(const AbstractPlaintext& other,
                   const char* op,
                   int kind,
                   bool consume);
};

/// The extended variant: also reports transparency, keeps a device and
/// multiplies by 64-bit integers natively.
class ClearTestCiphertextExt : public ClearTestCiphertext
{
public:
  // Set by toDevice and carried along when the object is cloned.
  Device device;

  explicit ClearTestCiphertextExt(const ClearTestContext& he);
  ClearTestCiphertextExt(const ClearTestCiphertextExt& src) = default;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  bool isTransparent() const override;
  void toDevice(DeviceType type, int id) override;
  Device getCurrentDevice() const override;
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(long value) override;
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTCIPHERTEXT_H_
