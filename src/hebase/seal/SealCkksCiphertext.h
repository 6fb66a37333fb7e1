#ifndef KESTROVA_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H_
#define KESTROVA_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H_

#include <array>
#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "hebase/HeUtils.h"
#include "hebase/impl/AbstractCiphertext.h"

namespace kestrova {

namespace rlwe {
class Ciphertext;
class Plaintext;
} // namespace rlwe

class SealCkksContext;
class SealCkksPlaintext;

/// The backend ciphertext of SealCkksContext: one engine ciphertext in NTT
/// form. It keeps every ciphertext on a fixed scale discipline: in accurate
/// mode (the default) a ciphertext at chain index c produced by the
/// operations here carries the accurate scale A(c) of its context; in nominal
/// mode every rescale divides the scale by 2 to the bit count of the dropped
/// prime. Ciphertexts at the same chain index therefore have equal scales and
/// can be added without adjustment.
///
/// Chain indexes of two operands are equalised by the tile layer (through
/// setChainIndex), never here. The context must outlive the ciphertext. No
/// lock: one thread per ciphertext.
class SealCkksCiphertext : public AbstractCiphertext
{
public:
  explicit SealCkksCiphertext(const SealCkksContext& he);
  SealCkksCiphertext(const SealCkksCiphertext& src);
  SealCkksCiphertext& operator=(const SealCkksCiphertext&) = delete;
  ~SealCkksCiphertext() override;

  /// From VERBOSITY_DETAILED on, decrypts and prints the values; without the
  /// context's secret key, only the short form (which says so).
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::shared_ptr<AbstractCiphertext> doClone() const override;
  /// The engine's serialisation of the ciphertext, uncompressed.
  std::streamoff save(std::ostream& stream) const override;
  /// Validated against the context; the ciphertext is unchanged on failure.
  std::streamoff load(std::istream& stream) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  /// multiplyRaw, relinearize, rescale.
  void multiply(const AbstractCiphertext& other) override;
  /// The engine's product; see setProduct for the scales it refuses.
  void multiplyRaw(const AbstractCiphertext& other) override;
  std::shared_ptr<AbstractCiphertext>
  doGetMultiply(const AbstractCiphertext& other) const override;
  void addPlain(const AbstractPlaintext& plain) override;
  void addPlainRaw(const AbstractPlaintext& plain) override;
  void subPlain(const AbstractPlaintext& plain) override;
  void subPlainRaw(const AbstractPlaintext& plain) override;
  /// multiplyPlainRaw, rescale.
  void multiplyPlain(const AbstractPlaintext& plain) override;
  void multiplyPlainRaw(const AbstractPlaintext& plain) override;
  void square() override;
  void squareRaw() override;

  /// The constant encoded at this ciphertext's scale (which a product not
  /// yet rescaled or a scale change may have taken off the encoder's scale of
  /// its chain index), then added.
  void addScalar(double value) override;
  void addScalar(int value) override;
  void addScalar(const std::complex<double>& value) override;
  /// Small factors (-4 to 6) by additions; others by a plaintext at scale 1.
  /// Chain index and scale do not change.
  void multiplyScalar(long value) override;
  /// By the constant encoded at the chain index the product starts from and
  /// at the scale that lands its rescale (freeOperandScale), then rescale.
  void multiplyScalar(double value) override;
  using AbstractCiphertext::multiplyScalar;
  /// By the constant as multiplyScalar, without the rescale.
  void multiplyScalarRaw(double value) override;
  using AbstractCiphertext::multiplyScalarRaw;

  void relinearize() override;
  /// Ignored where not needed (isRescaleNeeded false: a fresh or rescaled
  /// ciphertext, chain index 0); otherwise the engine's rescale, then the
  /// scale rule of the context's mode.
  void rescale() override;
  /// The engine's rescale, ignored where not needed as rescale() is.
  void rescaleRaw() override;
  /// Refuses (std::invalid_argument, nothing changed) a scale below 1, and
  /// one at which the modulus of the chain index would not hold a value of
  /// the declared magnitude (HeUtils::holdsScale, HeUtils::refuseUnheldScale).
  void setScale(double scale) override;
  double getScale() const override;
  uint64_t getSize() const override;

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  /// The rotations share one decomposition, with the default rotation keys,
  /// and with custom ones when every amount is one key.
  std::vector<std::shared_ptr<AbstractCiphertext>>
  rotatedCopies(const std::vector<int>& amounts) const override;

  /// Lowers the chain index. A product not yet rescaled
  /// (isProductNotYetRescaled) is rescaled first (relinearized before, where
  /// it holds 3 polynomials and the context the key); then, whatever its
  /// scale, the ciphertext lands on the encoding scale of the target
  /// (landingOn, landOn). Refused (std::runtime_error, nothing changed) only
  /// for a ciphertext of more than 3 polynomials whose rescales would not
  /// keep the precision, at a scale the target does not hold.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  using AbstractCiphertext::setChainIndex;

  /// Raises a ciphertext at chain index 0 to chainIndex (1 to the top chain
  /// index) keeping its coefficients: each is lifted from q0 centred, into
  /// (-q0/2, q0/2], and taken into every higher prime. The result decrypts to
  /// the input's coefficients plus multiples of q0; the scale is unchanged.
  /// std::invalid_argument for a ciphertext not at chain index 0 or a chain
  /// index outside 1 .. top.
  void remod(int chainIndex) override;
  int slotCount() const override;

  bool isEmpty() const override;
  bool isTransparent() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  /// The engine never reads the values: true where other has this
  /// ciphertext's chain index, scale, device, number of polynomials and
  /// whether a product awaits its rescale.
  bool refusesAlike(const AbstractCiphertext& other) const override;

  /// Whether the scale equals the accurate scale of the chain index (up to
  /// rounding). Accurate mode only.
  bool followsAccurateScaling() const;
  /// Sets the scale to the accurate scale of the chain index.
  void alignWithAccurateScaling();
  /// Switches the modulus down to the level of parmsId (scale unchanged).
  void setChainIndex(const std::array<uint64_t, 4>& parmsId);
  /// Multiplies by the value 1 encoded at scale s: the slots stay, the scale
  /// is multiplied by s, no rescale.
  void multiplyByOneAtScale(double scale);

  rlwe::Ciphertext& getCiphertext() { return *cipher; }
  const rlwe::Ciphertext& getCiphertext() const { return *cipher; }

  /// Whether a rescale is to be done (HeUtils::isRescaleNeeded): the
  /// scale is a product's, not yet rescaled, and a level is left below.
  bool isRescaleNeeded() const;
  /// Whether this is a product not yet rescaled, which a product or a
  /// lowering rescales first: a rescale is needed (isRescaleNeeded), and a
  /// product made it and no rescale followed, or its rescale leaves at least
  /// the scale of the chain index below (rescaleLeavesScaleBelow). A
  /// ciphertext whose scale a scale change raised is not, short of that, nor
  /// are 3 polynomials that a rescale left: a rescale would leave less than
  /// their values need.
  bool isProductNotYetRescaled() const;
  /// Whether the scale (or the size) is a product's: a rescale is needed and
  /// the ciphertext holds 3 polynomials or its rescale leaves at least the
  /// encoding scale of the chain index below. What a loaded ciphertext is
  /// taken for.
  bool hasProductScale() const;
  /// Whether a rescale leaves at least the encoding scale of the chain index
  /// below, up to the rounding of the scales.
  bool rescaleLeavesScaleBelow() const;
  /// The encoder's encryption wrote a fresh ciphertext here.
  void encrypted();

  /// The scale of its kind at its chain index: the encoding scale of the
  /// chain index, or for a product not yet rescaled the one its rescale lands
  /// on the encoding scale of the chain index below from.
  double ownScale() const;
  /// Whether the scale is above ownScale beyond rounding: a scale change by a
  /// factor below 1, or a larger scale set or encoded, took it there.
  bool standsAboveItsScale() const;

private:
  const SealCkksCiphertext& cast(const AbstractCiphertext& other) const;
  /// a times b written into this ciphertext (which may be either of them).
  /// An operand that is a product not yet rescaled is rescaled first, in a
  /// copy (rescaledFirst), and the operands meet at one chain index (the
  /// higher lowered, in a copy), so that the product starts from the scale
  /// of its chain index; where its rescale is due, the operand of the lower
  /// scale is raised (raiseToLand, in a copy) so that the rescale lands on
  /// the next one's. A product whose scale the modulus of its chain index
  /// would not hold (HeUtils::holdsScale) is refused before anything changes
  /// (std::invalid_argument naming operation, what happened and what lets it
  /// go on). With relinearized, the rescale of the relinearized product
  /// (checkRescalable) is checked before it is written too.
  void setProduct(const SealCkksCiphertext& a, const SealCkksCiphertext& b,
                  const char* operation, bool relinearized);
  /// c, or where c is a product not yet rescaled whose rescale keeps the
  /// precision (isProductNotYetRescaled, rescaleKeepsPrecision), copy made from it
  /// and rescaled: the operand a product of c starts from.
  const SealCkksCiphertext* rescaledFirst(
      const SealCkksCiphertext& c, std::optional<SealCkksCiphertext>& copy) const;
  /// The whole number an operand of a product is multiplied by (its values
  /// kept) so that the product, of scale `product` at chainIndex, lands on
  /// the encoding scale of chainIndex - 1 when rescaled, and whether it then
  /// does (the product's scale taken as the landing square). Where the
  /// landing of product on the square (HeUtils::landing) is precise there
  /// (HeUtils::isPreciseLanding), its whole number, landed; otherwise the
  /// largest whole number that keeps the product at or below the square,
  /// landed where that moves the values by at most half what the less
  /// precise operand (of scale leastScale) errs by, and kept exactly
  /// elsewhere, so that the scales of the products that follow do not
  /// shrink with each of them: a `hair` below the square (hairBelow) after a
  /// change of the less precise operand's scale by 2^19 or more, where it
  /// moves values of magnitude 1 by at most 4 times what a fresh encryption
  /// at that operand's scale errs by.
  /// 1, not landed, for a product at or above the square that no precise
  /// landing takes there.
  struct Raise
  {
    double factor;
    bool lands;
    bool hair;
  };
  Raise raiseToLand(double product, double leastScale, int chainIndex) const;
  /// c, or for a factor of 2 or more a copy of it multiplied by that whole
  /// number (its values kept, its scale multiplied by it, no product left
  /// pending), made in copy (where c is not already held there).
  const SealCkksCiphertext* raisedBy(const SealCkksCiphertext& c,
                                     double factor,
                                     std::optional<SealCkksCiphertext>& copy)
      const;
  /// The scale a free operand of a product with x (a constant, or a
  /// plaintext on the encoding scale of its chain index) is encoded at: the
  /// landing square of x's chain index over x's scale, so that the product's
  /// rescale lands exactly on the encoding scale of the chain index below,
  /// where that is at least half the encoding scale of x's chain index;
  /// otherwise (x raised by a factor 2 or more, whose product stays raised)
  /// that encoding scale.
  double freeOperandScale(const SealCkksCiphertext& x) const;
  /// For a refusal: that who (an operand) is a product not yet rescaled at
  /// chain index from, rescaled first to the one below.
  static std::string rescaledFirstText(const char* who, int from);
  /// What lets a product of a (and b, a ciphertext) go on at chainIndex
  /// whose result the modulus would not hold: HeUtils::PAST_DEPTH_REMEDY at
  /// chain index 0; above it HeUtils::raisedScaleRemedy where an operand
  /// stands above its scale, HeUtils::UNHELD_RESULT_REMEDY otherwise.
  std::string productRemedy(int chainIndex, const SealCkksCiphertext& a,
                            const SealCkksCiphertext* b) const;
  /// setProduct, then relinearize and rescale: multiply() of a by b into
  /// this. An operand of 3 polynomials is relinearized first (a copy); one
  /// of more is refused first.
  void multiplyInto(const SealCkksCiphertext& a, const SealCkksCiphertext& b,
                    const char* operation);
  /// This ciphertext times plain or, where plain is null, times the
  /// constant value. With rescalesFirst, under the rule of setProduct: a
  /// product not yet rescaled is rescaled first (in a copy) and plain taken
  /// to its chain index (a copy; SealCkksPlaintext::setChainIndex encodes it
  /// again at the accurate scale there); where the product's rescale is due,
  /// a free operand (the constant, or a plaintext on the encoding scale of
  /// its chain index) is encoded at freeOperandScale (the plaintext again,
  /// in a copy, where its scale is another), after the ciphertext is raised
  /// by the whole number below the ratio of the encoding scale to its own
  /// where that is 2 or more, and the product lands; a plaintext of another
  /// scale raises the ciphertext as raiseToLand says. Without rescalesFirst
  /// (a whole number at scale 1, a scale landing), the product is formed
  /// where the ciphertext stands. With thenRescaled, the rescale that
  /// follows (checkRescalable) is checked before the product changes
  /// anything.
  void multiplyPlainAs(const SealCkksPlaintext* plain, double value,
                       const char* operation, bool thenRescaled,
                       bool rescalesFirst);
  /// How a lowering lands this ciphertext on the encoding scale of
  /// chainIndex: the landing (HeUtils::landing) through the primes of the
  /// `rescales` chain indexes above it (0 to all of those it stands above),
  /// the fewest with which it is precise (HeUtils::isPreciseLanding), else
  /// through all of them, every rescale on the way keeping the precision. It
  /// `lands` (takes the encoding scale) by the nearest whole number of at
  /// least 1, or the one below where the target's modulus would not hold the
  /// scale the nearest leaves; a scale the primes leave more than twice the
  /// target's keeps the exact scale they leave. None where no rescale keeps
  /// the precision and the target does not hold the scale.
  struct Lowering
  {
    int rescales;
    HeUtils::Landing landing;
    bool lands;
  };
  std::optional<Lowering> landingOn(int chainIndex) const;
  /// Whether lowering lands through primes by a whole number below 2^19 that
  /// is not precise: one that may move values brought far above those the
  /// ciphertext held when a scale change raised its scale.
  bool landsRoughlyBySmallNumber(int chainIndex,
                                 const Lowering& lowering) const;
  /// The lowering to chainIndex that lands precisely on target through the
  /// fewest primes between, none where no number of them does or the modulus
  /// there does not hold target.
  std::optional<Lowering> preciseLandingOn(int chainIndex,
                                           double target) const;
  /// Whether this ciphertext times factor, switched to chain index from and
  /// rescaled down to chain index to, keeps its precision at every rescale.
  bool rescalesKeepPrecision(double factor, int from, int to) const;
  /// The lowering: multiplied by its whole number, switched down to
  /// chainIndex + rescales, rescaled that many times by the primes, and the
  /// encoding scale of chainIndex taken where it lands.
  void landOn(int chainIndex, const Lowering& lowering);
  /// Whether a sum with an operand of scale `other` takes this ciphertext at
  /// that scale: it stands a hair below the scale of its kind (hairBelow),
  /// by at most 2^-19 of it, and other is that scale.
  bool takesScaleOf(double other) const;
  /// The sum or difference with o, or with the plaintext p, into this
  /// ciphertext: where one operand takes the other's scale (takesScaleOf),
  /// at that scale. Unchanged where refused.
  void sumWith(const SealCkksCiphertext& o, const char* operation,
               bool subtract);
  void sumWithPlain(const rlwe::Plaintext& p, const char* operation,
                    bool subtract);
  /// addScalar of value: encoded at this ciphertext's scale and chain index.
  template <class T>
  void addScalarAtScale(const T& value);
  /// Refuses (std::invalid_argument, the engine's "encrypted size must be 2"
  /// and what to do) a rotation or conjugation of more than 2 polynomials.
  void checkLinear(const char* operation) const;
  /// The engine's rescale by the last prime, unconditionally (after
  /// checkRescalePrecision).
  void rescaleToNext();
  /// isRescaleNeeded of a ciphertext of scale at chainIndex.
  bool isRescaleNeededAt(double scale, int chainIndex) const;
  /// Whether a rescale this ciphertext takes on its own way (a lowering, a
  /// landing, an operand rescaled first) relinearizes it first: it holds 3
  /// polynomials and the context the key. Decryption would multiply the
  /// rounding of the third polynomial by the square of the secret key, some
  /// 6 bits of precision at the usual scales.
  bool relinearizesForRescale() const;
  /// Relinearizes where relinearizesForRescale: called before every rescale
  /// the backend makes on its own (not before rescale() and rescaleRaw(),
  /// which leave the polynomials as they are).
  void relinearizeForRescale();
  /// rescale(), relinearizeForRescale first where a rescale is needed: the
  /// rescale of a lowering, of an operand rescaled first, and the one
  /// multiplyPlain and multiplyScalar make after their product.
  void rescaleOnItsOwn();
  /// The data prime of chainIndex, the one its rescale divides by.
  double primeAt(int chainIndex) const;
  /// Whether a rescale from chainIndex of a ciphertext of size polynomials
  /// and scale keeps the precision: always up to 3 polynomials; beyond, the
  /// scale it leaves is at least minScaleAfterRescale.
  bool rescaleKeepsPrecision(uint64_t size, double scale, int chainIndex) const;
  /// The encoding scale of chainIndex - 1 times the ring degree for each
  /// polynomial beyond the third.
  double minScaleAfterRescale(uint64_t size, int chainIndex) const;
  /// Refuses (std::invalid_argument "SealCkksCiphertext::rescale - the
  /// ciphertext at chain index C has K polynomials ..." and what to do) a
  /// rescale that does not keep the precision.
  void checkRescalePrecision(uint64_t size, double scale,
                             int chainIndex) const;
  /// Everything rescale() refuses of a ciphertext of size polynomials and
  /// scale at chainIndex, checked before anything changes: nothing where no
  /// rescale is needed; checkRescalePrecision; in nominal mode a scale after
  /// it below 1.
  void checkRescalable(uint64_t size, double scale, int chainIndex) const;

  const SealCkksContext& he;
  std::unique_ptr<rlwe::Ciphertext> cipher;
  /// Whether a product made this ciphertext and no rescale followed (a sum
  /// with such a one too); what isProductNotYetRescaled reads.
  bool productPending = false;
  /// Whether the scale stands a hair below the scale of its kind (ownScale),
  /// where the landing of a product after a scale change by 2^19 or more
  /// left it (raiseToLand: no whole number landed it precisely, and the one
  /// below kept its exact scale), and the products of such a tile: a sum with a tile of
  /// the scale of its kind takes this one at that scale (takesScaleOf),
  /// moving its values by the hair, at most 2^-19 of them, as the previous
  /// release's landing did. A landing, a scale set and a load clear it.
  bool hairBelow = false;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_SEAL_SEALCKKSCIPHERTEXT_H_
