/*
 * Computes AES building blocks on clear bytes, runs plain AES through OpenSSL, and forms the XOR
 * of encrypted bits held in CTile objects. The S-box is computed during static initialisation and
 * inverted into its counterpart; expandPlain reads it through subWord. GCM products are built bit
 * by bit from getBitAt, xorInplace and shiftInplace, and generateHTable chains them into powers.
 * Counter blocks pass through a 128-bit integer and back. encryptUnderPlainAes relies on none of
 * these tables: it hands key and blocks to OpenSSL, and failed OpenSSL calls leave through
 * handleErrors. Working copies of the key are wiped by destructors, hence also when an exception
 * is thrown.
 */
#include "math/aes/impl/AesUtils.h"

#include <cstdio>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "hebase/CTile.h"
#include "hebase/utils/Assertions.h"

namespace kestrova {

namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
uint8_t gf256Mult(uint8_t a, uint8_t b)
{
  uint8_t res = 0;
  while (b != 0) {
    if (b & 1)
      res ^= a;
    // Doubles a for the next bit of b. A bit shifted out at the top stands for x^8, which reduces
    // to 0x1b, so 0x80 becomes 0x1b while 0x40 simply becomes 0x80.
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return res;
}

uint8_t rotl8(uint8_t x, int n)
{
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The FIPS-197 S-box: the multiplicative inverse (0 for 0) followed by the
// affine transformation with the constant 0x63.
std::vector<uint8_t> buildSbox()
{
  std::vector<uint8_t> res(256);
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    // Searches for the y with x * y = 1. For x = 0 the loop body never runs and inv stays 0,
    // giving entry 0x63; for x = 1 the inverse is 1 and the entry is 0x1f ^ 0x63 = 0x7c.
    for (int y = 1; y < 256 && x != 0; ++y)
      if (gf256Mult(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) {
        inv = static_cast<uint8_t>(y);
        break;
      }
    res[x] = static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^
                                  rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return res;
}

// Needs a table that is a permutation of 0 to size - 1, because its values serve as indices into
// the result. Since sbox[0] is 0x63, the inverse holds 0 at index 0x63.
std::vector<uint8_t> invert(const std::vector<uint8_t>& table)
{
  std::vector<uint8_t> res(table.size());
  for (size_t x = 0; x < table.size(); ++x)
    res[table[x]] = static_cast<uint8_t>(x);
  return res;
}

// Owns an OpenSSL cipher context and frees it on every path.
struct CipherCtxDeleter
{
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// A byte buffer that is wiped before its memory is released.
struct WipedBuffer
{
  // Must keep the size set at construction: growing it could reallocate and release the old
  // storage without wiping it.
  std::vector<unsigned char> bytes;
  explicit WipedBuffer(size_t n) : bytes(n, 0) {}
  ~WipedBuffer()
  {
    // OPENSSL_cleanse is not optimised away, as a plain memset just before a release may be. An
    // empty vector may have a null data pointer, so it is skipped.
    if (!bytes.empty())
      OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

// Any key size other than 16 or 24 ends up at AES-256, so the caller must have checked the size
// first; encryptUnderPlainAes does so.
const EVP_CIPHER* chooseCipher(size_t keySize, AesModeOfOperation mode)
{
  switch (mode) {
  case AES_ECB:
    return keySize == 16   ? EVP_aes_128_ecb()
           : keySize == 24 ? EVP_aes_192_ecb()
                           : EVP_aes_256_ecb();
  case AES_CTR:
    return keySize == 16   ? EVP_aes_128_ctr()
           : keySize == 24 ? EVP_aes_192_ctr()
                           : EVP_aes_256_ctr();
  case AES_GCM:
    return keySize == 16   ? EVP_aes_128_gcm()
           : keySize == 24 ? EVP_aes_192_gcm()
                           : EVP_aes_256_gcm();
  }
  throw std::invalid_argument("Unknown AES mode of operation: " +
                              std::to_string(static_cast<int>(mode)));
}

} // namespace

// These definitions must stay in this order: sboxInv is built from sbox, and within one source
// file such objects are initialised from top to bottom.
const std::vector<uint8_t> AesUtils::sbox = buildSbox();
const std::vector<uint8_t> AesUtils::sboxInv = invert(AesUtils::sbox);
const std::map<int, int> AesUtils::keySizeToNumRoundKeys = {
    {128, 11}, {192, 13}, {256, 15}};

int AesUtils::getBitAt(uint8_t byte, int i, bool lsbFirst)
{
  always_assert(i < numBitsInByte);
  return lsbFirst ? (byte >> i) & 1 : (byte >> (7 - i)) & 1;
}

int AesUtils::getBitAt(const std::vector<uint8_t>& block, int i, bool lsbFirst)
{
  always_assert(i < numBitsInAesBlock);
  // With lsbFirst false, i = 9 selects byte 1 and its bit 1, which is (byte >> 6) & 1.
  return getBitAt(block.at(i / numBitsInByte), i % numBitsInByte, lsbFirst);
}

void AesUtils::subWord(std::vector<uint8_t>& word)
{
  for (int k = 0; k < 4; ++k)
    word.at(k) = sbox[word.at(k)];
}

void AesUtils::rotWord(std::vector<uint8_t>& word)
{
  uint8_t first = word.at(0);
  word.at(0) = word.at(1);
  word.at(1) = word.at(2);
  word.at(2) = word.at(3);
  word.at(3) = first;
}

std::vector<uint8_t> AesUtils::rcon(int i)
{
  // Constants are successive doublings in GF(2^8): 0x80 at i = 8, then the reduced 0x1b at 9 and
  // 0x36 at 10. Ten are enough, as the longest use is a 16-byte key, whose last word index 43
  // gives 43 / 4 = 10.
  always_assert(i > 0 && i < 11);
  uint8_t rc = i <= 8 ? static_cast<uint8_t>(1 << (i - 1))
                      : static_cast<uint8_t>(0x1b << (i - 9));
  return {rc, 0, 0, 0};
}

void AesUtils::xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
  for (int k = 0; k < numBytesInAesBlock; ++k)
    a.at(k) ^= b.at(k);
}

void AesUtils::shiftInplace(std::vector<uint8_t>& block)
{
  // Carries the low bit of each byte into the top bit of the next, so 01 00 becomes 00 80. The
  // last bit of the block is dropped; gfMult must therefore read it before calling this.
  uint8_t carry = 0;
  for (auto& byte : block) {
    uint8_t out = byte & 1;
    byte = static_cast<uint8_t>((byte >> 1) | (carry << 7));
    carry = out;
  }
}

// Walks the bits of x from the most significant bit of byte 0, with v holding y times the i-th
// power of the field variable, and adds v into z wherever the bit is set. The block 80 00 ... 00
// is the identity: only i = 0 adds, and at that point v is still y.
std::vector<uint8_t> AesUtils::gfMult(const std::vector<uint8_t>& x,
                                      const std::vector<uint8_t>& y)
{
  std::vector<uint8_t> r(numBytesInAesBlock, 0);
  r[0] = 0xe1;
  std::vector<uint8_t> z(numBytesInAesBlock, 0);
  std::vector<uint8_t> v = y;
  for (int i = 0; i < numBitsInAesBlock; ++i) {
    if (getBitAt(x, i, false) == 1)
      xorInplace(z, v);
    // When the bit about to fall off is 1, the shifted value must be reduced by XOR with r, whose
    // first byte is 0xe1.
    int b = getBitAt(v, numBitsInAesBlock - 1, false);
    shiftInplace(v);
    if (b == 1)
      xorInplace(v, r);
  }
  return z;
}

std::vector<std::vector<uint8_t>> AesUtils::generateHTable(
    const std::vector<uint8_t>& h,
    int n)
{
  // Entry k holds H^(k+1). For n of zero or below the vector is empty and at(0) throws
  // std::out_of_range instead of writing outside it.
  std::vector<std::vector<uint8_t>> res(n < 0 ? 0 : n);
  res.at(0) = h;
  for (int k = 1; k < n; ++k)
    res[k] = gfMult(h, res[k - 1]);
  return res;
}

AesUtils::BigInt AesUtils::aesBlockToBigInt(const std::vector<uint8_t>& v)
{
  BigInt res = 0;
  const size_t size = v.size();
  for (size_t j = 0; j < size; ++j) {
    // The last byte gets shift 0, so 01 02 reads as 258. In input longer than 16 bytes, the
    // leading bytes would land at bit 128 or above and are skipped, leaving the value of the last
    // 16.
    size_t shift = 8 * (size - 1 - j);
    if (shift >= static_cast<size_t>(numBitsInAesBlock))
      continue;
    res |= BigInt(v[j]) << shift;
  }
  return res;
}

std::vector<uint8_t> AesUtils::bigIntToAesBlock(const BigInt& x)
{
  std::vector<uint8_t> res;
  BigInt rest = x;
  // Collects bytes from the least significant end, pads with zeros up to 16 and reverses. BigInt
  // has 128 bits, so the result never exceeds 16 bytes; zero gives 16 zero bytes.
  do {
    res.push_back(static_cast<uint8_t>(rest & 0xff));
    rest >>= 8;
  } while (rest != 0);
  while (res.size() < static_cast<size_t>(numBytesInAesBlock))
    res.push_back(0);
  return std::vector<uint8_t>(res.rbegin(), res.rend());
}

std::vector<uint8_t> AesUtils::getEmptyIv()
{
  // The last four bytes hold the counter value 1, which validateIv demands.
  return {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
          0x08, 0x09, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x01};
}

void AesUtils::generateCounters(std::vector<std::vector<uint8_t>>& counters,
                                const std::vector<uint8_t>& iv,
                                int n,
                                bool forGcm)
{
  if (n < 0)
    throw std::invalid_argument(
        "AesUtils::generateCounters - negative number of blocks: " +
        std::to_string(n));
  // In GCM the extra slot is for iv itself. With n = 2 the loop writes iv+1, iv+2 and iv+3, and
  // the last one is then replaced by iv. Widening n before adding 1 avoids int overflow.
  counters.resize(static_cast<size_t>(n) + (forGcm ? 1 : 0));
  BigInt x = aesBlockToBigInt(iv) + (forGcm ? 1 : 0);
  for (auto& entry : counters) {
    entry = bigIntToAesBlock(x);
    ++x;
  }
  if (forGcm)
    counters.back() = iv;
}

void AesUtils::validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks)
{
  if (blocks.empty())
    throw std::invalid_argument("No AES blocks were given");
  for (const auto& block : blocks)
    if (block.size() != static_cast<size_t>(numBytesInAesBlock))
      throw std::invalid_argument(
          "AES block of size " + std::to_string(block.size()) +
          " bytes was given. Expecting each block to have" +
          std::to_string(numBytesInAesBlock) + " bytes");
}

void AesUtils::validateIv(const std::vector<uint8_t>& iv)
{
  if (iv.size() != static_cast<size_t>(numBytesInAesBlock))
    throw std::invalid_argument(
        "The given IV is not of valid size. Given IV size= " +
        std::to_string(iv.size()) +
        ". Expected IV size= " + std::to_string(numBytesInAesBlock));
  // Reads indices 12 to 15, so the size check above has to come first.
  if (iv[12] != 0 || iv[13] != 0 || iv[14] != 0 || iv[15] != 1)
    throw std::invalid_argument(
        "The given IV is not valid. The 4 last bytes, which represent the "
        "counter, must equal 0x00000001");
}

// Builds the schedule as 4-byte words, each the XOR of the word nk places back and a possibly
// transformed copy of the previous word, then regroups four words per round key. A 16-byte key has
// nk = 4 and 4 * 11 = 44 words. The returned round keys are not covered by the wipe;
// AesWipedBlocks can hold them.
std::vector<std::vector<uint8_t>> AesUtils::expandPlain(
    const std::vector<uint8_t>& key)
{
  auto found = keySizeToNumRoundKeys.find(static_cast<int>(key.size()) * 8);
  if (found == keySizeToNumRoundKeys.end())
    throw std::invalid_argument(
        "This plain key size is not supported. Plain key size: " +
        std::to_string(key.size()));
  const int numRoundKeys = found->second;
  const int nk = static_cast<int>(key.size()) / 4;
  const int numWords = 4 * numRoundKeys;
  std::vector<std::vector<uint8_t>> words(numWords, std::vector<uint8_t>(4, 0));
  std::vector<uint8_t> temp(4, 0);
  // The schedule and the working word hold key material: wiped on every path.
  struct Wipe
  {
    std::vector<std::vector<uint8_t>>& words;
    std::vector<uint8_t>& temp;
    ~Wipe()
    {
      for (auto& w : words)
        OPENSSL_cleanse(w.data(), w.size());
      OPENSSL_cleanse(temp.data(), temp.size());
    }
  } wipe{words, temp};
  for (int i = 0; i < nk; ++i)
    for (int k = 0; k < 4; ++k)
      words[i][k] = key[4 * i + k];
  for (int i = nk; i < numWords; ++i) {
    temp = words[i - 1];
    // The first word of each group of nk is rotated, substituted and given a round constant; for
    // nk = 4, word 4 uses rcon(1). Only 32-byte keys (nk = 8) take the other branch, an extra
    // substitution halfway through the group, as at word 12.
    if (i % nk == 0) {
      rotWord(temp);
      subWord(temp);
      std::vector<uint8_t> rc = rcon(i / nk);
      for (int k = 0; k < 4; ++k)
        temp[k] ^= rc[k];
    } else if (nk > 6 && i % nk == 4) {
      subWord(temp);
    }
    for (int k = 0; k < 4; ++k)
      words[i][k] = words[i - nk][k] ^ temp[k];
  }
  std::vector<std::vector<uint8_t>> res(
      numRoundKeys, std::vector<uint8_t>(numBytesInAesRoundKey, 0));
  // Byte k of round key r comes from word 4r + k / 4, so byte 5 of round key 1 is words[5][1].
  for (int r = 0; r < numRoundKeys; ++r)
    for (int k = 0; k < numBytesInAesRoundKey; ++k)
      res[r][k] = words[4 * r + k / 4][k % 4];
  return res;
}

std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
AesUtils::encryptUnderPlainAes(const std::vector<uint8_t>& key,
                               const std::vector<std::vector<uint8_t>>& plainMsg,
                               AesModeOfOperation mode,
                               const std::vector<uint8_t>& iv)
{
  for (const auto& block : plainMsg)
    always_assert(block.size() == numBytesInAesBlock);
  always_assert(mode == AES_ECB || iv.size() == numBytesInAesBlock);
  // The cipher reads as many key bytes as its key size: any other buffer
  // size would be read past its end.
  if (keySizeToNumRoundKeys.count(static_cast<int>(key.size()) * 8) == 0)
    throw std::invalid_argument(
        "This plain key size is not supported. Plain key size: " +
        std::to_string(key.size()));
  const EVP_CIPHER* cipher = chooseCipher(key.size(), mode);

  WipedBuffer keyBuf(key.size());
  std::copy(key.begin(), key.end(), keyBuf.bytes.begin());
  WipedBuffer plainBuf(numBytesInAesBlock * plainMsg.size());
  for (size_t j = 0; j < plainMsg.size(); ++j)
    std::copy(plainMsg[j].begin(), plainMsg[j].end(),
              plainBuf.bytes.begin() + numBytesInAesBlock * j);
  std::vector<unsigned char> ivBuf(numBytesInAesBlock, 0);
  // ECB ignores iv, which may then have any size; the zero buffer is not passed to OpenSSL.
  if (mode != AES_ECB)
    std::copy(iv.begin(), iv.end(), ivBuf.begin());

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx)
    handleErrors();
  // In CTR all 16 bytes of ivBuf form the first counter block. In GCM OpenSSL's default nonce
  // length is 12, so it reads only the first 12 bytes and sets the counter to 1 itself; the last
  // four bytes of iv have no effect here.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, keyBuf.bytes.data(),
                         mode == AES_ECB ? nullptr : ivBuf.data()) != 1)
    handleErrors();
  // The input is whole blocks already. With padding left on, the final call would produce one more
  // block.
  if (mode == AES_ECB)
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  std::vector<unsigned char> cipherBuf(numBytesInAesBlock * plainMsg.size() +
                                       numBytesInAesBlock);
  int ciphertextLen = 0;
  for (size_t j = 0; j < plainMsg.size(); ++j) {
    int tmpLen = 0;
    if (EVP_EncryptUpdate(ctx.get(), cipherBuf.data() + ciphertextLen, &tmpLen,
                          plainBuf.bytes.data() + numBytesInAesBlock * j,
                          numBytesInAesBlock) != 1)
      handleErrors();
    always_assert(tmpLen == numBytesInAesBlock);
    ciphertextLen += tmpLen;
  }
  always_assert(ciphertextLen ==
                numBytesInAesBlock * static_cast<int>(plainMsg.size()));
  int finalLen = 0;
  std::vector<unsigned char> finalBuf(numBytesInAesBlock, 0);
  // Has to run before the tag is requested, since it completes the GCM tag computation. No
  // additional authenticated data is supplied, so the tag covers the ciphertext alone.
  if (EVP_EncryptFinal_ex(ctx.get(), finalBuf.data(), &finalLen) != 1)
    handleErrors();

  std::vector<uint8_t> tag(numBytesInAesBlock, 0);
  if (mode == AES_GCM &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, numBytesInAesBlock,
                          tag.data()) != 1)
    handleErrors();

  std::vector<std::vector<uint8_t>> res(plainMsg.size());
  // Copies out exactly one block per input block, leaving the spare block at the end of cipherBuf
  // behind.
  for (size_t j = 0; j < plainMsg.size(); ++j)
    res[j].assign(cipherBuf.begin() + numBytesInAesBlock * j,
                  cipherBuf.begin() + numBytesInAesBlock * (j + 1));
  return {res, tag};
}

void AesUtils::handleErrors()
{
  ERR_print_errors_fp(stderr);
  throw std::runtime_error("OpenSSL AES operation failed");
}

void AesUtils::printAesBlock(const std::vector<uint8_t>& block,
                             int index,
                             std::ostream& out,
                             bool asMatrix,
                             bool asBits)
{
  // Text is assembled locally so that hex mode and the fill character do not stay set on the
  // caller's stream. If the matrix form meets a block under 16 bytes, at throws before anything
  // reaches out.
  std::ostringstream text;
  text << index << ": ";
  auto writeByte = [&](uint8_t byte) {
    if (asBits) {
      for (int k = 7; k >= 0; --k)
        text << ((byte >> k) & 1);
    } else {
      text << std::hex << std::setw(2) << std::setfill('0')
           << static_cast<int>(byte) << std::dec;
    }
  };
  if (!asMatrix) {
    for (uint8_t byte : block)
      writeByte(byte);
    text << std::endl;
  } else {
    text << std::endl;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        writeByte(block.at(r + 4 * c));
        text << " ";
      }
      text << std::endl;
    }
  }
  out << text.str();
}

void AesUtils::bitwiseXor(CTile& a, const CTile& b)
{
  // For bits 0 and 1 the difference is -1, 0 or 1, and squaring turns -1 into 1: equal bits give
  // 0, different bits 1.
  a.sub(b);
  a.square();
}

void AesUtils::bitwiseXor(const std::shared_ptr<CTile>& a,
                          const std::shared_ptr<CTile>& b)
{
  always_assert(a != nullptr && b != nullptr);
  bitwiseXor(*a, *b);
}

void AesUtils::bitwiseXor(CTile& a, const std::shared_ptr<CTile>& b)
{
  always_assert(b != nullptr);
  bitwiseXor(a, *b);
}

void AesUtils::bitwiseXor(const std::shared_ptr<CTile>& a, const CTile& b)
{
  always_assert(a != nullptr);
  bitwiseXor(*a, b);
}

AesWipedBlocks::~AesWipedBlocks()
{
  // Runs before the member itself is destroyed, so the bytes are still there to wipe. Vectors
  // moved out of blocks earlier are not reached.
  for (auto& b : blocks)
    OPENSSL_cleanse(b.data(), b.size());
}

} // namespace kestrova
