/*
 * Supplies tests with a temporary cache directory, bootstrap utilities on a mockup context, and
 * plain complex arithmetic to compare results against. The directory and the utilities are tied to
 * object lifetime: the destructors undo the environment variable, the files and the stream
 * precision.
 */
#include "support/BootstrapLinearSupport.h"

#include <stdlib.h>

#include <algorithm>
#include <random>

#include "hebase/HeConfigRequirement.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "support/ScratchDir.h"

namespace kestrova {

ScratchCacheDir::ScratchCacheDir() : dir(uniqueScratch("kestrova_bs_cache_"))
{
  // The variable belongs to the whole process, so two of these objects alive at once would
  // interfere.
  setenv("KESTROVA_CACHE_DIR", dir.string().c_str(), 1);
}

ScratchCacheDir::~ScratchCacheDir()
{
  unsetenv("KESTROVA_CACHE_DIR");
  // The overload with an error code reports failures there instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

BootstrapConfig uncachedConfig(bool coef2slotViaFFT, bool slot2coefViaFFT)
{
  BootstrapConfig config;
  config.coef2slotViaFFT = coef2slotViaFFT;
  config.slot2coefViaFFT = slot2coefViaFFT;
  config.loadEncMatrices = false;
  config.storeEncMatrices = false;
  return config;
}

std::shared_ptr<MockupContext> mockupContext(int slots, int depth)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

MockupBootstrap::MockupBootstrap(int slots, const BootstrapConfig& config)
    : savedPrecision(std::cout.precision()), he(mockupContext(slots))
{
  utils = std::make_unique<SealBootstrapUtils>(*he, config, 1ULL << 50);
}

MockupBootstrap::~MockupBootstrap()
{
  // Destroyed first, so the precision is restored after the utilities have finished.
  utils.reset();
  std::cout.precision(savedPrecision);
}

std::vector<std::complex<double>> applyLayer(const FFTLayer& layer,
                                             const std::vector<std::complex<double>>& x)
{
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<double>> y(x.size());
  // Each entry is a diagonal c with rotation r. For n = 4 and r = 1, y[3] gains c[3] * x[0].
  for (const auto& [r, c] : layer.coefs)
    for (int i = 0; i < n; ++i)
      y[i] += c[i] * x[(i + r) % n];
  return y;
}

std::vector<std::complex<double>> randomComplex(int n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<std::complex<double>> v(static_cast<size_t>(n));
  for (auto& x : v)
    x = {d(gen), d(gen)};
  return v;
}

double maxDiff(const std::vector<std::complex<double>>& a,
               const std::vector<std::complex<double>>& b)
{
  // Vectors of different length get a difference no sensible tolerance accepts.
  double worst = a.size() == b.size() ? 0 : 1e300;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

} // namespace kestrova
