// The neural networks' saved objects: the network input encoder (with and without the image-to-column
// details of a first convolution, channels first and last), through the context registry and into a fresh
// encoder, on a mockup context. A refused load leaves its target as it was; one that loads must load back as
// saved, and an encoder with image-to-column details must rewrite an image of its convolution's input size
// without leaving the output it allocated.

#include "FuzzSupport.h"

#include "ai/PlainModelHyperParams.h"
#include "ai/impl/RecordIo.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"
#include "math/HeTensorMetadata.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(64, 4, 30, 10);
  return *he;
}

// A network of one convolution (rows x cols image, filter f, stride s, 2 filters), a flatten and a dense
// layer, whose convolution the encoder copies.
std::shared_ptr<NeuralNetPlain> convNetwork(bool channelsLast, int rows, int cols, int f, int s)
{
  TensorCircuitConfig config;
  config.channelsLast = channelsLast;
  TensorCircuit arch(config);
  auto in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape(channelsLast ? std::vector<int>{-1, rows, cols, 1}
                                              : std::vector<int>{-1, 1, rows, cols},
                                 0)});
  auto conv = std::make_shared<ConvolutionNode>();
  conv->filterRows = f;
  conv->filterCols = f;
  conv->strideRows = s;
  conv->strideCols = s;
  conv->numFilters = 2;
  arch.addNode(conv, {in});
  auto flatten = std::make_shared<FlattenNode>();
  arch.addNode(flatten, {conv});
  auto fc = std::make_shared<FcNode>();
  fc->units = 3;
  arch.addNode(fc, {flatten});
  PlainModelHyperParams p;
  p.setInitRandomWeights(true);
  auto nn = std::make_shared<NeuralNetPlain>();
  nn->initFromArch(p, arch);
  return nn;
}

// An encoder with one input of an image layout, as an encrypted network's encoder holds it.
std::shared_ptr<NeuralNetIoEncoderImpl> encoder(bool channelsLast)
{
  std::ostringstream out;
  BinIoUtils::writeBool(out, false);
  BinIoUtils::writeBool(out, false);
  HeTensorMetadata in;
  in.ttShape = TTShape({4, 4, 4});
  in.mapping = channelsLast ? TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                            : TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C;
  in.plainShape = PlainShape(channelsLast ? std::vector<int>{-1, 6, 7, 1} : std::vector<int>{-1, 1, 6, 7}, 0);
  in.fillOrigSizesFromPlain();
  recordio::writeRecords(out, std::vector<HeTensorMetadata>{in});
  recordio::writeRecords(out, std::vector<HeTensorMetadata>{});
  recordio::writeRecords(out, std::vector<PlainShape>{in.plainShape});
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, false);
  auto enc = std::make_shared<NeuralNetIoEncoderImpl>(mockup());
  std::istringstream record(out.str());
  enc->loadImpl(record);
  return enc;
}

std::vector<std::string> encoderSeeds()
{
  std::vector<std::string> out;
  for (bool channelsLast : {false, true}) {
    auto plain = encoder(channelsLast);
    out.push_back(savedBytes([&](std::ostream& o) { plain->save(o); }));
    for (int stride : {1, 2}) {
      auto enc = encoder(channelsLast);
      const auto nn = convNetwork(channelsLast, 6, 7, 3, stride);
      enc->setImageToColDetails(dynamic_cast<const ConvolutionNode&>(nn->getTensorCircuit().getNode(1)));
      out.push_back(savedBytes([&](std::ostream& o) { enc->save(o); }));
    }
  }
  return out;
}

// Rewrites an image of the loaded convolution's input size (batch 1) when it and its columns are small.
void rewritesAnImage(const NeuralNetIoEncoderImpl& enc)
{
  if (!enc.isImageToColEnabled())
    return;
  const auto conv = enc.getConvNode();
  const PlainShape& in = conv->getInputShapes().at(0);
  const int rows = in.getHeight(enc.getChannelsLast());
  const int cols = in.getWidth(enc.getChannelsLast());
  const PlainShape& out = conv->getOutputShape();
  const long long values = 1LL * conv->filterRows * conv->filterCols * out.getHeight(enc.getChannelsLast()) *
                           out.getWidth(enc.getChannelsLast()) * conv->numFilters;
  if (rows > 64 || cols > 64 || values > 1000000 || enc.getInputsHeTensorMetadata().empty() ||
      enc.getInputsHeTensorMetadata()[0].ttShape.getNumDims() < 2)
    return;
  auto image = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols, 1});
  try {
    enc.imageToCol(image);
  } catch (const std::exception&) {
    // Refusals are fine; a write outside the output is what the sanitizers look for.
  }
}

std::vector<FuzzCase> cases()
{
  static const std::vector<FuzzCase> all = {
      {"NeuralNetIoEncoderImpl", [] { return encoderSeeds(); },
       [](const std::string& body) {
         const HeContext& he = mockup();
         const std::string input = withContextId(body, he.getContextId());
         {
           std::istringstream in(input);
           try {
             Saveable::load(he, in);
           } catch (const std::exception&) {
             // Refused: the load below is the one the seed check counts.
           }
         }
         NeuralNetIoEncoderImpl target(he);
         keepsTargetOnRefusal(
             "NeuralNetIoEncoderImpl", input, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               fuzz::loadsBackAsSaved<NeuralNetIoEncoderImpl>(
                   "a loaded encoder does not load back as saved", target,
                   [&] { return std::make_shared<NeuralNetIoEncoderImpl>(he); });
               rewritesAnImage(target);
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
