/*
 * Collects wall-clock and process CPU time in one shared tree of named sections and prints reports
 * from it. Push and pop move a single current-section pointer down and up the tree, while a scoped
 * timer records into a child of the current section and leaves the pointer alone. Both end in
 * addMeasure, which updates a node's totals under its mutex. The summary reports copy the tree
 * first and format the copy. Pushes and pops must pair up on the main thread, and locks are taken
 * parent before child.
 */
#include "hebase/KestrovaTimer.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "hebase/utils/Assertions.h"
#include "rlwe/Threads.h"

namespace kestrova {

namespace {

// Additions saturate instead of overflowing: a very long run must not turn
// the totals negative.
int64_t saturatingAdd(int64_t a, int64_t b)
{
  // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
  // passed.
  int64_t res;
  if (__builtin_add_overflow(a, b, &res))
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  return res;
}

int64_t saturatingSquare(int64_t a)
{
  // A square cannot be negative, so overflow has one direction. In microseconds it starts above
  // 3037000499, a single measure of about 50 minutes.
  int64_t res;
  if (__builtin_mul_overflow(a, a, &res))
    return std::numeric_limits<int64_t>::max();
  return res;
}

std::atomic<KestrovaTimer::SectionInfo*>& currentSection()
{
  static std::atomic<KestrovaTimer::SectionInfo*> current{&KestrovaTimer::getTop()};
  return current;
}

// Moving the shared current pointer from several threads would mix up their nesting, so push and
// pop ask here first. The thread id alone is not enough, because the main thread also takes part
// in OpenMP teams.
bool isMainThreadOutsideParallelRegion()
{
  return std::this_thread::get_id() == MainThreadId::mainThreadId && !omp_in_parallel() &&
         !rlwe::detail::inTeam();
}

void writeLevelPrefix(std::ostream& out, int level)
{
  if (level > 0) {
    for (int i = 0; i < level; ++i)
      out << "---";
    out << " ";
  }
}

// Creates the root section at load time, on the loading thread.
struct TimerLoadTimeInit
{
  TimerLoadTimeInit()
  {
    currentSection();
  }
};

} // namespace

const std::thread::id MainThreadId::mainThreadId = std::this_thread::get_id();

std::atomic<bool> KestrovaTimer::multiThreadMode{false};

static TimerLoadTimeInit timerLoadTimeInit;

// ---------------------------------------------------------------------------
// SectionInfo

KestrovaTimer::SectionInfo::SectionInfo() = default;

KestrovaTimer::SectionInfo::SectionInfo(const std::string& name) : name(name)
{
}

KestrovaTimer::SectionInfo::SectionInfo(const SectionInfo& other)
{
  // Locks the source node while copying it; children are copied while the
  // parent's lock is held (always parent before child).
  std::lock_guard<std::mutex> lock(other.mutex);
  name = other.name;
  totalMicros = other.totalMicros;
  sumSquaredMicros = other.sumSquaredMicros;
  count = other.count;
  cpuMicros = other.cpuMicros;
  multiThreaded = other.multiThreaded;
  startTime = other.startTime;
  startCpuNanos = other.startCpuNanos;
  parent = nullptr;
  for (const auto& entry : other.children) {
    // Building the child in place calls this constructor again, which locks the source child. The
    // new child is already at its final address, so the parent links of its own children stay
    // right.
    auto res = children.emplace(std::piecewise_construct,
                                std::forward_as_tuple(entry.first),
                                std::forward_as_tuple(entry.second));
    res.first->second.parent = this;
  }
}

KestrovaTimer::SectionInfo& KestrovaTimer::SectionInfo::getSubSection(
    const std::string& childName)
{
  std::lock_guard<std::mutex> lock(mutex);
  auto it = children.find(childName);
  // The node is built inside the map, which does not relocate it, so references handed out stay
  // valid as more children arrive.
  if (it == children.end())
    it = children.emplace(std::piecewise_construct,
                          std::forward_as_tuple(childName),
                          std::forward_as_tuple())
             .first;
  SectionInfo& child = it->second;
  if (child.parent == nullptr) {
    child.parent = this;
    child.name = childName;
  }
  return child;
}

void KestrovaTimer::SectionInfo::addMeasure(const TimePoint& start, int64_t startCpu)
{
  // Both clocks are read before waiting for the lock, so contention is not counted as section
  // time. A failing CPU clock throws here, before a total has changed.
  const TimePoint now = Clock::now();
  const int64_t cpuNow = getProcessCPUTime();
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1000;
  const int64_t cpu = (cpuNow - startCpu) / 1000;
  std::lock_guard<std::mutex> lock(mutex);
  totalMicros = saturatingAdd(totalMicros, wall);
  count = saturatingAdd(count, 1);
  sumSquaredMicros = saturatingAdd(sumSquaredMicros, saturatingSquare(wall));
  cpuMicros = saturatingAdd(cpuMicros, cpu);
}

void KestrovaTimer::SectionInfo::add(const SectionInfo& other)
{
  // Only this node is locked, so other must not change meanwhile; addToFlat meets that by passing
  // nodes of a snapshot.
  always_assert(&other != this);
  std::lock_guard<std::mutex> lock(mutex);
  count = saturatingAdd(count, other.count);
  totalMicros = saturatingAdd(totalMicros, other.totalMicros);
  sumSquaredMicros = saturatingAdd(sumSquaredMicros, other.sumSquaredMicros);
  cpuMicros = saturatingAdd(cpuMicros, other.cpuMicros);
}

void KestrovaTimer::SectionInfo::addRecursive(const SectionInfo& other)
{
  // add locks this node's mutex itself, so it has to finish before the lock below: one thread must
  // not lock a std::mutex twice.
  add(other);
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : other.children) {
    auto it = children.find(entry.first);
    if (it != children.end()) {
      it->second.addRecursive(entry.second);
    } else {
      auto res = children.emplace(std::piecewise_construct,
                                  std::forward_as_tuple(entry.first),
                                  std::forward_as_tuple(entry.second));
      res.first->second.parent = this;
    }
  }
}

void KestrovaTimer::SectionInfo::addToFlat(std::map<std::string, SectionInfo>& flat) const
{
  // Inner sections only pass the call on, so time spent directly in a section with children does
  // not show in the flat report.
  if (!children.empty()) {
    for (const auto& entry : children)
      entry.second.addToFlat(flat);
    return;
  }
  // Two leaves named x with 2 s and 3 s become one x of 5 s. The first one found is copied and
  // supplies the [MT] flag, which add does not merge.
  auto it = flat.find(name);
  if (it != flat.end())
    it->second.add(*this);
  else
    flat.emplace(std::piecewise_construct,
                 std::forward_as_tuple(name),
                 std::forward_as_tuple(*this));
}

KestrovaTimer::SectionInfo& KestrovaTimer::SectionInfo::find(const std::string& path,
                                                             const std::string& prefix)
{
  if (path.empty())
    return *this;
  // For "a.b" this looks up a and passes b on with the prefix "a.", so a missing b reports
  // "missing b in a.". A section whose own name contains a dot cannot be reached this way.
  const size_t dot = path.find('.');
  const std::string first = path.substr(0, dot);
  const std::string rest = dot == std::string::npos ? "" : path.substr(dot + 1);
  SectionInfo* child = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = children.find(first);
    if (it != children.end())
      child = &it->second;
  }
  if (child == nullptr)
    throw std::invalid_argument("missing " + first + " in " + prefix);
  return child->find(rest, prefix + first + ".");
}

KestrovaTimer::SectionInfo* KestrovaTimer::SectionInfo::findDescendent(
    const std::string& descendentName)
{
  // Child pointers are gathered under the lock and searched after its release, so no chain of
  // locks builds up during the descent. A direct child wins over a deeper match.
  std::vector<SectionInfo*> kids;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = children.find(descendentName);
    if (it != children.end())
      return &it->second;
    kids.reserve(children.size());
    for (auto& entry : children)
      kids.push_back(&entry.second);
  }
  for (SectionInfo* kid : kids) {
    SectionInfo* res = kid->findDescendent(descendentName);
    if (res != nullptr)
      return res;
  }
  return nullptr;
}

void KestrovaTimer::SectionInfo::printTopMeasureSummary(int level, std::ostream& out) const
{
  writeLevelPrefix(out, level);
  if (multiThreaded)
    out << "[MT] ";
  out << name << "=" << getDurationAsString(totalMicros, false) << " (secs)";
  if (count == 0) {
    out << " (0)";
  } else {
    // Running sums suffice for mean and deviation. Measures of 2000 and 4000 give a total of 6000
    // and squares of 20000000: mean 3000, variance 10000000 - 9000000, deviation 1000, printed as
    // "( 0.003+-0.001 X 2)".
    const double mean = static_cast<double>(totalMicros) / static_cast<double>(count);
    out << " ( " << getDurationAsString(static_cast<int64_t>(mean), false);
    if (count > 1) {
      const double variance =
          static_cast<double>(sumSquaredMicros) / static_cast<double>(count) - mean * mean;
      // Rounding can push the difference slightly below zero, where sqrt would give NaN.
      const double stdDev = variance > 0 ? std::sqrt(variance) : 0.0;
      out << "+-" << getDurationAsString(static_cast<int64_t>(stdDev), false);
    }
    out << " X " << count << ")";
  }
  // A section without any wall time (nothing measured yet) shows 0%.
  const double percent = totalMicros != 0 ? static_cast<double>(cpuMicros) /
                                                static_cast<double>(totalMicros) * 100.0
                                          : 0.0;
  // CPU time is that of the whole process, so several busy threads can exceed 100%: 4 s of CPU in
  // 1 s of wall time shows 400.00%.
  out << "   [CPU: " << getDurationAsString(cpuMicros, false) << ", " << std::fixed
      << std::setprecision(2) << percent << "%]" << std::endl;
}

void KestrovaTimer::SectionInfo::printMeasuresSummary(int level, std::ostream& out) const
{
  // Level -1 skips the starting node's own line and puts its children at level 0; the whole-tree
  // report hides the root this way.
  if (level >= 0)
    printTopMeasureSummary(level, out);
  for (const auto& entry : children)
    entry.second.printMeasuresSummary(level + 1, out);
}

void KestrovaTimer::SectionInfo::printMeasureSummary(const std::string& sectionName,
                                                     std::ostream& out,
                                                     bool recursive,
                                                     int level) const
{
  const bool matches = sectionName.empty() || sectionName == name;
  if (matches)
    printTopMeasureSummary(level, out);
  // Time left once the direct children are subtracted: 5 s with children of 3 s and 1.5 s leaves
  // 0.500.
  int64_t unaccounted = totalMicros;
  bool anyChildMultiThreaded = false;
  for (const auto& entry : children) {
    const SectionInfo& child = entry.second;
    // Below a match, a recursive report passes an empty name, which matches every section, and
    // indents one level. Otherwise the search for the same name goes on at an unchanged level.
    if (matches) {
      if (recursive)
        child.printMeasureSummary("", out, true, level + 1);
      else
        child.printMeasureSummary(sectionName, out, false, level);
    } else {
      child.printMeasureSummary(sectionName, out, recursive, level);
    }
    unaccounted -= child.totalMicros;
    anyChildMultiThreaded = anyChildMultiThreaded || child.multiThreaded;
  }
  // Measures from several threads may overlap in time, so their sum would not show what is left; a
  // multi-threaded flag here or on a direct child drops the line. Remainders up to 100
  // microseconds are ignored.
  if (matches && !multiThreaded && !anyChildMultiThreaded && unaccounted > 100) {
    writeLevelPrefix(out, level);
    out << "Unaccounted=" << getDurationAsString(unaccounted, false) << " (secs)"
        << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Static operations

KestrovaTimer::SectionInfo& KestrovaTimer::getTop()
{
  static SectionInfo top("all");
  return top;
}

KestrovaTimer::SectionInfo* KestrovaTimer::getCurrent()
{
  return currentSection().load();
}

void KestrovaTimer::push(const std::string& name)
{
  if (!isMainThreadOutsideParallelRegion())
    return;
  SectionInfo& section = currentSection().load()->getSubSection(name);
  const TimePoint start = Clock::now();
  const int64_t startCpu = getProcessCPUTime();
  {
    // Under the lock, so that a report taken meanwhile sees consistent fields.
    std::lock_guard<std::mutex> lock(section.mutex);
    section.multiThreaded = false;
    section.startTime = start;
    section.startCpuNanos = startCpu;
  }
  currentSection().store(&section);
}

void KestrovaTimer::pop()
{
  if (!isMainThreadOutsideParallelRegion())
    return;
  SectionInfo* section = currentSection().load();
  if (section->parent == nullptr)
    throw std::runtime_error("already at top. current name=" + section->name);
  TimePoint start;
  int64_t startCpu;
  {
    // The start values are copied out and the mutex released first, because addMeasure locks it
    // again.
    std::lock_guard<std::mutex> lock(section->mutex);
    start = section->startTime;
    startCpu = section->startCpuNanos;
  }
  section->addMeasure(start, startCpu);
  // Moves up only after the measure is recorded; if the CPU clock throws, the section stays open.
  currentSection().store(section->parent);
}

void KestrovaTimer::pop(int n)
{
  for (int i = 0; i < n; ++i)
    pop();
}

int64_t KestrovaTimer::getProcessCPUTime()
{
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
    throw std::runtime_error("clock_gettime failed, errno=" + std::to_string(errno));
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + static_cast<int64_t>(ts.tv_nsec);
}

std::string KestrovaTimer::getDurationAsString(int64_t micros, bool withUnits)
{
  const int64_t s = micros / 1000000;
  const int64_t r = micros % 1000000;
  std::ostringstream out;
  // 1234567 gives "1.234" and 75400000 gives "1:15.4". Digits are cut, not rounded, and s is whole
  // seconds, so 60.9 s still takes the first form.
  if (s <= 60) {
    out << s << "." << std::setw(3) << std::setfill('0') << r / 1000;
    if (withUnits)
      out << " secs";
  } else {
    out << s / 60 << ":" << std::setw(2) << std::setfill('0') << s % 60 << "."
        << r / 100000;
    if (withUnits)
      out << " mm:ss ( " << s << " secs)";
  }
  return out.str();
}

void KestrovaTimer::printState(const std::string& label)
{
  std::cout << "KestrovaTimer state: " << label << std::endl;
  if (multiThreadMode)
    std::cout << "**MULTITHREADMODE**" << std::endl;
  for (const SectionInfo* s = currentSection().load(); s != nullptr; s = s->parent)
    std::cout << s->name << std::endl;
}

void KestrovaTimer::printMeasuresSummary(std::ostream& out)
{
  const SectionInfo snapshot(getTop());
  snapshot.printMeasuresSummary(-1, out);
}

void KestrovaTimer::printMeasureSummary(const std::string& name,
                                        std::ostream& out,
                                        bool recursive,
                                        int level)
{
  const SectionInfo snapshot(getTop());
  snapshot.printMeasureSummary(name, out, recursive, level);
}

void KestrovaTimer::printMeasuresSummaryFlat(std::ostream& out)
{
  out << "Flat summary:" << std::endl;
  const SectionInfo snapshot(getTop());
  std::map<std::string, SectionInfo> flat;
  snapshot.addToFlat(flat);
  for (const auto& entry : flat)
    entry.second.printTopMeasureSummary(0, out);
}

void KestrovaTimer::printOverview(std::ostream& out)
{
  out << "Timing statistics overview:" << std::endl;
  const SectionInfo snapshot(getTop());
  for (const char* phase :
       {"context-init", "model-encrypt", "data-encrypt", "model-predict", "data-decrypt"})
    snapshot.printMeasureSummary(phase, out, false, 0);
}

int64_t KestrovaTimer::getSum(const std::string& path)
{
  // Reads the live tree, not a copy. An empty path gives the root, whose total stays 0 since pop
  // throws there.
  SectionInfo& section = getTop().find(path, "");
  std::lock_guard<std::mutex> lock(section.mutex);
  return section.totalMicros;
}

// ---------------------------------------------------------------------------
// Scoped form

KestrovaTimer::KestrovaTimer() = default;

KestrovaTimer::KestrovaTimer(const std::string& name)
{
  restart(name);
}

KestrovaTimer::~KestrovaTimer()
{
  // A destructor must not throw: a failing CPU clock loses this one measure.
  try {
    stop();
  } catch (...) {
  }
}

void KestrovaTimer::restart(const std::string& name)
{
  stop();
  sectionName = name;
  startTime = Clock::now();
  startCpuNanos = getProcessCPUTime();
  // The section hangs below whatever the main thread has open now, even if this timer runs on
  // another thread. Since the current pointer does not move, a push during the measure opens a
  // sibling of this section, not a child.
  section = &currentSection().load()->getSubSection(sectionName);
  running = true;
}

void KestrovaTimer::stop()
{
  if (running && section != nullptr)
    section->addMeasure(startTime, startCpuNanos);
  running = false;
  section = nullptr;
}

} // namespace kestrova
