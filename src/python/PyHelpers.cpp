// Helpers shared by the registration functions: bytes, devices, and the ties
// that keep a context's Python object alive while objects made from it live.

#include <algorithm>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "ai/HeModel.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/TTEncoder.h"
#include "math/TileTensor.h"
#include "math/aes/AesKey.h"
#include "python/PyBindings.h"
#include "python/PyOpaqueVectors.h"

namespace kestrova {
namespace python {

py::bytes toBytes(const std::string& data)
{
  return py::bytes(data.data(), data.size());
}

std::string fromBytes(const py::bytes& data)
{
  char* ptr = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &ptr, &len) != 0)
    throw py::error_already_set();
  return std::string(ptr, static_cast<size_t>(len));
}

std::vector<std::shared_ptr<std::istream>> bytesToStreams(const std::vector<py::bytes>& buffers)
{
  std::vector<std::shared_ptr<std::istream>> res;
  res.reserve(buffers.size());
  for (const py::bytes& b : buffers)
    res.push_back(std::make_shared<std::istringstream>(fromBytes(b)));
  return res;
}

py::tuple deviceToPython(const Device& device)
{
  return py::make_tuple(device.getType(), device.getId());
}

py::object findContextObject(const HeContext& he)
{
  // A context is wrapped as the Python class registered for its exact type,
  // or as HeContext when that type has none; look under both.
  const void* candidates[] = {dynamic_cast<const void*>(&he),
                              static_cast<const void*>(&he)};
  const std::type_info* types[] = {&typeid(he), &typeid(HeContext)};
  for (const std::type_info* type : types) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(*type);
    if (tinfo == nullptr)
      continue;
    for (const void* ptr : candidates) {
      py::handle found = py::detail::find_registered_python_instance(
          const_cast<void*>(ptr), tinfo);
      if (found)
        return py::reinterpret_steal<py::object>(found);
    }
  }
  return py::object();
}

namespace {

// Whether nurse already keeps patient alive through pybind11's keep-alive records, so that tying the two again
// adds nothing to them.
bool keepsAlive(py::handle nurse, py::handle patient)
{
  const auto& patients = py::detail::get_internals().patients;
  auto found = patients.find(nurse.ptr());
  return found != patients.end() &&
         std::find(found->second.begin(), found->second.end(), patient.ptr()) != found->second.end();
}

// The context that the C++ object of obj refers to without owning it, for the classes whose objects do so;
// null for any other object.
const HeContext* contextOf(py::handle obj)
{
  if (py::isinstance<CTile>(obj))
    return &obj.cast<const CTile&>().getHeContext();
  if (py::isinstance<PTile>(obj))
    return &obj.cast<const PTile&>().getHeContext();
  if (py::isinstance<Encoder>(obj))
    return &obj.cast<const Encoder&>().getHeContext();
  if (py::isinstance<TileTensor>(obj))
    return &obj.cast<const TileTensor&>().getHeContext();
  if (py::isinstance<TTEncoder>(obj))
    return &obj.cast<const TTEncoder&>().getHeContext();
  if (py::isinstance<AesKey>(obj))
    return &obj.cast<const AesKey&>().getHeContext();
  if (py::isinstance<ProtocolMessage>(obj))
    return elementContext(obj.cast<const ProtocolMessage&>());
  if (py::isinstance<Field>(obj))
    return elementContext(obj.cast<const Field&>());
  return nullptr;
}

} // namespace

void tieToContext(py::handle nurse, const HeContext& he)
{
  // A list keeps alive the contexts of the elements it holds, and those alone.
  if (isListObject(nurse.ptr())) {
    tieListToItsElements(nurse.ptr());
    return;
  }
  py::object context = findContextObject(he);
  if (context && !context.is(nurse) && !keepsAlive(nurse, context))
    py::detail::keep_alive_impl(nurse, context);
}

void tieObjectToItsContext(py::handle obj)
{
  if (isListObject(obj.ptr()))
    tieListToItsElements(obj.ptr());
  else if (const HeContext* he = contextOf(obj))
    tieToContext(obj, *he);
}

void tieToModelContext(py::handle nurse, py::handle model)
{
  const HeModel& m = model.cast<const HeModel&>();
  if (m.hasHeContext())
    tieToContext(nurse, m.getHeContext());
  // A created context lives as long as the model that owns it.
  if (m.getCreatedHeContext() != nullptr && !model.is(nurse))
    py::detail::keep_alive_impl(nurse, model);
}

} // namespace python
} // namespace kestrova
