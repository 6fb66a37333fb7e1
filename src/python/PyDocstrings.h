#ifndef KESTROVA_PYTHON_PYDOCSTRINGS_H_
#define KESTROVA_PYTHON_PYDOCSTRINGS_H_

// The layout of method docstrings in the module. Included only by the
// sources of src/python.

#include <string>

namespace kestrova {
namespace python {

/// text laid out as a method docstring: a leading newline, every non-empty
/// line indented by thirteen blanks (empty lines stay empty), and a closing
/// line of eleven blanks. One trailing newline of text is ignored.
inline std::string methodDocstring(const std::string& text)
{
  std::string body = text;
  if (!body.empty() && body.back() == '\n')
    body.pop_back();
  std::string res = "\n";
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type end = body.find('\n', start);
    const std::string line = body.substr(start, end - start);
    if (!line.empty())
      res += std::string(13, ' ') + line;
    res += "\n";
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return res + std::string(11, ' ');
}

} // namespace python
} // namespace kestrova

#endif // KESTROVA_PYTHON_PYDOCSTRINGS_H_
