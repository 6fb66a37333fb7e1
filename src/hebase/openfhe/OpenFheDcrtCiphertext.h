#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTCIPHERTEXT_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTCIPHERTEXT_H_

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "hebase/impl/AbstractCiphertext.h"

namespace kestrova {

namespace rlwe::fhe {
class CiphertextImpl;
class PlaintextImpl;
class CryptoContextImpl;
} // namespace rlwe::fhe

class OpenFheContext;
class OpenFheDcrtEncoder;

/// The backend ciphertext of the OpenFHE contexts: one ciphertext of the crypto context, replaced by the
/// result of every operation. The chain index is top minus its level; the scale is its scaling factor.
/// With the context's trait defersRescale, multiply and square leave the product at its chain index with
/// a doubled scale (flexible automatic scaling rescales it before the next product). Every read of an
/// empty ciphertext throws std::runtime_error "OpenFheDcrtCiphertext - ciphertext is empty". One
/// ciphertext is used by one thread at a time.
class OpenFheDcrtCiphertext : public AbstractCiphertext
{
public:
  explicit OpenFheDcrtCiphertext(const OpenFheContext& he);
  OpenFheDcrtCiphertext(const OpenFheDcrtCiphertext& src);
  ~OpenFheDcrtCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// Amounts of one rotation key each share one decomposition.
  std::vector<std::shared_ptr<AbstractCiphertext>>
  rotatedCopies(const std::vector<int>& amounts) const override;
  std::streamoff save(std::ostream& stream) const override;
  /// Refuses (leaving this ciphertext unchanged) a record of another crypto context or key pair.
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
  /// BGV: a whole value, whatever its magnitude, is added modulo the plaintext modulus, as addScalar(int)
  /// is; any other (a fraction, nan, an infinity) is refused (std::invalid_argument, wholeResidue) before
  /// anything changes.
  void addScalar(double value) override;
  void multiplyScalar(long value) override;
  /// BGV: a whole value, whatever its magnitude, is multiplyScalar(long) of its residue modulo the plaintext
  /// modulus; any other is refused (std::invalid_argument) before anything changes.
  void multiplyScalar(double value) override;
  /// BGV: the residue of a whole value, as multiplyScalar(double); any other is refused
  /// (std::invalid_argument) before anything changes.
  void multiplyScalarRaw(double value) override;
  /// BGV has no scale to change: a whole factor, of either sign and any magnitude, is multiplyScalar(long)
  /// of its residue (a product: it takes a level, and past the depth it is refused before anything changes),
  /// except one congruent to 1, which changes nothing; any other is refused (std::invalid_argument). CKKS:
  /// the scale is divided by the factor.
  void multiplyByChangingScale(double factor) override;
  using AbstractCiphertext::addScalar;
  using AbstractCiphertext::multiplyScalar;
  using AbstractCiphertext::multiplyScalarRaw;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  /// BGV has no scale to set (its scale stays 1): the scale it has changes nothing; any other is refused
  /// (std::runtime_error naming multiplyScalar) before anything changes.
  void setScale(double scale) override;
  double getScale() const override;
  uint64_t getSize() const override;
  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  /// Lowers the chain index: on CKKS it lands on the scaling factor of the chain index reached, whatever scale
  /// it had (a whole number and the rescales by the primes between: LevelReduceInternalInPlace); on BGV it is
  /// switched down. A target below 0 or above the current chain index is refused through
  /// HeContext::validateChainIndex before anything changes.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  int slotCount() const override;
  bool isEmpty() const override;
  /// The bytes its polynomials hold (0 while empty).
  int64_t getEstimatedMemoryUsageBytes() const override;
  /// The engine never reads the values: true where other has this
  /// ciphertext's chain index, scale, device and number of polynomials, and
  /// the engine's own record of it (noise-scale degree, key tag, BGV noise
  /// estimate).
  bool refusesAlike(const AbstractCiphertext& other) const override;

  /// std::runtime_error "OpenFheDcrtCiphertext - Ciphertext is at chain index 0. Cannot perform the
  /// homomorphic operation." at chain index 0, then what would let operation go on.
  void validateNotCIZero(const char* operation) const;
  /// The same error, with the operands' chain indices, before a product
  /// whose operands would meet at chain index 0: this ciphertext's product
  /// chain index, or otherChainIndex when it is lower. On BGV too: a product
  /// at chain index 0, where no prime is left to switch it down, decrypts to
  /// noise.
  void validateMultipliable(int otherChainIndex, const char* operation) const;
  /// The engine ciphertext a product of this one takes: on CKKS one of 3 polynomials (a product not
  /// relinearized) relinearized, in a copy, since the rescale the engine makes before the product would
  /// multiply its rounding by the square of the secret key; one of more is refused (std::runtime_error naming
  /// operation). On BGV, whose crypto context counts that rounding in its noise estimate and refuses a product
  /// whose noise the modulus cannot hold, the same only for a product that is relinearized (relinearized set),
  /// which needs operands of 2 polynomials; as it is otherwise.
  std::shared_ptr<rlwe::fhe::CiphertextImpl> productOperand(const char* operation, bool relinearized = false) const;
  /// The chain index a product of this ciphertext starts from: a product
  /// whose rescale (BGV: switch) is pending is rescaled first, one below.
  int productChainIndex() const;
  std::shared_ptr<OpenFheDcrtEncoder> getEncoder() const;
  const std::shared_ptr<rlwe::fhe::CiphertextImpl>& getCiphertext() const;
  void setCiphertext(const std::shared_ptr<rlwe::fhe::CiphertextImpl>& c) { ct = c; }

private:
  const OpenFheDcrtCiphertext& cast(const AbstractCiphertext& other) const;
  /// Takes result as this ciphertext's, unless (CKKS) the modulus of its chain index does not hold a value of
  /// the declared magnitude at its scale (HeUtils::holdsScale): then std::runtime_error naming operation and,
  /// above chain index 0, whatToDo (for a product with an operand above the scale of its chain index,
  /// HeUtils::raisedScaleRemedy), and nothing changes.
  void commit(const std::shared_ptr<rlwe::fhe::CiphertextImpl>& result, const char* operation,
              const char* whatToDo, const OpenFheDcrtCiphertext* other = nullptr, bool product = false);
  /// CKKS: the scale of its kind at its level: the level's scaling factor, its square for a product not yet
  /// rescaled.
  double ownScale() const;
  /// What lets a CKKS product of this ciphertext (and other, when given) go on above chain index 0 whose
  /// result the modulus would not hold: HeUtils::raisedScaleRemedy where an operand stands above its
  /// ownScale (a scale change by a factor below 1, or a larger scale set or encoded, took it there),
  /// HeUtils::UNHELD_RESULT_REMEDY otherwise.
  std::string productRemedy(const OpenFheDcrtCiphertext* other) const;
  /// multiplyRaw by o (this ciphertext for a square), its refusals naming operation.
  void multiplyRawAs(const OpenFheDcrtCiphertext& o, const char* operation);
  /// multiplyPlainRaw, its refusals naming operation.
  void multiplyPlainAs(const AbstractPlaintext& plain, const char* operation);
  /// BGV: value's residue modulo the plaintext modulus (OpenFheBgvContext::wholeResidue), its refusal
  /// naming operation and what the value is to it (a factor, a constant).
  int64_t wholeResidue(double value, const char* operation, const char* what) const;
  /// BGV: value packed into every slot at this chain index, multiplied as a plaintext and rescaled (a
  /// product), its refusals naming operation.
  void multiplyWhole(long value, const char* operation);
  /// BGV: value packed into every slot at this chain index and added, in the timer section named section.
  void addWhole(long value, const char* section);
  /// The engine's product that multiply forms, its refusal of a product's scale beyond the modulus ("scale
  /// out of bounds") given the words of the rule (std::runtime_error naming operation, the chain index and
  /// the scale of this ciphertext times otherScale, and what lets it go on: other is the other operand, when
  /// a ciphertext).
  std::shared_ptr<rlwe::fhe::CiphertextImpl> product(
      const std::function<std::shared_ptr<rlwe::fhe::CiphertextImpl>()>& multiply, const char* operation,
      double otherScale, const OpenFheDcrtCiphertext* other) const;
  const std::shared_ptr<rlwe::fhe::PlaintextImpl>& plainOperand(const AbstractPlaintext& p) const;
  /// CKKS: refuses (std::invalid_argument, HeUtils::checkReencodableMagnitudes) a plaintext's values that the
  /// engine is to encode again at chainIndex and scale where the modulus there cannot hold them, before
  /// anything changes.
  void checkEncodedAt(const std::vector<std::complex<double>>& values, int chainIndex, double scale) const;
  const rlwe::fhe::CryptoContextImpl& cc() const;

  const OpenFheContext& ofheContext;
  std::shared_ptr<rlwe::fhe::CiphertextImpl> ct;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTCIPHERTEXT_H_
