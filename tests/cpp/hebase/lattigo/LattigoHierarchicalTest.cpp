// Hierarchical rotation keys: a context of the N=2^13 pair keeps keys only
// for its small and large steps, is saved compact without its secret key,
// and derives every rotation key after loading. The derivation plan's
// choice of starting key, and the default large steps.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"

using namespace kestrova;

namespace {

// Checks rotation keys that a context derives from a few small-step and large-step keys instead of
// storing them all. A requirement built here switches the hierarchical mode on and sets the ratio
// that spaces the default large steps. One test takes a context through saving, loading,
// derivation and rotation, and compares the decrypted slots with clear values. The others check
// the pure step arithmetic, the derivation plan and the refusal to save with a contradicting flag.
// Derivation needs no secret key, so the key is loaded only when results are decrypted.
HeConfigRequirement hierarchical(int slots, int depth, double ratio)
{
  // The N13 set holds 3 integer bits above its scale.
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, 30, 3);
  req.securityLevel = 128;
  req.publicFunctions.setBool("hierarchicalKeys", true);
  req.publicFunctions.setDouble("hierarchicalRatio", ratio);
  return req;
}

// Turns each key's Galois element back into a rotation step in 0..slots-1 and sorts the steps, so
// that comparisons do not depend on the order of the keys. The parameters must be those the keys
// were made for: the small and the large keys each have their own.
std::vector<int> stepsOf(const latticpp::RotationKeys& keys,
                         const latticpp::Parameters& params)
{
  std::vector<int> res;
  int slots = static_cast<int>(latticpp::numSlots(params));
  for (uint64_t g : latticpp::getGaloisElementsOfRotationKeys(keys))
    res.push_back(static_cast<int>(
        (latticpp::rotationFromGaloisElement(params, g) + slots) % slots));
  std::sort(res.begin(), res.end());
  return res;
}

std::string saved(const HeContext& he)
{
  std::ostringstream out;
  he.save(out);
  return out.str();
}

} // namespace

TEST(LattigoHierarchicalTest, LoadedContextDerivesEveryRotationKey)
{
  // Ratio 0.5 spaces the large steps by 1 / 0.5 = 2 powers of two, hence the factor 4 between
  // them. 4096 itself is left out, being a full turn of the slots.
  LattigoContext he;
  he.init(hierarchical(4096, 3, 0.5));
  EXPECT_EQ(3, he.getTopChainIndex());
  EXPECT_EQ(4096, he.slotCount());
  EXPECT_EQ(30, he.getFractionalPartPrecision());
  EXPECT_EQ(3, he.getIntegerPartPrecision());
  // Small step 1 only; large steps 1, 4, 16, 64, 256, 1024.
  EXPECT_EQ(std::vector<int>({1}),
            stepsOf(he.getRotationKeys(), he.getParameters()));
  EXPECT_EQ(std::vector<int>({1, 4, 16, 64, 256, 1024}),
            stepsOf(he.getLargeRotationKeys(), he.getLargeParameters()));
  // Only the small keys are ready for rotating here. Step 8 and the negative steps have to wait
  // for the derivation.
  EXPECT_TRUE(he.isRotationExist(1));
  EXPECT_FALSE(he.isRotationExist(8));
  EXPECT_FALSE(he.isRotationExist(-1));

  int n = he.slotCount();
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i)
    x[i] = std::sin(0.01 * i) * 3;
  Encoder enc(he);
  // The ciphertext and the secret key are saved apart from the context, so the loaded side can
  // rotate first and get the key last.
  std::ostringstream cipherOut, keyOut;
  CTile c(he);
  enc.encodeEncrypt(c, x);
  c.save(cipherOut);
  he.saveSecretKey(keyOut);
  std::string compact = saved(he);

  std::istringstream in(compact);
  std::shared_ptr<HeContext> loaded = loadHeContext(in);
  auto* lat = dynamic_cast<LattigoContext*>(loaded.get());
  ASSERT_NE(nullptr, lat);
  EXPECT_FALSE(lat->hasSecretKey());
  // Loading alone derives nothing; the call below does.
  EXPECT_FALSE(lat->isRotationExist(8));
  lat->genRotKeysFromHierarchicalKeys();
  for (int k = 1; k < n; k *= 2) {
    EXPECT_TRUE(lat->isRotationExist(k)) << k;
    EXPECT_TRUE(lat->isRotationExist(-k)) << -k;
  }
  size_t keys = latticpp::getNumSwitchingKeys(lat->getRotationKeys());
  EXPECT_EQ(23u, keys); // 12 powers of two and 11 negatives (-2048 = 2048)
  lat->genRotKeysFromHierarchicalKeys(); // nothing new to derive
  EXPECT_EQ(keys, latticpp::getNumSwitchingKeys(lat->getRotationKeys()));

  std::string expanded = saved(*lat);
  // The derived keys are saved too, so a context saved after derivation loses the compact size.
  EXPECT_GT(expanded.size(), 2 * compact.size())
      << compact.size() << " " << expanded.size();

  // Rotations with the derived keys, checked after the key comes.
  std::vector<CTile> rotated;
  // 1 was a stored key, while 8 and -1 are derived. 100 is no power of two and has no key of its
  // own, so it must be composed, for example as 64 + 32 + 4.
  const int rotations[] = {1, 8, 100, -1};
  for (int r : rotations) {
    CTile t(*loaded);
    // Reading consumes the stream, so every rotation opens a new one over the same bytes.
    std::istringstream cin(cipherOut.str());
    t.load(cin);
    t.rotate(r);
    rotated.push_back(t);
  }
  std::istringstream kin(keyOut.str());
  loaded->loadSecretKey(kin);
  Encoder loadedEnc(*loaded);
  for (size_t i = 0; i < rotated.size(); ++i) {
    std::vector<double> got = loadedEnc.decryptDecodeDouble(rotated[i]);
    double worst = 0;
    // Slot j of the result holds x[j + r]. The double modulo keeps the index non-negative: for j =
    // 0 and r = -1, -1 % 4096 is -1, and adding 4096 gives 4095.
    for (int j = 0; j < n; ++j)
      worst = std::max(
          worst, std::fabs(got[j] - x[((j + rotations[i]) % n + n) % n]));
    EXPECT_LT(worst, 1e-3) << "rotation " << rotations[i];
  }
}

TEST(LattigoHierarchicalTest, DefaultLargeStepsFollowTheRatio)
{
  struct Case
  {
    int slots;
    double ratio;
    std::vector<int> expected;
  };
  // The expected steps are the powers 2^(e*i) below the slot count, with e the rounded 1 / ratio.
  // For 0.3, 3.33 rounds to 3, giving 1, 8, 64, 512, 4096; the next, 32768, exceeds 16384 slots.
  const Case cases[] = {
      {16384, 0.5, {1, 4, 16, 64, 256, 1024, 4096}},
      {16384, 0.3, {1, 8, 64, 512, 4096}},
      {4096, 1.0, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048}},
      {4096, 0.4, {1, 8, 64, 512}}, // 1 / 0.4 = 2.5: halves round up
      {8192, 0.1, {1, 1024}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " " + std::to_string(c.ratio));
    EXPECT_EQ(c.expected, LattigoUtils::defaultLargeSteps(c.slots, c.ratio));
  }

  // A context takes them when no large steps are given, and the given ones
  // otherwise.
  LattigoContext he;
  he.init(hierarchical(4096, 2, 0.3));
  EXPECT_EQ(std::vector<int>({1, 8, 64, 512}),
            stepsOf(he.getLargeRotationKeys(), he.getLargeParameters()));
  // The ratio is still set here, so this also shows that explicit steps win over it.
  HeConfigRequirement req = hierarchical(4096, 2, 0.3);
  req.publicFunctions.setIntArray("hierarchicalSmallRotSteps", {1, 3});
  req.publicFunctions.setIntArray("hierarchicalLargeRotSteps", {2, 32});
  LattigoContext given;
  given.init(req);
  EXPECT_EQ(std::vector<int>({1, 3}),
            stepsOf(given.getRotationKeys(), given.getParameters()));
  EXPECT_EQ(std::vector<int>({2, 32}),
            stepsOf(given.getLargeRotationKeys(), given.getLargeParameters()));
  // Steps of the other parity than 1 and 3 cannot be reached with even
  // large steps: 2 is the first.
  expectMessage([&] { given.genRotKeysFromHierarchicalKeys(); },
                "LattigoUtils::genHierarchicalRotKeys - Unable to generate "
                "needed rotation key. Needed rotation: 2");
}

TEST(LattigoHierarchicalTest, PlanStartsFromTheCheapestKnownKey)
{
  typedef LattigoUtils::DerivationStep Step;
  struct Case
  {
    const char* what;
    int slots;
    std::vector<int> known, large, needed;
    // Parallel lists, one entry per planned derivation: the step made, the key it starts from, and
    // the large rotations spent in total, including those that made the start.
    std::vector<int> steps, starts, costs;
    int unreachable;
  };
  // In the first case 7 is 3 + 4, one large rotation, against 1 + 2 + 4 with two. In the second, 9
  // costs two in total either way, but from the derived 5 only one is left to do. In the third, 1
  // + 2 and 5 + 6 = 11 both reach 3 modulo 8, so the smaller start wins. In the fourth, -13 and 35
  // both become 3 and are planned once. In the last, steps are taken in ascending order: 5 is
  // planned, 6 stops the plan, and 9 is not reached.
  const Case cases[] = {
      {"fewest large rotations in total", 32, {1, 3}, {2, 4}, {7},
       {7}, {3}, {1}, -1},
      {"a derived key is a start; on equal totals, fewer large rotations",
       32, {1}, {4}, {5, 9}, {5, 9}, {1, 5}, {1, 2}, -1},
      {"on a full tie, the smallest start", 8, {1, 5}, {2, 6}, {3},
       {3}, {1}, {1}, -1},
      {"steps reduced modulo the slots, known ones skipped", 16, {1}, {2},
       {-13, 1, 17, 35}, {3}, {1}, {1}, -1},
      {"stops before an unreachable step", 16, {1}, {4}, {9, 6, 5},
       {5}, {1}, {1}, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at a value no case expects, so the plan has to write -1 itself when everything is
    // reachable.
    int unreachable = 0;
    std::vector<Step> plan = LattigoUtils::planHierarchicalRotKeys(
        c.slots, c.known, c.large, c.needed, unreachable);
    EXPECT_EQ(c.unreachable, unreachable);
    ASSERT_EQ(c.steps.size(), plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(c.steps[i], plan[i].step);
      EXPECT_EQ(c.starts[i], plan[i].start);
      EXPECT_EQ(c.costs[i], plan[i].cost);
      // The order and choice of the parts is left open; only their sum with the start must land on
      // the step, modulo the slots because rotation is cyclic.
      int sum = plan[i].start;
      for (int p : plan[i].parts)
        sum += p;
      EXPECT_EQ(plan[i].step, sum % c.slots);
    }
  }
}

// The flag passed to save must match the keys the context really has, in both directions:
// hierarchical keys with the flag off, then classic keys with it on.
TEST(LattigoHierarchicalTest, SavedPublicFunctionsMustAgreeOnHierarchicalKeys)
{
  LattigoContext he;
  he.init(hierarchical(4096, 2, 0.5));
  PublicFunctions flat = he.getHeConfigRequirement().publicFunctions;
  flat.setBool("hierarchicalKeys", false);
  std::ostringstream out;
  EXPECT_EQ("LattigoContext::saveImpl - the public functions do not ask for "
            "hierarchical keys, but the context has them",
            messageOf<std::invalid_argument>([&] { he.save(out, flat); }));

  HeConfigRequirement plain = HeConfigRequirement::insecure(1024, 1, 30, 10);
  LattigoContext classic;
  classic.init(plain);
  PublicFunctions asking = classic.getHeConfigRequirement().publicFunctions;
  asking.setBool("hierarchicalKeys", true);
  std::ostringstream out2;
  EXPECT_THROW(classic.save(out2, asking), std::invalid_argument);
}
