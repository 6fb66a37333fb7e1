#ifndef KESTROVA_RLWE_SERIALIZATION_H
#define KESTROVA_RLWE_SERIALIZATION_H

// The frame of every saved engine object: a 24-byte header (magic "KRLW", version,
// compression mode, object type, total size, size of the uncompressed body), then the body,
// possibly compressed. Readers are bounded and report failures as std::logic_error.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::rlwe {

enum class compr_mode_type : std::uint8_t
{
  none = 0,
  zlib = 1,
  zstd = 2
};

namespace serialization {

constexpr std::uint32_t kMagic = 0x574C524Bu; // "KRLW" little-endian
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = 24;

enum ObjectType : std::uint8_t
{
  kEncryptionParameters = 1,
  kPlaintext = 2,
  kCiphertext = 3,
  kSecretKey = 4,
  kPublicKey = 5,
  kRelinKeys = 6,
  kGaloisKeys = 7
};

/// Writes header and body (compressed as asked); returns the number of bytes written.
/// Throws std::runtime_error "I/O error" when the stream fails.
std::int64_t writeObject(std::ostream& out, ObjectType type, const std::vector<std::uint8_t>& body,
                         compr_mode_type mode);

/// Reads one object of the given type and returns its uncompressed body. Every failure (bad header,
/// truncated stream, body larger than maxBodySize, bad compressed data) throws std::logic_error(errorText).
/// bytesRead receives the number of bytes consumed.
std::vector<std::uint8_t> readObject(std::istream& in, ObjectType type, std::size_t maxBodySize,
                                     const char* errorText, std::int64_t& bytesRead);

/// Appends little-endian values to a byte vector.
class ByteWriter
{
public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  void words(const std::uint64_t* p, std::size_t count) { raw(p, count * 8); }
  void raw(const void* p, std::size_t bytes)
  {
    if (bytes == 0)
      return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + bytes);
  }

private:
  std::vector<std::uint8_t>& out_;
};

/// Reads little-endian values from a byte range; any overrun throws std::logic_error(errorText).
class ByteReader
{
public:
  ByteReader(const std::vector<std::uint8_t>& in, const char* errorText)
    : p_(in.data()), n_(in.size()), error_(errorText)
  {
  }
  std::uint8_t u8()
  {
    need(1);
    return p_[pos_++];
  }
  std::uint64_t u64()
  {
    std::uint64_t v;
    take(&v, 8);
    return v;
  }
  double f64()
  {
    double v;
    take(&v, 8);
    return v;
  }
  void words(std::uint64_t* p, std::size_t count)
  {
    if (count > remaining() / 8)
      fail();
    take(p, count * 8);
  }
  std::size_t remaining() const { return n_ - pos_; }
  void expectEnd() const
  {
    if (pos_ != n_)
      fail();
  }
  [[noreturn]] void fail() const { throw std::logic_error(error_); }
  const char* errorText() const { return error_; }

private:
  void need(std::size_t k) const
  {
    if (k > n_ - pos_)
      fail();
  }
  void take(void* out, std::size_t k)
  {
    need(k);
    if (k > 0)
      std::memcpy(out, p_ + pos_, k);
    pos_ += k;
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  const char* error_;
};

} // namespace serialization
} // namespace kestrova::rlwe

#endif
