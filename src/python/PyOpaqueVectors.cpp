// Items of the list types, the lists that running calls hold, and the contexts that lists keep alive (see
// PyOpaqueVectors.h).

#include "python/PyOpaqueVectors.h"

#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrova {
namespace python {

namespace {

struct ItemRecord
{
  /// The list's Python object, kept alive by the item.
  PyObject* list;
  /// The element's index; for a reference taken through an item, unused.
  std::size_t index;
  bool retired;
  bool reference;
};

/// The current objects of one list that point into its storage.
struct CurrentObjects
{
  /// Its items, by element index.
  std::unordered_map<std::size_t, PyObject*> items;
  /// The references taken through them.
  std::unordered_set<PyObject*> references;
};

// The registries below are never destroyed: items may be released while the interpreter shuts down, after
// static destruction has begun.

// Every item and reference taken through one that is alive, current or retired.
std::unordered_map<PyObject*, ItemRecord>& itemRecords()
{
  static auto* records = new std::unordered_map<PyObject*, ItemRecord>();
  return *records;
}

// The current objects of each list that has any.
std::unordered_map<PyObject*, CurrentObjects>& currentObjects()
{
  static auto* objects = new std::unordered_map<PyObject*, CurrentObjects>();
  return *objects;
}

struct ListReaders
{
  ListStorageReader storage;
  ListContextReader contexts;
};

std::unordered_map<PyTypeObject*, ListReaders>& listTypes()
{
  static auto* types = new std::unordered_map<PyTypeObject*, ListReaders>();
  return *types;
}

// The address of the vector of obj with the readers of its list type, when obj is a list-type object that holds
// one; a null vector for any other object.
std::pair<const void*, const ListReaders*> listVector(PyObject* obj)
{
  for (PyTypeObject* type = Py_TYPE(obj); type != nullptr; type = type->tp_base) {
    auto found = listTypes().find(type);
    if (found == listTypes().end())
      continue;
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    const void* vector = inst->get_value_and_holder(py::detail::get_type_info(type)).value_ptr();
    return {vector, &found->second};
  }
  return {nullptr, nullptr};
}

// What one list keeps alive (see "Contexts" in PyOpaqueVectors.h): per context of its elements, their number and
// the context's Python object (null while Python holds none; looked up again as elements come).
struct ContextTie
{
  std::size_t elements = 0;
  py::object context;
};
using ListTies = std::unordered_map<const HeContext*, ContextTie>;

// The ties of each list that has counted an element.
std::unordered_map<PyObject*, ListTies>& listTies()
{
  static auto* ties = new std::unordered_map<PyObject*, ListTies>();
  return *ties;
}

// The ties of list, made on first use with a token that the list keeps and whose release drops them: the list's
// keep-alive records go after its elements, so the contexts outlive them.
ListTies& tiesOf(PyObject* list)
{
  auto found = listTies().find(list);
  if (found != listTies().end())
    return found->second;
  void (*forget)(void*) = [](void* p) {
    auto gone = listTies().find(static_cast<PyObject*>(p));
    if (gone == listTies().end())
      return;
    // Out of the registry first: releasing a context may destroy other lists.
    const ListTies released = std::move(gone->second);
    listTies().erase(gone);
  };
  py::capsule token(static_cast<const void*>(list), forget);
  py::detail::keep_alive_impl(list, token);
  return listTies()[list];
}

// Adds n elements of he to tie.
void addElements(ContextTie& tie, const HeContext* he, std::size_t n)
{
  tie.elements += n;
  if (!tie.context)
    tie.context = findContextObject(*he);
}

// How many running calls hold each list object (see ListUse).
std::unordered_map<PyObject*, int>& holdCounts()
{
  static auto* counts = new std::unordered_map<PyObject*, int>();
  return *counts;
}

// The innermost running call of this thread.
thread_local ListUse* innermostCall = nullptr;

// The module's ListInUseError class (a new reference kept for the life of the process).
PyObject* listInUseError = nullptr;

// Drops the records of obj, which is being destroyed.
void forgetListItem(PyObject* obj)
{
  auto found = itemRecords().find(obj);
  if (found == itemRecords().end())
    return;
  const ItemRecord record = found->second;
  itemRecords().erase(found);
  if (record.retired)
    return;
  auto list = currentObjects().find(record.list);
  if (list == currentObjects().end())
    return;
  if (record.reference)
    list->second.references.erase(obj);
  else
    list->second.items.erase(record.index);
  if (list->second.items.empty() && list->second.references.empty())
    currentObjects().erase(list);
}

// Records obj as a current object of list; the record goes with obj, which keeps the list alive.
void recordListObject(py::handle list, py::handle obj, const ItemRecord& record)
{
  // obj keeps, in this order, a token whose release drops its records, and the list.
  void (*forget)(void*) = [](void* p) { forgetListItem(static_cast<PyObject*>(p)); };
  py::capsule token(static_cast<const void*>(obj.ptr()), forget);
  py::detail::keep_alive_impl(obj, token);
  itemRecords()[obj.ptr()] = record;
  CurrentObjects& current = currentObjects()[list.ptr()];
  if (record.reference)
    current.references.insert(obj.ptr());
  else
    current.items[record.index] = obj.ptr();
  py::detail::keep_alive_impl(obj, list);
}

// Takes obj out of pybind11's registry of instances.
void deregister(PyObject* obj)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  for (auto& v_h : py::detail::values_and_holders(inst)) {
    if (v_h.instance_registered()) {
      py::detail::deregister_instance(inst, v_h.value_ptr(), v_h.type);
      v_h.set_instance_registered(false);
    }
  }
}

// Leaves obj without a pointer into its list's storage: a Python object without a value is refused everywhere.
void retire(PyObject* obj)
{
  deregister(obj);
  for (auto& v_h : py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(obj)))
    v_h.value_ptr() = nullptr;
  itemRecords()[obj].retired = true;
}

std::string typeName(PyObject* obj)
{
  return py::str(py::type::handle_of(obj).attr("__name__"));
}

} // namespace

void registerListType(py::handle type, ListStorageReader storage, ListContextReader contexts)
{
  listTypes()[reinterpret_cast<PyTypeObject*>(type.ptr())] = ListReaders{storage, contexts};
}

bool isListType(py::handle type)
{
  return type && PyType_Check(type.ptr()) && listTypes().count(reinterpret_cast<PyTypeObject*>(type.ptr())) != 0;
}

bool readListStorage(PyObject* obj, ListStorage& storage)
{
  const auto list = listVector(obj);
  if (list.first == nullptr)
    return false;
  storage = list.second->storage(list.first);
  return true;
}

bool isListObject(PyObject* obj)
{
  return listVector(obj).second != nullptr;
}

void tieListToItsElements(PyObject* list)
{
  const auto vector = listVector(list);
  if (vector.first == nullptr)
    return;
  std::unordered_map<const HeContext*, std::size_t> counts;
  vector.second->contexts(vector.first, counts);
  auto found = listTies().find(list);
  if (counts.empty() && found == listTies().end())
    return;
  ListTies fresh;
  for (const auto& count : counts) {
    ContextTie& tie = fresh[count.first];
    if (found != listTies().end()) {
      auto known = found->second.find(count.first);
      if (known != found->second.end())
        tie.context = std::move(known->second.context);
    }
    addElements(tie, count.first, count.second);
  }
  ListTies& ties = tiesOf(list);
  ListTies previous = std::move(ties);
  ties = std::move(fresh);
  for (auto& gone : previous)
    if (gone.second.context)
      ListUse::releaseAfterCall(std::move(gone.second.context));
}

void countListElements(PyObject* list, const HeContext* he, std::ptrdiff_t change)
{
  if (he == nullptr || change == 0)
    return;
  if (change > 0) {
    addElements(tiesOf(list)[he], he, static_cast<std::size_t>(change));
    return;
  }
  auto ties = listTies().find(list);
  if (ties == listTies().end())
    return;
  auto tie = ties->second.find(he);
  if (tie == ties->second.end())
    return;
  const auto removed = static_cast<std::size_t>(-change);
  if (tie->second.elements > removed) {
    tie->second.elements -= removed;
    return;
  }
  py::object context = std::move(tie->second.context);
  ties->second.erase(tie);
  if (context)
    ListUse::releaseAfterCall(std::move(context));
}

py::object findListObject(const void* vector, const std::type_info& type)
{
  const py::detail::type_info* tinfo = py::detail::get_type_info(type);
  if (tinfo == nullptr)
    return py::object();
  return py::reinterpret_steal<py::object>(
      py::detail::find_registered_python_instance(const_cast<void*>(vector), tinfo));
}

void retireListItems(PyObject* list)
{
  auto found = currentObjects().find(list);
  if (found == currentObjects().end())
    return;
  for (const auto& entry : found->second.items)
    retire(entry.second);
  for (PyObject* reference : found->second.references)
    retire(reference);
  currentObjects().erase(found);
}

bool isRetiredListItem(PyObject* obj)
{
  auto found = itemRecords().find(obj);
  return found != itemRecords().end() && found->second.retired;
}

bool isListItem(PyObject* obj)
{
  return itemRecords().count(obj) != 0;
}

std::string retiredListItemMessage(PyObject* obj)
{
  const ItemRecord& record = itemRecords().at(obj);
  return "This " + typeName(obj) + " was taken from a " + typeName(record.list) +
         " that has changed since (elements were added or removed); take the item from the list again";
}

PyObject* listOfCurrentItem(PyObject* obj)
{
  auto found = itemRecords().find(obj);
  return found == itemRecords().end() || found->second.retired ? nullptr : found->second.list;
}

py::object findListItem(py::handle list, std::size_t index)
{
  auto found = currentObjects().find(list.ptr());
  if (found == currentObjects().end())
    return py::object();
  auto item = found->second.items.find(index);
  if (item == found->second.items.end())
    return py::object();
  return py::reinterpret_borrow<py::object>(item->second);
}

void adoptListItem(py::handle list, py::handle item, std::size_t index)
{
  deregister(item.ptr());
  recordListObject(list, item, ItemRecord{list.ptr(), index, false, false});
}

void adoptReferenceThroughItem(PyObject* owner, PyObject* result)
{
  auto found = itemRecords().find(owner);
  if (found == itemRecords().end() || found->second.retired || result == nullptr || isListItem(result) ||
      !PyObject_TypeCheck(result, reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)))
    return;
  // Only an object that refers to memory it does not own.
  auto* inst = reinterpret_cast<py::detail::instance*>(result);
  if (inst->owned)
    return;
  for (auto& v_h : py::detail::values_and_holders(inst))
    if (v_h.holder_constructed() || v_h.value_ptr() == nullptr)
      return;
  const py::handle list = found->second.list;
  recordListObject(list, result, ItemRecord{list.ptr(), 0, false, true});
}

ListUse::ListUse(std::vector<py::object> lists, bool listMethod)
    : held(std::move(lists)), listMethod(listMethod), outer(innermostCall)
{
  for (const py::object& list : held)
    ++holdCounts()[list.ptr()];
  innermostCall = this;
}

ListUse::~ListUse()
{
  innermostCall = outer;
  for (const py::object& list : held) {
    auto count = holdCounts().find(list.ptr());
    if (count != holdCounts().end() && --count->second <= 0)
      holdCounts().erase(count);
  }
  if (!released.empty()) {
    // The call's own error, if any, stays pending while what was released goes.
    py::error_scope pending;
    released.clear();
  }
}

void ListUse::releaseAfterCall(py::object reference)
{
  if (innermostCall != nullptr)
    innermostCall->released.push_back(std::move(reference));
}

void ListUse::keepOnlyThisThreadsHolds()
{
  holdCounts().clear();
  for (const ListUse* call = innermostCall; call != nullptr; call = call->outer)
    for (const py::object& list : call->held)
      ++holdCounts()[list.ptr()];
}

void ListUse::checkChange(py::handle list)
{
  ListUse* call = innermostCall;
  int others = 0;
  auto count = holdCounts().find(list.ptr());
  if (count != holdCounts().end()) {
    others = count->second;
    if (call != nullptr)
      for (const py::object& own : call->held)
        if (own.is(list))
          --others;
  }
  if (others > 0) {
    const std::string message =
        "This " + typeName(list.ptr()) +
        " cannot be changed now: a call that is still running uses it or one of its items (Python code runs "
        "inside that call: a callback, the conversion of an argument such as __float__ or __index__, or another "
        "thread); change the list once that call has returned";
    PyErr_SetString(listInUseError != nullptr ? listInUseError : PyExc_BufferError, message.c_str());
    throw py::error_already_set();
  }
  if (call == nullptr)
    return;
  for (const py::object& w : call->written)
    if (w.is(list))
      return;
  call->written.push_back(py::reinterpret_borrow<py::object>(list));
}

void bindListInUseError(py::module_& m)
{
  if (listInUseError == nullptr) {
    py::tuple bases = py::make_tuple(py::handle(PyExc_BufferError), py::handle(PyExc_RuntimeError));
    py::dict members;
    members["__doc__"] = "Raised by a change to a list (CTileVector, CTileTensorVector, FieldVector, "
                         "ProtocolMessageVector) while a call that uses the list or one of its items is running.";
    listInUseError = PyErr_NewException("_pykestrova_cppwrappers.ListInUseError", bases.ptr(), members.ptr());
    if (listInUseError == nullptr)
      throw py::error_already_set();
    // The hold counts are the process's: a child made by os.fork keeps only those of the thread that forked.
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function([] { ListUse::keepOnlyThisThreadsHolds(); }));
  }
  m.attr("ListInUseError") = py::handle(listInUseError);
}

} // namespace python
} // namespace kestrova
