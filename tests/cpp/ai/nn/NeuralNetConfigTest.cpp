// The options record of a neural network and the context that links it to
// its circuit and network.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "hebase/utils/Assertions.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

/// The bytes save writes.
std::vector<int> bytesOf(const NeuralNetConfig& c)
{
  std::ostringstream out;
  const std::streamoff written = c.save(out);
  EXPECT_EQ(static_cast<std::streamoff>(out.str().size()), written);
  std::vector<int> res;
  for (unsigned char b : out.str())
    res.push_back(b);
  return res;
}

/// A config loaded from bytes into target (returning the bytes read).
std::streamoff loadInto(NeuralNetConfig& target, const std::vector<int>& bytes)
{
  std::string s;
  for (int b : bytes)
    s.push_back(static_cast<char>(b));
  std::istringstream in(s);
  return target.load(in);
}

} // namespace

TEST(NeuralNetConfigTest, DefaultRecord)
{
  const NeuralNetConfig c;
  EXPECT_TRUE(c.channelsLast);
  EXPECT_TRUE(c.clearForPhysicalPadding);
  EXPECT_FALSE(c.normalizePolyActivation.has_value());
  EXPECT_FALSE(c.polyActivationEvalType.has_value());
  EXPECT_FALSE(c.extraLowMemory);
  // Two flags, one presence byte for each of the two optionals, then three more flags. An absent
  // optional takes no further bytes, which makes 7 the shortest record.
  EXPECT_EQ((std::vector<int>{1, 1, 0, 0, 0, 0, 0}), bytesOf(c));
  NeuralNetConfig loaded;
  // Both fields start away from their defaults, so the equality below holds only if load really
  // overwrites them.
  loaded.channelsLast = false;
  loaded.fitMode = true;
  EXPECT_EQ(7, loadInto(loaded, bytesOf(c)));
  EXPECT_TRUE(loaded == c);
}

TEST(NeuralNetConfigTest, OptionalsAndFlags)
{
  NeuralNetConfig c;
  c.polyActivationEvalType = NUMERICAL_STABILITY;
  // The present evaluation type adds its value as four bytes, lowest first: 7 + 4 = 11 bytes, with
  // 3 for NUMERICAL_STABILITY.
  EXPECT_EQ((std::vector<int>{1, 1, 0, 1, 3, 0, 0, 0, 0, 0, 0}), bytesOf(c));
  c.setNormalizePolyActivation(false);
  c.channelsLast = false;
  c.allowConvInternalStride = true;
  c.extraLowMemory = true;
  c.fitMode = true;
  // Two flags, 1 0 for a present false, 1 3 0 0 0 for the evaluation type and three flags: 2 + 2 +
  // 5 + 3 = 12 bytes. A present false thus differs from an absent value, which is a single 0.
  EXPECT_EQ((std::vector<int>{0, 1, 1, 0, 1, 3, 0, 0, 0, 1, 1, 1}), bytesOf(c));
  NeuralNetConfig loaded;
  EXPECT_EQ(12, loadInto(loaded, bytesOf(c)));
  EXPECT_TRUE(loaded == c);
}

TEST(NeuralNetConfigTest, AbsentOptionalsKeepTheirValues)
{
  NeuralNetConfig c;
  c.setNormalizePolyActivation(true);
  c.polyActivationEvalType = EFFICIENT_POWERS;
  // Both presence bytes are 0, and load then leaves the target's optionals alone instead of
  // clearing them. To get exactly the saved record, load into a config whose optionals are unset.
  loadInto(c, {0, 0, 0, 0, 1, 1, 1});
  EXPECT_EQ(std::optional<bool>(true), c.normalizePolyActivation);
  EXPECT_EQ(std::optional<EvalType>(EFFICIENT_POWERS), c.polyActivationEvalType);
  EXPECT_FALSE(c.channelsLast);
  EXPECT_TRUE(c.fitMode);
}

TEST(NeuralNetConfigTest, RefusedRecordsChangeNothing)
{
  NeuralNetConfig c;
  c.fitMode = true;
  // Both refused records start with 0 for channelsLast, which is true here, so a load that
  // assigned fields while still reading would break the comparisons.
  const NeuralNetConfig before = c;
  // Truncated after the optionals.
  EXPECT_ANY_THROW(loadInto(c, {0, 0, 0, 0, 1}));
  EXPECT_TRUE(c == before);
  // An evaluation type that does not exist.
  expectMessage([&] { loadInto(c, {0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0}); },
                "NeuralNetConfig: polyActivationEvalType 9 is not an evaluation type (0 to 3)");
  EXPECT_TRUE(c == before);
}

TEST(NeuralNetConfigTest, ContextLinks)
{
  NeuralNetContext ctx;
  try {
    ctx.getNeuralNet();
    ADD_FAILURE() << "no assertion";
  } catch (const assert_error& e) {
    EXPECT_TRUE(HasSubstr(e.what(), "Assertion failed: neuralNet != NULL"));
  }
  try {
    ctx.getTensorCircuit();
    ADD_FAILURE() << "no assertion";
  } catch (const assert_error& e) {
    EXPECT_TRUE(HasSubstr(e.what(), "Assertion failed: tensorCircuit != NULL"));
  }
  TensorCircuit tc{TensorCircuitConfig()};
  ctx.setTensorCircuit(&tc);
  EXPECT_EQ(&tc, &ctx.getTensorCircuit());

  // Only the config is saved.
  ctx.config.extraLowMemory = true;
  std::ostringstream out;
  EXPECT_EQ(7, ctx.save(out));
  NeuralNetContext other;
  std::istringstream in(out.str());
  EXPECT_EQ(7, other.load(in));
  EXPECT_TRUE(other.config == ctx.config);
  // load brings back no links, so a loaded context needs its circuit set again before
  // getTensorCircuit.
  EXPECT_THROW(other.getTensorCircuit(), assert_error);

  EXPECT_EQ(0, NeuralNetConfig::verbosity);
}

TEST(NeuralNetConfigTest, CircuitReachesTheConfig)
{
  TensorCircuit tc{TensorCircuitConfig()};
  NeuralNetConfig c;
  // fitMode is off by default, so reading true below shows that the circuit reaches these settings
  // and not a default config.
  c.fitMode = true;
  tc.setNeuralNetConfig(&c);
  EXPECT_TRUE(tc.getNeuralNetConfig().fitMode);
}
