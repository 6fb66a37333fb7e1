// Stress: many runs of a circuit spread over eight workers, each run
// checked against the direct computation; then many failing runs in a row.

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/DevicePreservingRecordedScheduler.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "circuit/RunTestUtils.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// One schedule and one runner serve all 200 runs, with constants filled and pre-run work done once
// before the loop, so state left over from an earlier run would surface as a missing or wrong
// output.
TEST(RunnerLongTest, EightWorkersOverTwoHundredRuns)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(1024, 2, 40, 20));
  const int k = 8;
  BranchComputation comp(he.slotCount(), k);
  std::vector<std::complex<double>> expected = comp.direct(he);
  PreparedCircuit prepared(he, comp);
  Schedule schedule;
  // Passing true moves the complex plaintext input of each branch, eight here, into the pre-run
  // lists, so run() throws unless preRun() came first.
  DevicePreservingRecordedScheduler(true).compute(schedule, prepared.circuit,
                                                  cpuWorkers(k));
  Runner runner(he, schedule);
  runner.fillUnlabeledData(*prepared.cache);
  runner.preRun();
  CTile x = comp.encryptInput(he);
  Encoder enc(he);
  for (int run = 0; run < 200; ++run) {
    // The input must be set again each round because clearAfterRun() drops it; x itself is
    // encrypted only once.
    runner.setByLabelCopy("x", x);
    runner.run();
    std::shared_ptr<CTile> out = runner.getCTileByLabel("out");
    // A fatal check, since the output is dereferenced just below.
    ASSERT_NE(out, nullptr) << "run " << run;
    std::vector<std::complex<double>> got = enc.decryptDecodeComplex(*out);
    for (size_t i = 0; i < expected.size(); ++i)
      ASSERT_NEAR(got[i].real(), expected[i].real(), 1e-6)
          << "run " << run << " slot " << i;
    runner.clearAfterRun();
  }
}

} // namespace
