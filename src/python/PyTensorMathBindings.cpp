// Registration steps of the tensor and math surface of the module. Each runs
// at its fixed place in the module body and registers its classes once they
// are part of the library; until then it registers nothing.

#include <memory>

#include <pybind11/pybind11.h>

#include "hebase/utils/SaveableBasic.h"
#include "math/aes/NumberConfig.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

void bindNumberConfig(py::module_& m)
{
  py::enum_<NumberSize>(m, "NumberSize")
      .value("SIZE_1_BIT", SIZE_1_BIT)
      .value("SIZE_8_BIT", SIZE_8_BIT)
      .value("SIZE_16_BIT", SIZE_16_BIT)
      .value("SIZE_32_BIT", SIZE_32_BIT);

  py::enum_<NumberSigned>(m, "NumberSigned")
      .value("SIGNED", SIGNED)
      .value("UNSIGNED", UNSIGNED);

  py::class_<NumberConfig, SaveableBasic, std::shared_ptr<NumberConfig>>(
      m, "NumberConfig",
      "\n        A class to define the configuration of a number when "
      "represented in\n        memory.\n           ")
      .def(py::init<>())
      .def_static("bit", &NumberConfig::bit,
                  "\n                    Builds a configuration describing a "
                  "1-bit number.\n           ")
      .def_static("integer", &NumberConfig::integer, py::arg("size"),
                  py::arg("sign"),
                  "\n                    Builds a configuration describing an "
                  "integer.\n\n                    :param size: The size of "
                  "the number.\n                    :param sign: Whether the "
                  "number is signed or not.\n           ")
      .def_static(
          "fixed_point", &NumberConfig::fixedPoint, py::arg("size"),
          py::arg("sign"), py::arg("fractional_part_bits"),
          "\n                    Builds a configuration describing a "
          "fraction represented by fixed\n                    point.\n\n    "
          "                :param size: The size of the number.\n            "
          "        :param sign: Whether the number is signed or not.\n       "
          "             :param fractional_part_bits: The number of bits "
          "allocated to the fractional\n                      part of the "
          "number.\n           ")
      .def_static("floating_point", &NumberConfig::floatingPoint,
                  py::arg("size"),
                  "\n                    Builds a configuration describing a "
                  "fraction represented by floating\n                    "
                  "point.\n\n                    :param size: The size of the "
                  "number.\n           ");
}
void bindDataLoadersAndAesHelpers(py::module_&) {}

} // namespace python
} // namespace kestrova
