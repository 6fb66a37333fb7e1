/*
 * Saves and restores a public key as the body of its single ciphertext. Loading parses into a
 * local, checks it and only then replaces the key.
 */
#include "rlwe/PublicKey.h"

#include "rlwe/Context.h"

namespace kestrova::rlwe {

std::int64_t PublicKey::save(std::ostream& out, compr_mode_type mode) const
{
  return serialization::saveObject(out, serialization::kPublicKey, mode, data_.body_size(),
                                   [this](serialization::ByteWriter& w) { data_.saveBody(w); });
}

std::int64_t PublicKey::load(const Context& context, std::istream& in)
{
  const char* err = "PublicKey data is invalid";
  const std::size_t words = 2 * context.poly_modulus_degree() * context.key_context_data()->coeff_modulus_size();
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> buffer;
  serialization::ByteReader r =
    serialization::openObject(in, serialization::kPublicKey, 72 + 8 * words, err, buffer, bytes);
  Ciphertext c = Ciphertext::loadBody(context, r, 2, true);
  r.expectEnd();
  // A ciphertext can parse correctly and still not be a key, so the level, the two polynomials and
  // NTT form are checked separately.
  if (c.parms_id() != context.key_parms_id() || c.size() != 2 || !c.is_ntt_form())
    r.fail();
  data_ = std::move(c);
  return bytes;
}

} // namespace kestrova::rlwe
