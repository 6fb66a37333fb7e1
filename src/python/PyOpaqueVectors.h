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
// use of a retired item raises RuntimeError saying that the list has changed since. So is every item of a list
// that a call of the library received to write into (the indicators of a minimum, the output of a protocol
// round): such a call may empty the list and fill it again to the same size. The list types' own methods add,
// remove or replace elements, never both add and remove, so their changes are told by the list's size and
// storage alone: replacing elements (`v[i] = x`, a slice of the same length) leaves the items current. The
// module's call guard (PyModule.cpp) notes the lists that every call receives and retires their items after the
// call; a retired item holds no pointer at all. Items are kept out of pybind11's registry of instances, so that
// pybind11 never hands an item back for another object that comes to live at the same address; reading the same
// element twice while an item of it is current gives the same object. An object that a method of a current item
// returns by reference (the shape of a tile tensor) points into the list's storage as well, and is retired with
// the list's items; pybind11 keeps it in its registry until then.
//
// Lists in use. Python code can run inside a call (a storage callback, the conversion of an argument through
// __float__ or __index__, another thread while that code waits), and the call may hold the address of an element
// meanwhile. So while a call is running that received a list, or an item of it, or a reference taken through
// one, the list is held by that call, and any other call that would change the list (every call that receives it
// to write into: append, clear, pop, `v[i] = x`, ..., and the library's functions with a list output) is refused
// with ListInUseError (a BufferError and a RuntimeError) before it changes anything, as Python refuses to
// resize a bytearray while a memoryview of it exists. The check is made when the call's arguments are converted,
// after all of them have been read, right before the C++ function runs; a call may change a list that it holds
// itself (`v.append(v[0])`). Reading a held list (len, items, iteration, slices, repr) is allowed. In a child
// made by os.fork only the thread that forked runs on, so only the holds of its running calls stay there.
//
// Contexts. An element of a list refers to its context without owning it, so every list keeps the Python
// objects of its elements' contexts alive, exactly those of the elements it holds now: it counts its elements
// per context, holds a reference to each context that has any, and drops that reference once the last element
// of the context has left (popped, deleted, replaced or cleared, or the list refilled by the library). The list
// types' own methods count the elements that they add and remove, so a method costs what its arguments cost; the
// lists that any other call built, received to write into or returned are counted again from their elements
// after the call. What a call takes out of a list (a popped element) is tied to its context before the list lets
// go of it.
//
// Python holds the interpreter lock around all of this.

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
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

/// The number of elements of each context in a bound vector, given the address of the vector (elements without a
/// context are not counted).
using ListContextReader = void (*)(const void* vector, std::unordered_map<const HeContext*, std::size_t>& counts);

/// Records the Python class of a list type with the readers of its storage and of its elements' contexts, so
/// that the call guard can tell when a call changes a list of that type and keep those contexts alive.
void registerListType(py::handle type, ListStorageReader storage, ListContextReader contexts);

/// Whether type is the class of a list type (not a Python subclass of one).
bool isListType(py::handle type);

/// The ListStorage of obj when it is a list-type object (of a registered class or a Python subclass of one), for
/// use before and after a call; false for any other object.
bool readListStorage(PyObject* obj, ListStorage& storage);

/// Whether obj is a list-type object (of a registered class or a Python subclass of one).
bool isListObject(PyObject* obj);

/// Makes list, a list-type object, keep alive the contexts of the elements it holds now and no others, counting
/// its elements afresh (see "Contexts" above); a walk of the whole list, for the lists that a call other than a
/// method of the list's own type has built or changed.
void tieListToItsElements(PyObject* list);

/// Counts change elements of context he (added when positive, removed when negative) in what list, a list-type
/// object, keeps alive. A context whose count reaches zero is let go once the running call has returned.
void countListElements(PyObject* list, const HeContext* he, std::ptrdiff_t change);

/// Retires every item taken from the list object list: a call has added or removed elements of it.
void retireListItems(PyObject* list);

/// Whether obj is an item that has been retired.
bool isRetiredListItem(PyObject* obj);

/// The text of the RuntimeError raised for a use of the retired item obj.
std::string retiredListItemMessage(PyObject* obj);

/// Whether obj is an item of a list or a reference taken through one, current or retired.
bool isListItem(PyObject* obj);

/// The list object of obj when obj is a current item or a reference taken through one, else null.
PyObject* listOfCurrentItem(PyObject* obj);

/// The current item of element index of list (a null object when there is none).
py::object findListItem(py::handle list, std::size_t index);

/// Makes item, a new Python object that refers to element index of list, an item of that list (see above).
void adoptListItem(py::handle list, py::handle item, std::size_t index);

/// When owner is a current item (or a reference taken through one) and result, what a method of owner returned,
/// is an object that refers to memory it does not own, retires result with owner's list from now on.
void adoptReferenceThroughItem(PyObject* owner, PyObject* result);

/// The lists that one running call of the module uses (see "Lists in use" above): made by the call guard once
/// the call's arguments have been checked, on the call's thread, and kept until the call has returned. It holds
/// the lists given to it, and it is the innermost running call of its thread while no call that started inside
/// it is running.
class ListUse
{
public:
  /// lists: the list objects that the call holds; listMethod: the call is of a method of a list type.
  ListUse(std::vector<py::object> lists, bool listMethod);
  ~ListUse();
  ListUse(const ListUse&) = delete;
  ListUse& operator=(const ListUse&) = delete;

  /// The lists that the call received to write into, in the order of their conversions.
  const std::vector<py::object>& writtenLists() const { return written; }

  /// Whether the call is of a method of a list type.
  bool isListMethod() const { return listMethod; }

  /// Refuses with ListInUseError, before anything changes, when a running call other than the innermost one of
  /// this thread holds list; else notes list as received to write into by that call. Called by the conversion
  /// of every argument that a function receives to change (a non-const reference or pointer to a list).
  static void checkChange(py::handle list);

  /// Drops reference once the innermost running call of this thread has returned (and its result holds what it
  /// needs), or at once when no call is running.
  static void releaseAfterCall(py::object reference);

  /// In a child process made by fork, where only the thread that forked runs on: the lists that the running calls
  /// of every other thread held are held no more, and those of this thread's calls stay held.
  static void keepOnlyThisThreadsHolds();

private:
  std::vector<py::object> held;
  std::vector<py::object> written;
  std::vector<py::object> released;
  bool listMethod;
  ListUse* outer;
};

/// Creates the module's exception ListInUseError (a subclass of BufferError and RuntimeError).
void bindListInUseError(py::module_& m);

/// The context of an element of a list, or null when the element has none (a message moved from).
inline const HeContext* elementContext(const CTile& e) { return &e.getHeContext(); }
inline const HeContext* elementContext(const CTileTensor& e) { return &e.getHeContext(); }
inline const HeContext* elementContext(const Field& e) { return &e.getHeContext(); }
inline const HeContext* elementContext(const ProtocolMessage& e) { return e.impl ? &e.getHeContext() : nullptr; }

/// The conversion of a list-type argument: a function that receives the list to change it (as a non-const
/// reference or pointer) is checked with ListUse::checkChange when the argument is handed to it; one that only
/// reads it (a const reference or pointer, or a copy) is not. pybind11's own conversion of a bound class drops
/// the const, and would check every use.
template <class T>
class ListCaster : public py::detail::type_caster_base<std::vector<T>>
{
  using Vector = std::vector<T>;
  using Base = py::detail::type_caster_base<Vector>;

  template <class U>
  using Referred = std::remove_reference_t<U>;

public:
  bool load(py::handle src, bool convert)
  {
    if (!Base::load(src, convert))
      return false;
    source = src;
    return true;
  }

  // Only a non-const lvalue reference or pointer may change the list; a const one, and a copy (what a parameter
  // by value asks for, as an rvalue reference), read it.
  template <class U>
  using cast_op_type = std::conditional_t<
      std::is_pointer<Referred<U>>::value,
      std::conditional_t<std::is_const<std::remove_pointer_t<Referred<U>>>::value, const Vector*, Vector*>,
      std::conditional_t<std::is_lvalue_reference<U>::value && !std::is_const<Referred<U>>::value, Vector&,
                         const Vector&>>;

  operator const Vector*() { return static_cast<const Vector*>(this->value); }
  operator Vector*()
  {
    if (this->value != nullptr)
      ListUse::checkChange(source);
    return static_cast<Vector*>(this->value);
  }
  operator const Vector&() { return Base::operator Vector&(); }
  operator Vector&()
  {
    Vector& v = Base::operator Vector&();
    ListUse::checkChange(source);
    return v;
  }

private:
  py::handle source;
};

} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

// The four list types are bound classes (bindOpaqueVector), never converted from or to a Python list.
template <>
class type_caster<std::vector<kestrova::CTile>> : public kestrova::python::ListCaster<kestrova::CTile>
{
};
template <>
class type_caster<std::vector<kestrova::CTileTensor>> : public kestrova::python::ListCaster<kestrova::CTileTensor>
{
};
template <>
class type_caster<std::vector<kestrova::ProtocolMessage>>
    : public kestrova::python::ListCaster<kestrova::ProtocolMessage>
{
};
template <>
class type_caster<std::vector<kestrova::Field>> : public kestrova::python::ListCaster<kestrova::Field>
{
};

} // namespace detail
} // namespace pybind11

namespace kestrova {
namespace python {

/// The item of element i of v (a negative i counts from the end; IndexError outside the list). The item may
/// change the element: the list itself is never const.
template <class T>
ListItem<T> getListItem(const std::vector<T>& v, py::ssize_t i)
{
  const auto n = static_cast<py::ssize_t>(v.size());
  if (i < 0)
    i += n;
  if (i < 0 || i >= n)
    throw py::index_error();
  const auto index = static_cast<std::size_t>(i);
  auto& list = const_cast<std::vector<T>&>(v);
  // The list's own Python object, which owns v.
  py::object listObject = py::cast(&list, py::return_value_policy::reference);
  if (py::object existing = findListItem(listObject, index))
    return ListItem<T>(std::move(existing));
  py::object item = py::cast(&list[index], py::return_value_policy::reference);
  adoptListItem(listObject, item, index);
  return ListItem<T>(std::move(item));
}

/// The Python object of the list whose vector is at vector, of the bound type type, or a null object when
/// Python holds none.
py::object findListObject(const void* vector, const std::type_info& type);

/// The elements that one method of a list type adds to its list and removes from it, by context; commit counts
/// them in what the list keeps alive once the method has made its change (a method that fails counts nothing).
template <class T>
class ListChange
{
public:
  explicit ListChange(const std::vector<T>& v) : vector(&v) {}

  void adds(const T& e) { note(elementContext(e), 1); }
  void removes(const T& e) { note(elementContext(e), -1); }

  void commit() const
  {
    if (runs.empty())
      return;
    py::object list = findListObject(vector, typeid(std::vector<T>));
    if (!list)
      return;
    for (const auto& run : runs)
      if (run.second != 0)
        countListElements(list.ptr(), run.first, run.second);
  }

private:
  // Consecutive elements of one context make one run.
  void note(const HeContext* he, std::ptrdiff_t change)
  {
    if (he == nullptr)
      return;
    if (!runs.empty() && runs.back().first == he)
      runs.back().second += change;
    else
      runs.emplace_back(he, change);
  }

  const std::vector<T>* vector;
  std::vector<std::pair<const HeContext*, std::ptrdiff_t>> runs;
};

/// Whether T can be written to a stream (the list type then has a `__repr__`).
template <class T, class = void>
struct IsPrintable : std::false_type
{
};
template <class T>
struct IsPrintable<T, decltype(void(std::declval<std::ostream&>() << std::declval<const T&>()))> : std::true_type
{
};

/// Binds std::vector<T> as the list type name (py::bind_vector), global like its element type so that another
/// extension sees the same list type, with items as described above:
/// - `__getitem__` with an index and `__iter__` hand out items; the iterator takes the items by index, like
///   Python's own list iterator, so it ends where the list ends also when the list changes while it runs, and it
///   keeps the list alive;
/// - `extend` copies all the given objects before it changes the list, so an item of the list itself (or the list
///   itself) stays valid while it is copied;
/// - the methods that only read the list (`__getitem__`, `__iter__`, `__repr__`, `__len__`, `__bool__`) take it
///   as const, so that they stay allowed while another call holds the list;
/// - the methods that change the list count the elements they add and remove in the contexts it keeps alive;
/// - the call guard tells when a call changes the list.
/// The changing methods keep their places among the members, and the overloads the order of py::bind_vector,
/// whose definitions they follow (but for slices with a negative step, deleted here as Python deletes them, and
/// a slice assigned from the list itself, read from a copy). Its own `__iter__` ties the iterator to the list with py::keep_alive, which some pybind11
/// releases run on an overload whose arguments did not convert; the iterator here holds the list itself and
/// needs no policy.
template <class T>
py::class_<std::vector<T>, std::unique_ptr<std::vector<T>>> bindOpaqueVector(py::module_& m, const char* name,
                                                                            const char* doc)
{
  using Vector = std::vector<T>;
  using Diff = typename Vector::difference_type;
  auto cls = py::bind_vector<Vector>(m, name, doc);
  if constexpr (IsPrintable<T>::value) {
    // Replaced where it stands, so that the members keep their order.
    std::string typeName = name;
    py::setattr(cls, "__repr__",
                py::cpp_function(
                    [typeName](const Vector& v) {
                      std::ostringstream s;
                      s << typeName << '[';
                      for (std::size_t i = 0; i < v.size(); ++i)
                        s << (i == 0 ? "" : ", ") << v[i];
                      s << ']';
                      return s.str();
                    },
                    py::name("__repr__"), py::is_method(cls),
                    "Return the canonical string representation of this list."));
  }
  for (const char* replaced : {"__getitem__", "__iter__"})
    py::delattr(cls, replaced);
  // The changing methods are defined afresh where py::bind_vector's stand.
  for (const char* replaced : {"append", "clear", "extend", "insert", "pop", "__setitem__", "__delitem__"})
    py::setattr(cls, replaced, py::none());
  // The position of index i in v (a negative i counts from the end); IndexError outside the list.
  auto position = [](Diff i, std::size_t n) {
    if (i < 0)
      i += static_cast<Diff>(n);
    if (i < 0 || static_cast<std::size_t>(i) >= n)
      throw py::index_error();
    return static_cast<std::size_t>(i);
  };
  // The positions that slice selects in a list of n elements: length of them, from start by step.
  struct Positions
  {
    py::ssize_t start = 0, stop = 0, step = 0, length = 0;
  };
  auto positions = [](const py::slice& slice, std::size_t n) {
    Positions p;
    if (!slice.compute(static_cast<py::ssize_t>(n), &p.start, &p.stop, &p.step, &p.length))
      throw py::error_already_set();
    return p;
  };
  // Adds the elements of added at the end of v.
  auto append = [](Vector& v, Vector&& added) {
    ListChange<T> change(v);
    for (const T& e : added)
      change.adds(e);
    v.insert(v.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    change.commit();
  };
  // Removes element at of v and returns it.
  auto removeAt = [](Vector& v, std::size_t at) {
    ListChange<T> change(v);
    change.removes(v[at]);
    T t = std::move(v[at]);
    v.erase(v.begin() + static_cast<Diff>(at));
    change.commit();
    return t;
  };
  const char* extendDoc = "Extend the list by appending all the items in the given list";
  cls.def(
         "append",
         [](Vector& v, const T& x) {
           ListChange<T> change(v);
           change.adds(x);
           v.push_back(x);
           change.commit();
         },
         py::arg("x"), "Add an item to the end of the list")
      .def(
          "clear",
          [](Vector& v) {
            ListChange<T> change(v);
            for (const T& e : v)
              change.removes(e);
            v.clear();
            change.commit();
          },
          "Clear the contents")
      .def(
          "extend", [append](Vector& v, const Vector& src) { append(v, Vector(src)); }, py::arg("L"), extendDoc)
      .def(
          "extend",
          [append](Vector& v, const py::iterable& it) {
            // All or nothing: an element of another type, or an iterable that raises, leaves v as it was.
            Vector added;
            for (py::handle h : it) {
              if (!py::isinstance<T>(h))
                throw py::type_error(std::string("extend: element ") + std::to_string(added.size()) + " is a " +
                                     std::string(py::str(py::type::handle_of(h).attr("__name__"))) + ", not a " +
                                     std::string(py::str(py::type::of<T>().attr("__name__"))));
              added.push_back(h.cast<T>());
            }
            append(v, std::move(added));
          },
          py::arg("L"), extendDoc)
      .def(
          "insert",
          [](Vector& v, Diff i, const T& x) {
            // i == len(v) inserts at the end.
            if (i < 0)
              i += static_cast<Diff>(v.size());
            if (i < 0 || static_cast<std::size_t>(i) > v.size())
              throw py::index_error();
            ListChange<T> change(v);
            change.adds(x);
            v.insert(v.begin() + i, x);
            change.commit();
          },
          py::arg("i"), py::arg("x"), "Insert an item at a given position.")
      .def(
          "pop",
          [removeAt](Vector& v) {
            if (v.empty())
              throw py::index_error();
            return removeAt(v, v.size() - 1);
          },
          "Remove and return the last item")
      .def(
          "pop",
          [position, removeAt](Vector& v, Diff i) { return removeAt(v, position(i, v.size())); },
          py::arg("i"), "Remove and return the item at index ``i``")
      .def("__setitem__",
           [position](Vector& v, Diff i, const T& t) {
             const std::size_t at = position(i, v.size());
             ListChange<T> change(v);
             change.removes(v[at]);
             change.adds(t);
             v[at] = t;
             change.commit();
           })
      .def(
          "__setitem__",
          [positions](Vector& v, const py::slice& slice, const Vector& given) {
            const Positions p = positions(slice, v.size());
            if (static_cast<std::size_t>(p.length) != given.size())
              throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
            // The list itself is copied first, as a Python list reads `v[::-1] = v`.
            std::optional<Vector> copy;
            if (&given == &v)
              copy.emplace(given);
            const Vector& value = copy ? *copy : given;
            ListChange<T> change(v);
            for (py::ssize_t i = 0, at = p.start; i < p.length; ++i, at += p.step) {
              change.removes(v[static_cast<std::size_t>(at)]);
              change.adds(value[static_cast<std::size_t>(i)]);
            }
            for (py::ssize_t i = 0, at = p.start; i < p.length; ++i, at += p.step)
              v[static_cast<std::size_t>(at)] = value[static_cast<std::size_t>(i)];
            change.commit();
          },
          "Assign list elements using a slice object")
      .def(
          "__delitem__",
          [position, removeAt](Vector& v, Diff i) { removeAt(v, position(i, v.size())); },
          "Delete the list elements at index ``i``")
      .def(
          "__delitem__",
          [positions](Vector& v, const py::slice& slice) {
            const Positions p = positions(slice, v.size());
            if (p.length == 0)
              return;
            // The positions deleted, in increasing order: first, first + stride, ...
            const auto first = static_cast<std::size_t>(p.step > 0 ? p.start : p.start + (p.length - 1) * p.step);
            const auto stride = static_cast<std::size_t>(p.step > 0 ? p.step : -p.step);
            const auto count = static_cast<std::size_t>(p.length);
            ListChange<T> change(v);
            for (std::size_t k = 0; k < count; ++k)
              change.removes(v[first + k * stride]);
            // One pass moves every element that stays to its new place.
            std::size_t kept = first;
            for (std::size_t at = first, deleted = 0; at < v.size(); ++at) {
              if (deleted < count && at == first + deleted * stride) {
                ++deleted;
                continue;
              }
              if (kept != at)
                v[kept] = std::move(v[at]);
              ++kept;
            }
            v.erase(v.begin() + static_cast<Diff>(kept), v.end());
            change.commit();
          },
          "Delete list elements using a slice object")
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
      .def("__getitem__", [](const Vector& v, py::ssize_t i) { return getListItem(v, i); })
      .def("__iter__", [](const Vector& v) {
        py::object list = py::cast(&v, py::return_value_policy::reference);
        PyObject* it = PySeqIter_New(list.ptr());
        if (it == nullptr)
          throw py::error_already_set();
        return py::reinterpret_steal<py::typing::Iterator<ListItem<T>>>(it);
      });
  registerListType(
      cls,
      [](const void* vector) {
        const auto& v = *static_cast<const Vector*>(vector);
        return ListStorage{v.data(), v.size()};
      },
      [](const void* vector, std::unordered_map<const HeContext*, std::size_t>& counts) {
        // Consecutive elements of one context are counted together.
        const HeContext* last = nullptr;
        std::size_t run = 0;
        for (const T& e : *static_cast<const Vector*>(vector)) {
          const HeContext* he = elementContext(e);
          if (he != last) {
            if (run != 0)
              counts[last] += run;
            last = he;
            run = 0;
          }
          ++run;
        }
        if (run != 0)
          counts[last] += run;
        // Elements without a context.
        counts.erase(nullptr);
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
