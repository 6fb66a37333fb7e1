#include "hebase/utils/JsonSubtree.h"

#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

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
  return JsonSubtree(*child);
}

std::vector<JsonSubtree> JsonSubtree::getArrayChild(
    const std::string& key) const
{
  boost::optional<const Tree&> child = node_->get_child_optional(key);
  if (!child)
    throw std::runtime_error("No subtree exists under the specified key: " +
                             key);
  std::vector<JsonSubtree> res;
  res.reserve(child->size());
  for (const auto& element : *child)
    res.push_back(JsonSubtree(element.second));
  return res;
}

bool JsonSubtree::doesStringExist(const std::string& key) const
{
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
  for (const JsonSubtree& element : getArrayChild(key)) {
    boost::optional<int> value = element.node_->get_value_optional<int>();
    if (value)
      res.push_back(*value);
  }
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
  for (const JsonSubtree& element : getArrayChild(key)) {
    boost::optional<double> value = element.node_->get_value_optional<double>();
    if (value)
      res.push_back(*value);
  }
  return res;
}

bool JsonSubtree::doesBoolExist(const std::string& key) const
{
  return convertsTo<bool>(*node_, key);
}

bool JsonSubtree::getBool(const std::string& key) const
{
  return convertOrThrow<bool>(*node_, key,
                              "No Boolean exists under the specified key: ");
}

} // namespace kestrova
