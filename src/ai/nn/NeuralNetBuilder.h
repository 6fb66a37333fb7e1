#ifndef KESTROVA_AI_NN_NEURALNETBUILDER_H_
#define KESTROVA_AI_NN_NEURALNETBUILDER_H_

#include <optional>
#include <string>

#include "math/TTShape.h"

namespace kestrova {

class NeuralNet;
class TensorCircuit;

/// A short-lived helper of the encrypted network's initialisation. On the
/// network's own copy of the circuit and a tile layout, deduceInfo decides
/// the direction of per-feature scales, resets the nodes' scale members,
/// derives the tile layout that the convolution modes need (interleaved
/// dimensions with the external sizes that strided sliding windows
/// require), writes the input node's output metadata and runs the packing
/// step. The static markInterleavedNodes chooses the nodes that compute on
/// an interleaved packing in a mode.
///
/// Not thread-safe: it changes the circuit's nodes in place.
class NeuralNetBuilder
{
public:
  /// Stores the network, the circuit and a copy of the layout; the network
  /// must be initialised (HeModel::validateInit).
  NeuralNetBuilder(const NeuralNet& nn, TensorCircuit& circuit, const TTShape& tileLayout);

  /// False when no tile layout fits the mode (nothing written to the input
  /// node and no packing then); true once the input metadata and the
  /// packing are done.
  bool deduceInfo();

  /// Sets every node's perFeatureScalesPropagation.
  void calcPerFeatureScalesPropagations();
  bool isPerFeatureScalesPropagationPossible(int index, bool forward) const;

  /// The layout with the interleaving and external sizes the mode needs, or
  /// nothing when the external-size plan has no answer.
  std::optional<TTShape> getTileLayoutWithRequiredExternalSizes() const;
  /// The external size of one dimension (rows or columns) in a mode.
  std::optional<int> calculateRequiredExternalSize(const std::string& mode,
                                                   int tileSize,
                                                   bool rows) const;
  /// The external size a walk through the strided sliding windows needs:
  /// odd tile counts are raised so that every stride divides them.
  std::optional<int> calculateRequiredExternalSizePlan(int tileSize, bool rows) const;
  /// Writes the input node's output metadata.
  void computeInputMetadata();

  const TTShape& getTileLayout() const { return tileLayout; }

  /// Marks convolutions, and the fully connected consumers of flatten nodes
  /// that leave the flattening to them, as interleaved (nothing in
  /// "conv_image_to_col").
  static void markInterleavedNodes(TensorCircuit& circuit, const std::string& mode);
  /// Whether a flatten node must flatten its input itself rather than leave
  /// it to the following fully connected layers.
  static bool shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& circuit,
                                                         const std::string& mode,
                                                         int index);

private:
  const NeuralNet& nn;
  TTShape tileLayout;
  TensorCircuit& tensorCircuit;

  bool channelsLast() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETBUILDER_H_
