/*
 * Encrypts an expanded AES key under HE, keeps it as separate round keys or as one tile of bits,
 * and saves and restores it. heEncrypt expands the plain bytes and fills one form while releasing
 * the other; uncompress later turns the tile into round keys. The fields initialized, compressed
 * and keySize say which form must be present, and validateLegal checks that they agree with the
 * data. Loading fills a separate key, validates it, expands it if needed and then takes over its
 * fields.
 */
#include "math/aes/AesKey.h"

#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/aes/AesConverter.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

namespace {

// The largest round-key count a loaded record may declare.
constexpr size_t MAX_LOADED_ROUND_KEYS = 100000;

// Runs during static initialisation and ties the saved class name to a factory. The header has
// already been read by then, hence loadAfterLoadingHeader instead of load.
const bool aesKeyRegistered = Saveable::internalRegisterSaveable(
    "AesKey",
    [](const HeContext& he, const SaveableHeader& header,
       std::istream& in) -> std::shared_ptr<Saveable> {
      auto key = std::make_shared<AesKey>(he, VERBOSITY_NONE);
      key->loadAfterLoadingHeader(in, header);
      return key;
    });


} // namespace

AesKey::AesKey(const HeContext& he, Verbosity verbosity)
    : he(he), verbosity(verbosity)
{
}

AesKey::~AesKey() = default;

int AesKey::getContextId() const
{
  return he.getContextId();
}

void AesKey::heEncrypt(const std::vector<uint8_t>& plainKey, bool compressed)
{
  keySize = static_cast<int32_t>(AesUtils::numBitsInByte * plainKey.size());
  AesBitwiseKey::validateMasterKeySize(keySize);
  AesWipedBlocks expandedKey{AesUtils::expandPlain(plainKey)};
  if (compressed) {
    encryptCompressed(expandedKey.blocks);
    roundKeys.clear();
  } else {
    // Built in a local vector, so a failure on a later round key leaves the previous roundKeys in
    // place.
    std::vector<std::shared_ptr<AesBitwiseKey>> encrypted(
        expandedKey.blocks.size());
    const int chainIndex = getChainIndexAtAddRoundKey();
    for (size_t r = 0; r < encrypted.size(); ++r) {
      encrypted[r] = std::make_shared<AesBitwiseKey>(he, verbosity);
      encrypted[r]->heEncrypt(expandedKey.blocks[r], chainIndex);
    }
    roundKeys = std::move(encrypted);
    compressedBits = nullptr;
  }
  initialized = true;
  this->compressed = compressed;
}

// Joins the round keys' bits in order, 128 per round key: bit 3 of byte 2 in round key 1 lands in
// slot 128 + 16 + 3 = 147. A 256-bit key has 15 round keys and needs 1920 slots. Only
// compressedBits changes here; heEncrypt drops the round keys and sets the flags afterwards.
void AesKey::encryptCompressed(
    const std::vector<std::vector<uint8_t>>& expandedKey)
{
  AesWipedBlocks bits{{std::vector<uint8_t>()}};
  for (const auto& roundKey : expandedKey) {
    AesWipedBlocks roundBits{{extractBits(roundKey)}};
    bits.blocks[0].insert(bits.blocks[0].end(), roundBits.blocks[0].begin(),
                          roundBits.blocks[0].end());
  }
  encryptBits(bits.blocks[0]);
}

void AesKey::encryptBits(const std::vector<uint8_t>& bits)
{
  if (bits.size() > static_cast<size_t>(he.slotCount()))
    always_assert_fail("bits.size() <= he.slotCount()", __FILE__, __LINE__,
                       __func__,
                       "bits.size()= " + std::to_string(bits.size()) +
                           " while he.slotCount()= " +
                           std::to_string(he.slotCount()));
  std::vector<int> values(bits.begin(), bits.end());
  auto tile = std::make_shared<CTile>(he);
  Encoder encoder(he);
  // values holds key bits in the clear, so it is wiped on the failure path too before the
  // exception travels on.
  try {
    encoder.encodeEncrypt(*tile, values, -1);
  } catch (...) {
    OPENSSL_cleanse(values.data(), values.size() * sizeof(int));
    throw;
  }
  OPENSSL_cleanse(values.data(), values.size() * sizeof(int));
  compressedBits = std::move(tile);
}

std::vector<uint8_t> AesKey::extractBits(const std::vector<uint8_t>& bytes)
{
  std::vector<uint8_t> res;
  res.reserve(bytes.size() * AesUtils::numBitsInByte);
  for (uint8_t byte : bytes)
    for (int k = 0; k < AesUtils::numBitsInByte; ++k)
      res.push_back(static_cast<uint8_t>((byte >> k) & 1));
  return res;
}

void AesKey::uncompress()
{
  if (!compressed)
    throw std::runtime_error(
        "AesKey::uncompress - this AES key is not compressed");
  const int numRoundKeys = getNumRoundKeys();
  const int chainIndex = getChainIndexAtAddRoundKey();
  std::vector<std::shared_ptr<AesBitwiseKey>> expanded(numRoundKeys);
  for (int r = 0; r < numRoundKeys; ++r) {
    expanded[r] = std::make_shared<AesBitwiseKey>(he, VERBOSITY_NONE);
    // Round key r occupies the 128 slots from 128 * r, so r = 2 reads slots 256 to 383. This must
    // mirror the order used in encryptCompressed.
    expanded[r]->initFromCompressed(*compressedBits,
                                    AesUtils::numBitsInAesRoundKey,
                                    AesUtils::numBitsInAesRoundKey * r,
                                    chainIndex);
  }
  roundKeys = std::move(expanded);
  compressedBits = nullptr;
  compressed = false;
  validateLegal();
}

// A newly constructed key fails on the first assertion. The two forms exclude each other:
// compressed means a non-empty tile and no round keys, bitwise means no tile and as many round
// keys as keySize calls for.
void AesKey::validateLegal() const
{
  always_assert(initialized);
  always_assert(keySize != -1);
  if (compressed) {
    always_assert(roundKeys.empty());
    always_assert(compressedBits != nullptr);
    always_assert(!compressedBits->isEmpty());
    return;
  }
  always_assert(compressedBits == nullptr);
  if (roundKeys.size() != static_cast<size_t>(getNumRoundKeys()))
    always_assert_fail("roundKeys.size() == getNumRoundKeys()", __FILE__,
                       __LINE__, __func__);
  const int chainIndex = getChainIndexAtAddRoundKey();
  for (const auto& key : roundKeys) {
    always_assert(key != nullptr);
    key->validateRoundKey(chainIndex);
  }
}

void AesKey::validatePrepared() const
{
  validateLegal();
  always_assert(!compressed);
}

int AesKey::getNumRoundKeys() const
{
  AesBitwiseKey::validateMasterKeySize(keySize);
  return AesUtils::keySizeToNumRoundKeys.at(keySize);
}

// Multiplies the first round key's tile count by the number of round keys, so it relies on them
// being equally large. It does not validate, and a key without data gives 0.
int AesKey::getNumUsedTiles() const
{
  const int compressedTiles = compressedBits != nullptr ? 1 : 0;
  if (roundKeys.empty())
    return compressedTiles;
  return roundKeys[0]->getNumUsedTiles() * static_cast<int>(roundKeys.size()) +
         compressedTiles;
}

// Derived from the context alone, so encryption, expansion and validation agree on the index. If
// the two context values are 3 and 12, the converter gets gap 9 and m 3.
int AesKey::getChainIndexAtAddRoundKey() const
{
  const int m = he.getMinChainIndexForBootstrapping();
  const int gap = he.getChainIndexAfterBootstrapping() - m;
  return AesConverter::getChainIndexAtAddRoundKey(gap, m);
}

void AesKey::setChainIndex(int chainIndex)
{
  validateLegal();
  if (compressed) {
    compressedBits->setChainIndex(chainIndex);
    return;
  }
  for (auto& key : roundKeys)
    key->setChainIndex(chainIndex);
}

int AesKey::getChainIndex() const
{
  validateLegal();
  if (compressed)
    return compressedBits->getChainIndex();
  return roundKeys[0]->getChainIndex();
}

void AesKey::debugPrint(const std::string& title,
                        Verbosity verbosity,
                        std::ostream& out) const
{
  // Runs ahead of the verbosity test, so an invalid key is reported even when nothing would be
  // printed.
  validateLegal();
  if (verbosity < VERBOSITY_REGULAR)
    return;
  out << "AES key " << title << ":" << std::endl;
  if (compressed) {
    // The tile's own print would show its slots, which are the key bits.
    out << "compressed bits, chain index: " << compressedBits->getChainIndex()
        << std::endl;
    return;
  }
  for (size_t r = 0; r < roundKeys.size(); ++r)
    roundKeys[r]->debugPrint("round key #" + std::to_string(r), verbosity, out);
}

// The field order is the format, and loadImpl reads the same sequence. keySize precedes the round
// key count because the loader needs it to check that count.
void AesKey::saveImpl(std::ostream& out) const
{
  validateLegal();
  BinIoUtils::writeBool(out, initialized);
  BinIoUtils::writeBool(out, compressed);
  BinIoUtils::writeInt32(out, keySize);
  BinIoUtils::writeSizeT(out, roundKeys.size());
  for (const auto& key : roundKeys)
    key->save(out);
  BinIoUtils::writeBool(out, compressedBits != nullptr);
  if (compressedBits != nullptr)
    compressedBits->save(out);
}

void AesKey::loadImpl(std::istream& in)
{
  // Everything is read into a new key; this key changes only at the end.
  AesKey loaded(he, verbosity);
  loaded.initialized = BinIoUtils::readBool(in);
  loaded.compressed = BinIoUtils::readBool(in);
  loaded.keySize = BinIoUtils::readInt32(in);
  const size_t numRoundKeys =
      BinIoUtils::readSizeTChecked(in, MAX_LOADED_ROUND_KEYS);
  // Zero is the count of a compressed record; another value must match the key size, for example
  // 11 for 128 bits.
  if (numRoundKeys != static_cast<size_t>(loaded.getNumRoundKeys()) &&
      numRoundKeys != 0)
    always_assert_fail("numRoundKeys == getNumRoundKeys() || numRoundKeys == 0",
                       __FILE__, __LINE__, __func__);
  for (size_t r = 0; r < numRoundKeys; ++r) {
    auto key = std::make_shared<AesBitwiseKey>(he, verbosity);
    key->load(in);
    loaded.roundKeys.push_back(std::move(key));
  }
  if (BinIoUtils::readBool(in)) {
    auto tile = std::make_shared<CTile>(he);
    tile->load(in);
    loaded.compressedBits = std::move(tile);
  }
  loaded.validateLegal();
  if (loaded.compressed)
    loaded.uncompress();

  // The reference member he rules out assigning the whole object, so the fields are taken over one
  // by one.
  initialized = loaded.initialized;
  compressed = loaded.compressed;
  keySize = loaded.keySize;
  roundKeys = std::move(loaded.roundKeys);
  compressedBits = std::move(loaded.compressedBits);
}

} // namespace kestrova
