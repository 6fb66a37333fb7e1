#ifndef KESTROVA_AI_TC_NODES_AVERAGEPOOLINGNODE_H_
#define KESTROVA_AI_TC_NODES_AVERAGEPOOLINGNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

/// Two-dimensional average pooling of a 4-D image tensor. The window, the
/// strides and the padding are those of the sliding-window base; padding
/// positions count in the divisor (it is always the full window area).
///
/// The plain pass divides explicitly. Under HE the node computes a sum
/// pooling through the interleaved convolution without filters, and leaves
/// the division to the scale factors: its output scale factor is its input
/// scale factor times the window area. No weights.
class AveragePoolingNode : public Sliding2DNode
{
public:
  /// Set at HE initialisation: the padding lies in the unused slots.
  bool usePhysicalPadding = false;
  /// Set at HE initialisation: the stride and external-size plan.
  ConvInfo convInfo;
  /// Set at HE initialisation: the packed dims of the image rows, columns
  /// and channels.
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;

  /// Zero window and strides, zero explicit padding.
  AveragePoolingNode();
  AveragePoolingNode(const AveragePoolingNode& other) = default;
  ~AveragePoolingNode() override;

  /// The sliding-window record, then the ConvInfo record,
  /// usePhysicalPadding, rowsDim, colsDim and channelsDim.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return AVERAGE_POOLING_NODE; }
  std::string getTypeAsString() const override { return "Average_Pooling"; }

  /// Fixes the tile dims, the stride plan, the output mapping and whether
  /// the padding is physical.
  void stepInitHe() override;
  /// The window means (padding counted as zeros).
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// MULT_SCALAR by the window area.
  ScaleInfo getScaleInfo() const override;
  /// Per-channel scales pass through: both the input and the output
  /// per-feature scale factors become scales.
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool fromInput) override;
  /// The output scale factor becomes filterRows * scale * filterCols.
  void setInputScaleFactor(double scale, int inputIndex) override;
  /// Input scale factor 0 becomes scale / window area.
  void setOutputScaleFactor(double scale) override;
  bool propagatesPerFeatureScales() const override { return true; }
  /// 4; asserts a 4-D input.
  int getMinApplicableTileOrder() const override;

  /// The window sums; the input is never changed.
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Whether the tile layout can hold the padding in unused slots (sets
  /// usePhysicalPadding; nothing without padding).
  void deduceTTConvolutionPhysicalPadding();
  /// The input mapping, with two unmapped packed dims after the image dims
  /// when the plan has internal strides.
  TensorDimensionMapping getLayoutAfterPooling() const;

private:
  const HeTensorMetadata& getInputMetadata() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_AVERAGEPOOLINGNODE_H_
