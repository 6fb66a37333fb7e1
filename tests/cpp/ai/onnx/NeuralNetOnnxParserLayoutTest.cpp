// The ONNX reader's shape, layout and constant operators on the models of
// tests/fixtures/ml/onnx/make_onnx_layout_fixtures.py: the nodes they make (or fold away), their plain
// predictions against onnx.reference.ReferenceEvaluator, and the models they refuse.
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "environment/TestEnvironment.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/OnnxNetwork.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using kestrova::onnxtest::OnnxNetwork;
using kestrova::onnxtest::onnxReadTensor;

namespace {

// The name is a bare stem: this adds the directory and ".onnx", while expectLayoutReference builds
// the matching ".txt" path from the same stem. Both spell out the directory, so a move of the
// fixtures must change the two together.
std::string layoutModel(const std::string& name)
{
  return testenv::fixturesDir() + "/ml/onnx_layout/" + name + ".onnx";
}

/// The network of a model through the reader, or through the plain neural network.
OnnxNetwork layoutNetwork(const std::string& name, bool fixedBatchSize, bool throughPlainNetwork)
{
  // Both routes take the same model path and batch mode, so a caller can hold them to one set of
  // expectations.
  if (throughPlainNetwork)
    return OnnxNetwork::throughPlainNetwork(layoutModel(name), fixedBatchSize);
  return OnnxNetwork(layoutModel(name), fixedBatchSize);
}

/// Checks the prediction of a model on its fixture input against its fixture output (1e-5 relative).
void expectLayoutReference(const std::string& name, OnnxNetwork& net)
{
  // The text file holds the input tensor first and the expected output second. Both reads share
  // this stream, so swapping them would feed the expected output to the network.
  std::ifstream io(testenv::fixturesDir() + "/ml/onnx_layout/" + name + ".txt");
  // A failed ASSERT returns from this helper alone, not from the calling test, so a loop over
  // models goes on with its next case. The macro also requires the helper to return void.
  ASSERT_TRUE(io.good()) << name;
  const DoubleTensor x = onnxReadTensor(io);
  const DoubleTensor expected = onnxReadTensor(io);
  const DoubleTensor y = net.predict(x);
  // Equal shapes mean equal element counts, so a mismatch must end the helper before the loop
  // below indexes got by the size of want.
  ASSERT_EQ(expected.getShape(), y.getShape());
  const std::vector<double> want = expected.getFlattened(false);
  const std::vector<double> got = y.getFlattened(false);
  // The tolerance is relative above magnitude 1 and absolute below it: an expected 200 may be off
  // by 2e-3, an expected 0.01 by 1e-5. Without the floor of 1, an expected zero would demand an
  // exact match.
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(want[i], got[i], 1e-5 * std::max(1.0, std::fabs(want[i]))) << "element " << i;
}

// The refusal has to come while the network is being constructed, since nothing is predicted here.
// E is the exception type handed to messageOf: the default serves the models refused with a
// message for the user, and BrokenInternalRules passes assert_error instead.
template <class E = std::runtime_error>
std::string layoutRefusal(const std::string& name, bool fixedBatchSize = false)
{
  return messageOf<E>([&] { OnnxNetwork net(layoutModel(name), fixedBatchSize); });
}

} // namespace

// Builds each table entry by both routes and checks two things. The node list shows which
// operators became nodes and which folded away; the prediction shows that the values survived,
// which a correct node list alone would not prove.
TEST(NeuralNetOnnxParserLayoutTest, ModelsPredictTheReferenceOutputs)
{
  struct Case
  {
    // Stem of both the ".onnx" model and its ".txt" reference data.
    std::string model;
    bool fixedBatchSize;
    // Expected types in node order, beginning with the Input node. An operator that folds away has
    // no entry.
    std::vector<std::string> nodeTypes;
  };
  // "reshape" and "shape_chain" stand here once per batch mode and share one reference file, so
  // the mode must not change the output. "slice_whole" expects a Polynomial with no Slice before
  // it, whereas "slice_symbolic_whole_batch" expects the Slice as well.
  const std::vector<Case> cases{
      // Computed data: one layout node per operator, or none.
      {"reshape", false, {"Input", "Reshape"}},
      {"reshape_minus_one_last", false, {"Input", "Reshape"}},
      {"reshape_minus_one_first", false, {"Input", "Reshape"}},
      {"reshape", true, {"Input", "Reshape"}},
      {"reshape_fixed_minus_one", true, {"Input", "Reshape"}},
      {"flatten", false, {"Input", "Flatten"}},
      {"transpose", false, {"Input", "Transpose"}},
      {"unsqueeze_squeeze", false, {"Input", "Unsqueeze", "Squeeze"}},
      {"squeeze_axes", false, {"Input", "Squeeze"}},
      {"slice", false, {"Input", "Slice"}},
      {"slice_whole", false, {"Input", "Polynomial"}},
      // A symbolic batch dimension, outside fixed-batch mode.
      {"slice_symbolic_batch", false, {"Input", "Slice"}},
      {"slice_symbolic_whole_batch", false, {"Input", "Slice", "Polynomial"}},
      {"reshape_symbolic_batch", false, {"Input", "Reshape"}},
      {"gather_last", false, {"Input", "Slice"}},
      {"gather_pending", false, {"Input", "Polynomial", "Slice"}},
      {"gather_negative_axis", false, {"Input", "Slice"}},
      {"cast_value", false, {"Input", "Polynomial"}},
      // Weights: the operators fold into constants, which one node then uses.
      {"weight_layout_chain", false, {"Input", "Add_Unary"}},
      {"weight_gather_cast", false, {"Input", "Add_Unary"}},
      {"weight_cast_bool", false, {"Input", "Add_Unary"}},
      {"weight_cast_uint8", false, {"Input", "Add_Unary"}},
      {"expand_add", false, {"Input", "Add_Unary"}},
      {"expand_column", false, {"Input", "Add_Unary"}},
      {"weight_reshape", false, {"Input", "Add_Unary"}},
      {"shape_chain", false, {"Input", "Reshape"}},
      {"shape_chain", true, {"Input", "Reshape"}},
      {"shape_start", false, {"Input", "Flatten", "Slice", "Add_Unary"}},
      {"shape_start_last", false, {"Input", "Flatten", "Slice", "Add_Unary"}},
  };
  for (const Case& c : cases) {
    for (bool throughPlainNetwork : {false, true}) {
      // The trace lasts for one loop round, so a failure reported inside expectLayoutReference
      // still names its variant, such as "reshape fixed batch through NeuralNetPlain".
      SCOPED_TRACE(c.model + (c.fixedBatchSize ? " fixed batch" : "") +
                   (throughPlainNetwork ? " through NeuralNetPlain" : ""));
      // An exception from building or predicting would otherwise leave the test body and skip the
      // remaining cases. Caught here, it counts as a failure of one variant and the loops go on.
      try {
        OnnxNetwork net = layoutNetwork(c.model, c.fixedBatchSize, throughPlainNetwork);
        // A mismatch here does not end the round, so the prediction is still compared.
        EXPECT_EQ(c.nodeTypes, net.nodeTypes());
        expectLayoutReference(c.model, net);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// Looks nodes up by index: 0 is the Input, so 1 is the first node made from an operator. A
// dynamic_cast to a reference throws std::bad_cast when the node has another type, which ends the
// whole test and not just one check.
TEST(NeuralNetOnnxParserLayoutTest, LayoutNodesHoldTheParametersRead)
{
  // Reshape targets: the batch entry is the dynamic batch, a -1 is resolved from the input's shape.
  for (const char* name : {"reshape", "reshape_minus_one_last", "reshape_minus_one_first"}) {
    SCOPED_TRACE(name);
    OnnxNetwork net(layoutModel(name));
    // The reference points to a node held by net, so net must outlive it.
    const auto& reshape = dynamic_cast<const ReshapeNode&>(net.tc.getNode(1));
    // Three ways of writing the target end in one stored shape. The 32 is a concrete number even
    // where the model wrote -1 for it, and the -1 that remains stands for the batch.
    EXPECT_EQ((std::vector<int>{-1, 32}), reshape.newShape.getShape());
    EXPECT_EQ("y", reshape.getName());
  }
  OnnxNetwork fixed(layoutModel("reshape"), true);
  // The model that gave {-1, 32} above now stores its batch size of 3 in the first entry.
  EXPECT_EQ((std::vector<int>{3, 32}), dynamic_cast<const ReshapeNode&>(fixed.tc.getNode(1)).newShape.getShape());
  OnnxNetwork fixedMinusOne(layoutModel("reshape_fixed_minus_one"), true);
  EXPECT_EQ((std::vector<int>{4, 3}),
            dynamic_cast<const ReshapeNode&>(fixedMinusOne.tc.getNode(1)).newShape.getShape());

  // starts [2], ends [-1], axes [-2] on [N, 10, 8]: start 2, end 9 on axis 1.
  OnnxNetwork slice(layoutModel("slice"));
  const auto& s = dynamic_cast<const SliceNode&>(slice.tc.getNode(1));
  // Negative values count from the end: axis -2 of 3 dimensions is 3 - 2 = 1, and end -1 on a size
  // of 10 is 10 - 1 = 9. The node holds the resolved numbers, not those in the model.
  EXPECT_EQ(std::vector<int>{2}, s.starts);
  EXPECT_EQ(std::vector<int>{9}, s.ends);
  EXPECT_EQ(std::vector<int>{1}, s.axes);
  EXPECT_EQ("y", s.getName());
  // Gather of index -1 on axis 1 of [N, 5, 8]: row 4, the axis kept with size 1.
  OnnxNetwork gather(layoutModel("gather_last"));
  const auto& g = dynamic_cast<const SliceNode&>(gather.tc.getNode(1));
  // A Gather of one index becomes a one-row Slice: -1 on a size of 5 is 5 - 1 = 4, and the end is
  // 4 + 1 = 5 because it is exclusive.
  EXPECT_EQ(std::vector<int>{4}, g.starts);
  EXPECT_EQ(std::vector<int>{5}, g.ends);
  EXPECT_EQ(std::vector<int>{1}, g.axes);
  EXPECT_EQ((std::vector<int>{-1, 1, 8}), g.getOutputShape().getShape());

  OnnxNetwork transpose(layoutModel("transpose"));
  // Batch axis 0 stays in place while the other two swap, so [N, a, b] becomes [N, b, a].
  EXPECT_EQ((std::vector<int>{0, 2, 1}), dynamic_cast<const TransposeNode&>(transpose.tc.getNode(1)).perm);
  // Unsqueeze keeps the axes read; Squeeze without axes removes the dimensions of size 1.
  OnnxNetwork squeeze(layoutModel("unsqueeze_squeeze"));
  EXPECT_EQ(std::vector<int>{2}, dynamic_cast<const UnsqueezeNode&>(squeeze.tc.getNode(1)).axes);
  // An axis inserted at 2 turns [N, 4, 8] into [N, 4, 1, 8], and the squeeze takes it out again.
  // The dynamic batch, held as -1, must not be mistaken for a dimension of size 1.
  EXPECT_EQ((std::vector<int>{-1, 4, 8}), squeeze.tc.getNode(2).getOutputShape().getShape());
  OnnxNetwork squeezeAxes(layoutModel("squeeze_axes"));
  EXPECT_EQ(std::vector<int>{1}, dynamic_cast<const SqueezeNode&>(squeezeAxes.tc.getNode(1)).axes);
}

// The Expand leaves no node and no enlarged weight: the add node keeps the {1, 4} tensor and
// relies on broadcasting to reach the expanded shape.
TEST(NeuralNetOnnxParserLayoutTest, ExpandedWeightKeepsItsUnexpandedTensorInTheNode)
{
  for (bool randomWeights : {false, true}) {
    SCOPED_TRACE(randomWeights ? "random weights" : "plain weights");
    OnnxNetwork net(layoutModel("expand_add"), false, randomWeights);
    const auto& add = dynamic_cast<const ElementwiseBroadcastingUnaryNode&>(net.tc.getNode(1));
    EXPECT_EQ((std::vector<int>{1, 4}), add.getPlainWeightShapes().at(0));
    // The shape list is checked in both rounds, the weight tensor itself just in the round with
    // plain weights.
    if (!randomWeights) {
      EXPECT_EQ((std::vector<int>{1, 4}), add.getPlainWeights().at(0).getShape());
    }
  }
}

// Compares whole messages, so a change of wording, punctuation or number format in the reader
// needs the same change in this table.
TEST(NeuralNetOnnxParserLayoutTest, RefusedModels)
{
  struct Case
  {
    std::string model;
    bool fixedBatchSize;
    std::string message;
  };
  // Shared tail of the message for an unsupported cast of a weight, kept apart from the table for
  // its length.
  const std::string castTypes =
      "Expecting one of the following types: onnx::TensorProto::FLOAT (1), TensorProto::DOUBLE (11), "
      "TensorProto::BOOL (9), TensorProto::UINT8 (2), TensorProto::INT8 (3), TensorProto::UINT16 (4), "
      "TensorProto::INT16 (5), TensorProto::UINT32 (12), TensorProto::INT32 (6), TensorProto::UINT64 (13), "
      "TensorProto::INT64 (7)";
  // Some numbers behind the refusals: [-1,3] cannot hold 10 slots because 10 / 3 leaves a
  // remainder of 1; axis -4 on 3 dimensions resolves to -1, which is still outside; 20000 * 20000
  // is 400000000, above the limit of 268435456 values.
  const std::vector<Case> cases{
      {"slice_step2", false, "Slice operator is currently supported only with steps equal 1, 2 received"},
      {"slice_batch", false,
       "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is effective."},
      {"slice_symbolic_batch_axis", false,
       "Cannot slice along a batch dimension (0) unless a model-specified fixed batch size is effective."},
      {"shape_symbolic_batch", false,
       "Node shape (operator Shape) needs the model's batch size, while the model input's batch dimension is "
       "symbolic; export the model with a fixed batch size and use the model-specified fixed batch size"},
      {"reshape_symbolic_minus_one_last", false,
       "Node reshape (operator Reshape) needs the model's batch size, while the model input's batch dimension is "
       "symbolic; export the model with a fixed batch size and use the model-specified fixed batch size"},
      {"reshape_batch", false,
       "Cannot reshape into shape [6,16]. The shape has batch size of 6 while the batch size of the model input "
       "is 3. The batch size must not be manipulated"},
      {"reshape_two_minus_ones", false,
       "Cannot reshape into shape [2,-1,-1], shape must include positive values only, with the exception of an "
       "optional single -1 value"},
      {"reshape_zero", false,
       "Cannot reshape into shape [0,4], shape must include positive values only, with the exception of an "
       "optional single -1 value"},
      {"reshape_fixed_slots", true,
       "Cannot reshape into shape [-1,3]. The new shape defines 3 slots and a \"-1\" value, while the original "
       "shape has 10 slots. No integer value can replace the \"-1\" value such that the new shape has the same "
       "number of slots."},
      {"gather_computed_indices", false,
       "Gather operator is only supported on data and indices which are weights, cannot apply it on data and "
       "indices associated with connections x and i"},
      {"gather_out_of_range", false,
       "Gather node g has index (i) which are outside the valid range for axis=1: [0,5)"},
      {"gather_not_int", false, "Gather node g defines indices (i) which are non-ints"},
      {"gather_axis_outside", false, "Gather node g has axis -4, while its data x has 3 dimensions"},
      {"gather_indices_order", false,
       "Gather operator g is applied on non-weight data (x) and indices (i). When applied to non-weight data we "
       "currently only support slicing, with indices a tensor of order 0. The actual order of the indices is 1"},
      {"gather_huge", false,
       "Gather operator result of shape [20000,20000] holds more than the supported 268435456 values"},
      {"unsqueeze_no_axes", false,
       "Parsing axes for node u failed: could not detect the desired element either as a separate input or as "
       "an attribute of the node"},
      {"unsqueeze_fraction", false, "Parsing axes for node u encountered a value of 2.500000 which is not an integer"},
      {"unsqueeze_axes_2d", false,
       "Parsing axes for node u encountered a tensor of shape [2,2] while expecting 1D tensor of integers"},
      {"unsqueeze_empty_axes", false, "Unsqueeze layer axes should not be empty"},
      {"flatten_axis2", false,
       "Node f includes an attribute \"axis\" for which the only value currently supported is 1, value given: 2"},
      {"transpose_no_perm", false, "Node t is missing an attribute perm"},
      {"cast_weight_float16", false,
       "Cast operator \"to\" attribute encountered data type 10 that is not supported. " + castTypes},
      {"cast_value_int64", false,
       "Kestrova only supports Cast operator on a non-weight with \"to\" attribute that specifies casting into "
       "onnx::TensorProto::FLOAT (1) or onnx::TensorProto::DOUBLE (11), a value of 7 given"},
      {"expand_zero", false,
       "Expand operator shape must include positive values for all dimension sizes, a shape of [3,0] received"},
      {"expand_value", false, "Expand operator is only supported on weights, cannot apply it on connection x"},
      {"expand_huge", false,
       "Expand operator result of shape [1048576,1048576] holds more than the supported 268435456 values"},
      {"pad_flatten", false, "Pad operator must be followed by an AveragePool operator"},
      {"pad_reflect", false,
       "Node p1 includes an attribute \"mode\" for which the only value currently supported is \"constant\", "
       "value given: reflect"},
      {"pad_value", false,
       "Node p1 includes an attribute \"value\" for which the only value currently supported is 0, value "
       "given: 1.5"},
      {"pad_three_inputs", false, "Expecting Pad operator to have at most 2 input(s), 3 found"},
      {"constant_float_attribute", false, "Node c includes an unknown attribute: \"value_float \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(c.message, layoutRefusal(c.model, c.fixedBatchSize));
  }
  // A weight reshape resolves no -1: the tensor's own reshape refuses it.
  EXPECT_ANY_THROW(OnnxNetwork(layoutModel("reshape_weight_minus_one")));
}

// These models trip an assertion in the reader instead of getting a worded refusal, so the
// expected exception is assert_error.
TEST(NeuralNetOnnxParserLayoutTest, BrokenInternalRules)
{
  struct Case
  {
    std::string model;
    // End of the assertion message, which quotes the condition as the source writes it. Renaming a
    // variable in that condition, or the function where one is named, changes this text.
    std::string condition;
  };
  for (const Case& c : std::vector<Case>{
           {"shape_start_equals_end", "parseShapeOperator: Assertion failed: start < end"},
           // The empty constant a Shape of a scalar gives is refused by the connection check.
           {"shape_of_scalar", "Assertion failed: ci.tensor.size() > 0"},
           // An input given as an empty name is left out: without axes, the starts must cover every axis.
           {"slice_empty_axes_name",
            "parseSliceOperator: Assertion failed: starts.size() == static_cast<std::size_t>(order)"},
           {"slice_lists_differ", "parseSliceOperator: Assertion failed: starts.size() == ends.size()"}}) {
    SCOPED_TRACE(c.model);
    // Matches the ending alone, so whatever the message puts before the condition may vary.
    EXPECT_THAT(layoutRefusal<assert_error>(c.model), ::testing::EndsWith(c.condition));
  }
}

// Runs several layout operators in one graph, where the output shape of one feeds the next, and
// checks the values by both routes. It sets no expectation on the node list.
TEST(NeuralNetOnnxParserLayoutTest, LayoutMixPredictsTheReference)
{
  // Transpose, Slice with axes and steps inputs, Unsqueeze, Squeeze, ReduceMean with its axes as an input and
  // Concat of two computed tensors.
  OnnxNetwork net(layoutModel("layout_mix"));
  expectLayoutReference("layout_mix", net);
  OnnxNetwork plain = OnnxNetwork::throughPlainNetwork(layoutModel("layout_mix"));
  expectLayoutReference("layout_mix", plain);
}

// Both models are refused while the network is built, over the contents of the pads. A Pad with no
// AveragePool after it is a different refusal, covered by "pad_flatten" in RefusedModels.
TEST(NeuralNetOnnxParserLayoutTest, PadsReadByTheAveragePoolAfterAPad)
{
  // The pads of a Pad are read by the AveragePool that follows it.
  struct Case
  {
    std::string model;
    std::string message;
  };
  // ONNX lists the padding before all axes, then the padding after them. In [0,1,1,1,0,0,1,1] the
  // first half is batch 0, channels 1, height 1, width 1, so the channel entry of 1 causes the
  // refusal. Four axes need 2 * 4 = 8 integers, hence the refusal of 6.
  for (const Case& c : std::vector<Case>{
           {"pad_channels", "Pad operator pads should contain 0 padding for the channels and batch dimensions, "
                            "received [0,1,1,1,0,0,1,1]"},
           {"pad_six", "Pad operator pads should contain 8 integers, 6 found"}}) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(c.message, layoutRefusal(c.model));
  }
}
