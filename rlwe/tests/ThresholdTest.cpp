// Threshold CKKS on the crypto-context layer: joint keys made from shares against the single-key scheme
// with the summed secret, and partial decryptions with noise flooding.

#include "rlwe/CryptoContext.h"
#include "rlwe/RnsTool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using namespace kestrova::rlwe::fhe;

namespace {

// Ring dimension 2048 gives 1024 slots. The security level has to be left unset, since the 60-bit
// first prime alone exceeds the 54 bits that the standard allows at this dimension.
CCParams thresholdParams()
{
  CCParams p;
  p.ringDim = 2048;
  p.multiplicativeDepth = 2;
  p.scalingModSize = 50;
  p.firstModSize = 60;
  p.securityLevel = HEStd_NotSet;
  return p;
}

// The fixed seed makes the inputs repeatable. The values are real, lie in [-1, 1) and have a zero
// imaginary part.
std::vector<std::complex<double>> randomValues(std::size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<std::complex<double>> v(n);
  for (auto& x : v)
    x = d(rng);
  return v;
}

/// Three key-owners' shares and the joint keys built from them, as the key-generation rounds do.
struct ThreeParties
{
  CryptoContext cc;
  std::vector<KeyPair> shares;
  PublicKey joint;
  std::string tag;

  // Shares 1 and 2 are generated from share 0's public key so that the three keys have the same
  // random polynomial. Only then is the sum of the public keys a key for the summed secret. Share
  // 0's tag names everything joint.
  explicit ThreeParties(const CCParams& params) : cc(std::make_shared<CryptoContextImpl>(params))
  {
    shares.push_back(cc->KeyGen());
    shares.push_back(cc->MultipartyKeyGen(shares[0].publicKey, false, true));
    shares.push_back(cc->MultipartyKeyGen(shares[0].publicKey, false, true));
    tag = shares[0].publicKey->GetKeyTag();
    joint = cc->MultiAddPubKeys(cc->MultiAddPubKeys(shares[0].publicKey, shares[1].publicKey, tag),
                                shares[2].publicKey, tag);
  }
  // The evaluation keys are held in static maps under the tag and would outlive this object.
  ~ThreeParties() { EvalKeyMaps::EraseKeys(tag); }

  // Works in two rounds. The first sums the shares' switching keys into one for the joint secret
  // s. In the second each owner multiplies that sum by its own secret, and these parts add up to a
  // key for s * s. The second round needs the finished sum, so the two loops cannot be merged.
  void makeMultKey()
  {
    EvalKey sum = cc->KeySwitchGen(shares[0].secretKey, shares[0].secretKey);
    for (std::size_t i = 1; i < shares.size(); ++i)
      sum = cc->MultiAddEvalKeys(sum, cc->MultiKeySwitchGen(shares[i].secretKey, shares[i].secretKey, sum), tag);
    EvalKey m = cc->MultiMultEvalKey(shares[0].secretKey, sum, tag);
    for (std::size_t i = 1; i < shares.size(); ++i)
      m = cc->MultiAddEvalMultKeys(m, cc->MultiMultEvalKey(shares[i].secretKey, sum, tag), tag);
    cc->InsertEvalMultKey({m});
  }

  // Share 0's keys are generated first and serve as the common base from which the other owners
  // derive theirs. The final insert puts the sum under the joint tag, where rotations look for it;
  // until then share 0's own keys are there.
  void makeRotationKeys(const std::vector<int>& steps)
  {
    cc->EvalAtIndexKeyGen(shares[0].secretKey, steps);
    auto base = cc->GetEvalAutomorphismKeyMapPtr(tag);
    auto sum = base;
    for (std::size_t i = 1; i < shares.size(); ++i)
      sum = cc->MultiAddEvalAutomorphismKeys(sum, cc->MultiEvalAtIndexKeyGen(shares[i].secretKey, base, steps, tag),
                                             tag);
    cc->InsertEvalAutomorphismKey(sum);
  }

  /// The single-key secret s_1 + s_2 + s_3 under the joint tag.
  PrivateKey summedSecret() const
  {
    const auto& ctx = cc->GetEngineContext();
    auto kd = ctx.key_context_data();
    const std::size_t n = kd->poly_modulus_degree();
    auto sk = std::make_shared<PrivateKeyImpl>();
    sk->key = shares[0].secretKey->key;
    // Adds the other shares row by row, each row modulo its own prime. Secret keys live at the key
    // level, so the rows cover its full set of primes; row j starts at word j * n.
    for (std::size_t i = 1; i < shares.size(); ++i)
      for (std::size_t j = 0; j < kd->coeff_modulus_size(); ++j)
        kestrova::rlwe::detail::addRow(sk->key.data().data() + j * n, shares[i].secretKey->key.data().data() + j * n,
                                       n, kd->coeff_modulus()[j].value());
    sk->keyTag = tag;
    // Built after the additions, because the decryptor must work with the summed key.
    sk->decryptor = std::make_shared<const kestrova::rlwe::Decryptor>(ctx, sk->key);
    return sk;
  }

  // Exactly one owner leads. The lead part includes the ciphertext's first polynomial and the main
  // parts only their share's product, so fusion can add the three and count the message once. The
  // 3 is the number of key-owners, on which the size of the flooding noise depends.
  Plaintext thresholdDecrypt(const Ciphertext& c) const
  {
    auto lead = cc->MultipartyDecryptLead({c}, shares[1].secretKey, 3);
    auto main0 = cc->MultipartyDecryptMain({c}, shares[0].secretKey, 3);
    auto main2 = cc->MultipartyDecryptMain({c}, shares[2].secretKey, 3);
    Plaintext p;
    cc->MultipartyDecryptFusion({lead.at(0), main0.at(0), main2.at(0)}, &p);
    return p;
  }
};

double maxError(const Plaintext& p, const std::vector<std::complex<double>>& want)
{
  double e = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    e = std::max(e, std::abs(p->GetCKKSPackedValue().at(i) - want[i]));
  return e;
}

} // namespace

TEST(ThresholdTest, JointKeysDecryptLikeTheSummedSecret)
{
  ThreeParties g(thresholdParams());
  g.makeMultKey();
  g.makeRotationKeys({1, 5});
  const auto x = randomValues(1024, 1);
  const auto y = randomValues(1024, 2);
  auto cx = g.cc->Encrypt(g.joint, g.cc->MakeCKKSPackedPlaintext(x));
  auto cy = g.cc->Encrypt(g.joint, g.cc->MakeCKKSPackedPlaintext(y));
  auto product = g.cc->EvalMult(cx, cy);
  auto rotated = g.cc->EvalRotate(product, 5);
  std::vector<std::complex<double>> wantProduct(1024), wantRotated(1024);
  for (std::size_t i = 0; i < 1024; ++i)
    wantProduct[i] = x[i] * y[i];
  // Rotation by 5 moves slot i + 5 into slot i and wraps around the full 1024 slots: slot 1020
  // receives slot 1.
  for (std::size_t i = 0; i < 1024; ++i)
    wantRotated[i] = wantProduct[(i + 5) % 1024];

  const PrivateKey summed = g.summedSecret();
  Plaintext single;
  g.cc->Decrypt(rotated, summed, &single);
  EXPECT_LT(maxError(single, wantRotated), 1e-6);
  // The bound is looser than for the single key because the partial decryptions add flooding
  // noise.
  EXPECT_LT(maxError(g.thresholdDecrypt(rotated), wantRotated), 1e-3);
  EXPECT_LT(maxError(g.thresholdDecrypt(product), wantProduct), 1e-3);
  EXPECT_LT(maxError(g.thresholdDecrypt(g.cc->EvalRotate(cx, 1)), [&] {
              std::vector<std::complex<double>> w(1024);
              for (std::size_t i = 0; i < 1024; ++i)
                w[i] = x[(i + 1) % 1024];
              return w;
            }()),
            1e-3);

  // One share alone decrypts to garbage.
  Plaintext alone;
  // Share 0 has the same tag as the joint key, so it is the missing shares that spoil the result.
  // The inputs lie within [-1, 1), so even a result of all zeros would not pass the bound of 1.0.
  g.cc->Decrypt(cx, g.shares[0].secretKey, &alone);
  EXPECT_GT(maxError(alone, x), 1.0);
}

TEST(ThresholdTest, PartialDecryptionsCarryFreshFloodingNoise)
{
  ThreeParties g(thresholdParams());
  const auto x = randomValues(1024, 3);
  auto c = g.cc->Encrypt(g.joint, g.cc->MakeCKKSPackedPlaintext(x));
  Plaintext a = g.thresholdDecrypt(c), b = g.thresholdDecrypt(c);
  double sq = 0;
  for (std::size_t i = 0; i < 1024; ++i)
    sq += std::norm(a->GetCKKSPackedValue()[i] - b->GetCKKSPackedValue()[i]);
  // std::norm is the squared magnitude, so this is the root mean square difference between two
  // decryptions of one ciphertext. Only the noise drawn in each can separate them.
  EXPECT_GT(std::sqrt(sq / 1024), std::ldexp(1.0, -19));
  EXPECT_LT(maxError(a, x), 1e-3);
  EXPECT_LT(maxError(b, x), 1e-3);

  // sqrt(12) 2^15 B, B growing with the key-owners; a product's scale raises it by its ratio.
  EXPECT_NEAR(g.cc->FloodingStdDev(3, g.cc->GetScalingFactorReal(0), 0),
              std::sqrt(12.0) * 32768 * g.cc->FreshErrorBound(3), 1);
  EXPECT_GT(g.cc->FreshErrorBound(3), g.cc->FreshErrorBound(1));
  const double sf = g.cc->GetScalingFactorReal(1);
  // A scale of sf * sf is sf times the level's own, and the deviation must grow by that factor.
  // The tolerance is relative because sf is near 2^50.
  EXPECT_NEAR(g.cc->FloodingStdDev(3, sf * sf, 1) / g.cc->FloodingStdDev(3, sf, 1), sf, sf * 1e-9);
}

TEST(ThresholdTest, RefusesMismatchedSharesAndInputs)
{
  ThreeParties g(thresholdParams());
  const auto x = randomValues(16, 4);
  auto c = g.cc->Encrypt(g.joint, g.cc->MakeCKKSPackedPlaintext(x));

  // A switching key with a digit missing.
  EvalKey ek = g.cc->KeySwitchGen(g.shares[0].secretKey, g.shares[0].secretKey);
  // A copy loses the digit; ek stays whole for the checks below.
  auto cut = std::make_shared<EvalKeyImpl>(*ek);
  cut->key.pop_back();
  EXPECT_THROW(g.cc->MultiKeySwitchGen(g.shares[1].secretKey, g.shares[1].secretKey, cut), std::invalid_argument);
  EXPECT_THROW(g.cc->MultiAddEvalKeys(ek, cut, g.tag), std::invalid_argument);
  EXPECT_THROW(g.cc->InsertEvalMultKey({cut}), std::invalid_argument);
  EXPECT_THROW(g.cc->MultiMultEvalKey(g.shares[1].secretKey, nullptr, g.tag), std::invalid_argument);

  // Rotation shares need the base's key of every index; an invalid Galois element is refused.
  auto empty = std::make_shared<EvalKeyMap>();
  EXPECT_THROW(g.cc->MultiEvalAtIndexKeyGen(g.shares[1].secretKey, empty, {1}, g.tag), std::invalid_argument);
  auto bad = std::make_shared<EvalKeyMap>();
  (*bad)[2] = ek;
  // Valid Galois elements are odd, so the index 2 is refused whatever key it carries.
  EXPECT_THROW(g.cc->InsertEvalAutomorphismKey(bad, g.tag), std::invalid_argument);
  // Only the indexes present in both maps are summed.
  (*empty)[3] = ek;
  auto both = std::make_shared<EvalKeyMap>();
  (*both)[3] = ek;
  (*both)[5] = ek;
  // One map holds 3 and 5, the other only 3, so one key is left.
  EXPECT_EQ(g.cc->MultiAddEvalAutomorphismKeys(both, empty, g.tag)->size(), 1u);

  // A product not relinearised has three polynomials; fusion needs single polynomials at one level.
  auto unrelinearised = g.cc->EvalMultNoRelin(c, c);
  EXPECT_THROW(g.cc->MultipartyDecryptMain({unrelinearised}, g.shares[0].secretKey, 3), std::invalid_argument);
  Plaintext p;
  EXPECT_THROW(g.cc->MultipartyDecryptFusion({}, &p), std::invalid_argument);
  // A whole ciphertext has two polynomials and cannot stand in for a partial decryption.
  EXPECT_THROW(g.cc->MultipartyDecryptFusion({c}, &p), std::invalid_argument);
  auto lead = g.cc->MultipartyDecryptLead({c}, g.shares[0].secretKey, 3);
  auto lower = c->Clone();
  g.cc->LevelReduceInternalInPlace(lower, 1);
  auto main = g.cc->MultipartyDecryptMain({lower}, g.shares[1].secretKey, 3);
  // The lead part is at level 0 and the main part, made from the reduced clone, at level 1.
  EXPECT_THROW(g.cc->MultipartyDecryptFusion({lead[0], main[0]}, &p), std::invalid_argument);
  EXPECT_THROW(g.cc->MultipartyKeyGen(g.joint, true, true), std::invalid_argument);
}

TEST(ThresholdTest, ProductsAtTheLowestLevelAreFloodedRelativeToTheirScale)
{
  // 28-bit scaling primes: a product at the lowest level keeps its doubled scale (2^56 below q0), so its
  // flooding is scaled up by 2^28 and drawn in extended precision.
  CCParams p = thresholdParams();
  p.multiplicativeDepth = 1;
  p.scalingModSize = 28;
  ThreeParties g(p);
  g.makeMultKey();
  const auto x = randomValues(1024, 5);
  auto c = g.cc->Encrypt(g.joint, g.cc->MakeCKKSPackedPlaintext(x));
  // Drops the 28-bit prime before the product, so nothing is left to rescale by and the product
  // keeps scale degree 2.
  g.cc->LevelReduceInternalInPlace(c, 1);
  auto product = g.cc->EvalMult(c, c);
  ASSERT_EQ(product->GetNoiseScaleDeg(), 2u);
  const double sigma = g.cc->FloodingStdDev(3, product->GetScalingFactor(), 1);
  // Confirms that the case reaches the wide range: from 2^52 on, a double has no bits left for a
  // fraction.
  EXPECT_GT(8 * sigma, 0x1.0p52);
  // The same share decrypts the same ciphertext twice, so a difference between the results can
  // come only from the noise.
  auto a = g.cc->MultipartyDecryptMain({product}, g.shares[0].secretKey, 3);
  auto b = g.cc->MultipartyDecryptMain({product}, g.shares[0].secretKey, 3);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]->noiseScaleDeg, 2u);
  EXPECT_EQ(a[0]->GetScalingFactor(), product->GetScalingFactor());
  // The two draws differ: the noise is fresh and nonzero.
  const auto* pa = a[0]->ct.data(0);
  const auto* pb = b[0]->ct.data(0);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < 2048; ++i)
    differing += pa[i] != pb[i];
  // Compares the 2048 coefficients under the one remaining prime and leaves room for a few chance
  // matches.
  EXPECT_GT(differing, 2000u);
}
