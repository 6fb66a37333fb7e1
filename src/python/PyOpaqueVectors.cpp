// Items of the list types (see PyOpaqueVectors.h).

#include "python/PyOpaqueVectors.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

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

std::unordered_map<PyTypeObject*, ListStorageReader>& listTypes()
{
  static auto* types = new std::unordered_map<PyTypeObject*, ListStorageReader>();
  return *types;
}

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

void registerListType(py::handle type, ListStorageReader reader)
{
  listTypes()[reinterpret_cast<PyTypeObject*>(type.ptr())] = reader;
}

bool readListStorage(PyObject* obj, ListStorage& storage)
{
  for (PyTypeObject* type = Py_TYPE(obj); type != nullptr; type = type->tp_base) {
    auto found = listTypes().find(type);
    if (found == listTypes().end())
      continue;
    auto* inst = reinterpret_cast<py::detail::instance*>(obj);
    const void* vector = inst->get_value_and_holder(py::detail::get_type_info(type)).value_ptr();
    if (vector == nullptr)
      return false;
    storage = found->second(vector);
    return true;
  }
  return false;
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

} // namespace python
} // namespace kestrova
