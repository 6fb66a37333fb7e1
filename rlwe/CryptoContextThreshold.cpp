// Threshold CKKS on the crypto-context layer: key shares over common a-parts, their sums, and partial
// decryptions with noise flooding. The joint secret is the sum of the key-owners' shares s_i; every key
// below is a hybrid switching key (one (b, a) pair per digit over the key level, NTT form) with
// b = -a s + e (+ P s' on the primes of the digit).

#include "rlwe/CryptoContext.h"

#include "rlwe/Encryptor.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/NTT.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Sampler.h"

#include <algorithm>
#include <cmath>
#include <istream>
#include <ostream>
#include <random>
#include <stdexcept>

namespace kestrova::rlwe::fhe {

namespace {

using rlwe::Blake2xbPRNG;

// Enters only FreshErrorBound. sampleErrorNtt does not pass it to the sampler, so changing it here
// alone would move the estimate and leave the sampled noise as it was.
constexpr double kErrorStdDev = 3.2;
// Has to stay at or below 255, because SaveEvalKey writes the tag length as one byte. The 32-digit
// tags of freshKeyTag fit.
constexpr std::size_t kMaxTagLength = 64;
// FloodingStdDev applies this as a factor 2^(kappa/2), so 30 multiplies the flooding width by 2^15
// = 32768, and two more units would double it.
constexpr double kStatisticalSecurity = 30; // kappa
// Stands under the square root in FloodingStdDev, so allowing four decryptions of one ciphertext
// instead of one would double the noise width.
constexpr double kDecryptionsPerCiphertext = 1; // tau

// Builds a 32-digit hex tag from four 32-bit draws of the random device. Digits come out lowest
// nibble first, so a draw of 0x1234abcd is written as "dcba4321"; the order is irrelevant because
// the tag is only an identifier.
std::string freshKeyTag()
{
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t r = rd();
    for (int k = 0; k < 8; ++k)
      tag.push_back(hex[(r >> (4 * k)) & 15]);
  }
  return tag;
}

void requireKey(const void* p, const char* what)
{
  if (!p)
    throw std::invalid_argument(std::string(what) + " is nullptr");
}

/// Checks a switching key's shape against the context: digits, key level, two NTT polynomials each.
void checkSwitchKey(const rlwe::Context& context, const std::vector<rlwe::PublicKey>& key, const char* what)
{
  auto kd = context.key_context_data();
  // Without hybrid switching every key-level prime except the last is a digit of its own, so four
  // primes need three digits. digitLayout builds its ranges by the same rule, and the two must
  // change together.
  const std::size_t digits =
      context.is_hybrid() ? context.digit_ranges().size() : kd->coeff_modulus_size() - 1;
  if (key.size() != digits)
    throw std::invalid_argument(std::string(what) + ": the key has " + std::to_string(key.size()) +
                                " digits, the context " + std::to_string(digits));
  // The row arithmetic below indexes raw pointers as K rows of n words in two polynomials. A digit
  // at another level or with another size would be read out of bounds, so callers run this check
  // before touching the data.
  for (const auto& pk : key) {
    const auto& c = pk.data();
    if (c.parms_id() != kd->parms_id() || c.size() != 2 || !c.is_ntt_form())
      throw std::invalid_argument(std::string(what) + ": a digit of the key is not a key-level NTT pair");
  }
}

/// The digit ranges and the factor P mod q_i of switching keys.
struct DigitLayout
{
  // Half-open ranges [first, second) of prime indices. switchKey adds P s' only on the primes
  // inside a digit's range.
  std::vector<std::pair<std::size_t, std::size_t>> digits;
  std::vector<std::uint64_t> pMod; // per key-level prime
};

DigitLayout digitLayout(const rlwe::Context& context)
{
  auto kd = context.key_context_data();
  const auto& mods = kd->coeff_modulus();
  const std::size_t K = mods.size();
  DigitLayout l;
  if (context.is_hybrid()) {
    l.digits = context.digit_ranges();
    l.pMod = context.special_product_mod();
  } else {
    // For K = 4 this gives the digits (0,1), (1,2) and (2,3). The last prime belongs to no digit
    // because it plays the part of P.
    for (std::size_t j = 0; j + 1 < K; ++j)
      l.digits.emplace_back(j, j + 1);
    l.pMod.resize(K);
    // P is the last prime here, so the factor is that prime reduced modulo each q_j. The entry for
    // the last prime itself becomes 0, and no digit range reaches it.
    for (std::size_t j = 0; j < K; ++j)
      l.pMod[j] = mods[j].reduce(mods[K - 1].value());
  }
  return l;
}

/// Gaussian error (width 3.2) in NTT form over the key level.
void sampleErrorNtt(const rlwe::ContextData& kd, Blake2xbPRNG& prng, std::uint64_t* out)
{
  const std::size_t n = kd.poly_modulus_degree();
  const std::size_t K = kd.coeff_modulus_size();
  // The error is sampled as small coefficients and only then transformed. Smallness exists in the
  // coefficient domain, so drawing it directly in NTT form would not give a small polynomial.
  sampleGaussianPoly(prng, kd.coeff_modulus(), K, n, out);
  for (std::size_t j = 0; j < K; ++j)
    ntt_negacyclic_harvey(out + j * n, kd.small_ntt_tables()[j]);
}

/// A switching key from the key-level NTT polynomial sOld to the secret sNew, on the a-parts of base
/// (fresh uniform ones when base is null).
std::vector<rlwe::PublicKey> switchKey(const rlwe::Context& context, const std::uint64_t* sNew,
                                       const std::uint64_t* sOld, const std::vector<rlwe::PublicKey>* base)
{
  auto kd = context.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  const auto& mods = kd->coeff_modulus();
  const DigitLayout layout = digitLayout(context);
  Blake2xbPRNG prng(randomSeed());
  // Each digit is built in place as b = e, then b -= a sNew, then b += P sOld on the digit's
  // primes. Both secrets must be key-level NTT polynomials of K rows, since all the products are
  // pointwise.
  std::vector<rlwe::PublicKey> out(layout.digits.size());
  std::vector<std::uint64_t> as(n);
  for (std::size_t d = 0; d < layout.digits.size(); ++d) {
    rlwe::Ciphertext c(context, kd->parms_id(), 2);
    std::uint64_t* b = c.data(0);
    std::uint64_t* a = c.data(1);
    // Reusing the a-parts of base is what makes shares additive: with a common a, the sum of the
    // b_i is -a (sum of s_i) + (sum of e_i) + P (sum of s'_i), a switching key for the joint
    // secrets. The base is indexed without checks here, so callers validate it with checkSwitchKey
    // first.
    if (base)
      std::copy((*base)[d].data().data(1), (*base)[d].data().data(1) + K * n, a);
    else
      sampleUniformPoly(prng, mods, K, n, a);
    // Writes into b and overwrites the whole polynomial, so it has to come before the subtraction
    // and the P sOld term. The error is drawn anew for each digit.
    sampleErrorNtt(*kd, prng, b);
    for (std::size_t j = 0; j < K; ++j) {
      detail::mulRow(a + j * n, sNew + j * n, n, mods[j], as.data());
      detail::subRow(b + j * n, as.data(), n, mods[j].value());
    }
    for (std::size_t i = layout.digits[d].first; i < layout.digits[d].second; ++i) {
      const std::uint64_t q = mods[i].value();
      // The factor is constant along a row, so its Shoup form is prepared once per prime and
      // reused for all n products.
      MulModOperand f(layout.pMod[i], q);
      std::uint64_t* bi = b + i * n;
      const std::uint64_t* si = sOld + i * n;
      for (std::size_t t = 0; t < n; ++t)
        bi[t] = addMod(bi[t], mulShoup(si[t], f, q), q);
    }
    c.is_ntt_form() = true;
    c.scale() = 1.0;
    out[d].data() = std::move(c);
  }
  return out;
}

/// Sums the b-parts (keys on common a-parts), or both parts (bothParts: the products by the shares).
std::vector<rlwe::PublicKey> addSwitchKeys(const std::vector<rlwe::PublicKey>& x, const std::vector<rlwe::PublicKey>& y,
                                           const rlwe::Context& context, bool bothParts)
{
  auto kd = context.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  // Starting from a copy of x keeps its a-parts when only b is summed, which is correct only if y
  // was made on the same a-parts. Both keys must also have the same digit count; the callers check
  // their shapes beforehand.
  std::vector<rlwe::PublicKey> out = x;
  for (std::size_t d = 0; d < out.size(); ++d)
    for (std::size_t part = 0; part < (bothParts ? 2u : 1u); ++part)
      for (std::size_t j = 0; j < K; ++j)
        detail::addRow(out[d].data().data(part) + j * n, y[d].data().data(part) + j * n, n,
                       kd->coeff_modulus()[j].value());
  return out;
}

/// Adds to row0 (NTT form, the primes of cd) a centred Gaussian polynomial of standard deviation sigma:
/// Box-Muller on the PRNG's bits, rounded to integers; in double precision while 8 sigma stays below
/// 2^52, in extended precision above (a product's flooding relative to its doubled scale).
void addFloodingNoise(Blake2xbPRNG& prng, double sigma, const rlwe::ContextData& cd, std::uint64_t* row0)
{
  const std::size_t n = cd.poly_modulus_degree();
  const std::size_t L = cd.coeff_modulus_size();
  const auto& mods = cd.coeff_modulus();
  std::vector<std::uint64_t> noise(L * n);
  // Writes one signed integer as residues modulo every prime of the level. All rows must come from
  // the same integer, or the residues would combine to a huge value instead of small noise. With q
  // = 17, a value of -3 is stored as 14; a magnitude divisible by q stays 0, since q - 0 would not
  // be a reduced residue.
  auto put = [&](std::size_t i, bool negative, unsigned __int128 mag) {
    for (std::size_t j = 0; j < L; ++j) {
      const std::uint64_t q = mods[j].value();
      // The single-word reduction takes only 64 bits, so larger magnitudes, which the
      // extended-precision branch can produce, go through a 128-bit remainder.
      const std::uint64_t m = mag >> 64 ? static_cast<std::uint64_t>(mag % q)
                                        : mods[j].reduce(static_cast<std::uint64_t>(mag));
      noise[j * n + i] = negative && m ? q - m : m;
    }
  };
  // Takes the top 53 bits as a multiple of 2^-53 and redraws zero, because its logarithm would be
  // infinite. The smallest result, 2^-53, limits a sample to sqrt(106 ln 2), about 8.6 sigma.
  auto uniform = [&] {
    double u;
    do {
      u = static_cast<double>(prng.nextU64() >> 11) * 0x1.0p-53;
    } while (u <= 0);
    return u;
  };
  // Below this limit a sample stays under 8.6 sigma, hence under 2^53, where doubles still hold
  // every integer exactly. Beyond it the rounding step would lose low bits, so long double and
  // 128-bit integers take over.
  const bool wide = 8 * sigma >= 0x1.0p52;
  // One pair of uniforms yields two independent Gaussians, the cosine and the sine of the same
  // angle, so coefficients are filled two at a time.
  for (std::size_t i = 0; i < n; i += 2) {
    const double u1 = uniform();
    const double u2 = static_cast<double>(prng.nextU64() >> 11) * 0x1.0p-53;
    if (!wide) {
      const double r = std::sqrt(-2 * std::log(u1)) * sigma;
      const double angle = 6.283185307179586 * u2;
      const double z[2] = {r * std::cos(angle), r * std::sin(angle)};
      for (int k = 0; k < 2 && i + k < n; ++k) {
        const double v = std::nearbyint(z[k]);
        put(i + k, v < 0, static_cast<unsigned __int128>(static_cast<std::uint64_t>(std::fabs(v))));
      }
    } else {
      const long double r = std::sqrt(-2 * std::log(static_cast<long double>(u1))) * static_cast<long double>(sigma);
      const long double angle = 6.283185307179586476925286766559L * u2;
      const long double z[2] = {r * std::cos(angle), r * std::sin(angle)};
      for (int k = 0; k < 2 && i + k < n; ++k) {
        const __int128 v = static_cast<__int128>(std::roundl(z[k]));
        put(i + k, v < 0, static_cast<unsigned __int128>(v < 0 ? -v : v));
      }
    }
  }
  // The noise was drawn as coefficients, while row0 is in NTT form. Each row is transformed under
  // its own prime before it is added.
  for (std::size_t j = 0; j < L; ++j) {
    ntt_negacyclic_harvey(noise.data() + j * n, cd.small_ntt_tables()[j]);
    detail::addRow(row0 + j * n, noise.data() + j * n, n, mods[j].value());
  }
}

} // namespace

// Creates a further owner's share: a new secret s_i and the public part b_i = -a s_i + e_i on the
// a-part of the given key. The incoming b is not added, so b_i covers this share alone and the
// joint key is formed with MultiAddPubKeys. The fresh flag decides only whether the pair gets a
// new tag or inherits that of the given key.
KeyPair CryptoContextImpl::MultipartyKeyGen(const PublicKey& publicKey, bool makeSparse, bool fresh) const
{
  requireKey(publicKey.get(), "MultipartyKeyGen: the public key");
  if (makeSparse)
    throw std::invalid_argument("MultipartyKeyGen: sparse secret shares are not supported");
  auto kd = context_.key_context_data();
  const auto& pkc = publicKey->key.data();
  if (pkc.parms_id() != kd->parms_id() || pkc.size() != 2 || !pkc.is_ntt_form())
    throw std::invalid_argument("MultipartyKeyGen: the public key does not belong to this crypto context");
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  KeyGenerator keygen(context_);
  KeyPair kp;
  kp.secretKey = std::make_shared<PrivateKeyImpl>();
  kp.secretKey->key = keygen.secret_key();
  rlwe::Ciphertext c(context_, kd->parms_id(), 2);
  Blake2xbPRNG prng(randomSeed());
  // Copying a rather than sampling it is what allows the owners' b-parts to be added later under
  // one a.
  std::copy(pkc.data(1), pkc.data(1) + K * n, c.data(1));
  sampleErrorNtt(*kd, prng, c.data(0));
  std::vector<std::uint64_t> as(n);
  const std::uint64_t* s = kp.secretKey->key.data().data();
  for (std::size_t j = 0; j < K; ++j) {
    detail::mulRow(c.data(1) + j * n, s + j * n, n, kd->coeff_modulus()[j], as.data());
    detail::subRow(c.data(0) + j * n, as.data(), n, kd->coeff_modulus()[j].value());
  }
  c.is_ntt_form() = true;
  c.scale() = 1.0;
  kp.publicKey = std::make_shared<PublicKeyImpl>();
  kp.publicKey->key.data() = std::move(c);
  // Both halves of the pair get the same tag, since tags are how keys and ciphertexts are matched.
  const std::string tag = fresh ? freshKeyTag() : publicKey->keyTag;
  kp.publicKey->keyTag = tag;
  kp.secretKey->keyTag = tag;
  kp.publicKey->encryptor = std::make_shared<const Encryptor>(context_, kp.publicKey->key);
  kp.secretKey->decryptor = std::make_shared<const Decryptor>(context_, kp.secretKey->key);
  return kp;
}

// Makes a key from oldKey to newKey on freshly sampled a-parts. Such a key can serve as the base
// that other owners pass to MultiKeySwitchGen. It carries the tag of newKey, the secret that
// ciphertexts are under after switching.
EvalKey CryptoContextImpl::KeySwitchGen(const PrivateKey& oldKey, const PrivateKey& newKey) const
{
  requireKey(oldKey.get(), "KeySwitchGen: the old key");
  requireKey(newKey.get(), "KeySwitchGen: the new key");
  KeyGenerator check(context_, newKey->key); // validates the key against the context
  KeyGenerator checkOld(context_, oldKey->key);
  auto ek = std::make_shared<EvalKeyImpl>();
  ek->key = switchKey(context_, newKey->key.data().data(), oldKey->key.data().data(), nullptr);
  ek->keyTag = newKey->keyTag;
  return ek;
}

// Makes one owner's share of a joint switching key: the same construction as KeySwitchGen, but on
// the a-parts of base. The shares are then combined with MultiAddEvalKeys, which adds b-parts
// only.
EvalKey CryptoContextImpl::MultiKeySwitchGen(const PrivateKey& oldKey, const PrivateKey& newKey,
                                             const EvalKey& base) const
{
  requireKey(oldKey.get(), "MultiKeySwitchGen: the old key");
  requireKey(newKey.get(), "MultiKeySwitchGen: the new key");
  requireKey(base.get(), "MultiKeySwitchGen: the switching key");
  KeyGenerator check(context_, newKey->key);
  KeyGenerator checkOld(context_, oldKey->key);
  checkSwitchKey(context_, base->key, "MultiKeySwitchGen");
  auto ek = std::make_shared<EvalKeyImpl>();
  ek->key = switchKey(context_, newKey->key.data().data(), oldKey->key.data().data(), &base->key);
  ek->keyTag = newKey->keyTag;
  return ek;
}

// For each rotation, makes this owner's share of the key from the rotated secret back to the
// secret itself, on the a-parts that the base map holds for the same Galois element. One missing
// element fails the whole call, so no partial map is returned.
std::shared_ptr<EvalKeyMap> CryptoContextImpl::MultiEvalAtIndexKeyGen(const PrivateKey& secretKey,
                                                                      const std::shared_ptr<EvalKeyMap>& base,
                                                                      const std::vector<int>& indices,
                                                                      const std::string& keyTag) const
{
  requireKey(secretKey.get(), "MultiEvalAtIndexKeyGen: the secret key");
  requireKey(base.get(), "MultiEvalAtIndexKeyGen: the automorphism key map");
  KeyGenerator check(context_, secretKey->key);
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  const long slots = static_cast<long>(params_.ringDim / 2);
  const int logN = kd->small_ntt_tables()[0].log_n();
  const std::uint64_t* s = secretKey->key.data().data();
  std::vector<std::uint64_t> rotated(n * K);
  auto out = std::make_shared<EvalKeyMap>();
  for (int index : indices) {
    // Maps any index into [0, slots), the second step handling the negative remainders of C++.
    // With 8 slots, -3 becomes 5 and 13 also becomes 5, while 0, 8 and -8 give 0, the identity,
    // which needs no key.
    const long k = ((static_cast<long>(index) % slots) + slots) % slots;
    if (k == 0)
      continue;
    const std::uint32_t g = GaloisTool::get_elt_from_step(static_cast<int>(k), params_.ringDim);
    // Different indices can name the same rotation, such as -3 and 5 with 8 slots. The first one
    // makes the key and repeats are skipped.
    if (out->count(g))
      continue;
    auto it = base->find(g);
    if (it == base->end() || !it->second)
      throw std::invalid_argument("MultiEvalAtIndexKeyGen: the map has no key for rotation index " +
                                  std::to_string(index));
    checkSwitchKey(context_, it->second->key, "MultiEvalAtIndexKeyGen");
    // In NTT form the automorphism only reorders values. The permutation depends on g and the
    // degree but not on the prime, so one table serves all K rows.
    auto perm = GaloisTool::ntt_permutation(g, logN);
    for (std::size_t j = 0; j < K; ++j)
      GaloisTool::apply_galois_ntt(s + j * n, perm, n, rotated.data() + j * n);
    auto ek = std::make_shared<EvalKeyImpl>();
    // The rotated secret is the old key and the plain secret the new one, because a rotated
    // ciphertext is under the rotated secret and must come back to s.
    ek->key = switchKey(context_, s, rotated.data(), &it->second->key);
    ek->keyTag = keyTag;
    (*out)[g] = ek;
  }
  return out;
}

// Adds the b-parts and keeps the a-part of the first key: (-a s_1 + e_1) + (-a s_2 + e_2) = -a
// (s_1 + s_2) + e_1 + e_2. Both keys must therefore share one a-part. With more owners the call is
// chained, feeding each sum into the next.
PublicKey CryptoContextImpl::MultiAddPubKeys(const PublicKey& a, const PublicKey& b, const std::string& keyTag) const
{
  requireKey(a.get(), "MultiAddPubKeys: the first key");
  requireKey(b.get(), "MultiAddPubKeys: the second key");
  auto kd = context_.key_context_data();
  for (const auto* k : {&a->key.data(), &b->key.data()})
    if (k->parms_id() != kd->parms_id() || k->size() != 2 || !k->is_ntt_form())
      throw std::invalid_argument("MultiAddPubKeys: a key does not belong to this crypto context");
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  auto out = std::make_shared<PublicKeyImpl>();
  out->key = a->key;
  for (std::size_t j = 0; j < K; ++j)
    detail::addRow(out->key.data().data(0) + j * n, b->key.data().data(0) + j * n, n,
                   kd->coeff_modulus()[j].value());
  out->keyTag = keyTag;
  // The encryptor is built from the summed key, so it has to be created after the addition; that
  // of either input would encrypt to one share only.
  out->encryptor = std::make_shared<const Encryptor>(context_, out->key);
  return out;
}

// Sums two shares of a switching key made on common a-parts, as MultiKeySwitchGen and
// MultiEvalAtIndexKeyGen produce them. For the outputs of MultiMultEvalKey use
// MultiAddEvalMultKeys, since their a-parts differ.
EvalKey CryptoContextImpl::MultiAddEvalKeys(const EvalKey& a, const EvalKey& b, const std::string& keyTag) const
{
  requireKey(a.get(), "MultiAddEvalKeys: the first key");
  requireKey(b.get(), "MultiAddEvalKeys: the second key");
  checkSwitchKey(context_, a->key, "MultiAddEvalKeys");
  checkSwitchKey(context_, b->key, "MultiAddEvalKeys");
  auto out = std::make_shared<EvalKeyImpl>();
  out->key = addSwitchKeys(a->key, b->key, context_, false);
  out->keyTag = keyTag;
  return out;
}

// Adds b-parts and a-parts alike. Each input was multiplied by a different share, so the a-parts
// are a s_1 and a s_2 plus errors, and only their sum a (s_1 + s_2) matches the summed b-part.
EvalKey CryptoContextImpl::MultiAddEvalMultKeys(const EvalKey& a, const EvalKey& b, const std::string& keyTag) const
{
  requireKey(a.get(), "MultiAddEvalMultKeys: the first key");
  requireKey(b.get(), "MultiAddEvalMultKeys: the second key");
  checkSwitchKey(context_, a->key, "MultiAddEvalMultKeys");
  checkSwitchKey(context_, b->key, "MultiAddEvalMultKeys");
  auto out = std::make_shared<EvalKeyImpl>();
  out->key = addSwitchKeys(a->key, b->key, context_, true);
  out->keyTag = keyTag;
  return out;
}

std::shared_ptr<EvalKeyMap> CryptoContextImpl::MultiAddEvalAutomorphismKeys(const std::shared_ptr<EvalKeyMap>& a,
                                                                            const std::shared_ptr<EvalKeyMap>& b,
                                                                            const std::string& keyTag) const
{
  requireKey(a.get(), "MultiAddEvalAutomorphismKeys: the first map");
  requireKey(b.get(), "MultiAddEvalAutomorphismKeys: the second map");
  auto out = std::make_shared<EvalKeyMap>();
  for (const auto& [g, key] : *a) {
    auto it = b->find(g);
    // Only elements present in both maps are summed. A key that lacks one owner's share would not
    // switch to the joint secret, so it is left out without an error and the result can be smaller
    // than either input.
    if (it == b->end())
      continue;
    (*out)[g] = MultiAddEvalKeys(key, it->second, keyTag);
  }
  return out;
}

// Multiplies both parts of each digit by this owner's share s_i and adds new errors. Starting from
// a joint key b = -a s + e + P s, the products sum over all owners to b s = -(a s) s + P s^2 +
// noise, paired with a s, which is a relinearisation key for s^2. The summing is done by
// MultiAddEvalMultKeys.
EvalKey CryptoContextImpl::MultiMultEvalKey(const PrivateKey& secretKey, const EvalKey& key,
                                            const std::string& keyTag) const
{
  requireKey(secretKey.get(), "MultiMultEvalKey: the secret key");
  requireKey(key.get(), "MultiMultEvalKey: the key");
  KeyGenerator check(context_, secretKey->key);
  checkSwitchKey(context_, key->key, "MultiMultEvalKey");
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  const std::size_t K = kd->coeff_modulus_size();
  const auto& mods = kd->coeff_modulus();
  const std::uint64_t* s = secretKey->key.data().data();
  Blake2xbPRNG prng(randomSeed());
  std::vector<std::uint64_t> e(K * n);
  auto out = std::make_shared<EvalKeyImpl>();
  out->key = key->key;
  for (auto& digit : out->key) {
    for (std::size_t part = 0; part < 2; ++part) {
      std::uint64_t* p = digit.data().data(part);
      // A separate error is drawn for each part of each digit. Without it the output would be an
      // exact multiple of the known input, and s_i would follow by division.
      sampleErrorNtt(*kd, prng, e.data());
      for (std::size_t j = 0; j < K; ++j) {
        detail::mulRow(p + j * n, s + j * n, n, mods[j], p + j * n);
        detail::addRow(p + j * n, e.data() + j * n, n, mods[j].value());
      }
    }
  }
  out->keyTag = keyTag;
  return out;
}

// Turns the registered Galois keys of a tag into a map from Galois element to key, the form that
// MultiEvalAtIndexKeyGen takes as its base. Returns nullptr when nothing is registered under the
// tag.
std::shared_ptr<EvalKeyMap> CryptoContextImpl::GetEvalAutomorphismKeyMapPtr(const std::string& keyTag) const
{
  auto gk = EvalKeyMaps::GetEvalAutomorphismKeys(keyTag);
  if (!gk)
    return nullptr;
  auto out = std::make_shared<EvalKeyMap>();
  for (std::uint32_t g : gk->galois_elements()) {
    auto ek = std::make_shared<EvalKeyImpl>();
    ek->key = gk->key(g);
    ek->keyTag = keyTag;
    (*out)[g] = ek;
  }
  return out;
}

// Registers a map of automorphism keys under one tag. The whole set is checked and assembled
// first, so a bad entry throws before the registry changes.
void CryptoContextImpl::InsertEvalAutomorphismKey(const std::shared_ptr<EvalKeyMap>& keys,
                                                  const std::string& keyTag) const
{
  requireKey(keys.get(), "InsertEvalAutomorphismKey: the map");
  auto kd = context_.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  GaloisKeys gk;
  gk.parms_id() = kd->parms_id();
  // A negacyclic ring of degree n has n Galois elements, the odd numbers below 2n, hence n slots.
  // Elements without a key keep an empty slot.
  gk.data().resize(n);
  std::string tag = keyTag;
  for (const auto& [g, key] : *keys) {
    requireKey(key.get(), "InsertEvalAutomorphismKey: a key of the map");
    if (!GaloisTool::is_valid_elt(g, n))
      throw std::invalid_argument("InsertEvalAutomorphismKey: " + std::to_string(g) +
                                  " is not a Galois element of the ring");
    checkSwitchKey(context_, key->key, "InsertEvalAutomorphismKey");
    // With no explicit tag, the first non-empty tag in map order is taken. An empty map therefore
    // passes only when keyTag is given.
    if (tag.empty())
      tag = key->keyTag;
    gk.data()[GaloisKeys::get_index(g)] = key->key;
  }
  if (tag.empty())
    throw std::invalid_argument("InsertEvalAutomorphismKey: no key tag");
  EvalKeyMaps::InsertEvalAutomorphismKey(tag, gk);
}

// Registers keys[0] under its own tag as the relinearisation key. Further entries of the vector
// are not read.
void CryptoContextImpl::InsertEvalMultKey(const std::vector<EvalKey>& keys) const
{
  if (keys.empty())
    throw std::invalid_argument("InsertEvalMultKey: no key");
  requireKey(keys[0].get(), "InsertEvalMultKey: the key");
  checkSwitchKey(context_, keys[0]->key, "InsertEvalMultKey");
  auto rk = std::make_shared<RelinKeys>();
  rk->parms_id() = context_.key_context_data()->parms_id();
  rk->data().push_back(keys[0]->key);
  EvalKeyMaps::InsertEvalMultKey(keys[0]->keyTag, rk);
}

// Returns six standard deviations of the modelled noise, growing roughly with the square root of
// the number of owners; zero owners count as one. For ringDim 32768 and two owners the factor is 1
// + 2/3 * 32768 * 3 = 65537, so the result is 6 * 3.2 * 256.002, about 4915.
double CryptoContextImpl::FreshErrorBound(std::uint32_t numKeyOwners) const
{
  const double n = params_.ringDim;
  const double owners = std::max<std::uint32_t>(numKeyOwners, 1);
  const double variance = kErrorStdDev * kErrorStdDev * (1 + 2.0 / 3.0 * n * (1 + owners));
  return 6 * std::sqrt(variance);
}

double CryptoContextImpl::FloodingStdDev(std::uint32_t numKeyOwners, double scale, std::uint32_t level) const
{
  const double fresh = GetScalingFactorReal(level);
  // A ciphertext still at degree two has a scale far above the fresh one of its level, and its
  // noise is larger in proportion. The ratio raises the flooding accordingly and never lowers it
  // below the fresh case. With ratio 1 and the bound 4915, sigma is 3.464 * 32768 * 4915, about
  // 5.6e8.
  const double ratio = std::max(1.0, scale / fresh);
  return std::sqrt(12 * kDecryptionsPerCiphertext) * std::pow(2.0, kStatisticalSecurity / 2) *
         FreshErrorBound(numKeyOwners) * ratio;
}

// Computes one owner's share of c0 + c1 s for every ciphertext: c1 s_i plus flooding noise, with
// c0 added by the lead alone. All inputs are validated before the first share is made, and the
// shares come back in input order.
std::vector<Ciphertext> CryptoContextImpl::partialDecrypt(const std::vector<Ciphertext>& cts, const PrivateKey& sk,
                                                          std::uint32_t numKeyOwners, bool lead) const
{
  const char* op = lead ? "MultipartyDecryptLead" : "MultipartyDecryptMain";
  if (!sk)
    throw std::invalid_argument(std::string(op) + ": the secret key is nullptr");
  if (IsBGV())
    throw std::invalid_argument(std::string(op) + ": the crypto context is BGV, not CKKS");
  auto kd = context_.key_context_data();
  if (sk->key.parms_id() != kd->parms_id() ||
      sk->key.data().coeff_count() != kd->coeff_modulus_size() * kd->poly_modulus_degree())
    throw std::invalid_argument(std::string(op) + ": the secret key does not belong to this crypto context");
  for (const auto& c : cts) {
    checkCiphertext(c, op);
    // A share covers only the term linear in s. A third polynomial would need s^2, which is not a
    // sum of terms that each owner can compute alone.
    if (c->ct.size() != 2)
      throw std::invalid_argument(std::string(op) + ": the ciphertext has " + std::to_string(c->ct.size()) +
                                  " polynomials; relinearise it first");
  }
  Blake2xbPRNG prng(randomSeed());
  std::vector<Ciphertext> out;
  out.reserve(cts.size());
  for (const auto& in : cts) {
    CiphertextImpl rescaled;
    // A degree-two ciphertext is rescaled first, on a copy, while a level is left; at the last
    // level it is used as it is. The choice depends only on the ciphertext and the parameters, so
    // all owners arrive at the same level and fusion can add their shares.
    const bool rescale = in->noiseScaleDeg == 2 && GetLevel(*in) < params_.multiplicativeDepth;
    if (rescale) {
      rescaled = *in;
      rescaleDegreeTwo(rescaled);
    }
    const CiphertextImpl& c = rescale ? rescaled : *in;
    auto cd = context_.get_data_context_data(c.ct.parms_id());
    const std::size_t n = cd->poly_modulus_degree();
    const std::size_t L = cd->coeff_modulus_size();
    const auto& mods = cd->coeff_modulus();
    auto share = std::make_shared<CiphertextImpl>();
    share->ct = rlwe::Ciphertext(context_, c.ct.parms_id(), 1);
    share->ct.is_ntt_form() = true;
    share->ct.scale() = c.ct.scale();
    share->noiseScaleDeg = c.noiseScaleDeg;
    share->keyTag = c.keyTag;
    std::uint64_t* r = share->ct.data(0);
    const std::uint64_t* s = sk->key.data().data();
    // The secret is stored over the key level, and its row j is used with prime j of the
    // ciphertext. This relies on the ciphertext's primes being the first L of the key-level
    // primes.
    for (std::size_t j = 0; j < L; ++j) {
      detail::mulRow(c.ct.data(1) + j * n, s + j * n, n, mods[j], r + j * n);
      // Exactly one owner may add c0. With two leads the sum would contain c0 twice, and with none
      // the message would be missing.
      if (lead)
        detail::addRow(r + j * n, c.ct.data(0) + j * n, n, mods[j].value());
    }
    // Without this noise the share would be exactly c1 s_i, from which s_i could be solved since
    // c1 is public. It is drawn separately for each ciphertext.
    addFloodingNoise(prng, FloodingStdDev(numKeyOwners, c.ct.scale(), GetLevel(c)), *cd, r);
    out.push_back(std::move(share));
  }
  return out;
}

std::vector<Ciphertext> CryptoContextImpl::MultipartyDecryptLead(const std::vector<Ciphertext>& ciphertexts,
                                                                 const PrivateKey& secretKey,
                                                                 std::uint32_t numKeyOwners) const
{
  return partialDecrypt(ciphertexts, secretKey, numKeyOwners, true);
}

std::vector<Ciphertext> CryptoContextImpl::MultipartyDecryptMain(const std::vector<Ciphertext>& ciphertexts,
                                                                 const PrivateKey& secretKey,
                                                                 std::uint32_t numKeyOwners) const
{
  return partialDecrypt(ciphertexts, secretKey, numKeyOwners, false);
}

// Adds the shares to c0 + c1 (s_1 + s_2 + ...) plus the floodings, checks that the sum looks like
// a decryption and decodes it. The order of the shares does not matter. The output is assigned
// last, so a failure leaves the caller's plaintext unchanged.
void CryptoContextImpl::MultipartyDecryptFusion(const std::vector<Ciphertext>& shares, Plaintext* plaintext) const
{
  if (!plaintext)
    throw std::invalid_argument("MultipartyDecryptFusion: output plaintext is nullptr");
  if (shares.empty())
    throw std::invalid_argument("MultipartyDecryptFusion: no partial decryption");
  for (const auto& c : shares) {
    checkCiphertext(c, "MultipartyDecryptFusion");
    if (c->ct.size() != 1 || c->ct.parms_id() != shares[0]->ct.parms_id() || !c->ct.is_ntt_form())
      throw std::invalid_argument(
          "MultipartyDecryptFusion: the partial decryptions are not single polynomials at one level");
  }
  // Supplies level, scale and degree for the result. It is simply the first share and need not be
  // the one from MultipartyDecryptLead.
  const auto& lead = *shares[0];
  auto cd = context_.get_data_context_data(lead.ct.parms_id());
  const std::size_t n = cd->poly_modulus_degree();
  const std::size_t L = cd->coeff_modulus_size();
  rlwe::Plaintext plain;
  plain.resize(L * n);
  std::copy(lead.ct.data(0), lead.ct.data(0) + L * n, plain.data());
  for (std::size_t k = 1; k < shares.size(); ++k)
    for (std::size_t j = 0; j < L; ++j)
      detail::addRow(plain.data() + j * n, shares[k]->ct.data(0) + j * n, n, cd->coeff_modulus()[j].value());
  plain.parms_id() = lead.ct.parms_id();
  plain.scale() = lead.ct.scale();
  // A decryption is small against the modulus: by Parseval at most 16 (V scale / Q)^2 coefficients lie
  // beyond Q/4 when the slots hold values up to V, so at most a few whenever the values decrypt at all.
  // Shares that do not answer one ciphertext sum to a polynomial of coefficients spread over the whole
  // modulus, half of them beyond Q/4.
  const std::vector<double> coeffs = encoder_.decode_coefficients(plain);
  double logQ = 0;
  for (const auto& q : cd->coeff_modulus())
    logQ += std::log2(static_cast<double>(q.value()));
  const double quarter = std::exp2(logQ - 2);
  std::size_t large = 0;
  for (double c : coeffs)
    large += std::fabs(c) > quarter ? 1 : 0;
  // The limit sits between the two cases: for n = 4096 it is 1024, while unrelated shares give
  // about 2048 large coefficients and a valid sum only a few. A missing owner is caught the same
  // way, because the absent c1 s_i leaves the sum spread over the modulus.
  if (large > n / 4)
    throw std::invalid_argument("MultipartyDecryptFusion: the partial decryptions do not add up to a decryption (" +
                                std::to_string(large) + " of the " + std::to_string(n) +
                                " coefficients lie beyond a quarter of the modulus): they do not all answer "
                                "one ciphertext under this key");
  auto p = std::make_shared<PlaintextImpl>();
  // Decodes from the coefficients already computed for the check, which avoids a second inverse
  // transform. It reads the scale of plain, so it must come before plain is moved away.
  encoder_.decode_from_coefficients(coeffs, plain.scale(), p->values);
  p->level = GetLevel(lead);
  p->noiseScaleDeg = lead.noiseScaleDeg;
  p->encoded = std::move(plain);
  *plaintext = p;
}

// Writes one length byte, the tag bytes and then the key wrapped as a one-entry RelinKeys, whose
// serialisation is reused. The checks come first, so a rejected key leaves the stream untouched.
// LoadEvalKey reads the same layout.
void CryptoContextImpl::SaveEvalKey(std::ostream& out, const EvalKey& key) const
{
  requireKey(key.get(), "SaveEvalKey: the key");
  checkSwitchKey(context_, key->key, "SaveEvalKey");
  if (key->keyTag.size() > kMaxTagLength)
    throw std::invalid_argument("SaveEvalKey: the key tag is longer than " + std::to_string(kMaxTagLength));
  const auto len = static_cast<std::uint8_t>(key->keyTag.size());
  out.write(reinterpret_cast<const char*>(&len), 1);
  out.write(key->keyTag.data(), static_cast<std::streamsize>(len));
  RelinKeys rk;
  rk.parms_id() = context_.key_context_data()->parms_id();
  rk.data().push_back(key->key);
  rk.save(out);
}

// Reads a record written by SaveEvalKey. Its own checks report a malformed record as
// runtime_error, unlike the invalid_argument used elsewhere for bad arguments.
EvalKey CryptoContextImpl::LoadEvalKey(std::istream& in) const
{
  std::uint8_t len = 0;
  if (!in.read(reinterpret_cast<char*>(&len), 1))
    throw std::runtime_error("switching-key record is truncated at the key tag length");
  // The byte could announce up to 255 characters, so the limit enforced on saving is enforced
  // again here before the tag is read.
  if (len > kMaxTagLength)
    throw std::runtime_error("switching-key record: the key tag length " + std::to_string(len) + " is above " +
                             std::to_string(kMaxTagLength));
  std::string tag(len, '\0');
  if (len && !in.read(&tag[0], len))
    throw std::runtime_error("switching-key record is truncated at the key tag");
  RelinKeys rk;
  rk.load(context_, in);
  // The emptiness test matters because RelinKeys can hold an entry without digits, which is no key
  // at all.
  if (rk.data().size() != 1 || rk.data()[0].empty())
    throw std::runtime_error("switching-key record: expected exactly one switching key");
  try {
    // The loaded key must fit this context in digit count and level, since later row operations
    // index it without further checks. The exception type is translated because the fault lies in
    // the data and not in the caller's argument.
    checkSwitchKey(context_, rk.data()[0], "switching-key record");
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  auto key = std::make_shared<EvalKeyImpl>();
  key->key = std::move(rk.data()[0]);
  key->keyTag = std::move(tag);
  return key;
}

} // namespace kestrova::rlwe::fhe
