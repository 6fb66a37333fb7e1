#ifndef KESTROVA_RLWE_TESTS_SECONDTHREAD_H
#define KESTROVA_RLWE_TESTS_SECONDTHREAD_H

// Whether a loop ran on more than one thread, asked without a race against the clock: the items of the loop
// call arrive(), which holds each item until a second thread has arrived. A team that took a helper then
// always shows it, however late the machine lets the helper start: the calling thread waits inside an item,
// so an item is left for the helper. A loop that took none waits once, for a minute, and then runs on: the
// check that it used several threads fails, instead of the test hanging.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

namespace kestrova::rlwe::testsupport {

class SecondThread
{
public:
  // firstRunsFree: the first item arrives without waiting (a loop whose cost is not measured yet runs its
  // first item alone, to measure it, before it takes helpers).
  explicit SecondThread(bool firstRunsFree = false) : firstRunsFree_(firstRunsFree) {}

  void arrive()
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ids_.insert(std::this_thread::get_id());
    if (firstRunsFree_ && ++arrivals_ == 1)
      return;
    if (ids_.size() >= 2) {
      changed_.notify_all();
      return;
    }
    if (!gaveUp_ && !changed_.wait_for(lock, std::chrono::minutes(1), [this] { return ids_.size() >= 2; }))
      gaveUp_ = true;
  }

private:
  const bool firstRunsFree_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> ids_;
  std::size_t arrivals_ = 0;
  bool gaveUp_ = false;
};

} // namespace kestrova::rlwe::testsupport

#endif
