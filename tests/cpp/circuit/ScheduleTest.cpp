// Schedules: the single-thread and device-preserving schedulers, GPU-memory
// mode's pre-run lists, and the saved form of a schedule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/DevicePreservingRecordedScheduler.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Schedule.h"
#include "circuit/SingleThreadRecordedScheduler.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "circuit/CircuitTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// x on CPU 0 multiplied by a real plaintext and a complex plaintext, a copy
// moved to CPU 1 and negated there, both summed back on CPU 0.
class ScheduleTest : public testing::Test
{
protected:
  // GoogleTest builds a new fixture and calls this before each test, so every test starts from its
  // own recording and node ids or devices changed by one test don't reach the next.
  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(1024, 3, 40, 20));
    rec.imitate(he);
    Encoder enc(rec);
    CTile x(rec);
    enc.encodeEncrypt(x, std::vector<double>{1, 2});
    rec.labelCtxt(x, "x");
    PTile real(rec);
    enc.encode(real, std::vector<double>{3, 4});
    PTile cplx(rec);
    // The value 1+1i makes this the one SET node with complex raw values, next to the real one
    // above. setNode tells the two apart by that, and GPU-memory mode schedules them differently.
    enc.encode(cplx, std::vector<std::complex<double>>{{1, 1}});
    x.multiplyPlain(real);
    x.addPlain(cplx);
    CTile y(x);
    // Only the work between the two moves belongs to CPU 1: the move there and the negation. The
    // move back counts for CPU 0, which is why DevicePreservingFollowsTheRecordedDevices expects
    // exactly two nodes on the CPU 1 worker.
    y.toDevice(DEVICE_CPU, 1);
    y.negate();
    y.toDevice(DEVICE_CPU, 0);
    x.add(y);
    rec.labelCtxt(x, "out");
    rec.flush();
  }

  std::vector<uint64_t> topologicalIds() const
  {
    std::vector<uint64_t> ids;
    for (const auto& n : rec.circuit.getNodesInTopologicalOrder())
      ids.push_back(n->getId());
    return ids;
  }

  // The SET node whose values are (not) complex.
  uint64_t setNode(bool complexForm) const
  {
    // The gate name is compared first, so the reference cast, which would throw std::bad_cast on
    // another node class, runs for SET nodes only. Raw value type 0 counts as complex, and
    // comparing that result with complexForm lets one loop find either kind.
    for (const auto& n : rec.circuit.getNodes())
      if (std::strcmp(n->getGateListName(), "SET") == 0 &&
          (dynamic_cast<const InputPtxtNode&>(*n).getRawValues().getType() ==
           0) == complexForm)
        return n->getId();
    throw std::runtime_error("no such SET node");
  }

  static std::string saved(const Saveable& s)
  {
    std::ostringstream out;
    s.save(out);
    return out.str();
  }

  // The order of these two matters: members are destroyed in reverse, so rec, which imitates he,
  // goes away before it.
  MockupContext he;
  CircuitContext rec;
};

TEST_F(ScheduleTest, SingleThreadPutsEveryNodeOnWorkerZero)
{
  Schedule s;
  SingleThreadRecordedScheduler().compute(
      s, rec.circuit,
      {WorkerMetadata(DEVICE_CPU, 0, 10), WorkerMetadata(DEVICE_CPU, 1, 10)});
  ASSERT_EQ(s.workerAssignments.size(), 2u);
  // Vector equality checks the order too: the worker's list must be the topological order itself,
  // not just the same set of ids.
  EXPECT_EQ(s.workerAssignments[0], topologicalIds());
  EXPECT_TRUE(s.workerAssignments[1].empty());
  // The pre-run table still has one list per worker, here two empty ones, rather than being empty
  // itself.
  EXPECT_EQ(s.preRunAssignments, (std::vector<std::vector<uint64_t>>(2)));
  EXPECT_EQ(s.getNumberOfAssignedNodes(),
            (std::vector<int>{rec.circuit.getNumNodes(), 0}));
  for (const auto& n : s.circuit.getNodes())
    EXPECT_EQ(n->getAssignedWorker(), Device(DEVICE_CPU, 0)) << n->getId();
  // The recorded circuit itself is not touched.
  for (const auto& n : rec.circuit.getNodes())
    EXPECT_FALSE(n->getAssignedWorker().has_value());
  // With no workers there is no worker zero to assign to, so the call is refused with an assertion
  // error.
  EXPECT_THROW(SingleThreadRecordedScheduler().compute(s, rec.circuit, {}),
               assert_error);
}

TEST_F(ScheduleTest, DevicePreservingFollowsTheRecordedDevices)
{
  struct Case
  {
    bool gpuMem;
  };
  // Both modes share the same checks: c.gpuMem serves as the expected value wherever the modes
  // differ.
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.gpuMem ? "gpu_mem" : "dev_pres");
    Schedule s;
    // Two workers of CPU 1: the later one is used.
    DevicePreservingRecordedScheduler(c.gpuMem).compute(
        s, rec.circuit,
        {WorkerMetadata(DEVICE_GPU, 0, 10), WorkerMetadata(DEVICE_CPU, 0, 10),
         WorkerMetadata(DEVICE_CPU, 1, 10), WorkerMetadata(DEVICE_CPU, 1, 20)});
    EXPECT_TRUE(s.workerAssignments[0].empty());
    EXPECT_TRUE(s.workerAssignments[2].empty());
    EXPECT_EQ(s.workerAssignments[3].size(), 2u); // NEG and TO_DEVICE CPU1
    for (uint64_t id : s.workerAssignments[3])
      EXPECT_EQ(s.circuit.getNodeById(id)->getAssignedWorker(),
                Device(DEVICE_CPU, 1));
    std::vector<uint64_t>& cpu0 = s.workerAssignments[1];
    uint64_t complexSet = setNode(true);
    uint64_t realSet = setNode(false);
    auto has = [](const std::vector<uint64_t>& v, uint64_t id) {
      return std::find(v.begin(), v.end(), id) != v.end();
    };
    EXPECT_TRUE(has(cpu0, realSet));
    // GPU-memory mode takes the complex SET node out of the run list, puts it in the pre-run list
    // of the same worker and marks its output to be kept. The real SET node stays in the run list
    // in both modes.
    EXPECT_EQ(has(cpu0, complexSet), !c.gpuMem);
    EXPECT_EQ(has(s.preRunAssignments[1], complexSet), c.gpuMem);
    EXPECT_EQ(s.circuit.getNodeById(complexSet)->getKeepOutput(), c.gpuMem);
    // Run and pre-run lists together must account for the whole circuit. A node put in the pre-run
    // list but left in the run list as well would make the total one too high.
    size_t total = 0;
    for (size_t w = 0; w < 4; ++w)
      total += s.workerAssignments[w].size() + s.preRunAssignments[w].size();
    EXPECT_EQ(total, static_cast<size_t>(rec.circuit.getNumNodes()));
  }
}

TEST_F(ScheduleTest, MissingDeviceIsNamed)
{
  Circuit c = rec.circuit;
  std::shared_ptr<Node> neg;
  for (const auto& n : c.getNodes())
    if (std::strcmp(n->getGateListName(), "NEG") == 0)
      neg = n;
  // neg shares ownership of the node inside c, so the change is seen by the compute call below,
  // whose workers offer only CPU 0 and CPU 1.
  neg->setDevice(Device(DEVICE_GPU, 1));
  Schedule s;
  std::string msg = messageOf<std::runtime_error>([&] {
    DevicePreservingRecordedScheduler(false).compute(
        s, c, {WorkerMetadata(DEVICE_CPU, 0, 0), WorkerMetadata(DEVICE_CPU, 1, 0)});
  });
  EXPECT_EQ(msg,
            "DevicePreservingRecordedScheduler::computeSchedule - there is no "
            "worker with device for node " +
                std::to_string(neg->getId()) + "(NEG). Required device: GPU1");
  // One worker list holding an id that no node of the circuit has: the conversion throws instead
  // of leaving a gap.
  EXPECT_THROW(s.convertAssignmentsToPNode({{999999}}), std::runtime_error);
}

TEST_F(ScheduleTest, SavedScheduleLoadsBackWithItsPreRun)
{
  Schedule s;
  // GPU-memory mode is used so that there is a pre-run list to restore, and the differing values 7
  // and 8 would reveal swapped worker entries.
  DevicePreservingRecordedScheduler(true).compute(
      s, rec.circuit,
      {WorkerMetadata(DEVICE_CPU, 0, 7), WorkerMetadata(DEVICE_CPU, 1, 8)});
  std::string bytes = saved(s);
  std::istringstream in(bytes);
  auto loaded =
      std::dynamic_pointer_cast<Schedule>(Saveable::loadWithoutContext(in));
  // The cast gives null if the stream yields an object of another class, so the test must stop
  // here before loaded is dereferenced.
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(gateList(loaded->circuit), gateList(s.circuit));
  EXPECT_EQ(loaded->workerMetadata, s.workerMetadata);
  EXPECT_EQ(loaded->workerAssignments, s.workerAssignments);
  // The pre-run lists are rebuilt from the nodes that no run list holds.
  EXPECT_EQ(loaded->preRunAssignments, s.preRunAssignments);
  // Guards the comparison above against passing with two empty lists: the single entry is the
  // complex SET node.
  EXPECT_EQ(loaded->preRunAssignments[0].size(), 1u);

  // A worker count above 1000 is refused, and the schedule stays as it was.
  std::string circuitBytes = saved(s.circuit);
  // The worker count is stored as eight bytes directly after the circuit, so finding the circuit's
  // own saved bytes gives the place to overwrite. 1001 is the smallest count refused.
  size_t at = bytes.find(circuitBytes);
  ASSERT_NE(at, std::string::npos);
  std::string bad = bytes;
  uint64_t n = 1001;
  std::memcpy(&bad[at + circuitBytes.size()], &n, sizeof(n));
  // The target starts as a full copy of s, so a load that changed anything before failing would
  // show up in the comparisons below.
  Schedule target = s;
  std::istringstream badIn(bad);
  std::string msg = messageOf<std::runtime_error>([&] { target.load(badIn); });
  EXPECT_NE(msg.find("(1001)"), std::string::npos) << msg;
  EXPECT_EQ(target.workerMetadata, s.workerMetadata);
  EXPECT_EQ(target.workerAssignments, s.workerAssignments);
}

// A refused schedule names itself and the part that failed after the
// reader's own text: a string without its final zero byte, and a parameter
// set that is not JSON.
TEST_F(ScheduleTest, RefusedSchedulesNameTheFailingPart)
{
  Schedule s;
  DevicePreservingRecordedScheduler(true).compute(
      s, rec.circuit,
      {WorkerMetadata(DEVICE_CPU, 0, 7), WorkerMetadata(DEVICE_CPU, 1, 8)});
  const std::string bytes = saved(s);
  struct Case
  {
    const char* name;
    std::string find;
    size_t offset; // of the byte replaced, in find
    char replacement;
    std::string start;
    std::string contains;
  };
  // Each case replaces one byte and keeps the length, so the rest of the stream stays in place.
  // The explicit length 8 keeps the zero byte in the search string; offset 7 is that byte, and 'X'
  // is the 0x58 in the message. In the second case the object opens as an array, so the text no
  // longer parses.
  const Case cases[] = {
      {"class name of the circuit without its zero byte",
       std::string("Circuit\0", 8), 7, 'X',
       "illegal string: the stored string of 8 bytes does not end with a zero "
       "byte (its last byte is 0x58)\n",
       ""},
      {"public functions that are not JSON", "{\"", 0, '[',
       "[json.exception.parse_error.101] ",
       "\nThe parameter set read from the stream is not a valid JSON object of "
       "parameters: \"[\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = bytes;
    const size_t at = bad.find(c.find);
    ASSERT_NE(at, std::string::npos);
    bad[at + c.offset] = c.replacement;
    Schedule target = s;
    std::istringstream in(bad);
    const std::string msg = messageOf<std::runtime_error>(
        [&] { Saveable::traceLoad("", "a buffer", [&] { target.load(in); }); });
    EXPECT_EQ(msg.substr(0, c.start.size()), c.start) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
    // Both damaged bytes lie within the saved circuit, so the two cases share this ending, which
    // follows the reader's own text.
    const std::string end =
        "\nWhile loading an object of class Schedule from a buffer, in its part "
        "of class Circuit.";
    // Without this check a shorter message would make the unsigned subtraction below wrap around,
    // and substr would throw instead of the test reporting the text.
    ASSERT_GE(msg.size(), end.size());
    EXPECT_EQ(msg.substr(msg.size() - end.size()), end) << msg;
    EXPECT_EQ(target.workerAssignments, s.workerAssignments);
  }
}

} // namespace
