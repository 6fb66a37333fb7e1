#ifndef KESTROVA_MATH_AES_AESKEY_H_
#define KESTROVA_MATH_AES_AESKEY_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class AesBitwiseKey;
class CTile;
class HeContext;

/// An AES key of 128, 192 or 256 bits encrypted under HE. The key is
/// expanded in the clear (FIPS-197) and every bit of every round key is
/// encrypted, in one of two forms:
/// - bitwise: one AesBitwiseKey per round key, at the chain index where
///   AddRoundKey meets it (getChainIndexAtAddRoundKey); the form the
///   transciphering engine consumes;
/// - compressed: all bits in the slots of one ciphertext (slot 128 r + 8 n + k
///   holds bit k of byte n of round key r), small to store and send.
/// A loaded key is always in the bitwise form. The plain key and its schedule
/// never leave the caller's buffers: working copies are wiped, and the prints
/// never show decrypted key bits. Saved with the class name "AesKey". The
/// context must outlive the key. Not thread-safe.
class AesKey : public Saveable
{
public:
  AesKey(const HeContext& he, Verbosity verbosity);
  ~AesKey() override;

  /// Encrypts a plain key of 16, 24 or 32 bytes in the requested form;
  /// any data of the other form is released.
  void heEncrypt(const std::vector<uint8_t>& plainKey, bool compressed);

  /// Expands the compressed form into the bitwise form.
  void uncompress();

  /// Initialised, with a supported key size and exactly one complete form.
  void validateLegal() const;

  /// validateLegal, and the key is in the bitwise form.
  void validatePrepared() const;

  int getNumRoundKeys() const;
  int getNumUsedTiles() const;
  int getChainIndexAtAddRoundKey() const;
  void setChainIndex(int chainIndex);
  int getChainIndex() const;

  const HeContext& getHeContext() const { return he; }
  int getContextId() const override;

  bool isInitialized() const { return initialized; }
  bool isCompressed() const { return compressed; }
  int getKeySize() const { return keySize; }

  /// Round key r in the bitwise form (entry r of the round keys).
  const std::vector<std::shared_ptr<AesBitwiseKey>>& getRoundKeys() const
  {
    return roundKeys;
  }
  std::shared_ptr<const CTile> getCompressedBits() const
  {
    return compressedBits;
  }

  /// "AES key <title>:", then the chain index of the compressed tile, or the
  /// print of every round key (titles "round key #r"); never the key bits.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The compressed encryption of an expanded key.
  void encryptCompressed(const std::vector<std::vector<uint8_t>>& expandedKey);

  /// Encrypts one bit per slot into a new compressed tile, at the top of the
  /// chain.
  void encryptBits(const std::vector<uint8_t>& bits);

  /// For every byte in order, its bits 0 to 7 ((byte >> k) & 1).
  static std::vector<uint8_t> extractBits(const std::vector<uint8_t>& bytes);

protected:
  void saveImpl(std::ostream& out) const override;

  /// Reads a key body; on failure the key is left as it was. A compressed
  /// record is expanded into the bitwise form.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AesKey"; }

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseKey>> roundKeys;
  std::shared_ptr<CTile> compressedBits;
  bool initialized = false;
  bool compressed = true;
  int32_t keySize = -1;
  Verbosity verbosity;
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_AESKEY_H_
