#ifndef KESTROVA_HEBASE_KESTROVATIMER_H_
#define KESTROVA_HEBASE_KESTROVATIMER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kestrova {

/// The id of the thread that loaded the library (taken by a static initialiser
/// at load time). The section timer's push and pop act on this thread only.
class MainThreadId
{
public:
  static const std::thread::id mainThreadId;
};

/// Process-wide tree of named timing sections, and the scoped timer that
/// measures one section for its own lifetime.
///
/// Threads: the static push and pop act only on the main thread, outside
/// OpenMP parallel regions and outside the items of the library's loops
/// that run on more than one thread (elsewhere they return at once). Scoped timer
/// objects may be used from any thread: they record into a child of the
/// section the main thread has open at that moment. Every section guards its
/// totals and children with its own mutex. The static report functions print
/// a consistent snapshot of the tree, so they may run while measures go on.
class KestrovaTimer
{
public:
  /// Wall-clock time points of the timer (a monotonic clock, so that
  /// adjustments of the system time do not distort durations).
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  /// One node of the section tree.
  class SectionInfo
  {
  public:
    /// Guards the measures and children of this node.
    mutable std::mutex mutex;
    /// The section's name ("all" for the root).
    std::string name;
    /// Sum of the wall-clock microseconds of all measures.
    int64_t totalMicros = 0;
    /// Sum of the squares of each measure's wall-clock microseconds.
    int64_t sumSquaredMicros = 0;
    /// Number of measures.
    int64_t count = 0;
    /// Sum of the process CPU microseconds of all measures.
    int64_t cpuMicros = 0;
    /// True when created; push sets it false. Printed as "[MT] ".
    bool multiThreaded = true;
    /// Time of the last push of this section.
    TimePoint startTime{};
    /// Process CPU nanoseconds at the last push.
    int64_t startCpuNanos = 0;
    /// Child sections by name; nodes never move once created.
    std::map<std::string, SectionInfo> children;
    /// The containing section; null for the root and unattached nodes.
    SectionInfo* parent = nullptr;

    SectionInfo();
    explicit SectionInfo(const std::string& name);
    /// Deep copy: totals, flag, name and the whole subtree (the copy has no
    /// parent; every copied child points to its copied parent).
    SectionInfo(const SectionInfo& other);
    SectionInfo& operator=(const SectionInfo& other) = delete;

    /// Finds or creates (under this node's lock) the child of that name.
    SectionInfo& getSubSection(const std::string& childName);

    /// Adds one measure from the given wall-clock and CPU start.
    void addMeasure(const TimePoint& start, int64_t startCpu);

    /// Adds the other section's count and totals to this one.
    void add(const SectionInfo& other);

    /// add(other), then merges the other's subtree into this one.
    void addRecursive(const SectionInfo& other);

    /// Merges every leaf below (or this node, when a leaf) into flat by name.
    void addToFlat(std::map<std::string, SectionInfo>& flat) const;

    /// Resolves a dotted path of child names; an empty path gives this node.
    /// Throws std::invalid_argument "missing <name> in <prefix>" when a part
    /// is missing.
    SectionInfo& find(const std::string& path, const std::string& prefix);

    /// The direct child of that name, else the first match among the
    /// children's descendants in name order; null when there is none.
    SectionInfo* findDescendent(const std::string& descendentName);

    /// The one-line summary of this section at an indentation level.
    void printTopMeasureSummary(int level, std::ostream& out) const;

    /// Own line when level >= 0, then every child at level + 1, recursively.
    void printMeasuresSummary(int level, std::ostream& out) const;

    /// Prints the sections named name (all, when name is empty), with their
    /// subtrees when recursive, and "Unaccounted=" lines where they apply.
    void printMeasureSummary(const std::string& sectionName,
                             std::ostream& out,
                             bool recursive,
                             int level) const;
  };

  /// The root section "all" (never measured itself).
  static SectionInfo& getTop();

  /// The section that push opened last; initially the root.
  static SectionInfo* getCurrent();

  /// Read only by printState.
  static std::atomic<bool> multiThreadMode;

  /// Opens (creating if needed) the child of the current section with that
  /// name and makes it current. Main thread only, outside parallel regions.
  static void push(const std::string& name);

  /// Measures and closes the current section. Main thread only, outside
  /// parallel regions. Throws std::runtime_error at the root.
  static void pop();

  /// Calls pop() n times (nothing when n is not positive).
  static void pop(int n);

  /// CPU time of the whole process in nanoseconds.
  static int64_t getProcessCPUTime();

  /// "s.mmm" up to 60 seconds ("s.mmm secs" with units); "m:ss.d" above
  /// ("m:ss.d mm:ss ( s secs)" with units).
  static std::string getDurationAsString(int64_t micros, bool withUnits);

  /// Writes the label and the names from the current section up to the root
  /// to standard output.
  static void printState(const std::string& label);

  /// The indented report of the whole tree without the root line.
  static void printMeasuresSummary(std::ostream& out);

  /// The report of the sections of that name, started at the root.
  static void printMeasureSummary(const std::string& name,
                                  std::ostream& out,
                                  bool recursive,
                                  int level);

  /// "Flat summary:", then one line per leaf name, leaves of the same name
  /// merged.
  static void printMeasuresSummaryFlat(std::ostream& out);

  /// "Timing statistics overview:", then the named report of the five fixed
  /// phases.
  static void printOverview(std::ostream& out);

  /// totalMicros of the section at the dotted path below the root.
  static int64_t getSum(const std::string& path);

  /// Not running, no name, no section.
  KestrovaTimer();

  /// Starts measuring the named section (see restart).
  explicit KestrovaTimer(const std::string& name);

  /// stop().
  ~KestrovaTimer();

  KestrovaTimer(const KestrovaTimer&) = delete;
  KestrovaTimer& operator=(const KestrovaTimer&) = delete;

  /// stop(), then starts measuring the child named name of the section the
  /// main thread has open now.
  void restart(const std::string& name);

  /// When running, adds one measure to the section; then not running.
  void stop();

  bool isRunning() const
  {
    return running;
  }

  const std::string& getSectionName() const
  {
    return sectionName;
  }

private:
  TimePoint startTime{};
  int64_t startCpuNanos = 0;
  std::string sectionName;
  SectionInfo* section = nullptr;
  bool running = false;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_KESTROVATIMER_H_
