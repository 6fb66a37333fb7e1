// The polynomial activation node: the normalisation decisions and the scale
// folding, the plain passes against numpy, the HE passes on the mockup with
// plain and with encrypted coefficients, the transformer-mode mappings, the
// record, and clearing with the key owner's decryption.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/nn/TransformerCircuitSemantics.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/steps/StepClearConfidentialInfo.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/ScopedInternalFlag.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Takes the shapes first, because the loop indexes both flattened vectors by the length of the
// first. The fatal assertion leaves just this helper, so a calling test carries on after a shape
// mismatch.
void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

/// An input [2, 4, 8] feeding one polynomial node, with the network options
/// attached; plain or encrypted parameters.
struct PolyCircuit
{
  // The input's 2 * 4 * 8 = 64 values fill exactly one tile of 64 slots. Members are destroyed in
  // reverse order, so the context, declared first, outlives the circuit that is attached to it.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(64, 10);
  TcTestRun run;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<PolyNode> node;

  // Type, coefficients and input shape are filled in before the plain initialisation runs over the
  // circuit, and the options are attached last. Tests that need an invalid type therefore change
  // it after construction.
  PolyCircuit(const std::vector<double>& coefs,
              bool encryptedParameters = false,
              const std::string& type = PolyNode::polyActivation)
      : tc(configOf(encryptedParameters))
  {
    in = tc.addNode(INPUT_NODE, {});
    // The factory returns a base pointer; the cast would give null if POLY_NODE built another
    // class, and the next line would dereference it.
    node = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
    node->activationType = type;
    node->coefs = coefs;
    in->setInputShapes({PlainShape({2, 4, 8}, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    run.attach(tc, *he);
  }

  // Static because the initialiser list calls it before the object exists: the circuit takes its
  // configuration at construction. The circuit is in encrypted mode in both cases; the coefficient
  // option means plain coefficients, hence the negation.
  static TensorCircuitConfig configOf(bool encryptedParameters)
  {
    TensorCircuitConfig c;
    c.isEncryptedMode = true;
    c.plainPolyActivationCoeffsInEncryptedNn = !encryptedParameters;
    return c;
  }

  // Packs x at chain index 8 with the given input scale and returns the decrypted result with the
  // scales undone, so callers compare it directly with the unscaled polynomial. The
  // encrypted-coefficient test passes the same 8 to polyEvalGetCoefsCI; the two values have to
  // change together.
  DoubleTensor heOutput(const DoubleTensor& x, double scale)
  {
    return run.run(tc, *he, x, TTShape({2, 4, 8}), 8, scale);
  }
};

// Rules the table pins down: squaring and the negation {0, -1} are normalised in plain mode even
// with the flag off. Other polynomials need the flag, and then degree 4 is normalised by default
// while degree 5 needs an explicit request. Encrypted coefficients rule normalisation out, even
// for the negation.
TEST(PolyNodeTest, NormalisationDecisions)
{
  const std::string encryptedWarning =
      "WARNING: ignoring the request to normalize polynomial activation coefficients in "
      "encrypted mode.\n";
  const std::string disabledWarning =
      "WARNING: ignoring the request to normalize polynomial, disabled by the configuration.\n";
  struct Case
  {
    std::string type;
    std::vector<double> coefs;
    bool flag;
    // An empty optional differs from false: with the flag on, five coefficients are normalised
    // when nothing is set and left alone when the setting is false.
    std::optional<bool> setting;
    bool encrypted;
    bool normalised;
    // The whole captured output is compared, so an empty string also demands that no warning
    // appears.
    std::string printed;
  };
  // Five coefficients mean degree 4 and six mean degree 5, the two sides of the limit for
  // normalising without a request.
  const std::vector<double> five = {1, 2, 3, 4, 5}, six = {1, 2, 3, 4, 5, 6};
  for (const Case& c : {
           Case{"square", {}, false, std::nullopt, false, true, ""},
           Case{"poly", {0, -1}, false, std::nullopt, false, true, ""},
           Case{"poly", {0, -1}, false, false, false, true, ""},
           Case{"poly", five, true, std::nullopt, false, true, ""},
           Case{"poly", six, true, std::nullopt, false, false, ""},
           Case{"poly", five, true, false, false, false, ""},
           Case{"poly", six, true, true, false, true, ""},
           Case{"poly", five, false, std::nullopt, false, false, ""},
           Case{"poly", five, false, true, false, false, disabledWarning},
           Case{"poly", five, true, true, true, false, encryptedWarning},
           Case{"poly", {0, -1}, true, std::nullopt, true, false, ""}}) {
    SCOPED_TRACE(c.coefs.size());
    SCOPED_TRACE(c.printed);
    ScopedInternalFlag flag("allowPolyNormalization", c.flag);
    PolyCircuit pc(c.coefs, c.encrypted, c.type);
    // Set after the options were attached, so the node has to read the setting at the time of the
    // query rather than keep a decision from its initialisation.
    pc.run.options.normalizePolyActivation = c.setting;
    // Capturing starts after the circuit is built and the text is compared before the next query,
    // so just the output of isNormalizedPolyMode is judged.
    CoutCapture out;
    EXPECT_EQ(pc.node->isNormalizedPolyMode(), c.normalised);
    EXPECT_EQ(out.str(), c.printed);
    // A normalised node derives its output scale from the input scale, so independence must be the
    // exact opposite of normalisation.
    EXPECT_EQ(pc.node->isOutputScaleIndependentOfInputScale(), !c.normalised);
  }
  PolyCircuit pc({1, 2});
  pc.node->activationType = "relu";
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { pc.node->isNormalizedPolyMode(); }),
                        "activationType == polyActivation"));
}

// Without an option the number of coefficients decides: six choose NUMERICAL_STABILITY, and
// dropping one to reach degree 4 chooses MIN_DEPTH.
TEST(PolyNodeTest, EvaluationType)
{
  PolyCircuit pc({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(pc.node->getPolyEvalType(), NUMERICAL_STABILITY);
  pc.node->coefs.pop_back();
  EXPECT_EQ(pc.node->getPolyEvalType(), MIN_DEPTH);
  // Five coefficients would still give MIN_DEPTH here, so the last check proves that an explicit
  // option overrides the choice by degree.
  pc.run.options.polyActivationEvalType = PATERSONSTOCKMAYER;
  EXPECT_EQ(pc.node->getPolyEvalType(), PATERSONSTOCKMAYER);
}

// In normalised mode an input scale s and leading coefficient a of degree n give the output scale
// s^n / |a|. The setters work in both directions and refuse non-positive scales. The last check
// uses 1e200, whose square overflows a double to infinity.
TEST(PolyNodeTest, ScaleFolding)
{
  // The flag is needed for the general polynomials below, which would not be normalised by default
  // without it; squaring does not depend on it.
  ScopedInternalFlag flag("allowPolyNormalization", true);
  // Squaring: Pow with exponent 2, the output scale the square of the input's.
  PolyCircuit square({}, false, PolyNode::squareActivation);
  const ScaleInfo si = square.node->getScaleInfo();
  EXPECT_EQ(si.functionType, ScaleInfo::POW);
  EXPECT_EQ(si.power, 2.0);
  EXPECT_EQ(si.multiplier, 1.0);
  EXPECT_FALSE(si.validatesScaleChange);
  // Forward, 3 squared is 9; backward, the input scale is the square root of the requested output
  // scale, so 16 gives 4.
  square.node->setInputScaleFactor(3.0, 0);
  EXPECT_DOUBLE_EQ(square.node->getOutputScaleFactor(), 9.0);
  square.node->setOutputScaleFactor(16.0);
  EXPECT_DOUBLE_EQ(square.node->getInputScaleFactor(0), 4.0);

  // A leading coefficient -2: negated, monic after folding.
  PolyCircuit lead({0.5, 1.0, -2.0});
  ASSERT_TRUE(lead.node->isNormalizedPolyMode());
  // The output scale is 2^2 / 2 = 2. The negated leading coefficient 2 is then folded as 2 * 2 /
  // 2^2 = 1, which saves the multiplication by it.
  lead.node->setInputScaleFactor(2.0, 0);
  EXPECT_TRUE(lead.node->negation);
  EXPECT_DOUBLE_EQ(lead.node->getOutputScaleFactor(), 2.0);
  ASSERT_EQ(lead.node->actualCoeffs.size(), 3u);
  EXPECT_NEAR(lead.node->actualCoeffs[2], 1.0, 1e-12);
  EXPECT_EQ(lead.node->getScaleInfo().power, 2.0);
  // The multiplier is 1 / |-2| = 0.5; the sign is not part of the scale and is kept in the
  // negation field.
  EXPECT_EQ(lead.node->getScaleInfo().multiplier, 0.5);

  // A vanishing leading coefficient is refused in normalised mode.
  PolyCircuit tiny({1.0, 0.5, 1e-11});
  // The limit lies between 1e-11, refused here, and 1e-9, accepted below. Dividing by a smaller
  // coefficient would blow up the output scale. The message shows 0.000000 because the value is
  // printed with six decimals.
  const std::string what =
      messageOf<std::runtime_error>([&] { tiny.node->setInputScaleFactor(2.0, 0); });
  // Searching backwards from position 0 can match at the very start and nowhere else, so a result
  // of 0 means that the message begins with this text, whatever follows it.
  EXPECT_EQ(what.rfind("Encountered polynomial activation of degree 2 where the coefficient of "
                       "the highest power has a value of 0.000000 which equals zero or is very "
                       "close to zero.",
                       0),
            0u)
      << what;
  PolyCircuit small({1.0, 0.5, 1e-9});
  small.node->setInputScaleFactor(2.0, 0);
  // The expected scale is 2^2 / 1e-9 = 4e9, so an absolute tolerance of 1e-3 is still a very tight
  // relative one.
  EXPECT_NEAR(small.node->getOutputScaleFactor(), 4.0 / 1e-9, 1e-3);

  // The node has a single input, so any index but 0 is a caller's error.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { lead.node->setInputScaleFactor(2.0, 1); }),
                        "index == 0"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { lead.node->setInputScaleFactor(0.0, 0); }),
                        "newScaleFactor > 0"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { lead.node->setOutputScaleFactor(-1.0); }),
                        "newScaleFactor > 0"));
  // An infinite output scale.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { lead.node->setInputScaleFactor(1e200, 0); })
                .rfind("Reached an output scale factor of infinity or nan. Current output scale "
                       "factor=inf maxDegree=2",
                       0),
            0u);
}

TEST(PolyNodeTest, ScaleChangeBoundsAreStrict)
{
  ScopedInternalFlag flag("allowPolyNormalization", true);
  // Degree 5 without a request stays unnormalised even with the flag on, which gives the node an
  // output scale of its own to validate.
  PolyCircuit pc({1, 2, 3, 4, 5, 6});
  ASSERT_FALSE(pc.node->isNormalizedPolyMode());
  // Both scales are written straight into the metadata. The setters would tie one scale to the
  // other, and the ratio could not be chosen freely.
  pc.in->getOutputMetadata().scaleFactor = 2.0;
  pc.node->getOutputMetadata().scaleFactor = 64.0;
  // ratio = 64 / 2^5 = 2
  EXPECT_TRUE(pc.node->getScaleInfo().validatesScaleChange);
  // The ratio 2 lies strictly inside (1, 3). The next two checks put it exactly on the lower and
  // then on the upper bound, and both must be refused.
  EXPECT_TRUE(pc.node->isValidScaleChange(1.0, 3.0));
  EXPECT_FALSE(pc.node->isValidScaleChange(2.0, 3.0));
  EXPECT_FALSE(pc.node->isValidScaleChange(1.0, 2.0));
  // A normalised node accepts any change.
  PolyCircuit square({}, false, PolyNode::squareActivation);
  // Here the output scale follows from the input scale and validatesScaleChange is false, so the
  // bounds 5 and 6 play no part and no scales need to be set.
  EXPECT_TRUE(square.node->isValidScaleChange(5.0, 6.0));
}

// The plain passes need just the type and the coefficients, so bare nodes without a circuit or
// context are enough. The backward pass returns one gradient, the incoming g times the derivative
// at x.
TEST(PolyNodeTest, PlainPassesMatchNumpy)
{
  const DoubleTensor x = readTcFixture("poly_x"), g = readTcFixture("poly_g");
  const std::vector<double> c = readTcFixture("poly_c").getFlattened(false);
  PolyNode poly;
  poly.activationType = PolyNode::polyActivation;
  poly.coefs = c;
  expectNear(poly.tcComputeForwardPlain({x}), readTcFixture("poly_px"), 1e-12);
  const std::vector<DoubleTensor> gp = poly.tcComputeBackwardPlain(g, {x});
  ASSERT_EQ(gp.size(), 1u);
  expectNear(gp[0], readTcFixture("poly_dpx_g"), 1e-12);

  PolyNode square;
  square.activationType = PolyNode::squareActivation;
  // elementMultiply changes its object, so the square is built in a copy and x stays intact for
  // the calls below.
  DoubleTensor xx(x);
  xx.elementMultiply(x);
  expectNear(square.tcComputeForwardPlain({x}), xx, 1e-12);
  expectNear(square.tcComputeBackwardPlain(g, {x}).at(0), readTcFixture("poly_square_g"), 1e-12);
}

// The type is replaced after a valid initialisation, so each of the four passes has to detect it
// by itself, and all with the same text.
TEST(PolyNodeTest, UnknownActivationTypeIsRefusedInEveryPass)
{
  PolyCircuit pc({0.5, 1.0});
  pc.node->activationType = "relu6";
  const std::string text = "Unsupported activation type: relu6";
  const DoubleTensor x = readTcFixture("poly_x");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { pc.node->tcComputeForwardPlain({x}); }), text);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { pc.node->tcComputeBackwardPlain(x, {x}); }),
            text);
  // One tile tensor serves as both the input and the gradient, since the refusal does not depend
  // on the values.
  auto t = TensorCircuitUtils::packLogicalTensor(*pc.he, x, TTShape({2, 4, 8}),
                                                 TensorDimensionMapping::createTrivial(3), 6);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { pc.node->forwardHe({t}); }), text);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // Without an input scale backwardHe has an error of its own, covered by the next test. Providing
  // one leaves the unknown type as the only fault.
  pc.node->setInputScaleFactors({1.0});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { pc.node->backwardHe(*t, {t}, grads); }), text);
  EXPECT_TRUE(grads.empty());
}

// A backward pass before any scales were set must fail with a message that names the node and the
// input, and must leave the gradient list empty.
TEST(PolyNodeTest, HeBackwardWithoutScalesNamesTheNode)
{
  ScopedInternalFlag flag("newScaleHandleAlgorithm", false);
  PolyCircuit pc({0.5, 1.0}, false);
  const DoubleTensor x = readTcFixture("poly_x");
  auto t = TensorCircuitUtils::packLogicalTensor(*pc.he, x, TTShape({2, 4, 8}),
                                                 TensorDimensionMapping::createTrivial(3), 6);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The empty list replaces whatever scales the node has, which is why the message reports that it
  // knows 0.
  pc.node->setInputScaleFactors({});
  const std::string message = messageOf<std::runtime_error>([&] { pc.node->backwardHe(*t, {t}, grads); });
  // Only the start and the end are matched, so the node's own description between them may change
  // freely.
  EXPECT_THAT(message, ::testing::StartsWith("Node "));
  EXPECT_THAT(message, ::testing::EndsWith(" has no scale factor for its input #0 (it knows 0): its scales were "
                                           "never set"));
  EXPECT_TRUE(grads.empty());
}

TEST(PolyNodeTest, HeForwardWithPlainCoefficients)
{
  ScopedInternalFlag flag("allowPolyNormalization", true);
  const DoubleTensor x = readTcFixture("poly_x");
  // Negation: normalised, norm factor 1, the negated input.
  {
    // With {0, -1} at input scale 1 the leading magnitude is 1, so the norm factor is 1 and
    // folding gives {0, 1}; the negation supplies the missing sign.
    PolyCircuit pc({0.0, -1.0}, false);
    const DoubleTensor got = pc.heOutput(x, 1.0);
    EXPECT_TRUE(pc.node->negation);
    EXPECT_EQ(pc.node->computeNormFactor(), 1.0);
    EXPECT_EQ(pc.node->actualCoeffs, (std::vector<double>{0.0, 1.0}));
    DoubleTensor negated(x);
    negated.multiplyScalar(-1.0);
    expectNear(got, negated, 1e-9);
  }
  // Leading coefficient -2 at input scale 2, and the numpy polynomial.
  const std::vector<double> c = readTcFixture("poly_c").getFlattened(false);
  // For the first set at input scale 2 the tiles hold values at output scale 2^2 / 2 = 2, which
  // heOutput undoes. The plain pass works from the unfolded coefs, so it is a fair reference for
  // the folded evaluation.
  for (const auto& coefs : {std::vector<double>{0.5, 1.0, -2.0}, c}) {
    SCOPED_TRACE(coefs.size());
    PolyCircuit pc(coefs, false);
    const DoubleTensor got = pc.heOutput(x, 2.0);
    expectNear(got, pc.node->tcComputeForwardPlain({x}), 1e-9);
  }
  PolyCircuit pc(c, false);
  // Compared with numpy as well as with the node's own plain pass, so that a mistake shared by
  // both passes would still show up.
  expectNear(pc.heOutput(x, 2.0), readTcFixture("poly_px"), 1e-9);
  EXPECT_TRUE(pc.node->negation);
}

TEST(PolyNodeTest, HeBackwardMatchesNumpy)
{
  // With the flag off the general polynomial is evaluated unnormalised; squaring remains
  // normalised, so the loop covers both kinds of backward pass.
  ScopedInternalFlag flag("allowPolyNormalization", false);
  const DoubleTensor x = readTcFixture("poly_x"), g = readTcFixture("poly_g");
  const std::vector<double> c = readTcFixture("poly_c").getFlattened(false);
  for (const std::string& type : {PolyNode::polyActivation, PolyNode::squareActivation}) {
    SCOPED_TRACE(type);
    PolyCircuit pc(type == PolyNode::polyActivation ? c : std::vector<double>{}, false, type);
    // The result is dropped on purpose: the run is there to set the scale factors, without which
    // backwardHe throws. Scale 1 matches the unscaled tensors packed below and the 1.0 used to
    // extract the gradient.
    pc.heOutput(x, 1.0);
    const TensorDimensionMapping m = TensorDimensionMapping::createTrivial(3);
    auto xe = TensorCircuitUtils::packLogicalTensor(*pc.he, x, TTShape({2, 4, 8}), m, 8);
    auto ge = TensorCircuitUtils::packLogicalTensor(*pc.he, g, TTShape({2, 4, 8}), m, 8);
    std::vector<std::shared_ptr<CTileTensor>> grads;
    pc.node->backwardHe(*ge, {xe}, grads);
    ASSERT_EQ(grads.size(), 1u);
    expectNear(TensorCircuitUtils::extractLogicalTensor(*grads[0], m, 1.0),
               readTcFixture(type == PolyNode::polyActivation ? "poly_dpx_g" : "poly_square_g"),
               1e-9);
  }
}

TEST(PolyNodeTest, HeForwardWithEncryptedCoefficients)
{
  const DoubleTensor x = readTcFixture("poly_x");
  const std::vector<double> c = readTcFixture("poly_c").getFlattened(false);
  PolyCircuit pc(c, true);
  // Asks for what encrypted mode cannot do: the node must warn, ignore the request and still
  // compute the right polynomial.
  pc.run.options.normalizePolyActivation = true;
  CoutCapture out;
  const DoubleTensor got = pc.heOutput(x, 2.0);
  EXPECT_TRUE(HasSubstr(out.str(), "WARNING: ignoring the request to normalize polynomial "
                                   "activation coefficients in encrypted mode."));
  expectNear(got, readTcFixture("poly_px"), 1e-9);
  ASSERT_EQ(pc.node->encryptedCoefs.size(), c.size());
  // The chain index expected for each coefficient. A ciphertext at another index would not match
  // the level at which the evaluation uses it.
  const std::vector<int> cis = FunctionEvaluator::polyEvalGetCoefsCI(8, 5, false, true, -1);
  const Encoder enc(*pc.he);
  std::map<int, int> histogram;
  for (size_t k = 0; k < c.size(); ++k) {
    EXPECT_EQ(pc.node->encryptedCoefs[k].getChainIndex(), cis[k]) << k;
    // Each ciphertext holds the scaled coefficient from actualCoeffs, not the one in coefs.
    // Checking the first and the last slot shows that the value is repeated across the tile.
    const std::vector<double> v = enc.decryptDecodeDouble(pc.node->encryptedCoefs[k]);
    EXPECT_NEAR(v.at(0), pc.node->actualCoeffs[k], 1e-12);
    EXPECT_NEAR(v.back(), pc.node->actualCoeffs[k], 1e-12);
    // Counts tiles per chain index, one tile for each coefficient; two coefficients at the same
    // index make a count of 2.
    ++histogram[cis[k]];
  }
  EXPECT_EQ(pc.node->getUsedTilesCiHistogram(), histogram);

  // The encrypted backward pass needs plain coefficients.
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The input list is empty, so the assertion has to fire before any input is read.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          pc.node->backwardHe(*pc.node->getCachedOutput(), {}, grads);
                        }),
                        "!isEncryptedParameters()"));

  pc.node->clearHeContext();
  EXPECT_TRUE(pc.node->encryptedCoefs.empty());
}

// Saving, loading and cloning must carry the ciphertexts along, and a record that is refused must
// leave its target as it was.
TEST(PolyNodeTest, EncryptedCoefficientsSurviveSaveAndLoad)
{
  const DoubleTensor x = readTcFixture("poly_x");
  PolyCircuit pc({0.5, 2.0}, true);
  pc.heOutput(x, 1.0);
  ASSERT_EQ(pc.node->encryptedCoefs.size(), 2u);
  std::stringstream bytes;
  pc.node->save(bytes);
  // The reader is a second node of the same attached circuit, so its tiles can be decrypted below
  // with the same context.
  auto other = std::dynamic_pointer_cast<PolyNode>(pc.tc.addNode(POLY_NODE, {pc.in}));
  other->load(bytes);
  EXPECT_EQ(other->activationType, "poly");
  EXPECT_EQ(other->coefs, pc.node->coefs);
  EXPECT_EQ(other->actualCoeffs, pc.node->actualCoeffs);
  ASSERT_EQ(other->encryptedCoefs.size(), 2u);
  const Encoder enc(*pc.he);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(other->encryptedCoefs[k].getChainIndex(), pc.node->encryptedCoefs[k].getChainIndex());
    // Exact equality is intended: the ciphertexts are copied, not encrypted again, so decryption
    // must return identical numbers.
    EXPECT_EQ(enc.decryptDecodeDouble(other->encryptedCoefs[k]),
              enc.decryptDecodeDouble(pc.node->encryptedCoefs[k]));
  }
  // Despite its name the clone keeps the encrypted coefficients.
  const auto clone = std::dynamic_pointer_cast<PolyNode>(pc.node->cloneWithoutWeights());
  ASSERT_EQ(clone->encryptedCoefs.size(), 2u);
  EXPECT_EQ(enc.decryptDecodeDouble(clone->encryptedCoefs[1]),
            enc.decryptDecodeDouble(pc.node->encryptedCoefs[1]));

  // A record claiming 101 tiles is refused and changes nothing.
  PolyNode plain;
  plain.activationType = "poly";
  plain.coefs = {1.0, 2.0};
  std::stringstream plainBytes;
  plain.save(plainBytes);
  std::string record = plainBytes.str();
  // A plain node's record ends with an eight-byte tile count of 0, stored low byte first.
  // Overwriting the byte eight from the end therefore makes the count 101, one above the limit.
  record[record.size() - 8] = 101;
  std::istringstream in(record);
  PolyNode target;
  // A recognisable value set beforehand: if load assigned fields while still reading, the 7 would
  // be gone after the failure.
  target.coefs = {7.0};
  EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(in); }),
            "BinIoUtils::readSizeTChecked() failed: the loaded value (101) is larger than the specified maximum "
            "(100).");
  EXPECT_EQ(target.coefs, (std::vector<double>{7.0}));
  EXPECT_TRUE(target.activationType.empty());
}

TEST(PolyNodeTest, ClearingHidesEncryptedCoefficientsFromTheServer)
{
  const DoubleTensor x = readTcFixture("poly_x");
  const std::vector<double> c = readTcFixture("poly_c").getFlattened(false);
  PolyCircuit pc(c, true);
  // The run creates the encrypted coefficients. It has to precede the clearing, which zeroes the
  // plain values they are made from.
  pc.heOutput(x, 2.0);
  StepClearConfidentialInfo().apply(pc.tc);
  // The zeros keep the original length, so the number of coefficients, and with it the degree,
  // remains known.
  EXPECT_EQ(pc.node->coefs, std::vector<double>(c.size(), 0.0));
  EXPECT_TRUE(pc.node->actualCoeffs.empty());
  // The saved form holds no coefficient either.
  std::stringstream bytes;
  pc.node->save(bytes);
  PolyNode reread;
  auto slot = std::dynamic_pointer_cast<PolyNode>(pc.tc.addNode(POLY_NODE, {pc.in}));
  slot->load(bytes);
  EXPECT_EQ(slot->coefs, std::vector<double>(c.size(), 0.0));
  // The key owner's plain twin gets the polynomial back.
  PolyNode twin;
  // The ciphertexts hold the coefficients scaled for input scale 2, so decryption must also undo
  // that scaling to arrive at c.
  pc.node->decryptDecode(twin);
  ASSERT_EQ(twin.coefs.size(), c.size());
  for (size_t k = 0; k < c.size(); ++k)
    EXPECT_NEAR(twin.coefs[k], c[k], 1e-9) << k;

  // With plain parameters the server evaluates the coefficients in the clear.
  PolyCircuit plain(c, false);
  plain.heOutput(x, 2.0);
  // A copy taken before the clearing; with plain parameters both coefs and actualCoeffs have to
  // come through unchanged.
  const std::vector<double> actual = plain.node->actualCoeffs;
  StepClearConfidentialInfo().apply(plain.tc);
  EXPECT_EQ(plain.node->coefs, c);
  EXPECT_EQ(plain.node->actualCoeffs, actual);
}

// In transformer mode the root tag turns the regular mapping into the split one and the end tag
// turns it back; with both tags the root wins. Without a tag, or in another mode, the input
// mapping passes through.
TEST(PolyNodeTest, TransformerMappings)
{
  // Entry i lists the packed dims that hold original dim i. The regular form puts dim 1 in packed
  // dim 1 and dim 2 in packed dims 2 and 0; the split form spreads dim 1 over packed dims 1 and 2.
  const TensorDimensionMapping regular =
      TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  const TensorDimensionMapping split =
      TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}}, 3);
  const std::string root = TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT;
  const std::string end = TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END;
  struct Case
  {
    std::string mode;
    std::vector<std::string> tags;
    // Pointers to the two mappings above, which outlive the loop, so results are compared with the
    // same objects that serve as inputs.
    const TensorDimensionMapping* input;
    const TensorDimensionMapping* expected;
  };
  for (const Case& c : {Case{ModelMode::TRANSFORMER_MODE, {root}, &regular, &split},
                        Case{ModelMode::TRANSFORMER_MODE, {end}, &split, &regular},
                        Case{ModelMode::TRANSFORMER_MODE, {root, end}, &regular, &split},
                        Case{ModelMode::TRANSFORMER_MODE, {}, &regular, &regular},
                        Case{ModelMode::TRANSFORMER_MODE, {}, &split, &split},
                        Case{"", {root}, &split, &split},
                        Case{ModelMode::CUSTOM_GENERATION_MODE, {end}, &regular, &regular}}) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.tags.size()));
    TensorCircuitConfig config;
    config.mode = c.mode;
    TensorCircuit tc(config);
    auto in = tc.addNode(INPUT_NODE, {});
    auto node = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
    for (const std::string& t : c.tags)
      node->addTag(t);
    node->setInputShapes({PlainShape({1, 8, 1}, 0)});
    // computeOutputMapping reads the mapping from the input node's metadata, so writing it there
    // replaces a full layout pass.
    in->getOutputMetadata().mapping = *c.input;
    EXPECT_EQ(node->computeOutputMapping(), *c.expected);
  }
  // The checks of a tagged node.
  TensorCircuitConfig config;
  config.mode = ModelMode::TRANSFORMER_MODE;
  TensorCircuit tc(config);
  auto in = tc.addNode(INPUT_NODE, {});
  auto node = std::dynamic_pointer_cast<PolyNode>(tc.addNode(POLY_NODE, {in}));
  node->addTag(root);
  // The shape is valid here, which leaves the mapping as the only fault. It is put right before
  // the shape checks that follow.
  in->getOutputMetadata().mapping = split;
  node->setInputShapes({PlainShape({1, 8, 1}, 0)});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->computeOutputMapping(); }),
                        "inMapping == regular"));
  in->getOutputMetadata().mapping = regular;
  node->setInputShapes({PlainShape({2, 8, 1}, 0)});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->computeOutputMapping(); }),
                        "inShape.at(0) == 1"));
  // The first size is 8, so the check for 1 would fail too. Expecting the message about the rank
  // fixes the order: the rank is tested before the sizes.
  node->setInputShapes({PlainShape({8, 1}, 0)});
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { node->computeOutputMapping(); }),
                        "inShape.size() == 3"));
}

TEST(PolyNodeTest, CompressionIsNeverAskedWithoutAutomaticBootstrapping)
{
  PolyCircuit pc({1, 2, 3, 4, 5, 6, 7}, false);
  // Three ways to lay out the same 64 slots, so the answer cannot depend on the number of dims.
  for (const TTShape& s : {TTShape({2, 4, 8}), TTShape({64}), TTShape({4, 16})})
    EXPECT_FALSE(pc.node->getRequiresCompress(s));
}

} // namespace
} // namespace kestrova
