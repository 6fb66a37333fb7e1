#include "python/PythonBackedStorage.h"

#include <memory>
#include <sstream>
#include <stdexcept>

#include "hebase/Buffer.h"

namespace py = pybind11;

namespace kestrova {

namespace {

// Handler references whose storage was released on a thread without the
// interpreter lock; the interpreter releases them later on its own thread.
struct PendingRelease
{
  PyObject* refs[3];
};

int releasePending(void* arg)
{
  PendingRelease* pending = static_cast<PendingRelease*>(arg);
  for (PyObject* ref : pending->refs)
    Py_XDECREF(ref);
  delete pending;
  return 0;
}

bool interpreterIsFinalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

} // namespace

PythonBackedStorage::PythonBackedStorage(const py::object& handler)
{
  // Look the three methods up in this order; keep them only when all three
  // are there.
  py::object read = takeMethod(handler, "get_buffer_for_read");
  py::object open = takeMethod(handler, "on_buffer_write_open");
  py::object close = takeMethod(handler, "on_buffer_write_close");
  getBufferForRead = std::move(read);
  onBufferWriteOpen = std::move(open);
  onBufferWriteClose = std::move(close);
}

PythonBackedStorage::~PythonBackedStorage()
{
  PendingRelease refs{{getBufferForRead.release().ptr(),
                       onBufferWriteOpen.release().ptr(),
                       onBufferWriteClose.release().ptr()}};
  // Once the interpreter is gone or going, its objects are not touched any
  // more: the three references are left to the interpreter's own teardown.
  if (!Py_IsInitialized() || interpreterIsFinalizing())
    return;
  if (PyGILState_Check()) {
    for (PyObject* ref : refs.refs)
      Py_XDECREF(ref);
    return;
  }
  // Another thread: taking the lock here could wait forever for a Python
  // thread that waits for this one. Ask the interpreter to release the
  // references on its own thread instead (this call needs no lock).
  PendingRelease* pending = new PendingRelease(refs);
  if (Py_AddPendingCall(&releasePending, pending) != 0)
    delete pending; // queue full: the references stay (a small leak, no crash)
}

void PythonBackedStorage::requireInterpreterLock(const std::string& operation)
{
  if (!Py_IsInitialized() || interpreterIsFinalizing() || !PyGILState_Check())
    throw std::runtime_error(
        "PythonBackedStorage::" + operation +
        " - called on a thread that does not hold the Python interpreter lock."
        " A PythonBackedStorage can be used only from the Python thread that "
        "calls the library.");
}

py::object PythonBackedStorage::takeMethod(const py::object& handler,
                                           const char* name)
{
  py::object method = handler.attr(name); // AttributeError when missing
  if (!PyCallable_Check(method.ptr()))
    throw std::invalid_argument(
        std::string("Handler object doesn't have method ") + name);
  return method;
}

Buffer PythonBackedStorage::openForRead(const std::string& name)
{
  requireInterpreterLock("openForRead");
  std::string data;
  {
    py::object res = getBufferForRead(py::str(name));
    if (!py::isinstance<py::bytes>(res))
      throw py::type_error(std::string("Object of type '") +
                           Py_TYPE(res.ptr())->tp_name +
                           "' is not an instance of 'bytes'");
    char* ptr = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(res.ptr(), &ptr, &len) != 0)
      throw py::error_already_set();
    data.assign(ptr, static_cast<size_t>(len));
  }
  std::shared_ptr<std::istream> in =
      std::make_shared<std::istringstream>(std::move(data));
  return Buffer(*this, name, in);
}

Buffer PythonBackedStorage::openForWrite(const std::string& name)
{
  requireInterpreterLock("openForWrite");
  onBufferWriteOpen(py::str(name));
  std::shared_ptr<std::ostream> out = std::make_shared<std::ostringstream>();
  return Buffer(*this, name, out);
}

void PythonBackedStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() != Buffer::OPEN_OUT)
    return;
  requireInterpreterLock("onBufferClose");
  const auto* out =
      dynamic_cast<const std::ostringstream*>(buffer.getOutputStream().get());
  if (out == nullptr)
    throw std::logic_error("PythonBackedStorage::onBufferClose - the buffer " +
                           buffer.getName() +
                           " was not opened by this storage");
  const std::string data = out->str();
  onBufferWriteClose(py::str(buffer.getName()), py::bytes(data));
}

} // namespace kestrova
