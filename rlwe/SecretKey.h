#ifndef KESTROVA_RLWE_SECRETKEY_H
#define KESTROVA_RLWE_SECRETKEY_H

#include "rlwe/Plaintext.h"

namespace kestrova::rlwe {

/// The ternary secret s in NTT form for every prime of the key level.
class SecretKey
{
public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

  Plaintext& data() { return data_; }
  const Plaintext& data() const { return data_; }
  const parms_id_type& parms_id() const { return data_.parms_id(); }

  /// Saved zstd-compressed by default.
  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::zstd) const;
  /// std::logic_error "SecretKey data is invalid" on failure; *this untouched then.
  std::int64_t load(const Context& context, std::istream& in);

private:
  Plaintext data_;
};

} // namespace kestrova::rlwe

#endif
