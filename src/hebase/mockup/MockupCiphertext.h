#ifndef KESTROVA_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H_

#include <complex>
#include <memory>
#include <vector>

#include "hebase/mockup/TrackingCiphertext.h"

namespace kestrova {

class MockupContext;
class MockupPlaintext;

/// The ciphertext of the mockup backend: one clear complex long-double value
/// per slot, on which every HE operation is carried out exactly. It keeps the
/// bookkeeping of a real CKKS ciphertext: a chain index that falls by one at
/// every rescale above chain index 0 (where, as on the CKKS backends, no
/// product not yet rescaled is held and a rescale is ignored; a product of two
/// ciphertexts is refused there), a scale that travels with the values (and
/// is never applied to them), a device, operation counts and the context's
/// record of values seen. With the internal flag "mockupOverflowWarning" on, value-changing
/// operations warn on standard output about values outside the range that
/// the configuration's integer precision allows.
///
/// One object is used by one thread at a time; different ciphertexts of one
/// context may be used on many threads at once.
class MockupCiphertext : public TrackingCiphertext
{
public:
  explicit MockupCiphertext(const MockupContext& context);
  MockupCiphertext(const MockupCiphertext& src);
  MockupCiphertext(MockupCiphertext&& src) noexcept;
  MockupCiphertext& operator=(const MockupCiphertext&) = delete;
  ~MockupCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// The Tracking ciphertext's header (the chain index, with the polynomial
  /// count where it is not 2), the scale, an 8-byte value count and the
  /// values (each part as an 8-byte double).
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes (at most 100000 values). Nothing changes when the
  /// read fails.
  std::streamoff load(std::istream& in) override;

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
  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(long value) override;
  /// The products by a constant below are those of AbstractCiphertext,
  /// refused at chain index 0 in their own names before the constant is
  /// encoded.
  void multiplyScalar(double value) override;
  void multiplyScalar(const std::complex<double>& value) override;
  void multiplyScalarRaw(double value) override;
  void multiplyScalarRaw(const std::complex<double>& value) override;
  void multiplyImaginaryUnit() override;
  /// Counts "relinearize" only for more than 2 polynomials (a raw product,
  /// or a sum with one; see TrackingCiphertext), as the real backends
  /// relinearize nothing else.
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  using AbstractCiphertext::innerSum;
  void innerSum(int firstOffset, int endOffset, bool reverse) override;
  void setChainIndex(int chainIndex) override;
  void multiplyByChangingScale(double factor) override;
  bool isEmpty() const override;
  /// As a simulated ciphertext, and where other holds as many values (an
  /// operand holding fewer is refused).
  bool refusesAlike(const AbstractCiphertext& other) const override;

  /// Writes one warning line to standard output per value whose real or
  /// imaginary part lies outside [-2^power, 2^power], while the internal flag
  /// "mockupOverflowWarning" is on. power -1 stands for the configuration's
  /// integer part precision. Never throws for the values and changes nothing.
  void checkOverflow(int power) const;

  const std::vector<std::complex<long double>>& getRawValues() const
  {
    return rawVals;
  }

  /// Replaces the values (used by the encoder and by tests).
  void setRawValues(std::vector<std::complex<long double>> values)
  {
    rawVals = std::move(values);
  }

  const MockupContext& getMockupContext() const { return mockupContext; }

private:
  friend class MockupEncoder;

  // Refuses an operand holding fewer values than this ciphertext.
  void checkOperandSize(size_t otherSize) const;

  // The chain index a product with an operand at otherChainIndex (-1 for
  // none) starts from: this ciphertext's, or the operand's where the operand
  // check lowers this ciphertext to it.
  int productChainIndex(int otherChainIndex) const;
  // Fails, before anything changes, when this ciphertext cannot lose another
  // chain index: HeContext::validateChainIndex's refusal, at chain index 0
  // followed by what would let operation go on. otherChainIndex is the other
  // operand's chain index (-1 for none).
  void checkCanRescale(const char* operation, int otherChainIndex = -1) const;
  // As checkCanRescale for a raw product, which lowers no chain index itself:
  // at chain index 0 it is refused in words that name operation and the
  // chain index first.
  void checkRawProduct(const char* operation, int otherChainIndex = -1) const;
  // The chain index a plaintext operand brings to a product (-1 where it is
  // raised to this ciphertext's rather than this ciphertext lowered).
  int plainProductChainIndex(const AbstractPlaintext& plain) const;

  // The context's record of values seen, at this ciphertext's chain index.
  void record() const;

  // The common body of addRaw, subRaw and multiplyRaw.
  template <typename Op>
  void cipherOpRaw(const AbstractCiphertext& other,
                   RunStats::OperationType type,
                   Op op);

  // The common body of addPlainRaw, subPlainRaw and multiplyPlainRaw.
  template <typename Op>
  void plainOpRaw(const AbstractPlaintext& plain,
                  RunStats::OperationType type,
                  Op op);

  // Applies op to every value in place, counting type (unless it is -1),
  // then records; checks overflow when check is set.
  template <typename Op>
  void unaryOp(int type, bool check, Op op);

  std::vector<std::complex<long double>> rawVals;
  double scale = 1.0;
  const MockupContext& mockupContext;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_MOCKUPCIPHERTEXT_H_
