/*
 * Runs the operations that AbstractCiphertext builds from a backend's primitives on a clear-text
 * test backend, and compares the outcome with values computed directly on vectors. A typical test
 * encrypts a vector with encrypt(), lets the operation change the ciphertext in place and reads it
 * back with dec(). The context keeps a log of the primitives that ran, so a test clears it after
 * encrypting and before the operation it wants to count. Tests that need another slot count or
 * backend feature pass their options to use() first and encrypt afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <complex>
#include <stdexcept>
#include <vector>

#include "hebase/KestrovaTimer.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/ClearTestFixture.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// Gives n real values start, start+1, and so on. The summing tests start at 1 so that no slot is
// zero, since a missing or doubled zero would not show in a sum.
std::vector<cplx> iota(int n, double start = 0)
{
  std::vector<cplx> v;
  for (int i = 0; i < n; ++i)
    v.emplace_back(start + i, 0);
  return v;
}

// Slot i = sum of the n input slots i, i+step, ..., cyclic (step -1 for the
// reverse direction).
std::vector<cplx> cyclicSums(const std::vector<cplx>& x, long n, int step = 1)
{
  // The size is made signed because the index below can go negative when step is -1; with an
  // unsigned size it would wrap to a huge number instead.
  const long s = static_cast<long>(x.size());
  std::vector<cplx> res(x.size());
  for (long i = 0; i < s; ++i) {
    // Each whole turn around the slots adds every value once, so it is a multiplication and only
    // the remainder is looped over. With 16 slots, n = 21 is one full turn plus 5 slots, and
    // INT_MAX is 134217727 turns plus 15 slots instead of two billion additions.
    const long full = n / s;
    cplx total = 0;
    for (const cplx& v : x)
      total += v;
    cplx acc = total * static_cast<double>(full);
    // The remainder operator keeps the sign in C++, hence the added s and second remainder: for i
    // = 0, j = 1, step = -1 and 8 slots, -1 becomes 7, the last slot.
    for (long j = 0; j < n % s; ++j)
      acc += x[(((i + step * j) % s) + s) % s];
    res[i] = acc;
  }
  return res;
}

class AbstractCiphertextTest : public ClearTestFixture
{
protected:
  // A chain index of -1 leaves the choice to the encoder, which gives 5 under the default options;
  // tests that care about the index pass their own.
  std::shared_ptr<AbstractCiphertext> encrypt(const std::vector<cplx>& vals,
                                              int ci = -1)
  {
    auto c = he->createAbstractCipher();
    enc->encodeEncrypt(*c, vals, ci);
    return c;
  }

  std::vector<cplx> dec(const AbstractCiphertext& c)
  {
    return enc->decryptDecodeComplex(c);
  }

  // Reaches the backend's own members, such as the transparent flag. The cast is to a reference,
  // so a ciphertext of another class throws std::bad_cast.
  static ClearTestCiphertext& clear(AbstractCiphertext& c)
  {
    return dynamic_cast<ClearTestCiphertext&>(c);
  }
};

} // namespace

// Pushes one complex vector through each scalar operation and checks both the values and the chain
// index. The multiplications cost one index, while additions and the Raw multiplications leave it
// where it was.
TEST_F(AbstractCiphertextTest, ScalarOperationsThroughTheDefaults)
{
  const std::vector<cplx> x = {cplx(1, 1), cplx(2, 0), cplx(-3, 0.5)};
  struct Case
  {
    const char* name;
    std::function<void(AbstractCiphertext&)> op;
    std::function<cplx(cplx)> expected;
    int chainIndexDrop;
  };
  const std::vector<Case> cases = {
      {"addScalar(int)", [](auto& c) { c.addScalar(3); },
       [](cplx v) { return v + 3.0; }, 0},
      {"addScalar(double)", [](auto& c) { c.addScalar(0.5); },
       [](cplx v) { return v + 0.5; }, 0},
      {"addScalar(complex)", [](auto& c) { c.addScalar(cplx(1, -1)); },
       [](cplx v) { return v + cplx(1, -1); }, 0},
      {"multiplyScalar(long)", [](auto& c) { c.multiplyScalar(-4L); },
       [](cplx v) { return v * -4.0; }, 1},
      {"multiplyScalar(int)", [](auto& c) { c.multiplyScalar(5); },
       [](cplx v) { return v * 5.0; }, 1},
      {"multiplyScalar(double)", [](auto& c) { c.multiplyScalar(0.25); },
       [](cplx v) { return v * 0.25; }, 1},
      {"multiplyScalar(complex)", [](auto& c) { c.multiplyScalar(cplx(0, 2)); },
       [](cplx v) { return v * cplx(0, 2); }, 1},
      {"multiplyScalarRaw(double)", [](auto& c) { c.multiplyScalarRaw(1.5); },
       [](cplx v) { return v * 1.5; }, 0},
      {"multiplyScalarRaw(complex)",
       [](auto& c) { c.multiplyScalarRaw(cplx(1, 1)); },
       [](cplx v) { return v * cplx(1, 1); }, 0},
      {"multiplyImaginaryUnit", [](auto& c) { c.multiplyImaginaryUnit(); },
       [](cplx v) { return v * cplx(0, 1); }, 1},
      {"nullifyImaginaryPart", [](auto& c) { c.nullifyImaginaryPart(); },
       [](cplx v) { return cplx(v.real(), 0); }, 1},
  };
  for (const Case& tc : cases) {
    // Index 4 is below the default of 5, so a scalar encoded at the default index would not match
    // the ciphertext. Each case encrypts again because the operation overwrites its input.
    auto c = encrypt(x, 4);
    tc.op(*c);
    std::vector<cplx> got = dec(*c);
    for (size_t i = 0; i < got.size(); ++i) {
      // Only three slots were given and the others hold zero, but the operation reaches them too:
      // addScalar(3) must leave 3 there, and a multiplication must leave 0.
      const cplx want = tc.expected(i < x.size() ? x[i] : cplx(0, 0));
      EXPECT_NEAR(got[i].real(), want.real(), 1e-12) << tc.name << " slot " << i;
      EXPECT_NEAR(got[i].imag(), want.imag(), 1e-12) << tc.name << " slot " << i;
    }
    // The scalar is encoded at the ciphertext's own chain index.
    EXPECT_EQ(c->getChainIndex(), 4 - tc.chainIndexDrop) << tc.name;
  }
}

TEST_F(AbstractCiphertextTest, ComplexOperationsNeedComplexSupport)
{
  ClearTestOptions opts;
  opts.complexNumbers = false;
  use(opts);
  auto c = encrypt({cplx(3, 0), cplx(4, 0)});
  const std::vector<cplx> before = dec(*c);

  const std::string msg =
      "HeContext does not support operations with complex numbers.";
  // Two of these scalars have a zero imaginary part and are still refused, so the refusal depends
  // on the complex overload being called and not on the number passed in.
  std::vector<std::function<void()>> ops = {
      [&] { c->addScalar(cplx(2, 0)); },
      [&] { c->multiplyScalar(cplx(2, 0)); },
      [&] { c->multiplyScalarRaw(cplx(2, 1)); },
      [&] { c->multiplyImaginaryUnit(); },
  };
  for (auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
    // A refused operation must throw before it changes anything, because the same ciphertext goes
    // on to the next operation and to the real scalar below.
    EXPECT_EQ(dec(*c), before);
  }

  // Real scalars work; nullifying the imaginary part does nothing at all.
  c->addScalar(2.0);
  EXPECT_EQ(dec(*c)[0], cplx(5, 0));
  he->clearLog();
  c->nullifyImaginaryPart();
  EXPECT_TRUE(he->log.empty());
}

TEST_F(AbstractCiphertextTest, InnerSumRunsDoublingRounds)
{
  ClearTestOptions opts;
  opts.slots = 16;
  use(opts);
  const std::vector<cplx> x = iota(16, 1);

  auto c = encrypt(x);
  // The one-argument form sums forward. Each round adds a rotated copy of the running result, so
  // offsets 1, 2 and 4 grow the sum from one slot to two, four and eight.
  c->innerSum(8);
  EXPECT_EQ(dec(*c), cyclicSums(x, 8));

  // Rounds 1, 2 and 4: eight slots are summed, not six.
  c = encrypt(x);
  he->clearLog();
  c->innerSum(1, 6, false);
  EXPECT_EQ(dec(*c), cyclicSums(x, 8));
  EXPECT_EQ(he->count("ct.rotate"), 3);

  c = encrypt(x);
  // The last argument reverses the direction, so a slot collects the ones before it: slot 0
  // becomes 1 + 16 + 15 + 14 = 46.
  c->innerSum(1, 4, true);
  EXPECT_EQ(dec(*c), cyclicSums(x, 4, -1));

  // Offsets 2 and 4 sum every second slot.
  c = encrypt(x);
  c->innerSum(2, 8, false);
  std::vector<cplx> got = dec(*c);
  // With inputs 1 to 16 this is 1 + 3 + 5 + 7 = 16: starting at offset 2 skips the odd neighbours,
  // and offset 4 then doubles two terms to four.
  EXPECT_EQ(got[0], x[0] + x[2] + x[4] + x[6]);

  // No round when the first offset is not below the end.
  for (auto range : {std::pair<int, int>{1, 1}, {8, 4}}) {
    c = encrypt(x);
    he->clearLog();
    c->innerSum(range.first, range.second, false);
    EXPECT_EQ(dec(*c), x);
    EXPECT_EQ(he->count("ct."), 0);
  }
}

TEST_F(AbstractCiphertextTest, InnerSumRefusesNonPositiveOffsets)
{
  auto c = encrypt(iota(8));
  // Each pair has at least one value that is zero or negative, in either position. An end of 0 is
  // refused here, unlike the range 1 to 1, which is valid and simply does nothing.
  for (auto args : {std::pair<int, int>{0, 8}, {1, -4}, {-1, 8}, {1, 0}}) {
    try {
      c->innerSum(args.first, args.second, true);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Rotation offsets should be positive.");
    }
  }
  // The arguments are checked before any rotation, so four refused calls in a row leave the values
  // as encrypted.
  EXPECT_EQ(dec(*c), iota(8));
  // The section opened by the failed call was closed again.
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
}

// Offsets far beyond the slot count end at the slot count instead of
// doubling into an int overflow.
TEST_F(AbstractCiphertextTest, InnerSumWithHugeEndOffsetStopsAtSlotCount)
{
  const std::vector<cplx> x = iota(8, 1);
  auto c = encrypt(x);
  he->clearLog();
  // Offsets 1, 2 and 4 run and 8 equals the slot count, which ends the loop after three rotations
  // with each value counted once.
  c->innerSum(1, INT_MAX, false);
  EXPECT_EQ(dec(*c), cyclicSums(x, 8));
  EXPECT_EQ(he->count("ct.rotate"), 3);

  c = encrypt(x);
  // The first offset is 1073741824, which is below the end but already past the 8 slots, so no
  // round changes the values. Doubling it even once would overflow an int.
  c->innerSum(INT_MAX / 2 + 1, INT_MAX, false);
  EXPECT_EQ(dec(*c), x);
}

// Both forms must give, for slot i, the sum of n consecutive slots from i on, for any n and not
// just powers of two as the doubling rounds of innerSum do.
TEST_F(AbstractCiphertextTest, SumExpBySquaringBothFormsAgree)
{
  ClearTestOptions opts;
  opts.slots = 16;
  use(opts);
  const std::vector<cplx> x = iota(16, 1);
  // The counts mix powers of two with ones that have several bits set, such as 7 and 11. The count
  // 21 exceeds the 16 slots and wraps around: slot 0 gets 136 for the full turn plus 1 + 2 + 3 + 4
  // + 5, which is 151.
  for (int n : {2, 3, 5, 6, 7, 8, 11, 16, 21}) {
    auto a = encrypt(x);
    a->sumExpBySquaringRightToLeft(n);
    EXPECT_EQ(dec(*a), cyclicSums(x, n)) << "right to left, n=" << n;
    auto b = encrypt(x);
    b->sumExpBySquaringLeftToRight(n);
    EXPECT_EQ(dec(*b), cyclicSums(x, n)) << "left to right, n=" << n;
  }
}

TEST_F(AbstractCiphertextTest, SumExpBySquaringTrivialCounts)
{
  const std::vector<cplx> x = iota(8, 1);
  // Output is captured because these counts must return silently as well as leave the values
  // alone.
  testing::internal::CaptureStdout();
  for (int n : {1, 0, -3}) {
    auto c = encrypt(x);
    c->sumExpBySquaringRightToLeft(n);
    EXPECT_EQ(dec(*c), x);
  }
  // Zero is missing from this list because the left-to-right form reports it on standard output;
  // that case is checked on its own below.
  for (int n : {1, -3}) {
    auto c = encrypt(x);
    c->sumExpBySquaringLeftToRight(n);
    EXPECT_EQ(dec(*c), x);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  auto c = encrypt(x);
  c->sumExpBySquaringLeftToRight(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "sumExpBySquaringLeftToRight() finished with 0 rotations\n");
  EXPECT_EQ(dec(*c), x);
}

// The largest count finishes in about thirty rounds with exact sums.
TEST_F(AbstractCiphertextTest, SumExpBySquaringWithHugeCount)
{
  ClearTestOptions opts;
  opts.slots = 16;
  use(opts);
  const std::vector<cplx> x = iota(16, 1);
  auto a = encrypt(x);
  a->sumExpBySquaringRightToLeft(INT_MAX);
  // Exact comparison is sound here because the sums are whole numbers far below 2^53, where
  // doubles stop being exact: slot 0 is 136 * 134217727 + 120 = 18253610992.
  EXPECT_EQ(dec(*a), cyclicSums(x, INT_MAX));
  auto b = encrypt(x);
  b->sumExpBySquaringLeftToRight(INT_MAX);
  EXPECT_EQ(dec(*b), cyclicSums(x, INT_MAX));
}

TEST_F(AbstractCiphertextTest, MultiplyByChangingScale)
{
  auto c = encrypt({cplx(1.5, 0), cplx(-2, 1)});
  const double scale = c->getScale();
  he->clearLog();
  // The stored numbers stay as they are and only the scale is halved. Decoding divides by the
  // scale, so 1.5 reads back as 3 with no ciphertext operation in the log and no chain index
  // spent.
  c->multiplyByChangingScale(2.0);
  EXPECT_EQ(c->getScale(), scale / 2);
  EXPECT_EQ(dec(*c)[0], cplx(3, 0));
  EXPECT_EQ(dec(*c)[1], cplx(-4, 2));
  EXPECT_EQ(he->count("ct."), 0);
}

TEST_F(AbstractCiphertextTest, DefaultsThatThrowOrAnswerFixedValues)
{
  auto c = encrypt(iota(8));
  try {
    c->getSize();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "getSize operation not implemented for this class of ciphertext");
  }
  try {
    c->remod(2);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "remod operation not implemented for this class of ciphertext");
  }
  EXPECT_EQ(c->getEstimatedMemoryUsageBytes(), -1);
  EXPECT_FALSE(c->isTransparent());
  // The default toDevice accepts a GPU request without moving anything, so the ciphertext still
  // reports the CPU.
  c->toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_CPU, 0));

  // Lowers the index by one, from the 5 of a default encryption to 4. The overload used further
  // down takes another ciphertext and adopts its index, here 1.
  c->reduceChainIndex();
  EXPECT_EQ(c->getChainIndex(), 4);
  auto low = encrypt(iota(8), 1);
  c->setChainIndex(*low);
  EXPECT_EQ(c->getChainIndex(), 1);
}

TEST_F(AbstractCiphertextTest, EncryptZeroIfTransparent)
{
  // A ciphertext that is not transparent is left alone.
  auto c = encrypt(iota(8, 1));
  he->clearLog();
  c->encryptZeroIfTransparent();
  EXPECT_TRUE(he->log.empty());

  // A transparent ciphertext (the extended backend reports one on demand)
  // gets a fresh encryption of zero added at its chain index and scale: it
  // keeps its value.
  ClearTestOptions opts;
  opts.extended = true;
  use(opts);
  c = encrypt(iota(8, 1), 3);
  // The scale is changed after encryption so that a zero encoded at the default scale would not
  // match. The values are read only after this line, because a new scale changes what the
  // ciphertext decodes to.
  c->setScale(64);
  const std::vector<cplx> before = dec(*c);
  clear(*c).transparent = true;
  he->clearLog();
  c->encryptZeroIfTransparent();
  EXPECT_EQ(he->count("enc.encrypt"), 1);
  EXPECT_EQ(he->count("ct.add"), 1);
  // Adding the encrypted zero is what clears the flag that was set by hand above.
  EXPECT_FALSE(c->isTransparent());
  EXPECT_EQ(c->getChainIndex(), 3);
  EXPECT_EQ(c->getScale(), 64);
  EXPECT_EQ(dec(*c), before);
}

TEST_F(AbstractCiphertextTest, IntScalarUsesTheBackendsLongOverride)
{
  ClearTestOptions opts;
  opts.extended = true;
  use(opts);
  auto c = encrypt(iota(8, 1));
  he->clearLog();
  // The int overload forwards to the long one, which this backend implements natively, so the
  // scalar is never encoded into a plaintext. Slot 1 holds 2 and becomes 6.
  c->multiplyScalar(3);
  EXPECT_EQ(he->count("ct.nativeMultiplyScalar(3)"), 1);
  EXPECT_EQ(he->count("ct.multiplyPlain"), 0);
  EXPECT_EQ(dec(*c)[1], cplx(6, 0));
}

TEST_F(AbstractCiphertextTest, ScalarOperationsEncodeOnTheCiphertextsDevice)
{
  ClearTestOptions opts;
  opts.extended = true;
  opts.gpu = true;
  use(opts);
  auto c = encrypt(iota(8, 1));
  c->toDevice(DEVICE_GPU, 1);
  he->clearLog();
  c->addScalar(1.0);
  // The encoded scalar has to follow the ciphertext to GPU 1 before the two can be combined; the
  // log shows that it is moved exactly once.
  EXPECT_EQ(he->count("pt.toDevice(GPU1)"), 1);
}

TEST_F(AbstractCiphertextTest, TimerSectionsAreNamedAfterTheOperation)
{
  auto c = encrypt(iota(8, 1));
  c->addScalar(1);
  c->multiplyScalar(2);
  c->innerSum(2);
  auto& children = KestrovaTimer::getTop().children;
  EXPECT_EQ(children.count("AbstractCiphertext::addScalar(int)"), 1u);
  EXPECT_EQ(children.count("AbstractCiphertext::multiplyScalar(int)"), 1u);
  // The int overload calls the long one while its own section is open, so the int64 section
  // appears as its child and not beside it. Looking it up with at() throws if the outer section is
  // absent.
  EXPECT_EQ(children.at("AbstractCiphertext::multiplyScalar(int)")
                .children.count("AbstractCiphertext::multiplyScalar(int64)"),
            1u);
  EXPECT_EQ(children.count("AbstractCiphertext::innerSum"), 1u);
  // Each section must be closed when its operation returns, or later timings would be filed under
  // the wrong parent.
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
}

TEST_F(AbstractCiphertextTest, DebugPrint)
{
  auto c = encrypt({cplx(1, 0), cplx(-7, 0), cplx(2, 0)});
  std::ostringstream none, low, regular;
  c->debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  c->debugPrint("x", VERBOSITY_LOW, low);
  // The maximum is taken over absolute values, so -7 is reported as 7 although 2 is the largest
  // signed value.
  EXPECT_EQ(low.str(), "CTile x: CI=5, max value=7\n");
  c->debugPrint("", VERBOSITY_REGULAR, regular);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // regular level prints the same first line and then more text.
  EXPECT_EQ(regular.str().rfind("CTile CI=5, max value=7\n", 0), 0u);
  EXPECT_GT(regular.str().size(), low.str().size());

  // Without a secret key nothing is decrypted.
  ClearTestOptions opts;
  opts.secretKey = false;
  // Without explicit chain indices the CI field is left out of the line as well.
  opts.explicitChainIndices = false;
  use(opts);
  c = encrypt(iota(8));
  std::ostringstream noKey;
  c->debugPrint("", VERBOSITY_REGULAR, noKey);
  EXPECT_EQ(noKey.str(), "CTile NO SECRET KEY\n");

  // A multi-party context never decrypts here.
  opts = ClearTestOptions();
  opts.multiParty = true;
  use(opts);
  c = encrypt(iota(8));
  std::ostringstream multi;
  he->clearLog();
  c->debugPrint("", VERBOSITY_REGULAR, multi);
  EXPECT_EQ(multi.str(), "CTile CI=5 MULTI KEY\n");
  EXPECT_EQ(he->count("enc.decrypt"), 0);

  // A mockup decrypts even without a key (its values are in the clear), and
  // says so; scale reporting adds the scale and the bit usage.
  opts = ClearTestOptions();
  opts.mockup = true;
  opts.scaleReporting = true;
  opts.gpu = true;
  use(opts);
  c = encrypt({cplx(2, 0), cplx(-3, 0)});
  std::ostringstream mock;
  c->debugPrint("m", VERBOSITY_LOW, mock);
  EXPECT_EQ(mock.str(),
            "CTile m: CI=5, scale=16.000000, current device=CPU0, bit usage=6, "
            "max value=3 (MOCKUP)\n");
}
