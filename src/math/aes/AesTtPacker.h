#ifndef KESTROVA_MATH_AES_AESTTPACKER_H_
#define KESTROVA_MATH_AES_AESTTPACKER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrova {

class AesKey;
class CTile;
class CTileTensor;
class DataPacking;
class DoubleTensor;
class EncryptedData;
class NumberConfig;
struct TensorPacking;

/// Where one number travels: position indexInBlock (0 to 128 / w - 1) of
/// block blockIndex of the whole list of blocks.
struct NumberLocation
{
  size_t indexInBlock = 0;
  size_t blockIndex = 0;

  bool operator==(const NumberLocation& other) const
  {
    return indexInBlock == other.indexInBlock && blockIndex == other.blockIndex;
  }
};

/// Both sides of moving numbers through AES: on the client the placement of
/// the numbers of dense tensors in plain 16-byte blocks and their byte
/// encoding; on the server the packing of the number tiles that AES-CTR
/// decryption under HE produced into ciphertext tile tensors of a data
/// packing plan. Block b is decrypted in batch b div s, slot b mod s (s the
/// slot count), so the number at position p of block b is in tile
/// (b div s) * numValsPerBlock + p of the concatenated batches, slot b mod s.
/// Static operations only.
class AesTtPacker
{
public:
  AesTtPacker() = delete;

  /// One optional location per element of a tensor's original form (empty:
  /// not transmitted).
  using Locations = std::vector<std::optional<NumberLocation>>;
  /// One Locations per item of a plan.
  using PlanLocations = std::vector<Locations>;
  /// Per AES batch, 128 / w number tiles.
  using BatchesOfBlocks = std::vector<std::vector<std::shared_ptr<CTile>>>;

  /// 1 + the largest blockIndex present (1 when none is).
  static int getNumRequiredBlocks(const PlanLocations& locations);

  /// ceil(getNumRequiredBlocks / slots).
  static int getNumRequiredBatches(const PlanLocations& locations, int slots);

  /// Every element of every item placed, the items one after another
  /// without gaps.
  static PlanLocations getDefaultLocationsForEncryption(
      const std::vector<int>& sizes,
      const NumberConfig& config);

  /// The elements that the plan uses, in the order of first use (item by
  /// item, batch by batch).
  static PlanLocations getLocationsForEncryption(const DataPacking& dataPacking,
                                                 const NumberConfig& config);

  /// The w / 8 bytes of value, least significant first: floats rounded to
  /// single precision, integers truncated toward zero, fixed point scaled by
  /// 2^f first. Refuses float16 and bits (std::runtime_error), and NaN and
  /// values outside the range of the number's type (std::invalid_argument).
  static std::vector<uint8_t> getBytes(double value, const NumberConfig& config);

  /// The sizeof(T) bytes of value, least significant first.
  template <typename T>
  static std::vector<uint8_t> getBytesHelper(T value);

  /// The plain blocks holding the tensors' numbers at their locations;
  /// bytes no number covers are 0.
  static std::vector<std::vector<uint8_t>> getBlocksForEncryption(
      const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
      const PlanLocations& locations,
      const NumberConfig& config);

  /// Fills res with the tile tensor of tensorPacking whose slots hold the
  /// numbers at the locations.
  static void pack(CTileTensor& res,
                   const TensorPacking& tensorPacking,
                   const BatchesOfBlocks& batchesOfBlocks,
                   const Locations& locations);

  /// Appends one encrypted batch per batch of the plan.
  static void pack(EncryptedData& encryptedData,
                   const DataPacking& dataPacking,
                   const BatchesOfBlocks& batchesOfBlocks,
                   const PlanLocations& locations);
};

/// The client side of the default arrangement: the tensors' numbers one
/// after another in plain blocks, ready for AES-CTR.
std::vector<std::vector<uint8_t>> prepareDefaultPlainBlocksForAesEncryption(
    const std::vector<std::shared_ptr<const DoubleTensor>>& tensors,
    const NumberConfig& numberConfig);

/// The server side: transciphers AES-CTR blocks of the default arrangement
/// with the encrypted key and appends the packed result to encryptedData.
void decryptDefaultAesEncryptedBlocksUnderFhe(
    EncryptedData& encryptedData,
    const std::vector<std::vector<uint8_t>>& cipherBlocks,
    const AesKey& aesKey,
    const std::vector<uint8_t>& iv,
    const NumberConfig& numberConfig,
    const DataPacking& dataPacking);

} // namespace kestrova

#endif // KESTROVA_MATH_AES_AESTTPACKER_H_
