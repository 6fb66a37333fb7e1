#include "support/SavedBytes.h"

#include <sstream>

#include "hebase/utils/Saveable.h"

namespace kestrova {

std::string bytesOf(const std::vector<int>& v)
{
  std::string s;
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

} // namespace kestrova
