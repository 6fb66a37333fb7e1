/*
 * Tests HeTraits as a set of named values that can be reached both through per-trait getters and
 * setters and by key. One shared table pairs each boolean key with its getter, and the defaults
 * test walks it to compare both ways of reading. The remaining tests cover the help text, values
 * whose kind doesn't match the getter, and copying, moving and saving. Each test builds its own
 * objects, so only the constant table is shared and the tests can run in any order.
 */
#include "hebase/HeTraits.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Every boolean trait with its getter, so that each per-key getter is checked
// against the value stored under its own name.
struct BoolTrait
{
  const char* key;
  std::function<bool(const HeTraits&)> get;
};

// The key text and the getter call both come from the one argument, so an entry cannot pair a key
// with another trait's getter.
#define TRAIT(name)                                                            \
  BoolTrait { #name, [](const HeTraits& t) { return t.name(); } }

const std::vector<BoolTrait>& boolTraits()
{
  // Built on the first call and kept, so the returned reference stays valid. A new boolean trait
  // needs an entry here, and the counts 31, 32 and 33 in the tests below then rise by one.
  static const std::vector<BoolTrait> traits{
      TRAIT(supportsCKKSBootstrapping),
      TRAIT(supportsBootstrapping),
      TRAIT(supportsExplicitRescale),
      TRAIT(supportsSetScale),
      TRAIT(automaticallyMatchChainIndicesReduce),
      TRAIT(automaticallyMatchChainIndicesIncreasePTile),
      TRAIT(arithmeticRequiresDefaultScale),
      TRAIT(defersRescale),
      TRAIT(supportsExplicitChainIndices),
      TRAIT(supportsComplexNumbers),
      TRAIT(supportsBitwiseOperations),
      TRAIT(supportsValuesLimitation),
      TRAIT(supportsBsValuesLimitation),
      TRAIT(bsRequiresExtraRotationKeys),
      TRAIT(isModularArithmetic),
      TRAIT(supportsScaledEncoding),
      TRAIT(supportsScaleReporting),
      TRAIT(isDebugEmpty),
      TRAIT(isDebug),
      TRAIT(supportsDecryptAddedNoise),
      TRAIT(isMockup),
      TRAIT(isCircuit),
      TRAIT(supportsInitFromConfigRequirement),
      TRAIT(supportsSecKeySeed),
      TRAIT(supportsGpu),
      TRAIT(hasGpuMeasures),
      TRAIT(supportsBootstrapRealOptimization),
      TRAIT(supportsHandleTransparentCiphertexts),
      TRAIT(supportsHierarchicalRotationKeys),
      TRAIT(supportsModulusChainReporting),
      TRAIT(supportsGetSize),
  };
  return traits;
}

#undef TRAIT

TEST(HeTraitsTest, FreshTraitsHoldTheDefaults)
{
  HeTraits t;
  ASSERT_EQ(boolTraits().size(), 31u);
  for (const BoolTrait& trait : boolTraits()) {
    SCOPED_TRACE(trait.key);
    // Just one trait starts as true. The std::string makes this compare the characters; two const
    // char* would compare addresses.
    bool expected =
        std::string(trait.key) == "supportsInitFromConfigRequirement";
    EXPECT_EQ(trait.get(t), expected);
    EXPECT_EQ(t.getBool(trait.key), expected);
  }
  EXPECT_EQ(t.arithmeticModulus(), 0u);

  // 32 stored members; the chain-index adjustment key is in the scheme only.
  EXPECT_EQ(t.getStoredKeys().size(), 32u);
  EXPECT_EQ(t.getScheme().size(), 33u);
  // A key can be in the scheme without a value: its getter then throws an error naming the key,
  // until setBool supplies one.
  EXPECT_FALSE(t.hasValue("internalHebaseChainIndicesAdjustmentsRequired"));
  EXPECT_TRUE(HasSubstr(
      errorOf([&] { t.internalHebaseChainIndicesAdjustmentsRequired(); }),
      "internalHebaseChainIndicesAdjustmentsRequired"));
  t.setBool("internalHebaseChainIndicesAdjustmentsRequired", true);
  EXPECT_TRUE(t.internalHebaseChainIndicesAdjustmentsRequired());

  std::ostringstream printed;
  // Prints a new object because t has just been given the extra key, which the expected 32 members
  // leave out.
  HeTraits().debugPrint("", VERBOSITY_REGULAR, printed);
  const std::string text = printed.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33); // 32 members + {
  EXPECT_TRUE(HasSubstr(text, "    \"arithmeticModulus\": 0,\n"));
}

TEST(HeTraitsTest, HelpListsTheKeysInNameOrder)
{
  HeTraits t;
  std::ostringstream help;
  t.help("", help);
  std::istringstream lines(help.str());
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("Parameter \"", 0), 0u) << line;
    // The prefix up to and including the opening quote is 11 characters. For arithmeticModulus the
    // closing quote is at index 28, so 28 - 11 = 17 characters are taken.
    names.push_back(line.substr(11, line.find('"', 11) - 11));
  }
  // Help follows the scheme, so the key without a value is listed too: 33 names, not 32.
  ASSERT_EQ(names.size(), 33u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "arithmeticModulus");

  std::ostringstream one;
  t.help("arithmeticModulus", one);
  EXPECT_EQ(one.str(), "Parameter \"arithmeticModulus\" (unsigned long): In "
                       "case the arithmetic of the underlying He scheme is "
                       "modular, this will contain the arithmetic modulus.\n");
}

TEST(HeTraitsTest, SettersAndWrongKinds)
{
  HeTraits t;
  t.isDebugEmpty(true);
  t.supportsComplexNumbers(true);
  t.arithmeticModulus(65537);
  EXPECT_TRUE(t.isDebugEmpty());
  EXPECT_TRUE(t.supportsComplexNumbers());
  EXPECT_EQ(t.arithmeticModulus(), 65537u);

  // parse accepts a number for a boolean trait; the mismatch surfaces only when the getter reads
  // it.
  t.parse("isMockup", "1");
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.isMockup(); }),
                        "type must be boolean, but is number"));
  t.parse("isMockup", "true");
  EXPECT_TRUE(t.isMockup());

  t.parse("arithmeticModulus", "65537");
  EXPECT_EQ(t.arithmeticModulus(), 65537u);
  // A fraction is cut off, not rounded: 2.9 reads as 2.
  t.parse("arithmeticModulus", "2.9");
  EXPECT_EQ(t.arithmeticModulus(), 2u);
  t.parse("arithmeticModulus", "true");
  EXPECT_TRUE(HasSubstr(errorOf([&] { t.arithmeticModulus(); }),
                        "type must be number, but is boolean"));

  // An untouched object serves as the reference: a refused key must leave no trace in u.
  HeTraits before;
  HeTraits u;
  EXPECT_THROW(u.setBool("notATrait", true), std::invalid_argument);
  EXPECT_EQ(u, before);
}

TEST(HeTraitsTest, CopiesAreIndependentAndRoundTrip)
{
  HeTraits source;
  source.supportsGpu(true);
  HeTraits copy = source;
  copy.supportsGpu(false);
  copy.setBool("isCircuit", true);
  EXPECT_TRUE(source.supportsGpu());
  EXPECT_FALSE(source.isCircuit());
  // Each object has its own scheme, so a copy never points into its source.
  EXPECT_NE(&copy.getScheme(), &source.getScheme());

  // Imitation: a copy assigned over other traits, then a few keys changed.
  HeTraits imitation;
  imitation = source;
  imitation.setBool("isDebugEmpty", true);
  EXPECT_TRUE(imitation.supportsGpu());
  EXPECT_TRUE(imitation.isDebugEmpty());

  HeTraits moved = std::move(copy);
  EXPECT_TRUE(moved.isCircuit());

  std::stringstream ss;
  imitation.save(ss);
  HeTraits back;
  back.load(ss);
  EXPECT_EQ(back, imitation);
  // Guards the check above: if load did nothing, back would still equal a fresh object.
  EXPECT_NE(back, HeTraits());
}

} // namespace
} // namespace kestrova
