#ifndef KESTROVA_HEBASE_JSONPARAMETERMETADATA_H_
#define KESTROVA_HEBASE_JSONPARAMETERMETADATA_H_

#include <string>
#include <utility>

namespace kestrova {

/// The description of one parameter of a parameter set: its key, its type name
/// and its help text.
struct JsonParameterMetadata
{
  /// The parameter's key.
  std::string name;

  /// The type name shown in help and used by JsonBasedParameters::parse:
  /// "bool", "int", "double", "unsigned long", "string", or the name of an
  /// enumeration type (for example "TransformerComplexPackedMode").
  std::string type;

  /// The help text (may be empty).
  std::string description;

  JsonParameterMetadata(std::string name, std::string type,
                        std::string description)
      : name(std::move(name)),
        type(std::move(type)),
        description(std::move(description))
  {
  }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_JSONPARAMETERMETADATA_H_
