#include "hebase/utils/JsonWrapper.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/BinIoUtils.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

JsonWrapper loaded(const std::string& text)
{
  JsonWrapper jw;
  jw.load(text);
  return jw;
}

TEST(JsonWrapperTest, UninitialisedWrapperRefusesEveryOperation)
{
  JsonWrapper jw;
  EXPECT_FALSE(jw.isInitialized());
  const std::string msg = "This JsonWrapper object is not initialized";
  EXPECT_EQ(errorOf([&] { jw.assertInitialized(); }), msg);
  EXPECT_EQ(errorOf([&] { jw.getInt("a"); }), msg);
  EXPECT_EQ(errorOf([&] { jw.setInt("a", 1); }), msg);
  EXPECT_EQ(errorOf([&] { jw.setIntArray("a", {1}); }), msg);
  EXPECT_EQ(errorOf([&] { jw.doesKeyExist("a"); }), msg);
  EXPECT_EQ(errorOf([&] { jw.getRoot(); }), msg);
  EXPECT_EQ(errorOf([&] { jw.toString(); }), msg);
  EXPECT_EQ(errorOf([&] { jw.getAsIntMap(); }), msg);
  std::ostringstream out;
  EXPECT_EQ(errorOf([&] { jw.writeToBinary(out); }), msg);

  jw.init();
  EXPECT_TRUE(jw.isInitialized());
  EXPECT_EQ(jw.toString(), "{}\n");
  EXPECT_TRUE(jw.getAllKeys().empty());
  jw.clear();
  EXPECT_FALSE(jw.isInitialized());
}

TEST(JsonWrapperTest, ScalarsRoundTripAsText)
{
  JsonWrapper jw;
  jw.init();
  jw.setString("a.s", "hello");
  jw.setInt("a.i", -42);
  jw.setDimImt("a.d", 7);
  jw.setInt64("a.l", -5000000000L);
  jw.setDouble("b.x", 0.1);
  jw.setDouble("b.one", 1.0);
  jw.setBool("b.t", true);
  jw.setBool("b.f", false);

  EXPECT_EQ(jw.getString("a.s"), "hello");
  EXPECT_EQ(jw.getInt("a.i"), -42);
  EXPECT_EQ(jw.getDimInt("a.d"), 7);
  EXPECT_EQ(jw.getInt64("a.l"), -5000000000L);
  EXPECT_EQ(jw.getDouble("b.x"), 0.1);
  EXPECT_TRUE(jw.getBool("b.t"));
  EXPECT_FALSE(jw.getBool("b.f"));
  // Doubles are written with 17 significant digits, booleans as words.
  EXPECT_EQ(jw.getString("b.x"), "0.10000000000000001");
  EXPECT_EQ(jw.getString("b.one"), "1");
  EXPECT_EQ(jw.getString("b.t"), "true");
  EXPECT_EQ(jw.getAllKeys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(jw.doesKeyExist("a.l"));
  EXPECT_FALSE(jw.doesKeyExist("a.missing"));
  EXPECT_FALSE(jw.doesKeyExist("zz.top"));

  // Setting an existing key replaces its text in place.
  jw.setInt("a.i", 3);
  EXPECT_EQ(jw.getInt("a.i"), 3);
  EXPECT_EQ(jw.toString(),
            "{\"a\":{\"s\":\"hello\",\"i\":\"3\",\"d\":\"7\",\"l\":"
            "\"-5000000000\"},\"b\":{\"x\":\"0.10000000000000001\",\"one\":"
            "\"1\",\"t\":\"true\",\"f\":\"false\"}}\n");
}

TEST(JsonWrapperTest, GetterConversionsAndFailures)
{
  JsonWrapper jw = loaded(
      R"({"one": "1", "zero": 0, "frac": 12.5, "word": "x", "sp": " 5 "})");
  EXPECT_TRUE(jw.getBool("one"));
  EXPECT_FALSE(jw.getBool("zero"));
  EXPECT_EQ(jw.getInt("sp"), 5);
  EXPECT_EQ(jw.getDouble("frac"), 12.5);
  EXPECT_TRUE(HasSubstr(errorOf([&] { jw.getInt("frac"); }), "conversion"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { jw.getBool("word"); }), "conversion"));
  EXPECT_TRUE(HasSubstr(errorOf([&] { jw.getInt("nothere"); }), "No such node"));
  // 2^31 does not fit a 32-bit int but fits a 64-bit one.
  jw.setString("big", "2147483648");
  EXPECT_THROW(jw.getInt("big"), std::runtime_error);
  EXPECT_EQ(jw.getInt64("big"), 2147483648L);
}

TEST(JsonWrapperTest, IntArraysAsObjectsAndAsJsonArrays)
{
  JsonWrapper jw;
  jw.init();
  jw.setIntArray("dims", {3, 4});
  EXPECT_EQ(jw.toString(), "{\"dims\":{\"0\":\"3\",\"1\":\"4\"}}\n");
  EXPECT_EQ(jw.getIntArray("dims"), (std::vector<int>{3, 4}));

  // A shorter list replaces an earlier, longer one whole.
  jw.setIntArray("dims", {9});
  EXPECT_EQ(jw.getIntArray("dims"), (std::vector<int>{9}));
  jw.setIntArray("dims", {});
  EXPECT_TRUE(jw.getIntArray("dims").empty());

  JsonWrapper arr = loaded(R"({"dims": [3, 4], "mixed": [1, "x", 3],
                              "d": [0.5, "y", 2]})");
  EXPECT_EQ(arr.getIntArray("dims"), (std::vector<int>{3, 4}));
  // An element that does not convert fails the read; it is never skipped.
  EXPECT_EQ(errorOf([&] { arr.getIntArray("mixed"); }),
            "mixed[1] is not a 32-bit integer");
  EXPECT_EQ(errorOf([&] { arr.getDoubleArray("d"); }),
            "d[1] is not a finite number");
  EXPECT_EQ(errorOf([&] { arr.getIntArray("none"); }),
            "No subtree exists under the specified key: none");
  // The elements of the object form are named by their members.
  jw.setIntArray("dims", {3, 4});
  jw.setString("dims.1", "x");
  EXPECT_EQ(errorOf([&] { jw.getIntArray("dims"); }),
            "dims.1 is not a 32-bit integer");
  // Arrays print as JSON arrays of strings.
  EXPECT_EQ(loaded("{\"a\":[1,2]}").toString(), "{\"a\":[\"1\",\"2\"]}\n");
}

TEST(JsonWrapperTest, AsIntMapFlattensIntegerLeaves)
{
  JsonWrapper jw = loaded(R"({"a": {"b": 1, "c": "x"}, "d": 2})");
  std::map<std::string, int> expected{{"a.b", 1}, {"d", 2}};
  EXPECT_EQ(jw.getAsIntMap(), expected);

  // Scalar array elements are skipped; objects inside arrays are flattened
  // under the empty key.
  JsonWrapper arr = loaded(R"({"v": [1, 2], "w": [{"k": 5}], "z": {"y": {"x": -3}}})");
  std::map<std::string, int> expectedArr{{"w..k", 5}, {"z.y.x", -3}};
  EXPECT_EQ(arr.getAsIntMap(), expectedArr);
}

TEST(JsonWrapperTest, PrintForms)
{
  JsonWrapper jw;
  jw.init();
  std::ostringstream empty;
  jw.print(empty, false);
  EXPECT_EQ(empty.str(), "{}\n");

  jw.setInt("a.b", 1);
  jw.setString("c", "q\"/");
  std::ostringstream pretty;
  pretty << jw;
  EXPECT_EQ(pretty.str(), "{\n    \"a\": {\n        \"b\": \"1\"\n    },\n"
                          "    \"c\": \"q\\\"\\/\"\n}\n");

  // A node with both a text and children cannot be written.
  jw.setInt("a", 5);
  EXPECT_TRUE(HasSubstr(errorOf([&] { jw.toString(); }), "ptree contains data that cannot be represented in "
                        "JSON format"));
}

TEST(JsonWrapperTest, LoadFormsAndFailures)
{
  JsonWrapper jw;
  std::istringstream in("\xEF\xBB\xBF{\"k\": true}  \n");
  jw.load(in);
  EXPECT_TRUE(jw.getBool("k"));

  const char buf[] = "{\"n\": 12}garbage";
  jw.load(buf, 9);
  EXPECT_EQ(jw.getInt("n"), 12);

  // Trailing characters: the parser error, and an initialised empty document.
  EXPECT_TRUE(HasSubstr(errorOf([&] { jw.load(std::string("{\"n\": 1} x")); }), "garbage after data"));
  EXPECT_TRUE(jw.isInitialized());
  EXPECT_TRUE(jw.getAllKeys().empty());

  EXPECT_THROW(jw.load(std::string("{\"n\": ")), std::runtime_error);
  EXPECT_THROW(jw.load(buf, -1), std::invalid_argument);
}

TEST(JsonWrapperTest, DeeplyNestedDocumentIsRefused)
{
  const int depth = JsonWrapper::MAX_NESTING_DEPTH + 1;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  JsonWrapper jw;
  EXPECT_TRUE(HasSubstr(errorOf([&] { jw.load("{\"a\":" + deep + "}"); }), "nested too deeply"));
  // Brackets inside strings do not count.
  jw.load("{\"a\": \"" + deep + "\\\"[[\"}");
  EXPECT_EQ(jw.getString("a"), deep + "\"[[");
}

TEST(JsonWrapperTest, BinaryFormRoundTripsAndIsBounded)
{
  JsonWrapper jw;
  jw.init();
  jw.setInt("x.y", 5);
  jw.setString("name", "abc");
  std::stringstream ss;
  jw.writeToBinary(ss);
  // Int32 length (text + NUL), the text, NUL.
  const std::string text = jw.toString();
  std::string bytes = ss.str();
  ASSERT_EQ(bytes.size(), 4 + text.size() + 1);
  EXPECT_EQ(bytes.substr(4, text.size()), text);

  JsonWrapper back;
  back.loadFromBinary(ss);
  EXPECT_EQ(back.toString(), text);

  // A text longer than 10239 characters is refused and the target keeps its
  // document.
  std::stringstream big;
  BinIoUtils::writeString(big, "{\"k\":\"" + std::string(10240, 'a') + "\"}");
  EXPECT_TRUE(HasSubstr(errorOf([&] { back.loadFromBinary(big); }), "Input stream is corrupt"));
  EXPECT_EQ(back.getInt("x.y"), 5);

  // Malformed JSON inside a well-formed binary string: target unchanged.
  std::stringstream bad;
  BinIoUtils::writeString(bad, "{\"k\":");
  EXPECT_THROW(back.loadFromBinary(bad), std::runtime_error);
  EXPECT_EQ(back.getInt("x.y"), 5);
}

TEST(JsonSubtreeTest, WalksNestedDocuments)
{
  JsonWrapper jw = loaded(R"({"model": {"name": "tree", "depth": "3",
      "rate": 0.25, "on": "1",
      "nodes": [{"id": 1}, {"id": 2}], "obj": {"p": 1, "q": 2}}})");
  JsonSubtree model = jw.getRoot().getChild("model");
  EXPECT_EQ(model.getAllKeys(), (std::vector<std::string>{
                                    "name", "depth", "rate", "on", "nodes",
                                    "obj"}));
  EXPECT_EQ(model.getString("name"), "tree");
  EXPECT_EQ(model.getInt("depth"), 3);
  EXPECT_EQ(model.getDouble("rate"), 0.25);
  EXPECT_TRUE(model.getBool("on"));
  EXPECT_TRUE(model.doesChildExist("obj.p"));
  EXPECT_FALSE(model.doesChildExist("obj.r"));

  std::vector<JsonSubtree> nodes = model.getArrayChild("nodes");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].getInt("id"), 2);
  EXPECT_EQ(nodes[0].getAllKeys(), (std::vector<std::string>{"id"}));
  // An object's members are children too.
  EXPECT_EQ(model.getArrayChild("obj").size(), 2u);
  EXPECT_EQ(model.getIntArray("obj"), (std::vector<int>{1, 2}));
}

TEST(JsonSubtreeTest, ArrayElementsAreReadWholeOrRefusedByPosition)
{
  // Each element in the middle of an array nested in an object and an array;
  // the expected values when the number and integer getters accept it ("" for
  // a refusal).
  struct Case
  {
    const char* element;
    const char* asNumber;
    const char* asInteger;
  };
  const Case cases[] = {
      {"7", "7", "7"},
      {"-2147483648", "-2147483648", "-2147483648"},
      {"1.5", "1.5", ""},
      {"1e2", "100", ""},
      {"2147483648", "2147483648", ""},
      {"1099511627776", "1099511627776", ""},
      {"1e999", "", ""},
      {"-1e999", "", ""},
      {"null", "", ""},
      {"true", "", ""},
      {"\"x\"", "", ""},
      {"\"\"", "", ""},
      // A text is no number, whatever it spells.
      {"\"7\"", "", ""},
      {"\"1.5\"", "", ""},
      {"[7]", "", ""},
      {"[]", "", ""},
      {"{}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    JsonWrapper jw = loaded(std::string(R"({"m": {"rows": [[1, 2], [3, )") +
                            c.element + "]]}}");
    const JsonSubtree row = jw.getRoot().getChild("m").getArrayChild("rows")[1];
    // The getter returns 3 and the expected value, or fails with the refusal
    // when none is expected.
    const auto expectRead = [](auto read, const char* expected,
                               const std::string& refusal) {
      using Values = decltype(read());
      if (*expected)
        EXPECT_EQ(read(), (Values{3, static_cast<typename Values::value_type>(
                                         std::stod(expected))}));
      else
        EXPECT_EQ(errorOf(read), refusal);
    };
    expectRead([&] { return row.getDoubleArray(""); }, c.asNumber,
               "m.rows[1][1] is not a finite number");
    expectRead([&] { return row.getIntArray(""); }, c.asInteger,
               "m.rows[1][1] is not a 32-bit integer");
  }
  // Through the wrapper, the position starts at the key given; an array of
  // arrays is no array of numbers.
  JsonWrapper jw = loaded(R"({"m": {"rows": [[1, 2]]}})");
  EXPECT_EQ(errorOf([&] { jw.getDoubleArray("m.rows"); }),
            "m.rows[0] is not a finite number");
  EXPECT_EQ(jw.getRoot().getChild("m.rows").getArrayChild("")[0].getIntArray(""),
            (std::vector<int>{1, 2}));
}

TEST(JsonSubtreeTest, ExistenceTestsAndGetterMessages)
{
  JsonWrapper jw = loaded(R"({"s": "text", "i": "12", "d": "1.5", "b": "true"})");
  JsonSubtree root = jw.getRoot();
  struct Case
  {
    const char* key;
    bool str, integer, dbl, boolean;
  };
  const Case cases[] = {
      {"s", true, false, false, false},   {"i", true, true, true, false},
      {"d", true, false, true, false},    {"b", true, false, false, true},
      {"missing", false, false, false, false}, {"s.deeper", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(root.doesStringExist(c.key), c.str);
    EXPECT_EQ(root.doesIntExist(c.key), c.integer);
    EXPECT_EQ(root.doesDoubleExist(c.key), c.dbl);
    EXPECT_EQ(root.doesBoolExist(c.key), c.boolean);
  }
  EXPECT_EQ(errorOf([&] { root.getString("missing"); }),
            "No string exists under the specified key: missing");
  EXPECT_EQ(errorOf([&] { root.getInt("s"); }),
            "No integer exists under the specified key: s");
  EXPECT_EQ(errorOf([&] { root.getDouble("s"); }),
            "No double exists under the specified key: s");
  EXPECT_EQ(errorOf([&] { root.getBool("i"); }),
            "No Boolean exists under the specified key: i");
  EXPECT_EQ(errorOf([&] { root.getChild("nope"); }),
            "No subtree exists under the specified key: nope");
}

TEST(JsonSubtreeTest, TextsInArraysAreNoNumbersInCopiesToo)
{
  // A text element is refused in the parsed document, in its copies and
  // after a move; the text-valued members of objects (as XGBoost writes its
  // parameters) read as numbers through the scalar getters.
  JsonWrapper parsed = loaded(R"({"a": [1, "2"], "p": {"num_feature": "2", "base_score": "5E-1"}})");
  JsonWrapper copied(parsed);
  JsonWrapper assigned;
  assigned = parsed;
  JsonWrapper moved(parsed);
  const JsonSubtree before = moved.getRoot();
  JsonWrapper target = std::move(moved);
  for (const JsonSubtree& root : {parsed.getRoot(), copied.getRoot(), assigned.getRoot(), before, target.getRoot()}) {
    EXPECT_EQ(errorOf([&] { root.getIntArray("a"); }), "a[1] is not a 32-bit integer");
    EXPECT_EQ(errorOf([&] { root.getDoubleArray("a"); }), "a[1] is not a finite number");
    EXPECT_EQ(root.getInt("p.num_feature"), 2);
    EXPECT_EQ(root.getDouble("p.base_score"), 0.5);
  }
  // A document changed after its parse is no longer the parsed one: its
  // values read as their text converts, as in a document built by setters.
  parsed.setInt("other", 1);
  EXPECT_EQ(parsed.getIntArray("a"), (std::vector<int>{1, 2}));
  // Loading again marks the new document only.
  parsed.load(R"({"a": [1, 2]})");
  EXPECT_EQ(parsed.getIntArray("a"), (std::vector<int>{1, 2}));
}

TEST(JsonWrapperTest, CopiesAreIndependent)
{
  JsonWrapper a;
  a.init();
  a.setInt("k", 1);
  JsonWrapper b = a;
  b.setInt("k", 2);
  EXPECT_EQ(a.getInt("k"), 1);
  EXPECT_EQ(b.getInt("k"), 2);
  JsonWrapper c = std::move(b);
  EXPECT_EQ(c.getInt("k"), 2);
}

} // namespace
} // namespace kestrova
