#ifndef KESTROVA_HEBASE_TILE_H_
#define KESTROVA_HEBASE_TILE_H_

#include <cstdint>
#include <memory>

#include "hebase/Device.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class CTile;

/// The unit in which higher layers compute: one backend object holding one
/// vector of slots under one HE context. Abstract base of the ciphertext tile
/// (CTile), the plaintext tile (PTile) and the message tile (MTile).
///
/// Its operations let any tile act as the right-hand operand of an operation
/// on a ciphertext tile: addTo(target) adds this tile into target under the
/// target's rules, subFrom(target) subtracts it from target and multiplyTo
/// multiplies target by it; the Raw forms use the target's raw operations.
class Tile : public Saveable
{
public:
  Tile() = default;
  Tile(const Tile&) = default;
  Tile(Tile&&) = default;
  Tile& operator=(const Tile&) = default;
  Tile& operator=(Tile&&) = default;
  ~Tile() override;

  /// A new heap copy of the same kind, owned by the caller.
  virtual Tile* clone() const = 0;

  /// A new copy in a shared pointer.
  virtual std::shared_ptr<Tile> cloneSharedPtr() const = 0;

  /// Estimated size in bytes (-1 when the backend gives no estimate).
  virtual int64_t getEstimatedMemoryUsageBytes() const = 0;

  /// Lowers the chain index by one.
  virtual void reduceChainIndex() = 0;

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  /// Moves the tile to the device; a type outside DeviceType is refused
  /// (std::invalid_argument) before anything changes.
  virtual void toDevice(DeviceType type, int deviceId) = 0;
  virtual Device getCurrentDevice() const = 0;
  virtual int slotCount() const = 0;
  virtual bool isEncrypted() const = 0;

  virtual void addTo(CTile& target) const = 0;
  virtual void addToRaw(CTile& target) const = 0;
  virtual void subFrom(CTile& target) const = 0;
  virtual void subFromRaw(CTile& target) const = 0;
  virtual void multiplyToRaw(CTile& target) const = 0;
  virtual void multiplyTo(CTile& target) const = 0;

  /// Cyclic rotation by n slots (normalised with mod()).
  virtual void rotate(int n) = 0;

  /// Normalises a rotation offset for a tile of slots slots (slots > 0): the
  /// result lies strictly between -slots and slots and keeps the sign of n.
  /// 10 with 8 slots gives 2, -10 gives -2, 8 and -8 give 0, -3 stays -3.
  static int mod(int n, int slots);

protected:
  /// impl, the backend object of this tile, when there is one. A tile
  /// without one is empty: it was moved from, or copied from such a tile.
  /// It still belongs to its context and can be refilled or assigned, but
  /// every other use ends here with std::runtime_error "<class> is empty
  /// (moved from): fill it by encoding, loading or assignment before using
  /// it", never with a null dereference.
  template <class Impl>
  const std::shared_ptr<Impl>& filled(const std::shared_ptr<Impl>& impl) const
  {
    if (!impl)
      throwEmpty();
    return impl;
  }

private:
  [[noreturn]] void throwEmpty() const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_TILE_H_
