#ifndef KESTROVA_HEBASE_JSONBASEDPARAMETERS_H_
#define KESTROVA_HEBASE_JSONBASEDPARAMETERS_H_

#include <cstdint>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hebase/JsonScheme.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

/// Abstract base of parameter sets: a class's named settings kept in one JSON
/// object, one member per parameter, where every key that is written is
/// checked against the concrete class's scheme (getScheme).
///
/// The JSON object starts null and becomes an object when the first key is
/// stored. Stored values are not checked against the scheme's type names: the
/// scheme governs which keys exist, and the accessors decide which JSON kind
/// they store and read. Getters use the JSON library's typed conversions and
/// fail with its type errors, for example
/// "[json.exception.type_error.302] type must be boolean, but is number".
///
/// A set saved into a stream is one line of compact JSON text; this is how
/// parameter sets travel inside binary saved objects.
///
/// Not synchronised: concurrent readers are safe only while nobody writes.
class JsonBasedParameters : public Printable
{
public:
  JsonBasedParameters();
  JsonBasedParameters(const JsonBasedParameters& other);
  JsonBasedParameters& operator=(const JsonBasedParameters& other);
  ~JsonBasedParameters() override;

  /// Writes the JSON object pretty-printed with 4 spaces per level and no
  /// trailing newline. The title and the verbosity are not used.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The scheme of the concrete parameter set.
  virtual const JsonScheme& getScheme() const = 0;

  /// Whether the key is in the scheme. When it is not and throwIfMissing is
  /// true, throws std::invalid_argument.
  bool validateKeyInScheme(const std::string& key, bool throwIfMissing) const;

  /// Prints the help line of the key, or of every key in name order when the
  /// key is empty: Parameter "<name>" (<type>): <description>
  void help(const std::string& key = "", std::ostream& out = std::cout) const;

  // Typed accessors by key. Setters validate the key against the scheme and
  // replace any stored value whatever its kind; getters make no scheme check
  // and fail when no value is stored under the key.
  void setBool(const std::string& key, bool value);
  bool getBool(const std::string& key) const;

  /// getInt accepts integers, unsigned integers, floating numbers (truncated
  /// toward zero) and booleans.
  void setInt(const std::string& key, int value);
  int getInt(const std::string& key) const;

  void setString(const std::string& key, const std::string& value);
  std::string getString(const std::string& key) const;

  /// getDouble accepts integers, unsigned integers and floating numbers, not
  /// booleans.
  void setDouble(const std::string& key, double value);
  double getDouble(const std::string& key) const;

  /// Stored as a JSON unsigned integer. getUint64 accepts integers (their bits
  /// unchanged) and floating numbers (truncated), not booleans.
  void setUint64(const std::string& key, uint64_t value);
  uint64_t getUint64(const std::string& key) const;

  /// Stored as a JSON array of integers. getIntArray requires an array whose
  /// elements are all JSON integers within the range of int; another element
  /// (a fraction, a boolean, null...) fails with std::runtime_error
  /// "<key>[i] is not a 32-bit integer".
  void setIntArray(const std::string& key, const std::vector<int>& value);
  std::vector<int> getIntArray(const std::string& key) const;

  /// Whether a value is stored under the key.
  bool hasValue(const std::string& key) const;

  /// The keys that hold a value, in name order.
  std::vector<std::string> getStoredKeys() const;

  /// Sets the key from text: for the types "bool", "int", "double" and
  /// "unsigned long" the text is parsed as one JSON value and stored as
  /// parsed; for every other type it is stored as a JSON string, unchanged.
  /// A parse error leaves the set unchanged.
  void parse(const std::string& key, const std::string& text);

  /// Writes the set as one line of compact JSON, then a newline, and flushes.
  /// A set in which nothing was stored writes "null".
  void save(std::ostream& out) const;

  /// Writes the set pretty-printed (4 spaces per level) into the file.
  void save(const std::string& path) const;

  /// Reads one line written by save(std::ostream&) and merges its members into
  /// this set; every member must be in the scheme. An empty line changes
  /// nothing. On any failure the set is left unchanged.
  void load(std::istream& in);

  /// Reads a JSON file and merges its members into this set. Members whose
  /// names are not in the scheme are accepted and stored.
  void load(const std::string& path);

  /// Parses one JSON value from the stream (only whitespace may follow) and
  /// merges its top-level members into this set, replacing values of the same
  /// name. The document must be a JSON object (or null, which stores
  /// nothing). Every name is validated with throwIfMissing before anything is
  /// stored, so a failure leaves the set unchanged.
  void schemeParse(std::istream& in, bool throwIfMissing);

  /// True when the two JSON objects are equal, whatever the order in which
  /// their keys were stored. The schemes are not compared.
  bool operator==(const JsonBasedParameters& other) const;
  bool operator!=(const JsonBasedParameters& other) const;

  /// The type names whose values parse reads as JSON text.
  static const std::set<std::string>& jsonParsableTypes();

  /// The longest line load(std::istream&) accepts, in bytes.
  static constexpr size_t MAX_LINE_LENGTH = 16 * 1024 * 1024;

  /// The deepest nesting of JSON arrays and objects that parse and load
  /// accept.
  static constexpr int MAX_NESTING_DEPTH = 256;

protected:
  /// Whether the value stored under the key is the JSON string text. Fails
  /// like the getters when nothing is stored there.
  bool storedStringEquals(const std::string& key,
                          const std::string& text) const;

  /// Stored as a JSON array of floating numbers, in order. getDoubleArray
  /// requires an array whose elements are all JSON numbers; another element
  /// fails with std::runtime_error "<key>[i] is not a finite number".
  void setDoubleArray(const std::string& key, const std::vector<double>& value);
  std::vector<double> getDoubleArray(const std::string& key) const;

  /// Stored as a JSON array whose element i is the two-element array
  /// [first, second] of pair i, both floating numbers. The getter requires an
  /// array of arrays and reads elements 0 and 1 of each inner array as
  /// getDoubleArray reads its elements ("<key>[i][1] is not a finite
  /// number"); an inner array with fewer elements fails with the JSON
  /// library's range error ("array index 1 is out of range").
  void setDoublePairArray(const std::string& key,
                          const std::vector<std::pair<double, double>>& value);
  std::vector<std::pair<double, double>> getDoublePairArray(
      const std::string& key) const;

  /// Validates the key like the setters, then removes its value when one is
  /// stored; a key that holds nothing, or a set in which nothing was stored,
  /// is left as it is.
  void removeValue(const std::string& key);

private:
  struct JsonHolder;
  std::unique_ptr<JsonHolder> json_;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_JSONBASEDPARAMETERS_H_
