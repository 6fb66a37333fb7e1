#include "circuit/EraInfo.h"

#include <iostream>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

EraInfo::~EraInfo() = default;

std::streamoff EraInfo::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, type);
  return out.tellp() - start;
}

std::streamoff EraInfo::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  std::string n = BinIoUtils::readString(in, BinIoUtils::DEFAULT_MAX_STRING_LENGTH);
  std::string t = BinIoUtils::readString(in, BinIoUtils::DEFAULT_MAX_STRING_LENGTH);
  name.swap(n);
  type.swap(t);
  return in.tellg() - start;
}

} // namespace circuit
} // namespace kestrova
