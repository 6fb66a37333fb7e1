#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOCIPHERTEXT_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOCIPHERTEXT_H_

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "hebase/HeUtils.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/latticpp/GoHandle.h"

namespace kestrova {

class LattigoContext;
class LattigoPlaintext;

/// The backend ciphertext of LattigoContext: one module ciphertext, changed
/// in place with the calling thread's evaluator. Its chain index is the
/// module level, its scale the module scale. multiply, square, multiplyPlain
/// and multiplyScalar rescale once; a product of a ciphertext not
/// relinearized (a second multiplyRaw without relinearize in between) is
/// refused. rescale and rescaleRaw are ignored where not needed (a fresh or
/// rescaled ciphertext, chain index 0). Every product (raw or not, by a
/// ciphertext, a plaintext or a constant other than an integer) rescales an
/// operand that is a product not yet rescaled first, where a level is left
/// below it, so that a product that rescales lands on the context's scale of
/// the chain index it reaches. No operation leaves a scale that the modulus of the chain
/// index cannot hold with the integer part (HeUtils::holdsScale): a product
/// that would is refused (at chain index 0, by the operations that rescale,
/// with "Can't reascale. The modulo chain is in level 0." and what would let
/// them go on) before anything changes.
///
/// Scales follow the context's scale of each chain index
/// (LattigoContext::getAccurateScale): the operand at the higher chain index
/// of a sum, a product or a subtraction is brought down to the other's chain
/// index and scale first (exactly: multiplied by an integer and rescaled by
/// one prime), a plaintext is encoded at the ciphertext's chain index and
/// scale, products by plaintexts and by constants land on the scale of the
/// chain index below, and so does setChainIndex.
///
/// Operands of a sum or a subtraction that would still meet at one chain
/// index with two scales the module cannot add exactly (a ciphertext saved
/// when every chain index had the default scale, a tile bootstrapped from
/// chain index 0, or one made from such) are both lowered one chain index
/// further, to the scale of their kind there, before they meet; at chain
/// index 0, or where the prime between is too small for an exact lowering,
/// the operation is refused with std::runtime_error before either operand
/// changes.
class LattigoCiphertext : public AbstractCiphertext
{
public:
  typedef latticpp::GoHandle<latticpp::GoType::Ciphertext> Handle;

  explicit LattigoCiphertext(const LattigoContext& he);
  /// A deep copy of the module ciphertext.
  LattigoCiphertext(const LattigoCiphertext& src);
  LattigoCiphertext& operator=(const LattigoCiphertext&) = delete;
  ~LattigoCiphertext() override;

  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// Pending flag (1 byte), length (4 bytes), the module's bytes.
  std::streamoff save(std::ostream& stream) const override;
  /// Checked against the context; the ciphertext is unchanged on failure. A
  /// record whose scale the modulus of its chain index does not hold is
  /// refused, but for a product not yet rescaled that an earlier version
  /// lowered keeping its scale (up to HeUtils::SCALE_ROUNDING_BITS above what
  /// its chain index holds, as that version allowed): it loads with its
  /// scale, and what would leave a tile above what its chain index holds from
  /// it (its rescale to chain index 0, a sum) is refused.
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
  void multiplyScalar(long value) override;
  void multiplyScalar(double value) override;
  void multiplyScalarRaw(double value) override;
  using AbstractCiphertext::addScalar;
  using AbstractCiphertext::multiplyScalar;
  using AbstractCiphertext::multiplyScalarRaw;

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
  using AbstractCiphertext::setChainIndex;
  int slotCount() const override;
  bool isEmpty() const override;
  /// The bytes its polynomials hold (0 while empty).
  int64_t getEstimatedMemoryUsageBytes() const override;
  /// Lattigo never reads the values: true where other has this
  /// ciphertext's chain index, scale and device and waits, or not, for its
  /// relinearisation as this one does.
  bool refusesAlike(const AbstractCiphertext& other) const override;

  /// Whether the held ciphertext waits for its relinearisation: its degree
  /// is 2 (a raw product, or a sum with one).
  bool getPendingRelinearization() const { return pendingRelinearization; }

  /// The held module ciphertext.
  const Handle& getCiphertext() const { return cipher; }
  /// Holds a fresh encryption: not empty, nothing pending.
  void holdEncryption(const Handle& encrypted);
  /// Replaces the held module ciphertext (bootstrapping); pending
  /// relinearisation follows its degree.
  void replaceCiphertext(const Handle& c) { hold(c); }

  /// The input of the module's bootstrapper, which starts at chain index 0
  /// and reads its input at the default scale there: a copy at chain index 0
  /// read at the default scale, whose values stand times trueScale over it.
  /// trueScale is the scale of the chain index bootstrapping leaves a
  /// ciphertext at when the ciphertext is above chain index 0 (so that the
  /// bootstrapped values, which stand at trueScale, land on it exactly),
  /// otherwise the ciphertext's own scale.
  Handle getBootstrapInput(double& trueScale) const;

private:
  const LattigoCiphertext& cast(const AbstractCiphertext& other) const;
  void validateFilled() const;
  /// x and y at one chain index: the higher of the two lowered (in a copy,
  /// lowerTo) to the other's chain index, at the other's scale for a sum; for
  /// a product at the scale that makes the product the square of the scale
  /// of that chain index (the other's where it has that chain index's own),
  /// so that its rescale lands on the scale of the chain index below.
  /// Refusals name operation; neither changes.
  std::pair<Handle, Handle> atOneChainIndex(const Handle& x, const Handle& y,
                                            const char* operation,
                                            bool product) const;
  /// The operands of a sum or a subtraction: this ciphertext's and other's
  /// module ciphertexts at one chain index (atOneChainIndex). Two scales
  /// there are added as the module adds them (the smaller times the whole
  /// part of their ratio) where that is a precise landing (isPrecise); else
  /// both go (in copies) one chain index lower, to meetingScale, where both
  /// land on it precisely; else, where the primes are too small for that,
  /// scales within a landing's rounding by one of them are added as the
  /// module adds them. Otherwise refused (std::runtime_error naming
  /// operation, the chain index and both scales); neither ciphertext
  /// changes.
  std::pair<Handle, Handle> matchedOperands(const LattigoCiphertext& other,
                                            const char* operation) const;
  /// multiplyRaw by o (this ciphertext for a square), its refusals naming
  /// operation.
  void multiplyRawAs(const LattigoCiphertext& o, const char* operation);
  /// c, or where it is a product not yet rescaled (isRescaleNeeded) a copy
  /// of it rescaled once (relinearized first where it is a product not
  /// relinearized and the context has the key).
  Handle rescaledIfNeeded(const Handle& c) const;
  /// The operands of a product, the first to form the product in: each
  /// product not yet rescaled among them rescaled first (rescaledIfNeeded),
  /// then both at one chain index (atOneChainIndex); a copy for a square,
  /// which the module must not get as one object twice. A product whose
  /// scale the modulus of their chain index does not hold with the integer
  /// part (HeUtils::holdsScale) is refused (refuseProduct); nothing changes.
  std::pair<Handle, Handle> productOperands(const LattigoCiphertext& other,
                                            const char* operation,
                                            bool rescales) const;
  /// multiply(o), its refusals naming operation.
  void multiplyAs(const LattigoCiphertext& o, const char* operation);
  /// This ciphertext multiplied by a plaintext or constant that multiply
  /// applies at the scale given (productOperandScale, or at chain index 0
  /// the scale there): formed in the held module ciphertext, or, where it is
  /// a product not yet rescaled, in a copy rescaled first. Refusals (as
  /// productOperands refuses, and multiply's own checks) come before any
  /// change.
  Handle scaledProduct(
      const char* operation, bool rescales,
      const std::function<void(const Handle&, double)>& multiply);
  /// This ciphertext times value: an integer exactly, another value through
  /// scaledProduct.
  Handle scalarProduct(double value, const char* operation, bool rescales);
  /// This ciphertext times p, through scaledProduct.
  Handle plainProduct(const LattigoPlaintext& p, const char* operation,
                      bool rescales);
  /// Refuses (std::runtime_error) a product at chainIndex whose scale the
  /// modulus there does not hold: at chain index 0 an operation that
  /// rescales gives "Can't reascale. The modulo chain is in level 0." and
  /// what would let it go on; others the unheld scale and what to do, which
  /// above chain index 0, where an operand's scale (the larger,
  /// operandScale) stands above the chain index's, names the earlier
  /// version's record it comes from.
  [[noreturn]] void refuseProduct(const char* operation, int chainIndex,
                                  double scale, bool rescales,
                                  double operandScale) const;
  /// Refuses a product of an operand not relinearized (of degree 2), with
  /// the multiplyRaw text.
  void refuseUnrelinearized(const LattigoCiphertext& other,
                            const char* operation) const;
  /// The scale operands of scales a and b at chainIndex take one chain index
  /// below it: the scale of that chain index, or its square where both are
  /// products not yet rescaled; 0 where there is none (at chain index 0, or
  /// where the modulus below would not hold that scale).
  double meetingScale(double a, double b, int chainIndex) const;
  /// Whether scale at chainIndex is a product's not yet rescaled
  /// (HeUtils::isRescaleNeeded by the prime of chainIndex; never at chain
  /// index 0).
  bool isProductScale(double scale, int chainIndex) const;
  /// Whether landing, which takes a ciphertext to scale at chainIndex, may
  /// take scale as the scale it leaves (HeUtils::isPreciseLanding there): at
  /// the precision of a tile of that scale, or, for a product not yet
  /// rescaled, of its operands (the square root of its scale).
  bool isPrecise(const HeUtils::Landing& landing, int chainIndex,
                 double scale) const;
  /// A whole-number landing of a lowering (HeUtils::landing) and the number
  /// of primes, just above the chain index it reaches, that divide after it;
  /// precise when it may take its target as its scale.
  struct Lowering
  {
    HeUtils::Landing landing;
    int primes;
    bool precise;
  };
  /// The lowering of a ciphertext of scale at level from to chainIndex at
  /// target: by the fewest primes that make it precise; without one, the
  /// landing of least error whose scale stays at or below target (0 primes
  /// where from is not above chainIndex).
  Lowering loweringOf(double scale, int from, int chainIndex,
                      double target) const;
  /// Whether a rescale of c is to be done (HeUtils::isRescaleNeeded): a
  /// product not yet rescaled, above chain index 0.
  bool isRescaleNeeded(const Handle& c) const;
  /// Rescales c by the prime of its chain index, once; a scale whose distance
  /// to the scale of the chain index reached is a precise landing (isPrecise)
  /// takes that scale. The polynomials stay as they are (rescaleRaw).
  void rescaleOnce(const Handle& c) const;
  /// Relinearizes c where it is a product not relinearized (of degree 2) and
  /// the context holds the key: called before every rescale the backend makes
  /// on its own, since decryption would multiply the rounding of the third
  /// polynomial by the square of the secret key (some 6 bits of precision).
  void relinearizeForRescale(const Handle& c) const;
  /// relinearizeForRescale, then rescaleOnce: the rescale of a lowering, of
  /// an operand rescaled first and of the products that rescale.
  void rescaleOnItsOwn(const Handle& c) const;
  /// Lowers c to chainIndex at scale target: a product not yet rescaled
  /// whose target is no product's scale is rescaled first, then it is
  /// multiplied by the whole number of loweringOf and divided by its primes
  /// (the levels above them dropped), and takes target as its scale where
  /// that is precise, else keeps the exact scale the module computed, at or
  /// below target. A product not relinearized is relinearized before any
  /// rescale (relinearizeForRescale). Whether c ends at target.
  bool lowerTo(const Handle& c, int chainIndex, double target) const;
  /// A copy of c lowered by lowerTo, refused (std::runtime_error naming
  /// operation and what works) where the modulus there does not hold its
  /// scale.
  Handle loweredCopy(const Handle& c, int chainIndex, double target,
                     const char* operation) const;
  /// Whether c stands above the scale its chain index holds
  /// (HeUtils::holdsScale): only a product not yet rescaled that an earlier
  /// version lowered keeping its scale, which loads with it.
  bool standsAbove(const Handle& c) const;
  /// Refuses (std::runtime_error naming operation and whatToDo) a ciphertext
  /// whose scale its modulus does not hold.
  void checkHeld(const Handle& c, const char* operation,
                 const char* whatToDo) const;
  /// The scale a plaintext or constant multiplying c takes so that the
  /// rescale lands on the scale of the chain index below; the chain index's
  /// own scale when there is no rescale to land.
  double productOperandScale(const Handle& c) const;
  /// Holds c; pending relinearisation follows its degree.
  void hold(const Handle& c);

  bool pendingRelinearization = false;
  const LattigoContext& lattigoContext;
  bool empty = true;
  Handle cipher;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOCIPHERTEXT_H_
