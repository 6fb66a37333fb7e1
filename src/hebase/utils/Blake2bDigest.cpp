/*
 * Computes a 32-byte BLAKE2b hash over memory, a stream, or bytes passing through a stream buffer.
 * Each input path ends in the pointer-and-length update, and digest finalises that state, so it
 * must come last.
 */
#include "hebase/utils/Blake2bDigest.h"

#include <algorithm>
#include <istream>
#include <vector>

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

bool Blake2bDigest::update(std::istream& in, std::uint64_t len)
{
  // Caps memory at 1 MiB: a len of 2,500,000 is read as 1,048,576 twice, then 402,848.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(len, 1 << 20)));
  while (len > 0) {
    const std::streamsize n =
        static_cast<std::streamsize>(std::min<std::uint64_t>(len, chunk.size()));
    in.read(chunk.data(), n);
    // Chunks absorbed earlier stay in the hash, so after false the object holds a partial input.
    if (in.gcount() != n)
      return false;
    update(chunk.data(), static_cast<std::size_t>(n));
    len -= static_cast<std::uint64_t>(n);
  }
  return true;
}

Blake2bDigest::Digest Blake2bDigest::of(const void* data, std::size_t len)
{
  Blake2bDigest d;
  d.update(data, len);
  return d.digest();
}

Blake2bDigest::Writer::int_type Blake2bDigest::Writer::overflow(int_type c)
{
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  // No put area is ever set, so single characters arrive here unbuffered.
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

std::streamsize Blake2bDigest::Writer::xsputn(const char* s, std::streamsize n)
{
  const std::streamsize written = target->sputn(s, n);
  // Hashing only the accepted prefix keeps digest and count matching the target after a short
  // write.
  if (written > 0) {
    hash.update(s, static_cast<std::size_t>(written));
    count += static_cast<std::uint64_t>(written);
  }
  return written;
}

} // namespace kestrova
