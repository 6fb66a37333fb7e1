/*
 * Feeds MemoryUtils fixed meminfo-style text to pin how a kB field becomes whole MB, then checks
 * the live figures loosely, since they vary by machine.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "hebase/utils/MemoryUtils.h"

using namespace kestrova;

TEST(MemoryUtilsTest, ExtractField)
{
  const std::string meminfo =
      "MemTotal:       16384000 kB\n"
      "MemFree:         1024000 kB\n"
      "MemAvailable:   10485760 kB\n";
  std::istringstream a(meminfo);
  // The kB figure is divided by 1024: 10485760 / 1024 = 10240.
  EXPECT_EQ(MemoryUtils::extractMemInfoField(a, "MemAvailable:"), 10240);
  std::istringstream b(meminfo);
  EXPECT_EQ(MemoryUtils::extractMemInfoField(b, "MemFree:"), 1000);
  std::istringstream c(meminfo);
  EXPECT_EQ(MemoryUtils::extractMemInfoField(c, "VmRSS:"), -1); // missing field
  std::istringstream d("VmRSS: lots kB\n");
  EXPECT_EQ(MemoryUtils::extractMemInfoField(d, "VmRSS:"), -1); // not a number
  std::istringstream e("VmRSS: 2047 kB\n");
  EXPECT_EQ(MemoryUtils::extractMemInfoField(e, "VmRSS:"), 1); // truncating
  std::istringstream f("");
  EXPECT_EQ(MemoryUtils::extractMemInfoField(f, "VmRSS:"), -1);
}

TEST(MemoryUtilsTest, LiveFiguresAndStatusLine)
{
  EXPECT_GE(MemoryUtils::getUsedRam(), 0);
  // The lower bound is -1, not 0, so a machine where the figure cannot be had still passes.
  EXPECT_GE(MemoryUtils::getAvailableMemory(), -1);

  std::ostringstream out;
  MemoryUtils::printMemoryStatus("after load", out);
  const std::string line = out.str();
  // rfind with position 0 matches at the start of the line only, so this is a prefix test.
  EXPECT_EQ(line.rfind("MEMORY after load: Used (RSS)=", 0), 0u) << line;
  EXPECT_NE(line.find(" MB, Free="), std::string::npos) << line;
  EXPECT_NE(line.find(" MB, Total used (virtual)="), std::string::npos) << line;
  EXPECT_EQ(line.substr(line.size() - 5), " MB.\n");

  std::ostringstream untitled;
  MemoryUtils::printMemoryStatus("", untitled);
  EXPECT_EQ(untitled.str().rfind("MEMORY: Used (RSS)=", 0), 0u);
}
