#ifndef KESTROVA_CIRCUIT_ERAINFO_H_
#define KESTROVA_CIRCUIT_ERAINFO_H_

#include <iosfwd>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {
namespace circuit {

/// One era of a recorded circuit: the name and kind of the computation step
/// (for a tensor circuit, one tensor node) during which nodes were recorded.
/// Nodes carry the index of their era; eras are shared by pointer between a
/// circuit and its copies.
class EraInfo : public SaveableBasic
{
public:
  EraInfo() = default;
  EraInfo(const std::string& name, const std::string& type)
      : name(name), type(type)
  {
  }
  ~EraInfo() override;

  /// The name, then the type, each as a string record. Returns the bytes
  /// written. Refuses (validate) what load would refuse, before writing.
  std::streamoff save(std::ostream& out) const override;

  /// Reads what save writes (each string at most 10240 bytes with its NUL).
  /// Nothing changes when the read fails. Returns the bytes read.
  std::streamoff load(std::istream& in) override;

  /// std::runtime_error "EraInfo::save - the era's name (or type) of <n>
  /// characters is longer than the 10239 that load accepts" for a string
  /// load would refuse.
  void validate() const;

  const std::string& getName() const { return name; }
  const std::string& getType() const { return type; }

  std::string name;
  std::string type;
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_ERAINFO_H_
