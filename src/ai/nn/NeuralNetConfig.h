#ifndef KESTROVA_AI_NN_NEURALNETCONFIG_H_
#define KESTROVA_AI_NN_NEURALNETCONFIG_H_

#include <cstdint>
#include <iosfwd>
#include <optional>

#include "math/FunctionEvaluator.h"

namespace kestrova {

class HeModel;
class TensorCircuit;

/// The options of one neural network, shared by the network, its tensor
/// circuit and its nodes. A plain value record with public fields.
///
/// Record: channelsLast, clearForPhysicalPadding, normalizePolyActivation
/// and polyActivationEvalType (each behind a present byte), then
/// allowConvInternalStride, extraLowMemory and fitMode; bools one byte,
/// int32 four bytes little-endian.
class NeuralNetConfig
{
public:
  /// Process-wide verbosity of neural networks (0: none).
  static int32_t verbosity;

  /// The network and its input are channels-last.
  bool channelsLast = true;
  /// Sliding-window nodes clear unknown values when only the physical
  /// padding mode needs it.
  bool clearForPhysicalPadding = true;
  /// Normalise polynomial activations; unset: decided by degree.
  std::optional<bool> normalizePolyActivation;
  /// Evaluation method of polynomial activations; unset: decided by degree.
  std::optional<EvalType> polyActivationEvalType;
  /// Offer the conv_internal_stride mode.
  bool allowConvInternalStride = false;
  /// Little memory: lazily kept weights are not woken, weights are encoded
  /// on the fly where they are used.
  bool extraLowMemory = false;
  /// The network is compiled for training.
  bool fitMode = false;

  void setNormalizePolyActivation(bool value) { normalizePolyActivation = value; }

  bool operator==(const NeuralNetConfig& other) const;
  bool operator!=(const NeuralNetConfig& other) const { return !(*this == other); }

  /// Writes the record; returns the bytes written.
  std::streamoff save(std::ostream& out) const;
  /// Reads the record. An optional whose present byte is 0 keeps its value.
  /// An evaluation type outside EvalType is refused; a refused or truncated
  /// read leaves the config unchanged. Returns the bytes read.
  std::streamoff load(std::istream& in);
};

/// A network's options with non-owning links to its tensor circuit and its
/// encrypted network (null in a plain network's context). Only the config is
/// saved; the owner sets the links.
class NeuralNetContext
{
public:
  NeuralNetConfig config;

  NeuralNetContext() = default;
  ~NeuralNetContext();

  /// Fails the assertion "tensorCircuit != NULL" when the link is not set.
  TensorCircuit& getTensorCircuit() const;
  /// Fails the assertion "neuralNet != NULL" when the link is not set.
  const HeModel& getNeuralNet() const;
  void setTensorCircuit(TensorCircuit* circuit) { tensorCircuit = circuit; }
  void setNeuralNet(const HeModel* net) { neuralNet = net; }

  /// The config's record.
  std::streamoff save(std::ostream& out) const;
  std::streamoff load(std::istream& in);

private:
  TensorCircuit* tensorCircuit = nullptr;
  const HeModel* neuralNet = nullptr;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETCONFIG_H_
