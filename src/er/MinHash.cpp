// Compiled with -ffp-contract=off (see the top-level CMakeLists.txt): the
// single-precision steps below must round after every operation on every
// build, or the two parties' digests would differ.
#include "er/MinHash.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"

namespace kestrova {
namespace er {

namespace {

// Indexed by one four-bit half of a byte at a time, so entry n must be the digit for n: byte 0xa7
// prints as "a7".
const char HEX_DIGITS[] = "0123456789abcdef";

// The weighted value of a masked hash g for weight w: what the minimum of w
// independent uniform hashes would be, by inverting 1 - (1 - x)^w, with each
// operation in the precision the protocol fixes.
uint64_t weightedValue(uint64_t g, int w, uint64_t maxHashValue)
{
  // The minimum of one hash is the hash itself. Returning it here keeps all 32 bits, which the
  // single-precision path below would round away.
  if (w == 1)
    return g;
  // For w = 2 the inverse M * (1 - sqrt(1 - g / M)), with M the maximum, is rewritten as M -
  // sqrt(M * (M - g)). As g is at most M, the product is at most (2^32 - 1)^2 and fits 64 bits. A
  // g of 0 gives 0 and a g of M gives M.
  if (w == 2) {
    const uint64_t product = maxHashValue * (maxHashValue - g);
    const double v = static_cast<double>(maxHashValue) - std::sqrt(static_cast<double>(product));
    return static_cast<uint64_t>(v);
  }
  // A float holds 24 significant bits, so 2^32 - 1 becomes 2^32 here. With w = 3 and g =
  // 3758096384, x is 0.875, y is 0.125, z is 0.5 and the result is 2147483648. A g of 2^32 - 1
  // gives 2^32, one above maxHashValue, so the caller has to cap the result.
  const float m = static_cast<float>(maxHashValue);
  const float x = static_cast<float>(g) / m;
  const float y = 1.0f - x;
  const double z = std::pow(static_cast<double>(y), 1.0 / static_cast<double>(w));
  const float t = static_cast<float>(1.0 - z);
  const float v = m * t;
  return static_cast<uint64_t>(v);
}

} // namespace

MinHash::MinHash(const RecordLinkageConfig& cfg) : config(cfg), verbosity(cfg.getVerbosity())
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  RecordLinkageConfig::checkBanding(config.getNumBands(), config.getSizeBands(), "MinHash");
}

// Bytes 80 00 00 01 give 0xffffffff80000001, while 7f 00 00 01 give 0x7f000001. The extended upper
// half takes part in the 64-bit product in genMinHashes, so dropping it would change signatures.
uint64_t MinHash::Sha256Hash32(const std::string& s) const
{
  const Hash256 digest = Encryptor::sha256(s);
  const uint32_t high = (static_cast<uint32_t>(digest.bytes[0]) << 24) |
                        (static_cast<uint32_t>(digest.bytes[1]) << 16) |
                        (static_cast<uint32_t>(digest.bytes[2]) << 8) |
                        static_cast<uint32_t>(digest.bytes[3]);
  // Sign extension: a set top bit sets all upper 32 bits.
  const uint64_t res = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(high)));
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    std::cout << "MinHash::Sha1Hash32" << std::endl << s << " -> " << res << std::endl;
  return res;
}

std::vector<uint64_t> MinHash::genMinHashes(const std::vector<std::string>& shingles) const
{
  std::vector<int> weights(shingles.size());
  std::vector<uint64_t> hashes(shingles.size());
  for (size_t j = 0; j < shingles.size(); ++j) {
    const std::string& s = shingles[j];
    if (s.empty() || s[0] < '1' || s[0] > '9')
      throw std::invalid_argument("MinHash::genMinHashes - shingle \"" + s +
                                  "\" does not start with a weight digit 1 to 9");
    // The digit is also part of the hashed text, so the same substring under two weights yields
    // two unrelated hashes.
    weights[j] = s[0] - '0';
    hashes[j] = Sha256Hash32(s);
  }
  const size_t numOfPermutations = static_cast<size_t>(config.getNumBands()) *
                                   static_cast<size_t>(config.getSizeBands());
  const std::vector<uint64_t>& minHashA = config.getMinHashA();
  const std::vector<uint64_t>& minHashB = config.getMinHashB();
  // The loop below indexes both vectors without a bounds check, so their sizes must be settled
  // first.
  if (!(minHashA.size() == numOfPermutations && minHashB.size() == numOfPermutations))
    always_assert_fail("config.minHashA.size() == numOfPermutations && "
                       "config.minHashB.size() == numOfPermutations",
                       __FILE__, __LINE__, __func__);
  std::vector<uint64_t> sig(numOfPermutations);
  for (size_t i = 0; i < numOfPermutations; ++i) {
    // Starting at the maximum gives an empty list its value and also caps a weighted value of
    // 2^32.
    uint64_t m = maxHashValue;
    for (size_t j = 0; j < shingles.size(); ++j) {
      // The product and sum wrap at 2^64 before the reduction, and a wider type would change the
      // signature. With hash 2, A = 2^63 and B = 5 the wrapped sum is 5, whereas the exact sum
      // would reduce to 13.
      const uint64_t g = ((hashes[j] * minHashA[i] + minHashB[i]) % prime) & maxHashValue;
      m = std::min(m, weightedValue(g, weights[j], maxHashValue));
    }
    sig[i] = m;
  }
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    printAllMinHashes(sig);
  return sig;
}

std::vector<Hash256> MinHash::genBandHashes(const std::vector<std::string>& shingles) const
{
  const std::vector<uint64_t> sig = genMinHashes(shingles);
  const size_t numBands = static_cast<size_t>(config.getNumBands());
  const size_t sizeBands = static_cast<size_t>(config.getSizeBands());
  std::vector<Hash256> digests;
  digests.reserve(numBands);
  std::string bytes;
  for (size_t b = 0; b < numBands; ++b) {
    bytes.clear();
    for (size_t j = 0; j < sizeBands; ++j) {
      // Bands are consecutive runs of the signature: with sizeBands 3, band 1 covers values 3, 4
      // and 5. The band number is not hashed, so a digest's position in the result is what tells
      // its band.
      const uint64_t v = sig[b * sizeBands + j];
      // Shifting fixes the byte order whatever the host's is: 0x01020304 becomes 04 03 02 01 and
      // four zero bytes.
      for (int k = 0; k < 8; ++k)
        bytes.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    }
    digests.push_back(Encryptor::sha256(bytes));
  }
  if (verbosity == VERBOSITY_EXTRA_DETAILED)
    printAllBandHashes(digests);
  return digests;
}

void MinHash::printAllMinHashes(const std::vector<uint64_t>& values) const
{
  std::cout << "minHashes = " << std::endl << "{";
  for (size_t i = 0; i < values.size(); ++i)
    std::cout << (i == 0 ? "" : ", ") << values[i];
  std::cout << "}" << std::endl;
}

void MinHash::printAllBandHashes(const std::vector<Hash256>& digests) const
{
  std::string s = "{'";
  for (size_t i = 0; i < digests.size(); ++i) {
    if (i > 0)
      s += "','";
    for (std::uint8_t byte : digests[i].bytes) {
      s.push_back(HEX_DIGITS[byte >> 4]);
      s.push_back(HEX_DIGITS[byte & 0xf]);
    }
  }
  s += "'}";
  std::cout << "bandHashes = " << std::endl << s << std::endl;
}

} // namespace er
} // namespace kestrova
