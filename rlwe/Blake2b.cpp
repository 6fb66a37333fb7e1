#include "rlwe/Blake2b.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrova::rlwe {

namespace {

constexpr std::uint64_t IV[8] = {0x6a09e667f3bcc908ULL,
                                 0xbb67ae8584caa73bULL,
                                 0x3c6ef372fe94f82bULL,
                                 0xa54ff53a5f1d36f1ULL,
                                 0x510e527fade682d1ULL,
                                 0x9b05688c2b3e6c1fULL,
                                 0x1f83d9abfb41bd6bULL,
                                 0x5be0cd19137e2179ULL};

// Message word permutations; round r uses row r mod 10.
constexpr std::uint8_t SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BLAKE2b here assumes a little-endian host");

inline std::uint64_t load64(const std::uint8_t* p)
{
  std::uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t rotr(std::uint64_t x, unsigned n)
{
  return (x >> n) | (x << (64 - n));
}

} // namespace

void secureWipe(void* p, std::size_t count)
{
  if (count == 0)
    return;
  std::memset(p, 0, count);
  // The barrier tells the compiler the zeroed memory is still read, so the memset is never dropped.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

std::array<std::uint8_t, 64> Blake2bParams::toBytes() const
{
  std::array<std::uint8_t, 64> b{};
  b[0] = digestLength;
  b[1] = keyLength;
  b[2] = fanout;
  b[3] = depth;
  store32(&b[4], leafLength);
  store32(&b[8], nodeOffset);
  store32(&b[12], xofLength);
  b[16] = nodeDepth;
  b[17] = innerLength;
  // bytes 18..31 reserved (zero)
  std::copy(salt.begin(), salt.end(), b.begin() + 32);
  std::copy(personal.begin(), personal.end(), b.begin() + 48);
  return b;
}

Blake2b::Blake2b(std::size_t outLen, const std::uint8_t* key, std::size_t keyLen)
{
  if (outLen == 0 || outLen > MAX_OUT_BYTES)
    throw std::invalid_argument("BLAKE2b digest length must be between 1 and 64 bytes");
  if (keyLen > MAX_KEY_BYTES)
    throw std::invalid_argument("BLAKE2b key must be at most 64 bytes");
  Blake2bParams p;
  p.digestLength = static_cast<std::uint8_t>(outLen);
  p.keyLength = static_cast<std::uint8_t>(keyLen);
  init(p, key, keyLen);
}

Blake2b::Blake2b(const Blake2bParams& params, const std::uint8_t* key, std::size_t keyLen)
{
  if (params.digestLength == 0 || params.digestLength > MAX_OUT_BYTES)
    throw std::invalid_argument("BLAKE2b digest length must be between 1 and 64 bytes");
  if (keyLen > MAX_KEY_BYTES || params.keyLength != keyLen)
    throw std::invalid_argument("BLAKE2b key length does not match the parameter block");
  init(params, key, keyLen);
}

Blake2b::Blake2b(const Blake2bParams& params)
{
  if (params.digestLength == 0 || params.digestLength > MAX_OUT_BYTES)
    throw std::invalid_argument("BLAKE2b digest length must be between 1 and 64 bytes");
  init(params, nullptr, 0);
}

Blake2b::~Blake2b()
{
  secureWipe(h_.data(), sizeof(h_));
  secureWipe(buf_.data(), buf_.size());
}

void Blake2b::init(const Blake2bParams& params, const std::uint8_t* key, std::size_t keyLen)
{
  if (keyLen > 0 && key == nullptr)
    throw std::invalid_argument("BLAKE2b key is null");
  const auto pb = params.toBytes();
  for (int i = 0; i < 8; ++i)
    h_[i] = IV[i] ^ load64(&pb[8 * i]);
  t_ = {0, 0};
  bufLen_ = 0;
  outLen_ = params.digestLength;
  finalized_ = false;
  buf_.fill(0);
  if (keyLen > 0) {
    // The key, zero-padded to a full block, is the first block of input.
    std::array<std::uint8_t, BLOCK_BYTES> block{};
    std::memcpy(block.data(), key, keyLen);
    update(block.data(), BLOCK_BYTES);
    secureWipe(block.data(), block.size());
  }
}

void Blake2b::compress(const std::uint8_t* block, bool last)
{
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load64(block + 8 * i);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = IV[i];
  }
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last)
    v[14] = ~v[14];

  auto g = [&v](int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };

  for (int r = 0; r < 12; ++r) {
    const std::uint8_t* s = SIGMA[r % 10];
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i)
    h_[i] ^= v[i] ^ v[i + 8];
  secureWipe(m, sizeof(m));
  secureWipe(v, sizeof(v));
}

void Blake2b::update(const std::uint8_t* data, std::size_t len)
{
  if (finalized_)
    throw std::logic_error("BLAKE2b state already finalized");
  if (len == 0)
    return;
  if (data == nullptr)
    throw std::invalid_argument("BLAKE2b input is null");
  auto addCounter = [this](std::uint64_t n) {
    t_[0] += n;
    if (t_[0] < n)
      ++t_[1];
  };
  // The final block must be compressed with the last-block flag, so a full
  // buffer is compressed only once more input is known to follow.
  while (len > 0) {
    if (bufLen_ == BLOCK_BYTES) {
      addCounter(BLOCK_BYTES);
      compress(buf_.data(), false);
      bufLen_ = 0;
    }
    if (bufLen_ == 0) {
      while (len > BLOCK_BYTES) {
        addCounter(BLOCK_BYTES);
        compress(data, false);
        data += BLOCK_BYTES;
        len -= BLOCK_BYTES;
      }
    }
    const std::size_t take = std::min(len, BLOCK_BYTES - bufLen_);
    std::memcpy(buf_.data() + bufLen_, data, take);
    bufLen_ += take;
    data += take;
    len -= take;
  }
}

void Blake2b::final(std::uint8_t* out, std::size_t outLen)
{
  if (finalized_)
    throw std::logic_error("BLAKE2b state already finalized");
  if (outLen != outLen_)
    throw std::invalid_argument("BLAKE2b output length differs from the digest length");
  if (out == nullptr)
    throw std::invalid_argument("BLAKE2b output is null");
  t_[0] += bufLen_;
  if (t_[0] < bufLen_)
    ++t_[1];
  std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(bufLen_), buf_.end(), 0);
  compress(buf_.data(), true);
  finalized_ = true;
  std::uint8_t full[MAX_OUT_BYTES];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j)
      full[8 * i + j] = static_cast<std::uint8_t>(h_[i] >> (8 * j));
  std::memcpy(out, full, outLen);
  secureWipe(full, sizeof(full));
}

void Blake2b::hash(std::uint8_t* out,
                   std::size_t outLen,
                   const std::uint8_t* in,
                   std::size_t inLen,
                   const std::uint8_t* key,
                   std::size_t keyLen)
{
  Blake2b b(outLen, key, keyLen);
  b.update(in, inLen);
  b.final(out, outLen);
}

} // namespace kestrova::rlwe
