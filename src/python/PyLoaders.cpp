// Module-level loaders of contexts and tiles, and the backend-name constants.

#include <memory>
#include <sstream>
#include <string>

#include <pybind11/pybind11.h>

#include "hebase/CTile.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "python/PyBindings.h"

namespace kestrova {
namespace python {

void bindLoadFunctions(py::module_& m)
{
  m.def(
      "load_he_context",
      [](const py::bytes& buf) {
        std::istringstream in(fromBytes(buf));
        return loadHeContext(in);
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
  m.def(
      "load_ctile",
      [](const HeContext& context, const py::bytes& buf) {
        std::istringstream in(fromBytes(buf));
        return loadCTile(context, in);
      },
      py::arg("context"), py::arg("buf"), py::keep_alive<0, 1>(),
      R"doc(Loads a CTile object from the given buffer.

:param context: The HeContext to initialise the CTile with.
:type context: HeContext
:param buf: The saved tile.
:type buf: bytes
:rtype: CTile
:raises RuntimeError: If the buffer does not hold a CTile object or the object
    was saved with a mismatching library version.
)doc");
  m.def(
      "load_ctile_from_file",
      [](const HeContext& context, const std::string& fileName) {
        return loadCTileFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), py::keep_alive<0, 1>(),
      R"doc(Loads a CTile object from the named file.

:param context: The HeContext to initialise the CTile with.
:type context: HeContext
:param file_name: The file to read.
:type file_name: str
:rtype: CTile
:raises RuntimeError: If the file does not hold a CTile object or the object
    was saved with a mismatching library version.
)doc");
  m.def(
      "load_ptile",
      [](const HeContext& context, const py::bytes& buf) {
        std::istringstream in(fromBytes(buf));
        return loadPTile(context, in);
      },
      py::arg("context"), py::arg("buf"), py::keep_alive<0, 1>(),
      R"doc(Loads a PTile object from the given buffer.

:param context: The HeContext to initialise the PTile with.
:type context: HeContext
:param buf: The saved tile.
:type buf: bytes
:rtype: PTile
:raises RuntimeError: If the buffer does not hold a PTile object or the object
    was saved with a mismatching library version.
)doc");
  m.def(
      "load_ptile_from_file",
      [](const HeContext& context, const std::string& fileName) {
        return loadPTileFromFile(context, fileName);
      },
      py::arg("context"), py::arg("file_name"), py::keep_alive<0, 1>(),
      R"doc(Loads a PTile object from the named file.

:param context: The HeContext to initialise the PTile with.
:type context: HeContext
:param file_name: The file to read.
:type file_name: str
:rtype: PTile
:raises RuntimeError: If the file does not hold a PTile object or the object
    was saved with a mismatching library version.
)doc");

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
