#include "ai/nn/NeuralNetIoEncoderImpl.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Loader for saved encoders, registered while the library loads.
[[maybe_unused]] const bool neuralNetIoEncoderImplRegistered =
    Saveable::internalRegisterSaveable("NeuralNetIoEncoderImpl",
                                       Saveable::makeFactory<NeuralNetIoEncoderImpl>());

const std::string NN_ENCODER_PREFIX = "NeuralNetIoEncoderImpl: ";

// Most values of one image-to-column output (8 GiB of doubles is far beyond
// any first layer of a network).
constexpr int64_t NN_MAX_COLUMN_VALUES = int64_t(1) << 28;

// The number of windows a filter of size f with stride s visits along a
// dimension of size n.
int64_t imageToColWindows(int64_t n, int64_t f, int64_t s)
{
  return n < f ? 0 : (n - f) / s + 1;
}

// Checks that the convolution describes an image-to-column rewriting that
// stays inside its image and its output: positive filter sizes, strides and
// filter count, order-4 shapes, and exactly outRows x outCols windows. Fails
// with std::runtime_error naming the field, its value and the bound.
void validateImageToColConvolution(const ConvolutionNode& conv, bool channelsLast)
{
  const PlainShape& in = conv.getInputShapes().at(0);
  const PlainShape& out = conv.getOutputShape();
  auto positive = [](const std::string& field, int64_t v) {
    if (v < 1)
      throw std::runtime_error(NN_ENCODER_PREFIX + "the convolution's " + field + " is " +
                               std::to_string(v) + ", it must be at least 1");
  };
  if (in.getOrder() != 4 || out.getOrder() != 4)
    throw std::runtime_error(NN_ENCODER_PREFIX + "the convolution's input and output shapes must have 4 "
                             "dimensions, they have " +
                             std::to_string(in.getOrder()) + " and " +
                             std::to_string(out.getOrder()));
  positive("filterRows", conv.filterRows);
  positive("filterCols", conv.filterCols);
  positive("strideRows", conv.strideRows);
  positive("strideCols", conv.strideCols);
  positive("numFilters", conv.numFilters);
  const int64_t rows = in.getHeight(channelsLast);
  const int64_t cols = in.getWidth(channelsLast);
  positive("input height", rows);
  positive("input width", cols);
  const int64_t outRows = out.getHeight(channelsLast);
  const int64_t outCols = out.getWidth(channelsLast);
  const int64_t winRows = imageToColWindows(rows, conv.filterRows, conv.strideRows);
  const int64_t winCols = imageToColWindows(cols, conv.filterCols, conv.strideCols);
  if (winRows != outRows || winCols != outCols)
    throw std::runtime_error(NN_ENCODER_PREFIX + "the convolution's output of " + std::to_string(outRows) +
                             " x " + std::to_string(outCols) + " positions differs from its " +
                             std::to_string(winRows) + " x " + std::to_string(winCols) +
                             " windows");
  // Each factor may be as large as an int, so the product is taken in checked
  // arithmetic: a plain 64-bit one can wrap to a small value and pass. Within
  // the bound, every size imageToCol allocates fits in an int.
  std::int64_t perSample = 0;
  if (MathUtils::checkedProduct({conv.filterRows, conv.filterCols, static_cast<int>(outRows),
                                 static_cast<int>(outCols), conv.numFilters},
                                NN_MAX_COLUMN_VALUES, perSample) >= 0)
    throw std::runtime_error(NN_ENCODER_PREFIX + "the convolution's columns hold more than " +
                             std::to_string(NN_MAX_COLUMN_VALUES) + " values per sample, the most supported");
}

} // namespace

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeContext& he) : ModelIoEncoderImpl(he) {}

NeuralNetIoEncoderImpl::NeuralNetIoEncoderImpl(const HeModel& model, bool channelsLast)
    : ModelIoEncoderImpl(model), channelsLast(channelsLast)
{
}

NeuralNetIoEncoderImpl::~NeuralNetIoEncoderImpl() = default;

void NeuralNetIoEncoderImpl::setImageToColDetails(const ConvolutionNode& conv)
{
  auto copy = std::dynamic_pointer_cast<ConvolutionNode>(conv.cloneWithoutWeights());
  always_assert(copy != nullptr);
  // The encoder travels to the client: it keeps the window geometry only,
  // never the network's encoded or encrypted filters.
  copy->filters.reset();
  validateImageToColConvolution(*copy, channelsLast);
  convNode = copy;
  imageToColEnabled = true;
}

ModelIoEncoderImpl::Inputs NeuralNetIoEncoderImpl::preprocess(const Inputs& originals,
                                                              bool skipScaling) const
{
  const auto isFitMode = [this] { return getFitMode(); };
  always_assert(originals.size() == (isFitMode() ? 2 : 1));
  Inputs tmp = ModelIoEncoderImpl::preprocess(originals, skipScaling);
  if (!imageToColEnabled)
    return tmp;
  always_assert(tmp.size() == 1);
  return {imageToCol(tmp[0])};
}

std::shared_ptr<const DoubleTensor> NeuralNetIoEncoderImpl::imageToCol(
    const std::shared_ptr<const DoubleTensor>& input) const
{
  if (!imageToColEnabled || !convNode)
    throw std::logic_error(NN_ENCODER_PREFIX + "imageToCol needs the image-to-column details");
  const ConvolutionNode& conv = *convNode;
  const PlainShape& inShape = conv.getInputShapes().at(0);
  const int numRows = inShape.getHeight(channelsLast);
  const int numCols = inShape.getWidth(channelsLast);
  const int fr = conv.filterRows;
  const int fc = conv.filterCols;
  const int sr = conv.strideRows;
  const int sc = conv.strideCols;
  const int numFilters = conv.numFilters;
  const int outH = conv.getOutputShape().getHeight(channelsLast);
  const int outW = conv.getOutputShape().getWidth(channelsLast);

  input->assertShapeEquals({numRows, numCols, -1});
  const TTShape& layout = getInputsHeTensorMetadata().at(0).ttShape;
  if (layout.getDim(0).getTileSize() == 1 && layout.getDim(1).getTileSize() == 1)
    return input;

  const int batch = input->getDimSize(2);
  const int64_t numValues = int64_t(fr) * fc * outH * outW * numFilters * batch;
  if (numValues > NN_MAX_COLUMN_VALUES)
    throw std::runtime_error(NN_ENCODER_PREFIX + "the columns of a batch of " + std::to_string(batch) +
                             " hold " + std::to_string(numValues) + " values, at most " +
                             std::to_string(NN_MAX_COLUMN_VALUES) + " are supported");
  auto out = std::make_shared<DoubleTensor>(
      std::vector<int>{fr * fc, outH * outW * numFilters, batch});
  int p = 0;
  for (int row = 0; row + fr <= numRows; row += sr)
    for (int col = 0; col + fc <= numCols; col += sc, ++p)
      for (int f = 0; f < numFilters; ++f)
        for (int i = 0; i < fr; ++i)
          for (int j = 0; j < fc; ++j)
            for (int b = 0; b < batch; ++b) {
              always_assert(row + i < numRows);
              always_assert(col + j < numCols);
              out->at(i * fc + j, p * numFilters + f, b) = input->at(row + i, col + j, b);
            }
  return out;
}

void NeuralNetIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, imageToColEnabled);
  if (imageToColEnabled)
    convNode->save(out);
}

void NeuralNetIoEncoderImpl::loadImpl(std::istream& in)
{
  // Everything is read into a scratch encoder first, so that a refused record
  // leaves this one unchanged.
  NeuralNetIoEncoderImpl scratch(getHeContext());
  scratch.ModelIoEncoderImpl::loadImpl(in);
  const bool newChannelsLast = BinIoUtils::readBool(in);
  const bool newImageToCol = BinIoUtils::readBool(in);
  std::shared_ptr<ConvolutionNode> newConv;
  if (newImageToCol) {
    newConv = std::make_shared<ConvolutionNode>();
    newConv->load(in);
    if (newConv->filters)
      throw std::runtime_error(NN_ENCODER_PREFIX + "a saved encoder never holds convolution filters");
    validateImageToColConvolution(*newConv, newChannelsLast);
  }
  std::stringstream base;
  scratch.ModelIoEncoderImpl::saveImpl(base);
  ModelIoEncoderImpl::loadImpl(base);
  channelsLast = newChannelsLast;
  imageToColEnabled = newImageToCol;
  convNode = newConv;
}

} // namespace kestrova
