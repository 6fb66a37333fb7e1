// The ONNX reader on the models of tests/fixtures/ml/onnx (written with the onnx package): the circuits it
// builds, their plain predictions against onnx.reference.ReferenceEvaluator (or numpy's decoding of the
// initializer bytes), and the models it refuses.
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/steps/TcComputeForwardPlain.h"
#include "environment/TestEnvironment.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/OnnxNetwork.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using ::testing::EndsWith;
using kestrova::onnxtest::OnnxNetwork;
using kestrova::onnxtest::onnxReadTensor;

namespace {

// The path is built without a check that the file exists. The last check of the truncation test
// relies on this, as it passes a name with no model behind it.
std::string onnxModel(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/onnx/" + name + ".onnx";
}

// Binary mode keeps the bytes as they are on disk. The check on the stream is not fatal, so a file
// that can't be opened gives a recorded failure and an empty string, and the caller has to check
// the size before cutting the result.
std::string onnxFileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Reads a model that must be refused and returns the message; the exception type is E.
template <class E = std::runtime_error>
std::string onnxRefusal(const std::string& name, bool fixedBatchSize = false)
{
  // The network is a local of the lambda, so just its construction is under test: a refusal has to
  // come while the model is read, before any prediction.
  return messageOf<E>([&] { OnnxNetwork net(onnxModel(name), fixedBatchSize); });
}

// Expected node types are listed in node order, and the input node has index 0. A list of two
// therefore also says that reading the model left no intermediate nodes behind.
const std::vector<std::string> INPUT_POLY{"Input", "Polynomial"};
const std::vector<std::string> INPUT_ADD_UNARY{"Input", "Add_Unary"};
const std::string MATMUL_UNARY = "Matrix_Multiplication_Unary";

} // namespace

// Runs each model end to end: build the circuit, compare its node types, predict on the stored
// input and compare with the stored output. The node types are checked as well because a circuit
// that folds less than expected could still predict the right numbers.
TEST(NeuralNetOnnxParserTest, ModelsPredictTheReferenceOutputs)
{
  struct Case
  {
    std::string model;
    bool fixedBatchSize;
    std::vector<std::string> nodeTypes;
  };
  // The tensor content cases add an initializer to the input, so a value decoded wrongly shows up
  // as a wrong sum. scalar_raw differs from its neighbours in the expected type: its addend is
  // folded into a polynomial, while the others stay in an Add_Unary node.
  const std::vector<Case> cases{
      // Folding: scalar arithmetic on a value becomes one polynomial.
      {"fold_mul_add", false, INPUT_POLY},
      {"fold_square", false, INPUT_POLY},
      {"fold_pow2", false, {"Input", "Polynomial", "Polynomial"}},
      {"sub_left", false, INPUT_POLY},
      {"sub_right", false, INPUT_POLY},
      {"mul_self", false, INPUT_POLY},
      {"pow_zero", false, INPUT_POLY},
      {"pow_weights", false, INPUT_POLY},
      {"div_neg", false, INPUT_POLY},
      // Weights are combined at read time; values meet weight tensors in unary nodes.
      {"weights_fold", false, {"Input", "Sub_Unary"}},
      {"add_unary", false, INPUT_ADD_UNARY},
      {"sub_unary_left", false, {"Input", "Sub_Unary"}},
      {"add_binary", false, {"Input", "Add_Unary", "Mul_Unary", "Add_Binary"}},
      {"matmul_right", false, {"Input", MATMUL_UNARY}},
      {"matmul_left", false, {"Input", MATMUL_UNARY}},
      {"poly_matmul", false, {"Input", "Polynomial", MATMUL_UNARY}},
      {"last_node_output", false, {"Input", MATMUL_UNARY, "Polynomial"}},
      {"fixed_batch", true, INPUT_POLY},
      // Tensor contents: the initializer added to the input shows the decoded values.
      {"float_raw", true, INPUT_ADD_UNARY},
      {"float_raw_3d", true, INPUT_ADD_UNARY},
      {"float_both", true, INPUT_ADD_UNARY},
      {"float_25_bytes", true, INPUT_ADD_UNARY},
      {"int8_raw", true, INPUT_ADD_UNARY},
      {"uint8_raw", true, INPUT_ADD_UNARY},
      {"bool_raw", true, INPUT_ADD_UNARY},
      {"uint16_raw", true, INPUT_ADD_UNARY},
      {"int16_raw", true, INPUT_ADD_UNARY},
      {"uint32_raw", true, INPUT_ADD_UNARY},
      {"int32_raw", true, INPUT_ADD_UNARY},
      {"int64_raw", true, INPUT_ADD_UNARY},
      {"uint64_raw", true, INPUT_ADD_UNARY},
      {"double_raw", true, INPUT_ADD_UNARY},
      {"int32_typed", true, INPUT_ADD_UNARY},
      {"int64_typed", true, INPUT_ADD_UNARY},
      {"double_typed", true, INPUT_ADD_UNARY},
      {"uint64_typed", true, INPUT_ADD_UNARY},
      {"scalar_raw", true, INPUT_POLY},
      {"external", true, INPUT_ADD_UNARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::ifstream io(testenv::fixturesDir() + "/ml/onnx/" + c.model + ".txt");
    // A fatal assertion returns from the test function, so a missing text file ends the whole loop
    // and not just this case.
    ASSERT_TRUE(io.good());
    // Both tensors come from the same stream, the input first and the expected output after it, so
    // these two reads must keep their order.
    const DoubleTensor x = onnxReadTensor(io);
    const DoubleTensor expected = onnxReadTensor(io);
    // Declared outside the try block so that the comparison below can use it. It holds a
    // prediction only if nothing was thrown.
    DoubleTensor y;
    try {
      OnnxNetwork net(onnxModel(c.model), c.fixedBatchSize);
      EXPECT_EQ(c.nodeTypes, net.nodeTypes());
      y = net.predict(x);
    } catch (const std::exception& e) {
      // An exception counts as a failure of this model alone. Going on to the next case skips the
      // comparison, which would otherwise run on an empty tensor, and still lets the remaining
      // models be tried.
      ADD_FAILURE() << e.what();
      continue;
    }
    // Equal shapes mean equal element counts, which the loop below needs: it is bounded by the
    // expected values and indexes the predicted ones with the same i.
    ASSERT_EQ(expected.getShape(), y.getShape());
    const std::vector<double> want = expected.getFlattened(false);
    const std::vector<double> got = y.getFlattened(false);
    // The tolerance is absolute for small values and relative for large ones, with the change at
    // 1e7, where 1e-12 * 1e7 = 1e-5. An expected value of 1e10 may be off by 0.01, which leaves
    // room for rounding in the wide integer cases.
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(want[i], got[i], std::max(1e-5, 1e-12 * std::fabs(want[i]))) << "element " << i;
  }
}

// Checks the folded coefficients themselves, which the prediction test sees just through their
// effect. They are stored from the constant term upwards: {3, -1} is 3 - x, {-3, 1} is x - 3 and
// {0, 0, 1} is x squared.
TEST(NeuralNetOnnxParserTest, FoldedPolynomialsHoldTheirCoefficientsAndFeedFromTheSource)
{
  struct Case
  {
    std::string model;
    std::vector<double> coefficients;
  };
  for (const Case& c : std::vector<Case>{{"fold_mul_add", {0.5, 0.5}},
                                         {"fold_square", {0.25, 0.5, 0.25}},
                                         {"sub_left", {3, -1}},
                                         {"sub_right", {-3, 1}},
                                         {"mul_self", {0, 0, 1}},
                                         {"pow_zero", {1, 1}}}) {
    SCOPED_TRACE(c.model);
    OnnxNetwork net(onnxModel(c.model));
    // Two nodes, the input and one polynomial, mean that the arithmetic was folded completely. The
    // fatal check also protects the access to node 1 below.
    ASSERT_EQ(2, net.tc.getNumNodes());
    // A cast to a reference throws std::bad_cast when the node has another type, so a wrong node
    // ends the test here instead of being read as a polynomial.
    const auto& poly = dynamic_cast<const PolyNode&>(net.tc.getNode(1));
    // Exact comparison of doubles works here because the listed coefficients, such as 0.25 and
    // 0.5, are represented exactly in binary.
    EXPECT_EQ(c.coefficients, poly.coefs);
    EXPECT_EQ(PolyNode::polyActivation, poly.activationType);
    ASSERT_EQ(1u, poly.getInputNodes().size());
    // The polynomial must take the input node directly. A link to some intermediate node would
    // mean that part of the expression was not folded.
    EXPECT_EQ(0, poly.getInputNodes()[0]->getIndexId());
  }
  // Pow of a pending sum materialises the sum first, then squares that node's output.
  OnnxNetwork pow2(onnxModel("fold_pow2"));
  // The two polynomials together equal the single one of fold_square: for x = 3 the first gives
  // 0.5 + 1.5 = 2 and the second 4, while 0.25 + 0.5 * 3 + 0.25 * 9 is 4 as well.
  ASSERT_EQ(3, pow2.tc.getNumNodes());
  EXPECT_EQ((std::vector<double>{0.5, 0.5}), dynamic_cast<const PolyNode&>(pow2.tc.getNode(1)).coefs);
  EXPECT_EQ((std::vector<double>{0, 0, 1}), dynamic_cast<const PolyNode&>(pow2.tc.getNode(2)).coefs);
  // Pow(2, 0.5) of two weights is the weight sqrt(2).
  OnnxNetwork root(onnxModel("pow_weights"));
  const std::vector<double> coefs = dynamic_cast<const PolyNode&>(root.tc.getNode(1)).coefs;
  // The size is checked fatally because coefficient 1, the factor of x, is read next.
  ASSERT_EQ(2u, coefs.size());
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since a power of 0.5 and a square root
  // need not round to the same double.
  EXPECT_DOUBLE_EQ(std::sqrt(2.0), coefs[1]);
}

// Subtraction and matrix multiplication depend on the order of their operands, so the node has to
// remember on which side the weight stood. Each pair of models here covers both values of the
// flag.
TEST(NeuralNetOnnxParserTest, WeightSideAndNamesOfUnaryNodes)
{
  OnnxNetwork right(onnxModel("matmul_right"));
  const auto& mr = dynamic_cast<const MatMulUnaryNode&>(right.tc.getNode(1));
  EXPECT_FALSE(mr.weightIsLeft);
  EXPECT_EQ("y", mr.getName());
  OnnxNetwork left(onnxModel("matmul_left"));
  EXPECT_TRUE(dynamic_cast<const MatMulUnaryNode&>(left.tc.getNode(1)).weightIsLeft);
  OnnxNetwork subLeft(onnxModel("sub_unary_left"));
  EXPECT_TRUE(dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(subLeft.tc.getNode(1)).isWeightFirst);
  OnnxNetwork addRight(onnxModel("add_unary"));
  const auto& ar = dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(addRight.tc.getNode(1));
  EXPECT_FALSE(ar.isWeightFirst);
  // The weight has one element but the shape [1], not the empty shape of a scalar. That is why it
  // stays a weight of a unary node instead of being folded into a polynomial; div_by_shape_1 below
  // is refused over the same difference.
  EXPECT_EQ(std::vector<int>{1}, ar.getPlainWeightShapes().at(0));
  // The input node and a materialised polynomial keep empty names.
  OnnxNetwork poly(onnxModel("fold_mul_add"));
  EXPECT_EQ("", poly.tc.getNode(0).getName());
  EXPECT_EQ("", poly.tc.getNode(1).getName());
}

TEST(NeuralNetOnnxParserTest, InputShapeAndBatchSize)
{
  // N symbolic: a dynamic batch; a declared batch is kept only when the model's batch size is fixed.
  OnnxNetwork symbolic(onnxModel("ir14_batch"));
  // A batch dimension of -1 stands for a size that is left open until prediction.
  EXPECT_EQ((std::vector<int>{-1, 3, 4, 4}), symbolic.tc.getNode(0).getOutputShape().getShape());
  // The same file is read twice, so the flag alone explains the difference: its declared batch of
  // 2 is kept with true and replaced by -1 with false.
  OnnxNetwork fixed(onnxModel("fixed_batch"), true);
  EXPECT_EQ((std::vector<int>{2, 3, 4, 4}), fixed.tc.getNode(0).getOutputShape().getShape());
  OnnxNetwork dynamic(onnxModel("fixed_batch"), false);
  EXPECT_EQ((std::vector<int>{-1, 3, 4, 4}), dynamic.tc.getNode(0).getOutputShape().getShape());
  EXPECT_FALSE(fixed.tc.getConfig().channelsLast);
}

TEST(NeuralNetOnnxParserTest, RandomWeightsLeaveOnlyWeightShapes)
{
  OnnxNetwork plain(onnxModel("matmul_right"));
  // The flag string is compared whole, so any further flag set by the parser would fail the test
  // too.
  EXPECT_EQ("[plain_weights]", plain.tc.getFlagsAsString());
  ASSERT_EQ(1u, plain.tc.getNode(1).getPlainWeights().size());
  EXPECT_EQ((std::vector<int>{3, 2}), plain.tc.getNode(1).getPlainWeights()[0].getShape());

  OnnxNetwork random(onnxModel("matmul_right"), false, true);
  EXPECT_EQ("[]", random.tc.getFlagsAsString());
  // The shape of the weight must still be known although its values are absent, and it has to
  // equal the shape found in the plain circuit above.
  EXPECT_EQ((std::vector<int>{3, 2}), random.tc.getNode(1).getPlainWeightShapes().at(0));
  // The loop accepts both ways of having no values: an empty list of weights, or a list whose
  // tensors are empty.
  for (const DoubleTensor& w : random.tc.getNode(1).getPlainWeights())
    EXPECT_EQ(0, w.size());
  OnnxNetwork unary(onnxModel("add_unary"), false, true);
  EXPECT_EQ(std::vector<int>{1}, unary.tc.getNode(1).getPlainWeightShapes().at(0));
  for (const DoubleTensor& w : unary.tc.getNode(1).getPlainWeights())
    EXPECT_EQ(0, w.size());
}

// Each model has to fail with std::runtime_error and exactly the listed message, under a dynamic
// batch size, which is the default of onnxRefusal.
TEST(NeuralNetOnnxParserTest, RefusedModels)
{
  struct Case
  {
    std::string model;
    std::string message;
  };
  // The large dimensions are chosen to look harmless once cut to 32 bits. 4294967299 is 2^32 + 3
  // and would become 3; 2147483648 is one more than the largest int; 65536 * 65536 is 2^32, which
  // would wrap to 0 and then agree with the 0 values found. scalar_empty expects 1 value because
  // the product over an empty shape is 1.
  const std::vector<Case> cases{
      {"relu_sigmoid", "Neural network initialization from ONNX encountered the following "
                       "currently-unsupported operator type(s): Relu, Sigmoid"},
      {"two_inputs", "NN with a single non-initializer input only is supported. Received NN with multiple "
                     "non-initializer inputs (for example, a and b)"},
      {"all_initializers", "NN with a single non-initializer input only is supported. Received NN with "
                           "multiple inputs and no non-initializer inputs"},
      {"input_1d", "Expecting the NN input to be at least 2D"},
      {"no_node", "Tensor circuit contains an input node only"},
      {"unknown_attribute", "Node add1 includes an unknown attribute: \"foo \""},
      {"add_three_inputs", "Expecting Add operator to have 2 input(s), 3 found"},
      {"div_by_shape_1", "Expected connection w to contain a tensor with single scalar value with an empty "
                         "shape, tensor has size 1 and shape [1]"},
      {"pow_fraction", "Pow operator should have a non-negative integer exponent, 2.500000 found"},
      {"pow_negative", "Pow operator should have a non-negative integer exponent, -1.000000 found"},
      {"reciprocal_zero", "Cannot apply element-wise inverse on a tensor with zero values"},
      {"reciprocal_value", "Reciprocal operator is only supported on weights, cannot apply it on connection x"},
      {"mul_weights_shapes", "Performing binary operation on two weights tensors (a and b) with different "
                             "shapes is not supported"},
      {"matmul_weights", "Performing MatMul operation on two non-scalar weights tensors (A and B) is not "
                         "supported"},
      {"fold_degree", "Folding Mul node y would give a polynomial of degree 6000, more than the supported "
                      "4096"},
      // Tensor contents.
      {"int8_in_int32_data", "Error when parsing tensor: tensor declares a shape with 4 values but the actual "
                             "number of values found is 0"},
      {"float16_raw", "Bad data type 10 for a tensor. Expecting one of the following types: "
                      "onnx::TensorProto::FLOAT (1), TensorProto::DOUBLE (11), TensorProto::BOOL (9), "
                      "TensorProto::UINT8 (2), TensorProto::INT8 (3), TensorProto::UINT16 (4), "
                      "TensorProto::INT16 (5), TensorProto::UINT32 (12), TensorProto::INT32 (6), "
                      "TensorProto::UINT64 (13), TensorProto::INT64 (7)"},
      {"scalar_empty", "Error when parsing tensor: tensor declares a shape with 1 values but the actual "
                       "number of values found is 0"},
      // Dimensions are checked whole and their product counted in 64 bits.
      {"dim_2p32_plus_3", "Error when parsing tensor: dimension 4294967299 is outside the supported range"},
      {"dim_negative", "Error when parsing tensor: dimension -1 is outside the supported range"},
      {"input_dim_2p31", "Error when parsing input x: dimension 2147483648 is outside the supported range"},
      {"dims_65536_65536", "Error when parsing tensor: tensor declares a shape with 4294967296 values but the "
                           "actual number of values found is 0"},
      // External data: the file's size must give the declared count before it is read.
      {"external_short", "Error when parsing tensor: tensor declares a shape with 6 values but the actual "
                         "number of values found is 5"},
      {"external_directory", "External data file " + testenv::fixturesDir() +
                                 "/ml/onnx/adir of tensor t is not a regular file"},
      {"external_missing", "Failed to open file " + testenv::fixturesDir() + "/ml/onnx/missing.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // The whole text is compared, spaces included, so a change to the wording of a parser message
    // has to be repeated in this list.
    EXPECT_EQ(c.message, onnxRefusal(c.model));
  }
}

TEST(NeuralNetOnnxParserTest, UnsupportedOperatorsAreRefusedBeforeAnyNode)
{
  // The parser is called directly on a circuit owned by the test, because the circuit must still
  // be there to look at after the constructor has thrown. The braces keep the declaration from
  // being read as that of a function.
  TensorCircuit tc{TensorCircuitConfig()};
  EXPECT_ANY_THROW(NeuralNetOnnxParser(onnxModel("relu_sigmoid"), false, tc, false, VERBOSITY_NONE));
  // Not even the input node may exist, so the operators have to be looked through before the
  // circuit is touched.
  EXPECT_EQ(0, tc.getNumNodes());
}

// These models fail on asserted conditions, reported as assert_error, or on a failed lookup,
// reported as std::out_of_range, and not with the runtime_error of the refusals above.
TEST(NeuralNetOnnxParserTest, BrokenInternalRulesAndGraphOrder)
{
  struct Case
  {
    std::string model;
    std::string condition;
  };
  for (const Case& c :
       std::vector<Case>{{"external_subdir", "rawDataToDoubleVector: Assertion failed: filename == "
                                             "FileUtils::extractFilename(filename)"},
                         {"external_offset", "rawDataToDoubleVector: Assertion failed: "
                                             "tensor.external_data_size() == 1"},
                         {"empty_initializer", "Assertion failed: ci.tensor.size() > 0"}}) {
    SCOPED_TRACE(c.model);
    // Just the end of the message is compared, which leaves open what the assertion puts in front
    // of the condition.
    EXPECT_THAT(onnxRefusal<assert_error>(c.model), EndsWith(c.condition));
  }
  // From a stream there is no directory to look the external file up in.
  std::ifstream in(onnxModel("external"), std::ios::binary);
  EXPECT_THAT(messageOf<assert_error>([&] { OnnxNetwork net(in, true); }),
              EndsWith("rawDataToDoubleVector: Assertion failed: !baseDirPath.empty()"));
  // A node that uses a value no earlier node produced.
  onnxRefusal<std::out_of_range>("out_of_order");
}

TEST(NeuralNetOnnxParserTest, TruncatedOrCorruptFilesAreRefused)
{
  const std::string bytes = onnxFileBytes(onnxModel("poly_matmul"));
  // An unreadable file would give an empty string, for which bytes.size() - 1 below wraps around
  // to a huge number. The fatal check stops before that and makes sure that half of the file is a
  // real cut.
  ASSERT_GT(bytes.size(), 40u);
  const std::string refusal =
      "ONNX model parsing failed: the input is not a valid ONNX model or is truncated";
  // The damage is a file cut in half, one without its last byte, and one with three extra bytes.
  // In the protobuf encoding a set high bit says that a number goes on, so the trailing 0xff bytes
  // form a number without an end.
  for (const std::string& damaged :
       {bytes.substr(0, bytes.size() / 2), bytes.substr(0, bytes.size() - 1), bytes + "\xff\xff\xff"}) {
    std::istringstream in(damaged);
    EXPECT_EQ(refusal, messageOf<std::runtime_error>([&] { OnnxNetwork net(in); }));
  }
  // An empty stream is an empty model: it has no input.
  std::istringstream empty("");
  // Parsing succeeds on zero bytes, so the refusal comes from the later check on inputs and reads
  // the same as for all_initializers.
  EXPECT_EQ("NN with a single non-initializer input only is supported. Received NN with multiple inputs and "
            "no non-initializer inputs",
            messageOf<std::runtime_error>([&] { OnnxNetwork net(empty); }));
  // The whole file from a stream reads as from the file.
  std::istringstream whole(bytes);
  OnnxNetwork net(whole);
  // The undamaged bytes go through the same stream constructor, which shows that the refusals
  // above come from the damage and not from reading a stream.
  EXPECT_EQ((std::vector<std::string>{"Input", "Polynomial", MATMUL_UNARY}), net.nodeTypes());
  EXPECT_EQ("Failed to open file " + onnxModel("nope"),
            messageOf<std::runtime_error>([&] { OnnxNetwork missing(onnxModel("nope")); }));
}
