/*
 * Captures what saving writes as strings, so that tests can compare serialised data byte by byte.
 */
#include "support/SavedBytes.h"

#include <sstream>

#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"

namespace kestrova {

std::string bytesOf(const std::vector<int>& v)
{
  std::string s;
  // The cast keeps the low eight bits: 300 becomes the byte 44.
  for (int b : v)
    s.push_back(static_cast<char>(b));
  return s;
}

std::string saved(const Saveable& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

std::string savedHeader(const std::string& className, int contextId)
{
  std::ostringstream out;
  SaveableHeader(className, contextId).save(out);
  return out.str();
}

} // namespace kestrova
