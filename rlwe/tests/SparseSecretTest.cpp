// The sparse ternary secret key: exact Hamming weight, reproducible from the seed, and usable.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Context.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/NTT.h"
#include "rlwe/RandomGenerator.h"
#include "rlwe/Sampler.h"

#include "CkksTestParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksContext;

namespace {

// Checks the sparse ternary secret at two levels: the sampler alone, whose output must have
// exactly h nonzero coefficients that agree under both primes, and key generation, whose keys must
// repeat for a seed and still decrypt. One helper makes a seed from a small integer; another takes
// a key back to coefficients in {-1, 0, 1}, so that weight and equality are checked on plain
// integers.
prng_seed_type seedOf(std::uint64_t v)
{
  prng_seed_type s{};
  s[0] = v;
  return s;
}

// The secret key's coefficients as integers in {-1, 0, 1}, read from the first prime.
std::vector<int> keyCoefficients(const Context& context, const SecretKey& key)
{
  auto kd = context.key_context_data();
  const std::size_t n = kd->poly_modulus_degree();
  // The key holds one row of n words per prime, in NTT form. The first row is copied because the
  // inverse transform works in place and the key is const.
  std::vector<std::uint64_t> row(key.data().data(), key.data().data() + n);
  inverse_ntt_negacyclic_harvey(row.data(), kd->small_ntt_tables()[0]);
  const std::uint64_t q = kd->coeff_modulus()[0].value();
  std::vector<int> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The words are residues modulo q, so -1 appears as q - 1. Another value records a failure and
    // leaves the entry at 0.
    if (row[i] == 0)
      out[i] = 0;
    else if (row[i] == 1)
      out[i] = 1;
    else if (row[i] == q - 1)
      out[i] = -1;
    else
      ADD_FAILURE() << "coefficient " << i << " is not ternary";
  }
  return out;
}

} // namespace

TEST(SparseSecretTest, SamplerHasExactWeightAndAgreesAcrossPrimes)
{
  std::vector<Modulus> mods = CoeffModulus::Create(1024, {40, 50});
  const std::size_t n = 1024;
  for (std::size_t h : {std::size_t{1}, std::size_t{64}, n}) {
    Blake2xbPRNG prng(seedOf(7 + h));
    // 99 is neither 0, 1 nor a prime minus 1, so a word the sampler leaves unwritten is caught in
    // either row.
    std::vector<std::uint64_t> rows(2 * n, 99);
    sampleSparseTernaryPoly(prng, mods, 2, n, h, rows.data());
    std::size_t weight = 0, negatives = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t a = rows[i], b = rows[n + i];
      if (a == 0) {
        EXPECT_EQ(b, 0u);
        continue;
      }
      ++weight;
      if (a == 1) {
        EXPECT_EQ(b, 1u);
      } else {
        ASSERT_EQ(a, mods[0].value() - 1);
        // -1 is a different word under each prime, but the same coefficient.
        EXPECT_EQ(b, mods[1].value() - 1);
        ++negatives;
      }
    }
    EXPECT_EQ(weight, h);
    if (h >= 64) {
      // Both signs occur (a fair coin; failure probability 2^-63 or less).
      EXPECT_GT(negatives, 0u);
      EXPECT_LT(negatives, h);
    }
  }
  Blake2xbPRNG prng(seedOf(1));
  std::vector<std::uint64_t> rows(n);
  // The weight must lie in 1 to n: n itself passed above, while 0 and n + 1 are refused.
  EXPECT_THROW(sampleSparseTernaryPoly(prng, mods, 1, n, 0, rows.data()), std::invalid_argument);
  EXPECT_THROW(sampleSparseTernaryPoly(prng, mods, 1, n, n + 1, rows.data()), std::invalid_argument);
}

TEST(SparseSecretTest, KeyIsReproducibleSparseAndDecrypts)
{
  Context context = ckksContext(2048, {50, 40, 50}, sec_level_type::none);
  KeyGenerator a(context, seedOf(42), 64);
  KeyGenerator b(context, seedOf(42), 64);
  KeyGenerator c(context, seedOf(43), 64);
  std::vector<int> ka = keyCoefficients(context, a.secret_key());
  EXPECT_EQ(ka, keyCoefficients(context, b.secret_key()));
  EXPECT_NE(ka, keyCoefficients(context, c.secret_key()));
  int weight = 0;
  for (int v : ka)
    weight += v != 0;
  EXPECT_EQ(weight, 64);
  // A dense key from the same seed is a different key.
  KeyGenerator dense(context, seedOf(42));
  EXPECT_NE(ka, keyCoefficients(context, dense.secret_key()));

  PublicKey pk;
  a.create_public_key(pk);
  CKKSEncoder encoder(context);
  Encryptor encryptor(context, pk);
  // The secret key must come from a, the generator that made the public key.
  Decryptor decryptor(context, a.secret_key());
  std::vector<double> in(encoder.slot_count());
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = std::sin(0.1 * static_cast<double>(i));
  Plaintext p;
  encoder.encode(in, context.first_parms_id(), std::pow(2.0, 30), p);
  Ciphertext ct;
  encryptor.encrypt(p, ct);
  Plaintext back;
  decryptor.decrypt(ct, back);
  std::vector<double> out;
  encoder.decode(back, out);
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_NEAR(out[i], in[i], 1e-5);
}
