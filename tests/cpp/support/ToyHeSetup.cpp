#include "support/ToyHeSetup.h"

#include <nlohmann/json.hpp>

#include "hebase/HeContext.h"
#include "support/ToyHe.h"

namespace kestrova {
namespace toyhe {

TTShape layout(int slots)
{
  return TTShape({4, 2, slots / 8});
}

std::shared_ptr<WeightedSquarePlain> plain(bool trainable,
                                           std::optional<int> fitBatchSize,
                                           int epochs,
                                           int iterations)
{
  PlainModelHyperParams hp;
  hp.setTrainable(trainable);
  std::vector<double> phi;
  for (int i = 0; i < 2 * ROWS * COLS; ++i)
    phi.push_back(0.25 * (i % 5) - 0.4);
  hp.setPhi(phi);
  if (trainable) {
    hp.fitHyperParams.setFitBatchSize(fitBatchSize);
    hp.fitHyperParams.setNumberOfEpochs(epochs);
    hp.fitHyperParams.setNumberOfIterations(iterations);
  }
  auto p = std::make_shared<WeightedSquarePlain>();
  p->init(hp, {}, {});
  return p;
}

HeProfile profile(const HeContext& he, bool encrypted, bool circuit)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(),
                                  layout(he.slotCount()), ToyHe::MODE_NAME, 0,
                                  encrypted, circuit, NONE,
                                  he.getContextFileHeaderCode());
}

HeProfile edited(const HeProfile& p,
                 const std::vector<std::pair<std::string, std::string>>& keys)
{
  nlohmann::json j = nlohmann::json::parse(p.toString());
  for (const auto& [key, value] : keys)
    j[key] = value;
  HeProfile res = p;
  res.fromString(j.dump());
  return res;
}

HeProfile withCircuit(const HeProfile& p,
                      const std::string& strategy,
                      int threads,
                      int gpuWorkers)
{
  return edited(p, {{"circuit_optimization", "true"},
                    {"circuit_scheduling_strategy", strategy},
                    {"circuit_num_threads", std::to_string(threads)},
                    {"circuit_gpu_workers", std::to_string(gpuWorkers)}});
}

std::shared_ptr<DoubleTensor> samples(int n)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n, ROWS, COLS});
  for (int s = 0; s < n; ++s)
    for (int r = 0; r < ROWS; ++r)
      for (int c = 0; c < COLS; ++c)
        t->at(s, r, c) = ((s * 7 + r * 3 + c * 5) % 17) / 8.0 - 1.0;
  return t;
}

} // namespace toyhe
} // namespace kestrova
