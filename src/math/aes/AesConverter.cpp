/*
 * Runs AES homomorphically on bit-sliced batches, with one block per slot and one tile per bit, to
 * turn AES-encrypted blocks into encrypted numbers. CTR and GCM run the forward cipher on counter
 * blocks and XOR the result with the ciphertext bits, while ECB decryption runs the rounds
 * backwards; NumbersExtractor then turns the bits into numbers. Between the steps of the forward
 * rounds, the handleCi methods keep the chain index high enough when the converter does its own
 * bootstrapping. GCM needs setHTable first and multiplies its numbers by an indicator computed
 * under encryption.
 */
#include "math/aes/AesConverter.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/aes/impl/AesBitwiseHTable.h"
#include "math/aes/NumberConfig.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"
#include "math/aes/impl/AesUtils.h"
#include "math/aes/impl/NumbersExtractor.h"

namespace kestrova {

using Block = std::vector<uint8_t>;
using Blocks = std::vector<Block>;
using Tiles = std::vector<std::shared_ptr<CTile>>;

AesConverter::AesConverter(const HeContext& he,
                           const AesKey& aesKey,
                           Verbosity verbosity,
                           std::ostream& out)
    : he(he), aesKey(aesKey), verbosity(verbosity), out(out)
{
  if (!he.getBootstrappable())
    throw std::runtime_error("AES converter requires bootstrappable HE context");
  aesKey.validatePrepared();
  // One round key is added before the first round and one in each round, so the 11 round keys of
  // AES-128 mean 10 rounds.
  numRounds = aesKey.getNumRoundKeys() - 1;
}

AesConverter::~AesConverter() = default;

int AesConverter::minBsCi() const
{
  return he.getMinChainIndexForBootstrapping();
}

int AesConverter::getBootstrapGap() const
{
  return he.getChainIndexAfterBootstrapping() - minBsCi();
}

bool AesConverter::shouldManuallyHandleCi() const
{
  // With a minimum of 3 and an index of 11 after bootstrapping, the gap is 8 and the converter
  // bootstraps by itself. An index of 17 gives a gap of 14, which is left to automatic
  // bootstrapping.
  const int g = getBootstrapGap();
  return g >= 5 && g <= 13;
}

bool AesConverter::isAboveMinBsCi(int chainIndex, int n) const
{
  return chainIndex - minBsCi() >= n;
}

bool AesConverter::isAtTop(const AesState& state) const
{
  return state.getChainIndex() == minBsCi() + getBootstrapGap();
}

bool AesConverter::shouldParallelize() const
{
  // On a GPU the loops over tiles run one after the other.
  return he.getDefaultDevice().first != DEVICE_GPU;
}

void AesConverter::printStepTitle(const std::string& title) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (verbosity > VERBOSITY_LOW)
    out << std::endl;
  out << "*** Starting AES " << title << " ***" << std::endl;
}

int AesConverter::getChainIndexAtAddRoundKey(int gap, int minBsCi)
{
  // For a minimum of 3, a gap of 3 gives 6, a gap of 8 gives 11, a gap of 9 gives 7 and a gap of
  // 13 gives 13.
  if (gap <= 4 || gap >= 14)
    return minBsCi + gap;
  if (gap == 8)
    return minBsCi + 8;
  if (gap == 12 || gap == 13)
    return minBsCi + 10;
  return minBsCi + 4;
}

int AesConverter::getCiToEncrypt() const
{
  // The result is never above the key's own index, so the first AddRoundKey does not need a key
  // level that is already used up. With gap 12, a key 11 above the minimum starts the state 10
  // above it, a key 8 above starts it at 7 and a key 5 above at 4; a key less than 4 above fails
  // the assertion.
  const int keyCi = aesKey.getChainIndex();
  if (!shouldManuallyHandleCi())
    return keyCi;
  const int m = minBsCi();
  const int g = getBootstrapGap();
  const int d = keyCi - m;
  if (g == 8) {
    always_assert(isAboveMinBsCi(keyCi, 7));
    return d >= 8 ? m + 8 : m + 7;
  }
  always_assert(isAboveMinBsCi(keyCi, 4));
  if (d >= 10 && (g == 12 || g == 13))
    return m + 10;
  if (d >= 7 && (g == 6 || g == 7 || g == 12 || g == 13))
    return m + 7;
  return m + 4;
}

void AesConverter::handleCiAfterSubBytes(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int d = state.getChainIndex() - minBsCi();
  // With gap 8 the bootstrap brings the state to 8 above the minimum, and it is then lowered to 7.
  if (d == 2 && g == 8) {
    state.reduceNoise();
    state.bootstrap();
    state.setChainIndex(minBsCi() + 7);
    return;
  }
  if (d == 0)
    state.bootstrap();
  // Read after a possible bootstrap and kept for the tests below, even when the index is lowered
  // in between. With gap 7, a state at the minimum is bootstrapped to 7 above it, lowered to 6 and
  // still has its noise reduced, because top stays true.
  const bool top = isAtTop(state);
  if ((g == 7 && top) || g == 10 || (g == 13 && top))
    state.setChainIndex(state.getChainIndex() - 1);
  if ((g == 8 && top) || g == 11)
    state.setChainIndex(state.getChainIndex() - 2);
  if (g == 5 || ((g == 6 || g == 7 || g == 8) && top) ||
      (g >= 9 && g <= 11) || ((g == 12 || g == 13) && top))
    state.reduceNoise();
}

void AesConverter::handleCiAfterMixColumns(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int d = state.getChainIndex() - minBsCi();
  if (g == 8 && d == 2) {
    state.reduceNoise();
    state.bootstrap();
    return;
  }
  if (d == 0)
    state.bootstrap();
  // From here on, d is the distance before a possible bootstrap and top describes the state after
  // it. With gap 13, a state at the minimum goes up to 13, down to 12 and then has its noise
  // reduced, while a state 3 above the minimum only has its noise reduced.
  const bool top = isAtTop(state);
  if (g == 5 || ((g == 7 || g == 13) && top))
    state.setChainIndex(state.getChainIndex() - 1);
  if (((g == 6 || g == 7 || g == 8 || g == 12) && top) || (g == 12 && d == 3) ||
      (g == 13 && (top || d == 3)))
    state.reduceNoise();
}

void AesConverter::handleCiAfterAddRoundKey(AesState& state) const
{
  if (!shouldManuallyHandleCi())
    return;
  const int g = getBootstrapGap();
  const int d = state.getChainIndex() - minBsCi();
  if (d == 0)
    state.bootstrap();
  const bool top = isAtTop(state);
  if (g == 7 && top)
    state.setChainIndex(state.getChainIndex() - 1);
  else if ((g == 8 && (d == 2 || top)) || (g == 12 && top))
    state.reduceNoise();
  // The index is read afresh because the steps above may have changed it. The next round must not
  // start at the minimum, where no level is left to spend before a bootstrap.
  if (state.getChainIndex() == minBsCi())
    state.bootstrap();
}

void AesConverter::handleCiAtEnd(AesState& state) const
{
  // Unlike the handlers inside the rounds, this one bootstraps whatever the index is.
  if (shouldManuallyHandleCi())
    state.bootstrap();
}

void AesConverter::handleCiCtrMode(CTile& tile) const
{
  if (shouldManuallyHandleCi() && tile.getChainIndex() == minBsCi())
    tile.bootstrap();
}

Tiles AesConverter::encryptAesBatchEcb(const Blocks& plainBlocks) const
{
  // The rounds use up levels, so something has to bootstrap along the way: the handlers for gaps 5
  // to 13, or else the tiles themselves.
  if (!shouldManuallyHandleCi() &&
      !he.getHeConfigRequirement().automaticBootstrapping)
    throw std::runtime_error("AES converter requires HE context with automatic "
                             "bootstrapping for the given HE context");
  const auto& keys = aesKey.getRoundKeys();
  AesState state(he, true, verbosity, out);
  state.heEncrypt(plainBlocks, getCiToEncrypt());
  state.addRoundKey(*keys.at(0));
  for (int r = 1; r < numRounds; ++r) {
    printStepTitle("round " + std::to_string(r));
    state.subBytes();
    handleCiAfterSubBytes(state);
    state.shiftRows();
    state.mixColumns();
    handleCiAfterMixColumns(state);
    state.addRoundKey(*keys.at(r));
    handleCiAfterAddRoundKey(state);
  }
  printStepTitle("round " + std::to_string(numRounds));
  // The last AES round has no MixColumns, so handleCiAtEnd is the only chain-index step between
  // ShiftRows and the final round key.
  state.subBytes();
  state.shiftRows();
  handleCiAtEnd(state);
  state.addRoundKey(*keys.at(numRounds));
  state.reduceNoise();
  return state.getFlattenedCTiles();
}

Tiles AesConverter::decryptAesBatchEcb(const Blocks& cipherBlocks,
                                       const NumberConfig& numberConfig) const
{
  TimerSectionGuard timer("AesConverter::decryptAesBatchEcb");
  // Required at every gap, because the inverse rounds below call none of the handleCi methods.
  if (!he.getHeConfigRequirement().automaticBootstrapping)
    throw std::runtime_error("AES decryption in ECB mode requires HE context "
                             "with automatic bootstrapping");
  const auto& keys = aesKey.getRoundKeys();
  AesState state(he, false, verbosity, out);
  state.heEncrypt(cipherBlocks, -1);
  // The inverse cipher starts from the last round key and undoes the steps in reverse order.
  // MixColumns is undone after the round key is added, which lets the encryption round keys serve
  // unchanged.
  state.addRoundKey(*keys.at(numRounds));
  for (int r = numRounds - 1; r >= 1; --r) {
    printStepTitle("round " + std::to_string(r));
    state.shiftRows();
    state.subBytes();
    state.addRoundKey(*keys.at(r));
    state.mixColumns();
    state.reduceNoise();
  }
  printStepTitle("round " + std::to_string(0));
  state.shiftRows();
  state.subBytes();
  state.addRoundKey(*keys.at(0));
  state.reduceNoise();
  return NumbersExtractor::extract(state.getFlattenedCTiles(), numberConfig);
}

std::vector<Tiles> AesConverter::decryptAesEcb(
    const Blocks& cipherBlocks,
    const NumberConfig& numberConfig) const
{
  TimerSectionGuard timer("AesConverter::decryptAesEcb");
  AesUtils::validateAesBlocks(cipherBlocks);
  const int s = he.slotCount();
  // With 8 slots, 20 blocks give 3 batches of 8, 8 and 4 blocks.
  const int numBatches = MathUtils::integerDivisionCeil(
      static_cast<int>(cipherBlocks.size()), s);
  std::vector<Tiles> res;
  for (int i = 0; i < numBatches; ++i)
    res.push_back(decryptAesBatchEcb(MathUtils::getBatch(cipherBlocks, i, s),
                                     numberConfig));
  return res;
}

Tiles AesConverter::doDecryptAesBatchCtr(const Blocks& cipherBlocks,
                                         const Blocks& counterBlocks) const
{
  TimerSectionGuard timer("AesConverter::doDecryptAesBatchCtr");
  Encoder encoder(he);
  Tiles k = encryptAesBatchEcb(counterBlocks);
  const int s = he.slotCount();
  // There may be more counter blocks than ciphertext blocks: a GCM batch can carry one extra,
  // whose encryption is needed for the tag.
  always_assert(cipherBlocks.size() <= counterBlocks.size());
  // Each iteration changes only its own tile k[bit] and has its own bits and plain, so the
  // iterations can run in parallel.
  ParallelUtils::parallelFor(
      AesUtils::numBitsInAesBlock, shouldParallelize(), [&](long bit) {
        std::vector<int> bits(s, 0);
        for (size_t j = 0; j < cipherBlocks.size(); ++j)
          bits.at(j) = AesUtils::getBitAt(cipherBlocks[j],
                                          static_cast<int>(bit), true);
        PTile plain(he);
        encoder.encode(plain, bits, k[bit]->getChainIndex());
        // For a key-stream bit k and a ciphertext bit c, the square of k - c is k XOR c: 1 - 1
        // gives 0, and 0 - 1 gives -1, whose square is 1. In unused slots c is 0, which leaves k.
        k[bit]->subPlain(plain);
        // Squaring uses up a level, so a tile already at the minimum is bootstrapped first.
        handleCiCtrMode(*k[bit]);
        k[bit]->square();
      });
  return k;
}

std::vector<Tiles> AesConverter::decryptAesCtr(
    const Block& iv,
    const Blocks& cipherBlocks,
    const NumberConfig& numberConfig) const
{
  TimerSectionGuard timer("AesConverter::decryptAesCtr");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(cipherBlocks);
  const int n = static_cast<int>(cipherBlocks.size());
  Blocks counters;
  AesUtils::generateCounters(counters, iv, n, false);
  const int s = he.slotCount();
  const int numBatches = MathUtils::integerDivisionCeil(n, s);
  std::vector<Tiles> res;
  for (int i = 0; i < numBatches; ++i) {
    Tiles bits = doDecryptAesBatchCtr(MathUtils::getBatch(cipherBlocks, i, s),
                                      MathUtils::getBatch(counters, i, s));
    res.push_back(NumbersExtractor::extract(bits, numberConfig));
  }
  return res;
}

int AesConverter::getNumUsedTiles() const
{
  return aesKey.getNumUsedTiles() +
         (hTable != nullptr ? hTable->getNumUsedTiles() : 0);
}

void AesConverter::setHTable(const std::shared_ptr<const AesHTable>& table)
{
  // Nothing is checked here; a table that is missing or not filled is only noticed when GCM
  // decryption uses it. The table is shared, while context and key are held by reference.
  hTable = table;
}

namespace {

// Bootstraps the tiles at positions first, first + stride, ... (count of
// them) once each: in pairs when the context bootstraps two real tiles at
// once, else one by one.
void bootstrapTiles(const HeContext& he,
                    const Tiles& tiles,
                    size_t first,
                    size_t stride,
                    size_t count,
                    bool parallel)
{
  if (he.getTraits().supportsBootstrapRealOptimization()) {
    auto evaluator = he.getBootstrapEvaluator();
    // With first 0, stride 1 and count 5, the pairs are tiles 0 and 1, then 2 and 3, and tile 4 is
    // bootstrapped alone below. No tile is in two pairs, so they can run in parallel.
    ParallelUtils::parallelFor(
        static_cast<long>(count / 2), parallel, [&](long i) {
          evaluator->bootstrapReal(*tiles.at(first + 2 * i * stride),
                                   *tiles.at(first + (2 * i + 1) * stride));
        });
    if (count % 2 == 1)
      tiles.at(first + (count - 1) * stride)->bootstrap();
  } else {
    ParallelUtils::parallelFor(static_cast<long>(count), parallel, [&](long i) {
      tiles.at(first + i * stride)->bootstrap();
    });
  }
}

} // namespace

std::vector<Tiles> AesConverter::decryptAesGcm(
    CTile& authResult,
    const Block& iv,
    const Blocks& cipherBlocks,
    const Block& tag,
    const NumberConfig& numberConfig) const
{
  validateOwnContext(he, authResult);
  TimerSectionGuard timer("AesConverter::decryptAesGcm");
  AesUtils::validateIv(iv);
  AesUtils::validateAesBlocks(cipherBlocks);
  const int n = static_cast<int>(cipherBlocks.size());
  const int s = he.slotCount();
  const int numBatches = MathUtils::integerDivisionCeil(n, s);
  // In a final batch that is not full, r is the first slot after the ciphertext blocks, and the
  // encrypted IV is read from there. With 8 slots, 20 blocks give r = 4. With 16 blocks r is 0 and
  // the last batch has no free slot, so the IV is encrypted separately below and sits in slot 0.
  const int r = n % s;
  if (tag.size() != AesUtils::numBytesInAesBlock)
    throw std::invalid_argument(
        "The given tag is not of valid size. Given tag size= " +
        std::to_string(tag.size()) + ". Expected tag size= " + "16");
  if (hTable == nullptr)
    throw std::runtime_error("AesConverter::decryptAesGcm - H table is not set.");
  if (hTable->getSizeMaxAuthGroup() < n)
    throw std::runtime_error(
        "AesConverter::decryptAesGcm - H table too small to authenticated the "
        "given number of blocks. H table size: " +
        std::to_string(hTable->getSizeMaxAuthGroup()) +
        ". Given number of blocks: " + std::to_string(n));
  Blocks counters;
  AesUtils::generateCounters(counters, iv, n, true);
  std::vector<Tiles> res;
  Tiles encryptedIv;
  for (int i = 0; i < numBatches; ++i) {
    Tiles bits = doDecryptAesBatchCtr(MathUtils::getBatch(cipherBlocks, i, s),
                                      MathUtils::getBatch(counters, i, s));
    // Copies: the extraction may bootstrap some of the shared bit tiles in
    // place, which would leave the key-stream tiles at mixed chain indexes.
    if (i == numBatches - 1 && r != 0)
      for (const auto& bit : bits)
        encryptedIv.push_back(std::make_shared<CTile>(*bit));
    res.push_back(NumbersExtractor::extract(bits, numberConfig));
  }
  printStepTitle("authentication");
  if (r == 0)
    encryptedIv = encryptAesBatchEcb({iv});
  always_assert(encryptedIv.at(0) != nullptr);
  // The first tile alone decides whether the whole set is bootstrapped, so the tiles must share
  // one chain index.
  const int encryptedIvCi = encryptedIv.at(0)->getChainIndex();
  for (const auto& tilePtr : encryptedIv)
    always_assert(tilePtr != nullptr &&
                  tilePtr->getChainIndex() == encryptedIvCi);
  if (encryptedIvCi == minBsCi())
    bootstrapTiles(he, encryptedIv, 0, 1, encryptedIv.size(),
                   shouldParallelize());
  // The indicator is brought to the index of the first number tile, ready for the multiplication
  // below.
  const int targetChainIndex = res.at(0).at(0)->getChainIndex();
  authenticateAesBlocks(authResult, cipherBlocks, tag, encryptedIv, r,
                        targetChainIndex);
  const size_t numPerBatch = res.at(0).size();
  // A single loop covers the tiles of all batches: with 16 tiles per batch, i = 35 is tile 3 of
  // batch 2.
  ParallelUtils::parallelFor(
      static_cast<long>(res.size() * numPerBatch), shouldParallelize(),
      [&](long i) { res[i / numPerBatch].at(i % numPerBatch)->multiply(authResult); });
  if (verbosity >= VERBOSITY_REGULAR)
    out << "AES finished multiplying the AES-decrypted blocks by the "
           "authentication results, chain index: "
        << res.at(0).at(0)->getChainIndex() << std::endl;
  return res;
}

void AesConverter::authenticateAesBlocks(CTile& authResult,
                                         const Blocks& cipherBlocks,
                                         const Block& tag,
                                         Tiles encryptedIv,
                                         int ivSlot,
                                         int targetChainIndex) const
{
  validateOwnContext(he, authResult, encryptedIv);
  TimerSectionGuard timer("AesConverter::authenticateAesBlocks");
  always_assert(hTable != nullptr);
  hTable->validateInit();
  hTable->validateLegal();
  const int n = static_cast<int>(cipherBlocks.size());
  Blocks x = cipherBlocks;
  // GHASH ends with a block holding the lengths in bits. Without additional data that is just the
  // ciphertext length, 384 for 3 blocks; BigInt keeps the product from overflowing an int.
  x.push_back(AesUtils::bigIntToAesBlock(AesUtils::BigInt(128) * n));
  // GHASH multiplies the last block, here the length, by H and each earlier block by the next
  // higher power. Blocks a, b, c are therefore reversed to length, c, b, a, to meet H, H^2, H^3
  // and H^4 slot by slot.
  std::reverse(x.begin(), x.end());
  const int s = he.slotCount();
  // The length block counts too, so 16 blocks on 8 slots take 3 groups. A table made for longer
  // messages has further batches, which stay unused.
  const int numGroups = MathUtils::integerDivisionCeil(n + 1, s);
  AesBitwiseHTable acc(he, verbosity);
  for (int g = 0; g < numGroups; ++g) {
    // The table is shared and serves later calls as well, so the products are computed in a copy.
    AesBitwiseHTable copy(*hTable->getHTableBatches().at(g));
    copy.gfMultInplace(MathUtils::getBatch(x, g, s));
    copy.debugPrint("finished multiplying batch of encrypted AES blocks by "
                    "the corresponding H table batch",
                    verbosity, out);
    copy.rotateAndXorInplace();
    copy.debugPrint("finished computing the XOR of the resulted products",
                    verbosity, out);
    if (copy.getChainIndex() <= minBsCi() + 1)
      copy.bootstrap();
    copy.reduceNoise();
    if (g == 0) {
      acc = std::move(copy);
    } else {
      if (copy.getChainIndex() == minBsCi())
        copy.bootstrap();
      acc.xorInplace(copy);
    }
  }
  acc.xorInplace(encryptedIv);
  acc.debugPrint("finished computing the XOR of the result and the "
                 "initialization vector (IV)",
                 verbosity, out);
  // XNOR gives 1 where a computed bit equals the tag bit, so the tag matches exactly when the
  // product of the 128 bits is 1. This holds in slot ivSlot only, since only that slot was XORed
  // with the encrypted IV.
  acc.xnorInplace(tag);
  acc.debugPrint("finished generating indicator of whether the result and the "
                 "tag are equal",
                 verbosity, out);
  if (acc.getChainIndex() <= minBsCi() + 1)
    acc.bootstrap();
  acc.reduceNoise();
  Tiles bits = acc.getFlattenedCTiles();
  const int numBits = AesUtils::numBitsInAesBlock;
  // Multiplies the 128 bits in 7 levels of pairs instead of 127 steps in a row, to use few levels.
  // Stride 1 multiplies tile 1 into tile 0 and 3 into 2, stride 2 multiplies tile 2 into 0, and
  // after stride 64 tile 0 holds the whole product.
  for (int stride = 1; stride < numBits; stride *= 2) {
    // Only the tiles at multiples of stride still matter. They have gone through the same
    // multiplications, so tile 0 speaks for them.
    if (bits.at(0)->getChainIndex() == minBsCi())
      bootstrapTiles(he, bits, 0, stride, numBits / stride,
                     shouldParallelize());
    ParallelUtils::parallelFor(
        numBits / (2 * stride), shouldParallelize(), [&](long i) {
          bits[2 * stride * i]->multiply(*bits[2 * stride * i + stride]);
        });
  }
  authResult = *bits.at(0);
  if (authResult.getChainIndex() == minBsCi())
    authResult.bootstrap();
  // The mask clears the slots whose result means nothing. The sum over all slots then equals the
  // value of ivSlot and lands in every slot.
  std::vector<int> mask(s, 0);
  mask.at(ivSlot) = 1;
  Encoder encoder(he);
  PTile plainMask(he);
  encoder.encode(plainMask, mask, authResult.getChainIndex());
  authResult.multiplyPlain(plainMask);
  authResult.innerSum(1, s, false);
  // Lowering a chain index is possible at any time, but raising it takes a bootstrap, which
  // therefore comes first.
  if (authResult.getChainIndex() < targetChainIndex)
    authResult.bootstrap();
  authResult.setChainIndex(targetChainIndex);
}

} // namespace kestrova
