// One full AES cipher round (SubBytes, ShiftRows, MixColumns, AddRoundKey)
// on 2048 blocks under real CKKS encryption (SEAL_CKKS, ring 2^12, insecure
// parameters), against a clear AES round written here.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// Doubles in GF(2^8). When the top bit is shifted out, 0x1b reduces the result, so 0x80 becomes
// 0x1b.
uint8_t xtime(uint8_t a)
{
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication: a doubles while b is read from its lowest bit. Example: mul(0x57,
// 3) = 0x57 ^ 0xae = 0xf9.
uint8_t mul(uint8_t a, uint8_t b)
{
  uint8_t res = 0;
  for (; b != 0; b >>= 1, a = xtime(a))
    if (b & 1)
      res ^= a;
  return res;
}

// The S-box from its definition: the inverse x^254, then the affine map.
uint8_t clearSbox(uint8_t x)
{
  // Zero has no inverse, but its power is 0, so clearSbox(0) = 0x63 needs no special case.
  uint8_t inv = 1;
  for (int i = 0; i < 254; ++i)
    inv = mul(inv, x);
  uint8_t res = 0x63;
  for (int i = 0; i < 8; ++i)
    res ^= static_cast<uint8_t>(
        (((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^
          (inv >> ((i + 6) % 8)) ^ (inv >> ((i + 7) % 8))) &
         1)
        << i);
  return res;
}

// SubBytes, ShiftRows, MixColumns and AddRoundKey of FIPS-197.
Bytes clearRound(const Bytes& s, const Bytes& key)
{
  Bytes sub(16), shifted(16), res(16);
  for (int n = 0; n < 16; ++n)
    sub[n] = clearSbox(s[n]);
  // Bytes are stored column by column, and row r moves left by r places: shifted[1] comes from
  // sub[5].
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      shifted[r + 4 * c] = sub[r + 4 * ((c + r) % 4)];
  // First row of the MixColumns matrix; the other rows are its rotations, which (r + i) % 4
  // provides.
  const uint8_t m[4] = {2, 3, 1, 1};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      uint8_t v = 0;
      for (int i = 0; i < 4; ++i)
        v ^= mul(m[i], shifted[(r + i) % 4 + 4 * c]);
      res[r + 4 * c] = v ^ key[r + 4 * c];
    }
  return res;
}

TEST(AesRoundSealLong, OneCipherRoundOn2048Blocks)
{
  auto he = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(2048, 10, 40, 10);
  // No rotations or conjugation are requested, so the round has to work slot by slot, with
  // ShiftRows only reordering whole tiles.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);
  ASSERT_EQ(2048, he->slotCount());

  std::mt19937 gen(7);
  Blocks blocks(2048, Bytes(16));
  for (auto& block : blocks)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  const Bytes roundKey = {0xa0, 0xfa, 0xfe, 0x17, 0x88, 0x54, 0x2c, 0xb1,
                          0x23, 0xa3, 0x39, 0x39, 0x2a, 0x6c, 0x76, 0x05};

  AesState state(*he, true);
  state.heEncrypt(blocks, -1);
  const int top = state.getChainIndex();
  AesBitwiseKey key(*he, VERBOSITY_NONE);
  // The key lies six levels below the fresh state, and the round is expected to end one level
  // further down, at top - 7.
  key.heEncrypt(roundKey, top - 6);

  state.subBytes();
  state.shiftRows();
  state.mixColumns();
  state.addRoundKey(key);
  EXPECT_EQ(top - 7, state.getChainIndex());

  Encoder encoder(*he);
  Blocks res(2048, Bytes(16, 0));
  double maxError = 0;
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k) {
      std::vector<double> slots =
          encoder.decryptDecodeDouble(*state.getBitByByte(n, k));
      for (int j = 0; j < 2048; ++j) {
        const int bit = slots[j] > 0.5 ? 1 : 0;
        // Measures the distance to the nearer bit. A clean but wrong bit gives no error here, so
        // the blocks are compared as well.
        maxError = std::max(maxError, std::abs(slots[j] - bit));
        res[j][n] |= static_cast<uint8_t>(bit << k);
      }
    }
  EXPECT_LT(maxError, 0.01);
  // ASSERT stops at the first wrong block instead of reporting up to 2048 of them.
  for (int j = 0; j < 2048; ++j)
    ASSERT_EQ(clearRound(blocks[j], roundKey), res[j]) << "block " << j;
}

} // namespace
} // namespace kestrova
