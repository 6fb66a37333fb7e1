/*
 * Builds element positions and turns a reader's optional conversion results into plain numbers, or
 * into errors that name the position.
 */
#include "hebase/utils/JsonNumbers.h"

#include <limits>
#include <stdexcept>

namespace kestrova {

std::string JsonNumbers::elementPath(const std::string& arrayPath,
                                     size_t index)
{
  return arrayPath + "[" + std::to_string(index) + "]";
}

double JsonNumbers::number(const std::optional<double>& value,
                           const std::string& path)
{
  if (!value)
    throw std::runtime_error(path + " is not a finite number");
  return *value;
}

int JsonNumbers::int32(const std::optional<int64_t>& value,
                       const std::string& path)
{
  // The range is checked at 64 bits, before the cast narrows: 2147483648 throws here, while
  // 2147483647 passes unchanged.
  if (!value || *value < std::numeric_limits<int>::min() ||
      *value > std::numeric_limits<int>::max())
    throw std::runtime_error(path + " is not a 32-bit integer");
  return static_cast<int>(*value);
}

} // namespace kestrova
