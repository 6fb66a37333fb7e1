/*
 * Checks that a version is four 8-bit parts held in one 32-bit number, and that building it from
 * parts or from the packed number gives equal objects. Text, equality and ordering are each tested
 * against that layout. The tests share no state.
 */
#include "hebase/KestrovaVersion.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kestrova;

TEST(KestrovaVersionTest, packedFormAndCurrentVersion)
{
  const KestrovaVersion fromParts(1, 5, 5, 4);
  const KestrovaVersion fromPacked(0x01050504u);
  EXPECT_EQ(fromParts, fromPacked);
  EXPECT_EQ(fromParts.getVersionStr(), "1.5.5.4");
  EXPECT_EQ(fromPacked.getVersionStr(), "1.5.5.4");
  // The first part sits in the highest byte: 1*16777216 + 5*65536 + 5*256 + 4 = 17106180.
  EXPECT_EQ(fromParts.getPacked(), 17106180u);
  EXPECT_EQ(KestrovaVersion::CURRENT_PACKED, 0x01050504u);
  EXPECT_EQ(KestrovaVersion::getCurrentVersion(), fromParts);

  const KestrovaVersion two(0x02050504u);
  EXPECT_EQ(two.getVersionStr(), "2.5.5.4");
  EXPECT_NE(two, fromParts);
  EXPECT_EQ(KestrovaVersion(0xff00ff01u).getVersionStr(), "255.0.255.1");
}

TEST(KestrovaVersionTest, partsKeepLowEightBits)
{
  EXPECT_EQ(KestrovaVersion(256, 1, 2, 3).getVersionStr(), "0.1.2.3");
  // Modulo 256, 257 becomes 1, while -1 and 511 both become 255; out-of-range parts do not throw.
  EXPECT_EQ(KestrovaVersion(1, 257, -1, 511).getVersionStr(), "1.1.255.255");
}

TEST(KestrovaVersionTest, comparisonIsNumericAndLexicographic)
{
  const KestrovaVersion a(1, 10, 0, 0);
  const KestrovaVersion b(1, 9, 255, 255);
  EXPECT_TRUE(b < a);
  EXPECT_TRUE(a > b);
  EXPECT_TRUE(b <= a);
  EXPECT_TRUE(a >= b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a <= b);
  EXPECT_TRUE(a <= a);
  EXPECT_TRUE(a >= a);
  EXPECT_FALSE(a < a);
  EXPECT_FALSE(a > a);
  EXPECT_TRUE(KestrovaVersion(1, 5, 5, 3) < KestrovaVersion(1, 5, 5, 4));
  // 200 sets the top bit of the packed number, so a signed comparison would order this pair the
  // wrong way.
  EXPECT_TRUE(KestrovaVersion(200, 0, 0, 0) > KestrovaVersion(100, 255, 255, 255));
}

TEST(KestrovaVersionTest, printing)
{
  const KestrovaVersion v(1, 5, 5, 4);
  std::ostringstream out;
  v.debugPrint("v", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "v:\nkestrova 1.5.5.4");
  out.str("");
  v.debugPrint("v", VERBOSITY_NONE, out);
  EXPECT_EQ(out.str(), "");
  out.str("");
  out << v;
  EXPECT_EQ(out.str(), "kestrova 1.5.5.4");
  EXPECT_EQ(v.toString(), "kestrova 1.5.5.4");
}
