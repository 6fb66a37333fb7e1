// Key-switching keys: the relinearisation and Galois keys.

#include "rlwe/KSwitchKeys.h"

#include "rlwe/Context.h"

#include <algorithm>
#include <stdexcept>

namespace kestrova::rlwe {

std::size_t KSwitchKeys::size() const
{
  return static_cast<std::size_t>(
    std::count_if(keys_.begin(), keys_.end(), [](const std::vector<PublicKey>& k) { return !k.empty(); }));
}

// The body holds the parms id, the number of non-empty keys, then for each of those its index, its
// pair count and its pairs. Empty slots are skipped, so the index has to travel with each key for
// loadKeys to put it back in place.
std::int64_t KSwitchKeys::saveKeys(std::ostream& out, serialization::ObjectType type, compr_mode_type mode) const
{
  // This sum has to match what the lambda below writes: 32 bytes of parms id and 8 of count, then
  // 16 per key for index and pair count.
  std::uint64_t bodySize = 32 + 8;
  for (const auto& key : keys_) {
    if (key.empty())
      continue;
    bodySize += 16;
    for (const PublicKey& k : key)
      bodySize += k.data().body_size();
  }
  return serialization::saveObject(out, type, mode, bodySize, [this](serialization::ByteWriter& w) {
    for (std::uint64_t v : parmsId_)
      w.u64(v);
    w.u64(size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i].empty())
        continue;
      w.u64(i);
      w.u64(keys_[i].size());
      for (const PublicKey& k : keys_[i])
        k.data().saveBody(w);
    }
  });
}

std::int64_t KSwitchKeys::save(std::ostream& out, compr_mode_type mode) const
{
  return saveKeys(out, serialization::kRelinKeys, mode);
}

std::int64_t KSwitchKeys::loadKeys(const Context& context, std::istream& in, serialization::ObjectType type,
                                   const char* err, std::size_t maxIndex)
{
  if (!context.using_keyswitching())
    throw std::logic_error(err);
  const std::size_t K = context.key_context_data()->coeff_modulus_size();
  const std::size_t digits = context.is_hybrid() ? context.digit_ranges().size() : K - 1;
  // Upper bound for one key: each pair has two polynomials of K * N eight-byte words plus 72
  // bytes, and the key adds 16. With K = 3, N = 4096 and 2 digits this is 2 * (72 + 196608) + 16 =
  // 393376 bytes.
  const std::size_t keyBytes = digits * (72 + 2 * 8 * K * context.poly_modulus_degree()) + 16;
  const std::size_t maxBody = 40 + (maxIndex + 1) * keyBytes;
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> buffer;
  serialization::ByteReader r = serialization::openObject(in, type, maxBody, err, buffer, bytes);
  parms_id_type id;
  for (auto& v : id)
    v = r.u64();
  if (id != context.key_parms_id())
    r.fail();
  std::uint64_t count = r.u64();
  if (count > maxIndex + 1)
    r.fail();
  std::vector<std::vector<PublicKey>> keys;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t index = r.u64();
    std::uint64_t d = r.u64();
    // The index is checked before it sizes the vector below, so keys never grows past maxIndex + 1
    // slots. A second key for a filled slot is refused; the order of the indices is free.
    if (index > maxIndex || d != digits || (index < keys.size() && !keys[index].empty()))
      r.fail();
    if (keys.size() <= index)
      keys.resize(index + 1);
    std::vector<PublicKey> key(digits);
    for (std::size_t j = 0; j < digits; ++j) {
      Ciphertext c = Ciphertext::loadBody(context, r, 2, true);
      if (c.parms_id() != id || c.size() != 2 || !c.is_ntt_form())
        r.fail();
      key[j].data() = std::move(c);
    }
    keys[index] = std::move(key);
  }
  r.expectEnd();
  // Members change only here, after the whole body has been parsed, so an exception above leaves
  // the old keys in place.
  parmsId_ = id;
  keys_ = std::move(keys);
  return bytes;
}

const std::vector<PublicKey>& RelinKeys::key(std::size_t keyPower) const
{
  // Powers 0 and 1 wrap around in get_index to huge unsigned values, so has_key rejects them along
  // with absent powers.
  if (!has_key(keyPower))
    throw std::invalid_argument("not enough relinearization keys");
  return keys_[get_index(keyPower)];
}

std::int64_t RelinKeys::save(std::ostream& out, compr_mode_type mode) const
{
  return saveKeys(out, serialization::kRelinKeys, mode);
}

std::int64_t RelinKeys::load(const Context& context, std::istream& in)
{
  // Index 14 belongs to key power 16, as get_index subtracts 2.
  return loadKeys(context, in, serialization::kRelinKeys, "RelinKeys data is invalid", 14);
}

bool GaloisKeys::has_key(std::uint32_t galoisElt) const
{
  // Even values must be turned away first, because the shift in get_index would map them onto an
  // odd neighbour: 4 and 3 both give index 1.
  if ((galoisElt & 1) == 0)
    return false;
  std::size_t i = get_index(galoisElt);
  return i < keys_.size() && !keys_[i].empty();
}

const std::vector<PublicKey>& GaloisKeys::key(std::uint32_t galoisElt) const
{
  if (!has_key(galoisElt))
    throw std::invalid_argument("Galois key not present");
  return keys_[get_index(galoisElt)];
}

std::vector<std::uint32_t> GaloisKeys::galois_elements() const
{
  std::vector<std::uint32_t> r;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Inverts get_index: slot 2 gives element 5, and (5 - 1) >> 1 is 2 again.
    if (!keys_[i].empty())
      r.push_back(static_cast<std::uint32_t>(2 * i + 1));
  }
  return r;
}

std::int64_t GaloisKeys::save(std::ostream& out, compr_mode_type mode) const
{
  return saveKeys(out, serialization::kGaloisKeys, mode);
}

std::int64_t GaloisKeys::load(const Context& context, std::istream& in)
{
  // The largest odd element below 2N is 2N - 1, whose index is N - 1.
  return loadKeys(context, in, serialization::kGaloisKeys, "GaloisKeys data is invalid",
                  context.poly_modulus_degree() - 1);
}

} // namespace kestrova::rlwe
