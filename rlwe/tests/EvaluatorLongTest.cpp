// Slow end-to-end checks: a depth-8 chain at N = 16384 and rotations at N = 16384.

#include "rlwe/CKKSEncoder.h"
#include "rlwe/Decryptor.h"
#include "rlwe/Encryptor.h"
#include "rlwe/Evaluator.h"
#include "rlwe/KeyGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

using namespace kestrova::rlwe;
using cplx = std::complex<double>;

// Multiplies a random vector by eight freshly encrypted factors, relinearising and rescaling after
// each, and compares the decrypted slots with the same products computed in the clear. Each
// rescale gives up one data prime, so nine data primes carry eight products down to the last
// level. Rotations of a fresh ciphertext under the same key set are then compared with plain index
// shifts.
TEST(EvaluatorLongTest, DepthEightChainAtN16384)
{
  const std::size_t n = 16384;
  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(n);
  std::vector<int> bits = {50};
  for (int i = 0; i < 8; ++i)
    bits.push_back(40);
  bits.push_back(50);
  parms.set_coeff_modulus(CoeffModulus::Create(n, bits)); // 420 bits <= 438
  Context ctx(parms, true, sec_level_type::tc128);
  KeyGenerator keygen(ctx);
  PublicKey pk;
  RelinKeys rk;
  GaloisKeys gk;
  keygen.create_public_key(pk);
  keygen.create_relin_keys(rk);
  keygen.create_galois_keys(gk);
  CKKSEncoder encoder(ctx);
  Encryptor encryptor(ctx, pk);
  Decryptor decryptor(ctx, keygen.secret_key());
  Evaluator evaluator(ctx);
  const std::size_t slots = encoder.slot_count();

  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<cplx> clear(slots);
  for (auto& x : clear)
    x = cplx(d(rng), d(rng)) * 0.7;
  Plaintext p;
  encoder.encode(clear, ctx.first_parms_id(), std::pow(2.0, 40), p);
  Ciphertext acc;
  encryptor.encrypt(p, acc);
  for (int depth = 0; depth < 8; ++depth) {
    std::vector<cplx> factor(slots);
    for (auto& x : factor)
      x = std::polar(1.0, d(rng) * 3.14159); // unit modulus keeps the product bounded
    // The factor takes the accumulator's present level and scale: multiply needs both operands
    // under the same primes, and the tracked scale drifts from 2^40 because the 40-bit primes are
    // not exactly 2^40.
    encoder.encode(factor, acc.parms_id(), acc.scale(), p);
    Ciphertext cf;
    encryptor.encrypt(p, cf);
    evaluator.multiply_inplace(acc, cf);
    evaluator.relinearize_inplace(acc, rk);
    evaluator.rescale_to_next_inplace(acc);
    for (std::size_t i = 0; i < slots; ++i)
      clear[i] *= factor[i];
  }
  EXPECT_EQ(acc.parms_id(), ctx.last_parms_id());
  decryptor.decrypt(acc, p);
  std::vector<cplx> out;
  encoder.decode(p, out);
  double err = 0;
  for (std::size_t i = 0; i < slots; ++i)
    err = std::max(err, std::abs(out[i] - clear[i]));
  EXPECT_LT(err, std::pow(2.0, -15));

  // Rotations at the top level with the default keys, including composed steps.
  Ciphertext c;
  std::vector<cplx> v(slots);
  for (auto& x : v)
    x = cplx(d(rng), d(rng));
  encoder.encode(v, ctx.first_parms_id(), std::pow(2.0, 40), p);
  encryptor.encrypt(p, c);
  // With 8192 slots, 8191 and -8191 are the farthest steps either way, and 4096 and -4096 must
  // give the same vector.
  for (int step : {1, 3, -5, 1000, 4096, -4096, 8191, -8191, 6000}) {
    Ciphertext r;
    evaluator.rotate_vector(c, step, gk, r);
    decryptor.decrypt(r, p);
    encoder.decode(p, out);
    // Slot i must hold v[i + step], wrapping around. Adding slots before the cast keeps a negative
    // step positive: -5 becomes 8187, so slot 0 reads v[8187].
    double e = 0;
    for (std::size_t i = 0; i < slots; ++i)
      e = std::max(e, std::abs(out[i] - v[(i + slots + static_cast<std::size_t>(step + static_cast<int>(slots))) % slots]));
    EXPECT_LT(e, 1e-6) << "step " << step;
  }
}
