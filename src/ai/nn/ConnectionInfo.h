#ifndef KESTROVA_AI_NN_CONNECTIONINFO_H_
#define KESTROVA_AI_NN_CONNECTIONINFO_H_

#include <memory>
#include <vector>

#include "ai/nn/CoefficientsState.h"
#include "math/DoubleTensor.h"

namespace kestrova {

class TcNode;

/// The ONNX reader's record of one named value of a model (a connection). It
/// is in exactly one of three states:
/// - a weight: a constant tensor known at read time (isWeight, a non-empty
///   tensor, no polynomial, no node);
/// - a node output: the output of a circuit node (tcNode set, coefs the
///   identity of the connection's own name);
/// - pending: a polynomial (coefs, neither empty nor constant) of the value of
///   another connection that holds a node; it becomes a "Polynomial" node only
///   when a consumer needs one.
struct ConnectionInfo
{
  bool isWeight = false;
  /// The constant's values (weights only; empty otherwise).
  DoubleTensor tensor;
  /// For a weight made by broadcasting another weight: the tensor it was
  /// broadcast from (not owned); null otherwise.
  const DoubleTensor* preExpandedTensor = nullptr;
  /// Non-weights only: the value as a polynomial of its source connection.
  CoefficientsState coefs;
  /// The circuit node whose output this connection is, when there is one.
  std::shared_ptr<const TcNode> tcNode;

  /// A weight whose tensor has order 0 (an empty shape).
  bool isScalarWeight() const { return isWeight && tensor.getOrder() == 0; }
  bool containsTcNode() const { return tcNode != nullptr; }
  /// The tensor before broadcasting when there was one, else the tensor.
  const DoubleTensor& getPreExpandedTensor(const std::vector<int>& shape = {}) const
  {
    return preExpandedTensor != nullptr ? *preExpandedTensor : tensor;
  }
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_CONNECTIONINFO_H_
