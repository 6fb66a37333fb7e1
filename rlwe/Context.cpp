/*
 * Checks a set of CKKS parameters and precomputes the constants its modulus chain needs. Both
 * constructors end in build(), which validates, makes the NTT tables, creates one ContextData per
 * level from the key level down, links the levels, then derives the special-prime and digit
 * constants. The result is published in impl_ as shared read-only data, so the plain getters take
 * no lock. The exception is the Galois permutation cache, which is filled on demand under a mutex.
 */
#include "rlwe/Context.h"

#include "rlwe/GaloisTool.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kestrova::rlwe {

struct Context::Impl
{
  sec_level_type secLevel = sec_level_type::tc128;
  std::size_t n = 0;
  bool keySwitching = false;
  std::vector<NTTTables> ntt;
  // Levels are owned here; the shared pointers handed out share ownership of the whole Impl, so that a
  // ContextData (and the tables and neighbours it points to) stays valid as long as anyone holds it.
  std::vector<std::unique_ptr<ContextData>> levels; // key level first
  // Raw pointers into levels; they stay valid when that vector grows because each ContextData has
  // its own heap allocation.
  std::unordered_map<parms_id_type, const ContextData*, ParmsIdHash> byId;
  const ContextData* key = nullptr;
  const ContextData* first = nullptr;
  const ContextData* last = nullptr;
  std::vector<MulModOperand> invSpecial;
  std::vector<std::uint64_t> halfSpecial;
  std::size_t specialCount = 1;
  bool hybrid = false;
  std::vector<std::pair<std::size_t, std::size_t>> digits;
  std::vector<std::uint64_t> specialProductMod;
  int logN = 0;
  // Mutable because a finished Impl is only reached through a pointer to const.
  mutable std::mutex galoisMutex;
  mutable std::unordered_map<std::uint32_t, std::shared_ptr<const std::vector<std::uint32_t>>> galoisCache;
};

namespace {

// Multi-word helpers (little-endian words).
std::vector<std::uint64_t> mulWord(const std::vector<std::uint64_t>& a, std::uint64_t b, std::size_t words)
{
  // The result has exactly the given number of words and a carry out of the last one is dropped,
  // so the caller must pass enough words for the product.
  std::vector<std::uint64_t> r(words, 0);
  u128 carry = 0;
  for (std::size_t i = 0; i < words; ++i) {
    u128 t = (i < a.size() ? static_cast<u128>(a[i]) * b : 0) + carry;
    r[i] = static_cast<std::uint64_t>(t);
    carry = t >> 64;
  }
  return r;
}

std::uint64_t modWords(const std::vector<std::uint64_t>& a, const Modulus& m)
{
  // Horner from the most significant word: r = (r * 2^64 + w) mod q.
  std::uint64_t r = 0;
  // r stays below q, so r * 2^64 + w fits in 128 bits. With a = {4, 1} and q = 7: r = 1, then
  // (2^64 + 4) mod 7 = 2 + 4 = 6.
  for (std::size_t i = a.size(); i-- > 0;)
    r = m.reduce128((static_cast<u128>(r) << 64) | a[i]);
  return r;
}

// The number of significant bits of the product of the moduli.
int productBitCount(const std::vector<Modulus>& moduli)
{
  // One word is added per prime, so nothing is cut off; the unused top words are skipped below.
  // For 17 and 97 the product 1649 has 11 bits, while the bit counts 5 and 7 add up to 12.
  std::vector<std::uint64_t> product = {1};
  for (const Modulus& m : moduli)
    product = mulWord(product, m.value(), product.size() + 1);
  std::size_t top = product.size();
  while (top > 1 && product[top - 1] == 0)
    --top;
  return static_cast<int>(64 * (top - 1)) + bitCount(product[top - 1]);
}

} // namespace

Context::Context(const EncryptionParameters& parms, bool expandModChain, sec_level_type secLevel)
{
  // A digit count of 0 marks the context as not hybrid.
  build(parms, expandModChain, secLevel, 1, 0);
}

Context::Context(const EncryptionParameters& parms, sec_level_type secLevel, std::size_t specialPrimes,
                 std::size_t digitCount)
{
  // At least one data prime must remain. This check comes first because the subtraction in the
  // next one would wrap around if there were more special primes than primes.
  if (specialPrimes < 1 || specialPrimes >= parms.coeff_modulus().size())
    throw std::invalid_argument("special prime count is invalid");
  if (digitCount < 1 || digitCount > parms.coeff_modulus().size() - specialPrimes)
    throw std::invalid_argument("digit count is invalid");
  build(parms, true, secLevel, specialPrimes, digitCount);
}

void Context::build(const EncryptionParameters& parms, bool expandModChain, sec_level_type secLevel,
                    std::size_t specialPrimes, std::size_t digitCount)
{
  auto impl = std::make_shared<Impl>();
  if (parms.scheme() != scheme_type::ckks)
    throw std::invalid_argument("unsupported scheme: only CKKS is supported");
  const std::size_t n = parms.poly_modulus_degree();
  if (n < 2 || n > 131072 || (n & (n - 1)) != 0)
    throw std::invalid_argument("poly_modulus_degree is invalid");
  const auto& moduli = parms.coeff_modulus();
  if (moduli.empty() || moduli.size() > CoeffModulus::MaxCount)
    throw std::invalid_argument("coeff_modulus is invalid");
  std::set<std::uint64_t> seen;
  for (const Modulus& m : moduli) {
    if (m.bit_count() < 2 || m.bit_count() > 60)
      throw std::invalid_argument("coeff_modulus is invalid: every prime must have 2 to 60 bits");
    // A prime congruent to 1 mod 2N has the primitive 2N-th root of unity that the negacyclic NTT
    // needs; for N = 8, 17 and 97 qualify.
    if (!m.is_prime() || (m.value() - 1) % (2 * n) != 0)
      throw std::invalid_argument("coeff_modulus is invalid: every modulus must be a prime congruent to 1 mod 2N");
    // A repeated prime would have no inverse modulo its twin, and the inverses computed below
    // would not exist.
    if (!seen.insert(m.value()).second)
      throw std::invalid_argument("coeff_modulus is invalid: the primes must be distinct");
  }
  if (secLevel != sec_level_type::none && secLevel != sec_level_type::tc128 && secLevel != sec_level_type::tc192 &&
      secLevel != sec_level_type::tc256)
    throw std::invalid_argument("sec_level is invalid");
  // The standard bounds the size of the whole modulus: the bit count of the product of the primes, which
  // can be one less than the sum of their bit counts.
  if (productBitCount(moduli) > CoeffModulus::MaxBitCount(n, secLevel))
    throw std::invalid_argument("parameters are not compliant with HomomorphicEncryption.org security standard");

  impl->secLevel = secLevel;
  impl->n = n;
  impl->keySwitching = moduli.size() > 1;
  impl->specialCount = specialPrimes;
  impl->hybrid = digitCount > 0;
  int logN = 0;
  while ((std::size_t(1) << logN) < n)
    ++logN;
  impl->logN = logN;
  impl->ntt.reserve(moduli.size());
  for (const Modulus& m : moduli)
    impl->ntt.emplace_back(logN, m);

  // Levels: key level (all primes), then drop the last prime down to q0 alone.
  std::size_t keyCount = moduli.size();
  // Five primes with two special ones give the prime counts 5, 3, 2, 1 and the chain indices 3, 2,
  // 1, 0. A single prime gives one level, which is key, first and last at once.
  std::size_t firstCount = impl->keySwitching ? keyCount - specialPrimes : keyCount;
  std::vector<std::size_t> counts = {keyCount};
  if (impl->keySwitching)
    counts.push_back(firstCount);
  if (expandModChain) {
    for (std::size_t c = firstCount; c > 1; --c)
      counts.push_back(c - 1);
  }
  const std::size_t levels = counts.size();
  for (std::size_t l = 0; l < levels; ++l) {
    auto cd = std::make_unique<ContextData>();
    std::vector<Modulus> sub(moduli.begin(), moduli.begin() + static_cast<std::ptrdiff_t>(counts[l]));
    cd->parms_ = EncryptionParameters(scheme_type::ckks);
    cd->parms_.set_poly_modulus_degree(n);
    cd->parms_.set_coeff_modulus(sub);
    cd->chainIndex_ = levels - 1 - l;
    // Each level's primes are a prefix of the full list, so all levels share one table array. The
    // pointer holds only while impl->ntt is not resized again.
    cd->ntt_ = impl->ntt.data();
    const std::size_t L = sub.size();
    cd->totalBits_ = 0;
    std::vector<std::uint64_t> Q = {1};
    for (const Modulus& m : sub) {
      cd->totalBits_ += m.bit_count();
      // L words are enough, since each of the L primes is below 2^60.
      Q = mulWord(Q, m.value(), L);
    }
    Q.resize(L, 0);
    cd->totalModulus_ = Q;
    if (L > 1) {
      const Modulus& last = sub[L - 1];
      for (std::size_t i = 0; i + 1 < L; ++i)
        cd->invLast_.emplace_back(sub[i].inverse(sub[i].reduce(last.value())), sub[i].value());
    }
    // The constants for CRT reconstruction. With primes 17, 97 and 113 and i = 0, the product is
    // 97 * 113 = 10961, which is 13 mod 17, and its inverse is 4 because 13 * 4 = 52 = 3 * 17 + 1.
    for (std::size_t i = 0; i < L; ++i) {
      std::vector<std::uint64_t> p = {1};
      for (std::size_t j = 0; j < L; ++j) {
        if (j != i)
          p = mulWord(p, sub[j].value(), L);
      }
      p.resize(L, 0);
      cd->punctured_.push_back(p);
      cd->invPunctured_.emplace_back(sub[i].inverse(modWords(p, sub[i])), sub[i].value());
    }
    impl->levels.push_back(std::move(cd));
  }
  // Linking needs a second pass, because a level's next_ does not exist yet while that level is
  // being built.
  for (std::size_t l = 0; l < levels; ++l) {
    if (l > 0)
      impl->levels[l]->prev_ = impl->levels[l - 1].get();
    if (l + 1 < levels)
      impl->levels[l]->next_ = impl->levels[l + 1].get();
    impl->byId[impl->levels[l]->parms_id()] = impl->levels[l].get();
  }
  impl->key = impl->levels.front().get();
  impl->first = impl->keySwitching ? impl->levels[1].get() : impl->levels[0].get();
  impl->last = impl->levels.back().get();
  if (impl->keySwitching) {
    // The last prime alone, even when there are several special primes. For P = 113 and q = 17 the
    // inverse of 11 is 14, and the half is 56 mod 17 = 5.
    const Modulus& P = moduli.back();
    for (std::size_t i = 0; i < firstCount; ++i) {
      const Modulus& q = moduli[i];
      impl->invSpecial.emplace_back(q.inverse(q.reduce(P.value())), q.value());
      impl->halfSpecial.push_back(q.reduce(P.value() >> 1));
    }
  }
  if (impl->hybrid) {
    // Digits of ceil(count / digitCount) consecutive data primes; P mod q_i for the key gadget.
    const std::size_t alpha = (firstCount + digitCount - 1) / digitCount;
    // Seven data primes in 3 digits give [0,3), [3,6), [6,7). Five in 4 digits give only three
    // ranges, [0,2), [2,4), [4,5), so the digit count in use is digits.size(), not digitCount.
    for (std::size_t b = 0; b < firstCount; b += alpha)
      impl->digits.emplace_back(b, std::min(firstCount, b + alpha));
    for (std::size_t i = 0; i < firstCount; ++i) {
      const Modulus& q = moduli[i];
      std::uint64_t pm = 1;
      for (std::size_t k = firstCount; k < keyCount; ++k)
        pm = q.mul(pm, q.reduce(moduli[k].value()));
      impl->specialProductMod.push_back(pm);
    }
  }
  // Assigned last, so an exception above never leaves a partly built Impl behind a handle.
  impl_ = impl;
}

std::shared_ptr<const ContextData> Context::get_context_data(const parms_id_type& id) const
{
  auto it = impl_->byId.find(id);
  if (it == impl_->byId.end())
    return nullptr;
  // The aliasing constructor: the pointer targets the level but shares ownership of the whole
  // Impl, so it may outlive this Context.
  return std::shared_ptr<const ContextData>(impl_, it->second);
}

std::shared_ptr<const ContextData> Context::get_data_context_data(const parms_id_type& id) const
{
  auto cd = get_context_data(id);
  // The key level is the one with an index above the first data level's. With a single prime the
  // two coincide, and that level is accepted.
  if (!cd || cd->chain_index() > impl_->first->chain_index())
    return nullptr;
  return cd;
}

std::shared_ptr<const ContextData> Context::key_context_data() const
{
  return std::shared_ptr<const ContextData>(impl_, impl_->key);
}
std::shared_ptr<const ContextData> Context::first_context_data() const
{
  return std::shared_ptr<const ContextData>(impl_, impl_->first);
}
std::shared_ptr<const ContextData> Context::last_context_data() const
{
  return std::shared_ptr<const ContextData>(impl_, impl_->last);
}
const parms_id_type& Context::key_parms_id() const
{
  // A reference into the Impl, valid only while a Context or a level pointer keeps it alive.
  return impl_->key->parms_id();
}
const parms_id_type& Context::first_parms_id() const
{
  return impl_->first->parms_id();
}
const parms_id_type& Context::last_parms_id() const
{
  return impl_->last->parms_id();
}
bool Context::using_keyswitching() const
{
  return impl_->keySwitching;
}
sec_level_type Context::sec_level() const
{
  return impl_->secLevel;
}
std::size_t Context::poly_modulus_degree() const
{
  return impl_->n;
}
const std::vector<MulModOperand>& Context::inv_special_prime() const
{
  // Empty when there is only one prime, as is halfSpecial.
  return impl_->invSpecial;
}
const std::vector<std::uint64_t>& Context::half_special_prime_mod() const
{
  return impl_->halfSpecial;
}
std::shared_ptr<const std::vector<std::uint32_t>> Context::galois_ntt_permutation(std::uint32_t galoisElt) const
{
  if (!GaloisTool::is_valid_elt(galoisElt, impl_->n))
    throw std::invalid_argument("Galois element is not valid");
  {
    std::lock_guard<std::mutex> lock(impl_->galoisMutex);
    auto it = impl_->galoisCache.find(galoisElt);
    if (it != impl_->galoisCache.end())
      return it->second;
  }
  // Computed outside the lock, so that a slow table does not hold up lookups of others. Two
  // threads may compute the same one; emplace keeps the first, and both return that.
  auto perm = std::make_shared<const std::vector<std::uint32_t>>(GaloisTool::ntt_permutation(galoisElt, impl_->logN));
  std::lock_guard<std::mutex> lock(impl_->galoisMutex);
  return impl_->galoisCache.emplace(galoisElt, perm).first->second;
}

bool Context::is_hybrid() const
{
  return impl_->hybrid;
}
std::size_t Context::special_prime_count() const
{
  // Also 1 for a chain of a single prime, which has no special prime; using_keyswitching() tells
  // the two apart.
  return impl_->specialCount;
}
const std::vector<std::pair<std::size_t, std::size_t>>& Context::digit_ranges() const
{
  return impl_->digits;
}
const std::vector<std::uint64_t>& Context::special_product_mod() const
{
  return impl_->specialProductMod;
}

const std::vector<NTTTables>& Context::ntt_tables() const
{
  // In the order of the key level's primes, so the special primes' tables come last.
  return impl_->ntt;
}

} // namespace kestrova::rlwe
