/*
 * Holds the scheme, ring degree and primes of a ring together with an id hashed from them. The
 * constructor and both setters validate first, then store and rehash, so a refused value changes
 * nothing. Equality compares only the ids, so a new way to change a field must also call
 * updateParmsId. Saving writes the fields without the id, and loading rebuilds it through the same
 * setters.
 */
#include "rlwe/EncryptionParameters.h"

#include <stdexcept>

namespace kestrova::rlwe {

namespace {

// Each step is invertible, so distinct inputs stay distinct, but 0 maps to 0; absorb therefore
// adds a different non-zero constant per lane.
std::uint64_t mix(std::uint64_t x)
{
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

} // namespace

EncryptionParameters::EncryptionParameters(scheme_type scheme) : scheme_(scheme)
{
  if (scheme != scheme_type::none && scheme != scheme_type::bfv && scheme != scheme_type::ckks)
    throw std::invalid_argument("unsupported scheme");
  updateParmsId();
}

void EncryptionParameters::set_poly_modulus_degree(std::size_t n)
{
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6 & 5 is 4 and is
  // refused. Zero passes as the unset degree.
  if (n != 0 && (n < 2 || n > 131072 || (n & (n - 1)) != 0))
    throw std::invalid_argument("poly_modulus_degree is invalid");
  n_ = n;
  updateParmsId();
}

void EncryptionParameters::set_coeff_modulus(const std::vector<Modulus>& coeffModulus)
{
  if (coeffModulus.size() > CoeffModulus::MaxCount)
    throw std::invalid_argument("coeff_modulus is invalid");
  coeffModulus_ = coeffModulus;
  updateParmsId();
}

parms_id_type EncryptionParameters::computeParmsId(scheme_type scheme, std::size_t n, const std::vector<Modulus>& moduli)
{
  // Four independent lanes of a SplitMix-style absorption; the same input gives the same id in every process.
  parms_id_type h = {0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL, 0xA54FF53A5F1D36F1ULL};
  auto absorb = [&h](std::uint64_t v) {
    for (std::size_t lane = 0; lane < 4; ++lane)
      h[lane] = mix(h[lane] ^ mix(v + 0x9E3779B97F4A7C15ULL * (lane + 1)));
  };
  absorb(static_cast<std::uint64_t>(scheme));
  absorb(n);
  absorb(moduli.size());
  for (const Modulus& m : moduli)
    absorb(m.value());
  // The all-zero id is reserved for "no level", so a hash that lands on it is moved off.
  if (h == parms_id_zero)
    h[0] = 1;
  return h;
}

void EncryptionParameters::updateParmsId()
{
  parmsId_ = computeParmsId(scheme_, n_, coeffModulus_);
}

std::int64_t EncryptionParameters::save(std::ostream& out, compr_mode_type mode) const
{
  std::vector<std::uint8_t> body;
  serialization::ByteWriter w(body);
  // The body is 1 + 8 + 8 bytes plus 8 per prime, so two primes take 33 bytes; load must read the
  // fields in this order.
  w.u8(static_cast<std::uint8_t>(scheme_));
  w.u64(n_);
  w.u64(coeffModulus_.size());
  for (const Modulus& m : coeffModulus_)
    w.u64(m.value());
  return serialization::writeObject(out, serialization::kEncryptionParameters, body, mode);
}

std::int64_t EncryptionParameters::load(std::istream& in)
{
  const char* err = "EncryptionParameters data is invalid";
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> buffer;
  serialization::ByteReader r =
    serialization::openObject(in, serialization::kEncryptionParameters, 1 + 8 + 8 + 64 * 8, err, buffer, bytes);
  std::uint8_t scheme = r.u8();
  std::uint64_t n = r.u64();
  std::uint64_t count = r.u64();
  if (count > 64)
    r.fail();
  std::vector<Modulus> moduli;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t v = r.u64();
    try {
      moduli.emplace_back(v);
    } catch (const std::exception&) {
      r.fail();
    }
  }
  r.expectEnd();
  try {
    // The raw byte may name no enumerator, such as 3; the constructor refuses it. Building a
    // temporary keeps *this unchanged if a check throws.
    EncryptionParameters p(static_cast<scheme_type>(scheme));
    p.set_poly_modulus_degree(static_cast<std::size_t>(n));
    p.set_coeff_modulus(moduli);
    *this = p;
  } catch (const std::invalid_argument&) {
    r.fail();
  }
  return bytes;
}

} // namespace kestrova::rlwe
