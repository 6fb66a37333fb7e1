#ifndef KESTROVA_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_

#include <complex>
#include <memory>
#include <string>

#include "hebase/impl/AbstractCiphertext.h"

namespace kestrova {

class DebugContext;

/// The ciphertext of a DebugContext: one ciphertext of each of its two
/// contexts. Every operation is applied to the first and then the second
/// side, logged, and followed by a comparison of the two decrypted sides.
/// The first slot whose difference exceeds the context's threshold prints a
/// report (with the operation log) to standard output and throws
/// std::runtime_error "DebugCiphertext verification error".
///
/// Queries (chain index, scale, emptiness, transparency) are answered by the
/// first side. A ciphertext argument must be a DebugCiphertext and a
/// plaintext argument a DebugPlaintext (std::bad_cast otherwise, before any
/// side is touched). The log is a plain string: one object must not be used
/// from two threads at once.
class DebugCiphertext : public AbstractCiphertext
{
  const DebugContext& debugContext;
  std::shared_ptr<AbstractCiphertext> first;
  std::shared_ptr<AbstractCiphertext> second;
  std::string log;

public:
  DebugCiphertext(const DebugContext& context,
                  std::shared_ptr<AbstractCiphertext> first,
                  std::shared_ptr<AbstractCiphertext> second);

  ~DebugCiphertext() override;

  /// Prints both sides and the mean errors between them (and, for contexts
  /// with scaled encoding, the mean used and good bits).
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A copy holding clones of both sides, with an empty log.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  std::streamoff save(std::ostream& stream) const override;

  /// Loads both sides, then compares them.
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

  using AbstractCiphertext::addScalar;
  void addScalar(int value) override;
  void addScalar(double value) override;

  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(long value) override;
  void multiplyScalar(double value) override;
  using AbstractCiphertext::multiplyScalarRaw;
  void multiplyScalarRaw(double value) override;

  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;

  void setScale(double scale) override;
  double getScale() const override;

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  using AbstractCiphertext::setChainIndex;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  /// Applied to the first side only; not logged or compared.
  void remod(int n) override;

  int slotCount() const override;

  void multiplyByChangingScale(double factor) override;

  bool isEmpty() const override;
  bool isTransparent() const override;

  /// Appends the text and a line feed to the operation log.
  void addToLog(const std::string& text);

  /// Logs the operation, then compares the two sides.
  void verifyAndLog(const std::string& text);

  /// Compares the two sides slot by slot (real parts) against the
  /// threshold; see the class comment.
  void assertSimilar(const std::string& title) const;

  /// Mean over the slots of the absolute difference of the real parts.
  double getMeanAbsoluteError() const;

  /// Re-encrypts the first side's decrypted values into the second side, at
  /// the first side's chain index.
  void copyFirstToSecond();

  /// Re-encrypts the second side's decrypted values into the first side, at
  /// the first side's chain index.
  void copySecondToFirst();

  AbstractCiphertext& getFirst() const { return *first; }
  AbstractCiphertext& getSecond() const { return *second; }
  const std::string& getLog() const { return log; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_
