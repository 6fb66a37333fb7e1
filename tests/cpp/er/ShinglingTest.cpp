/*
 * Checks how Preprocessor turns a record into weighted shingles and how two shingle lists are
 * compared. Some tests load CSV text, choose the fields in a RecordLinkageRule and shingle by
 * record index; others call breakToShingles on a joined string, or the static Jaccard on hand-made
 * lists. Results are compared as exact strings, so the shingle format and order are fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

using Shingles = std::vector<std::string>;

RecordLinkageConfig makeConfig()
{
  RecordLinkageConfig c;
  c.setRecordsFields({"first", "last", "city"}, "first");
  c.setNumBandsAndSizeBands(2, 3);
  return c;
}

Shingles shingles(const Preprocessor& p, const std::string& str, int group, int weight, int size)
{
  Shingles out;
  p.breakToShingles(str, group, weight, size, out);
  return out;
}

void fillOne(Preprocessor& p, const std::string& line)
{
  std::istringstream in(line + "\n");
  p.initFromStream(in, -1);
}

// Shingles of "ann-lee" with weight 2, size 3 and group 0, laid out as
// weight_text_group_positions. A window starts at each of the 7 characters and wraps round to the
// front. The positions are those of the fields touched: "n-l" has letters of both, hence 0_1,
// while "nn-" has only 0, as a separator counts for no field.
const Shingles WORKED_EXAMPLE = {"2_ann_0_0", "2_nn-_0_0", "2_n-l_0_0_1", "2_-le_0_1",
                                 "2_lee_0_1", "2_eea_0_1", "2_ean_0_1"};

} // namespace

TEST(ErShinglingTest, JoinedStrings)
{
  struct Case
  {
    const char* what;
    std::string str;
    int group, weight, size;
    Shingles expected;
  };
  // In the last case the position rises at each separator and wrapping adds none: the window
  // "-ca-b" starts before c (2), runs on into the wrapped a still at 2, then passes a separator to
  // b, giving 2_3 although the string has fields 0 to 2.
  const std::vector<Case> cases = {
      {"worked example", "ann-lee", 0, 2, 3, WORKED_EXAMPLE},
      {"padding is the whole string", "ab", 1, 1, 3, {"1_aba_1_0", "1_bab_1_0"}},
      {"empty string", "", 0, 1, 3, {}},
      {"size 2", "ab-c", 0, 3, 2, {"3_ab_0_0", "3_b-_0_0", "3_-c_0_1", "3_ca_0_1"}},
      {"three fields in one shingle", "a-b-c", 4, 9, 5,
       {"9_a-b-c_4_0_1_2", "9_-b-ca_4_1_2", "9_b-ca-_4_1_2", "9_-ca-b_4_2_3", "9_ca-b-_4_2_3"}},
  };
  const RecordLinkageConfig config = makeConfig();
  const Preprocessor p(config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shingles(p, c.str, c.group, c.weight, c.size), c.expected);
  }
  // Shingles are appended to what the list holds.
  Shingles out = {"kept"};
  p.breakToShingles("ab", 1, 1, 3, out);
  EXPECT_EQ(out, (Shingles{"kept", "1_aba_1_0", "1_bab_1_0"}));
}

TEST(ErShinglingTest, ShingleSizesBelowTwoAreRefused)
{
  const RecordLinkageConfig config = makeConfig();
  const Preprocessor p(config);
  for (int size : {1, 0, -3}) {
    Shingles out;
    try {
      p.breakToShingles("ann", 0, 1, size, out);
      ADD_FAILURE() << "size " << size << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "breakToShingles: the shingle size must be at least 2, while " +
                    std::to_string(size) + " is given");
    }
    EXPECT_TRUE(out.empty());
  }
}

TEST(ErShinglingTest, ByRule)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  fillOne(p, "Ann,Lee,Paris");

  RecordLinkageRule rule(config);
  // Naming last before first still gives "ann-lee": fields are joined in the configuration's
  // order, in lower case. Equal weight and size put both in one group.
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  EXPECT_EQ(p.breakToShinglesByRule(0, rule), WORKED_EXAMPLE);

  // A second group gets index 1 and its own weight.
  rule.setField("city", RL_RULE_SIMILAR, 1, 4);
  // "paris" at size 4 gives 5 shingles. The city is alone in its group, so its position is 0, not
  // its place in the configuration.
  Shingles expected = WORKED_EXAMPLE;
  for (const char* s : {"1_pari_1_0", "1_aris_1_0", "1_risp_1_0", "1_ispa_1_0", "1_spar_1_0"})
    expected.push_back(s);
  EXPECT_EQ(p.breakToShinglesByRule(0, rule), expected);

  // Equality fields take no part.
  RecordLinkageRule equalOnly(config);
  // The shingle size of 0 would throw if this field were shingled.
  equalOnly.setField("first", RL_RULE_EQUAL, 0, 0);
  EXPECT_TRUE(p.breakToShinglesByRule(0, equalOnly).empty());
  EXPECT_TRUE(p.breakToShinglesByRule(0, RecordLinkageRule(config)).empty());
}

TEST(ErShinglingTest, OneFieldGroupTouchesPositionZeroOnly)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  fillOne(p, "\"Mary-Ann O'Neil\",x,y");
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  const Shingles out = p.breakToShinglesByRule(0, rule);
  // Punctuation inside a value becomes a space, so the hyphen cannot pass for a field separator.
  // The cleaned value has 15 characters and so 15 windows, each ending in group 0, position 0.
  ASSERT_EQ(out.size(), std::string("mary ann o neil").size());
  for (const std::string& s : out)
    EXPECT_EQ(s.substr(s.size() - 4), "_0_0") << s;
}

TEST(ErShinglingTest, EmptyValueGivesNoShingles)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  fillOne(p, "Ann,--,Paris");
  RecordLinkageRule rule(config);
  rule.setField("last", RL_RULE_SIMILAR, 1, 3);
  EXPECT_TRUE(p.breakToShinglesByRule(0, rule).empty());
}

TEST(ErShinglingTest, RecordIndexOutOfRange)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  std::istringstream in("a,b,c\nd,e,f\n");
  p.initFromStream(in, -1);
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 1, 3);
  EXPECT_NO_THROW(p.breakToShinglesByRule(1, rule));
  EXPECT_THROW(p.breakToShinglesByRule(2, rule), std::out_of_range);
  EXPECT_THROW(p.breakToShinglesByRule(-1, rule), std::out_of_range);
}

TEST(ErShinglingTest, GroupFieldUnknownToTheConfiguration)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  fillOne(p, "Ann,Lee,Paris");
  RecordLinkageConfig other;
  // The field zip exists in the rule's configuration but not in the preprocessor's, so the
  // mismatch shows only when the record is shingled.
  other.setRecordsFields({"first", "zip"}, "first");
  other.setNumBandsAndSizeBands(2, 3);
  RecordLinkageRule rule(other);
  rule.setField("zip", RL_RULE_SIMILAR, 1, 3);
  try {
    p.breakToShinglesByRule(0, rule);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Preprocessor::breakToShinglesByRule - the rule's field 'zip' is not "
                           "one of the configuration's fields");
  }
  // The lookup did not add the field: the same call fails the same way again.
  EXPECT_THROW(p.breakToShinglesByRule(0, rule), std::invalid_argument);
}

TEST(ErShinglingTest, ManyThreadsGiveTheSerialResult)
{
  const RecordLinkageConfig config = makeConfig();
  Preprocessor p(config);
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "First" + std::to_string(i) + ",Last" + std::to_string(i) + ",City" +
            std::to_string(i % 7) + "\n";
  std::istringstream in(text);
  p.initFromStream(in, -1);
  RecordLinkageRule rule(config);
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("city", RL_RULE_SIMILAR, 1, 2);
  // Both lists are sized up front and each iteration writes only its own element, so the threads
  // need no lock; they share p and rule. With 4 threads the static schedule gives each 50 of the
  // 200 records.
  std::vector<Shingles> serial(p.getNumRecords()), parallel(p.getNumRecords());
  for (int i = 0; i < p.getNumRecords(); ++i)
    serial[i] = p.breakToShinglesByRule(i, rule);
#pragma omp parallel for num_threads(4) schedule(static)
  for (int i = 0; i < p.getNumRecords(); ++i)
    parallel[i] = p.breakToShinglesByRule(i, rule);
  EXPECT_EQ(parallel, serial);
}

TEST(ErShinglingTest, Jaccard)
{
  struct Case
  {
    const char* what;
    Shingles a, b;
    double expected;
  };
  // Lists are compared as sets: "half" shares b and c out of a, b, c, d, so 2 / 4, and "duplicates
  // count once" is {a} out of {a, b}, so 1 / 2.
  const std::vector<Case> cases = {
      {"itself with duplicates", {"x", "y", "x", "z"}, {"x", "y", "x", "z"}, 1.0},
      {"disjoint", {"a", "b"}, {"c", "d"}, 0.0},
      {"half", {"a", "b", "c"}, {"b", "c", "d"}, 0.5},
      {"duplicates count once", {"a", "a", "a", "b"}, {"a"}, 0.5},
      {"one empty list", {}, {"a"}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(Preprocessor::Jaccard(c.a, c.b, VERBOSITY_NONE), c.expected);
    EXPECT_DOUBLE_EQ(Preprocessor::Jaccard(c.b, c.a, VERBOSITY_NONE), c.expected);
  }
  // Two empty lists have an empty union, so the ratio is undefined. NaN equals nothing, itself
  // included, so the table's comparison could not check it.
  EXPECT_TRUE(std::isnan(Preprocessor::Jaccard({}, {}, VERBOSITY_NONE)));
}

TEST(ErShinglingTest, JaccardPrintsItsSetsWhenAsked)
{
  testing::internal::CaptureStdout();
  // The lists print in the order given, the intersection and union sorted.
  Preprocessor::Jaccard({"b", "a"}, {"b", "c"}, VERBOSITY_LOW);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Preprocessor::Jaccard\nshingleSetA:{'b', 'a'}\nshingleSetB:{'b', 'c'}\n"
            "intersection (size= 1):\n{'b'}\n\nunion: (size= 3):\n{'a', 'b', 'c'}\n\n");
}

TEST(ErShinglingTest, ShinglingPrintsAtExtraDetailedVerbosity)
{
  RecordLinkageConfig config = makeConfig();
  config.setVerbosity(VERBOSITY_EXTRA_DETAILED);
  const Preprocessor p(config);
  Shingles out;
  testing::internal::CaptureStdout();
  p.breakToShingles("ab", 1, 1, 3, out);
  // The printed shingles leave out the weight that the returned ones start with, and the byte 0x7f
  // stands before the closing brace.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Preprocessor::breakToShingles\nstr= ab\ngroup= 1\nweight= 1\nshignleSize= 3\n"
            "shingles without weights extension: \n{'aba_1_0','bab_1_0'\x7f}\n\n");
  EXPECT_EQ(out, (Shingles{"1_aba_1_0", "1_bab_1_0"}));
}
