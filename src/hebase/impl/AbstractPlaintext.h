#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTPLAINTEXT_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTPLAINTEXT_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "hebase/Device.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;

/// Backend-independent interface of one encoded, unencrypted plaintext: the
/// object a PTile owns, that encoders fill and read, and that ciphertexts take
/// as the operand of their plaintext operations. Backends implement the pure
/// operations; the others have defaults here. The context must outlive the
/// plaintext.
class AbstractPlaintext : public Printable
{
protected:
  const HeContext& he;

public:
  explicit AbstractPlaintext(const HeContext& he);

  ~AbstractPlaintext() override;

  /// Prints a summary line beginning with "PTile" and, above VERBOSITY_LOW,
  /// the decoded values.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// A deep copy of the same backend class.
  virtual std::shared_ptr<AbstractPlaintext> doClone() const = 0;

  /// Writes the backend's binary form; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& stream) const = 0;

  /// Reads the backend's binary form; returns the number of bytes read.
  virtual std::streamoff load(std::istream& stream) = 0;

  /// Slot-wise sum into this plaintext. The default throws "not implemented".
  virtual void add(const AbstractPlaintext& other);

  /// Moves the plaintext to a device. The default does nothing.
  virtual void toDevice(DeviceType type, int id);

  /// The default returns DEVICE_CPU 0.
  virtual Device getCurrentDevice() const;

  virtual void setChainIndex(int chainIndex) = 0;

  virtual int getChainIndex() const = 0;

  virtual void setScale(double scale) = 0;

  virtual double getScale() const = 0;

  /// The number of slots the encoding holds.
  virtual int slotCount() const = 0;

  /// True when every slot encodes zero. The default throws "not implemented".
  virtual bool isAllZeroes() const;

  /// The default returns -1 (no estimate).
  virtual int64_t getEstimatedMemoryUsageBytes() const;

  /// Slot-wise product into this plaintext. The default throws
  /// "not implemented yet.".
  virtual void multiplyPlain(const AbstractPlaintext& other);

  /// Cyclic rotation: afterwards slot i holds what slot (i + n) mod
  /// slotCount() held. The default throws "not implemented yet.".
  virtual void rotate(int n);

  /// Lowers the chain index by one through setChainIndex.
  void reduceChainIndex();

  /// Sets the chain index to that of other.
  void setChainIndex(const AbstractPlaintext& other);

  /// Writes into target (a plaintext of the same context) the values of this
  /// plaintext encoded again at chainIndex, at the encoder's default scale.
  /// This plaintext is unchanged. A backend whose plaintexts do not hold
  /// their values may record the re-encoding instead.
  virtual void reencode(AbstractPlaintext& target, int chainIndex) const;

  const HeContext& getHeContext() const { return he; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTPLAINTEXT_H_
