/*
 * Checks how RecordLinkageConfig derives its min-hash coefficients from the banding, which
 * bandings and field lists it refuses, how it compares and copies, and how it is saved, loaded and
 * printed. Many tests start from makeConfig, which sets both the fields and the banding, and
 * compare results through operator== or through the saved bytes. Streams built by craftedConfig
 * follow the order in which a configuration is saved, so load can be given counts that save does
 * not produce. Where load or a banding is refused, the tests also check that the target kept its
 * earlier content.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "support/ErTestSetup.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// The coefficients of numBands * sizeBands = 12, as written by the Python
// reference tests/fixtures/er/min_hash_coefficients.py (Python integers,
// written from the procedure's description, no code shared with the library).
const std::vector<uint64_t> REF_A = {
    36090892629925ULL,      1009771014738401610ULL, 159435716491615473ULL,
    308255410523184009ULL,  1918458414342712825ULL, 1513713188509787251ULL,
    335204468872043852ULL,  2203148896516096900ULL, 767878925948157018ULL,
    1471279752091149659ULL, 418431622033314150ULL,  1771542969092949715ULL};
// Paired by index with REF_A. A configuration with fewer than 12 coefficients is compared with the
// first ones of both lists, which works because a coefficient depends on its position and not on
// how many are made.
const std::vector<uint64_t> REF_B = {
    2115150396783042351ULL, 1768591165295102758ULL, 35501616343499127ULL,
    424113199557155585ULL,  1210350797639070372ULL, 1684827235805569686ULL,
    1257652737844970034ULL, 1267784028650215845ULL, 279303661971736413ULL,
    2278065366806283368ULL, 340107577481622369ULL,  2141878314125237260ULL};

// Upper bound, inclusive, for both coefficient lists: 2^61 - 1, a Mersenne prime.
constexpr uint64_t MAX_COEFFICIENT = (1ULL << 61) - 1;

// n must not exceed v.size(), or the range would run past the end. The largest n used here is 12,
// the full length of the reference lists.
std::vector<uint64_t> prefix(const std::vector<uint64_t>& v, size_t n)
{
  return std::vector<uint64_t>(v.begin(), v.begin() + n);
}

// Sets fields and banding, so the result is fully initialized; the defaults give 2 x 3 = 6
// coefficients in each list.
RecordLinkageConfig makeConfig(int numBands = 2, int sizeBands = 3)
{
  RecordLinkageConfig c;
  c.setRecordsFields({"first", "last", "dob"}, "first");
  c.setNumBandsAndSizeBands(numBands, sizeBands);
  return c;
}

// Verbosity is not part of these bytes, so comparing them shows changes to the fields, the banding
// and the coefficients only.
std::string savedBytes(const RecordLinkageConfig& c)
{
  return erSavedBytes(c);
}

// A record with the given counts; the values that follow a count are
// written as that count says when it is small, so that only the count is at
// fault.
std::string craftedConfig(int32_t numNames,
                          int32_t numBands,
                          int32_t sizeBands,
                          int32_t countA,
                          int32_t countB)
{
  std::string s;
  appendInt32(s, numNames);
  // At most three names are written, so a count such as 2147483647 does not build a huge string,
  // and a negative count writes none.
  for (int32_t i = 0; i < numNames && i < 3; ++i)
    appendSizedString(s, "f" + std::to_string(i));
  // The name field. It is among the names written above whenever numNames is at least 1.
  appendSizedString(s, "f0");
  appendInt32(s, numBands);
  appendInt32(s, sizeBands);
  appendInt32(s, countA);
  // A count of 6 writes six values, or 48 bytes. A count above 100 is followed by fewer values
  // than it announces, so load has to judge the count before it reads them.
  for (int32_t i = 0; i < countA && i < 100; ++i)
    appendUint64(s, 7);
  appendInt32(s, countB);
  for (int32_t i = 0; i < countB && i < 100; ++i)
    appendUint64(s, 9);
  return s;
}

} // namespace

// An unset banding reads as -1 x -1, while the group already exists after construction. Two
// defaults are equal although neither is usable yet.
TEST(RecordLinkageConfigTest, DefaultIsIncompleteAndEqualToAnotherDefault)
{
  RecordLinkageConfig a, b;
  EXPECT_FALSE(a.isFullyInitialized());
  EXPECT_EQ(a.getNumBands(), -1);
  EXPECT_EQ(a.getSizeBands(), -1);
  EXPECT_TRUE(a.getFieldsNames().empty());
  EXPECT_TRUE(a.getMinHashA().empty());
  EXPECT_TRUE(a.getMinHashB().empty());
  EXPECT_EQ(a.getVerbosity(), VERBOSITY_NONE);
  EXPECT_NE(a.getEcGroup(), nullptr);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
}

TEST(RecordLinkageConfigTest, CoefficientsMatchTheReference)
{
  struct Case
  {
    int numBands, sizeBands;
    size_t expected;
  };
  // The product alone selects the coefficients: 2 x 3 and 3 x 2 both take the first 6 reference
  // values, and 4 x 3 and 12 x 1 take all 12.
  for (const Case& c : std::vector<Case>{{2, 3, 6}, {3, 2, 6}, {4, 3, 12}, {1, 1, 1}, {12, 1, 12}}) {
    SCOPED_TRACE(std::to_string(c.numBands) + " x " + std::to_string(c.sizeBands));
    RecordLinkageConfig config;
    config.setNumBandsAndSizeBands(c.numBands, c.sizeBands);
    EXPECT_EQ(config.getNumBands(), c.numBands);
    EXPECT_EQ(config.getSizeBands(), c.sizeBands);
    EXPECT_EQ(config.getMinHashA(), prefix(REF_A, c.expected));
    EXPECT_EQ(config.getMinHashB(), prefix(REF_B, c.expected));
  }
}

TEST(RecordLinkageConfigTest, LaterCoefficientsMatchTheReferenceAndLieInTheirRanges)
{
  RecordLinkageConfig config;
  // 40 x 25 = 1000 values, well past the 12 listed above and still below the limit of 4096.
  config.setNumBandsAndSizeBands(40, 25);
  const std::vector<uint64_t>& a = config.getMinHashA();
  const std::vector<uint64_t>& b = config.getMinHashB();
  ASSERT_EQ(a.size(), 1000u);
  ASSERT_EQ(b.size(), 1000u);
  // From min_hash_coefficients.py 1000.
  EXPECT_EQ(a[500], 1539303952822040564ULL);
  EXPECT_EQ(b[500], 1704577563395471341ULL);
  EXPECT_EQ(a[999], 2235043021338385975ULL);
  EXPECT_EQ(b[999], 295863559808454658ULL);
  for (size_t i = 0; i < a.size(); ++i) {
    // Only the values of a have a lower bound to check: they start at 1, whereas b may be 0.
    EXPECT_GE(a[i], 1u);
    EXPECT_LE(a[i], MAX_COEFFICIENT);
    EXPECT_LE(b[i], MAX_COEFFICIENT);
  }
}

TEST(RecordLinkageConfigTest, BandingWithoutCoefficients)
{
  struct Case
  {
    int numBands, sizeBands;
    bool fullyInitialized;
  };
  // Products below 1, also where a 32-bit product would wrap to a positive
  // count.
  for (const Case& c : std::vector<Case>{{0, 5, false},
                                         {5, 0, false},
                                         {-1, 2, false},
                                         {-2, 3, false},
                                         {65536, -65535, false}}) {
    SCOPED_TRACE(std::to_string(c.numBands) + " x " + std::to_string(c.sizeBands));
    // Starts with 6 coefficients in place, so the empty lists below show that the new banding
    // dropped them.
    RecordLinkageConfig config = makeConfig();
    config.setNumBandsAndSizeBands(c.numBands, c.sizeBands);
    EXPECT_EQ(config.getNumBands(), c.numBands);
    EXPECT_EQ(config.getSizeBands(), c.sizeBands);
    EXPECT_TRUE(config.getMinHashA().empty());
    EXPECT_TRUE(config.getMinHashB().empty());
    EXPECT_EQ(config.isFullyInitialized(), c.fullyInitialized);
  }
}

TEST(RecordLinkageConfigTest, BandingAboveTheLimitIsRefused)
{
  // More min-hash values per record than MAX_MIN_HASH_VALUES (4096) cost
  // seconds per record: refused before anything changes, also where a
  // 32-bit product would wrap to 0.
  struct Case
  {
    int numBands, sizeBands;
    const char* product;
  };
  // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits. Two negative factors give the same
  // positive product, so that case is refused as above the limit and not treated like the products
  // below 1.
  for (const Case& c : std::vector<Case>{{4096, 4096, "16777216"},
                                         {4097, 1, "4097"},
                                         {1, 4097, "4097"},
                                         {65, 64, "4160"},
                                         {65536, 65536, "4294967296"},
                                         {-65536, -65536, "4294967296"}}) {
    SCOPED_TRACE(std::to_string(c.numBands) + " x " + std::to_string(c.sizeBands));
    RecordLinkageConfig config = makeConfig(3, 2);
    // Holds 3 x 2 banding with its coefficients. Comparing with it after the exception shows that
    // neither the banding nor the lists were touched.
    const RecordLinkageConfig before = config;
    try {
      config.setNumBandsAndSizeBands(c.numBands, c.sizeBands);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "RecordLinkageConfig::setNumBandsAndSizeBands - " + std::to_string(c.numBands) +
                              " bands x " + std::to_string(c.sizeBands) + " hashes per band = " + c.product +
                              " min-hash values per record, above the limit of 4096");
    }
    EXPECT_TRUE(config == before);
  }
  // The limit is inclusive: 64 x 64 = 4096 is accepted, while 65 x 64 = 4160 was refused above.
  RecordLinkageConfig atTheLimit = makeConfig();
  atTheLimit.setNumBandsAndSizeBands(64, 64);
  EXPECT_EQ(atTheLimit.getMinHashA().size(), 4096u);
}

TEST(RecordLinkageConfigTest, FullyInitializedNeedsFieldsAndPositiveBanding)
{
  RecordLinkageConfig config;
  // Banding alone is not enough; the field list is the one thing missing until it is set below.
  config.setNumBandsAndSizeBands(2, 3);
  EXPECT_FALSE(config.isFullyInitialized());
  config.setRecordsFields({"a"}, "a");
  EXPECT_TRUE(config.isFullyInitialized());
}

TEST(RecordLinkageConfigTest, SetRecordsFieldsRefusals)
{
  RecordLinkageConfig config;
  try {
    config.setRecordsFields({});
    FAIL() << "empty field list accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fieldsNames is empty.");
  }
  EXPECT_TRUE(config.getFieldsNames().empty());

  // Gives both settings known values, so that the checks after the next refusal can tell which of
  // them changed.
  config.setRecordsFields({"x", "y"}, "y");
  try {
    config.setRecordsFields({"a", "b"}, "c");
    FAIL() << "unknown name field accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "titleOfNameField doesn't appear in fieldsNames.");
  }
  // The name field is checked after the new list has been stored, so the refusal leaves the fields
  // at a and b while the name field is still y.
  EXPECT_EQ(config.getFieldsNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.getNameFieldName(), "y");
}

TEST(RecordLinkageConfigTest, EqualityIgnoresOnlyVerbosity)
{
  const RecordLinkageConfig base = makeConfig();
  RecordLinkageConfig verbose = base;
  verbose.setVerbosity(VERBOSITY_DETAILED);
  EXPECT_TRUE(base == verbose);

  RecordLinkageConfig otherOrder;
  otherOrder.setRecordsFields({"last", "first", "dob"}, "first");
  otherOrder.setNumBandsAndSizeBands(2, 3);
  RecordLinkageConfig otherName;
  otherName.setRecordsFields({"first", "last", "dob"}, "last");
  otherName.setNumBandsAndSizeBands(2, 3);
  // 3 x 2 yields the same 6 coefficients as 2 x 3, so comparing the coefficient lists alone would
  // call the two equal; the banding itself has to be compared.
  const RecordLinkageConfig otherBanding = makeConfig(3, 2); // same coefficients
  const RecordLinkageConfig moreBands = makeConfig(4, 3);
  for (const RecordLinkageConfig* other :
       std::vector<const RecordLinkageConfig*>{&otherOrder, &otherName, &otherBanding, &moreBands}) {
    EXPECT_FALSE(base == *other);
    EXPECT_TRUE(base != *other);
    EXPECT_FALSE(*other == base);
  }
}

TEST(RecordLinkageConfigTest, CopiesKeepVerbosityAndOwnTheirGroup)
{
  RecordLinkageConfig a = makeConfig();
  a.setVerbosity(VERBOSITY_LOW);
  RecordLinkageConfig b(a);
  EXPECT_EQ(b.getVerbosity(), VERBOSITY_LOW);
  // The copy holds a group object of its own. The pointers differ while a == b holds, so equality
  // cannot rest on the pointer.
  EXPECT_NE(b.getEcGroup(), a.getEcGroup());
  EXPECT_TRUE(a == b);
  RecordLinkageConfig c;
  c = a;
  EXPECT_TRUE(c == a);
  EXPECT_EQ(c.getVerbosity(), VERBOSITY_LOW);
}

TEST(RecordLinkageConfigTest, SaveAndLoadRoundTrip)
{
  const RecordLinkageConfig config = makeConfig();
  std::stringstream buf;
  // save returns the number of bytes written. A name takes a 4-byte length and one byte more than
  // its characters, so "first" takes 4 + 6; the coefficient lists take a 4-byte count and 8 bytes
  // for each of their 6 values.
  const std::streamoff written = config.save(buf);
  // 4 + (4+6) + (4+5) + (4+4) + (4+6) + 4 + 4 + (4 + 6*8) + (4 + 6*8)
  EXPECT_EQ(written, 153);
  EXPECT_EQ(buf.str().size(), 153u);
  RecordLinkageConfig loaded;
  // Set to something other than the default, to show that load leaves the verbosity of its target
  // alone.
  loaded.setVerbosity(VERBOSITY_LOW);
  EXPECT_EQ(loaded.load(buf), written);
  EXPECT_TRUE(loaded == config);
  EXPECT_EQ(loaded.getNameFieldName(), "first");
  EXPECT_EQ(loaded.getVerbosity(), VERBOSITY_LOW);

  // A default configuration (no fields, no coefficients) round-trips too.
  std::stringstream empty;
  RecordLinkageConfig def;
  def.save(empty);
  // Starts out complete, so loading the default has to clear the fields and coefficients and put
  // the banding back to -1.
  RecordLinkageConfig target = makeConfig();
  target.load(empty);
  EXPECT_TRUE(target == def);
}

TEST(RecordLinkageConfigTest, FieldNameLengthBound)
{
  RecordLinkageConfig longest;
  // The stored length counts one more than the characters: 10239 characters are stored as 10240,
  // which is the largest size load accepts.
  longest.setRecordsFields({std::string(10239, 'n')}, std::string(10239, 'n'));
  std::stringstream ok(savedBytes(longest));
  RecordLinkageConfig loaded;
  loaded.load(ok);
  EXPECT_TRUE(loaded == longest);

  RecordLinkageConfig tooLong;
  // Neither setRecordsFields nor save bounds the length of a name. The refusal comes from load,
  // which sees a stored size of 10241.
  tooLong.setRecordsFields({std::string(10240, 'n')}, std::string(10240, 'n'));
  std::stringstream bad(savedBytes(tooLong));
  RecordLinkageConfig target = makeConfig();
  const std::string before = savedBytes(target);
  try {
    target.load(bad);
    FAIL() << "a field name of 10240 characters was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Input stream is corrupt.\nAttempting to load from stream a string of size "
                 "10241 where the expected maximum at current position is 10240");
  }
  EXPECT_EQ(savedBytes(target), before);
}

TEST(RecordLinkageConfigTest, EveryTruncationIsRefusedAndLeavesTheTargetUnchanged)
{
  const std::string bytes = savedBytes(makeConfig(3, 2));
  // Differs from the saved bytes in fields and banding, so a load that stored some of them before
  // the input ran out would show.
  RecordLinkageConfig target;
  target.setRecordsFields({"x"}, "x");
  target.setNumBandsAndSizeBands(1, 1);
  expectEveryTruncationRefused(bytes, target);
}

TEST(RecordLinkageConfigTest, LoadRefusesCountsTheLibraryNeverWrites)
{
  struct Case
  {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::string p = "RecordLinkageConfig::load - ";
  // The messages also fix the order of the checks. Banding above the limit is refused even with no
  // coefficients, and a negative second count is reported as negative, not as unequal to the
  // first. In the wrapping case 65536 x 65537 is 65536 in 32 bits, exactly the count given, so a
  // 32-bit comparison would accept it.
  const std::vector<Case> cases = {
      {"huge field count", craftedConfig(2147483647, 2, 3, 6, 6),
       p + "2147483647 field names exceed the maximum of 100000"},
      {"field count above the maximum", craftedConfig(100001, 2, 3, 6, 6),
       p + "100001 field names exceed the maximum of 100000"},
      {"negative field count", craftedConfig(-1, 2, 3, 6, 6),
       p + "the number of field names is negative: -1"},
      {"negative coefficient count", craftedConfig(3, 2, 3, -6, 6),
       p + "the number of minHashA values is negative: -6"},
      {"coefficient count above the maximum", craftedConfig(3, 2, 3, 1000000, 1000000),
       p + "1000000 minHashA values exceed the maximum of 100000"},
      {"banding above the limit", craftedConfig(3, 4096, 4096, 0, 0),
       p + "4096 bands x 4096 hashes per band = 16777216 min-hash values per record, above the "
           "limit of 4096"},
      {"coefficient count not the product", craftedConfig(3, 2, 3, 5, 5),
       p + "5 minHashA values do not match numBands (2) x sizeBands (3) = 6; expected 0 or "
           "the product"},
      {"coefficients without banding", craftedConfig(3, -2, 3, 6, 6),
       p + "6 minHashA values do not match numBands (-2) x sizeBands (3) = -6; expected 0 or "
           "the product"},
      {"product wraps in 32 bits", craftedConfig(3, 65536, 65537, 65536, 65536),
       p + "65536 bands x 65537 hashes per band = 4295032832 min-hash values per record, above "
           "the limit of 4096"},
      {"unequal coefficient counts", craftedConfig(3, 2, 3, 6, 0),
       p + "0 minHashB values differ from the 6 minHashA values"},
      {"negative second count", craftedConfig(3, 2, 3, 0, -1),
       p + "the number of minHashB values is negative: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordLinkageConfig target = makeConfig();
    // Taken as bytes, so a partly applied load would show in the fields, the banding or the
    // coefficients.
    const std::string before = savedBytes(target);
    std::istringstream in(c.bytes);
    try {
      target.load(in);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(savedBytes(target), before);
  }

  // The counts the library writes are accepted: 0 or the product.
  for (int32_t count : {0, 6}) {
    std::istringstream in(craftedConfig(3, 2, 3, count, count));
    // The coefficients come from the stream and are not derived again: with a count of 0 they stay
    // empty although the banding is 2 x 3, and with 6 the arbitrary values are taken as they are.
    RecordLinkageConfig target;
    EXPECT_NO_THROW(target.load(in));
    EXPECT_EQ(target.getMinHashA().size(), static_cast<size_t>(count));
  }
}

TEST(RecordLinkageConfigTest, DebugPrint)
{
  // The verbosity of the configuration itself is left at its default of VERBOSITY_NONE, so the
  // printing below depends only on the level passed in. An empty title also drops the colon.
  const RecordLinkageConfig config = makeConfig();
  std::ostringstream titled, untitled, none;
  config.debugPrint("T", VERBOSITY_REGULAR, titled);
  EXPECT_EQ(titled.str(), "RecordLinkageConfig T:\nnumber of bands: 2\nhashes per band: 3\n");
  config.debugPrint("", VERBOSITY_LOW, untitled);
  EXPECT_EQ(untitled.str(), "RecordLinkageConfig\nnumber of bands: 2\nhashes per band: 3\n");
  config.debugPrint("T", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}
