#ifndef KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_

#include <memory>

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/TrackingObject.h"

namespace kestrova {

class TrackingContext;

/// Common base of the ciphertexts of the simulated contexts. It holds a chain
/// index and a device (no slot values), counts operations in the run
/// statistics of its TrackingContext (save counts "cSave", load "cLoad"), and
/// offers the operand check that every simulated two-operand operation runs
/// first.
///
/// A new object has chain index -1 and a device of type 2 (neither CPU nor
/// GPU) until the encoder, a load, the tile layer or toDevice sets one.
///
/// It also keeps the number of polynomials that a real backend's ciphertext
/// would hold at this point, by the rules the CKKS backends follow:
/// - 2 for an encryption or a bootstrapped result;
/// - a raw product holds both operands' counts added, less one (3 for two
///   operands of 2), a sum or a difference the larger count, and a
///   relinearization leaves 2, where it counts (or records) one only for
///   more than 2 (relinearizing 2 polynomials does nothing on the backends);
/// - a ciphertext of 3 polynomials is relinearized by the backends before a
///   rescale they make of it on their own, and is counted so here: before a
///   lowering of its chain index (setChainIndex, or the lowering of a sum
///   with a lower ciphertext), before a product by a plaintext or by a
///   constant that is not whole (the imaginary unit included, which
///   "SEAL_CKKS" multiplies by as a plaintext), before a rotation
///   ("OpenFHE_CKKS"; the other backends refuse to rotate it), and as an
///   operand of a product of ciphertexts (a copy of the other operand; a
///   square relinearizes its operand once). A rescale asked for, a product
///   by a whole number and a sum at one chain index keep the count; 4
///   polynomials or more, which no relinearization key takes, stay as they
///   are;
/// - save writes the count where it is not 2, and load restores it (see
///   save).
/// The count is not reported through getSize (the trait supportsGetSize
/// stays false).
class TrackingCiphertext
    : public TrackingObject<AbstractCiphertext, RunStats::C_SAVE,
                            RunStats::C_LOAD>
{
public:
  explicit TrackingCiphertext(const TrackingContext& context);
  ~TrackingCiphertext() override;

  /// Counts one rotation by offset at this object's chain index and device.
  void increaseRotationCounter(int offset) const;

  /// The simulated contexts refuse by chain index, scale and device, never
  /// by the values: true where other has this ciphertext's.
  bool refusesAlike(const AbstractCiphertext& other) const override;

  /// Checks that other is on the same device and at a compatible chain index;
  /// may lower this ciphertext's chain index when the traits allow it.
  void validateAndMakeCompatible(const AbstractCiphertext& other);

  /// As above for a plaintext operand. Returns an empty pointer when other
  /// can be used as it is, or a new plaintext holding other re-encoded at this
  /// ciphertext's chain index, to be used in its place.
  std::shared_ptr<AbstractPlaintext> validateAndMakeCompatible(
      const AbstractPlaintext& other);

  /// The number of polynomials a real backend would hold here (see above).
  int getPolynomialCount() const { return polynomials; }

  /// Marks the ciphertext as holding 2 polynomials: what an encryption or a
  /// bootstrapping leaves (used by the simulated encoders and bootstrap
  /// evaluators).
  void setFreshPolynomialCount() { polynomials = FRESH_POLYNOMIALS; }

  /// An encryption at chainIndex through setChainIndex: 2 polynomials, of
  /// which none is relinearized on the way there (what the ciphertext held
  /// before is replaced, not lowered). When setChainIndex refuses, the count
  /// stays as it was.
  void setFreshAtChainIndex(int chainIndex);

  /// The polynomials of a ciphertext of any backend: a simulated one's count,
  /// 2 for any other.
  static int polynomialCountOf(const AbstractCiphertext& c);

  /// Without the trait supportsExplicitChainIndices does nothing. Otherwise
  /// the index must lie in [0, top] and not above the current one; a
  /// lowering relinearizes 3 polynomials first (see above).
  void setChainIndex(int chainIndex) override;

  /// The chain index header: the int32 chain index where the ciphertext
  /// holds 2 polynomials, as every record before the count was kept; for any
  /// other count the int32 SAVED_COUNT_MARK, the int32 chain index and the
  /// int32 count. Counts "cSave".
  std::streamoff save(std::ostream& out) const override;

  /// Reads the header that save writes; nothing changes when it is refused.
  std::streamoff load(std::istream& in) override;

  /// The chain index field of a record whose count follows: no chain index
  /// (-1 marks a ciphertext never encrypted).
  static constexpr int SAVED_COUNT_MARK = -2;

protected:
  TrackingCiphertext(const TrackingCiphertext& src);
  TrackingCiphertext& operator=(const TrackingCiphertext&) = delete;

  /// What the header of a saved ciphertext holds.
  struct SavedHeader
  {
    int chainIndex = -1;
    int polynomials = FRESH_POLYNOMIALS;
  };

  /// Reads the header that save writes, without changing this ciphertext. A
  /// count outside [2, MAX_POLYNOMIALS], or other than 2 at chain index -1
  /// (a ciphertext never encrypted holds no product), is refused with
  /// std::runtime_error.
  static SavedHeader readSavedHeader(std::istream& in);

  /// The Tracking object's completeLoad of the header's chain index; the
  /// ciphertext then holds the header's count.
  void completeLoad(const SavedHeader& header);

  /// As setChainIndex, for the chain index that a rescale leaves: the
  /// polynomials stay as they are.
  void setRescaledChainIndex(int chainIndex);

  /// Takes the count of a raw product of this ciphertext by other (squareRaw
  /// passes this ciphertext): an operand of 3 polynomials is relinearized
  /// first (other in a copy, this one once for a square), then the two
  /// counts added, less one.
  void countProductPolynomials(const AbstractCiphertext& other);

  /// Takes the count of a sum or difference with other: the larger one,
  /// other's relinearized first where it stands above this ciphertext's
  /// chain index (the backends lower a copy of it).
  void countSumPolynomials(const AbstractCiphertext& other);

  /// Where a backend relinearizes this ciphertext on its own (before a
  /// rescale it makes of it, see above): relinearizes 3 polynomials,
  /// counting it through countInnerRelinearization. Any other count stays.
  void relinearizeInside();

  /// Counts a relinearization that a backend makes inside another
  /// operation: "relinearize" at this ciphertext's chain index and device. A
  /// recorded circuit counts nothing: the backend relinearizes inside the
  /// node it runs, whose cost says so.
  virtual void countInnerRelinearization() const;

  /// True when a relinearization has something to do: more than 2
  /// polynomials (a raw product, or a sum with one).
  bool needsRelinearization() const { return polynomials > FRESH_POLYNOMIALS; }

  /// Restores a count kept before an operation that failed.
  void setPolynomialCount(int count) { polynomials = count; }

  /// The header of a record without the count (a ciphertext whose record
  /// never carries it).
  std::streamoff saveChainIndex(std::ostream& out) const
  {
    return TrackingObject::save(out);
  }

  static constexpr int FRESH_POLYNOMIALS = 2;
  // 3 polynomials: a product of two relinearized ones, which a key takes.
  static constexpr int RELINEARIZABLE_POLYNOMIALS = 3;
  static constexpr int MAX_POLYNOMIALS = 1 << 16;

private:
  int polynomials = FRESH_POLYNOMIALS;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_TRACKINGCIPHERTEXT_H_
