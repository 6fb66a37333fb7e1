#ifndef KESTROVA_RLWE_CIPHERTEXT_H
#define KESTROVA_RLWE_CIPHERTEXT_H

#include "rlwe/CacheLineAllocator.h"
#include "rlwe/EncryptionParameters.h"
#include "rlwe/Serialization.h"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace kestrova::rlwe {

class Context;

/// A CKKS ciphertext: size() polynomials at one level, each coeff_modulus_size() rows of N words
/// (order polynomial, prime, coefficient), normally in NTT form.
class Ciphertext
{
public:
  static constexpr std::size_t kSizeMax = 16;

  Ciphertext() = default;
  /// Copies: a large ciphertext's words are copied on the threads the copy pays for.
  Ciphertext(const Ciphertext& other);
  Ciphertext& operator=(const Ciphertext& other);
  Ciphertext(Ciphertext&&) noexcept = default;
  Ciphertext& operator=(Ciphertext&&) noexcept = default;
  /// An all-zero ciphertext of the given size at the level of parmsId; std::invalid_argument when the
  /// id is not a level of the context or the size is above kSizeMax.
  Ciphertext(const Context& context, const parms_id_type& parmsId, std::size_t size = 2);

  /// Sets the level and size; the data is resized (kept words stay, new words are zero).
  void resize(const Context& context, const parms_id_type& parmsId, std::size_t size);
  /// resize for a caller that writes every word next: new words are left as they are (no zero-fill pass
  /// over a fresh result).
  void resize_for_overwrite(const Context& context, const parms_id_type& parmsId, std::size_t size);
  /// Same level, new size.
  void resize(std::size_t size);
  /// Moves to a lower level of the same context by keeping the first rows of every polynomial, in place
  /// (no reallocation). std::invalid_argument when parmsId is not a level at or below the current one.
  void drop_to_level(const Context& context, const parms_id_type& parmsId);
  /// Sets this ciphertext to src moved to a lower level (what drop_to_level gives on a copy of src): the kept
  /// rows of every polynomial copied, on the threads the copy pays for. std::invalid_argument as drop_to_level
  /// (this ciphertext then unchanged); src may be this ciphertext.
  void assign_at_level(const Context& context, const Ciphertext& src, const parms_id_type& parmsId);
  void release();

  std::size_t size() const { return size_; }
  std::size_t size_capacity() const;
  std::size_t poly_modulus_degree() const { return n_; }
  std::size_t coeff_modulus_size() const { return coeffModulusSize_; }
  std::size_t poly_words() const { return n_ * coeffModulusSize_; }
  std::size_t data_size() const { return data_.size(); }

  std::uint64_t* data() { return data_.data(); }
  const std::uint64_t* data() const { return data_.data(); }
  /// Pointer to polynomial i.
  std::uint64_t* data(std::size_t i) { return data_.data() + i * poly_words(); }
  const std::uint64_t* data(std::size_t i) const { return data_.data() + i * poly_words(); }

  parms_id_type& parms_id() { return parmsId_; }
  const parms_id_type& parms_id() const { return parmsId_; }
  double& scale() { return scale_; }
  double scale() const { return scale_; }
  bool& is_ntt_form() { return isNtt_; }
  bool is_ntt_form() const { return isNtt_; }

  /// True when the data is empty, the size is below 2 or every word of the polynomials after the first is 0.
  bool is_transparent() const;

  /// Saved uncompressed by default; returns the bytes written.
  std::int64_t save(std::ostream& out, compr_mode_type mode = compr_mode_type::none) const;
  /// Loads and validates against the context; std::logic_error "ciphertext data is invalid" on failure,
  /// leaving *this untouched. Only sizes up to maxSize and data levels (not the key level) are accepted.
  std::int64_t load(const Context& context, std::istream& in, std::size_t maxSize = kSizeMax);

  /// The size in bytes of the saved body.
  std::uint64_t body_size() const { return 65 + 8 * static_cast<std::uint64_t>(data_.size()); }
  /// The body without the frame (used by the key containers too).
  void saveBody(serialization::ByteWriter& w) const;
  /// Reads and validates a body; throws std::logic_error(r.errorText()) on any failure. Only a data level
  /// is accepted unless keyLevel is set (the key containers, whose ciphertexts are at the key level).
  static Ciphertext loadBody(const Context& context, serialization::ByteReader& r, std::size_t maxSize,
                             bool keyLevel = false);

private:
  parms_id_type parmsId_ = parms_id_zero;
  std::size_t size_ = 0;
  std::size_t n_ = 0;
  std::size_t coeffModulusSize_ = 0;
  double scale_ = 1.0;
  bool isNtt_ = true;
  std::vector<std::uint64_t, CacheLineAllocator<std::uint64_t>> data_; // rows start on 64-byte boundaries
};

} // namespace kestrova::rlwe

#endif
