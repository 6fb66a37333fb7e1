// The AES-input settings of the HE run requirements: getters that need AES
// inputs on, and the checks of validate.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/HeRunRequirements.h"
#include "hebase/mockup/MockupContext.h"
#include "math/aes/NumberConfig.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// These tests never call init on this context; it only sits in the list of context options and
// reports a range of 16 to 65536 slots. Everything beyond the two overrides comes from
// MockupContext.
class SlotRangeOption : public MockupContext
{
public:
  int getMinSupportedNumSlots() const override { return 16; }
  int getMaxSupportedNumSlots() const override { return 1 << 16; }
};

// Each call builds a new requirements object with its own option, so the settings of one case in
// the validate test cannot reach the next.
HeRunRequirements withOption()
{
  HeRunRequirements r;
  r.setHeContextOptions({std::make_shared<SlotRangeOption>()});
  return r;
}

TEST(AesRunRequirementsTest, GettersNeedAesInputsAndAConfiguration)
{
  HeRunRequirements r;
  EXPECT_FALSE(r.getUseAesInputs());
  EXPECT_EQ("Using AES inputs is not enabled",
            messageOf<std::runtime_error>([&] { r.getAesKeySize(); }));
  EXPECT_EQ("Using AES inputs is not enabled",
            messageOf<std::runtime_error>([&] { r.getCompressAesKey(); }));
  EXPECT_EQ("Using AES inputs is not enabled",
            messageOf<std::runtime_error>([&] { r.getAesNumberConfig(); }));
  // Switching the flag on is enough for the key size and the compression flag, which have the
  // defaults 256 and true. The number configuration has no default, so its getter still throws,
  // now with another message.
  r.setUseAesInputs(true);
  EXPECT_EQ(256u, r.getAesKeySize());
  EXPECT_TRUE(r.getCompressAesKey());
  EXPECT_EQ("AES number configuration is not set. Please set AES number config.",
            messageOf<std::runtime_error>([&] { r.getAesNumberConfig(); }));
  // The key size and the compression flag get values other than their defaults, so a setter that
  // did nothing would fail below.
  r.setAesNumberConfig(NumberConfig::fixedPoint(SIZE_16_BIT, SIGNED, 8));
  r.setAesKeySize(128);
  r.setCompressAesKey(false);
  EXPECT_TRUE(r.getAesNumberConfig().isFixedPoint());
  EXPECT_EQ(8u, r.getAesNumberConfig().getFixedPointFracBits());
  EXPECT_EQ(128u, r.getAesKeySize());
  EXPECT_FALSE(r.getCompressAesKey());
  std::ostringstream out;
  r.debugPrint(out);
  EXPECT_NE(std::string::npos, out.str().find("Use AES inputs: true\n"));
}

TEST(AesRunRequirementsTest, ValidateRefusesWhatAesInputsCannotDo)
{
  const std::string encryptTime =
      "When using AES inputs, cannot set limitations related to inputs "
      "encryption time at client-side";
  // An empty expected text means that validate accepts the case; otherwise the whole message must
  // match.
  struct Case
  {
    std::string name;
    bool fitMode;
    OPTIMIZATION_TARGET target;
    bool encryptLimit;
    std::string expected;
  };
  // The cases with an encryption limit keep the supported server target, so the target check
  // cannot answer in place of the limit check. The last row has neither problem and must pass.
  const std::vector<Case> cases = {
      {"client target", false, CLIENT_SIDE_CPU_PER_SAMPLE, false,
       "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only "
       "optimization target supported"},
      {"latency target", false, END_TO_END_LATENCY_PER_SAMPLE, false,
       "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only "
       "optimization target supported"},
      {"encrypt-input limit", false, SERVER_SIDE_CPU_PER_SAMPLE, true,
       encryptTime},
      {"encrypt-input limit in fit mode", true, SERVER_SIDE_CPU_PER_SAMPLE,
       true, encryptTime},
      {"server target", false, SERVER_SIDE_CPU_PER_SAMPLE, false, ""},
  };
  for (const auto& c : cases) {
    HeRunRequirements r = withOption();
    r.setUseAesInputs(true);
    r.setOptimizationTarget(c.target);
    if (c.encryptLimit)
      r.setMaxEncryptInputCpuTime(1000);
    EXPECT_EQ(c.expected, errorOf([&] { r.validate(c.fitMode, {}); }))
        << c.name;
  }
  // Without AES inputs the encrypt-input limit is fine.
  HeRunRequirements r = withOption();
  r.setMaxEncryptInputCpuTime(1000);
  EXPECT_EQ("", errorOf([&] { r.validate(false, {}); }));
}

} // namespace
} // namespace kestrova
