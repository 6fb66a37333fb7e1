#ifndef KESTROVA_AI_NN_NEURALNETONNXPARSER_H_
#define KESTROVA_AI_NN_NEURALNETONNXPARSER_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/nn/ConnectionInfo.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/Verbosity.h"
#include "math/PlainShape.h"

namespace onnx {
class AttributeProto;
class ModelProto;
class NodeProto;
class TensorProto;
class ValueInfoProto;
} // namespace onnx

namespace kestrova {

class ConvolutionNode;
class DoubleTensor;
class FcNode;
class TcNode;
class TensorCircuit;

/// Reads one ONNX model into a tensor circuit. All the work happens in the
/// constructor, which fills the caller's (empty) circuit; the reader is then
/// discarded. The model's single non-initializer input becomes the "Input"
/// node, every initializer a constant (a weight), and the graph's nodes are
/// visited once, in file order (which ONNX requires to be topological), each
/// by the routine of its operator type; a model naming any operator type
/// without a routine is refused before any node is created.
///
/// Constants are folded: an operator whose data are weights yields a new
/// weight, and scalar arithmetic on a value is kept as a pending polynomial of
/// that value (a CoefficientsState) that becomes one "Polynomial" node only
/// when a consumer needs a node. The output of the last node in file order is
/// the network's output.
///
/// The file is untrusted: a file the schema cannot parse is refused, every
/// tensor's dimensions and element count are checked against the values the
/// file (or its external-data file) holds before anything grows with them,
/// and every failure is an exception (std::runtime_error with a message that
/// names the node, connection or value; assert_error for broken internal
/// rules). Nodes added before a failure stay in the circuit, which the caller
/// then discards. Single-threaded; takes no locks.
class NeuralNetOnnxParser
{
public:
  /// Reads the model file fileName; external-data files are looked up in
  /// its directory.
  NeuralNetOnnxParser(const std::string& fileName,
                      bool modelSpecifiedFixedBatchSize,
                      TensorCircuit& tc,
                      bool initRandomWeights,
                      Verbosity verbosity);
  /// Reads the model from the stream (to its end); a model that refers to
  /// external data is refused.
  NeuralNetOnnxParser(std::istream& in,
                      bool modelSpecifiedFixedBatchSize,
                      TensorCircuit& tc,
                      bool initRandomWeights,
                      Verbosity verbosity);
  ~NeuralNetOnnxParser();

  NeuralNetOnnxParser(const NeuralNetOnnxParser&) = delete;
  NeuralNetOnnxParser& operator=(const NeuralNetOnnxParser&) = delete;

private:
  using ConnectionMap = std::map<std::string, ConnectionInfo>;
  using FoldFunction =
      std::function<CoefficientsState(const CoefficientsState&, const CoefficientsState&)>;
  using Routine = void (NeuralNetOnnxParser::*)(const onnx::NodeProto&);

  std::unique_ptr<onnx::ModelProto> model;
  /// First dimension of the network input as the file declares it; -1
  /// before the input is read, 0 when the file gives it symbolically.
  int32_t batchSize = -1;
  bool modelSpecifiedFixedBatchSize;
  ConnectionMap connectionInfoMap;
  /// Per connection name, how many node inputs and graph outputs read it.
  std::map<std::string, int> readerCounts;
  TensorCircuit& tc;
  bool initRandomWeights;
  /// Read by the operator routines that print (the approximated activations).
  [[maybe_unused]] Verbosity verbosity;
  /// Directory of the model file; empty for a stream.
  std::string baseDirPath;

  // ----- Frame and graph walk -----

  /// Parses the whole stream into model; a failed parse is refused.
  void parseModel(std::istream& in);
  void parse();
  /// The operator types with a routine, each with its routine.
  static const std::map<std::string, Routine>& getRoutines();
  void validateSupportedOperators() const;
  std::string extractSingleInputName() const;
  void parseInputLayer(const std::string& inputName);
  void initInitializerConnections();

  // ----- Graph queries -----

  static int getNumInputs(const onnx::NodeProto& node);
  /// The name of input i of node, an input the operator requires: an empty name (ONNX's way to leave an
  /// optional input out) is refused with a message naming the node, its operator and the input. Every
  /// routine reads a required input's name through this.
  static std::string getInputNameByIndex(const onnx::NodeProto& node, int i);
  /// The name of input i of node, an optional input: none when the node lists fewer inputs or gives input i
  /// an empty name. Every routine reads an optional input's name through this.
  static std::optional<std::string> getInputNameByIndexIfExists(const onnx::NodeProto& node,
                                                                int i);
  const onnx::NodeProto& getNode(int i) const;
  const onnx::NodeProto& getNode(const std::string& name) const;
  const onnx::NodeProto& getNodeByInputName(const std::string& inputName) const;
  const onnx::NodeProto& getNodeByOutputName(const std::string& outputName) const;
  const onnx::NodeProto& getNextNode(const onnx::NodeProto& node) const;
  const onnx::NodeProto& getPrevNode(const onnx::NodeProto& node) const;
  std::optional<onnx::ValueInfoProto> getInputByName(const std::string& name) const;
  std::string getInputNameByIndex(int i) const;
  /// Dimensions of a graph input: a symbolic or unset dimension gives 0, a
  /// dimension outside [0, 2^31 - 1] is refused.
  std::vector<int> getInputShapeByName(const std::string& name) const;
  std::optional<onnx::TensorProto> getTensorByName(const std::string& name) const;
  std::vector<int> getTensorShapeByName(const std::string& name) const;

  // ----- Attributes and arity -----

  static std::optional<onnx::AttributeProto>
  getNodeAttributeByNameIfExists(const onnx::NodeProto& node, const std::string& name);
  static onnx::AttributeProto getNodeAttributeByName(const onnx::NodeProto& node,
                                                     const std::string& name);
  static std::optional<std::string>
  getNodeStringAttributeByNameIfExists(const onnx::NodeProto& node, const std::string& name);
  static std::string getNodeStringAttributeByName(const onnx::NodeProto& node,
                                                  const std::string& name);
  void setNodeAttributeByName(double& out,
                              const onnx::NodeProto& node,
                              const std::string& name) const;
  void setNodeAttributeByName(int& out,
                              const onnx::NodeProto& node,
                              const std::string& name) const;
  void setNodeAttributeByNameWithDefault(double& out,
                                         const onnx::NodeProto& node,
                                         const std::string& name,
                                         double defaultValue) const;
  void setNodeAttributeByNameWithDefault(int& out,
                                         const onnx::NodeProto& node,
                                         const std::string& name,
                                         int defaultValue) const;
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            const std::string& supported);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            int supported);
  static void validateNodeAttributeIfExists(const onnx::NodeProto& node,
                                            const std::string& name,
                                            const std::vector<int>& supported);
  /// value as an int; a value outside the int32 range is refused, naming the node and attribute.
  static int attributeIntToInt32(const onnx::NodeProto& node, const std::string& name, int64_t value);
  /// The attribute's integers as ints, each checked by attributeIntToInt32.
  static std::vector<int> attributeIntsToVector(const onnx::NodeProto& node,
                                                const onnx::AttributeProto& attribute);
  static std::vector<int64_t> attributeInts64ToVector(const onnx::AttributeProto& attribute);
  static void validateNodeAttributes(const onnx::NodeProto& node,
                                     const std::vector<std::string>& allowed);
  static void assertNumInputs(const onnx::NodeProto& node, int n);
  static void assertNumInputs(const onnx::NodeProto& node, int min, int max);
  static void assertNumOutputs(const onnx::NodeProto& node, int n);
  static bool isAllZeros(const std::vector<int>& values);
  static bool isAllPositives(const std::vector<int>& values);

  // ----- Connections -----

  bool doesConnectionInfoExist(const std::string& name) const;
  /// Refuses a node that reads a value no graph input, initializer or earlier node gives, naming the node, its
  /// operator and the input, before the node's operator reads anything.
  void assertInputsKnown(const onnx::NodeProto& node) const;
  void assertConnectionInfoExist(const std::string& name) const;
  /// The entry of the connection name; a name without one is refused with a message that names it (never
  /// the map's own out-of-range error). Every read of the connection map by name goes through these.
  const ConnectionInfo& getConnectionInfo(const std::string& name) const;
  ConnectionInfo& getConnectionInfo(const std::string& name);
  bool isWeight(const std::string& connectionName) const;
  bool isScalarWeight(const std::string& connectionName) const;
  bool isNonScalarWeight(const std::string& connectionName) const;
  ConnectionInfo& insertWeightConnection(const std::string& connectionName,
                                         const DoubleTensor& tensor);
  ConnectionInfo& insertWeightConnection(const std::string& connectionName,
                                         DoubleTensor&& tensor);
  /// The tensor of the weight connection name for the node now reading it:
  /// moved out when that node is its only reader (no other node input and no
  /// graph output names it), copied otherwise.
  DoubleTensor takeWeightTensor(const std::string& connectionName);
  ConnectionInfo& insertNonWeightConnection(const std::string& connectionName,
                                            const CoefficientsState& coefs,
                                            const std::shared_ptr<const TcNode>& node);
  void validateConnectionInfo(const std::string& connectionName) const;
  void validateConnectionInfo(const onnx::NodeProto& node) const;
  TcNode& addNode(const std::string& connectionName,
                  NodeType type,
                  const std::vector<std::string>& inputNames);
  void finalizeNode(TcNode& node);
  void markContinuingConnection(const std::string& connectionName,
                                const std::string& continuingConnectionName);

  // ----- Connections and coefficient folding -----

  void parseMatMulOperator(const onnx::NodeProto& node);
  void parseIdentityOperator(const onnx::NodeProto& node);
  void parseMulOperator(const onnx::NodeProto& node);
  void parseDivOperator(const onnx::NodeProto& node);
  void parseAddOperator(const onnx::NodeProto& node);
  void parseSubOperator(const onnx::NodeProto& node);
  void parsePowOperator(const onnx::NodeProto& node);
  void parseNegOperator(const onnx::NodeProto& node);
  void parseReciprocalOperator(const onnx::NodeProto& node);
  void parseElementWiseBinaryOperator(const onnx::NodeProto& node,
                                      const FoldFunction& fold,
                                      const std::string& op);
  void parseElementWiseBinaryTensorOperator(const onnx::NodeProto& node,
                                            const std::string& nonWeightConnectionName,
                                            const std::string& weightConnectionName,
                                            const std::string& op);
  static DoubleTensor applyTensorOpForElementwise(const std::string& op,
                                                  const DoubleTensor& a,
                                                  const DoubleTensor& b);
  static NodeType getNodeTypeForElementwise(const std::string& op, bool binary);
  /// Turns a pending connection into a node output ("Polynomial" node over
  /// its source); nothing for a connection that holds a node.
  void addActivationLayerIfNeeded(const std::string& connectionName);
  double getScalarWeight(const std::string& connectionName) const;
  PlainShape getLayerOutputShape(const std::string& connectionName) const;
  void replaceMinusOneInShape(std::vector<int>& shape,
                              const std::string& connectionName,
                              const onnx::NodeProto& node) const;
  /// The model input's batch size, for an operator of a dynamic-batch network that needs it; refused with a
  /// message naming the node when the model's input declares a symbolic batch dimension.
  int requireBatchSize(const onnx::NodeProto& node) const;

  // Shape, layout and constant operators
  void parseFlattenLayer(const onnx::NodeProto& node);
  void parseSqueezeOperator(const onnx::NodeProto& node);
  void parseUnsqueezeOperator(const onnx::NodeProto& node);
  void parseReshapeOperator(const onnx::NodeProto& node);
  void parseTransposeOperator(const onnx::NodeProto& node);
  void parseSliceOperator(const onnx::NodeProto& node);
  void parseGatherOperator(const onnx::NodeProto& node);
  /// An integer list from the weight named by inputName when it is given,
  /// else from the first of attributeOptions the node has (the first name
  /// labels messages); an empty list when neither exists and allowMissing.
  std::vector<int> parseIntsFromInputOrAttributes(const onnx::NodeProto& node,
                                                  const std::optional<std::string>& inputName,
                                                  const std::vector<std::string>& attributeOptions,
                                                  bool allowMissing) const;
  std::vector<int64_t> parseInts64FromInputOrAttributes(
      const onnx::NodeProto& node,
      const std::optional<std::string>& inputName,
      const std::vector<std::string>& attributeOptions,
      bool allowMissing) const;
  /// The two above, with the attribute read by fromAttribute (caller names
  /// the operation in a broken rule's message).
  template <typename T, typename FromAttribute>
  std::vector<T> parseIntegralsFromInputOrAttributes(const char* caller,
                                                     const onnx::NodeProto& node,
                                                     const std::optional<std::string>& inputName,
                                                     const std::vector<std::string>& attributeOptions,
                                                     bool allowMissing,
                                                     FromAttribute fromAttribute) const;
  void parseShapeOperator(const onnx::NodeProto& node);
  void parseConstantOperator(const onnx::NodeProto& node);
  void parseCastOperator(const onnx::NodeProto& node);
  void parseExpandOperator(const onnx::NodeProto& node);
  void parsePadOperator(const onnx::NodeProto& node);
  /// The spatial paddings [rows begin, columns begin, rows end, columns end]
  /// of a "Pad" node.
  std::vector<int> getPadOperatorPads(const onnx::NodeProto& node) const;
  /// Reshapes t to shape keeping the row-major order of its elements (a
  /// change of the element count is refused).
  static void reshapeRowMajor(DoubleTensor& t, const std::vector<int>& shape);

  // ----- Compute-layer and custom operators -----

  void parseGemmOperator(const onnx::NodeProto& node);
  void parseConv2DLayer(const onnx::NodeProto& node);
  void parseAveragePooling2DLayer(const onnx::NodeProto& node);
  void parseBatchNormLayer(const onnx::NodeProto& node);
  void parseConcatLayer(const onnx::NodeProto& node);
  void parseReduceSumOperator(const onnx::NodeProto& node);
  void parseReduceMeanOperator(const onnx::NodeProto& node);
  /// kind is "sum" or "mean".
  void parseReduceOperator(const onnx::NodeProto& node, const std::string& kind);
  void parseDenseNodeWeights(const onnx::NodeProto& node, FcNode& fc) const;
  void parseConv2DWeights(const onnx::NodeProto& node, ConvolutionNode& conv) const;
  void parseBatchNormLayerWeights(const onnx::NodeProto& node, TcNode& bn) const;
  void parsePolyApproxOperator(const onnx::NodeProto& node);
  void parseRotaryEmbeddingOperator(const onnx::NodeProto& node);

  // ----- Tensor contents -----

  /// Replaces out with the tensor's values and shape; a refused tensor
  /// leaves out unchanged.
  void parseTensorContent(const onnx::TensorProto& tensor, DoubleTensor& out) const;
  static void parseTypeExplicitTensorContent(std::vector<double>& values,
                                             const onnx::TensorProto& tensor);
  /// The raw bytes (or external data) of tensor, converted to double in one
  /// pass straight into a new tensor of its shape that then replaces out.
  void parseRawDataTensorContent(DoubleTensor& out, const onnx::TensorProto& tensor) const;
  template <typename T>
  void rawDataToDoubleVector(DoubleTensor& out, const onnx::TensorProto& tensor) const;
  /// The element count that tensor's dims declare, computed in 64 bits; a
  /// dimension outside [0, 2^31 - 1] is refused.
  static int64_t getDeclaredValueCount(const onnx::TensorProto& tensor);
  /// The bytes of tensor's external-data file at path, read only when it is
  /// a regular file whose size gives exactly the declared count of elements
  /// of width bytes (a trailing partial element is ignored).
  std::string readExternalData(const onnx::TensorProto& tensor,
                               const std::string& path,
                               int width) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETONNXPARSER_H_
