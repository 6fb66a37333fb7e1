#ifndef KESTROVA_AI_TC_NODES_CONVOLUTIONNODE_H_
#define KESTROVA_AI_TC_NODES_CONVOLUTIONNODE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

class CTileTensor;
class TTConvFilters;

/// The stride and external-size plan of an interleaved convolution (or
/// average pooling): the external sizes the input's dims must be changed to
/// first (empty, or one entry per packed dim, -1 where a dim keeps its
/// size), and the strides applied across and inside the tiles along the
/// image rows and columns. A copyable record with public fields.
class ConvInfo : public SaveableBasic
{
public:
  /// Most entries of interleavedExternalSizes load accepts.
  static constexpr int MAX_EXTERNAL_SIZES = 100000;

  std::vector<int> interleavedExternalSizes;
  int rowsStride = -1;
  int colsStride = -1;
  int rowsInternalStride = -1;
  int colsInternalStride = -1;

  ConvInfo() = default;
  ConvInfo(const ConvInfo&) = default;
  ConvInfo& operator=(const ConvInfo&) = default;
  ~ConvInfo() override;

  /// False only when both internal strides are exactly 1.
  bool hasInternalStrides() const;

  /// The external sizes (int32 count, then the items), then the four strides.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes (at most MAX_EXTERNAL_SIZES sizes); a refused
  /// record leaves the record as it was.
  std::streamoff load(std::istream& in) override;

  bool operator==(const ConvInfo& other) const;
  bool operator!=(const ConvInfo& other) const { return !(*this == other); }
};

/// A two-dimensional convolution layer: numFilters filters of filterRows x
/// filterCols weights slid over a 4-D image with strides and zero padding,
/// plus an optional bias per filter. Grouped convolution only in its
/// depthwise form (input channels = filters = groups).
///
/// Weights: "filters" [filterRows, filterCols, channelsPerFilter,
/// numFilters] ([filterRows, filterCols, numFilters, channelsPerFilter] with
/// several groups) and, with useBias, "bias" [1, numFilters].
///
/// Under HE the node runs either on an input unfolded by the client
/// (image-to-column packing, interleaved false, first layer only) or on an
/// input whose image rows and columns are interleaved tile dims
/// (interleaved true), through TTConvolutionInterleaved with a
/// TTConvFilters built once by stepInitHe.
class ConvolutionNode : public Sliding2DNode
{
public:
  int numFilters = -1;
  int numGroups = 1;
  bool useBias = true;
  bool interleaved = false;
  /// Interleaved packing: the encoded or encrypted filters and biases.
  std::shared_ptr<TTConvFilters> filters;
  /// Interleaved packing: the stride and external-size plan.
  ConvInfo convInfo;
  /// Interleaved packing: the forward pass lowers the input one chain index
  /// before convolving.
  bool lowerInputChainIndex = false;
  /// Interleaved packing: the input's packed dims of the image rows,
  /// columns and channels, and the packed dim that receives the filters
  /// (-1: none).
  int rowsDim = -1;
  int colsDim = -1;
  int channelsDim = -1;
  int filtersDim = -1;
  /// Interleaved packing: the padding lies in the unused slots of the tiles.
  bool physicalPadding = false;

  /// Weights "filters" and "bias", explicit zero padding.
  ConvolutionNode();
  ConvolutionNode(const ConvolutionNode& other);
  ~ConvolutionNode() override;

  // ----- Record and identity -----

  /// The sliding-window record, then numFilters, numGroups, useBias,
  /// interleaved, a presence byte and the filters as a complete saved
  /// object, the ConvInfo record, physicalPadding, lowerInputChainIndex and
  /// the four dims.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; the filters object is read with the node's HE
  /// context and must be a TTConvFilters (std::runtime_error "Expected input
  /// to contain an object of type TTConvFilters. Instead found " + the
  /// class); its rows, columns and filters dims must be those of the filters'
  /// configuration (std::runtime_error "Convolution node record: rows,
  /// columns and filters dims (..) differ from those of its filters (..)").
  /// A refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  /// The copy shares the TTConvFilters object.
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return CONV_2D_NODE; }
  std::string getTypeAsString() const override { return "Convolution"; }

  // ----- Plain side -----

  bool hasMultiGroups() const { return numGroups > 1; }
  /// Input channels / numGroups.
  int getNumChannelsPerFilter() const;
  /// Input channels, whatever the groups.
  int getLogicalNumChannelsPerFilter() const;
  /// 1 with several groups, else numFilters.
  int getLogicalNumFilters() const;
  int getNumParameters() const override;
  /// The sliding-window step, then the weight shapes and the output
  /// channels. A numGroups below 1 is refused first (std::runtime_error "In
  /// convolution layer, the number of groups must be positive. Received " +
  /// the value); several groups need input channels = filters = groups.
  void stepValidateAndInitPlainInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  // ----- Scales -----

  /// The default description with validatesScaleChange set.
  ScaleInfo getScaleInfo() const override;
  /// Output scales always; input scales only when interleaved
  /// (std::runtime_error otherwise).
  void updatePerFeatureScaleFactors(const std::vector<double>& scales, bool fromInput) override;
  bool absorbsPerFeatureScales() const override { return true; }
  bool isOutputScaleIndependentOfInputScale() const override { return true; }

  // ----- Image-to-column packing -----

  /// Checks the input tile shape of the image-to-column packing
  /// (std::invalid_argument through the shape's error report).
  void validateInputShapeForImage2Col() const;
  /// Tile shapes of the image-to-column filters and biases.
  std::pair<TTShape, TTShape> buildFiltersAndBiasesShapes() const;
  /// Filters [filterRows, filterCols, numFilters] and bias [1, 1,
  /// numFilters] laid out for the image-to-column packing.
  std::pair<DoubleTensor, std::optional<DoubleTensor>> buildFiltersAndBiasesTensors(
      const DoubleTensor& filtersTensor,
      const std::optional<DoubleTensor>& bias) const;
  /// Encodes or encrypts them into heWeights 0 and 1 (1 empty without bias).
  void initFilters(const DoubleTensor& filtersTensor, const std::optional<DoubleTensor>& bias);

  // ----- Packing-time questions -----

  /// 5 interleaved, else 3.
  int getMinApplicableTileOrder() const override;
  /// Whether a first layer with this input tile shape unfolds the image.
  bool isImageToCol(const TTShape& tileShape) const;
  /// Image-to-column with one pixel per tile along rows and columns.
  bool isBatchPackingMode() const;
  static int getRowsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  static int getColsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  static int getChannelsDim(const TensorDimensionMapping& mapping, const TcNode& node);
  int getFiltersDim() const;

  // ----- Stride plan -----

  static int getRequiredExternalSize(const TTDim& dim, int stride, int outputSize);
  static bool isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize);
  static int getModifiedInterleavedExternalSize(const std::string& mode,
                                                const TTDim& dim,
                                                int stride,
                                                int outputSize);
  /// (stride, internal stride).
  static std::pair<int, int> calculateStrideInfo(const std::string& mode,
                                                 const TTDim& dim,
                                                 int stride,
                                                 int outputSize);
  /// (internal stride, stride, external size).
  static std::tuple<int, int, int> calculateConvInfoForDim(const std::string& mode,
                                                           const TTDim& dim,
                                                           int stride,
                                                           int outputSize);
  static ConvInfo calculateConvInfo(const std::string& mode,
                                    const TTShape& inputShape,
                                    const TensorDimensionMapping& mapping,
                                    const Sliding2DNode& node);

  // ----- Interleaved packing -----

  bool requiresClearIfNoPhysicalPadding() const;
  bool requiresClear() const;
  bool requiresDuplicate() const;
  void deduceTTConvolutionPhysicalPadding();
  void setFiltersAndBiasesChainIndexesForInterleaved();
  TensorDimensionMapping calculateOutputMappingInterleavedAfterConv() const;
  TensorDimensionMapping calculateOutputMappingInterleaved() const;
  TensorDimensionMapping calculateOutputMappingForImage2Col() const;
  /// Every run of consecutive unmapped packed dims becomes one.
  static TensorDimensionMapping getFlattenedTensorLayout(const TensorDimensionMapping& mapping);
  /// Flattens the runs of consecutive unmapped packed dims of mapping.
  static void flattenCTileTensor(CTileTensor& tensor, const TensorDimensionMapping& mapping);

  // ----- Weights and HE passes -----

  void encryptWeights() override;
  void encryptWeightsRegularConvolution();
  void encryptWeightsInterleaved();
  void initFiltersInterleaved(const DoubleTensor& filtersTensor,
                              const std::optional<DoubleTensor>& bias);
  void stepInitHe() override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  std::map<int, int> getUsedTilesCiHistogram() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const override;
  /// The base's, then filters is released.
  void clearHeContext() override;
  /// Writes the filters and the bias, decrypted and decoded from where this
  /// node keeps them (its TTConvFilters when interleaved, else its HE
  /// weights) and freed of the scales put in them, into dst's plain weights
  /// in their plain shapes.
  void decryptDecode(TcNode& dst) const override;

private:
  const HeTensorMetadata& getInputMetadata() const;
  std::shared_ptr<CTileTensor> forwardHeImage2Col(const std::shared_ptr<const CTileTensor>& input) const;
  std::shared_ptr<CTileTensor> forwardHeInterleaved(
      const std::shared_ptr<const CTileTensor>& input) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_CONVOLUTIONNODE_H_
