#ifndef KESTROVA_PYTHON_PYTILETENSORSHAPES_H_
#define KESTROVA_PYTHON_PYTILETENSORSHAPES_H_

// The rotations, shape changes and slices of ciphertext tile tensors in
// Python. The registration of the class calls these at the places of its
// method order. Included only by the sources of src/python.

#include "python/PyTileTensorArithmetic.h"

namespace kestrova {
namespace python {

/// rotate_along_dim, pseudo_rotate_along_dim and
/// get_pseudo_rotate_along_dim of CTileTensor.
void bindCTileTensorRotations(PyCTileTensorClass& c);
/// flatten of CTileTensor.
void bindCTileTensorFlatten(PyCTileTensorClass& c);
/// add_dim of CTileTensor.
void bindCTileTensorAddDim(PyCTileTensorClass& c);
/// get_slice of CTileTensor.
void bindCTileTensorSlices(PyCTileTensorClass& c);

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYTILETENSORSHAPES_H_
