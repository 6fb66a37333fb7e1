#ifndef KESTROVA_HEBASE_CTILE_H_
#define KESTROVA_HEBASE_CTILE_H_

#include <complex>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "hebase/Tile.h"

namespace kestrova {

class HeContext;
class AbstractCiphertext;
class PTile;
class BootstrapConfig;

/// A ciphertext tile: owns one backend ciphertext (AbstractCiphertext) and
/// forwards almost every operation to it. On top of the backend it adds:
/// automatic bootstrapping of an operand that sits at the context's minimum
/// chain index for bootstrapping (multiplications only), equalisation of the
/// chain indexes of two operands unless the backend's traits say it does that
/// itself, a refresh of transparent ciphertexts after additions,
/// subtractions and plaintext multiplications, and normalised rotations.
///
/// A CTile is a value: copies are deep, and an operation never changes its
/// argument tile (it works on copies where an operand must be bootstrapped,
/// lowered or re-encoded). An operation that fails leaves this tile as it
/// was too: where the tile itself must be bootstrapped or lowered before the
/// backend operation, or an operation takes several backend steps, the work
/// runs on a copy that replaces the tile only on success. A tile must not
/// outlive its context. Not thread-safe for concurrent modification of one
/// tile.
///
/// A move takes the ciphertext over and leaves the source empty but still
/// bound to its context: isEmpty() is true, getHeContext() and getContextId()
/// answer, the encoder, load and assignment refill it, copies of it are
/// empty too, and every other use on it or with it as an argument throws
/// (see Tile::filled) before anything changes.
class CTile : public Tile
{
  /// The context; a move keeps it in the source so that it can be refilled.
  const HeContext* context;
  /// The backend ciphertext; null in a tile left empty by a move. Every use
  /// goes through getImpl(), which refuses an empty tile.
  std::shared_ptr<AbstractCiphertext> impl;

  /// One binary operation with another ciphertext tile, with or without
  /// automatic bootstrapping, followed by encryptZeroIfTransparent or not.
  template <typename Op>
  void binaryOp(const CTile& other, bool autoBs, bool refresh, Op op);

  template <typename Op>
  void plainOp(const PTile& other, bool autoBs, bool refresh, Op op);

  /// Runs step on this tile, or, when changesFirst (this tile is bootstrapped
  /// or lowered before the backend operation), on a copy that replaces this
  /// tile once step has returned: an operation refused after that first
  /// change leaves this tile as it was.
  template <typename Step>
  void onCopyIf(bool changesFirst, Step step);

  /// Whether handleAutomaticBs() would bootstrap this tile.
  bool bootstrapsAutomatically() const;

public:
  /// An empty ciphertext of the context, to be filled by the encoder or by
  /// loading.
  explicit CTile(const HeContext& he);

  CTile(const CTile& src);
  CTile(CTile&& src) noexcept;
  CTile& operator=(const CTile& src);
  CTile& operator=(CTile&& src) noexcept;
  ~CTile() override;

  // ----- Saveable -----

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;

  // ----- Tile -----

  Tile* clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int deviceId) override;
  Device getCurrentDevice() const override;
  int slotCount() const override;
  bool isEncrypted() const override { return true; }

  /// This tile as the operand of target: target.add(*this) and so on.
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  /// Rotates by Tile::mod(n, slotCount()); no backend call when that is 0.
  void rotate(int n) override;

  /// Copies rotated by each of amounts (as rotate on a copy), from one
  /// backend call: backends that share work between the rotations of one
  /// ciphertext do so.
  std::vector<CTile> rotatedCopies(const std::vector<int>& amounts) const;

  // ----- Forwarded to the backend ciphertext -----

  uint64_t getSize() const;
  /// True for a tile that holds no ciphertext yet (made from a context and
  /// never filled) or no longer (moved from).
  bool isEmpty() const;
  void relinearize();
  void rescale();
  void rescaleRaw();
  void conjugate();
  void conjugateRaw();
  void negate();
  void multiplyImaginaryUnit();
  void nullifyImaginaryPart();
  void multiplyByChangingScale(double factor);
  void addScalar(int value);
  void addScalar(double value);
  /// A value with imaginary part 0 takes the real path.
  void addScalar(const std::complex<double>& value);
  void multiplyScalar(int value);
  void multiplyScalar(long value);
  /// An integral value takes the integer path (no automatic bootstrapping);
  /// otherwise automatic bootstrapping, then the backend operation.
  void multiplyScalar(double value);
  /// A value with imaginary part 0 takes the real path.
  void multiplyScalar(const std::complex<double>& value);
  void multiplyScalarRaw(double value);
  void multiplyScalarRaw(const std::complex<double>& value);
  void innerSum(int rot1, int rot2, bool reverse = false);
  /// innerSum(1, slotCount(), false).
  void innerSum();
  void sumExpBySquaringLeftToRight(int n);
  void sumExpBySquaringRightToLeft(int n);

  // ----- Arithmetic with another ciphertext tile (other is unchanged) -----

  void add(const CTile& other);
  void addRaw(const CTile& other);
  void sub(const CTile& other);
  void subRaw(const CTile& other);
  void multiply(const CTile& other);
  void multiplyRaw(const CTile& other);
  void square();
  void squareRaw();

  // ----- Arithmetic with a plaintext tile (p is unchanged) -----

  void addPlain(const PTile& p);
  void addPlainRaw(const PTile& p);
  void subPlain(const PTile& p);
  void subPlainRaw(const PTile& p);
  void multiplyPlain(const PTile& p);
  void multiplyPlainRaw(const PTile& p);

  // ----- With a tile of any kind, this tile as the target -----

  void addTile(const Tile& t);
  void addTileRaw(const Tile& t);
  void subTile(const Tile& t);
  void subTileRaw(const Tile& t);
  void multiplyTile(const Tile& t);
  void multiplyTileRaw(const Tile& t);

  // ----- Copying forms -----

  CTile getMultiply(const CTile& other) const;
  CTile getMultiplyRaw(const CTile& other) const;
  CTile getMultiplyPlain(const PTile& p) const;
  CTile getMultiplyPlainRaw(const PTile& p) const;
  CTile getConjugate() const;

  // ----- Slot structure, bootstrapping and scale -----

  /// Multiplies blocks of slots together by rotate-and-multiply with doubling
  /// offsets rot1, 2*rot1, ... below rot2 and below the slot count (negated
  /// when reverse is set). Both offsets must be positive.
  void multiplySlots(int rot1, int rot2, bool reverse = false);
  /// multiplySlots(1, slotCount(), false).
  void multiplySlots();

  /// Sets the last n slots to zero (0 <= n <= slotCount()).
  void clearLastNSlots(int n);

  /// Bootstraps this tile in place with the context's bootstrap evaluator;
  /// a given configuration overrides the evaluator's own for this call.
  void bootstrap();
  void bootstrap(std::optional<BootstrapConfig> config);

  /// Bootstraps this tile when automatic bootstrapping is on and it sits at
  /// the minimum chain index for bootstrapping.
  void handleAutomaticBs();

  /// handleAutomaticBs() on this tile; then, under the same rule, returns a
  /// bootstrapped copy of other, or null. other itself is never changed.
  std::shared_ptr<CTile> handleAutomaticBs(const CTile& other);

  /// Equalises chain indexes: lowers this tile in place when it is higher, or
  /// returns a lowered copy of other when other is higher (null when no
  /// replacement is needed, or when the backend matches chain indexes
  /// itself).
  std::shared_ptr<CTile> makeChainIndexesEqual(const CTile& other);

  /// Matches a plaintext operand to this tile's chain index: a re-encoded
  /// copy when p is lower, a lowered copy when p is higher, or null.
  std::shared_ptr<PTile> makeChainIndexesEqual(const PTile& p);

  /// Checks the scale against target_scale (the context's accurate scale of
  /// this chain index when negative): throws outside error_epsilon, warns on
  /// standard output outside warn_epsilon, and with fix sets the scale to the
  /// target.
  void assertCorrectScale(const std::string& message = "",
                          double warn_epsilon = 1e-20,
                          double error_epsilon = 1e-10,
                          bool fix = true,
                          double target_scale = -1);

  // ----- Access -----

  const HeContext& getHeContext() const { return *context; }
  /// The backend ciphertext; an empty tile is refused (Tile::filled).
  AbstractCiphertext& getImpl() { return *filled(impl); }
  const AbstractCiphertext& getImpl() const { return *filled(impl); }
  std::shared_ptr<AbstractCiphertext> getImplPtr() const
  {
    return filled(impl);
  }
  /// The backend ciphertext for the encoder to overwrite: an empty tile
  /// first receives a new empty ciphertext of its context.
  AbstractCiphertext& getImplForOverwrite();
  /// Makes c this tile's ciphertext, without a copy (for front ends that
  /// wrap what a backend returns). A null c, or one of another context, is
  /// refused with std::invalid_argument and the tile is unchanged.
  void internalSetImpl(std::shared_ptr<AbstractCiphertext> c);

  // ----- Saved body -----

  void saveImpl(std::ostream& stream) const override;
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "CTile"; }
};

/// Loads a saved CTile of the given context from a stream / file; anything
/// else fails with "Expected input to contain an object of type CTile.
/// Instead found <class>".
std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in);
std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he,
                                         const std::string& fileName);

} // namespace kestrova

#endif // KESTROVA_HEBASE_CTILE_H_
