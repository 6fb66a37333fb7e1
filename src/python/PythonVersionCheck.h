#ifndef KESTROVA_PYTHON_PYTHONVERSIONCHECK_H_
#define KESTROVA_PYTHON_PYTHONVERSIONCHECK_H_

#include <cstring>
#include <string>

namespace kestrova {
namespace python {

/// The interpreter test of the module entry, kept free of the Python headers
/// so that it can be tested on its own.
///
/// compiledFor is the "major.minor" version the module was built for (for
/// example "3.13"); runtimeVersion is the interpreter's version string (the
/// text of Py_GetVersion, a version number followed by build details). The
/// interpreter fits when runtimeVersion starts with compiledFor and the next
/// character is not a decimal digit (so "3.13.0" fits "3.13" and "3.130"
/// does not). Returns an empty string when it fits, else the message of the
/// ImportError that refuses it.
inline std::string checkInterpreterVersion(const char* compiledFor,
                                           const char* runtimeVersion)
{
  const std::size_t len = std::strlen(compiledFor);
  const bool fits = runtimeVersion != nullptr &&
                    std::strncmp(runtimeVersion, compiledFor, len) == 0 &&
                    !(runtimeVersion[len] >= '0' && runtimeVersion[len] <= '9');
  if (fits)
    return std::string();
  return std::string("Python version mismatch: module was compiled for Python ") +
         compiledFor +
         ", but the interpreter version is incompatible: " +
         (runtimeVersion != nullptr ? runtimeVersion : "") + ".";
}

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYTHONVERSIONCHECK_H_
