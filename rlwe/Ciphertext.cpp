/*
 * Manages the storage of a ciphertext: size_ polynomials back to back in one array, each made of
 * coeffModulusSize_ rows of n_ words. The methods keep the array length equal to the product of
 * these three fields. Moving to a lower level shortens every polynomial, so the kept rows are
 * packed closer together rather than cut off at the end. Saving writes the fields and then the
 * words, and loading reads them in the same order and validates them before the object is
 * replaced.
 */
#include "rlwe/Ciphertext.h"

#include "rlwe/Context.h"
#include "rlwe/Parallel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestrova::rlwe {

namespace {

constexpr std::size_t kCopyChunk = std::size_t(1) << 15; // words (256 KiB)

// Copies count words of each of polys polynomials from (stride fromStride) to (stride toStride), in chunks of a
// few rows on the threads the copy pays for.
void copyPolys(const std::uint64_t* from, std::size_t fromStride, std::uint64_t* to, std::size_t toStride,
               std::size_t polys, std::size_t count)
{
  // Below two chunks (65536 words) the copy stays on the calling thread.
  if (polys * count < 2 * kCopyChunk) {
    for (std::size_t k = 0; k < polys; ++k)
      std::copy(from + k * fromStride, from + k * fromStride + count, to + k * toStride);
    return;
  }
  // Rounded up, so the last chunk may be short: 70000 words make 3 chunks, the last covering 65536
  // to 69999.
  const std::size_t chunks = (count + kCopyChunk - 1) / kCopyChunk;
  detail::parallelRows(polys * chunks, [&](std::size_t item) {
    // Item numbers run through the chunks of one polynomial before the next: with 3 chunks each,
    // item 4 is chunk 1 of polynomial 1. The items write disjoint ranges, so their order does not
    // matter.
    const std::size_t k = item / chunks, b = (item % chunks) * kCopyChunk, e = std::min(count, b + kCopyChunk);
    std::copy(from + k * fromStride + b, from + k * fromStride + e, to + k * toStride + b);
  });
}

} // namespace

Ciphertext::Ciphertext(const Ciphertext& other)
  : parmsId_(other.parmsId_), size_(other.size_), n_(other.n_), coeffModulusSize_(other.coeffModulusSize_),
    scale_(other.scale_), isNtt_(other.isNtt_)
{
  data_.resize(other.data_.size()); // uninitialised: every word is copied next
  // The whole array passes as a single polynomial, so the strides are not used.
  copyPolys(other.data_.data(), 0, data_.data(), 0, 1, data_.size());
}

Ciphertext& Ciphertext::operator=(const Ciphertext& other)
{
  if (this == &other)
    return *this;
  // Storage is obtained before any field changes, so a failed allocation leaves the old ciphertext
  // intact.
  if (data_.capacity() < other.data_.size()) {
    decltype(data_) fresh;
    fresh.resize(other.data_.size()); // uninitialised, and the old words are not carried over
    data_.swap(fresh);
  } else {
    data_.resize(other.data_.size());
  }
  copyPolys(other.data_.data(), 0, data_.data(), 0, 1, data_.size());
  parmsId_ = other.parmsId_;
  size_ = other.size_;
  n_ = other.n_;
  coeffModulusSize_ = other.coeffModulusSize_;
  scale_ = other.scale_;
  isNtt_ = other.isNtt_;
  return *this;
}

Ciphertext::Ciphertext(const Context& context, const parms_id_type& parmsId, std::size_t size)
{
  resize(context, parmsId, size);
}

// Words already held keep their flat positions and only those past the old end are zeroed. They
// still form the same polynomials only if the level is unchanged, because another level has
// another stride.
void Ciphertext::resize(const Context& context, const parms_id_type& parmsId, std::size_t size)
{
  const std::size_t kept = data_.size();
  resize_for_overwrite(context, parmsId, size);
  if (data_.size() > kept)
    std::fill(data_.begin() + static_cast<std::ptrdiff_t>(kept), data_.end(), std::uint64_t(0));
}

// Leaves the scale and the NTT flag as they were. The caller must write the new words before
// reading them.
void Ciphertext::resize_for_overwrite(const Context& context, const parms_id_type& parmsId, std::size_t size)
{
  auto cd = context.get_context_data(parmsId);
  if (!cd)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  if (size > kSizeMax)
    throw std::invalid_argument("invalid size");
  const std::size_t words = size * cd->poly_modulus_degree() * cd->coeff_modulus_size();
  data_.resize(words); // new words uninitialised (the allocator's default construction)
  parmsId_ = parmsId;
  n_ = cd->poly_modulus_degree();
  coeffModulusSize_ = cd->coeff_modulus_size();
  size_ = size;
}

void Ciphertext::resize(std::size_t size)
{
  if (size > kSizeMax)
    throw std::invalid_argument("invalid size");
  // The level and so the stride stay the same: existing polynomials are kept and added ones are
  // zero.
  data_.resize(size * n_ * coeffModulusSize_, 0);
  size_ = size;
}

// Keeps the first rows of each polynomial and discards the rest. The residues are not rescaled and
// the scale is unchanged.
void Ciphertext::drop_to_level(const Context& context, const parms_id_type& parmsId)
{
  auto cd = context.get_context_data(parmsId);
  // Accepts the same number of primes or fewer, as rows for further primes could not be made from
  // the ones held.
  if (!cd || cd->poly_modulus_degree() != n_ || cd->coeff_modulus_size() > coeffModulusSize_)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  const std::size_t keep = cd->coeff_modulus_size() * n_;
  const std::size_t old = coeffModulusSize_ * n_;
  // Polynomial 0 is already in place. The others move towards the front in ascending order, so no
  // polynomial is overwritten before it is moved: with old = 6 and keep = 4, words 6 to 9 go to 4
  // to 7, then 12 to 15 go to 8 to 11.
  for (std::size_t k = 1; k < size_; ++k)
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(k * old),
              data_.begin() + static_cast<std::ptrdiff_t>(k * old + keep),
              data_.begin() + static_cast<std::ptrdiff_t>(k * keep));
  data_.resize(size_ * keep);
  parmsId_ = parmsId;
  coeffModulusSize_ = cd->coeff_modulus_size();
}

void Ciphertext::assign_at_level(const Context& context, const Ciphertext& src, const parms_id_type& parmsId)
{
  // A self-assignment is packed in place, with no second array.
  if (this == &src) {
    drop_to_level(context, parmsId);
    return;
  }
  auto cd = context.get_context_data(parmsId);
  if (!cd || cd->poly_modulus_degree() != src.n_ || cd->coeff_modulus_size() > src.coeffModulusSize_)
    throw std::invalid_argument("parms_id is not valid for encryption parameters");
  const std::size_t keep = cd->coeff_modulus_size() * src.n_;
  decltype(data_) fresh;
  fresh.resize(src.size_ * keep); // uninitialised: every word is copied next
  // Reads with the source's longer stride and writes with the shorter one, so the discarded rows
  // are never copied.
  copyPolys(src.data_.data(), src.coeffModulusSize_ * src.n_, fresh.data(), keep, src.size_, keep);
  data_.swap(fresh);
  parmsId_ = parmsId;
  size_ = src.size_;
  n_ = src.n_;
  coeffModulusSize_ = cd->coeff_modulus_size();
  scale_ = src.scale_;
  isNtt_ = src.isNtt_;
}

void Ciphertext::release()
{
  parmsId_ = parms_id_zero;
  size_ = 0;
  n_ = 0;
  coeffModulusSize_ = 0;
  scale_ = 1.0;
  isNtt_ = true;
  // Swapping with an empty temporary gives up the storage; clear() would keep the capacity.
  decltype(data_)().swap(data_);
}

std::size_t Ciphertext::size_capacity() const
{
  const std::size_t pw = poly_words();
  // Without a level a polynomial has no words, and the division must be avoided.
  return pw == 0 ? size_ : std::max(size_, data_.capacity() / pw);
}

// True when every polynomial after the first is zero, or there is none: decryption multiplies
// those by powers of the secret key, so the first one alone would then be the message.
bool Ciphertext::is_transparent() const
{
  if (data_.empty() || size_ < 2)
    return true;
  return std::all_of(data_.begin() + static_cast<std::ptrdiff_t>(poly_words()), data_.end(),
                     [](std::uint64_t w) { return w == 0; });
}

// The field order is the format: loadBody must read the same sequence.
void Ciphertext::saveBody(serialization::ByteWriter& w) const
{
  for (std::uint64_t v : parmsId_)
    w.u64(v);
  w.u64(size_);
  w.u64(n_);
  w.u64(coeffModulusSize_);
  w.f64(scale_);
  w.u8(isNtt_ ? 1 : 0);
  w.words(data_.data(), data_.size());
}

Ciphertext Ciphertext::loadBody(const Context& context, serialization::ByteReader& r, std::size_t maxSize,
                                bool keyLevel)
{
  Ciphertext c;
  for (auto& v : c.parmsId_)
    v = r.u64();
  std::uint64_t size = r.u64();
  std::uint64_t n = r.u64();
  std::uint64_t count = r.u64();
  c.scale_ = r.f64();
  std::uint8_t ntt = r.u8();
  if (ntt > 1 || !std::isfinite(c.scale_) || c.scale_ < 0 || size > maxSize)
    r.fail();
  c.isNtt_ = ntt == 1;
  // A zero identifier belongs to no level, so it is accepted only with all dimensions zero and
  // never looked up.
  if (c.parmsId_ == parms_id_zero) {
    // The empty ciphertext.
    if (size != 0 || n != 0 || count != 0)
      r.fail();
    return c;
  }
  // Key-level data is looked up among all levels of the context, other data among the data levels.
  // The stored dimensions must then match the level found.
  auto cd = keyLevel ? context.get_context_data(c.parmsId_) : context.get_data_context_data(c.parmsId_);
  if (!cd || n != cd->poly_modulus_degree() || count != cd->coeff_modulus_size())
    r.fail();
  c.size_ = static_cast<std::size_t>(size);
  c.n_ = static_cast<std::size_t>(n);
  c.coeffModulusSize_ = static_cast<std::size_t>(count);
  const std::size_t words = c.size_ * c.n_ * c.coeffModulusSize_;
  // Compared with the bytes that remain before allocating, so a short input cannot demand a huge
  // array.
  if (words > r.remaining() / 8)
    r.fail();
  c.data_.resize(words);
  r.words(c.data_.data(), words);
  const auto& mods = cd->coeff_modulus();
  for (std::size_t k = 0; k < c.size_; ++k) {
    for (std::size_t j = 0; j < c.coeffModulusSize_; ++j) {
      const std::uint64_t q = mods[j].value();
      const std::uint64_t* row = c.data_.data() + (k * c.coeffModulusSize_ + j) * c.n_;
      for (std::size_t i = 0; i < c.n_; ++i) {
        // Modular arithmetic expects residues in [0, q), so each word is checked against the prime
        // of its own row.
        if (row[i] >= q)
          r.fail();
      }
    }
  }
  return c;
}

std::int64_t Ciphertext::save(std::ostream& out, compr_mode_type mode) const
{
  return serialization::saveObject(out, serialization::kCiphertext, mode, body_size(),
                                   [this](serialization::ByteWriter& w) { saveBody(w); });
}

std::int64_t Ciphertext::load(const Context& context, std::istream& in, std::size_t maxSize)
{
  const char* err = "ciphertext data is invalid";
  maxSize = std::min(maxSize, kSizeMax);
  // The key level's prime count gives the size limit handed to openObject for the body.
  const std::size_t maxWords = maxSize * context.poly_modulus_degree() * context.key_context_data()->coeff_modulus_size();
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> buffer;
  serialization::ByteReader r = serialization::openObject(in, serialization::kCiphertext, 72 + 8 * maxWords, err,
                                                          buffer, bytes);
  // Read into a separate object that replaces this one only after the end check, so a failed load
  // leaves the current ciphertext unchanged.
  Ciphertext c = loadBody(context, r, maxSize);
  r.expectEnd();
  *this = std::move(c);
  return bytes;
}

} // namespace kestrova::rlwe
