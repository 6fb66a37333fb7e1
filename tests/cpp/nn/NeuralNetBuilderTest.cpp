// The encrypted network's builder: which nodes compute interleaved in a mode, the tile layouts and
// external sizes of the convolution modes, and the input node's metadata.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetBuilder.h"
#include "ai/nn/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "nn/NeuralNetHeFixtures.h"

using namespace kestrova;
using namespace kestrova::nnhe;

namespace {

// The interleaved flags of the convolution and dense nodes of tc, by node index.
std::vector<int> interleavedNodes(const TensorCircuit& tc)
{
  std::vector<int> res;
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const auto* conv = dynamic_cast<const ConvolutionNode*>(&tc.getNode(i));
    const auto* fc = dynamic_cast<const FcNode*>(&tc.getNode(i));
    if ((conv != nullptr && conv->interleaved) || (fc != nullptr && fc->interleaved))
      res.push_back(i);
  }
  return res;
}

// An initialised network for the builder to read: the dense network on a mockup without automatic
// bootstrapping, mode "regular_3D".
struct BuilderSetup
{
  std::shared_ptr<MockupContext> he = mockup(128);
  std::shared_ptr<NeuralNet> model = denseModel(*he, *denseNet());
};

} // namespace

TEST(NeuralNetBuilderTest, InterleavedNodesOfAMode)
{
  // conv28: input, conv0, square0, conv1, flatten, fc0, square1, fc1.
  const auto conv28 = nntest::makePlainNetwork("conv28");
  for (const std::string& mode : {std::string("regular_5D"), std::string("conv_inter_ext_size_plan_5D"),
                                  std::string("conv_internal_stride_5D")}) {
    TensorCircuit tc(conv28->getTensorCircuit());
    NeuralNetBuilder::markInterleavedNodes(tc, mode);
    EXPECT_EQ(interleavedNodes(tc), (std::vector<int>{1, 3, 5})) << mode;
  }
  // Image to column: the convolution reads the client's columns, the flatten flattens.
  const auto im2col = nntest::makePlainNetwork("im2col");
  TensorCircuit tc(im2col->getTensorCircuit());
  NeuralNetBuilder::markInterleavedNodes(tc, NeuralNetModes::convImageToCol);
  EXPECT_TRUE(interleavedNodes(tc).empty());
}

TEST(NeuralNetBuilderTest, TileLayoutOfAMode)
{
  BuilderSetup s;
  const TTShape layout({8, 8, 2});
  // Without convolutions the layout stays as given.
  {
    TensorCircuit tc(denseNet()->getTensorCircuit());
    NeuralNetBuilder b(*s.model, tc, layout);
    EXPECT_EQ(b.getTileLayoutWithRequiredExternalSizes(), std::optional<TTShape>(layout));
  }
  // A regular mode with convolutions interleaves every dimension and fixes no external size.
  {
    TensorCircuit tc(nntest::makePlainNetwork("conv28")->getTensorCircuit());
    NeuralNetBuilder b(*s.model, tc, layout);
    const std::optional<TTShape> got = b.getTileLayoutWithRequiredExternalSizes();
    ASSERT_TRUE(got.has_value());
    for (int d = 0; d < got->getNumDims(); ++d) {
      EXPECT_TRUE(got->getDim(d).isInterleaved()) << d;
      EXPECT_EQ(got->getDim(d).getTileSize(), layout.getDim(d).getTileSize()) << d;
    }
  }
}

TEST(NeuralNetBuilderTest, ExternalSizesOfStridedModes)
{
  BuilderSetup s;
  // Internal stride: 28 rows over tiles of 8 need roundUpToPowerOf2(ceil(28 / 8)) = 4 tiles; 28 over 16
  // need 2; 28 over 3 need 16.
  {
    TensorCircuit tc(nntest::makePlainNetwork("conv28")->getTensorCircuit());
    NeuralNetBuilder b(*s.model, tc, TTShape({8, 8, 2}));
    const std::string mode = NeuralNetModes::getConvInternalStrideName(5);
    EXPECT_EQ(b.calculateRequiredExternalSize(mode, 8, true), std::optional<int>(4));
    EXPECT_EQ(b.calculateRequiredExternalSize(mode, 16, false), std::optional<int>(2));
    EXPECT_EQ(b.calculateRequiredExternalSize(mode, 3, true), std::optional<int>(16));
  }
  // External-size plan of a leading stride-2 convolution on 28 rows: tiles of 6 give a leading external
  // size of 5, raised to 6 so that the stride divides it; tiles of 7 give 4, which stays.
  {
    TensorCircuit tc(nntest::makePlainNetwork("im2col")->getTensorCircuit());
    NeuralNetBuilder b(*s.model, tc, TTShape({8, 8, 2}));
    EXPECT_EQ(b.calculateRequiredExternalSizePlan(6, true), std::optional<int>(6));
    EXPECT_EQ(b.calculateRequiredExternalSizePlan(7, true), std::optional<int>(4));
    const std::string mode = NeuralNetModes::getConvInterExtSizePlanName(5);
    EXPECT_EQ(b.calculateRequiredExternalSize(mode, 6, false), std::optional<int>(6));
  }
}

TEST(NeuralNetBuilderTest, InputMetadata)
{
  BuilderSetup s;
  ASSERT_FALSE(s.he->getAutomaticBootstrapping());
  ASSERT_NE(s.model->getBaseChainIndex(), 100);
  // The leading node's input shape decides the packing; a dynamic batch stays dynamic (a first size of 0
  // would be packed as one, but plain shapes refuse it).
  for (int batch : {-1, 4}) {
    TensorCircuit tc(denseNet()->getTensorCircuit());
    tc.getNode(1).getInputShapes().at(0) = PlainShape({batch, 8}, 0);
    NeuralNetBuilder b(*s.model, tc, TTShape({8, 8, 2}));
    b.computeInputMetadata();
    const HeTensorMetadata& md = tc.getNode(tc.getInputNodeIndex()).getOutputMetadata();
    EXPECT_EQ(md.chainIndex, 100);
    EXPECT_EQ(md.scaleFactor, 1.0);
    EXPECT_EQ(md.mapping, s.model->getInputLayout());
    EXPECT_EQ(md.ttShape.getDim(0).getOriginalSize(), 8);
    EXPECT_EQ(md.ttShape.getDim(2).getOriginalSize(), batch);
    EXPECT_EQ(md.ttShape.getDim(2).getTileSize(), 2);
  }
}
