#ifndef KESTROVA_AI_TC_STEPS_STEPALIGNCHAININDEXES_H_
#define KESTROVA_AI_TC_STEPS_STEPALIGNCHAININDEXES_H_

#include <cstdint>

namespace kestrova {

class HeContext;
class ModelMode;
class NeuralNetContext;
class TensorCircuit;

/// Records every node's output tile shape and chain index by running the
/// packed circuit once on a dry-run context (setupClean), then shifts all
/// chain indexes so that the input node sits at the base chain index
/// (alignChainIndexesToBase). The whole work happens in the constructor.
class StepAlignChainIndexes
{
public:
  StepAlignChainIndexes(const NeuralNetContext& nnContext,
                        TensorCircuit& circuit,
                        const ModelMode& mode,
                        int32_t baseChainIndex);
  ~StepAlignChainIndexes();

  StepAlignChainIndexes(const StepAlignChainIndexes&) = delete;
  StepAlignChainIndexes& operator=(const StepAlignChainIndexes&) = delete;

  /// Simulates every node in topological order and records its output's
  /// tile shape and chain index.
  void setupClean();

  /// Subtracts (input chain index - base chain index) from every node's
  /// chain index. Throws "Given NN expected to consume too much chain index:
  /// N needed, M allowed" (chain indexes unchanged) when the last node would
  /// fall below 0; with automatic bootstrapping the input must already be
  /// at the base chain index.
  void alignChainIndexesToBase();

private:
  const HeContext* he;
  const NeuralNetContext& nnContext;
  TensorCircuit& circuit;
  const ModelMode& mode;
  int32_t baseChainIndex;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_STEPALIGNCHAININDEXES_H_
