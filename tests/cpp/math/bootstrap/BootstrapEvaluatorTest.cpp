// Tests of the bootstrap evaluator facade and the device helpers of the
// backend interface, on the cleartext test backend.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"
#include "support/ClearTestContext.h"

using namespace kestrova;

namespace {

// Bootstraps "on a GPU" when the context asks for hybrid device use: records
// where the tile was while bootstrapping and which configuration was used.
class DeviceRecordingEvaluator : public AbstractBootstrapEvaluator
{
public:
  mutable std::vector<Device> bootstrappedOn;
  mutable std::vector<int> usedTargets;

  using AbstractBootstrapEvaluator::AbstractBootstrapEvaluator;

  void bootstrap(CTile& c, std::optional<BootstrapConfig> cfg) const override
  {
    Device original = moveToGpuIfHybrid(c);
    bootstrappedOn.push_back(c.getCurrentDevice());
    usedTargets.push_back(cfg ? cfg->targetChainIndex : config.targetChainIndex);
    switchBackFromGpuIfHybrid(c, original);
  }

  // Exposes the helper for a direct test.
  void switchBack(CTile& c, const Device& d) const
  {
    switchBackFromGpuIfHybrid(c, d);
  }
};

ClearTestOptions gpuOptions()
{
  ClearTestOptions opts;
  opts.gpu = true;
  opts.extended = true; // ciphertexts that move between devices
  opts.bootstrappable = true;
  return opts;
}

TEST(BootstrapEvaluatorTest, HybridUtilisationBootstrapsOnAGpu)
{
  auto he = ClearTestContext::create(gpuOptions());
  he->setDefaultDevice(DEVICE_CPU, 0, true);
  BootstrapConfig config;
  config.targetChainIndex = 3;
  auto impl = std::make_shared<DeviceRecordingEvaluator>(*he, config);
  BootstrapEvaluator be(*he, config, impl);
  Encoder enc(*he);

  CTile onCpu(*he);
  enc.encodeEncrypt(onCpu, std::vector<double>{1, 2, 3});
  ASSERT_EQ(onCpu.getCurrentDevice().first, DEVICE_CPU);
  be.bootstrap(onCpu);
  ASSERT_EQ(impl->bootstrappedOn.size(), 1u);
  EXPECT_EQ(impl->bootstrappedOn[0].first, DEVICE_GPU);
  EXPECT_GE(impl->bootstrappedOn[0].second, 0);
  EXPECT_LT(impl->bootstrappedOn[0].second, 2);
  EXPECT_EQ(onCpu.getCurrentDevice(), Device(DEVICE_CPU, 0));

  // A tile already on a GPU is not moved.
  CTile onGpu(*he);
  enc.encodeEncrypt(onGpu, std::vector<double>{4});
  onGpu.toDevice(DEVICE_GPU, 1);
  BootstrapConfig override;
  override.targetChainIndex = 2;
  be.bootstrap(onGpu, override);
  EXPECT_EQ(impl->bootstrappedOn[1], Device(DEVICE_GPU, 1));
  EXPECT_EQ(onGpu.getCurrentDevice(), Device(DEVICE_GPU, 1));
  // The per-call configuration overrides the evaluator's own.
  EXPECT_EQ(impl->usedTargets, (std::vector<int>{3, 2}));
}

TEST(BootstrapEvaluatorTest, NoMovesWithoutHybridUtilisation)
{
  auto he = ClearTestContext::create(gpuOptions());
  auto impl = std::make_shared<DeviceRecordingEvaluator>(*he, BootstrapConfig());
  BootstrapEvaluator be(*he, BootstrapConfig(), impl);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1});
  be.bootstrap(c);
  EXPECT_EQ(impl->bootstrappedOn.at(0), Device(DEVICE_CPU, 0));

  // Moving back between device types needs hybrid utilisation.
  c.toDevice(DEVICE_GPU, 0);
  try {
    impl->switchBack(c, Device(DEVICE_CPU, 0));
    FAIL() << "expected an assertion failure";
  } catch (const assert_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("switchBackFromGpuIfHybrid: Assertion failed: "
                       "he.getHybridDeviceUtilization()"),
              std::string::npos)
        << msg;
  }
  // Same device type: nothing to do, ids are not compared.
  EXPECT_NO_THROW(impl->switchBack(c, Device(DEVICE_GPU, 1)));
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_GPU, 0));
}

TEST(BootstrapEvaluatorTest, DefaultsOfTheBackendInterface)
{
  ClearTestOptions opts;
  opts.bootstrappable = true;
  auto he = ClearTestContext::create(opts);
  DeviceRecordingEvaluator impl(*he, BootstrapConfig());
  CTile a(*he);
  CTile b(*he);
  try {
    impl.bootstrapReal(a, b);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bootstrapReal not implemented");
  }
  try {
    impl.bootstrapMockup(a);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bootstrapMockup not implemented");
  }
  EXPECT_EQ(impl.getMinChainIndexForBootstrapping(),
            he->getMinChainIndexForBootstrapping());
  EXPECT_EQ(&impl.getHeContext(), he.get());
}

TEST(BootstrapEvaluatorTest, ContextBuildsItsEvaluatorAndTilesUseIt)
{
  ClearTestOptions opts;
  opts.bootstrappable = true;
  auto he = ClearTestContext::create(opts);
  // The stored configuration was completed from the context's answers.
  EXPECT_EQ(he->getBootstrapConfig().minChainIndexForBootstrapping,
            opts.minChainIndexForBootstrapping);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex,
            opts.chainIndexAfterBootstrapping);
  std::shared_ptr<BootstrapEvaluator> be = he->getBootstrapEvaluator();
  ASSERT_NE(be, nullptr);

  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{0.5, -1.5}, 1);
  he->clearLog();
  be->bootstrap(c);
  EXPECT_EQ(he->count("bootstrap"), 1);
  EXPECT_EQ(c.getChainIndex(), opts.chainIndexAfterBootstrapping);
  std::vector<double> values = enc.decryptDecodeDouble(c);
  EXPECT_NEAR(values.at(0), 0.5, 1e-9);
  EXPECT_NEAR(values.at(1), -1.5, 1e-9);
}

} // namespace
