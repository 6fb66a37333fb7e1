// The public record-linkage headers must not pull in OpenSSL: a caller builds
// against them without the OpenSSL headers.
#include "er/Encryptor.h"
#include "er/MinHash.h"
#if defined(OPENSSL_EC_H) || defined(OPENSSL_BN_H) || defined(OPENSSL_EVP_H) || \
    defined(HEADER_EC_H) || defined(HEADER_BN_H)
#error "a public record-linkage header includes an OpenSSL header"
#endif

#include <gtest/gtest.h>
#include <omp.h>

#include <cctype>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/ParallelUtils.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// Checks the encryption behind record linkage from hash to point text: hashing to the P-256 curve,
// the 130-character text of a point, and the two encryption steps. The helpers turn points into
// text, so the tests compare strings rather than curve points. A hash goes through
// encryptHashSideA and serializePoint at one party, then through deserializePoint and
// encryptPointSideB at the other, and both orders of the parties must end in the same text. The
// later tests cover refused input and the use of one Encryptor by many threads.
RecordLinkageConfig makeConfig()
{
  RecordLinkageConfig c;
  // A configuration left as constructed is refused by Encryptor, which
  // IncompleteConfigurationIsRefused checks.
  c.setRecordsFields({"first", "last", "dob"}, "first");
  c.setNumBandsAndSizeBands(2, 3);
  return c;
}

std::string text(const SerializedPoint& p)
{
  // The length is passed because chars has no terminating NUL; a NUL inside the text is kept as
  // well.
  return std::string(p.chars.data(), p.chars.size());
}

// The size check keeps std::copy from writing past the array. It throws a plain logic_error, which
// the handlers for std::invalid_argument do not catch, so a badly sized fixture cannot pass for a
// refusal by the library.
SerializedPoint fromText(const std::string& s)
{
  SerializedPoint p{};
  if (s.size() != p.chars.size())
    throw std::logic_error("fixture text of " + std::to_string(s.size()) + " characters");
  std::copy(s.begin(), s.end(), p.chars.begin());
  return p;
}

std::string upper(std::string s)
{
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string hex(const std::array<std::uint8_t, 32>& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    // The high half comes first, so 0xa8 becomes "a8" and a small byte keeps its leading zero.
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 0xf]);
  }
  return s;
}

// The hybrid text of an affine point given as lower-case hexadecimal
// coordinates: 06 for an even y, 07 for an odd one.
std::string hybrid(const std::string& x, const std::string& y)
{
  // The last hexadecimal digit alone decides parity, as 16 is even: a y ending in b1 has the last
  // digit 1, is odd and gets 07.
  const int lastDigit = std::stoi(y.substr(y.size() - 1), nullptr, 16);
  return std::string(lastDigit % 2 == 0 ? "06" : "07") + upper(x) + upper(y);
}

// Checks the form only: 2 characters for the first byte and 64 for each coordinate make 130.
// Whether the point lies on the curve is left to deserializePoint.
bool isPointText(const std::string& s)
{
  if (s.size() != 130 || (s.compare(0, 2, "06") != 0 && s.compare(0, 2, "07") != 0))
    return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

Hash256 randomHash(std::mt19937& gen)
{
  Hash256 h{};
  for (auto& b : h.bytes)
    b = static_cast<std::uint8_t>(gen());
  return h;
}

// The same Encryptor and hash give the same text each time; the tests with threads rely on this
// when they compare against serial results.
std::string sideAText(const Encryptor& e, const Hash256& h)
{
  SerializedPoint out{};
  e.serializePoint(out, e.encryptHashSideA(h).get());
  return text(out);
}

// Side B of a point given as text, as text.
std::string sideBText(const Encryptor& e, const std::string& pointText)
{
  EcPointPtr p = e.newPoint();
  e.deserializePoint(p.get(), fromText(pointText));
  // The point is encrypted in place, so p holds the result afterwards and the input remains only
  // as text.
  e.encryptPointSideB(p.get());
  SerializedPoint out{};
  e.serializePoint(out, p.get());
  return text(out);
}

// RFC 9380, appendix J.1.1: suite P256_XMD:SHA-256_SSWU_RO_ under the tag
// QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_, with its intermediate values.
struct RfcVector
{
  const char* msg;
  // The two field elements hashed from msg, then the curve points q0 and q1 to which they map one
  // by one. These are lower-case hexadecimal without a prefix, unlike expected, which is in the
  // upper-case form of SerializedPoint.
  const char* u0;
  const char* u1;
  const char* q0x;
  const char* q0y;
  const char* q1x;
  const char* q1y;
  const char* expected; // the final point's text
};

const char* const RFC_DST = "QUUX-V01-CS02-with-P256_XMD:SHA-256_SSWU_RO_";

const RfcVector RFC_VECTORS[] = {
    {"", "ad5342c66a6dd0ff080df1da0ea1c04b96e0330dd89406465eeba11582515009",
     "8c0f1d43204bd6f6ea70ae8013070a1518b43873bcd850aafa0a9e220e2eea5a",
     "ab640a12220d3ff283510ff3f4b1953d09fad35795140b1c5d64f313967934d5",
     "dccb558863804a881d4fff3455716c836cef230e5209594ddd33d85c565b19b1",
     "51cce63c50d972a6e51c61334f0f4875c9ac1cd2d3238412f84e31da7d980ef5",
     "b45d1a36d00ad90e5ec7840a60a4de411917fbe7c82c3949a6e699e5a1b66aac",
     "07"
     "2C15230B26DBC6FC9A37051158C95B79656E17A1A920B11394CA91C44247D3E4"
     "8A7A74985CC5C776CDFE4B1F19884970453912E9D31528C060BE9AB5C43E8415"},
    {"abc", "afe47f2ea2b10465cc26ac403194dfb68b7f5ee865cda61e9f3e07a537220af1",
     "379a27833b0bfe6f7bdca08e1e83c760bf9a338ab335542704edcd69ce9e46e0",
     "5219ad0ddef3cc49b714145e91b2f7de6ce0a7a7dc7406c7726c7e373c58cb48",
     "7950144e52d30acbec7b624c203b1996c99617d0b61c2442354301b191d93ecf",
     "019b7cb4efcfeaf39f738fe638e31d375ad6837f58a852d032ff60c69ee3875f",
     "589a62d2b22357fed5449bc38065b760095ebe6aeac84b01156ee4252715446e",
     "06"
     "0BB8B87485551AA43ED54F009230450B492FEAD5F1CC91658775DAC4A3388A0F"
     "5C41B3D0731A27A7B14BC0BF0CCDED2D8751F83493404C84A88E71FFD424212E"},
    {"abcdef0123456789", "0fad9d125a9477d55cf9357105b0eb3a5c4259809bf87180aa01d651f53d312c",
     "b68597377392cd3419d8fcc7d7660948c8403b19ea78bbca4b133c9d2196c0fb",
     "a17bdf2965eb88074bc01157e644ed409dac97cfcf0c61c998ed0fa45e79e4a2",
     "4f1bc80c70d411a3cc1d67aeae6e726f0f311639fee560c7f5a664554e3c9c2e",
     "7da48bb67225c1a17d452c983798113f47e438e4202219dd0715f8419b274d66",
     "b765696b2913e36db3016c47edb99e24b1da30e761a8a3215dc0ec4d8f96e6f9",
     "07"
     "65038AC8F2B1DEF042A5DF0B33B1F4ECA6BFF7CB0F9C6C1526811864E544ED80"
     "CAD44D40A656E7AFF4002A8DE287ABC8AE0482B5AE825822BB870D6DF9B56CA3"},
};

// Reads two digits per byte with the most significant byte first, so "ad53..." gives out[0] = 0xad
// and out[1] = 0x53. The text must have 64 digits; a shorter one makes substr or stoi throw.
FieldElementP256 fieldFromHex(const std::string& h)
{
  FieldElementP256 out{};
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

} // namespace

TEST(ErHashToCurveTest, RfcVectorsWithIntermediateValues)
{
  for (const RfcVector& v : RFC_VECTORS) {
    SCOPED_TRACE(std::string("msg \"") + v.msg + "\"");
    const auto u = hashToFieldP256(v.msg, RFC_DST);
    EXPECT_EQ(hex(u[0]), v.u0);
    EXPECT_EQ(hex(u[1]), v.u1);
    // The input is the listed u0 and not the computed u[0], so an error in hashToFieldP256 does
    // not also show up as an error of the map.
    EXPECT_EQ(text(mapToCurveSswuP256(fieldFromHex(v.u0))), hybrid(v.q0x, v.q0y));
    EXPECT_EQ(text(mapToCurveSswuP256(fieldFromHex(v.u1))), hybrid(v.q1x, v.q1y));
    EXPECT_EQ(text(hashToCurveP256(v.msg, RFC_DST)), v.expected);
  }
}

TEST(ErHashToCurveTest, TagLengthAndFieldRange)
{
  // The tag's length goes into a single byte, so 255 is the longest accepted, and an empty tag is
  // refused as well.
  EXPECT_THROW(hashToCurveP256("abc", ""), std::invalid_argument);
  EXPECT_THROW(hashToCurveP256("abc", std::string(256, 'd')), std::invalid_argument);
  EXPECT_TRUE(isPointText(text(hashToCurveP256("abc", std::string(255, 'd')))));
  // The tag separates domains: another tag, another point.
  EXPECT_NE(text(hashToCurveP256("abc", RFC_DST)),
            text(hashToCurveP256("abc", Encryptor::HASH_TO_CURVE_DST)));
  FieldElementP256 allOnes;
  // 32 bytes of 0xff make 2^256 - 1, which is above the field prime. The value must be refused,
  // not reduced.
  allOnes.fill(0xff);
  EXPECT_THROW(mapToCurveSswuP256(allOnes), std::invalid_argument);
  // u = 0 is the map's exceptional case (tv1 = 0); it still gives a point.
  EXPECT_TRUE(isPointText(text(mapToCurveSswuP256(FieldElementP256{}))));
}

TEST(ErEncryptorTest, IncompleteConfigurationIsRefused)
{
  RecordLinkageConfig c;
  try {
    Encryptor e(c);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RecordLinkageConfig is not fully initialized");
  }
}

TEST(ErEncryptorTest, Sha256)
{
  EXPECT_EQ(hex(Encryptor::sha256("").bytes),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(Encryptor::sha256("abc").bytes),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes after a NUL count.
  EXPECT_NE(Encryptor::sha256(std::string("a\0b", 3)), Encryptor::sha256("a"));
}

TEST(ErEncryptorTest, Hash256OrderIsUnsignedBytewise)
{
  Hash256 low{}, high{}, zero{};
  // 0x7f and 0x80 lie on either side of the sign bit: compared as signed chars, 0x80 would be -128
  // and the order would be reversed.
  low.bytes[0] = 0x7f;
  high.bytes[0] = 0x80;
  for (std::uint8_t b : zero.bytes)
    EXPECT_EQ(b, 0);
  EXPECT_TRUE(low < high);
  EXPECT_TRUE(high > low);
  EXPECT_TRUE(low <= high && low <= low && high >= low && high >= high);
  EXPECT_FALSE(high < low);
  EXPECT_FALSE(low == high);
  EXPECT_TRUE(low != high);
  // A later byte decides only when the earlier ones are equal.
  Hash256 a{}, b{};
  // Byte 30 decides, 0x00 against 0x01, before the larger byte 31 of a is looked at.
  a.bytes[31] = 0xff;
  b.bytes[30] = 0x01;
  EXPECT_TRUE(a < b);
}

TEST(ErEncryptorTest, Hash256Print)
{
  Hash256 h{};
  for (size_t i = 0; i < h.bytes.size(); ++i)
    h.bytes[i] = static_cast<std::uint8_t>(i * 8 + 0xa0);
  testing::internal::CaptureStdout();
  h.print("t");
  h.print("");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string digits = hex(h.bytes);
  // An empty title still prints the colon and the space, unlike SerializedPoint::debugPrint, which
  // then leaves both out.
  EXPECT_EQ(out, "t: " + digits + "\n: " + digits + "\n");
  EXPECT_EQ(digits.substr(0, 6), "a0a8b0");
}

TEST(ErSerializedPointTest, DebugPrint)
{
  // debugPrint shows the code of each character and not the character itself: '0' appears as 30
  // and 'A' as 41. The text need not be a valid point, since fromText checks only its length.
  const SerializedPoint p = fromText(std::string(129, '0') + "A");
  std::string expected;
  for (int i = 0; i < 129; ++i)
    expected += "30";
  expected += "41\n";
  std::ostringstream regular, none, titled;
  p.debugPrint("", VERBOSITY_REGULAR, regular);
  p.debugPrint("", VERBOSITY_NONE, none);
  p.debugPrint("\t{Point", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(regular.str(), expected);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(titled.str(), "\t{Point: " + expected);
}

TEST(ErSerializedPointTest, SaveLoadAndOrder)
{
  const SerializedPoint a = fromText(RFC_VECTORS[0].expected);
  const SerializedPoint b = fromText(RFC_VECTORS[1].expected);
  std::stringstream s;
  // The saved form is the 130 characters alone, with no length or terminator around them.
  EXPECT_EQ(a.save(s), 130);
  EXPECT_EQ(s.str(), RFC_VECTORS[0].expected);
  // Starting from b, a different point, makes the comparison with a prove that load replaced the
  // value.
  SerializedPoint loaded = b;
  EXPECT_EQ(loaded.load(s), 130);
  EXPECT_EQ(loaded, a);
  // A stream that ends early is refused and the value stays as it was.
  std::istringstream shortStream(std::string(RFC_VECTORS[2].expected).substr(0, 129));
  SerializedPoint target = b;
  EXPECT_THROW(target.load(shortStream), std::runtime_error);
  EXPECT_EQ(target, b);
  // "06..." sorts before "07...".
  EXPECT_TRUE(b < a && a > b && b <= a && a >= b && a != b);
  SerializedPoint high = a;
  // The character replaced is '5' (0x35). As a signed char 0xC1 would be -63 and sort below it.
  high.chars[129] = static_cast<char>(0xC1); // compared as unsigned
  EXPECT_TRUE(a < high);
}

TEST(ErEncryptorTest, CommutativeOverManyHashes)
{
  const RecordLinkageConfig c = makeConfig();
  // Both come from one configuration but must hold different secrets, or the check that aA differs
  // from bA fails.
  const Encryptor a(c), b(c);
  std::mt19937 gen(70);
  for (int i = 0; i < 1000; ++i) {
    const Hash256 h = randomHash(gen);
    const std::string aA = sideAText(a, h);
    const std::string bA = sideAText(b, h);
    ASSERT_TRUE(isPointText(aA)) << aA;
    ASSERT_TRUE(isPointText(bA)) << bA;
    // Each party applies side B to the text that the other made with side A. Equal results for
    // equal hashes are what lets the two sides match records without showing each other the
    // hashes.
    const std::string ab = sideBText(b, aA);
    const std::string ba = sideBText(a, bA);
    ASSERT_TRUE(isPointText(ab)) << ab;
    ASSERT_EQ(ab, ba) << "hash " << i;
    ASSERT_NE(aA, bA);
    if (i < 20) {
      EXPECT_EQ(sideAText(a, h), aA);
      // Serialising a deserialised point gives the text back.
      EcPointPtr p = a.newPoint();
      a.deserializePoint(p.get(), fromText(aA));
      SerializedPoint again{};
      a.serializePoint(again, p.get());
      EXPECT_EQ(text(again), aA);
      // Side A is side B of the hash's point on the curve.
      const std::string msg(reinterpret_cast<const char*>(h.bytes.data()), 32);
      // The hash goes in as a message of 32 raw bytes with its length given, so zero bytes inside
      // it count. Encrypting its curve point by side B must then equal side A of the hash.
      EXPECT_EQ(sideBText(a, text(hashToCurveP256(msg, Encryptor::HASH_TO_CURVE_DST))), aA);
    }
  }
}

TEST(ErEncryptorTest, DeserializeRefusesWhatIsNotAPoint)
{
  const RecordLinkageConfig c = makeConfig();
  const Encryptor e(c);
  // An odd y (first byte 07) with a valid point; its y changed by 16 (the
  // second-to-last digit), keeping its parity, is off the curve.
  const std::string valid = RFC_VECTORS[0].expected;
  std::string offCurve = valid;
  // The digit here is '1' and becomes '2', so y ends in 25 instead of 15.
  offCurve[128] = offCurve[128] == '1' ? '2' : '1';
  std::string swapped = valid;
  // The first byte now claims an even y, while y still ends in 5.
  swapped[1] = '6';
  std::string badChar = valid;
  badChar[40] = 'G';
  std::string lowerCase = valid;
  lowerCase[2] = 'c';
  std::string nul = valid;
  nul[100] = '\0';
  // The x of 64 F digits is 2^256 - 1; y is taken over from offset 66, which is 2 + 64.
  const std::string xTooLarge = "07" + std::string(64, 'F') + valid.substr(66);

  struct Case
  {
    std::string name;
    std::string text;
    std::string fragment;
  };
  // Every text keeps the length of 130, which fromText requires, so that the refusal comes from
  // deserializePoint.
  const std::vector<Case> cases = {
      {"off the curve", offCurve, "the point is not on the curve"},
      {"first byte 04", "04" + valid.substr(2), "the first byte is 04, expected 06 or 07"},
      {"first byte 02", "02" + valid.substr(2), "the first byte is 02, expected 06 or 07"},
      {"first byte 00", "00" + valid.substr(2), "the first byte is 00, expected 06 or 07"},
      {"parity swapped", swapped, "the first byte 06 says y is even but y is odd"},
      {"non-hexadecimal character", badChar,
       "character 'G' at position 40 is not an upper-case hexadecimal digit"},
      {"lower-case digit", lowerCase,
       "character 'c' at position 2 is not an upper-case hexadecimal digit"},
      {"NUL character", nul, "character 0x00 at position 100"},
      {"x not below the prime", xTooLarge, "the x coordinate is not below the field prime"},
  };
  EcPointPtr target = e.newPoint();
  // The target starts with a known point, so that a refused text which altered it would show in
  // the check after each case.
  e.deserializePoint(target.get(), fromText(valid));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      e.deserializePoint(target.get(), fromText(k.text));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& ex) {
      const std::string msg = ex.what();
      // rfind with position 0 matches at the start only, so this requires the message to begin
      // with the method's name.
      EXPECT_EQ(msg.rfind("Encryptor::deserializePoint - ", 0), 0u) << msg;
      EXPECT_NE(msg.find(k.fragment), std::string::npos) << msg;
    }
    SerializedPoint after{};
    e.serializePoint(after, target.get());
    EXPECT_EQ(text(after), valid) << "the refused text changed the target";
  }
  // Another valid text (with an even y) is accepted.
  std::string other = hybrid(RFC_VECTORS[1].q0x, RFC_VECTORS[1].q0y);
  // The target that went through all the refusals must still accept a new point.
  e.deserializePoint(target.get(), fromText(other));
  SerializedPoint after{};
  e.serializePoint(after, target.get());
  EXPECT_EQ(text(after), other);
}

TEST(ErEncryptorTest, NullAndInfinityAreRefused)
{
  const RecordLinkageConfig c = makeConfig();
  const Encryptor e(c);
  SerializedPoint out{};
  EXPECT_THROW(e.encryptPointSideB(nullptr), std::invalid_argument);
  EXPECT_THROW(e.serializePoint(out, nullptr), std::invalid_argument);
  EXPECT_THROW(e.deserializePoint(nullptr, fromText(RFC_VECTORS[0].expected)),
               std::invalid_argument);
  // A new point is the point at infinity, which has no x and y to write. It is refused with
  // runtime_error, while a null pointer gives invalid_argument.
  EcPointPtr infinity = e.newPoint();
  EXPECT_THROW(e.serializePoint(out, infinity.get()), std::runtime_error);
  EXPECT_NE(e.hashToBignum(Hash256{}), nullptr);
}

// A region larger than the team in force at construction, and nested
// regions, give the serial results: every thread has its own context.
TEST(ErEncryptorTest, AnyNumberOfThreads)
{
  const RecordLinkageConfig c = makeConfig();
  const int oldThreads = omp_get_max_threads();
  // The Encryptor is built while at most 2 threads are in force, so the team of 12 below is larger
  // than what it could see at construction. The old setting is put back at once.
  omp_set_num_threads(2);
  const Encryptor e(c);
  omp_set_num_threads(oldThreads);

  const int n = 96;
  std::mt19937 gen(12);
  std::vector<Hash256> hashes(n);
  std::vector<std::string> points(n), serialA(n), serialB(n);
  for (int i = 0; i < n; ++i) {
    hashes[i] = randomHash(gen);
    points[i] = text(hashToCurveP256(std::to_string(i), "test points"));
    // These serial results are the reference for both parallel parts below.
    serialA[i] = sideAText(e, hashes[i]);
    serialB[i] = sideBText(e, points[i]);
  }

  std::vector<std::string> parA(n), parB(n);
  // An exception that leaves an OpenMP region ends the program, so the collector takes it inside
  // run and rethrow raises it after the threads have joined.
  ParallelExceptionCollector errors;
#pragma omp parallel num_threads(12)
  {
    const int t = omp_get_thread_num();
    const int nt = omp_get_num_threads();
    // Each thread takes every nt-th index: with 12 threads, thread 3 handles 3, 15, 27 and so on.
    // No two threads write the same element, so no lock is needed. The stride is the actual team
    // size, as the runtime may grant fewer than asked.
    for (int i = t; i < n; i += nt)
      errors.run([&] {
        parA[i] = sideAText(e, hashes[i]);
        parB[i] = sideBText(e, points[i]);
      });
  }
  errors.rethrow();
  EXPECT_EQ(parA, serialA);
  EXPECT_EQ(parB, serialB);

  // Nested teams reuse thread numbers; each thread still has its own context.
  const int oldLevels = omp_get_max_active_levels();
  // With only one active level the inner regions would run on a single thread each, and their
  // thread numbers would not repeat across teams.
  omp_set_max_active_levels(2);
  std::vector<std::string> nestedA(n);
  ParallelExceptionCollector outerErrors;
#pragma omp parallel num_threads(3)
  {
    const int outer = omp_get_thread_num();
    ParallelExceptionCollector innerErrors;
#pragma omp parallel num_threads(4)
    {
      const int inner = omp_get_thread_num();
      // outer * 4 + inner numbers the 12 threads from 0 to 11: outer 2 with inner 3 starts at 11
      // and goes on to 23 and 35. This needs full teams of 3 and 4, since an index that no thread
      // takes stays empty and fails the last comparison.
      for (int i = outer * 4 + inner; i < n; i += 12)
        innerErrors.run([&] { nestedA[i] = sideAText(e, hashes[i]); });
    }
    // The inner rethrow still runs inside the outer region, so its exception has to be collected
    // once more.
    outerErrors.run([&] { innerErrors.rethrow(); });
  }
  // Restored before the rethrow, so that a failure here does not change the setting for later
  // tests.
  omp_set_max_active_levels(oldLevels);
  outerErrors.rethrow();
  EXPECT_EQ(nestedA, serialA);
}
