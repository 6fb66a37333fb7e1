#ifndef KESTROVA_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "hebase/impl/AbstractCiphertext.h"

namespace kestrova {

class AbstractEncoder;
class DebugContext;

/// The ciphertext of a DebugContext: one ciphertext of each of its two
/// contexts. Every operation is applied to the first and then the second
/// side, logged, and followed by a comparison of the two decrypted sides.
/// The first slot whose difference exceeds the context's threshold prints a
/// report (with the operation log) to standard output and throws
/// std::runtime_error "DebugCiphertext verification error".
///
/// A call that raises changes nothing: when a side refuses an operation (or
/// a load), or the comparison fails, both sides and the log are as they were
/// before the call.
///
/// Each side matches the chain indexes of its operands as the tile layer
/// would for its own backend: the tile layer matches a debug ciphertext's
/// operands by what the first side reports, which the second need not share
/// (a product whose rescale OpenFHE_CKKS defers reports the chain index
/// above it; OpenFHE_CKKS and Lattigo_CKKS match chain indexes themselves,
/// where the mockup and SEAL_CKKS need them matched). The scalar forms that
/// encode an operand, and nullifyImaginaryPart, run on each side as that
/// side's backend runs them.
///
/// Queries (chain index, scale, emptiness, transparency) are answered by the
/// first side. A ciphertext argument must be a DebugCiphertext and a
/// plaintext argument a DebugPlaintext (refused before any side is touched).
/// The log is a plain string: one object must not be used from two threads
/// at once.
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

  /// Loads both sides into new ones, compares them, and only then puts them
  /// in place.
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

  void addScalar(int value) override;
  void addScalar(double value) override;
  void addScalar(const std::complex<double>& value) override;

  using AbstractCiphertext::multiplyScalar;
  void multiplyScalar(long value) override;
  void multiplyScalar(double value) override;
  void multiplyScalar(const std::complex<double>& value) override;
  void multiplyScalarRaw(double value) override;
  void multiplyScalarRaw(const std::complex<double>& value) override;
  void multiplyImaginaryUnit() override;
  void nullifyImaginaryPart() override;

  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;

  void setScale(double scale) override;
  double getScale() const override;
  /// The first side's, as the traits of the context (the first context's)
  /// say.
  uint64_t getSize() const override;

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;

  using AbstractCiphertext::setChainIndex;
  /// Both sides. A side that stands below chainIndex where the first side
  /// does not (the side of a product whose rescale the first side defers)
  /// stays where it is.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;

  /// Applied to the first side only; not logged or compared.
  void remod(int n) override;

  int slotCount() const override;

  void multiplyByChangingScale(double factor) override;

  bool isEmpty() const override;
  /// False: every operation compares the values of the two sides after both
  /// computed, so whether it is refused depends on the values each holds.
  bool refusesAlike(const AbstractCiphertext& other) const override;
  /// The first side's.
  bool isTransparent() const override;
  /// Each side that is transparent is refreshed by its own backend, with its
  /// own context's encoder (an encoder of the pair would set a scale on
  /// both, which not every backend's encoder takes). A refusal of either
  /// side leaves both as they were. Not logged or compared: the values stay.
  void encryptZeroIfTransparent() override;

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
  /// the first side's chain index, on the device where the second side
  /// stands.
  void copyFirstToSecond();

  /// Re-encrypts the second side's decrypted values into the first side, at
  /// the first side's chain index, on the device where the first side
  /// stands.
  void copySecondToFirst();

  /// Puts both sides in place at once: newFirst must be a ciphertext of the
  /// first context and newSecond one of the second.
  void replaceSides(std::shared_ptr<AbstractCiphertext> newFirst,
                    std::shared_ptr<AbstractCiphertext> newSecond);

  /// The values of side, decrypted and decoded with enc, an encoder of the
  /// side's context. A side that its backend decrypts only once relinearized
  /// (a raw product on Lattigo_CKKS) is decrypted through a relinearized
  /// copy; where that fails too, the first error passes on.
  static std::vector<double> decryptSideDouble(const AbstractEncoder& enc,
                                               const AbstractCiphertext& side);
  static std::vector<std::complex<double>> decryptSideComplex(
      const AbstractEncoder& enc,
      const AbstractCiphertext& side);

  AbstractCiphertext& getFirst() const { return *first; }
  AbstractCiphertext& getSecond() const { return *second; }
  const std::string& getLog() const { return log; }

private:
  /// Runs op(side, operand index) on the first side (index 0) and then the
  /// second (index 1), then logs name and compares the sides. When a side
  /// refuses or the comparison fails, both sides and the log are put back.
  template <class Op>
  void onBoth(const std::string& name, Op op);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_DEBUGCIPHERTEXT_H_
