#include "rlwe/Blake2xb.h"

#include <stdexcept>

namespace kestrova::rlwe {

namespace {

Blake2bParams rootParams(std::uint32_t xofLength, std::size_t keyLen)
{
  if (xofLength == 0)
    throw std::invalid_argument("BLAKE2Xb output length must be positive");
  if (keyLen > Blake2b::MAX_KEY_BYTES)
    throw std::invalid_argument("BLAKE2Xb key must be at most 64 bytes");
  Blake2bParams p;
  p.digestLength = 64;
  p.keyLength = static_cast<std::uint8_t>(keyLen);
  p.fanout = 1;
  p.depth = 1;
  p.leafLength = 0;
  p.nodeOffset = 0;
  p.xofLength = xofLength;
  p.nodeDepth = 0;
  p.innerLength = 0;
  return p;
}

} // namespace

Blake2xb::Blake2xb(std::uint32_t xofLength, const std::uint8_t* key, std::size_t keyLen)
    : root_(rootParams(xofLength, keyLen), key, keyLen), xofLength_(xofLength)
{
  // Parameters shared by every output node: they differ from the root's in
  // fanout, depth, leaf and inner length; salt and personal stay. The key
  // length stays too (the key itself is not absorbed again): the BLAKE2X paper
  // lists 0 there, but the reference implementation keeps the root's value and
  // its published keyed test vectors depend on it.
  params_ = rootParams(xofLength, keyLen);
  params_.fanout = 0;
  params_.depth = 0;
  params_.leafLength = 64;
  params_.nodeDepth = 0;
  params_.innerLength = 64;
}

Blake2xb::~Blake2xb()
{
  secureWipe(h0_.data(), h0_.size());
}

void Blake2xb::update(const std::uint8_t* data, std::size_t len)
{
  if (rootDone_)
    throw std::logic_error("BLAKE2Xb input after output started");
  root_.update(data, len);
}

void Blake2xb::finishRoot()
{
  if (!rootDone_) {
    root_.final(h0_.data(), h0_.size());
    rootDone_ = true;
  }
}

std::size_t Blake2xb::outputBlock(std::uint32_t index, std::uint8_t* out)
{
  std::size_t size = 64;
  if (xofLength_ != UNKNOWN_LENGTH) {
    const std::uint64_t start = static_cast<std::uint64_t>(index) * 64;
    if (start >= xofLength_)
      throw std::out_of_range("BLAKE2Xb output block beyond the XOF length");
    const std::uint64_t remaining = xofLength_ - start;
    if (remaining < 64)
      size = static_cast<std::size_t>(remaining);
  }
  finishRoot();
  Blake2bParams p = params_;
  p.digestLength = static_cast<std::uint8_t>(size);
  p.nodeOffset = index;
  Blake2b node(p);
  node.update(h0_.data(), h0_.size());
  node.final(out, size);
  return size;
}

void Blake2xb::final(std::uint8_t* out, std::size_t outLen)
{
  if (xofLength_ != UNKNOWN_LENGTH && outLen != xofLength_)
    throw std::invalid_argument("BLAKE2Xb output length differs from the XOF length");
  if (xofLength_ == UNKNOWN_LENGTH && outLen > static_cast<std::uint64_t>(UNKNOWN_LENGTH) * 64 + 64)
    throw std::invalid_argument("BLAKE2Xb output too long");
  if (outLen > 0 && out == nullptr)
    throw std::invalid_argument("BLAKE2Xb output is null");
  std::size_t done = 0;
  std::uint32_t index = 0;
  std::array<std::uint8_t, 64> block{};
  while (done < outLen) {
    const std::size_t want = outLen - done;
    if (want >= 64 || xofLength_ != UNKNOWN_LENGTH) {
      done += outputBlock(index, out + done);
    } else {
      // Unknown length: blocks are always 64 bytes; keep the prefix.
      outputBlock(index, block.data());
      for (std::size_t i = 0; i < want; ++i)
        out[done + i] = block[i];
      done += want;
    }
    ++index;
  }
  secureWipe(block.data(), block.size());
}

void Blake2xb::hash(std::uint8_t* out,
                    std::size_t outLen,
                    const std::uint8_t* in,
                    std::size_t inLen,
                    const std::uint8_t* key,
                    std::size_t keyLen)
{
  if (outLen == 0 || outLen >= UNKNOWN_LENGTH)
    throw std::invalid_argument("BLAKE2Xb output length must be between 1 and 2^32-2 bytes");
  Blake2xb x(static_cast<std::uint32_t>(outLen), key, keyLen);
  x.update(in, inLen);
  x.final(out, outLen);
}

} // namespace kestrova::rlwe
