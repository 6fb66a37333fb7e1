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

} // namespace toyhe
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_TOYHESETUP_H_
