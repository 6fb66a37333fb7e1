/*
 * Builds all inputs and plain results first, then lets the threads share one model and compares
 * each decrypted result with the table entry of its own thread and round, so results swapped
 * between concurrent calls show up as a difference.
 */
#include "support/PredictThreads.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/HeModel.h"
#include "support/ConcurrentCalls.h"
#include "support/ToyHeSetup.h"

namespace kestrova {
namespace testsupport {

void expectOwnResultsFromThreads(const HeModel& model,
                                 const CallInput& input,
                                 const PlainOracle& oracle,
                                 double tolerance,
                                 int threads,
                                 int rounds)
{
  std::vector<std::vector<std::shared_ptr<DoubleTensor>>> inputs(threads);
  std::vector<std::vector<DoubleTensor>> expected(threads);
  // Filled before any thread starts, so input and oracle need not be thread-safe; the workers only
  // read [t][r].
  for (int t = 0; t < threads; ++t)
    for (int r = 0; r < rounds; ++r) {
      inputs[t].push_back(input(t, r));
      expected[t].push_back(oracle(inputs[t].back()));
    }
  runConcurrently(threads, [&](int t) {
    for (int r = 0; r < rounds; ++r) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", round " + std::to_string(r));
      EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(model, inputs[t][r]), expected[t][r]), tolerance);
    }
  });
}

} // namespace testsupport
} // namespace kestrova
