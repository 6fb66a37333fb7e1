/*
 * Holds what sliding-window nodes share: the window fields, their record and the computation of
 * the output image size. Validation turns the padding mode into concrete padding, checks it
 * against the image and the window, and only then stores the padding and the output shape. Loading
 * works in two phases, first reading into locals and then committing through a returned function,
 * so that a derived node can add its own fields to the same record and the same commit.
 */
#include "ai/tc/nodes/Sliding2DNode.h"

#include <memory>
#include <stdexcept>

#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Verbosity.h"
#include "math/MathUtils.h"

namespace kestrova {

Sliding2DNode::Sliding2DNode(const std::vector<std::string>& weightNames) : TcNode(weightNames) {}

Sliding2DNode::~Sliding2DNode() = default;

std::streamoff Sliding2DNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  // The order must match the reads in loadSlidingWithOwnFields, which expects the fields of a
  // derived node directly after the padding.
  BinIoUtils::writeInt32(out, filterRows);
  BinIoUtils::writeInt32(out, filterCols);
  BinIoUtils::writeInt32(out, strideRows);
  BinIoUtils::writeInt32(out, strideCols);
  BinIoUtils::writeInt32(out, paddingMode);
  padding.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff Sliding2DNode::loadSlidingWithOwnFields(
    std::istream& in,
    const std::function<std::function<void()>(std::istream&)>& readOwnFields)
{
  return loadWithOwnFields(in, [this, &readOwnFields](std::istream& s) {
    const int rows = BinIoUtils::readInt32(s);
    const int cols = BinIoUtils::readInt32(s);
    const int sRows = BinIoUtils::readInt32(s);
    const int sCols = BinIoUtils::readInt32(s);
    const int mode = BinIoUtils::readInt32(s);
    Padding2d pad;
    pad.load(s);
    std::function<void()> commitOwn;
    // load passes nullptr, which makes an empty std::function. Calling an empty one would throw
    // std::bad_function_call, so both the reader and its commit are tested before use.
    if (readOwnFields)
      commitOwn = readOwnFields(s);
    // The values are captured by copy because this function outlives the reading lambda and its
    // locals. Nothing is written to the node until it is called.
    return std::function<void()>([this, rows, cols, sRows, sCols, mode, pad, commitOwn] {
      filterRows = rows;
      filterCols = cols;
      strideRows = sRows;
      strideCols = sCols;
      paddingMode = mode;
      padding = pad;
      if (commitOwn)
        commitOwn();
    });
  });
}

std::streamoff Sliding2DNode::load(std::istream& in) { return loadSlidingWithOwnFields(in, nullptr); }

void Sliding2DNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error(
        "Convolution or average pooling layers must have a 4D input, received the following input: " +
        in.toString(VERBOSITY_REGULAR));
  const bool channelsLast = getTensorCircuitConfig().channelsLast;
  const int height = in.getHeight(channelsLast);
  const int width = in.getWidth(channelsLast);
  // Worked out in a local copy, so a throw below leaves the stored padding as it was. A mode other
  // than valid or same keeps the stored values.
  Padding2d resolved = padding;
  if (paddingMode == PADDING_VALID)
    resolved = Padding2d();
  else if (paddingMode == PADDING_SAME)
    resolved = Padding2d::same(height, width, filterRows, filterCols, strideRows, strideCols);
  // Negative padding is refused first, as the output-size computation refuses it, before it can make the
  // padded image look smaller than the window.
  if (resolved.up < 0 || resolved.down < 0 || resolved.left < 0 || resolved.right < 0)
    throw std::invalid_argument("Illegal padding");
  // A window beyond the padded image has no output position (the output-size
  // formula would round a negative count up to one).
  const long paddedRows = static_cast<long>(height) + resolved.up + resolved.down;
  const long paddedCols = static_cast<long>(width) + resolved.left + resolved.right;
  // A 4-row image with one row of padding above and none below counts 5 rows: a 5-row window fits
  // exactly, a 6-row window is refused.
  if (paddedRows < filterRows || paddedCols < filterCols)
    throw std::runtime_error("Node " + getName() + " has a window of " + std::to_string(filterRows) + "x" +
                             std::to_string(filterCols) + " larger than its padded input of " +
                             std::to_string(paddedRows) + "x" + std::to_string(paddedCols));
  const int outRows =
      MathUtils::getConvolutionOutputSize(height, filterRows, strideRows, resolved.up, resolved.down);
  const int outCols =
      MathUtils::getConvolutionOutputSize(width, filterCols, strideCols, resolved.left, resolved.right);
  // Starting from the input shape carries the batch and channel sizes over; only height and width
  // are replaced.
  PlainShape out = in;
  out.setHeight(outRows, channelsLast);
  out.setWidth(outCols, channelsLast);
  // The mode stays unchanged, so a repeated validation resolves valid or same padding afresh from
  // the input size. A save after this point writes the resolved padding.
  padding = resolved;
  outputShape = out;
}

} // namespace kestrova
