// Tests of the debug ciphertext, encoder and plaintext: operations mirrored on
// both sides and logged, the comparison and its report, the threshold and
// secret-key cases, copying one side into the other, statistics, argument
// types, and persistence.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugEncoder.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "support/ClearTestContext.h"
#include "support/ClearTestEncoder.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Two cleartext contexts of 4 slots behind a debug context.
struct DebugPair
{
  // The debug context is built from plain references to these two, so they are declared before he
  // and enc: members are destroyed in reverse order, and both contexts outlive what uses them.
  std::shared_ptr<ClearTestContext> h1;
  std::shared_ptr<ClearTestContext> h2;
  std::shared_ptr<DebugContext> he;
  std::shared_ptr<DebugEncoder> enc;

  // threshold is the largest difference between the sides that still passes, and a negative value
  // switches the comparison off. Without secretKey neither side can be decrypted, so operations
  // warn instead of comparing.
  explicit DebugPair(double threshold,
                     bool verbose = false,
                     bool secretKey = true)
  {
    ClearTestOptions o;
    o.slots = 4;
    o.topChainIndex = 5;
    o.secretKey = secretKey;
    // Both sides get the same options, so slots and chain indices agree, yet each context keeps
    // its own call log and can be changed on its own.
    h1 = ClearTestContext::create(o);
    h2 = ClearTestContext::create(o);
    he = std::make_shared<DebugContext>(*h1, *h2, threshold, verbose);
    // getEncoder() is used through the general encoder type. The cast gives access to the
    // debug-only calls, such as diffDouble, and would yield null for any other encoder.
    enc = std::dynamic_pointer_cast<DebugEncoder>(he->getEncoder());
  }

  // The default chain index 5 is the top one set in the constructor. Encrypting leaves the
  // operation log empty, so tests see only what they call afterwards.
  std::shared_ptr<DebugCiphertext> encrypt(const std::vector<double>& vals,
                                           int chainIndex = 5)
  {
    auto c = std::dynamic_pointer_cast<DebugCiphertext>(he->createAbstractCipher());
    enc->encodeEncrypt(*c, vals, chainIndex);
    return c;
  }

  std::shared_ptr<DebugPlaintext> encode(const std::vector<double>& vals,
                                         int chainIndex = 5)
  {
    auto p = std::dynamic_pointer_cast<DebugPlaintext>(he->createAbstractPlain());
    enc->encode(*p, vals, chainIndex);
    return p;
  }

  // Decrypts with the first context's own encoder and bypasses the debug encoder, so a test can
  // look at one side even when the two have diverged.
  std::vector<double> first(const DebugCiphertext& c) const
  {
    return h1->getEncoder()->decryptDecodeDouble(c.getFirst());
  }

  std::vector<double> second(const DebugCiphertext& c) const
  {
    return h2->getEncoder()->decryptDecodeDouble(c.getSecond());
  }
};

} // namespace

// The values are chosen so that each step can be followed by hand: (1, 2, 3, 4) plus b is (1.5, 3,
// 4.5, 6), and times 2 is (3, 6, 9, 12). With 4 slots, rotating by -3 equals rotating by 1.
TEST(DebugCiphertextTest, OperationsRunOnBothSidesAndAreLogged)
{
  DebugPair d(1e-9);
  auto a = d.encrypt({1, 2, 3, 4});
  auto b = d.encrypt({0.5, 1, 1.5, 2});
  auto p = d.encode({2, 2, 2, 2});
  a->add(*b);
  a->multiplyPlain(*p);
  a->rotate(-3);
  a->negate();
  // The argument type selects the overload: 2L goes to the integer version and 0.5 to the double
  // one. The log tells these two apart, while both addScalar calls below log the same word.
  // Scalars are not logged, but a rotation's offset is.
  a->multiplyScalar(2L);
  a->multiplyScalar(0.5);
  a->addScalar(1);
  a->addScalar(0.5);
  a->square();
  EXPECT_EQ(a->getLog(),
            "add\nmultiplyPlain\nrotate -3\nnegate\nmultiplyScalar-int\n"
            "multiplyScalar-double\naddScalar\naddScalar\nsquare\n");
  // Exact equality is fair here because both sides run the same sequence of cleartext arithmetic
  // on the same inputs.
  EXPECT_EQ(d.first(*a), d.second(*a));
  // rotate(-3) on (3, 6, 9, 12) gives (6, 9, 12, 3); negate, x2, x0.5, +1.5,
  // then square.
  std::vector<double> expected;
  // The factors 2 and 0.5 cancel, leaving -v + 1.5 before the square. For v = 6 that is -4.5,
  // squared 20.25; for v = 3 it is -1.5, squared 2.25.
  for (double v : {6.0, 9.0, 12.0, 3.0})
    expected.push_back((-v + 1.5) * (-v + 1.5));
  std::vector<double> got = d.enc->decryptDecodeDouble(*a);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9);
  // Setting the scale is logged like an operation, with the value written to six decimals.
  a->setScale(2.5);
  EXPECT_TRUE(endsWith(a->getLog(), "square\nset scale 2.500000\n"));
  // Queries answer from the first side.
  EXPECT_EQ(a->getChainIndex(), a->getFirst().getChainIndex());
  EXPECT_EQ(a->getScale(), a->getFirst().getScale());
  EXPECT_EQ(a->getScale(), 2.5);
  EXPECT_FALSE(a->isEmpty());
  EXPECT_EQ(a->slotCount(), 4);
}

// After rotate(1) both sides hold (2, 3, 4, 1), and the second becomes (3, 4, 5, 2). Negating
// gives -2 against -3 in slot 0, a difference of 1 that exceeds the threshold of 0.5.
TEST(DebugCiphertextTest, DivergenceIsReportedAndThrown)
{
  DebugPair d(0.5);
  auto a = d.encrypt({1, 2, 3, 4});
  a->rotate(1);
  // Only the second side changes behind the debug ciphertext's back.
  a->getSecond().addScalar(1.0);
  // The details go to standard output and the exception carries only the short message, so both
  // have to be collected.
  CaptureStdout();
  std::string msg =
      messageOf<std::runtime_error>([&] { a->negate(); });
  std::string out = GetCapturedStdout();
  EXPECT_EQ(msg, "DebugCiphertext verification error");
  size_t head = out.find("DebugCiphertext verification error:\n");
  // The printed log already includes the refused negate, although the ciphertext's own log does
  // not keep it. The report describes the attempted result, hence also -2 and -3 rather than the
  // stored 2 and 3.
  size_t log = out.find("\nOperation log (beta):\nrotate 1\nnegate\n\n");
  size_t slot = out.find("Slot: 0\nc1 value: -2\nc2 value: -3\nDifference: 1\n"
                         "Difference threshold: 0.5\n");
  EXPECT_NE(head, std::string::npos) << out;
  EXPECT_NE(log, std::string::npos) << out;
  EXPECT_NE(slot, std::string::npos) << out;
  EXPECT_LT(head, log);
  EXPECT_LT(log, slot);
  // The refused operation changed nothing: neither side nor the log.
  EXPECT_EQ(d.first(*a)[0], 2);
  EXPECT_EQ(d.second(*a)[0], 3);
  EXPECT_EQ(a->getLog(), "rotate 1\n");
}

TEST(DebugCiphertextTest, ThresholdCases)
{
  // Exactly equal values pass a threshold of 0; any difference fails it.
  {
    DebugPair d(0);
    auto a = d.encrypt({1, 2, 3, 4});
    EXPECT_NO_THROW(a->negate());
    // Near 1 to 4 a double still resolves 1e-12, so the sides really differ after this addition
    // instead of rounding back to equal values.
    a->getSecond().addScalar(1e-12);
    CaptureStdout();
    EXPECT_THROW(a->negate(), std::runtime_error);
    // The report text is dropped, but the capture must be ended: the test library allows only one
    // capture of standard output at a time.
    GetCapturedStdout();
  }
  // A difference equal to the threshold passes.
  {
    DebugPair d(1.0);
    auto a = d.encrypt({1, 2, 3, 4});
    // These sums are exact in binary, so the difference is precisely 1.0 and the case tests the
    // boundary itself, with no rounding error to tip it over.
    a->getSecond().addScalar(1.0);
    EXPECT_NO_THROW(a->negate());
  }
  // A difference that is not a number passes.
  {
    DebugPair d(0.5);
    auto a = d.encrypt({1, 2, 3, 4});
    // Ordered comparisons with NaN are false, so such a difference does not count as exceeding the
    // threshold. The operation goes ahead and the NaN stays in the second side.
    a->getSecond().addScalar(std::nan(""));
    EXPECT_NO_THROW(a->negate());
    EXPECT_TRUE(std::isnan(d.second(*a)[0]));
  }
  // A negative threshold decrypts nothing and never refuses; the log grows.
  {
    DebugPair d(-1);
    auto a = d.encrypt({1, 2, 3, 4});
    a->getSecond().addScalar(100.0);
    // Entries left by the setup are removed, so the counts below cover only negate and rotate.
    d.h1->clearLog();
    d.h2->clearLog();
    a->negate();
    a->rotate(2);
    EXPECT_EQ(d.h1->count("enc.decrypt"), 0);
    EXPECT_EQ(d.h2->count("enc.decrypt"), 0);
    EXPECT_EQ(a->getLog(), "negate\nrotate 2\n");
  }
}

// Encoding and encrypting are done as two calls here, and neither needs the secret key. Only the
// comparison after an operation does.
TEST(DebugCiphertextTest, ContextsWithoutSecretKeyOnlyWarn)
{
  DebugPair d(0, false, false);
  auto a = std::dynamic_pointer_cast<DebugCiphertext>(d.he->createAbstractCipher());
  auto p = d.encode({1, 2, 3, 4});
  d.enc->encrypt(*a, *p);
  // Slot 0 now holds 1 on one side and -1 on the other. With a threshold of 0 any real comparison
  // would throw, so the calls below can pass only because none takes place.
  a->getSecond().negate();
  CaptureStdout();
  EXPECT_NO_THROW(a->negate());
  EXPECT_NO_THROW(a->rotate(1));
  std::string out = GetCapturedStdout();
  // One warning per operation: it is repeated for the second call rather than printed once for the
  // ciphertext.
  EXPECT_EQ(out, "Warn: contexts don't have a secret key\n"
                 "Warn: contexts don't have a secret key\n");
}

// The sides agree here, so the output comes from the verbose flag and not from a failure.
// Encryption happens before the capture starts, which lets the title be expected at position 0.
TEST(DebugCiphertextTest, VerbosePrintsTitleAndProfiles)
{
  DebugPair d(1, true);
  auto a = d.encrypt({1, 2, 3, 4});
  CaptureStdout();
  a->negate();
  std::string out = GetCapturedStdout();
  size_t title = out.find("After operation negate\n");
  size_t c1 = out.find("c1");
  size_t c2 = out.find("c2");
  size_t diff = out.find("diff");
  EXPECT_EQ(title, 0u) << out;
  EXPECT_NE(c1, std::string::npos) << out;
  EXPECT_LT(c1, c2);
  EXPECT_LT(c2, diff);
}

TEST(DebugCiphertextTest, CopyingOneSideIntoTheOther)
{
  DebugPair d(0);
  // Chain index 4 lies below the default of 5, so the checks after each copy show that the chain
  // index is right as well as the values.
  auto a = d.encrypt({1, 2, 3, 4}, 4);
  a->getSecond().addScalar(5.0);
  EXPECT_DOUBLE_EQ(a->getMeanAbsoluteError(), 5.0);
  a->copyFirstToSecond();
  EXPECT_EQ(d.second(*a), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(a->getSecond().getChainIndex(), 4);
  EXPECT_EQ(a->getMeanAbsoluteError(), 0.0);
  // Copying a side is not an operation in the log's sense and leaves no entry.
  EXPECT_EQ(a->getLog(), "");
  // With a threshold of 0 this passes only if the copy made both sides exactly equal. It also
  // turns the values into (-1, -2, -3, -4) for the next step.
  EXPECT_NO_THROW(a->negate());

  // The second side becomes (0, -1, -2, -3), and copying in this direction makes the first side
  // take the changed values.
  a->getSecond().addScalar(1.0);
  a->copySecondToFirst();
  EXPECT_EQ(d.first(*a), (std::vector<double>{0, -1, -2, -3}));
  EXPECT_EQ(a->getFirst().getChainIndex(), 4);

  // diffDouble keeps the sign, diffComplex is a modulus.
  a->getSecond().addScalar(0.5);
  // The difference is first minus second: slot 0 gives 0 - 0.5 = -0.5, and its modulus is 0.5.
  EXPECT_EQ(d.enc->diffDouble(*a), (std::vector<double>(4, -0.5)));
  EXPECT_EQ(d.enc->diffComplex(*a), (std::vector<double>(4, 0.5)));
}

TEST(DebugCiphertextTest, ArgumentsOfAnotherBackendAreRefused)
{
  DebugPair d(0);
  auto a = d.encrypt({1, 2, 3, 4});
  // This ciphertext comes from one of the wrapped contexts, but it has a single side and is not a
  // debug ciphertext, so it cannot be split over both contexts.
  auto foreign = d.h1->createAbstractCipher();
  d.h1->getEncoder()->encodeEncrypt(*foreign, std::vector<double>{1, 1, 1, 1}, 5);
  auto foreignPlain = d.h1->createAbstractPlain();
  d.h1->clearLog();
  EXPECT_THROW(a->add(*foreign), std::invalid_argument);
  EXPECT_THROW(a->multiplyPlain(*foreignPlain), std::invalid_argument);
  EXPECT_THROW(d.enc->encrypt(*a, *foreignPlain), std::invalid_argument);
  // The plaintext is a proper debug one here, so the refusal can only concern the ciphertext
  // argument.
  EXPECT_THROW(d.enc->encrypt(*foreign, *d.encode({1})), std::invalid_argument);
  EXPECT_THROW(d.enc->decodeDouble(*foreignPlain), std::invalid_argument);
  // No ciphertext call reached the first context: the argument's type is checked before either
  // side starts to work, so a refusal cannot leave the sides out of step.
  EXPECT_EQ(d.h1->count("ct."), 0);
  EXPECT_EQ(a->getLog(), "");
}

// A clone takes over the values but not the history, and the two are independent afterwards:
// rotating b changes neither the values nor the log of a.
TEST(DebugCiphertextTest, CloneStartsANewLog)
{
  DebugPair d(0);
  auto a = d.encrypt({1, 2, 3, 4});
  a->negate();
  auto b = std::dynamic_pointer_cast<DebugCiphertext>(a->doClone());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->getLog(), "");
  b->rotate(1);
  EXPECT_EQ(b->getLog(), "rotate 1\n");
  EXPECT_EQ(a->getLog(), "negate\n");
  EXPECT_EQ(d.first(*a), (std::vector<double>{-1, -2, -3, -4}));
}

TEST(DebugCiphertextTest, SaveAndLoadCompareTheSides)
{
  DebugPair d(0);
  auto a = d.encrypt({1, 2, 3, 4});
  std::stringstream s;
  std::streamoff written = a->save(s);
  // save returns the number of bytes written and load the number read, so the two must match for
  // the same record.
  EXPECT_EQ(static_cast<size_t>(written), s.str().size());
  auto b = std::dynamic_pointer_cast<DebugCiphertext>(d.he->createAbstractCipher());
  EXPECT_EQ(b->load(s), written);
  EXPECT_EQ(b->getLog(), "load\n");
  EXPECT_EQ(d.first(*b), (std::vector<double>{1, 2, 3, 4}));

  // A record whose sides differ fails the comparison on load.
  a->getSecond().addScalar(1.0);
  std::stringstream s2;
  // Saving does not compare, so a diverged ciphertext can be written; the difference of 1 is found
  // only when the record is read back with a threshold of 0.
  a->save(s2);
  auto c = d.he->createAbstractCipher();
  CaptureStdout();
  EXPECT_THROW(c->load(s2), std::runtime_error);
  GetCapturedStdout();

  // A plaintext's load never compares.
  auto p = d.encode({1, 2, 3, 4});
  p->getSecond().setScale(3.0);
  std::stringstream s3;
  written = p->save(s3);
  auto q = d.he->createAbstractPlain();
  EXPECT_EQ(q->load(s3), written);
  // Decoding answers from the first side, so the changed scale on the second has no influence on
  // these values.
  EXPECT_EQ(d.enc->decodeDouble(*q), (std::vector<double>{1, 2, 3, 4}));
}

TEST(DebugCiphertextTest, DebugPrintReportsErrors)
{
  // The negative threshold disables the comparison after operations, but debugPrint still decrypts
  // both sides to measure the error.
  DebugPair d(-1);
  auto a = d.encrypt({1, 2, 3, 4});
  a->getSecond().addScalar(0.5);
  std::ostringstream out;
  a->debugPrint("x", VERBOSITY_LOW, out);
  std::string text = out.str();
  EXPECT_NE(text.find("DebugCiphertext"), std::string::npos) << text;
  // Adding the real number 0.5 to one side shifts each slot by 0.5 in the real part only. The
  // complex and real errors are therefore both 0.5 and the imaginary one is 0.
  EXPECT_NE(text.find("Mean abs error complex/real/imag        (x): 0.5/0.5/0\n"),
            std::string::npos)
      << text;
  // The cleartext contexts have no scaled encoding: no bit statistics.
  EXPECT_EQ(text.find("Mean (used/good) bits"), std::string::npos);
}

namespace {

// A cleartext encoder with a decrypt-added-noise setting, to see which side
// a debug encoder passes the setting to.
class NoisyEncoder : public ClearTestEncoderExt
{
  // Both settings live in the encoder object and not in its context, so each side's encoder can be
  // asked what it received.
  bool noise = false;
  int precision = 0;

public:
  using ClearTestEncoderExt::ClearTestEncoderExt;
  void setDecryptAddedNoiseEnabled(bool enabled) override { noise = enabled; }
  bool getDecryptAddedNoiseEnabled() const override { return noise; }
  void setDecryptAddedNoisePrecision(int p) override { precision = p; }
  int getDecryptAddedNoisePrecision() const override { return precision; }
};

class NoisyContext : public ClearTestContext
{
public:
  using ClearTestContext::ClearTestContext;
  std::shared_ptr<AbstractEncoder> getEncoder() const override
  {
    // Each call builds a new encoder whose settings start at false and 0. A setting is therefore
    // visible only through the encoder that received it, which is why the test below asks
    // enc.getFirst() and enc.getSecond().
    return std::make_shared<NoisyEncoder>(*this);
  }
};

} // namespace

TEST(DebugEncoderTest, SettingsReachTheRightSides)
{
  ClearTestOptions o;
  o.slots = 4;
  o.extended = true;
  NoisyContext h1(o);
  NoisyContext h2(o);
  DebugContext he(h1, h2, 0, false);
  // These contexts are constructed directly and start uninitialised, so the debug context
  // initialises both before an encoder is made from it.
  he.init(HeConfigRequirement::insecure(4, 5, 20, 10));
  DebugEncoder enc(he);

  // The added-noise settings go to the first side only, and the getters of the debug encoder read
  // them back from there. The second keeps its initial false and 0.
  enc.setDecryptAddedNoiseEnabled(true);
  enc.setDecryptAddedNoisePrecision(12);
  EXPECT_TRUE(enc.getFirst().getDecryptAddedNoiseEnabled());
  EXPECT_FALSE(enc.getSecond().getDecryptAddedNoiseEnabled());
  EXPECT_TRUE(enc.getDecryptAddedNoiseEnabled());
  EXPECT_EQ(enc.getDecryptAddedNoisePrecision(), 12);
  EXPECT_EQ(enc.getSecond().getDecryptAddedNoisePrecision(), 0);

  // Unlike the noise settings, the default scale must reach both sides, and restoring it must drop
  // the 64 on both.
  enc.setDefaultScale(64.0);
  EXPECT_EQ(enc.getFirst().getDefaultScale(2), 64.0);
  EXPECT_EQ(enc.getSecond().getDefaultScale(2), 64.0);
  EXPECT_EQ(enc.getDefaultScale(2), 64.0);
  enc.restoreDefaultScale();
  EXPECT_EQ(enc.getSecond().getDefaultScale(2),
            enc.getFirst().getDefaultScale(2));
  EXPECT_NE(enc.getSecond().getDefaultScale(2), 64.0);
  EXPECT_EQ(&enc.getHeContext(), &he);
}

TEST(DebugEncoderTest, EncodeReachesBothSidesAndDecodesTheFirst)
{
  DebugPair d(0);
  // Three values for four slots: the remaining slot is filled with 0, as the decoded result shows.
  auto p = d.encode({1.0, 2.0, 3.0}, 2);
  EXPECT_EQ(p->getFirst().getChainIndex(), 2);
  EXPECT_EQ(p->getSecond().getChainIndex(), 2);
  EXPECT_EQ(p->getChainIndex(), 2);
  EXPECT_EQ(p->slotCount(), 4);
  // Only the second side's scale changes, and the expected values are unaffected because decoding
  // reads the first.
  p->getSecond().setScale(4.0);
  EXPECT_EQ(d.enc->decodeDouble(*p), (std::vector<double>{1, 2, 3, 0}));
  p->setChainIndex(1);
  EXPECT_EQ(p->getSecond().getChainIndex(), 1);
  auto q = std::dynamic_pointer_cast<DebugPlaintext>(p->doClone());
  ASSERT_TRUE(q);
  // Different addresses show that the clone owns its own first side instead of sharing it with p.
  EXPECT_NE(&q->getFirst(), &p->getFirst());
  EXPECT_EQ(q->getChainIndex(), 1);

  auto c = d.encrypt({4, 3, 2, 1});
  auto r = d.he->createAbstractPlain();
  d.enc->decrypt(*r, *c);
  EXPECT_EQ(d.enc->decodeDouble(*r), (std::vector<double>{4, 3, 2, 1}));
  EXPECT_EQ(d.enc->decodeComplex(*r)[0], std::complex<double>(4, 0));
}

// The slot-wise product is (2, 4, 6, 8, 5, 6, 7, 8), rotating by 2 gives (6, 8, 5, 6, 7, 8, 2, 4),
// and adding b gives the expected (8, 10, 7, 8, 8, 9, 3, 5). Conjugation leaves real values as
// they are.
TEST(DebugOverMockupTest, TilesComputeThroughTwoMockups)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 6, 20, 10);
  MockupContext m1;
  MockupContext m2;
  m1.init(req);
  m2.init(req);
  // Both mockups are already initialised, so the debug context is ready at once and needs no init
  // call.
  DebugContext he(m1, m2, 1e-6, false);
  Encoder encoder(he);
  CTile a(he);
  CTile b(he);
  encoder.encodeEncrypt(a, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8});
  encoder.encodeEncrypt(b, std::vector<double>{2, 2, 2, 2, 1, 1, 1, 1});
  a.multiply(b);
  a.rotate(2);
  a.add(b);
  a.conjugate();
  std::vector<double> got = encoder.decryptDecodeDouble(a);
  std::vector<double> expected = {8, 10, 7, 8, 8, 9, 3, 5};
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-9) << i;
  // The tile hides the ciphertext behind its general interface. Casting to a reference throws if
  // it is not a debug ciphertext, so the log is never read from a wrong type.
  auto& dc = dynamic_cast<DebugCiphertext&>(a.getImpl());
  EXPECT_EQ(dc.getLog(), "multiply\nrotate 2\nadd\nconjugate\n");
}
