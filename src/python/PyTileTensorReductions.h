#ifndef KESTROVA_PYTHON_PYTILETENSORREDUCTIONS_H_
#define KESTROVA_PYTHON_PYTILETENSORREDUCTIONS_H_

// The multiply-and-sum, reduction and matrix-product methods of the
// tile-tensor classes. The registrations of the classes call these at the
// places of their method order. Included only by the sources of src/python.

#include "python/PyTileTensorArithmetic.h"

namespace kestrova {
namespace python {

/// get_multiply_and_sum and multiply_and_sum_to of TileTensor.
void bindTileTensorMultiplyAndSum(PyTileTensorClass& c);
/// multiply_and_sum and multiply_plain_and_sum of CTileTensor.
void bindCTileTensorMultiplyAndSum(PyCTileTensorClass& c);
/// The in-place reductions of CTileTensor: sum_over_dim, multiply_over_dim,
/// sum_tiles_over_dim, sum_in_tiles_over_dim and duplicate_over_dim.
void bindCTileTensorReductions(PyCTileTensorClass& c);
/// get_matrix_multiplication, get_multiply_and_sum and
/// get_multiply_plain_and_sum of CTileTensor.
void bindCTileTensorProductCopies(PyCTileTensorClass& c);
/// The copying reductions of CTileTensor, from get_sum_over_dim to
/// get_duplicate_over_dim.
void bindCTileTensorReductionCopies(PyCTileTensorClass& c);

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYTILETENSORREDUCTIONS_H_
