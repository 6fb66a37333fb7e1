#ifndef KESTROVA_AI_TC_NODES_TCNODE_H_
#define KESTROVA_AI_TC_NODES_TCNODE_H_

#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/tc/AccuracyMetrics.h"
#include "ai/tc/ScaleInfo.h"
#include "ai/tc/nodes/NodeType.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/DoubleTensor.h"
#include "math/HeTensorMetadata.h"
#include "math/PlainShape.h"

namespace kestrova {

class CTileTensor;
class HeContext;
class HeModel;
class NeuralNetConfig;
class TensorCircuit;
class TensorCircuitConfig;
class TileTensor;

/// How per-feature scale factors travel through a node.
enum PerFeatureScalesPropagation : int32_t
{
  FORWARD_PROPAGATION = 0,
  BACKWARD_PROPAGATION = 1,
  NO_PROPAGATION = 2
};

/// Abstract base of every node of a tensor circuit: one operation of a
/// compiled neural network. The base holds what all node kinds share: the
/// name and place in the circuit (index, edges, topological links), the
/// plain shapes of the inputs and output, the HE form of the output, the
/// scale bookkeeping, the weights (plain and as tile tensors), training
/// accumulators and the output cache of an HE run.
///
/// A node reaches its circuit, configuration, HE context and network only
/// through its circuit pointer; a node of no circuit (a new node, a copy, a
/// deleted node) fails every such access with "In node <id>: no tensor
/// circuit object set". The circuit owns its nodes; edges and topological
/// links are non-owning pointers that the circuit keeps consistent.
///
/// Nodes are run only through the wrappers (forwardHeWrapper,
/// tcComputeForwardPlainWrapper), never by calling the virtual compute
/// operations directly. A node takes no locks: a circuit is run by one thread
/// at a time (its owner serialises its runs, as NeuralNet does its
/// predictions), and the const wrappers change the mutable cache fields.
class TcNode : public SaveableBasic
{
  friend class TensorCircuit;

public:
  ~TcNode() override;

  // ----- Factory -----

  /// A new empty node of the class of type; throws std::runtime_error
  /// "Unknown or unsupported node type <type>" for a type without a class.
  static std::shared_ptr<TcNode> constructByType(const NodeType& type);
  /// The type string of type (fails as constructByType does).
  static std::string convertTypeToString(NodeType type);

  // ----- Virtual operations -----

  /// Prints the id line, the inputs line and the HE weights (the title is
  /// not printed); nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the node base record; first refuses (std::runtime_error "Cannot
  /// save node <id>: <count> <what>, at most <limit> can be loaded") any
  /// count or length that load would refuse, writing nothing.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the node base record; present HE weights are read with the HE
  /// context of the node's circuit. A refused record leaves the node as it
  /// was.
  std::streamoff load(std::istream& in) override;
  /// A new node of the same class made by its copy constructor.
  virtual std::shared_ptr<TcNode> cloneWithoutWeights() const = 0;
  /// cloneWithoutWeights plus copies of the plain and packed plain weights,
  /// deep copies of the HE weights and the weight metadata. The copy belongs
  /// to no circuit and keeps the index.
  virtual std::shared_ptr<TcNode> cloneWithWeights() const;
  /// Fills every declared weight slot with uniform draws in [minValue,
  /// maxValue), each element 0 with probability sparseRate; a fresh random
  /// generator per weight. Nothing for a node without declared shapes.
  virtual void stepInitRandomWeights(double minValue, double maxValue, double sparseRate);
  virtual NodeType getType() const = 0;
  virtual std::string getTypeAsString() const = 0;
  /// Number of trainable parameters (0 in the base).
  virtual int getNumParameters() const;
  /// Fills inputShapes from the inputs' output shapes; a node without inputs
  /// keeps its inputShapes.
  virtual void stepValidateAndInitPlainInfo();
  /// Checks of the HE initialisation: per-feature scale state, and a chain
  /// index on every producer's output metadata.
  virtual void stepInitHe();
  /// Does nothing in the base.
  virtual void stepClearConfidentialInfo();
  /// Throws std::runtime_error "not implemented" in the base.
  virtual DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const;
  /// Throws std::runtime_error "not implemented" in the base.
  virtual std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const;
  /// False in the base.
  virtual bool isOutputScaleIndependentOfInputScale() const;
  /// How the output scale follows from the input scales: IDENTITY without
  /// validation in the base.
  virtual ScaleInfo getScaleInfo() const;
  /// Whether |output scale / input scale| lies strictly between the bounds;
  /// always true when the scale info does not validate changes. Needs one
  /// input node when it validates (std::runtime_error otherwise).
  virtual bool isValidScaleChange(double minRatio, double maxRatio) const;
  /// One input scale factor per input edge, each the producer's output
  /// scale, set through setInputScaleFactor.
  virtual void initScaleHandlingMembers();
  /// Throws "Setting per-feature scales is not supported for <type> layer"
  /// in the base.
  virtual void updatePerFeatureScaleFactors(const std::vector<double>& scales,
                                            bool fromInput);
  /// Sets one input scale; unless the output scale is independent, the
  /// node must have one input and its output scale follows.
  virtual void setInputScaleFactor(double scale, int inputIndex);
  /// Sets the output scale; unless it is independent, the node must have
  /// one input (none for the input node) and its input scale follows.
  virtual void setOutputScaleFactor(double scale);
  virtual bool initiatesPerFeatureScales() const;
  virtual bool absorbsPerFeatureScales() const;
  virtual bool propagatesPerFeatureScales() const;
  virtual bool isMultiplicativeBinaryOp() const;
  /// Number of input edges the node needs (1 in the base).
  virtual int getExpectedNumInputs() const;
  /// The circuit configuration's isEncryptedMode flag.
  virtual bool isEncryptedParameters() const;
  /// The order of outputShape in the base.
  virtual int getMinApplicableTileOrder() const;
  /// Rebuilds heWeights from the plain weights (the packed plain weight
  /// instead where one is non-empty), scaled by each weight's metadata
  /// (except on the data-less debugging context), extended to the mapping's
  /// original order, reordered to packed order and encoded or encrypted.
  virtual void encryptWeights();
  /// For each chain index, the number of tiles of the HE weights at it.
  virtual std::map<int, int> getUsedTilesCiHistogram() const;
  /// (transient, resident) bytes with one weight awake at a time; needs a
  /// lazy mode other than NONE and the data-less simulation context.
  virtual std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const;
  /// Releases the HE weights and the encrypted gradients.
  virtual void clearHeContext();
  /// Throws std::runtime_error "Not implemented" in the base.
  virtual std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// Throws std::runtime_error "Node <id>: backwardHe method not
  /// implemented" in the base.
  virtual void backwardHe(
      const CTileTensor& outputGradient,
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
      std::vector<std::shared_ptr<CTileTensor>>& inputGradients);

  // ----- Weights under HE and lazy mode -----

  /// Encodes (or encrypts, with encrypted parameters) values, already packed
  /// and scaled, into heWeights entry i (std::out_of_range when there is
  /// none) at chainIndex, with the network's lazy mode; in LAZY_LOADING the
  /// tile tensor is kept in getWeightLazyLoadFile(i).
  void encodeOrEncryptWeight(int i,
                             const DoubleTensor& values,
                             const TTShape& shape,
                             int chainIndex);
  /// The chain index at which a weight meets a ciphertext now at chainIndex:
  /// under automatic bootstrapping, raised by each bootstrap the ciphertext
  /// takes first (strict: also at the minimum). std::runtime_error when the
  /// context's chain index after bootstrapping is not above its minimum for
  /// bootstrapping and a raise is needed.
  int getAdjustedWeightCi(int chainIndex, bool strict) const;
  /// lazy-load dir + "/layer_id_<index>_weight_id_<i>".
  std::string getWeightLazyLoadFile(int i) const;
  /// Wake up / put to sleep a weight in lazy mode; nothing with lazy mode
  /// NONE or with extraLowMemory.
  void wakeupWeights(const std::shared_ptr<TileTensor>& tensor) const;
  void sleepWeights(const std::shared_ptr<TileTensor>& tensor) const;
  /// (transient, resident) bytes of a list of weights on the data-less
  /// simulation context (std::bad_cast on any other): transient the largest
  /// awake weight, or the sum with sumAll; resident the raw values kept by
  /// LAZY_ENCODING.
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesListForLazyMode(
      std::vector<std::shared_ptr<TileTensor>> tensors,
      bool sumAll) const;
  /// (0, bytes of every weight tile of getUsedTilesCiHistogram).
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyModeAlwaysAwake() const;
  /// Writes the HE weights, decrypted and decoded, into dst's plain weights
  /// and shapes; a node that keeps encrypted state of its own outside the
  /// weights also writes that back. Only for the key holder.
  virtual void decryptDecode(TcNode& dst) const;
  /// HE weight i (not null), awake while it is decrypted (when encrypted)
  /// and decoded, divided by scale and reordered by mapping
  /// (TensorCircuitUtils::extractLogicalTensor).
  DoubleTensor decryptDecodeHeWeight(size_t i, const TensorDimensionMapping& mapping, double scale) const;

  // ----- Training -----

  /// One plain backward step: accumulators made at the first step of a node
  /// with weights, then tcComputeBackwardPlain; returns the input gradients.
  std::vector<DoubleTensor> tcComputeBackwardPlainWrapper(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const;
  /// One HE backward step: accumulators made at the first step of a node
  /// with weights, then backwardHe; compares the weight gradients with the
  /// expected ones when those are set.
  void backwardHeWrapper(const CTileTensor& outputGradient,
                         const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                         std::vector<std::shared_ptr<CTileTensor>>& inputGradients);
  /// Adds update to plain gradient index.
  void updatePlainGradient(int index, const DoubleTensor& update) const;
  /// Adds update (of a compatible shape, assertion) to gradient index.
  void updateGradient(int index, const CTileTensor& update);
  /// One zero plain gradient per plain weight, of its shape.
  void resetPlainGradients() const;
  /// One new encryption of zeros per HE weight, of its tile shape.
  void resetGradientsHe();
  /// w := w - learningRate * g for every plain gradient, then zero
  /// gradients; nothing without gradients.
  virtual void updatePlainWeights(double learningRate);
  /// The same on the HE weights, each kept at its chain index (bootstrapped
  /// when the update ended below it); nothing without gradients.
  virtual void updateWeights(double learningRate);

  // ----- Reaching the owning circuit -----

  /// The owning circuit; throws when the node belongs to none.
  TensorCircuit& getTensorCircuit() const;
  bool isDeleted() const { return tensorCircuit == nullptr; }
  const TensorCircuitConfig& getTensorCircuitConfig() const;
  /// The configuration without the null check; only for nodes of a circuit.
  const TensorCircuitConfig& getConfig() const;
  const HeContext& getHeContext() const;
  const NeuralNetConfig& getNeuralNetConfig() const;
  const HeModel& getNeuralNet() const;
  int getVerbosity() const;
  const std::string& getMode() const;

  // ----- Identity and weights by name -----

  /// The type string, then " (" + name + ")" for a named node.
  std::string getTypeAndNameAsString() const;
  /// "[" + index + "] " + getTypeAndNameAsString().
  std::string getStringId() const;
  /// Position of the first weight of that name; std::invalid_argument when
  /// there is none.
  int getWeightIndexByName(const std::string& name) const;
  void setPlainWeightShape(int i, const std::vector<int>& shape);
  void setPlainWeight(int i, const DoubleTensor& tensor);
  void setPlainWeight(int i, DoubleTensor&& tensor);
  /// Empties plainWeights and packedPlainWeights (the confidential plain
  /// forms of the weights); names, declared shapes and HE weights stay.
  void clearPlainWeights();

  // ----- Verbosity and printing -----

  /// Verbosity above 0 on a context that is not the data-less debugging one.
  bool isVerbose() const;
  /// Verbosity above 2 on a context that is not the data-less debugging one.
  bool isExtraVerbose() const;
  /// When verbose, prints the start line of a node step to standard output.
  void printNodeStartSection(const std::string& action) const;
  /// When verbose, prints the shapes of tensors to standard output.
  void printPlainTensorsInfo(const std::string& kind,
                             const std::vector<DoubleTensor>& tensors) const;

  // ----- Validation -----

  /// The axis made non-negative, checked against the order of the first
  /// input shape; axis 0 is refused unless the batch size is fixed.
  int validateAxis(int axis) const;
  /// Checks outputMetadata's mapping and tile shape against the output plain
  /// shape.
  void validateOutputMetadata();

  // ----- Execution wrappers and the output cache -----

  /// One HE forward step: takes the producers' cached outputs, runs
  /// forwardHe and caches the result for the consumers.
  void forwardHeWrapper() const;
  /// Counts one consumer down and returns the cached output; releases the
  /// cache at the last consumer when the circuit releases consumed outputs.
  std::shared_ptr<const CTileTensor> consumeOutput() const;
  /// Empties the cache; the consumer count becomes the number of output
  /// edges.
  void resetOutputCache() const;
  /// Checks the inputs' count and shapes, then tcComputeForwardPlain.
  DoubleTensor tcComputeForwardPlainWrapper(
      const std::vector<DoubleTensor>& inputs) const;
  /// The input node itself, or a node fed directly by it.
  bool isFirstNode() const;
  void setCachedExpectedOnnxOutput(
      const std::shared_ptr<DoubleTensor>& tensor) const;
  void resetCachedExpectedOnnxOutput() const;

  // ----- Accessors -----

  const std::string& getName() const { return name; }
  void setName(const std::string& n) { name = n; }
  int getIndexId() const { return index; }
  int getPrePackingIndex() const { return prePackingIndex; }
  void setPrePackingIndex(int i) { prePackingIndex = i; }
  const std::vector<TcNode*>& getInputNodes() const { return inputNodes; }
  const std::vector<TcNode*>& getOutputNodes() const { return outputNodes; }
  const std::set<std::string>& getTags() const { return tags; }
  void addTag(const std::string& tag) { tags.insert(tag); }
  const std::vector<PlainShape>& getInputShapes() const { return inputShapes; }
  std::vector<PlainShape>& getInputShapes() { return inputShapes; }
  void setInputShapes(const std::vector<PlainShape>& s) { inputShapes = s; }
  const PlainShape& getOutputShape() const { return outputShape; }
  void setOutputShape(const PlainShape& s) { outputShape = s; }
  const HeTensorMetadata& getOutputMetadata() const { return outputMetadata; }
  HeTensorMetadata& getOutputMetadata() { return outputMetadata; }
  bool getHasValidOutputShape() const { return hasValidOutputShape; }
  void setHasValidOutputShape(bool v) { hasValidOutputShape = v; }
  /// The stored input scale, or with the internal flag
  /// newScaleHandleAlgorithm the producer's output scale (the node's own for
  /// the input node).
  double getInputScaleFactor(int inputIndex) const;
  std::vector<double> getInputScaleFactors() const;
  double getOutputScaleFactor() const { return outputMetadata.scaleFactor; }
  void setInputScaleFactors(const std::vector<double>& f) { inputScaleFactors = f; }
  PerFeatureScalesPropagation getPerFeatureScalesPropagation() const
  {
    return perFeatureScalesPropagation;
  }
  void setPerFeatureScalesPropagation(PerFeatureScalesPropagation p)
  {
    perFeatureScalesPropagation = p;
  }
  const std::vector<double>& getInputPerFeatureScaleFactors() const
  {
    return inputPerFeatureScaleFactors;
  }
  const std::vector<double>& getOutputPerFeatureScaleFactors() const
  {
    return outputPerFeatureScaleFactors;
  }
  const std::vector<std::string>& getWeightNames() const { return weightNames; }
  const std::vector<std::vector<int>>& getPlainWeightShapes() const
  {
    return plainWeightShapes;
  }
  const std::vector<DoubleTensor>& getPlainWeights() const { return plainWeights; }
  const std::vector<DoubleTensor>& getPackedPlainWeights() const
  {
    return packedPlainWeights;
  }
  /// The packing step's re-packed plain weights (kept in the clear until
  /// the confidential information is cleared).
  void setPackedPlainWeights(const std::vector<DoubleTensor>& w) { packedPlainWeights = w; }
  const std::vector<DoubleTensor>& getPlainGradients() const
  {
    return plainGradients;
  }
  const std::vector<std::shared_ptr<TileTensor>>& getHeWeights() const
  {
    return heWeights;
  }
  const std::vector<HeTensorMetadata>& getWeightMetadata() const
  {
    return weightMetadata;
  }
  std::vector<HeTensorMetadata>& getWeightMetadata() { return weightMetadata; }
  const std::vector<std::shared_ptr<CTileTensor>>& getGradients() const
  {
    return gradients;
  }
  const std::shared_ptr<CTileTensor>& getCachedOutput() const
  {
    return cachedOutput;
  }
  void setCachedOutput(const std::shared_ptr<CTileTensor>& out) const
  {
    cachedOutput = out;
  }
  const std::shared_ptr<DoubleTensor>& getCachedExpectedOnnxOutput() const
  {
    return cachedExpectedOnnxOutput;
  }
  const std::vector<DoubleTensor>& getExpectedWeightGradients() const
  {
    return expectedWeightGradients;
  }
  void setExpectedWeightGradients(const std::vector<DoubleTensor>& g)
  {
    expectedWeightGradients = g;
  }
  /// Accumulated comparisons of the HE output with the expected output of
  /// the ONNX model and of the same layer of the plain network.
  AccuracyMetrics& getOnnxOutputAccuracy() const { return onnxOutputAccuracy; }
  AccuracyMetrics& getPlainOutputAccuracy() const { return plainOutputAccuracy; }
  int getNumRemainingConsumers() const { return numRemainingConsumers; }
  TcNode* getPrevInTopologicalOrder() const { return prevInTopologicalOrder; }
  TcNode* getNextInTopologicalOrder() const { return nextInTopologicalOrder; }
  std::chrono::system_clock::time_point getForwardEndTime() const
  {
    return forwardEndTime;
  }

protected:
  /// A node without weights.
  TcNode();
  /// A node with the given weights, each with an empty declared shape and an
  /// empty plain tensor.
  explicit TcNode(const std::vector<std::string>& weightNames);
  /// The structural copy: no edges, plain weight values, HE state or caches;
  /// the copy belongs to no circuit.
  TcNode(const TcNode& other);
  TcNode& operator=(const TcNode&) = delete;

  /// The save-side check of every load limit of the base record.
  void checkSaveLimits() const;

  /// Reads the base record and then, through readOwnFields, the fields a
  /// subclass writes after it; readOwnFields returns the function that
  /// commits those fields. Nothing of the node changes unless both were
  /// read. A null readOwnFields reads the base record alone.
  std::streamoff loadWithOwnFields(
      std::istream& in,
      const std::function<std::function<void()>(std::istream&)>& readOwnFields);

  std::string name;
  int prePackingIndex = -1;
  std::vector<TcNode*> inputNodes;
  std::vector<TcNode*> outputNodes;
  std::set<std::string> tags;
  std::vector<PlainShape> inputShapes;
  PlainShape outputShape;
  HeTensorMetadata outputMetadata;
  bool hasValidOutputShape = true;
  std::vector<double> inputScaleFactors;
  PerFeatureScalesPropagation perFeatureScalesPropagation = NO_PROPAGATION;
  std::vector<double> inputPerFeatureScaleFactors;
  std::vector<double> outputPerFeatureScaleFactors;
  std::vector<std::string> weightNames;
  std::vector<std::vector<int>> plainWeightShapes;
  std::vector<DoubleTensor> plainWeights;
  std::vector<DoubleTensor> packedPlainWeights;
  mutable std::vector<DoubleTensor> plainGradients;
  std::vector<std::shared_ptr<TileTensor>> heWeights;
  std::vector<HeTensorMetadata> weightMetadata;
  std::vector<std::shared_ptr<CTileTensor>> gradients;
  mutable std::shared_ptr<CTileTensor> cachedOutput;
  mutable std::shared_ptr<DoubleTensor> cachedExpectedOnnxOutput;
  mutable AccuracyMetrics onnxOutputAccuracy;
  mutable AccuracyMetrics plainOutputAccuracy;
  std::vector<DoubleTensor> expectedWeightGradients;
  TensorCircuit* tensorCircuit = nullptr;
  int index = -1;
  mutable int numRemainingConsumers = 0;
  TcNode* prevInTopologicalOrder = nullptr;
  TcNode* nextInTopologicalOrder = nullptr;
  mutable std::chrono::system_clock::time_point forwardEndTime;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_TCNODE_H_
