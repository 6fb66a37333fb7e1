#include "circuit/MultiGpuUtils.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "hebase/utils/DirUtils.h"

namespace kestrova {
namespace circuit {

namespace {

std::string exchangeFile(const std::string& prefix, int i)
{
  return getOutputDir(true) + "/" + prefix + std::to_string(i) + ".bin";
}

// Waits for the child (EINTR retried); WNOHANG gives 0 while it runs.
pid_t waitChild(pid_t child, int* status, int options)
{
  for (;;) {
    pid_t r = waitpid(child, status, options);
    if (r >= 0 || errno != EINTR)
      return r;
  }
}

// A child's report to its parent: DONE alone, or FAILED and the error.
constexpr char DONE = 'D';
constexpr char FAILED = 'E';
// The longest report (a pipe takes it whole, without blocking).
constexpr size_t MAX_REPORT = 4000;

// In a child of forkAndWaitForChild: where its report goes (-1 elsewhere).
int& childReportFd()
{
  static int fd = -1;
  return fd;
}

// Closes a descriptor when it goes.
struct Fd
{
  int fd = -1;
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

// What the child wrote into the pipe (the child has ended).
std::string readReport(int fd)
{
  std::string report;
  char buf[512];
  while (report.size() < MAX_REPORT) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0)
      report.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  return report;
}

// The error of a child that did not report its part done.
std::runtime_error childError(const std::string& what,
                              const std::string& report,
                              int status,
                              bool stopped)
{
  std::string cause;
  if (!report.empty() && report[0] == FAILED)
    cause = "failed: " + report.substr(1);
  else if (stopped)
    cause = "was stopped with the run";
  else if (WIFSIGNALED(status))
    cause = "was killed by signal " + std::to_string(WTERMSIG(status)) +
            " before its part was done";
  else
    cause = "ended with status " + std::to_string(WEXITSTATUS(status)) +
            " before its part was done";
  return std::runtime_error("Error in child process: " + what + " " + cause);
}

} // namespace

bool MultiGpuUtils::forkAndWaitForChild(const std::atomic<bool>* stop,
                                        const std::string& what)
{
  // The child reports through a pipe whether it did its part: an exit
  // status alone does not tell (a library may end the process with 0).
  auto cannotStart = [&what](int error) {
    return std::runtime_error("Failed to fork: could not start " + what + ": " +
                              std::generic_category().message(error));
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw cannotStart(errno);
  Fd reportIn{ends[0]};
  Fd reportOut{ends[1]};
  // Nothing buffered before the fork is written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0)
    throw cannotStart(errno);
  if (child == 0) {
    // Dies with the forking thread; that thread may already be gone.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(1);
    ::close(reportIn.fd);
    reportIn.fd = -1;
    childReportFd() = reportOut.fd;
    reportOut.fd = -1;
    return true;
  }
  ::close(reportOut.fd);
  reportOut.fd = -1;
  ::fcntl(reportIn.fd, F_SETFL, O_NONBLOCK);
  int status = 0;
  bool stopped = false;
  if (stop == nullptr) {
    if (waitChild(child, &status, 0) != child)
      throw std::runtime_error("Internal error after fork");
  } else {
    for (;;) {
      pid_t r = waitChild(child, &status, WNOHANG);
      if (r < 0)
        throw std::runtime_error("Internal error after fork");
      if (r == child)
        break;
      if (stop->load()) {
        kill(child, SIGKILL);
        if (waitChild(child, &status, 0) != child)
          throw std::runtime_error("Internal error after fork");
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string report = readReport(reportIn.fd);
  if (stopped || report != std::string(1, DONE) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    throw childError(what, report, status, stopped);
  return false;
}

void MultiGpuUtils::runChildPart(const std::function<void()>& part)
{
  std::string report(1, DONE);
  try {
    part();
  } catch (const std::exception& e) {
    report = FAILED + std::string(e.what());
  } catch (...) {
    report = FAILED + std::string("an unknown error");
  }
  if (report.size() > MAX_REPORT)
    report.resize(MAX_REPORT);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const int fd = childReportFd();
  bool sent = fd >= 0;
  for (size_t at = 0; sent && at < report.size();) {
    const ssize_t n = ::write(fd, report.data() + at, report.size() - at);
    if (n > 0)
      at += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      sent = false;
  }
  _exit(sent && report[0] == DONE ? 0 : 1);
}

std::string MultiGpuUtils::getContextFileName(int i)
{
  return exchangeFile("tmp_context_", i);
}

std::string MultiGpuUtils::getSecretKeyFileName(int i)
{
  return exchangeFile("tmp_secret_key_", i);
}

std::string MultiGpuUtils::getInputFileName(int i)
{
  return exchangeFile("tmp_input_", i);
}

std::string MultiGpuUtils::getConstantsFileName(int i)
{
  return exchangeFile("tmp_constants_", i);
}

} // namespace circuit
} // namespace kestrova
