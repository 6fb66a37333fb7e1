/*
 * Tests suffixes; the length check comes first because the unsigned subtraction would otherwise
 * wrap.
 */
#include "hebase/utils/StringUtils.h"

namespace kestrova {

bool StringUtils::endsWith(const std::string& s, const std::string& suffix)
{
  if (suffix.size() > s.size())
    return false;
  return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace kestrova
