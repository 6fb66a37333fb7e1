/*
 * Converts plaintexts to and from a byte stream. A body holds the id words, the word count, the
 * scale and the data words, and loadBody must read them in the order saveBody writes them. The
 * public save and load put that body inside the serialization helpers' object format. Loading
 * checks each header value against the context before relying on it.
 */
#include "rlwe/Plaintext.h"

#include "rlwe/Context.h"

#include <algorithm>
#include <cmath>

namespace kestrova::rlwe {

void Plaintext::release()
{
  parmsId_ = parms_id_zero;
  scale_ = 1.0;
  // Swapping with an empty temporary gives the allocation back; clear() would keep the capacity.
  decltype(data_)().swap(data_);
}

bool Plaintext::is_zero() const
{
  return std::all_of(data_.begin(), data_.end(), [](std::uint64_t w) { return w == 0; });
}

void Plaintext::saveBody(serialization::ByteWriter& w) const
{
  for (std::uint64_t v : parmsId_)
    w.u64(v);
  w.u64(data_.size());
  w.f64(scale_);
  w.words(data_.data(), data_.size());
}

Plaintext Plaintext::loadBody(const Context& context, serialization::ByteReader& r, bool keyLevel)
{
  Plaintext p;
  for (auto& v : p.parmsId_)
    v = r.u64();
  std::uint64_t count = r.u64();
  p.scale_ = r.f64();
  const std::size_t n = context.poly_modulus_degree();
  if (!std::isfinite(p.scale_) || p.scale_ < 0)
    r.fail();
  // The count is compared with N before resize, so a bad count cannot trigger a huge allocation.
  if (p.parmsId_ == parms_id_zero) {
    // A plaintext in coefficient form: at most N words.
    if (count > n)
      r.fail();
    p.data_.resize(count);
    r.words(p.data_.data(), count);
    return p;
  }
  auto cd = keyLevel ? context.get_context_data(p.parmsId_) : context.get_data_context_data(p.parmsId_);
  // The null test must come first because the size test dereferences cd. The count must match
  // exactly: N = 8192 with 3 primes needs 24576 words.
  if (!cd || count != n * cd->coeff_modulus_size())
    r.fail();
  p.data_.resize(count);
  r.words(p.data_.data(), count);
  const auto& mods = cd->coeff_modulus();
  for (std::size_t j = 0; j < mods.size(); ++j) {
    const std::uint64_t q = mods[j].value();
    const std::uint64_t* row = p.data_.data() + j * n;
    for (std::size_t i = 0; i < n; ++i) {
      // Residues must be fully reduced, so a word equal to q is refused too.
      if (row[i] >= q)
        r.fail();
    }
  }
  return p;
}

std::int64_t Plaintext::save(std::ostream& out, compr_mode_type mode) const
{
  return serialization::saveObject(out, serialization::kPlaintext, mode, 48 + 8 * data_.size(),
                                   [this](serialization::ByteWriter& w) { saveBody(w); });
}

std::int64_t Plaintext::load(const Context& context, std::istream& in)
{
  const char* err = "Plaintext data is invalid";
  const std::size_t maxWords = context.poly_modulus_degree() * context.key_context_data()->coeff_modulus_size();
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> buffer;
  serialization::ByteReader r = serialization::openObject(in, serialization::kPlaintext, 48 + 8 * maxWords, err,
                                                          buffer, bytes);
  // Parsing into a local means that a throw here or in expectEnd happens before the object is
  // changed.
  Plaintext p = loadBody(context, r);
  r.expectEnd();
  *this = std::move(p);
  return bytes;
}

} // namespace kestrova::rlwe
