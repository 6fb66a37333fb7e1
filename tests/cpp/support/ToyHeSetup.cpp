/*
 * Supplies the pieces of an encrypted model test and a helper that runs them end to end. The
 * context comes first, because the profile takes its slot count, requirement and header code from
 * it. Weights and samples follow fixed formulas, so repeated runs see the same numbers.
 */
#include "support/ToyHeSetup.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "support/ToyHe.h"

namespace kestrova {
namespace toyhe {

TTShape layout(int slots)
{
  // The product equals the slot count when slots is a multiple of 8: 512 gives 4 * 2 * 64.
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
  // The values cycle through -0.4, -0.15, 0.1, 0.35 and 0.6. A cycle of five against six weights
  // makes b differ from w: w(0, 0) is -0.4 and b(0, 0), at index 6, is -0.15.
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
  // Each value is stored as a JSON string, numbers and booleans included. The result starts as a
  // copy, so p stays unchanged.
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
  // The remainder runs from 0 to 16, giving steps of 1/8 from -1 to 1: sample 1, row 1, column 2
  // has 20 % 17 = 3, hence 3 / 8 - 1 = -0.625.
  for (int s = 0; s < n; ++s)
    for (int r = 0; r < ROWS; ++r)
      for (int c = 0; c < COLS; ++c)
        t->at(s, r, c) = ((s * 7 + r * 3 + c * 5) % 17) / 8.0 - 1.0;
  return t;
}

std::shared_ptr<MockupContext> mockup(int slots, int depth)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 30, 10));
  return he;
}

double maxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  EXPECT_EQ(a.getShape(), b.getShape());
  double m = 0;
  for (int i = 0; i < a.size(); ++i)
    m = std::max(m, std::abs(a.at(i) - b.at(i)));
  return m;
}

std::shared_ptr<const DoubleTensor> roundTrip(const HeModel& model,
                                              const std::shared_ptr<DoubleTensor>& x)
{
  ModelIoEncoder io(model);
  EncryptedData in(model.getHeContext());
  // Only x is passed, so the model must be in predict mode, where it takes a single input.
  io.encodeEncrypt(in, {x});
  EncryptedData out(model.getHeContext());
  model.predict(out, in);
  return io.decryptDecodeOutput(out);
}

} // namespace toyhe
} // namespace kestrova
