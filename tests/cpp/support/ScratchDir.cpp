/*
 * Gives each caller its own directory to write in.
 */
#include "support/ScratchDir.h"

#include <stdlib.h>

#include <stdexcept>

#include "environment/TestEnvironment.h"

namespace kestrova {

std::filesystem::path uniqueScratch(const std::string& prefix)
{
  const std::filesystem::path root = testenv::tempDir();
  // The root must exist first, because mkdtemp creates only the last path component.
  std::filesystem::create_directories(root);
  std::string templ = (root / (prefix + "XXXXXX")).string();
  // The six X are replaced in place, so templ holds the final name afterwards.
  if (mkdtemp(templ.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed below " + root.string());
  return std::filesystem::path(templ);
}

} // namespace kestrova
