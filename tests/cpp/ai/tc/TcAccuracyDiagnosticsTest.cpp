// Accuracy of encrypted results against expected plain results, and the
// diagnostics printers of nodes at each verbosity.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "ai/TensorCircuitUtils.h"
#include "ai/tc/AccuracyMetrics.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/Verbosity.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/CerrCapture.h"

namespace kestrova {
namespace {

// Checks how decrypted results are measured against expected plain values, and what the diagnostic
// printers write to standard output. The comparison tests encrypt small tensors on a mockup
// context, pass them to TensorCircuitUtils and read the outcome from an AccuracyMetrics object, an
// exception or captured text. The printer tests look at captured text directly, and the last one
// runs an output node at several verbosities. The error limits are internal flags that outlive a
// single test, so a scoped object sets them and puts the old values back.
DoubleTensor tensorOf(const std::vector<int>& shape, const std::vector<double>& vals)
{
  DoubleTensor t(shape);
  t.init(vals, false);
  return t;
}

// Sets two double internal flags for a scope.
class ScopedDoubleFlags
{
public:
  // The current limits are read in the initializer list, before the body overwrites them; reading
  // them later would save the new values.
  ScopedDoubleFlags(double rel, double abs)
      : savedRel(kestrovaInternalFlags().intermediateNodesRelErrEps()),
        savedAbs(kestrovaInternalFlags().intermediateNodesAbsErrEps())
  {
    kestrovaInternalFlags().setDouble("intermediateNodesRelErrEps", rel);
    kestrovaInternalFlags().setDouble("intermediateNodesAbsErrEps", abs);
  }
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT or an
  // exception.
  ~ScopedDoubleFlags()
  {
    kestrovaInternalFlags().setDouble("intermediateNodesRelErrEps", savedRel);
    kestrovaInternalFlags().setDouble("intermediateNodesAbsErrEps", savedAbs);
  }
  // A copy would restore the saved limits a second time when it is destroyed, so copying is ruled
  // out.
  ScopedDoubleFlags(const ScopedDoubleFlags&) = delete;
  ScopedDoubleFlags& operator=(const ScopedDoubleFlags&) = delete;

private:
  double savedRel;
  double savedAbs;
};

class TcAccuracyTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 4);
  TensorDimensionMapping trivial = TensorDimensionMapping::createTrivial(2);

  // The tile shape has two dimensions, so v needs two as well; the [1, 2] tensors used below fit
  // in a single 4 by 4 tile.
  CTileTensor encrypt(const DoubleTensor& v)
  {
    CTileTensor res(*he);
    TTEncoder(*he).encodeEncrypt(res, TTShape({4, 4}), v);
    return res;
  }
};

TEST(TcAccuracyMetricsTest, AggregateKeepsMaximaSumsAndHistory)
{
  AccuracyMetrics m;
  m.aggregate(AccuracyMetrics(0.5, 0.1, 0.02));
  EXPECT_EQ(m.maxAbsDiff, 0.5);
  EXPECT_EQ(m.maxRelErr, 0.1);
  EXPECT_EQ(m.normalizedMse, 0.02);
  EXPECT_EQ(m.maxAbsDiffs, (std::vector<double>{0.5}));
  EXPECT_EQ(m.maxRelErrs, (std::vector<double>{0.1}));
  EXPECT_EQ(m.normalizedMses, (std::vector<double>{0.02}));

  // The second sample is worse only in relative error: the absolute maximum stays at 0.5 against
  // 0.2, while the relative one rises from 0.1 to 0.3.
  AccuracyMetrics other(0.2, 0.3, 0.01);
  other.argmaxRanks = {2, 0};
  other.maxAbsDiffs = {9};  // histories of the other are not copied
  m.aggregate(other);
  EXPECT_EQ(m.maxAbsDiff, 0.5);
  EXPECT_EQ(m.maxRelErr, 0.3);
  // The mean squared errors are added up, 0.02 + 0.01, not maximised; the sum is subject to
  // rounding, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(m.normalizedMse, 0.03);
  EXPECT_EQ(m.maxAbsDiffs, (std::vector<double>{0.5, 0.2}));
  EXPECT_EQ(m.argmaxRanks, (std::vector<int32_t>{2, 0}));
}

TEST_F(TcAccuracyTest, LimitsFailOnlyWhenBothArePassed)
{
  ScopedDoubleFlags flags(0.5, 0.01);
  AccuracyMetrics m;
  // Relative error 0.67, absolute 0.001: within the absolute limit.
  TensorCircuitUtils::compareWithExpected(m, encrypt(tensorOf({1, 2}, {0.0015, 1})), trivial,
                                          1.0, tensorOf({1, 2}, {0.0005, 1}), false, "");
  ASSERT_EQ(m.maxAbsDiffs.size(), 1u);
  EXPECT_NEAR(m.maxAbsDiff, 0.001, 1e-9);
  // The difference 0.001 is divided by 0.0015, the larger of the two values; dividing by the
  // expected 0.0005 would give 2. The second element is equal on both sides and doesn't affect the
  // maxima.
  EXPECT_NEAR(m.maxRelErr, 2.0 / 3, 1e-6);

  // Relative 0.67, absolute 0.02: both passed.
  try {
    TensorCircuitUtils::compareWithExpected(m, encrypt(tensorOf({1, 2}, {0.03, 1})), trivial,
                                            1.0, tensorOf({1, 2}, {0.01, 1}), false, "");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The FHE output is too far from the expected output");
  }
  // A rejected comparison leaves the metrics as they were: the history still has one entry and the
  // maximum is not raised to 0.02.
  EXPECT_EQ(m.maxAbsDiffs.size(), 1u);
  EXPECT_NEAR(m.maxAbsDiff, 0.001, 1e-9);
}

TEST_F(TcAccuracyTest, BroadcastsAndReportsIdenticalResults)
{
  // The actual [10] (packed as [10, 1], the second dim unmapped) against an
  // expected [1, 10].
  std::vector<double> vals;
  for (int i = 0; i < 10; ++i)
    vals.push_back(i + 1);
  CTileTensor actual(*he);
  TTEncoder(*he).encodeEncrypt(actual, TTShape({16, 1}), tensorOf({10, 1}, vals));
  // Dimension 0 of the logical tensor is tile dimension 0, and the second tile dimension maps to
  // nothing, so extraction drops it and [10, 1] becomes [10].
  const TensorDimensionMapping packed(std::vector<std::optional<int>>{0, std::nullopt});
  ASSERT_EQ(TensorCircuitUtils::extractLogicalTensor(actual, packed, 1.0).getShape(),
            (std::vector<int>{10}));
  AccuracyMetrics m;
  CoutCapture cap;
  TensorCircuitUtils::compareWithExpected(m, actual, packed, 1.0,
                                          tensorOf({1, 10}, vals), true, "Layer 3");
  const std::string out = cap.str();
  // Position 0 means that the title and the sample line open the output, with nothing printed
  // before them.
  EXPECT_EQ(out.find("Layer 3:\nActual sample: "), 0u) << out;
  EXPECT_NE(out.find("Comparison with plain MSE="), std::string::npos) << out;
  // The per-index line appears only when some value differs, so equal tensors must not produce it.
  EXPECT_EQ(out.find("FHE value at index"), std::string::npos) << out;
  EXPECT_NEAR(m.normalizedMse, 0.0, 1e-12);
  EXPECT_NEAR(m.maxAbsDiff, 0.0, 1e-9);

  // A different value is reported at its index.
  vals[7] += 1;
  // Only the expected vector was changed, so the ciphertext still holds 8 at index 7 while the
  // plain side now has 9.
  CoutCapture cap2;
  TensorCircuitUtils::compareWithExpected(m, actual, packed, 1.0,
                                          tensorOf({1, 10}, vals), true, "");
  EXPECT_NE(cap2.str().find("FHE value at index 7 = 8, plain value at index 7 = 9"),
            std::string::npos)
      << cap2.str();
  // The metrics object is reused; the first comparison added practically zero, so a positive sum
  // comes from the changed value.
  EXPECT_GT(m.normalizedMse, 0.0);
}

TEST(TcArgmaxAccuracyTest, RanksTheSelectedLogit)
{
  // In descending order the logits are 0.7, 0.5, 0.1, -1, so ranks 0 to 3 belong to indices 1, 2,
  // 0 and 3.
  const DoubleTensor logits = tensorOf({4}, {0.1, 0.7, 0.5, -1});
  AccuracyMetrics m;
  CoutCapture cap;
  // The indicator selects index 2, whose logit 0.5 is second in the sorted order, which gives rank
  // 1.
  TensorCircuitUtils::compareArgmaxWithExpected(m, tensorOf({4}, {0, 0, 1, 0}), logits, true,
                                                "argmax");
  // An all-zero indicator falls back to index 0, whose logit 0.1 has rank 2. The extra leading
  // dimension of size 1 is accepted.
  TensorCircuitUtils::compareArgmaxWithExpected(m, tensorOf({1, 4}, {0, 0, 0, 0}), logits,
                                                false, "");
  EXPECT_EQ(m.argmaxRanks, (std::vector<int32_t>{1, 2}));
  EXPECT_NE(cap.str().find("has (0-based) index 1 in the sorted array"), std::string::npos)
      << cap.str();
  EXPECT_NE(cap.str().find("a value of 0.5000000000 in the expected input logits, while "
                           "the expected maximal logit has a value of 0.7000000000."),
            std::string::npos)
      << cap.str();

  // A [2, 2] indicator also has four elements, yet it is refused: a matching element count is not
  // enough.
  EXPECT_THROW(TensorCircuitUtils::compareArgmaxWithExpected(
                   m, tensorOf({2, 2}, {0, 0, 1, 0}), logits, false, ""),
               assert_error);
}

TEST(TcDiagnosticsPrintTest, TensorsAndMetadata)
{
  {
    CoutCapture cap;
    TensorCircuitUtils::printTensor(tensorOf({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}));
    std::ostringstream whole;
    // The expected text is built with the tensor's own stream operator, so the check doesn't
    // depend on the details of that format.
    whole << tensorOf({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8}) << "\n";
    EXPECT_EQ(cap.str(), whole.str());
  }
  {
    CoutCapture cap;
    const std::vector<double> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // This nine-element vector is printed through PrintUtils in place of the tensor's stream
    // operator.
    TensorCircuitUtils::printTensor(tensorOf({9}, nine));
    EXPECT_EQ(cap.str(), PrintUtils::toString(nine, false, false) + "\n");
  }
  TTShape shape({4, 4});
  // The original sizes differ from the 4 by 4 tile so that the printed logical shape can be told
  // apart from the tile shape.
  shape.setOriginalSizes({2, 3});
  {
    CoutCapture cap;
    // A null mapping and a scale of 0 are both accepted and printed as unknown.
    TensorCircuitUtils::printTensorMetadata("t", nullptr, shape, 0);
    EXPECT_EQ(cap.str(), "t: TT-Mapping=unknown scale=unknown\n");
  }
  {
    const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(2);
    CoutCapture cap;
    TensorCircuitUtils::printTensorMetadata("t", &m, shape, 2);
    EXPECT_NE(cap.str().find(" logical-shape=[2,3]"), std::string::npos) << cap.str();
    EXPECT_NE(cap.str().find(" scale=2.00000\n"), std::string::npos) << cap.str();
  }
}

// An input node feeding an output node, the input's output seeded.
struct PrintedCircuit
{
  // Members are initialised in declaration order, so the circuit has to stand before the nodes
  // that are added to it.
  TensorCircuit tc{TensorCircuitConfig()};
  std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
  std::shared_ptr<TcNode> out = tc.addNode(OUTPUT_NODE, {in});

  std::string runOutputNode(const HeContext& he, int verbosity)
  {
    tc.getConfig().verbosity = verbosity;
    tc.setHeContext(he);
    // No HE initialisation step runs here, so the mapping and scale that the printer needs are set
    // by hand on both nodes.
    for (TcNode* n : {in.get(), out.get()}) {
      n->getOutputMetadata().mapping = TensorDimensionMapping::createTrivial(2);
      n->getOutputMetadata().scaleFactor = 2.0;
    }
    // Resetting drops cached outputs, so it has to come before the input's output is seeded.
    tc.resetOutputCache(false);
    auto t = std::make_shared<CTileTensor>(he);
    DoubleTensor v({2, 3});
    // The stored values are twice the logical ones, 2 to 12 for 1 to 6, to match the scale of 2
    // set above.
    v.init({2, 4, 6, 8, 10, 12}, false);
    TTEncoder(he).encodeEncrypt(*t, TTShape({4, 4}), v);
    in->setCachedOutput(t);
    CoutCapture cap;
    out->forwardHeWrapper();
    return cap.str();
  }
};

TEST(TcDiagnosticsPrintTest, ForwardStepByVerbosity)
{
  auto he = mockuptest::makeMockup(16, 4);
  EXPECT_EQ(PrintedCircuit().runOutputNode(*he, 0), "");

  const std::string regular = PrintedCircuit().runOutputNode(*he, 1);
  EXPECT_NE(regular.find("1 Inputs:\n   From 0"), std::string::npos) << regular;
  EXPECT_NE(regular.find("       Mapping: TT-Mapping="), std::string::npos) << regular;
  EXPECT_NE(regular.find("   Output"), std::string::npos) << regular;
  // Regular verbosity describes the tensors but must not print their values.
  EXPECT_EQ(regular.find("[1, 2, 3]"), std::string::npos) << regular;

  // The highest verbosity adds the logical values (scale 2 divided out).
  const std::string detailed = PrintedCircuit().runOutputNode(*he, VERBOSITY_EXTRA_DETAILED);
  std::ostringstream values;
  values << tensorOf({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_NE(detailed.find(values.str()), std::string::npos) << detailed;

  // The EmptyContext gets the same requirements as the mockup, so the run completes, but no
  // logical values are printed even at the highest verbosity.
  auto empty = std::make_shared<EmptyContext>();
  empty->init(he->getHeConfigRequirement());
  const std::string none = PrintedCircuit().runOutputNode(*empty, VERBOSITY_EXTRA_DETAILED);
  EXPECT_EQ(none.find(values.str()), std::string::npos) << none;
}

} // namespace
} // namespace kestrova
