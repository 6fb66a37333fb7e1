/*
 * Saves, loads and erases a secret key kept as a Plaintext. Saving builds the body in memory,
 * passes it to the shared object framing and zeroes that copy. Loading parses into a local
 * Plaintext first and replaces the held key last.
 */
#include "rlwe/SecretKey.h"

#include "rlwe/Context.h"

#include <cstring>

namespace kestrova::rlwe {

namespace {

// A wipe the compiler cannot drop as a dead store.
void wipe(void* p, std::size_t bytes)
{
  if (p == nullptr || bytes == 0)
    return;
  std::memset(p, 0, bytes);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace

SecretKey::~SecretKey()
{
  // Wipe the secret before the memory goes back to the allocator.
  if (data_.coeff_count() > 0) {
    wipe(data_.data(), data_.coeff_count() * sizeof(std::uint64_t));
  }
}

std::int64_t SecretKey::save(std::ostream& out, compr_mode_type mode) const
{
  std::vector<std::uint8_t> body;
  serialization::ByteWriter w(body);
  data_.saveBody(w);
  std::int64_t r = serialization::writeObject(out, serialization::kSecretKey, body, mode);
  wipe(body.data(), body.size());
  return r;
}

std::int64_t SecretKey::load(const Context& context, std::istream& in)
{
  const char* err = "SecretKey data is invalid";
  // One word per coefficient and prime bounds the body: degree 8192 with 5 primes gives 40960
  // words, so more than 48 + 327680 bytes is refused.
  const std::size_t words = context.poly_modulus_degree() * context.key_context_data()->coeff_modulus_size();
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> buffer;
  serialization::ByteReader r =
    serialization::openObject(in, serialization::kSecretKey, 48 + 8 * words, err, buffer, bytes);
  Plaintext p;
  try {
    p = Plaintext::loadBody(context, r, true);
    r.expectEnd();
  } catch (...) {
    wipe(buffer.data(), buffer.size());
    wipe(p.data(), p.coeff_count() * sizeof(std::uint64_t));
    throw;
  }
  wipe(buffer.data(), buffer.size());
  // Tested before the assignment, so a key at another level leaves data_ as it was.
  if (p.parms_id() != context.key_parms_id())
    r.fail();
  data_ = std::move(p);
  return bytes;
}

} // namespace kestrova::rlwe
