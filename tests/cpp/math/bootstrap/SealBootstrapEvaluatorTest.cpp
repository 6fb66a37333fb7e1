// The SEAL backend's side of bootstrapping: the trait stays off, the modulus
// raise keeps the coefficients modulo q0, the sparse secret key and its
// saves, and the refusals the evaluator makes before any matrix is built.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "support/BootstrapLinearSupport.h"
#include "support/BootstrappableSealContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Without Galois keys: nothing here rotates.
std::shared_ptr<SealCkksContext> sealContext(int slots, int depth, int h = 0,
                                             bool traitOn = false)
{
  // The trait belongs to the context class, not to the requirement, so choosing the class is what
  // turns it on. A context of the plain class still initialises, as long as no bootstrapping is
  // asked for.
  std::shared_ptr<SealCkksContext> he =
      traitOn ? std::make_shared<BootstrappableSealContext>()
              : std::make_shared<SealCkksContext>();
  he->setSecretKeyHammingWeight(h);
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  he->init(req);
  return he;
}

// The decrypted coefficients of c, centred, modulo the first prime q0
// (every higher prime is ignored).
std::vector<int64_t> coefficientsModQ0(const SealCkksContext& he, const CTile& c)
{
  PTile p(he);
  Encoder(he).decrypt(p, c);
  // The cast to a reference throws if the plaintext is not a SEAL one, so a wrong context type
  // cannot lead to reading foreign data.
  const auto& sp = dynamic_cast<const SealCkksPlaintext&>(p.getImpl());
  // The outer vector runs over the coefficients and the inner one over the primes of the chain, so
  // entry 0 is the residue modulo q0.
  std::vector<std::vector<uint64_t>> residues =
      SealCkksPlaintext::getCoefsCRT(he, sp.getPlaintext());
  const uint64_t q0 = he.getModulusChain()->at(0);
  std::vector<int64_t> out;
  // Maps a residue to the representative nearest zero: with q0 = 17, 8 stays 8, 9 becomes -8 and
  // 16 becomes -1. Both operands are made signed before the subtraction, since the unsigned
  // difference would wrap around.
  for (const std::vector<uint64_t>& r : residues)
    out.push_back(r.at(0) > q0 / 2
                      ? static_cast<int64_t>(r[0]) - static_cast<int64_t>(q0)
                      : static_cast<int64_t>(r[0]));
  return out;
}

} // namespace

TEST(SealBootstrapEvaluatorTest, SealCkksDoesNotOfferBootstrapping)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 20, 40, 10);
  req.bootstrappable = true;
  try {
    // The same slot count and depth work elsewhere in these tests when bootstrapping is not
    // requested, so the refusal here comes from the trait and not from the parameters.
    HeContext::create("SEAL_CKKS", req);
    FAIL() << "a bootstrappable SEAL_CKKS context was created";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Given configuration requirement is not feasible: SEAL_CKKS does not declare "
                           "bootstrapping (its trait supportsCKKSBootstrapping is off): its bootstrap is one "
                           "for test contexts");
  }
}

TEST(SealBootstrapEvaluatorTest, RemodKeepsCoefficientsModuloTheFirstPrime)
{
  // Depth 4 gives chain indexes 0 to 4, so the raises below go to the index next to the bottom and
  // to the very top.
  std::shared_ptr<SealCkksContext> he = sealContext(1024, 4);
  Encoder enc(*he);
  std::vector<double> v = {0.5, -0.25, 0.125, 0.75};
  // resize fills the new slots with -0.5 and keeps the first four, so the vector has several
  // distinct values and a constant tail.
  v.resize(1024, -0.5);
  CTile c(*he);
  enc.encodeEncrypt(c, v, 0);
  // Compared as exact integers. The raise may add multiples of q0 but must keep each coefficient
  // modulo q0, encryption noise included, so no tolerance is needed.
  const std::vector<int64_t> before = coefficientsModQ0(*he, c);
  const double scale = c.getScale();
  for (int k : {1, 4}) {
    // A fresh copy for each target, because the raise changes the tile and has to start from chain
    // index 0.
    CTile r(c);
    r.getImpl().remod(k);
    EXPECT_EQ(r.getChainIndex(), k);
    // Raising the modulus multiplies nothing, so the scale must be bit for bit the old one.
    EXPECT_EQ(r.getScale(), scale);
    EXPECT_EQ(coefficientsModQ0(*he, r), before) << "k=" << k;
    // The higher primes see the input plus multiples of q0: the decoded
    // values are far from the input (an exact copy would be a fault in
    // how the test reads the raise, not a success).
    std::vector<double> out = enc.decryptDecodeDouble(r);
    double far = 0;
    for (size_t i = 0; i < v.size(); ++i)
      far = std::max(far, std::fabs(out[i] - v[i]));
    EXPECT_GT(far, 1.0) << "k=" << k;
  }
  struct Bad
  {
    int from, to;
  };
  // The pairs are a raise to the same index, one past the top index 4, one to a negative index,
  // and one that starts above the bottom of the chain.
  for (const Bad& b : {Bad{0, 0}, Bad{0, 5}, Bad{0, -1}, Bad{1, 3}}) {
    CTile r(*he);
    enc.encodeEncrypt(r, v, b.from);
    EXPECT_THROW(r.getImpl().remod(b.to), std::invalid_argument)
        << b.from << " -> " << b.to;
    // A refused raise must leave the tile usable at the index it had.
    EXPECT_EQ(r.getChainIndex(), b.from);
  }
}

TEST(SealBootstrapEvaluatorTest, SparseSecretKeyIsCheckedAndSavedWhole)
{
  {
    auto he = std::make_shared<SealCkksContext>();
    // The setter accepts the weight because the security level is not known yet; the conflict is
    // found in init.
    he->setSecretKeyHammingWeight(64);
    HeConfigRequirement req(4096, 2, 30, 10, 128);
    try {
      he->init(req);
      FAIL() << "a sparse key was made at security level 128";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "A sparse secret key is allowed only at security level 0");
    }
    // The check has to come before any key is generated: after the refusal the context counts as
    // uninitialised and holds no secret key.
    EXPECT_FALSE(he->isInitialized());
    EXPECT_FALSE(he->hasSecretKey());
  }
  {
    auto he = std::make_shared<SealCkksContext>();
    EXPECT_THROW(he->setSecretKeyHammingWeight(-1), std::invalid_argument);
    // A ring for 1024 slots has 2048 coefficients, so 2049 nonzero ones are one too many. The
    // setter cannot know the ring size and only init can refuse, whereas a negative weight is
    // refused at once.
    he->setSecretKeyHammingWeight(2049);
    EXPECT_THROW(he->init(HeConfigRequirement::insecure(1024, 2, 30, 10)),
                 std::invalid_argument);
    EXPECT_FALSE(he->hasSecretKey());
  }

  std::shared_ptr<SealCkksContext> he = sealContext(1024, 2, 64);
  // Once the key exists its weight is fixed; even going back to 0 is refused.
  EXPECT_THROW(he->setSecretKeyHammingWeight(0), std::exception);
  std::stringstream seedOnly;
  // Saving just the seed is refused for a sparse key, so the round trip below passes false to save
  // and load the key in full.
  EXPECT_THROW(he->saveSecretKey(seedOnly, true), std::runtime_error);

  Encoder enc(*he);
  std::vector<double> v(1024);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = std::cos(0.01 * static_cast<double>(i));
  CTile c(*he);
  enc.encodeEncrypt(c, v);
  std::stringstream ctx, key, ct;
  // Context, secret key and ciphertext go to three separate streams, as the saved context does not
  // carry the secret key.
  he->save(ctx);
  he->saveSecretKey(key, false);
  c.save(ct);

  auto loaded = std::make_shared<SealCkksContext>();
  // The order matters: the context is loaded first because both the key and the tile belong to it,
  // and the tile can be decrypted only after the key is there.
  loaded->load(ctx);
  loaded->loadSecretKey(key, false);
  CTile back(*loaded);
  back.load(ct);
  std::vector<double> out = Encoder(*loaded).decryptDecodeDouble(back);
  for (size_t i = 0; i < v.size(); ++i)
    ASSERT_NEAR(out[i], v[i], 1e-4) << i;
}

TEST(SealBootstrapEvaluatorTest, RefusalsComeBeforeAnyMatrix)
{
  ScratchCacheDir cache;
  std::shared_ptr<SealCkksContext> plain = sealContext(1024, 20);
  // This context has the trait and the sparse key, so the refusals in the loop come from the
  // config alone.
  std::shared_ptr<SealCkksContext> he = sealContext(1024, 20, 64, true);
  BootstrapConfig unit;
  unit.range = UNIT_RANGE;
  // The trait assertion comes first.
  EXPECT_ANY_THROW(SealBootstrapEvaluator(*plain, unit));
  struct Case
  {
    BootstrapRange range;
    bool c2sFFT, s2cFFT;
    std::string message;
  };
  // Two ranges other than the default one are refused with either message alike. The last case
  // keeps the default range and fails on its pair of FFT flags, a dense coef2slot with an FFT
  // slot2coef.
  for (const Case& k :
       {Case{UNIT_RANGE, true, true, "Seal supports only default BootstrapRange"},
        Case{EXTENDED_RANGE, true, true, "Seal supports only default BootstrapRange"},
        Case{DEFAULT_RANGE, false, true,
             "!coef2slotViaFFT & slot2coefViaFFT not supported together"}}) {
    BootstrapConfig config;
    config.range = k.range;
    config.coef2slotViaFFT = k.c2sFFT;
    config.slot2coefViaFFT = k.s2cFFT;
    try {
      auto e = he->createAbstractBootstrapEvaluator(config);
      FAIL() << "accepted: " << k.message;
    } catch (const std::exception& e) {
      // The whole text is compared, so a refusal for another reason does not count as a success.
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // Nothing was written to the matrix cache.
  EXPECT_TRUE(std::filesystem::is_empty(cache.path()) ||
              !std::filesystem::exists(cache.path()));
}

// The bootstrap handles slot values in [-1, 1]; beyond, a real ciphertext
// comes back as garbage without a sign. The simulated contexts know the
// values: on a mockup context, and on a debug context with a mockup
// reference side, an input outside the range is refused before the tile
// changes, naming the slot, the value and the range. Imaginary parts count
// only for complex data.
TEST(SealBootstrapEvaluatorTest, SimulatedContextsRefuseInputsOutsideTheRange)
{
  ScratchCacheDir cache;
  // The bootstrap utilities change the precision of standard output.
  const std::streamsize savedPrecision = std::cout.precision();
  const int slots = 16;
  std::shared_ptr<MockupContext> mockup = mockupContext(slots);
  std::shared_ptr<MockupContext> main = mockupContext(slots);
  std::shared_ptr<MockupContext> reference = mockupContext(slots);
  // The evaluator reads q0 from the modulus chain, which a mockup holds only
  // when given.
  auto chain = std::make_shared<std::vector<uint64_t>>(21, 1ULL << 40);
  chain->at(0) = 1ULL << 50;
  mockup->setModulusChain(chain);
  main->setModulusChain(chain);
  // Refers to the two mockup contexts, which are declared before it and so are destroyed after it.
  DebugContext debug(*main, *reference, 1e-3, false);
  struct Case
  {
    std::string name;
    std::vector<std::complex<double>> values;
    bool complexData;
    std::string refusal; // empty: accepted
  };
  std::vector<std::complex<double>> inside(slots);
  // An even ramp that includes both ends: slot 0 holds -1 and slot 15 holds -1 + 2 * 15 / 15 = 1.
  // The accepted case therefore tests the closed range.
  for (int i = 0; i < slots; ++i)
    inside[i] = {-1.0 + 2.0 * i / (slots - 1), 0.0};
  // Works on a copy of the ramp with one slot replaced, so the slot named in a refusal is the
  // single one out of range.
  auto with = [&](int slot, std::complex<double> v) {
    std::vector<std::complex<double>> res = inside;
    res[slot] = v;
    return res;
  };
  // The value -1.0001 sits just past the lower end. The pair with imaginary part 2 has the same
  // values twice and differs in complexData alone, so one is accepted and the other refused.
  const std::vector<Case> cases = {
      {"[-1, 1]", inside, false, ""},
      {"1.5", with(3, 1.5), false,
       "Cannot bootstrap: slot 3 holds 1.5 (real part), outside the range [-1, 1] this bootstrap handles"},
      {"-1.0001", with(7, -1.0001), false,
       "Cannot bootstrap: slot 7 holds -1.0001 (real part), outside the range [-1, 1] this bootstrap "
       "handles"},
      {"40", with(0, 40.0), true,
       "Cannot bootstrap: slot 0 holds 40 (real part), outside the range [-1, 1] this bootstrap handles"},
      {"imaginary 2, real data", with(5, {0.5, 2.0}), false, ""},
      {"imaginary 2, complex data", with(5, {0.5, 2.0}), true,
       "Cannot bootstrap: slot 5 holds 2 (imaginary part), outside the range [-1, 1] this bootstrap "
       "handles"},
  };
  for (bool onDebug : {false, true}) {
    const HeContext& he = onDebug ? static_cast<const HeContext&>(debug) : *mockup;
    for (bool complexData : {false, true}) {
      BootstrapConfig config = uncachedConfig(!complexData, true);
      config.supportComplexData = complexData;
      // Complex data goes through a dense coef2slot, which cannot be combined with an FFT
      // slot2coef, so this flag has to go off with it.
      config.slot2coefViaFFT = !complexData;
      const SealBootstrapEvaluator evaluator(he, config);
      for (const Case& k : cases) {
        // A refusal is tried only with the kind of data it was written for. Accepted inputs pass
        // this line for both kinds, but their check below runs for real data alone.
        if (k.complexData != complexData && !k.refusal.empty())
          continue;
        SCOPED_TRACE(k.name + (onDebug ? ", debug context" : ", mockup context") +
                     (complexData ? ", complex data" : ", real data"));
        const int top = he.getTopChainIndex();
        // Placed at the top with the accurate scale of chain index 0, the state of a raised
        // ciphertext, which is what bootstrapMockup takes as input.
        CTile c = encryptAt(he, k.values, top, he.getAccurateScale(0));
        // The two ways are the full bootstrap and bootstrapMockup; both must give the same
        // refusal. Each works on its own copy of the tile, so the first cannot influence the
        // second.
        for (int way = 0; way < 2; ++way) {
          CTile t(c);
          if (k.refusal.empty()) {
            if (way == 1 && !complexData) {
              EXPECT_NO_THROW(evaluator.bootstrapMockup(t));
            }
            continue;
          }
          const std::string what = messageOf<std::invalid_argument>([&] {
            if (way == 0)
              evaluator.bootstrap(t, std::nullopt);
            else
              evaluator.bootstrapMockup(t);
          });
          EXPECT_EQ(what, k.refusal);
          // Together with the slot comparison this shows that the range check comes before any
          // change to the tile.
          EXPECT_EQ(t.getChainIndex(), top);
          const std::vector<std::complex<double>> back =
              Encoder(he).decryptDecodeComplex(t);
          for (int i = 0; i < slots; ++i)
            ASSERT_LT(std::abs(back[i] - k.values[i]), 1e-9) << i;
        }
      }
    }
  }
  std::cout.precision(savedPrecision);
}
