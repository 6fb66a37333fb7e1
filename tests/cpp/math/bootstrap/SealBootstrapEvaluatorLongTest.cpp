// A real bootstrap on "SEAL_CKKS" with a sparse secret key (security 0, ring
// 2^12, depth 20, precision 40/10, h = 64), its debug paths and verbose
// trace, and the modular reduction by sine approximation with its sweep.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/DirUtils.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "support/BootstrapLinearSupport.h"
#include "support/BootstrappableSealContext.h"

using namespace kestrova;

namespace {

// Runs full bootstraps on encrypted tiles and compares the decrypted slots with the clear input,
// so a fault in a stage shows up as a slot error or a wrong chain index. The usual path is to
// encrypt at chain index 0, bootstrap, then measure with maxError, which decrypts and therefore
// needs a context holding the secret key. Several tests share the context that context() builds on
// first use. A test that needs another set-up, such as automatic bootstrapping, no secret key or
// fewer slots, builds its own. Checks on the printed trace redirect standard output inside a block
// and copy the text out before the block ends.
const int SLOTS = 2048;

std::shared_ptr<SealCkksContext> bootstrappableContext(bool automatic)
{
  auto he = std::make_shared<BootstrappableSealContext>();
  // The weight has to be set before init, because init generates the secret key with it; an
  // initialised context refuses a new weight.
  he->setSecretKeyHammingWeight(64);
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 20, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = automatic;
  req.bootstrapConfig = uncachedConfig();
  he->init(req);
  return he;
}

// One shared context: the set-up (keys, FFT layers) is the slow part.
SealCkksContext& context()
{
  // Built on the first call and kept until the process ends, so a returned reference stays valid
  // across tests. Because tests share this context, a test must not change its settings;
  // variations go into an evaluator of the test's own or into a new context.
  static std::shared_ptr<SealCkksContext> he = bootstrappableContext(false);
  return *he;
}

std::vector<double> inputValues(unsigned seed)
{
  // The generator is seeded explicitly, so a seed gives the same slots on every run and two
  // different seeds give two unrelated vectors.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> v(SLOTS);
  for (double& x : v)
    x = d(gen);
  // The distribution covers the half-open range [-1, 1), so random draws cannot be relied on to
  // hit the ends. The first three slots pin both ends of the range and zero, where an error of the
  // sine approximation or of the sign would show.
  v[0] = 1.0;
  v[1] = -1.0;
  v[2] = 0.0;
  return v;
}

// Returns the largest absolute slot difference, so one bad slot is enough to exceed a bound. The
// loop runs over v, so the decoded vector must have at least as many slots as v.
double maxError(const HeContext& he, const CTile& c, const std::vector<double>& v)
{
  std::vector<double> out = Encoder(he).decryptDecodeDouble(c);
  double m = 0;
  for (size_t i = 0; i < v.size(); ++i)
    m = std::max(m, std::fabs(out[i] - v[i]));
  return m;
}

} // namespace

TEST(SealBootstrapEvaluatorLongTest, BootstrapRefreshesATileFromChainIndex0)
{
  SealCkksContext& he = context();
  // The chain indexes expected further down rest on this value, so a change in the depth a
  // bootstrap consumes stops the test here with a plain message.
  ASSERT_EQ(he.getChainIndexAfterBootstrapping(), 4);
  std::vector<double> v = inputValues(1);
  // Chain index 0 is the bottom of the chain, where no further multiplication is possible; it is
  // the state a bootstrap starts from.
  CTile c = encryptAt(he, v, 0);
  c.bootstrap();
  double err = maxError(he, c, v);
  std::cout << "bootstrap max error: " << err << std::endl;
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_LT(err, 2e-2);

  // bootstrapMockup: an encryption at the top carrying the accurate scale of
  // chain index 0, as a raised ciphertext does.
  std::vector<double> w = inputValues(2);
  CTile m = encryptAt(he, w, he.getTopChainIndex(), he.getAccurateScale(0));
  he.getBootstrapEvaluator()->bootstrapMockup(m);
  err = maxError(he, m, w);
  std::cout << "bootstrapMockup max error: " << err << std::endl;
  EXPECT_EQ(m.getChainIndex(), 4);
  EXPECT_LT(err, 2e-2);
}

// The stages check their scales against the accurate ones, relatively: the
// rounding of products and rescales (relative differences near 1e-16) is no
// wrong scale, so an ordinary bootstrap prints nothing on standard output.
TEST(SealBootstrapEvaluatorLongTest, AnOrdinaryBootstrapPrintsNoScaleWarning)
{
  SealCkksContext& he = context();
  std::vector<double> v = inputValues(3);
  CTile c = encryptAt(he, v, 0);
  std::string printed;
  {
    // The captured text is copied out inside the block because the capture object is gone at its
    // end, while the assertions after it need the string.
    CoutCapture capture;
    c.bootstrap();
    printed = capture.str();
  }
  // Looks for the one phrase and not for empty output, so other printing does not fail the test;
  // the whole text is shown when the phrase is found.
  EXPECT_EQ(printed.find("wrong scale"), std::string::npos) << printed;
  EXPECT_LT(maxError(he, c, v), 2e-2);
}

TEST(SealBootstrapEvaluatorLongTest, AutomaticBootstrapInAMultiplication)
{
  // Automatic bootstrapping is part of the requirement given to init, so the shared context, built
  // with it off, cannot be used here.
  std::shared_ptr<SealCkksContext> he = bootstrappableContext(true);
  std::vector<double> a = inputValues(3), b = inputValues(4);
  CTile x = encryptAt(*he, a, 0);
  // At chain index 6 this factor lies above the 4 that a bootstrap reaches. The refreshed x meets
  // y at the lower index 4, and the product then ends at 3.
  CTile y = encryptAt(*he, b, 6);
  x.multiply(y);
  std::vector<double> prod(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    prod[i] = a[i] * b[i];
  // The bound covers both the bootstrap of x and the multiplication, since the factor y stays
  // within [-1, 1] and cannot enlarge the error of x beyond its own size.
  double err = maxError(*he, x, prod);
  std::cout << "automatic bootstrap, product max error: " << err << std::endl;
  // The product of the refreshed tile (chain index 4) consumes one more.
  EXPECT_EQ(x.getChainIndex(), 3);
  EXPECT_LT(err, 2e-2);
}

TEST(SealBootstrapEvaluatorLongTest, TargetAndDebugReductions)
{
  SealCkksContext& he = context();
  struct Case
  {
    const char* name;
    // A value of -1 leaves the choice to the evaluator, which then ends at index 4 on this
    // context; another value is the chain index the bootstrap must end at.
    int target;
    bool mockSin, mockMod;
    // The two debug reductions are held to 5e-3, four times tighter than the 2e-2 allowed for the
    // homomorphic one.
    double bound;
  };
  for (const Case& k : {Case{"target 2", 2, false, false, 2e-2},
                        Case{"modViaMockMod", -1, false, true, 5e-3},
                        Case{"modViaMockSin", -1, true, false, 5e-3},
                        Case{"both, sine wins", -1, true, true, 5e-3}}) {
    BootstrapConfig config = uncachedConfig();
    config.targetChainIndex = k.target;
    config.modViaMockSin = k.mockSin;
    config.modViaMockMod = k.mockMod;
    // Built directly on the shared context with a changed config, so the evaluator the context
    // itself holds keeps its settings for the other tests.
    BootstrapEvaluator bs(he, config);
    std::vector<double> v = inputValues(5);
    CTile c = encryptAt(he, v, 0);
    // An empty optional means no override: the evaluator runs with the config it was built with.
    // Passing a config here instead overrides it for that one call.
    bs.bootstrap(c, std::nullopt);
    double err = maxError(he, c, v);
    std::cout << k.name << " max error: " << err << std::endl;
    EXPECT_EQ(c.getChainIndex(), k.target == -1 ? 4 : k.target) << k.name;
    EXPECT_LT(err, k.bound) << k.name;
  }
}

TEST(SealBootstrapEvaluatorLongTest, OverridesAndUnsupportedInputs)
{
  SealCkksContext& he = context();
  const auto& bs = *he.getBootstrapEvaluator();
  std::vector<double> v = inputValues(6);
  CTile c = encryptAt(he, v, 0);
  Encoder enc(he);
  // Decoded before the refused calls, as the reference that shows the tile was left alone.
  const std::vector<double> before = enc.decryptDecodeDouble(c);

  BootstrapConfig dup = uncachedConfig();
  dup.duplicateRealInput = true;
  try {
    bs.bootstrap(c, dup);
    // FAIL returns from the test and throws nothing, so the catch below does not swallow it. An
    // exception of another type passes the catch and fails the test as well.
    FAIL() << "duplicated real input was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Bootstrapping of duplicated real input is not supported");
  }
  // Support for complex data is settled when the evaluator is built, so a later override cannot
  // switch it on and must be refused.
  BootstrapConfig complex = uncachedConfig();
  complex.supportComplexData = true;
  try {
    bs.bootstrap(c, complex);
    FAIL() << "a complex override was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "This bootstrap evaluator was built without supportComplexData");
  }
  EXPECT_EQ(c.getChainIndex(), 0);
  // Exact equality of doubles is intended: decrypting an unchanged ciphertext with the same key
  // gives the same bits, so even a tiny change to the tile would be seen.
  EXPECT_EQ(enc.decryptDecodeDouble(c), before);

  CTile d(c);
  try {
    bs.bootstrapReal(c, d);
    FAIL() << "bootstrapReal did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bootstrapReal not implemented");
  }
}

TEST(SealBootstrapEvaluatorLongTest, VerboseWithoutSecretKeyPrintsNoDecryptedValue)
{
  SealCkksContext& he = context();
  // A context with the same keys but without the secret key.
  std::stringstream saved;
  // The saved context leaves the secret key out, which the assertion after the load confirms; the
  // public side therefore has the keys to bootstrap but cannot decrypt.
  he.save(saved);
  auto pub = std::make_shared<BootstrappableSealContext>();
  pub->load(saved);
  ASSERT_FALSE(pub->hasSecretKey());

  // A value that no bootstrap stage produces by accident, so its decimal
  // digits would show up in any decrypting print.
  std::vector<double> v(SLOTS, 0.7231);
  // Encrypted on the context with the secret key and carried over through a stream. Both contexts
  // hold the same keys, so the result can travel back the same way to be checked.
  CTile c = encryptAt(he, v, 0);
  std::stringstream ct;
  c.save(ct);
  CTile onPub(*pub);
  onPub.load(ct);

  BootstrapConfig config = uncachedConfig();
  config.verbose = VERBOSITY_DETAILED;
  std::string out;
  {
    CoutCapture capture;
    // Constructed inside the capture, so that anything printed during construction is searched for
    // decrypted digits too.
    SealBootstrapEvaluator bs(*pub, config);
    bs.bootstrap(onPub, std::nullopt);
    out = capture.str();
  }
  // The stage headings must be present, otherwise the missing digits would prove nothing: a silent
  // evaluator would pass the two negative checks as well.
  EXPECT_NE(out.find("3. Coef2Slot"), std::string::npos);
  EXPECT_NE(out.find("5. Slot2Coef"), std::string::npos);
  EXPECT_EQ(out.find("0.7231"), std::string::npos);
  EXPECT_EQ(out.find("actual    :"), std::string::npos);
  EXPECT_EQ(onPub.getChainIndex(), 4);
  std::stringstream back;
  onPub.save(back);
  CTile res(he);
  res.load(back);
  EXPECT_LT(maxError(he, res, v), 2e-2);

  // With the secret key the same evaluator traces the decrypted values of
  // the reduction.
  {
    // This is the counterpart of the check above: with the secret key the same digits do appear,
    // which shows that the search text matches how the trace prints the value.
    CoutCapture capture;
    SealBootstrapEvaluator bs(he, config);
    CTile keyed = encryptAt(he, v, 0);
    bs.bootstrap(keyed, std::nullopt);
    out = capture.str();
  }
  for (const char* line : {"1. Input", "2. Remod", "4. Mod firstMod=", "1. C       actual    : ",
                           "4. cis   : expected  : ", "5. c4^R(72):expected: ", "0.7231"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST(SealBootstrapEvaluatorLongTest, ComplexDataResolvesItsOwnTarget)
{
  // 512 slots keep the dense encoding matrix small.
  auto he = std::make_shared<BootstrappableSealContext>();
  he->setSecretKeyHammingWeight(64);
  // The requirement does not ask for a bootstrappable context, so no evaluator comes from init;
  // the test builds one itself from the test context.
  he->init(HeConfigRequirement::insecure(512, 20, 40, 10));
  BootstrapConfig config = uncachedConfig();
  config.supportComplexData = true;
  // The evaluator resolves the target index and the FFT choice in its own config. This copy shows
  // that the caller's object is not written to.
  const BootstrapConfig original = config;
  SealBootstrapEvaluator bs(*he, config);
  EXPECT_EQ(bs.getConfig().targetChainIndex, he->getTopChainIndex() - 15);
  EXPECT_FALSE(bs.getConfig().coef2slotViaFFT);
  EXPECT_EQ(config, original);

  // Real and imaginary parts are both refreshed.
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<std::complex<double>> v(512);
  for (auto& z : v)
    z = {d(gen), d(gen)};
  CTile c(*he);
  Encoder enc(*he);
  enc.encodeEncrypt(c, v, 0);
  bs.bootstrap(c, std::nullopt);
  std::vector<std::complex<double>> out = enc.decryptDecodeComplex(c);
  double err = 0;
  for (size_t i = 0; i < v.size(); ++i)
    err = std::max(err, std::abs(out[i] - v[i]));
  std::cout << "complex bootstrap max error: " << err << " at chain index "
            << c.getChainIndex() << std::endl;
  EXPECT_EQ(c.getChainIndex(), bs.getConfig().targetChainIndex);
  EXPECT_LT(err, 2e-2);
}

TEST(SealBootstrapEvaluatorLongTest, ModularReductionAndItsSweep)
{
  std::shared_ptr<SealCkksContext> he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(1024, 20, 40, 10));
  BootstrapConfig config = uncachedConfig();
  config.scaleBeforeMod = true;
  // Earlier verbose prints may have left standard output in fixed notation.
  std::streamsize precision = std::cout.precision();
  // Flags and precision are saved before the notation is reset and put back at the end. The reset
  // matters because the searches below expect numbers in the default notation, such as 1024 and
  // not 1024.000000.
  std::ios_base::fmtflags flags = std::cout.flags();
  std::cout.unsetf(std::ios_base::floatfield);
  SealBootstrapUtils scaled(*he, config, 0);
  Encoder enc(*he);

  // In the clear oracle: y itself (the sine of a small angle is the angle).
  const std::filesystem::path path =
      std::filesystem::path(getBaseTempDir()) /
      ("kestrova_searchmods_" + std::to_string(::getpid()) + ".csv");
  double worst;
  std::string printed;
  {
    CoutCapture capture;
    worst = scaled.searchMods(1024, 1, 1, 72, 3, path.string());
    printed = capture.str();
  }
  EXPECT_LT(worst, 1e-3);
  EXPECT_GE(worst, 0);
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line))
    lines.push_back(line);
  std::filesystem::remove(path);
  // One header and six rows: m takes 0 and 1, y takes 0, 0.5 and 1, and x = m * 1024 + y, so the
  // last row has x = 1025. The assertion also protects the indexing of lines below.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "x, m, logq, y, diff, mean, std");
  const char* starts[] = {"0, 0, 1024, 0, ", "0.5, 0, 1024, 0.5, ", "1, 0, 1024, 1, ",
                          "1024, 1, 1024, 0, ", "1024.5, 1, 1024, 0.5, ", "1025, 1, 1024, 1, "};
  // rfind with position 0 can match only at the start, so this is a prefix test. The columns after
  // y hold measured errors, which differ from run to run and are not compared.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(lines[i + 1].rfind(starts[i], 0), 0u) << lines[i + 1];
  EXPECT_NE(printed.find("For q=1024 Z=1 M=1 R=72"), std::string::npos);

  // 3 + 5q reduces to 3.
  std::vector<double> x(1024, 3 + 5 * 1024.0);
  CTile t(*he);
  enc.encodeEncrypt(t, x);
  scaled.modInPlace(t, 1024, false, 72);
  for (double r : enc.decryptDecodeDouble(t))
    ASSERT_NEAR(r, 3, 1e-3);

  // Without scaleBeforeMod the debug check reads the input row.
  SealBootstrapUtils plain(*he, uncachedConfig(), 0);
  std::vector<double> big(1024, 0.6);
  CTile u(*he);
  enc.encodeEncrypt(u, big, 18);
  std::string trace;
  {
    CoutCapture capture;
    try {
      // The third argument turns on the debug check, which rejects an input above 0.5 in absolute
      // value. The same 0.6 passes further down with the argument false.
      plain.modInPlace(u, 1024, true, 72);
      ADD_FAILURE() << "input 0.6 passed the debug check";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "mod1 abs(cis input)>0.5: 0.600000");
    }
    // Reached after the exception was caught, so the trace printed before the throw is kept and
    // can be searched.
    trace = capture.str();
  }
  for (const char* l : {"s[0] = ", "abs(s[0]) = ", "q = 1024", "R = 72", "r1 = 2/qR = "})
    EXPECT_NE(trace.find(l), std::string::npos) << l;
  CTile w(*he);
  enc.encodeEncrypt(w, big, 18);
  EXPECT_NO_THROW(plain.modInPlace(w, 1024, false, 72));

  // The power-basis experiment traces its four steps.
  CTile e(*he);
  enc.encodeEncrypt(e, std::vector<double>(1024, 5.0));
  std::string experiment;
  // The reset is repeated because the verbose calls in between may have changed the notation
  // again, and the heading is expected to print a bare 5.
  std::cout.unsetf(std::ios_base::floatfield);
  {
    CoutCapture capture;
    plain.modInPlaceViaPolyEstimate(e, 1024);
    experiment = capture.str();
  }
  for (const char* l : {"computing  5 % 1024", "2: C/(q*(mm+1)): expected  : ",
                        "3. Poly    expected  : ", "4. c3*Z    expected  : "})
    EXPECT_NE(experiment.find(l), std::string::npos) << l << "\n" << experiment;
  // Strictly below the top index minus one means that at least two chain indexes were consumed.
  EXPECT_LT(e.getChainIndex(), he->getTopChainIndex() - 1);
  std::cout.precision(precision);
  std::cout.flags(flags);
}
