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

// The callbacks of Boost's JSON parser, which hold every value as text, that
// also note which values inside arrays were JSON texts: the readers of number
// arrays refuse those (JsonSubtree::getDoubleElement, getIntElement).
class TextMarkingCallbacks
    : public boost::property_tree::json_parser::detail::standard_callbacks<Tree>
{
public:
  using Base = boost::property_tree::json_parser::detail::standard_callbacks<Tree>;

  explicit TextMarkingCallbacks(JsonSubtree::TextElements& texts) : texts(texts) {}

  void on_begin_array()
  {
    Base::on_begin_array();
    inArray.push_back(true);
  }
  void on_end_array()
  {
    Base::on_end_array();
    inArray.pop_back();
  }
  void on_begin_object()
  {
    Base::on_begin_object();
    inArray.push_back(false);
  }
  void on_end_object()
  {
    Base::on_end_object();
    inArray.pop_back();
  }
  void on_begin_string()
  {
    Base::on_begin_string();
    // A member's name is a text too, but no value.
    if (!is_key() && !inArray.empty() && inArray.back())
      texts.insert(&current_value());
  }

private:
  JsonSubtree::TextElements& texts;
  std::vector<bool> inArray;
};

// Parses JSON text into out, and the texts inside its arrays into texts. On
// failure both are left unchanged.
void parseText(const std::string& text, Tree& out, JsonSubtree::TextElements& texts)
{
  namespace detail = boost::property_tree::json_parser::detail;
  checkNestingDepth(text);
  JsonSubtree::TextElements marks;
  TextMarkingCallbacks callbacks(marks);
  detail::encoding<char> encoding;
  detail::read_json_internal(text.begin(), text.end(), encoding, callbacks, std::string());
  // The marked values belong to nodes below the root, which the swap leaves
  // in place.
  out.swap(callbacks.output());
  texts.swap(marks);
}

// Marks in to the nodes of the copy to that sit where the marked nodes of from
// sit.
void copyMarks(const Tree& from,
               const Tree& to,
               const JsonSubtree::TextElements& marks,
               JsonSubtree::TextElements& out)
{
  if (marks.count(&from.data()) != 0)
    out.insert(&to.data());
  auto t = to.begin();
  for (auto f = from.begin(); f != from.end(); ++f, ++t)
    copyMarks(f->second, t->second, marks, out);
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
  if (tree_ && other.texts_ && !other.texts_->empty()) {
    texts_ = std::make_unique<JsonSubtree::TextElements>();
    copyMarks(*other.tree_, *tree_, *other.texts_, *texts_);
  }
}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other)
{
  if (this != &other) {
    JsonWrapper copy(other);
    tree_ = std::move(copy.tree_);
    texts_ = std::move(copy.texts_);
  }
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
  // A change may replace a marked value or free its node: the document no
  // longer is the one parsed.
  texts_.reset();
  return *tree_;
}

void JsonWrapper::init()
{
  tree_ = std::make_unique<Tree>();
  texts_.reset();
}

void JsonWrapper::clear()
{
  tree_.reset();
  texts_.reset();
}

JsonSubtree JsonWrapper::getRoot() const { return JsonSubtree(tree(), texts_.get()); }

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
  texts_.reset();
  auto texts = std::make_unique<JsonSubtree::TextElements>();
  parseText(jsonText, *tree_, *texts);
  texts_ = std::move(texts);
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
  auto texts = std::make_unique<JsonSubtree::TextElements>();
  parseText(text, *parsed, *texts);
  tree_ = std::move(parsed);
  texts_ = std::move(texts);
}

std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw)
{
  jw.print(out, true);
  return out;
}

} // namespace kestrova
