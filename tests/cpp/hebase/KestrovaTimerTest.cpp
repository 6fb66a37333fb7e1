/*
 * Tests a process-wide tree of timed sections and the reports printed from it. push and pop move
 * the current section on the main thread outside parallel regions, while scoped timers can record
 * from any thread below the section that is current. The tree lives through the whole program, so
 * tests use section names of their own, and the first one depends on running before anything has
 * been recorded. Report layouts are mostly checked on separate SectionInfo trees with fixed
 * totals, which keeps clock readings out of the expected text. A plain stopwatch that writes its
 * result into a caller's variable is covered at the end.
 */
#include "hebase/KestrovaTimer.h"
#include "hebase/Timer.h"
#include "hebase/utils/ParallelUtils.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova;

namespace {

using SectionInfo = KestrovaTimer::SectionInfo;

// Sets the totals directly in microseconds, so the expected text can be worked out by hand. The
// multiThreaded flag and the parent link are left as they were.
void setTotals(SectionInfo& s, int64_t count, int64_t total, int64_t sumSq, int64_t cpu)
{
  s.count = count;
  s.totalMicros = total;
  s.sumSquaredMicros = sumSq;
  s.cpuMicros = cpu;
}

std::string summaryLine(const SectionInfo& s, int level)
{
  std::ostringstream out;
  s.printTopMeasureSummary(level, out);
  return out.str();
}

// Uses count because a lookup with operator[] would add the missing child.
bool hasChild(const SectionInfo& s, const std::string& name)
{
  return s.children.count(name) > 0;
}

} // namespace

// Runs first in this program: the tree is still at its root.
TEST(KestrovaTimerTest, popAtRootThrowsAndChangesNothing)
{
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
  try {
    KestrovaTimer::pop();
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "already at top. current name=all");
  }
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
  // An empty path stands for the root itself, whose own total is zero.
  EXPECT_EQ(KestrovaTimer::getSum(""), 0);
  EXPECT_EQ(KestrovaTimer::getTop().name, "all");
  EXPECT_TRUE(KestrovaTimer::getTop().multiThreaded);
  EXPECT_EQ(KestrovaTimer::getTop().parent, nullptr);
}

TEST(KestrovaTimerTest, durationText)
{
  struct Case
  {
    int64_t micros;
    bool units;
    std::string expected;
  };
  // Digits are cut, not rounded: 1234567 gives 1.234. The minutes form starts at 61 seconds, so
  // 60999999 still prints as 60.999. For 125300000, 125 seconds split into 2 minutes and 5
  // seconds, and the remaining 300000 micros become the tenth .3. There is no hours field, so 3600
  // seconds print as 60:00.0.
  const Case cases[] = {
      {1234567, false, "1.234"},
      {1234567, true, "1.234 secs"},
      {60999999, false, "60.999"},
      {61000000, false, "1:01.0"},
      {125300000, false, "2:05.3"},
      {125300000, true, "2:05.3 mm:ss ( 125 secs)"},
      {999, true, "0.000 secs"},
      {0, false, "0.000"},
      {3600000000LL, false, "60:00.0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KestrovaTimer::getDurationAsString(c.micros, c.units), c.expected) << c.micros;
}

TEST(KestrovaTimerTest, pushPopBuildsAndReusesSections)
{
  KestrovaTimer::push("ppA");
  KestrovaTimer::push("ppB");
  EXPECT_EQ(KestrovaTimer::getCurrent()->name, "ppB");
  KestrovaTimer::pop();
  KestrovaTimer::pop();
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
  // find takes a path of names joined by dots, relative to the section it is called on. The
  // references stay usable for the rest of the test, as later pushes reuse these sections.
  SectionInfo& a = KestrovaTimer::getTop().find("ppA", "");
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.multiThreaded);
  EXPECT_EQ(a.parent, &KestrovaTimer::getTop());
  SectionInfo& b = KestrovaTimer::getTop().find("ppA.ppB", "");
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(b.parent, &a);

  KestrovaTimer::push("ppA");
  KestrovaTimer::pop(1);
  // The same address proves that a second push under the same parent reuses the section instead of
  // making a new one.
  EXPECT_EQ(&KestrovaTimer::getTop().find("ppA", ""), &a);
  EXPECT_EQ(a.count, 2);
  // b was not entered this time, so its count stays, even though its parent ran again.
  EXPECT_EQ(b.count, 1);
  EXPECT_EQ(KestrovaTimer::getSum("ppA"), a.totalMicros);

  // pop(n) pops n times; a non-positive n does nothing.
  KestrovaTimer::push("ppA");
  KestrovaTimer::push("ppB");
  KestrovaTimer::pop(0);
  KestrovaTimer::pop(-3);
  // Both calls left ppB current, so the pop(2) that follows has exactly two sections to close.
  EXPECT_EQ(KestrovaTimer::getCurrent(), &b);
  KestrovaTimer::pop(2);
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
  EXPECT_EQ(a.count, 3);
  EXPECT_EQ(b.count, 2);
}

TEST(KestrovaTimerTest, getSumReportsMissingParts)
{
  KestrovaTimer::push("gsA");
  KestrovaTimer::pop();
  try {
    KestrovaTimer::getSum("gsA.b");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    // The message gives the first missing name, then the path walked so far with a dot after each
    // part. That path is empty when the name is missing at the root, as in the next case.
    EXPECT_STREQ(e.what(), "missing b in gsA.");
  }
  try {
    KestrovaTimer::getSum("nope");
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "missing nope in ");
  }
  // A section whose name holds a dot cannot be reached by a path.
  KestrovaTimer::push("gs.dotted");
  KestrovaTimer::pop();
  // The path is split at the dot, so the search looks for a section "gs", which does not exist.
  EXPECT_THROW(KestrovaTimer::getSum("gs.dotted"), std::invalid_argument);
}

TEST(KestrovaTimerTest, pushPopOffMainThreadOrInParallelRegionDoNothing)
{
  SectionInfo* before = KestrovaTimer::getCurrent();
  // One push is followed by two pops, so the calls would not cancel out if they took effect: the
  // extra pop would reach past the starting section.
  std::thread t([]() {
    KestrovaTimer::push("offMain");
    KestrovaTimer::pop();
    KestrovaTimer::pop();
  });
  t.join();
  EXPECT_EQ(KestrovaTimer::getCurrent(), before);
  EXPECT_FALSE(hasChild(*before, "offMain"));

  // OpenMP may grant a single thread, in which case the region does not count as parallel and the
  // checks below do not apply. Just the master thread writes the flag, so there is no race on it.
  bool wasParallel = false;
#pragma omp parallel num_threads(2)
  {
#pragma omp master
    wasParallel = omp_in_parallel();
    KestrovaTimer::push("inParallel");
    KestrovaTimer::pop();
    KestrovaTimer::pop();
  }
  if (wasParallel) {
    EXPECT_EQ(KestrovaTimer::getCurrent(), before);
    EXPECT_FALSE(hasChild(*before, "inParallel"));
  }

  // Nor in the items of the library's loops on several threads, on whichever
  // thread they run (the main thread runs items too).
  const std::uint64_t teams = ParallelUtils::getTeamsStarted();
  ParallelUtils::parallelTasks(8, [](long) {
    // The pause gives other threads time to take items, so that one fast thread does not finish
    // them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    KestrovaTimer::push("inLoop");
    KestrovaTimer::pop();
  });
  // A higher count means that the loop really ran on a team. A loop run by the calling thread
  // alone may record its sections as usual.
  if (ParallelUtils::getTeamsStarted() > teams) {
    EXPECT_EQ(KestrovaTimer::getCurrent(), before);
    EXPECT_FALSE(hasChild(*before, "inLoop"));
  }
}

TEST(KestrovaTimerTest, scopedTimerFromWorkerThreadRecordsUnderMainSection)
{
  KestrovaTimer::push("scA");
  // The worker has no current section of its own; the timer records below scA because that is
  // where the main thread stands.
  std::thread t([]() { KestrovaTimer timer("scS"); });
  // Joining before the pop guarantees that scA is still current when the worker's timer starts and
  // stops.
  t.join();
  {
    KestrovaTimer timer("scLocal");
    EXPECT_TRUE(timer.isRunning());
  }
  KestrovaTimer::pop();
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());
  SectionInfo& s = KestrovaTimer::getTop().find("scA.scS", "");
  EXPECT_EQ(s.count, 1);
  // Sections made by push are not marked as multi-threaded, but one recorded from a worker is, and
  // reports show it as [MT].
  EXPECT_TRUE(s.multiThreaded);
  EXPECT_EQ(KestrovaTimer::getTop().find("scA.scLocal", "").count, 1);
  EXPECT_NE(summaryLine(s, 1).find("--- [MT] scS="), std::string::npos) << summaryLine(s, 1);
}

TEST(KestrovaTimerTest, scopedTimerRestartAndStop)
{
  KestrovaTimer timer;
  EXPECT_FALSE(timer.isRunning());
  timer.stop(); // nothing to stop
  timer.restart("rsX");
  // The new section becomes a sibling of rsX, not its child: both are found directly below the
  // root at the end.
  timer.restart("rsY"); // closes rsX
  EXPECT_EQ(timer.getSectionName(), "rsY");
  timer.stop();
  timer.stop(); // a second stop adds nothing
  EXPECT_EQ(KestrovaTimer::getTop().find("rsX", "").count, 1);
  EXPECT_EQ(KestrovaTimer::getTop().find("rsY", "").count, 1);
}

TEST(KestrovaTimerTest, scopedTimersFromManyThreadsWhileMainPushesAndPops)
{
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  // Counts the timers started, to be compared with what the tree recorded; a lost update in either
  // would show as a difference.
  std::atomic<int64_t> measures{0};
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&]() {
      while (!done) {
        // The timer closes at the end of each pass, after the counter has gone up, so the two
        // totals agree only once the workers have been joined.
        KestrovaTimer timer("mtWork");
        ++measures;
      }
    });
  // Reports may be taken while measures go on.
  workers.emplace_back([&]() {
    // The output is thrown away; what matters is that walking the tree does not clash with
    // sections being added or updated.
    while (!done) {
      std::ostringstream sink;
      KestrovaTimer::printMeasuresSummary(sink);
      KestrovaTimer::printMeasuresSummaryFlat(sink);
      KestrovaTimer::printOverview(sink);
    }
  });
  // The current section keeps changing between the root, mtEven and mtOdd, so workers may attach
  // their sections at any of the three.
  for (int i = 0; i < 2000; ++i) {
    KestrovaTimer::push(i % 2 ? "mtOdd" : "mtEven");
    KestrovaTimer::pop();
  }
  done = true;
  for (auto& w : workers)
    w.join();
  // Every measure landed in a "mtWork" section below the root, mtOdd or mtEven.
  SectionInfo& top = KestrovaTimer::getTop();
  int64_t counted = 0;
  // Scheduling decides where the workers recorded, so each of the three places may lack an
  // "mtWork" section.
  if (hasChild(top, "mtWork"))
    counted += top.find("mtWork", "").count;
  for (const char* p : {"mtOdd", "mtEven"}) {
    SectionInfo& s = top.find(p, "");
    // The 2000 passes alternate between the two names, which gives 1000 each.
    EXPECT_EQ(s.count, 1000);
    if (hasChild(s, "mtWork"))
      counted += s.find("mtWork", "").count;
  }
  EXPECT_EQ(counted, measures.load());
}

TEST(KestrovaTimerTest, summaryLineForms)
{
  SectionInfo s("CTile::multiplySlots");
  s.multiThreaded = false;
  // Two runs of 500000 and 700000 micros: the mean is 600000, and the mean square 3.7e11 less
  // 3.6e11 leaves 1e10, whose root is the deviation of 100000, printed as 0.100. CPU is 600000 of
  // 1200000, or 50 percent.
  setTotals(s, 2, 1200000, 500000LL * 500000 + 700000LL * 700000, 600000);
  EXPECT_EQ(summaryLine(s, 1),
            "--- CTile::multiplySlots=1.200 (secs) ( 0.600+-0.100 X 2)   [CPU: 0.600, 50.00%]\n");

  SectionInfo one("one");
  // A single run has no deviation to print. 2500 micros are cut to 0.002, and CPU time may exceed
  // elapsed time, here 5000 against 2500 for 200 percent.
  setTotals(one, 1, 2500, 2500 * 2500, 5000);
  EXPECT_EQ(summaryLine(one, 0), "[MT] one=0.002 (secs) ( 0.002 X 1)   [CPU: 0.005, 200.00%]\n");

  SectionInfo none("none");
  // With a count of zero the line shows (0) and 0.00%, so neither the mean nor the percentage may
  // divide by zero. Level 2 adds two dash groups.
  EXPECT_EQ(summaryLine(none, 2), "------ [MT] none=0.000 (secs) (0)   [CPU: 0.000, 0.00%]\n");
}

TEST(KestrovaTimerTest, treeReportsAndUnaccountedTime)
{
  SectionInfo root("all");
  SectionInfo& a = root.getSubSection("a");
  a.multiThreaded = false;
  // The sum of squares can stay zero here, because a section with one run prints no deviation.
  setTotals(a, 1, 3000000, 0, 3000000);
  SectionInfo& b = a.getSubSection("b");
  b.multiThreaded = false;
  setTotals(b, 1, 1000000, 0, 1000000);
  SectionInfo& c = root.getSubSection("c");
  setTotals(c, 1, 500000, 0, 0);
  EXPECT_EQ(b.parent, &a);
  EXPECT_EQ(a.parent, &root);
  EXPECT_EQ(b.name, "b");

  std::ostringstream out;
  // Starting at -1 puts the children of the root at level 0 without indentation; the root gets no
  // line of its own.
  root.printMeasuresSummary(-1, out);
  EXPECT_EQ(out.str(),
            "a=3.000 (secs) ( 3.000 X 1)   [CPU: 3.000, 100.00%]\n"
            "--- b=1.000 (secs) ( 1.000 X 1)   [CPU: 1.000, 100.00%]\n"
            "[MT] c=0.500 (secs) ( 0.500 X 1)   [CPU: 0.000, 0.00%]\n");

  out.str("");
  // With children included, b also reports its unaccounted time: it has no children, so all of its
  // 1.000 is left over. For a, 3.000 less the 1.000 of b leaves 2.000.
  root.printMeasureSummary("a", out, true, 0);
  EXPECT_EQ(out.str(),
            "a=3.000 (secs) ( 3.000 X 1)   [CPU: 3.000, 100.00%]\n"
            "--- b=1.000 (secs) ( 1.000 X 1)   [CPU: 1.000, 100.00%]\n"
            "--- Unaccounted=1.000 (secs)\n"
            "Unaccounted=2.000 (secs)\n");

  out.str("");
  // Without the child lines the time of b is still subtracted, so the remainder stays at 2.000.
  root.printMeasureSummary("a", out, false, 0);
  EXPECT_EQ(out.str(),
            "a=3.000 (secs) ( 3.000 X 1)   [CPU: 3.000, 100.00%]\n"
            "Unaccounted=2.000 (secs)\n");

  // A multi-threaded child suppresses the unaccounted line.
  b.multiThreaded = true;
  out.str("");
  root.printMeasureSummary("a", out, false, 0);
  EXPECT_EQ(out.str(), "a=3.000 (secs) ( 3.000 X 1)   [CPU: 3.000, 100.00%]\n");

  // A deep match prints at the caller's level.
  out.str("");
  root.printMeasureSummary("b", out, false, 0);
  EXPECT_EQ(out.str(), "[MT] b=1.000 (secs) ( 1.000 X 1)   [CPU: 1.000, 100.00%]\n");

  EXPECT_EQ(&root.find("a.b", ""), &b);
  // Searches by bare name at any depth and returns null when nothing matches, whereas find needs
  // the full path.
  EXPECT_EQ(root.findDescendent("b"), &b);
  EXPECT_EQ(root.findDescendent("c"), &c);
  EXPECT_EQ(root.findDescendent("zz"), nullptr);
}

TEST(KestrovaTimerTest, flatMergeAndRecursiveAdd)
{
  SectionInfo root("all");
  // Two sections share the name "leaf" under different parents, which is what the flat form has to
  // bring together.
  setTotals(root.getSubSection("p").getSubSection("leaf"), 1, 100, 10000, 50);
  setTotals(root.getSubSection("q").getSubSection("leaf"), 2, 300, 50000, 70);
  setTotals(root.getSubSection("q").getSubSection("other"), 1, 7, 49, 7);
  std::map<std::string, SectionInfo> flat;
  root.addToFlat(flat);
  // p and q have children and are left out, so just "leaf" and "other" remain. The figures for
  // "leaf" are plain sums, such as 100 + 300 = 400 for the total.
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat.at("leaf").count, 3);
  EXPECT_EQ(flat.at("leaf").totalMicros, 400);
  EXPECT_EQ(flat.at("leaf").sumSquaredMicros, 60000);
  EXPECT_EQ(flat.at("leaf").cpuMicros, 120);
  EXPECT_EQ(flat.at("other").count, 1);

  SectionInfo merged("all");
  setTotals(merged.getSubSection("p"), 1, 10, 100, 10);
  // Adds the totals of root section by section and creates what is missing. Its p has a count of
  // zero, so the count of p here stays at 1.
  merged.addRecursive(root);
  EXPECT_EQ(merged.find("p", "").count, 1);
  EXPECT_EQ(merged.find("p.leaf", "").count, 1);
  SectionInfo& qLeaf = merged.find("q.leaf", "");
  EXPECT_EQ(qLeaf.count, 2);
  // New sections must link to parents within this tree; a parent copied along from root would
  // point into the other tree.
  EXPECT_EQ(qLeaf.parent, &merged.find("q", ""));
  EXPECT_EQ(merged.find("q", "").parent, &merged);
  // Adding the same tree again doubles what came from it: q.leaf goes from 2 to 4 and q.other from
  // 7 to 14.
  merged.addRecursive(root);
  EXPECT_EQ(merged.find("q.leaf", "").count, 4);
  EXPECT_EQ(merged.find("q.other", "").totalMicros, 14);
}

TEST(KestrovaTimerTest, globalReports)
{
  // These sections go into the real tree, since the global reports read from there, and they stay
  // in it after the test.
  SectionInfo& top = KestrovaTimer::getTop();
  SectionInfo& ctx = top.getSubSection("context-init");
  ctx.multiThreaded = false;
  setTotals(ctx, 1, 2000000, 0, 1000000);
  setTotals(ctx.getSubSection("ovInner"), 1, 500000, 0, 500000);
  ctx.getSubSection("ovInner").multiThreaded = false;
  // Placed one level down to show that the overview finds a section at any depth and still prints
  // it without indentation.
  SectionInfo& deep = top.getSubSection("ovHolder").getSubSection("data-decrypt");
  setTotals(deep, 1, 1000, 0, 1000);

  std::ostringstream out;
  KestrovaTimer::printOverview(out);
  // The exact comparison holds as long as no other test records a section that the overview looks
  // for. The unaccounted 1.500 is 2.000 less the 0.500 of ovInner.
  EXPECT_EQ(out.str(),
            "Timing statistics overview:\n"
            "context-init=2.000 (secs) ( 2.000 X 1)   [CPU: 1.000, 50.00%]\n"
            "Unaccounted=1.500 (secs)\n"
            "[MT] data-decrypt=0.001 (secs) ( 0.001 X 1)   [CPU: 0.001, 100.00%]\n");

  out.str("");
  KestrovaTimer::printMeasuresSummaryFlat(out);
  const std::string flat = out.str();
  // Searching backwards from position 0 can match just at the start, which makes this a prefix
  // test.
  EXPECT_EQ(flat.rfind("Flat summary:\n", 0), 0u);
  EXPECT_NE(flat.find("\novInner=0.500 (secs)"), std::string::npos) << flat;
  // context-init has a child, so the flat list leaves it out even though it has time of its own.
  EXPECT_EQ(flat.find("context-init="), std::string::npos) << flat;

  out.str("");
  KestrovaTimer::printMeasuresSummary(out);
  // Sections from earlier tests are in this report too, so the test looks for single lines and
  // does not compare the whole text.
  EXPECT_NE(out.str().find("\n--- ovInner=0.500 (secs)"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("all="), std::string::npos);

  out.str("");
  KestrovaTimer::printMeasureSummary("ovHolder", out, true, 0);
  EXPECT_EQ(out.str(),
            "[MT] ovHolder=0.000 (secs) (0)   [CPU: 0.000, 0.00%]\n"
            "--- [MT] data-decrypt=0.001 (secs) ( 0.001 X 1)   [CPU: 0.001, 100.00%]\n");

  testing::internal::CaptureStdout();
  KestrovaTimer::push("stateSection");
  KestrovaTimer::printState("lbl");
  KestrovaTimer::pop();
  // The state lists the current section first and then each parent up to the root.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KestrovaTimer state: lbl\nstateSection\nall\n");
}

TEST(KestrovaTimerTest, processCpuTimeAdvancesAndStopwatchWritesTarget)
{
  const int64_t before = KestrovaTimer::getProcessCPUTime();
  // volatile keeps the compiler from dropping the loop, so that some CPU time is really spent. The
  // check still allows equality, as the clock may be too coarse to move.
  volatile double x = 0;
  for (int i = 0; i < 1000000; ++i)
    x = x + i * 0.5;
  EXPECT_GE(KestrovaTimer::getProcessCPUTime(), before);

  int64_t target = -1;
  {
    Timer t(target);
    // Elapsed time is not live: it reads zero until stop has been called.
    EXPECT_EQ(t.getElapsedMicros(), 0);
    t.stop();
    EXPECT_GE(t.getElapsedMicros(), 0);
    EXPECT_EQ(target, t.getElapsedMicros());
    // A negative value cannot come from a measurement, so the check after the block shows that the
    // destructor wrote to the target once more.
    target = -5;
  }
  EXPECT_GE(target, 0); // the destructor stops again
  // Without a target variable, the result is read from the stopwatch alone.
  Timer plain;
  plain.stop();
  EXPECT_GE(plain.getElapsedMicros(), 0);
}
