/*
 * Declares a stateless set of tensor operations that divides into shape calculations on plain
 * vectors and operations on tensor data. The shape functions are public alongside the operations
 * that use them, so an output shape can be obtained without touching data. Binary operations
 * deliver through a separate res argument, while the others overwrite the tensor passed first.
 */
#ifndef KESTROVA_MATH_DOUBLETENSOROPERATORS_H_
#define KESTROVA_MATH_DOUBLETENSOROPERATORS_H_

#include <optional>
#include <vector>

namespace kestrova {

// A forward declaration is enough because the signatures below use only references; callers that
// handle tensors need the full header.
class DoubleTensor;

/// Static operations on DoubleTensor with the shape rules of numpy and ONNX:
/// broadcasting element-wise operations and matrix products, reductions,
/// squeeze, unsqueeze, expand and gather. The result tensor of the binary
/// operations is replaced before the operands are read, so it must be a
/// different object from both operands.
class DoubleTensorOperators
{
public:
  DoubleTensorOperators() = delete;

  static std::vector<int> calcMatBroadcastingOutputShape(
      const std::vector<int>& shape1,
      const std::vector<int>& shape2,
      bool isMatMul);
  // indexes addresses the broadcast output; the returned vector has one entry per dimension of
  // operand.
  static std::vector<int> modifyBroadcastingIndexes(
      const std::vector<int>& indexes,
      const std::vector<int>& outShape,
      const DoubleTensor& operand,
      std::optional<int> ignoreDim);
  // op receives the element of a first and that of b second, which matters for subtraction.
  static void broadcastingElementWiseBinaryOp(
      const DoubleTensor& a,
      const DoubleTensor& b,
      double (*op)(const double&, const double&),
      DoubleTensor& res);
  static void broadcastingAdd(const DoubleTensor& a,
                              const DoubleTensor& b,
                              DoubleTensor& res);
  static void broadcastingSub(const DoubleTensor& a,
                              const DoubleTensor& b,
                              DoubleTensor& res);
  static void broadcastingMul(const DoubleTensor& a,
                              const DoubleTensor& b,
                              DoubleTensor& res);
  static void broadcastingMatMul(const DoubleTensor& mat1,
                                 const DoubleTensor& mat2,
                                 DoubleTensor& res);

  // With keepDims the reduced dimension stays with size 1, so the result can still be broadcast
  // against the original shape.
  static void reduceSum(DoubleTensor& dt, int dim, bool keepDims);
  static void reduceMean(DoubleTensor& dt, int dim, bool keepDims);
  static void reduceSumToShape(DoubleTensor& dt, const std::vector<int>& shape);

  static std::vector<int> modifySqueezeAxes(const std::vector<int>& axes,
                                            const std::vector<int>& shape);
  // Takes the axes returned by modifySqueezeAxes.
  static std::vector<int> getSqueezeOutputShape(const std::vector<int>& axes,
                                                const std::vector<int>& shape);
  static void squeeze(DoubleTensor& dt, const std::vector<int>& axes);

  static std::vector<int> modifyUnsqueezeAxes(const std::vector<int>& axes,
                                              const std::vector<int>& shape);
  // Takes the sorted, non-negative axes returned by modifyUnsqueezeAxes.
  static std::vector<int> getUnsqueezeOutputShape(const std::vector<int>& axes,
                                                  const std::vector<int>& shape);
  static void unsqueeze(DoubleTensor& dt, const std::vector<int>& axes);

  static void expand(DoubleTensor& dt, const std::vector<int>& shape);
  static void gather(DoubleTensor& data, const DoubleTensor& indices, int axis);
};

} // namespace kestrova

#endif // KESTROVA_MATH_DOUBLETENSOROPERATORS_H_
