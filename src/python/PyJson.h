#ifndef KESTROVA_PYTHON_PYJSON_H_
#define KESTROVA_PYTHON_PYJSON_H_

// Conversion between Python objects and nlohmann::json values, for the
// members that take a JSON configuration (the statistics calculator) or
// return a JSON result (decrypted statistic outputs).
//
// Python to JSON: None is null; a bool a boolean (tested before int); an int
// a signed 64-bit integer when it fits, else an unsigned 64-bit integer (an
// int that fits neither does not convert); a float, or an object of a float
// subclass, a floating-point number; bytes the standard base64 text of the
// bytes, with padding; a str a string; a list or tuple an array of its items;
// a dict an object whose keys are str() of the dict's keys. Any other object,
// or one nested deeper than MAX_DEPTH (a list that holds itself), does not
// convert, so the call fails as an argument mismatch before the library runs.
//
// JSON to Python: null None, boolean bool, integer int, floating-point float,
// string str, array a new list, object a new dict in the object's (sorted) key
// order, binary bytes.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

namespace kestrova {
namespace python {
namespace json_detail {

/// The deepest nesting of lists, tuples and dicts that converts to JSON.
constexpr int MAX_DEPTH = 512;

/// Standard base64 (RFC 4648 alphabet) with '=' padding.
inline std::string base64Encode(const char* data, size_t size)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < size) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < size)
      v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

/// Converts obj into out; false when obj, or anything inside it, does not convert. Leaves no Python error set.
inline bool toJson(pybind11::handle obj, nlohmann::json& out, int depth = 0)
{
  namespace py = pybind11;
  PyObject* p = obj.ptr();
  if (p == nullptr)
    return false;
  if (p == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(p)) {
    out = p == Py_True;
    return true;
  }
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = static_cast<int64_t>(s);
      return true;
    }
    if (overflow < 0)
      return false;
    unsigned long long u = PyLong_AsUnsignedLongLong(p);
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<uint64_t>(u);
    return true;
  }
  if (PyFloat_Check(p)) {
    out = PyFloat_AsDouble(p);
    return true;
  }
  if (PyBytes_Check(p)) {
    out = base64Encode(PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p)));
    return true;
  }
  if (PyUnicode_Check(p)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(p, &size);
    if (text == nullptr) { // lone surrogates have no UTF-8 form
      PyErr_Clear();
      return false;
    }
    out = std::string(text, static_cast<size_t>(size));
    return true;
  }
  bool isList = PyList_Check(p), isTuple = PyTuple_Check(p), isDict = PyDict_Check(p);
  if (!isList && !isTuple && !isDict)
    return false;
  if (depth >= MAX_DEPTH)
    return false;
  if (isDict) {
    nlohmann::json result = nlohmann::json::object();
    for (auto item : py::reinterpret_borrow<py::dict>(obj)) {
      PyObject* keyText = PyObject_Str(item.first.ptr());
      if (keyText == nullptr) {
        PyErr_Clear();
        return false;
      }
      py::str key = py::reinterpret_steal<py::str>(keyText);
      nlohmann::json keyJson;
      if (!toJson(key, keyJson, depth + 1))
        return false;
      nlohmann::json value;
      if (!toJson(item.second, value, depth + 1))
        return false;
      result[keyJson.get_ref<const std::string&>()] = std::move(value);
    }
    out = std::move(result);
    return true;
  }
  nlohmann::json result = nlohmann::json::array();
  for (auto item : py::reinterpret_borrow<py::sequence>(obj)) {
    nlohmann::json value;
    if (!toJson(item, value, depth + 1))
      return false;
    result.push_back(std::move(value));
  }
  out = std::move(result);
  return true;
}

/// A new Python object holding the value of j.
inline pybind11::object fromJson(const nlohmann::json& j)
{
  namespace py = pybind11;
  switch (j.type()) {
  case nlohmann::json::value_t::null:
    return py::none();
  case nlohmann::json::value_t::boolean:
    return py::bool_(j.get<bool>());
  case nlohmann::json::value_t::number_integer:
    return py::int_(j.get<int64_t>());
  case nlohmann::json::value_t::number_unsigned:
    return py::int_(j.get<uint64_t>());
  case nlohmann::json::value_t::number_float:
    return py::float_(j.get<double>());
  case nlohmann::json::value_t::string:
    return py::str(j.get_ref<const std::string&>());
  case nlohmann::json::value_t::binary: {
    const auto& b = j.get_binary();
    return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
  }
  case nlohmann::json::value_t::array: {
    py::list result;
    for (const auto& item : j)
      result.append(fromJson(item));
    return std::move(result);
  }
  case nlohmann::json::value_t::object: {
    py::dict result;
    for (auto it = j.begin(); it != j.end(); ++it)
      result[py::str(it.key())] = fromJson(it.value());
    return std::move(result);
  }
  case nlohmann::json::value_t::discarded:
    break;
  }
  throw std::runtime_error("A discarded JSON value has no Python form");
}

} // namespace json_detail
} // namespace python
} // namespace kestrova

namespace pybind11 {
namespace detail {

template <>
struct type_caster<nlohmann::json>
{
  PYBIND11_TYPE_CASTER(nlohmann::json, const_name("object"));

  bool load(handle src, bool /*convert*/)
  {
    nlohmann::json result;
    if (!kestrova::python::json_detail::toJson(src, result))
      return false;
    value = std::move(result);
    return true;
  }

  static handle cast(const nlohmann::json& src, return_value_policy /*policy*/, handle /*parent*/)
  {
    return kestrova::python::json_detail::fromJson(src).release();
  }
};

} // namespace detail
} // namespace pybind11

#endif // KESTROVA_PYTHON_PYJSON_H_
