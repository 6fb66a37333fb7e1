#include "support/ScratchDir.h"

#include <stdlib.h>

#include <stdexcept>

namespace kestrova {

std::filesystem::path uniqueScratch(const std::string& prefix)
{
  std::string templ =
      (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  return std::filesystem::path(templ);
}

} // namespace kestrova
