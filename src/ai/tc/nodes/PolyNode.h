#ifndef KESTROVA_AI_TC_NODES_POLYNODE_H_
#define KESTROVA_AI_TC_NODES_POLYNODE_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/tc/nodes/TcNode.h"
#include "hebase/CTile.h"
#include "math/FunctionEvaluator.h"
#include "math/TensorDimensionMapping.h"

namespace kestrova {

class TTShape;

/// The element-wise activation node: squaring ("square") or a polynomial
/// c0 + c1 x + ... + cd x^d ("poly", coefs constant term first).
///
/// The node's input and output scale factors, and in normalised mode the
/// sign of the leading coefficient, are folded into actualCoeffs, the
/// coefficients the HE pass evaluates: an encrypted x_enc = s_in x becomes
/// s_out p(x) (negated afterwards when negation is set). In normalised mode
/// the polynomial is evaluated monic, which fixes the output scale as
/// s_in^d / |lead|. With encrypted parameters (an encrypted model whose
/// polynomial coefficients are not kept plain) the actual coefficients are
/// encrypted, one tile per coefficient, and the node never normalises.
///
/// In the transformer mode a node tagged as the root of a large activation
/// group splits packed dim 1 into dim 2 before the evaluation, and one
/// tagged as its end merges it back afterwards.
class PolyNode : public TcNode
{
public:
  static const std::string squareActivation;
  static const std::string polyActivation;

  std::vector<double> coefs;
  std::string activationType;
  bool negation = false;
  std::vector<double> actualCoeffs;
  std::vector<CTile> encryptedCoefs;

  PolyNode();
  PolyNode(const PolyNode& other);
  ~PolyNode() override;

  /// The base record, activationType, coefs, actualCoeffs, negation, the
  /// number of encrypted coefficient tiles and the tiles; refuses, writing
  /// nothing, what load would refuse.
  std::streamoff save(std::ostream& out) const override;
  /// Reads what save writes (at most 100 tiles, read with the node's HE
  /// context); a refused record leaves the node as it was.
  std::streamoff load(std::istream& in) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return POLY_NODE; }
  std::string getTypeAsString() const override { return "Polynomial"; }
  void stepValidateAndInitPlainInfo() override;
  void stepInitHe() override;
  /// With encrypted parameters: empties actualCoeffs and zeroes every entry
  /// of coefs (their number stays). Nothing with plain parameters.
  void stepClearConfidentialInfo() override;
  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;
  std::vector<DoubleTensor> tcComputeBackwardPlain(
      const DoubleTensor& outputGradient,
      const std::vector<DoubleTensor>& inputs) const override;
  bool isOutputScaleIndependentOfInputScale() const override;
  ScaleInfo getScaleInfo() const override;
  bool isValidScaleChange(double minRatio, double maxRatio) const override;
  void initScaleHandlingMembers() override;
  void setInputScaleFactor(double scale, int inputIndex) override;
  void setOutputScaleFactor(double scale) override;
  /// An encrypted model whose polynomial coefficients are not kept plain.
  bool isEncryptedParameters() const override;
  std::map<int, int> getUsedTilesCiHistogram() const override;
  std::pair<int64_t, int64_t> getEstimatedMemoryUsageBytesForLazyMode() const override;
  void clearHeContext() override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;
  void backwardHe(const CTileTensor& outputGradient,
                  const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                  std::vector<std::shared_ptr<CTileTensor>>& inputGradients) override;
  /// The base's writing of HE weights, and with encrypted parameters the
  /// polynomial decrypted from encryptedCoefs into dst's coefs (the scale
  /// folding undone: c_k = actual_k s_in^k / s_out). Key holder only.
  void decryptDecode(TcNode& dst) const override;

  bool isNormalizedPolyMode() const;
  /// Exactly the coefficients 0 and -1.
  bool isNegate() const;
  /// |leading coefficient| in normalised "poly" mode, else 1; this form also
  /// sets negation.
  double computeNormFactor();
  double computeNormFactor() const;
  void computeActualCoeffs();
  void encryptCoeffs();
  TensorDimensionMapping computeOutputMapping() const;
  EvalType getPolyEvalType() const;
  bool getRequiresCompress(const TTShape& shape) const;

private:
  /// The norm factor; sets negation through setNegation when given.
  double normFactor(bool* setNegation) const;
  /// 2 for "square", the degree for "poly".
  int scaleExponent() const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_POLYNODE_H_
