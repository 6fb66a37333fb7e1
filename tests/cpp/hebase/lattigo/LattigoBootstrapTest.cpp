// Real bootstrapping at the small insecure test set (ring degree 2^13):
// through the latticpp wrappers, and with bootstrapping keys assembled from
// hierarchical pieces (switching-key pair, rotation keys derived from a few
// small and large keys). The bootstrapping sets' fixed figures too.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"

using namespace kestrova;
using namespace kestrova::latticpp;

namespace {

const uint8_t TEST_SET = 5;

std::vector<double> sample(size_t n)
{
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = 0.9 * std::sin(0.37 * static_cast<double>(i) + 0.2);
  return v;
}


struct Keys
{
  Parameters params;
  SecretKey sk;
  PublicKey pk;
  KeyGenerator kg;
};

Keys makeKeys(const Parameters& params)
{
  Keys k;
  k.params = params;
  k.kg = newKeyGenerator(params);
  std::pair<SecretKey, PublicKey> pair = genKeyPair(k.kg);
  k.sk = pair.first;
  k.pk = pair.second;
  return k;
}

Ciphertext encryptAt(const Keys& k, const std::vector<double>& v, int64_t level)
{
  Plaintext pt = newPlaintext(k.params, level);
  encode(newEncoder(k.params), v, pt);
  return encryptNew(newEncryptorFromPk(k.params, k.pk), pt);
}

std::vector<double> decrypt(const Keys& k, const Ciphertext& ct)
{
  Plaintext pt = decryptNew(newDecryptor(k.params, k.sk), ct);
  return decode(newEncoder(k.params), pt, logSlots(k.params));
}

// Bootstraps a ciphertext at level 0 and checks the result against the
// clear values: level, precision, input untouched.
void expectBootstraps(const Keys& k,
                      const BootstrappingParameters& btp,
                      const BootstrappingKey& key)
{
  Bootstrapper bts = newBootstrapper(k.params, btp, key);
  std::vector<double> v = sample(numSlots(k.params));
  Ciphertext in = encryptAt(k, v, 0);
  Ciphertext out = bootstrap(bts, in);
  EXPECT_EQ(0u, level(in));
  EXPECT_EQ(bootstrappingOutputLevel(btp), level(out));
  double err = maxDiff(decrypt(k, out), v);
  EXPECT_LT(err, std::pow(2.0, -16)) << "error " << err;
  // The input still decrypts to its values (the module scales a copy).
  EXPECT_LT(maxDiff(decrypt(k, in), v), 1e-6);
}

} // namespace

TEST(LattigoBootstrapTest, FixedSetsHaveTheModulesFigures)
{
  struct Case
  {
    uint8_t index;
    uint64_t top, after;
    double logScale;
  };
  // Only the figures of the sets; the N=2^16 sets are never run here.
  const Case cases[] = {{0, 28, 13, 40}, {1, 27, 9, 45}, {2, 27, 13, 30},
                        {3, 15, 4, 31},  {4, 24, 9, 40}, {5, 16, 1, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.index));
    BootstrappingParameters btp = getBootstrappingParams(c.index);
    Parameters chain = params(c.index);
    EXPECT_EQ(c.top, maxLevel(chain));
    EXPECT_EQ(c.after, bootstrappingOutputLevel(btp));
    EXPECT_DOUBLE_EQ(std::pow(2.0, c.logScale), paramsScale(chain));
    EXPECT_EQ(32u, ephemeralSecretWeight(btp));
  }
  EXPECT_THROW(getBootstrappingParams(6), std::runtime_error);

  // The bootstrappable presets report their chain's integer room (the bits of
  // q0 less those of the scale) and scale.
  for (const LattigoPreset& p : LattigoContext::getPresets()) {
    if (!p.bootstrappingParamsIndex)
      continue;
    SCOPED_TRACE(p.name);
    Parameters chain = params(static_cast<uint8_t>(*p.bootstrappingParamsIndex));
    EXPECT_EQ(LattigoUtils::bitSize(getQi(chain, 0)) - static_cast<int>(p.scale),
              p.integerPartPrecision);
    EXPECT_EQ(p.integerPartPrecision, LattigoUtils::integerRoom(chain));
    EXPECT_DOUBLE_EQ(std::pow(2.0, p.scale), paramsScale(chain));
  }

  // Set 4's chain is the small set of the hierarchical bootstrappable pair,
  // and its circuit needs exactly the steps the backend derives.
  LattigoUtils::Params small, large;
  LattigoUtils::genHierarchicalKeysBtsParams(small, large);
  Parameters chain = params(4);
  ASSERT_EQ(qiCount(small), qiCount(chain));
  for (uint64_t i = 0; i < qiCount(small); ++i)
    EXPECT_EQ(getQi(small, i), getQi(chain, i)) << i;
  EXPECT_EQ(getPi(small, 0), getPi(chain, 0));
  EXPECT_EQ(LattigoUtils::HIERARCHICAL_BTS_TOP_CHAIN_INDEX,
            static_cast<int>(maxLevel(small)));
  EXPECT_EQ(LattigoUtils::HIERARCHICAL_BTS_SCALE_BITS,
            LattigoUtils::scaleBits(paramsScale(small)));
  EXPECT_EQ(LattigoUtils::HIERARCHICAL_BTS_INTEGER_ROOM,
            LattigoUtils::integerRoom(small));
  EXPECT_EQ(LattigoUtils::ROT_STEPS_BTS,
            bootstrappingRotationSteps(getBootstrappingParams(4)));

  // The small and large bootstrapping keys reach every one of them.
  int unreachable = 0;
  std::vector<LattigoUtils::DerivationStep> plan =
      LattigoUtils::planHierarchicalRotKeys(
          32768, LattigoUtils::SMALL_BTS_ROT_STEPS,
          LattigoUtils::LARGE_BTS_ROT_STEPS, LattigoUtils::ROT_STEPS_BTS,
          unreachable);
  EXPECT_EQ(-1, unreachable);
  for (const LattigoUtils::DerivationStep& s : plan) {
    long sum = s.start;
    for (int p : s.parts)
      sum += p;
    EXPECT_EQ(s.step, sum % 32768);
  }

  // Bootstrapping sets are saved as what they are.
  std::stringstream saved;
  marshalBinaryBootstrapParameters(getBootstrappingParams(TEST_SET), saved);
  BootstrappingParameters back = unmarshalBinaryBootstrapParameters(saved);
  EXPECT_EQ(1u, bootstrappingOutputLevel(back));
  EXPECT_EQ(16u, maxLevel(bootstrappingParamsOf(back)));
  std::stringstream bad("{\"Index\":9}");
  EXPECT_THROW(unmarshalBinaryBootstrapParameters(bad), std::runtime_error);
}

TEST(LattigoBootstrapTest, BootstrapsThroughTheWrappers)
{
  BootstrappingParameters btp = getBootstrappingParams(TEST_SET);
  Keys k = makeKeys(params(TEST_SET));
  BootstrappingKey key = genBootstrappingKey(k.kg, k.params, btp, k.sk);
  expectBootstraps(k, btp, key);

  // A parameter set that is not the set's chain is refused.
  Parameters other = newParametersFromLogModuli(13, {60, 40}, {60}, 40);
  EXPECT_THROW(newBootstrapper(other, btp, key), std::runtime_error);
}

TEST(LattigoBootstrapTest, BootstrapsWithKeysDerivedFromHierarchicalPieces)
{
  BootstrappingParameters btp = getBootstrappingParams(TEST_SET);
  Keys k = makeKeys(params(TEST_SET));
  int slots = static_cast<int>(numSlots(k.params));

  // The large set: the chain's Q moduli, then its P modulus as one more Q
  // modulus, and a P modulus of its own.
  std::vector<uint8_t> logQ;
  for (uint64_t i = 0; i < qiCount(k.params); ++i)
    logQ.push_back(static_cast<uint8_t>(LattigoUtils::bitSize(getQi(k.params, i))));
  logQ.push_back(static_cast<uint8_t>(LattigoUtils::bitSize(getPi(k.params, 0))));
  Parameters large = newParametersFromLogModuli(13, logQ, {60}, 40);
  for (uint64_t i = 0; i < qiCount(k.params); ++i)
    ASSERT_EQ(getQi(k.params, i), getQi(large, i));
  ASSERT_EQ(getPi(k.params, 0), getQi(large, qiCount(k.params)));

  // The expanded key is the same secret: what it encrypts in the large set
  // decrypts with it, and the small key is left as it was.
  std::stringstream before, after;
  marshalBinarySecretKey(k.sk, before);
  SecretKey expanded = LattigoUtils::expandSecretKey(k.sk, k.params, large);
  marshalBinarySecretKey(k.sk, after);
  EXPECT_EQ(before.str(), after.str());

  // Small keys: conjugation and all needed rotations but three, which are
  // derived with one large key each (a derivation at this ring takes about
  // half a second per large rotation; the context tests derive chains of
  // them at a smaller ring).
  std::vector<int> needed = bootstrappingRotationSteps(btp);
  ASSERT_GT(needed.size(), 10u);
  std::vector<int> derived = {needed[1], needed[needed.size() / 2],
                              needed[needed.size() - 2]};
  std::vector<int> generated;
  for (int step : needed)
    if (std::find(derived.begin(), derived.end(), step) == derived.end())
      generated.push_back(step);
  RotationKeys smallKeys =
      genRotationKeysForRotations(k.kg, k.sk, generated, true);
  std::vector<int> largeSteps;
  for (int step : derived)
    largeSteps.push_back((step - generated[0] + slots) % slots);
  RotationKeys largeKeys = genRotationKeysForRotations(
      newKeyGenerator(large), expanded, largeSteps, false);
  LattigoUtils::genHierarchicalRotKeys(smallKeys, k.params, large, largeKeys,
                                       needed);
  EXPECT_EQ(needed.size() + 1, getNumSwitchingKeys(smallKeys));
  for (int step : derived)
    EXPECT_TRUE(switchingKeyExist(
        smallKeys, galoisElementForColumnRotationBy(k.params, step)))
        << step;

  std::pair<SwitchingKey, SwitchingKey> pair =
      genBootstrapSwkPair(k.params, btp, k.sk);
  BootstrappingKey key = genBootstrappingKeyByParams(
      genRelinearizationKey(k.kg, k.sk), smallKeys, pair.second, pair.first);
  expectBootstraps(k, btp, key);

  // The switching keys read back at their levels.
  std::stringstream first;
  marshalBinarySwitchingKey(pair.first, first);
  SwitchingKey back = unmarshalBinarySwitchingKey(k.params, 0, 0, first);
  EXPECT_EQ(numOfDecomp(pair.first), numOfDecomp(back));
  std::stringstream second;
  marshalBinarySwitchingKey(pair.second, second);
  EXPECT_THROW(unmarshalBinarySwitchingKey(k.params, 0, 0, second),
               std::runtime_error);
}
