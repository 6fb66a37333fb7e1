#ifndef KESTROVA_MATH_AES_AESCONVERTER_H_
#define KESTROVA_MATH_AES_AESCONVERTER_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class AesHTable;
class AesKey;
class AesState;
class CTile;
class HeContext;
class NumberConfig;

/// The transciphering engine: runs AES under HE on AES-encrypted blocks, so
/// that a server turns a client's AES-ECB, -CTR or -GCM ciphertext into the
/// client's numbers encrypted under HE without seeing them.
///
/// One batch holds up to slotCount blocks, one per slot, bit-sliced into the
/// 128 tiles of an AES state; the cost of a batch does not depend on how many
/// slots are filled. Encrypted bits are returned as 128 tiles (entry 8n + k:
/// bit k of byte n, least significant first); numbers as 128 / w tiles per
/// batch (entry p: the number at position p of every block).
///
/// With a bootstrap gap g (chain index after bootstrapping minus the minimum
/// for bootstrapping m) from 5 to 13 the converter bootstraps, reduces noise
/// and lowers chain indexes itself at fixed points of every round; otherwise
/// it relies on the automatic bootstrapping of the tiles.
///
/// The context and the key must outlive the converter. All decryptions are
/// const and leave the converter unchanged; one converter may serve one
/// thread at a time (its loops are parallel inside).
class AesConverter
{
public:
  /// Refuses a context that is not bootstrappable, then a key that is not
  /// encrypted in the bitwise form.
  AesConverter(const HeContext& he,
               const AesKey& aesKey,
               Verbosity verbosity = VERBOSITY_NONE,
               std::ostream& out = std::cout);

  AesConverter(const AesConverter&) = delete;
  AesConverter& operator=(const AesConverter&) = delete;
  ~AesConverter();

  /// Encrypts at most slotCount plain blocks with AES under HE; returns the
  /// 128 bit tiles of the ciphertext blocks.
  std::vector<std::shared_ptr<CTile>> encryptAesBatchEcb(
      const std::vector<std::vector<uint8_t>>& plainBlocks) const;

  /// Decrypts at most slotCount AES-ECB blocks under HE into number tiles.
  /// Needs automatic bootstrapping.
  std::vector<std::shared_ptr<CTile>> decryptAesBatchEcb(
      const std::vector<std::vector<uint8_t>>& cipherBlocks,
      const NumberConfig& numberConfig) const;

  /// Any number of AES-ECB blocks: one vector of number tiles per batch.
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesEcb(
      const std::vector<std::vector<uint8_t>>& cipherBlocks,
      const NumberConfig& numberConfig) const;

  /// One batch of AES-CTR: the 128 bit tiles of the plain blocks. Slots
  /// without a ciphertext block keep the (squared) key stream of their
  /// counter block.
  std::vector<std::shared_ptr<CTile>> doDecryptAesBatchCtr(
      const std::vector<std::vector<uint8_t>>& cipherBlocks,
      const std::vector<std::vector<uint8_t>>& counterBlocks) const;

  /// Any number of AES-CTR blocks from the initial counter block iv: one
  /// vector of number tiles per batch.
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesCtr(
      const std::vector<uint8_t>& iv,
      const std::vector<std::vector<uint8_t>>& cipherBlocks,
      const NumberConfig& numberConfig) const;

  /// Stores the GCM hash-key table (replacing any earlier one).
  void setHTable(const std::shared_ptr<const AesHTable>& hTable);
  bool isHTableSet() const { return hTable != nullptr; }

  /// AES-GCM decryption under HE (no additional data, 16-byte tag). Every
  /// number is multiplied by the encrypted authentication indicator, which
  /// is also written into authResult: 1 in every slot when the tag matches,
  /// 0 otherwise (a wrong tag is not an error).
  std::vector<std::vector<std::shared_ptr<CTile>>> decryptAesGcm(
      CTile& authResult,
      const std::vector<uint8_t>& iv,
      const std::vector<std::vector<uint8_t>>& cipherBlocks,
      const std::vector<uint8_t>& tag,
      const NumberConfig& numberConfig) const;

  /// The GHASH of the blocks under HE, XORed with AES_K(J0) (slot ivSlot of
  /// encryptedIv) and compared with tag: the indicator in every slot of
  /// authResult, at targetChainIndex.
  void authenticateAesBlocks(CTile& authResult,
                             const std::vector<std::vector<uint8_t>>& cipherBlocks,
                             const std::vector<uint8_t>& tag,
                             std::vector<std::shared_ptr<CTile>> encryptedIv,
                             int ivSlot,
                             int targetChainIndex) const;

  /// The tiles of the key plus those of the H table when set.
  int getNumUsedTiles() const;

  /// False when the context's default device is a GPU.
  bool shouldParallelize() const;

  /// "*** Starting AES <title> ***" (after an empty line above
  /// VERBOSITY_LOW); nothing at VERBOSITY_NONE.
  void printStepTitle(const std::string& title) const;

  // ----- Chain-index policy -----

  int getBootstrapGap() const;
  /// 5 <= gap <= 13.
  bool shouldManuallyHandleCi() const;
  /// chainIndex - m >= n.
  bool isAboveMinBsCi(int chainIndex, int n) const;
  /// The chain index at which a batch's state is encrypted.
  int getCiToEncrypt() const;
  void handleCiAfterSubBytes(AesState& state) const;
  void handleCiAfterMixColumns(AesState& state) const;
  void handleCiAfterAddRoundKey(AesState& state) const;
  void handleCiAtEnd(AesState& state) const;
  void handleCiCtrMode(CTile& tile) const;

  /// The chain index at which AddRoundKey meets the round keys, given the
  /// gap between the chain index after bootstrapping and the minimum chain
  /// index for bootstrapping minBsCi: minBsCi + gap for gaps up to 4 and from
  /// 14; minBsCi + 4 for 5 to 7 and 9 to 11; minBsCi + 8 for 8; minBsCi + 10
  /// for 12 and 13.
  static int getChainIndexAtAddRoundKey(int gap, int minBsCi);

  int getNumRounds() const { return numRounds; }

private:
  const HeContext& he;
  const AesKey& aesKey;
  std::shared_ptr<const AesHTable> hTable;
  int numRounds = -1;
  Verbosity verbosity;
  std::ostream& out;

  int minBsCi() const;
  /// True when the state's chain index is m + gap (right after a bootstrap).
  bool isAtTop(const AesState& state) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_AESCONVERTER_H_
