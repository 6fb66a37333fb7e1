#ifndef KESTROVA_PYTHON_PYSTL_H_
#define KESTROVA_PYTHON_PYSTL_H_

// pybind11's conversions of the standard containers, with this module's name
// for lists in generated signatures: "List[int]", "List[List[float]]" (some
// pybind11 releases write "list[int]"). Every source of the module that
// converts a container includes this header instead of pybind11/stl.h, so
// that all of them use the same conversion.

#include <memory>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace pybind11 {
namespace detail {

template <typename Value>
struct type_caster<std::vector<Value, std::allocator<Value>>>
    : list_caster<std::vector<Value, std::allocator<Value>>, Value>
{
  static constexpr auto name =
      const_name("List[") + make_caster<Value>::name + const_name("]");
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYSTL_H_
