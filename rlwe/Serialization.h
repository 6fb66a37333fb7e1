#ifndef KESTROVA_RLWE_SERIALIZATION_H
#define KESTROVA_RLWE_SERIALIZATION_H

// The frame of every saved engine object: a 24-byte header (magic "KRLW", version,
// compression mode, object type, total size, size of the uncompressed body), then the body,
// possibly compressed. Readers are bounded and report failures as std::logic_error.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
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

/// Writes the header of an uncompressed object whose body (bodySize bytes) follows; returns the header size.
std::int64_t writeHeader(std::ostream& out, ObjectType type, std::uint64_t bodySize);

/// Appends little-endian values to a byte vector, or writes them straight to a stream.
class ByteWriter
{
public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : vec_(&out) {}
  explicit ByteWriter(std::ostream& out) : stream_(&out) {}
  void u8(std::uint8_t v) { raw(&v, 1); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void f64(double v) { raw(&v, 8); }
  void words(const std::uint64_t* p, std::size_t count) { raw(p, count * 8); }
  void raw(const void* p, std::size_t bytes)
  {
    if (bytes == 0)
      return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (vec_) {
      vec_->insert(vec_->end(), b, b + bytes);
    } else {
      stream_->write(reinterpret_cast<const char*>(b), static_cast<std::streamsize>(bytes));
      if (!*stream_)
        throw std::runtime_error("I/O error");
    }
    written_ += bytes;
  }
  std::uint64_t written() const { return written_; }

private:
  std::vector<std::uint8_t>* vec_ = nullptr;
  std::ostream* stream_ = nullptr;
  std::uint64_t written_ = 0;
};

/// Saves an object: uncompressed bodies (of the given size) go straight to the stream, compressed ones
/// through a buffer. writeBody(ByteWriter&) writes the body. Returns the bytes written.
template <class F>
std::int64_t saveObject(std::ostream& out, ObjectType type, compr_mode_type mode, std::uint64_t bodySize,
                        F&& writeBody)
{
  if (mode == compr_mode_type::none) {
    std::int64_t header = writeHeader(out, type, bodySize);
    ByteWriter w(out);
    writeBody(w);
    if (w.written() != bodySize)
      throw std::logic_error("serialized size differs from the announced size");
    return header + static_cast<std::int64_t>(bodySize);
  }
  std::vector<std::uint8_t> body;
  body.reserve(static_cast<std::size_t>(bodySize));
  ByteWriter w(body);
  writeBody(w);
  return writeObject(out, type, body, mode);
}

/// Reads little-endian values from a byte range or (for uncompressed objects) straight from a stream,
/// bounded by the body size of the header; any overrun or short read throws std::logic_error(errorText).
class ByteReader
{
public:
  ByteReader(const std::vector<std::uint8_t>& in, const char* errorText)
    : p_(in.data()), n_(in.size()), error_(errorText)
  {
  }
  ByteReader(std::istream& in, std::uint64_t size, const char* errorText)
    : stream_(&in), n_(static_cast<std::size_t>(size)), error_(errorText)
  {
  }
  std::uint8_t u8()
  {
    std::uint8_t v;
    take(&v, 1);
    return v;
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
  /// Bytes left of the announced body (for a stream, the data may still turn out shorter).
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
    if (k == 0)
      return;
    if (stream_) {
      stream_->read(static_cast<char*>(out), static_cast<std::streamsize>(k));
      if (stream_->gcount() != static_cast<std::streamsize>(k))
        fail();
    } else {
      std::memcpy(out, p_ + pos_, k);
    }
    pos_ += k;
  }
  const std::uint8_t* p_ = nullptr;
  std::istream* stream_ = nullptr;
  std::size_t n_;
  std::size_t pos_ = 0;
  const char* error_;
};

/// Reads and checks the header of an object of the given type. Uncompressed bodies are then read straight
/// from the stream by the returned reader; compressed ones are decompressed into buffer first. Failures
/// throw std::logic_error(errorText); bytesRead receives the object's total size.
ByteReader openObject(std::istream& in, ObjectType type, std::size_t maxBodySize, const char* errorText,
                      std::vector<std::uint8_t>& buffer, std::int64_t& bytesRead);

} // namespace serialization
} // namespace kestrova::rlwe

#endif
