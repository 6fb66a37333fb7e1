#ifndef KESTROVA_RLWE_PUBLICKEY_H
#define KESTROVA_RLWE_PUBLICKEY_H

#include "rlwe/Ciphertext.h"

namespace kestrova::rlwe {

/// An encryption of zero (b, a) = (-a*s + e, a) over the key level, in NTT form.
class PublicKey
{
public:
  PublicKey() = default;

  Ciphertext& data() { return data_; }
  const Ciphertext& data() const { return data_; }
  const parms_id_type& parms_id() const { return data_.parms_id(); }

  /// Saved uncompressed by default.
  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::none) const;
  /// std::logic_error "PublicKey data is invalid" on failure; *this untouched then.
  std::int64_t load(const Context& context, std::istream& in);

private:
  Ciphertext data_;
};

} // namespace kestrova::rlwe

#endif
