// Rotations of one ciphertext by several Galois elements from one shared decomposition: word for word the
// separate rotations, with the classic and the hybrid key switch, at every level of the chain and every kernel
// level.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/NTT.h"

#include "CkksTestParams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksParms;

namespace {

bool sameWords(const Ciphertext& a, const Ciphertext& b)
{
  return a.parms_id() == b.parms_id() && a.size() == b.size() && a.is_ntt_form() == b.is_ntt_form() &&
         a.scale() == b.scale() && a.data_size() == b.data_size() &&
         std::equal(a.data(), a.data() + a.data_size(), b.data());
}

// A context (classic when special is 0), its keys for the steps 1, -3 and the conjugation, and an encryption
// of random values.
struct Fixture
{
  Fixture(std::size_t n, const std::vector<int>& bits, std::size_t special, std::size_t digits)
    : context(special == 0 ? Context(ckksParms(n, bits), true, sec_level_type::none)
                           : Context(ckksParms(n, bits), sec_level_type::none, special, digits)),
      keygen(context), evaluator(context)
  {
    PublicKey pk;
    keygen.create_public_key(pk);
    keygen.create_galois_keys_from_steps({1, -3, 0}, galois);
    CKKSEncoder encoder(context);
    std::mt19937_64 rng(n + bits.size());
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> x(n / 2);
    for (double& v : x)
      v = d(rng);
    Plaintext p;
    encoder.encode(x, context.first_parms_id(), std::pow(2.0, 20), p);
    Encryptor(context, pk).encrypt(p, encrypted);
  }
  std::vector<std::uint32_t> elements() const
  {
    const std::size_t n = context.poly_modulus_degree();
    return {GaloisTool::get_elt_from_step(1, n), GaloisTool::get_elt_from_step(-3, n),
            static_cast<std::uint32_t>(2 * n - 1), GaloisTool::get_elt_from_step(1, n)};
  }

  Context context;
  KeyGenerator keygen;
  Evaluator evaluator;
  GaloisKeys galois;
  Ciphertext encrypted;
};

struct Layout
{
  std::size_t n;
  std::vector<int> bits;
  std::size_t special, digits; // special 0: the classic key switch
};

// Classic: 50-bit outer primes (the fused AVX2 rows), a 60-bit first prime over a 50-bit special prime
// (digits wider than the rows), primes above 2^50 (the 64-bit-lane rows), the smallest rings the fused rows
// and the IFMA rows take. Hybrid: digits of two primes with two special primes (the last digit leaves the
// chain first), and primes on both sides of 2^50 with three special primes.
const std::vector<Layout> kLayouts = {
  {4096, {50, 40, 40, 50}, 0, 0},       {2048, {60, 50, 49, 50}, 0, 0},
  {2048, {59, 52, 51, 55}, 0, 0},       {16, {50, 40, 50}, 0, 0},
  {8, {50, 40, 50}, 0, 0},              {2048, {50, 40, 40, 40, 40, 60, 60}, 2, 3},
  {1024, {55, 40, 45, 52, 40, 60, 60, 60}, 3, 2}};

std::string name(const Layout& l)
{
  std::string s = "n=" + std::to_string(l.n) + " bits";
  for (int b : l.bits)
    s += " " + std::to_string(b);
  return s + " special " + std::to_string(l.special) + " digits " + std::to_string(l.digits);
}

} // namespace

TEST(HoistedRotationTest, EqualsSeparateRotationsAtEveryLevelAndKernelLevel)
{
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(name(layout));
    Fixture f(layout.n, layout.bits, layout.special, layout.digits);
    const std::vector<std::uint32_t> elts = f.elements();
    // Every data level, down to the first prime alone.
    std::vector<Ciphertext> levels = {f.encrypted};
    while (f.context.get_context_data(levels.back().parms_id())->next_context_data()) {
      Ciphertext next;
      f.evaluator.mod_switch_to_next(levels.back(), next);
      levels.push_back(std::move(next));
    }
    std::vector<std::vector<Ciphertext>> reference;
    for (int kernel : {0, 1, 2, 3}) {
      SCOPED_TRACE("kernel level " + std::to_string(kernel));
      ntt_force_scalar(kernel == 0);
      if (kernel > 0)
        set_kernel_level(kernel);
      for (std::size_t l = 0; l < levels.size(); ++l) {
        std::vector<Ciphertext> hoisted;
        f.evaluator.apply_galois_hoisted(levels[l], elts, f.galois, hoisted);
        ASSERT_EQ(hoisted.size(), elts.size());
        for (std::size_t i = 0; i < elts.size(); ++i) {
          Ciphertext separate;
          f.evaluator.apply_galois(levels[l], elts[i], f.galois, separate);
          EXPECT_TRUE(sameWords(hoisted[i], separate)) << "level " << l << " element " << elts[i];
        }
        if (kernel == 0)
          reference.push_back(hoisted);
        for (std::size_t i = 0; i < elts.size(); ++i)
          EXPECT_TRUE(sameWords(hoisted[i], reference[l][i])) << "level " << l << " element " << elts[i];
      }
    }
    ntt_force_scalar(false);
    set_kernel_level(3);
  }
}

TEST(HoistedRotationTest, StepsWithAndWithoutKeysAndTheSourceAmongTheDestinations)
{
  for (const Layout& layout : {kLayouts[0], kLayouts[5]}) {
    SCOPED_TRACE(name(layout));
    Fixture f(layout.n, layout.bits, layout.special, layout.digits);
    // 0 is a copy; 5 has no key of its own and is composed of 4 and 1; 1 twice.
    f.keygen.create_galois_keys_from_steps({1, 4, -3, 0}, f.galois);
    const std::vector<int> steps = {1, 0, -3, 5, 1};
    std::vector<Ciphertext> out;
    f.evaluator.rotate_vector_hoisted(f.encrypted, steps, f.galois, out);
    ASSERT_EQ(out.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      Ciphertext separate;
      f.evaluator.rotate_vector(f.encrypted, steps[i], f.galois, separate);
      EXPECT_TRUE(sameWords(out[i], separate)) << "step " << steps[i];
    }
    // The source is one of the destinations (and the vector grows): the results are those of a copy.
    std::vector<Ciphertext> inPlace = {f.encrypted};
    f.evaluator.rotate_vector_hoisted(inPlace[0], steps, f.galois, inPlace);
    std::vector<Ciphertext> elementsInPlace = {f.encrypted};
    const std::vector<std::uint32_t> elts = f.elements();
    f.evaluator.apply_galois_hoisted(elementsInPlace[0], elts, f.galois, elementsInPlace);
    ASSERT_EQ(inPlace.size(), steps.size());
    ASSERT_EQ(elementsInPlace.size(), elts.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_TRUE(sameWords(inPlace[i], out[i])) << "step " << steps[i];
    for (std::size_t i = 0; i < elts.size(); ++i) {
      Ciphertext separate;
      f.evaluator.apply_galois(f.encrypted, elts[i], f.galois, separate);
      EXPECT_TRUE(sameWords(elementsInPlace[i], separate)) << "element " << elts[i];
    }
    std::vector<Ciphertext> none = {f.encrypted};
    f.evaluator.apply_galois_hoisted(f.encrypted, {}, f.galois, none);
    EXPECT_TRUE(none.empty());
  }
}

TEST(HoistedRotationTest, RefusalsLeaveTheDestinationsUnchanged)
{
  Fixture f(2048, {50, 40, 40, 40, 40, 60, 60}, 2, 3);
  const std::size_t n = f.context.poly_modulus_degree();
  const std::uint32_t one = GaloisTool::get_elt_from_step(1, n);
  Ciphertext square;
  f.evaluator.multiply(f.encrypted, f.encrypted, square);
  struct Case
  {
    const char* what;
    std::function<void(std::vector<Ciphertext>&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
    {"an element without a key after one with",
     [&](std::vector<Ciphertext>& d) {
       f.evaluator.apply_galois_hoisted(f.encrypted, {one, GaloisTool::get_elt_from_step(7, n)}, f.galois, d);
     },
     "Galois key not present"},
    {"an even element", [&](std::vector<Ciphertext>& d) { f.evaluator.apply_galois_hoisted(f.encrypted, {one, 4}, f.galois, d); },
     "Galois element is not valid"},
    {"three polynomials", [&](std::vector<Ciphertext>& d) { f.evaluator.apply_galois_hoisted(square, {one}, f.galois, d); },
     "encrypted size must be 2"},
    {"a step without keys to compose it",
     [&](std::vector<Ciphertext>& d) { f.evaluator.rotate_vector_hoisted(f.encrypted, {1, 8}, f.galois, d); },
     "Galois key not present"},
    {"a step beyond the slots",
     [&](std::vector<Ciphertext>& d) {
       f.evaluator.rotate_vector_hoisted(f.encrypted, {1, static_cast<int>(n / 2)}, f.galois, d);
     },
     "step count too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Ciphertext> destinations = {square};
    try {
      c.call(destinations);
      ADD_FAILURE() << "no exception, expected " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_TRUE(sameWords(destinations[0], square));
  }
}
