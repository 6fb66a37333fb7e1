// A small extension module used only by the Python tests: it drives the
// library's storages from a native thread that does not hold the Python
// interpreter lock, as the library's own worker threads would, and exposes
// the module's JSON conversion on its own.

#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "hebase/utils/Saveable.h"
#include "hebase/utils/Storage.h"
#include "python/PyJson.h"
#include "python/PythonVersionCheck.h"

namespace py = pybind11;

namespace {

// Function-local static shared by hold_storage and drop_storage_on_native_thread; it holds one
// reference at most and is null before the first hold and after a drop.
std::shared_ptr<kestrova::Storage>& heldStorage()
{
  static std::shared_ptr<kestrova::Storage> storage;
  return storage;
}

} // namespace

PYBIND11_MODULE(_pykestrova_testhooks, m)
{
  m.def(
      "check_interpreter_version",
      [](const std::string& compiledFor, const std::string& runtimeVersion) {
        return kestrova::python::checkInterpreterVersion(compiledFor.c_str(),
                                                         runtimeVersion.c_str());
      },
      "The interpreter test of the module entry: an empty string when "
      "runtimeVersion fits compiledFor, else the ImportError message.");

  m.def(
      "save_on_native_thread",
      [](const std::shared_ptr<kestrova::Storage>& storage,
         const std::shared_ptr<kestrova::Saveable>& obj,
         const std::string& name) {
        // Stays as is when save returns normally, so success differs even from an exception whose
        // message is empty.
        std::string error = "no error";
        {
          // Waiting in join with the interpreter lock held would deadlock if the save needed that
          // lock on the worker.
          py::gil_scoped_release release;
          std::thread worker([&]() {
            // An exception leaving a thread's function ends the process through std::terminate, so
            // its text is carried out in error instead.
            try {
              storage->save(*obj, name);
            } catch (const std::exception& e) {
              error = e.what();
            }
          });
          // The worker captures locals by reference; joining keeps them alive while it runs and
          // orders its write to error before the read below.
          worker.join();
        }
        return error;
      },
      "Saves obj into storage from a new native thread without the "
      "interpreter lock; returns the error message of the attempt.");

  m.def(
      "hold_storage",
      [](const std::shared_ptr<kestrova::Storage>& storage) {
        // A second call replaces the earlier storage and releases that reference here, on the
        // calling thread with the interpreter lock held.
        heldStorage() = storage;
      },
      "Keeps a reference to the storage on the native side.");

  m.def(
      "drop_storage_on_native_thread",
      []() {
        py::gil_scoped_release release;
        // If this is the last reference, the storage is destroyed on the worker; with nothing
        // held, reset does nothing.
        std::thread worker([]() { heldStorage().reset(); });
        worker.join();
      },
      "Drops the native reference from a new native thread without the "
      "interpreter lock.");

  m.def(
      "json_dumps", [](const nlohmann::json& j) { return j.dump(); }, py::arg("obj"),
      "The JSON text of obj as the module's JSON conversion reads it.");

  m.def(
      "json_loads", [](const std::string& text) { return nlohmann::json::parse(text); },
      py::arg("text"), "The Python form of the JSON text, as the module returns JSON results.");
}
