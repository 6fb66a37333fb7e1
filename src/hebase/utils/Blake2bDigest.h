#ifndef KESTROVA_HEBASE_UTILS_BLAKE2BDIGEST_H_
#define KESTROVA_HEBASE_UTILS_BLAKE2BDIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrova {

/// An incremental, unkeyed BLAKE2b-256 digest (RFC 7693) of a byte stream,
/// for integrity checks of files the library writes for itself. The only
/// place outside the engine and the random utilities that reaches the
/// engine's hash.
class Blake2bDigest
{
public:
  static constexpr std::size_t DIGEST_BYTES = 32;
  using Digest = std::array<std::uint8_t, DIGEST_BYTES>;

  Blake2bDigest();
  ~Blake2bDigest();
  Blake2bDigest(const Blake2bDigest&) = delete;
  Blake2bDigest& operator=(const Blake2bDigest&) = delete;

  /// Absorbs len bytes.
  void update(const void* data, std::size_t len);

  /// The digest of everything absorbed; afterwards the object is spent (a
  /// later update or digest throws std::logic_error).
  Digest digest();

  /// The digest of one buffer.
  static Digest of(const void* data, std::size_t len);

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_BLAKE2BDIGEST_H_
