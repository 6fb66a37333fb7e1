/*
 * Runs a table of fuzz cases in one of three ways: writing seed files, checking a directory of
 * seeds, or running one input per call. In each, the first byte of an input selects the case by
 * its remainder modulo the table size, and the rest is the body. initialise comes first and ends
 * the process in the first two modes; otherwise runCase follows for each input.
 * keepsTargetOnRefusal records the message of a refused load in a process-wide slot, from which
 * checkSeeds sorts each seed into loaded, refused in the body or refused at the header.
 */
#include "FuzzSupport.h"

#include "environment/TestEnvironment.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

#include "hebase/utils/SaveableHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>

namespace kestrova::fuzz {

namespace {

/// Swallows everything written to it.
class NullBuffer : public std::streambuf
{
protected:
  int overflow(int c) override { return c; }
  // Reporting all n characters as written keeps the stream in a good state, so code that checks
  // its output sees no failure.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

/// The message of the last refused load of keepsTargetOnRefusal (empty when the last load succeeded).
std::optional<std::string>& lastRefusal()
{
  // A successful load does not clear this; checkSeeds resets it before each seed. When a case
  // loads several times, the last refusal therefore decides how its seed is counted.
  static std::optional<std::string> message;
  return message;
}

/// Whether a refusal message is one of the header checks: a load refused there never reached its parser.
bool isHeaderRefusal(const std::string& message)
{
  static const char* const headerMessages[] = {
      "not an Kestrova file", "unsupported version", "mismatching class name field", "mismatching contexts",
      "unrecognized Saveable object", "was written for other parameters",
      "not a ciphertext cache file", "it was written for "};
  // Matches by substring, since a message may carry more text around the fixed part. A header
  // message whose wording is not in the list is counted as a body refusal.
  return std::any_of(std::begin(headerMessages), std::end(headerMessages),
                     [&](const char* m) { return message.find(m) != std::string::npos; });
}

/// Silences std::cout and std::cerr.
void silenceLibrary()
{
  // Static because both streams keep the pointer after this function returns. Output through
  // printf and fprintf does not pass through these buffers, so the reports and abort messages here
  // still appear.
  static NullBuffer sink;
  std::cout.rdbuf(&sink);
  std::cerr.rdbuf(&sink);
}

/// Loads every seed file of dir through its case and reports what reached the parsers (see initialise).
int checkSeeds(const std::vector<FuzzCase>& cases, const std::string& dir)
{
  struct Count
  {
    int seeds = 0, loaded = 0, body = 0, header = 0;
  };
  std::vector<Count> counts(cases.size());
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file())
      paths.push_back(entry.path().string());
  // Directory iteration has no specified order; sorting makes the report repeatable.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> headerRefusals;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
      continue;
    // Must select as runCase does. With 8 cases a first byte of 10 gives case 2. The cast matters
    // where char is signed: a negative value would become a huge index before the modulo.
    const std::size_t index = static_cast<unsigned char>(bytes[0]) % cases.size();
    Count& c = counts[index];
    ++c.seeds;
    lastRefusal().reset();
    cases[index].load(bytes.substr(1)); // never skipped
    // A case that swallows its exceptions without going through keepsTargetOnRefusal records
    // nothing, so its seeds count as loaded.
    if (!lastRefusal())
      ++c.loaded;
    else if (!isHeaderRefusal(*lastRefusal()))
      ++c.body;
    else {
      ++c.header;
      headerRefusals.push_back(path + ": " + *lastRefusal());
    }
  }
  int status = 0;
  Count total;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Count& c = counts[i];
    std::printf("kestrova fuzz: %-28s %3d seeds: %3d loaded, %3d refused in the body, %3d refused at the header\n",
                cases[i].name.c_str(), c.seeds, c.loaded, c.body, c.header);
    if (c.seeds == 0) {
      std::printf("kestrova fuzz: case %s has no seed in %s\n", cases[i].name.c_str(), dir.c_str());
      status = 1;
    }
    total.seeds += c.seeds;
    total.loaded += c.loaded;
    total.body += c.body;
    total.header += c.header;
  }
  for (const std::string& r : headerRefusals)
    std::printf("kestrova fuzz: refused at the header: %s\n", r.c_str());
  std::printf("kestrova fuzz: %d seeds, %d reach their parser (%d loaded, %d refused in the body), %d refused at "
              "the header\n",
              total.seeds, total.loaded + total.body, total.loaded, total.body, total.header);
  if (total.header > 0)
    status = 1;
  std::fflush(stdout);
  return status;
}

} // namespace

std::string withContextId(std::string bytes, int contextId)
{
  // With a single id, the clamped index in withContextIds gives it to every header that is
  // patched.
  return withContextIds(std::move(bytes), {contextId});
}

std::string withContextIds(std::string bytes, const std::vector<int>& contextIds)
{
  static const bool keep = std::getenv("KESTROVA_FUZZ_KEEP_CONTEXT_IDS") != nullptr;
  if (keep)
    return bytes;
  // The first eight bytes of every header: the magic number and the current version.
  static const std::string prefix = [] {
    std::ostringstream out;
    SaveableHeader("", 0).save(out);
    return out.str().substr(0, 8);
  }();
  const std::size_t n = bytes.size();
  std::size_t patched = 0;
  for (std::size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
    std::int32_t nameLength = 0; // with its terminating zero byte
    // Ends the search, as later matches leave even less room for the length field; the other
    // checks only skip one match.
    if (at + 12 > n)
      break;
    std::memcpy(&nameLength, &bytes[at + 8], 4);
    if (nameLength < 2 || nameLength > SaveableHeader::CLASS_NAME_READ_LIMIT)
      continue;
    // For a header at 0 with a 12-character class name, nameLength is 13, so the id occupies bytes
    // 25 to 28 and n must be at least 29.
    const std::size_t idAt = at + 12 + static_cast<std::size_t>(nameLength);
    if (idAt + 4 > n)
      continue;
    std::int32_t stored = 0;
    std::memcpy(&stored, &bytes[idAt], 4);
    // The empty check also protects size() - 1 below from wrapping around.
    if (stored == -1 || contextIds.empty())
      continue;
    // The counter advances only when an id is replaced, so skipped headers use up no entry. With
    // ids {7, 9}, three patched headers get 7, 9 and 9.
    const std::int32_t id = contextIds[std::min(patched++, contextIds.size() - 1)];
    std::memcpy(&bytes[idAt], &id, 4);
  }
  return bytes;
}

std::shared_ptr<MockupContext> initialisedMockup(int slots, int depth, int fractional, int integer)
{
  auto c = std::make_shared<MockupContext>();
  c->init(HeConfigRequirement::insecure(slots, depth, fractional, integer));
  return c;
}

std::string savedBytes(const std::function<void(std::ostream&)>& save)
{
  std::ostringstream out;
  save(out);
  return out.str();
}

void require(bool condition, const char* what)
{
  if (!condition) {
    std::fprintf(stderr, "kestrova fuzz: %s\n", what);
    std::fflush(stderr);
    std::abort();
  }
}

void keepsTargetOnRefusal(const char* what, const std::string& body,
                          const std::function<void(std::ostream&)>& save,
                          const std::function<void(std::istream&)>& load)
{
  // Taken before the load, because the comparison after a refusal needs the untouched state.
  const std::string before = savedBytes(save);
  std::istringstream in(body);
  try {
    load(in);
  } catch (const std::exception& e) {
    lastRefusal() = e.what();
    if (savedBytes(save) != before) {
      std::fprintf(stderr, "kestrova fuzz: a refused %s load changed its target\n", what);
      std::fflush(stderr);
      std::abort();
    }
  }
}

void runCase(const std::vector<FuzzCase>& cases, const std::uint8_t* data, std::size_t size)
{
  // Commas around both the list and the name make only whole names match: "data" does not skip
  // "data-2". Spaces in the list are not trimmed.
  static const std::string skipped = [] {
    const char* list = std::getenv("KESTROVA_FUZZ_SKIP_CASES");
    return list ? "," + std::string(list) + "," : std::string();
  }();
  if (size == 0 || cases.empty())
    return;
  const FuzzCase& c = cases[data[0] % cases.size()];
  if (!skipped.empty() && skipped.find("," + c.name + ",") != std::string::npos)
    return;
  // A one-byte input is valid and hands the case an empty body.
  c.load(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
}

void initialise(const std::vector<FuzzCase>& cases)
{
  if (const char* dir = std::getenv("KESTROVA_FUZZ_SEEDS_DIR")) {
    int written = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> seeds = cases[i].seeds();
      for (std::size_t k = 0; k < seeds.size(); ++k) {
        std::string path = std::string(dir) + "/" + cases[i].name + "-" + std::to_string(k);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The index comes back from the modulo unchanged as long as the table has at most 256
        // cases, the range of one byte.
        out.put(static_cast<char>(i));
        out.write(seeds[k].data(), static_cast<std::streamsize>(seeds[k].size()));
        if (!out) {
          std::fprintf(stderr, "kestrova fuzz: cannot write %s\n", path.c_str());
          std::exit(1);
        }
        ++written;
      }
    }
    std::printf("kestrova fuzz: wrote %d seeds into %s\n", written, dir);
    std::exit(0);
  }
  // Done before the seed check, so that library messages do not mix with its printed report.
  if (!std::getenv("KESTROVA_FUZZ_VERBOSE"))
    silenceLibrary();
  if (const char* dir = std::getenv("KESTROVA_FUZZ_CHECK_SEEDS"))
    std::exit(checkSeeds(cases, dir));
}

std::string fixturesDir()
{
  return kestrova::testenv::sourceDir() + "/tests/fixtures";
}

} // namespace kestrova::fuzz
