// End-to-end tests of the mockup backend through the tile layer: encoding,
// encryption, arithmetic, rotation, conjugation, rescaling, decryption and
// decoding of clear complex values; value-range tracking; the simulated
// bootstrap evaluators; and counting from many OpenMP threads at once.

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/mockup/MockupBootstrapEvaluator.h"
#include "math/bootstrap/mockup/TrackingBootstrapEvaluator.h"

using namespace kestrova;
using namespace kestrova::mockuptest;
using cd = std::complex<double>;

namespace {

// Only the first expected.size() slots are compared, so a caller may pass fewer values than the
// tile has slots. Real and imaginary parts are checked separately, each within 1e-9.
void expectNear(const std::vector<cd>& actual,
                const std::vector<cd>& expected,
                const std::string& what)
{
  // A fatal assertion returns from this helper alone: a short result is reported without being
  // indexed past its end, and the calling test goes on.
  ASSERT_GE(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].real(), expected[i].real(), 1e-9) << what << " " << i;
    EXPECT_NEAR(actual[i].imag(), expected[i].imag(), 1e-9) << what << " " << i;
  }
}

// Each operation starts from its own copy of a, so a stays at chain index 4 and one step's result
// cannot affect the next.
TEST(MockupTilesTest, ComputationThroughTiles)
{
  // Eight slots and a top chain index of 4. The eight values below fill every slot, so a rotation
  // has no padding to hide a wrong wrap.
  std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", mockupRequirement(8, 4));
  Encoder enc(*he);
  std::vector<cd> x = {{1, 1}, {2, 0}, {0, -1}, {3, 2}, 0, 0, 0, {0.5, 0}};
  std::vector<cd> y = {{2, 0}, {0, 1}, {1, 1}, {-1, 0}, 1, 1, 1, 1};

  CTile a(*he);
  CTile b(*he);
  enc.encodeEncrypt(a, x);
  // Two below a on purpose, so that add and multiply both have to bring their operands to a common
  // chain index.
  enc.encodeEncrypt(b, y, 2);
  EXPECT_EQ(a.getChainIndex(), 4) << "-1 means the top of the chain";
  EXPECT_EQ(b.getChainIndex(), 2);

  // The tile layer brings a down to b's chain index before adding.
  CTile sum = a;
  sum.add(b);
  EXPECT_EQ(sum.getChainIndex(), 2);
  EXPECT_EQ(a.getChainIndex(), 4) << "operands are not changed";
  std::vector<cd> expected(8);
  for (int i = 0; i < 8; ++i)
    expected[i] = x[i] + y[i];
  expectNear(enc.decryptDecodeComplex(sum), expected, "add");

  CTile prod = a;
  prod.multiply(b);
  // The operands meet at chain index 2, the lower of 4 and 2, and the rescale within multiply uses
  // one more, which leaves 1.
  EXPECT_EQ(prod.getChainIndex(), 1);
  for (int i = 0; i < 8; ++i)
    expected[i] = x[i] * y[i];
  expectNear(enc.decryptDecodeComplex(prod), expected, "multiply");

  CTile rot = a;
  // A positive offset moves values to lower slots: slot 0 receives x[3] = 3+2i, and slot 5 wraps
  // round to x[0] = 1+i.
  rot.rotate(3);
  for (int i = 0; i < 8; ++i)
    expected[i] = x[(i + 3) % 8];
  expectNear(enc.decryptDecodeComplex(rot), expected, "rotate 3");
  // Applied to the tile already rotated by 3, so the two offsets must cancel, wrapped slots
  // included.
  rot.rotate(-3);
  expectNear(enc.decryptDecodeComplex(rot), x, "rotate back");

  CTile conj = a;
  conj.conjugate();
  for (int i = 0; i < 8; ++i)
    expected[i] = std::conj(x[i]);
  expectNear(enc.decryptDecodeComplex(conj), expected, "conjugate");

  // A rescale on its own costs one chain index, 4 to 3, while the decoded values stay as they
  // were.
  CTile resc = a;
  resc.rescale();
  EXPECT_EQ(resc.getChainIndex(), 3);
  expectNear(enc.decryptDecodeComplex(resc), x, "rescale keeps the values");

  PTile p(*he);
  // Encoded at chain index 4 to match a, so the plaintext product needs no adjustment of either
  // operand.
  enc.encode(p, y, 4);
  CTile withPlain = a;
  withPlain.multiplyPlain(p);
  // The scalar is added to every slot and touches only the real part: slot 0 becomes (1+i)*2 + 1.5
  // = 3.5+2i.
  withPlain.addScalar(1.5);
  for (int i = 0; i < 8; ++i)
    expected[i] = x[i] * y[i] + 1.5;
  expectNear(enc.decryptDecodeComplex(withPlain), expected, "plain and scalar");

  // Traced for slot 0: (1+i) squared is 2i, doubling gives 4i and negating gives -4i.
  CTile sq = a;
  sq.square();
  sq.multiplyScalar(2);
  sq.negate();
  for (int i = 0; i < 8; ++i)
    expected[i] = -2.0 * x[i] * x[i];
  expectNear(enc.decryptDecodeComplex(sq), expected, "square");

  CTile summed = a;
  // Every slot ends up with the sum over all slots, here 6.5+2i, and not just slot 0.
  summed.innerSum();
  cd total = 0;
  for (const cd& v : x)
    total += v;
  expectNear(enc.decryptDecodeComplex(summed), std::vector<cd>(8, total),
             "innerSum");

  std::vector<double> real = enc.decryptDecodeDouble(a);
  // Slot 3 holds 3+2i; decoding to double keeps the real part and drops the imaginary one.
  EXPECT_EQ(real[3], 3.0);
  PTile out(*he);
  // Decrypting and decoding are done as separate steps here, which lets the same ciphertext be
  // read as integers.
  enc.decrypt(out, a);
  EXPECT_EQ(enc.decodeInt(out)[1], 2);
}

TEST(MockupTilesTest, TilesSaveAndLoadThroughAContext)
{
  std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", mockupRequirement(4, 3));
  Encoder enc(*he);
  CTile c(*he);
  // Chain index 2 lies below the top of 3, so the check after loading shows that the index came
  // from the stream. The two values leave slots 2 and 3 at zero.
  enc.encodeEncrypt(c, std::vector<cd>{{1, 2}, {3, 4}}, 2);
  std::stringstream ss;
  c.save(ss);
  CTile loaded(*he);
  loaded.load(ss);
  EXPECT_EQ(loaded.getChainIndex(), 2);
  expectNear(enc.decryptDecodeComplex(loaded), {{1, 2}, {3, 4}, 0, 0}, "load");
}

TEST(MockupTilesTest, ValueRangeTrackingPerChainIndex)
{
  auto he = makeMockup(4, 3);
  // One limit for each chain index from 0 to 3, in that order: 10 applies at the top index 3 and
  // 20 at index 2.
  he->setMaxAllowedValues({100, 50, 20, 10});
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{2, -3}, 3);
  // Magnitudes are recorded, so -3 counts as 3. An index where nothing has been seen reads -1.
  EXPECT_EQ(he->getMaxValuesSeen(), (std::vector<double>{-1, -1, -1, 3}));
  c.square();
  // The square is recorded before the rescale (at 3) and after it (at 2).
  EXPECT_EQ(he->getMaxValuesSeen(), (std::vector<double>{-1, -1, 9, 9}));
  // The ratio is the largest over all chain indexes: 9/20 = 0.45 at index 2 and 9/10 = 0.9 at
  // index 3, so index 3 decides.
  EXPECT_DOUBLE_EQ(he->getHighestSeenToMaxRatio(), 0.9);
  c.multiplyScalar(5);
  EXPECT_EQ(he->getMaxValuesSeen()[2], 45.0);
  // 9 * 5 = 45 against the limit of 20 at index 2. Passing a limit only raises the ratio above 1;
  // the operation itself still goes through.
  EXPECT_DOUBLE_EQ(he->getHighestSeenToMaxRatio(), 2.25);
  he->clearMaxValuesSeen();
  // With the records cleared there is no ratio to give, and -1 says so. The limits are not what is
  // being reset here.
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1);
}

TEST(MockupTilesTest, ValueRangeTrackingAndCountsFromManyThreads)
{
  auto he = makeMockup(16, 6);
  // Seven limits, for chain indexes 0 to 6.
  he->setMaxAllowedValues(std::vector<double>(7, 1e9));
  he->startOperationCountTrack();
  const int numTiles = 400;
  // The threads report through this counter and the result is asserted once after the loop. It is
  // atomic because several iterations may fail at once.
  std::atomic<int> failures(0);
#pragma omp parallel for num_threads(8) schedule(dynamic)
  for (int t = 0; t < numTiles; ++t) {
    // An exception must not leave an iteration of an OpenMP loop, so whatever is thrown is caught
    // here and counted as a failure.
    try {
      // The encoder and the tiles belong to one iteration. The context is the only library object
      // the threads share, which puts its counters and value records under test.
      Encoder enc(*he);
      CTile a(*he);
      CTile b(*he);
      std::vector<double> vals(16, 0.0);
      // One slot carries t and the others are zero, so a value mixed up between threads or slots
      // shows in the result.
      vals[t % 16] = t;
      enc.encodeEncrypt(a, vals, 6);
      enc.encodeEncrypt(b, std::vector<double>(16, 2.0), 6);
      a.multiply(b); // 2t at chain index 5
      // Moves slot t % 16 down by one, to (t + 15) % 16; adding 15 avoids a negative index when t
      // % 16 is 0.
      a.rotate(1);
      // b is still at chain index 6 while a is at 5, so the add has to match them first. For t =
      // 3, slot 2 ends as 2*3 + 2 = 8.
      a.add(b);
      if (enc.decryptDecodeDouble(a)[(t + 15) % 16] != 2.0 * t + 2.0)
        failures++;
    } catch (...) {
      failures++;
    }
  }
  // Fatal, because the exact counts below hold only if every iteration ran to its end.
  ASSERT_EQ(failures.load(), 0);
  // Each iteration encodes and encrypts two tiles at index 6, which makes 800 of each.
  EXPECT_EQ(countOf(*he, RunStats::ENCODE, 6), 2 * numTiles);
  EXPECT_EQ(countOf(*he, RunStats::ENCRYPT, 6), 2 * numTiles);
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_RAW, 6), numTiles);
  EXPECT_EQ(countOf(*he, RunStats::RELINEARIZE, 6), numTiles);
  EXPECT_EQ(countOf(*he, RunStats::RESCALE_RAW, 6), numTiles);
  // The multiply has already rescaled a to 5 by now, so the rotation, decryption and decoding are
  // counted there and not at 6.
  EXPECT_EQ(countOf(*he, RunStats::ROTATE, 5), numTiles);
  EXPECT_EQ(countOf(*he, RunStats::DECRYPT, 5), numTiles);
  EXPECT_EQ(countOf(*he, RunStats::DECODE_DOUBLE, 5), numTiles);
  // The largest t is 399: the product peaks at 798 before the rescale, and adding b's 2 brings the
  // peak at index 5 to 800.
  const double top = numTiles - 1;
  // The product is recorded before its rescale, at 6.
  EXPECT_EQ(he->getMaxValuesSeen()[6], 2 * top);
  EXPECT_EQ(he->getMaxValuesSeen()[5], 2 * top + 2);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 5);
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 6);
}

// Supplies contexts with 4 slots and a top chain index of 10 that are set up for bootstrapping.
// Each call to make builds a separate context, so counts and value records do not carry over
// between them.
class MockupBootstrapTest : public ::testing::Test
{
protected:
  // A target of -1 leaves the choice to the context, which the tests below find to be 4. With
  // automatic set, tile operations bootstrap their operands when they need to.
  std::shared_ptr<MockupContext> make(int target = -1, bool automatic = false)
  {
    HeConfigRequirement req = mockupRequirement(4, 10, 30, true);
    // The requirement must already carry a bootstrap config, since it is written through here, and
    // both settings have to be in place before init reads them.
    req.bootstrapConfig->targetChainIndex = target;
    req.automaticBootstrapping = automatic;
    auto he = std::make_shared<MockupContext>();
    he->init(req);
    return he;
  }
};

TEST_F(MockupBootstrapTest, BootstrapMovesToTheTargetKeepingValuesAndScale)
{
  auto he = make();
  // The limit for bootstrapped values is kept apart from the limits per chain index. The largest
  // input is -4, so the ratio checked below is 4/10 = 0.4.
  he->setMaxAllowedBsValue(10.0);
  he->startOperationCountTrack();
  Encoder enc(*he);
  enc.setDefaultScale(16.0);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<cd>{{1, 2}, {-4, 0}}, 1);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(c.getScale(), 16.0);
  expectNear(enc.decryptDecodeComplex(c), {{1, 2}, {-4, 0}, 0, 0}, "values");
  // Counted at the chain index reached, 4, and not at index 1 where the ciphertext started.
  EXPECT_EQ(countOf(*he, RunStats::BOOTSTRAP, 4), 1);
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), 0.4);

  // An override naming a target wins; -1 keeps the evaluator's.
  BootstrapConfig override;
  override.targetChainIndex = 7;
  c.bootstrap(override);
  EXPECT_EQ(c.getChainIndex(), 7);
  override.targetChainIndex = -1;
  // The ciphertext is at 7 here, so this also shows that a bootstrap may end at a lower chain
  // index than it began.
  c.bootstrap(override);
  EXPECT_EQ(c.getChainIndex(), 4);

  // Never encrypted, so there is nothing to bootstrap, and the evaluator refuses it by name.
  CTile empty(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { empty.bootstrap(); }),
            "MockupBootstrapEvaluator::bootstrap - ciphertext is empty.");
  EXPECT_THROW(he->getBootstrapEvaluator()->bootstrapMockup(c),
               std::runtime_error);
  EXPECT_EQ(he->getBootstrapEvaluator()->getMinChainIndexForBootstrapping(),
            he->getMinChainIndexForBootstrapping());
}

TEST_F(MockupBootstrapTest, BootstrapsFromManyThreads)
{
  auto he = make();
  he->setMaxAllowedBsValue(1000.0);
  he->startOperationCountTrack();
  const int numTiles = 300;
  std::atomic<int> failures(0);
#pragma omp parallel for num_threads(8) schedule(dynamic)
  for (int t = 0; t < numTiles; ++t) {
    try {
      Encoder enc(*he);
      CTile c(*he);
      // Each tile carries its own t, so a result swapped between threads would be noticed.
      enc.encodeEncrypt(c, std::vector<double>{static_cast<double>(t)}, 1);
      c.bootstrap();
      if (c.getChainIndex() != 4 || enc.decryptDecodeDouble(c)[0] != t)
        failures++;
    } catch (...) {
      failures++;
    }
  }
  ASSERT_EQ(failures.load(), 0);
  EXPECT_EQ(countOf(*he, RunStats::BOOTSTRAP, 4), numTiles);
  // The largest value bootstrapped is 299, which gives 299/1000 = 0.299 whatever order the threads
  // ran in.
  EXPECT_DOUBLE_EQ(he->getHighestBsSeenToMaxRatio(), (numTiles - 1) / 1000.0);
}

TEST_F(MockupBootstrapTest, TargetChainIndexMustMatchTheContext)
{
  auto he = make();
  BootstrapConfig cfg;
  // This context resolves its target to 4, so an evaluator asking for 5 must be refused while it
  // is being constructed.
  cfg.targetChainIndex = 5;
  EXPECT_EQ(messageOf<std::invalid_argument>(
                [&] { MockupBootstrapEvaluator bad(*he, cfg); }),
            "The given BootstrapConfig specifies a target chain index of 5, "
            "while the target chain index of the given HE context is 4");
  cfg.targetChainIndex = 4;
  MockupBootstrapEvaluator ok(*he, cfg);
  EXPECT_EQ(ok.getTargetChainIndex(), 4);
  // -1 is not a mismatch: the evaluator takes over the context's own target of 4.
  cfg.targetChainIndex = -1;
  TrackingBootstrapEvaluator resolved(*he, cfg);
  EXPECT_EQ(resolved.getTargetChainIndex(), 4);

  // A target given in the requirement becomes the context's own, and its evaluator follows it
  // without any override.
  auto custom = make(6);
  EXPECT_EQ(custom->getChainIndexAfterBootstrapping(), 6);
  Encoder enc(*custom);
  CTile c(*custom);
  enc.encodeEncrypt(c, std::vector<double>{1}, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), 6);
}

TEST_F(MockupBootstrapTest, BootstrapRealNeedsTheTrait)
{
  auto he = make();
  Encoder enc(*he);
  CTile a(*he);
  CTile b(*he);
  enc.encodeEncrypt(a, std::vector<double>{1}, 1);
  enc.encodeEncrypt(b, std::vector<double>{2}, 1);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { he->getBootstrapEvaluator()->bootstrapReal(a, b); }),
            "HE scheme does not support bootstrap optimization for two "
            "ciphertexts at once");
  // The refusal comes before either ciphertext is changed.
  EXPECT_EQ(a.getChainIndex(), 1);

  HeTraits t = he->getTraits();
  // The traits are those of the context above apart from this flag, so the flag alone accounts for
  // the different outcome. They are imitated before init.
  t.setBool("supportsBootstrapRealOptimization", true);
  MockupContext withReal;
  withReal.imitateTraits(t);
  withReal.init(mockupRequirement(4, 10, 30, true));
  withReal.startOperationCountTrack();
  Encoder enc2(withReal);
  CTile c1(withReal);
  CTile c2(withReal);
  enc2.encodeEncrypt(c1, std::vector<double>{1}, 1);
  // Starts at 2 while c1 starts at 1: the pair need not share a chain index, and both end at the
  // target of 4.
  enc2.encodeEncrypt(c2, std::vector<double>{2}, 2);
  withReal.getBootstrapEvaluator()->bootstrapReal(c1, c2);
  EXPECT_EQ(c1.getChainIndex(), 4);
  EXPECT_EQ(c2.getChainIndex(), 4);
  // The pair is counted as one BOOTSTRAP_REAL and adds nothing to BOOTSTRAP.
  EXPECT_EQ(countOf(withReal, RunStats::BOOTSTRAP_REAL), 1);
  EXPECT_EQ(countOf(withReal, RunStats::BOOTSTRAP), 0);
  CTile empty(withReal);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              withReal.getBootstrapEvaluator()->bootstrapReal(c1, empty);
            }),
            "MockupBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
}

TEST_F(MockupBootstrapTest, OverflowWarningDependsOnTheRange)
{
  OverflowWarningFlag flag(true);
  auto he = make();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1.5}, 1);
  BootstrapConfig unit;
  // The unit range reaches to 2^0 = 1, so 1.5 lies outside it and is named in the warning.
  unit.range = UNIT_RANGE;
  // Google Test allows one stdout capture at a time, so each one is collected before the next
  // begins.
  testing::internal::CaptureStdout();
  c.bootstrap(unit);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(1.5,0), supported range: <2^ 0>."), std::string::npos)
      << out;
  testing::internal::CaptureStdout();
  // Without an override the range is 2^20, as the message further down shows, and 1.5 gives no
  // warning.
  c.bootstrap();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  CTile big(*he);
  // 2^21 is twice the default bound of 2^20, which is enough to trigger the warning without an
  // override.
  enc.encodeEncrypt(big, std::vector<double>{std::ldexp(1.0, 21)}, 1);
  testing::internal::CaptureStdout();
  big.bootstrap();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("supported range: <2^ 20>."), std::string::npos) << out;

  // Turns the warning off while the first flag object is still alive. The value is out of range
  // for the unit config too, so the silence comes from the flag.
  OverflowWarningFlag off(false);
  testing::internal::CaptureStdout();
  big.bootstrap(unit);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MockupBootstrapTest, AutomaticBootstrappingThroughTiles)
{
  auto he = make(-1, true);
  he->startOperationCountTrack();
  Encoder enc(*he);
  CTile a(*he);
  CTile b(*he);
  // At chain index 0 there is no lower index for the rescale inside multiply, so the product is
  // possible only after a bootstrap.
  enc.encodeEncrypt(a, std::vector<double>{3}, 0);
  enc.encodeEncrypt(b, std::vector<double>{2}, 0);
  a.multiply(b);
  EXPECT_EQ(a.getChainIndex(), 3) << "bootstrapped to 4, then rescaled";
  EXPECT_EQ(enc.decryptDecodeDouble(a)[0], 6.0);
  // Both operands start at 0, so a single multiply costs two bootstraps, each counted at the
  // target of 4.
  EXPECT_EQ(countOf(*he, RunStats::BOOTSTRAP, 4), 2);
}

} // namespace
