/*
 * Assigns a configuration's fields to one equality set or to similarity groups, and carries that
 * assignment through binary streams. A change takes the field out of its old place before putting
 * it in the new one, so it never sits in two places. Loading reads everything into locals, checks
 * the result as a whole against the configuration from the same stream, and swaps it in at the
 * end. The lookups rely on that uniqueness: the first group found to hold a field is the only one.
 * Comparison ignores the order of groups, although saving keeps it.
 */
#include "er/RecordLinkageRule.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {
namespace er {

namespace {

// A count read from a record, refused when negative or above max (checked
// before anything is read or allocated for it).
int32_t readCount(std::istream& in,
                  const std::string& record,
                  const std::string& what,
                  int32_t max)
{
  const int32_t count = BinIoUtils::readInt32(in);
  // Zero passes both tests, so an empty list is readable; whether a group may be empty is decided
  // later, by checkLoadedRule.
  if (count < 0)
    throw std::runtime_error(record + "::load - the number of " + what +
                             " is negative: " + std::to_string(count));
  if (count > max)
    throw std::runtime_error(record + "::load - " + std::to_string(count) + " " + what +
                             " exceed the maximum of " + std::to_string(max));
  return count;
}

bool validWeight(int32_t w)
{
  // Both ends count: 1 and 9 pass, 0 and 10 do not.
  return w >= 1 && w <= 9;
}

bool isConfigField(const RecordLinkageConfig& config, const std::string& name)
{
  // A linear scan is enough for a single lookup; checkLoadedRule, which looks up many names,
  // builds a set instead.
  const std::vector<std::string>& names = config.getFieldsNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Refuses a loaded rule that setField could not have built: an unknown field,
// a field in two places, an empty group, two groups of the same weight and
// shingle size. Weights were checked when the groups were read. Lookups go
// through sets, so a large record costs n log n, not n^2.
void checkLoadedRule(const RecordLinkageConfig& config,
                     const std::set<std::string>& equalFields,
                     const std::vector<FieldsConfig>& groups)
{
  const std::string prefix = "RecordLinkageRule::load - ";
  const std::set<std::string> known(config.getFieldsNames().begin(),
                                    config.getFieldsNames().end());
  for (const std::string& f : equalFields)
    if (known.count(f) == 0)
      throw std::runtime_error(prefix + "equality field '" + f +
                               "' does not appear in the configuration's field names");
  // Starting from the equality fields lets one insert catch both kinds of repetition, a field
  // shared with the equality set and a field shared with an earlier group. With equality field id,
  // a group {id, name} is refused at id.
  std::set<std::string> seen = equalFields;
  // Each pair may occur once: groups (3, 4) and (3, 5) pass together, but a second (3, 4) is
  // refused. setField depends on this when it takes the first group that fits.
  std::set<std::pair<int32_t, int32_t>> weightsAndSizes;
  for (size_t k = 0; k < groups.size(); ++k) {
    const FieldsConfig& g = groups[k];
    if (g.fields.empty())
      throw std::runtime_error(prefix + "group " + std::to_string(k) + " has no fields");
    if (!weightsAndSizes.insert({g.weight, g.shinglesSize}).second)
      throw std::runtime_error(prefix + "group " + std::to_string(k) +
                               " repeats the weight " + std::to_string(g.weight) +
                               " and shingle size " + std::to_string(g.shinglesSize) +
                               " of an earlier group");
    for (const std::string& f : g.fields) {
      if (known.count(f) == 0)
        throw std::runtime_error(prefix + "field '" + f + "' of group " + std::to_string(k) +
                                 " does not appear in the configuration's field names");
      if (!seen.insert(f).second)
        throw std::runtime_error(prefix + "field '" + f + "' of group " + std::to_string(k) +
                                 " also has another rule");
    }
  }
}

template <typename C>
void printJoined(std::ostream& out, const C& items)
{
  // The separator goes in front of every item but the first, so an empty collection prints
  // nothing.
  bool first = true;
  for (const std::string& s : items) {
    if (!first)
      out << ", ";
    out << s;
    first = false;
  }
}

} // namespace

void FieldsConfig::setWeight(int32_t w)
{
  // Tested before the assignment, so a refused value leaves the old weight in place.
  if (!validWeight(w))
    throw std::runtime_error("weight must be between 1 and 9");
  weight = w;
}

std::streamoff FieldsConfig::save(std::ostream& out) const
{
  // The size is the distance between two stream positions, which covers the strings without adding
  // up their lengths; it needs a stream that can report its position.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, weight);
  BinIoUtils::writeInt32(out, shinglesSize);
  BinIoUtils::writeInt32(out, static_cast<int>(fields.size()));
  for (const std::string& f : fields)
    BinIoUtils::writeString(out, f);
  return out.tellp() - start;
}

std::streamoff FieldsConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  const int32_t w = BinIoUtils::readInt32(in);
  if (!validWeight(w))
    throw std::runtime_error("FieldsConfig::load - weight " + std::to_string(w) +
                             " is not between 1 and 9");
  const int32_t size = BinIoUtils::readInt32(in);
  const int32_t count = readCount(in, "FieldsConfig", "field names", MAX_FIELDS);
  // Names gather in a local set, where a repeated name counts once; the members change only after
  // the last read has succeeded.
  std::set<std::string> names;
  for (int32_t i = 0; i < count; ++i)
    names.insert(BinIoUtils::readString(in, RecordLinkageConfig::MAX_STRING_LENGTH));
  weight = w;
  shinglesSize = size;
  fields.swap(names);
  return in.tellg() - start;
}

RecordLinkageRule::RecordLinkageRule(const RecordLinkageConfig& cfg) : config(cfg) {}

RecordLinkageRule::~RecordLinkageRule() = default;

RecordLinkageRuleType RecordLinkageRule::getFieldRuleType(const std::string& fieldName) const
{
  // Checked first, so that an unknown name throws and does not pass for RL_RULE_NONE. The weight
  // and size getters and setField get their name check from here.
  if (!isConfigField(config, fieldName))
    throw std::runtime_error(
        "given field does not appear in the RecordLinkageConfig object given to the c'tor");
  if (equalRuleFields.count(fieldName) != 0)
    return RL_RULE_EQUAL;
  for (const FieldsConfig& g : fieldsConfigs)
    if (g.fields.count(fieldName) != 0)
      return RL_RULE_SIMILAR;
  return RL_RULE_NONE;
}

const FieldsConfig& RecordLinkageRule::findFieldConfigOfField(const std::string& fieldName) const
{
  // The returned reference points into fieldsConfigs, so it must not be kept across a setField or
  // load that changes the groups.
  for (const FieldsConfig& g : fieldsConfigs)
    if (g.fields.count(fieldName) != 0)
      return g;
  throw std::runtime_error("Given field is not of rule type 'similar'");
}

int32_t RecordLinkageRule::getFieldShinglesWeight(const std::string& fieldName) const
{
  // Asking for the type first keeps findFieldConfigOfField from throwing on a field without a
  // group. The -1 cannot be mistaken for a weight, as those start at 1.
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).weight;
}

int32_t RecordLinkageRule::getFieldShinglesSize(const std::string& fieldName) const
{
  if (getFieldRuleType(fieldName) != RL_RULE_SIMILAR)
    return -1;
  return findFieldConfigOfField(fieldName).shinglesSize;
}

void RecordLinkageRule::setField(const std::string& fieldName,
                                 RecordLinkageRuleType type,
                                 int32_t shinglesWeight,
                                 int32_t shinglesSize)
{
  // An enum variable can hold a number outside the three named values. Without this check such a
  // type would take the field out of its place below and put it nowhere.
  RECORD_LINKAGE_RULE_TYPE_RANGE.check(type, "RecordLinkageRule::setField");
  const RecordLinkageRuleType cur = getFieldRuleType(fieldName);
  // For equality and none, the same type means nothing to do. A similarity field may still have to
  // change groups: from (3, 4), a call with (3, 4) returns here, while one with (3, 5) goes on to
  // the move.
  if (cur == type) {
    if (type != RL_RULE_SIMILAR)
      return;
    const FieldsConfig& g = findFieldConfigOfField(fieldName);
    if (g.weight == shinglesWeight && g.shinglesSize == shinglesSize)
      return;
  }

  // Take the field out of its current place.
  if (cur == RL_RULE_EQUAL) {
    equalRuleFields.erase(fieldName);
  } else if (cur == RL_RULE_SIMILAR) {
    for (auto it = fieldsConfigs.begin(); it != fieldsConfigs.end(); ++it) {
      if (it->fields.erase(fieldName) != 0) {
        // Erasing the emptied group keeps the rule that no group is empty. It also invalidates the
        // iterator, so the loop has to end here; nothing is left to find, since a field is in at
        // most one group.
        if (it->fields.empty())
          fieldsConfigs.erase(it);
        break;
      }
    }
  }

  // Put it where the type says.
  if (type == RL_RULE_EQUAL) {
    equalRuleFields.insert(fieldName);
  } else if (type == RL_RULE_SIMILAR) {
    // Joining a group that already has this weight and size keeps the pair unique across the list.
    for (FieldsConfig& g : fieldsConfigs) {
      if (g.weight == shinglesWeight && g.shinglesSize == shinglesSize) {
        g.fields.insert(fieldName);
        return;
      }
    }
    FieldsConfig g;
    // Throws for a weight outside 1 to 9 before push_back is reached, so no group with such a
    // weight enters the list.
    g.setWeight(shinglesWeight);
    g.shinglesSize = shinglesSize;
    g.fields.insert(fieldName);
    fieldsConfigs.push_back(std::move(g));
  }
}

std::streamoff RecordLinkageRule::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  // load reads in this same order, so a change to either method needs the matching change in the
  // other.
  config.save(out);
  BinIoUtils::writeInt32(out, static_cast<int>(equalRuleFields.size()));
  for (const std::string& f : equalRuleFields)
    BinIoUtils::writeString(out, f);
  BinIoUtils::writeInt32(out, static_cast<int>(fieldsConfigs.size()));
  for (const FieldsConfig& g : fieldsConfigs)
    g.save(out);
  return out.tellp() - start;
}

std::streamoff RecordLinkageRule::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  RecordLinkageConfig cfg(config);
  cfg.load(in);
  const std::string record = "RecordLinkageRule";
  const int32_t numEqual = readCount(in, record, "equality fields", MAX_COUNT);
  std::set<std::string> equalFields;
  // Strings are added as they are read and nothing is reserved from the count, so memory follows
  // the data and not the number claimed.
  for (int32_t i = 0; i < numEqual; ++i)
    equalFields.insert(BinIoUtils::readString(in, RecordLinkageConfig::MAX_STRING_LENGTH));
  const int32_t numGroups = readCount(in, record, "groups", MAX_COUNT);
  std::vector<FieldsConfig> groups;
  for (int32_t i = 0; i < numGroups; ++i) {
    FieldsConfig g;
    g.load(in);
    groups.push_back(std::move(g));
  }
  // The names are checked against cfg, the configuration just read, because the stream may bring
  // other fields than the rule held before.
  checkLoadedRule(cfg, equalFields, groups);

  // Past this point nothing is refused. The previous contents end up in the locals and are
  // released on return.
  config.swap(cfg);
  equalRuleFields.swap(equalFields);
  fieldsConfigs.swap(groups);
  return in.tellg() - start;
}

void RecordLinkageRule::debugPrint(const std::string& title,
                                   Verbosity level,
                                   std::ostream& out) const
{
  if (!title.empty())
    out << title << ":\n";
  if (level < VERBOSITY_REGULAR)
    return;
  out << "Field with equality rule: ";
  printJoined(out, equalRuleFields);
  out << "\n";
  out << "Field with similarity rule: ";
  for (const FieldsConfig& g : fieldsConfigs) {
    // Every group closes with a comma, the last one too, as in "{shingles weight= 3, shingles
    // size= 4, fields= city, name}, ".
    out << "{shingles weight= " << g.weight << ", shingles size= " << g.shinglesSize
        << ", fields= ";
    printJoined(out, g.fields);
    out << "}, ";
  }
  out << "\n\n";
}

bool operator==(const RecordLinkageRule& a, const RecordLinkageRule& b)
{
  if (a.config != b.config)
    return false;
  if (a.equalRuleFields != b.equalRuleFields)
    return false;
  // With equal counts and no repeated groups on either side, finding each group of a in b is
  // enough, since b then has no group to spare. Groups (3, 4), (5, 2) equal (5, 2), (3, 4) if
  // their fields agree.
  if (a.fieldsConfigs.size() != b.fieldsConfigs.size())
    return false;
  // Every group of a must have a group of b with the same weight, size and
  // fields; looked up in a set, so a large received rule costs n log n.
  using Key = std::tuple<int32_t, int32_t, const std::set<std::string>*>;
  auto less = [](const Key& x, const Key& y) {
    if (std::get<0>(x) != std::get<0>(y))
      return std::get<0>(x) < std::get<0>(y);
    if (std::get<1>(x) != std::get<1>(y))
      return std::get<1>(x) < std::get<1>(y);
    // Compares the sets behind the pointers; comparing addresses would never match a group of a
    // with one of b. The keys only point into the two rules, which spares copying the field names.
    return *std::get<2>(x) < *std::get<2>(y);
  };
  std::set<Key, decltype(less)> groupsOfB(less);
  for (const FieldsConfig& g : b.fieldsConfigs)
    groupsOfB.insert(Key(g.weight, g.shinglesSize, &g.fields));
  for (const FieldsConfig& g : a.fieldsConfigs)
    if (groupsOfB.count(Key(g.weight, g.shinglesSize, &g.fields)) == 0)
      return false;
  return true;
}

bool operator!=(const RecordLinkageRule& a, const RecordLinkageRule& b)
{
  return !(a == b);
}

} // namespace er
} // namespace kestrova
