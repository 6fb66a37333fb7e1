/*
 * Tests the default encoder methods of AbstractEncoder on a clear-text backend with eight slots.
 * Values of several types go through encode, encrypt, decrypt and decode, either in one call or
 * step by step through plaintext objects, and must come back unchanged with unused slots at zero.
 * Further tests cover rounding and range checks in the integer decoders, the comparison and error
 * report of assertEquals, and the settings this encoder refuses. Each test gets its own context
 * and encoder from the fixture, so log entries and device settings do not carry over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractMessage.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/impl/VectorMessage.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/ClearTestPlaintext.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// A message class the default encoder does not know.
class OtherMessage : public AbstractMessage
{
public:
  explicit OtherMessage(const HeContext& he) : AbstractMessage(he) {}
  void set(const std::vector<cplx>&) override {}
  void set(size_t, cplx) override {}
  // Returns a usable value, so when the encoder rejects this message the cause is its class and
  // not its content.
  std::vector<cplx> getValues() const override { return {cplx(1, 0)}; }
  int slotCount() const override { return 1; }
  void toDevice(DeviceType, int) override {}
  Device getCurrentDevice() const override { return Device(); }
};

class AbstractEncoderTest : public ::testing::Test
{
protected:
  // The context must be declared before the encoder: members are initialised in declaration order,
  // and the encoder is obtained from the context.
  std::shared_ptr<ClearTestContext> he = ClearTestContext::create();
  std::shared_ptr<AbstractEncoder> enc = he->getEncoder();

  std::shared_ptr<AbstractCiphertext> encrypt(const std::vector<cplx>& vals)
  {
    auto c = he->createAbstractCipher();
    enc->encodeEncrypt(*c, vals, -1);
    return c;
  }

  // A plaintext holding exactly the given (decoded) values.
  std::shared_ptr<AbstractPlaintext> plainWith(const std::vector<double>& vals)
  {
    auto p = he->createAbstractPlain();
    enc->encode(*p, vals, -1);
    return p;
  }
};

} // namespace

// Every kind of value survives encode -> encrypt -> decrypt -> decode through
// the defaults, which reduce everything to the seven pure operations.
TEST_F(AbstractEncoderTest, RoundTripsEveryValueKind)
{
  auto c = he->createAbstractCipher();

  // The largest int survives because values travel as doubles, which hold whole numbers exactly up
  // to 2^53. The four values given are padded with zeros to eight slots.
  enc->encodeEncrypt(*c, std::vector<int>{1, -2, 3, 2147483647}, -1);
  EXPECT_EQ(enc->decryptDecodeInt(*c),
            (std::vector<int>{1, -2, 3, 2147483647, 0, 0, 0, 0}));

  // Too large for 32 bits but exact in a double, so a step that went through int would show up as
  // a wrong value.
  const long big = 1000000000003L;
  enc->encodeEncrypt(*c, std::vector<long>{big, -big}, -1);
  EXPECT_EQ(enc->decryptDecodeLong(*c),
            (std::vector<long>{big, -big, 0, 0, 0, 0, 0, 0}));

  enc->encodeEncrypt(*c, std::vector<double>{0.5, -1.25}, -1);
  std::vector<double> d = enc->decryptDecodeDouble(*c);
  EXPECT_DOUBLE_EQ(d[0], 0.5);
  EXPECT_DOUBLE_EQ(d[1], -1.25);

  enc->encodeEncrypt(*c, std::vector<cplx>{cplx(1, 2), cplx(-3, 0.5)}, -1);
  std::vector<cplx> z = enc->decryptDecodeComplex(*c);
  EXPECT_EQ(z[0], cplx(1, 2));
  EXPECT_EQ(z[1], cplx(-3, 0.5));

  // Scalars fill every slot.
  enc->encodeEncrypt(*c, 7L, -1);
  EXPECT_EQ(enc->decryptDecodeLong(*c), std::vector<long>(8, 7));
  enc->encodeEncrypt(*c, -4, -1);
  EXPECT_EQ(enc->decryptDecodeInt(*c), std::vector<int>(8, -4));
  enc->encodeEncrypt(*c, 1.5, -1);
  EXPECT_EQ(enc->decryptDecodeDouble(*c), std::vector<double>(8, 1.5));
  enc->encodeEncrypt(*c, cplx(0, 1), -1);
  EXPECT_EQ(enc->decryptDecodeComplex(*c), std::vector<cplx>(8, cplx(0, 1)));

  // Through a separate plaintext, encrypt and decrypt.
  auto p = he->createAbstractPlain();
  // An explicit chain index is kept by the plaintext, whereas -1 leaves the choice to the encoder.
  enc->encode(*p, std::vector<long>{5, 6}, 3);
  EXPECT_EQ(p->getChainIndex(), 3);
  enc->encrypt(*c, *p);
  auto q = he->createAbstractPlain();
  enc->decrypt(*q, *c);
  // One decrypted plaintext is decoded as three types: decoding only reads it, and the type is
  // chosen by the caller, not stored with the values.
  EXPECT_EQ(enc->decodeLong(*q), (std::vector<long>{5, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc->decodeInt(*q), (std::vector<int>{5, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(enc->decodeComplex(*q)[1], cplx(6, 0));
}

TEST_F(AbstractEncoderTest, IntScalarEncodesLikeDouble)
{
  auto a = std::dynamic_pointer_cast<ClearTestPlaintext>(he->createAbstractPlain());
  auto b = std::dynamic_pointer_cast<ClearTestPlaintext>(he->createAbstractPlain());
  enc->encode(*a, 7, 2);
  enc->encode(*b, 7.0, 2);
  // Besides the raw encoded numbers, index and scale must agree, since the same numbers at another
  // scale would decode to different values.
  EXPECT_EQ(a->encoded, b->encoded);
  EXPECT_EQ(a->getChainIndex(), b->getChainIndex());
  EXPECT_EQ(a->getScale(), b->getScale());
}

TEST_F(AbstractEncoderTest, MessagesEncodeAndOtherKindsFail)
{
  VectorMessage m(*he);
  m.set(std::vector<cplx>{cplx(1, 1), cplx(2, 0), cplx(3, -1)});
  auto p = he->createAbstractPlain();
  enc->encode(*p, m, -1);
  std::vector<cplx> z = enc->decodeComplex(*p);
  EXPECT_EQ(z[2], cplx(3, -1));
  // The message has three values, so slot 3 is the first padded one and must read as zero.
  EXPECT_EQ(z[3], cplx(0, 0));

  auto c = he->createAbstractCipher();
  enc->encodeEncrypt(*c, m, -1);
  EXPECT_EQ(enc->decryptDecodeComplex(*c)[0], cplx(1, 1));

  OtherMessage other(*he);
  // The target starts empty to prove that the class of the message is checked before any work:
  // after the exception it is still empty and the log has no encoder entry.
  auto fresh = he->createAbstractCipher();
  he->clearLog();
  EXPECT_THROW(enc->encode(*p, other, -1), std::invalid_argument);
  EXPECT_THROW(enc->encodeEncrypt(*fresh, other, -1), std::invalid_argument);
  EXPECT_TRUE(fresh->isEmpty());
  EXPECT_EQ(he->count("enc."), 0);
}

TEST_F(AbstractEncoderTest, RoundingDecodersRoundHalvesAwayFromZero)
{
  // Truncation would turn 2.5 into 2 and -2.6 into -2, and rounding halves to even would also give
  // 2 and -2 for the first two; the expected 3 and -3 rule out both.
  auto p = plainWith({2.5, -2.5, 2.4, -2.6});
  EXPECT_EQ(enc->decodeInt(*p), (std::vector<int>{3, -3, 2, -3, 0, 0, 0, 0}));
  EXPECT_EQ(enc->decodeLong(*p), (std::vector<long>{3, -3, 2, -3, 0, 0, 0, 0}));
}

// Integer decoders refuse values they cannot represent instead of wrapping.
TEST_F(AbstractEncoderTest, IntegerDecodersRefuseUnrepresentableValues)
{
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The range applies to the rounded value: 2147483647.5 rounds to 2147483648, one more than an
  // int can hold. NaN needs care of its own because it compares false with both limits.
  for (double v : {3e9, -2147483649.0, 2147483647.5, nan, inf, -inf}) {
    // The bad value sits in slot 1 behind a valid one, so checking only the first slot would not
    // be enough.
    auto p = plainWith({1, v});
    EXPECT_THROW(enc->decodeInt(*p), std::out_of_range) << v;
    auto c = he->createAbstractCipher();
    enc->encrypt(*c, *p);
    EXPECT_THROW(enc->decryptDecodeInt(*c), std::out_of_range) << v;
  }
  // 9223372036854775808.0 is 2^63, one past the largest long. That largest long itself rounds up
  // to 2^63 as a double, so a test for "not greater than the maximum" would let this value
  // through.
  for (double v : {1e19, -1e19, 9223372036854775808.0, nan, inf})
    EXPECT_THROW(enc->decodeLong(*plainWith({v})), std::out_of_range) << v;

  // The extremes that fit are decoded exactly.
  EXPECT_EQ(enc->decodeInt(*plainWith({-2147483648.0, 2147483647.0}))[0],
            -2147483647 - 1);
  // The lower limit is -2^63, a power of two that a double holds exactly, so it is included in the
  // range while +2^63 is not.
  EXPECT_EQ(enc->decodeLong(*plainWith({-9223372036854775808.0}))[0],
            std::numeric_limits<long>::min());
  // The same 3e9 that decodeInt refuses fits in a long, so each decoder applies the limits of its
  // own type.
  EXPECT_EQ(enc->decodeLong(*plainWith({3e9}))[0], 3000000000L);
}

TEST_F(AbstractEncoderTest, AssertEqualsComparesTheFirstSlots)
{
  auto c = encrypt({cplx(1, 0), cplx(2, 0), cplx(3, 0)});

  testing::internal::CaptureStdout();
  // An empty expectation compares nothing and returns 0.
  EXPECT_EQ(enc->assertEquals(*c, "t", std::vector<int>{}, 0.1, false), 0.0);
  // Only as many slots as there are expected values are compared, so the 3 in slot 2 is ignored; a
  // tolerance of 0 still accepts exact equality.
  EXPECT_EQ(enc->assertEquals(*c, "t", std::vector<int>{1, 2}, 0.0, false), 0.0);
  EXPECT_EQ(enc->assertEquals(*c, "t", std::vector<long>{1, 2, 3, 0}, 0, false),
            0.0);
  // A difference exactly equal to eps passes; the largest absolute
  // difference is returned, also in relative mode.
  EXPECT_DOUBLE_EQ(
      enc->assertEquals(*c, "t", std::vector<double>{1.5, 2, 3}, 0.5, false),
      0.5);
  // In slot 1 the difference is 0.1 and, relative to the actual 2, only 0.05, which passes. The
  // return value is still the absolute 0.1, compared loosely because 2.1 has no exact binary form.
  EXPECT_NEAR(
      enc->assertEquals(*c, "t", std::vector<double>{1, 2.1, 3}, 0.1, true),
      0.1,
      1e-12);
  // Complex values are compared by the size of their difference: (2,0) against (2,0.2) gives 0.2,
  // so a mismatch in the imaginary part counts too.
  EXPECT_DOUBLE_EQ(enc->assertEquals(*c,
                                     "t",
                                     std::vector<cplx>{cplx(1, 0), cplx(2, 0.2)},
                                     0.5,
                                     false),
                   0.2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(AbstractEncoderTest, AssertEqualsReportsTheFirstFailingSlot)
{
  auto c = encrypt({cplx(1, 0), cplx(0, 0), cplx(3, 0)});

  testing::internal::CaptureStdout();
  try {
    // Slots 0 and 1 match and slot 2 differs by 1, more than 0.5. Slot 3 is off by 9, but the
    // report names the first failure, not the largest. The relative difference is 1 / 3, as it is
    // taken against the actual value.
    enc->assertEquals(*c, "my check", std::vector<double>{1, 0, 4, 9}, 0.5, false);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Assert Equals Failed");
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error in checking diff:\nmy check, at slot 2, expected "
                      "value: (4,0), actual value: (3,0), diff: (1,0), "
                      "relative-diff: 0.333, epsilon: 0.5\n",
                      0),
            0u)
      << out;

  // Relative mode: an actual 0 against 0.5 has relative difference 0.5.
  testing::internal::CaptureStdout();
  // Dividing by an actual value of 0 is not possible, so the difference itself, 0.5, serves as the
  // relative one and exceeds 0.1.
  EXPECT_THROW(
      enc->assertEquals(*c, "rel", std::vector<double>{1, 0.5}, 0.1, true),
      std::runtime_error);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error in checking relative diff:"), std::string::npos);
  EXPECT_NE(out.find("at slot 1"), std::string::npos);
  EXPECT_NE(out.find("relative-diff: 0.5,"), std::string::npos);

  // More expected values than slots.
  try {
    // Nine values cannot be matched with eight slots. The message is checked because a plain
    // mismatch throws the same exception type, and slot 1 would differ here anyway.
    enc->assertEquals(*c, "t", std::vector<int>(9, 0), 1, false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Size of expected values vector is bigger than size of cipher");
  }
}

// A NaN can never count as equal to anything.
TEST_F(AbstractEncoderTest, AssertEqualsFailsOnNaN)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  testing::internal::CaptureStdout();
  // The tolerance of 1e9 rules out an ordinary mismatch, so only the NaN can cause the failure. It
  // is tried on either side and in both modes, because a check such as "difference greater than
  // eps" is false for NaN and would accept it.
  EXPECT_THROW(enc->assertEqualsHelper(
                   "n", {cplx(nan, 0)}, {cplx(1, 0)}, 1e9, false),
               std::runtime_error);
  EXPECT_THROW(enc->assertEqualsHelper(
                   "n", {cplx(1, 0)}, {cplx(nan, 0)}, 1e9, true),
               std::runtime_error);
  auto c = encrypt({cplx(1, 0)});
  EXPECT_THROW(enc->assertEquals(*c, "n", std::vector<double>{nan}, 1e9, false),
               std::runtime_error);
  testing::internal::GetCapturedStdout();
}

TEST_F(AbstractEncoderTest, UnsupportedSettingsThrowTheirMessages)
{
  // Runs a call that must throw std::runtime_error with exactly this text; returning normally is
  // recorded as a failure without ending the test, so the remaining calls are still checked.
  auto expectMsg = [](const std::function<void()>& f, const char* msg) {
    try {
      f();
      ADD_FAILURE() << "expected: " << msg;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  };
  expectMsg([&] { enc->setDefaultScale(2); },
            "setDefaultScale is not supported by this encoder");
  expectMsg([&] { enc->getDefaultScale(0); },
            "getDefaultScale is not supported by this encoder");
  expectMsg([&] { enc->restoreDefaultScale(); },
            "restoreDefaultScale is not supported by this encoder");
  expectMsg([&] { enc->setDecryptAddedNoiseEnabled(true); },
            "Enabling decrypt added noise not supported");
  expectMsg([&] { enc->setDecryptAddedNoisePrecision(3); },
            "Decrypt added noise precision not supported");
  expectMsg([&] { enc->getDecryptAddedNoisePrecision(); },
            "Decrypt added noise precision not supported");
  // Switching the noise off is accepted because it is already the state of this encoder; only
  // switching it on is refused.
  EXPECT_NO_THROW(enc->setDecryptAddedNoiseEnabled(false));
  EXPECT_FALSE(enc->getDecryptAddedNoiseEnabled());

  EXPECT_EQ(enc->getDefaultDevice(), Device(DEVICE_CPU, 0));
  // The default device is a stored setting that reads back as given, even though this context was
  // created without the GPU option.
  enc->setDefaultDevice(DEVICE_GPU, 3);
  EXPECT_EQ(enc->getDefaultDevice(), Device(DEVICE_GPU, 3));
}
