// The plain neural network read from the ONNX models of tests/fixtures/ml/onnx (NeuralNetPlain::initFromFiles
// and init from a stream): its input shapes, its predictions against onnx.reference.ReferenceEvaluator, and
// the reader's refusals behind the network's prefix.
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNetPlain.h"
#include "environment/TestEnvironment.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "support/OnnxNetwork.h"

using namespace kestrova;
using kestrova::onnxtest::OnnxNetwork;
using kestrova::onnxtest::onnxReadTensor;

namespace {

std::string plainOnnxModel(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/onnx/" + name + ".onnx";
}

// Leaves the other hyper-parameters at their defaults, so the batch mode is the one setting that
// varies between the tests here.
PlainModelHyperParams plainOnnxParams(bool fixedBatchSize)
{
  PlainModelHyperParams params;
  params.setModelSpecifiedFixedBatchSize(fixedBatchSize);
  return params;
}

} // namespace

// Takes a selection of the parser's models through NeuralNetPlain, to show that the network hands
// the file and the batch mode on to the reader correctly.
TEST(NeuralNetPlainOnnxTest, ModelsPredictTheReferenceOutputs)
{
  struct Case
  {
    std::string model;
    bool fixedBatchSize;
  };
  for (const Case& c : std::vector<Case>{{"fold_mul_add", false},
                                         {"fold_pow2", false},
                                         {"sub_left", false},
                                         {"add_binary", false},
                                         {"matmul_right", false},
                                         {"matmul_left", false},
                                         {"poly_matmul", false},
                                         {"fixed_batch", true},
                                         {"float_raw", true},
                                         {"external", true}}) {
    SCOPED_TRACE(c.model);
    std::ifstream io(testenv::fixturesDir() + "/ml/onnx/" + c.model + ".txt");
    ASSERT_TRUE(io.good());
    const DoubleTensor x = onnxReadTensor(io);
    // The expected output follows the input in the same stream, so this read must come second.
    const DoubleTensor expected = onnxReadTensor(io);
    try {
      OnnxNetwork net = OnnxNetwork::throughPlainNetwork(plainOnnxModel(c.model), c.fixedBatchSize);
      const DoubleTensor y = net.predict(x);
      // A shape mismatch returns from the whole test, which also keeps the loop below from
      // indexing past the predicted values. An exception, by contrast, fails one model and lets
      // the next one run.
      ASSERT_EQ(expected.getShape(), y.getShape());
      const std::vector<double> want = expected.getFlattened(false);
      const std::vector<double> got = y.getFlattened(false);
      // The tolerance is 1e-5 up to a magnitude of 1 and grows with the value beyond it: an
      // expected 2000 may be off by 0.02.
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(want[i], got[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << "element " << i;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(NeuralNetPlainOnnxTest, StreamReadsAsTheFile)
{
  std::ifstream io(testenv::fixturesDir() + "/ml/onnx/poly_matmul.txt");
  const DoubleTensor x = onnxReadTensor(io);
  const DoubleTensor expected = onnxReadTensor(io);
  NeuralNetPlain nn;
  // The stream is opened in binary mode, since a model file is not text, and is passed as a shared
  // pointer together with a file name.
  nn.init(plainOnnxParams(false),
          {std::make_shared<std::ifstream>(plainOnnxModel("poly_matmul"), std::ios::binary)}, {"poly_matmul.onnx"});
  // The network takes shared pointers to constant tensors, so x is copied into a new one. Reading
  // the result with at(0) throws if there is no output at all.
  const PlainModel::Outputs out = nn.predict({std::make_shared<const DoubleTensor>(x)});
  ASSERT_EQ(expected.getShape(), out.at(0)->getShape());
  const std::vector<double> want = expected.getFlattened(false);
  const std::vector<double> got = out.at(0)->getFlattened(false);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(want[i], got[i], 1e-5 * std::max(1.0, std::fabs(want[i])));
}

TEST(NeuralNetPlainOnnxTest, InputShapeFollowsTheBatchMode)
{
  struct Case
  {
    std::string model;
    bool fixedBatchSize;
    std::vector<int> shape;
  };
  // The model fixed_batch appears with both settings: its batch of 2 is reported when the size is
  // fixed and becomes -1 otherwise.
  for (const Case& c : std::vector<Case>{{"ir14_batch", false, {-1, 3, 4, 4}},
                                         {"fixed_batch", false, {-1, 3, 4, 4}},
                                         {"fixed_batch", true, {2, 3, 4, 4}}}) {
    // The suffix tells the two runs of fixed_batch apart in a failure message.
    SCOPED_TRACE(c.model + (c.fixedBatchSize ? " fixed batch" : ""));
    NeuralNetPlain nn;
    nn.initFromFiles(plainOnnxParams(c.fixedBatchSize), {plainOnnxModel(c.model)});
    const std::vector<PlainShape> inputs = nn.getInputsPlainTensorMetadata();
    ASSERT_EQ(1u, inputs.size());
    EXPECT_EQ(c.shape, inputs[0].getShape());
  }
}

TEST(NeuralNetPlainOnnxTest, ReaderRefusalsCarryThePrefix)
{
  // The network puts this text in front of the reader's own message, which must follow it
  // unchanged.
  const std::string prefix = "Neural network architecture initialization from ONNX failed: ";
  struct Case
  {
    std::string model;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"relu_sigmoid", "Neural network initialization from ONNX encountered the following "
                            "currently-unsupported operator type(s): Relu, Sigmoid"},
           {"two_inputs", "NN with a single non-initializer input only is supported. Received NN with multiple "
                          "non-initializer inputs (for example, a and b)"},
           {"no_node", "Tensor circuit contains an input node only"},
           {"pow_fraction", "Pow operator should have a non-negative integer exponent, 2.500000 found"}}) {
    SCOPED_TRACE(c.model);
    NeuralNetPlain nn;
    try {
      nn.initFromFiles(plainOnnxParams(false), {plainOnnxModel(c.model)});
      // Reached when the model was accepted. ADD_FAILURE records the failure without throwing, so
      // the check after the try block still runs.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // One side is a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(prefix + c.message, e.what());
    }
    // A failed initialization must leave the network reporting that it is not initialized.
    EXPECT_FALSE(nn.isInitialized());
  }
}

TEST(NeuralNetPlainOnnxTest, RefusedModelLeavesTheNetworkReadyForAnother)
{
  // The first model fails after its input node was made; the second must be read on an empty circuit.
  NeuralNetPlain nn;
  // This refusal is about an exponent, found while nodes are being built, unlike an unsupported
  // operator, which is found before the circuit has any node.
  EXPECT_THROW(nn.initFromFiles(plainOnnxParams(false), {plainOnnxModel("pow_fraction")}), std::runtime_error);
  EXPECT_FALSE(nn.isInitialized());
  nn.initFromFiles(plainOnnxParams(false), {plainOnnxModel("fold_mul_add")});
  // The count is the input and one polynomial. An input node left over from the failed attempt
  // would make it 3.
  EXPECT_EQ(2, nn.getTensorCircuit().getNumNodes());
  std::ifstream io(testenv::fixturesDir() + "/ml/onnx/fold_mul_add.txt");
  const DoubleTensor x = onnxReadTensor(io);
  const DoubleTensor expected = onnxReadTensor(io);
  const PlainModel::Outputs out = nn.predict({std::make_shared<const DoubleTensor>(x)});
  const std::vector<double> want = expected.getFlattened(false);
  const std::vector<double> got = out.at(0)->getFlattened(false);
  // Here just the element counts are compared, which is what the loop needs to index both vectors.
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(want[i], got[i], 1e-5);
}
