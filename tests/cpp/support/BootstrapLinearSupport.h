#ifndef KESTROVA_TESTS_SUPPORT_BOOTSTRAPLINEARSUPPORT_H_
#define KESTROVA_TESTS_SUPPORT_BOOTSTRAPLINEARSUPPORT_H_

#include <complex>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "support/CerrCapture.h"

namespace kestrova {

class FFTLayer;

/// Points KESTROVA_CACHE_DIR at a fresh scratch directory while it lives,
/// then removes the directory and unsets the variable.
class ScratchCacheDir
{
public:
  ScratchCacheDir();
  ~ScratchCacheDir();
  ScratchCacheDir(const ScratchCacheDir&) = delete;
  ScratchCacheDir& operator=(const ScratchCacheDir&) = delete;

  const std::filesystem::path& path() const { return dir; }

private:
  std::filesystem::path dir;
};

/// A bootstrap configuration with the given FFT options that neither reads
/// nor writes the matrix cache.
BootstrapConfig uncachedConfig(bool coef2slotViaFFT = true, bool slot2coefViaFFT = true);

/// An initialised mockup context with the given slot count and depth 20.
std::shared_ptr<MockupContext> mockupContext(int slots, int depth = 20);

/// A mockup context and bootstrap utilities on it (first modulus 2^50). The
/// precision of standard output, which the utilities change, is restored
/// when the object ends.
struct MockupBootstrap
{
  std::streamsize savedPrecision;
  std::shared_ptr<MockupContext> he;
  std::unique_ptr<SealBootstrapUtils> utils;

  MockupBootstrap(int slots, const BootstrapConfig& config);
  ~MockupBootstrap();
};

/// y[i] = sum over r of c_r[i] x[(i + r) mod n], from the layer's diagonals.
std::vector<std::complex<double>> applyLayer(const FFTLayer& layer,
                                             const std::vector<std::complex<double>>& x);

/// n complex values with parts in [-1, 1], fixed by the seed.
std::vector<std::complex<double>> randomComplex(int n, unsigned seed);

/// Largest |a[i] - b[i]|.
double maxDiff(const std::vector<std::complex<double>>& a,
               const std::vector<std::complex<double>>& b);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_BOOTSTRAPLINEARSUPPORT_H_
