#ifndef KESTROVA_AI_TC_NODES_BATCHNORMNODE_H_
#define KESTROVA_AI_TC_NODES_BATCHNORMNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// Batch normalisation with fixed statistics along one feature axis of its
/// single input: y = scale_f (x - mean_f) / sqrt(var_f + epsilon) + bias_f.
/// Under HE it folds that into y = m_f x + a_f, where the multiplication by
/// m_f is left to a neighbour when the per-feature scales propagate (then no
/// chain index is consumed). Weights "means", "vars", "scales", "biases",
/// each of shape [numFeatures]. A feature whose var + epsilon is not a
/// positive finite number is refused (std::invalid_argument).
class BatchNormNode : public TcNode
{
public:
  /// axis 1 and epsilon 1e-5 until a reader or load sets them.
  BatchNormNode();
  BatchNormNode(const BatchNormNode& other) = default;
  ~BatchNormNode() override;

  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes; the fields change only when both were read.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return BATCH_NORM_NODE; }
  std::string getTypeAsString() const override { return "Batch_Norm"; }
  /// 4 x numFeatures.
  int getNumParameters() const override;
  void stepValidateAndInitPlainInfo() override;
  /// The base's draws, then every variance 1.0.
  void stepInitRandomWeights(double minValue, double maxValue, double sparseRate) override;
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override;
  void initScaleHandlingMembers() override;
  bool initiatesPerFeatureScales() const override;
  bool isEncryptedParameters() const override;
  void encryptWeights() override;
  /// The HE weights hold the multiplier m_f and the addend of each feature
  /// (or the multiplier moved into the per-feature scales): dst gets the
  /// equivalent weights means 0, vars 1 - epsilon, scales m_f and biases the
  /// addend, which compute the same outputs.
  void decryptDecode(TcNode& dst) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  /// Size of input plain shape 0 along axis.
  int getNumFeatures() const;
  /// m_f = scales_f / sqrt(vars_f + epsilon).
  std::vector<double> calcPlainMultFactor() const;

  int axis = 1;
  double epsilon = 1e-5;

private:
  /// Throws unless vars_f + epsilon is a positive finite number for every f.
  void checkVariances(const std::vector<double>& vars) const;
  std::vector<double> flatWeight(const std::string& name) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_BATCHNORMNODE_H_
