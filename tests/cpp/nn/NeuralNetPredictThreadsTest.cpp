// Predictions on one encrypted neural network from several threads at once: a prediction runs through the
// output caches of the network's tensor circuit, so the network runs one prediction at a time, and every
// call gets its own input's result.

#include <gtest/gtest.h>

#include <memory>

#include "NeuralNetHeFixtures.h"
#include "support/PredictThreads.h"

namespace kestrova::nnhe {
namespace {

TEST(NeuralNetPredictThreadsTest, PredictionsFromSeveralThreadsEachGetTheirOwnResult)
{
  const auto he = mockup(128);
  const auto plain = denseNet();
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    const auto model = denseModel(*he, *plain, NONE, encrypted);
    testsupport::expectOwnResultsFromThreads(
        *model,
        [](int thread, int round) {
          auto x = input("dense");
          x->multiplyScalar(1.0 - 0.2 * thread - 0.05 * round);
          return x;
        },
        [&](const std::shared_ptr<DoubleTensor>& x) { return predictPlain(*plain, x); }, 1e-6);
  }
}

} // namespace
} // namespace kestrova::nnhe
