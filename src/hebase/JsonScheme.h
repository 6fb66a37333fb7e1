#ifndef KESTROVA_HEBASE_JSONSCHEME_H_
#define KESTROVA_HEBASE_JSONSCHEME_H_

#include <map>
#include <string>
#include <vector>

#include "hebase/JsonParameterMetadata.h"

namespace kestrova {

/// The scheme of a parameter set: its named, typed and described keys, ordered
/// by plain byte-wise comparison of the names. A scheme never changes after
/// construction.
class JsonScheme
{
public:
  /// Stores each element under its name; a later element with the same name
  /// replaces the earlier one.
  explicit JsonScheme(const std::vector<JsonParameterMetadata>& parameters);

  /// Whether the scheme has a parameter with this name.
  bool contains(const std::string& name) const;

  /// The metadata of the named parameter; std::out_of_range when the scheme
  /// has none.
  const JsonParameterMetadata& get(const std::string& name) const;

  /// Number of parameters.
  size_t size() const { return entries_.size(); }

  /// All parameters, in name order.
  const std::map<std::string, JsonParameterMetadata>& getEntries() const
  {
    return entries_;
  }

  /// Prints "Json Scheme" and then "key: <name>" for every parameter, in name
  /// order, to standard output.
  void debugPrintScheme() const;

private:
  std::map<std::string, JsonParameterMetadata> entries_;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_JSONSCHEME_H_
