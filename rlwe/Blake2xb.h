#ifndef KESTROVA_RLWE_BLAKE2XB_H
#define KESTROVA_RLWE_BLAKE2XB_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "rlwe/Blake2b.h"

namespace kestrova::rlwe {

/// BLAKE2Xb extendable-output function (the BLAKE2X construction on BLAKE2b).
///
/// A root BLAKE2b hash H0 of the (optional) key and the input is computed with
/// the XOF digest length in its parameter block (fanout 1, depth 1). Output
/// block i (64 bytes, the last one possibly shorter) is BLAKE2b(H0) with the
/// parameter block: digest length = the block's size, key length as in the
/// root (the key itself is not absorbed again; this follows the reference
/// implementation and its published test vectors), fanout 0, depth 0, leaf
/// length 64, node offset i, XOF length as in the root, node depth 0, inner
/// length 64. final() computes its full output blocks eight or four at a time
/// in vector lanes where the CPU and the kernel level (set_kernel_level) allow
/// it: the bytes are the same at every level.
class Blake2xb
{
public:
  /// XOF length meaning "not known in advance" (up to 2^32 blocks of output).
  static constexpr std::uint32_t UNKNOWN_LENGTH = 0xFFFFFFFFu;

  /// xofLength: total output bytes, 1..2^32-2, or UNKNOWN_LENGTH.
  /// Throws std::invalid_argument for 0 or a key longer than 64 bytes.
  Blake2xb(std::uint32_t xofLength, const std::uint8_t* key = nullptr, std::size_t keyLen = 0);
  ~Blake2xb();

  Blake2xb(const Blake2xb&) = delete;
  Blake2xb& operator=(const Blake2xb&) = delete;

  /// Absorbs input; only before the first output.
  void update(const std::uint8_t* data, std::size_t len);

  /// Writes the whole output; outLen must equal the XOF length given at
  /// construction (any length when it is UNKNOWN_LENGTH).
  void final(std::uint8_t* out, std::size_t outLen);

  /// Writes output block index (its size is 64, or less for the last block of a
  /// known-length output). Finishes the root hash on first use.
  /// Returns the number of bytes written.
  std::size_t outputBlock(std::uint32_t index, std::uint8_t* out);

  /// One-shot BLAKE2Xb of in with an optional key; outLen is the XOF length.
  static void hash(std::uint8_t* out,
                   std::size_t outLen,
                   const std::uint8_t* in,
                   std::size_t inLen,
                   const std::uint8_t* key = nullptr,
                   std::size_t keyLen = 0);

private:
  void finishRoot();
  /// Output node index with a digest of size bytes (1..64), written to out (the portable compression).
  void node(std::uint32_t index, std::size_t size, std::uint8_t* out) const;
  /// The count 64-byte output nodes from index first on (first + count <= 2^32), one after the other at out:
  /// eight at a time in AVX-512 lanes and four at a time in AVX2 lanes where the kernel level allows, the
  /// rest one by one; the same bytes at every kernel level.
  void fullNodes(std::uint32_t first, std::uint64_t count, std::uint8_t* out) const;

  Blake2b root_;
  /// The root hash H0 zero-padded to a block: the input of every output node.
  std::array<std::uint8_t, Blake2b::BLOCK_BYTES> rootBlock_{};
  /// The chaining words of output node 0 with a 64-byte digest. Node i of s bytes differs from them only in
  /// the digest length (the low byte of word 0) and the node offset (the low half of word 1).
  std::array<std::uint64_t, 8> nodeWords_{};
  std::uint32_t xofLength_;
  bool rootDone_ = false;
};

} // namespace kestrova::rlwe

#endif
