// Folding of scalar arithmetic into one polynomial of a source tensor: the
// algebra, the classification of states, the source of mixed operations and
// the refused operations.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ai/nn/CoefficientsState.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using CS = CoefficientsState;

CS stateOf(const std::string& source, std::map<int, double> terms)
{
  CS cs;
  cs.source = source;
  cs.powerToCoef = std::move(terms);
  return cs;
}

struct FoldCase
{
  const char* name;
  std::function<CS()> build;
  std::map<int, double> terms;
  std::string source;
  std::vector<double> coeffs;
};

TEST(CoefficientsStateTest, FoldsArithmeticIntoTerms)
{
  const CS x = CS::getDefault("s");
  const CS three = CS::getConstant("w", 3);
  const CS one = CS::getConstant("w1", 1);
  const std::vector<FoldCase> cases = {
      {"x*3", [&] { return CS::multiply(x, three); }, {{1, 3}}, "s", {0, 3}},
      {"x*3+1",
       [&] { return CS::add(CS::multiply(x, three), one); },
       {{0, 1}, {1, 3}},
       "s",
       {1, 3}},
      {"x*3+1-x",
       [&] { return CS::sub(CS::add(CS::multiply(x, three), one), x); },
       {{0, 1}, {1, 2}},
       "s",
       {1, 2}},
      // The power-1 term cancels but stays in the map.
      {"(x+1)*(x-1)",
       [&] { return CS::multiply(CS::add(x, one), CS::sub(x, one)); },
       {{0, -1}, {1, 0}, {2, 1}},
       "s",
       {-1, 0, 1}},
      {"(2x)^3",
       [&] { return CS::pow(CS::multiply(CS::getConstant("c", 2), x), 3); },
       {{3, 8}},
       "s",
       {0, 0, 0, 8}},
      {"x-x", [&] { return CS::sub(x, x); }, {{1, 0}}, "s", {0, 0}},
      {"-(x^2+1)/4",
       [&] {
         return CS::divide(CS::negate(CS::add(CS::getPow("s", 2), one)), 4);
       },
       {{0, -0.25}, {2, -0.25}},
       "s",
       {-0.25, 0, -0.25}},
      {"1/4", [&] { return CS::inverse(CS::getConstant("c", 4)); }, {{0, 0.25}}, "c", {0.25}},
      // A constant takes the other operand's source; two constants keep the
      // first operand's.
      {"c+x", [&] { return CS::add(CS::getConstant("c", 2), x); }, {{0, 2}, {1, 1}}, "s", {2, 1}},
      {"c*d",
       [&] { return CS::multiply(CS::getConstant("c", 2), CS::getConstant("d", 5)); },
       {{0, 10}},
       "c",
       {10}},
      {"x*empty", [&] { return CS::multiply(x, stateOf("s", {})); }, {}, "s", {}},
      {"{2:5}", [&] { return stateOf("s", {{2, 5}}); }, {{2, 5}}, "s", {0, 0, 5}},
      {"divide by 1e-9",
       [&] { return CS::divide(x, 1e-9); },
       {{1, 1 / 1e-9}},
       "s",
       {0, 1 / 1e-9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CS cs = c.build();
    EXPECT_EQ(c.terms, cs.powerToCoef);
    EXPECT_EQ(c.source, cs.getSource());
    EXPECT_EQ(c.coeffs, cs.getCoeffs());
  }
  // The operands are untouched.
  EXPECT_TRUE(x.isDefault());
  EXPECT_EQ(3, three.readConstant());
}

TEST(CoefficientsStateTest, ClassifiesStates)
{
  struct Row
  {
    std::map<int, double> terms;
    bool empty, monomial, constant, isDefault;
  };
  const std::vector<Row> rows = {
      {{}, true, false, false, false},
      {{{1, 1.0}}, false, true, false, true},
      {{{1, 1.0}, {0, 0.0}}, false, false, false, false},
      {{{1, 0.5}}, false, true, false, false},
      {{{0, 0.0}}, false, true, true, false},
      {{{1, 0.0}}, false, true, false, false},
      {{{2, 1.0}}, false, true, false, false},
  };
  for (const auto& r : rows) {
    CS cs = stateOf("s", r.terms);
    SCOPED_TRACE(::testing::PrintToString(r.terms));
    EXPECT_EQ(r.empty, cs.isEmpty());
    EXPECT_EQ(r.monomial, cs.isMonomial());
    EXPECT_EQ(r.constant, cs.isConstant());
    EXPECT_EQ(r.isDefault, cs.isDefault());
  }
  EXPECT_TRUE(CS::getDefault("s").isDefault());
  EXPECT_EQ((std::map<int, double>{{4, 1.0}}), CS::getPow("s", 4).powerToCoef);
}

TEST(CoefficientsStateTest, DifferentBranchesCannotCombine)
{
  const CS a = CS::getDefault("a");
  const CS b = CS::getPow("b", 2);
  const std::string text = "Cannot perform binary operation between outputs a and b";
  EXPECT_EQ(text, messageOf<std::runtime_error>([&] { CS::add(a, b); }));
  EXPECT_EQ(text, messageOf<std::runtime_error>([&] { CS::sub(a, b); }));
  EXPECT_EQ(text, messageOf<std::runtime_error>([&] { CS::multiply(a, b); }));
  // The source is decided before the product, so an empty operand of another
  // branch still fails.
  EXPECT_EQ(text, messageOf<std::runtime_error>(
                      [&] { CS::multiply(a, stateOf("b", {})); }));

  struct Row
  {
    CS a, b;
    bool different;
  };
  const std::vector<Row> rows = {
      {a, b, true},
      {a, CS::getDefault("a"), false},
      {a, CS::getConstant("b", 1), false},
      {CS::getConstant("a", 1), b, false},
      {CS::getConstant("a", 0), CS::getConstant("b", 1), false},
      {a, stateOf("b", {}), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.a.getSource() + " " + r.b.getSource());
    EXPECT_EQ(r.different, CS::areDifferentBranches(r.a, r.b));
    bool failed = !errorOf([&] { CS::getBinaryOpSource(r.a, r.b); }).empty();
    EXPECT_EQ(r.different, failed);
  }
}

TEST(CoefficientsStateTest, RefusesInvalidOperations)
{
  const CS x = CS::getDefault("s");
  const CS twoTerms = stateOf("s", {{0, 1}, {1, 1}});
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { CS::divide(x, 1e-11); }),
                       "Assertion failed: !MathUtils::isEqual(val, 0)"));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { CS::pow(twoTerms, 2); }),
                       "Assertion failed: cs.isMonomial()"));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { CS::pow(stateOf("s", {}), 2); }),
                       "Assertion failed: cs.isMonomial()"));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { x.readConstant(); }),
                       "Assertion failed: isConstant()"));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { CS::inverse(x); }),
                       "Assertion failed: isConstant()"));
  EXPECT_EQ("Cannot apply inverse on a scalar with zero value",
            messageOf<std::runtime_error>(
                [&] { CS::inverse(CS::getConstant("c", 1e-11)); }));
  // A power from a model file that would overflow is refused, not wrapped.
  EXPECT_EQ("CoefficientsState of s: power 65536 times 65536 exceeds the int range",
            messageOf<std::runtime_error>(
                [&] { CS::pow(CS::getPow("s", 65536), 65536); }));
  EXPECT_EQ("CoefficientsState of s has the negative power -1, which a "
            "coefficient vector cannot hold",
            messageOf<std::runtime_error>(
                [&] { CS::pow(x, -1).getCoeffs(); }));
  EXPECT_TRUE(x.isDefault());
  EXPECT_EQ(twoTerms.powerToCoef.size(), 2u);
}

} // namespace
