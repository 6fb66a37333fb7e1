#ifndef KESTROVA_AI_NN_NEURALNETPLAIN_H_
#define KESTROVA_AI_NN_NEURALNETPLAIN_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/tc/TensorCircuit.h"
#include "math/DoubleTensor.h"

namespace kestrova {

class H5Parser;

/// The neural network in the clear: a PlainModel that owns a tensor circuit
/// and predicts by running the circuit's plain forward pass. It is the source
/// of the encrypted network, which copies its NeuralNetConfig and its circuit
/// with the plain weights.
///
/// The circuit comes from one of:
/// - one ".onnx" file or stream (architecture and weights; the weights are
///   drawn at random instead with "initRandomWeights");
/// - one ".json" architecture (requires "initRandomWeights");
/// - a ".json" architecture with ".h5" weights (PlainModel hands them over
///   ordered by extension: the ".h5" first);
/// - a ready architecture circuit (initFromArch, requires
///   "initRandomWeights").
/// Every file-count, extension and flag combination is checked before any
/// file is opened. Reader failures are rethrown as std::runtime_error with a
/// fixed prefix ("Neural network architecture initialization from ONNX
/// failed", "... from JSON failed", "Neural network loading weights from
/// HDF5 failed"), then ": " and the reader's message, the reader's exception
/// nested. A refused initialisation from files or streams leaves the circuit
/// and the config as they were, so the network can be initialised again.
///
/// The network links its circuit to its own config and its context to its
/// own circuit, so it is neither copyable nor movable.
///
/// Not synchronised: prediction only reads the circuit (it writes the
/// mutable layer outputs when asked to keep them) and needs no lock unless
/// setSaveLayersOutputs is set; initialisation and training need exclusive
/// access.
class NeuralNetPlain : public PlainModel
{
public:
  /// The model-file extensions of neural networks.
  static const std::string ONNX_EXTENSION;
  static const std::string JSON_EXTENSION;
  static const std::string H5_EXTENSION;

  /// An uninitialised network with an empty circuit of a default
  /// configuration.
  NeuralNetPlain();
  ~NeuralNetPlain() override;

  NeuralNetPlain(const NeuralNetPlain&) = delete;
  NeuralNetPlain& operator=(const NeuralNetPlain&) = delete;

  std::string getClassName() const override { return "NeuralNetPlain"; }

  /// A new, empty encrypted NeuralNet bound to he.
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;

  /// Initialises from a copy of arch (nodes without weights, edges, order,
  /// flags and configuration) and draws random weights. Fails with "Neural
  /// network initialization from architecture object must include
  /// initializing random weights, using Hyperparameters initRandomWeights
  /// flag" unless "initRandomWeights" is set.
  void initFromArch(const PlainModelHyperParams& params, const TensorCircuit& arch);
  /// Initialises from a copy of weighted, a circuit whose nodes hold their
  /// plain weights (FLAG_PLAIN_WEIGHTS), weights included: the plain twin
  /// of a decrypted network.
  void initFromWeightedCircuit(const PlainModelHyperParams& params, const TensorCircuit& weighted);

  /// What initFromArch and initFromWeightedCircuit share: the checks of a
  /// scratch copy, then the copy of arch without weights and its flags.
  void initFromCircuit(const PlainModelHyperParams& params, const TensorCircuit& arch);

  /// Links the circuit and the config both ways, validates the circuit
  /// (validateLegalSimpleCircuit), derives the nodes' plain shapes and copies
  /// the circuit's channels-last flag and the fit mode into the config.
  void completeArchInit();

  /// Draws every node's weights with StepInitRandomWeights("minRandValue",
  /// "maxRandValue", "sparseRate").
  void initRandomWeights(const PlainModelHyperParams& params);

  /// Loads the weights through the parser (StepLoadWeightsFromH5).
  void initWeightsFromHdf5(const H5Parser& parser);

  /// The readers, each behind its guard and message prefix (see the class
  /// comment). fixedBatchSize and randomWeights are the values of
  /// "modelSpecifiedFixedBatchSize" and "initRandomWeights".
  void initArchFromOnnxFile(const std::string& path, bool fixedBatchSize, bool randomWeights);
  void initArchFromOnnxStream(std::istream& in, bool fixedBatchSize, bool randomWeights);
  void initArchFromJsonFile(const std::string& path);
  void initArchFromJsonStream(std::istream& in);
  void initWeightsFromHdf5File(const std::string& path);
  void initWeightsFromHdf5Stream(std::istream& in);

  /// The first input shape of the input node (and [-1, 1] labels in fit mode,
  /// their batch size fixed like the input's with
  /// "modelSpecifiedFixedBatchSize"), batch dimension 0. The input's batch
  /// size must be -1, or at least 1 with "modelSpecifiedFixedBatchSize"
  /// (internal assertions).
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  /// Always 0; requires initialisation.
  std::optional<int> getInputsBatchDim() const override;

  /// The number of attention heads of a transformer circuit: entry 1 of the
  /// first reshape target [a, b, c] with a != 1 and b != 1. A reshape target
  /// of another order fails with "Expecting reshape to shapes of order 3. Got
  /// shape <shape>. This model is either not a transformer, or an unsupported
  /// transformer type."; no such reshape fails with "Failed to find the
  /// reshape node that defines the number of attention heads. ...".
  int getNumTransformerAttentionHeads() const;

  /// The circuit and the network's options.
  const TensorCircuit& getTensorCircuit() const { return circuit; }
  TensorCircuit& getTensorCircuit() { return circuit; }
  const NeuralNetConfig& getNeuralNetConfig() const { return context.config; }
  NeuralNetConfig& getNeuralNetConfig() { return context.config; }
  const NeuralNetContext& getNeuralNetContext() const { return context; }

  /// Whether prediction keeps every node's output (layer outputs) and the
  /// training passes their gradients.
  void setSaveLayersOutputs(bool value) const { saveLayersOutputs = value; }
  bool getSaveLayersOutputs() const { return saveLayersOutputs; }
  /// One tensor per node index of the circuit, written by the last
  /// prediction made while setSaveLayersOutputs was set.
  const std::vector<DoubleTensor>& getLayersOutputs() const { return layersOutputs; }
  /// Per node index, the gradients of the node's inputs and of its weights,
  /// written by the training passes while setSaveLayersOutputs is set.
  const std::vector<std::vector<DoubleTensor>>& getLayersInGradients() const
  {
    return layersInGradients;
  }
  const std::vector<std::vector<DoubleTensor>>& getLayersWeightsGradients() const
  {
    return layersWeightsGradients;
  }

  // ----- Training (one epoch per fitImpl call, mean squared error) -----

  /// The output of every node of one forward pass, stored at its node index
  /// (outputs must hold one tensor per node).
  void fitForwardPass(std::vector<DoubleTensor>& outputs, const DoubleTensor& samples) const;
  /// 2 (y - t) / N into lossGradient, y the last node's output and N the
  /// number of label elements.
  void fitComputeLossGradient(DoubleTensor& lossGradient,
                              const std::vector<DoubleTensor>& outputs,
                              const DoubleTensor& labels) const;
  /// The backward steps in reverse topological order; the nodes accumulate
  /// their weight gradients. A node whose gradient is still empty when it is
  /// reached leads to no consumer on the way to the last node: it is skipped.
  void fitBackwardPass(const std::vector<DoubleTensor>& outputs,
                       const DoubleTensor& lossGradient);
  /// w := w - learningRate * g on every node but the input node.
  void fitUpdateWeights();

  /// Compares the weights of two networks of the same node types, node by
  /// node (DoubleTensor::assertEquals, absolute; a negative eps only
  /// measures).
  void compareWeights(const PlainModel& other, bool verbose, double eps) const override;

  /// The initialisation from file names and their order (after PlainModel
  /// sorted them by extension): the checks above, without reading anything.
  static void validateInitParams(const PlainModelHyperParams& params,
                                 const std::vector<std::string>& files);

protected:
  /// Initialises from the streams; the names only supply extensions.
  void doInit(const PlainModelHyperParams& params,
              const InputStreams& streams,
              const std::vector<std::string>& files) override;
  /// Initialises from the named files, which the readers open themselves
  /// after validateInitParams passed.
  void doInitFromFiles(const PlainModelHyperParams& params,
                       const std::vector<std::string>& files) override;

  /// The output of the last node of the topological order, one tensor. A
  /// network of a fixed batch size ("modelSpecifiedFixedBatchSize") given
  /// another number of samples runs on batches of its size, the last padded
  /// with zero samples, and returns one output row per sample given (the
  /// saved layer outputs are then those of the last batch).
  Outputs predictImpl(const Inputs& inputs) const override;
  /// One forward pass of the circuit over inputs.
  Outputs predictBatch(const Inputs& inputs) const;

  /// One epoch: the batches of "fitBatchSize" samples (1 when unset), each
  /// trained and applied in turn.
  void fitImpl(const Inputs& inputs) override;

private:
  // The common initialisation of doInit and doInitFromFiles; streams is
  // empty for files.
  void initImpl(const PlainModelHyperParams& params,
                const InputStreams& streams,
                const std::vector<std::string>& files);
  // Sets the circuit configuration's flags from the hyper-parameters.
  void setCircuitFlags(const PlainModelHyperParams& params);
  // Runs the generation-unfolding step when "numUnfoldIterations" is not -1.
  void unfoldGenerationIfAsked();
  // The title line of a training step, when verbose.
  void fitPrintTitle(const std::string& title) const;

  NeuralNetContext context;
  TensorCircuit circuit;
  mutable bool saveLayersOutputs = false;
  mutable std::vector<DoubleTensor> layersOutputs;
  mutable std::vector<std::vector<DoubleTensor>> layersInGradients;
  mutable std::vector<std::vector<DoubleTensor>> layersWeightsGradients;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETPLAIN_H_
