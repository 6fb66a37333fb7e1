// Tests of the mockup encoder and plaintext: encoding with padding, the
// all-zero mark, decoding, encryption and decryption, plaintext rotation,
// addition and persistence.

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/ClearTestPlaintext.h"

using namespace kestrova;
using namespace kestrova::mockuptest;
using cd = std::complex<double>;

namespace {

// Every test starts from a new context with four slots and chain indices up to 5, as the padded
// vectors and the refused index 6 below show.
class MockupEncoderTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    he = makeMockup(4, 5);
    // The scale goes into the context before the encoder is requested, because the tests expect
    // the encoder to report the context's 32.
    he->setDefaultScale(32.0);
    enc = std::dynamic_pointer_cast<MockupEncoder>(he->getEncoder());
    enc->setDefaultDevice(DEVICE_CPU, 0);
    // The exact counts expected below cover only what the test body does after this call.
    he->startOperationCountTrack();
  }

  // The downcast gives access to getRawValues, which the tests compare. It would yield a null
  // pointer if the context made plaintexts of another backend.
  std::shared_ptr<MockupPlaintext> newPlain()
  {
    return std::dynamic_pointer_cast<MockupPlaintext>(he->createAbstractPlain());
  }

  std::shared_ptr<MockupContext> he;
  std::shared_ptr<MockupEncoder> enc;
};

TEST_F(MockupEncoderTest, EncodePadsWithZerosAndCounts)
{
  EXPECT_EQ(enc->getDefaultScale(), 32.0) << "taken from the context";
  auto p = newPlain();
  enc->encode(*p, std::vector<double>{1, 2}, 3);
  EXPECT_EQ(p->getRawValues(), ld({1, 2, 0, 0}));
  EXPECT_EQ(p->getChainIndex(), 3);
  EXPECT_EQ(p->getScale(), 32.0);
  EXPECT_EQ(p->getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(countOf(*he, RunStats::ENCODE, 3), 1);
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 3);
  EXPECT_FALSE(p->isAllZeroes());

  // Encoding one value over an earlier two must also overwrite slot 1, which held 2, so padding
  // replaces old contents as well as filling new ones.
  enc->encode(*p, std::vector<cd>{{1, -1}}, 2);
  EXPECT_EQ(p->getRawValues(), ld({{1, -1}, 0, 0, 0}));
}

TEST_F(MockupEncoderTest, TooManyValuesAreRefusedBeforeAnyChange)
{
  auto p = newPlain();
  // The starting state, 7 at chain index 4, differs from the refused call in both values and
  // index, so a partial write would show.
  enc->encode(*p, std::vector<double>{7}, 4);
  std::string msg = messageOf<assert_error>(
      [&] { enc->encode(*p, std::vector<double>{1, 2, 3, 4, 5}, 2); });
  EXPECT_NE(msg.find("p.rawVals.size() == p.slotCount()"), std::string::npos)
      << msg;
  EXPECT_EQ(countOf(*he, RunStats::ENCODE), 1);
  EXPECT_EQ(p->getRawValues(), ld({7, 0, 0, 0}));
  EXPECT_EQ(p->getChainIndex(), 4);
}

TEST_F(MockupEncoderTest, AllZeroMarkFollowsTheLastEncoding)
{
  auto p = newPlain();
  // Magnitudes of 1e-11 and below count as zero here, while the 1e-3 used further down does not.
  enc->encode(*p, std::vector<double>{0, 1e-11, -1e-12}, 3);
  EXPECT_TRUE(p->isAllZeroes());
  // Encoding real data again clears the mark, so that zero-pruning does not
  // skip it.
  enc->encode(*p, std::vector<double>{0, 5}, 3);
  EXPECT_FALSE(p->isAllZeroes());
  enc->encode(*p, std::vector<cd>{{0, 0}}, 3);
  EXPECT_TRUE(p->isAllZeroes());
  // The real part is zero, so the mark has to consider the imaginary part too.
  enc->encode(*p, std::vector<cd>{{0, 1e-3}}, 3);
  EXPECT_FALSE(p->isAllZeroes());
  // An empty input is padded to four zeros and therefore marked. The decryption below relies on
  // starting from this marked plaintext.
  enc->encode(*p, std::vector<double>{}, 3);
  EXPECT_TRUE(p->isAllZeroes());

  // Decrypting real data into a marked plaintext clears the mark as well.
  auto c = he->createAbstractCipher();
  enc->encodeEncrypt(*c, std::vector<double>{3}, 3);
  enc->decrypt(*p, *c);
  EXPECT_FALSE(p->isAllZeroes());
}

TEST_F(MockupEncoderTest, DecodeBothFormsCountDecodeDouble)
{
  auto p = newPlain();
  enc->encode(*p, std::vector<cd>{{1.5, 2}, {-3, 0}}, 2);
  // The real form drops the imaginary parts, so 1.5+2i decodes to 1.5, and the padded slots come
  // back as zeros.
  EXPECT_EQ(enc->decodeDouble(*p), (std::vector<double>{1.5, -3, 0, 0}));
  EXPECT_EQ(enc->decodeComplex(*p), (std::vector<cd>{{1.5, 2}, {-3, 0}, 0, 0}));
  EXPECT_EQ(countOf(*he, RunStats::DECODE_DOUBLE, 2), 2);
  // Integer decoding rounds rather than truncates: 1.5 becomes 2.
  EXPECT_EQ(enc->decodeLong(*p), (std::vector<long>{2, -3, 0, 0}));
}

TEST_F(MockupEncoderTest, EncryptDecryptRoundTrip)
{
  auto p = newPlain();
  enc->encode(*p, std::vector<cd>{{1, 2}, {3, 4}}, 4);
  auto c = std::dynamic_pointer_cast<MockupCiphertext>(he->createAbstractCipher());
  enc->encrypt(*c, *p);
  EXPECT_EQ(c->getRawValues(), p->getRawValues());
  EXPECT_EQ(c->getChainIndex(), 4);
  EXPECT_EQ(c->getScale(), 32.0);
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_CPU, 0));

  // Switching the device between encryption and decryption shows that the result lands on the
  // encoder's current default device and not on that of the ciphertext, which is on the CPU.
  enc->setDefaultDevice(DEVICE_GPU, 0);
  auto back = newPlain();
  enc->decrypt(*back, *c);
  EXPECT_EQ(back->getRawValues(), p->getRawValues());
  EXPECT_EQ(back->getChainIndex(), 4);
  EXPECT_EQ(back->getScale(), 32.0);
  EXPECT_EQ(back->getCurrentDevice(), Device(DEVICE_GPU, 0));
  EXPECT_EQ(countOf(*he, RunStats::ENCRYPT, 4), 1);
  EXPECT_EQ(countOf(*he, RunStats::DECRYPT, 4), 1);

  // Objects of another backend are refused before anything changes.
  auto clear = ClearTestContext::create();
  ClearTestPlaintext foreignPlain(*clear);
  ClearTestCiphertext foreignCipher(*clear);
  EXPECT_THROW(enc->encrypt(*c, foreignPlain), std::invalid_argument);
  EXPECT_THROW(enc->decrypt(*back, foreignCipher), std::invalid_argument);
  EXPECT_THROW(enc->encode(foreignPlain, std::vector<double>{1}, 1),
               std::invalid_argument);
  // Both targets still hold their values after the refused calls.
  EXPECT_EQ(c->getRawValues(), p->getRawValues());
  EXPECT_EQ(back->getRawValues(), p->getRawValues());
}

TEST_F(MockupEncoderTest, DefaultScaleSettings)
{
  enc->setDefaultScale(8.0);
  EXPECT_EQ(enc->getDefaultScale(3), 8.0);
  enc->restoreDefaultScale();
  EXPECT_EQ(enc->getDefaultScale(), 1.0) << "not the context's 32";
  EXPECT_EQ(he->getEncoder()->getDefaultScale(0), 32.0)
      << "every encoder is a new object";
}

TEST_F(MockupEncoderTest, PlaintextRotationAndAddition)
{
  struct Case
  {
    int n;
    std::vector<double> expected;
  };
  // A positive count rotates left, and counts wrap around the four slots: 5 acts as 1, giving 2,
  // 3, 4, 1, and -9 acts as -1, giving 4, 1, 2, 3.
  for (Case k : {Case{-1, {4, 1, 2, 3}}, Case{5, {2, 3, 4, 1}},
                 Case{0, {1, 2, 3, 4}}, Case{-9, {4, 1, 2, 3}}}) {
    auto p = newPlain();
    enc->encode(*p, std::vector<double>{1, 2, 3, 4}, 3);
    p->rotate(k.n);
    EXPECT_EQ(enc->decodeDouble(*p), k.expected) << k.n;
  }
  auto a = newPlain();
  auto b = newPlain();
  enc->encode(*a, std::vector<double>{1, 2}, 3);
  enc->encode(*b, std::vector<double>{10, 20, 30}, 1);
  int before = countOf(*he, RunStats::ENCODE);
  // The operands sit at different chain indices, 3 and 1. The sum is slot by slot, 2 + 20 = 22 in
  // slot 1, and the left operand keeps its own index.
  a->add(*b);
  EXPECT_EQ(a->getRawValues(), ld({11, 22, 30, 0}));
  EXPECT_EQ(a->getChainIndex(), 3);
  EXPECT_EQ(countOf(*he, RunStats::ENCODE), before) << "nothing counted";
}

TEST_F(MockupEncoderTest, PlaintextSaveAndLoad)
{
  auto p = newPlain();
  enc->encode(*p, std::vector<cd>{{1, 2}, {3, 4}, {5, 6}, {7, 8}}, 2);
  std::stringstream ss;
  // The size is an int32 chain index, a double scale, then the vector: 4 bytes followed by 16 for
  // each of the 4 slots, 80 bytes in total.
  EXPECT_EQ(p->save(ss), 4 + 8 + 4 + 4 * 16);
  EXPECT_EQ(ss.str().size(), static_cast<size_t>(4 + 8 + 4 + 4 * 16));
  EXPECT_EQ(countOf(*he, RunStats::P_SAVE, 2), 1);

  auto q = newPlain();
  // The target differs from the saved plaintext in values, index and mark, so each must be
  // replaced by the load.
  enc->encode(*q, std::vector<double>{0}, 5);
  ASSERT_TRUE(q->isAllZeroes());
  EXPECT_EQ(q->load(ss), 4 + 8 + 4 + 4 * 16);
  EXPECT_EQ(q->getRawValues(), p->getRawValues());
  EXPECT_EQ(q->getChainIndex(), 2);
  EXPECT_EQ(q->getScale(), 32.0);
  EXPECT_FALSE(q->isAllZeroes()) << "the mark follows the loaded values";
  EXPECT_EQ(countOf(*he, RunStats::P_LOAD, 2), 1);

  // More values than slots, or a truncated stream: nothing changes.
  std::stringstream big;
  // Written by hand in the order of a saved plaintext: chain index, scale, values. Only the count
  // of five values is out of place.
  BinIoUtils::writeInt32(big, 1);
  BinIoUtils::writeDouble(big, 1.0);
  BinIoUtils::writeComplexLongDoubleVector(big, ld({1, 2, 3, 4, 5}));
  EXPECT_THROW(q->load(big), std::runtime_error);
  std::string data;
  {
    std::stringstream again;
    p->save(again);
    data = again.str();
  }
  // Dropping 5 of the 80 bytes cuts into the last value, after the index, scale and earlier values
  // have been readable.
  std::stringstream cut(data.substr(0, data.size() - 5));
  EXPECT_THROW(q->load(cut), std::exception);
  EXPECT_EQ(q->getRawValues(), p->getRawValues());
  EXPECT_EQ(q->getChainIndex(), 2);
}

TEST_F(MockupEncoderTest, PlaintextSetChainIndexRecordsValues)
{
  he->setMaxAllowedValues({1, 1, 1, 1, 1, 1});
  auto p = newPlain();
  // The recorded maximum is by magnitude, so 3 and -4 give 4. The limit of 1 set above does not
  // make the encoding fail.
  enc->encode(*p, std::vector<double>{3, -4}, 5);
  EXPECT_EQ(he->getMaxValuesSeen()[5], 4.0);
  p->setChainIndex(1);
  EXPECT_EQ(he->getMaxValuesSeen()[1], 4.0);
  EXPECT_THROW(p->setChainIndex(6), std::invalid_argument);
  // Index 0 was not visited, and -1 stands for no value seen there; the refused index 6 leaves no
  // trace.
  EXPECT_EQ(he->getMaxValuesSeen()[0], -1);
}

} // namespace
