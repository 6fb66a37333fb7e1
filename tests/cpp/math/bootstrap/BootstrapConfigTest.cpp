/*
 * Checks how a bootstrap configuration is written out and read back in three forms: a 29-byte
 * binary record, a signature string and JSON. The saved helper makes the record, which the tests
 * compare byte by byte or load into a fresh object. The forms cover different fields: the
 * signature reflects scaleViaMatrices while the record does not, and JSON carries just two chain
 * indexes. A failed load must leave the target object as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/SavedBytes.h"

using namespace kestrova;

namespace {

std::string saved(const BootstrapConfig& c)
{
  std::ostringstream out;
  EXPECT_EQ(29, c.save(out));
  return out.str();
}

} // namespace

TEST(BootstrapConfigTest, defaultRecordAndSignature)
{
  BootstrapConfig c;
  // Integers take four bytes, lowest byte first: 0e 0 0 0 is the default chebyshevIndex 14, and
  // the eight ff bytes are the two chain indexes, both -1. Seven one-byte flags follow the
  // verbosity, and range closes the record.
  EXPECT_EQ(bytesOf({0x0e, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                     0xff, 0xff, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}),
            saved(c));
  EXPECT_EQ("1400-1-1VERBOSITY_NONE111101000\n", c.getSignature());
  // The value 7 has no verbosity name to print, so building the signature must throw.
  c.verbose = static_cast<Verbosity>(7);
  EXPECT_THROW(c.getSignature(), std::runtime_error);
}

TEST(BootstrapConfigTest, recordOrderDiffersFromDeclarationOrder)
{
  BootstrapConfig c;
  c.storeEncMatrices = false;
  c.range = EXTENDED_RANGE;
  c.verbose = VERBOSITY_DETAILED;
  c.modViaMockMod = true;
  const std::string s = saved(c);
  EXPECT_EQ(1, s[18]); // loadEncMatrices
  EXPECT_EQ(0, s[19]); // storeEncMatrices
  EXPECT_EQ(3, s[14]); // verbose
  EXPECT_EQ(1, s[24]); // modViaMockMod
  EXPECT_EQ(2, s[25]); // range, last
}

TEST(BootstrapConfigTest, roundTripKeepsScaleViaMatrices)
{
  BootstrapConfig c;
  c.chebyshevIndex = 30;
  c.supportComplexData = true;
  c.targetChainIndex = 9;
  c.minChainIndexForBootstrapping = 2;
  c.slot2coefViaFFT = false;
  c.scaleBeforeMod = true;
  c.modViaMockSin = true;
  c.range = UNIT_RANGE;
  std::istringstream in(saved(c));
  BootstrapConfig r;
  EXPECT_EQ(29, r.load(in));
  EXPECT_EQ(c, r);
  EXPECT_FALSE(c != r);

  // scaleViaMatrices is not saved: the loaded copy keeps its own value.
  c.scaleViaMatrices = false;
  std::istringstream in2(saved(c));
  BootstrapConfig r2;
  r2.load(in2);
  EXPECT_TRUE(r2.scaleViaMatrices);
  EXPECT_NE(c, r2);
  EXPECT_NE(c.getSignature(), r2.getSignature());
}

TEST(BootstrapConfigTest, truncatedRecordLeavesTargetUnchanged)
{
  BootstrapConfig c;
  c.targetChainIndex = 5;
  const std::string s = saved(c);
  BootstrapConfig r;
  r.chebyshevIndex = 20;
  // Twenty bytes end inside the flags at offsets 18 to 24, after both chain indexes. Since
  // targetChainIndex is still -1 afterwards, load has to read the whole record before it assigns
  // any field.
  std::istringstream in(s.substr(0, 20));
  EXPECT_ANY_THROW(r.load(in));
  EXPECT_EQ(20, r.chebyshevIndex);
  EXPECT_EQ(-1, r.targetChainIndex);
}

TEST(BootstrapConfigTest, jsonHoldsOnlyTheChainIndexes)
{
  BootstrapConfig c;
  c.targetChainIndex = 4;
  c.minChainIndexForBootstrapping = 1;
  c.chebyshevIndex = 40;
  JsonWrapper jw;
  jw.init();
  c.toJson(jw, "bc.");
  EXPECT_EQ(4, jw.getInt("bc.target_chain_index"));
  EXPECT_EQ(1, jw.getInt("bc.min_chain_index_for_bootstrapping"));
  EXPECT_EQ(2u, jw.getRoot().getChild("bc").getAllKeys().size());

  BootstrapConfig r;
  r.fromJson(jw, "bc.");
  EXPECT_EQ(4, r.targetChainIndex);
  EXPECT_EQ(1, r.minChainIndexForBootstrapping);
  EXPECT_EQ(14, r.chebyshevIndex);

  // The failed initialisation checks name their source place and function.
  JsonWrapper empty;
  const auto assertionText = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const assert_error& e) {
      return e.what();
    }
    // Searching an empty string gives npos, so a call that raises no assertion fails the checks
    // below.
    return "";
  };
  // The expected text holds a source position, so moving either check within BootstrapConfig.cpp
  // means updating these strings.
  EXPECT_NE(std::string::npos,
            assertionText([&] { c.toJson(empty, ""); })
                .find("math/bootstrap/BootstrapConfig.cpp:22: toJson: Assertion failed: "
                      "jw.isInitialized()"));
  EXPECT_NE(std::string::npos,
            assertionText([&] { r.fromJson(empty, ""); })
                .find("math/bootstrap/BootstrapConfig.cpp:31: fromJson: Assertion failed: "
                      "jw.isInitialized()"));
  // A missing key fails and leaves the record unchanged.
  jw.init();
  // The key that is present holds 8, yet the record must keep 4: both keys have to be read before
  // either field is assigned.
  jw.setInt("bc.target_chain_index", 8);
  EXPECT_ANY_THROW(r.fromJson(jw, "bc."));
  EXPECT_EQ(4, r.targetChainIndex);
}
