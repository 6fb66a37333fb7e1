/*
 * Cuts index ranges out of a tensor, with starts, ends and axes read in parallel: entry i of each
 * describes one cut. Validation derives the output shape from them, and the HE setup passes the
 * input's dimension mapping on. The plain pass cuts all axes in one call. The HE pass first
 * translates each axis to its packed dim and looks at the starts, then either remaps once for all
 * axes or slices tile by tile, one axis after another.
 */
#include "ai/tc/nodes/SliceNode.h"

#include <iostream>
#include <stdexcept>

#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/TTRemapOps.h"

namespace kestrova {

namespace {

constexpr int MAX_SLICE_VALUES = 100000;

/// Throws unless values can be read back by load.
void checkSaveLength(const TcNode& node,
                     const std::vector<int>& values,
                     const std::string& what)
{
  // Uses the same limit as the reads in load, so a vector of exactly 100000 values still passes.
  if (values.size() > static_cast<size_t>(MAX_SLICE_VALUES))
    throw std::runtime_error("Cannot save node " + node.getStringId() + ": " +
                             std::to_string(values.size()) + " " + what +
                             ", at most " + std::to_string(MAX_SLICE_VALUES) +
                             " can be loaded");
}

} // namespace

SliceNode::~SliceNode() = default;

std::streamoff SliceNode::save(std::ostream& out) const
{
  checkSaveLength(*this, starts, "slice starts");
  checkSaveLength(*this, ends, "slice ends");
  checkSaveLength(*this, axes, "slice axes");
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  BinIoUtils::writeDimIntVector(out, starts);
  BinIoUtils::writeDimIntVector(out, ends);
  BinIoUtils::writeDimIntVector(out, axes);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff SliceNode::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  TcNode::load(in);
  std::vector<int> newStarts = BinIoUtils::readDimIntVector(in, MAX_SLICE_VALUES);
  std::vector<int> newEnds = BinIoUtils::readDimIntVector(in, MAX_SLICE_VALUES);
  std::vector<int> newAxes = BinIoUtils::readDimIntVector(in, MAX_SLICE_VALUES);
  // The fields are assigned only after all three reads have returned, so a failing read cannot
  // leave starts, ends and axes out of step with each other.
  starts = std::move(newStarts);
  ends = std::move(newEnds);
  axes = std::move(newAxes);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

std::shared_ptr<TcNode> SliceNode::cloneWithoutWeights() const
{
  return std::make_shared<SliceNode>(*this);
}

void SliceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const PlainShape& in = inputShapes.at(0);
  std::vector<int> sizes = in.getShape();
  // Axes that are not listed keep their size. An input of [2, 10, 8] with axes {1}, starts {3} and
  // ends {7} gives [2, 4, 8].
  for (size_t i = 0; i < axes.size(); ++i)
    sizes.at(axes[i]) = ends.at(i) - starts.at(i);
  outputShape = in.copyWithNewDimSizes(sizes);
}

void SliceNode::stepInitHe()
{
  TcNode::stepInitHe();
  outputMetadata.mapping = inputNodes.at(0)->getOutputMetadata().mapping;
}

DoubleTensor SliceNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("SliceNode::tcComputeForwardPlain");
  return inputs.at(0).getMultiDimSlice(starts, ends, axes);
}

std::shared_ptr<CTileTensor> SliceNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("SliceNode::forwardHe");
  const CTileTensor& in = *inputs.at(0);
  const TensorDimensionMapping& mapping = inputNodes.at(0)->getOutputMetadata().mapping;
  std::vector<int> packedDims;
  bool unaligned = false;
  for (size_t i = 0; i < axes.size(); ++i) {
    // The axes number the dims of the plain tensor, while the tile tensor is addressed by packed
    // dims, so every call on it below needs the translated index.
    const int packedDim = mapping.origToPackedDim(axes[i]);
    packedDims.push_back(packedDim);
    in.getShape().allowDimPacking(packedDim, {BASIC_TILING, INTERLEAVED_TILING},
                                  {UNKNOWN_UNUSED_SLOTS_DIM, FULLY_DUPLICATED_DIM,
                                   CUSTOM_DUPLICATED_DIM},
                                  "SliceLayer");
    if (isVerbose())
      std::cout << "   Slicing dim " << packedDim << " into the range ["
                << starts.at(i) << "," << ends.at(i) << ")" << std::endl;
    const TTDim& dim = in.getShape().getDim(packedDim);
    // With a tile size of 4, a start of 8 leaves remainder 0, but a start of 6 leaves 2 and sets
    // the flag. The ends play no part in this choice, and an interleaved dim does not set the
    // flag. One unaligned axis sends all axes through the remapping.
    if (!dim.isInterleaved() && starts.at(i) % dim.getTileSize() != 0)
      unaligned = true;
  }
  if (unaligned)
    return std::make_shared<CTileTensor>(TTRemapOps::getSlice(in, starts, ends, packedDims));
  auto res = std::make_shared<CTileTensor>(in);
  // Each pass slices the result of the one before. The last argument is a length, not an end: a
  // range [8, 12) is passed as 8 and 4.
  for (size_t i = 0; i < axes.size(); ++i)
    *res = res->getSlice(packedDims[i], starts.at(i), ends.at(i) - starts.at(i));
  return res;
}

} // namespace kestrova
