/*
 * Holds parameter metadata in a map keyed by name, filled once by the constructor; lookups and
 * printing then read that map.
 */
#include "hebase/JsonScheme.h"

#include <iostream>
#include <stdexcept>

namespace kestrova {

JsonScheme::JsonScheme(const std::vector<JsonParameterMetadata>& parameters)
{
  for (const JsonParameterMetadata& p : parameters)
    entries_.insert_or_assign(p.name, p);
}

bool JsonScheme::contains(const std::string& name) const
{
  return entries_.find(name) != entries_.end();
}

const JsonParameterMetadata& JsonScheme::get(const std::string& name) const
{
  auto it = entries_.find(name);
  // A reference cannot express absence, so an unknown name throws with that name in the message.
  if (it == entries_.end())
    throw std::out_of_range("JsonScheme: no parameter named " + name);
  return it->second;
}

void JsonScheme::debugPrintScheme() const
{
  std::cout << "Json Scheme" << std::endl;
  for (const auto& entry : entries_)
    std::cout << "key: " << entry.first << std::endl;
}

} // namespace kestrova
