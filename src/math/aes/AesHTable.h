#ifndef KESTROVA_MATH_AES_AESHTABLE_H_
#define KESTROVA_MATH_AES_AESHTABLE_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class AesBitwiseHTable;
class HeContext;

/// The powers H^1 .. H^(s+1) of the GCM hash key H = AES_K(0^128), encrypted
/// bit by bit under HE for the authentication of up to s ciphertext blocks:
/// batch b holds H^(b*S + j + 1) in slot j (S the slot count), the last
/// batch's remaining slots 0. Prepared by the holder of the AES key and sent
/// to the party that computes; the powers let anyone who can decrypt them
/// forge tags, so prints never show them and the saved form carries only
/// ciphertexts. Saved with the class name "AesHTable"; the number of batches
/// is derived from s and the loading context's slot count. The context must
/// outlive the table. Not thread-safe.
class AesHTable : public Saveable
{
public:
  AesHTable(const HeContext& he, Verbosity verbosity);
  ~AesHTable() override;

  /// Builds and encrypts the table from a plain key of 16, 24 or 32 bytes;
  /// sizeMaxAuthGroup 0 means the slot count. A refused key changes nothing.
  void heEncrypt(const std::vector<uint8_t>& plainKey,
                 uint32_t sizeMaxAuthGroup);

  int getSizeMaxAuthGroup() const { return sizeMaxAuthGroup; }
  /// ceil((s + 1) / slotCount).
  int getRequiredNumBatches() const;
  void validateInit() const;
  /// Empty (s 0, no batches), or initialised with exactly the required
  /// number of valid batches, each at one chain index.
  void validateLegal() const;
  void setChainIndex(int chainIndex);
  int getChainIndex() const;
  int getNumUsedTiles() const;
  bool isInitialized() const { return initialized; }

  const std::vector<std::shared_ptr<AesBitwiseHTable>>& getHTableBatches() const
  {
    return hTableBatches;
  }
  const HeContext& getHeContext() const { return he; }
  int getContextId() const override;

  /// "AES H table <title>:", then s and each batch's print (chain index,
  /// time, memory, noise; never the decrypted powers), or "Not initialized".
  /// Nothing below VERBOSITY_REGULAR.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

protected:
  void saveImpl(std::ostream& out) const override;
  /// Reads a table body; on failure the table is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "AesHTable"; }

private:
  const HeContext& he;
  std::vector<std::shared_ptr<AesBitwiseHTable>> hTableBatches;
  int32_t sizeMaxAuthGroup = 0;
  bool initialized = false;
  Verbosity verbosity;

  static int requiredBatches(int64_t sizeMaxAuthGroup, int slots);
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_AESHTABLE_H_
