// The module entry PyInit__pykestrova_cppwrappers and the module body, which
// registers the whole Python surface of the library once, in one fixed order.

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include "python/PyOpaqueVectors.h"
#include "python/PyStl.h"

#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/JsonBasedParameters.h"
#include "hebase/KestrovaVersion.h"
#include "hebase/utils/ParallelUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableBasic.h"
#include "math/CTileTensor.h"
#include "math/DataPacking.h"
#include "math/PTileTensor.h"
#include "math/PlainShape.h"
#include "math/TileTensor.h"
#include "math/aes/AesKey.h"
#include "python/PyBindings.h"
#include "python/PythonVersionCheck.h"

namespace kestrova {
namespace python {

// The number an enumeration value is made from: any object, read with __index__ by the enumeration's constructor.
class EnumerationNumber : public pybind11::object
{
public:
  using pybind11::object::object;
  static bool check_(pybind11::handle h) { return h.ptr() != nullptr; }
};

} // namespace python
} // namespace kestrova

// Shown as int, as pybind11 shows its own int arguments.
template <>
struct pybind11::detail::handle_type_name<kestrova::python::EnumerationNumber>
{
  static constexpr auto name = const_name("int");
};

namespace kestrova {
namespace python {

namespace {

// The version record of this unit, built at load time like every other unit
// that includes the shared naming header.
const KestrovaVersion moduleVersion(KestrovaVersion::CURRENT_MAJOR,
                                    KestrovaVersion::CURRENT_MINOR,
                                    KestrovaVersion::CURRENT_PATCH,
                                    KestrovaVersion::CURRENT_BUILD);

void bindSaveableBasicInline(py::module_& m)
{
  py::class_<SaveableBasic, Printable, std::shared_ptr<SaveableBasic>>(
      m, "SaveableBasic")
      .def(
          "save_to_buffer",
          [](const SaveableBasic& self) {
            std::ostringstream out;
            self.save(out);
            return toBytes(out.str());
          },
          R"doc(Saves the object into a bytes object.

:return: The saved object, the same bytes that saving to a file writes.
:rtype: bytes
)doc")
      .def(
          "load_from_buffer",
          [](SaveableBasic& self, const py::bytes& buf) {
            std::istringstream in(fromBytes(buf));
            Saveable::traceLoad("", "a buffer", [&] { self.load(in); });
          },
          py::arg("buf"),
          R"doc(Loads the object from a bytes object written by save_to_buffer.

Bytes after the saved object are ignored.

:param buf: The saved object.
:type buf: bytes
)doc");
}

void bindInternalFlagsInline(py::module_& m)
{
  py::class_<InternalFlags, JsonBasedParameters,
             std::shared_ptr<InternalFlags>>(m, "InternalFlags");
  m.def(
      "kestrova_internal_flags",
      []() -> InternalFlags& { return kestrovaInternalFlags(); },
      py::return_value_policy::reference,
      "Returns internal flags that control various settings.");
}

void bindThreadsInline(py::module_& m)
{
  m.def("set_num_threads", &ParallelUtils::setNumThreads, py::arg("n"),
        R"doc(Sets the number of threads the library uses at most.

The library never uses more threads than the CPUs the process may run on (its
affinity mask and its cgroup CPU quota) nor more than OMP_NUM_THREADS when that
is set; a loop takes threads only when its work pays for them.

:param n: The number of threads (1 or more), or 0 for the default: the
    environment variable KESTROVA_NUM_THREADS if set, else all those CPUs.
:type n: int
:raises ValueError: When n is negative.
)doc");
  m.def("get_num_threads", &ParallelUtils::getNumThreads,
        R"doc(Returns the number of threads the library uses at most.

:rtype: int
)doc");
}

void bindDataPackingInline(py::module_& m)
{
  py::class_<DataPacking, std::shared_ptr<DataPacking>>(m, "DataPacking");
}

// The bare tile-tensor class objects; their docstrings, constructors and
// methods are added by bindTileTensor, bindCTileTensor and bindPTileTensor,
// so every one of those registrations can name any of the three classes.
void bindTileTensorClassesInline(py::module_& m)
{
  py::class_<TileTensor, Saveable, std::shared_ptr<TileTensor>>(m,
                                                               "TileTensor");
  py::class_<CTileTensor, TileTensor, std::shared_ptr<CTileTensor>>(
      m, "CTileTensor");
  py::class_<PTileTensor, TileTensor, std::shared_ptr<PTileTensor>>(
      m, "PTileTensor");
}

// Overwrites n bytes with zeros through a volatile pointer, so that the
// stores are not dropped as dead before the memory is released.
void wipeBytes(void* p, size_t n)
{
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = 0;
}

// The AES key encrypted under HE; Python passes the plain key as bytes only.
void bindAesKeyInline(py::module_& m)
{
  py::class_<AesKey, Saveable, std::shared_ptr<AesKey>>(
      m, "AesKey",
      "Holds the AES secret key encrypted under FHE, required for decryption "
      "of AES ciphertexts under FHE.")
      .def(py::init([](const HeContext& he, Verbosity verbosity) {
             return std::make_shared<AesKey>(he, verbosity);
           }),
           py::arg("he"), py::arg("verbosity") = VERBOSITY_NONE,
           R"doc(Construct a new AES key object.

:param he: The HE context.
:param verbosity: The verbosity of the key's progress prints (none by default).
)doc")
      .def(
          "he_encrypt",
          [](AesKey& self, const py::bytes& plainKey, bool compress) {
            // The native copies of the key are wiped on every path.
            struct WipedKey
            {
              std::string text;
              std::vector<uint8_t> bytes;
              ~WipedKey()
              {
                wipeBytes(&text[0], text.size());
                wipeBytes(bytes.data(), bytes.size());
              }
            } key{plainKey, {}};
            key.bytes.assign(key.text.begin(), key.text.end());
            self.heEncrypt(key.bytes, compress);
          },
          py::arg("plain_key"), py::arg("compress") = true,
          R"doc(Encrypts a plaintext AES key under FHE.

:param plain_key: The plaintext AES key, of size 128, 192 or 256 bits (16, 24 or 32 bytes).
:param compress: Whether to store the key in a compressed fashion (recommended).
    This makes the saved object much smaller, but takes more time to
    uncompress when the key is loaded.
)doc");
}

void bindPlainShapeInline(py::module_& m)
{
  py::class_<PlainShape, SaveableBasic, std::shared_ptr<PlainShape>>(
      m, "PlainShape", "A class to hold metadata of a plain tensor.")
      .def(py::init<>(), "Construct a new empty PlainShape object.")
      .def(
          "get_shape",
          [](const PlainShape& self) { return self.getShape(); },
          R"doc(Returns the shape of the tensor represented by this object.

:rtype: List[int]
)doc")
      .def(
          "get_batch_dimension",
          [](const PlainShape& self) { return self.getBatchDim(); },
          R"doc(Returns the batch dimension, if set.

:return: The index of the batch dimension, or None when none is set.
:rtype: Optional[int]
)doc");
}

// ----- The functions and classes the binding layer made -----

// The first function record of an overload chain, from the object that a function made by the binding layer
// hands its dispatcher as `self` (a capsule under pybind11 2, an object of pybind11's own type under pybind11 3);
// null for any other object.
py::detail::function_record* recordOfOwner(PyObject* owner)
{
  if (owner == nullptr)
    return nullptr;
#if PYBIND11_VERSION_MAJOR >= 3
  return py::detail::function_record_ptr_from_PyObject(owner);
#else
  if (!py::isinstance<py::capsule>(owner))
    return nullptr;
  auto cap = py::reinterpret_borrow<py::capsule>(owner);
  if (!py::detail::is_function_record_capsule(cap))
    return nullptr;
  return cap.get_pointer<py::detail::function_record>();
#endif
}

// The built-in function object behind fn (a method, an instance method, a static method or the function itself)
// when the binding layer made it, else a null handle (a Python function, an inherited slot wrapper).
py::handle boundFunctionOf(py::handle fn)
{
  if (fn && PyObject_TypeCheck(fn.ptr(), &PyStaticMethod_Type))
    fn = fn.attr("__func__"); // the static method keeps its function alive
  fn = py::detail::get_function(fn);
  if (!fn || !PyCFunction_Check(fn.ptr()) || recordOfOwner(PyCFunction_GET_SELF(fn.ptr())) == nullptr)
    return py::handle();
  return fn;
}

// ----- The call guard -----
//
// Every call from Python of a function that the module defines passes through guardCall before pybind11
// dispatches it:
// - an instance whose __init__ never ran (made by __new__ alone, or a Python subclass that skipped the base
//   __init__) is refused with TypeError, as `self` or as an argument, also inside the lists, tuples, dicts and
//   sets that a call receives: pybind11 would hand the binding raw memory in place of an object;
// - a retired list item (PyOpaqueVectors.h) is refused with RuntimeError in the same places;
// - the list-type objects among them, and the lists of the current items and of the references taken through
//   items among them, are held by the call while it runs (ListUse), so that no other call changes them meanwhile;
// - once the call has returned (or failed), the items of the lists that it changed (its size or storage differs)
//   or that it received to write into, unless it is a method of the list's own type, are retired; what a method
//   of a current item returns by reference is retired with it;
// - then every object that the call made or may have given another context keeps its context alive: the object
//   a constructor initialised, what the call returned (inside the lists, tuples and dicts it returned too), and
//   the lists that it changed or received to write into, tied to the contexts of their elements (a list type's
//   own methods count the elements they add and remove themselves, so that they cost what their arguments cost);
//   a list lets go of a context only once this is done, so what the call took out of it keeps that context.
// The `self` of a constructor is the instance being initialised. pybind11 ignores a second __init__ of an
// initialised instance; a list item, which is kept out of pybind11's registry, is ignored here in the same way.

// pybind11's base type of the classes of every extension.
PyTypeObject* instanceBase = nullptr;

// The deepest container, counted from an argument, whose objects are checked.
constexpr int maxCheckedDepth = 32;

// Whether every C++ object of the Python instance obj exists.
bool hasValue(PyObject* obj)
{
  for (auto& v_h : py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(obj)))
    if (v_h.value_ptr() == nullptr)
      return false;
  return true;
}

// Sets the Python error for an instance without a value: a retired list item or an uninitialised instance.
void setNoValueError(PyObject* obj)
{
  if (isRetiredListItem(obj))
    PyErr_SetString(PyExc_RuntimeError, retiredListItemMessage(obj).c_str());
  else
    PyErr_Format(PyExc_TypeError, "This %s object was never initialized (its __init__ has not run)",
                 Py_TYPE(obj)->tp_name);
}

// The objects that one call receives.
class CallArguments
{
public:
  // Checks obj and the objects it holds; false, with a Python error set, when one of them cannot be passed.
  bool check(PyObject* obj) { return inspect(obj, 0); }

  // The list objects that the call holds while it runs: those received, and those of the current items and the
  // references taken through items received; each once.
  std::vector<py::object> heldLists() const
  {
    std::vector<py::object> held;
    auto add = [&](PyObject* list) {
      for (const py::object& h : held)
        if (h.ptr() == list)
          return;
      held.push_back(py::reinterpret_borrow<py::object>(list));
    };
    for (const auto& list : lists_)
      add(list.first.ptr());
    for (PyObject* list : itemLists_)
      add(list);
    return held;
  }

  // The list-type objects received that the call has changed: another size or storage than before it.
  std::vector<py::object> changedLists() const
  {
    std::vector<py::object> changed;
    for (const auto& list : lists_) {
      ListStorage after{};
      if (!readListStorage(list.first.ptr(), after) || !(after == list.second))
        changed.push_back(list.first);
    }
    return changed;
  }

private:
  bool inspect(PyObject* obj, int depth)
  {
    if (PyObject_TypeCheck(obj, instanceBase)) {
      if (!hasValue(obj)) {
        setNoValueError(obj);
        return false;
      }
      ListStorage storage{};
      if (readListStorage(obj, storage))
        lists_.emplace_back(py::reinterpret_borrow<py::object>(obj), storage);
      else if (PyObject* list = listOfCurrentItem(obj))
        itemLists_.push_back(list);
      return true;
    }
    const bool sequence = PyList_Check(obj) || PyTuple_Check(obj);
    const bool mapping = PyDict_Check(obj);
    // Only plain sets: iterating a subclass of set may run Python code.
    const bool set = PyAnySet_CheckExact(obj);
    if ((!sequence && !mapping && !set) || depth >= maxCheckedDepth)
      return true;
    if (!containers_.insert(obj).second)
      return true;
    if (sequence) {
      // Nothing here runs Python code, so the container stays as it is while it is read.
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
      PyObject** items = PySequence_Fast_ITEMS(obj);
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!inspect(items[i], depth + 1))
          return false;
    } else if (mapping) {
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(obj, &pos, &key, &value))
        if (!inspect(key, depth + 1) || !inspect(value, depth + 1))
          return false;
    } else {
      for (py::handle item : py::reinterpret_borrow<py::iterable>(obj))
        if (!inspect(item.ptr(), depth + 1))
          return false;
    }
    return true;
  }

  std::vector<std::pair<py::object, ListStorage>> lists_;
  // Kept alive by the items received, which the call's arguments hold.
  std::vector<PyObject*> itemLists_;
  std::unordered_set<PyObject*> containers_;
};

// Ties obj, an object that a call made or returned, to its context when it refers to one (a list to the contexts
// of its elements), and so every object inside the lists, tuples and dicts it is; seen: the containers done.
void tieToContexts(PyObject* obj, int depth, std::unordered_set<PyObject*>& seen)
{
  if (PyObject_TypeCheck(obj, instanceBase)) {
    if (hasValue(obj))
      tieObjectToItsContext(obj);
    return;
  }
  const bool sequence = PyList_Check(obj) || PyTuple_Check(obj);
  if ((!sequence && !PyDict_Check(obj)) || depth >= maxCheckedDepth || !seen.insert(obj).second)
    return;
  if (sequence) {
    // Nothing here runs Python code.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    PyObject** items = PySequence_Fast_ITEMS(obj);
    for (Py_ssize_t i = 0; i < n; ++i)
      tieToContexts(items[i], depth + 1, seen);
  } else {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      tieToContexts(key, depth + 1, seen);
      tieToContexts(value, depth + 1, seen);
    }
  }
}

// pybind11's dispatcher, in the two forms its releases use (pybind11 2: a tuple and a dict; pybind11 3: the
// vectorcall form).
using VarargsDispatcher = PyObject* (*)(PyObject*, PyObject*, PyObject*);
using FastDispatcher = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
VarargsDispatcher varargsDispatcher = nullptr;
FastDispatcher fastDispatcher = nullptr;

// Checks the arguments of a call of the function whose dispatcher receives owner, runs dispatch, and retires the
// items of the lists the call changed. forEachArgument(visit) calls visit on every argument, the positional ones
// first. Returns the call's result, or null with a Python error set.
template <class ForEachArgument, class Dispatch>
PyObject* guardCall(PyObject* owner, ForEachArgument&& forEachArgument, Dispatch&& dispatch)
{
  try {
    const py::detail::function_record* rec = recordOfOwner(owner);
    const bool constructor = rec != nullptr && rec->is_constructor;
    CallArguments arguments;
    PyObject* methodSelf = nullptr;
    PyObject* constructedSelf = nullptr;
    bool first = true;
    bool refused = false;
    bool initialisesItem = false;
    forEachArgument([&](PyObject* arg) {
      const bool self = first;
      first = false;
      if (self && rec != nullptr && rec->is_method)
        methodSelf = arg;
      if (refused || initialisesItem)
        return;
      if (constructor && self) {
        if (isRetiredListItem(arg)) {
          setNoValueError(arg);
          refused = true;
        } else {
          initialisesItem = isListItem(arg);
          constructedSelf = arg;
        }
        return;
      }
      refused = !arguments.check(arg);
    });
    if (refused)
      return nullptr;
    if (initialisesItem)
      Py_RETURN_NONE;
    ListUse use(arguments.heldLists(), rec != nullptr && rec->is_method && isListType(rec->scope));
    auto result = py::reinterpret_steal<py::object>(dispatch());
    {
      // The call's own error, if any, stays pending.
      py::error_scope pending;
      if (methodSelf != nullptr)
        adoptReferenceThroughItem(methodSelf, result.ptr());
      // First the contexts, while every object received still has its value. A method of a list type has
      // counted what it added and removed itself; any other call may have changed its lists in any way.
      const std::vector<py::object> changed = arguments.changedLists();
      if (!use.isListMethod()) {
        std::unordered_set<PyObject*> tied;
        for (const auto* lists : {&changed, &use.writtenLists()})
          for (const py::object& list : *lists)
            if (tied.insert(list.ptr()).second)
              tieListToItsElements(list.ptr());
      }
      if (result) {
        std::unordered_set<PyObject*> containers;
        if (constructedSelf != nullptr)
          tieToContexts(constructedSelf, 0, containers);
        tieToContexts(result.ptr(), 0, containers);
      }
      for (const py::object& list : changed)
        retireListItems(list.ptr());
      if (!use.isListMethod())
        for (const py::object& list : use.writtenLists())
          retireListItems(list.ptr());
    }
    return result.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error in a call of the module");
  }
  return nullptr;
}

PyObject* guardedVarargsCall(PyObject* owner, PyObject* args, PyObject* kwargs)
{
  return guardCall(
      owner,
      [&](auto&& visit) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
          visit(PyTuple_GET_ITEM(args, i));
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value))
          visit(value);
      },
      [&] { return varargsDispatcher(owner, args, kwargs); });
}

PyObject* guardedFastCall(PyObject* owner, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames)
{
  return guardCall(
      owner,
      [&](auto&& visit) {
        const Py_ssize_t n = PyVectorcall_NARGS(nargsf) + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
        for (Py_ssize_t i = 0; i < n; ++i)
          visit(args[i]);
      },
      [&] { return fastDispatcher(owner, args, nargsf, kwnames); });
}

// Replaces the entry point of fn, a function object made by the binding layer, with the guarded one that calls
// pybind11's dispatcher. Every such function has a method definition of its own.
void guardCalls(py::handle fn)
{
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn.ptr())->m_ml;
  auto entry = reinterpret_cast<void (*)()>(def->ml_meth);
  if (def->ml_flags == (METH_VARARGS | METH_KEYWORDS)) {
    auto current = reinterpret_cast<VarargsDispatcher>(entry);
    if (current == &guardedVarargsCall || (varargsDispatcher != nullptr && current != varargsDispatcher))
      return;
    varargsDispatcher = current;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guardedVarargsCall));
  } else if (def->ml_flags == (METH_FASTCALL | METH_KEYWORDS)) {
    auto current = reinterpret_cast<FastDispatcher>(entry);
    if (current == &guardedFastCall || (fastDispatcher != nullptr && current != fastDispatcher))
      return;
    fastDispatcher = current;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guardedFastCall));
  }
}

// Makes every method, property accessor and operator refuse a `self` of None with TypeError. The dispatcher
// tests None only against the argument records of a function, and a method bound without named arguments has
// none: None would then reach the method as a null object. Giving each such method the record that its named
// twins get ("self", None refused) closes this for every binding at once.
void refuseNoneAsSelf(py::handle fn)
{
  for (auto* rec = recordOfOwner(PyCFunction_GET_SELF(fn.ptr())); rec != nullptr; rec = rec->next) {
    if (!rec->is_method)
      continue;
    // The record owns its name: the function's destructor frees it.
    if (rec->args.empty())
      rec->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
    else
      rec->args.front().none = false;
  }
}

// ----- Classes -----

// pybind11 allocates raw memory for the C++ object of an instance whose __init__ never ran when a binding asks
// for it. Every class of the module refuses that, so that no path (an object reached by a conversion inside a
// binding, an iterator or a custom sequence, which the call guard does not read) hands a binding such memory.
[[noreturn]] void* refuseValueAllocation(std::size_t)
{
  throw py::type_error("This object has no C++ value: its __init__ has not run, or it is an item taken from a "
                       "list that has changed since");
}

// What pickle and copy use to rebuild self: for an enumeration value, its class called with its number (under
// every protocol); any other object raises TypeError, for library objects have their own saved form.
py::tuple reduceObject(const py::object& self, bool enumeration)
{
  if (enumeration)
    return py::make_tuple(py::type::of(self), py::make_tuple(py::int_(self)));
  std::string message = std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object";
  if (py::hasattr(self, "save_to_buffer"))
    message += "; save it with save_to_buffer and read it back with load_from_buffer (or with the module's "
               "load_* function for its class)";
  throw py::type_error(message);
}

// Every object of the class and of the classes derived from it refuses pickling with TypeError under every
// protocol, except enumeration values. Without these members, pickle protocols 0 and 1 (and object.__reduce__)
// construct the pybind11 base type itself, which aborts the interpreter. copy.copy and copy.deepcopy use the
// class's __copy__ and __deepcopy__ where it has them, before these. Defined on the classes without a bound base
// class; the others inherit them.
void definePickling(py::handle cls)
{
  for (py::handle base : py::reinterpret_borrow<py::tuple>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_bases))
    if (py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(base.ptr())) != nullptr)
      return;
  const bool enumeration = py::hasattr(cls, "__members__");
  cls.attr("__reduce_ex__") = py::cpp_function(
      [enumeration](const py::object& self, int) { return reduceObject(self, enumeration); },
      py::name("__reduce_ex__"), py::is_method(cls), py::arg("protocol"));
  cls.attr("__reduce__") = py::cpp_function(
      [enumeration](const py::object& self) { return reduceObject(self, enumeration); }, py::name("__reduce__"),
      py::is_method(cls));
}

// An enumeration value is made from its number by the class's __init__, and by its __setstate__ (which copying
// and unpickling use). Both refuse a number that is none of the enumeration's values with ValueError, as Python's
// own enumerations do, before the value exists: such a value would reach the library as a number outside its
// type. The number is read once (an object with __index__ is asked once), and that int is what the value is made
// from.
void refuseNumbersOutsideEnumeration(py::handle cls)
{
  if (!py::hasattr(cls, "__members__"))
    return;
  const std::string name = py::str(cls.attr("__name__"));
  py::set numbers;
  for (auto member : py::reinterpret_borrow<py::dict>(cls.attr("__members__")))
    numbers.add(py::int_(py::reinterpret_borrow<py::object>(member.second)));
  for (const char* constructor : {"__init__", "__setstate__"}) {
    py::object original = cls.attr(constructor);
    cls.attr(constructor) = py::cpp_function(
        [original, numbers, name](py::detail::value_and_holder& v_h, const EnumerationNumber& number) {
          auto n = py::reinterpret_steal<py::int_>(PyNumber_Index(number.ptr()));
          if (!n)
            throw py::error_already_set();
          if (!numbers.contains(n))
            throw py::value_error(std::string(py::str(n)) + " is not a valid " + name);
          original(py::handle(reinterpret_cast<PyObject*>(v_h.inst)), n);
        },
        py::name(constructor), py::is_method(cls), py::detail::is_new_style_constructor(),
        py::arg(std::strcmp(constructor, "__init__") == 0 ? "value" : "state"));
  }
}

// Applies the module's guards to every class and function that the module defines (nested classes too),
// whatever file defines them: the pickling members, the refusal of made-up values and of enumeration numbers
// outside their enumeration on each class, then the None-self records and the call guard on each function, the
// new members included.
void guardSurface(py::handle scope, std::set<PyObject*>& seen)
{
  if (!seen.insert(scope.ptr()).second)
    return;
  auto guard = [](py::handle value) {
    if (py::handle fn = boundFunctionOf(value)) {
      refuseNoneAsSelf(fn);
      guardCalls(fn);
    }
  };
  const bool isClass = PyType_Check(scope.ptr());
  if (isClass) {
    py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(scope.ptr()))->operator_new = &refuseValueAllocation;
    definePickling(scope);
    refuseNumbersOutsideEnumeration(scope);
  }
  const py::dict members = py::reinterpret_borrow<py::dict>(
      isClass ? reinterpret_cast<PyTypeObject*>(scope.ptr())->tp_dict : PyModule_GetDict(scope.ptr()));
  for (auto item : members) {
    py::handle value = item.second;
    if (PyType_Check(value.ptr()) && py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr())))
      guardSurface(value, seen);
    else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      for (const char* accessor : {"fget", "fset", "fdel"})
        guard(value.attr(accessor));
    } else
      guard(value);
  }
}

} // namespace

void bindModule(py::module_& m)
{
  // 1
  m.attr("VERSION") = moduleVersion.getVersionStr();
  // 2-3: printing
  bindVerbosity(m);
  bindPrintOptions(m);
  // 4-5: persistence bases
  bindSaveableBasicInline(m);
  bindSaveable(m);
  // 6-8: parameter sets and the bootstrapping configuration
  bindJsonBasedParameters(m);
  bindBootstrapConfig(m);
  bindPublicFunctions(m);
  // 9-13: traits, devices, requirements, contexts and loaders
  bindDeviceType(m);
  bindHeTraits(m);
  bindHeConfigRequirement(m);
  bindHeContext(m);
  bindLoadFunctions(m);
  // 14
  bindInternalFlagsInline(m);
  bindThreadsInline(m);
  // 15
  bindDoubleTensor(m);
  // 16-19: tiles and the encoder
  bindTile(m);
  bindPTile(m);
  bindCTile(m);
  bindEncoder(m);
  // 20
  bindStorage(m);
  // 21-23: multi-party
  bindMultiPartyConfig(m);
  bindProtocol(m);
  bindProtocolMessage(m);
  // 24-25
  bindTTDim(m);
  bindTTShape(m);
  // 26
  bindTileTensorClassesInline(m);
  // 27-36
  bindTileTensor(m);
  bindCTileTensor(m);
  bindPTileTensor(m);
  bindGenericPacking(m);
  bindTTEncoder(m);
  bindEncryptedData(m);
  bindCTileVector(m);
  bindFunctionEvaluator(m);
  bindTTFunctionEvaluator(m);
  bindNumberConfig(m);
  // 37
  bindDataPackingInline(m);
  // 38
  bindAesKeyInline(m);
  // 39-40
  bindDataLoadersAndAesHelpers(m);
  bindPadding2d(m);
  // 41
  bindPlainShapeInline(m);
  // 42
  bindAi(m);
  // 43-48: backend context classes
  bindSealCkksContext(m);
  bindTrackingContext(m);
  bindMockupContext(m);
  bindDebugContext(m);
  bindLattigoContext(m);
  bindOpenFheContexts(m);
  bindListInUseError(m);
  // Last, over everything registered above.
  instanceBase = reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base);
  std::set<PyObject*> seen;
  guardSurface(m, seen);
}

} // namespace python
} // namespace kestrova

namespace {

#define KESTROVA_PY_STR2(x) #x
#define KESTROVA_PY_STR(x) KESTROVA_PY_STR2(x)

// The interpreter version this module is built for, "major.minor".
const char* const compiledPythonVersion =
    KESTROVA_PY_STR(PY_MAJOR_VERSION) "." KESTROVA_PY_STR(PY_MINOR_VERSION);

// One definition record for the whole process: size -1 means that the module
// keeps no per-module state and is initialised once.
PyModuleDef moduleDef;

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__pykestrova_cppwrappers()
{
  namespace py = pybind11;
  const std::string refusal = kestrova::python::checkInterpreterVersion(
      compiledPythonVersion, Py_GetVersion());
  if (!refusal.empty()) {
    PyErr_SetString(PyExc_ImportError, refusal.c_str());
    return nullptr;
  }

  try {
    py::detail::get_internals();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }

  moduleDef = PyModuleDef{PyModuleDef_HEAD_INIT,
                          "_pykestrova_cppwrappers",
                          nullptr,
                          -1,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
  PyObject* raw = PyModule_Create2(&moduleDef, PYTHON_API_VERSION);
  if (raw == nullptr)
    return nullptr;
  auto module = py::reinterpret_steal<py::module_>(raw);

  try {
    kestrova::python::bindModule(module);
    return module.release().ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const py::builtin_exception& e) {
    // A Python error described by a C++ exception: restore it first so that
    // it becomes the cause of the ImportError.
    e.set_error();
    py::error_already_set pending;
    py::raise_from(pending, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "unknown error during initialization");
  }
  return nullptr;
}
