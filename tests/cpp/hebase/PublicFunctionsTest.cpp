/*
 * Checks PublicFunctions, a set of nine named settings held as JSON values and read through typed
 * getters. The tests start with the defaults and the setters, go on to wrong values, validate()
 * and the comparisons, and end with the two stored forms. save() and load() use one line of JSON
 * text that holds the enumerations as words, while toJson() and fromJson() write a chosen part of
 * the settings into a JsonWrapper, with the enumerations as numbers under a key prefix. Every test
 * builds its own objects, so no state passes between them and their order does not matter.
 */
#include "hebase/PublicFunctions.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonWrapper.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// The keys stand in alphabetical order and without spaces, since the saved form is compared byte
// for byte. The text has 207 characters; the newline that save() adds makes the 208 expected
// below. A new setting or a changed default alters both.
const char* const DEFAULT_LINE =
    "{\"conjugate\":\"default\",\"encrypt\":true,\"hierarchicalKeys\":false,"
    "\"hierarchicalLargeRotSteps\":[],\"hierarchicalRatio\":0.5,"
    "\"hierarchicalSmallRotSteps\":[1],\"relinearize\":true,\"rotate\":"
    "\"default\",\"rotationSteps\":[]}";

std::string savedLine(const PublicFunctions& pf)
{
  std::ostringstream out;
  pf.save(out);
  return out.str();
}

// The custom mode has to go with the steps: validate() refuses a non-empty list under any other
// mode, although the setter itself takes one.
PublicFunctions customSteps(const std::vector<int>& steps)
{
  PublicFunctions pf;
  pf.setRotate(CUSTOM_ROTATIONS);
  pf.setRotationSteps(steps);
  return pf;
}

TEST(PublicFunctionsTest, DefaultsAndTheirSavedForm)
{
  PublicFunctions pf;
  EXPECT_TRUE(pf.encrypt());
  EXPECT_TRUE(pf.relinearize());
  EXPECT_EQ(pf.rotate(), DEFAULT_ROTATIONS);
  EXPECT_EQ(pf.conjugate(), CONJUGATION_SUPPORT_DEFAULT);
  EXPECT_FALSE(pf.hierarchicalKeys());
  EXPECT_TRUE(pf.rotationSteps().empty());
  EXPECT_EQ(pf.getDouble("hierarchicalRatio"), 0.5);
  EXPECT_EQ(pf.getIntArray("hierarchicalSmallRotSteps"), std::vector<int>{1});
  EXPECT_TRUE(pf.getIntArray("hierarchicalLargeRotSteps").empty());
  EXPECT_TRUE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());
  EXPECT_NO_THROW(pf.validate());

  const std::string line = savedLine(pf);
  EXPECT_EQ(line, std::string(DEFAULT_LINE) + "\n");
  EXPECT_EQ(line.size(), 208u);

  std::ostringstream help;
  pf.help("", help);
  const std::string helpText = help.str();
  // One line of help for each of the nine settings, so a new setting changes this count too.
  EXPECT_EQ(std::count(helpText.begin(), helpText.end(), '\n'), 9);
  EXPECT_TRUE(HasSubstr(helpText,
                        "Parameter \"rotate\" (RotationSetType): Specifies the "
                        "type of the supported rotation set. See also "
                        "RotationSetType's documentation.\n"));
}

TEST(PublicFunctionsTest, ClearKeepsTheHierarchicalKeys)
{
  PublicFunctions pf = customSteps({1, 2});
  // The steps {1, 2} must go together with the rotation mode. If clear() set the mode to "no" and
  // left them, the validate() call below would throw.
  pf.clear();
  EXPECT_FALSE(pf.encrypt());
  EXPECT_FALSE(pf.relinearize());
  EXPECT_EQ(pf.getString("rotate"), "no");
  EXPECT_EQ(pf.getString("conjugate"), "false");
  EXPECT_TRUE(pf.rotationSteps().empty());
  EXPECT_EQ(pf.getIntArray("hierarchicalSmallRotSteps"), std::vector<int>{1});
  EXPECT_FALSE(pf.isDefault());
  EXPECT_NO_THROW(pf.validate());
}

TEST(PublicFunctionsTest, EnumerationsAreHeldAsTexts)
{
  PublicFunctions pf;
  pf.setRotate(DEFAULT_ROTATIONS);
  EXPECT_EQ(pf.getString("rotate"), "default");
  pf.setConjugate(CONJUGATION_SUPPORT_TRUE);
  EXPECT_EQ(pf.getString("conjugate"), "true");
  // A value outside the enumeration is refused, as the JSON reader refuses
  // it, and changes nothing.
  EXPECT_THROW(pf.setRotate(static_cast<RotationSetType>(7)), std::invalid_argument);
  EXPECT_EQ(pf.getString("rotate"), "default");
  EXPECT_THROW(pf.setConjugate(static_cast<ConjugationSupport>(-1)), std::invalid_argument);
  EXPECT_EQ(pf.getString("conjugate"), "true");

  pf.parse("rotate", "custom");
  EXPECT_EQ(pf.rotate(), CUSTOM_ROTATIONS);
  // Unlike the setter, parse() does not refuse an unknown word. The getter then falls back to
  // NO_ROTATIONS, so a misspelt mode turns rotations off without an error.
  pf.parse("rotate", "sideways");
  EXPECT_EQ(pf.rotate(), NO_ROTATIONS);
  pf.setInt("rotate", 1); // a number is not one of the texts
  EXPECT_EQ(pf.rotate(), NO_ROTATIONS);
  // The text is kept as the string "true" here, though it would also read as a JSON boolean. A
  // real boolean, stored by setBool() below, matches none of the words and reads as
  // CONJUGATION_SUPPORT_FALSE.
  pf.parse("conjugate", "true");
  EXPECT_EQ(pf.conjugate(), CONJUGATION_SUPPORT_TRUE);
  pf.setBool("conjugate", true);
  EXPECT_EQ(pf.conjugate(), CONJUGATION_SUPPORT_FALSE);

  PublicFunctions t;
  t.setConjugate(CONJUGATION_SUPPORT_TRUE);
  EXPECT_FALSE(t.isDefault());
  // "default" and "true" both count as conjugation being supported here, whereas isDefault() wants
  // the default word itself.
  EXPECT_TRUE(t.allFunctionsAndDefaultRotations());
}

TEST(PublicFunctionsTest, WrongJsonKindsFailWithTheTypeError)
{
  PublicFunctions pf;
  // parse() stores a value of the wrong JSON kind without complaint; the error comes only when the
  // typed getter reads it. The calls below repeat this with a string, an object and null.
  pf.parse("encrypt", "1");
  EXPECT_TRUE(HasSubstr(errorOf([&] { pf.encrypt(); }),
                        "type must be boolean, but is number"));
  pf.parse("relinearize", "\"yes\"");
  EXPECT_TRUE(HasSubstr(errorOf([&] { pf.relinearize(); }),
                        "type must be boolean, but is string"));
  pf.parse("rotationSteps", "{\"a\": 1}");
  EXPECT_TRUE(HasSubstr(errorOf([&] { pf.rotationSteps(); }),
                        "type must be array, but is object"));
  pf.parse("hierarchicalKeys", "null");
  EXPECT_TRUE(HasSubstr(errorOf([&] { pf.hierarchicalKeys(); }),
                        "type must be boolean, but is null"));
  // The set of keys is fixed: setting an unknown one throws instead of adding it.
  EXPECT_THROW(pf.setBool("nokey", true), std::invalid_argument);
}

TEST(PublicFunctionsTest, Validate)
{
  const std::string stepsMessage =
      "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and "
      "\"rotationSteps\" vector is not empty.";
  PublicFunctions withSteps;
  withSteps.setRotationSteps({1, 2});
  EXPECT_EQ(errorOf([&] { withSteps.validate(); }), stepsMessage);
  EXPECT_THROW(withSteps.validate(), std::invalid_argument);
  // Custom mode with no steps is valid; only the reverse, steps without custom mode, is refused.
  EXPECT_NO_THROW(customSteps({}).validate());
  EXPECT_NO_THROW(customSteps({1, 2}).validate());

  struct Case
  {
    double ratio;
    bool valid;
  };
  // The cases fit a range that leaves out 0 and includes 1: 0.25 and 1.0 pass, while 0.0, -0.5 and
  // 1.5 throw.
  for (Case c : {Case{1.0, true}, Case{0.25, true}, Case{0.0, false},
                 Case{-0.5, false}, Case{1.5, false}}) {
    SCOPED_TRACE(c.ratio);
    PublicFunctions pf;
    pf.setDouble("hierarchicalRatio", c.ratio);
    if (c.valid)
      EXPECT_NO_THROW(pf.validate());
    else
      EXPECT_THROW(pf.validate(), std::invalid_argument);
  }
}

TEST(PublicFunctionsTest, SameRotationStepsAndSubsetOf)
{
  // Steps compare as sets, so order and repeats do not count: {1, 2, 2} equals {2, 1}.
  EXPECT_TRUE(customSteps({1, 2, 2}).sameRotationSteps(customSteps({2, 1})));
  EXPECT_FALSE(customSteps({1, 2}).sameRotationSteps(customSteps({1, 3})));
  // Both lists are empty, yet the result is false because the rotation modes differ.
  EXPECT_FALSE(PublicFunctions().sameRotationSteps(customSteps({})));
  EXPECT_TRUE(PublicFunctions().sameRotationSteps(PublicFunctions()));

  PublicFunctions cleared;
  cleared.clear();
  PublicFunctions noEncrypt;
  noEncrypt.setEncrypt(false);
  PublicFunctions noRelin;
  noRelin.setRelinearize(false);
  PublicFunctions noConj;
  noConj.setConjugate(CONJUGATION_SUPPORT_FALSE);
  PublicFunctions trueConj;
  trueConj.setConjugate(CONJUGATION_SUPPORT_TRUE);

  struct Case
  {
    const char* name;
    PublicFunctions a, b;
    bool subset;
  };
  // Each row asks whether everything a offers is also offered by b. Default rotations are not
  // covered by a custom list, and custom lists are compared step by step: {1, 4} lies in {1, 2, 4}
  // but not in {1, 2}. The two true-conj rows hold in both directions because "default" and "true"
  // mean the same support.
  const Case cases[] = {
      {"cleared in default", cleared, PublicFunctions(), true},
      {"cleared in custom", cleared, customSteps({3}), true},
      {"default in custom", PublicFunctions(), customSteps({1}), false},
      {"default in no-encrypt", PublicFunctions(), noEncrypt, false},
      {"no-encrypt in default", noEncrypt, PublicFunctions(), true},
      {"default in no-relin", PublicFunctions(), noRelin, false},
      {"default in no-conj", PublicFunctions(), noConj, false},
      {"default in true-conj", PublicFunctions(), trueConj, true},
      {"true-conj in default", trueConj, PublicFunctions(), true},
      {"1,4 in 1,2,4", customSteps({1, 4}), customSteps({1, 2, 4}), true},
      {"1,4 in 1,2", customSteps({1, 4}), customSteps({1, 2}), false},
      {"none in 1,2", customSteps({}), customSteps({1, 2}), true},
      {"1 in none", customSteps({1}), customSteps({}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.subsetOf(c.b), c.subset);
  }
}

TEST(PublicFunctionsTest, JsonWrapperFormRoundTrips)
{
  PublicFunctions pf = customSteps({3, 5});
  pf.setConjugate(CONJUGATION_SUPPORT_TRUE);
  pf.setRelinearize(false);
  pf.setBool("hierarchicalKeys", true);
  JsonWrapper jw;
  // toJson() and fromJson() assert that the wrapper is initialised; load(), used further down,
  // does that as well.
  jw.init();
  pf.toJson(jw, "req.pf_");
  // The prefix is put directly before each key. Enumerations are numbers in this form, 2 being
  // CUSTOM_ROTATIONS, and the steps are stored one by one next to their count.
  EXPECT_EQ(jw.getInt("req.pf_rotate"), 2);
  EXPECT_EQ(jw.getInt("req.pf_conjugate"), 2);
  EXPECT_FALSE(jw.getBool("req.pf_relinearize"));
  EXPECT_EQ(jw.getInt("req.pf_num_rotation_steps"), 2);
  EXPECT_EQ(jw.getInt("req.pf_rotation_steps.0"), 3);
  EXPECT_EQ(jw.getInt("req.pf_rotation_steps.1"), 5);
  EXPECT_FALSE(jw.doesKeyExist("req.pf_hierarchicalKeys"));

  PublicFunctions back;
  back.fromJson(jw, "req.pf_");
  EXPECT_EQ(back.rotate(), CUSTOM_ROTATIONS);
  EXPECT_EQ(back.conjugate(), CONJUGATION_SUPPORT_TRUE);
  EXPECT_TRUE(back.encrypt());
  EXPECT_FALSE(back.relinearize());
  EXPECT_EQ(back.rotationSteps(), (std::vector<int>{3, 5}));
  EXPECT_FALSE(back.hierarchicalKeys()); // not part of this form
  // Restores by hand the one changed setting that this form leaves out, so that full equality can
  // be checked.
  back.setBool("hierarchicalKeys", true);
  EXPECT_EQ(back, pf);

  // Through the text of the document as well.
  JsonWrapper reread;
  reread.load(jw.toString());
  PublicFunctions again;
  again.fromJson(reread, "req.pf_");
  EXPECT_TRUE(again.sameRotationSteps(pf));
}

TEST(PublicFunctionsTest, FromJsonFailures)
{
  // Starts from a complete document of the defaults and replaces one number, so that only the
  // named key can cause the failure.
  auto docWith = [](const std::string& key, int value) {
    JsonWrapper jw;
    jw.init();
    PublicFunctions().toJson(jw, "");
    jw.setInt(key, value);
    return jw;
  };
  PublicFunctions pf;
  EXPECT_EQ(errorOf([&] { pf.fromJson(docWith("rotate", 3), ""); }),
            "Invalid rotation type: 3");
  EXPECT_EQ(errorOf([&] { pf.fromJson(docWith("rotate", -1), ""); }),
            "Invalid rotation type: -1");

  // The values read before the failure stay stored.
  JsonWrapper badConj = docWith("conjugate", 5);
  // pf still has encryption on, so reading false afterwards shows that this key was taken before
  // the conjugate type failed. A caller that catches the error holds a mix of old and new
  // settings.
  badConj.setBool("encrypt", false);
  EXPECT_EQ(errorOf([&] { pf.fromJson(badConj, ""); }),
            "Invalid conjugate type: 5");
  EXPECT_FALSE(pf.encrypt());

  // A negative count gives std::length_error, which is not a std::runtime_error, so a handler for
  // missing keys does not catch it.
  EXPECT_THROW(pf.fromJson(docWith("num_rotation_steps", -1), ""),
               std::length_error);
  // A count larger than the steps present fails at the first missing step.
  EXPECT_THROW(pf.fromJson(docWith("num_rotation_steps", 2000000000), ""),
               std::runtime_error);

  JsonWrapper empty;
  empty.init();
  EXPECT_THROW(pf.fromJson(empty, ""), std::runtime_error);

  JsonWrapper uninitialised;
  EXPECT_THROW(pf.fromJson(uninitialised, ""), assert_error);
  EXPECT_TRUE(HasSubstr(errorOf([&] { pf.toJson(uninitialised, ""); }),
                        "Assertion failed: jw.isInitialized()"));
}

TEST(PublicFunctionsTest, StreamFormRoundTripsAndCopiesAreIndependent)
{
  PublicFunctions pf = customSteps({-1, 8});
  pf.setEncrypt(false);
  pf.setDouble("hierarchicalRatio", 0.75);
  std::stringstream ss;
  pf.save(ss);
  // Data that follows the saved line in the same stream must not disturb load().
  ss << "tail";
  PublicFunctions back;
  back.load(ss);
  EXPECT_EQ(back, pf);
  EXPECT_EQ(back.rotationSteps(), (std::vector<int>{-1, 8}));
  EXPECT_EQ(back.getDouble("hierarchicalRatio"), 0.75);

  PublicFunctions copy = pf;
  copy.setRotationSteps({});
  EXPECT_NE(copy, pf);
  EXPECT_EQ(pf.rotationSteps().size(), 2u);
  // Repeated calls return the same scheme object, but a copy has one of its own, so the two
  // addresses differ.
  EXPECT_EQ(&copy.getScheme(), &copy.getScheme());
  EXPECT_NE(&copy.getScheme(), &pf.getScheme());
  EXPECT_EQ(copy.getScheme().size(), 9u);

  std::ostringstream printed;
  printed << PublicFunctions();
  // Printing uses a form indented by four spaces over several lines, unlike the single line of
  // save().
  EXPECT_TRUE(HasSubstr(printed.str(), "{\n    \"conjugate\": \"default\",\n"));
}

} // namespace
} // namespace kestrova
