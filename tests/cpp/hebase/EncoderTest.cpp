/*
 * Exercises Encoder against a test backend whose chain runs from index 0 to 5 and whose tiles hold
 * eight slots by default. Values go through encode and encrypt into PTile and CTile objects and
 * come back through the decrypt and decode calls, so most checks compare plain numbers. The
 * remaining tests cover chain index validation, encoder defaults and the error report. Each test
 * creates its own context, so a changed option or a log entry cannot leak into another test.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "support/ClearTestContext.h"

using namespace kestrova;
using cplx = std::complex<double>;

TEST(EncoderTest, ValidateChainIndexWithExplicitChainIndexes)
{
  auto he = ClearTestContext::create();
  Encoder enc(*he);
  EXPECT_EQ(enc.validateChainIndex(-1), 5);
  EXPECT_EQ(enc.validateChainIndex(0), 0);
  EXPECT_EQ(enc.validateChainIndex(5), 5);
  // The refused values sit just outside the range on both sides, plus one far below. The full
  // message is compared, so a change in its wording fails here.
  for (int bad : {-2, 6, -100}) {
    try {
      enc.validateChainIndex(bad);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Illegal chain index value " + std::to_string(bad) +
                    " where max=5");
    }
  }
  PTile p(*he);
  EXPECT_THROW(enc.encode(p, 1.0, 6), std::invalid_argument);
  // The log is still empty, so the index 6 was refused before the backend encoder was called.
  EXPECT_TRUE(he->log.empty());
  EXPECT_THROW(enc.getDefaultScale(7), std::invalid_argument);
}

// Every encode and encrypt form resolves -1 to the top of the chain.
TEST(EncoderTest, MinusOneMeansTheTopInEveryEncodeAndEncrypt)
{
  auto he = ClearTestContext::create();
  Encoder enc(*he);
  MTile m(*he);
  m.set(std::vector<cplx>{cplx(1, 0)});
  // The literals select the overloads: 3L the long form, 3 the int form, 3.5 the double form. The
  // lambdas hold enc and m by reference, so both must outlive the list.
  std::vector<std::function<void(PTile&, int)>> encodes = {
      [&](PTile& p, int ci) { enc.encode(p, 3L, ci); },
      [&](PTile& p, int ci) { enc.encode(p, 3, ci); },
      [&](PTile& p, int ci) { enc.encode(p, 3.5, ci); },
      [&](PTile& p, int ci) { enc.encode(p, cplx(1, 1), ci); },
      [&](PTile& p, int ci) { enc.encode(p, std::vector<int>{1}, ci); },
      [&](PTile& p, int ci) { enc.encode(p, std::vector<long>{1}, ci); },
      [&](PTile& p, int ci) { enc.encode(p, std::vector<double>{1}, ci); },
      [&](PTile& p, int ci) { enc.encode(p, std::vector<cplx>{1}, ci); },
      [&](PTile& p, int ci) { enc.encode(p, m, ci); },
  };
  std::vector<std::function<void(CTile&, int)>> encrypts = {
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, 3L, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, 3, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, 3.5, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, cplx(1, 1), ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, std::vector<int>{1}, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, std::vector<long>{1}, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, std::vector<double>{1}, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, std::vector<cplx>{1}, ci); },
      [&](CTile& c, int ci) { enc.encodeEncrypt(c, m, ci); },
  };
  // The same tile is encoded twice, so the second call must replace chain index 5 with 2 rather
  // than keep the earlier one.
  for (size_t i = 0; i < encodes.size(); ++i) {
    PTile p(*he);
    encodes[i](p, -1);
    EXPECT_EQ(p.getChainIndex(), 5) << "encode " << i;
    encodes[i](p, 2);
    EXPECT_EQ(p.getChainIndex(), 2) << "encode " << i;
    EXPECT_THROW(encodes[i](p, 6), std::invalid_argument);
  }
  for (size_t i = 0; i < encrypts.size(); ++i) {
    CTile c(*he);
    encrypts[i](c, -1);
    EXPECT_EQ(c.getChainIndex(), 5) << "encodeEncrypt " << i;
    encrypts[i](c, 0);
    EXPECT_EQ(c.getChainIndex(), 0) << "encodeEncrypt " << i;
    // Of the negative indexes only -1 has a meaning, so -2 is refused like one above the top.
    EXPECT_THROW(encrypts[i](c, -2), std::invalid_argument);
  }
}

// A backend without explicit chain indexes always receives -1 (the test
// backend logs what it receives).
TEST(EncoderTest, BackendWithoutChainIndexesAlwaysReceivesMinusOne)
{
  ClearTestOptions opts;
  opts.explicitChainIndices = false;
  auto he = ClearTestContext::create(opts);
  Encoder enc(*he);
  // With explicit chain indexes, -5 and 99 would throw; here they are accepted and turned into -1.
  for (int ci : {-5, -1, 0, 3, 99}) {
    EXPECT_EQ(enc.validateChainIndex(ci), -1);
    PTile p(*he);
    enc.encode(p, std::vector<double>{1, 2}, ci);
    CTile c(*he);
    enc.encodeEncrypt(c, 2.0, ci);
    EXPECT_EQ(enc.decryptDecodeDouble(c)[0], 2.0);
  }
  // Five indexes times two calls, encode and encodeEncrypt, give 10 entries. The equal count for
  // the shorter prefix shows that no entry carried another index.
  EXPECT_EQ(he->count("enc.encode(-1)"), 10);
  EXPECT_EQ(he->count("enc.encode("), 10);
}

TEST(EncoderTest, RoundTripsThroughTiles)
{
  auto he = ClearTestContext::create();
  Encoder enc(*he);
  PTile p(*he);
  CTile c(*he);

  enc.encode(p, std::vector<int>{1, -2, 3});
  enc.encrypt(c, p);
  // Three values fill the first slots and the other five decode as zero.
  EXPECT_EQ(enc.decryptDecodeInt(c), (std::vector<int>{1, -2, 3, 0, 0, 0, 0, 0}));

  // 4000000000 is above the largest 32-bit int, 2147483647, so the long decode returns it while
  // the int decode throws instead of truncating.
  enc.encodeEncrypt(c, std::vector<long>{4000000000L, -5});
  EXPECT_EQ(enc.decryptDecodeLong(c)[0], 4000000000L);
  EXPECT_THROW(enc.decryptDecodeInt(c), std::out_of_range);

  enc.encodeEncrypt(c, std::vector<cplx>{cplx(1, -1)});
  PTile d(*he);
  enc.decrypt(d, c);
  EXPECT_EQ(enc.decodeComplex(d)[0], cplx(1, -1));
  // Decoding to a real type keeps the real part only: 1-1i gives 1.
  EXPECT_EQ(enc.decodeDouble(d)[0], 1.0);
  EXPECT_EQ(enc.decodeLong(d)[1], 0);
  EXPECT_EQ(enc.decodeInt(d)[0], 1);
  EXPECT_EQ(enc.decryptDecodeComplex(c)[0], cplx(1, -1));

  // The result is the largest absolute difference: |(1-1i) - (1-1.25i)| = 0.25, within the
  // tolerance 0.5.
  EXPECT_DOUBLE_EQ(
      enc.assertEquals(c, "c", std::vector<cplx>{cplx(1, -1.25)}, 0.5), 0.25);
  // Against a real 1, the imaginary part of the tile still counts, so the difference is 1. It
  // passes at tolerances 2 and 1.5 and throws at 0.5.
  EXPECT_EQ(enc.assertEquals(c, "c", std::vector<double>{1}, 2, true), 1.0);
  EXPECT_EQ(enc.assertEquals(c, "c", std::vector<int>{1}, 1.5), 1.0);
  EXPECT_EQ(enc.assertEquals(c, "c", std::vector<long>{1}, 1.5), 1.0);
  // Capturing stdout keeps whatever the failing comparison prints out of the test output; the
  // capture has to be ended afterwards.
  testing::internal::CaptureStdout();
  EXPECT_THROW(enc.assertEquals(c, "c", std::vector<double>{1}, 0.5),
               std::runtime_error);
  testing::internal::GetCapturedStdout();
}

TEST(EncoderTest, EncryptTileAndDecryptDecodeTileDouble)
{
  auto he = ClearTestContext::create();
  Encoder enc(*he);
  CTile src(*he);
  enc.encodeEncrypt(src, std::vector<double>{1, 2});
  CTile dst(*he);
  enc.encryptTile(dst, src);
  // Changing dst must leave src at 1, which shows that the two tiles share no data.
  dst.addScalar(1);
  EXPECT_EQ(enc.decryptDecodeDouble(src)[0], 1);
  EXPECT_EQ(enc.decryptDecodeDouble(dst)[0], 2);

  PTile p(*he);
  enc.encode(p, std::vector<double>{5, 6}, 3);
  // A plaintext source is encrypted at its own chain index, here 3, replacing what dst held.
  enc.encryptTile(dst, p);
  EXPECT_EQ(dst.getChainIndex(), 3);
  EXPECT_EQ(enc.decryptDecodeTileDouble(dst)[1], 6);
  EXPECT_EQ(enc.decryptDecodeTileDouble(p)[0], 5);

  // An MTile is neither a ciphertext nor a plaintext tile, so both calls must fail their type
  // assertion. Only part of the message is matched, leaving room for text around it.
  MTile m(*he, 2);
  try {
    enc.encryptTile(dst, m);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: typeid(src) == typeid(PTile)"),
              std::string::npos);
  }
  try {
    enc.decryptDecodeTileDouble(m);
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: typeid(t) == typeid(PTile)"),
              std::string::npos);
  }
}

TEST(EncoderTest, SettingsGoToTheBackendEncoder)
{
  ClearTestOptions opts;
  opts.extended = true;
  opts.gpu = true;
  opts.defaultDeviceType = DEVICE_GPU;
  opts.defaultDeviceId = 1;
  auto he = ClearTestContext::create(opts);
  Encoder enc(*he);
  EXPECT_EQ(enc.getDefaultDevice(), Device(DEVICE_GPU, 1));
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1});
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_GPU, 1));
  PTile p(*he);
  enc.encode(p, 2.0);
  EXPECT_EQ(p.getCurrentDevice(), Device(DEVICE_GPU, 1));

  // New defaults apply to later encodes, so p is encoded again before its device or scale is read.
  enc.setDefaultDevice(DEVICE_CPU, 0);
  enc.encode(p, 2.0);
  EXPECT_EQ(p.getCurrentDevice(), Device(DEVICE_CPU, 0));

  EXPECT_EQ(enc.getDefaultScale(), 16);
  enc.setDefaultScale(64);
  enc.encode(p, 2.0);
  EXPECT_EQ(p.getScale(), 64);
  enc.restoreDefaultScale();
  EXPECT_EQ(enc.getDefaultScale(3), 16);

  EXPECT_FALSE(enc.getDecryptAddedNoiseEnabled());
  // This backend reports added noise as off and throws from both setters and from the precision
  // getter.
  EXPECT_THROW(enc.setDecryptAddedNoiseEnabled(true), std::runtime_error);
  EXPECT_THROW(enc.setDecryptAddedNoisePrecision(2), std::runtime_error);
  EXPECT_THROW(enc.getDecryptAddedNoisePrecision(), std::runtime_error);
}

TEST(EncoderTest, PrintErrorStats)
{
  auto he = ClearTestContext::create();
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 2, 0, 4, 5, 6, 7, 8});
  // Only slots 2 and 7 differ from the tile, by 0.5 and 2.
  const std::vector<double> expected = {1, 2, 0.5, 4, 5, 6, 7, 10};

  std::ostringstream csv;
  enc.printErrorStats(c, expected, csv, true);
  // max |d| = 2, mean = 2.5 / 8, std from the mean of squares 4.25 / 8.
  std::ostringstream want;
  const double mean = 2.5 / 8;
  // Writing the numbers through a stream gives them the same default formatting as the report.
  want << 2.0 << ", " << mean << ", " << std::sqrt(std::abs(4.25 / 8 - mean * mean));
  EXPECT_EQ(csv.str(), want.str());

  std::ostringstream full;
  enc.printErrorStats(c, expected, full, false);
  const std::string text = full.str();
  // rfind from position 0 can match only at the start, so this line must come first. The
  // percentage is relative to the actual value: 2 / 8 = 25%.
  EXPECT_EQ(text.rfind("Max diff  : expected=10 actual=8 diff=2 diff%=25%\n", 0),
            0u)
      << text;
  // The actual value 0 gives a percent difference of 100 times |d|.
  EXPECT_NE(text.find("Max diff% : expected=0.5 actual=0 diff=0.5 diff%=50%\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Mean diff : diff="), std::string::npos);
  EXPECT_NE(text.find("STD diff  : diff="), std::string::npos);

  // Fewer expected values than slots is refused instead of read past.
  std::ostringstream none;
  EXPECT_THROW(enc.printErrorStats(c, {1, 2, 3}, none, false),
               std::invalid_argument);
  // The size check comes before any output, so a refused call leaves the stream empty.
  EXPECT_EQ(none.str(), "");
}
