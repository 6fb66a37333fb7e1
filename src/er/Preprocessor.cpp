/*
 * Loads comma-separated records and turns them into the weighted shingles that MinHash consumes.
 * The constructor reads the nickname table and maps each field name to its column, which loading
 * and shingling both rely on. Each input line is parsed, then kept twice, as read in rawRecords
 * and normalized in records; the two lists must stay the same length and order, so they are
 * filled, cleared and shuffled together. After loading, breakToShinglesByRule joins the fields of
 * each rule group and cuts the text into overlapping pieces. Limits have to be set before loading
 * to affect it.
 */
#include "er/Preprocessor.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "er/RecordLinkagePackage.h"
#include "hebase/FileUtils.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/TextIoUtils.h"

namespace kestrova {
namespace er {

namespace {

// Drops one carriage return at the end of a line, so that files with CRLF
// line ends read as files with LF ends.
void dropCarriageReturn(std::string& line)
{
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
}

// Compares with fixed characters instead of calling std::isspace, so the answer depends neither on
// the locale nor on whether char is signed.
bool isCsvWhiteSpace(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The items joined by sep.
template <typename C>
std::string join(const C& items, const std::string& sep)
{
  std::string res;
  // A flag is needed because res may still be empty after the first item: "" and "a" joined by "-"
  // must give "-a".
  bool first = true;
  for (const std::string& s : items) {
    if (!first)
      res += sep;
    res += s;
    first = false;
  }
  return res;
}

// "{'a', 'b'}", the debug form of a list of shingles.
template <typename C>
std::string quotedList(const C& items)
{
  return "{'" + join(items, "', '") + "'}";
}

} // namespace

// Members are initialized in the order the class declares them, so resourcesDir must be declared
// before nickToNamePath, which is built from it.
Preprocessor::Preprocessor(const RecordLinkageConfig& cfg)
    : verbosity(cfg.getVerbosity()),
      resourcesDir(getResourcesDir()),
      nickToNamePath(resourcesDir + "/er/nick_to_name.csv"),
      config(cfg)
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  readNamesCsv(nickToNamePath);
  const std::vector<std::string>& names = config.getFieldsNames();
  if (names.empty())
    throw std::runtime_error("RecordLinkageConfig doesn't contains field names");
  // A field's position in the configuration is its column in the input. If a name occurs twice,
  // the later column wins.
  for (size_t k = 0; k < names.size(); ++k)
    fieldIndex[names[k]] = static_cast<int32_t>(k);
}

// An empty field that ends in the delimiter is accepted, because the delimiter counts as
// extracted. The call throws only when nothing at all is left to read or the stream is broken.
void Preprocessor::safeGetLine(std::istream& in, std::string& out, char delimiter)
{
  std::getline(in, out, delimiter);
  if (in.fail() || in.bad())
    throw std::runtime_error("getLine failed");
}

void Preprocessor::readNamesCsv(const std::string& path)
{
  std::ifstream in = FileUtils::openIfstream(path, std::ios_base::binary, std::ios_base::badbit);
  std::string line;
  if (!TextIoUtils::readLine(in, line)) // the header
    throw std::runtime_error("getLine failed");
  // Filled apart and swapped in at the end, so a bad row throws without touching the current
  // table.
  std::map<std::string, std::string> table;
  while (TextIoUtils::readLine(in, line)) {
    dropCarriageReturn(line);
    std::istringstream fields(line);
    std::string nickname, name;
    safeGetLine(fields, nickname, ',');
    // Reading up to a line end, which the line no longer contains, takes the whole rest:
    // "bob,robert,x" maps bob to "robert,x". A row with no comma, or with nothing after it,
    // throws.
    safeGetLine(fields, name, '\n');
    // A later row replaces an earlier one for the same nickname. Entries are stored as written,
    // while lookups use cleaned values, so a key matches only if it is in the form cleanElements
    // produces.
    table[nickname] = name;
  }
  nickToName.swap(table);
}

void Preprocessor::setLimits(int64_t recordLength, int64_t records)
{
  // Both values are checked before either is stored, so a refused call leaves the previous limits
  // in force.
  if (recordLength < 1 || records < 1 || records > RecordLinkagePackage::MAX_RECORDS)
    throw std::invalid_argument("Preprocessor::setLimits - a record length of " +
                                std::to_string(recordLength) + " bytes and " + std::to_string(records) +
                                " records: each must be at least 1, the records at most " +
                                std::to_string(RecordLinkagePackage::MAX_RECORDS));
  maxRecordLength = recordLength;
  maxRecords = records;
}

void Preprocessor::initFromFile(const std::string& csvPath, int32_t numSamples)
{
  if (config.getVerbosity() > VERBOSITY_NONE)
    std::cout << "csvPath=" << csvPath << std::endl;
  std::ifstream in =
      FileUtils::openIfstream(csvPath, std::ios_base::binary, std::ios_base::badbit);
  initFromStream(in, numSamples);
}

void Preprocessor::initFromStream(std::istream& in, int32_t numSamples)
{
  TimerSectionGuard timer("Preprocessor::initFromStream");
  // Only a non-empty list counts as initialized: after an input that gave no records, another can
  // still be loaded.
  if (!records.empty())
    throw std::runtime_error("Preprocessor was already initialized");
  if (config.getVerbosity() > VERBOSITY_NONE) {
    std::cout << "Initializing preprocessor... [Number of samples to take= ";
    if (numSamples == -1)
      std::cout << "take all";
    else
      std::cout << numSamples;
    std::cout << "]" << std::endl;
  }
  try {
    std::string line;
    for (int64_t j = 0; numSamples == -1 || j < numSamples; ++j) {
      const TextIoUtils::LineRead read = TextIoUtils::readBoundedLine(in, line, maxRecordLength);
      if (read == TextIoUtils::LineRead::END)
        break;
      const std::string where = " at line " + std::to_string(j + 1);
      if (read == TextIoUtils::LineRead::TOO_LONG)
        throw std::runtime_error("Preprocessor::initFromStream - a record longer than the limit of " +
                                 std::to_string(maxRecordLength) + " bytes" + where +
                                 " (Preprocessor::setLimits)");
      // Must come before the test for an empty line, or a blank line with a CRLF end would be
      // parsed as a record.
      dropCarriageReturn(line);
      // The first blank line ends the input, and whatever follows it is not read.
      if (line.empty())
        break;
      // Tested after the end and blank-line checks, so an input of exactly maxRecords records is
      // accepted. With a limit of 2, a non-empty third line has j = 2 and is refused.
      if (j >= maxRecords)
        throw std::runtime_error("Preprocessor::initFromStream - more records than the limit of " +
                                 std::to_string(maxRecords) + where + " (Preprocessor::setLimits)");
      addRecordFromLine(line);
    }
  } catch (...) {
    // All or nothing: a refused line leaves no record behind, so the
    // corrected input can be loaded into this preprocessor.
    records.clear();
    rawRecords.clear();
    throw;
  }
  randomShuffle();
  if (config.getVerbosity() > VERBOSITY_NONE)
    std::cout << "Preprocessor initialized successfully with " << records.size()
              << " records." << std::endl
              << std::endl;
}

// Splits one line at its commas and appends the raw and cleaned forms as a pair. White space
// before a field is skipped, and "a,,b" has an empty middle field. A comma at the very end starts
// no further field, so an empty last column has to be written as a pair of quotes.
void Preprocessor::addRecordFromLine(const std::string& line)
{
  std::istringstream in(line);
  Record values;
  for (;;) {
    in >> std::ws;
    if (in.fail())
      break;
    if (in.peek() == '"') {
      // Inside quotes a comma is ordinary text and a backslash makes the next character literal,
      // so \n stands for the letter n. A doubled quote is no escape: "a""b" yields just a. Without
      // a closing quote the field runs to the end of the line.
      in.get();
      std::string value;
      char c;
      while (in.get(c)) {
        if (c == '\\') {
          if (!in.get(c))
            break;
          value += c;
        } else if (c == '"') {
          break;
        } else {
          value += c;
        }
      }
      values.push_back(std::move(value));
      // Whatever follows the closing quote, up to the next comma, is dropped.
      in.clear(in.rdstate() & ~std::ios_base::failbit);
      in.ignore(std::numeric_limits<std::streamsize>::max(), ',');
    } else {
      std::string value;
      // Fails only when no characters are left. The failed state then makes the check at the top
      // of the loop end the parse.
      if (!std::getline(in, value, ','))
        continue;
      values.push_back(std::move(value));
    }
  }
  if (values.size() != config.getFieldsNames().size())
    throw std::runtime_error("Number of columns in the row doesn't match number of fields.");
  // The cleaning works on a copy so that the raw values survive. Nicknames are replaced last
  // because the table is searched with the cleaned text.
  Record cleaned = values;
  cleanElements(cleaned);
  changeNickToName(cleaned);
  rawRecords.push_back(std::move(values));
  // If the second append fails, the first is undone, so both lists keep equal lengths and an index
  // means the same record in each.
  try {
    records.push_back(std::move(cleaned));
  } catch (...) {
    rawRecords.pop_back();
    throw;
  }
}

// Reduces each value to lower-case ASCII letters, digits and single spaces: " St. John " becomes
// "st john". Only white space is trimmed beforehand, so other trailing bytes leave one space and
// "Ann." becomes "ann ". No '-' survives, which frees that character to separate fields in
// breakToShinglesByRule.
void Preprocessor::cleanElements(Record& values) const
{
  for (std::string& value : values) {
    size_t end = value.size();
    while (end > 0 && isCsvWhiteSpace(value[end - 1]))
      --end;
    size_t begin = 0;
    while (begin < end && isCsvWhiteSpace(value[begin]))
      ++begin;
    std::string cleaned;
    bool lastKept = false;
    for (size_t i = begin; i < end; ++i) {
      char c = value[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        cleaned += c;
        lastKept = true;
      } else if (lastKept) {
        // Every other byte, each byte of a multi-byte character included,
        // separates words.
        cleaned += ' ';
        lastKept = false;
      }
    }
    value.swap(cleaned);
  }
}

// The whole field must equal a nickname; a single word inside a longer value is not replaced. The
// lookup is done once, so a replacement that is itself a nickname stays. A name field missing from
// the configured fields throws std::out_of_range.
void Preprocessor::changeNickToName(Record& values) const
{
  const int32_t i = fieldIndex.at(config.getNameFieldName());
  const auto it = nickToName.find(values.at(i));
  if (it != nickToName.end())
    values[i] = it->second;
}

void Preprocessor::randomShuffle()
{
  std::random_device device;
  std::mt19937 gen(device());
  // Fisher-Yates shuffle: each position, from the last down, swaps with a random one at or below
  // it. Both lists use the same j, which keeps the pairs aligned. For an empty list i starts at -1
  // and nothing happens.
  for (int64_t i = static_cast<int64_t>(records.size()) - 1; i >= 0; --i) {
    std::uniform_int_distribution<int64_t> dist(0, i);
    const int64_t j = dist(gen);
    std::swap(records[i], records[j]);
    std::swap(rawRecords[i], rawRecords[j]);
  }
}

// Produces the shingles of all groups in one list, where a group's position in the rule becomes
// its number in the text. Equal substrings from different groups therefore stay distinct, and
// reordering the groups changes the shingles.
std::vector<std::string> Preprocessor::breakToShinglesByRule(int32_t recordIndex,
                                                             const RecordLinkageRule& rule) const
{
  // The sign is tested first because a negative index cast to size_t would turn into a huge value.
  if (recordIndex < 0 || static_cast<size_t>(recordIndex) >= records.size())
    throw std::out_of_range("Preprocessor::breakToShinglesByRule - record index " +
                            std::to_string(recordIndex) + " is out of range [0, " +
                            std::to_string(records.size()) + ")");
  const Record& record = records[recordIndex];
  std::vector<std::string> res;
  const std::vector<FieldsConfig>& groups = rule.getFieldsConfigs();
  for (size_t k = 0; k < groups.size(); ++k) {
    std::string joined;
    bool first = true;
    for (const std::string& field : groups[k].fields) {
      // find, never operator[]: many threads read the index at once.
      const auto it = fieldIndex.find(field);
      if (it == fieldIndex.end())
        throw std::invalid_argument("Preprocessor::breakToShinglesByRule - the rule's field '" +
                                    field + "' is not one of the configuration's fields");
      // Fields "john" and "smith" become "john-smith". The separator is added even next to an
      // empty field, so field positions do not shift.
      if (!first)
        joined += "-";
      joined += record.at(it->second);
      first = false;
    }
    breakToShingles(joined, static_cast<int32_t>(k), groups[k].weight,
                    groups[k].shinglesSize, res);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    std::cout << "Preprocessor::breakToShinglesByFieldsConfigs [record= " << recordIndex << "]"
              << std::endl
              << "output shingles:" << quotedList(res) << std::endl
              << std::endl;
  return res;
}

// Emits one shingle per character of str, as weight, substring, group and the positions of the
// fields it covers. For "ab-cd" with size 3, group 0 and weight 2 the results are 2_ab-_0_0,
// 2_b-c_0_0_1, 2_-cd_0_1, 2_cda_0_1 and 2_dab_0_1. An empty string gives none, and repeated
// substrings are kept.
void Preprocessor::breakToShingles(std::string str,
                                   int32_t group,
                                   int32_t weight,
                                   int32_t shinglesSize,
                                   std::vector<std::string>& out) const
{
  // Every substring must have at least 2 characters for the field positions
  // below to be meaningful.
  if (shinglesSize < 2)
    throw std::invalid_argument("breakToShingles: the shingle size must be at least 2, while " +
                                std::to_string(shinglesSize) + " is given");
  const bool print = verbosity == VERBOSITY_EXTRA_DETAILED;
  if (print)
    std::cout << "Preprocessor::breakToShingles" << std::endl
              << "str= " << str << std::endl
              << "group= " << group << std::endl
              << "weight= " << weight << std::endl
              << "shignleSize= " << shinglesSize << std::endl
              << "shingles without weights extension: " << std::endl
              << "{";
  // Taken before the string is extended, so the loop starts a shingle only at original characters.
  const size_t length = str.size();
  const size_t size = static_cast<size_t>(shinglesSize);
  // Shingles wrap around from the end of the string to its start.
  str += str.substr(0, std::min(size, length));
  const std::string prefix = std::to_string(weight) + "_";
  const std::string groupText = "_" + std::to_string(group);
  int fieldPos = 0;
  for (size_t p = 0; p < length; ++p) {
    // Strings shorter than the size yield shorter pieces: "a" with size 3 is extended to "aa" and
    // gives "aa". The wrapped part has at least one character, so each piece has two or more and
    // the inner range below is valid.
    const std::string sub = str.substr(p, size);
    // A separator at either end of the substring does not reach a second field.
    int touched = 1;
    if (sub.size() != 2)
      touched += static_cast<int>(std::count(sub.begin() + 1, sub.end() - 1, '-'));
    // Advances before the positions are written, so a piece that starts with a separator is
    // counted to the field after it.
    if (sub[0] == '-')
      ++fieldPos;
    std::string shingle = sub + groupText;
    for (int l = fieldPos; l < fieldPos + touched; ++l)
      shingle += "_" + std::to_string(l);
    if (print)
      std::cout << "'" << shingle << "'" << (p + 1 < length ? "," : "");
    out.push_back(prefix + shingle);
  }
  if (print)
    std::cout << "\x7f}" << std::endl << std::endl;
}

// Compares distinct shingles, so repeats do not count, and weights matter only as part of the
// text. Lists a, a, b and b, c share 1 of 3 and give 1/3. Two empty lists divide 0 by 0, which
// yields NaN.
double Preprocessor::Jaccard(const std::vector<std::string>& shinglesA,
                             const std::vector<std::string>& shinglesB,
                             int32_t verbosity)
{
  const bool print = verbosity > VERBOSITY_NONE;
  if (print)
    std::cout << "Preprocessor::Jaccard" << std::endl
              << "shingleSetA:" << quotedList(shinglesA) << std::endl
              << "shingleSetB:" << quotedList(shinglesB) << std::endl;
  // The sets drop duplicates and also supply the sorted order that set_intersection and set_union
  // require.
  const std::set<std::string> a(shinglesA.begin(), shinglesA.end());
  const std::set<std::string> b(shinglesB.begin(), shinglesB.end());
  std::vector<std::string> intersection, unionSet;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(),
                        std::back_inserter(intersection));
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(unionSet));
  if (print)
    std::cout << "intersection (size= " << intersection.size() << "):" << std::endl
              << quotedList(intersection) << std::endl
              << std::endl
              << "union: (size= " << unionSet.size() << "):" << std::endl
              << quotedList(unionSet) << std::endl
              << std::endl;
  return static_cast<double>(intersection.size()) / static_cast<double>(unionSet.size());
}

} // namespace er
} // namespace kestrova
