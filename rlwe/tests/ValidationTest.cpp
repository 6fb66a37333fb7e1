// Argument checks of the engine: data at the key level is refused everywhere a ciphertext or plaintext
// enters, keys still load at their level, and the checks that have counterparts in SEAL answer as SEAL does.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"

#include "CkksTestParams.h"
#include "KeyedCkksSuite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova::rlwe;
using kestrova::rlwe::testsupport::ckksContext;
using kestrova::rlwe::testsupport::KeyedCkksSuite;

namespace {

// The text of the exception fn throws, or "" when it throws none.
std::string errorOf(const std::function<void()>& fn)
{
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// N = 4096, primes 36, 30, 36: key level (3 primes), data levels with 2 and 1 primes.
class ValidationTest : public KeyedCkksSuite<ValidationTest>
{
public:
  static Context suiteContext() { return ckksContext(4096, {36, 30, 36}); }

protected:
  const double scale = std::pow(2.0, 30);

  Ciphertext encrypt(double v, const parms_id_type& id)
  {
    Plaintext p;
    encoder.encode(std::vector<double>{v, 2 * v}, id, scale, p);
    Ciphertext c;
    encryptor.encrypt(p, c);
    return c;
  }

  // A ciphertext of the given size at the key level with nonzero words below every prime.
  Ciphertext keyLevelCiphertext(std::size_t size)
  {
    Ciphertext c(*ctx, ctx->key_parms_id(), size);
    for (std::size_t i = 0; i < c.data_size(); ++i)
      c.data()[i] = i % 1000;
    c.scale() = scale;
    return c;
  }

  Plaintext keyLevelPlaintext()
  {
    Plaintext p;
    p.resize(ctx->key_context_data()->coeff_modulus_size() * ctx->poly_modulus_degree());
    p.parms_id() = ctx->key_parms_id();
    p.scale() = scale;
    return p;
  }
};

} // namespace

TEST_F(ValidationTest, CiphertextsAtTheKeyLevelAreRefusedByEveryOperation)
{
  const std::string bad = "encrypted is not valid for encryption parameters";
  Ciphertext fresh = encrypt(1.0, ctx->first_parms_id());
  Plaintext plain;
  encoder.encode(1.0, ctx->first_parms_id(), scale, plain);
  struct Case
  {
    const char* name;
    std::size_t size;
    std::function<void(Ciphertext&)> op;
    std::string text;
  };
  const std::vector<Case> cases = {
    {"decrypt", 2, [&](Ciphertext& c) { Plaintext p; decryptor.decrypt(c, p); }, bad},
    {"relinearize", 3, [&](Ciphertext& c) { evaluator.relinearize_inplace(c, rk); }, bad},
    {"rotate", 2, [&](Ciphertext& c) { evaluator.rotate_vector_inplace(c, 1, gk); }, bad},
    {"conjugate", 2, [&](Ciphertext& c) { evaluator.complex_conjugate_inplace(c, gk); }, bad},
    {"negate", 2, [&](Ciphertext& c) { evaluator.negate_inplace(c); }, bad},
    {"square", 2, [&](Ciphertext& c) { evaluator.square_inplace(c); }, "encrypted1 is not valid for encryption parameters"},
    {"add as first", 2, [&](Ciphertext& c) { evaluator.add_inplace(c, fresh); }, "encrypted1 is not valid for encryption parameters"},
    {"add as second", 2, [&](Ciphertext& c) { Ciphertext f = fresh; evaluator.add_inplace(f, c); }, "encrypted2 is not valid for encryption parameters"},
    {"multiply_plain", 2, [&](Ciphertext& c) { evaluator.multiply_plain_inplace(c, plain); }, bad},
    {"rescale", 2, [&](Ciphertext& c) { evaluator.rescale_to_next_inplace(c); }, bad},
    {"mod_switch", 2, [&](Ciphertext& c) { evaluator.mod_switch_to_next_inplace(c); }, bad},
    {"from_ntt", 2, [&](Ciphertext& c) { evaluator.transform_from_ntt_inplace(c); }, bad},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ciphertext c = keyLevelCiphertext(k.size);
    const Ciphertext before = c;
    EXPECT_EQ(errorOf([&] { k.op(c); }), k.text);
    EXPECT_EQ(c.parms_id(), before.parms_id());
    EXPECT_TRUE(std::equal(c.data(), c.data() + c.data_size(), before.data()));
  }
}

TEST_F(ValidationTest, LoadsRefuseTheKeyLevelButKeysStillLoad)
{
  Context other = ckksContext(4096, {36, 30, 36});
  // A ciphertext and a plaintext saved at the key level fail like any other invalid object, and leave the
  // target as it was.
  std::stringstream cs;
  keyLevelCiphertext(2).save(cs);
  Ciphertext target = encrypt(3.0, ctx->first_parms_id());
  const parms_id_type targetId = target.parms_id();
  EXPECT_EQ(errorOf([&] { target.load(*ctx, cs); }), "ciphertext data is invalid");
  EXPECT_EQ(target.parms_id(), targetId);

  std::stringstream ps;
  keyLevelPlaintext().save(ps);
  Plaintext ptarget;
  EXPECT_EQ(errorOf([&] { ptarget.load(*ctx, ps); }), "Plaintext data is invalid");
  EXPECT_EQ(ptarget.coeff_count(), 0u);

  // Keys are at the key level by construction and keep loading, and work after the round trip.
  std::stringstream ks, rks, gks, pks;
  keygen->secret_key().save(ks);
  rk.save(rks);
  gk.save(gks);
  pk.save(pks);
  SecretKey sk2;
  RelinKeys rk2;
  GaloisKeys gk2;
  PublicKey pk2;
  EXPECT_NO_THROW(sk2.load(*ctx, ks));
  EXPECT_NO_THROW(rk2.load(*ctx, rks));
  EXPECT_NO_THROW(gk2.load(*ctx, gks));
  EXPECT_NO_THROW(pk2.load(*ctx, pks));
  Ciphertext c = encrypt(1.5, ctx->first_parms_id());
  evaluator.rotate_vector_inplace(c, 1, gk2);
  Plaintext p;
  decryptor.decrypt(c, p);
  std::vector<double> out;
  encoder.decode(p, out);
  EXPECT_NEAR(out[0], 3.0, 1e-3);
}

TEST_F(ValidationTest, PlaintextsAtTheKeyLevelAreRefused)
{
  const std::string badPlain = "plain is not valid for encryption parameters";
  const std::string badId = "parms_id is not valid for encryption parameters";
  Plaintext p = keyLevelPlaintext();
  std::vector<double> out;
  Ciphertext c;
  EXPECT_EQ(errorOf([&] { encoder.decode(p, out); }), badPlain);
  EXPECT_EQ(errorOf([&] { encryptor.encrypt(p, c); }), badPlain);
  EXPECT_EQ(errorOf([&] { evaluator.mod_switch_to_next_inplace(p); }), badPlain);
  Plaintext q;
  EXPECT_EQ(errorOf([&] { encoder.encode(std::vector<double>{1.0}, ctx->key_parms_id(), scale, q); }), badId);
  EXPECT_EQ(errorOf([&] { encoder.encode(1.0, ctx->key_parms_id(), scale, q); }), badId);
  EXPECT_EQ(errorOf([&] { encoder.encode(std::int64_t(1), ctx->key_parms_id(), q); }), badId);
  EXPECT_EQ(errorOf([&] { encryptor.encrypt_zero(ctx->key_parms_id(), c); }), badId);
}

TEST_F(ValidationTest, ErrorTextsOfChecksThatSealAlsoMakes)
{
  Ciphertext c = encrypt(1.0, ctx->first_parms_id());
  Plaintext low;
  encoder.encode(1.0, ctx->last_parms_id(), scale, low);
  EXPECT_EQ(errorOf([&] { evaluator.multiply_plain_inplace(c, low); }),
            "encrypted_ntt and plain_ntt parameter mismatch");
  EXPECT_EQ(errorOf([&] { evaluator.add_plain_inplace(c, low); }), "encrypted and plain parameter mismatch");
  // A plaintext in coefficient form (the zero id) is refused for its form.
  Plaintext coeffForm;
  coeffForm.resize(ctx->poly_modulus_degree());
  for (auto op : {&Evaluator::add_plain_inplace, &Evaluator::sub_plain_inplace, &Evaluator::multiply_plain_inplace})
    EXPECT_EQ(errorOf([&] { (evaluator.*op)(c, coeffForm); }), "NTT form mismatch");

  // One value that does not fit: the single-value text; a vector of them: the plural.
  Plaintext p;
  EXPECT_EQ(errorOf([&] { encoder.encode(1e40, ctx->first_parms_id(), scale, p); }), "encoded value is too large");
  EXPECT_EQ(errorOf([&] { encoder.encode(std::int64_t(1) << 45, ctx->last_parms_id(), p); }),
            "encoded value is too large");
  EXPECT_EQ(errorOf([&] { encoder.encode(std::vector<double>{1e40}, ctx->first_parms_id(), scale, p); }),
            "encoded values are too large");

  EXPECT_EQ(errorOf([] { Modulus m(1); }), "value can be at most 61-bit and cannot be 1");
  EXPECT_EQ(errorOf([] { Modulus m(std::uint64_t(1) << 61); }), "value can be at most 61-bit and cannot be 1");
}

TEST(ValidationModulusTest, ZeroModulusAndEmptyBitSizes)
{
  Modulus zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_THROW(zero.reduce(5), std::logic_error);
  EXPECT_EQ(errorOf([&] { zero.reduce(5); }), "cannot reduce modulo a zero modulus");
  EXPECT_THROW(zero.pow(3, 2), std::logic_error);
  EXPECT_EQ(Modulus(97).reduce(200), 200u % 97u);
  EXPECT_TRUE(CoeffModulus::Create(4096, {}).empty());
}

TEST(ValidationModulusTest, SecurityBoundIsOnTheBitCountOfTheProduct)
{
  // Bit count of the product computed here with 128-bit arithmetic (both products fit).
  auto productBits = [](std::uint64_t a, std::uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    int bits = 0;
    while (p != 0) {
      ++bits;
      p >>= 1;
    }
    return bits;
  };
  struct Case
  {
    std::uint64_t a, b;
  };
  // 27 + 28 bits sum to 55, but the product has 54 bits: within the 54-bit limit at N = 2048.
  // Two primes close to 2^28 make a product of 56 bits: beyond it.
  std::vector<Modulus> big = CoeffModulus::Create(2048, {28, 28});
  const std::vector<Case> cases = {{67153921, 134246401}, {big[0].value(), big[1].value()}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.a) + " * " + std::to_string(k.b));
    EncryptionParameters parms(scheme_type::ckks);
    parms.set_poly_modulus_degree(2048);
    parms.set_coeff_modulus({Modulus(k.a), Modulus(k.b)});
    const bool fits = productBits(k.a, k.b) <= CoeffModulus::MaxBitCount(2048);
    std::string err = errorOf([&] { Context c(parms); });
    EXPECT_EQ(err, fits ? "" : "parameters are not compliant with HomomorphicEncryption.org security standard");
  }
  EXPECT_EQ(productBits(67153921, 134246401), 54);
  EXPECT_GT(productBits(big[0].value(), big[1].value()), 54);
}
