// Kestrova record linkage between two parties, each in its own process with its own secret.
//
//   record_linkage_two_parties [party_a.csv party_b.csv]
//
// Without arguments the parties link the two planted tables of examples/data, where records 1 to 12 of
// each table are the same people (some names spelled differently), and the run fails unless each party
// finds 12 one-to-one matches and blocks none.
//
// This process is party A. It starts party B as a second process of this program (fork and exec),
// and the two exchange their packages through two pipes: each message is its length (8 bytes,
// little-endian) followed by the package's binary form. Party A always sends before it receives and
// party B always receives before it sends, so neither waits on the other. Each party runs the same
// two rules (first, last and date of birth equal; then date of birth equal and the names similar)
// and prints its one-to-one matches.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// Largest message accepted from the other party.
constexpr uint64_t MAX_MESSAGE = uint64_t(1) << 30;

void writeAll(int fd, const char* data, size_t n)
{
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      throw std::runtime_error(std::string("write to the other party failed: ") + std::strerror(errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void readAll(int fd, char* data, size_t n)
{
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      throw std::runtime_error("the other party closed the connection");
    data += r;
    n -= static_cast<size_t>(r);
  }
}

// One package: its length first, then its binary form.
void send(int fd, const RecordLinkagePackage& p)
{
  std::ostringstream out;
  p.save(out);
  const std::string bytes = out.str();
  char len[8];
  for (int i = 0; i < 8; ++i)
    len[i] = static_cast<char>((static_cast<uint64_t>(bytes.size()) >> (8 * i)) & 0xff);
  writeAll(fd, len, 8);
  writeAll(fd, bytes.data(), bytes.size());
}

// Reads one package of the other party; the whole message must be one package.
RecordLinkagePackage receive(int fd, const RecordLinkageRule& rule)
{
  unsigned char len[8];
  readAll(fd, reinterpret_cast<char*>(len), 8);
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i)
    n |= static_cast<uint64_t>(len[i]) << (8 * i);
  if (n > MAX_MESSAGE)
    throw std::runtime_error("message of " + std::to_string(n) + " bytes exceeds the maximum of " +
                             std::to_string(MAX_MESSAGE));
  std::string bytes(static_cast<size_t>(n), '\0');
  readAll(fd, &bytes[0], bytes.size());
  std::istringstream in(bytes);
  RecordLinkagePackage p(rule);
  if (p.load(in) != static_cast<std::streamoff>(n))
    throw std::runtime_error("the message holds more than one package");
  return p;
}

RecordLinkageConfig sharedConfig()
{
  RecordLinkageConfig c;
  c.setRecordsFields({"id", "first", "last", "dob"}, "first");
  c.setNumBandsAndSizeBands(20, 1);
  return c;
}

std::vector<RecordLinkageRule> sharedRules(const RecordLinkageConfig& c)
{
  RecordLinkageRule exact(c);
  for (const char* f : {"first", "last", "dob"})
    exact.setField(f, RL_RULE_EQUAL, 1, 2);
  RecordLinkageRule fuzzy(c);
  fuzzy.setField("dob", RL_RULE_EQUAL, 1, 2);
  fuzzy.setField("first", RL_RULE_SIMILAR, 1, 3);
  fuzzy.setField("last", RL_RULE_SIMILAR, 1, 3);
  return {exact, fuzzy};
}

// One party's whole run; returns its (matched, blocked) counts.
std::pair<int, int> runParty(bool isA, const std::string& csv, int in, int out)
{
  const RecordLinkageConfig config = sharedConfig();
  RecordLinkageManager m(config);
  m.initRecordsFromFile(csv);
  // Sends mine and receives the other's, in the order that keeps the pipes moving.
  auto exchange = [&](const RecordLinkagePackage& mine, const RecordLinkageRule& rule) {
    if (isA) {
      send(out, mine);
      return receive(in, rule);
    }
    RecordLinkagePackage theirs = receive(in, rule);
    send(out, mine);
    return theirs;
  };
  for (const RecordLinkageRule& rule : sharedRules(config)) {
    m.setCurrentRule(rule);
    for (int stage = 0; stage < 2; ++stage) {
      const RecordLinkagePackage own =
          stage == 0 ? m.encryptFieldsForEqualRule() : m.encryptFieldsForSimilarRule();
      RecordLinkagePackage other = exchange(own, rule);
      m.applySecretKeyToRecords(other);
      const RecordLinkagePackage ownBack = exchange(other, rule);
      if (stage == 0)
        m.matchRecordsByEqualRule(ownBack, other);
      else
        m.matchRecordsBySimilarRule(ownBack, other);
    }
  }
  const std::pair<int, int> counts = m.getNumMatchedRecords(false);
  std::cout << "Party " << (isA ? "A" : "B") << ": " << counts.first << " matched, "
            << counts.second << " blocked" << std::endl;
  m.reportMatchedRecords(false);
  return counts;
}

// The planted tables: each party matches its records 1 to 12, one to one.
constexpr int PLANTED_MATCHES = 12;

// Whether a party's counts agree with the planted tables' (always, for tables of the caller's).
bool agreesWithPlanted(bool isA, bool planted, std::pair<int, int> counts)
{
  if (!planted || counts == std::make_pair(PLANTED_MATCHES, 0))
    return true;
  std::cerr << "Party " << (isA ? "A" : "B") << " found " << counts.first << " matched and " << counts.second
            << " blocked records; the planted tables hold " << PLANTED_MATCHES << " matches and none blocked"
            << std::endl;
  return false;
}

} // namespace

int main(int argc, char** argv)
{
  try {
    // Party B: --party-b table in-fd out-fd planted(0|1)
    if (argc == 6 && std::string(argv[1]) == "--party-b")
      return agreesWithPlanted(false, std::string(argv[5]) == "1",
                      runParty(false, argv[2], std::stoi(argv[3]), std::stoi(argv[4])))
                 ? 0
                 : 1;
    if (argc != 1 && argc != 3) {
      std::cerr << "usage: " << argv[0] << " [party_a.csv party_b.csv]" << std::endl;
      return 2;
    }
    const bool planted = argc == 1;
    const std::string tableA = planted ? KESTROVA_EXAMPLES_DATA_DIR "/party_a.csv" : argv[1];
    const std::string tableB = planted ? KESTROVA_EXAMPLES_DATA_DIR "/party_b.csv" : argv[2];
    int aToB[2], bToA[2];
    if (::pipe(aToB) != 0 || ::pipe(bToA) != 0)
      throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
      throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (child == 0) {
      ::close(aToB[1]);
      ::close(bToA[0]);
      const std::string inFd = std::to_string(aToB[0]), outFd = std::to_string(bToA[1]);
      ::execl("/proc/self/exe", argv[0], "--party-b", tableB.c_str(), inFd.c_str(), outFd.c_str(),
              planted ? "1" : "0", static_cast<char*>(nullptr));
      std::cerr << "exec failed: " << std::strerror(errno) << std::endl;
      ::_exit(127);
    }
    ::close(aToB[0]);
    ::close(bToA[1]);
    int status = 0;
    std::pair<int, int> counts;
    try {
      counts = runParty(true, tableA, bToA[0], aToB[1]);
    } catch (...) {
      ::close(aToB[1]);
      ::close(bToA[0]);
      ::waitpid(child, &status, 0);
      throw;
    }
    ::close(aToB[1]);
    ::close(bToA[0]);
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << "party B failed" << std::endl;
      return 1;
    }
    return agreesWithPlanted(true, planted, counts) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
