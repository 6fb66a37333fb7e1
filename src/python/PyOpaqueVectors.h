#ifndef KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
#define KESTROVA_PYTHON_PYOPAQUEVECTORS_H_

// The library's vectors of ciphertext tiles, of ciphertext tile tensors, of
// protocol messages and of encrypted-table fields cross to Python as the bound
// list types CTileVector, CTileTensorVector, ProtocolMessageVector and
// FieldVector, never by conversion from a Python list. Every source that binds a function
// with such a vector includes this header before python/PyStl.h is used on
// them.

#include <vector>

#include <pybind11/pybind11.h>

#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/ProtocolMessage.h"
#include "math/CTileTensor.h"

PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTileTensor>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::ProtocolMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::Field>)

#endif // KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
