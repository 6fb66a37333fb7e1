#ifndef KESTROVA_HEBASE_UTILS_BLAKE2BDIGEST_H_
#define KESTROVA_HEBASE_UTILS_BLAKE2BDIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>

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

  /// Absorbs the next len bytes of in; false when the stream ends (or fails)
  /// before them.
  bool update(std::istream& in, std::uint64_t len);

  /// The digest of one buffer.
  static Digest of(const void* data, std::size_t len);

  /// A stream buffer that forwards every byte written to it to a target
  /// buffer, digesting and counting what the target took.
  class Writer;

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

class Blake2bDigest::Writer : public std::streambuf
{
public:
  explicit Writer(std::streambuf* target) : target(target) {}

  /// The bytes the target took so far.
  std::uint64_t getCount() const { return count; }
  /// The digest of those bytes (see Blake2bDigest::digest).
  Digest digest() { return hash.digest(); }

protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
  std::streambuf* target;
  std::uint64_t count = 0;
  Blake2bDigest hash;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_BLAKE2BDIGEST_H_
