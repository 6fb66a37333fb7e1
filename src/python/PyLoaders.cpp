// Module-level loaders of contexts and tiles, and the backend-name constants.

#include <memory>
#include <sstream>
#include <string>

#include <pybind11/pybind11.h>

#include "hebase/CTile.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Saveable.h"
#include "python/PyBindings.h"
#include "python/PyContextLoaders.h"

namespace kestrova {
namespace python {

// Contexts load through plain functions of a buffer or a file name, while tiles, which refer to a
// context without owning it, go through defContextLoaders.
void bindLoadFunctions(py::module_& m)
{
  m.def(
      "load_he_context",
      [](const py::bytes& buf) {
        std::istringstream in(fromBytes(buf));
        std::shared_ptr<HeContext> he;
        // The load is passed as a callable, so its result leaves through he, captured by
        // reference. An exception from loadHeContext that reaches this lambda becomes a Python
        // exception.
        Saveable::traceLoad("", "a buffer", [&] { he = loadHeContext(in); });
        // HeContext is polymorphic, so pybind11 looks up the object's dynamic type and wraps it as
        // that class when it is registered, else as HeContext.
        return he;
      },
      py::arg("buf"),
      R"doc(Loads a context object from the given buffer.

The context type is determined dynamically by the buffer's content.

:param buf: The saved context.
:type buf: bytes
:return: The context, of its backend's class.
:rtype: HeContext
:raises RuntimeError: If the buffer does not hold an HeContext object or the
    object was saved with a mismatching library version.
)doc");
  m.def(
      "load_he_context_from_file",
      [](const std::string& fileName) { return loadHeContextFromFile(fileName); },
      py::arg("file_name"),
      R"doc(Loads a context object from the named file.

The context type is determined dynamically by the file's content.

:param file_name: The file to read.
:type file_name: str
:return: The context, of its backend's class.
:rtype: HeContext
:raises RuntimeError: If the file does not hold an HeContext object or the
    object was saved with a mismatching library version.
)doc");
  // Each call takes the stream loader and the file loader of one tile class; the two have to
  // belong to the same class.
  defContextLoaders(m, "ctile", "CTile", &loadCTile, &loadCTileFromFile);
  defContextLoaders(m, "ptile", "PTile", &loadPTile, &loadPTileFromFile);

  // Each constant is converted to a Python object once, when the module is set up; rebinding the
  // attribute in Python leaves the C++ constant as it is.
  m.attr("SEAL_LIBRARY_NAME") = HE_LIBRARY_SEAL;
  m.attr("HEAAN_LIBRARY_NAME") = HE_LIBRARY_HEAAN;
  m.attr("OPENFHE_LIBRARY_NAME") = HE_LIBRARY_OPENFHE;
  m.attr("LATTIGO_LIBRARY_NAME") = HE_LIBRARY_LATTIGO;
  m.attr("MOCKUP_LIBRARY_NAME") = HE_LIBRARY_MOCKUP;
  m.attr("EMPTY_LIBRARY_NAME") = HE_LIBRARY_EMPTY;
  m.attr("CKKS_SCHEME_NAME") = HE_SCHEME_CKKS;
  m.attr("TFHE_SCHEME_NAME") = HE_SCHEME_TFHE;
  m.attr("BGV_SCHEME_NAME") = HE_SCHEME_BGV;
  m.attr("MOCKUP_SCHEME_NAME") = HE_SCHEME_MOCKUP;
  m.attr("EMPTY_SCHEME_NAME") = HE_SCHEME_EMPTY;
}

} // namespace python
} // namespace kestrova
