#ifndef KESTROVA_AI_TC_NODES_OUTPUTNODE_H_
#define KESTROVA_AI_TC_NODES_OUTPUTNODE_H_

#include <memory>
#include <string>
#include <vector>

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

/// A labelled exit of a tensor circuit that passes its single input through
/// (a copy in plain, the very same tile tensor under HE) and takes over its
/// producer's output metadata.
class OutputNode : public TcNode
{
public:
  OutputNode() = default;
  OutputNode(const OutputNode& other) = default;
  ~OutputNode() override;

  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return OUTPUT_NODE; }
  std::string getTypeAsString() const override { return "Output"; }
  void stepValidateAndInitPlainInfo() override;
  /// The base checks, then the producer's whole output metadata.
  void stepInitHe() override;
  DoubleTensor tcComputeForwardPlain(
      const std::vector<DoubleTensor>& inputs) const override;
  std::shared_ptr<CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs)
      const override;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_NODES_OUTPUTNODE_H_
