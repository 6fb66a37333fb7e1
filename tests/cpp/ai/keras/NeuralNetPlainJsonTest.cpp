// The plain neural network initialised from Keras JSON architectures: alone
// with random weights, or with their HDF5 weights, from files and from
// streams; its predictions against the numpy forward passes of the keras
// fixtures (tests/fixtures/ml/keras/make_keras_fixtures.py); the reader's
// refusals as the network reports them; and a refused initialisation that
// leaves the network ready for another one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/PolyNode.h"
#include "environment/TestEnvironment.h"
#include "math/DoubleTensor.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

std::string kerasFixturePath(const std::string& file)
{
  return testenv::fixturesDir() + "/ml/keras/" + file;
}

/// A tensor of the fixture generator: a shape line, then the row-major values.
DoubleTensor readKerasFixtureTensor(const std::string& name)
{
  std::ifstream in(kerasFixturePath(name + ".txt"));
  if (!in)
    throw std::runtime_error("missing fixture " + name);
  std::string line;
  std::getline(in, line);
  std::istringstream shapeLine(line);
  std::vector<int> shape;
  for (int d; shapeLine >> d;)
    shape.push_back(d);
  std::getline(in, line);
  std::istringstream valueLine(line);
  std::vector<double> values;
  for (double v; valueLine >> v;)
    values.push_back(v);
  DoubleTensor t;
  t.init(shape, values, false);
  return t;
}

/// The single output of nn on x.
DoubleTensor predictOne(const NeuralNetPlain& nn, const DoubleTensor& x)
{
  const PlainModel::Outputs out = nn.predict({std::make_shared<const DoubleTensor>(x)});
  if (out.size() != 1 || !out[0])
    throw std::runtime_error("expected one output");
  return *out[0];
}

/// Expects actual to equal expected in shape and, value by value, within
/// 1e-5 relative (absolute below 1).
void expectCloseToOracle(const DoubleTensor& expected, const DoubleTensor& actual)
{
  ASSERT_EQ(expected.getShape(), actual.getShape());
  for (int i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(expected.at(i), actual.at(i), 1e-5 * std::max(1.0, std::abs(expected.at(i)))) << i;
}

std::vector<std::string> nodeTypes(const NeuralNetPlain& nn)
{
  std::vector<std::string> types;
  const TensorCircuit& tc = nn.getTensorCircuit();
  for (int i = 0; i < tc.getNumNodes(); ++i)
    types.push_back(tc.getNode(i).getTypeAsString());
  return types;
}

PlainModelHyperParams randomWeights(bool random)
{
  PlainModelHyperParams p;
  p.setInitRandomWeights(random);
  return p;
}

std::string fileText(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The message of the exception nested in e, or "" when none is.
std::string nestedReaderMessage(const std::exception& e)
{
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "";
}

const std::string JSON_PREFIX = "Neural network architecture initialization from JSON failed: ";
const std::string HDF5_PREFIX = "Neural network loading weights from HDF5 failed: ";

TEST(NeuralNetPlainJsonTest, ArchitectureWithHdf5WeightsPredictsNumpy)
{
  // Each model's files copied under the names "w.h5" and "arch.json"; the
  // pair is read whichever order it is given in.
  struct Case
  {
    std::string model;
    std::vector<std::string> types;
  };
  for (const Case& c : std::vector<Case>{
           {"mlp", {"Input", "Fully_Connected", "Polynomial", "Fully_Connected"}},
           {"cnn", {"Input", "Convolution", "Batch_Norm", "Polynomial", "Flatten", "Fully_Connected"}},
           {"branches",
            {"Input", "Fully_Connected", "Fully_Connected", "Add_Binary", "Polynomial", "Concat", "Fully_Connected"}},
           {"pool", {"Input", "Average_Pooling", "Average_Pooling", "Flatten", "Fully_Connected"}},
       }) {
    SCOPED_TRACE(c.model);
    const fs::path dir = uniqueScratch("keras_" + c.model + "_");
    const std::string weights = (dir / "w.h5").string();
    const std::string arch = (dir / "arch.json").string();
    fs::copy_file(kerasFixturePath(c.model + ".h5"), weights);
    fs::copy_file(kerasFixturePath(c.model + ".json"), arch);
    const DoubleTensor x = readKerasFixtureTensor(c.model + "_input");
    const DoubleTensor expected = readKerasFixtureTensor(c.model + "_output");
    for (const std::vector<std::string>& files :
         {std::vector<std::string>{weights, arch}, std::vector<std::string>{arch, weights}}) {
      NeuralNetPlain nn;
      nn.initFromFiles(PlainModelHyperParams(), files);
      ASSERT_TRUE(nn.isInitialized());
      EXPECT_EQ(c.types, nodeTypes(nn));
      EXPECT_TRUE(nn.getNeuralNetConfig().channelsLast);
      expectCloseToOracle(expected, predictOne(nn, x));
    }

    // The same from streams (given as arch, weights: sorted by extension).
    NeuralNetPlain fromStreams;
    fromStreams.init(PlainModelHyperParams(),
                     {std::make_shared<std::istringstream>(fileText(arch)),
                      std::make_shared<std::istringstream>(fileText(weights))},
                     {"arch.json", "w.h5"});
    expectCloseToOracle(expected, predictOne(fromStreams, x));
  }
}

TEST(NeuralNetPlainJsonTest, PolyActivationWithRandomWeights)
{
  // coefs [1, 2, 3] is x^2 + 2x + 3, whatever weights are drawn (the model
  // has none), from the file and from a stream.
  const DoubleTensor x = readKerasFixtureTensor("poly_input");
  const DoubleTensor expected = readKerasFixtureTensor("poly_output");
  NeuralNetPlain fromFile;
  fromFile.initFromFiles(randomWeights(true), {kerasFixturePath("poly.json")});
  EXPECT_EQ((std::vector<std::string>{"Input", "Polynomial"}), nodeTypes(fromFile));
  const auto& poly = dynamic_cast<const PolyNode&>(fromFile.getTensorCircuit().getNode(1));
  EXPECT_EQ((std::vector<double>{3, 2, 1}), poly.coefs);
  expectCloseToOracle(expected, predictOne(fromFile, x));

  NeuralNetPlain fromStream;
  fromStream.init(randomWeights(true),
                  {std::make_shared<std::istringstream>(fileText(kerasFixturePath("poly.json")))}, {"poly.json"});
  expectCloseToOracle(expected, predictOne(fromStream, x));
}

TEST(NeuralNetPlainJsonTest, FileCombinationsAreCheckedBeforeReading)
{
  // Real, readable files: the combination is refused before either is read.
  const fs::path dir = uniqueScratch("keras_names_");
  const std::string net = (dir / "net.json").string();
  const std::string weights = (dir / "weights.h5").string();
  fs::copy_file(kerasFixturePath("mlp.json"), net);
  fs::copy_file(kerasFixturePath("mlp.h5"), weights);
  struct Case
  {
    std::vector<std::string> files;
    bool random;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{net},
            false,
            "Neural network initialization from a single JSON file is supported only while initializing random "
            "weights, by setting the hyperparameters initRandomWeights flag to true."},
           {{net, weights},
            true,
            "Neural network initialization from two files: cannot initialize random weights, Hyperparameters "
            "initRandomWeights flag was set to true"},
       }) {
    SCOPED_TRACE(c.message);
    NeuralNetPlain nn;
    try {
      nn.initFromFiles(randomWeights(c.random), c.files);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, e.what());
      EXPECT_EQ("", nestedReaderMessage(e));
    }
    EXPECT_FALSE(nn.isInitialized());
    EXPECT_EQ(0, nn.getTensorCircuit().getNumNodes());
  }
}

/// A Keras document of one input layer of the given shape and one layer.
std::string kerasDocument(const std::string& modelClass,
                          const std::string& inputShape,
                          const std::string& layerClass,
                          const std::string& layerConfig)
{
  return "{\"class_name\": \"" + modelClass +
         "\", \"config\": {\"name\": \"m\", \"layers\": [{\"class_name\": \"InputLayer\", \"config\": {\"name\": "
         "\"x\", \"batch_input_shape\": " +
         inputShape + "}}, {\"class_name\": \"" + layerClass + "\", \"config\": {\"name\": \"l\"" +
         (layerConfig.empty() ? "" : ", " + layerConfig) + "}}]}}";
}

TEST(NeuralNetPlainJsonTest, ReaderRefusalsAreWrappedAndNested)
{
  const std::string conv = "\"filters\": 2, \"use_bias\": true, \"kernel_size\": [3, 3], \"strides\": [1, 1], ";
  struct Case
  {
    std::string doc;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {kerasDocument("Model", "[null, 4]", "Dense", "\"units\": 2, \"use_bias\": true"),
            "Only Keras Sequential or Functional APIs supported, received Model"},
           {kerasDocument("Sequential", "[null, 4]", "Dropout", "\"rate\": 0.5"),
            "Neural network initialization from JSON encountered an operator type that is currently not supported: "
            "Dropout"},
           {kerasDocument("Sequential", "[null, 28, 28]", "Flatten", ""),
            "Input shape for Conv2D layer must be (height,width,channels), input shape for Dense layer must be "
            "(height,), any other shape is not supported. Received the following input sizes: [28,28]"},
           {kerasDocument("Sequential", "[null, 8, 8, 1]", "Conv2D",
                          conv + "\"padding\": \"SAME\", \"data_format\": \"channels_last\""),
            "Supported padding modes for Conv2D are \"valid\" or \"same\", \"SAME\" given"},
           {kerasDocument("Sequential", "[null, 8, 8, 1]", "Conv2D",
                          conv + "\"padding\": \"valid\", \"data_format\": \"channels_first\""),
            "Only channels_last data format is supported, channels_first given"},
           {kerasDocument("Sequential", "[null, 4]", "Activation", "\"activation\": \"relu\""),
            "Using the \"Activation\" class is deprecated, please use the SquareActivation class"},
       }) {
    SCOPED_TRACE(c.message);
    const fs::path dir = uniqueScratch("keras_refused_");
    const std::string path = (dir / "arch.json").string();
    std::ofstream(path) << c.doc;
    for (bool stream : {false, true}) {
      NeuralNetPlain nn;
      try {
        if (stream)
          nn.init(randomWeights(true), {std::make_shared<std::istringstream>(c.doc)}, {"arch.json"});
        else
          nn.initFromFiles(randomWeights(true), {path});
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(JSON_PREFIX + c.message, e.what());
        EXPECT_EQ(c.message, nestedReaderMessage(e));
      }
      EXPECT_FALSE(nn.isInitialized());
      EXPECT_EQ(0, nn.getTensorCircuit().getNumNodes());
    }
  }

  // A file that cannot be opened fails in the reader too.
  NeuralNetPlain nn;
  const std::string missing = (uniqueScratch("keras_missing_") / "absent.json").string();
  try {
    nn.initFromFiles(randomWeights(true), {missing});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(JSON_PREFIX + "Failed to open file " + missing, e.what());
  }
}

TEST(NeuralNetPlainJsonTest, RefusedInitialisationCanBeFollowedByAnother)
{
  // The architecture is read, then the weights are refused (a weights file
  // that is no HDF5 file, or one written for another architecture): the
  // network keeps no node of the refused one and takes the right files next.
  const fs::path dir = uniqueScratch("keras_retry_");
  const std::string arch = (dir / "arch.json").string();
  const std::string garbage = (dir / "garbage.h5").string();
  fs::copy_file(kerasFixturePath("mlp.json"), arch);
  std::ofstream(garbage) << "not an HDF5 file";
  for (const std::string& badWeights : {garbage, kerasFixturePath("cnn.h5")}) {
    SCOPED_TRACE(badWeights);
    NeuralNetPlain nn;
    try {
      nn.initFromFiles(PlainModelHyperParams(), {badWeights, arch});
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(HDF5_PREFIX, what.substr(0, HDF5_PREFIX.size()));
    }
    EXPECT_FALSE(nn.isInitialized());
    EXPECT_EQ(0, nn.getTensorCircuit().getNumNodes());

    nn.initFromFiles(PlainModelHyperParams(), {kerasFixturePath("mlp.h5"), arch});
    expectCloseToOracle(readKerasFixtureTensor("mlp_output"), predictOne(nn, readKerasFixtureTensor("mlp_input")));
  }
}

} // namespace
} // namespace kestrova
namespace kestrova {
namespace {

TEST(NeuralNetPlainJsonTest, WindowLargerThanItsPaddedInputIsRefused)
{
  // A 3x3 pooling window of stride 2 on a 2x2 image has no output position
  // without padding (Keras reports a negative size); "same" padding makes
  // room for one, whose mean counts the padding.
  const std::string valid = kerasDocument("Sequential", "[null, 2, 2, 1]", "AveragePooling2D",
                                          "\"pool_size\": [3, 3], \"strides\": [2, 2], \"padding\": \"valid\", "
                                          "\"data_format\": \"channels_last\"");
  const std::string conv = kerasDocument("Sequential", "[null, 4, 6, 1]", "Conv2D",
                                         "\"filters\": 1, \"use_bias\": false, \"kernel_size\": [5, 5], "
                                         "\"strides\": [1, 1], \"padding\": \"valid\", \"data_format\": "
                                         "\"channels_last\"");
  struct Case
  {
    std::string doc;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {valid, "Node l has a window of 3x3 larger than its padded input of 2x2"},
           {conv, "Node l has a window of 5x5 larger than its padded input of 4x6"},
       }) {
    NeuralNetPlain nn;
    const std::string what = errorOf([&] {
      nn.init(randomWeights(true), {std::make_shared<std::istringstream>(c.doc)}, {"arch.json"});
    });
    EXPECT_EQ(c.message, what);
    EXPECT_FALSE(nn.isInitialized());
    EXPECT_EQ(0, nn.getTensorCircuit().getNumNodes());
  }

  std::string same = valid;
  same.replace(same.find("\"valid\""), 7, "\"same\"");
  NeuralNetPlain nn;
  nn.init(randomWeights(true), {std::make_shared<std::istringstream>(same)}, {"arch.json"});
  DoubleTensor x;
  x.init(std::vector<int>{1, 2, 2, 1}, std::vector<double>{1, 2, 3, 4}, false);
  const DoubleTensor y = predictOne(nn, x);
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1}), y.getShape());
  // Padding of 1 after each axis: the window covers the whole image and 5 zeros.
  EXPECT_NEAR(10.0 / 9, y.at(0), 1e-12);
}

} // namespace
} // namespace kestrova
