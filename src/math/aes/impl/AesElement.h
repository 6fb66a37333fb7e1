#ifndef KESTROVA_MATH_AES_IMPL_AESELEMENT_H_
#define KESTROVA_MATH_AES_IMPL_AESELEMENT_H_

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class CTile;
class HeContext;

/// AES blocks encrypted under HE in bit-sliced form: tile [n][k] encrypts, in
/// slot j, bit k of byte n of block j (bit k of a byte x is (x >> k) & 1 with
/// lsbFirst true, (x >> (7 - k)) & 1 otherwise). For 16-byte blocks byte n is
/// row n mod 4, column n div 4 of the AES state. One HE operation on a tile
/// acts on that bit of every block at once.
///
/// An element is empty until heEncrypt or load packs it, and stays packed.
/// Accessors hand out the element's own tiles (shared pointers); copies are
/// deep. Saved without a saved-object header, as a record inside its owner's.
/// Not thread-safe: one thread drives an element; its loops are parallel
/// inside. The context must outlive the element.
class AesElement : public SaveableBasic
{
public:
  using TileMatrix = std::vector<std::vector<std::shared_ptr<CTile>>>;

  /// An empty, unpacked element with lsbFirst true.
  AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out);
  AesElement(const AesElement& other);
  AesElement(AesElement&& other) noexcept;
  AesElement& operator=(const AesElement& other);
  AesElement& operator=(AesElement&& other) noexcept;
  ~AesElement() override;

  /// Gives the tiles the shape of other's and fills them with new copies of
  /// other's tiles, so that the two elements share no ciphertext.
  void deepCopyFromOther(const AesElement& other);

  /// Encrypts blocks (all of one size, at most 32 bytes, at most slotCount
  /// blocks) bit by bit at chainIndex (-1: the top of the chain). Slots from
  /// the number of blocks onward hold 0. Fails on a packed element; on
  /// failure the element is left as it was.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                 int chainIndex,
                 bool lsbFirst);

  /// The input checks of heEncrypt (std::runtime_error).
  void validateData(const std::vector<std::vector<uint8_t>>& blocks) const;

  /// Packed, with 8 non-empty tiles per byte, and (when asked) all of them
  /// at the chain index of tiles[0][0].
  virtual void validate(bool validateSameChainIndex) const;

  /// 8 times the number of bytes (validates first).
  virtual int getNumUsedTiles() const;

  std::vector<std::shared_ptr<CTile>>& getByte(int row, int col);
  const std::vector<std::shared_ptr<CTile>>& getByte(int row, int col) const;
  std::shared_ptr<CTile> getBitByByte(int byte, int bit);
  std::shared_ptr<const CTile> getBitByByte(int byte, int bit) const;
  std::shared_ptr<CTile> getBitByRowCol(int row, int col, int bit);
  std::shared_ptr<const CTile> getBitByRowCol(int row, int col, int bit) const;

  /// All tiles, byte-major: entry 8 * byte + bit (validates first).
  std::vector<std::shared_ptr<CTile>> getFlattenedCTiles() const;
  std::shared_ptr<CTile> getBitFlattened(int i);
  std::shared_ptr<const CTile> getBitFlattened(int i) const;

  int getChainIndex() const;
  void setChainIndex(int chainIndex);

  /// Lowers every tile to the lowest chain index among them.
  void alignChainIndexes();

  Device getCurrentDevice() const;

  /// False when the tiles are on a GPU: the loops then run on one thread.
  bool shouldParallelize() const;

  /// Bootstraps every tile (in pairs when the context supports bootstrapping
  /// two real tiles at once).
  void bootstrap();

  /// Maps every bit b of bytes 0..15 to b^2 (3 - 2b), pulling values near 0
  /// and 1 closer to them; two multiplication levels. For 16-byte elements.
  void reduceNoise();

  std::streamoff save(std::ostream& out) const override;

  /// Reads a record into the element. On failure the element is left as it
  /// was.
  std::streamoff load(std::istream& in) override;

  /// Prints the chain index (from VERBOSITY_REGULAR), the time since the
  /// last detailed print, the memory and the noise (from VERBOSITY_DETAILED)
  /// and the decrypted blocks (VERBOSITY_EXTRA_DETAILED, except for elements
  /// that hold key material).
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// debugPrint with the element's own verbosity and stream.
  void debugPrintInternal(const std::string& title) const;

  /// Decrypt and print one block, or all blocks, with AesUtils::printAesBlock.
  /// Refused on elements that hold key material.
  void debugPrintAesBlock(unsigned int blockIndex,
                          std::ostream& out,
                          bool asMatrix,
                          bool asBits) const;
  void debugPrintAesBlocks(std::ostream& out, bool asMatrix, bool asBits) const;

  const HeContext& getHeContext() const { return he; }
  bool isPacked() const { return packed; }
  uint32_t getNumBlocks() const { return numBlocks; }
  bool isLsbFirst() const { return lsbFirst; }
  /// The number of bytes per block (entries of the tile matrix).
  int getNumBytes() const { return static_cast<int>(tiles.size()); }

protected:
  const HeContext& he;
  bool packed = false;
  uint32_t numBlocks = 0;
  bool lsbFirst = true;
  TileMatrix tiles;
  Verbosity verbosity;
  std::ostream& out;
  mutable std::optional<std::chrono::system_clock::time_point> lastPrintTime;

  /// True for elements whose bits are key material: their prints never show
  /// the decrypted blocks.
  bool holdsSecret = false;

  /// Checks the tiles of a matrix as validate does for a packed element.
  static void validateTiles(const TileMatrix& tiles,
                            bool validateSameChainIndex);

private:
  /// Decrypts bytes 0..15 of every tile and assembles blocks 0..count-1.
  std::vector<std::vector<uint8_t>> decryptBlocks(uint32_t count) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_IMPL_AESELEMENT_H_
