#ifndef KESTROVA_TESTS_SUPPORT_CONCURRENTCALLS_H_
#define KESTROVA_TESTS_SUPPORT_CONCURRENTCALLS_H_

// Calls from several threads at once, with a time limit: the threads start together (each waits until all
// have started), every call's error fails the test with the thread's number, and calls that have not all
// ended within the limit end the process with a message naming the threads still inside (threads that hang
// cannot be joined, and the objects they use must not be destroyed under them).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testsupport {

/// Runs call(t) for t in 0 .. threads - 1, each on a thread of its own, all at once.
inline void runConcurrently(int threads,
                            const std::function<void(int)>& call,
                            std::chrono::seconds limit = std::chrono::minutes(5))
{
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::vector<bool> ended(threads, false);
  std::vector<std::string> errors(threads);
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t)
    team.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return started == threads; });
      }
      std::string error;
      try {
        call(t);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "an exception of another type";
      }
      std::lock_guard<std::mutex> lock(mutex);
      errors[t] = error;
      ended[t] = true;
      changed.notify_all();
    });
  std::unique_lock<std::mutex> lock(mutex);
  const auto allEnded = [&] {
    for (bool e : ended)
      if (!e)
        return false;
    return true;
  };
  if (!changed.wait_for(lock, limit, allEnded)) {
    std::string inside;
    for (int t = 0; t < threads; ++t)
      if (!ended[t])
        inside += " " + std::to_string(t);
    std::fprintf(stderr, "Calls from %d threads did not end within %lld s; still inside: thread%s\n", threads,
                 static_cast<long long>(limit.count()), inside.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  lock.unlock();
  for (std::thread& th : team)
    th.join();
  for (int t = 0; t < threads; ++t)
    EXPECT_EQ(errors[t], "") << "thread " << t;
}

} // namespace kestrova::testsupport

#endif // KESTROVA_TESTS_SUPPORT_CONCURRENTCALLS_H_
