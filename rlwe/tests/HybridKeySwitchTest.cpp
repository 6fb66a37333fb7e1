// Hybrid key switching: several special primes and digits of several data primes.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/HybridKeySwitch.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/NTT.h"

#include "CkksTestParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksParms;

namespace {

using i128 = __int128;

// x mod q in [0, q) for a signed 128-bit x.
std::uint64_t residue(i128 x, std::uint64_t q)
{
  // The remainder takes the sign of x, so it lies in (-q, q) and one addition of q is enough. For
  // x = -9 and q = 7 it is -2, which becomes 5.
  i128 r = x % static_cast<i128>(q);
  if (r < 0)
    r += q;
  return static_cast<std::uint64_t>(r);
}

double maxError(const std::vector<double>& a, const std::vector<double>& b)
{
  double e = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    e = std::max(e, std::fabs(a[i] - b[i]));
  return e;
}

} // namespace

// Builds integers x, hands the converter only their residues modulo the source primes, and expects
// x itself modulo each target prime. The residues fix x only up to multiples of D, the product of
// the sources, so the check is that the representative nearest zero is chosen.
TEST(HybridKeySwitchTest, CentredBaseConversionMatchesIntegerReference)
{
  // Sources whose product fits in a signed 128-bit integer, so the expected value is computed directly.
  std::mt19937_64 rng(11);
  // The vector rows and the portable ones.
  for (bool scalar : {false, true})
  // Up to 7 sources (the vector kernel's table of corrections) and more (corrections added apart).
  for (const std::vector<int>& bits : {std::vector<int>{60, 60}, {40, 40, 40}, {30}, {50, 36}, {17, 17, 17, 17, 17, 17, 17},
                                       {15, 15, 15, 15, 15, 15, 15, 15}, {14, 14, 14, 14, 14, 14, 14, 14, 14}}) {
    ntt_force_scalar(scalar);
    // An NTT prime for degree N is 1 modulo 2N. At degree 4096 the only 14-bit candidate is 8193 =
    // 3 * 2731, so the small sizes are drawn for degree 64, where candidates are 128 apart.
    std::vector<Modulus> from = CoeffModulus::Create(bits[0] < 20 ? 64 : 4096, bits);
    std::vector<Modulus> to = CoeffModulus::Create(4096, {59, 45, 31});
    // The widest list is nine primes of 14 bits, so D stays below 2^126 and sums such as xs[1] + D
    // still fit in the signed type.
    i128 D = 1;
    for (const Modulus& m : from)
      D *= static_cast<i128>(m.value());
    const std::size_t n = 64;
    std::vector<i128> xs(n);
    for (std::size_t k = 0; k < n; ++k) {
      // Two 63-bit draws laid side by side give a value in [0, 2^126): wide enough for the largest
      // D, and never reaching the sign bit.
      i128 r = (static_cast<i128>(rng() >> 1) << 63) ^ static_cast<i128>(rng() >> 1);
      xs[k] = r % D - D / 2; // in (-D/2, D/2]
      if (xs[k] <= -D / 2)
        xs[k] += D;
    }
    // The first four coefficients are fixed edge cases: both ends of the centred range, then zero
    // and -1. For -1 every source residue is q_i - 1, and a conversion to [0, D) would return D -
    // 1 in its place.
    xs[0] = D / 2;
    xs[1] = -D / 2 + 1;
    xs[2] = 0;
    xs[3] = -1;
    // Residues are stored one row of n words per prime, so coefficient k modulo prime i is at i *
    // n + k. The scratch space is one row longer than the input.
    std::vector<std::uint64_t> in(from.size() * n), out(to.size() * n), scratch((from.size() + 1) * n);
    for (std::size_t i = 0; i < from.size(); ++i) {
      for (std::size_t k = 0; k < n; ++k)
        in[i * n + k] = residue(xs[k], from[i].value());
    }
    detail::CentredBaseConverter(from, to).convert(in.data(), n, out.data(), scratch.data());
    for (std::size_t t = 0; t < to.size(); ++t) {
      const std::uint64_t q = to[t].value();
      // At +-D/2 both representatives are as small: the rounding of the correction may pick either.
      EXPECT_TRUE(out[t * n] == residue(xs[0], q) || out[t * n] == residue(xs[0] - D, q));
      EXPECT_TRUE(out[t * n + 1] == residue(xs[1], q) || out[t * n + 1] == residue(xs[1] + D, q));
      for (std::size_t k = 2; k < n; ++k)
        ASSERT_EQ(out[t * n + k], residue(xs[k], q)) << "source bits " << bits[0] << " coefficient " << k;
    }
  }
  // The setting outlives the call and the loop ends with the scalar rows forced, so without this
  // the tests that follow would stay on them.
  ntt_force_scalar(false);
}

TEST(HybridKeySwitchTest, ContextSplitsDigitsAndSpecialPrimes)
{
  // 5 data primes and 2 special primes.
  EncryptionParameters parms = ckksParms(2048, {50, 40, 40, 40, 40, 60, 60});
  struct Case
  {
    std::size_t digits;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  // A digit takes the data primes divided by the digit count, rounded up, and the last one takes
  // the rest. Asking for 4 digits of 5 primes gives two primes per digit, hence three ranges and
  // not four.
  for (const Case& c : {Case{1, {{0, 5}}}, Case{2, {{0, 3}, {3, 5}}}, Case{4, {{0, 2}, {2, 4}, {4, 5}}},
                        Case{5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}}}) {
    Context ctx(parms, sec_level_type::none, 2, c.digits);
    EXPECT_TRUE(ctx.is_hybrid());
    EXPECT_EQ(ctx.special_prime_count(), 2u);
    EXPECT_EQ(ctx.digit_ranges(), c.ranges) << c.digits;
    EXPECT_EQ(ctx.first_context_data()->coeff_modulus_size(), 5u);
    EXPECT_EQ(ctx.key_context_data()->coeff_modulus_size(), 7u);
    EXPECT_EQ(ctx.first_context_data()->chain_index(), 4u);
    // P mod q_i computed independently.
    const auto& mods = parms.coeff_modulus();
    for (std::size_t i = 0; i < 5; ++i) {
      // The product of two 60-bit primes needs up to 120 bits, so it is exact in u128 before the
      // reduction.
      u128 p = static_cast<u128>(mods[5].value()) * mods[6].value();
      EXPECT_EQ(ctx.special_product_mod()[i], static_cast<std::uint64_t>(p % mods[i].value()));
    }
  }
  // The classic context keeps back a single prime for key switching, so the same seven primes
  // leave six for data instead of five.
  Context classic(parms, true, sec_level_type::none);
  EXPECT_FALSE(classic.is_hybrid());
  EXPECT_EQ(classic.first_context_data()->coeff_modulus_size(), 6u);
  // Matches the full message text, so rewording an exception in the library breaks these checks.
  // An exception of another type is not caught here and fails the test.
  auto expectMessage = [](auto f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  // Both counts are tried just outside their range: no special prime, all seven special with none
  // left for data, no digit, and six digits for five data primes.
  expectMessage([&] { Context(parms, sec_level_type::none, 0, 1); }, "special prime count is invalid");
  expectMessage([&] { Context(parms, sec_level_type::none, 7, 1); }, "special prime count is invalid");
  expectMessage([&] { Context(parms, sec_level_type::none, 2, 0); }, "digit count is invalid");
  expectMessage([&] { Context(parms, sec_level_type::none, 2, 6); }, "digit count is invalid");
}

TEST(HybridKeySwitchTest, RelinearisationAndRotationAtEveryLevelAndDigitCount)
{
  const std::size_t n = 4096;
  EncryptionParameters parms = ckksParms(n, {50, 40, 40, 40, 40, 60, 60});
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> dist(-1, 1);
  const std::size_t slots = n / 2;
  std::vector<double> x(slots), y(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    x[i] = dist(rng);
    y[i] = dist(rng);
  }
  // Digits of 210, 130, 90 and 50 bits: P (60-bit primes) must be at least as large as the largest
  // digit, or the switching noise grows by their ratio.
  struct Case
  {
    std::size_t digits, special;
  };
  // The special primes total 240, 180, 120, 60 and 120 bits in these cases, each more than the
  // largest digit. A new case must keep that relation for the error bounds below to hold.
  for (const Case& c : {Case{1, 4}, Case{2, 3}, Case{3, 2}, Case{5, 1}, Case{5, 2}}) {
    const std::size_t digits = c.digits, special = c.special;
    {
      std::vector<int> bits = {50, 40, 40, 40, 40};
      for (std::size_t k = 0; k < special; ++k)
        bits.push_back(60);
      Context ctx(ckksParms(n, bits), sec_level_type::none, special, digits);
      KeyGenerator keygen(ctx);
      PublicKey pk;
      RelinKeys rk;
      GaloisKeys gk;
      keygen.create_public_key(pk);
      keygen.create_relin_keys(rk);
      // Step 0 stands for the conjugation key, which complex_conjugate needs below.
      keygen.create_galois_keys_from_steps({1, -3, 0}, gk);
      // The relinearisation key has one part per digit actually formed, which can be fewer than
      // the count asked for.
      ASSERT_EQ(rk.key(2).size(), ctx.digit_ranges().size());
      CKKSEncoder encoder(ctx);
      Encryptor encryptor(ctx, pk);
      Decryptor decryptor(ctx, keygen.secret_key());
      Evaluator evaluator(ctx);
      const double scale = std::pow(2.0, 40);
      Plaintext px, py;
      encoder.encode(x, ctx.first_parms_id(), scale, px);
      encoder.encode(y, ctx.first_parms_id(), scale, py);
      Ciphertext cx, cy;
      encryptor.encrypt(px, cx);
      encryptor.encrypt(py, cy);
      std::vector<double> expected = x;
      // At every level: product with relinearisation, then a rescale; rotations at that level.
      for (int level = 0; level < 4; ++level) {
        Ciphertext prod;
        evaluator.multiply(cx, cy, prod);
        evaluator.relinearize_inplace(prod, rk);
        ASSERT_EQ(prod.size(), 2u);
        Ciphertext rot, conj;
        evaluator.rotate_vector(cx, -3, gk, rot);
        evaluator.complex_conjugate(cx, gk, conj);
        Plaintext out;
        std::vector<double> got;
        decryptor.decrypt(prod, out);
        encoder.decode(out, got);
        std::vector<double> want(slots);
        for (std::size_t i = 0; i < slots; ++i)
          want[i] = expected[i] * y[i];
        EXPECT_LT(maxError(got, want), 1e-5) << "digits " << digits << " special " << special << " level " << level;
        decryptor.decrypt(rot, out);
        encoder.decode(out, got);
        // A step of -3 moves values towards higher indices: slot 0 receives the value from slots -
        // 3, and slot 3 the one from slot 0.
        for (std::size_t i = 0; i < slots; ++i)
          want[i] = expected[(i + slots - 3) % slots];
        EXPECT_LT(maxError(got, want), 1e-5) << "rotation, digits " << digits << " level " << level;
        decryptor.decrypt(conj, out);
        encoder.decode(out, got);
        // The encoded values are real, so conjugation must return them unchanged, and any
        // difference is noise or a wrong key switch.
        EXPECT_LT(maxError(got, expected), 1e-5) << "conjugation, digits " << digits << " level " << level;
        // Next level: x <- x * y rescaled; y follows it down.
        evaluator.rescale_to_next_inplace(prod);
        cx = prod;
        // Switching drops the same prime that the rescale removed from the product but leaves the
        // scale of y alone. Without it the next multiply would get operands at different levels.
        evaluator.mod_switch_to_next_inplace(cy);
        for (std::size_t i = 0; i < slots; ++i)
          expected[i] *= y[i];
      }
    }
  }
}

TEST(HybridKeySwitchTest, KeysSaveAndLoadWithTheirDigitCount)
{
  EncryptionParameters parms = ckksParms(2048, {50, 40, 40, 40, 60, 60});
  Context ctx(parms, sec_level_type::none, 2, 2);
  KeyGenerator keygen(ctx);
  RelinKeys rk;
  keygen.create_relin_keys(rk);
  GaloisKeys gk;
  keygen.create_galois_keys_from_steps({1}, gk);
  std::stringstream s1, s2;
  rk.save(s1);
  gk.save(s2);
  RelinKeys rk2;
  rk2.load(ctx, s1);
  EXPECT_EQ(rk2.key(2).size(), 2u);
  GaloisKeys gk2;
  gk2.load(ctx, s2);
  EXPECT_EQ(gk2.galois_elements(), gk.galois_elements());
  // Keys of a context with another digit count are refused, the target left as it was.
  Context other(parms, sec_level_type::none, 2, 4);
  // The first stream has already been read by the load above, so the key is saved again.
  std::stringstream s3;
  rk.save(s3);
  RelinKeys rk3;
  // The saved key has two parts, one per digit of two primes, while this context splits its four
  // data primes into four digits.
  EXPECT_THROW(rk3.load(other, s3), std::logic_error);
  EXPECT_EQ(rk3.size(), 0u);
}

// Relinearisation draws no randomness, so the same product and key must give identical words
// whichever kernels run. The product is computed once, before the switch, so that only the key
// switch can differ.
TEST(HybridKeySwitchTest, VectorKernelsGiveTheScalarResults)
{
  // Data primes below and above 2^50 (the IFMA and the 64-bit accumulation rows) and three special primes.
  EncryptionParameters parms = ckksParms(2048, {55, 40, 45, 52, 40, 60, 60, 60});
  Context ctx(parms, sec_level_type::none, 3, 2);
  KeyGenerator keygen(ctx);
  RelinKeys rk;
  keygen.create_relin_keys(rk);
  PublicKey pk;
  keygen.create_public_key(pk);
  CKKSEncoder encoder(ctx);
  Encryptor encryptor(ctx, pk);
  Evaluator evaluator(ctx);
  Plaintext p;
  encoder.encode(std::vector<double>(1024, 0.25), ctx.first_parms_id(), std::pow(2.0, 30), p);
  Ciphertext c;
  encryptor.encrypt(p, c);
  Ciphertext product;
  evaluator.multiply(c, c, product);
  Ciphertext vectorResult, scalarResult;
  evaluator.relinearize(product, rk, vectorResult);
  ntt_force_scalar(true);
  evaluator.relinearize(product, rk, scalarResult);
  ntt_force_scalar(false);
  // Equal sizes must be established first, because the comparison below reads as many words from
  // the second buffer as the first one holds.
  ASSERT_EQ(vectorResult.data_size(), scalarResult.data_size());
  EXPECT_TRUE(std::equal(vectorResult.data(), vectorResult.data() + vectorResult.data_size(), scalarResult.data()));
}
