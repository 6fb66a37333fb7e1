#ifndef KESTROVA_RLWE_ENCRYPTIONPARAMETERS_H
#define KESTROVA_RLWE_ENCRYPTIONPARAMETERS_H

#include "rlwe/Modulus.h"
#include "rlwe/Serialization.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace kestrova::rlwe {

enum class scheme_type : std::uint8_t
{
  none = 0,
  bfv = 1,
  ckks = 2
};

/// Identifies one level of a modulus chain: a fixed hash of scheme, ring degree and primes.
using parms_id_type = std::array<std::uint64_t, 4>;

/// The id of no level (empty plaintexts and ciphertexts).
inline constexpr parms_id_type parms_id_zero = {0, 0, 0, 0};

struct ParmsIdHash
{
  std::size_t operator()(const parms_id_type& id) const noexcept
  {
    return static_cast<std::size_t>(id[0] ^ (id[1] * 0x9E3779B97F4A7C15ULL) ^ id[2] ^ id[3]);
  }
};

/// Scheme, ring degree N and coefficient moduli of a ring. Only CKKS is supported by the engine.
class EncryptionParameters
{
public:
  explicit EncryptionParameters(scheme_type scheme = scheme_type::ckks);

  /// Throws std::invalid_argument "poly_modulus_degree is invalid" unless N is 0 or a power of two up to 131072.
  void set_poly_modulus_degree(std::size_t n);
  /// Throws std::invalid_argument "coeff_modulus is invalid" for more than 64 moduli.
  void set_coeff_modulus(const std::vector<Modulus>& coeffModulus);

  scheme_type scheme() const { return scheme_; }
  std::size_t poly_modulus_degree() const { return n_; }
  const std::vector<Modulus>& coeff_modulus() const { return coeffModulus_; }
  const parms_id_type& parms_id() const { return parmsId_; }

  /// Saved uncompressed by default; returns the bytes written.
  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::none) const;
  /// Throws std::logic_error "EncryptionParameters data is invalid"; leaves *this untouched on failure.
  std::int64_t load(std::istream& in);

  bool operator==(const EncryptionParameters& o) const { return parmsId_ == o.parmsId_; }
  bool operator!=(const EncryptionParameters& o) const { return !(*this == o); }

  /// The parameter id of the given scheme, degree and moduli.
  static parms_id_type computeParmsId(scheme_type scheme, std::size_t n, const std::vector<Modulus>& moduli);

private:
  void updateParmsId();

  scheme_type scheme_;
  std::size_t n_ = 0;
  std::vector<Modulus> coeffModulus_;
  parms_id_type parmsId_ = parms_id_zero;
};

} // namespace kestrova::rlwe

#endif
