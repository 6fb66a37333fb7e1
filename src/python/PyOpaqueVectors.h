#ifndef KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
#define KESTROVA_PYTHON_PYOPAQUEVECTORS_H_

// The library's vectors of ciphertext tiles, of ciphertext tile tensors, of
// protocol messages and of encrypted-table fields cross to Python as the bound
// list types CTileVector, CTileTensorVector, ProtocolMessageVector and
// FieldVector, never by conversion from a Python list. Every source that binds a function
// with such a vector includes this header before python/PyStl.h is used on
// them.
//
// Items. Reading an item of a list (by index or by iteration) gives a Python object of the element's class that
// refers to the element stored in the list, so that a change made through it changes the list, and that keeps
// the list alive. The element moves when the list's storage grows and is gone once the list shrinks, so an item
// is valid only while the list keeps its elements where they were: once a call has added or removed elements of
// the list (its size or its storage differs after the call), every item taken from it before is retired, and any
// use of a retired item raises RuntimeError saying that the list has changed since. The module's call guard
// (PyModule.cpp) notes the lists that every call receives and retires their items after the call; a retired item
// holds no pointer at all. Items are kept out of pybind11's registry of instances, so that pybind11 never hands
// an item back for another object that comes to live at the same address; reading the same element twice while
// an item of it is current gives the same object. An object that a method of a current item returns by reference
// (the shape of a tile tensor) points into the list's storage as well, and is retired with the list's items;
// pybind11 keeps it in its registry until then. Python holds the interpreter lock around all of this.

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>
#include <pybind11/typing.h>

#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/ProtocolMessage.h"
#include "math/CTileTensor.h"
#include "python/PyBindings.h"

PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTile>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::CTileTensor>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::ProtocolMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<kestrova::Field>)

namespace kestrova {
namespace python {

/// An item of a list of T values; generated signatures name it by the Python name of T.
template <class T>
class ListItem : public py::object
{
public:
  explicit ListItem(py::object o) : py::object(std::move(o)) {}
};

/// Where a list keeps its elements, and how many it holds: a call that leaves either different has added or
/// removed elements.
struct ListStorage
{
  const void* data;
  std::size_t size;

  bool operator==(const ListStorage& other) const { return data == other.data && size == other.size; }
};

/// Reads the ListStorage of a bound vector, given the address of the vector.
using ListStorageReader = ListStorage (*)(const void* vector);

/// Records the Python class of a list type with the reader of its storage, so that the call guard can tell
/// when a call changes a list of that type.
void registerListType(py::handle type, ListStorageReader reader);

/// The ListStorage of obj when it is a list-type object (of a registered class or a Python subclass of one), for
/// use before and after a call; false for any other object.
bool readListStorage(PyObject* obj, ListStorage& storage);

/// Retires every item taken from the list object list: a call has added or removed elements of it.
void retireListItems(PyObject* list);

/// Whether obj is an item that has been retired.
bool isRetiredListItem(PyObject* obj);

/// The text of the RuntimeError raised for a use of the retired item obj.
std::string retiredListItemMessage(PyObject* obj);

/// Whether obj is an item of a list or a reference taken through one, current or retired.
bool isListItem(PyObject* obj);

/// The current item of element index of list (a null object when there is none).
py::object findListItem(py::handle list, std::size_t index);

/// Makes item, a new Python object that refers to element index of list, an item of that list (see above).
void adoptListItem(py::handle list, py::handle item, std::size_t index);

/// When owner is a current item (or a reference taken through one) and result, what a method of owner returned,
/// is an object that refers to memory it does not own, retires result with owner's list from now on.
void adoptReferenceThroughItem(PyObject* owner, PyObject* result);

/// The item of element i of v (a negative i counts from the end; IndexError outside the list).
template <class T>
ListItem<T> getListItem(std::vector<T>& v, py::ssize_t i)
{
  const auto n = static_cast<py::ssize_t>(v.size());
  if (i < 0)
    i += n;
  if (i < 0 || i >= n)
    throw py::index_error();
  const auto index = static_cast<std::size_t>(i);
  // The list's own Python object, which owns v.
  py::object list = py::cast(&v, py::return_value_policy::reference);
  if (py::object existing = findListItem(list, index))
    return ListItem<T>(std::move(existing));
  py::object item = py::cast(&v[index], py::return_value_policy::reference);
  adoptListItem(list, item, index);
  return ListItem<T>(std::move(item));
}

/// Binds std::vector<T> as the list type name (py::bind_vector), global like its element type so that another
/// extension sees the same list type, with items as described above:
/// - `__getitem__` with an index and `__iter__` hand out items; the iterator takes the items by index, like
///   Python's own list iterator, so it ends where the list ends also when the list changes while it runs, and it
///   keeps the list alive;
/// - `extend` copies all the given objects before it changes the list, so an item of the list itself (or the list
///   itself) stays valid while it is copied;
/// - the call guard tells when a call changes the list.
/// The overloads keep the order of py::bind_vector. Its own `__iter__` ties the iterator to the list with
/// py::keep_alive, which some pybind11 releases run on an overload whose arguments did not convert; the iterator
/// here holds the list itself and needs no policy.
template <class T>
py::class_<std::vector<T>, std::unique_ptr<std::vector<T>>> bindOpaqueVector(py::module_& m, const char* name,
                                                                            const char* doc)
{
  using Vector = std::vector<T>;
  auto cls = py::bind_vector<Vector>(m, name, doc);
  for (const char* replaced : {"__getitem__", "__iter__", "extend"})
    py::delattr(cls, replaced);
  const char* extendDoc = "Extend the list by appending all the items in the given list";
  cls.def(
         "extend",
         [](Vector& v, const Vector& src) {
           if (&src == &v) {
             Vector copy(src);
             v.insert(v.end(), std::make_move_iterator(copy.begin()), std::make_move_iterator(copy.end()));
           } else {
             v.insert(v.end(), src.begin(), src.end());
           }
         },
         py::arg("L"), extendDoc)
      .def(
          "extend",
          [](Vector& v, const py::iterable& it) {
            Vector added;
            for (py::handle h : it)
              added.push_back(h.cast<T>());
            v.insert(v.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
          },
          py::arg("L"), extendDoc)
      .def(
          "__getitem__",
          [](const Vector& v, const py::slice& slice) {
            std::size_t start = 0, stop = 0, step = 0, length = 0;
            if (!slice.compute(v.size(), &start, &stop, &step, &length))
              throw py::error_already_set();
            auto copies = std::make_unique<Vector>();
            copies->reserve(length);
            for (std::size_t i = 0; i < length; ++i, start += step)
              copies->push_back(v[start]);
            return copies;
          },
          py::arg("s"), "Retrieve list elements using a slice object")
      .def("__getitem__", [](Vector& v, py::ssize_t i) { return getListItem(v, i); })
      .def("__iter__", [](Vector& v) {
        py::object list = py::cast(&v, py::return_value_policy::reference);
        PyObject* it = PySeqIter_New(list.ptr());
        if (it == nullptr)
          throw py::error_already_set();
        return py::reinterpret_steal<py::typing::Iterator<ListItem<T>>>(it);
      });
  registerListType(cls, [](const void* vector) {
    const auto& v = *static_cast<const Vector*>(vector);
    return ListStorage{v.data(), v.size()};
  });
  return cls;
}

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <class T>
struct handle_type_name<kestrova::python::ListItem<T>>
{
  static constexpr auto name = make_caster<T>::name;
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYOPAQUEVECTORS_H_
