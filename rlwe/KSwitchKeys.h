#ifndef KESTROVA_RLWE_KSWITCHKEYS_H
#define KESTROVA_RLWE_KSWITCHKEYS_H

#include "rlwe/PublicKey.h"

#include <vector>

namespace kestrova::rlwe {

/// Key-switching keys: data()[index] is one switching key, a vector with one PublicKey-shaped pair per
/// data prime (decomposition digit). An empty vector means no key at that index.
class KSwitchKeys
{
public:
  KSwitchKeys() = default;

  std::vector<std::vector<PublicKey>>& data() { return keys_; }
  const std::vector<std::vector<PublicKey>>& data() const { return keys_; }
  parms_id_type& parms_id() { return parmsId_; }
  const parms_id_type& parms_id() const { return parmsId_; }
  /// The number of non-empty keys.
  std::size_t size() const;

  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::none) const;

protected:
  std::int64_t loadKeys(const Context& context, std::istream& in, serialization::ObjectType type, const char* err,
                        std::size_t maxIndex);
  std::int64_t saveKeys(std::ostream& out, serialization::ObjectType type, compr_mode_type mode) const;

  parms_id_type parmsId_ = parms_id_zero;
  std::vector<std::vector<PublicKey>> keys_;
};

/// The key that switches s^2 to s (index 0).
class RelinKeys : public KSwitchKeys
{
public:
  static std::size_t get_index(std::size_t keyPower) { return keyPower - 2; }
  bool has_key(std::size_t keyPower) const
  {
    std::size_t i = get_index(keyPower);
    return i < keys_.size() && !keys_[i].empty();
  }
  const std::vector<PublicKey>& key(std::size_t keyPower) const;

  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::none) const;
  /// std::logic_error "RelinKeys data is invalid" on failure; *this untouched then.
  std::int64_t load(const Context& context, std::istream& in);
};

/// Keys that switch s(X^g) to s for Galois elements g (index (g - 1) / 2).
class GaloisKeys : public KSwitchKeys
{
public:
  static std::size_t get_index(std::uint32_t galoisElt) { return (galoisElt - 1) >> 1; }
  bool has_key(std::uint32_t galoisElt) const;
  /// std::invalid_argument "Galois key not present" when missing.
  const std::vector<PublicKey>& key(std::uint32_t galoisElt) const;
  /// The Galois elements that have keys, ascending.
  std::vector<std::uint32_t> galois_elements() const;

  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::none) const;
  /// std::logic_error "GaloisKeys data is invalid" on failure; *this untouched then.
  std::int64_t load(const Context& context, std::istream& in);
};

} // namespace kestrova::rlwe

#endif
