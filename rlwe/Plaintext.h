#ifndef KESTROVA_RLWE_PLAINTEXT_H
#define KESTROVA_RLWE_PLAINTEXT_H

#include "rlwe/CacheLineAllocator.h"
#include "rlwe/EncryptionParameters.h"
#include "rlwe/Serialization.h"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace kestrova::rlwe {

class Context;

/// A polynomial with its parameter id and scale. Encoded CKKS plaintexts are in NTT form at one level:
/// coeff_count() = N * (number of primes) words, prime by prime. An empty plaintext has the zero id.
class Plaintext
{
public:
  Plaintext() = default;

  /// Resizes the data to coeffCount words (new words are zero).
  void resize(std::size_t coeffCount) { data_.resize(coeffCount, 0); }
  void reserve(std::size_t capacity) { data_.reserve(capacity); }
  /// Drops the data and returns to the empty state.
  void release();

  std::size_t coeff_count() const { return data_.size(); }
  std::size_t capacity() const { return data_.capacity(); }
  std::uint64_t* data() { return data_.data(); }
  const std::uint64_t* data() const { return data_.data(); }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }
  std::uint64_t operator[](std::size_t i) const { return data_[i]; }

  parms_id_type& parms_id() { return parmsId_; }
  const parms_id_type& parms_id() const { return parmsId_; }
  double& scale() { return scale_; }
  double scale() const { return scale_; }

  /// True when the parameter id is not the zero id.
  bool is_ntt_form() const { return parmsId_ != parms_id_zero; }
  /// True when there is no data or every word is zero.
  bool is_zero() const;

  /// Saved zstd-compressed by default; returns the bytes written.
  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::zstd) const;
  /// Loads and validates against the context; std::logic_error "Plaintext data is invalid" on failure,
  /// leaving *this untouched.
  std::int64_t load(const Context& context, std::istream& in);

  bool operator==(const Plaintext& o) const
  {
    return parmsId_ == o.parmsId_ && scale_ == o.scale_ && data_ == o.data_;
  }

  void saveBody(serialization::ByteWriter& w) const;
  /// Reads and validates a body; an NTT-form plaintext must be at a data level unless keyLevel is set
  /// (the secret key, which is at the key level).
  static Plaintext loadBody(const Context& context, serialization::ByteReader& r, bool keyLevel = false);

private:
  parms_id_type parmsId_ = parms_id_zero;
  double scale_ = 1.0;
  std::vector<std::uint64_t, CacheLineAllocator<std::uint64_t>> data_; // rows start on 64-byte boundaries
};

} // namespace kestrova::rlwe

#endif
