#ifndef KESTROVA_AI_TC_NODES_POLYAPPROXNODE_H_
#define KESTROVA_AI_TC_NODES_POLYAPPROXNODE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

class TTShape;

/// A non-polynomial function applied element by element, or along one
/// dimension, by a polynomial approximation: the inverse square root, ReLU,
/// GELU, power normalisation and argmax. The plain pass calls the plain twin
/// of the approximation (PlainPolyApprox), the HE pass the tile-tensor
/// function evaluator (the min/max evaluator for argmax), possibly after a
/// split of a packed dim (transformer mode) or a compression that it undoes
/// afterwards. Each function admits exactly one method; a mismatch is refused
/// by the first forward call.
///
/// ReLU: the plain twin scales by the range max(|minInput|, |maxInput|); the
/// HE pass hands (range, 8.0) to TTFunctionEvaluator::relu, which scales by
/// the larger of the two. For a range below 8 the twins therefore
/// approximate ReLU on different intervals (both remain ReLU approximations
/// over the declared range); they agree for ranges of at least 8.
class PolyApproxNode : public TcNode
{
public:
  static const std::string FUNCTION_INVERSE_SQUARE_ROOT;
  static const std::string FUNCTION_RELU;
  static const std::string FUNCTION_GELU;
  static const std::string FUNCTION_POWER_NORM;
  static const std::string FUNCTION_ARGMAX;
  static const std::string APPROXIMATION_METHOD_GOLDSCHMIDT;
  static const std::string APPROXIMATION_METHOD_RELU_BY_ROOTS;
  static const std::string APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  static const std::string APPROXIMATION_METHOD_POWER_NORM;
  static const std::string APPROXIMATION_METHOD_TOURNAMENT;

  std::string function;
  std::string method;
  /// Iterations of the Goldschmidt methods.
  int32_t numIterations = 0;
  /// "1/sqrt" and "gelu": the scale parameter.
  double scale = 0.0;
  /// "gelu": the composition of the sigmoid-by-sign approximation.
  std::string composition;
  /// "relu": the input range, max(|minInput|, |maxInput|).
  double minInput = 0.0;
  double maxInput = 0.0;
  /// "powerNorm": epsilon and the largest denominator.
  double epsilon = 0.0;
  double maxDenominator = 0.0;
  /// "powerNorm" and "argmax": the original dim worked along (truncated).
  double dim = 1.0;
  /// "powerNorm": the power (truncated).
  double power = 0.0;
  /// "argmax": the largest difference of two values.
  double maxDiff = 0.0;
  /// "argmax": the sign approximation's parameters.
  int32_t gRep = 4;
  int32_t fRep = 1;

  PolyApproxNode();
  PolyApproxNode(const PolyApproxNode& other) = default;
  ~PolyApproxNode() override;

  /// The base record, function, method, numIterations, scale, minInput,
  /// maxInput, epsilon, maxDenominator, dim, power, then composition,
  /// maxDiff, gRep and fRep.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes (strings of at most 10240 characters); a refused
  /// record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return POLY_APPROX_NODE; }
  std::string getTypeAsString() const override { return "PolyApprox"; }
  void stepValidateAndInitPlainInfo() override;
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override { return true; }

  /// Whether a tensor of that shape is compressed first: the context
  /// bootstraps automatically and the layout can be compressed.
  bool getRequiresCompress(const TTShape& shape) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_POLYAPPROXNODE_H_
