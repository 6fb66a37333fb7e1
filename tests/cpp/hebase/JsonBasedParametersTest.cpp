/*
 * Exercises JsonBasedParameters through a small subclass that supplies just a scheme, while the
 * values themselves are held as JSON. Setters, parse and the one-line stream form refuse keys
 * outside the scheme, whereas the file form takes them in and writes them out again. Type names in
 * the scheme steer parse and the help text but do not restrict what a setter stores, so mismatches
 * show up when a getter reads. The saved line serves as a snapshot for proving that a failed
 * operation changed nothing.
 */
#include "hebase/JsonBasedParameters.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "hebase/utils/DirUtils.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// A small parameter set with one key of each kind of type name; the scheme
// list names "mode" twice to show that the later description wins.
class SampleParams : public JsonBasedParameters
{
public:
  // The override forwards to a static function so that a test can also reach the scheme without an
  // object.
  const JsonScheme& getScheme() const override { return sampleScheme(); }

  static const JsonScheme& sampleScheme()
  {
    // Built once on first use and shared by all instances, so the returned reference stays valid.
    static const JsonScheme scheme({
        {"flag", "bool", "A flag."},
        {"count", "int", "A count."},
        {"ratio", "double", "A ratio."},
        {"modulus", "unsigned long", "A modulus."},
        {"name", "string", "A name."},
        {"mode", "Mode", "first description"},
        {"mode", "Mode", "The mode."},
    });
    return scheme;
  }
};

// Spells out the whole message, so a change to its wording in the library has to be made here too.
std::string outsideSchemeMessage(const std::string& key)
{
  return "JsonBasedParameters::validateKeyInScheme - the given key (" + key +
         ") is not part of the scheme of this JsonBasedParameters object.";
}

// The result includes the closing newline, and equal contents give equal text because keys are
// written in sorted order.
std::string savedLine(const JsonBasedParameters& p)
{
  std::ostringstream out;
  p.save(out);
  return out.str();
}

TEST(JsonBasedParametersTest, KeysOutsideTheSchemeAreRefused)
{
  SampleParams p;
  EXPECT_TRUE(p.validateKeyInScheme("flag", true));
  EXPECT_FALSE(p.validateKeyInScheme("other", false));
  EXPECT_EQ(errorOf([&] { p.validateKeyInScheme("other", true); }),
            outsideSchemeMessage("other"));
  // The key is checked before anything is written, which the empty key list and the "null" line
  // below confirm.
  EXPECT_THROW(p.setBool("other", true), std::invalid_argument);
  EXPECT_THROW(p.setInt("other", 1), std::invalid_argument);
  EXPECT_THROW(p.setString("other", "x"), std::invalid_argument);
  EXPECT_THROW(p.parse("other", "1"), std::invalid_argument);
  EXPECT_TRUE(p.getStoredKeys().empty());
  // A set that never held a value is saved as null, not as an empty object.
  EXPECT_EQ(savedLine(p), "null\n");
}

TEST(JsonBasedParametersTest, TypedGettersFollowTheJsonConversions)
{
  SampleParams p;
  // Nothing stored yet: the JSON value is null.
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getBool("flag"); }),
                        "cannot use operator[] with a string argument with "
                        "null"));

  // The scheme's type name is not consulted when storing.
  p.setInt("flag", 1);
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getBool("flag"); }),
                        "type must be boolean, but is number"));

  p.setBool("flag", true);
  EXPECT_TRUE(p.getBool("flag"));
  // The conversions are uneven: a stored boolean reads as int 1, yet reading it as double or as
  // uint64 is an error.
  EXPECT_EQ(p.getInt("flag"), 1);
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getDouble("flag"); }),
                        "type must be number, but is boolean"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getUint64("flag"); }),
                        "type must be number, but is boolean"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getString("flag"); }),
                        "type must be string, but is boolean"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getIntArray("flag"); }),
                        "type must be array, but is boolean"));

  p.setDouble("ratio", 2.9);
  // Conversion to int cuts toward zero, so 2.9 gives 2 and -2.9 gives -2.
  EXPECT_EQ(p.getInt("ratio"), 2);
  p.setDouble("ratio", -2.9);
  EXPECT_EQ(p.getInt("ratio"), -2);
  p.setString("name", "abc");
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getInt("name"); }),
                        "type must be number, but is string"));
  // The largest 64-bit value shows that the number stays an integer; a detour through double would
  // lose its low digits.
  p.setUint64("modulus", 18446744073709551615ull);
  EXPECT_EQ(p.getUint64("modulus"), 18446744073709551615ull);
  // "count" is declared as int, yet the array is accepted, as the type name is not consulted here
  // either.
  p.setIntArray("count", {1, -2, 3});
  EXPECT_EQ(p.getIntArray("count"), (std::vector<int>{1, -2, 3}));

  // A key in the scheme that holds no value is reported with its name.
  EXPECT_FALSE(p.hasValue("mode"));
  // Other keys are stored by now, so the failure concerns this one key and can name it, unlike the
  // null error at the start of the test.
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.getString("mode"); }), "(mode)"));
}

TEST(JsonBasedParametersTest, ParseInterpretsTextByTypeName)
{
  SampleParams p;
  p.parse("name", "abc");
  EXPECT_EQ(p.getString("name"), "abc");
  p.parse("mode", "1");
  // "Mode" is not one of the parsable type names, so the text is kept as the string "1" and not
  // turned into a number.
  EXPECT_EQ(p.getString("mode"), "1");
  p.parse("flag", "true");
  EXPECT_TRUE(p.getBool("flag"));
  p.parse("modulus", "65537");
  EXPECT_EQ(p.getUint64("modulus"), 65537u);
  p.parse("ratio", "0.25");
  EXPECT_EQ(p.getDouble("ratio"), 0.25);
  // Parsable types store whatever JSON value the text holds.
  p.parse("count", "[1, 2]");
  EXPECT_EQ(p.getIntArray("count"), (std::vector<int>{1, 2}));

  const std::string before = savedLine(p);
  EXPECT_TRUE(HasSubstr(errorOf([&] { p.parse("count", "abc"); }),
                        "parse_error"));
  // The whole text must be one JSON value; a valid "true" followed by more text is refused.
  EXPECT_THROW(p.parse("flag", "true false"), std::exception);
  // "count" still holds [1,2] and "flag" still holds true, so a failed parse does not touch the
  // old value.
  EXPECT_EQ(savedLine(p), before);

  // Two levels past the limit. The brackets are balanced, so depth is the one thing wrong with the
  // text.
  const int depth = JsonBasedParameters::MAX_NESTING_DEPTH + 2;
  EXPECT_TRUE(HasSubstr(
      errorOf([&] {
        p.parse("count", std::string(depth, '[') + std::string(depth, ']'));
      }),
      "nested too deeply"));
  EXPECT_EQ(savedLine(p), before);
}

TEST(JsonBasedParametersTest, StreamFormRoundTrips)
{
  SampleParams p;
  p.setBool("flag", false);
  p.setInt("count", -3);
  // The value mixes a space, a newline, quotes and a two-byte UTF-8 character. The newline has to
  // be escaped, or the saved form would no longer fit on one line.
  p.setString("name", "x y\n\"z\" \xC3\xA9");
  p.setDouble("ratio", 0.1);
  const std::string line = savedLine(p);
  // Keys come out alphabetically whatever the order of the setters, and the UTF-8 bytes are
  // written unescaped.
  EXPECT_EQ(line, "{\"count\":-3,\"flag\":false,\"name\":\"x y\\n\\\"z\\\" "
                  "\xC3\xA9\",\"ratio\":0.1}\n");

  // Text after the line shows that load takes just its own line and leaves the rest for the next
  // reader.
  std::istringstream in(line + "after");
  SampleParams q;
  q.load(in);
  EXPECT_EQ(p, q);
  EXPECT_FALSE(p != q);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "after");

  // "null" and an empty line store nothing and consume their line.
  std::istringstream nulls("null\n\nnext");
  SampleParams r;
  r.load(nulls);
  // The first call took the "null" line; this one takes the empty line.
  r.load(nulls);
  EXPECT_TRUE(r.getStoredKeys().empty());
  nulls >> rest;
  EXPECT_EQ(rest, "next");

  // Loading merges into the values already held.
  SampleParams m;
  m.setString("mode", "kept");
  std::istringstream again(line);
  m.load(again);
  EXPECT_EQ(m.getString("mode"), "kept");
  EXPECT_EQ(m.getInt("count"), -3);
}

TEST(JsonBasedParametersTest, StreamReadFailuresLeaveTheSetUnchanged)
{
  SampleParams p;
  p.setInt("count", 5);
  const std::string before = savedLine(p);
  // The first case puts a valid "count" ahead of the unknown name: a load that stored values as it
  // went would leave 1 in place of 5.
  const std::string cases[] = {
      "{\"count\":1,\"zzz\":2}\n", // a name outside the scheme
      "{\"count\":1\n",            // malformed
      "{\"count\":1} x\n",         // trailing characters
      "[1,2]\n",                   // not an object
      "",                          // end of stream
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::istringstream in(text);
    // The base class is expected because the cases fail in different ways, from parse errors to a
    // refused key.
    EXPECT_THROW(p.load(in), std::exception);
    EXPECT_EQ(savedLine(p), before);
  }
  // A new stream is needed, as the loop used up the earlier ones.
  std::istringstream in("{\"count\":1,\"zzz\":2}\n");
  EXPECT_EQ(errorOf([&] { p.load(in); }), outsideSchemeMessage("zzz"));
}

class JsonBasedParametersFileTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The test name in the path keeps tests of this fixture from sharing a file.
    path_ = getTestsOutputDir(true) + "/JsonBasedParametersTest_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".json";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::string path_;
};

TEST_F(JsonBasedParametersFileTest, FileFormIsPrettyAndAcceptsUnknownKeys)
{
  SampleParams p;
  p.setBool("flag", true);
  p.setInt("count", 2);
  p.save(path_);
  std::ifstream f(path_);
  // These iterators keep white space, which the exact comparison needs. The extra parentheses stop
  // the line from being read as a function declaration.
  std::string text((std::istreambuf_iterator<char>(f)),
                   std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n    \"count\": 2,\n    \"flag\": true\n}\n");

  SampleParams q;
  q.load(path_);
  EXPECT_EQ(p, q);

  // A file may hold keys outside the scheme; they are stored and saved again.
  {
    // The inner block closes the stream, so the text is on disk before q loads it.
    std::ofstream out(path_);
    out << "{\"extra\": [1], \"count\": 7}";
  }
  q.load(path_);
  EXPECT_EQ(q.getInt("count"), 7);
  EXPECT_TRUE(q.hasValue("extra"));
  // The one-line form writes the extra key as well, although loading that line from a stream would
  // refuse it.
  EXPECT_TRUE(HasSubstr(savedLine(q), "\"extra\":[1]"));

  EXPECT_EQ(errorOf([&] { q.load(path_ + ".missing"); }),
            "Failed to open file " + path_ + ".missing");
}

TEST(JsonBasedParametersTest, HelpListsTheKeys)
{
  SampleParams p;
  std::ostringstream one;
  p.help("flag", one);
  EXPECT_EQ(one.str(), "Parameter \"flag\" (bool): A flag.\n");

  std::ostringstream all;
  p.help("", all);
  // "mode" appears once, with the later of its two descriptions, and the lines are sorted by key
  // rather than in scheme order.
  EXPECT_EQ(all.str(), "Parameter \"count\" (int): A count.\n"
                       "Parameter \"flag\" (bool): A flag.\n"
                       "Parameter \"mode\" (Mode): The mode.\n"
                       "Parameter \"modulus\" (unsigned long): A modulus.\n"
                       "Parameter \"name\" (string): A name.\n"
                       "Parameter \"ratio\" (double): A ratio.\n");
  std::ostringstream bad;
  EXPECT_EQ(errorOf([&] { p.help("nope", bad); }),
            outsideSchemeMessage("nope"));

  ::testing::internal::CaptureStdout();
  // The scheme prints straight to standard output, hence the capture around it.
  SampleParams::sampleScheme().debugPrintScheme();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Json Scheme\nkey: count\nkey: flag\nkey: mode\nkey: modulus\n"
            "key: name\nkey: ratio\n");
}

TEST(JsonBasedParametersTest, EqualityCopiesAndPrinting)
{
  SampleParams a;
  a.setInt("count", 1);
  a.setBool("flag", true);
  // b receives the same values in the opposite order, so equality must not depend on the order of
  // the calls.
  SampleParams b;
  b.setBool("flag", true);
  b.setInt("count", 1);
  EXPECT_EQ(a, b);

  SampleParams c = a;
  c.setInt("count", 2);
  EXPECT_NE(a, c);
  // Changing the copy must leave the source alone, so the two do not share their JSON value.
  EXPECT_EQ(a.getInt("count"), 1);
  c = a;
  EXPECT_EQ(a, c);

  std::ostringstream out;
  a.debugPrint("ignored", VERBOSITY_NONE, out);
  // The title passed in does not appear, and there is no closing newline, unlike the file form.
  EXPECT_EQ(out.str(), "{\n    \"count\": 1,\n    \"flag\": true\n}");
  EXPECT_EQ(a.toString(), out.str());
}

} // namespace
} // namespace kestrova
