// The list types over ciphertext tiles and ciphertext tile tensors, and the
// evaluator of functions that a backend supplies natively.

#include "python/PyOpaqueVectors.h"

#include <memory>
#include <vector>

#include <pybind11/stl_bind.h>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/NativeFunctionEvaluator.h"
#include "python/PyBindings.h"
#include "python/PyDocstrings.h"

namespace kestrova {
namespace python {

// Registers the Python lists of ciphertext tiles and tile tensors, then the evaluator for
// functions that a backend supplies natively. The tile list comes first because total_product
// takes one as its factors. power_in_place overwrites its argument, whereas total_product builds a
// new tile on the given context.
void bindCTileVector(py::module_& m)
{
  bindOpaqueVector<CTile>(m, "CTileVector", "A vector (list) of CTile objects.");
  bindOpaqueVector<CTileTensor>(
      m, "CTileTensorVector", "A vector (list) of CTileTensor objects.");

  py::class_<NativeFunctionEvaluator>(
      m, "NativeFunctionEvaluator",
      "Class for holding functions supplied directly by underlying schemes.")
      .def(py::init<HeContext&>(), py::arg("he"),
           methodDocstring(R"doc(A constructor from HeContext, constructs an empty object.

:param he: The heContext.
:type he: HeContext
)doc").c_str())
      .def("power_in_place", &NativeFunctionEvaluator::powerInPlace,
           py::arg("c"), py::arg("p"),
           methodDocstring(R"doc(Raises every slot in given CTile to the power of p, in place.

:param c: The ciphertext to raise; it holds the result.
:type c: CTile
:param p: The power.
:type p: int
)doc").c_str())
      .def(
          "total_product",
          [](const NativeFunctionEvaluator& self, const std::vector<CTile>& v,
             const HeContext& he) {
            // An empty list has no product to return, so it is refused before a result tile is
            // made; Python sees a ValueError.
            if (v.empty())
              throw std::invalid_argument("Empty multiplicands vector");
            // The result is created on he and filled by totalProduct. A tile refers to its context
            // without owning it, so keep_context_alive<0> ties the returned object to that
            // context's Python object.
            CTile res(he);
            self.totalProduct(res, v);
            return res;
          },
          py::arg("v"), py::arg("he"), keep_context_alive<0>(),
          methodDocstring(R"doc(Compute product of given vector of CTiles elementwise.
Does so in a depth-efficient manner.

:param v: The factors.
:type v: CTileVector
:param he: The heContext.
:type he: HeContext
:return: The product.
:rtype: CTile
)doc").c_str());
}

} // namespace python
} // namespace kestrova
