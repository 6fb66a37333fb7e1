#ifndef KESTROVA_AI_NN_NEURALNETARCH_H_
#define KESTROVA_AI_NN_NEURALNETARCH_H_

#include <string>
#include <vector>

#include "ai/ModelMode.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

class PlainModel;
class PlainShape;
class TensorCircuit;

/// Which modes suit a network's architecture, how a circuit is aligned to a
/// mode, and the input layout of every mode.
///
/// The applicability rules read "the input shape": the first input shape of
/// the circuit's input node (std::out_of_range when it has none).
/// - conv_inter_ext_size_plan: an order-4 input and at least one Convolution
///   or Average_Pooling node.
/// - conv_internal_stride (and its flattening form, which always gets the
///   same answer): the same, every sliding node's strides powers of two, only
///   Input, Add/Sub/Mul_Binary, Concat, Reshape, Flatten, Polynomial,
///   Convolution, Average_Pooling, Batch_Norm and Fully_Connected nodes,
///   binary nodes with equal input shapes and reshapes that change nothing.
/// - conv_image_to_col: exactly one Convolution and one Flatten node, the
///   input feeding the convolution only, that convolution on one channel,
///   with one group and no padding, and only Input, Flatten, Polynomial,
///   Convolution, Batch_Norm and Fully_Connected nodes.
///
/// Layouts are TensorDimensionMapping values whose original dim 0 is the
/// batch. The operations the encrypted network exposes as its own statics
/// (getModelModes, getMinApplicableTileOrder, buildMode, the layouts and
/// getInputLayout) are built here; NeuralNet forwards to them.
///
/// No fields; every operation runs on the calling thread and reads its
/// circuit only, except alignToMode and markInterleavedNodes, which change
/// the circuit they are given.
class NeuralNetArch
{
public:
  bool isConvInterExtSizePlanModeApplicable(const TensorCircuit& circuit) const;
  bool isConvInternalStrideModeApplicable(const TensorCircuit& circuit) const;
  bool isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& circuit) const;
  bool isConvImageToColModeApplicable(const TensorCircuit& circuit) const;

  /// Validates the circuit, refuses a mode that does not suit it ("NN
  /// convInterExtSizePlan mode is not applicable with respect to the NN
  /// architecture", "NN convInternalStride mode ...", "NN convImageToCol mode
  /// ..."), aligns the flatten nodes (for image-to-column exactly when the
  /// mode is "conv_image_to_col") and derives the plain shapes again. The
  /// regular, transformer and custom-generation names pass unchecked. A
  /// refused mode leaves the circuit as it was.
  void alignToMode(const std::string& modeName, TensorCircuit& circuit) const;

  /// The modes a plain network (a NeuralNetPlain, std::bad_cast otherwise)
  /// can run in, never empty: the transformer mode for "modelSubclass"
  /// "bert", the custom-generation mode for "custom_generation", the regular
  /// family for an empty subclass (regular always; conv_inter_ext_size_plan,
  /// conv_internal_stride_flattening, conv_internal_stride with
  /// allowConvInternalStride, and conv_image_to_col when its minimal tile
  /// order is 3, each when applicable). Any other subclass throws
  /// std::invalid_argument "Unrecognized NN subclass: <subclass>".
  static std::vector<ModelMode> getModelModes(const PlainModel& plain);

  /// The largest minimal tile order of the nodes of a copy of the circuit
  /// aligned to the mode and marked for it; -1 for a circuit without nodes.
  static int getMinApplicableTileOrder(const TensorCircuit& circuit,
                                       const std::string& modeName);

  /// A mode of the given name and tile order whose inputs batch dimension is
  /// the packed dim of original dim 0 (unset when it has none; assertion
  /// "dims.size() == 1" when it has several).
  static ModelMode buildMode(int order,
                             const std::string& name,
                             const TensorDimensionMapping& mapping);

  /// Packs an input of order r into `order` packed dims: an image batch
  /// (r == 4) as channels, height, width; another input as its dims 1..r-1;
  /// the batch (original dim 0) last; the rest unmapped. Fails with "Cannot
  /// pack input shape <shape> into a tile with <order> dimensions" when order
  /// < r.
  static TensorDimensionMapping getRegularLayout(int order,
                                                 const PlainShape& inputShape,
                                                 bool channelsLast);
  /// Like the regular layout of an image batch with height and channels
  /// swapped: (height, channels, width, [unset for order 5], batch).
  /// Assertions "shape.getOrder() == 4" and "tileDims == 4 || tileDims == 5".
  static TensorDimensionMapping getConvInternalStrideFlatteningLayout(
      int order,
      const PlainShape& inputShape,
      bool channelsLast);
  /// By the internal flag "transformerUseSplitDims": false gives the
  /// packed-to-original list (2, 1, 0); true gives the custom-generation
  /// mapping.
  static TensorDimensionMapping getTransformerMapping();
  /// The original-to-packed lists (none), (1), (2, 0) over 3 packed dims.
  static TensorDimensionMapping getCustomGenerationMapping();

  /// The layout of the input of a network of the given circuit and
  /// channels-last flag in the given mode; names are compared with the names
  /// built with the mode's own order. Another name throws std::runtime_error
  /// "Unknown or unsupported NN mode <name>".
  static TensorDimensionMapping getInputLayout(const ModelMode& mode,
                                               const TensorCircuit& circuit,
                                               bool channelsLast);

  /// Marks the nodes that compute on an interleaved packing in the mode:
  /// nothing for "conv_image_to_col"; otherwise every Convolution node, and
  /// the Fully_Connected consumers of every Flatten node that does not
  /// flatten by itself (assertion "neighbor->getType() ==
  /// FULLY_CONNECTED_NODE" for another consumer).
  static void markInterleavedNodes(TensorCircuit& circuit, const std::string& modeName);
  /// Whether the Flatten node at index must flatten its input itself rather
  /// than leave it to the following fully connected nodes.
  static bool shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& circuit,
                                                         const std::string& modeName,
                                                         int index);
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETARCH_H_
