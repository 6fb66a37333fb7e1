// The whole AES cipher and inverse cipher (FIPS-197 Appendix C vectors) run
// from the round steps under HE and an encrypted key, bootstrapping the state
// between rounds, on a bootstrappable mockup context.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesBitwiseKey.h"
#include "math/aes/impl/AesState.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex)
{
  Bytes res;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return res;
}

// Block j of every slot must agree; returns slot 0's block.
Bytes decryptFirstBlock(const AesState& state, int numBlocks)
{
  Encoder encoder(state.getHeContext());
  std::vector<Bytes> blocks(numBlocks, Bytes(16, 0));
  for (int n = 0; n < 16; ++n)
    for (int k = 0; k < 8; ++k) {
      std::vector<int> slots = encoder.decryptDecodeInt(*state.getBitByByte(n, k));
      for (int j = 0; j < numBlocks; ++j)
        blocks[j][n] |= static_cast<uint8_t>(slots[j] << k);
    }
  for (int j = 1; j < numBlocks; ++j)
    EXPECT_EQ(blocks[0], blocks[j]);
  return blocks[0];
}

// A state bootstrapped back to the key's chain index when a round would not
// fit above the minimum chain index for bootstrapping.
void refreshIfNeeded(AesState& state, int depthNeeded)
{
  const HeContext& he = state.getHeContext();
  if (state.getChainIndex() - depthNeeded < he.getMinChainIndexForBootstrapping())
    state.bootstrap();
}

TEST(AesCipherRoundsLong, Fips197AppendixCThroughTheRoundSteps)
{
  HeConfigRequirement req = mockuptest::mockupRequirement(16, 24, 30, true);
  req.bootstrapConfig->minChainIndexForBootstrapping = 1;
  req.bootstrapConfig->targetChainIndex = 21;
  auto he = std::make_shared<MockupContext>();
  he->init(req);

  struct Case
  {
    std::string key, cipher;
  };
  const std::vector<Case> cases = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = fromHex("00112233445566778899aabbccddeeff");
  const int numBlocks = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    AesKey key(*he, VERBOSITY_NONE);
    key.heEncrypt(fromHex(c.key), false);
    ASSERT_EQ(21, key.getChainIndexAtAddRoundKey());
    const auto& roundKeys = key.getRoundKeys();
    const int rounds = static_cast<int>(roundKeys.size()) - 1;

    AesState enc(*he, true);
    enc.heEncrypt(std::vector<Bytes>(numBlocks, plain), key.getChainIndex());
    enc.addRoundKey(*roundKeys[0]);
    for (int r = 1; r <= rounds; ++r) {
      refreshIfNeeded(enc, 7);
      enc.subBytes();
      enc.shiftRows();
      if (r < rounds)
        enc.mixColumns();
      enc.addRoundKey(*roundKeys[r]);
    }
    EXPECT_EQ(fromHex(c.cipher), decryptFirstBlock(enc, numBlocks));

    AesState dec(*he, false);
    dec.heEncrypt(std::vector<Bytes>(numBlocks, fromHex(c.cipher)),
                  key.getChainIndex());
    dec.addRoundKey(*roundKeys[rounds]);
    for (int r = rounds - 1; r >= 0; --r) {
      refreshIfNeeded(dec, 10);
      dec.shiftRows();
      dec.subBytes();
      dec.addRoundKey(*roundKeys[r]);
      if (r > 0)
        dec.mixColumns();
    }
    EXPECT_EQ(plain, decryptFirstBlock(dec, numBlocks));
  }
}

} // namespace
} // namespace kestrova
