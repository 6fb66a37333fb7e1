// The modes a network can run in, the input layouts of the modes, the
// alignment of a circuit to a mode and the marking of interleaved nodes.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "ai/nn/NeuralNetArch.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/utils/Assertions.h"
#include "math/PlainShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/NnTestNetworks.h"
#include "support/ScopedInternalFlag.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using PackedToOrig = std::vector<std::optional<int>>;

// A network of the named test architecture with random weights; stride, when
// given, replaces the strides of every convolution.
std::shared_ptr<NeuralNetPlain> archNetwork(const std::string& net,
                                            const std::string& subclass = "",
                                            std::optional<int> stride = std::nullopt)
{
  auto arch = nntest::buildArch(net);
  // The strides are changed on the architecture, before initFromArch below builds the network from
  // it; a later change to arch would come too late for that call.
  if (stride.has_value())
    for (int i = 0; i < arch->getNumNodes(); ++i)
      if (arch->getNode(i).getType() == CONV_2D_NODE) {
        // The cast is to a reference, so a node whose type tag and class disagree throws
        // std::bad_cast here instead of keeping its old stride.
        auto& conv = dynamic_cast<ConvolutionNode&>(arch->getNode(i));
        conv.strideRows = *stride;
        conv.strideCols = *stride;
      }
  PlainModelHyperParams p;
  // No weights are supplied, so tests using this helper can rely on node types, shapes and
  // attributes but not on particular weight values.
  p.setInitRandomWeights(true);
  p.setModelSubclass(subclass);
  auto nn = std::make_shared<NeuralNetPlain>();
  nn->initFromArch(p, *arch);
  return nn;
}

// Keeps the order of the modes, so comparing the result with a list also checks the order in which
// they are offered.
std::vector<std::string> modeNames(const std::vector<ModelMode>& modes)
{
  std::vector<std::string> res;
  for (const ModelMode& m : modes)
    res.push_back(m.name);
  return res;
}

// Serialises the circuit so that two states can be compared as strings; a change shows up only if
// save writes it.
std::string savedBytes(const TensorCircuit& tc)
{
  std::ostringstream out;
  tc.save(out);
  return out.str();
}

} // namespace

TEST(NeuralNetArchModesTest, ModesOfferedPerNetwork)
{
  struct Case
  {
    std::string label;
    std::string net;
    std::optional<int> stride;
    bool allowInternalStride;
    // The names expected from getModelModes, in order.
    std::vector<std::string> modes;
  };
  const std::string plan = "conv_inter_ext_size_plan_5D";
  const std::string flattening = "conv_internal_stride_flattening_5D";
  // Any convolution adds the plan mode to the regular one. Stride 3 removes both internal-stride
  // modes even where the configuration allows them, and image-to-column is offered only for the
  // single convolution on one channel.
  const std::vector<Case> cases = {
      {"dense", "dense", std::nullopt, true, {"regular_3D"}},
      {"two convolutions", "conv28", std::nullopt, false, {"regular_5D", plan, flattening}},
      {"two convolutions, internal stride allowed",
       "conv28",
       std::nullopt,
       true,
       {"regular_5D", plan, flattening, "conv_internal_stride_5D"}},
      {"one convolution on one channel", "im2col", std::nullopt, false, {"regular_5D", plan, flattening, "conv_image_to_col"}},
      {"stride 3", "im2col", 3, true, {"regular_5D", plan, "conv_image_to_col"}},
      {"stride 3, two convolutions", "conv28", 3, true, {"regular_5D", plan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto nn = archNetwork(c.net, "", c.stride);
    // The flag lives in the network's configuration and has to be set before getModelModes is
    // asked. In this table it affects only conv_internal_stride_5D: the flattening variant is
    // offered for conv28 with the flag off as well.
    nn->getNeuralNetConfig().allowConvInternalStride = c.allowInternalStride;
    const std::vector<ModelMode> modes = NeuralNetArch::getModelModes(*nn);
    EXPECT_EQ(c.modes, modeNames(modes));
    for (const ModelMode& m : modes) {
      SCOPED_TRACE(m.name);
      // The batch goes to the last packed dim of every regular-family layout.
      EXPECT_EQ(m.tileDims - 1, m.getInputsBatchDim());
      // Image-to-column uses three tile dimensions even on a convolutional network whose other
      // modes use five, so its batch dimension is 2 instead of 4.
      EXPECT_EQ(m.name == "conv_image_to_col" ? 3 : (c.net == "dense" ? 3 : 5), m.tileDims);
      EXPECT_FALSE(m.hasOutputsBatchDim());
    }
  }
}

TEST(NeuralNetArchModesTest, SubclassesGetTheirFixedModes)
{
  // The subclass selects a single fixed mode here, in place of the regular family tested above.
  const std::vector<ModelMode> bert = NeuralNetArch::getModelModes(*archNetwork("transformer", "bert"));
  ASSERT_EQ(1u, bert.size());
  EXPECT_EQ("transformer_3d", bert[0].name);
  EXPECT_EQ(3, bert[0].tileDims);
  EXPECT_EQ(2, bert[0].getInputsBatchDim());
  {
    // The guard has its own block, so it is destroyed before the generation checks below. With the
    // flag on, the mode loses its batch dimension, because the split mapping gives original
    // dimension 0 no packed dimension.
    ScopedInternalFlag split("transformerUseSplitDims", true);
    const std::vector<ModelMode> splitModes =
        NeuralNetArch::getModelModes(*archNetwork("transformer", "bert"));
    ASSERT_EQ(1u, splitModes.size());
    EXPECT_FALSE(splitModes[0].hasInputsBatchDim());
  }

  const std::vector<ModelMode> gen =
      NeuralNetArch::getModelModes(*archNetwork("transformer", "custom_generation"));
  ASSERT_EQ(1u, gen.size());
  EXPECT_EQ("custom_generation_3d", gen[0].name);
  EXPECT_EQ(3, gen[0].tileDims);
  EXPECT_FALSE(gen[0].hasInputsBatchDim());

  // The same architecture with an empty subclass is offered regular_3D, so it is the subclass name
  // alone that is refused.
  auto gpt = archNetwork("dense", "gpt");
  EXPECT_EQ("Unrecognized NN subclass: gpt",
            messageOf<std::invalid_argument>([&] { NeuralNetArch::getModelModes(*gpt); }));
}

TEST(NeuralNetArchModesTest, OtherPlainModelsAreRefused)
{
  // The smallest concrete PlainModel: the overrides return empty results just to make the class
  // instantiable. The expected std::bad_cast is what a failed dynamic_cast to a reference throws.
  class OtherPlain : public PlainModel
  {
  public:
    std::vector<PlainShape> getInputsPlainTensorMetadata() const override { return {}; }
    std::shared_ptr<HeModel> getEmptyHeModel(const HeContext&) const override { return nullptr; }
    std::string getClassName() const override { return "OtherPlain"; }

  protected:
    void doInit(const PlainModelHyperParams&, const InputStreams&, const std::vector<std::string>&) override {}
    Outputs predictImpl(const Inputs&) const override { return {}; }
  };
  OtherPlain other;
  EXPECT_THROW(NeuralNetArch::getModelModes(other), std::bad_cast);
}

TEST(NeuralNetArchLayoutTest, RegularLayouts)
{
  struct Case
  {
    std::vector<int> shape;
    bool channelsLast;
    int order;
    // Entry i names the original dimension held by packed dimension i; std::nullopt marks a packed
    // dimension that holds none.
    PackedToOrig expected;
  };
  // The batch goes last, the other dimensions fill from the front, and the gap between them stays
  // empty: four dimensions in order 5 leave packed dimension 3 free. Channels-last moves the
  // channel to the front for an image, giving {3, 1, 2, 0}, but changes nothing for the
  // three-dimensional shape.
  const std::vector<Case> cases = {
      {{-1, 3, 8, 8}, false, 5, {1, 2, 3, std::nullopt, 0}},
      {{-1, 8, 8, 3}, true, 4, {3, 1, 2, 0}},
      {{-1, 3, 8}, false, 3, {1, 2, 0}},
      {{-1, 3, 8}, true, 5, {1, 2, std::nullopt, std::nullopt, 0}},
      {{-1, 8}, false, 3, {1, std::nullopt, 0}},
      {{-1}, false, 1, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const TensorDimensionMapping m =
        NeuralNetArch::getRegularLayout(c.order, PlainShape(c.shape, 0), c.channelsLast);
    EXPECT_EQ(c.expected, m.getPackedToOrigMapping());
  }
  // Three dimensions cannot fit into two. The 24 characters compared are the length of the fixed
  // prefix; the printed shape that follows is left unchecked.
  const std::string msg = errorOf(
      [] { NeuralNetArch::getRegularLayout(2, PlainShape({-1, 3, 8}, 0), false); });
  EXPECT_EQ("Cannot pack input shape ", msg.substr(0, 24));
  EXPECT_TRUE(endsWith(msg, " into a tile with 2 dimensions"));
  // A shape without dimensions or batch is refused too, although order 0 would be large enough for
  // it.
  EXPECT_TRUE(HasSubstr(errorOf([] { NeuralNetArch::getRegularLayout(0, PlainShape({}, std::nullopt), false); }),
                        "Cannot pack input shape "));
}

TEST(NeuralNetArchLayoutTest, InternalStrideFlatteningAndTransformerLayouts)
{
  const PlainShape image({-1, 3, 8, 8}, 0);
  // The packed order is rows, channels, columns, then batch. The channels-last call below gives
  // the same order from other original indices, 1, 3, 2, with the spare packed dimension before
  // the batch.
  EXPECT_EQ((PackedToOrig{2, 1, 3, 0}),
            NeuralNetArch::getConvInternalStrideFlatteningLayout(4, image, false).getPackedToOrigMapping());
  EXPECT_EQ((PackedToOrig{1, 3, 2, std::nullopt, 0}),
            NeuralNetArch::getConvInternalStrideFlatteningLayout(5, PlainShape({-1, 8, 8, 3}, 0), true)
                .getPackedToOrigMapping());
  // The assertion message contains the failed condition as text, so rewording the condition in the
  // implementation breaks this check and the next one.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          NeuralNetArch::getConvInternalStrideFlatteningLayout(3, image, false);
                        }),
                        "tileDims == 4 || tileDims == 5"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([] {
                          NeuralNetArch::getConvInternalStrideFlatteningLayout(4, PlainShape({-1, 8}, 0), false);
                        }),
                        "shape.getOrder() == 4"));

  EXPECT_EQ((PackedToOrig{2, 1, 0}), NeuralNetArch::getTransformerMapping().getPackedToOrigMapping());
  // Set only after the unsplit mapping was checked above; the flag is read when the mapping is
  // requested, so the order of these statements matters.
  ScopedInternalFlag split("transformerUseSplitDims", true);
  const TensorDimensionMapping m = NeuralNetArch::getTransformerMapping();
  EXPECT_TRUE(m.origToPackedDims(0).empty());
  EXPECT_EQ(std::vector<int>{1}, m.origToPackedDims(1));
  // Original dimension 2 is spread over two packed dimensions, and the order of the list is
  // significant: 2 comes before 0.
  EXPECT_EQ((std::vector<int>{2, 0}), m.origToPackedDims(2));
  EXPECT_EQ(m, NeuralNetArch::getCustomGenerationMapping());
}

TEST(NeuralNetArchLayoutTest, BuildModeTakesTheBatchDim)
{
  // Original dimension 0 is the batch. It stands at index 3 of the packed list, which is where the
  // expected batch dimension comes from.
  const ModelMode m = NeuralNetArch::buildMode(4, "regular_4D", TensorDimensionMapping(PackedToOrig{3, 1, 2, 0}));
  EXPECT_EQ("regular_4D", m.name);
  EXPECT_EQ(4, m.tileDims);
  EXPECT_EQ(3, m.getInputsBatchDim());
  EXPECT_FALSE(NeuralNetArch::buildMode(3, "x", NeuralNetArch::getCustomGenerationMapping()).hasInputsBatchDim());
  // A batch spread over packed dimensions 0 and 2 has no single index to record, so it is refused.
  // A batch with no packed dimension is accepted, as the custom-generation mapping shows.
  const auto split = TensorDimensionMapping::createOriginalToPackedGeneral({{0, 2}, {1}}, 3);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { NeuralNetArch::buildMode(3, "x", split); }),
                        "dims.size() == 1"));
}

TEST(NeuralNetArchLayoutTest, InputLayoutOfEveryMode)
{
  auto conv = archNetwork("im2col");
  const TensorCircuit& tc = conv->getTensorCircuit();
  // The mode and its layout come from separate calls and have to agree on where the batch is
  // packed; a mode added to getModelModes for this network is covered here automatically.
  for (const ModelMode& m : NeuralNetArch::getModelModes(*conv)) {
    SCOPED_TRACE(m.name);
    const TensorDimensionMapping layout = NeuralNetArch::getInputLayout(m, tc, false);
    EXPECT_EQ(m.getInputsBatchDim(), layout.origToPackedDim(0));
  }
  // A mode built by hand needs no more than its name and order for the layout lookup.
  ModelMode imageToCol;
  imageToCol.name = "conv_image_to_col";
  imageToCol.tileDims = 3;
  EXPECT_EQ(TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C, NeuralNetArch::getInputLayout(imageToCol, tc, false));
  EXPECT_EQ(TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST,
            NeuralNetArch::getInputLayout(imageToCol, tc, true));

  // The lookup goes by the mode's name: the circuit passed is still the convolutional one, and the
  // transformer layout comes back all the same.
  ModelMode transformer;
  transformer.name = ModelMode::TRANSFORMER_MODE;
  transformer.tileDims = 3;
  EXPECT_EQ((PackedToOrig{2, 1, 0}), NeuralNetArch::getInputLayout(transformer, tc, false).getPackedToOrigMapping());

  // Names are compared with the names built with the mode's own order.
  ModelMode wrongOrder;
  // With tileDims 4 the regular name is regular_4D, so regular_3D matches no known mode.
  wrongOrder.name = "regular_3D";
  wrongOrder.tileDims = 4;
  expectMessage([&] { NeuralNetArch::getInputLayout(wrongOrder, tc, false); },
                "Unknown or unsupported NN mode regular_3D");
}

TEST(NeuralNetArchAlignTest, InapplicableModesAreRefusedWithoutChange)
{
  auto dense = archNetwork("dense");
  TensorCircuit& tc = dense->getTensorCircuit();
  // Taken once, before the first attempt. The cases share one circuit, so each comparison also
  // covers the refusals before it.
  const std::string before = savedBytes(tc);
  // Both internal-stride variants are refused with the same text, so the message does not tell
  // them apart.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"conv_image_to_col", "NN convImageToCol mode is not applicable with respect to the NN architecture"},
      {"conv_internal_stride_5D", "NN convInternalStride mode is not applicable with respect to the NN architecture"},
      {"conv_internal_stride_flattening_5D",
       "NN convInternalStride mode is not applicable with respect to the NN architecture"},
      {"conv_inter_ext_size_plan_5D",
       "NN convInterExtSizePlan mode is not applicable with respect to the NN architecture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    expectMessage([&] { NeuralNetArch().alignToMode(c.first, tc); }, c.second);
    EXPECT_EQ(before, savedBytes(tc));
  }
  // The regular, transformer and custom-generation names pass unchecked.
  for (const char* name : {"regular_3D", "transformer_3d", "custom_generation_3d"})
    EXPECT_NO_THROW(NeuralNetArch().alignToMode(name, tc)) << name;
}

TEST(NeuralNetArchAlignTest, ApplicabilityRules)
{
  const NeuralNetArch arch;
  auto conv28 = archNetwork("conv28");
  auto im2col = archNetwork("im2col");
  auto stride3 = archNetwork("im2col", "", 3);
  auto dense = archNetwork("dense");
  struct Case
  {
    std::string label;
    // A plain pointer into one of the networks above, whose shared pointers must outlive the
    // table.
    const TensorCircuit* tc;
    bool plan, stride, imageToCol;
  };
  for (const Case& c : std::vector<Case>{
           {"dense", &dense->getTensorCircuit(), false, false, false},
           {"conv28", &conv28->getTensorCircuit(), true, true, false},
           {"im2col", &im2col->getTensorCircuit(), true, true, true},
           {"stride 3", &stride3->getTensorCircuit(), true, false, true},
       }) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.plan, arch.isConvInterExtSizePlanModeApplicable(*c.tc));
    EXPECT_EQ(c.stride, arch.isConvInternalStrideModeApplicable(*c.tc));
    // One expected value serves both internal-stride rules, which agree for these networks. The
    // difference seen in the offered modes comes from the configuration flag, which these calls do
    // not receive.
    EXPECT_EQ(c.stride, arch.isConvInternalStrideFlatteningModeApplicable(*c.tc));
    EXPECT_EQ(c.imageToCol, arch.isConvImageToColModeApplicable(*c.tc));
  }
  // Padding or a second input channel rule out image-to-column.
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant);
    auto a = nntest::buildArch("im2col");
    // Each variant breaks one condition only, so a failure names the rule at fault: variant 0 pads
    // the convolution at node 1, variant 1 gives the input at node 0 two channels. Both edits
    // precede initFromArch.
    if (variant == 0) {
      auto& conv = dynamic_cast<ConvolutionNode&>(a->getNode(1));
      conv.padding = Padding2d(1, 1, 1, 1);
    } else {
      a->getNode(0).setInputShapes({PlainShape({-1, 2, 28, 28}, 0)});
    }
    PlainModelHyperParams p;
    p.setInitRandomWeights(true);
    NeuralNetPlain nn;
    nn.initFromArch(p, *a);
    EXPECT_FALSE(arch.isConvImageToColModeApplicable(nn.getTensorCircuit()));
    // The plan mode still applies, which shows that the edited network remains an ordinary
    // convolutional one.
    EXPECT_TRUE(arch.isConvInterExtSizePlanModeApplicable(nn.getTensorCircuit()));
  }
}

TEST(NeuralNetArchAlignTest, InternalStrideNeedsEqualBinaryOperands)
{
  // input -> convA (2 filters) and convB (1 or 2 filters) -> add -> flatten
  // -> dense: a broadcasting addition rules the internal-stride modes out.
  for (int filtersB : {2, 1}) {
    SCOPED_TRACE(filtersB);
    TensorCircuit arch{TensorCircuitConfig()};
    auto in = arch.addNode(INPUT_NODE, {});
    in->setInputShapes({PlainShape({-1, 1, 8, 8}, 0)});
    std::vector<std::shared_ptr<TcNode>> convs;
    // Both convolutions read the same input and differ at most in their filter count. With 2 and 2
    // the operands of the addition have equal shapes; with 2 and 1 the single channel has to be
    // broadcast over two.
    for (int filters : {2, filtersB}) {
      auto conv = std::make_shared<ConvolutionNode>();
      conv->filterRows = conv->filterCols = 3;
      conv->numFilters = filters;
      arch.addNode(conv, {in});
      convs.push_back(conv);
    }
    auto add = arch.addNode(ADD_BINARY_NODE, {convs[0], convs[1]});
    auto flatten = arch.addNode(FLATTEN_NODE, {add});
    auto fc = std::make_shared<FcNode>();
    fc->units = 2;
    arch.addNode(fc, {flatten});
    PlainModelHyperParams p;
    p.setInitRandomWeights(true);
    NeuralNetPlain nn;
    nn.initFromArch(p, arch);
    const NeuralNetArch rules;
    // Only the internal-stride rule depends on the operand shapes; the plan rule below holds in
    // both passes.
    EXPECT_EQ(filtersB == 2, rules.isConvInternalStrideModeApplicable(nn.getTensorCircuit()));
    EXPECT_TRUE(rules.isConvInterExtSizePlanModeApplicable(nn.getTensorCircuit()));
    // Two convolutions and an addition: no image-to-column.
    EXPECT_FALSE(rules.isConvImageToColModeApplicable(nn.getTensorCircuit()));
  }
}

TEST(NeuralNetArchInterleavedTest, MarkedNodesPerMode)
{
  for (const std::string mode : {"regular_5D", "conv_inter_ext_size_plan_5D", "conv_image_to_col"}) {
    SCOPED_TRACE(mode);
    auto nn = archNetwork("conv28");
    // The marks go into a copy of the circuit, made anew for each mode, so none carry over from
    // the previous pass.
    TensorCircuit tc(nn->getTensorCircuit());
    // Marking goes by the mode name and does not ask whether the mode applies: conv28 has two
    // convolutions, yet the image-to-column name is accepted and marks nothing.
    NeuralNetArch::markInterleavedNodes(tc, mode);
    const bool marked = mode != "conv_image_to_col";
    // Filled in node order, which the expected list has to follow.
    std::vector<std::string> interleaved;
    for (int i = 0; i < tc.getNumNodes(); ++i) {
      const TcNode& n = tc.getNode(i);
      // The type is tested before the cast, since a reference cast on any other node would throw.
      if (n.getType() == CONV_2D_NODE && dynamic_cast<const ConvolutionNode&>(n).interleaved)
        interleaved.push_back(n.getName());
      if (n.getType() == FULLY_CONNECTED_NODE && dynamic_cast<const FcNode&>(n).interleaved)
        interleaved.push_back(n.getName());
    }
    // The dense layer right after the flatten of an image; the second dense
    // layer reads an ordinary matrix.
    EXPECT_EQ(marked ? (std::vector<std::string>{"conv0", "conv1", "fc0"}) : std::vector<std::string>{},
              interleaved);
  }
}

TEST(NeuralNetArchInterleavedTest, FlattenThatFlattensItself)
{
  auto nn = archNetwork("conv28");
  const TensorCircuit& tc = nn->getTensorCircuit();
  // Stays -1 if the circuit has no flatten node; the assertion after the loop then ends the test
  // before the value is used as an index.
  int flatten = -1;
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (tc.getNode(i).getType() == FLATTEN_NODE)
      flatten = i;
  ASSERT_GE(flatten, 0);
  EXPECT_FALSE(NeuralNetArch::shouldPerformOrigTensorFlatteningByFlatten(tc, "regular_5D", flatten));
  // Its input is a convolution: in image-to-column the dense layer takes over.
  EXPECT_FALSE(NeuralNetArch::shouldPerformOrigTensorFlatteningByFlatten(tc, "conv_image_to_col", flatten));
  // Node 1 is not the flatten, and for such a node the answer is false.
  EXPECT_FALSE(NeuralNetArch::shouldPerformOrigTensorFlatteningByFlatten(tc, "regular_5D", 1));
  auto im2col = archNetwork("im2col");
  // The nodes run input 0, convolution 1, square 2, flatten 3, so the literal 3 below has to
  // change if the architecture gains a node before the flatten.
  const TensorCircuit& t2 = im2col->getTensorCircuit();
  // Here the flatten follows the square activation.
  EXPECT_TRUE(NeuralNetArch::shouldPerformOrigTensorFlatteningByFlatten(t2, "conv_image_to_col", 3));
}

TEST(NeuralNetModesNamesTest, BuildersAndPrefixPredicates)
{
  // An order of -1 yields the bare family name without a suffix, which is the prefix the
  // predicates below look for.
  EXPECT_EQ("regular", NeuralNetModes::getRegularName(-1));
  EXPECT_EQ("regular_4D", NeuralNetModes::getRegularName(4));
  EXPECT_TRUE(NeuralNetModes::isRegular("regular_4D"));
  // One letter short of the prefix, so a name shorter than the prefix has to be handled as a
  // mismatch.
  EXPECT_FALSE(NeuralNetModes::isRegular("regula"));
  // The flattening names begin with the internal-stride prefix, so this predicate accepts both
  // families. Code that must tell them apart has to ask isConvInternalStrideFlattening, which
  // rejects the plain name.
  EXPECT_TRUE(NeuralNetModes::isConvInternalStride("conv_internal_stride_flattening_4D"));
  EXPECT_FALSE(NeuralNetModes::isConvInternalStrideFlattening("conv_internal_stride_4D"));
}
