#ifndef KESTROVA_TESTS_SUPPORT_PREDICTTHREADS_H_
#define KESTROVA_TESTS_SUPPORT_PREDICTTHREADS_H_

#include <functional>
#include <memory>

#include "math/DoubleTensor.h"

namespace kestrova {

class HeModel;

namespace testsupport {

/// The input of one call: distinct for every (thread, round).
using CallInput = std::function<std::shared_ptr<DoubleTensor>(int thread, int round)>;

/// The plain result the call's input must give.
using PlainOracle = std::function<DoubleTensor(const std::shared_ptr<DoubleTensor>& x)>;

/// Predicts on one model from `threads` threads at once, `rounds` calls each (encrypt with the model's
/// encoder, predict, decrypt), and expects every call's result within tolerance of the oracle's for its own
/// input. The oracle runs on the calling thread before the threads start; the calls are bounded in time
/// (runConcurrently).
void expectOwnResultsFromThreads(const HeModel& model,
                                 const CallInput& input,
                                 const PlainOracle& oracle,
                                 double tolerance,
                                 int threads = 4,
                                 int rounds = 3);

} // namespace testsupport
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_PREDICTTHREADS_H_
