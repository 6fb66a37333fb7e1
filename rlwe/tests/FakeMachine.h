#ifndef KESTROVA_RLWE_TESTS_FAKEMACHINE_H
#define KESTROVA_RLWE_TESTS_FAKEMACHINE_H

// A machine of a given number of CPUs for the library's thread budget, in place of the real one.

#include "rlwe/Threads.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kestrova::rlwe::testsupport {

// The CPUs, files and environment variables of a fake machine.
class FakeCpus : public detail::CpuLimitSource
{
public:
  explicit FakeCpus(int cpus, std::map<std::string, std::string> files = {},
                    std::map<std::string, std::string> vars = {})
    : cpus_(cpus), files_(std::move(files)), vars_(std::move(vars))
  {
  }
  int affinityCpus() const override { return cpus_; }
  std::optional<std::string> readFile(const std::string& path) const override
  {
    const auto it = files_.find(path);
    return it == files_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> env(const char* name) const override
  {
    const auto it = vars_.find(name);
    return it == vars_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

private:
  int cpus_;
  std::map<std::string, std::string> files_, vars_;
};

// The budget of a fake machine for the test's life; every loop's work pays for a thread unless asked.
class FakeMachine
{
public:
  explicit FakeMachine(int cpus, std::uint64_t workPerThread = 0) : cpus_(cpus), saved_(detail::setWorkPerThread(workPerThread))
  {
    detail::setCpuLimitSource(&cpus_);
  }
  ~FakeMachine()
  {
    setThreadCount(0);
    detail::setCpuLimitSource(nullptr);
    detail::setWorkPerThread(saved_);
  }

private:
  FakeCpus cpus_;
  std::uint64_t saved_;
};

} // namespace kestrova::rlwe::testsupport

#endif
