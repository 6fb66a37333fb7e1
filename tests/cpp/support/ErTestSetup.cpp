/*
 * Sets up record linkage tests: a shared configuration, two matching rules, the matched id pairs,
 * and helpers that append binary fields to a string.
 */
#include "support/ErTestSetup.h"

#include "er/RecordLinkageManager.h"
#include "environment/TestEnvironment.h"

namespace kestrova {
namespace er {

std::string erFixturesDir()
{
  return kestrova::testenv::sourceDir() + "/tests/fixtures/er/";
}

RecordLinkageConfig plantedErConfig()
{
  RecordLinkageConfig c;
  c.setRecordsFields({"id", "first", "last", "dob"}, "first");
  c.setNumBandsAndSizeBands(20, 1);
  return c;
}

RecordLinkageRule exactPlantedRule(const RecordLinkageConfig& c)
{
  RecordLinkageRule r(c);
  for (const char* f : {"first", "last", "dob"})
    r.setField(f, RL_RULE_EQUAL, 1, 2);
  return r;
}

// Treats dob as the exact rule does, but accepts similar first and last names.
RecordLinkageRule fuzzyPlantedRule(const RecordLinkageConfig& c)
{
  RecordLinkageRule r(c);
  r.setField("dob", RL_RULE_EQUAL, 1, 2);
  r.setField("first", RL_RULE_SIMILAR, 1, 3);
  r.setField("last", RL_RULE_SIMILAR, 1, 3);
  return r;
}

std::set<std::pair<std::string, std::string>> matchedErIds(const RecordLinkageManager& a,
                                                           const RecordLinkageManager& b)
{
  std::set<std::pair<std::string, std::string>> ids;
  // Each result maps a record index of a to its partners in b, and only the first partner is
  // taken. Column 0 is the id in the field order of plantedErConfig.
  for (const auto& entry : a.getSimilarityGraph().getResults())
    ids.insert({a.getPreprocessor().getRawRecords().at(entry.first).at(0),
                b.getPreprocessor().getRawRecords().at(entry.second.begin()->first).at(0)});
  return ids;
}

void appendInt32(std::string& s, std::int32_t v)
{
  // Appends the bytes in host order.
  s.append(reinterpret_cast<const char*>(&v), 4);
}

void appendUint64(std::string& s, std::uint64_t v)
{
  s.append(reinterpret_cast<const char*>(&v), 8);
}

void appendSizedString(std::string& s, const std::string& v)
{
  // The length includes the closing zero byte: "ab" is written as 3 and then three bytes, an empty
  // string as 1 and one zero byte.
  appendInt32(s, static_cast<std::int32_t>(v.size() + 1));
  s += v;
  s += '\0';
}

} // namespace er
} // namespace kestrova
