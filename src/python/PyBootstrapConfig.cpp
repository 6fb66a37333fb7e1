// The bootstrapping configuration of the module (BootstrapRange and
// BootstrapConfig).

#include <pybind11/pybind11.h>

#include "math/bootstrap/BootstrapConfig.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

// Exposes the bootstrapping settings to Python as an enum of value ranges and a plain record that
// holds one of them. The record is filled field by field after an empty construction, and the enum
// is registered first so that the signature of the range field shows its Python name.
void bindBootstrapConfig(py::module_& m)
{
  // There is no export_values call, so the values are reached as BootstrapRange.UNIT_RANGE and not
  // as names of the module itself.
  py::enum_<BootstrapRange>(m, "BootstrapRange",
                            "\n                               An enum for "
                            "controlling the range of supported\n          "
                            "                     values for bootstrapping\n"
                            "                             ")
      .value("DEFAULT_RANGE", DEFAULT_RANGE,
             "\n               Default bootstrapping range of the underlying "
             "library\n             ")
      .value("UNIT_RANGE", UNIT_RANGE,
             "\n               Supports bootstrapping in range [-1,1]\n       "
             "      ")
      .value("EXTENDED_RANGE", EXTENDED_RANGE,
             "\n               Supports bootstrapping in extended range "
             "(differentiate across\n               different libraries)\n   "
             "          ");

  // Each def_readwrite assigns straight to the C++ field. Only the type is checked here: an int
  // given to range raises a TypeError, while an unsuitable target_chain_index is stored as it is.
  py::class_<BootstrapConfig>(m, "BootstrapConfig",
                              "\n             A configuration of the Bootstrap "
                              "process via various parameter setups.\n       "
                              "    ")
      .def(py::init<>())
      .def_readwrite("support_complex_data",
                     &BootstrapConfig::supportComplexData)
      .def_readwrite("duplicate_real_input",
                     &BootstrapConfig::duplicateRealInput)
      .def_readwrite("target_chain_index", &BootstrapConfig::targetChainIndex)
      .def_readwrite("verbose", &BootstrapConfig::verbose)
      .def_readwrite("store_enc_matrices", &BootstrapConfig::storeEncMatrices)
      .def_readwrite("load_enc_matrices", &BootstrapConfig::loadEncMatrices)
      .def_readwrite("range", &BootstrapConfig::range);
}

} // namespace python
} // namespace kestrova
