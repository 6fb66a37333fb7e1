#include "rlwe/Blake2xb.h"

#include "rlwe/NTTKernels.h"

#include <cstring>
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
  Blake2bParams node = rootParams(xofLength, keyLen);
  node.fanout = 0;
  node.depth = 0;
  node.leafLength = 64;
  node.nodeDepth = 0;
  node.innerLength = 64;
  nodeWords_ = node.chainingWords();
}

Blake2xb::~Blake2xb()
{
  secureWipe(rootBlock_.data(), rootBlock_.size());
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
    root_.final(rootBlock_.data(), 64);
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
  node(index, size, out);
  return size;
}

void Blake2xb::node(std::uint32_t index, std::size_t size, std::uint8_t* out) const
{
  // One BLAKE2b block: H0, zero-padded, as the last block with the byte counter at 64.
  std::uint64_t h[8];
  std::memcpy(h, nodeWords_.data(), sizeof(h));
  h[0] ^= 64 ^ size;
  h[1] ^= index;
  detail::blake2bCompress(h, rootBlock_.data(), 64, 0, true);
  std::memcpy(out, h, size);
  secureWipe(h, sizeof(h));
}

void Blake2xb::fullNodes(std::uint32_t first, std::uint64_t count, std::uint8_t* out) const
{
  if (count >= 8 && detail::useAvx512()) {
    const std::uint64_t groups = count / 8;
    detail::blake2xbNodesAvx512(nodeWords_.data(), rootBlock_.data(), first, groups, out);
    first += static_cast<std::uint32_t>(8 * groups);
    out += 8 * 64 * groups;
    count -= 8 * groups;
  }
  if (count >= 4 && detail::useAvx2()) {
    const std::uint64_t groups = count / 4;
    detail::blake2xbNodesAvx2(nodeWords_.data(), rootBlock_.data(), first, groups, out);
    first += static_cast<std::uint32_t>(4 * groups);
    out += 4 * 64 * groups;
    count -= 4 * groups;
  }
  for (; count > 0; --count, ++first, out += 64)
    node(first, 64, out);
}

void Blake2xb::final(std::uint8_t* out, std::size_t outLen)
{
  if (xofLength_ != UNKNOWN_LENGTH && outLen != xofLength_)
    throw std::invalid_argument("BLAKE2Xb output length differs from the XOF length");
  if (xofLength_ == UNKNOWN_LENGTH && outLen > static_cast<std::uint64_t>(UNKNOWN_LENGTH) * 64 + 64)
    throw std::invalid_argument("BLAKE2Xb output too long");
  if (outLen > 0 && out == nullptr)
    throw std::invalid_argument("BLAKE2Xb output is null");
  if (outLen == 0)
    return;
  finishRoot();
  // The full nodes, then the part of the last one: a node of that size for a known length; with the length
  // unknown every node has 64 bytes, and the output keeps the prefix.
  const std::uint64_t full = outLen / 64;
  const std::size_t rest = outLen % 64;
  fullNodes(0, full, out);
  if (rest > 0) {
    const auto index = static_cast<std::uint32_t>(full);
    if (xofLength_ != UNKNOWN_LENGTH) {
      node(index, rest, out + 64 * full);
    } else {
      std::array<std::uint8_t, 64> block{};
      node(index, block.size(), block.data());
      std::memcpy(out + 64 * full, block.data(), rest);
      secureWipe(block.data(), block.size());
    }
  }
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
