// Boost's JSON parser includes the old bind header; keep its placeholders
// where they were and silence the deprecation note.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include "hebase/utils/JsonWrapper.h"

#include <charconv>
#include <iterator>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

namespace {

using Tree = JsonSubtree::Tree;

// Largest stored length of the binary form, terminating NUL included.
constexpr long MAX_BINARY_JSON_LENGTH = 10240;

// Refuses text whose objects and arrays nest deeper than the wrapper's limit.
// The Boost parser, writer and tree destructor all recurse once per level, so
// hostile input must be stopped before it reaches them.
void checkNestingDepth(const std::string& text)
{
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > JsonWrapper::MAX_NESTING_DEPTH)
        throw std::runtime_error(
            "JSON document is nested too deeply (more than " +
            std::to_string(JsonWrapper::MAX_NESTING_DEPTH) + " levels)");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

// Parses JSON text into out. On failure out is left unchanged.
void parseText(const std::string& text, Tree& out)
{
  checkNestingDepth(text);
  std::istringstream in(text);
  Tree parsed;
  boost::property_tree::read_json(in, parsed);
  out.swap(parsed);
}

// Flattens node into result under prefix (see getAsIntMap).
void flattenInts(const Tree& node, const std::string& prefix,
                 std::map<std::string, int>& result)
{
  for (const auto& child : node) {
    std::string fullKey =
        prefix.empty() ? child.first : prefix + "." + child.first;
    if (child.second.empty()) {
      // The child is looked up by its key from the current node, so leaves
      // whose key cannot be used as a path (array elements, keys with dots)
      // are left out, as are texts that are not integers.
      boost::optional<int> value = node.get_optional<int>(child.first);
      if (value)
        result[fullKey] = *value;
    } else {
      std::map<std::string, int> sub;
      flattenInts(child.second, fullKey, sub);
      result.insert(sub.begin(), sub.end());
    }
  }
}

// Flattens node into result under prefix, every leaf read as a whole 64-bit
// decimal integer (see getAsInt64Map).
void flattenInt64s(const Tree& node, const std::string& prefix,
                   std::map<std::string, int64_t>& result)
{
  for (const auto& child : node) {
    std::string fullKey =
        prefix.empty() ? child.first : prefix + "." + child.first;
    if (child.second.empty()) {
      const std::string& text = child.second.data();
      int64_t value = 0;
      const char* end = text.data() + text.size();
      auto [ptr, ec] = std::from_chars(text.data(), end, value);
      if (text.empty() || ec != std::errc() || ptr != end)
        throw std::runtime_error("JSON value of key " + fullKey +
                                 " is not a 64-bit integer: " + text);
      result[fullKey] = value;
    } else {
      flattenInt64s(child.second, fullKey, result);
    }
  }
}

} // namespace

JsonWrapper::JsonWrapper() = default;

JsonWrapper::~JsonWrapper() = default;

JsonWrapper::JsonWrapper(const JsonWrapper& other)
    : tree_(other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr)
{
}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other)
{
  if (this != &other)
    tree_ = other.tree_ ? std::make_unique<Tree>(*other.tree_) : nullptr;
  return *this;
}

JsonWrapper::JsonWrapper(JsonWrapper&& other) noexcept = default;

JsonWrapper& JsonWrapper::operator=(JsonWrapper&& other) noexcept = default;

bool JsonWrapper::isInitialized() const { return tree_ != nullptr; }

void JsonWrapper::assertInitialized() const
{
  if (!tree_)
    throw std::runtime_error("This JsonWrapper object is not initialized");
}

const Tree& JsonWrapper::tree() const
{
  assertInitialized();
  return *tree_;
}

Tree& JsonWrapper::tree()
{
  assertInitialized();
  return *tree_;
}

void JsonWrapper::init() { tree_ = std::make_unique<Tree>(); }

void JsonWrapper::clear() { tree_.reset(); }

JsonSubtree JsonWrapper::getRoot() const { return JsonSubtree(tree()); }

std::vector<std::string> JsonWrapper::getAllKeys() const
{
  return getRoot().getAllKeys();
}

bool JsonWrapper::doesKeyExist(const std::string& key) const
{
  return static_cast<bool>(tree().get_child_optional(key));
}

std::string JsonWrapper::getString(const std::string& key) const
{
  return tree().get<std::string>(key);
}

int JsonWrapper::getInt(const std::string& key) const
{
  return tree().get<int>(key);
}

int JsonWrapper::getDimInt(const std::string& key) const
{
  return getInt(key);
}

int64_t JsonWrapper::getInt64(const std::string& key) const
{
  return tree().get<int64_t>(key);
}

double JsonWrapper::getDouble(const std::string& key) const
{
  return tree().get<double>(key);
}

bool JsonWrapper::getBool(const std::string& key) const
{
  return tree().get<bool>(key);
}

std::vector<int> JsonWrapper::getIntArray(const std::string& key) const
{
  return getRoot().getIntArray(key);
}

std::vector<double> JsonWrapper::getDoubleArray(const std::string& key) const
{
  return getRoot().getDoubleArray(key);
}

void JsonWrapper::setString(const std::string& key, const std::string& value)
{
  tree().put(key, value);
}

void JsonWrapper::setInt(const std::string& key, int value)
{
  tree().put(key, value);
}

void JsonWrapper::setDimImt(const std::string& key, int value)
{
  setInt(key, value);
}

void JsonWrapper::setInt64(const std::string& key, int64_t value)
{
  tree().put(key, value);
}

void JsonWrapper::setDouble(const std::string& key, double value)
{
  tree().put(key, value);
}

void JsonWrapper::setBool(const std::string& key, bool value)
{
  tree().put(key, value);
}

void JsonWrapper::setIntArray(const std::string& key,
                              const std::vector<int>& values)
{
  assertInitialized();
  // Replace the whole list: members of an earlier, longer list under the same key must not survive,
  // or reading it back would return values that were never written.
  if (auto old = tree().get_child_optional(key))
    old->clear();
  for (size_t i = 0; i < values.size(); ++i)
    setInt(key + "." + std::to_string(i), values[i]);
}

std::map<std::string, int> JsonWrapper::getAsIntMap() const
{
  std::map<std::string, int> result;
  flattenInts(tree(), "", result);
  return result;
}

std::map<std::string, int64_t> JsonWrapper::getAsInt64Map() const
{
  std::map<std::string, int64_t> result;
  flattenInt64s(tree(), "", result);
  return result;
}

void JsonWrapper::print(std::ostream& out, bool pretty) const
{
  // The Boost writer ends the text with std::endl, which also flushes.
  boost::property_tree::write_json(out, tree(), pretty);
}

std::string JsonWrapper::toString() const
{
  std::ostringstream out;
  print(out, false);
  return out.str();
}

void JsonWrapper::load(std::istream& in)
{
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  load(text);
}

void JsonWrapper::load(const std::string& jsonText)
{
  tree_ = std::make_unique<Tree>();
  parseText(jsonText, *tree_);
}

void JsonWrapper::load(const char* buf, int len)
{
  if (len < 0)
    throw std::invalid_argument("JsonWrapper::load: negative buffer length " +
                                std::to_string(len));
  always_assert(buf != nullptr || len == 0);
  load(len == 0 ? std::string() : std::string(buf, static_cast<size_t>(len)));
}

void JsonWrapper::writeToBinary(std::ostream& out) const
{
  BinIoUtils::writeString(out, toString());
}

void JsonWrapper::loadFromBinary(std::istream& in)
{
  std::string text = BinIoUtils::readString(in, MAX_BINARY_JSON_LENGTH);
  auto parsed = std::make_unique<Tree>();
  parseText(text, *parsed);
  tree_ = std::move(parsed);
}

std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw)
{
  jw.print(out, true);
  return out;
}

} // namespace kestrova
