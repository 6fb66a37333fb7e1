/*
 * Pins MinHash to fixed reference values, so a change in hashing, weighting or byte order fails an
 * exact comparison. The tests construct a MinHash from a RecordLinkageConfig and pass it shingles
 * such as "2_ann_0_0", whose leading number is the weight. genMinHashes turns a list into one
 * number per permutation, and genBandHashes hashes each band of that signature into a Hash256.
 * Refused input, the verbose printout and concurrent calls on one object are covered as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "er/MinHash.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// Reference values from two independent implementations of the min-hash
// procedure (numpy float32 and C++), with the coefficients of 2 bands of 3.
const uint64_t MAX32 = 4294967295ULL;

RecordLinkageConfig makeConfig(int numBands = 2, int sizeBands = 3)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"first", "last", "dob"}, "first");
  c.setNumBandsAndSizeBands(numBands, sizeBands);
  return c;
}

std::string hex(const Hash256& h)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : h.bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xf]);
  }
  return s;
}

std::vector<std::string> hexAll(const std::vector<Hash256>& v)
{
  std::vector<std::string> out;
  for (const Hash256& h : v)
    out.push_back(hex(h));
  return out;
}

} // namespace

TEST(ErMinHashTest, Sha256Hash32IsSignExtended)
{
  // The first four digest bytes are taken big-endian as a signed 32-bit number and widened to 64
  // bits, so a leading byte of 0x80 or more fills the upper half with ones. All three inputs have
  // such a digest.
  const RecordLinkageConfig c = makeConfig();
  const MinHash m(c);
  // The digest of "1_xyz_0_0" starts with 0xb9.
  EXPECT_EQ(m.Sha256Hash32("1_xyz_0_0"), 18446744072534286958ULL);
  // sha256("abc") starts ba7816bf: sign-extended too.
  EXPECT_EQ(m.Sha256Hash32("abc"), 0xffffffffba7816bfULL);
  // sha256("") starts e3b0c442.
  EXPECT_EQ(m.Sha256Hash32(""), 0xffffffffe3b0c442ULL);
}

TEST(ErMinHashTest, SingleShingleSignatures)
{
  const RecordLinkageConfig c = makeConfig();
  const MinHash m(c);
  struct Case
  {
    std::string shingle; // weights 1, 2, 3, 5 and 9 take the three roads of the weighting
    std::vector<uint64_t> signature;
  };
  // The numbers for weights 3, 5 and 9 are exact float32 values: 907307840, for example, is a
  // multiple of 64, the float32 step between 2^29 and 2^30. The equality check therefore depends
  // on single-precision rounding.
  const std::vector<Case> cases = {
      {"1_aba_1_0", {4268245455, 673391199, 3235614991, 3444394130, 960077416, 3466625404}},
      {"2_ann_0_0", {201143224, 1963317593, 1547287161, 573957335, 437037511, 205654709}},
      {"3_xyz_2_0", {907307840, 533456768, 1138913408, 602743360, 2514184704, 2544613120}},
      {"5_qrs_3_0", {423757184, 515055328, 226481552, 1668155008, 1589275136, 453359200}},
      {"9_zzz_0_0", {128715832, 1213730048, 584659776, 272197120, 60675280, 25033854}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shingle);
    EXPECT_EQ(m.genMinHashes({k.shingle}), k.signature);
  }
}

TEST(ErMinHashTest, ListSignatureAndBandDigestsIgnoreOrderAndRepetition)
{
  const RecordLinkageConfig c = makeConfig();
  const MinHash m(c);
  // The signature is the smallest value per position over all shingles. At position 0, 2_ann gives
  // 201143224 against 907307840 and 423757184; at position 1, 5_qrs wins with 515055328. A minimum
  // is indifferent to order and repeats.
  const std::vector<uint64_t> signature = {201143224, 515055328, 226481552,
                                           573957335, 437037511, 205654709};
  const std::vector<std::string> digests = {
      "5d91b65cd5c9c75c3868bf6702c9dd820bec160410cefc42439b60822b4a6a9d",
      "2762b446b1323285dc95c674b3a8155da8ff9c842dcca34a57f5f1156edadd54"};
  const std::vector<std::vector<std::string>> lists = {
      {"2_ann_0_0", "3_xyz_2_0", "5_qrs_3_0", "1_xyz_0_0"},
      {"1_xyz_0_0", "5_qrs_3_0", "3_xyz_2_0", "2_ann_0_0"},
      {"5_qrs_3_0", "2_ann_0_0", "5_qrs_3_0", "1_xyz_0_0", "3_xyz_2_0", "2_ann_0_0"},
  };
  for (const auto& list : lists) {
    EXPECT_EQ(m.genMinHashes(list), signature);
    EXPECT_EQ(hexAll(m.genBandHashes(list)), digests);
  }
}

TEST(ErMinHashTest, EmptyList)
{
  const RecordLinkageConfig c = makeConfig();
  const MinHash m(c);
  EXPECT_EQ(m.genMinHashes({}), std::vector<uint64_t>(6, MAX32));
  const std::string digest = "4551e900e76eea6b3b18e22e4e0e1da4ef024c8923f3531fe140fe92a164b906";
  EXPECT_EQ(hexAll(m.genBandHashes({})), std::vector<std::string>(2, digest));
  // SHA-256 of three little-endian copies of 2^32 - 1.
  std::string bytes;
  // The explicit length 8 keeps the four zero bytes, at which a plain C string would end. Three
  // such 8-byte numbers make the 24 bytes hashed for a band of size 3.
  for (int i = 0; i < 3; ++i)
    bytes += std::string("\xff\xff\xff\xff\0\0\0\0", 8);
  EXPECT_EQ(hex(Encryptor::sha256(bytes)), digest);
}

TEST(ErMinHashTest, BandSizeChangesEveryDigest)
{
  const RecordLinkageConfig two = makeConfig(2, 2);
  const RecordLinkageConfig three = makeConfig(2, 3);
  const MinHash m2(two), m3(three);
  for (const std::vector<std::string>& list :
       {std::vector<std::string>{}, std::vector<std::string>{"2_ann_0_0", "1_xyz_0_0"}}) {
    // Even the empty list must differ between sizes: its bands are built from two or from three
    // copies of 2^32 - 1.
    const std::vector<Hash256> d2 = m2.genBandHashes(list);
    const std::vector<Hash256> d3 = m3.genBandHashes(list);
    ASSERT_EQ(d2.size(), 2u);
    ASSERT_EQ(d3.size(), 2u);
    for (size_t b = 0; b < 2; ++b)
      EXPECT_NE(d2[b], d3[b]) << "band " << b;
  }
}

TEST(ErMinHashTest, RefusedConfigurationsAndShingles)
{
  RecordLinkageConfig incomplete;
  try {
    MinHash m(incomplete);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RecordLinkageConfig is not fully initialized");
  }

  // A loaded configuration may hold bands but no coefficients.
  RecordLinkageConfig noBands = makeConfig(0, 3);
  std::ostringstream out;
  noBands.save(out);
  std::string bytes = out.str();
  const int32_t two = 2;
  // Overwrites the saved band count, 0 from makeConfig(0, 3), with 2 in the machine's own byte
  // order. The offset depends on the layout written by save: fields added behind the count would
  // move it.
  bytes.replace(bytes.size() - 16, 4, reinterpret_cast<const char*>(&two), 4);
  RecordLinkageConfig loaded;
  std::istringstream in(bytes);
  loaded.load(in);
  ASSERT_TRUE(loaded.isFullyInitialized());
  ASSERT_TRUE(loaded.getMinHashA().empty());
  const MinHash m(loaded);
  try {
    m.genMinHashes({"1_abc_0_0"});
    FAIL() << "no exception";
  } catch (const assert_error& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("genMinHashes: Assertion failed: config.minHashA.size() == "
                       "numOfPermutations && config.minHashB.size() == numOfPermutations"),
              std::string::npos)
        << msg;
  }

  const RecordLinkageConfig c = makeConfig();
  const MinHash ok(c);
  // The weight must be a positive number: missing, zero and non-numeric ones are refused. The bad
  // shingle comes second, so checking the first alone would not pass.
  for (const std::string bad : {"", "0_abc_0_0", "a_abc_0_0", "_abc"})
    EXPECT_THROW(ok.genMinHashes({"1_abc_0_0", bad}), std::invalid_argument) << bad;
}

TEST(ErMinHashTest, ExtraDetailedPrints)
{
  RecordLinkageConfig c = makeConfig();
  c.setVerbosity(VERBOSITY_EXTRA_DETAILED);
  const MinHash m(c);
  testing::internal::CaptureStdout();
  const std::vector<Hash256> digests = m.genBandHashes({"1_aba_1_0"});
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected hash comes from an object with default verbosity, which prints nothing, and is
  // computed after the capture has ended.
  const RecordLinkageConfig quiet = makeConfig();
  const MinHash silent(quiet);
  const uint64_t h = silent.Sha256Hash32("1_aba_1_0");
  const std::string expected =
      "MinHash::Sha1Hash32\n1_aba_1_0 -> " + std::to_string(h) + "\n" +
      "minHashes = \n{4268245455, 673391199, 3235614991, 3444394130, 960077416, 3466625404}\n" +
      "bandHashes = \n{'" + hex(digests[0]) + "','" + hex(digests[1]) + "'}\n";
  EXPECT_EQ(out, expected);

  testing::internal::CaptureStdout();
  silent.genBandHashes({"1_aba_1_0"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ErMinHashTest, ManyThreadsGiveTheSerialDigests)
{
  const RecordLinkageConfig c = makeConfig(4, 2);
  const MinHash m(c);
  const long n = 200;
  // List i gets i % 7 + 1 shingles with weights from 1 to 9; list 8 holds "9_s248_0_0" and
  // "1_s249_0_0". Each parallel call writes only its own slot, so just the MinHash object is
  // shared.
  std::vector<std::vector<std::string>> lists(n);
  for (long i = 0; i < n; ++i)
    for (long j = 0; j <= i % 7; ++j)
      lists[i].push_back(std::to_string(1 + (i + j) % 9) + "_s" + std::to_string(i * 31 + j) +
                         "_0_0");
  std::vector<std::vector<Hash256>> serial(n), parallel(n);
  for (long i = 0; i < n; ++i)
    serial[i] = m.genBandHashes(lists[i]);
  ParallelUtils::parallelFor(n, [&](long i) { parallel[i] = m.genBandHashes(lists[i]); });
  EXPECT_EQ(parallel, serial);
}
