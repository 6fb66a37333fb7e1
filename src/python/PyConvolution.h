#ifndef KESTROVA_PYTHON_PYCONVOLUTION_H_
#define KESTROVA_PYTHON_PYCONVOLUTION_H_

// The convolution method of the ciphertext tile tensor class. Its
// registration calls this at the place of the method order. Included only by
// the sources of src/python.

#include "python/PyTileTensorArithmetic.h"

namespace kestrova {
namespace python {

/// get_convolution of CTileTensor.
void bindCTileTensorConvolution(PyCTileTensorClass& c);

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYCONVOLUTION_H_
