// Plain AES utilities against independent references: FIPS-197 and NIST SP
// 800-38D vectors, OpenSSL's command line, and a GF(2^128) multiplication and
// AES rounds written here.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/aes/impl/AesUtils.h"
#include "support/SmallSealContext.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

// Reads two digits per byte and leaves out an odd last digit. Writing the bound as i + 1 < size
// avoids the unsigned wrap that size - 1 would have on an empty string.
Bytes fromHex(const std::string& hex)
{
  Bytes res;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    res.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return res;
}

// Always writes two lowercase digits per byte, leading zeros included. The expected strings in the
// tests are lowercase for this reason, and the same text serves as key and IV on the openssl
// command line.
std::string toHex(const Bytes& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string res;
  for (uint8_t b : bytes) {
    res += digits[b >> 4];
    res += digits[b & 15];
  }
  return res;
}

// The same seed gives the same blocks on every run, so a failure can be repeated. Only the low 8
// bits of each generated number are used.
Blocks randomBlocks(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  Blocks res(n, Bytes(16));
  for (auto& block : res)
    for (auto& b : block)
      b = static_cast<uint8_t>(gen());
  return res;
}

Bytes concat(const Blocks& blocks)
{
  Bytes res;
  for (const auto& b : blocks)
    res.insert(res.end(), b.begin(), b.end());
  return res;
}

// Undoes concat for whole blocks; a last part shorter than 16 bytes is left out.
Blocks split(const Bytes& bytes)
{
  Blocks res;
  for (size_t i = 0; i + 16 <= bytes.size(); i += 16)
    res.emplace_back(bytes.begin() + i, bytes.begin() + i + 16);
  return res;
}

// Runs "openssl enc -e <cipher> -nopad" on data and returns its output.
Bytes opensslEnc(const std::string& cipher,
                 const Bytes& key,
                 const Bytes& iv,
                 const Bytes& data)
{
  // The process id keeps test processes that share a working directory from overwriting each
  // other's files. Within one process the names repeat, so calls must not overlap.
  const std::string base =
      "aes_utils_openssl_" + std::to_string(::getpid()) + "_";
  const std::string in = base + "in";
  const std::string out = base + "out";
  {
    // The inner scope closes the stream, which writes out its buffer before openssl opens the
    // file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::string cmd = "openssl enc -e -" + cipher + " -nopad -K " + toHex(key);
  // ECB takes no IV, so an empty one leaves the option out.
  if (!iv.empty())
    cmd += " -iv " + toHex(iv);
  cmd += " -in " + in + " -out " + out;
  // The exit code is kept and checked only after the files are removed, so a failed run leaves
  // nothing behind.
  int rc = std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  Bytes res((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(in.c_str());
  std::remove(out.c_str());
  if (rc != 0)
    throw std::runtime_error("openssl failed: " + cmd);
  return res;
}

// GF(2^128) product of GCM (NIST SP 800-38D, Algorithm 1), on 128-bit
// integers whose most significant bit is the first bit of the block.
using U128 = unsigned __int128;

// The first byte ends up in the top 8 bits, the order that clearGfMult expects.
U128 toU128(const Bytes& block)
{
  U128 res = 0;
  for (uint8_t b : block)
    res = (res << 8) | b;
  return res;
}

Bytes fromU128(U128 x)
{
  Bytes res(16);
  for (int i = 15; i >= 0; --i) {
    res[i] = static_cast<uint8_t>(x & 0xff);
    x >>= 8;
  }
  return res;
}

// Goes through the bits of x from the first one of the block, adding y times the matching power to
// z. In this order bit 127 is the coefficient of the power 0, so a block that starts with 0x80 and
// is zero otherwise acts as 1: z becomes y in the first round and does not change again.
U128 clearGfMult(U128 x, U128 y)
{
  const U128 r = U128(0xe1) << 120;
  U128 z = 0;
  U128 v = y;
  for (int i = 127; i >= 0; --i) {
    if ((x >> i) & 1)
      z ^= v;
    // Multiplying by the field variable is a shift to the right here. A bit that falls off the low
    // end stands for the power 128, which reduces to the powers 7, 2, 1 and 0: the pattern
    // 11100001, or 0xe1, at the top of r.
    v = (v & 1) ? (v >> 1) ^ r : v >> 1;
  }
  return z;
}

// GHASH of the ciphertext blocks followed by the length block (no AAD).
Bytes ghash(const Bytes& h, const Blocks& cipherBlocks)
{
  // Starts from zero and alternates XOR and multiplication, so the earlier a block comes, the
  // higher the power of the hash key it is multiplied by.
  U128 y = 0;
  const U128 hh = toU128(h);
  for (const auto& c : cipherBlocks)
    y = clearGfMult(y ^ toU128(c), hh);
  // The length is counted in bits, 128 per block, and occupies the low half of the block. The high
  // half is the length of the additional data and stays 0.
  y = clearGfMult(y ^ U128(cipherBlocks.size() * 128), hh);
  return fromU128(y);
}

// The fixed entries tie the tables to the standard; the loop over all 256 values shows that the
// second table undoes the first.
TEST(AesUtilsPlain, SboxTables)
{
  EXPECT_EQ((Bytes{0x63, 0x7c, 0x77, 0x7b}),
            Bytes(AesUtils::sbox.begin(), AesUtils::sbox.begin() + 4));
  EXPECT_EQ((Bytes{0x52, 0x09, 0x6a, 0xd5}),
            Bytes(AesUtils::sboxInv.begin(), AesUtils::sboxInv.begin() + 4));
  EXPECT_EQ(0xED, AesUtils::sbox[0x53]);
  EXPECT_EQ(0x53, AesUtils::sboxInv[0xED]);
  EXPECT_EQ(0x16, AesUtils::sbox[0xff]);
  EXPECT_EQ(0x7d, AesUtils::sboxInv[0xff]);
  EXPECT_EQ(0x00, AesUtils::sbox[0x52]);
  EXPECT_EQ(0x00, AesUtils::sboxInv[0x63]);
  for (int x = 0; x < 256; ++x)
    EXPECT_EQ(x, AesUtils::sboxInv[AesUtils::sbox[x]]);
}

// FIPS-197 Appendix A: the first and last round keys of each key size.
TEST(AesUtilsPlain, KeyExpansionOfFips197AppendixA)
{
  struct Case
  {
    std::string key, second, last;
    size_t numRoundKeys;
  };
  // The number of round keys is 7 more than the key's 4-byte words: 11, 13 and 15. With 16 bytes
  // the second round key is already derived, with 24 its first half is still the rest of the key,
  // and with 32 it is the key's whole second half.
  const std::vector<Case> cases = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "a0fafe1788542cb123a339392a6c7605",
       "d014f9a8c9ee2589e13f0cc8b6630ca6", 11},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "62f8ead2522c6b7bfe0c91f72402f5a5", "e98ba06f448c773c8ecc720401002202",
       13},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "1f352c073b6108d72d9810a30914dff4", "fe4890d1e6188d0b046df344706c631e",
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = fromHex(c.key);
    Blocks roundKeys = AesUtils::expandPlain(key);
    ASSERT_EQ(c.numRoundKeys, roundKeys.size());
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 16), roundKeys[0]);
    EXPECT_EQ(c.second, toHex(roundKeys[1]));
    EXPECT_EQ(c.last, toHex(roundKeys.back()));
  }
  // The round constants are numbered from 1 and double in the AES field: the 8th is 0x80, the 9th
  // reduces to 0x1b and the 10th is 0x36. Indices 0 and 11 lie just outside the range.
  EXPECT_EQ(0x36, AesUtils::rcon(10)[0]);
  EXPECT_EQ(0x80, AesUtils::rcon(8)[0]);
  EXPECT_THROW(AesUtils::rcon(11), assert_error);
  EXPECT_THROW(AesUtils::rcon(0), assert_error);
  // No AES key has these sizes; 0 checks that an empty key gets the same message rather than a
  // crash.
  for (size_t size : {0, 15, 20, 33}) {
    const std::string msg = messageOf<std::invalid_argument>(
        [&] { AesUtils::expandPlain(Bytes(size, 1)); });
    EXPECT_EQ("This plain key size is not supported. Plain key size: " +
                  std::to_string(size),
              msg);
  }
}

// FIPS-197 Appendix C.1, and a clear AES in ECB against OpenSSL's command
// line for every key size.
TEST(AesUtilsPlain, EcbMatchesFips197AndOpenssl)
{
  const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
  auto res = AesUtils::encryptUnderPlainAes(
      key, {fromHex("00112233445566778899aabbccddeeff")}, AES_ECB, {});
  ASSERT_EQ(1u, res.first.size());
  EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", toHex(res.first[0]));
  // The second part of the result is the GCM tag, which the other modes return as 16 zero bytes.
  EXPECT_EQ(Bytes(16, 0), res.second);

  for (int keyBytes : {16, 24, 32}) {
    SCOPED_TRACE(keyBytes);
    // Two random blocks give the 32 bytes of the longest key, cut to the size under test. The seed
    // depends on the size, so the shorter keys are not prefixes of the longer.
    Bytes longKey = concat(randomBlocks(2, 100 + keyBytes));
    longKey.resize(keyBytes);
    const Blocks plain = randomBlocks(5, 7);
    auto ecb = AesUtils::encryptUnderPlainAes(longKey, plain, AES_ECB, {});
    EXPECT_EQ(opensslEnc("aes-" + std::to_string(keyBytes * 8) + "-ecb",
                         longKey, {}, concat(plain)),
              concat(ecb.first));
  }
}

TEST(AesUtilsPlain, CtrAndGcmMatchOpensslAndSp80038d)
{
  const Bytes iv = fromHex("cafebabefacedbaddecaf88800000001");
  for (int keyBytes : {16, 24, 32}) {
    SCOPED_TRACE(keyBytes);
    Bytes key = concat(randomBlocks(2, 200 + keyBytes));
    key.resize(keyBytes);
    const std::string bits = std::to_string(keyBytes * 8);
    const Blocks plain = randomBlocks(4, 11);

    auto ctr = AesUtils::encryptUnderPlainAes(key, plain, AES_CTR, iv);
    EXPECT_EQ(opensslEnc("aes-" + bits + "-ctr", key, iv, concat(plain)),
              concat(ctr.first));
    EXPECT_EQ(Bytes(16, 0), ctr.second);

    // GCM: the data is CTR from inc32(J0) on; the tag is E(K, J0) XOR GHASH.
    auto gcm = AesUtils::encryptUnderPlainAes(key, plain, AES_GCM, iv);
    // GCM keeps the counter value 1 for the tag, so its data starts at 2. Setting one byte is
    // enough, as the other counter bytes of this IV are 0.
    Bytes j1 = iv;
    j1[15] = 2;
    EXPECT_EQ(opensslEnc("aes-" + bits + "-ctr", key, j1, concat(plain)),
              concat(gcm.first));
    // The tag is built from parts that owe nothing to AesUtils: the hash key is the encrypted zero
    // block and the mask is the encrypted IV, both from OpenSSL. Only the ciphertext is taken from
    // the library, and it was checked just above.
    const Bytes h = opensslEnc("aes-" + bits + "-ecb", key, {}, Bytes(16, 0));
    Bytes tag = ghash(h, gcm.first);
    const Bytes mask = opensslEnc("aes-" + bits + "-ecb", key, {}, iv);
    for (int i = 0; i < 16; ++i)
      tag[i] ^= mask[i];
    EXPECT_EQ(toHex(tag), toHex(gcm.second));
  }

  // SP 800-38D test cases 1 to 3 (IV = 96-bit nonce || 00000001).
  const Bytes zeroIv = fromHex("00000000000000000000000000000001");
  // Without data the hash covers only a zero length block and is 0, so the tag is the encrypted IV
  // itself. GfMultAgreesWithGcm uses this value again as its mask.
  auto empty = AesUtils::encryptUnderPlainAes(Bytes(16, 0), {}, AES_GCM, zeroIv);
  EXPECT_TRUE(empty.first.empty());
  EXPECT_EQ("58e2fccefa7e3061367f1d57a4e7455a", toHex(empty.second));
  auto case2 = AesUtils::encryptUnderPlainAes(Bytes(16, 0), {Bytes(16, 0)},
                                              AES_GCM, zeroIv);
  EXPECT_EQ("0388dace60b6a392f328c2b971b2fe78", toHex(case2.first.at(0)));
  EXPECT_EQ("ab6e47d42cec13bdf53a67b21257bddf", toHex(case2.second));
  auto case3 = AesUtils::encryptUnderPlainAes(
      fromHex("feffe9928665731c6d6a8f9467308308"),
      split(fromHex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a"
                    "318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
                    "637b391aafd255")),
      AES_GCM, fromHex("cafebabefacedbaddecaf88800000001"));
  EXPECT_EQ("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
            "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
            toHex(concat(case3.first)));
  EXPECT_EQ("4d5c2af327cd64a62cf35abd2ba6fab4", toHex(case3.second));

  // ECB of the zero block is the hash key H.
  auto h = AesUtils::encryptUnderPlainAes(Bytes(16, 0), {Bytes(16, 0)}, AES_ECB,
                                          {});
  EXPECT_EQ("66e94bd4ef8a2c3b884cfa59ca342b2e", toHex(h.first.at(0)));
}

TEST(AesUtilsPlain, RefusedInputs)
{
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(Bytes(16, 0), {Bytes(15, 0)},
                                              AES_ECB, {}),
               assert_error);
  // CTR needs the full 16-byte IV; a 12-byte nonce without the counter is refused and not
  // extended.
  EXPECT_THROW(AesUtils::encryptUnderPlainAes(Bytes(16, 0), {Bytes(16, 0)},
                                              AES_CTR, Bytes(12, 0)),
               assert_error);
  // A key of another size would be read past its end by the cipher.
  EXPECT_EQ("This plain key size is not supported. Plain key size: 20",
            messageOf<std::invalid_argument>([] {
              AesUtils::encryptUnderPlainAes(Bytes(20, 0), {Bytes(16, 0)},
                                             AES_ECB, {});
            }));
  EXPECT_EQ("No AES blocks were given", messageOf<std::invalid_argument>([] {
              AesUtils::validateAesBlocks({});
            }));
  EXPECT_EQ("AES block of size 15 bytes was given. Expecting each block to "
            "have16 bytes",
            messageOf<std::invalid_argument>([] {
              // The first block is correct, so this passes only if the blocks after the first are
              // checked too.
              AesUtils::validateAesBlocks({Bytes(16, 0), Bytes(15, 0)});
            }));
  EXPECT_EQ("The given IV is not of valid size. Given IV size= 12. Expected IV "
            "size= 16",
            messageOf<std::invalid_argument>(
                [] { AesUtils::validateIv(Bytes(12, 0)); }));
  // Despite its name this IV is not all zeros: it holds the bytes 00 to 0b and then the counter 1,
  // so it passes. Changing the last byte to 2 breaks only the counter rule.
  Bytes iv = AesUtils::getEmptyIv();
  EXPECT_NO_THROW(AesUtils::validateIv(iv));
  iv[15] = 2;
  EXPECT_EQ("The given IV is not valid. The 4 last bytes, which represent the "
            "counter, must equal 0x00000001",
            messageOf<std::invalid_argument>([&] { AesUtils::validateIv(iv); }));
  // 8 and 128 are one past the last bit index of a byte and of a block. A table of zero powers is
  // refused as well.
  EXPECT_THROW(AesUtils::getBitAt(uint8_t{1}, 8, true), assert_error);
  EXPECT_THROW(AesUtils::getBitAt(Bytes(16, 0), 128, true), assert_error);
  EXPECT_THROW(AesUtils::generateHTable(Bytes(16, 0), 0), std::out_of_range);
}

// Failures inside OpenSSL reach the caller as an exception, so one failed operation does not end
// the process.
TEST(AesUtilsPlain, OpensslFailureThrowsInsteadOfExiting)
{
  EXPECT_EQ("OpenSSL AES operation failed",
            messageOf<std::runtime_error>([] { AesUtils::handleErrors(); }));
}

TEST(AesUtilsPlain, CountersCarryOverAll128Bits)
{
  const Bytes iv = AesUtils::getEmptyIv();
  EXPECT_EQ("000102030405060708090a0b00000001", toHex(iv));
  Blocks ctr;
  // With false the list starts at the IV itself.
  AesUtils::generateCounters(ctr, iv, 3, false);
  ASSERT_EQ(3u, ctr.size());
  EXPECT_EQ("000102030405060708090a0b00000001", toHex(ctr[0]));
  EXPECT_EQ("000102030405060708090a0b00000002", toHex(ctr[1]));
  EXPECT_EQ("000102030405060708090a0b00000003", toHex(ctr[2]));
  Blocks gcm;
  // With true the counters start one after the IV and the IV is appended at the end, so asking for
  // 3 gives 4 entries. Code that encrypts the list finds the tag's mask in the last one.
  AesUtils::generateCounters(gcm, iv, 3, true);
  ASSERT_EQ(4u, gcm.size());
  EXPECT_EQ("000102030405060708090a0b00000002", toHex(gcm[0]));
  EXPECT_EQ("000102030405060708090a0b00000004", toHex(gcm[2]));
  EXPECT_EQ(iv, gcm[3]);

  Blocks carry;
  // The four counter bytes are full, so adding one carries into the byte before them and 0b
  // becomes 0c.
  AesUtils::generateCounters(carry, fromHex("000102030405060708090a0bffffffff"),
                             2, false);
  EXPECT_EQ("000102030405060708090a0c00000000", toHex(carry[1]));
  Blocks wrap;
  // The counter 2^128 - 1 wraps to zero instead of growing past 16 bytes.
  AesUtils::generateCounters(wrap, Bytes(16, 0xff), 2, false);
  EXPECT_EQ(Bytes(16, 0), wrap[1]);

  EXPECT_EQ(Bytes(16, 0), AesUtils::bigIntToAesBlock(0));
  for (const Bytes& b : randomBlocks(20, 3))
    EXPECT_EQ(b, AesUtils::bigIntToAesBlock(AesUtils::aesBlockToBigInt(b)));
  // The first byte is the most significant, so {1, 2} is 0x0102. Input shorter than a block is
  // accepted, and an empty one counts as 0.
  EXPECT_EQ(AesUtils::BigInt(0x0102), AesUtils::aesBlockToBigInt({1, 2}));
  EXPECT_EQ(AesUtils::BigInt(0), AesUtils::aesBlockToBigInt({}));
}

TEST(AesUtilsPlain, GfMultAgreesWithGcm)
{
  // The first bit of a block is the coefficient of the power 0, so this block is the 1 of the
  // field and must leave any factor unchanged from either side.
  Bytes one(16, 0);
  one[0] = 0x80;
  const Blocks xs = randomBlocks(10, 5);
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    const Bytes& x = xs[i];
    const Bytes& y = xs[i + 1];
    EXPECT_EQ(AesUtils::gfMult(x, y), AesUtils::gfMult(y, x));
    EXPECT_EQ(x, AesUtils::gfMult(x, one));
    EXPECT_EQ(x, AesUtils::gfMult(one, x));
    // Commutativity and the neutral element would also hold for a product with a wrong reduction;
    // only the comparison with the separate implementation rules that out.
    EXPECT_EQ(fromU128(clearGfMult(toU128(x), toU128(y))),
              AesUtils::gfMult(x, y));
  }
  const Bytes h = fromHex("66e94bd4ef8a2c3b884cfa59ca342b2e");
  // Entry k holds the power k + 1 of the hash key, so a table of 4 runs from H to H^4. The loop
  // rebuilds each power by one more multiplication with H.
  Blocks table = AesUtils::generateHTable(h, 4);
  ASSERT_EQ(4u, table.size());
  EXPECT_EQ(h, table[0]);
  U128 power = toU128(h);
  for (int k = 1; k < 4; ++k) {
    power = clearGfMult(power, toU128(h));
    EXPECT_EQ(fromU128(power), table[k]);
  }
  // SP 800-38D test case 2: the tag is E(K, J0) XOR GHASH(H, C, lengths).
  Bytes ghashed = Bytes(16, 0);
  AesUtils::xorInplace(ghashed, fromHex("0388dace60b6a392f328c2b971b2fe78"));
  ghashed = AesUtils::gfMult(ghashed, h);
  Bytes lengths(16, 0);
  lengths[15] = 0x80;
  AesUtils::xorInplace(ghashed, lengths);
  ghashed = AesUtils::gfMult(ghashed, h);
  AesUtils::xorInplace(ghashed, fromHex("58e2fccefa7e3061367f1d57a4e7455a"));
  EXPECT_EQ("ab6e47d42cec13bdf53a67b21257bddf", toHex(ghashed));
}

TEST(AesUtilsPlain, PrintsABlock)
{
  Bytes block(16);
  for (int i = 0; i < 16; ++i)
    block[i] = static_cast<uint8_t>(i);
  std::ostringstream matrix;
  AesUtils::printAesBlock(block, 3, matrix, true, false);
  // The matrix form writes the block by columns, as AES arranges its state, so byte 4 comes second
  // in the first row.
  EXPECT_EQ("3: \n00 04 08 0c \n01 05 09 0d \n02 06 0a 0e \n03 07 0b 0f \n",
            matrix.str());
  std::ostringstream line;
  AesUtils::printAesBlock(block, 0, line, false, false);
  EXPECT_EQ("0: 000102030405060708090a0b0c0d0e0f\n", line.str());
  std::ostringstream bits;
  // Bits are printed from the most significant down: 0x81 is 10000001 and 0x02 is 00000010. The
  // two-byte block shows that the line form does not need 16 bytes.
  AesUtils::printAesBlock({0x81, 0x02}, 1, bits, false, true);
  EXPECT_EQ("1: 1000000100000010\n", bits.str());
}

TEST(AesUtilsPlain, BitwiseXorTruthTableOnRealCkks)
{
  auto he = makeSmallSealContext();
  Encoder encoder(*he);
  // The two lists go through the four input pairs of XOR, one pair per slot.
  const std::vector<int> a = {0, 0, 1, 1};
  const std::vector<int> b = {0, 1, 0, 1};
  auto ca = std::make_shared<CTile>(*he);
  auto cb = std::make_shared<CTile>(*he);
  encoder.encodeEncrypt(*ca, a);
  encoder.encodeEncrypt(*cb, b);
  // The index is kept because XOR of two bits, a + b - 2ab, costs one multiplication and so should
  // lower it by exactly one.
  const int before = ca->getChainIndex();
  AesUtils::bitwiseXor(ca, cb);
  EXPECT_EQ(before - 1, ca->getChainIndex());
  std::vector<double> res = encoder.decryptDecodeDouble(*ca);
  const std::vector<double> expected = {0, 1, 1, 0};
  // CKKS computes with approximate numbers, so the results are compared within a tolerance and not
  // as exact bits.
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(expected[i], res[i], 1e-3) << i;
  // The first operand receives the result and the second must stay as it was. Decryption returns
  // every slot of the tile, so only the four that were filled are compared.
  std::vector<int> bAfter = encoder.decryptDecodeInt(*cb);
  EXPECT_EQ(b, std::vector<int>(bAfter.begin(), bAfter.begin() + 4))
      << "b must not change";
  // The overloads take a pointer or a reference on either side, and each pointer argument is
  // checked for null.
  EXPECT_THROW(AesUtils::bitwiseXor(ca, std::shared_ptr<CTile>()), assert_error);
  EXPECT_THROW(AesUtils::bitwiseXor(*ca, std::shared_ptr<CTile>()), assert_error);
  EXPECT_THROW(AesUtils::bitwiseXor(std::shared_ptr<CTile>(), *cb), assert_error);
}

} // namespace
} // namespace kestrova
