/*
 * Reads typed values out of a property tree through light views, each made of a node pointer, a
 * pointer to the document's set of text marks and a position string. Scalar getters look up a
 * dotted key and convert the node's text, ignoring the marks. Array getters take one view per
 * child from getArrayChild and read each through an element getter, which consults the marks and
 * leaves the refusal, worded with the view's position, to JsonNumbers.
 */
#include "hebase/utils/JsonSubtree.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "hebase/utils/JsonNumbers.h"

namespace kestrova {

namespace {

using Tree = JsonSubtree::Tree;

template <typename T>
bool convertsTo(const Tree& node, const std::string& key)
{
  boost::optional<const Tree&> child = node.get_child_optional(key);
  if (!child)
    return false;
  return static_cast<bool>(child->get_value_optional<T>());
}

// A missing node and a text that does not convert as a whole end in the same error, which names
// the key as the caller gave it, not the full position: "2.5" read as int under "n" reports "n".
template <typename T>
T convertOrThrow(const Tree& node, const std::string& key,
                 const char* messagePrefix)
{
  boost::optional<const Tree&> child = node.get_child_optional(key);
  if (child) {
    boost::optional<T> value = child->get_value_optional<T>();
    if (value)
      return *value;
  }
  throw std::runtime_error(messagePrefix + key);
}

// The position of the node at the dotted key below the node at base.
std::string joinPath(const std::string& base, const std::string& key)
{
  // The root has an empty position, so its child "learner" becomes "learner" rather than
  // ".learner"; below that, "trees" gives "learner.trees".
  if (base.empty())
    return key;
  if (key.empty())
    return base;
  return base + "." + key;
}

} // namespace

std::vector<std::string> JsonSubtree::getAllKeys() const
{
  std::vector<std::string> keys;
  keys.reserve(node_->size());
  for (const auto& child : *node_)
    keys.push_back(child.first);
  return keys;
}

bool JsonSubtree::doesChildExist(const std::string& key) const
{
  return static_cast<bool>(node_->get_child_optional(key));
}

JsonSubtree JsonSubtree::getChild(const std::string& key) const
{
  boost::optional<const Tree&> child = node_->get_child_optional(key);
  if (!child)
    throw std::runtime_error("No subtree exists under the specified key: " +
                             key);
  // The marks travel with the view; without them a quoted "2" further down would be read as a
  // number.
  return JsonSubtree(*child, texts_, joinPath(path_, key));
}

std::vector<JsonSubtree> JsonSubtree::getArrayChild(
    const std::string& key) const
{
  // A missing key throws here, whereas a node without children, be it an empty array or a plain
  // scalar, yields an empty list.
  const JsonSubtree parent = getChild(key);
  std::vector<JsonSubtree> res;
  res.reserve(parent.node_->size());
  for (const auto& element : *parent.node_) {
    // Array elements have the empty key; the members of an object are named.
    std::string path =
        element.first.empty()
            ? JsonNumbers::elementPath(parent.path_, res.size())
            : joinPath(parent.path_, element.first);
    res.push_back(JsonSubtree(element.second, texts_, std::move(path)));
  }
  return res;
}

bool JsonSubtree::doesStringExist(const std::string& key) const
{
  // Text converts to text without fail, so any existing node passes, objects and arrays included.
  return convertsTo<std::string>(*node_, key);
}

std::string JsonSubtree::getString(const std::string& key) const
{
  return convertOrThrow<std::string>(
      *node_, key, "No string exists under the specified key: ");
}

bool JsonSubtree::doesIntExist(const std::string& key) const
{
  return convertsTo<int>(*node_, key);
}

int JsonSubtree::getInt(const std::string& key) const
{
  return convertOrThrow<int>(*node_, key,
                             "No integer exists under the specified key: ");
}

std::vector<int> JsonSubtree::getIntArray(const std::string& key) const
{
  std::vector<int> res;
  for (const JsonSubtree& element : getArrayChild(key))
    res.push_back(element.getIntElement());
  return res;
}

bool JsonSubtree::doesDoubleExist(const std::string& key) const
{
  return convertsTo<double>(*node_, key);
}

double JsonSubtree::getDouble(const std::string& key) const
{
  return convertOrThrow<double>(*node_, key,
                                "No double exists under the specified key: ");
}

std::vector<double> JsonSubtree::getDoubleArray(const std::string& key) const
{
  std::vector<double> res;
  for (const JsonSubtree& element : getArrayChild(key))
    res.push_back(element.getDoubleElement());
  return res;
}

bool JsonSubtree::doesBoolExist(const std::string& key) const
{
  // Boost's conversion accepts 0 and 1 as well as true and false.
  return convertsTo<bool>(*node_, key);
}

bool JsonSubtree::getBool(const std::string& key) const
{
  return convertOrThrow<bool>(*node_, key,
                              "No Boolean exists under the specified key: ");
}

bool JsonSubtree::isTextElement() const
{
  // The lookup is by address, not by spelling, so 2 and "2" in one array are told apart. With no
  // set of marks, elements are judged by their text alone.
  return texts_ != nullptr && texts_->count(&node_->data()) != 0;
}

int JsonSubtree::getIntElement() const
{
  // Converted at 64 bits: JsonNumbers checks the range of int. A text is no
  // number, whatever it spells.
  boost::optional<int64_t> value;
  if (!isTextElement())
    value = node_->get_value_optional<int64_t>();
  // Both failures meet in int32: 2.5 leaves value empty, while 3000000000 converts at 64 bits and
  // then fails the range check.
  return JsonNumbers::int32(value ? std::optional<int64_t>(*value)
                                  : std::nullopt,
                            path_);
}

double JsonSubtree::getDoubleElement() const
{
  // A text beyond the range of double never stands for an infinity, and a
  // JSON text is no number, whatever it spells.
  boost::optional<double> value;
  if (!isTextElement())
    value = node_->get_value_optional<double>();
  return JsonNumbers::number(value && std::isfinite(*value)
                                 ? std::optional<double>(*value)
                                 : std::nullopt,
                             path_);
}

} // namespace kestrova
