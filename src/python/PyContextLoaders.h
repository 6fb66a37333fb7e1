#ifndef KESTROVA_PYTHON_PYCONTEXTLOADERS_H_
#define KESTROVA_PYTHON_PYCONTEXTLOADERS_H_

// The module functions that load a saved object onto a given context, from a
// byte string and from a file.

#include <istream>
#include <sstream>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

/// Binds load_<suffix> (from bytes) and load_<suffix>_from_file: the library's
/// loaders of objects of the named type, made with the given context, which
/// the result keeps alive. A result held by a shared pointer comes back as the
/// most-derived class of the loaded object that Python knows.
template <class ResultT>
void defContextLoaders(py::module_& m, const std::string& suffix, const std::string& type,
                       ResultT (*load)(const HeContext&, std::istream&),
                       ResultT (*loadFromFile)(const HeContext&, const std::string&))
{
  // The docstring of a loader: its summary, the lines of its data argument
  // and the name of its source ("buffer" or "file").
  auto doc = [&type](const std::string& summary, const std::string& dataParam, const std::string& source) {
    return summary + "\n\n:param context: The HeContext to initialise the " + type +
           " with.\n:type context: HeContext\n" + dataParam + ":rtype: " + type +
           "\n:raises RuntimeError: If the " + source + " does not hold a " + type +
           " object or the object\n    was saved with a mismatching library version.\n";
  };
  m.def(
      ("load_" + suffix).c_str(),
      [load, type](const HeContext& context, const py::bytes& buf) {
        std::istringstream in(fromBytes(buf));
        ResultT res;
        // Named as the file loaders name it: the type asked for while the
        // bytes have not said their class.
        Saveable::traceLoad("", "a buffer", [&] { res = load(context, in); }, type);
        return res;
      },
      py::arg("context"), py::arg("buf"), keep_alive_after_call<0, 1>(),
      doc("Loads a " + type + " object from the given buffer.",
          ":param buf: The saved " + type + ".\n:type buf: bytes\n", "buffer")
          .c_str());
  m.def(
      ("load_" + suffix + "_from_file").c_str(),
      [loadFromFile](const HeContext& context, const std::string& fileName) {
        return loadFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), keep_alive_after_call<0, 1>(),
      doc("Loads a " + type + " object from the named file.",
          ":param file_name: The file to read.\n:type file_name: str\n", "file")
          .c_str());
}

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYCONTEXTLOADERS_H_
