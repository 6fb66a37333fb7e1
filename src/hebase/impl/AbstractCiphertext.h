#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTCIPHERTEXT_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTCIPHERTEXT_H_

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;
class AbstractPlaintext;

/// Backend-independent interface of one ciphertext: the object a CTile owns
/// and forwards its operations to. Every HE backend derives its ciphertext
/// class from it. About half of the virtual operations are pure; the others
/// have defaults here, written entirely in terms of the pure operations, the
/// owning context, a fresh encoder of the context and fresh plaintexts.
///
/// All operations act in place. After rotate(n), slot i holds what slot
/// (i + n) mod slotCount() held. The context must outlive the ciphertext.
class AbstractCiphertext : public Printable
{
protected:
  const HeContext& he;

public:
  explicit AbstractCiphertext(const HeContext& he);

  ~AbstractCiphertext() override;

  /// Prints a summary line beginning with "CTile" and, above VERBOSITY_LOW,
  /// the decrypted values (when the context can decrypt).
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy of the same backend class.
  virtual std::shared_ptr<AbstractCiphertext> doClone() const = 0;

  /// Writes the backend's binary form; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& stream) const = 0;

  /// Reads the backend's binary form; returns the number of bytes read.
  virtual std::streamoff load(std::istream& stream) = 0;

  virtual void add(const AbstractCiphertext& other) = 0;
  virtual void addRaw(const AbstractCiphertext& other) = 0;
  virtual void sub(const AbstractCiphertext& other) = 0;
  virtual void subRaw(const AbstractCiphertext& other) = 0;
  virtual void multiply(const AbstractCiphertext& other) = 0;
  /// A new ciphertext of the same backend class holding this one times other
  /// as multiply() forms it; this one is unchanged. The default multiplies a
  /// copy of this one; a backend that can write the product straight into a
  /// new ciphertext overrides it (no copy to overwrite).
  virtual std::shared_ptr<AbstractCiphertext>
  doGetMultiply(const AbstractCiphertext& other) const;
  virtual void multiplyRaw(const AbstractCiphertext& other) = 0;
  virtual void addPlain(const AbstractPlaintext& plain) = 0;
  virtual void addPlainRaw(const AbstractPlaintext& plain) = 0;
  virtual void subPlain(const AbstractPlaintext& plain) = 0;
  virtual void subPlainRaw(const AbstractPlaintext& plain) = 0;
  virtual void multiplyPlain(const AbstractPlaintext& plain) = 0;
  virtual void multiplyPlainRaw(const AbstractPlaintext& plain) = 0;
  virtual void square() = 0;
  virtual void squareRaw() = 0;

  /// Adds the scalar to every slot (encodes it and calls addPlain).
  virtual void addScalar(int value);
  virtual void addScalar(double value);
  /// Requires the trait supportsComplexNumbers.
  virtual void addScalar(const std::complex<double>& value);

  /// Multiplies every slot by the scalar (encodes it and calls
  /// multiplyPlain).
  virtual void multiplyScalar(long value);
  /// Calls the virtual multiplyScalar(long).
  virtual void multiplyScalar(int value);
  virtual void multiplyScalar(double value);
  /// Requires the trait supportsComplexNumbers.
  virtual void multiplyScalar(const std::complex<double>& value);
  /// Like multiplyScalar, through multiplyPlainRaw.
  virtual void multiplyScalarRaw(double value);
  virtual void multiplyScalarRaw(const std::complex<double>& value);

  /// Multiplies every slot by i. Requires the trait supportsComplexNumbers.
  virtual void multiplyImaginaryUnit();

  /// Keeps the real part of every slot; does nothing on a backend without
  /// complex numbers.
  virtual void nullifyImaginaryPart();

  virtual void relinearize() = 0;
  virtual void rescale() = 0;
  virtual void rescaleRaw() = 0;

  /// Sets the recorded scale without touching the content.
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;

  /// Number of polynomial components. The default throws.
  virtual uint64_t getSize() const;

  virtual void conjugate() = 0;
  virtual void conjugateRaw() = 0;
  virtual void negate() = 0;

  /// Cyclic rotation: afterwards slot i holds what slot (i + n) mod
  /// slotCount() held.
  virtual void rotate(int n) = 0;

  /// Copies of this ciphertext rotated by each of amounts, in order: what a
  /// clone rotated by amounts[i] holds, word for word. Backends whose
  /// rotations of one ciphertext can share work (one decomposition for all of
  /// them) override it; the default rotates clones one by one.
  virtual std::vector<std::shared_ptr<AbstractCiphertext>>
  rotatedCopies(const std::vector<int>& amounts) const;

  /// innerSum(1, n, false).
  virtual void innerSum(int n);

  /// Rotate-and-add with offsets firstOffset, 2*firstOffset, ... below
  /// endOffset (negated when reverse is set); with firstOffset 1 and endOffset
  /// 2^k, slot i ends holding the sum of slots i, ..., i+2^k-1 (cyclic). The
  /// rounds also end at the slot count, so a huge endOffset cannot overflow
  /// the doubling offset. Both offsets must be positive
  /// (std::invalid_argument "Rotation offsets should be positive.").
  virtual void innerSum(int firstOffset, int endOffset, bool reverse);

  /// Moves the ciphertext to a device. The default does nothing.
  virtual void toDevice(DeviceType type, int id);

  /// The default returns DEVICE_CPU 0.
  virtual Device getCurrentDevice() const;

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;

  /// The default throws.
  virtual void remod(int);

  virtual int slotCount() const = 0;

  /// Slot i becomes the sum of input slots i, ..., i+n-1 (cyclic), consuming
  /// the binary digits of n from the most significant one.
  virtual void sumExpBySquaringLeftToRight(int n);

  /// The same sum, consuming the binary digits of n from the least
  /// significant one.
  virtual void sumExpBySquaringRightToLeft(int n);

  /// Multiplies the represented values by factor by dividing the recorded
  /// scale, without any HE operation.
  virtual void multiplyByChangingScale(double factor);

  /// True when the object holds no ciphertext.
  virtual bool isEmpty() const = 0;

  /// True when the content would reveal the plaintext without the secret key.
  /// The default returns false.
  virtual bool isTransparent() const;

  /// Adds a fresh encryption of zero at its own chain index and scale to a
  /// transparent ciphertext, which keeps its value; does nothing otherwise.
  virtual void encryptZeroIfTransparent();

  /// The default returns -1 (no estimate).
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  /// Whether every operation refused on this ciphertext is refused on other,
  /// a ciphertext of the same context, and the other way round (with the same
  /// arguments, or operands that refuse alike), whatever values the two hold.
  /// A tile tensor that changes its tiles in place one by one keeps no copy to
  /// put back only where its tiles answer true, so a backend answers true only
  /// where its refusals come from a ciphertext's state alone (chain index,
  /// scale, number of polynomials, device, flags of its own), never from the
  /// values it holds, and the two states are equal. The default answers false.
  virtual bool refusesAlike(const AbstractCiphertext& other) const;

  /// Lowers the chain index by one through setChainIndex.
  void reduceChainIndex();

  /// Sets the chain index to that of other.
  void setChainIndex(const AbstractCiphertext& other);

  const HeContext& getHeContext() const { return he; }

protected:
  /// Whether other, like this ciphertext, is empty, or holds a ciphertext of
  /// this one's chain index, scale and device: the state that refusals of
  /// every backend depend on (refusesAlike adds a backend's own).
  bool hasSameReportedState(const AbstractCiphertext& other) const;

  /// Refuses (std::invalid_argument, the context's validateChainIndex text)
  /// a rescale from chainIndex where the context tracks chain indexes and
  /// none is left below it; at chain index 0 the text goes on with
  /// HeUtils::pastDepthText of who (the class) and operation. Nothing where
  /// the context's traits keep no explicit chain indexes.
  void checkLevelBelow(int chainIndex, const char* who, const char* operation) const;

  /// The rounds of innerSum, without its checks: for the offsets r =
  /// firstOffset, 2*firstOffset, ... below endOffset and below the slot
  /// count, adds a clone rotated by r (by -r when reverse is set).
  /// firstOffset must be positive.
  void addRotatedCopies(int firstOffset, int endOffset, bool reverse);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTCIPHERTEXT_H_
