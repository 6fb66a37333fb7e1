#include "math/aes/impl/AesBitwiseHTable.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/aes/impl/AesUtils.h"

namespace kestrova {

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity)
    : AesElement(he, verbosity, std::cout)
{
  holdsSecret = true;
}

AesBitwiseHTable::~AesBitwiseHTable() = default;

void AesBitwiseHTable::refreshIfLow()
{
  if (getChainIndex() == he.getMinChainIndexForBootstrapping() + 2) {
    reduceNoise();
    bootstrap();
  }
}

void AesBitwiseHTable::gfMultInplace(
    const std::vector<std::vector<uint8_t>>& blocks)
{
  TimerSectionGuard timer("AesBitwiseHTable::gfMultInplace");
  validate(true);
  AesBitwiseHTable v(*this);
  if (v.getChainIndex() == he.getMinChainIndexForBootstrapping())
    v.bootstrap();
  Encoder encoder(he);
  const int n = AesUtils::numBitsInAesBlock;
  for (int i = 0; i < n; ++i) {
    std::vector<int> x(he.slotCount(), 0);
    for (size_t j = 0; j < blocks.size(); ++j)
      x.at(j) = AesUtils::getBitAt(blocks[j], i, false);
    PTile plain(he);
    encoder.encode(plain, x, v.getChainIndex());
    ParallelUtils::parallelFor(n, shouldParallelize(), [&](long k) {
      auto t = std::make_shared<CTile>(*v.getBitFlattened(static_cast<int>(k)));
      t->multiplyPlain(plain);
      auto& bit = tiles[k / 8][k % 8];
      if (i == 0)
        *bit = *t;
      else
        AesUtils::bitwiseXor(bit, t);
    });
    // V >> 1 with the reduction: only the pointers move.
    auto c = v.tiles[15][7];
    for (int k = n - 1; k >= 1; --k)
      v.tiles[k / 8][k % 8] = v.tiles[(k - 1) / 8][(k - 1) % 8];
    v.tiles[0][0] = c;
    for (int k : {1, 2, 7})
      AesUtils::bitwiseXor(v.tiles[k / 8][k % 8], c);
    v.alignChainIndexes();
    if (getChainIndex() == he.getMinChainIndexForBootstrapping() + 2) {
      reduceNoise();
      bootstrap();
      v.bootstrap();
    }
  }
}

void AesBitwiseHTable::rotateAndXorInplace()
{
  TimerSectionGuard timer("AesBitwiseHTable::rotateAndXorInplace");
  validate(true);
  for (int r = 1; r < he.slotCount(); r *= 2) {
    refreshIfLow();
    std::vector<std::shared_ptr<CTile>> flat = getFlattenedCTiles();
    ParallelUtils::parallelFor(static_cast<long>(flat.size()),
                               shouldParallelize(), [&](long k) {
                                 CTile t(*flat[k]);
                                 t.rotate(r);
                                 AesUtils::bitwiseXor(*flat[k], t);
                               });
  }
  numBlocks = static_cast<uint32_t>(he.slotCount());
}

void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  TimerSectionGuard timer(
      "AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  validate(true);
  other.validate(true);
  if (getChainIndex() == he.getMinChainIndexForBootstrapping())
    bootstrap();
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long k) {
        AesUtils::bitwiseXor(*tiles[k / 8][k % 8],
                             *other.getBitFlattened(static_cast<int>(k)));
      });
}

void AesBitwiseHTable::xorInplace(
    const std::vector<std::shared_ptr<CTile>>& bits)
{
  TimerSectionGuard timer(
      "AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validate(true);
  refreshIfLow();
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long k) {
        const auto& src = bits.at(8 * (k / 8) + 7 - (k % 8));
        AesUtils::bitwiseXor(*tiles[k / 8][k % 8], *src);
      });
}

void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& block)
{
  TimerSectionGuard timer("AesBitwiseHTable::xnorInplace");
  validate(true);
  refreshIfLow();
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long k) {
        const int c = AesUtils::getBitAt(block, static_cast<int>(k), false);
        CTile& bit = *tiles[k / 8][k % 8];
        bit.addScalar(-c);
        bit.square();
        bit.negate();
        bit.addScalar(1);
      });
}

} // namespace kestrova
