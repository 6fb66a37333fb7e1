// Two parties in two processes: this program starts itself again as party B
// (fork and exec) and the parties exchange saved packages through pipes,
// length first, as examples/record_linkage_two_parties.cpp does.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageManager.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "support/ErTestSetup.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

// Set in the environment of the second process: "<csv>\n<fd in>\n<fd out>".
const char* const PARTY_B_VARIABLE = "KESTROVA_TEST_RECORD_LINKAGE_PARTY_B";

// A pipe may accept only part of the bytes, so the loop resumes from done; a call interrupted by a
// signal is repeated.
void writeAll(int fd, const std::string& bytes)
{
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      throw std::runtime_error("write to the other party failed");
    done += static_cast<size_t>(w);
  }
}

// Loops because one read can return fewer than n bytes. A return of 0 means no write end is open
// any more and throws.
std::string readAll(int fd, size_t n)
{
  std::string bytes(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, &bytes[done], n - done);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      throw std::runtime_error("the other party closed the connection");
    done += static_cast<size_t>(r);
  }
  return bytes;
}

void sendBytes(int fd, const std::string& bytes)
{
  // The length goes out in the machine's own byte order, which both ends share as they run the
  // same program on one machine.
  const uint64_t n = bytes.size();
  writeAll(fd, std::string(reinterpret_cast<const char*>(&n), 8) + bytes);
}

std::string receiveBytes(int fd)
{
  uint64_t n;
  std::memcpy(&n, readAll(fd, 8).data(), 8);
  // Checked before the buffer is allocated; the limit is 2^26 = 67108864 bytes.
  if (n > (uint64_t(1) << 26))
    throw std::runtime_error("message of " + std::to_string(n) + " bytes is too long");
  return readAll(fd, static_cast<size_t>(n));
}

// One party's run; A sends before it receives, B receives before it sends.
std::pair<int, int> runParty(bool isA, const std::string& csv, int in, int out)
{
  const RecordLinkageConfig config = plantedErConfig();
  RecordLinkageManager m(config);
  m.initRecordsFromFile(csv);
  // One swap of packages. The two sides must take opposite orders: if both sent first, packages
  // larger than a pipe's buffer would leave each blocked in write with nobody reading.
  auto exchange = [&](const RecordLinkagePackage& mine, const RecordLinkageRule& rule) {
    std::ostringstream saved;
    mine.save(saved);
    std::string theirs;
    if (isA) {
      sendBytes(out, saved.str());
      theirs = receiveBytes(in);
    } else {
      theirs = receiveBytes(in);
      sendBytes(out, saved.str());
    }
    std::istringstream loadFrom(theirs);
    RecordLinkagePackage p(rule);
    p.load(loadFrom);
    return p;
  };
  // Both processes must walk the rules and stages in the same order, since messages carry no tag.
  // Two rules, two stages and two swaps make 8 packages each way.
  for (const RecordLinkageRule& rule : {exactPlantedRule(config), fuzzyPlantedRule(config)}) {
    m.setCurrentRule(rule);
    for (int stage = 0; stage < 2; ++stage) {
      RecordLinkagePackage other =
          exchange(stage == 0 ? m.encryptFieldsForEqualRule() : m.encryptFieldsForSimilarRule(),
                   rule);
      // The other party's package gets this party's key and goes back, so both packages compared
      // below have been through both parties.
      m.applySecretKeyToRecords(other);
      const RecordLinkagePackage ownBack = exchange(other, rule);
      if (stage == 0)
        m.matchRecordsByEqualRule(ownBack, other);
      else
        m.matchRecordsBySimilarRule(ownBack, other);
    }
  }
  return m.getNumMatchedRecords(false);
}

// In the second process: runs party B before any test, sends its counts to
// party A and ends the process.
struct PartyBEntry
{
  // Runs during static initialisation, before main. Without the variable it returns and the tests
  // run as usual; with it, _exit ends the process here.
  PartyBEntry()
  {
    const char* spec = std::getenv(PARTY_B_VARIABLE);
    if (spec == nullptr)
      return;
    int status = 0;
    try {
      std::istringstream fields(spec);
      std::string csv, in, out;
      std::getline(fields, csv);
      std::getline(fields, in);
      std::getline(fields, out);
      const std::pair<int, int> counts = runParty(false, csv, std::stoi(in), std::stoi(out));
      const int32_t both[2] = {counts.first, counts.second};
      sendBytes(std::stoi(out), std::string(reinterpret_cast<const char*>(both), 8));
    } catch (const std::exception& e) {
      std::cerr << "party B: " << e.what() << std::endl;
      status = 3;
    }
    std::cout.flush();
    ::_exit(status);
  }
};
const PartyBEntry partyBEntry;

} // namespace

TEST(ErTwoProcessesTest, EachPartyInItsOwnProcessFindsThePlantedPairs)
{
  const std::string fixtures = erFixturesDir();
  int aToB[2], bToA[2];
  ASSERT_EQ(::pipe(aToB), 0);
  ASSERT_EQ(::pipe(bToA), 0);
  // The descriptors pass by number: they stay open across exec because pipe does not mark them
  // close-on-exec.
  const std::string spec =
      fixtures + "party_b.csv\n" + std::to_string(aToB[0]) + "\n" + std::to_string(bToA[1]);
  std::cout.flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes the ends it does not use; had it kept aToB's write end, its own reads could
  // never see end of file.
  if (child == 0) {
    ::close(aToB[1]);
    ::close(bToA[0]);
    ::setenv(PARTY_B_VARIABLE, spec.c_str(), 1);
    ::execl("/proc/self/exe", "party-b", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(aToB[0]);
  ::close(bToA[1]);
  std::pair<int, int> countsA{-1, -1};
  std::string countsB;
  try {
    countsA = runParty(true, fixtures + "party_a.csv", bToA[0], aToB[1]);
    countsB = receiveBytes(bToA[0]);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "party A: " << e.what();
  }
  ::close(aToB[1]);
  ::close(bToA[0]);
  // Party A's ends are closed by now even after an exception, so a child waiting in read gets end
  // of file and exits, and waitpid does not hang.
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(countsA, std::make_pair(12, 0));
  // Must be an ASSERT: after a failed exchange countsB is empty and the copy would read past its
  // end.
  ASSERT_EQ(countsB.size(), 8u);
  int32_t both[2];
  std::memcpy(both, countsB.data(), 8);
  EXPECT_EQ(std::make_pair(both[0], both[1]), std::make_pair(12, 0));
}
