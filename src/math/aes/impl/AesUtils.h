#ifndef KESTROVA_MATH_AES_IMPL_AESUTILS_H_
#define KESTROVA_MATH_AES_IMPL_AESUTILS_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

namespace kestrova {

class CTile;

/// The plain AES modes of encryptUnderPlainAes.
enum AesModeOfOperation : int32_t
{
  AES_ECB = 0,
  AES_CTR = 1,
  AES_GCM = 2
};

/// Byte vectors that hold key material (round keys, hash-key powers), wiped
/// before their memory is released.
struct AesWipedBlocks
{
  std::vector<std::vector<uint8_t>> blocks;
  ~AesWipedBlocks();
};

/// AES computed in the clear, shared by the AES-under-HE classes: constants,
/// the FIPS-197 S-boxes and key expansion, GF(2^128) multiplication (NIST SP
/// 800-38D), counter blocks, block and IV checks, plain AES through OpenSSL,
/// and the XOR of two encrypted bits.
///
/// A block is a vector of 16 bytes; a key one of 16, 24 or 32 bytes. Bit i
/// of a byte is (byte >> i) & 1 with lsbFirst true, and (byte >> (7 - i)) & 1
/// with lsbFirst false (the GCM bit order). Bit i of a block is bit i mod 8 of
/// byte i / 8. No instances, no mutable state; every operation is re-entrant.
class AesUtils
{
public:
  AesUtils() = delete;

  /// Unsigned 128-bit integer; arithmetic wraps modulo 2^128.
  using BigInt = boost::multiprecision::uint128_t;

  static constexpr int numBitsInByte = 8;
  static constexpr int numBytesInAesBlock = 16;
  static constexpr int numBitsInAesBlock = 128;
  static constexpr int numBytesInAesRoundKey = 16;
  static constexpr int numBitsInAesRoundKey = 128;
  static constexpr int numBytesInAesRow = 4;
  static constexpr int maxNumBytesInElement = 32;

  /// The FIPS-197 S-box and its inverse (256 entries each).
  static const std::vector<uint8_t> sbox;
  static const std::vector<uint8_t> sboxInv;

  /// Key size in bits to number of round keys: 128 -> 11, 192 -> 13,
  /// 256 -> 15. The one authority on the supported key sizes.
  static const std::map<int, int> keySizeToNumRoundKeys;

  /// Bit i (below 8) of a byte in the chosen numbering.
  static int getBitAt(uint8_t byte, int i, bool lsbFirst);

  /// Bit i (below 128) of a block: bit i mod 8 of byte i / 8.
  static int getBitAt(const std::vector<uint8_t>& block, int i, bool lsbFirst);

  /// Replaces each of the 4 bytes of word by its S-box entry.
  static void subWord(std::vector<uint8_t>& word);

  /// [a0, a1, a2, a3] becomes [a1, a2, a3, a0].
  static void rotWord(std::vector<uint8_t>& word);

  /// The round-constant word {rc_i, 0, 0, 0}, i from 1 to 10.
  static std::vector<uint8_t> rcon(int i);

  /// a[k] ^= b[k] for k = 0 to 15.
  static void xorInplace(std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

  /// Shifts a block right by one bit in GCM order (bit i moves to bit i + 1).
  static void shiftInplace(std::vector<uint8_t>& block);

  /// The product x * y in GF(2^128) as GCM defines it (SP 800-38D,
  /// Algorithm 1).
  static std::vector<uint8_t> gfMult(const std::vector<uint8_t>& x,
                                     const std::vector<uint8_t>& y);

  /// H^1, H^2, ..., H^n.
  static std::vector<std::vector<uint8_t>> generateHTable(
      const std::vector<uint8_t>& h,
      int n);

  /// Big-endian: byte 0 is the most significant.
  static BigInt aesBlockToBigInt(const std::vector<uint8_t>& v);

  /// The 16-byte big-endian form of x.
  static std::vector<uint8_t> bigIntToAesBlock(const BigInt& x);

  /// A fixed default initial counter block (00 01 ... 0b, then 00 00 00 01).
  /// For simulation only: the same IV used twice with one key repeats the key
  /// stream, so real data must use an IV of its own.
  static std::vector<uint8_t> getEmptyIv();

  /// CTR (forGcm false): [iv, iv+1, ..., iv+n-1]. GCM: [iv+1, ..., iv+n, iv].
  /// Increments carry over all 128 bits.
  static void generateCounters(std::vector<std::vector<uint8_t>>& counters,
                               const std::vector<uint8_t>& iv,
                               int n,
                               bool forGcm);

  /// Refuses an empty list and any block not of 16 bytes
  /// (std::invalid_argument).
  static void validateAesBlocks(const std::vector<std::vector<uint8_t>>& blocks);

  /// Refuses an IV not of 16 bytes or whose last 4 bytes are not 00 00 00 01
  /// (std::invalid_argument).
  static void validateIv(const std::vector<uint8_t>& iv);

  /// The FIPS-197 key expansion: 11, 13 or 15 round keys of 16 bytes for a
  /// key of 16, 24 or 32 bytes. The working schedule is wiped before it is
  /// released.
  static std::vector<std::vector<uint8_t>> expandPlain(
      const std::vector<uint8_t>& key);

  /// Encrypts the 16-byte blocks of plainMsg with OpenSSL in the given mode,
  /// with iv as the initial counter block (CTR) or pre-counter block J0
  /// (GCM, 12-byte nonce); ECB uses no IV. Returns the ciphertext blocks and
  /// the GCM tag (16 zero bytes in ECB and CTR). The key size picks AES-128,
  /// -192 or -256; any other key size is refused (std::invalid_argument).
  /// A failed OpenSSL call throws through handleErrors; the copies of the
  /// key are wiped before release.
  static std::pair<std::vector<std::vector<uint8_t>>, std::vector<uint8_t>>
  encryptUnderPlainAes(const std::vector<uint8_t>& key,
                       const std::vector<std::vector<uint8_t>>& plainMsg,
                       AesModeOfOperation mode,
                       const std::vector<uint8_t>& iv);

  /// Prints OpenSSL's error queue to the standard error stream and throws
  /// std::runtime_error "OpenSSL AES operation failed".
  [[noreturn]] static void handleErrors();

  /// Writes "<index>: " and the block, as one line of bytes or as the 4x4
  /// state (line r holds bytes r, r+4, r+8, r+12), each byte in hexadecimal
  /// or as 8 bits, most significant first.
  static void printAesBlock(const std::vector<uint8_t>& block,
                            int index,
                            std::ostream& out,
                            bool asMatrix,
                            bool asBits);

  /// a becomes (a - b)^2: a XOR b for encrypted bits, one multiplication
  /// level. Only a changes.
  static void bitwiseXor(CTile& a, const CTile& b);
  static void bitwiseXor(const std::shared_ptr<CTile>& a,
                         const std::shared_ptr<CTile>& b);
  static void bitwiseXor(CTile& a, const std::shared_ptr<CTile>& b);
  static void bitwiseXor(const std::shared_ptr<CTile>& a, const CTile& b);
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_IMPL_AESUTILS_H_
