#ifndef KESTROVA_PYTHON_PYTHONBACKEDSTORAGE_H_
#define KESTROVA_PYTHON_PYTHONBACKEDSTORAGE_H_

#include <string>

#include <pybind11/pybind11.h>

#include "hebase/utils/Storage.h"

namespace kestrova {

/// A storage that hands every buffer to a Python handler object, so that a
/// Python program can keep the bytes wherever it likes.
///
/// The handler has three methods, looked up once when the storage is made:
/// get_buffer_for_read(name) returns the whole buffer as bytes;
/// on_buffer_write_open(name) is told that a buffer is being written;
/// on_buffer_write_close(name, data) receives the whole written buffer as
/// bytes when it is closed. Written data collects in memory until the close.
///
/// Threads: the handler is called only on a thread that holds the Python
/// interpreter lock (the thread of the Python call that uses the storage); a
/// call from any other thread fails with std::runtime_error instead of
/// waiting for the lock. An exception raised by the handler propagates to the
/// caller unchanged. Releasing the storage on a thread without the lock, or
/// while the interpreter shuts down, never touches the interpreter directly:
/// the handler references are handed to the interpreter to release later, or
/// left alone once it has gone.
class PythonBackedStorage : public Storage
{
public:
  /// Takes the three methods of handler; a missing attribute raises the
  /// lookup's AttributeError, an attribute that is not callable
  /// std::invalid_argument "Handler object doesn't have method <name>".
  explicit PythonBackedStorage(const pybind11::object& handler);

  ~PythonBackedStorage() override;

  PythonBackedStorage(const PythonBackedStorage&) = delete;
  PythonBackedStorage& operator=(const PythonBackedStorage&) = delete;

  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;
  void onBufferClose(Buffer& buffer) override;

private:
  /// Throws when the calling thread does not hold the interpreter lock.
  static void requireInterpreterLock(const std::string& operation);

  static pybind11::object takeMethod(const pybind11::object& handler,
                                     const char* name);

  pybind11::object getBufferForRead;
  pybind11::object onBufferWriteOpen;
  pybind11::object onBufferWriteClose;
};

} // namespace kestrova

#endif // KESTROVA_PYTHON_PYTHONBACKEDSTORAGE_H_
