#ifndef KESTROVA_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H_

#include <memory>

#include "hebase/mockup/TrackingCiphertext.h"

namespace kestrova {

class EmptyContext;

/// The ciphertext of an EmptyContext: a chain index, a device and a flag
/// telling whether a chain index was ever set; no slot values. Every
/// operation counts itself in the context's run statistics and moves the
/// chain index the way a real backend would (the rescales lower it by one,
/// through setChainIndex and so through the context's abort check). The
/// scale is always 1.0. Opens no timed sections.
///
/// Saved form: the Tracking ciphertext's header (the int32 chain index, with
/// the polynomial count where it is not 2), then the flag as one bool byte.
class EmptyCiphertext : public TrackingCiphertext
{
  const EmptyContext& emptyContext;
  bool hasValue = false;

public:
  explicit EmptyCiphertext(const EmptyContext& context);
  ~EmptyCiphertext() override;

  /// Counts "cCopy" unless the chain index reads -1.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the header and the flag; nothing changes when the read fails or
  /// the record holds a product without a value.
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
  /// Counts "multiplyPlainRaw"; does not rescale.
  void multiplyScalar(long value) override;

  void multiplyImaginaryUnit() override;

  /// Counts "relinearize" only for more than 2 polynomials (a raw product,
  /// or a sum with one; see TrackingCiphertext), as the real backends
  /// relinearize nothing else.
  void relinearize() override;
  void rescale() override;
  /// Counts "rescaleRaw", then lowers the chain index by one.
  void rescaleRaw() override;

  /// Ignored: the scale is always 1.0.
  void setScale(double scale) override;
  double getScale() const override;

  void conjugate() override;
  void conjugateRaw() override;
  void negate() override;

  /// Counts one rotation by n.
  void rotate(int n) override;

  using AbstractCiphertext::innerSum;
  /// The counting image of the rotate-and-add loop: for the offsets
  /// firstOffset, 2*firstOffset, ... below endOffset and below the slot count
  /// (where the generic loop also stops), clone, rotate (by minus
  /// the offset when reverse is set) and add. Nothing happens when firstOffset
  /// is not below endOffset; a first offset below 1 is refused
  /// (std::invalid_argument), since its doubling would never end.
  void innerSum(int firstOffset, int endOffset, bool reverse) override;

  using AbstractCiphertext::setChainIndex;
  /// Marks the ciphertext as holding a value, sets the chain index (Tracking
  /// validation) and runs the context's abort check.
  void setChainIndex(int chainIndex) override;

  /// Not implemented (std::runtime_error "Not implemented").
  void multiplyByChangingScale(double factor) override;

  /// True until a chain index is first set (or as loaded).
  bool isEmpty() const override;

protected:
  EmptyCiphertext(const EmptyCiphertext& src);

private:
  /// Throws std::invalid_argument when the chain index cannot be lowered by
  /// one (at chain index 0), so that a multiplication or rescale that would
  /// fail counts nothing and changes nothing; the refusal names operation
  /// and the chain index after HeContext::validateChainIndex's words.
  void ensureRescalable(const char* operation) const;

  /// setChainIndex's steps; rescaled says that a rescale of its own lowers
  /// the chain index, which keeps the polynomials as they are.
  void takeChainIndex(int chainIndex, bool rescaled);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_EMPTYCIPHERTEXT_H_
