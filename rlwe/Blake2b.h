#ifndef KESTROVA_RLWE_BLAKE2B_H
#define KESTROVA_RLWE_BLAKE2B_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrova::rlwe {

/// The 64-byte BLAKE2b parameter block (RFC 7693 section 2.8), with the node
/// offset field split as the BLAKE2X construction uses it: a 32-bit node
/// offset followed by a 32-bit XOF digest length. For plain BLAKE2b hashing
/// both stay 0, which is the same as the 64-bit node offset 0 of RFC 7693.
struct Blake2bParams
{
  std::uint8_t digestLength = 64;  // 1..64
  std::uint8_t keyLength = 0;      // 0..64
  std::uint8_t fanout = 1;
  std::uint8_t depth = 1;
  std::uint32_t leafLength = 0;
  std::uint32_t nodeOffset = 0;
  std::uint32_t xofLength = 0;
  std::uint8_t nodeDepth = 0;
  std::uint8_t innerLength = 0;
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> personal{};

  /// The 64 bytes of the block in their little-endian wire order.
  std::array<std::uint8_t, 64> toBytes() const;

  /// The chaining words a hash with this parameter block starts from: the IV xored with the block's words.
  std::array<std::uint64_t, 8> chainingWords() const;
};

/// Incremental BLAKE2b hash (RFC 7693), keyed or unkeyed, with digest sizes
/// from 1 to 64 bytes. The internal state is wiped on destruction.
class Blake2b
{
public:
  static constexpr std::size_t BLOCK_BYTES = 128;
  static constexpr std::size_t MAX_OUT_BYTES = 64;
  static constexpr std::size_t MAX_KEY_BYTES = 64;

  /// Plain (sequential-mode) BLAKE2b with the given digest length and optional key.
  /// Throws std::invalid_argument for a digest length outside 1..64 or a key
  /// longer than 64 bytes.
  explicit Blake2b(std::size_t outLen = MAX_OUT_BYTES,
                   const std::uint8_t* key = nullptr,
                   std::size_t keyLen = 0);

  /// BLAKE2b with a full parameter block. params.keyLength must equal keyLen.
  Blake2b(const Blake2bParams& params, const std::uint8_t* key, std::size_t keyLen);

  /// BLAKE2b initialised from the parameter block alone: no key block is
  /// absorbed, whatever params.keyLength says. The BLAKE2Xb output nodes use
  /// this: they carry the root's key length in their parameter block, as the
  /// reference implementation and its published test vectors do.
  explicit Blake2b(const Blake2bParams& params);

  Blake2b(const Blake2b&) = default;
  Blake2b& operator=(const Blake2b&) = default;
  ~Blake2b();

  void update(const std::uint8_t* data, std::size_t len);

  /// Writes the digest (outLen must equal the digest length given at
  /// construction). May be called only once; later updates or finals throw
  /// std::logic_error.
  void final(std::uint8_t* out, std::size_t outLen);

  std::size_t digestLength() const { return outLen_; }

  /// One-shot BLAKE2b of in with an optional key.
  static void hash(std::uint8_t* out,
                   std::size_t outLen,
                   const std::uint8_t* in,
                   std::size_t inLen,
                   const std::uint8_t* key = nullptr,
                   std::size_t keyLen = 0);

private:
  void init(const Blake2bParams& params, const std::uint8_t* key, std::size_t keyLen);

  std::array<std::uint64_t, 8> h_{};
  std::array<std::uint64_t, 2> t_{};  // 128-bit byte counter
  std::array<std::uint8_t, BLOCK_BYTES> buf_{};
  std::size_t bufLen_ = 0;
  std::size_t outLen_ = 0;
  bool finalized_ = false;
};

/// Overwrites count bytes at p in a way the compiler does not remove.
void secureWipe(void* p, std::size_t count);

namespace detail {

/// The BLAKE2b compression function (RFC 7693 section 3.2), portable: compresses the 128-byte block into the
/// eight chaining words h, with the byte counter t0 + 2^64 t1 and, for the last block, the final-block flag.
void blake2bCompress(std::uint64_t* h, const std::uint8_t* block, std::uint64_t t0, std::uint64_t t1, bool last);

} // namespace detail

} // namespace kestrova::rlwe

#endif
