/*
 * Pins down the binary format that the BinIoUtils writers produce and the checks its readers make.
 * The tests write values to in-memory streams and read them back in the same order, compare single
 * encodings byte by byte, or feed hand-built bytes to the readers to provoke errors. Three helpers
 * support this: one captures what a writer emits, one builds four-byte integers used as counts and
 * lengths, and one turns a std::runtime_error into its text for comparison.
 */
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;

namespace {

std::string bytesOf(const std::function<void(std::ostream&)>& writer)
{
  std::ostringstream out;
  writer(out);
  return out.str();
}

std::string int32Bytes(int v)
{
  return bytesOf([v](std::ostream& o) { BinIoUtils::writeInt32(o, v); });
}

// Only std::runtime_error is caught. std::out_of_range and std::length_error derive from
// std::logic_error and pass through, which is why the tests expecting those use EXPECT_THROW
// instead.
std::string runtimeErrorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

} // namespace

TEST(BinIoUtilsTest, scalarsRoundTripWithExactSizes)
{
  std::stringstream s;
  BinIoUtils::writeInt16(s, -12345);
  BinIoUtils::writeInt32(s, INT_MIN);
  BinIoUtils::writeDimInt(s, 77);
  BinIoUtils::writeUint32(s, 0xfedcba98u);
  BinIoUtils::writeInt64(s, LONG_MIN + 5);
  BinIoUtils::writeUint64(s, ULONG_MAX - 1);
  BinIoUtils::writeSizeT(s, size_t(1) << 40);
  BinIoUtils::writeResultType(s, 0x0102030405060708ull);
  BinIoUtils::writeDouble(s, -0.1);
  BinIoUtils::writeLongDouble(s, 2.5L);
  BinIoUtils::writeComplex(s, {1.25, -7});
  BinIoUtils::writeComplexLongDouble(s, {3.0L, -0.5L});
  BinIoUtils::writeBool(s, true);
  BinIoUtils::writeBool(s, false);
  BinIoUtils::writeOptionalDimInt(s, std::nullopt);
  BinIoUtils::writeOptionalDimInt(s, -9);
  // The terms follow the order of the writes and add up to 102. A long double takes 8 bytes, a
  // complex value 16, an empty optional one flag byte, and a filled optional the flag plus four
  // bytes.
  EXPECT_EQ(s.str().size(), 2u + 4 + 4 + 4 + 8 + 8 + 8 + 8 + 8 + 8 + 16 + 16 + 1 + 1 + 1 + 5);

  EXPECT_EQ(BinIoUtils::readInt16(s), -12345);
  EXPECT_EQ(BinIoUtils::readInt32(s), INT_MIN);
  EXPECT_EQ(BinIoUtils::readDimInt(s), 77);
  EXPECT_EQ(BinIoUtils::readUint32(s), 0xfedcba98u);
  EXPECT_EQ(BinIoUtils::readInt64(s), LONG_MIN + 5);
  EXPECT_EQ(BinIoUtils::readUint64(s), ULONG_MAX - 1);
  EXPECT_EQ(BinIoUtils::readSizeT(s), size_t(1) << 40);
  EXPECT_EQ(BinIoUtils::readResultType(s), 0x0102030405060708ull);
  EXPECT_EQ(BinIoUtils::readDouble(s), -0.1);
  EXPECT_EQ(BinIoUtils::readLongDouble(s), 2.5L);
  EXPECT_EQ(BinIoUtils::readComplex(s), std::complex<double>(1.25, -7));
  EXPECT_EQ(BinIoUtils::readComplexLongDouble(s), std::complex<long double>(3.0L, -0.5L));
  EXPECT_TRUE(BinIoUtils::readBool(s));
  EXPECT_FALSE(BinIoUtils::readBool(s));
  EXPECT_FALSE(BinIoUtils::readOptionalDimInt(s).has_value());
  EXPECT_EQ(BinIoUtils::readOptionalDimInt(s), std::optional<int>(-9));
  // End of stream here proves that the readers consumed as many bytes as the writers produced.
  EXPECT_EQ(s.peek(), std::char_traits<char>::eof());
}

TEST(BinIoUtilsTest, byteLayout)
{
  // The lowest byte comes first: 0x01020304 is stored as 04 03 02 01.
  EXPECT_EQ(int32Bytes(0x01020304), std::string("\x04\x03\x02\x01", 4));
  // The stored length counts the closing zero byte, so "abc" has length 4 and takes 4 + 4 = 8
  // bytes. The explicit size passed to std::string keeps the zero bytes that a plain literal
  // conversion would cut at.
  EXPECT_EQ(bytesOf([](std::ostream& o) { BinIoUtils::writeString(o, "abc"); }),
            std::string("\x04\0\0\0abc\0", 8));
  EXPECT_EQ(bytesOf([](std::ostream& o) { BinIoUtils::writeString(o, ""); }),
            std::string("\x01\0\0\0\0", 5));
  EXPECT_EQ(bytesOf([](std::ostream& o) { BinIoUtils::writeOptionalDimInt(o, std::nullopt); }),
            std::string("\0", 1));
  EXPECT_EQ(bytesOf([](std::ostream& o) { BinIoUtils::writeBool(o, true); }),
            std::string("\x01", 1));
  EXPECT_EQ(bytesOf([](std::ostream& o) { BinIoUtils::writeComplex(o, {1.0, 2.0}); }),
            bytesOf([](std::ostream& o) {
              BinIoUtils::writeDouble(o, 1.0);
              BinIoUtils::writeDouble(o, 2.0);
            }));
  // A vector is its element count as a four-byte integer, followed by the elements without
  // padding.
  EXPECT_EQ(bytesOf([](std::ostream& o) { BinIoUtils::writeInt32Vector(o, {5, -1}); }),
            int32Bytes(2) + int32Bytes(5) + int32Bytes(-1));
}

TEST(BinIoUtilsTest, boolReadsAnyNonZeroByteAsTrue)
{
  std::istringstream in(std::string("\x02\x00", 2));
  EXPECT_TRUE(BinIoUtils::readBool(in));
  EXPECT_FALSE(BinIoUtils::readBool(in));
}

TEST(BinIoUtilsTest, longDoubleKeepsDoublePrecisionOnly)
{
  // Where long double has more digits than double, the added epsilon is lost in the eight-byte
  // form. The expected value is therefore narrowed to double and widened again, just as the stored
  // value is.
  const long double precise = 1.0L + std::numeric_limits<long double>::epsilon();
  ASSERT_NE(precise, 1.0L);
  std::stringstream s;
  BinIoUtils::writeLongDouble(s, precise);
  EXPECT_EQ(s.str().size(), 8u);
  EXPECT_EQ(BinIoUtils::readLongDouble(s), static_cast<long double>(static_cast<double>(precise)));
}

TEST(BinIoUtilsTest, vectorsRoundTrip)
{
  // These 300000 doubles fill 2400000 bytes, and no two are equal, so a lost or misplaced block
  // would show in the comparison.
  std::vector<double> d(300000);
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = i * 0.5 - 3;
  const std::vector<std::complex<double>> c = {{1, 2}, {-3, 4.5}};
  const std::vector<std::complex<long double>> cl = {{1.5L, -2}, {0, 8}};
  const std::vector<int> ints = {INT_MIN, 0, INT_MAX};
  const std::vector<unsigned long> u64 = {0, ULONG_MAX};
  // The last string has a zero byte in its middle, so its length must come from the stored count
  // and not from a search for the terminator.
  const std::vector<std::string> strs = {"", "x", std::string("a\0b", 3)};
  std::stringstream s;
  BinIoUtils::writeDoubleVector(s, d);
  BinIoUtils::writeComplexVector(s, c);
  BinIoUtils::writeComplexLongDoubleVector(s, cl);
  BinIoUtils::writeDimIntVector(s, ints);
  BinIoUtils::writeInt32Vector(s, ints);
  BinIoUtils::writeUint64Vector(s, u64);
  BinIoUtils::writeStringVector(s, strs);
  BinIoUtils::writeDoubleVector(s, {});
  EXPECT_EQ(BinIoUtils::readDoubleVector(s, 300000), d);
  EXPECT_EQ(BinIoUtils::readComplexVector(s, 2), c);
  EXPECT_EQ(BinIoUtils::readComplexLongDoubleVector(s, 10), cl);
  EXPECT_EQ(BinIoUtils::readDimIntVector(s, 3), ints);
  EXPECT_EQ(BinIoUtils::readInt32Vector(s, 3), ints);
  EXPECT_EQ(BinIoUtils::readUint64Vector(s, 2), u64);
  EXPECT_EQ(BinIoUtils::readStringVector(s, 100000, 1024), strs);
  EXPECT_TRUE(BinIoUtils::readDoubleVector(s, 0).empty());
}

TEST(BinIoUtilsTest, vectorCountsOutsideBoundsAreRefused)
{
  struct Case
  {
    int storedCount;
    int maxSize;
    std::string expected;
  };
  // Each case gives the stored count, the caller's limit and the error. A limit of -1 makes the
  // range [0, -1] empty, so even a count of 0 is refused.
  const Case cases[] = {
      {-1, 5,
       "BinIoUtils::readInt32Checked() failed: The loaded value (-1) doesn't fall in the "
       "specified valid range ([0, 5])."},
      {6, 5,
       "BinIoUtils::readInt32Checked() failed: The loaded value (6) doesn't fall in the "
       "specified valid range ([0, 5])."},
      {0, -1,
       "BinIoUtils::readInt32Checked() failed: The loaded value (0) doesn't fall in the "
       "specified valid range ([0, -1])."},
  };
  using Reader = std::function<void(std::istream&, int)>;
  // Each lambda drops the result, so one table can run readers with different return types. The
  // expected text names readInt32Checked for each of them, because that is where the count is
  // refused.
  const Reader readers[] = {
      [](std::istream& in, int m) { BinIoUtils::readDoubleVector(in, m); },
      [](std::istream& in, int m) { BinIoUtils::readComplexVector(in, m); },
      [](std::istream& in, int m) { BinIoUtils::readComplexLongDoubleVector(in, m); },
      [](std::istream& in, int m) { BinIoUtils::readDimIntVector(in, m); },
      [](std::istream& in, int m) { BinIoUtils::readInt32Vector(in, m); },
      [](std::istream& in, int m) { BinIoUtils::readUint64Vector(in, m); },
  };
  for (const Case& c : cases) {
    for (const Reader& r : readers) {
      std::istringstream in(int32Bytes(c.storedCount) + std::string(64, '\0'));
      EXPECT_EQ(runtimeErrorOf([&]() { r(in, c.maxSize); }), c.expected);
    }
  }
  // A count equal to the maximum is accepted.
  std::istringstream in(int32Bytes(2) + int32Bytes(10) + int32Bytes(20));
  EXPECT_EQ(BinIoUtils::readInt32Vector(in, 2), (std::vector<int>{10, 20}));
}

TEST(BinIoUtilsTest, checkedScalarReaders)
{
  // Two copies of -3 are needed because each read consumes four bytes. The first shows that the
  // lower bound is inclusive.
  std::istringstream in(int32Bytes(-3) + int32Bytes(-3));
  EXPECT_EQ(BinIoUtils::readInt32Checked(in, -3, 0), -3);
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readInt32Checked(in, -2, 7); }),
            "BinIoUtils::readInt32Checked() failed: The loaded value (-3) doesn't fall in the "
            "specified valid range ([-2, 7]).");

  std::stringstream s;
  BinIoUtils::writeSizeT(s, 100);
  BinIoUtils::writeSizeT(s, ULONG_MAX);
  EXPECT_EQ(BinIoUtils::readSizeTChecked(s, 100), 100u);
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readSizeTChecked(s, 100); }),
            "BinIoUtils::readSizeTChecked() failed: the loaded value (18446744073709551615) is "
            "larger than the specified maximum (100).");
}

TEST(BinIoUtilsTest, stringBounds)
{
  // The limit includes the closing zero byte: 99 characters are stored as 100 bytes and fit, while
  // 100 characters are stored as 101 and are refused.
  const std::string s99(99, 'x');
  const std::string s100(100, 'y');
  std::stringstream s;
  BinIoUtils::writeString(s, s99);
  BinIoUtils::writeString(s, s100);
  EXPECT_EQ(BinIoUtils::readString(s, 100), s99);
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readString(s, 100); }),
            "Input stream is corrupt.\nAttempting to load from stream a string of size 101 "
            "where the expected maximum at current position is 100");

  // The stored string needs only one byte, so the error comes from the requested limit of 10 *
  // 2^30 + 1 and not from the data.
  EXPECT_EQ(runtimeErrorOf([]() {
              std::istringstream in(std::string("\x01\0\0\0\0", 5));
              BinIoUtils::readString(in, 10737418241L);
            }),
            "Internal error. Maximum length too large");

  // Interior NULs stay; only the last byte is tested.
  std::istringstream inner(int32Bytes(4) + std::string("a\0b\0", 4));
  EXPECT_EQ(BinIoUtils::readString(inner, 10), std::string("a\0b", 3));

  std::istringstream illegal(int32Bytes(3) + "abc");
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readString(illegal, 10); }),
            "illegal string: the stored string of 3 bytes does not end with a zero byte (its "
            "last byte is 0x63)");

  // A length of 0 leaves no room for the closing zero byte, and a negative length has no meaning;
  // each has its own exception type.
  std::istringstream zero(int32Bytes(0));
  EXPECT_THROW(BinIoUtils::readString(zero, 10), std::out_of_range);
  std::istringstream negative(int32Bytes(-4) + "abc");
  EXPECT_THROW(BinIoUtils::readString(negative, 10), std::length_error);

  std::istringstream empty(std::string("\x01\0\0\0\0", 5));
  EXPECT_EQ(BinIoUtils::readString(empty, -1), "");
}

TEST(BinIoUtilsTest, unboundedStringGetsASaneMaximum)
{
  // A limit of -1 sets no bound of the caller's own, yet a corrupt length is still refused, here
  // INT_MAX against UNBOUNDED_STRING_LENGTH_LIMIT.
  std::istringstream huge(int32Bytes(INT_MAX) + "abc");
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readString(huge, -1); }),
            "Input stream is corrupt.\nAttempting to load from stream a string of size " +
                std::to_string(INT_MAX) +
                " where the expected maximum at current position is " +
                std::to_string(BinIoUtils::UNBOUNDED_STRING_LENGTH_LIMIT));
}

TEST(BinIoUtilsTest, stringVectorBounds)
{
  struct Case
  {
    long maxElements, maxLength;
    std::string expected;
  };
  const std::string positive =
      "Internal error. Maximum number of elements and element length must be positive";
  const std::string tooLarge =
      "Internal error. Maximum number of elements and/or element length too large";
  // 2147483648 is one more than INT_MAX, so either limit fails by itself. In the last case each
  // limit passes alone, but their product, 2147483647 * 6 = 12884901882, is too large.
  const Case cases[] = {
      {0, 10, positive},
      {10, 0, positive},
      {-1, 10, positive},
      {2147483648L, 1, tooLarge},
      {1, 2147483648L, tooLarge},
      {2147483647L, 6, "Internal error. Maximum amount of data too large"},
  };
  for (const Case& c : cases) {
    // Nothing is read before the bounds are checked.
    std::istringstream in(int32Bytes(1));
    EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readStringVector(in, c.maxElements, c.maxLength); }),
              c.expected);
    EXPECT_EQ(in.tellg(), 0);
  }
  const std::string countError = "Internal error. Number of elements exceeds maximum allowed";
  std::istringstream neg(int32Bytes(-1));
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readStringVector(neg, 100000, 1024); }),
            countError);
  std::istringstream over(int32Bytes(3));
  EXPECT_EQ(runtimeErrorOf([&]() { BinIoUtils::readStringVector(over, 2, 1024); }), countError);

  // "ok" takes 3 bytes and fits the limit of 4, so the error comes from the second element, whose
  // 7 characters and closing zero make 8.
  std::stringstream longElem;
  BinIoUtils::writeStringVector(longElem, {"ok", "toolong"});
  EXPECT_NE(runtimeErrorOf([&]() { BinIoUtils::readStringVector(longElem, 5, 4); })
                .find("string of size 8 where the expected maximum at current position is 4"),
            std::string::npos);
}

TEST(BinIoUtilsTest, truncatedStreamIsAnError)
{
  // Each reader gets a stream that ends before its value is complete.
  using Reader = std::function<void(std::istream&)>;
  struct Case
  {
    std::string name;
    Reader reader;
    std::string truncated;
  };
  // Several entries stop part-way through a value: the complex one has its real part only, the
  // doubles have 12 of 16 bytes, and the string vector lacks the length of its second element. The
  // literal "\x01" "ab" is split because a and b are hex digits and would otherwise join the
  // escape.
  const std::vector<Case> cases = {
      {"int16", [](std::istream& in) { BinIoUtils::readInt16(in); }, "\x01"},
      {"int32", [](std::istream& in) { BinIoUtils::readInt32(in); }, "abc"},
      {"uint32", [](std::istream& in) { BinIoUtils::readUint32(in); }, ""},
      {"int64", [](std::istream& in) { BinIoUtils::readInt64(in); }, "1234567"},
      {"uint64", [](std::istream& in) { BinIoUtils::readUint64(in); }, "1"},
      {"sizet", [](std::istream& in) { BinIoUtils::readSizeT(in); }, "1234"},
      {"double", [](std::istream& in) { BinIoUtils::readDouble(in); }, "12"},
      {"complex", [](std::istream& in) { BinIoUtils::readComplex(in); }, "12345678"},
      {"bool", [](std::istream& in) { BinIoUtils::readBool(in); }, ""},
      {"optional", [](std::istream& in) { BinIoUtils::readOptionalDimInt(in); }, "\x01" "ab"},
      {"string", [](std::istream& in) { BinIoUtils::readString(in, 100); }, int32Bytes(5) + "ab"},
      {"doubles", [](std::istream& in) { BinIoUtils::readDoubleVector(in, 100); },
       int32Bytes(2) + std::string(12, '\0')},
      {"ints", [](std::istream& in) { BinIoUtils::readInt32Vector(in, 100); },
       int32Bytes(3) + std::string(8, '\0')},
      {"strings", [](std::istream& in) { BinIoUtils::readStringVector(in, 100, 100); },
       int32Bytes(2) + int32Bytes(1) + std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.truncated);
    EXPECT_THROW(c.reader(in), std::runtime_error) << c.name;
  }
}

TEST(BinIoUtilsTest, hugeCountOnShortStreamFailsWithoutHugeAllocation)
{
  // Both counts are within the limits passed, so only the missing data can cause the failure.
  // Reserving memory for INT_MAX doubles would take about 16 GiB, and a std::bad_alloc would not
  // satisfy the check, since it isn't a std::runtime_error.
  std::istringstream in(int32Bytes(INT_MAX) + std::string(16, '\0'));
  EXPECT_THROW(BinIoUtils::readDoubleVector(in, INT_MAX), std::runtime_error);
  std::istringstream in2(int32Bytes(1000000000) + std::string(16, '\0'));
  EXPECT_THROW(BinIoUtils::readString(in2, 1073741824L), std::runtime_error);
}

TEST(BinIoUtilsTest, streamWithExceptionsThrowsStreamFailure)
{
  // The stream itself throws here, because the exception mask includes failbit and only two of the
  // four bytes needed are there.
  std::istringstream in(std::string("\x01\x02", 2));
  in.exceptions(std::ios::failbit | std::ios::badbit);
  EXPECT_THROW(BinIoUtils::readInt32(in), std::ios_base::failure);
}
