#ifndef KESTROVA_AI_TC_NODES_FCNODE_H_
#define KESTROVA_AI_TC_NODES_FCNODE_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/nn/layers/he/BinaryOpInfo.h"
#include "ai/tc/nodes/TcNode.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

/// A dense (fully connected) layer: [batch, inputSize] times the weights
/// "weights" [inputSize, units], plus, with useBias, the bias "bias"
/// [units] on every row.
///
/// Under HE the node runs in one of two layouts. Standard: the input holds
/// [batch, features] in at least three packed dims, the batch in packed dim
/// 2 or above; the input is duplicated along the neurons' packed dim,
/// multiplied by the weights and summed over the features' packed dim
/// (binaryOpInfo describes it). Interleaved: the input is an image whose
/// rows, columns and channels are still packed dims (fed through a flatten
/// node that does not flatten); the neurons go to an unmapped packed dim and
/// the product is summed over the three image dims.
class FcNode : public TcNode
{
public:
  int units = -1;
  bool useBias = true;
  /// Interleaved: the three summed dims are flattened into one after the
  /// forward pass.
  bool flattenSummedDims = false;
  bool interleaved = false;
  /// Standard layout: weight permutation, weight-duplicated dims,
  /// input-duplicated dims, summed dims and output mapping.
  BinaryOpInfo binaryOpInfo;
  /// Interleaved: packed dims of the input's image rows, columns, channels
  /// and batch, and its original sizes along the first three. Saved only by
  /// an interleaved node.
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  int batchDim = -1;
  int rowsSize = -1;
  int colsSize = -1;
  int channelsSize = -1;

  /// Weights "weights" and "bias".
  FcNode();
  FcNode(const FcNode& other);
  ~FcNode() override;

  /// The base record, units, useBias, flattenSummedDims, interleaved, the
  /// BinaryOpInfo record, then the seven interleaved ints when interleaved.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }

  // ----- Plain side -----

  /// inputHeight x outputHeight, plus outputHeight with a bias.
  int getNumParameters() const override;
  /// The height of the first input node's output shape.
  int getInputSize() const;
  /// Weight shapes, the 2-D input check ("Fully-connected layer must have
  /// a 2D input, received the following input: " + the shape) and the
  /// output shape [batch, units].
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  /// Weight gradient X^T G, bias gradient the column sums of G; returns G
  /// W^T once per input tensor.
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;

  // ----- Scales -----

  /// The default description with validatesScaleChange set.
  ScaleInfo getScaleInfo() const override;
  /// Input scales of an interleaved node only (std::invalid_argument "per-
  /// feature scales supported only for input", "per-feature scales
  /// supported only for interleaved").
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool fromInput) override;
  bool absorbsPerFeatureScales() const override { return interleaved; }
  bool isOutputScaleIndependentOfInputScale() const override { return true; }

  // ----- Packing-time questions and layouts -----

  /// 5 interleaved, else 3.
  int getMinApplicableTileOrder() const override;
  /// The packed dim that receives the output neurons.
  int getDimDuplicated() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  std::vector<int> getSummedDimsForInterleaved() const;
  /// Checks the interleaved input and fills the seven interleaved ints.
  void validateInputShapesInInterleaved();
  /// Interleaved weight and bias tile shapes.
  std::pair<TTShape, TTShape> buildWeightsAndBiasShapes() const;
  TensorDimensionMapping calculateOutputLayoutInterleaved() const;
  /// The standard layout's description.
  BinaryOpInfo deduceInfo() const;

  // ----- HE -----

  void stepInitHe() override;
  void encryptWeights() override;
  void encryptWeightsInterleaved();
  void initWeightsInterleaved(const DoubleTensor& weights, const std::optional<DoubleTensor>& bias);
  /// The interleaved weights' layout: the [in, units] weights reshaped to
  /// this block (the flattened image's dims, then units), extended with dims
  /// of size 1 to the input's order and reordered by this permutation.
  std::vector<int> interleavedWeightsBlock() const;
  std::vector<int> interleavedWeightsPerm() const;
  /// In the image-to-column mode the columns of the first convolution hold
  /// its output position by position, the filters of a position together:
  /// (row, column, filter) order, while a channels-first network flattens
  /// that output filter by filter, (filter, row, column). For a dense layer
  /// fed by that flatten (directly or through element-wise activations):
  /// entry i is the row of the columns' order that weight row i takes;
  /// empty for any other dense layer.
  std::vector<int> getImageToColumnRowOrder() const;
  /// Interleaved: the weights and bias decrypted from their layout and freed
  /// of their scales; otherwise the base's.
  void decryptDecode(TcNode& dst) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  /// Standard layout with a single neuron and the batch on packed dim 2
  /// (std::runtime_error "FcNode::backwardHe supports only inputs whose
  /// batch is on packed dimension 2" otherwise).
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;

private:
  const HeTensorMetadata& getInputMetadata() const;
  /// The weight chain index: the input's, one lower when it is cleared,
  /// adjusted for bootstrapping.
  int getWeightChainIndex() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_FCNODE_H_
