#ifndef KESTROVA_HEBASE_PTILE_H_
#define KESTROVA_HEBASE_PTILE_H_

#include <iostream>
#include <memory>
#include <string>

#include "hebase/Tile.h"

namespace kestrova {

class HeContext;
class AbstractPlaintext;

/// A plaintext tile: owns one backend plaintext (AbstractPlaintext), a vector
/// of slot values encoded for a context but not encrypted. A value like
/// CTile: copies are deep, and a moved-from plaintext is empty as a
/// moved-from CTile is (the encoder, decryption, reencode into it, load and
/// assignment refill it; any other use throws). As the operand of a
/// ciphertext tile it is only read; chain-index matching works on copies.
class PTile : public Tile
{
  /// The context; a move keeps it in the source so that it can be refilled.
  const HeContext* context;
  /// The backend plaintext; null in a tile left empty by a move. Every use
  /// goes through getImpl(), which refuses an empty tile.
  std::shared_ptr<AbstractPlaintext> impl;

public:
  /// An empty plaintext of the context.
  explicit PTile(const HeContext& he);

  PTile(const PTile& src);
  PTile(PTile&& src) noexcept;
  PTile& operator=(const PTile& src);
  PTile& operator=(PTile&& src) noexcept;
  ~PTile() override;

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
  bool isEncrypted() const override { return false; }

  /// This tile as the operand of target: target.addPlain(*this) and so on.
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  /// Rotates by Tile::mod(n, slotCount()); no backend call when that is 0.
  void rotate(int n) override;

  // ----- Plaintext operations -----

  /// True when every slot is zero.
  bool isAllZeroes() const;

  /// The backend add, in place, without any matching.
  void add(const PTile& other);

  /// The backend multiplyPlain, in place, without any matching.
  void multiplyPlain(const PTile& other);

  /// Decodes this plaintext and encodes it again into target at chainIndex.
  /// This tile is unchanged.
  void reencode(PTile& target, int chainIndex) const;

  // ----- Access -----

  const HeContext& getHeContext() const { return *context; }
  /// The backend plaintext; an empty tile is refused (Tile::filled).
  AbstractPlaintext& getImpl() { return *filled(impl); }
  const AbstractPlaintext& getImpl() const { return *filled(impl); }
  std::shared_ptr<AbstractPlaintext> getImplPtr() const
  {
    return filled(impl);
  }
  /// The backend plaintext for the encoder, a decryption or reencode to
  /// overwrite: an empty tile first receives a new empty plaintext of its
  /// context.
  AbstractPlaintext& getImplForOverwrite();

  // ----- Saved body -----

  void saveImpl(std::ostream& stream) const override;
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "PTile"; }
};

/// Loads a saved PTile from a stream / file into the given context; anything
/// else fails with "Expected input to contain an object of type PTile.
/// Instead found <class>".
std::shared_ptr<PTile> loadPTile(const HeContext& he, std::istream& in);
std::shared_ptr<PTile> loadPTileFromFile(const HeContext& he,
                                         const std::string& fileName);

} // namespace kestrova

#endif // KESTROVA_HEBASE_PTILE_H_
