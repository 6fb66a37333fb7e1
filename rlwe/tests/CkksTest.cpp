// Encoding, encryption and homomorphic evaluation end to end.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/Threads.h"

#include "CkksTestParams.h"
#include "KeyedCkksSuite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <complex>
#include <cstdint>
#include <random>
#include <thread>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksContext;
using kestrova::rlwe::testsupport::KeyedCkksSuite;
using cplx = std::complex<double>;

namespace {

std::vector<cplx> randomValues(std::size_t count, std::uint64_t seed, double range = 1.0)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> d(-range, range);
  std::vector<cplx> v(count);
  for (auto& x : v)
    x = cplx(d(rng), d(rng));
  return v;
}

double maxError(const std::vector<cplx>& a, const std::vector<cplx>& b)
{
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

template <class F>
void expectMessage(F fn, const std::string& text)
{
  try {
    fn();
    ADD_FAILURE() << "no exception, expected " << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), text);
  }
}

/// The operations whose kernels differ by level: multiply (also of a size-3 ciphertext, the multiply-add
/// rows), relinearize, rescale, rotate, multiply_plain.
std::vector<Ciphertext> kernelOps(const Evaluator& ev, const Ciphertext& cx, const Ciphertext& cy, const Plaintext& py,
                                  const RelinKeys& rk, const GaloisKeys& gk)
{
  std::vector<Ciphertext> out(8);
  ev.multiply(cx, cy, out[0]);
  ev.relinearize(out[0], rk, out[1]);
  ev.rescale_to_next(out[1], out[2]);
  ev.rotate_vector(cx, 3, gk, out[3]);
  ev.multiply_plain(cx, py, out[4]);
  ev.multiply(out[0], cy, out[5]);
  // Products written over a destination of another size and level, and over one of the factors.
  out[6] = out[5];
  ev.multiply(out[2], out[2], out[6]);
  ev.multiply(cx, cy, out[6]);
  out[7] = cx;
  ev.multiply(out[7], cy, out[7]);
  return out;
}

/// N = 8192 with primes 60, 40, 40, 60: data levels 2, 1, 0; scale 2^40.
class CkksTest : public KeyedCkksSuite<CkksTest>
{
public:
  static Context suiteContext() { return ckksContext(8192, {60, 40, 40, 60}); }

protected:
  const double scale = std::pow(2.0, 40);

  Ciphertext encrypt(const std::vector<cplx>& v, const parms_id_type& id, double s)
  {
    Plaintext p;
    encoder.encode(v, id, s, p);
    Ciphertext c;
    encryptor.encrypt(p, c);
    return c;
  }
  std::vector<cplx> decrypt(const Ciphertext& c)
  {
    Plaintext p;
    decryptor.decrypt(c, p);
    std::vector<cplx> v;
    encoder.decode(p, v);
    return v;
  }
  std::vector<parms_id_type> dataLevels()
  {
    std::vector<parms_id_type> ids;
    for (auto cd = ctx->first_context_data().get(); cd; cd = cd->next_context_data())
      ids.push_back(cd->parms_id());
    return ids;
  }
};

} // namespace

TEST_F(CkksTest, EncodeDecodeAndEncryptDecryptAtEveryLevel)
{
  const auto v = randomValues(encoder.slot_count(), 1);
  const double bound = std::pow(2.0, -25);
  for (const auto& id : dataLevels()) {
    Plaintext p;
    encoder.encode(v, id, scale, p);
    EXPECT_EQ(p.parms_id(), id);
    EXPECT_EQ(p.scale(), scale);
    std::vector<cplx> out;
    encoder.decode(p, out);
    ASSERT_EQ(out.size(), 4096u);
    EXPECT_LT(maxError(out, v), bound);
    Ciphertext c;
    encryptor.encrypt(p, c);
    EXPECT_EQ(c.parms_id(), id);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_TRUE(c.is_ntt_form());
    EXPECT_LT(maxError(decrypt(c), v), bound);
  }
}

TEST_F(CkksTest, EncoderShortVectorsScalarsAndSlotOrder)
{
  auto id = ctx->first_parms_id();
  Plaintext p;
  encoder.encode(std::vector<double>{1.5, -2.25, 3.0}, id, scale, p);
  std::vector<double> out;
  encoder.decode(p, out);
  ASSERT_EQ(out.size(), 4096u);
  EXPECT_NEAR(out[0], 1.5, 1e-7);
  EXPECT_NEAR(out[1], -2.25, 1e-7);
  EXPECT_NEAR(out[2], 3.0, 1e-7);
  for (std::size_t i = 3; i < out.size(); ++i)
    ASSERT_NEAR(out[i], 0.0, 1e-7);

  encoder.encode(cplx(0.5, -1.25), id, scale, p);
  std::vector<cplx> c;
  encoder.decode(p, c);
  for (auto x : c)
    ASSERT_LT(std::abs(x - cplx(0.5, -1.25)), 1e-7);

  Plaintext a, b;
  encoder.encode(std::int64_t(3), id, a);
  EXPECT_EQ(a.scale(), 1.0);
  encoder.decode(a, c);
  EXPECT_LT(std::abs(c[7] - cplx(3, 0)), 1e-9);
  encoder.encode(std::int64_t(-5), id, a);
  encoder.decode(a, c);
  EXPECT_LT(std::abs(c[100] - cplx(-5, 0)), 1e-9);

  // Slot j is the value at zeta^(5^j mod 2N): check on a small ring against direct evaluation.
  Context small = ckksContext(16, {30}, sec_level_type::none);
  CKKSEncoder enc(small);
  auto vals = randomValues(8, 9);
  Plaintext sp;
  enc.encode(vals, small.first_parms_id(), std::pow(2.0, 20), sp);
  auto coeffs = enc.decode_coefficients(sp);
  std::uint64_t g = 1;
  for (std::size_t j = 0; j < 8; ++j) {
    cplx zeta = std::polar(1.0, M_PI * static_cast<double>(g) / 16.0);
    cplx s = 0, x = 1;
    for (std::size_t k = 0; k < 16; ++k) {
      s += coeffs[k] * x;
      x *= zeta;
    }
    EXPECT_LT(std::abs(s / std::pow(2.0, 20) - vals[j]), 1e-4) << j;
    g = (g * 5) % 32;
  }
}

TEST_F(CkksTest, EncoderErrors)
{
  auto id = ctx->first_parms_id();
  Plaintext p;
  expectMessage([&] { encoder.encode(std::vector<double>(4097, 1.0), id, scale, p); }, "values_size is too large");
  // Level with q0 alone has 60 bits: a 2^59 scale has 60 bits and reaches it.
  expectMessage([&] { encoder.encode(std::vector<double>{1.0}, ctx->last_parms_id(), std::pow(2.0, 59), p); },
                "scale out of bounds");
  EXPECT_NO_THROW(encoder.encode(std::vector<double>{1.0}, ctx->last_parms_id(), std::pow(2.0, 58), p));
  expectMessage([&] { encoder.encode(std::vector<double>{1.0}, id, 0.0, p); }, "scale out of bounds");
  expectMessage([&] { encoder.encode(std::vector<double>{1e40}, id, scale, p); }, "encoded values are too large");
  expectMessage([&] { encoder.encode(std::vector<double>{1.0}, parms_id_zero, scale, p); },
                "parms_id is not valid for encryption parameters");
  Plaintext empty;
  std::vector<double> out;
  EXPECT_THROW(encoder.decode(empty, out), std::invalid_argument);
}

TEST_F(CkksTest, WideCoefficientsUseMultiWordCrt)
{
  // Values times scale beyond 2^64 and 2^128 must encode and decode exactly enough.
  auto id = ctx->first_parms_id(); // 140 bits
  auto v = randomValues(4096, 4, 1.0);
  for (double s : {std::pow(2.0, 70), std::pow(2.0, 100)}) {
    for (auto& x : v)
      x *= 1.0;
    Plaintext p;
    encoder.encode(v, id, s, p);
    std::vector<cplx> out;
    encoder.decode(p, out);
    EXPECT_LT(maxError(out, v), 1e-9) << "scale 2^" << std::log2(s);
  }
  // A coefficient above 2^128: value 2^100 at scale 2^30.
  std::vector<cplx> big(4096, cplx(std::pow(2.0, 100), 0));
  big[1] = cplx(-std::pow(2.0, 99), 0);
  Plaintext p;
  encoder.encode(big, id, std::pow(2.0, 30), p);
  std::vector<cplx> out;
  encoder.decode(p, out);
  EXPECT_LT(std::abs(out[0] - big[0]) / std::pow(2.0, 100), 1e-9);
  EXPECT_LT(std::abs(out[1] - big[1]) / std::pow(2.0, 99), 1e-9);
  auto coeffs = encoder.decode_coefficients(p);
  double maxc = 0;
  for (double c : coeffs)
    maxc = std::max(maxc, std::fabs(c));
  EXPECT_GT(maxc, std::pow(2.0, 128));
}

TEST_F(CkksTest, ArithmeticMatchesClearValues)
{
  auto id = ctx->first_parms_id();
  auto x = randomValues(4096, 21), y = randomValues(4096, 22);
  Ciphertext cx = encrypt(x, id, scale), cy = encrypt(y, id, scale);
  // f applied slot by slot to the clear values.
  auto clear = [&](auto f) {
    std::vector<cplx> e(x.size());
    for (std::size_t i = 0; i < e.size(); ++i)
      e[i] = f(x[i], y[i]);
    return e;
  };
  const std::vector<cplx> sum = clear([](cplx a, cplx b) { return a + b; });
  const std::vector<cplx> diff = clear([](cplx a, cplx b) { return a - b; });
  const std::vector<cplx> product = clear([](cplx a, cplx b) { return a * b; });
  Ciphertext r;

  evaluator.add(cx, cy, r);
  EXPECT_LT(maxError(decrypt(r), sum), 1e-6);
  evaluator.sub(cx, cy, r);
  EXPECT_LT(maxError(decrypt(r), diff), 1e-6);
  evaluator.negate(cx, r);
  EXPECT_LT(maxError(decrypt(r), clear([](cplx a, cplx) { return -a; })), 1e-6);

  Plaintext py;
  encoder.encode(y, id, scale, py);
  evaluator.add_plain(cx, py, r);
  EXPECT_LT(maxError(decrypt(r), sum), 1e-6);
  evaluator.sub_plain(cx, py, r);
  EXPECT_LT(maxError(decrypt(r), diff), 1e-6);

  // multiply, relinearize, rescale
  evaluator.multiply(cx, cy, r);
  EXPECT_EQ(r.size(), 3u);
  EXPECT_LT(maxError(decrypt(r), product), 1e-5); // size-3 decryption
  evaluator.relinearize_inplace(r, rk);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_LT(maxError(decrypt(r), product), 1e-5);
  evaluator.rescale_to_next_inplace(r);
  EXPECT_EQ(r.parms_id(), ctx->first_context_data()->next_context_data()->parms_id());
  EXPECT_DOUBLE_EQ(r.scale(), scale * scale / static_cast<double>(ctx->first_context_data()->coeff_modulus()[2].value()));
  EXPECT_LT(maxError(decrypt(r), product), 1e-5);

  evaluator.multiply_plain(cx, py, r);
  evaluator.rescale_to_next_inplace(r);
  EXPECT_LT(maxError(decrypt(r), product), 1e-5);

  // square with the same object as both operands; add of an object to itself
  Ciphertext s = cx;
  evaluator.multiply_inplace(s, s);
  evaluator.relinearize_inplace(s, rk);
  evaluator.rescale_to_next_inplace(s);
  EXPECT_LT(maxError(decrypt(s), clear([](cplx a, cplx) { return a * a; })), 1e-5);
  Ciphertext d = cx;
  evaluator.add_inplace(d, d);
  EXPECT_LT(maxError(decrypt(d), clear([](cplx a, cplx) { return 2.0 * a; })), 1e-6);

  // Two rescaled products at the same level add up.
  Ciphertext t;
  evaluator.square(cy, t);
  evaluator.relinearize_inplace(t, rk);
  evaluator.rescale_to_next_inplace(t);
  evaluator.add_inplace(s, t);
  EXPECT_LT(maxError(decrypt(s), clear([](cplx a, cplx b) { return a * a + b * b; })), 1e-5);
}

TEST_F(CkksTest, TransparentResultsAreReturned)
{
  auto id = ctx->first_parms_id();
  auto x = randomValues(4096, 31);
  Ciphertext cx = encrypt(x, id, scale);
  Ciphertext r = cx;
  evaluator.sub_inplace(r, r);
  EXPECT_TRUE(r.is_transparent());
  Plaintext zero;
  encoder.encode(std::int64_t(0), id, zero);
  evaluator.multiply_plain(cx, zero, r);
  EXPECT_TRUE(r.is_transparent());
  EXPECT_FALSE(cx.is_transparent());
  Ciphertext empty;
  EXPECT_TRUE(empty.is_transparent());
}

TEST_F(CkksTest, EvaluatorErrors)
{
  auto id = ctx->first_parms_id();
  auto x = randomValues(16, 41);
  Ciphertext a = encrypt(x, id, scale), b = encrypt(x, id, scale);
  Ciphertext low;
  evaluator.mod_switch_to_next(a, low);
  expectMessage([&] { evaluator.add_inplace(a, low); }, "encrypted1 and encrypted2 parameter mismatch");
  expectMessage([&] { evaluator.multiply_inplace(a, low); }, "encrypted1 and encrypted2 parameter mismatch");
  Ciphertext other = b;
  other.scale() = scale * (1 + 1e-10);
  expectMessage([&] { evaluator.add_inplace(a, other); }, "scale mismatch");
  other.scale() = scale * (1 + 1e-17); // within rounding: accepted
  EXPECT_NO_THROW(evaluator.add(a, other, low));
  Plaintext p;
  encoder.encode(x, ctx->last_parms_id(), scale, p);
  expectMessage([&] { evaluator.add_plain_inplace(a, p); }, "encrypted and plain parameter mismatch");
  encoder.encode(x, id, scale * 2, p);
  expectMessage([&] { evaluator.add_plain_inplace(a, p); }, "scale mismatch");

  // multiply at q0 alone: 2^80 has 81 bits >= 60
  Ciphertext z = encrypt(x, ctx->last_parms_id(), scale);
  expectMessage([&] { evaluator.multiply_inplace(z, z); }, "scale out of bounds");
  expectMessage([&] { evaluator.rescale_to_next_inplace(z); }, "end of modulus switching chain reached");
  expectMessage([&] { evaluator.mod_switch_to_next_inplace(z); }, "end of modulus switching chain reached");
  expectMessage([&] { evaluator.mod_switch_to_inplace(z, id); }, "cannot switch to higher level modulus");
  Plaintext pl;
  encoder.encode(x, ctx->last_parms_id(), scale, pl);
  expectMessage([&] { evaluator.mod_switch_to_inplace(pl, id); }, "cannot switch to higher level modulus");

  Ciphertext c3;
  evaluator.multiply(a, b, c3);
  Ciphertext c4;
  evaluator.multiply(c3, b, c4);
  EXPECT_EQ(c4.size(), 4u);
  expectMessage([&] { evaluator.relinearize_inplace(c4, rk); }, "not enough relinearization keys");
  expectMessage([&] { evaluator.rotate_vector_inplace(a, 4096, gk); }, "step count too large");
  expectMessage([&] { evaluator.rotate_vector_inplace(a, -4096, gk); }, "step count too large");
  GaloisKeys few;
  keygen->create_galois_keys_from_steps({3}, few);
  expectMessage([&] { evaluator.rotate_vector_inplace(a, 4, few); }, "Galois key not present");
  expectMessage([&] { evaluator.complex_conjugate_inplace(a, few); }, "Galois key not present");
  expectMessage([&] { evaluator.apply_galois_inplace(a, 4, gk); }, "Galois element is not valid");
  Ciphertext empty;
  EXPECT_THROW(evaluator.add_inplace(empty, a), std::invalid_argument);
}

TEST_F(CkksTest, RotationsAndConjugation)
{
  auto id = ctx->first_parms_id();
  auto x = randomValues(4096, 51);
  Ciphertext cx = encrypt(x, id, scale);
  const int slots = 4096;
  for (int step : {1, -1, 2, 3, 5, 7, 100, -100, 1023, 2047, 2048, -2048, 4095, -4095, 3000, -3001}) {
    Ciphertext r;
    evaluator.rotate_vector(cx, step, gk, r);
    std::vector<cplx> e(slots);
    for (int i = 0; i < slots; ++i)
      e[i] = x[static_cast<std::size_t>(((i + step) % slots + slots) % slots)];
    EXPECT_LT(maxError(decrypt(r), e), 1e-5) << "step " << step;
  }
  Ciphertext r;
  evaluator.complex_conjugate(cx, gk, r);
  std::vector<cplx> e(slots);
  for (int i = 0; i < slots; ++i)
    e[i] = std::conj(x[static_cast<std::size_t>(i)]);
  EXPECT_LT(maxError(decrypt(r), e), 1e-5);
  evaluator.complex_conjugate_inplace(r, gk);
  EXPECT_LT(maxError(decrypt(r), x), 1e-5);

  // A rotation at a lower level, and a key made for one custom step.
  Ciphertext low;
  evaluator.mod_switch_to(cx, ctx->last_parms_id(), low);
  GaloisKeys custom;
  keygen->create_galois_keys_from_steps({3, -7}, custom);
  EXPECT_TRUE(custom.has_key(GaloisTool::get_elt_from_step(3, 8192)));
  evaluator.rotate_vector(low, -7, custom, r);
  for (int i = 0; i < slots; ++i)
    e[i] = x[static_cast<std::size_t>((i - 7 + slots) % slots)];
  EXPECT_LT(maxError(decrypt(r), e), 1e-5);
}

TEST_F(CkksTest, ModSwitchAndModRaise)
{
  auto id = ctx->first_parms_id();
  auto x = randomValues(4096, 61, 0.25);
  Ciphertext cx = encrypt(x, id, scale);
  Ciphertext low;
  evaluator.mod_switch_to(cx, ctx->last_parms_id(), low);
  EXPECT_EQ(low.scale(), scale);
  EXPECT_LT(maxError(decrypt(low), x), 1e-6);
  Plaintext p;
  encoder.encode(x, id, scale, p);
  evaluator.mod_switch_to_next_inplace(p);
  std::vector<cplx> out;
  encoder.decode(p, out);
  EXPECT_LT(maxError(out, x), 1e-6);

  // Raise from q0 to the top data level: the plaintext becomes m + q0 * I; reduced modulo q0 it is m again.
  Ciphertext raised = low;
  evaluator.mod_raise_inplace(raised, id);
  EXPECT_EQ(raised.parms_id(), id);
  EXPECT_EQ(raised.scale(), scale);
  Plaintext dec;
  decryptor.decrypt(raised, dec);
  Plaintext lowDec;
  decryptor.decrypt(low, lowDec);
  CKKSEncoder& enc = encoder;
  auto big = enc.decode_coefficients(dec);
  auto small = enc.decode_coefficients(lowDec);
  const double q0 = static_cast<double>(ctx->last_context_data()->coeff_modulus()[0].value());
  std::size_t withMultiple = 0;
  for (std::size_t i = 0; i < big.size(); ++i) {
    double k = std::round((big[i] - small[i]) / q0);
    ASSERT_LT(std::fabs(big[i] - small[i] - k * q0), 1e-3 * q0);
    if (k != 0)
      ++withMultiple;
  }
  EXPECT_GT(withMultiple, 0u);
  // The centred lift adds multiples of q0 without an offset: I of each coefficient is a sum of the secret's
  // about 2N/3 nonzero coefficients times values in (-1/2, 1/2], so its root mean square over the ring is
  // sqrt(N/18). (The lift from [0, q0) has the same spread around an offset that depends on the secret, so
  // its largest |I| can come out below the centred one's: over 1,000 keys its root mean square ranged from
  // 1.1 to 4.9 times sqrt(N/18), the centred one's from 0.963 to 1.032, with a spread of 1%.)
  Ciphertext centred = low;
  evaluator.mod_raise_inplace(centred, id, true);
  decryptor.decrypt(centred, dec);
  auto cbig = enc.decode_coefficients(dec);
  double squares = 0;
  for (std::size_t i = 0; i < big.size(); ++i) {
    double kc = std::round((cbig[i] - small[i]) / q0);
    ASSERT_LT(std::fabs(cbig[i] - small[i] - kc * q0), 1e-3 * q0);
    squares += kc * kc;
  }
  const double expectedRms = std::sqrt(static_cast<double>(big.size()) / 18);
  EXPECT_NEAR(std::sqrt(squares / static_cast<double>(big.size())), expectedRms, 0.06 * expectedRms);
  // The raised ciphertext can be computed on.
  Ciphertext sq;
  evaluator.square(raised, sq);
  evaluator.relinearize_inplace(sq, rk);
  evaluator.rescale_to_next_inplace(sq);
  EXPECT_EQ(sq.size(), 2u);
  EXPECT_THROW(evaluator.mod_raise_inplace(cx, id), std::invalid_argument);
}

TEST_F(CkksTest, EncryptZeroAndRescaleTo)
{
  Ciphertext z;
  encryptor.encrypt_zero(ctx->first_parms_id(), z);
  EXPECT_EQ(z.parms_id(), ctx->first_parms_id());
  EXPECT_FALSE(z.is_transparent());
  z.scale() = scale;
  EXPECT_LT(maxError(decrypt(z), std::vector<cplx>(4096)), 1e-6);
  auto x = randomValues(4096, 91);
  Ciphertext c = encrypt(x, ctx->first_parms_id(), scale), sq;
  evaluator.square(c, sq);
  evaluator.relinearize_inplace(sq, rk);
  // Two rescales at once down to q0: the scale is divided by both dropped primes.
  Ciphertext low;
  evaluator.multiply_plain(sq, [&] {
    Plaintext one;
    encoder.encode(1.0, sq.parms_id(), scale, one);
    return one;
  }(), low);
  evaluator.rescale_to_inplace(low, ctx->last_parms_id());
  EXPECT_EQ(low.parms_id(), ctx->last_parms_id());
  std::vector<cplx> e(4096);
  for (std::size_t i = 0; i < 4096; ++i)
    e[i] = x[i] * x[i];
  EXPECT_LT(maxError(decrypt(low), e), 1e-4);
  EXPECT_THROW(evaluator.rescale_to_inplace(low, ctx->first_parms_id()), std::invalid_argument);
}

TEST_F(CkksTest, RescaleIntoAnotherCiphertextMatchesTheInPlaceRescale)
{
  // The rescale writing straight into another ciphertext and the rescale in place: word for word the portable
  // kernels' in-place rescale, the source left as it was, whatever the destination held before (nothing, a
  // product of three polynomials, a smaller ciphertext at the lowest level), for two and three polynomials.
  auto x = randomValues(4096, 92), y = randomValues(4096, 93);
  Ciphertext cx = encrypt(x, ctx->first_parms_id(), scale), cy = encrypt(y, ctx->first_parms_id(), scale);
  Ciphertext product, relinearized;
  evaluator.multiply(cx, cy, product);
  evaluator.relinearize(product, rk, relinearized);
  for (const Ciphertext* src : {&relinearized, &product}) {
    Ciphertext want = *src;
    set_kernel_level(0);
    evaluator.rescale_to_next_inplace(want);
    set_kernel_level(3);
    Ciphertext inPlace = *src;
    evaluator.rescale_to_next_inplace(inPlace);
    EXPECT_EQ(inPlace.parms_id(), want.parms_id());
    EXPECT_TRUE(std::equal(inPlace.data(), inPlace.data() + inPlace.size() * inPlace.poly_words(), want.data()));
    const Ciphertext before = *src;
    std::vector<Ciphertext> destinations(3);
    destinations[1] = product;
    destinations[2] = cx;
    evaluator.mod_switch_to_inplace(destinations[2], ctx->last_parms_id()); // a smaller one, at the lowest level
    for (Ciphertext& d : destinations) {
      evaluator.rescale_to_next(*src, d);
      EXPECT_EQ(d.parms_id(), want.parms_id());
      EXPECT_EQ(d.size(), want.size());
      EXPECT_EQ(d.scale(), want.scale());
      EXPECT_TRUE(d.is_ntt_form());
      EXPECT_TRUE(std::equal(d.data(), d.data() + d.size() * d.poly_words(), want.data()));
      EXPECT_TRUE(std::equal(src->data(), src->data() + src->size() * src->poly_words(), before.data()))
        << "the source is unchanged";
    }
  }
}

TEST_F(CkksTest, SumsIntoAnotherCiphertextMatchTheInPlaceSums)
{
  // add and sub writing straight into a destination: word for word the in-place forms on a copy of the first
  // operand, for operands of two and three polynomials either way round, whatever the destination held, and
  // with the destination being either operand.
  auto x = randomValues(4096, 95), y = randomValues(4096, 96);
  Ciphertext cx = encrypt(x, ctx->first_parms_id(), scale), cy = encrypt(y, ctx->first_parms_id(), scale);
  Ciphertext product;
  evaluator.multiply(cx, cy, product);
  product.scale() = cx.scale(); // only the words matter here
  auto same = [](const Ciphertext& a, const Ciphertext& b) {
    return a.parms_id() == b.parms_id() && a.size() == b.size() && a.scale() == b.scale() &&
           std::equal(a.data(), a.data() + a.data_size(), b.data(), b.data() + b.data_size());
  };
  const std::pair<const Ciphertext*, const Ciphertext*> pairs[] = {{&cx, &cy}, {&cx, &product}, {&product, &cx}};
  for (const auto& [a, b] : pairs) {
    for (bool subtract : {false, true}) {
      SCOPED_TRACE(std::to_string(a->size()) + " and " + std::to_string(b->size()) +
                   (subtract ? " polynomials, sub" : " polynomials, add"));
      Ciphertext want = *a;
      if (subtract)
        evaluator.sub_inplace(want, *b);
      else
        evaluator.add_inplace(want, *b);
      auto run = [&](const Ciphertext& p, const Ciphertext& q, Ciphertext& d) {
        if (subtract)
          evaluator.sub(p, q, d);
        else
          evaluator.add(p, q, d);
      };
      Ciphertext none, held = product;
      for (Ciphertext* d : {&none, &held}) {
        run(*a, *b, *d);
        EXPECT_TRUE(same(*d, want));
      }
      Ciphertext first = *a, second = *b;
      run(first, second, first);
      EXPECT_TRUE(same(first, want)) << "into the first operand";
      first = *a;
      run(first, second, second);
      EXPECT_TRUE(same(second, want)) << "into the second operand";
    }
  }
}

TEST_F(CkksTest, CopiesAndCopiesToALowerLevelGiveTheSourceWords)
{
  // Copies of a ciphertext large enough to be copied in chunks on several threads (any work pays for a thread
  // here), into nothing, a larger and a smaller ciphertext, and the copy of the first rows at every lower level:
  // every word and field of the source (of drop_to_level on a copy), the source unchanged; a refused level
  // leaves the destination as it was.
  const std::uint64_t savedWork = detail::setWorkPerThread(0);
  auto x = randomValues(4096, 94);
  Ciphertext c = encrypt(x, ctx->first_parms_id(), scale), product;
  evaluator.multiply(c, c, product); // three polynomials
  auto sameWords = [](const Ciphertext& a, const Ciphertext& b) {
    return a.parms_id() == b.parms_id() && a.size() == b.size() && a.scale() == b.scale() &&
           a.is_ntt_form() == b.is_ntt_form() && a.data_size() == b.data_size() &&
           std::equal(a.data(), a.data() + a.data_size(), b.data());
  };
  for (const Ciphertext* src : {&c, &product}) {
    const Ciphertext copy(*src);
    EXPECT_TRUE(sameWords(copy, *src));
    Ciphertext small = encrypt(x, ctx->last_parms_id(), scale), large = product, none;
    for (Ciphertext* d : {&small, &large, &none}) {
      *d = *src;
      EXPECT_TRUE(sameWords(*d, *src));
    }
    for (const parms_id_type& level : dataLevels()) {
      Ciphertext want = *src;
      want.drop_to_level(*ctx, level);
      Ciphertext got = product;
      got.assign_at_level(*ctx, *src, level);
      EXPECT_TRUE(sameWords(got, want));
      Ciphertext viaEvaluator;
      evaluator.mod_switch_to(*src, level, viaEvaluator);
      EXPECT_TRUE(sameWords(viaEvaluator, want));
    }
    EXPECT_TRUE(sameWords(*src, copy)) << "the source is unchanged";
  }
  Ciphertext low = c;
  evaluator.mod_switch_to_inplace(low, ctx->last_parms_id());
  Ciphertext d = product;
  const Ciphertext before = d;
  EXPECT_THROW(d.assign_at_level(*ctx, low, ctx->first_parms_id()), std::invalid_argument);
  EXPECT_TRUE(sameWords(d, before));
  // Both forms of a switch agree where the in-place one does nothing (the same level) and where it refuses (a
  // ciphertext at the key level); a refused switch leaves the destination as it was.
  const Ciphertext top(*ctx, ctx->first_parms_id(), 2);
  Ciphertext inPlace = top, out = product;
  evaluator.mod_switch_to_inplace(inPlace, ctx->first_parms_id());
  evaluator.mod_switch_to(top, ctx->first_parms_id(), out);
  EXPECT_TRUE(sameWords(inPlace, top));
  EXPECT_TRUE(sameWords(out, top));
  Ciphertext keyLevel(*ctx, ctx->key_parms_id(), 2), untouched = product;
  EXPECT_THROW(evaluator.mod_switch_to_inplace(keyLevel, ctx->key_parms_id()), std::invalid_argument);
  EXPECT_THROW(evaluator.mod_switch_to(keyLevel, ctx->key_parms_id(), untouched), std::invalid_argument);
  EXPECT_TRUE(sameWords(untouched, product));
  detail::setWorkPerThread(savedWork);
}

TEST_F(CkksTest, PolynomialsStartOnCacheLines)
{
  // The vector kernels read rows of 8 words (N is a multiple of 8): every plaintext and ciphertext starts on a
  // 64-byte boundary, also when made by an operation, copied, or resized.
  auto x = randomValues(4096, 17);
  Plaintext p;
  encoder.encode(x, ctx->first_parms_id(), scale, p);
  Ciphertext c = encrypt(x, ctx->first_parms_id(), scale), product, copy;
  evaluator.multiply(c, c, product);
  copy = product;
  Ciphertext resized = c;
  resized.resize(3);
  for (const std::uint64_t* d : {p.data(), c.data(), product.data(), copy.data(), resized.data()})
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 64, 0u);
}

TEST_F(CkksTest, NttAccessOnCiphertexts)
{
  auto x = randomValues(4096, 71);
  Ciphertext cx = encrypt(x, ctx->first_parms_id(), scale);
  Ciphertext copy = cx;
  evaluator.transform_from_ntt_inplace(copy);
  EXPECT_FALSE(copy.is_ntt_form());
  evaluator.transform_to_ntt_inplace(copy);
  EXPECT_EQ(std::vector<std::uint64_t>(copy.data(), copy.data() + copy.data_size()),
            std::vector<std::uint64_t>(cx.data(), cx.data() + cx.data_size()));
}

TEST(CkksKeyTest, SeededSecretKeysAreReproducible)
{
  Context ctx = ckksContext(4096, {40, 20, 40});
  prng_seed_type seed = {11, 12, 13, 14, 15, 16, 17, 18};
  KeyGenerator a(ctx, seed), b(ctx, seed), c(ctx);
  EXPECT_EQ(a.secret_key().data(), b.secret_key().data());
  EXPECT_FALSE(a.secret_key().data() == c.secret_key().data());
  // A public key of one generator works with the other's decryptor.
  PublicKey pk;
  a.create_public_key(pk);
  CKKSEncoder enc(ctx);
  Encryptor encryptor(ctx, pk);
  Decryptor decryptor(ctx, b.secret_key());
  Plaintext p;
  enc.encode(std::vector<double>{0.5, 0.25}, ctx.first_parms_id(), std::pow(2.0, 30), p);
  Ciphertext ct;
  encryptor.encrypt(p, ct);
  decryptor.decrypt(ct, p);
  std::vector<double> out;
  enc.decode(p, out);
  EXPECT_NEAR(out[0], 0.5, 1e-3);
  EXPECT_NEAR(out[1], 0.25, 1e-3);
}

TEST(CkksKeyTest, SmallRingsAndSinglePrime)
{
  // Level-0 security allows tiny rings; a single prime has no key switching.
  Context one = ckksContext(8, {30}, sec_level_type::none);
  EXPECT_FALSE(one.using_keyswitching());
  EXPECT_EQ(one.first_parms_id(), one.key_parms_id());
  KeyGenerator kg(one);
  PublicKey pk;
  kg.create_public_key(pk);
  RelinKeys rk;
  EXPECT_THROW(kg.create_relin_keys(rk), std::logic_error);
  CKKSEncoder enc(one);
  Encryptor e(one, pk);
  Decryptor d(one, kg.secret_key());
  Plaintext p;
  enc.encode(std::vector<double>{1, 2, 3, 4}, one.first_parms_id(), std::pow(2.0, 15), p);
  Ciphertext c;
  e.encrypt(p, c);
  d.decrypt(c, p);
  std::vector<double> out;
  enc.decode(p, out);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(out[static_cast<std::size_t>(i)], i + 1, 0.05);

  Context two = ckksContext(2, {20, 20}, sec_level_type::none);
  CKKSEncoder enc2(two);
  EXPECT_EQ(enc2.slot_count(), 1u);
  enc2.encode(std::vector<double>{0.75}, two.first_parms_id(), 1024.0, p);
  enc2.decode(p, out);
  EXPECT_NEAR(out[0], 0.75, 1e-3);
}

TEST_F(CkksTest, VectorKernelsGiveTheScalarResults)
{
  // The run-time kernels (AVX-512 IFMA where the CPU has it) must give bit-identical results.
  auto x = randomValues(4096, 81), y = randomValues(4096, 82);
  Ciphertext cx = encrypt(x, ctx->first_parms_id(), scale), cy = encrypt(y, ctx->first_parms_id(), scale);
  Plaintext py;
  encoder.encode(y, ctx->first_parms_id(), scale, py);
  auto run = [&]() {
    std::vector<Ciphertext> out = kernelOps(evaluator, cx, cy, py, rk, gk);
    Plaintext p;
    decryptor.decrypt(out[3], p);
    std::vector<cplx> v;
    encoder.decode(p, v);
    return std::make_pair(out, v);
  };
  auto vec = run();
  set_kernel_level(2); // AVX-512 without IFMA
  auto mid = run();
  set_kernel_level(1); // AVX2
  auto avx2 = run();
  ntt_force_scalar(true);
  auto sca = run();
  // Encryption and decryption on the portable path.
  Ciphertext fresh = encrypt(x, ctx->first_parms_id(), scale);
  EXPECT_LT(maxError(decrypt(fresh), x), 1e-6);
  ntt_force_scalar(false);
  EXPECT_LT(maxError(decrypt(fresh), x), 1e-6);
  for (std::size_t k = 0; k < vec.first.size(); ++k) {
    const Ciphertext &a = vec.first[k], &b = sca.first[k], &c = mid.first[k];
    ASSERT_EQ(a.data_size(), b.data_size());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.data_size(), b.data())) << "result " << k;
    EXPECT_TRUE(std::equal(c.data(), c.data() + c.data_size(), b.data())) << "result " << k;
    const Ciphertext& d = avx2.first[k];
    EXPECT_TRUE(std::equal(d.data(), d.data() + d.data_size(), b.data())) << "result " << k;
  }
  EXPECT_EQ(avx2.second, sca.second);
  EXPECT_EQ(vec.second, sca.second);
  EXPECT_EQ(mid.second, sca.second);
}

TEST_F(CkksTest, SharedObjectsWorkFromManyThreads)
{
  // Context, keys, encoder, encryptor, decryptor and evaluator are shared read-only; each thread has its
  // own ciphertexts. The first use of a Galois element fills a shared cache, so several threads race for it.
  const int threads = 4;
  std::vector<double> errors(threads, 1.0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t]() {
      auto v = randomValues(4096, 100 + static_cast<std::uint64_t>(t));
      Plaintext p;
      encoder.encode(v, ctx->first_parms_id(), scale, p);
      Ciphertext c;
      encryptor.encrypt(p, c);
      const int step = 9 + t; // composed steps
      evaluator.rotate_vector_inplace(c, step, gk);
      evaluator.square_inplace(c);
      evaluator.relinearize_inplace(c, rk);
      evaluator.rescale_to_next_inplace(c);
      decryptor.decrypt(c, p);
      std::vector<cplx> out;
      encoder.decode(p, out);
      std::vector<cplx> e(4096);
      for (std::size_t i = 0; i < 4096; ++i) {
        cplx x = v[(i + static_cast<std::size_t>(step)) % 4096];
        e[i] = x * x;
      }
      errors[static_cast<std::size_t>(t)] = maxError(out, e);
    });
  }
  for (auto& th : pool)
    th.join();
  for (double err : errors)
    EXPECT_LT(err, 1e-5);
}

TEST(CkksKernelTest, EveryKernelLevelGivesTheScalarResultsOnEveryPrimeLayout)
{
  // Outer primes of 50 bits (the vector key switching and division by the special prime), a 60-bit first
  // prime with a 50-bit special prime (digits wider than the vector rows), 49/50-bit middle primes (sums
  // that need reducing), the benchmark's layouts with 40-bit middle primes, small rings (16 words is the
  // smallest the fused key-switching rows take, 8 the smallest the IFMA rows take), and every prime just
  // above the IFMA rows' 50 bits (the 64-bit-lane rows and transforms, with and without IFMA products).
  const std::vector<std::pair<std::size_t, std::vector<int>>> layouts = {
    {4096, {50, 40, 40, 50}}, {4096, {60, 50, 49, 50}}, {2048, {50, 30, 60}}, {64, {50, 40, 50}},
    {8192, {60, 40, 40, 60}}, {8192, {50, 40, 40, 50}}, {16, {50, 40, 50}},  {8, {50, 40, 50}},
    {2048, {59, 52, 51, 55}}, {16, {60, 51, 60}}};
  for (const auto& [n, bits] : layouts) {
    SCOPED_TRACE("n=" + std::to_string(n) + " primes=" + std::to_string(bits.size()) + " first=" +
                 std::to_string(bits[0]));
    Context c = ckksContext(n, bits, sec_level_type::none);
    KeyGenerator kg(c);
    PublicKey pub;
    RelinKeys relin;
    GaloisKeys gal;
    kg.create_public_key(pub);
    kg.create_relin_keys(relin);
    kg.create_galois_keys_from_steps({3}, gal);
    CKKSEncoder enc(c);
    Encryptor e(c, pub);
    Evaluator ev(c);
    const double s = std::pow(2.0, 20);
    auto x = randomValues(n / 2, 91), y = randomValues(n / 2, 92);
    Plaintext px, py;
    enc.encode(x, c.first_parms_id(), s, px);
    enc.encode(y, c.first_parms_id(), s, py);
    Ciphertext cx, cy;
    e.encrypt(px, cx);
    e.encrypt(py, cy);
    Decryptor d(c, kg.secret_key());
    // The decryptions of ciphertexts of sizes 2 and 3 and of a lower level, into one reused plaintext.
    auto decryptions = [&](const std::vector<Ciphertext>& cts) {
      std::vector<std::vector<std::uint64_t>> words;
      Plaintext p;
      for (std::size_t k : {0, 1, 2, 5}) {
        d.decrypt(cts[k], p);
        words.emplace_back(p.data(), p.data() + p.coeff_count());
      }
      return words;
    };
    // Encodings with coefficients below 2^62, across 2^62 and beyond 64 bits, and of a complex constant,
    // into one reused plaintext; the decoding of the first (the FFT both ways, to the last bit).
    auto encodings = [&]() {
      std::vector<std::vector<std::uint64_t>> words;
      Plaintext p;
      for (double sc : {s, std::pow(2.0, 62.5), std::pow(2.0, 70)}) {
        enc.encode(x, c.first_parms_id(), sc, p);
        words.emplace_back(p.data(), p.data() + p.coeff_count());
      }
      enc.encode(std::complex<double>(0.5, -0.25), c.first_parms_id(), s, p);
      words.emplace_back(p.data(), p.data() + p.coeff_count());
      std::vector<std::complex<double>> decoded;
      enc.decode(px, decoded);
      std::vector<std::uint64_t> bits(2 * decoded.size());
      std::memcpy(bits.data(), decoded.data(), bits.size() * sizeof(std::uint64_t));
      words.push_back(std::move(bits));
      return words;
    };
    auto run = [&]() { return kernelOps(ev, cx, cy, py, relin, gal); };
    ntt_force_scalar(true);
    auto ref = run();
    const auto refPlain = decryptions(ref);
    const auto refEncoded = encodings();
    for (int level : {1, 2, 3}) {
      set_kernel_level(level);
      auto got = run();
      for (std::size_t k = 0; k < ref.size(); ++k) {
        ASSERT_EQ(got[k].data_size(), ref[k].data_size());
        EXPECT_TRUE(std::equal(got[k].data(), got[k].data() + got[k].data_size(), ref[k].data()))
          << "result " << k << " kernel level " << level;
      }
      EXPECT_EQ(decryptions(got), refPlain) << "kernel level " << level;
      EXPECT_EQ(encodings(), refEncoded) << "kernel level " << level;
    }
    set_kernel_level(3);
  }
}
