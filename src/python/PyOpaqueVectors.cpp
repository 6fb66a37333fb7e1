// Items of the list types (see PyOpaqueVectors.h).

#include "python/PyOpaqueVectors.h"

#include <string>
#include <unordered_map>

namespace kestrova {
namespace python {

namespace {

struct ItemRecord
{
  /// The list's Python object, kept alive by the item.
  PyObject* list;
  std::size_t index;
  bool retired;
};

// The registries below are never destroyed: items may be released while the interpreter shuts down, after
// static destruction has begun.

// Every item alive, current or retired.
std::unordered_map<PyObject*, ItemRecord>& itemRecords()
{
  static auto* records = new std::unordered_map<PyObject*, ItemRecord>();
  return *records;
}

// The current items of each list that has any, by element index.
std::unordered_map<PyObject*, std::unordered_map<std::size_t, PyObject*>>& currentItems()
{
  static auto* items = new std::unordered_map<PyObject*, std::unordered_map<std::size_t, PyObject*>>();
  return *items;
}

std::unordered_map<PyTypeObject*, ListStorageReader>& listTypes()
{
  static auto* types = new std::unordered_map<PyTypeObject*, ListStorageReader>();
  return *types;
}

// Drops the records of item, which is being destroyed.
void forgetListItem(PyObject* item)
{
  auto found = itemRecords().find(item);
  if (found == itemRecords().end())
    return;
  const ItemRecord record = found->second;
  itemRecords().erase(found);
  if (record.retired)
    return;
  auto list = currentItems().find(record.list);
  if (list == currentItems().end())
    return;
  list->second.erase(record.index);
  if (list->second.empty())
    currentItems().erase(list);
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
  auto found = currentItems().find(list);
  if (found == currentItems().end())
    return;
  for (const auto& entry : found->second) {
    PyObject* item = entry.second;
    // No pointer into the list's old storage stays behind: an item without a value is refused everywhere.
    for (auto& v_h : py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(item)))
      v_h.value_ptr() = nullptr;
    itemRecords()[item].retired = true;
  }
  currentItems().erase(found);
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
  auto found = currentItems().find(list.ptr());
  if (found == currentItems().end())
    return py::object();
  auto item = found->second.find(index);
  if (item == found->second.end())
    return py::object();
  return py::reinterpret_borrow<py::object>(item->second);
}

void adoptListItem(py::handle list, py::handle item, std::size_t index)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(item.ptr());
  for (auto& v_h : py::detail::values_and_holders(inst)) {
    if (v_h.instance_registered()) {
      py::detail::deregister_instance(inst, v_h.value_ptr(), v_h.type);
      v_h.set_instance_registered(false);
    }
  }
  // The item keeps, in this order, a token whose release drops its records, and the list.
  void (*forget)(void*) = [](void* p) { forgetListItem(static_cast<PyObject*>(p)); };
  py::capsule token(static_cast<const void*>(item.ptr()), forget);
  py::detail::keep_alive_impl(item, token);
  itemRecords()[item.ptr()] = ItemRecord{list.ptr(), index, false};
  currentItems()[list.ptr()][index] = item.ptr();
  py::detail::keep_alive_impl(item, list);
}

} // namespace python
} // namespace kestrova
