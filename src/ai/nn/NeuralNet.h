#ifndef KESTROVA_AI_NN_NEURALNET_H_
#define KESTROVA_AI_NN_NEURALNET_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/HeModel.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/NodeType.h"
#include "math/DoubleTensor.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

class NeuralNetPlain;
class PlainShape;
class TcNode;

/// The encrypted neural network: an HeModel that owns a tensor circuit
/// copied from a plain network (NeuralNetPlain) and compiled for one HE
/// context, profile and mode. init aligns the circuit to the mode, packs it
/// (NeuralNetBuilder), handles scales and chain indexes and lets every node
/// encode or encrypt its weights; predictImpl (NeuralNetPredict.cpp) runs
/// the nodes' HE forward passes in topological order.
///
/// Saved record (after the HeModel base record): the NeuralNetConfig
/// record, then the circuit record. A refused load leaves the network as
/// it was. The debug members (plain twin, expected layer outputs) are never
/// saved.
///
/// The network's context and circuit point back at the network, so it is
/// neither copyable nor movable. Initialisation and loading need exclusive
/// access. A prediction keeps its values in the circuit's output caches, so
/// predictImpl holds the model's prediction lock: predictions from several
/// threads run one at a time, each with its own result.
class NeuralNet : public HeModel
{
public:
  /// The file init writes into a lazy-load directory it creates; only a
  /// directory that holds it (or an empty one) is cleared by a later init.
  static const std::string LAZY_DIR_MARKER;

  explicit NeuralNet(const HeContext& he);
  /// A network bound to no context and with no ciphertext cache: what needs
  /// the context throws "NeuralNet has no HE context; ..." until the files
  /// or streams form of encode or encodeEncrypt binds the context it creates.
  NeuralNet();
  ~NeuralNet() override;

  /// Nothing at VERBOSITY_NONE; otherwise the title line, an empty line and
  /// the circuit's own printout.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::string getClassNameImpl() const override { return "NeuralNet"; }
  void saveImpl(std::ostream& out) const override;
  /// Reads the base record, the config and the circuit; the network changes
  /// only when the whole record was read and checked. A network in circuit
  /// mode predicts through the recorded circuit of the base record: its own
  /// tensor circuit is empty, saved and loaded as such (a record whose
  /// circuit holds nodes is refused).
  void loadImpl(std::istream& in) override;

  void init(const PlainModel& plain,
            const HeProfile& profile,
            const PlainInputs& inputs) override;
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  std::map<int, int> getUsedTiles() const override;
  COutputs predictImpl(const CInputs& inputs) const override;
  /// A new, uninitialised NeuralNetPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  int64_t getEstimatedModelMemoryUsageBytes() const override;
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;
  /// A plain network, initialised in predict mode with this network's
  /// hyper-parameters and config, holding a copy of the circuit whose nodes
  /// hold the decrypted, decoded weights in their plain shapes (needs the
  /// secret key when the weights are encrypted).
  std::shared_ptr<PlainModel> decryptDecode() const override;

  // ----- Accessors -----

  const TensorCircuit& getTensorCircuit() const { return *circuit; }
  const NeuralNetConfig& getNeuralNetConfig() const { return context.config; }
  bool isNeuralNetVerbose() const;

  // ----- Modes and layouts -----

  static int getMinApplicableTileOrder(const TensorCircuit& circuit,
                                       const std::string& modeName);
  static ModelMode buildMode(int order,
                             const std::string& name,
                             const TensorDimensionMapping& mapping);
  static TensorDimensionMapping getRegularLayout(int order,
                                                 const PlainShape& inputShape,
                                                 bool channelsLast);
  static TensorDimensionMapping getConvInternalStrideFlatteningLayout(
      int order,
      const PlainShape& inputShape,
      bool channelsLast);
  static TensorDimensionMapping getTransformerMapping();
  /// The layout of the model's input in its mode; requires initialisation.
  TensorDimensionMapping getInputLayout() const;

  /// The GPU of node nodeIndex of numNodes spread evenly over numGpus:
  /// floor(nodeIndex * numGpus / numNodes).
  static int getGpuIdForNode(int nodeIndex, int numNodes, int numGpus);

  // ----- Prediction diagnostics and resource queries -----

  /// One line per node: "Layer scales <i> in=<input scales> out=<output
  /// scale> <type and name>".
  void internalPrintScales() const;
  /// Compares an argmax node's output with the expected logits of the
  /// nearest preceding "MatMul" node, when there are such.
  void applyArgmaxTestIfNeeded(const TcNode& node) const;
  /// Operation counting on the tracking context (std::bad_cast on another).
  void startOperationCountTrack() const;
  /// (estimated ms without bootstrapping, estimated bootstrapping ms).
  std::pair<int64_t, int64_t> stopOperationCountTrack(
      const std::map<std::string, int64_t>& costs) const;
  /// The table of estimated milliseconds per node type and bootstrapping.
  void printTimeEstimationPerLayerType(const std::map<NodeType, int64_t>& perTypeMs,
                                       int64_t bootstrapMs) const;

  // ----- Training (NeuralNetTraining.cpp) -----

  /// One batch: forward pass, loss gradient at the last node, backward
  /// pass accumulating the weight gradients. fitBatchEnd applies them.
  void fitImpl(const CInputs& inputs,
               const std::shared_ptr<TrainingSetMetadata>& metadata) override;
  void fitBatchEnd() override;
  void fitForwardPass(const CTileTensor& samples);
  std::shared_ptr<CTileTensor> fitComputeLossGradient(const CTileTensor& labels);
  void fitBackwardPass(const std::shared_ptr<CTileTensor>& lossGradient);
  void fitUpdateWeights();
  void fitPrintTitle(const std::string& title) const;
  /// Debug mode only (the last two also fit mode): values of a plain run,
  /// per node index, that the passes compare their decrypted results with.
  void setPlainModelForDebug(const std::shared_ptr<NeuralNetPlain>& plain);
  void setExpectedForwardLayersOutputs(const std::vector<DoubleTensor>& outputs) const;
  void setExpectedBackwardLayersInGradients(
      const std::vector<std::vector<DoubleTensor>>& gradients) const;
  void setExpectedBackwardLayersWeightsGradients(
      const std::vector<std::vector<DoubleTensor>>& gradients) const;

protected:
  void initHeTensorMetadataPhase1();
  void initHeTensorMetadataPhase2();

private:
  friend class NeuralNetBuilder;

  // Points the context at the circuit and this network, and the circuit
  // back at the context's config and this network.
  void linkCircuit();
  // Prepares the lazy-load directory of the profile (see LAZY_DIR_MARKER).
  static void prepareLazyLoadDir(const std::string& dir);

  NeuralNetContext context;
  // Owned through a pointer so that a load can replace it whole.
  std::unique_ptr<TensorCircuit> circuit;
  std::shared_ptr<NeuralNetPlain> plainModelForDebug;
  mutable std::vector<DoubleTensor> expectedForwardLayersOutputs;
  mutable std::vector<std::vector<DoubleTensor>> expectedBackwardLayersInGradients;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNET_H_
