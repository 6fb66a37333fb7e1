// Printing (Verbosity, Printable, PrintOptions) and persistence (Saveable and
// the storages) of the Python module.

#include <memory>
#include <sstream>
#include <string>

#include <pybind11/pybind11.h>
#include "python/PyStl.h"

#include "hebase/HeContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/Printable.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/Storage.h"
#include "python/PyBindings.h"
#include "python/PythonBackedStorage.h"

namespace kestrova {
namespace python {

// Gives Python the library's debug printing and its two ways of persisting objects. A Saveable can
// write itself to a file or be bound to a Storage and filled or flushed piece by piece, while a
// Storage can save and load whole objects by buffer name. Printing is steered by a verbosity
// argument and by one shared PrintOptions object. This function has to run before the binding of
// any class that names Printable as its base, and SaveableBasic must be registered before
// bindSaveable runs.
void bindVerbosity(py::module_& m)
{
  // Must precede Printable below: the default argument VERBOSITY_REGULAR is converted to a Python
  // object while to_string is being defined, and that conversion fails if the enum is not yet
  // known.
  py::enum_<Verbosity>(m, "Verbosity", "Verbosity levels.")
      .value("VERBOSITY_NONE", VERBOSITY_NONE)
      .value("VERBOSITY_LOW", VERBOSITY_LOW)
      .value("VERBOSITY_REGULAR", VERBOSITY_REGULAR)
      .value("VERBOSITY_DETAILED", VERBOSITY_DETAILED)
      .value("VERBOSITY_EXTRA_DETAILED", VERBOSITY_EXTRA_DETAILED)
      .export_values();

  // Subclasses such as JsonBasedParameters and HeConfigRequirement inherit both methods, so they
  // need no printing code of their own. They must also use a shared_ptr holder, to match this one.
  py::class_<Printable, std::shared_ptr<Printable>>(m, "Printable")
      .def(
          "to_string",
          [](const Printable& self, Verbosity verbosity) {
            return self.toString(verbosity);
          },
          py::arg("verbosity") = VERBOSITY_REGULAR,
          R"doc(Returns a text describing the object.

:param verbosity: How much to show.
:type verbosity: Verbosity
:return: The object's debug print at the given verbosity.
:rtype: str
)doc")
      .def("__repr__", [](const Printable& self) {
        // Uses the same level as the default of to_string, so repr(x) and x.to_string() give the
        // same text. Python's str() and print() fall back to __repr__ when a class defines no
        // __str__, so they show it too.
        return self.toString(VERBOSITY_REGULAR);
      });
}

void bindPrintOptions(py::module_& m)
{
  // No constructor is bound, so Python cannot make a second set of options. The fields are bound
  // directly, which means an assignment is written to the C++ member without any range check in
  // this layer.
  py::class_<PrintOptions>(m, "PrintOptions", R"doc(
Options affecting the printing of library objects for debugging.

The object is a singleton obtained by get_print_options(); changing its members
affects all later debug prints. For example, a printed CTile whose secret key is
available shows part of the vector it encrypts: num_printed_elements elements
from its start (default 4) and num_printed_last_elements from its end
(default 1).
)doc")
      .def_readwrite("num_printed_elements", &PrintOptions::numPrintedElements,
                     "When printing an array, how many elements are printed.")
      .def_readwrite("num_printed_last_elements",
                     &PrintOptions::numPrintedLastElements,
                     "When printing an array, the additional elements printed "
                     "at its end.")
      .def_readwrite("print_complex_numbers",
                     &PrintOptions::printComplexNumbers,
                     "When false, the imaginary part of complex numbers is "
                     "discarded in prints. This suits schemes such as CKKS "
                     "used without the imaginary part.")
      .def_readwrite("use_scientific_notation",
                     &PrintOptions::useScientificNotation,
                     "When false, numbers are printed in conventional decimal "
                     "form (as in 1.234).")
      .def_readwrite("precision", &PrintOptions::precision,
                     "The precision of printed floating-point numbers.")
      .def_readwrite("table_cell_width", &PrintOptions::tableCellWidth,
                     "The width of an element when printing tables of "
                     "numbers.")
      .def_readwrite("factor", &PrintOptions::factor,
                     "When not one, some ciphertext prints also show the "
                     "values multiplied by this factor, besides the "
                     "unmultiplied ones.")
      .def_readwrite("print_encrypted_content",
                     &PrintOptions::printEncryptedContent,
                     "When true, some ciphertext prints show the ciphertext "
                     "itself, such as the CRT residues of its polynomials.")
      .def_readwrite("tt_demo_tiles", &PrintOptions::ttDemoTiles,
                     "When true, tile-tensor prints add a demonstration of the "
                     "tiles. Works only for 2 non-trivial tile dimensions.");

  // The lambda returns a pointer with the reference policy so that Python works on the shared
  // object without owning it. Under the default policy pybind11 would take ownership of a returned
  // pointer and delete the object when the Python wrapper dies. Returning the object by value
  // would hand out a copy, and edits would no longer affect printing.
  m.def(
      "get_print_options", []() { return &getPrintOptions(); },
      py::return_value_policy::reference,
      R"doc(Returns the process-wide print options.

Changing a property of the returned object changes every later debug print.

:rtype: PrintOptions
)doc");
}

// SaveableBasic must be registered first, as it is the base. Storage and Saveable refer to each
// other in their method signatures; those arguments are resolved at call time, so either of the
// two may be registered first.
void bindSaveable(py::module_& m)
{
  py::class_<Saveable, SaveableBasic, std::shared_ptr<Saveable>>(m, "Saveable")
      .def(
          "get_class_name",
          [](const Saveable& self) { return self.getClassNameImpl(); },
          R"doc(Returns the name under which the object's class is saved.

:rtype: str
)doc")
      .def(
          "save_to_file",
          [](const Saveable& self, const std::string& fileName) {
            // The cast gives pybind11 a plain integer to convert, so Python receives an ordinary
            // int whatever type the C++ side uses for sizes.
            return static_cast<long long>(self.saveToFile(fileName));
          },
          py::arg("file_name"),
          R"doc(Saves the object to a file in binary form.

:param file_name: The file to write.
:type file_name: str
:return: The number of bytes written.
:rtype: int
)doc")
      .def(
          "load_from_file",
          [](Saveable& self, const std::string& fileName) {
            // Fills the object it is called on, so the caller must already hold one. Storage.load
            // works the other way round and returns the loaded object.
            return static_cast<long long>(self.loadFromFile(fileName));
          },
          py::arg("file_name"),
          R"doc(Loads this object from a file written by save_to_file.

:param file_name: The file to read.
:type file_name: str
:return: The number of bytes read.
:rtype: int
)doc")
      .def(
          "attach_input_storage",
          [](Saveable& self, const std::shared_ptr<Storage>& storage) {
            // The shared_ptr argument lets the C++ side share ownership of the storage with
            // Python. Without none(false), pybind11 would pass None on as an empty pointer; with
            // it, the call ends in a TypeError before this line is reached.
            self.attachInputStorage(storage);
          },
          py::arg("storage").none(false),
          R"doc(Binds the object to a storage for input.

The header is read and verified from the storage at once; the rest is read from
it as needed.

:param storage: The storage to read from.
:type storage: Storage
:raises RuntimeError: If the class does not allow storage, the object is bound
    already, or it is not completely empty.
)doc")
      .def(
          "attach_output_storage",
          [](Saveable& self, const std::shared_ptr<Storage>& storage) {
            // First step of the output sequence: attach, work with the object, then call
            // flush_to_storage. None is refused in the same way as for input.
            self.attachOutputStorage(storage);
          },
          py::arg("storage").none(false),
          R"doc(Binds the object to a storage for output.

The header is written into the storage at once.

:param storage: The storage to write to.
:type storage: Storage
:raises RuntimeError: If the class does not allow storage, the object is bound
    already, or it is not completely empty.
)doc")
      .def(
          "flush_to_storage", [](Saveable& self) { self.flushToStorage(); },
          R"doc(Writes the remaining data of an object bound to an output storage.

Call it once, when the work with the object is finished, to complete its
storing.

:raises RuntimeError: If the object is not bound to an output storage.
)doc");
}

// Storage has to be registered before FileStorage and PythonBackedStorage, which name it as their
// base, so the order of the three blocks matters.
void bindStorage(py::module_& m)
{
  // The shared_ptr holder is required by the attach methods of Saveable, which take a shared_ptr
  // to Storage. No constructor is bound here; Python creates one of the subclasses below.
  py::class_<Storage, std::shared_ptr<Storage>>(
      m, "Storage",
      "An abstract class that allows saving saveable objects to a storage and "
      "loading them from it.")
      .def(
          "save",
          [](Storage& self, const Saveable& sav, const std::string& name) {
            self.save(sav, name);
          },
          R"doc(Saves an object, header included, into a named buffer.

:param sav: The object to save.
:type sav: Saveable
:param name: The buffer name.
:type name: str
)doc")
      .def(
          "load",
          [](Storage& self, const HeContext& context, const std::string& name) {
            // In pybind11's numbering for call policies, 0 is the returned object, 1 is self and 2
            // is the context. The pair 0, 2 therefore ties the context to the loaded object, so a
            // script may drop its own reference to the context while still using the result.
            return self.load(context, name);
          },
          keep_alive_after_call<0, 2>(),
          R"doc(Loads an object saved in a named buffer.

:param context: The HE context of the loaded object.
:type context: HeContext
:param name: The buffer name.
:type name: str
:return: The loaded object, of its own class.
:rtype: Saveable
)doc");

  py::class_<FileStorage, Storage, std::shared_ptr<FileStorage>>(
      m, "FileStorage", "A file-system implementation of Storage.")
      .def(py::init([](const std::string& rootPath, long long create) {
             // The flag is taken as an integer so that both bools and ints are accepted: False and
             // 0 become false, while True, 1 and 2 become true. Any nonzero value therefore
             // selects the mode that empties an existing directory.
             return std::make_shared<FileStorage>(rootPath, create != 0);
           }),
           py::arg("root_path"), py::arg("create") = false,
           R"doc(Opens a directory as a storage; each buffer is one file in it.

:param root_path: The directory holding the buffers.
:type root_path: str
:param create: When true, the directory is created when missing and emptied
    when it exists (directories that must never be emptied, such as the home
    or working directory and their ancestors, are refused).
:type create: int
:raises ValueError: If the directory does not exist and create is false.
)doc");

  py::class_<PythonBackedStorage, Storage,
             std::shared_ptr<PythonBackedStorage>>(
      m, "PythonBackedStorage",
      R"doc(A class that hooks Python code into load and save operations to
implement a custom storage engine.

The handler is an object with three methods: get_buffer_for_read(name), which
returns the whole content of the named buffer as bytes;
on_buffer_write_open(name), called when a buffer is opened for writing; and
on_buffer_write_close(name, data), called with the whole written content as
bytes when that buffer is closed. The storage can be used only from the thread
of the Python call that uses it.
)doc")
      .def(py::init([](const py::object& handler) {
             // A py::object parameter accepts any Python value, None included, so pybind11 does no
             // type check here and validating the handler is left to the C++ constructor. The
             // returned shared_ptr becomes the holder of the new Python object.
             return std::make_shared<PythonBackedStorage>(handler);
           }),
           R"doc(Constructs a storage over a handler object.

:param handler: An object with the methods get_buffer_for_read,
    on_buffer_write_open and on_buffer_write_close.
:raises AttributeError: If a method is missing.
:raises ValueError: If a method is not callable.
)doc");
}

} // namespace python
} // namespace kestrova
