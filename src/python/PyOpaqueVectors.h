#ifndef KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
#define KESTROVA_PYTHON_PYOPAQUEVECTORS_H_

// The library's vectors of ciphertext tiles and of ciphertext tile tensors
// cross to Python as the bound list types CTileVector and CTileTensorVector,
// never by conversion from a Python list. Every source that binds a function
// with such a vector includes this header before python/PyStl.h is used on
// them.

#include <vector>

#include <pybind11/pybind11.h>

#include "hebase/CTile.h"
#include "math/CTileTensor.h"

PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTileTensor>)

#endif // KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
