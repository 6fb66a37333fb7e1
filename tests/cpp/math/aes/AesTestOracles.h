// Oracles for the transciphering tests that owe nothing to the library:
// OpenSSL's command line for AES, and a GHASH written here (NIST SP 800-38D).

#ifndef KESTROVA_TESTS_MATH_AES_AESTESTORACLES_H_
#define KESTROVA_TESTS_MATH_AES_AESTESTORACLES_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

inline std::string toHex(const Bytes& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string res;
  for (uint8_t b : bytes) {
    res += digits[b >> 4];
    res += digits[b & 15];
  }
  return res;
}

inline Bytes concat(const Blocks& blocks)
{
  Bytes res;
  for (const auto& b : blocks)
    res.insert(res.end(), b.begin(), b.end());
  return res;
}

inline Blocks split(const Bytes& data)
{
  Blocks res;
  for (size_t i = 0; i + 16 <= data.size(); i += 16)
    res.emplace_back(data.begin() + i, data.begin() + i + 16);
  return res;
}

inline Blocks randomBlocks(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  Blocks res(n, Bytes(16));
  for (auto& b : res)
    for (auto& x : b)
      x = static_cast<uint8_t>(gen());
  return res;
}

inline Bytes randomBytes(size_t n, unsigned seed)
{
  Bytes all = concat(randomBlocks((n + 15) / 16, seed));
  all.resize(n);
  return all;
}

// "openssl enc -e|-d <cipher> -nopad" on data (the key, and the IV when not
// empty, in hexadecimal).
inline Bytes opensslEnc(const std::string& cipher,
                 const Bytes& key,
                 const Bytes& iv,
                 const Bytes& data,
                 bool encrypt = true)
{
  const std::string base = "aes_transcipher_openssl_" +
                           std::to_string(::getpid()) + "_" + cipher + "_";
  const std::string in = base + "in";
  const std::string out = base + "out";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::string cmd = std::string("openssl enc ") + (encrypt ? "-e" : "-d") +
                    " -" + cipher + " -nopad -K " + toHex(key);
  if (!iv.empty())
    cmd += " -iv " + toHex(iv);
  cmd += " -in " + in + " -out " + out;
  const int rc = std::system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  Bytes res((std::istreambuf_iterator<char>(f)),
            std::istreambuf_iterator<char>());
  std::remove(in.c_str());
  std::remove(out.c_str());
  if (rc != 0)
    throw std::runtime_error("openssl failed: " + cipher);
  return res;
}

inline std::string aesName(size_t keyBytes, const std::string& mode)
{
  return "aes-" + std::to_string(keyBytes * 8) + "-" + mode;
}

// ----- GF(2^128) of GCM: the first bit of a block is the most significant
// bit of the integer.
using U128 = unsigned __int128;

inline U128 toU128(const Bytes& block)
{
  U128 res = 0;
  for (uint8_t b : block)
    res = (res << 8) | b;
  return res;
}

inline Bytes fromU128(U128 x)
{
  Bytes res(16);
  for (int i = 15; i >= 0; --i) {
    res[i] = static_cast<uint8_t>(x & 0xff);
    x >>= 8;
  }
  return res;
}

inline U128 clearGfMult(U128 x, U128 y)
{
  const U128 r = U128(0xe1) << 120;
  U128 z = 0;
  U128 v = y;
  for (int i = 127; i >= 0; --i) {
    if ((x >> i) & 1)
      z ^= v;
    v = (v & 1) ? (v >> 1) ^ r : v >> 1;
  }
  return z;
}

// GHASH_H of the blocks followed by the length block (no additional data).
inline Bytes clearGhash(const Bytes& h, const Blocks& blocks)
{
  const U128 hh = toU128(h);
  U128 y = 0;
  for (const auto& b : blocks)
    y = clearGfMult(y ^ toU128(b), hh);
  y = clearGfMult(y ^ U128(blocks.size() * 128), hh);
  return fromU128(y);
}

// The GCM tag of ciphertext blocks: GHASH xor AES_K(J0), from OpenSSL's ECB.
inline Bytes clearGcmTag(const Bytes& key, const Bytes& j0, const Blocks& cipher)
{
  const Bytes h = opensslEnc(aesName(key.size(), "ecb"), key, {}, Bytes(16, 0));
  const Bytes mask = opensslEnc(aesName(key.size(), "ecb"), key, {}, j0);
  Bytes tag = clearGhash(h, cipher);
  for (int i = 0; i < 16; ++i)
    tag[i] ^= mask[i];
  return tag;
}

// Expects f to throw an E whose message contains part.
template <class E, class F>
inline void expectThrows(F f, const std::string& part)
{
  EXPECT_TRUE(HasSubstr(messageOf<E>(f), part));
}

} // namespace
} // namespace kestrova

#endif // KESTROVA_TESTS_MATH_AES_AESTESTORACLES_H_
