#include "rlwe/Blake2b.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace kestrova::rlwe {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "BLAKE2b here assumes a little-endian host");

namespace {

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

// The rounds on one 64-bit word.
namespace portable {

inline std::uint64_t add(std::uint64_t a, std::uint64_t b)
{
  return a + b;
}

inline std::uint64_t xorWords(std::uint64_t a, std::uint64_t b)
{
  return a ^ b;
}

template <int N>
inline std::uint64_t rotr(std::uint64_t x)
{
  return (x >> N) | (x << (64 - N));
}

/// The message words of a block, read from the block where a round uses them (no copy of them is made).
struct BlockWords
{
  const std::uint8_t* block;
  template <int I>
  std::uint64_t word() const
  {
    return load64(block + 8 * I);
  }
};

#include "rlwe/Blake2bRounds.inc"

} // namespace portable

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

std::array<std::uint64_t, 8> Blake2bParams::chainingWords() const
{
  const auto pb = toBytes();
  std::array<std::uint64_t, 8> h{};
  for (int i = 0; i < 8; ++i)
    h[i] = portable::kIV[i] ^ load64(&pb[8 * i]);
  return h;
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
  h_ = params.chainingWords();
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

// What is wiped: the chaining words and the buffered input live in the Blake2b object, which wipes them when it
// is destroyed; the callers wipe the key block and the digests they copy. The sixteen working words are not
// wiped: they live in registers and the compiler's spill slots, which no portable code can name. Wiping a copy
// of them in an array makes the array address-taken, so that every step of every round goes through memory
// (with that, and the message permutations read from a table at run time, this function ran at two thirds of
// its present speed), while the registers and spill slots still hold what they held. The message words are
// read from the block where they are used: this function keeps no copy of them besides the compiler's spills.
void detail::blake2bCompress(std::uint64_t* h, const std::uint8_t* block, std::uint64_t t0, std::uint64_t t1,
                             bool last)
{
  using portable::kIV;
  std::uint64_t v[16] = {h[0],   h[1],   h[2],   h[3],   h[4],        h[5],        h[6],                    h[7],
                         kIV[0], kIV[1], kIV[2], kIV[3], kIV[4] ^ t0, kIV[5] ^ t1, last ? ~kIV[6] : kIV[6], kIV[7]};
  portable::twelveRounds(v, portable::BlockWords{block});
  for (int i = 0; i < 8; ++i)
    h[i] ^= v[i] ^ v[i + 8];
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
      detail::blake2bCompress(h_.data(), buf_.data(), t_[0], t_[1], false);
      bufLen_ = 0;
    }
    if (bufLen_ == 0) {
      while (len > BLOCK_BYTES) {
        addCounter(BLOCK_BYTES);
        detail::blake2bCompress(h_.data(), data, t_[0], t_[1], false);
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
  detail::blake2bCompress(h_.data(), buf_.data(), t_[0], t_[1], true);
  finalized_ = true;
  // The digest is the chaining words in little-endian order, the order they have in memory here.
  std::memcpy(out, h_.data(), outLen);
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
