// The plain neural network: its initialisation checks and reader guards, the
// initialisation from an architecture, predictions against numpy forward
// passes, the layer outputs, the input metadata and the attention heads.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/MaxDiff.h"
#include "support/NnTestNetworks.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// All settings but this flag keep their defaults, so the flag alone decides whether the tests
// below ask for random weights.
PlainModelHyperParams paramsWithRandomWeights(bool random)
{
  PlainModelHyperParams p;
  p.setInitRandomWeights(random);
  return p;
}

// The message of the exception nested in e, or "" when none is.
std::string nestedMessage(const std::exception& e)
{
  // rethrow_if_nested returns normally when e carries no nested exception, and control then
  // reaches the empty return below. When it does carry one, the inner exception is thrown and its
  // text is returned.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "";
}

} // namespace

TEST(NeuralNetPlainInitTest, FileCombinationsAndTheirMessages)
{
  // One row is run twice, first through initFromFiles and then through init with streams. The file
  // names are passed both times, because the checks on count and extension work on names.
  struct Case
  {
    std::vector<std::string> files;
    bool random;
    std::string message;
    // The reader's message nested in the error, "" for a refusal before any
    // reader runs.
    std::string nested;
    // message and nested when read from streams, where they differ.
    std::string streamMessage = "";
    // An empty streamMessage means that streams give the same texts as files. Rows refused before
    // a reader runs leave both stream fields out.
    std::string streamNested = "";
  };
  const std::string twoFiles = "Neural network initialization from two files: ";
  const std::string JSON_FAILED = "Neural network architecture initialization from JSON failed: ";
  const std::string NO_NET_JSON = "Failed to open file net.json";
  // The stream text is "not a model". Its leading n makes the JSON parser expect the literal null,
  // and the 1 in parentheses is the line where it gave up.
  const std::string NOT_JSON = "<unspecified file>(1): expected 'null'";
  // Rows run from refusals by count, through refusals by extension and flag, to combinations that
  // reach a reader. The row given as b.onnx, a.json expects a.json to be named first, so the
  // message does not follow the order of the arguments.
  const std::vector<Case> cases = {
      {{}, true, "Neural network initialization takes at least one file/stream, none were given", ""},
      {{"a.json", "b.h5", "c.onnx"},
       false,
       "Neural network initialization takes no more than two files/streams, 3 were given",
       ""},
      {{"m.h5"},
       false,
       "Neural network initialization from a single file: The provided file named m.h5 has a name "
       "with invalid file extension. Extension must either be .json or .onnx",
       ""},
      {{"net.json"},
       false,
       "Neural network initialization from a single JSON file is supported only while "
       "initializing random weights, by setting the hyperparameters initRandomWeights flag to true.",
       ""},
      {{"net.json", "weights.h5"},
       true,
       twoFiles + "cannot initialize random weights, Hyperparameters initRandomWeights flag was "
                  "set to true",
       ""},
      {{"b.onnx", "a.json"},
       false,
       twoFiles + "The provided files named a.json and b.onnx have names with invalid file "
                  "extensions. Extensions must be .h5 and .json",
       ""},
      // Accepted combinations reach their reader (none of these files exists,
      // and the check comes before anything is opened).
      // (The ONNX reader's failures: OnnxReaderFailureIsWrappedAndNested.)
      // The JSON reader fails to open the file, or to parse the stream.
      {{"net.json"}, true, JSON_FAILED + NO_NET_JSON, NO_NET_JSON, JSON_FAILED + NOT_JSON, NOT_JSON},
      // The pair arrives as (weights.h5, net.json) whatever its order; the
      // architecture is read first.
      {{"net.json", "weights.h5"}, false, JSON_FAILED + NO_NET_JSON, NO_NET_JSON, JSON_FAILED + NOT_JSON, NOT_JSON},
      {{"weights.h5", "net.json"}, false, JSON_FAILED + NO_NET_JSON, NO_NET_JSON, JSON_FAILED + NOT_JSON, NOT_JSON},
  };
  // Each row runs with files and with streams. For net.json with random weights, the file run ends
  // in "Failed to open file net.json", while the stream run ends in the parser's complaint about
  // the text.
  for (const Case& c : cases) {
    for (bool streams : {false, true}) {
      SCOPED_TRACE(c.message + (streams ? " (streams)" : " (files)"));
      // A new network for each run keeps one refusal from influencing the next and gives the
      // isInitialized check at the end a known starting state.
      NeuralNetPlain nn;
      try {
        if (streams) {
          PlainModel::InputStreams in;
          // One stream is made per name, so the row without files also passes no streams and meets
          // the "none were given" refusal.
          for (size_t i = 0; i < c.files.size(); ++i)
            in.push_back(std::make_shared<std::istringstream>("not a model"));
          nn.init(paramsWithRandomWeights(c.random), in, c.files);
        } else {
          nn.initFromFiles(paramsWithRandomWeights(c.random), c.files);
        }
        // ADD_FAILURE records the failure and carries on, so the remaining rows are still run.
        // FAIL would leave the whole test at the first accepted row.
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        // The stream texts are used only when the row sets them. For m.h5 streamMessage is empty,
        // so the stream run expects the same message as the file run.
        const bool own = streams && !c.streamMessage.empty();
        EXPECT_EQ(own ? c.streamMessage : c.message, e.what());
        EXPECT_EQ(own ? c.streamNested : c.nested, nestedMessage(e));
      }
      // Whether the names were refused or a reader failed halfway, the network must not report
      // itself as initialised.
      EXPECT_FALSE(nn.isInitialized());
    }
  }
}

TEST(NeuralNetPlainInitTest, OnnxReaderFailureIsWrappedAndNested)
{
  const std::string prefix = "Neural network architecture initialization from ONNX failed: ";
  const std::string notAModel = "ONNX model parsing failed: the input is not a valid ONNX model or is truncated";
  // A single ONNX file reaches its reader with either value of the flag, unlike a single JSON
  // file, which is refused unless random weights are asked for.
  for (bool random : {false, true}) {
    for (bool streams : {false, true}) {
      SCOPED_TRACE(std::string(random ? "random weights" : "plain weights") + (streams ? ", stream" : ", file"));
      // A file that does not exist, or a stream that holds no model.
      const std::string nested = streams ? notAModel : "Failed to open file /nonexistent/m.onnx";
      NeuralNetPlain nn;
      try {
        if (streams)
          nn.init(paramsWithRandomWeights(random), {std::make_shared<std::istringstream>("not a model")},
                  {"m.onnx"});
        else
          nn.initFromFiles(paramsWithRandomWeights(random), {"/nonexistent/m.onnx"});
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        // The outer message is the prefix followed by the reader's own text, and that text is also
        // kept as the nested exception. Checking both keeps the cause available to callers that
        // unwrap it.
        EXPECT_EQ(prefix + nested, e.what());
        EXPECT_EQ(nested, nestedMessage(e));
      }
      EXPECT_FALSE(nn.isInitialized());
    }
  }
}

TEST(NeuralNetPlainInitTest, Hdf5ReaderFailureIsWrappedAndNested)
{
  NeuralNetPlain nn;
  try {
    nn.initWeightsFromHdf5File("/nonexistent/dir/weights.h5");
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    // The reader's wording is not fixed here. The test checks the prefix, then that a nested
    // message exists, and last that prefix plus nested message is the entire text.
    const std::string prefix = "Neural network loading weights from HDF5 failed: ";
    const std::string what = e.what();
    EXPECT_EQ(prefix, what.substr(0, prefix.size()));
    EXPECT_FALSE(nestedMessage(e).empty());
    EXPECT_EQ(prefix + nestedMessage(e), what);
  }
  std::istringstream garbage("not an HDF5 file");
  // For the stream only the prefix is looked for, since the rest of the text comes from the
  // reader.
  EXPECT_TRUE(HasSubstr(errorOf([&] { nn.initWeightsFromHdf5Stream(garbage); }),
                        "Neural network loading weights from HDF5 failed: "));
}

TEST(NeuralNetPlainInitTest, ArchitectureNeedsRandomWeights)
{
  NeuralNetPlain nn;
  // The refusal depends on the flag alone: the same "dense" architecture is accepted in the next
  // test, where the flag is true.
  expectMessage([&] { nn.initFromArch(paramsWithRandomWeights(false), *nntest::buildArch("dense")); },
                "Neural network initialization from architecture object must include initializing "
                "random weights, using Hyperparameters initRandomWeights flag");
  EXPECT_FALSE(nn.isInitialized());
}

TEST(NeuralNetPlainInitTest, RefusedArchitectureLeavesTheNetworkUninitialised)
{
  NeuralNetPlain nn;
  // A circuit without any nodes is refused even though the random weights flag is right. The
  // exception type is left open; what matters is the state of the network afterwards.
  TensorCircuit empty{TensorCircuitConfig()};
  EXPECT_THROW(nn.initFromArch(paramsWithRandomWeights(true), empty), std::exception);
  EXPECT_FALSE(nn.isInitialized());
  // The same network still takes a valid architecture afterwards.
  nn.initFromArch(paramsWithRandomWeights(true), *nntest::buildArch("dense"));
  EXPECT_TRUE(nn.isInitialized());
  // Success has to show in the circuit's flags as well as in isInitialized: the architecture is
  // set and plain weights are present.
  EXPECT_TRUE(nn.getTensorCircuit().hasFlags(
      {TensorCircuit::FLAG_INIT_ARCH, TensorCircuit::FLAG_PLAIN_WEIGHTS}));
}

TEST(NeuralNetPlainInitTest, RandomWeightsFollowTheHyperParameters)
{
  PlainModelHyperParams p = paramsWithRandomWeights(true);
  // The range 2 to 3 excludes zero, so a weight left at zero would fail the lower bound. The upper
  // bound itself must not be drawn, hence the strict comparison below.
  p.setMinRandValue(2.0);
  p.setMaxRandValue(3.0);
  NeuralNetPlain nn;
  nn.initFromArch(p, *nntest::buildArch("dense"));
  const TensorCircuit& tc = nn.getTensorCircuit();
  // Counting the elements keeps the range checks from passing emptily: with no weights in the
  // circuit, the loops would compare nothing.
  int weights = 0;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    for (const DoubleTensor& w : tc.getNode(i).getPlainWeights())
      for (int k = 0; k < w.size(); ++k, ++weights) {
        EXPECT_GE(w.at(k), 2.0);
        EXPECT_LT(w.at(k), 3.0);
      }
  // Two dense layers, 8 to 6 and 6 to 3, each with a bias: 48 + 6 + 18 + 3 = 75 elements.
  EXPECT_EQ(8 * 6 + 6 + 6 * 3 + 3, weights);
}

TEST(NeuralNetPlainInitTest, ConfigAndLinksAfterInitialisation)
{
  for (bool channelsLast : {false, true}) {
    SCOPED_TRACE(channelsLast);
    PlainModelHyperParams p;
    // Only the polynomial coefficient option is switched on. The batch normalisation option is
    // expected to stay false below, which shows that the two are carried over separately.
    p.setPlainPolyActivationCoeffsInEncryptedNn(true);
    p.setModelSpecifiedFixedBatchSize(false);
    auto nn = nntest::makePlainNetwork("conv28", p, channelsLast);
    const TensorCircuit& tc = nn->getTensorCircuit();
    EXPECT_EQ(channelsLast, nn->getNeuralNetConfig().channelsLast);
    EXPECT_FALSE(nn->getNeuralNetConfig().fitMode);
    EXPECT_TRUE(tc.getConfig().plainPolyActivationCoeffsInEncryptedNn);
    EXPECT_FALSE(tc.getConfig().plainBatchNormInEncryptedNn);
    // Addresses are compared, not values. The circuit must refer to the network's own
    // configuration, and the context to the network's own circuit, because equal copies could
    // drift apart later.
    EXPECT_EQ(&nn->getNeuralNetConfig(), &tc.getNeuralNetConfig());
    EXPECT_EQ(&tc, &nn->getNeuralNetContext().getTensorCircuit());
  }
}

TEST(NeuralNetPlainPredictTest, MatchesNumpyForwardPasses)
{
  struct Case
  {
    std::string net;
    bool channelsLast;
  };
  for (const Case& c : std::vector<Case>{{"dense", false},
                                         {"conv28", false},
                                         {"conv28", true},
                                         {"im2col", false},
                                         {"im2col", true},
                                         {"transformer", false}}) {
    SCOPED_TRACE(c.net + (c.channelsLast ? " channels last" : ""));
    auto nn = nntest::makePlainNetwork(c.net, PlainModelHyperParams(), c.channelsLast);
    const DoubleTensor x = nntest::sampleInput(c.net, c.channelsLast);
    // The expected output is looked up by network name only. Both layouts of conv28 and im2col
    // must therefore give the same result, although their inputs are arranged differently.
    const DoubleTensor expected = nntest::expectedOutput(c.net);
    const auto out = nn->predict({std::make_shared<const DoubleTensor>(x)});
    ASSERT_EQ(1u, out.size());
    // The flattened comparison that follows no longer sees dimensions, so the shape has to be
    // checked on its own.
    EXPECT_EQ(expected.getShape(), out[0]->getShape());
    EXPECT_LT(maxDiff(out[0]->getFlattened(false), expected.getFlattened(false)), 1e-9);
  }
}

TEST(NeuralNetPlainPredictTest, LayerOutputsAreKeptOnlyWhenAsked)
{
  auto nn = nntest::makePlainNetwork("dense");
  const auto x = std::make_shared<const DoubleTensor>(nntest::sampleInput("dense"));
  // Saving is off by default: a prediction made before the flag is set must leave no layer outputs
  // behind.
  nn->predict({x});
  EXPECT_TRUE(nn->getLayersOutputs().empty());

  nn->setSaveLayersOutputs(true);
  const auto out = nn->predict({x});
  const std::vector<DoubleTensor>& layers = nn->getLayersOutputs();
  const TensorCircuit& tc = nn->getTensorCircuit();
  // There is one entry per node, stored at the node's index, and the input node counts too. This
  // is what permits the lookups by node index below.
  ASSERT_EQ(static_cast<size_t>(tc.getNumNodes()), layers.size());
  EXPECT_EQ(x->getShape(), layers.at(tc.getInputNodeIndex()).getShape());
  // Four samples by the six outputs of the node that follows the input.
  EXPECT_EQ((std::vector<int>{4, 6}), layers.at(1).getShape());
  EXPECT_EQ(out[0]->getFlattened(false), layers.at(tc.getLastNodeIndex()).getFlattened(false));

  // Cleared again: a prediction on other inputs leaves the kept outputs.
  nn->setSaveLayersOutputs(false);
  // x is const, so a copy is doubled. The changed input matters: repeating x would give the same
  // outputs and could not reveal whether the kept ones had been overwritten.
  DoubleTensor other = *x;
  other.multiplyScalar(2.0);
  nn->predict({std::make_shared<const DoubleTensor>(other)});
  EXPECT_EQ(out[0]->getFlattened(false), nn->getLayersOutputs().at(tc.getLastNodeIndex()).getFlattened(false));
}

TEST(NeuralNetPlainPredictTest, UninitialisedNetworkRefuses)
{
  NeuralNetPlain nn;
  const std::string msg = "NeuralNetPlain has not been initialized yet";
  // Four samples of eight features would suit the dense network, so the refusal comes from the
  // missing initialisation and not from the shape.
  const auto x = std::make_shared<const DoubleTensor>(std::vector<int>{4, 8});
  expectMessage([&] { nn.predict({x}); }, msg);
  expectMessage([&] { nn.getInputsPlainTensorMetadata(); }, msg);
  expectMessage([&] { nn.getInputsBatchDim(); }, msg);
}

TEST(NeuralNetPlainMetadataTest, InputShapesAndLabels)
{
  auto nn = nntest::makePlainNetwork("dense");
  const std::vector<PlainShape> shapes = nn->getInputsPlainTensorMetadata();
  ASSERT_EQ(1u, shapes.size());
  // The -1 marks a batch size that is left open, while the 8 features are fixed.
  EXPECT_EQ((std::vector<int>{-1, 8}), shapes[0].getShape());
  EXPECT_EQ(0, shapes[0].getBatchDim());
  EXPECT_EQ(0, nn->getInputsBatchDim());

  // Fit mode with a fixed batch of 8: the labels take the input's batch.
  auto fixedArch = nntest::buildArch("dense");
  // The open batch is replaced by 8 before the network is initialised, so the shape {8, 8} means 8
  // samples of 8 features, with the batch in dimension 0.
  fixedArch->getNode(fixedArch->getInputNodeIndex()).setInputShapes({PlainShape({8, 8}, 0)});
  PlainModelHyperParams p = paramsWithRandomWeights(true);
  // Making the model trainable switches on fit mode, and the metadata then lists a second input
  // for the labels.
  p.setTrainable(true);
  p.setModelSpecifiedFixedBatchSize(true);
  NeuralNetPlain fit;
  fit.initFromArch(p, *fixedArch);
  const std::vector<PlainShape> fitShapes = fit.getInputsPlainTensorMetadata();
  ASSERT_EQ(2u, fitShapes.size());
  EXPECT_EQ((std::vector<int>{8, 8}), fitShapes[0].getShape());
  EXPECT_EQ((std::vector<int>{8, 1}), fitShapes[1].getShape());
  EXPECT_EQ(0, fitShapes[1].getBatchDim());
  EXPECT_TRUE(fit.getNeuralNetConfig().fitMode);

  // A fixed batch size in the architecture without the flag is an internal
  // fault.
  NeuralNetPlain mismatch;
  p.setTrainable(false);
  p.setModelSpecifiedFixedBatchSize(false);
  // Initialisation itself goes through. The mismatch surfaces only when the metadata is requested,
  // because the batch dimension is 8 where an open one is expected.
  mismatch.initFromArch(p, *fixedArch);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { mismatch.getInputsPlainTensorMetadata(); }),
                        "shapes.at(0).at(batchDim) == PlainShape::DYNAMIC_SIZED_BATCH_DIM"));
}

TEST(NeuralNetPlainTransformerTest, AttentionHeadsFromReshapeTargets)
{
  struct Case
  {
    std::vector<std::vector<int>> targets;
    std::string result; // the head count, or the start of the message
  };
  const std::string notFound =
      "Failed to find the reshape node that defines the number of attention heads. This model is "
      "either not a transformer or an unsupported transformer type.";
  // In the rows that succeed, the count is the middle size of the second target: 12 in {64, 12,
  // 64} and 8 in {2, 8, 4}. A single reshape is not enough. In the last row the second target has
  // order 4 and is refused, even though a target of order 3 follows it.
  const std::vector<Case> cases = {
      {{{1, 64, 768}, {64, 12, 64}}, "12"},
      {{{1, 64, 768}, {128, 12, 64}}, "12"},
      {{{64, 1, 768}, {2, 8, 4}}, "8"},
      {{{1, 64, 768}}, notFound},
      {{}, notFound},
      {{{1, 64, 768}, {1, 64, 12, 64}, {64, 12, 64}}, "Expecting reshape to shapes of order 3. Got shape "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    NeuralNetPlain nn;
    // The nodes go straight into the circuit of a network that was never initialised, so the head
    // count must work from the reshape nodes alone.
    TensorCircuit& tc = nn.getTensorCircuit();
    // prev is the node that the next reshape reads from. The reshapes thus form one chain in the
    // order of the targets, and a row without targets leaves just the input node.
    std::shared_ptr<TcNode> prev = tc.addNode(INPUT_NODE, {});
    for (const std::vector<int>& t : c.targets) {
      auto reshape = std::make_shared<ReshapeNode>();
      reshape->newShape = PlainShape(t, std::nullopt);
      tc.addNode(reshape, {prev});
      prev = reshape;
    }
    const std::string got = errorOf([&] {
      // A found count is thrown as text, so success and refusal both arrive as a message and one
      // comparison serves every row.
      const int heads = nn.getNumTransformerAttentionHeads();
      throw std::runtime_error(std::to_string(heads));
    });
    EXPECT_EQ(c.result, got.substr(0, c.result.size()));
    // The refused shape is printed in the middle of this message. Only the start, checked above,
    // and the end are compared, which leaves the shape's format open.
    if (c.result.rfind("Expecting", 0) == 0) {
      EXPECT_TRUE(endsWith(got, ". This model is either not a transformer, or an unsupported "
                                "transformer type."));
    }
  }
}

TEST(NeuralNetPlainFactoryTest, NetworkRowOfTheFactory)
{
  std::vector<std::string> names;
  for (const auto& t : PlainModel::getAllModelTypes())
    names.push_back(t->getClassName());
  const auto at = std::find(names.begin(), names.end(), "NeuralNetPlain");
  // These three checks protect the iterator arithmetic below: at - 1 needs an entry before the
  // match and at + 1 one after it. The first must come before the third, since end() cannot be
  // advanced.
  ASSERT_NE(names.end(), at);
  ASSERT_NE(names.begin(), at);
  ASSERT_NE(names.end(), at + 1);
  EXPECT_EQ("XGBoostPlain", *(at - 1));
  EXPECT_EQ("LogisticRegressionPlain", *(at + 1));
}
