// Tests of how the Lattigo bridge is opened: not when the library loads but on
// the first Lattigo call, so that a process forked before that call can use
// Lattigo itself, while a child forked after it fails every call at once
// (Go's runtime does not survive fork) instead of blocking forever; and the
// errors for a bridge file that cannot be opened.
//
// The first test needs a process that has not used Lattigo yet. ctest runs
// every test in a process of its own; when the program runs several tests in
// one process and Lattigo is already open, the test runs itself again in a
// fresh process of the same program.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/latticpp/LattigoLibrary.h"
#include "hebase/latticpp/Latticpp.h"

using namespace kestrova;
using latticpp::LattigoLibrary;

namespace {

// A child that runs longer is taken for hung: SIGALRM ends it.
const unsigned CHILD_SECONDS = 60;

const char FORK_MESSAGE[] =
    "The Lattigo backend cannot be used in a process forked from one that had "
    "loaded it (Go's runtime does not survive fork); start worker processes "
    "with \"spawn\" or \"forkserver\" instead of \"fork\"";

// How a child process ended, and what it wrote.
struct ChildResult
{
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string output;
};

// Runs body in a forked child (ended by SIGALRM after CHILD_SECONDS) and
// returns its exit code (body's result, or 100 if body throws) and the text
// it appended to its output.
ChildResult runInChild(const std::function<int(std::string&)>& body)
{
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    alarm(CHILD_SECONDS);
    std::string out;
    int code;
    try {
      code = body(out);
    } catch (const std::exception& e) {
      out += std::string("uncaught: ") + e.what();
      code = 100;
    }
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    _exit(code);
  }
  close(fds[1]);
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0)
    r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

// Whether the bridge's file is mapped into this process.
bool bridgeMapped()
{
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/liblattigo.so") != std::string::npos)
      return true;
  return false;
}

HeConfigRequirement smallRequirement()
{
  return HeConfigRequirement::insecure(1024, 2, 40, 5);
}

std::vector<double> sample(int n, double seed)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(seed + 0.37 * i);
  return v;
}

// Encrypts two vectors, multiplies them and returns the largest distance of
// the decrypted product from the product of the clear values.
double productError(const std::shared_ptr<LattigoContext>& he)
{
  std::vector<double> x = sample(he->slotCount(), 0.5);
  std::vector<double> y = sample(he->slotCount(), 1.7);
  Encoder enc(*he);
  CTile cx(*he), cy(*he);
  enc.encodeEncrypt(cx, x);
  enc.encodeEncrypt(cy, y);
  cx.multiply(cy);
  std::vector<double> got = enc.decryptDecodeDouble(cx);
  double worst = 0;
  for (size_t i = 0; i < x.size(); ++i)
    worst = std::max(worst, std::abs(got.at(i) - x[i] * y[i]));
  return worst;
}

std::shared_ptr<LattigoContext> smallContext()
{
  auto he = std::make_shared<LattigoContext>();
  he->init(smallRequirement());
  return he;
}

std::string describe(const ChildResult& r)
{
  std::ostringstream s;
  if (r.exited)
    s << "exit code " << r.code;
  else if (r.signal == SIGALRM)
    s << "hung (ended by SIGALRM after " << CHILD_SECONDS << " s)";
  else
    s << "ended by signal " << r.signal;
  s << ", output:\n" << r.output;
  return s.str();
}

} // namespace

TEST(LattigoLibraryTest, ChildForkedBeforeFirstUseUsesLattigo)
{
  if (LattigoLibrary::isOpen()) {
    // An earlier test of this process used Lattigo: run this one alone in a
    // new process image (exec replaces the forked child's Go threads).
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") +
                         info->test_suite_name() + "." + info->name();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/proc/self/exe", "/proc/self/exe", filter.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test run alone in a fresh process failed (status " << status
        << ")";
    return;
  }
  // Loading the library has not opened the bridge.
  EXPECT_FALSE(bridgeMapped());

  ChildResult r = runInChild([](std::string& out) {
    double err = productError(smallContext());
    out += "error " + std::to_string(err) +
           (bridgeMapped() ? ", mapped" : ", not mapped");
    return err < 1e-3 ? 0 : 1;
  });
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r);
  EXPECT_TRUE(HasSubstr(r.output, ", mapped"));

  // The child's bridge was its own: the parent has still not opened one, and
  // opens it now.
  EXPECT_FALSE(LattigoLibrary::isOpen());
  EXPECT_FALSE(bridgeMapped());
  EXPECT_LT(productError(smallContext()), 1e-3);
  EXPECT_TRUE(LattigoLibrary::isOpen());
  EXPECT_TRUE(bridgeMapped());
}

TEST(LattigoLibraryTest, ChildForkedAfterFirstUseFailsAtOnce)
{
  std::shared_ptr<LattigoContext> he = smallContext();
  Encoder enc(*he);
  auto c = std::make_unique<CTile>(*he);
  enc.encodeEncrypt(*c, sample(he->slotCount(), 0.2));
  latticpp::Parameters params = he->getParameters();
  ASSERT_TRUE(bridgeMapped());

  ChildResult r = runInChild([&](std::string& out) {
    std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"nop", [] { latticpp::nop(); }},
        {"liveHandles", [] { latticpp::liveHandles(); }},
        {"copy of a handle", [&] { latticpp::Parameters copy = params; }},
        {"new parameters",
         [] { latticpp::newParametersFromLogModuli(11, {40, 30}, {30}, 30); }},
        {"new context", [] { smallContext(); }},
        {"rotation", [&] { c->rotate(1); }},
        {"decryption", [&] { enc.decryptDecodeDouble(*c); }},
    };
    for (const auto& call : calls)
      out += call.first + ": " + errorOf(call.second) + "\n";
    // Dropping the parent's objects neither calls into Go nor throws.
    { latticpp::Parameters moved(std::move(params)); }
    c.reset();
    he.reset();
    out += "released\n";
    return 0;
  });
  ASSERT_TRUE(r.exited && r.code == 0) << describe(r);
  std::istringstream lines(r.output);
  std::string line;
  int calls = 0;
  while (std::getline(lines, line)) {
    if (line == "released")
      continue;
    ++calls;
    std::string message = line.substr(line.find(": ") + 2);
    EXPECT_EQ(FORK_MESSAGE, message) << line;
  }
  EXPECT_EQ(7, calls);
  EXPECT_TRUE(HasSubstr(r.output, "released\n"));

  // The parent goes on as before.
  c->rotate(1);
  EXPECT_EQ(he->slotCount(), static_cast<int>(enc.decryptDecodeDouble(*c).size()));
  EXPECT_LT(productError(he), 1e-3);
}

// The feasibility tests of insecure rings draw their primes through the
// bridge once per process: a child forked after the first use, whose every
// call into the bridge fails, gives the answers its parent had (feasible, and
// refused with the module's reason) and fails at once on a ring never asked.
TEST(LattigoLibraryTest, FeasibilityAnswersAreKeptForTheProcess)
{
  LattigoContext probe;
  const HeConfigRequirement feasible = smallRequirement();
  // A ring of 1024 slots has three NTT-friendly primes of 16 bits.
  const HeConfigRequirement refused = HeConfigRequirement::insecure(1024, 4, 16, 10);
  ASSERT_TRUE(probe.isConfigRequirementFeasible(feasible));
  const std::string reason = probe.getInfeasibility(refused);
  ASSERT_TRUE(HasSubstr(reason, "failed to generate")) << reason;

  ChildResult r = runInChild([&](std::string& out) {
    out += std::string("feasible: ") +
           (probe.isConfigRequirementFeasible(feasible) ? "yes" : "no") + "\n";
    out += "refused: " + probe.getInfeasibility(refused) + "\n";
    out += "never asked: " + errorOf([&] {
             probe.isConfigRequirementFeasible(
                 HeConfigRequirement::insecure(2048, 7, 37, 3));
           }) + "\n";
    return 0;
  });
  ASSERT_TRUE(r.exited && r.code == 0) << describe(r);
  EXPECT_EQ("feasible: yes\nrefused: " + reason + "\nnever asked: " +
                FORK_MESSAGE + "\n",
            r.output);
}

TEST(LattigoLibraryTest, BridgeBesideTheLibrary)
{
  std::string path = LattigoLibrary::defaultPath();
  std::string dir = path.substr(0, path.rfind('/'));
  EXPECT_EQ(dir + "/liblattigo.so", path);
  EXPECT_TRUE(std::ifstream(dir + "/libkestrova.so").good()) << dir;
  EXPECT_EQ(path, LattigoLibrary::get().getPath());
}

TEST(LattigoLibraryTest, UnloadableBridgeNamesTheFile)
{
  std::string dir = LattigoLibrary::defaultPath();
  dir = dir.substr(0, dir.rfind('/'));
  std::string text = testing::TempDir() + "not_a_library_" + std::to_string(getpid()) + ".so";
  {
    std::ofstream f(text);
    f << std::string(4096, 'x');
  }
  std::string missing = dir + "/no_such_dir/liblattigo.so";
  // A shared library, but not the bridge: it lacks the bridge's functions.
  std::string other = dir + "/libkestrova.so";
  struct Case
  {
    std::string path;
    std::string start;
    std::string reason;
  };
  std::vector<Case> cases = {
      {missing, "Cannot load the Lattigo library " + missing + ": ",
       "No such file or directory"},
      {text, "Cannot load the Lattigo library " + text + ": ", "invalid ELF header"},
      {other,
       "The Lattigo library " + other + " lacks the function lattigo_freeString: ",
       "undefined symbol: lattigo_freeString"},
  };
  for (const Case& c : cases) {
    std::string msg =
        messageOf<std::runtime_error>([&] { LattigoLibrary lib(c.path); });
    EXPECT_EQ(0u, msg.rfind(c.start, 0)) << msg;
    EXPECT_TRUE(HasSubstr(msg, c.reason));
  }
  std::remove(text.c_str());
}
