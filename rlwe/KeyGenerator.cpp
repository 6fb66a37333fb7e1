/*
 * Samples or adopts a secret key and derives from it the public, relinearisation, Galois and
 * switching keys. The secret is kept in NTT form with one row of N words per key-level prime, row
 * j starting at word j * N, so products with it are taken pointwise, row by row. The constructors
 * set it, and the create methods only read it. Each derived pair starts as an encryption of zero
 * under that secret; a switching key then adds a multiple of the source secret to selected rows of
 * b. Relinearisation, Galois and general switching keys differ only in the source polynomial they
 * hand to generateKSwitchKey, while the lowest-level key builds its own pairs on a subset of the
 * rows.
 */
#include "rlwe/KeyGenerator.h"

#include "rlwe/GaloisTool.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Sampler.h"

#include <stdexcept>

namespace kestrova::rlwe {

KeyGenerator::KeyGenerator(const Context& context) : context_(context)
{
  Blake2xbPRNG prng(randomSeed());
  generateSecretKey(prng);
}

KeyGenerator::KeyGenerator(const Context& context, const prng_seed_type& secretKeySeed) : context_(context)
{
  Blake2xbPRNG prng(secretKeySeed);
  generateSecretKey(prng);
}

KeyGenerator::KeyGenerator(const Context& context, const prng_seed_type& secretKeySeed,
                           std::size_t hammingWeight)
    : context_(context)
{
  Blake2xbPRNG prng(secretKeySeed);
  generateSecretKey(prng, hammingWeight);
}

KeyGenerator::KeyGenerator(const Context& context, const SecretKey& secretKey) : context_(context)
{
  auto kd = context.key_context_data();
  // The word count is checked as well as the id because the later loops read N words at s + j * N
  // for every key-level prime without a bounds check.
  if (secretKey.parms_id() != kd->parms_id() ||
      secretKey.data().coeff_count() != kd->coeff_modulus_size() * kd->poly_modulus_degree())
    throw std::invalid_argument("secret key is not valid for encryption parameters");
  secretKey_ = secretKey;
}

void KeyGenerator::generateSecretKey(Blake2xbPRNG& prng, std::size_t hammingWeight)
{
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  Plaintext& s = secretKey_.data();
  s.release();
  s.resize(n * K);
  // Weight 0, the default argument, selects the dense ternary sampler, so it can't be used to ask
  // for an all-zero key.
  if (hammingWeight == 0)
    sampleTernaryPoly(prng, kd->coeff_modulus(), K, n, s.data());
  else
    sampleSparseTernaryPoly(prng, kd->coeff_modulus(), K, n, hammingWeight, s.data());
  // The samplers write coefficients, and each row needs the tables of its own prime. The create
  // methods rely on the stored secret being in NTT form already.
  for (std::size_t j = 0; j < K; ++j)
    ntt_negacyclic_harvey(s.data() + j * n, kd->small_ntt_tables()[j]);
  s.parms_id() = kd->parms_id();
  s.scale() = 1.0;
}

namespace {

/// (b, a) = (-a*s + e, a) over all key-level primes, NTT form; a uniform, e Gaussian.
void encryptZeroSymmetric(const ContextData& kd, const std::uint64_t* s, Blake2xbPRNG& prng, std::uint64_t* b,
                          std::uint64_t* a)
{
  const std::size_t n = kd.poly_modulus_degree();
  const std::size_t K = kd.coeff_modulus_size();
  const auto& mods = kd.coeff_modulus();
  // The uniform a is taken to be in NTT form as drawn: the transform is a bijection, so a uniform
  // polynomial stays uniform. The error e has no such property and is transformed below before a *
  // s is subtracted from it.
  sampleUniformPoly(prng, mods, K, n, a);
  sampleGaussianPoly(prng, mods, K, n, b);
  for (std::size_t j = 0; j < K; ++j) {
    std::uint64_t* bj = b + j * n;
    ntt_negacyclic_harvey(bj, kd.small_ntt_tables()[j]);
    std::vector<std::uint64_t> as(n);
    // After the subtraction b + a * s equals e on this row, which is what makes the pair an
    // encryption of zero.
    detail::mulRow(a + j * n, s + j * n, n, mods[j], as.data());
    detail::subRow(bj, as.data(), n, mods[j].value());
  }
}

} // namespace

void KeyGenerator::create_public_key(PublicKey& destination) const
{
  auto kd = context_.key_context_data();
  Ciphertext c(context_, kd->parms_id(), 2);
  Blake2xbPRNG prng(randomSeed());
  // Polynomial 0 receives b and polynomial 1 receives a, the same order as in the switching keys.
  encryptZeroSymmetric(*kd, secretKey_.data().data(), prng, c.data(0), c.data(1));
  c.is_ntt_form() = true;
  c.scale() = 1.0;
  destination.data() = std::move(c);
}

// Pair j satisfies b + a * s = e + P * s' on the primes of digit j and b + a * s = e on the
// others. newKey must hold K rows of N words in NTT form, laid out like the secret.
void KeyGenerator::generateKSwitchKey(const std::uint64_t* newKey, std::vector<PublicKey>& destination) const
{
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  const auto& mods = kd->coeff_modulus();
  const std::uint64_t P = mods[K - 1].value();
  // One generator serves the whole key: successive pairs take successive parts of its stream, so
  // each has its own a and e.
  Blake2xbPRNG prng(randomSeed());
  if (context_.is_hybrid()) {
    // One pair per digit: b_j += (P mod q_i) * s' on the primes q_i of digit j, P the product of the
    // special primes.
    const auto& digits = context_.digit_ranges();
    const auto& pMod = context_.special_product_mod();
    destination.assign(digits.size(), PublicKey());
    for (std::size_t j = 0; j < digits.size(); ++j) {
      Ciphertext c(context_, kd->parms_id(), 2);
      encryptZeroSymmetric(*kd, secretKey_.data().data(), prng, c.data(0), c.data(1));
      // The range is half-open: digits[j].second is the first prime after the digit.
      for (std::size_t i = digits[j].first; i < digits[j].second; ++i) {
        const std::uint64_t q = mods[i].value();
        MulModOperand f(pMod[i], q);
        std::uint64_t* bi = c.data(0) + i * n;
        const std::uint64_t* si = newKey + i * n;
        for (std::size_t t = 0; t < n; ++t)
          bi[t] = addMod(bi[t], mulShoup(si[t], f, q), q);
      }
      c.is_ntt_form() = true;
      destination[j].data() = std::move(c);
    }
    return;
  }
  // The last prime is the special one and has no digit of its own, hence K - 1 pairs.
  destination.assign(K - 1, PublicKey());
  for (std::size_t j = 0; j + 1 < K; ++j) {
    Ciphertext c(context_, kd->parms_id(), 2);
    encryptZeroSymmetric(*kd, secretKey_.data().data(), prng, c.data(0), c.data(1));
    // b_j += (P mod q_j) * s' in the q_j component only.
    const Modulus& q = mods[j];
    // P can exceed q_j, so it is reduced before it becomes the Shoup factor. With P = 97 and q_j =
    // 17 the factor is 12; for b = 10 and s' = 3 the new word is 10 + (36 mod 17) = 12.
    const std::uint64_t factor = q.reduce(P);
    MulModOperand f(factor, q.value());
    std::uint64_t* bj = c.data(0) + j * n;
    const std::uint64_t* sj = newKey + j * n;
    for (std::size_t i = 0; i < n; ++i)
      bj[i] = addMod(bj[i], mulShoup(sj[i], f, q.value()), q.value());
    c.is_ntt_form() = true;
    destination[j].data() = std::move(c);
  }
}

void KeyGenerator::create_relin_keys(RelinKeys& destination) const
{
  if (!context_.using_keyswitching())
    throw std::logic_error("keyswitching is not supported by the context");
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  std::vector<std::uint64_t> s2(n * K);
  const std::uint64_t* s = secretKey_.data().data();
  // Squaring word by word gives s^2 because the rows are in NTT form.
  for (std::size_t j = 0; j < K; ++j)
    detail::mulRow(s + j * n, s + j * n, n, kd->coeff_modulus()[j], s2.data() + j * n);
  RelinKeys keys;
  keys.parms_id() = kd->parms_id();
  // One slot is enough: key power 2 has index 0.
  keys.data().resize(1);
  generateKSwitchKey(s2.data(), keys.data()[0]);
  destination = std::move(keys);
}

void KeyGenerator::create_galois_keys(const std::vector<std::uint32_t>& galoisElts, GaloisKeys& destination) const
{
  if (!context_.using_keyswitching())
    throw std::logic_error("keyswitching is not supported by the context");
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  int logN = kd->small_ntt_tables()[0].log_n();
  // The whole list is checked before any key is generated. A valid element is odd and below 2N,
  // which also keeps its index below the N slots allocated further down.
  for (std::uint32_t g : galoisElts) {
    if (!GaloisTool::is_valid_elt(g, n))
      throw std::invalid_argument("Galois element is not valid");
  }
  GaloisKeys keys;
  keys.parms_id() = kd->parms_id();
  keys.data().resize(n);
  const std::uint64_t* s = secretKey_.data().data();
  std::vector<std::uint64_t> rotated(n * K);
  for (std::uint32_t g : galoisElts) {
    std::size_t index = GaloisKeys::get_index(g);
    // A repeated element finds its slot filled and is skipped, so duplicates cost no second key.
    if (!keys.data()[index].empty())
      continue;
    // In NTT form the map X -> X^g only permutes the values of a row, so s(X^g) is obtained
    // without leaving that form, and one permutation serves all K rows.
    auto perm = GaloisTool::ntt_permutation(g, logN);
    for (std::size_t j = 0; j < K; ++j)
      GaloisTool::apply_galois_ntt(s + j * n, perm, n, rotated.data() + j * n);
    generateKSwitchKey(rotated.data(), keys.data()[index]);
  }
  destination = std::move(keys);
}

void KeyGenerator::create_switch_key(const SecretKey& from, std::vector<PublicKey>& destination) const
{
  if (!context_.using_keyswitching())
    throw std::logic_error("keyswitching is not supported by the context");
  auto kd = context_.key_context_data();
  if (from.parms_id() != kd->parms_id())
    throw std::invalid_argument("secret key is not valid for encryption parameters");
  // Matching parms ids mean that from is at the key level, so its rows line up with those of this
  // generator's secret.
  generateKSwitchKey(from.data().data(), destination);
}

void KeyGenerator::create_lowest_level_switch_key(const SecretKey& from, std::vector<PublicKey>& destination) const
{
  if (!context_.using_keyswitching())
    throw std::logic_error("keyswitching is not supported by the context");
  auto kd = context_.key_context_data();
  if (from.parms_id() != kd->parms_id())
    throw std::invalid_argument("secret key is not valid for encryption parameters");
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  const auto& mods = kd->coeff_modulus();
  const bool hybrid = context_.is_hybrid();
  const std::size_t special = hybrid ? context_.special_prime_count() : 1;
  // The pair count equals that of an ordinary switching key, although only the first pair will
  // carry data.
  const std::size_t pairs = hybrid ? context_.digit_ranges().size() : K - 1;
  // The key-level rows the lowest level reads: the first data prime and the special primes.
  std::vector<std::size_t> rows = {0};
  std::vector<Modulus> rowMods = {mods[0]};
  // The special primes are the last ones. With K = 5 and two of them, rows becomes {0, 3, 4} and R
  // is 3.
  for (std::size_t i = K - special; i < K; ++i) {
    rows.push_back(i);
    rowMods.push_back(mods[i]);
  }
  const std::size_t R = rows.size();
  // (b, a) = (-a s + e + (P mod q0) s', a) on those rows of the first pair; every other word zero.
  Blake2xbPRNG prng(randomSeed());
  // These buffers are packed: their row r belongs to key-level row rows[r]. The samplers therefore
  // get rowMods, not the full list of primes.
  std::vector<std::uint64_t> a(R * n), e(R * n), as(n);
  sampleUniformPoly(prng, rowMods, R, n, a.data());
  sampleGaussianPoly(prng, rowMods, R, n, e.data());
  const std::uint64_t* s = secretKey_.data().data();
  const std::uint64_t q0 = mods[0].value();
  const std::uint64_t pModQ0 = hybrid ? context_.special_product_mod()[0] : mods[0].reduce(mods[K - 1].value());
  MulModOperand f(pModQ0, q0);
  std::vector<PublicKey> keys(pairs);
  for (std::size_t j = 0; j < pairs; ++j) {
    Ciphertext c(context_, kd->parms_id(), 2);
    // Clears both polynomials in one pass, relying on polynomial 1 following directly after
    // polynomial 0.
    std::fill(c.data(0), c.data(0) + 2 * K * n, std::uint64_t(0));
    if (j == 0) {
      for (std::size_t r = 0; r < R; ++r) {
        // r addresses the packed samples; i addresses the ciphertext, the secret, the NTT tables
        // and the moduli. Mixing them up would pair a row with the wrong prime.
        const std::size_t i = rows[r];
        std::uint64_t* bi = c.data(0) + i * n;
        std::uint64_t* ai = c.data(1) + i * n;
        std::copy(e.begin() + static_cast<std::ptrdiff_t>(r * n), e.begin() + static_cast<std::ptrdiff_t>((r + 1) * n), bi);
        ntt_negacyclic_harvey(bi, kd->small_ntt_tables()[i]);
        std::copy(a.begin() + static_cast<std::ptrdiff_t>(r * n), a.begin() + static_cast<std::ptrdiff_t>((r + 1) * n), ai);
        detail::mulRow(ai, s + i * n, n, mods[i], as.data());
        detail::subRow(bi, as.data(), n, mods[i].value());
      }
      // Row 0 alone receives the source secret: P is a multiple of each special prime, so the term
      // would be zero on the other rows used here.
      const std::uint64_t* s0 = from.data().data();
      for (std::size_t t = 0; t < n; ++t)
        c.data(0)[t] = addMod(c.data(0)[t], mulShoup(s0[t], f, q0), q0);
    }
    c.is_ntt_form() = true;
    keys[j].data() = std::move(c);
  }
  destination = std::move(keys);
}

void KeyGenerator::create_galois_keys_from_steps(const std::vector<int>& steps, GaloisKeys& destination) const
{
  // Steps that map to the same element produce a single key, since the call skips slots already
  // filled.
  create_galois_keys(GaloisTool::get_elts_from_steps(steps, context_.poly_modulus_degree()), destination);
}

void KeyGenerator::create_galois_keys(GaloisKeys& destination) const
{
  create_galois_keys(GaloisTool::get_elts_all(context_.poly_modulus_degree()), destination);
}

} // namespace kestrova::rlwe
