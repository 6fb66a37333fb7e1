// The polynomial-approximation node: the texts of a function or method it
// does not know, the plain passes against the plain twins they name, the HE
// passes on the mockup against the plain passes, the split of the
// transformer mode, and the record with every parameter.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/PlainPolyApprox.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/CerrCapture.h"
#include "support/TcFixtures.h"
#include "support/TcTestRun.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// With eps 0 this demands equal values, which the comparison with the plain twins relies on. A
// shape mismatch ends this helper before the loop but does not stop the calling test.
void expectNear(const DoubleTensor& got, const DoubleTensor& expected, double eps)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  const std::vector<double> g = got.getFlattened(false), e = expected.getFlattened(false);
  for (size_t i = 0; i < g.size(); ++i)
    EXPECT_NEAR(g[i], e[i], eps) << "at " << i;
}

/// An input of the given shape feeding one approximation node on a deep
/// mockup.
struct ApproxCircuit
{
  // Declared first, so it is destroyed last and outlives the circuit attached to it. The tile
  // shapes used in these tests multiply to 64, as in 2 * 4 * 8 and 1 * 4 * 16, to match the 64
  // given here.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(64, 60);
  TcTestRun run;
  TensorCircuit tc;
  std::shared_ptr<TcNode> in;
  std::shared_ptr<PolyApproxNode> node;

  // Function and method are still unset when the constructor validates the nodes; each test fills
  // them in afterwards, before it runs a pass. The input shape has to be set before the validation
  // loop.
  explicit ApproxCircuit(const std::vector<int>& shape, const std::string& mode = "")
      : tc(configOf(mode))
  {
    in = tc.addNode(INPUT_NODE, {});
    node = std::dynamic_pointer_cast<PolyApproxNode>(tc.addNode(POLY_APPROX_NODE, {in}));
    in->setInputShapes({PlainShape(shape, 0)});
    for (TcNode& n : tc)
      n.stepValidateAndInitPlainInfo();
    run.attach(tc, *he);
  }

  // Static because it runs in the constructor's initializer list and needs nothing from the object
  // being built.
  static TensorCircuitConfig configOf(const std::string& mode)
  {
    TensorCircuitConfig c;
    c.mode = mode;
    return c;
  }
};

/// x scaled into [lo, hi].
DoubleTensor spreadInto(const DoubleTensor& x, double lo, double hi)
{
  DoubleTensor res(x);
  std::vector<double> v = x.getFlattened(false);
  // Maps -1 to lo and 1 to hi in a straight line: for the range -20 to 10, the value 0 becomes -20
  // + 0.5 * 30 = -5. Values of x outside -1 to 1 would land outside the range, as nothing is
  // clamped.
  for (double& e : v)
    e = lo + (e + 1) / 2 * (hi - lo);
  res.init(x.getShape(), v, false);
  return res;
}

// One node serves all the cases, with function and method overwritten each time. The plain text
// for a bad method names just the method, while the HE text also names the function, so the two
// are kept apart in each case.
TEST(PolyApproxNodeTest, UnknownFunctionsAndMethodsAreRefused)
{
  const DoubleTensor x = readTcFixture("poly_x");
  ApproxCircuit c({2, 4, 8});
  auto t = TensorCircuitUtils::packLogicalTensor(*c.he, x, TTShape({2, 4, 8}),
                                                 TensorDimensionMapping::createTrivial(3), 6);
  // forwardHe is called directly here, not through TcTestRun::run, so the input mapping and scale
  // factor are set by hand. The mapping is the same as the one used to pack t.
  c.in->getOutputMetadata().mapping = TensorDimensionMapping::createTrivial(3);
  c.node->setInputScaleFactors({1.0});
  struct Case
  {
    std::string function, method, plain, he;
  };
  const std::string plainMethod = "PolyApproxPlainLayer::forward() failed: Unsupported "
                                  "approximation method goldschmidt is specified in the TcNode "
                                  "object";
  const std::string heMethod = "PolyApproxLayer forward failed: the given TcNode specifies an "
                               "unsupported approximation method for ";
  // The 1/sqrt case borrows reluByRoots because goldschmidt is a method it does support. The foo
  // case shows that the function is judged first: its method is goldschmidt too, yet the message
  // is about the function.
  for (const Case& k :
       {Case{"relu", "goldschmidt", plainMethod, heMethod + "ReLU: goldschmidt"},
        Case{"gelu", "goldschmidt", plainMethod, heMethod + "GELU: goldschmidt"},
        Case{"powerNorm", "goldschmidt", plainMethod, heMethod + "Power-Norm: goldschmidt"},
        Case{"argmax", "goldschmidt", plainMethod, heMethod + "Argmax: goldschmidt"},
        Case{"1/sqrt", "reluByRoots",
             "PolyApproxPlainLayer::forward() failed: Unsupported approximation method "
             "reluByRoots is specified in the TcNode object",
             heMethod + "1/sqrt: reluByRoots"},
        Case{"foo", "goldschmidt",
             "PolyApproxPlainLayer::forward() failed: Unsupported function foo is specified in "
             "the TcNode object",
             "PolyApproxLayer forward failed: the given TcNode specifies an unsupported "
             "functionfoo"}}) {
    SCOPED_TRACE(k.function);
    c.node->function = k.function;
    c.node->method = k.method;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.node->tcComputeForwardPlain({x}); }),
              k.plain);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.node->forwardHe({t}); }), k.he);
  }
}

// The node stands alone, without a circuit, since the plain pass takes its input as an argument.
// The tolerance of 0 means the node must hand the twin exactly the parameters written out here.
TEST(PolyApproxNodeTest, PlainPassesCallTheirTwins)
{
  const DoubleTensor x = readTcFixture("poly_x");
  PolyApproxNode node;
  // ReLU over the larger absolute bound of the range.
  node.function = PolyApproxNode::FUNCTION_RELU;
  node.method = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
  node.minInput = -20;
  node.maxInput = 10;
  const DoubleTensor wide = spreadInto(x, -20, 10);
  // The twin works in place, so it gets a copy and wide stays intact as the node's input. The
  // bound passed to it is max(|-20|, |10|) = 20.
  DoubleTensor relu(wide);
  PlainPolyApprox::reluBySign15(relu, 20);
  expectNear(node.tcComputeForwardPlain({wide}), relu, 0);
  // Power normalisation along dim 2 with power 2 (both truncated).
  node.function = PolyApproxNode::FUNCTION_POWER_NORM;
  node.method = PolyApproxNode::APPROXIMATION_METHOD_POWER_NORM;
  // Truncation gives 2, the last dim of this three-dim tensor; rounding would give 3, which does
  // not exist.
  node.dim = 2.7;
  node.power = 2.0;
  node.numIterations = 20;
  node.epsilon = 1e-3;
  node.maxDenominator = 8;
  DoubleTensor pn(x);
  PlainPolyApprox::powerNorm(pn, 2, 2, 20, 1e-3, 8);
  expectNear(node.tcComputeForwardPlain({x}), pn, 0);
  // The powers sum to about one along dim 2.
  const DoubleTensor got = node.tcComputeForwardPlain({x});
  double sum = 0;
  // Walks the 8 entries of dim 2 at one fixed position of the other dims. The tolerance is wide
  // because the normalisation is iterative and the epsilon shifts the sum a little.
  for (int k = 0; k < 8; ++k)
    sum += got.at(1, 2, k);
  EXPECT_NEAR(sum, 1.0, 0.05);
}

// The HE result is compared with the same node's plain pass, not with the exact function. The
// approximation error is common to both sides, which is why a tolerance as tight as 1e-6 can hold.
TEST(PolyApproxNodeTest, HePassesEqualThePlainPasses)
{
  const DoubleTensor x = readTcFixture("poly_x");
  struct Case
  {
    std::string function, method;
    double lo, hi;
  };
  // The input range is chosen per function: ReLU spans the full minInput to maxInput, and 1/sqrt
  // stays above zero, where it is defined.
  for (const Case& k : {Case{"relu", "reluByRoots", -20, 10}, Case{"gelu", "geluBySigmoid", -1.5, 1.5},
                        Case{"1/sqrt", "goldschmidt", 0.05, 0.95}}) {
    SCOPED_TRACE(k.function);
    ApproxCircuit c({2, 4, 8});
    c.node->function = k.function;
    c.node->method = k.method;
    c.node->minInput = -20;
    c.node->maxInput = 10;
    c.node->scale = k.function == "gelu" ? 3.0 : 1.0;
    c.node->composition = "g3_g1_f3";
    c.node->numIterations = 5;
    const DoubleTensor v = spreadInto(x, k.lo, k.hi);
    const DoubleTensor got = c.run.run(c.tc, *c.he, v, TTShape({2, 4, 8}), 55, 1.0);
    const DoubleTensor expected = c.node->tcComputeForwardPlain({v});
    expectNear(got, expected, 1e-6);
    // Without automatic bootstrapping no layout is compressed.
    for (const TTShape& s : {TTShape({2, 4, 8}), TTShape({64}), TTShape({1, 4, 16})})
      EXPECT_FALSE(c.node->getRequiresCompress(s));
  }
}

TEST(PolyApproxNodeTest, TransformerModeSplitsAndMergesBack)
{
  // [1, 16, 1] in tiles [1, 4, 16]: dim 1 spans 4 tiles, dim 2 has room.
  const DoubleTensor x = spreadInto(readTcFixture("poly_x"), -5, 5);
  std::vector<double> v = x.getFlattened(false);
  // Keeps the first 16 of the fixture's values, as many as the shape [1, 16, 1] holds.
  v.resize(16);
  DoubleTensor input;
  input.init(std::vector<int>{1, 16, 1}, v, false);
  // The empty mode is the control: it must give the same values without the splitting and merging
  // messages, which are expected in transformer mode alone.
  for (const std::string& mode : {std::string(""), ModelMode::TRANSFORMER_MODE}) {
    SCOPED_TRACE(mode);
    ApproxCircuit c({1, 16, 1}, mode);
    c.node->function = PolyApproxNode::FUNCTION_RELU;
    c.node->method = PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS;
    c.node->maxInput = 8;
    // The messages checked below are read from standard output, so verbosity is raised before the
    // run.
    c.tc.getConfig().verbosity = 1;
    // Declared outside the block so that the result outlives the capture, which ends with the
    // block and before the comparisons that follow.
    DoubleTensor got;
    {
      CoutCapture out;
      // Dim 1 needs 16 / 4 = 4 tiles with 4 values in each, though a tile has 64 slots and could
      // hold all 16. That spare room along dim 2 is what the split can use.
      got = c.run.run(c.tc, *c.he, input, TTShape({1, 4, 16}), 55, 1.0);
      EXPECT_EQ(HasSubstr(out.str(), "   Preprocessing: splitting dim : "), !mode.empty());
      EXPECT_EQ(HasSubstr(out.str(), "   Postprocessing: before merging dims: "), !mode.empty());
      EXPECT_TRUE(HasSubstr(out.str(), "    Applying ReLU by roots approximation\n"));
    }
    expectNear(got, c.node->tcComputeForwardPlain({input}), 1e-6);
    // The split must not show from outside: after merging, the output has the input's original
    // sizes and tile sizes again, so later nodes see the layout they would see without it.
    EXPECT_EQ(c.node->getCachedOutput()->getShape().getOriginalSizes(),
              c.in->getOutputMetadata().ttShape.getOriginalSizes());
    EXPECT_EQ(c.node->getCachedOutput()->getShape().getTileSizes(),
              c.in->getOutputMetadata().ttShape.getTileSizes());
  }
}

// The record is checked in three ways: a full round trip, a cut record, and counts outside their
// range. A new parameter needs a line in the first part, and if it is written last it also shifts
// the byte offsets used further down.
TEST(PolyApproxNodeTest, RecordKeepsEveryParameter)
{
  PolyApproxNode node;
  node.function = PolyApproxNode::FUNCTION_GELU;
  node.method = PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  node.numIterations = 7;
  node.scale = 1.5;
  node.composition = "g3_g1_f3";
  node.minInput = -4;
  node.maxInput = 6;
  node.epsilon = 1e-4;
  node.maxDenominator = 9;
  node.dim = 2;
  node.power = 4;
  node.maxDiff = 2.5;
  node.gRep = 6;
  // Differs from the default of 4 seen on the fresh node below, so a load that skipped this field
  // would be noticed.
  node.fRep = 3;
  std::stringstream bytes;
  node.save(bytes);
  const std::string record = bytes.str();
  // The node is built from its type constant, so the cast also checks that this type is registered
  // to the right class.
  auto loaded = std::dynamic_pointer_cast<PolyApproxNode>(TcNode::constructByType(POLY_APPROX_NODE));
  loaded->load(bytes);
  EXPECT_EQ(loaded->function, node.function);
  EXPECT_EQ(loaded->method, node.method);
  EXPECT_EQ(loaded->numIterations, 7);
  EXPECT_EQ(loaded->scale, 1.5);
  EXPECT_EQ(loaded->composition, "g3_g1_f3");
  EXPECT_EQ(loaded->minInput, -4);
  EXPECT_EQ(loaded->maxInput, 6);
  EXPECT_EQ(loaded->epsilon, 1e-4);
  EXPECT_EQ(loaded->maxDenominator, 9);
  EXPECT_EQ(loaded->dim, 2);
  EXPECT_EQ(loaded->power, 4);
  EXPECT_EQ(loaded->maxDiff, 2.5);
  EXPECT_EQ(loaded->gRep, 6);
  EXPECT_EQ(loaded->fRep, 3);
  const auto clone = std::dynamic_pointer_cast<PolyApproxNode>(node.cloneWithoutWeights());
  EXPECT_EQ(clone->composition, "g3_g1_f3");
  EXPECT_EQ(clone->fRep, 3);

  // A record cut inside the parameters is refused and changes nothing.
  PolyApproxNode target;
  // Dropping 6 bytes removes the 4 bytes of fRep, the last field, and 2 bytes of what precedes it.
  // Since target must stay as it was, load may not assign fields one by one while it reads.
  std::istringstream cut(record.substr(0, record.size() - 6));
  EXPECT_ANY_THROW(target.load(cut));
  EXPECT_TRUE(target.function.empty());
  EXPECT_TRUE(target.composition.empty());
  EXPECT_EQ(target.gRep, 4);

  // Repetition counts cost multiplications: a record asking for a negative
  // or a huge count is refused, and so is a save of one.
  std::string negative = record;
  // fRep is the last 4 bytes of the record. Setting them all to 0xff gives -1 in two's complement
  // whatever the byte order, so the test does not depend on how integers are laid out.
  for (size_t i = negative.size() - 4; i < negative.size(); ++i)
    negative[i] = static_cast<char>(0xff);
  std::istringstream bad(negative);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { target.load(bad); }),
            "PolyApprox record: fRep -1 is outside 0 to 1000");
  // The bad count is the last field, so the rest of the record is valid. gRep staying at 4 and not
  // turning into the record's 6 shows that the range check comes before any assignment to it.
  EXPECT_EQ(target.gRep, 4);
  PolyApproxNode many(node);
  many.numIterations = 5000;
  std::ostringstream sink;
  EXPECT_EQ(messageOf<std::runtime_error>([&] { many.save(sink); }),
            "PolyApprox record: numIterations 5000 is outside 0 to 1000");
  // An empty sink shows that the counts are checked before the first byte is written, so a refused
  // save leaves no partial record behind.
  EXPECT_TRUE(sink.str().empty());
}

TEST(PolyApproxNodeTest, DimensionsOutsideTheIntRangeAreRefused)
{
  const DoubleTensor x = readTcFixture("poly_x");
  PolyApproxNode node;
  node.function = PolyApproxNode::FUNCTION_POWER_NORM;
  node.method = PolyApproxNode::APPROXIMATION_METHOD_POWER_NORM;
  node.power = 2;
  // NaN compares false with both ends of a range, so a check that merely looks for values too
  // small or too large would let it pass, and converting it to int is undefined.
  node.dim = std::nan("");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { node.tcComputeForwardPlain({x}); }),
            "PolyApprox: dim nan is not a number within the int range");
  // A valid dim is put back so that the next refusal can come from power alone.
  node.dim = 2;
  // 1e10 is above 2147483647, the largest 32-bit int. The text is matched by its beginning only,
  // which names the parameter and its value.
  node.power = 1e10;
  EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { node.tcComputeForwardPlain({x}); }),
                        "PolyApprox: power 10000000000"));
}

} // namespace
} // namespace kestrova
