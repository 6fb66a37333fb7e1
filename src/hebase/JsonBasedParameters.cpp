#include "hebase/JsonBasedParameters.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hebase/FileUtils.h"
#include "hebase/utils/JsonNumbers.h"

namespace kestrova {

using json = nlohmann::json;

struct JsonBasedParameters::JsonHolder
{
  json value;
};

namespace {

// Parser callback that refuses documents nested deeper than the limit (the
// JSON library's writer and comparison recurse once per level).
bool limitDepth(int depth, json::parse_event_t, json&)
{
  if (depth > JsonBasedParameters::MAX_NESTING_DEPTH)
    throw std::runtime_error(
        "JsonBasedParameters: JSON document is nested too deeply (more than " +
        std::to_string(JsonBasedParameters::MAX_NESTING_DEPTH) + " levels)");
  return true;
}

json parseJson(std::istream& in)
{
  return json::parse(in, limitDepth, /*allow_exceptions=*/true,
                     /*ignore_comments=*/false);
}

json parseJson(const std::string& text)
{
  return json::parse(text, limitDepth, /*allow_exceptions=*/true,
                     /*ignore_comments=*/false);
}

// The value stored under key. A non-object (null) set fails with the JSON
// library's type error 305; an absent key is reported with its name.
const json& lookup(const json& j, const std::string& key)
{
  if (!j.is_object())
    return j[key]; // throws type_error 305 naming the kind of j
  auto it = j.find(key);
  if (it == j.end())
    throw std::runtime_error("JsonBasedParameters: no value is stored under "
                             "the key (" +
                             key + ")");
  return *it;
}

// What an element of a number array holds, for JsonNumbers::number: any JSON
// number (integer, unsigned or floating) as a double; nothing for other kinds.
// A parsed document holds finite numbers only (the parser refuses numbers
// beyond the range of double, and JSON has no NaN); a value a setter stored is
// read as stored, as the scalar getters read it.
std::optional<double> numberOfElement(const json& element)
{
  if (!element.is_number())
    return std::nullopt;
  return element.get<double>();
}

// What an element of an integer array holds, for JsonNumbers::int32: a JSON
// integer as a 64-bit integer; nothing for fractions, other kinds and
// unsigned integers beyond 64-bit signed.
std::optional<int64_t> integerOfElement(const json& element)
{
  if (!element.is_number_integer())
    return std::nullopt;
  if (element.is_number_unsigned() &&
      element.get<uint64_t>() >
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return element.get<int64_t>();
}

// The elements of the JSON array value, each read by read(element, position)
// where position is path[i]. A value that is not an array fails with the JSON
// library's type error ("type must be array, but is number").
template <typename T, typename Read>
std::vector<T> readArrayElements(const json& value, const std::string& path,
                                 Read read)
{
  const auto elements = value.get<std::vector<json>>();
  std::vector<T> res;
  res.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i)
    res.push_back(read(elements[i], JsonNumbers::elementPath(path, i)));
  return res;
}

double numberElement(const json& element, const std::string& position)
{
  return JsonNumbers::number(numberOfElement(element), position);
}

} // namespace

JsonBasedParameters::JsonBasedParameters()
    : json_(std::make_unique<JsonHolder>())
{
}

JsonBasedParameters::JsonBasedParameters(const JsonBasedParameters& other)
    : Printable(other), json_(std::make_unique<JsonHolder>(*other.json_))
{
}

JsonBasedParameters& JsonBasedParameters::operator=(
    const JsonBasedParameters& other)
{
  if (this != &other)
    json_->value = other.json_->value;
  return *this;
}

JsonBasedParameters::~JsonBasedParameters() = default;

const std::set<std::string>& JsonBasedParameters::jsonParsableTypes()
{
  static const std::set<std::string> types{"bool", "int", "double",
                                           "unsigned long"};
  return types;
}

bool JsonBasedParameters::validateKeyInScheme(const std::string& key,
                                              bool throwIfMissing) const
{
  if (getScheme().contains(key))
    return true;
  if (throwIfMissing)
    throw std::invalid_argument(
        "JsonBasedParameters::validateKeyInScheme - the given key (" + key +
        ") is not part of the scheme of this JsonBasedParameters object.");
  return false;
}

void JsonBasedParameters::help(const std::string& key, std::ostream& out) const
{
  auto printLine = [&out](const JsonParameterMetadata& p) {
    out << "Parameter \"" << p.name << "\" (" << p.type
        << "): " << p.description << std::endl;
  };
  if (key.empty()) {
    for (const auto& entry : getScheme().getEntries())
      printLine(entry.second);
    return;
  }
  validateKeyInScheme(key, true);
  printLine(getScheme().get(key));
}

void JsonBasedParameters::setBool(const std::string& key, bool value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

bool JsonBasedParameters::getBool(const std::string& key) const
{
  return lookup(json_->value, key).get<bool>();
}

void JsonBasedParameters::setInt(const std::string& key, int value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

int JsonBasedParameters::getInt(const std::string& key) const
{
  return lookup(json_->value, key).get<int>();
}

void JsonBasedParameters::setString(const std::string& key,
                                    const std::string& value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

std::string JsonBasedParameters::getString(const std::string& key) const
{
  return lookup(json_->value, key).get<std::string>();
}

void JsonBasedParameters::setDouble(const std::string& key, double value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

double JsonBasedParameters::getDouble(const std::string& key) const
{
  return lookup(json_->value, key).get<double>();
}

void JsonBasedParameters::setUint64(const std::string& key, uint64_t value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

uint64_t JsonBasedParameters::getUint64(const std::string& key) const
{
  return lookup(json_->value, key).get<uint64_t>();
}

void JsonBasedParameters::setIntArray(const std::string& key,
                                      const std::vector<int>& value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

std::vector<int> JsonBasedParameters::getIntArray(const std::string& key) const
{
  return readArrayElements<int>(
      lookup(json_->value, key), key,
      [](const json& element, const std::string& position) {
        return JsonNumbers::int32(integerOfElement(element), position);
      });
}

bool JsonBasedParameters::hasValue(const std::string& key) const
{
  const json& j = json_->value;
  return j.is_object() && j.find(key) != j.end();
}

std::vector<std::string> JsonBasedParameters::getStoredKeys() const
{
  std::vector<std::string> keys;
  const json& j = json_->value;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      keys.push_back(it.key());
  return keys;
}

bool JsonBasedParameters::storedStringEquals(const std::string& key,
                                             const std::string& text) const
{
  const json& value = lookup(json_->value, key);
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

void JsonBasedParameters::setDoubleArray(const std::string& key,
                                         const std::vector<double>& value)
{
  validateKeyInScheme(key, true);
  json_->value[key] = value;
}

std::vector<double> JsonBasedParameters::getDoubleArray(
    const std::string& key) const
{
  return readArrayElements<double>(lookup(json_->value, key), key,
                                   numberElement);
}

void JsonBasedParameters::setDoublePairArray(
    const std::string& key,
    const std::vector<std::pair<double, double>>& value)
{
  validateKeyInScheme(key, true);
  json pairs = json::array();
  for (const auto& p : value)
    pairs.push_back(json::array({p.first, p.second}));
  json_->value[key] = std::move(pairs);
}

std::vector<std::pair<double, double>> JsonBasedParameters::getDoublePairArray(
    const std::string& key) const
{
  // The JSON library reads a fixed-size array element by element with at(),
  // so a short inner array fails with its range error.
  return readArrayElements<std::pair<double, double>>(
      lookup(json_->value, key), key,
      [](const json& element, const std::string& position) {
        const auto pair = element.get<std::array<json, 2>>();
        const double first =
            numberElement(pair[0], JsonNumbers::elementPath(position, 0));
        const double second =
            numberElement(pair[1], JsonNumbers::elementPath(position, 1));
        return std::make_pair(first, second);
      });
}

void JsonBasedParameters::removeValue(const std::string& key)
{
  validateKeyInScheme(key, true);
  if (json_->value.is_object())
    json_->value.erase(key);
}

void JsonBasedParameters::parse(const std::string& key, const std::string& text)
{
  validateKeyInScheme(key, true);
  const std::string& type = getScheme().get(key).type;
  if (jsonParsableTypes().count(type) > 0) {
    json parsed = parseJson(text);
    json_->value[key] = std::move(parsed);
  } else {
    json_->value[key] = text;
  }
}

void JsonBasedParameters::save(std::ostream& out) const
{
  out << json_->value.dump() << '\n';
  out.flush();
}

void JsonBasedParameters::save(const std::string& path) const
{
  // Never through a link at path (FileUtils::writeFileSafely).
  const std::string text = json_->value.dump(4);
  FileUtils::writeFileSafely(path, [&](std::ostream& out) { out << text << '\n'; });
}

void JsonBasedParameters::load(std::istream& in)
{
  // Read one line, bounded so that a corrupt stream cannot make us allocate
  // without limit. The stream's exception mask is respected: peek at the end
  // only sets eofbit.
  std::string line;
  bool sawNewline = false;
  while (true) {
    std::istream::int_type c = in.peek();
    if (c == std::istream::traits_type::eof())
      break;
    in.get();
    if (c == '\n') {
      sawNewline = true;
      break;
    }
    if (line.size() >= MAX_LINE_LENGTH)
      throw std::runtime_error(
          "JsonBasedParameters::load - the parameter set in the stream is "
          "longer than the maximum of " +
          std::to_string(MAX_LINE_LENGTH) + " bytes");
    line.push_back(static_cast<char>(c));
  }
  if (!sawNewline && line.empty())
    throw std::runtime_error(
        "JsonBasedParameters::load - unexpected end of stream while reading "
        "a parameter set");
  if (line.empty())
    return;
  std::istringstream lineIn(line);
  try {
    schemeParse(lineIn, true);
  } catch (const json::exception& e) {
    // The JSON library's text first, then what was read (shortened).
    const size_t shown = 80;
    throw std::runtime_error(
        std::string(e.what()) +
        "\nThe parameter set read from the stream is not a valid JSON object of "
        "parameters: \"" +
        line.substr(0, shown) + (line.size() > shown ? "...\"" : "\""));
  }
}

void JsonBasedParameters::load(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(
      path, std::ios::binary, std::ios::failbit | std::ios::badbit);
  schemeParse(in, false);
}

void JsonBasedParameters::schemeParse(std::istream& in, bool throwIfMissing)
{
  json parsed = parseJson(in);
  if (parsed.is_null())
    return;
  if (!parsed.is_object())
    throw std::runtime_error(
        std::string("JsonBasedParameters: expected a JSON object of "
                    "parameters, but the document holds a value of kind ") +
        parsed.type_name());
  // Validate every name first, so that a refused document stores nothing.
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    validateKeyInScheme(it.key(), throwIfMissing);
  json& target = json_->value;
  for (auto it = parsed.begin(); it != parsed.end(); ++it)
    target[it.key()] = std::move(it.value());
}

bool JsonBasedParameters::operator==(const JsonBasedParameters& other) const
{
  return json_->value == other.json_->value;
}

bool JsonBasedParameters::operator!=(const JsonBasedParameters& other) const
{
  return !(*this == other);
}

void JsonBasedParameters::debugPrint(const std::string& title,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  out << json_->value.dump(4);
}

} // namespace kestrova
