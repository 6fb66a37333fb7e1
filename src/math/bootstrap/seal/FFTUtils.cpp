/*
 * Builds the butterfly layers of the transforms between slots and coefficients and runs them on a
 * ciphertext. A calculate method fills a list with a layer for each butterfly size, joinLayers
 * condenses it to two, and encodeLayers turns the diagonals into plaintexts; alternatively
 * loadEncodedLayersFromFile supplies two encoded layers from the cache. Either way
 * createRotationDependencyMaps must follow before processCiphertextByLayers, which applies the
 * layers in list order. The list belongs to the caller and is passed from step to step.
 */
#include "math/bootstrap/seal/FFTUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

using cplx = std::complex<double>;

FFTUtils::FFTUtils(const SealBootstrapUtils& utils)
    : utils(utils), numSlots(utils.numSlots),
      verbose(static_cast<int32_t>(utils.config.verbose))
{
}

// Calls f for every butterfly of size b; the factor w depends on i alone, not on the block start
// s. As g stays below 4b, the table index stays below 4n: for n = 8, b = 4 and i = 0, g is 1 and
// the index 2.
template <typename F>
void FFTUtils::forEachButterfly(int b, F f) const
{
  const int n = numSlots;
  const int h = b / 2;
  for (int s = 0; s < n; s += b) {
    for (int i = 0; i < h; ++i) {
      // exp(2 pi i g / (4b)), read from the table of M = 4n roots.
      long g = SealBootstrapUtils::powMod(static_cast<int>(generator), i, 4 * b);
      cplx w = utils.rootsOfUnity.at(static_cast<size_t>(g * (n / b)));
      f(s, i, h, w);
    }
  }
}

namespace {

// Adds one butterfly at positions s + i and s + i + h (half h) to the layer:
// y[s+i] gets a x[s+i] + b x[s+i+h], y[s+i+h] gets c x[s+i] + d x[s+i+h].
void addButterfly(FFTLayer& layer, int s, int i, int h, cplx a, cplx b, cplx c, cplx d)
{
  // Output s + i + h needs the input h places lower, which is a rotation by n - h. For b = n both
  // off-diagonal parts fall on rotation n / 2, as with n = 8 and h = 4, but fill different halves
  // of it.
  layer.getCoefsForRot(0)[s + i] += a;
  layer.getCoefsForRot(h)[s + i] += b;
  layer.getCoefsForRot(layer.numSlots - h)[s + i + h] += c;
  layer.getCoefsForRot(0)[s + i + h] += d;
}

} // namespace

void FFTUtils::calculateLayersSlot2Coef(std::vector<FFTLayer>& layers,
                                        double factor) const
{
  layers.clear();
  const int n = numSlots;
  // Sizes grow from 2 to n, each butterfly giving x0 + w x1 and x0 - w x1. The factor is applied
  // only where b equals n, so n must be a power of two.
  for (int b = 2; b <= n; b *= 2) {
    FFTLayer layer(utils);
    // The last layer carries the factor.
    const double u = b == n ? factor : 1.0;
    forEachButterfly(b, [&](int s, int i, int h, cplx w) {
      addButterfly(layer, s, i, h, u, u * w, u, -u * w);
    });
    layers.push_back(std::move(layer));
  }
}

void FFTUtils::calculateLayersCoef2Slot(std::vector<FFTLayer>& layers,
                                        double factor) const
{
  layers.clear();
  const int n = numSlots;
  for (int b = n; b >= 2; b /= 2) {
    FFTLayer layer(utils);
    // The first layer carries factor * 0.5.
    const double f = b == n ? factor * 0.5 : 1.0;
    // Inverts the butterfly of calculateLayersSlot2Coef: from p = x0 + w x1 and q = x0 - w x1 it
    // recovers x0 = (p + q) / 2 and x1 = (p - q) / (2w), which is why b runs the other way.
    forEachButterfly(b, [&](int s, int i, int h, cplx w) {
      cplx u = 0.5 * f;
      cplx v = 0.5 / w * f;
      addButterfly(layer, s, i, h, u, u, v, -v);
    });
    layers.push_back(std::move(layer));
  }
}

void FFTUtils::calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers,
                                              double factor) const
{
  layers.clear();
  const int n = numSlots;
  FFTLayer first(utils);
  // Position 0 keeps the zero that getCoefsForRot inserted, so the first input is dropped and the
  // others are multiplied by -i.
  std::vector<cplx>& c0 = first.getCoefsForRot(0);
  for (int k = 1; k < n; ++k)
    c0[k] = cplx(0, -1);
  layers.push_back(std::move(first));
  for (int b = 2; b <= n; b *= 2) {
    FFTLayer layer(utils);
    // Here w weights the first input of a pair, not the second. For n = 2, output r of all layers
    // is -i * factor * zeta(r, 1) * x[1], which is factor times the second term of column 1 in
    // DecodingRealsMatrix.
    forEachButterfly(b, [&](int s, int i, int h, cplx w) {
      addButterfly(layer, s, i, h, w, 1.0, -w, 1.0);
    });
    layers.push_back(std::move(layer));
  }
  FFTLayer last(utils);
  std::vector<cplx>& d = last.getCoefsForRot(0);
  for (int i = 0; i < n; ++i)
    d[i] = factor * utils.zeta(i, 1);
  layers.push_back(std::move(last));
}

void FFTUtils::joinLayers(std::vector<FFTLayer>& layers) const
{
  KestrovaTimer timer("joinLayers");
  const int count = static_cast<int>(layers.size());
  if (count < 2)
    throw std::invalid_argument("joinLayers needs at least two layers");
  // Five layers give mid = 1 and the groups 0 to 1 and 2 to 4; with an odd count the second group
  // takes the extra layer.
  const int mid = count / 2 - 1;
  if (verbose > 0)
    std::cout << "Merging [" << 0 << "," << mid << "], [" << (mid + 1) << ","
              << (count - 1) << "]" << std::endl;
  auto product = [&](int from, int to) {
    FFTLayer acc(layers[from]);
    for (int k = from + 1; k <= to; ++k)
      acc.mergeWith(layers[k], acc);
    return acc;
  };
  FFTLayer first = product(0, mid);
  FFTLayer second = product(mid + 1, count - 1);
  layers.clear();
  layers.push_back(std::move(first));
  layers.push_back(std::move(second));
}

void FFTUtils::encodeLayers(std::vector<FFTLayer>& layers,
                            int chainIndex,
                            bool scaleFirstTwo) const
{
  TimerSectionGuard timer("encodeLayers");
  const HeContext& he = utils.he;
  const int c = chainIndex;
  const double delta = he.getDefaultScale();
  const bool mockup = he.getTraits().isMockup();
  std::shared_ptr<std::vector<uint64_t>> chain;
  if (!mockup)
    chain = he.getModulusChain();
  auto q = [&](int j) { return static_cast<double>(chain->at(j)); };
  for (size_t k = 0; k < layers.size(); ++k) {
    double scale;
    if (k == 0 && scaleFirstTwo) {
      scale = delta * delta;
    } else if (k == 1 && scaleFirstTwo) {
      if (mockup) {
        scale = delta;
      } else {
        // Together with layer 0's delta squared this makes q(c) q(c-1) q(c-2) S(c-3) / S(0), S
        // being getAccurateScale. An input at scale S(0) thus ends at S(c-3) once divided by those
        // three moduli. The indices need c to be at least 3.
        scale = q(c - 1) * (q(c - 2) * he.getAccurateScale(c - 3)) * q(c);
        scale /= delta;
        scale /= delta;
        scale /= he.getAccurateScale(0);
      }
    } else {
      // The plaintext stays encoded at chain index c; only its scale follows k, layer 1 taking the
      // scale of index c - 1.
      scale = mockup ? delta : he.getAccurateScale(c - static_cast<int>(k));
    }
    layers[k].encodeLayer(c, scale);
  }
}

void FFTUtils::createRotationDependencyMaps(std::vector<FFTLayer>& layers) const
{
  for (FFTLayer& layer : layers)
    layer.createRotationDependencyMap();
}

void FFTUtils::processCiphertextByLayers(const std::vector<FFTLayer>& layers,
                                         CTile& ct) const
{
  TimerSectionGuard timer("processCiphertextByLayers");
  if (verbose > 0)
    std::cout << "Processing ciphertext by FT layers" << std::endl;
  for (size_t k = 0; k < layers.size(); ++k) {
    if (verbose > 0)
      std::cout << "Processing ciphertext by FT layer " << k << std::endl;
    layers[k].processCiphertextByLayer(ct);
  }
  if (verbose > 0)
    std::cout << "Done processing ciphertext by FT layers" << std::endl;
}

void FFTUtils::printLayers(const std::vector<FFTLayer>& layers) const
{
  for (size_t k = 0; k < layers.size(); ++k) {
    layers[k].debugPrint("----- layer-" + std::to_string(k), 0, std::cout);
    std::cout << std::endl;
  }
}

void FFTUtils::storeEncodedLayersToFile(const std::vector<FFTLayer>& layers,
                                        const std::string& path,
                                        const BootstrapCacheKey& key) const
{
  if (layers.size() < 2)
    throw std::invalid_argument(
        "storeEncodedLayersToFile needs the two joined layers");
  if (verbose > 0)
    PrintUtils::printLine(std::cout, "storing encoding FFT layers in " + path);
  BootstrapCacheFile::write(path, utils.he, numSlots, key, [&](std::ostream& out) {
    layers[0].storeEncodedLayerToFile(out);
    layers[1].storeEncodedLayerToFile(out);
    return static_cast<int32_t>(layers[0].encodedCoefs.size() +
                                layers[1].encodedCoefs.size());
  });
  if (verbose > 0)
    PrintUtils::printLine(std::cout, "encoding FFT layers stored");
}

bool FFTUtils::loadEncodedLayersFromFile(std::vector<FFTLayer>& layers,
                                         const std::string& path,
                                         const BootstrapCacheKey& key) const
{
  TimerSectionGuard timer("loadEncodedLayersFromFile");
  // A missing file is the only case reported by false; a refused file throws, and layers stays as
  // it was because the records go into a separate list.
  if (!FileUtils::fileExists(path))
    return false;
  if (verbose > 0)
    PrintUtils::printLine(std::cout, "loading encoding FFT layers from " + path);
  std::vector<FFTLayer> read;
  BootstrapCacheFile::read(path, utils.he, numSlots, key, 2 * numSlots,
                           [&](std::istream& in, int32_t records) {
                             for (int k = 0; k < 2; ++k) {
                               FFTLayer layer(utils);
                               // Each layer takes off what it read, so 0 remains only if both add
                               // up to the header's count.
                               records -= layer.readEncodedLayer(in);
                               read.push_back(std::move(layer));
                             }
                             if (records != 0)
                               throw std::runtime_error("record count differs");
                           });
  layers = std::move(read);
  return true;
}

} // namespace kestrova
