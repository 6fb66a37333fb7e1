#ifndef KESTROVA_TESTS_SUPPORT_ERTESTSETUP_H_
#define KESTROVA_TESTS_SUPPORT_ERTESTSETUP_H_

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"

namespace kestrova {
namespace er {

class RecordLinkageManager;

/// The directory of the record-linkage fixtures (with a trailing slash).
std::string erFixturesDir();

/// The configuration of the planted tables party_a.csv and party_b.csv:
/// fields id, first, last, dob keyed by first; 20 bands of size 1.
RecordLinkageConfig plantedErConfig();

/// Iteration 1 of the planted run: first, last and dob equal.
RecordLinkageRule exactPlantedRule(const RecordLinkageConfig& c);

/// Iteration 2: dob equal; first and last similar (weight 1, shingles of 3).
RecordLinkageRule fuzzyPlantedRule(const RecordLinkageConfig& c);

/// The one-to-one matches of a, as pairs of the id column of both parties.
std::set<std::pair<std::string, std::string>> matchedErIds(const RecordLinkageManager& a,
                                                           const RecordLinkageManager& b);

/// Little-endian writers for crafted records: a 32-bit int, a 64-bit
/// unsigned, and a string as its length with the terminating zero, then its
/// bytes and the zero.
void appendInt32(std::string& s, std::int32_t v);
void appendUint64(std::string& s, std::uint64_t v);
void appendSizedString(std::string& s, const std::string& v);

/// The bytes that obj.save writes.
template <class T>
std::string erSavedBytes(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

/// Expects every proper prefix of bytes to be refused by target.load and to
/// leave target as it was.
template <class T>
void expectEveryTruncationRefused(const std::string& bytes, T& target)
{
  const std::string before = erSavedBytes(target);
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::istringstream in(bytes.substr(0, len));
    EXPECT_ANY_THROW(target.load(in)) << "length " << len;
    EXPECT_EQ(erSavedBytes(target), before) << "length " << len;
  }
}

} // namespace er
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_ERTESTSETUP_H_
