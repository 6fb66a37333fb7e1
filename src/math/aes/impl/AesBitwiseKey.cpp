#include "math/aes/impl/AesBitwiseKey.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

AesBitwiseKey::AesBitwiseKey(const HeContext& he, Verbosity verbosity)
    : AesElement(he, verbosity, std::cout)
{
  holdsSecret = true;
}

AesBitwiseKey::~AesBitwiseKey() = default;

void AesBitwiseKey::heEncrypt(const std::vector<uint8_t>& roundKey,
                              int chainIndex)
{
  const std::vector<uint8_t>& key = roundKey;
  always_assert(key.size() == AesUtils::numBytesInAesRoundKey);
  // The copies hold key material: wiped on every path.
  struct WipedCopies
  {
    std::vector<std::vector<uint8_t>> blocks;
    ~WipedCopies()
    {
      for (auto& b : blocks)
        OPENSSL_cleanse(b.data(), b.size());
    }
  } copies{std::vector<std::vector<uint8_t>>(he.slotCount(), key)};
  AesElement::heEncrypt(copies.blocks, chainIndex, true);
}

void AesBitwiseKey::validateRoundKey(int chainIndex) const
{
  always_assert(tiles.size() == AesUtils::numBytesInAesRoundKey);
  validate(true);
  always_assert(getChainIndex() == chainIndex);
}

void AesBitwiseKey::validateMasterKeySize(int keySize)
{
  if (AesUtils::keySizeToNumRoundKeys.count(keySize) == 0)
    throw std::runtime_error("Unsupported AES key size: " +
                             std::to_string(keySize) + "-bit");
}

void AesBitwiseKey::validateMasterKey() const
{
  validateMasterKeySize(AesUtils::numBitsInByte *
                        static_cast<int>(tiles.size()));
  validate(true);
}

void AesBitwiseKey::initFromCompressed(const CTile& keyBits,
                                       int keySize,
                                       int startIndex,
                                       int chainIndex)
{
  always_assert(!keyBits.isEmpty());
  always_assert(keySize == AesUtils::numBitsInAesRoundKey ||
                AesUtils::keySizeToNumRoundKeys.count(keySize) > 0);
  always_assert(startIndex + keySize <= he.slotCount());

  int w = chainIndex + 1;
  if (chainIndex == he.getTopChainIndex())
    w = he.getMinChainIndexForBootstrapping() + 1;

  const int slots = he.slotCount();
  TileMatrix extracted(keySize / AesUtils::numBitsInByte,
                       std::vector<std::shared_ptr<CTile>>(
                           AesUtils::numBitsInByte));
  Encoder encoder(he);
  ParallelUtils::parallelFor(keySize, [&](long i) {
    std::vector<int> mask(slots, 0);
    mask[startIndex + i] = 1;
    PTile maskTile(he);
    encoder.encode(maskTile, mask, w);
    auto bit = std::make_shared<CTile>(keyBits);
    bit->setChainIndex(w);
    bit->multiplyPlain(maskTile);
    bit->innerSum(1, slots, false);
    extracted[i / AesUtils::numBitsInByte][i % AesUtils::numBitsInByte] =
        std::move(bit);
  });

  tiles = std::move(extracted);
  packed = true;
  if (getChainIndex() < chainIndex) {
    always_assert(chainIndex == he.getChainIndexAfterBootstrapping());
    bootstrap();
  }
  validateRoundKey(chainIndex);
}

} // namespace kestrova
