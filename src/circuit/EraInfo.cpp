#include "circuit/EraInfo.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace circuit {

namespace {

// The stored length of a name or type, its NUL included, that load accepts.
constexpr long MAX_STORED_LENGTH = BinIoUtils::DEFAULT_MAX_STRING_LENGTH;

} // namespace

EraInfo::~EraInfo() = default;

void EraInfo::validate() const
{
  for (const std::string* s : {&name, &type})
    if (static_cast<long>(s->size()) + 1 > MAX_STORED_LENGTH)
      throw std::runtime_error("EraInfo::save - the era's " + std::string(s == &name ? "name" : "type") +
                               " of " + std::to_string(s->size()) + " characters is longer than the " +
                               std::to_string(MAX_STORED_LENGTH - 1) + " that load accepts");
}

std::streamoff EraInfo::save(std::ostream& out) const
{
  validate();
  std::streamoff start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, type);
  return out.tellp() - start;
}

std::streamoff EraInfo::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  std::string n = BinIoUtils::readString(in, MAX_STORED_LENGTH);
  std::string t = BinIoUtils::readString(in, MAX_STORED_LENGTH);
  name.swap(n);
  type.swap(t);
  return in.tellg() - start;
}

} // namespace circuit
} // namespace kestrova
