/*
 * Builds, stores and reloads the encrypted table of hash-key powers that GCM authentication
 * multiplies its blocks by. The entries are computed in plain from H, the AES encryption of the
 * zero block, then split into batches of slotCount and encrypted. The table must be filled by
 * heEncrypt or by loading before its chain index can be read or set, and both ways replace the old
 * contents only once the new batches are complete. The number of batches is tied to the size and
 * the slot count, which validateLegal checks.
 */
#include "math/aes/AesHTable.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

namespace {

// Initialising this constant registers the loader, so a saved table can be rebuilt from its class
// name. The header has been read by then, hence loadAfterLoadingHeader.
const bool aesHTableRegistered = Saveable::internalRegisterSaveable(
    "AesHTable",
    [](const HeContext& he, const SaveableHeader& header,
       std::istream& in) -> std::shared_ptr<Saveable> {
      auto table = std::make_shared<AesHTable>(he, VERBOSITY_NONE);
      table->loadAfterLoadingHeader(in, header);
      return table;
    });


} // namespace

AesHTable::AesHTable(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity)
{
}

AesHTable::~AesHTable() = default;

int AesHTable::getContextId() const
{
  return he.getContextId();
}

int AesHTable::requiredBatches(int64_t sizeMaxAuthGroup, int slots)
{
  // One entry is added for the GHASH length block, then the division rounds up: 16 blocks on 8
  // slots give (16 + 1 + 7) / 8 = 3. The sum is done in 64 bits, so sizes near the int32 limit do
  // not overflow.
  return static_cast<int>((sizeMaxAuthGroup + 1 + slots - 1) / slots);
}

int AesHTable::getRequiredNumBatches() const
{
  return requiredBatches(sizeMaxAuthGroup, he.slotCount());
}

void AesHTable::heEncrypt(const std::vector<uint8_t>& plainKey,
                          uint32_t sizeMaxAuthGroup)
{
  AesBitwiseKey::validateMasterKeySize(
      static_cast<int>(AesUtils::numBitsInByte * plainKey.size()));
  const int slots = he.slotCount();
  // Size 0 means as many blocks as there are slots. With 8 slots that makes 9 entries with the
  // length block, and so 2 batches.
  const uint32_t s = sizeMaxAuthGroup == 0 ? static_cast<uint32_t>(slots)
                                           : sizeMaxAuthGroup;
  // The limit is one below the int32 maximum so that s + 1, the number of entries, still fits in
  // an int.
  if (s > static_cast<uint32_t>(std::numeric_limits<int32_t>::max() - 1))
    throw std::invalid_argument(
        "AesHTable::heEncrypt - sizeMaxAuthGroup " + std::to_string(s) +
        " is above the limit " +
        std::to_string(std::numeric_limits<int32_t>::max() - 1));
  AesWipedBlocks h;
  h.blocks = AesUtils::encryptUnderPlainAes(
                 plainKey, {std::vector<uint8_t>(16, 0)}, AES_ECB, {})
                 .first;
  AesWipedBlocks table;
  table.blocks =
      AesUtils::generateHTable(h.blocks.at(0), static_cast<int>(s) + 1);
  const int numBatches =
      MathUtils::integerDivisionCeil(static_cast<int>(table.blocks.size()), slots);
  std::vector<std::shared_ptr<AesBitwiseHTable>> batches;
  for (int b = 0; b < numBatches; ++b) {
    AesWipedBlocks batch;
    batch.blocks = MathUtils::getBatch(table.blocks, b, slots);
    auto element = std::make_shared<AesBitwiseHTable>(he, verbosity);
    element->heEncrypt(batch.blocks, he.getTopChainIndex(), false);
    batches.push_back(std::move(element));
  }
  // The members change only after every batch has been encrypted, so an exception above leaves an
  // earlier table intact.
  initialized = true;
  this->sizeMaxAuthGroup = static_cast<int32_t>(s);
  hTableBatches = std::move(batches);
}

void AesHTable::validateInit() const
{
  always_assert(initialized);
}

void AesHTable::validateLegal() const
{
  // A table that was never filled is legal as long as it is empty, which lets it be saved, loaded
  // and printed.
  if (!initialized) {
    always_assert(sizeMaxAuthGroup == 0 && hTableBatches.empty());
    return;
  }
  always_assert_msg(hTableBatches.size() ==
                        static_cast<size_t>(getRequiredNumBatches()),
                    "hTableBatches.size()= " +
                        std::to_string(hTableBatches.size()) +
                        " while sizeMaxAuthGroup= " +
                        std::to_string(sizeMaxAuthGroup) +
                        " and he.slotCount()= " +
                        std::to_string(he.slotCount()));
  for (const auto& hTableBatch : hTableBatches) {
    always_assert(hTableBatch != nullptr);
    hTableBatch->validate(true);
  }
}

void AesHTable::setChainIndex(int chainIndex)
{
  validateInit();
  validateLegal();
  for (auto& batch : hTableBatches)
    batch->setChainIndex(chainIndex);
}

int AesHTable::getChainIndex() const
{
  validateInit();
  validateLegal();
  // Batch 0 exists here, because a legal filled table has at least one batch even at size 0.
  return hTableBatches.at(0)->getChainIndex();
}

int AesHTable::getNumUsedTiles() const
{
  validateLegal();
  if (!initialized)
    return 0;
  return hTableBatches.at(0)->getNumUsedTiles() *
         static_cast<int>(hTableBatches.size());
}

void AesHTable::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  validateLegal();
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "AES H table " << title << ":" << std::endl;
  if (!initialized) {
    out << "Not initialized" << std::endl;
    return;
  }
  out << "Maximal number of AES blocks that can be authenticated: "
      << sizeMaxAuthGroup << std::endl;
  for (size_t b = 0; b < hTableBatches.size(); ++b)
    hTableBatches[b]->debugPrint("H table batch #" + std::to_string(b),
                                 verbosity, out);
}

void AesHTable::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  if (!initialized)
    return;
  // The number of batches is not written. loadImpl works it out from this size and its own slot
  // count, so the slot count must be the same when loading.
  BinIoUtils::writeInt32(out, sizeMaxAuthGroup);
  for (const auto& batch : hTableBatches)
    batch->save(out);
}

void AesHTable::loadImpl(std::istream& in)
{
  // Everything is read into locals; the table changes only at the end.
  const bool loadedInitialized = BinIoUtils::readBool(in);
  int32_t loadedSize = 0;
  std::vector<std::shared_ptr<AesBitwiseHTable>> loadedBatches;
  if (loadedInitialized) {
    // The upper bound is the one heEncrypt enforces, and a negative size is refused.
    loadedSize = BinIoUtils::readInt32Checked(
        in, 0, std::numeric_limits<int32_t>::max() - 1);
    // Batches are read one by one, so a large declared size costs only what
    // the stream really holds.
    const int numBatches = requiredBatches(loadedSize, he.slotCount());
    for (int b = 0; b < numBatches; ++b) {
      auto batch = std::make_shared<AesBitwiseHTable>(he, verbosity);
      batch->load(in);
      loadedBatches.push_back(std::move(batch));
    }
  }
  // A temporary table runs validateLegal on the loaded values, so a bad stream throws while this
  // table still has its old contents. It only shares the batch pointers; no tiles are copied.
  AesHTable loaded(he, verbosity);
  loaded.initialized = loadedInitialized;
  loaded.sizeMaxAuthGroup = loadedSize;
  loaded.hTableBatches = loadedBatches;
  loaded.validateLegal();
  initialized = loadedInitialized;
  sizeMaxAuthGroup = loadedSize;
  hTableBatches = std::move(loadedBatches);
}

} // namespace kestrova
