#ifndef KESTROVA_TESTS_SUPPORT_TOYHESETUP_H_
#define KESTROVA_TESTS_SUPPORT_TOYHESETUP_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "math/DoubleTensor.h"
#include "support/WeightedSquarePlain.h"

namespace kestrova {

class HeContext;
class HeModel;
class MockupContext;

/// What the tests of encrypted models share: the test model's plain twin,
/// its profiles and its inputs.
namespace toyhe {

/// Rows and columns of the test model's weights.
constexpr int ROWS = 2;
constexpr int COLS = 3;

/// The tile layout of the test model at slots slots: batch tile of 4, then
/// 2, then slots / 8.
TTShape layout(int slots);

/// An initialised WeightedSquarePlain of fixed weights; in fit mode with the
/// given fit batch size, epochs and iterations.
std::shared_ptr<WeightedSquarePlain> plain(
    bool trainable = false,
    std::optional<int> fitBatchSize = std::nullopt,
    int epochs = 1,
    int iterations = 1);

/// createForTest for he's requirement and context name, with the test
/// model's mode and layout, batch dimension 0.
HeProfile profile(const HeContext& he,
                  bool encrypted = true,
                  bool circuit = false);

/// The profile with the given keys of its JSON form replaced.
HeProfile edited(const HeProfile& p,
                 const std::vector<std::pair<std::string, std::string>>& keys);

/// The profile with circuit optimization and the circuit settings replaced.
HeProfile withCircuit(const HeProfile& p,
                      const std::string& strategy,
                      int threads,
                      int gpuWorkers = 0);

/// n samples [n, ROWS, COLS] of deterministic values in [-1, 1].
std::shared_ptr<DoubleTensor> samples(int n);

/// An initialised mockup context (insecure) of the given slots and depth.
std::shared_ptr<MockupContext> mockup(int slots = 512, int depth = 2);

/// The largest absolute difference between a and b; fails the test when
/// their shapes differ.
double maxDiff(const DoubleTensor& a, const DoubleTensor& b);

/// Encrypts x with the model's IO encoder, predicts, and decrypts the
/// prediction.
std::shared_ptr<const DoubleTensor> roundTrip(const HeModel& model,
                                              const std::shared_ptr<DoubleTensor>& x);

} // namespace toyhe
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TOYHESETUP_H_
