/*
 * Brings encrypted data to this node's output scale factor by multiplying it with a ratio of two
 * scale factors. forwardHe asks calculateScaleMultiplier for the ratio on every call, then hands
 * the input on, multiplies by an integer, or multiplies by a real number and rescales. The node
 * keeps no state of its own, so the result depends on the input and the two nodes' metadata.
 */
#include "ai/tc/nodes/ScaleNode.h"

#include <iomanip>
#include <iostream>

#include "hebase/impl/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

ScaleNode::~ScaleNode() = default;

std::shared_ptr<TcNode> ScaleNode::cloneWithoutWeights() const
{
  return std::make_shared<ScaleNode>(*this);
}

ScaleInfo ScaleNode::getScaleInfo() const
{
  ScaleInfo info;
  info.validatesScaleChange = true;
  return info;
}

double ScaleNode::calculateScaleMultiplier() const
{
  return outputMetadata.scaleFactor / inputNodes.at(0)->getOutputMetadata().scaleFactor;
}

std::shared_ptr<CTileTensor> ScaleNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("ScaleNode::forwardHe");
  const double m = calculateScaleMultiplier();
  const bool isInt = MathUtils::isInt(m);
  if (isVerbose()) {
    CoutFormatGuard format;
    std::cout << "   Multiplication with scalar " << std::fixed << std::setprecision(5) << m;
    if (isInt)
      std::cout << " as int " << static_cast<long>(m);
    std::cout << std::endl;
  }
  // The input is handed on as it is; nothing writes to a node's output
  // after it was produced.
  if (m == 1.0)
    return std::const_pointer_cast<CTileTensor>(inputs.at(0));
  // The multiplications work in place, so they need a copy. An output scale of 6 over an input
  // scale of 2 gives 3 and takes the integer branch; 3 over 2 gives 1.5 and needs the rescale.
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  if (isInt) {
    res->multiplyScalar(static_cast<long>(m));
  } else {
    res->multiplyScalarRaw(m);
    res->rescale();
  }
  return res;
}

} // namespace kestrova
