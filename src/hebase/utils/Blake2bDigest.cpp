#include "hebase/utils/Blake2bDigest.h"

#include "rlwe/Blake2b.h"

namespace kestrova {

struct Blake2bDigest::Impl
{
  rlwe::Blake2b hash{DIGEST_BYTES};
};

Blake2bDigest::Blake2bDigest() : impl(std::make_unique<Impl>()) {}

Blake2bDigest::~Blake2bDigest() = default;

void Blake2bDigest::update(const void* data, std::size_t len)
{
  impl->hash.update(static_cast<const std::uint8_t*>(data), len);
}

Blake2bDigest::Digest Blake2bDigest::digest()
{
  Digest out{};
  impl->hash.final(out.data(), out.size());
  return out;
}

Blake2bDigest::Digest Blake2bDigest::of(const void* data, std::size_t len)
{
  Blake2bDigest d;
  d.update(data, len);
  return d.digest();
}

} // namespace kestrova
