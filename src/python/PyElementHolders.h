#ifndef KESTROVA_PYTHON_PYELEMENTHOLDERS_H_
#define KESTROVA_PYTHON_PYELEMENTHOLDERS_H_

// The shared-pointer conversion of the element classes of the list types (CTile, CTileTensor, Field,
// ProtocolMessage). A parameter that takes one of them by shared pointer (alone or in a Python list, as the
// inputs of a linear regression or of a model's packing) shares the object that a standalone Python object
// holds. An item of a list (PyOpaqueVectors.h) refers to an element inside the list's storage and has no
// holder of its own: the storage moves when the list grows and the element goes when the list shrinks, while
// what the library keeps by a shared pointer must stay. Such an item, and any other object that refers into
// memory it does not own, is taken as a new copy of the element, which the parameter then holds alone, where
// pybind11's own conversion would refuse it ("Unable to cast from non-held to held instance").
//
// PyBindings.h includes this header, so that every source of the module converts these pointers alike.

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/ProtocolMessage.h"
#include "math/CTileTensor.h"

namespace kestrova {
namespace python {

/// pybind11's conversion of std::shared_ptr<T>, but for an object without a holder: it gives a shared pointer to
/// a copy of the object.
template <class T>
class ElementHolderCaster : public pybind11::detail::copyable_holder_caster<T, std::shared_ptr<T>>
{
  using Base = pybind11::detail::copyable_holder_caster<T, std::shared_ptr<T>>;

public:
  bool load(pybind11::handle src, bool convert)
  {
    return pybind11::detail::type_caster_base<T>::template load_impl<ElementHolderCaster>(src, convert);
  }

protected:
  friend class pybind11::detail::type_caster_generic;

  void load_value(pybind11::detail::value_and_holder&& v_h)
  {
    if (v_h.holder_constructed()) {
      Base::load_value(std::move(v_h));
      return;
    }
    const T* object = static_cast<const T*>(v_h.value_ptr());
    if (object == nullptr)
      throw pybind11::reference_cast_error();
    this->holder = std::make_shared<T>(*object);
    this->value = this->holder.get();
  }
};

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <>
class type_caster<std::shared_ptr<kestrova::CTile>> : public kestrova::python::ElementHolderCaster<kestrova::CTile>
{
};
template <>
class type_caster<std::shared_ptr<kestrova::CTileTensor>>
    : public kestrova::python::ElementHolderCaster<kestrova::CTileTensor>
{
};
template <>
class type_caster<std::shared_ptr<kestrova::Field>> : public kestrova::python::ElementHolderCaster<kestrova::Field>
{
};
template <>
class type_caster<std::shared_ptr<kestrova::ProtocolMessage>>
    : public kestrova::python::ElementHolderCaster<kestrova::ProtocolMessage>
{
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYELEMENTHOLDERS_H_
