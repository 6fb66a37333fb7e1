#include "ai/TensorCircuitUtils.h"

#include "ai/tc/nodes/TcNode.h"

namespace kestrova {

void TensorCircuitUtils::prepareAddedNode(TcNode& node)
{
  node.stepValidateAndInitPlainInfo();
  node.resetOutputCache();
  node.setInputScaleFactors(std::vector<double>(node.getInputNodes().size(), 1.0));
}

} // namespace kestrova
