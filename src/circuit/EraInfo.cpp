/*
 * Stores an era's name and type as two consecutive string records and reads them back in the same
 * order, with one length limit shared by both directions.
 */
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
  BinIoUtils::checkStringFits(name, MAX_STORED_LENGTH, "EraInfo::save", "era's name");
  BinIoUtils::checkStringFits(type, MAX_STORED_LENGTH, "EraInfo::save", "era's type");
}

std::streamoff EraInfo::save(std::ostream& out) const
{
  // Both strings are checked before the first write, so an overlong type cannot leave a lone name
  // record in the stream.
  validate();
  std::streamoff start = out.tellp();
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, type);
  return out.tellp() - start;
}

std::streamoff EraInfo::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  // Locals take both reads, so a throw on the type leaves the old name in place too.
  std::string n = BinIoUtils::readString(in, MAX_STORED_LENGTH);
  std::string t = BinIoUtils::readString(in, MAX_STORED_LENGTH);
  name.swap(n);
  type.swap(t);
  return in.tellg() - start;
}

} // namespace circuit
} // namespace kestrova
