/*
 * Frames a serialized body with a fixed header and optional zlib or zstd compression, and undoes
 * that on reading. Both readers check the header first, and its sizes then limit how much is read
 * and how far decompression may go. openObject leaves an uncompressed body in the stream for its
 * ByteReader, while readObject returns the whole body as a vector. A rejected header or payload
 * ends in std::logic_error with the caller's text.
 */
#include "rlwe/Serialization.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <zlib.h>
#include <zstd.h>

namespace kestrova::rlwe::serialization {

namespace {

void putU32(std::uint8_t* p, std::uint32_t v)
{
  std::memcpy(p, &v, 4);
}
void putU64(std::uint8_t* p, std::uint64_t v)
{
  std::memcpy(p, &v, 8);
}
std::uint32_t getU32(const std::uint8_t* p)
{
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t getU64(const std::uint8_t* p)
{
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& body, compr_mode_type mode)
{
  std::vector<std::uint8_t> out;
  if (mode == compr_mode_type::zstd) {
    // The bound is the worst case for this input size, so the one-shot call has room enough; the
    // vector is then cut to the size really produced.
    out.resize(ZSTD_compressBound(body.size()));
    std::size_t r = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
    if (ZSTD_isError(r))
      throw std::runtime_error("compression failed");
    out.resize(r);
  } else if (mode == compr_mode_type::zlib) {
    // len goes in as the capacity and comes back as the compressed length.
    uLongf len = compressBound(static_cast<uLong>(body.size()));
    out.resize(len);
    if (compress2(out.data(), &len, body.data(), static_cast<uLong>(body.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
      throw std::runtime_error("compression failed");
    out.resize(len);
  } else {
    out = body;
  }
  return out;
}

} // namespace

std::int64_t writeObject(std::ostream& out, ObjectType type, const std::vector<std::uint8_t>& body,
                         compr_mode_type mode)
{
  if (mode != compr_mode_type::none && mode != compr_mode_type::zlib && mode != compr_mode_type::zstd)
    throw std::invalid_argument("unsupported compression mode");
  // Without compression, payload stays empty and data refers to body itself, which saves a copy.
  std::vector<std::uint8_t> payload = mode == compr_mode_type::none ? std::vector<std::uint8_t>() : compress(body, mode);
  const std::vector<std::uint8_t>& data = mode == compr_mode_type::none ? body : payload;
  std::uint8_t header[kHeaderSize] = {};
  putU32(header, kMagic);
  header[4] = kVersion;
  header[5] = static_cast<std::uint8_t>(mode);
  header[6] = type;
  header[7] = 0;
  // The total counts the header too: an uncompressed body of 1000 bytes stores 1024 here and 1000
  // in the next field.
  putU64(header + 8, kHeaderSize + data.size());
  putU64(header + 16, body.size());
  out.write(reinterpret_cast<const char*>(header), kHeaderSize);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out)
    throw std::runtime_error("I/O error");
  return static_cast<std::int64_t>(kHeaderSize + data.size());
}

// For bodies streamed afterwards: the sizes are fixed before the body exists, so the caller must
// then write exactly bodySize bytes.
std::int64_t writeHeader(std::ostream& out, ObjectType type, std::uint64_t bodySize)
{
  std::uint8_t header[kHeaderSize] = {};
  putU32(header, kMagic);
  header[4] = kVersion;
  header[5] = static_cast<std::uint8_t>(compr_mode_type::none);
  header[6] = type;
  header[7] = 0;
  putU64(header + 8, kHeaderSize + bodySize);
  putU64(header + 16, bodySize);
  out.write(reinterpret_cast<const char*>(header), kHeaderSize);
  if (!out)
    throw std::runtime_error("I/O error");
  return static_cast<std::int64_t>(kHeaderSize);
}

namespace {

struct Header
{
  compr_mode_type mode;
  std::uint64_t total;
  std::uint64_t rawSize;
};

Header readHeader(std::istream& in, ObjectType type, std::size_t maxBodySize, const char* errorText)
{
  auto fail = [&]() { throw std::logic_error(errorText); };
  std::uint8_t header[kHeaderSize];
  in.read(reinterpret_cast<char*>(header), kHeaderSize);
  if (in.gcount() != static_cast<std::streamsize>(kHeaderSize))
    fail();
  Header h{static_cast<compr_mode_type>(header[5]), getU64(header + 8), getU64(header + 16)};
  if (getU32(header) != kMagic || header[4] != kVersion || header[6] != type || header[7] != 0)
    fail();
  if (h.mode != compr_mode_type::none && h.mode != compr_mode_type::zlib && h.mode != compr_mode_type::zstd)
    fail();
  // Checking total against the header size first keeps the subtraction below from wrapping around.
  if (h.total < kHeaderSize || h.rawSize > maxBodySize)
    fail();
  const std::uint64_t payloadSize = h.total - kHeaderSize;
  if (h.mode == compr_mode_type::none && payloadSize != h.rawSize)
    fail();
  // Compressed data may be slightly larger than its source, so some growth is allowed: a raw size
  // of 8000 permits a payload of 8000 + 1000 + 1024 = 10024 bytes. As rawSize is already bounded,
  // this bounds the payload as well.
  if (payloadSize > h.rawSize + h.rawSize / 8 + 1024)
    fail();
  return h;
}

} // namespace

static std::vector<std::uint8_t> readPayload(std::istream& in, const Header& h, const char* errorText);

// For a compressed object the returned reader points into buffer, which must therefore outlive it
// and stay unchanged while it is read. For an uncompressed one buffer is not touched and the
// stream must stay alive instead.
ByteReader openObject(std::istream& in, ObjectType type, std::size_t maxBodySize, const char* errorText,
                      std::vector<std::uint8_t>& buffer, std::int64_t& bytesRead)
{
  Header h = readHeader(in, type, maxBodySize, errorText);
  bytesRead = static_cast<std::int64_t>(h.total);
  if (h.mode == compr_mode_type::none)
    return ByteReader(in, h.rawSize, errorText);
  buffer = readPayload(in, h, errorText);
  return ByteReader(buffer, errorText);
}

std::vector<std::uint8_t> readObject(std::istream& in, ObjectType type, std::size_t maxBodySize,
                                     const char* errorText, std::int64_t& bytesRead)
{
  Header h = readHeader(in, type, maxBodySize, errorText);
  bytesRead = static_cast<std::int64_t>(h.total);
  return readPayload(in, h, errorText);
}

static std::vector<std::uint8_t> readPayload(std::istream& in, const Header& h, const char* errorText)
{
  auto fail = [&]() { throw std::logic_error(errorText); };
  const compr_mode_type mode = h.mode;
  const std::uint64_t rawSize = h.rawSize;
  const std::uint64_t payloadSize = h.total - kHeaderSize;
  // Read in chunks so that a lying size field on a short stream does not allocate it all.
  std::vector<std::uint8_t> payload;
  // Chunks are 4 MiB, so a payload of 10 MiB is read as 4, 4 and 2.
  const std::size_t chunk = std::size_t(1) << 22;
  while (payload.size() < payloadSize) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, payloadSize - payload.size()));
    std::size_t old = payload.size();
    payload.resize(old + k);
    in.read(reinterpret_cast<char*>(payload.data() + old), static_cast<std::streamsize>(k));
    if (in.gcount() != static_cast<std::streamsize>(k))
      fail();
  }
  if (mode == compr_mode_type::none)
    return payload;
  // Decompress in growing chunks, so that a small payload claiming a huge size allocates only what it yields.
  std::vector<std::uint8_t> body;
  const std::size_t step = std::size_t(1) << 22;
  if (mode == compr_mode_type::zstd) {
    ZSTD_DStream* ds = ZSTD_createDStream();
    if (!ds)
      throw std::bad_alloc();
    ZSTD_initDStream(ds);
    ZSTD_inBuffer input = {payload.data(), payload.size(), 0};
    std::size_t ret = 1;
    bool bad = false;
    while (true) {
      if (body.size() > rawSize) {
        bad = true;
        break;
      }
      std::size_t old = body.size();
      // The room goes one byte past rawSize. With rawSize 100 the first buffer holds 101 bytes, so
      // an oversized frame shows itself by filling the extra byte. It also keeps the output from
      // being empty once all 100 bytes are there and the decoder still has to finish the frame.
      body.resize(old + std::min<std::uint64_t>(step, rawSize - old + 1));
      ZSTD_outBuffer output = {body.data() + old, body.size() - old, 0};
      ret = ZSTD_decompressStream(ds, &output, &input);
      body.resize(old + output.pos);
      if (ZSTD_isError(ret)) {
        bad = true;
        break;
      }
      if (ret == 0)
        break; // frame complete
      // Spare output room means the decoder has nothing left to flush, so with the input used up
      // no further call could make progress.
      if (input.pos == input.size && output.pos < output.size) {
        bad = true; // truncated frame
        break;
      }
    }
    ZSTD_freeDStream(ds);
    // Bytes after the frame are refused, as is a body shorter or longer than announced. The stream
    // object is freed first because fail() throws.
    if (bad || input.pos != input.size || body.size() != rawSize)
      fail();
  } else {
    // Zeroed fields make zlib use its default allocator and start with no input.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
      throw std::bad_alloc();
    zs.next_in = payload.data();
    zs.avail_in = static_cast<uInt>(payload.size());
    int ret = Z_OK;
    // avail_in is a 32-bit count, so a larger payload is rejected before the loop instead of being
    // inflated from a truncated length.
    bool bad = payload.size() > 0xFFFFFFFFu;
    while (!bad) {
      if (body.size() > rawSize) {
        bad = true;
        break;
      }
      std::size_t old = body.size();
      std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(step, rawSize - old + 1));
      body.resize(old + room);
      zs.next_out = body.data() + old;
      zs.avail_out = static_cast<uInt>(room);
      ret = inflate(&zs, Z_NO_FLUSH);
      body.resize(old + (room - zs.avail_out));
      if (ret == Z_STREAM_END)
        break;
      // A truncated stream ends up here too: once inflate can make no progress it returns
      // Z_BUF_ERROR, not Z_OK, so the loop cannot spin forever.
      if (ret != Z_OK) {
        bad = true;
        break;
      }
    }
    bool consumed = zs.avail_in == 0;
    inflateEnd(&zs);
    if (bad || !consumed || body.size() != rawSize)
      fail();
  }
  return body;
}

} // namespace kestrova::rlwe::serialization
