#include "circuit/MultiGpuUtils.h"

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <stdexcept>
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

} // namespace

bool MultiGpuUtils::forkAndWaitForChild(const std::atomic<bool>* stop)
{
  // Nothing buffered before the fork is written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0)
    throw std::runtime_error("Failed to fork");
  if (child == 0) {
    // Dies with the forking thread; that thread may already be gone.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(1);
    return true;
  }
  int status = 0;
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
        throw std::runtime_error("Error in child process");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("Error in child process");
  return false;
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
