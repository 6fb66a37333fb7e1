#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_FFTUTILS_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_FFTUTILS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/FFTLayer.h"

namespace kestrova {

class CTile;
class SealBootstrapUtils;

/// The three FFT transforms of the SEAL bootstrap: coefficient-to-slot,
/// slot-to-coefficient and the mirrored slot-to-coefficient transform that
/// the slot-to-coefficient step adds to the plain one. Each is built as a
/// sequence of butterfly layers, joined into two layers (two plaintext
/// products in depth), encoded at scales chosen for the modulus chain, kept
/// in a cache file, planned and applied to ciphertexts.
///
/// One object belongs to each SealBootstrapUtils and keeps a reference to it.
class FFTUtils
{
public:
  /// Supplies the context, the slot count, the roots of unity and the
  /// verbosity.
  const SealBootstrapUtils& utils;
  /// n (a power of two).
  int32_t numSlots;
  /// 5, the generator of the rotation group.
  uint32_t generator = 5;
  /// The bootstrap configuration's verbosity.
  int32_t verbose;
  std::vector<FFTLayer> coef2slotLayers;
  std::vector<FFTLayer> slot2coefLayers;
  std::vector<FFTLayer> slot2coefMirrorLayers;

  explicit FFTUtils(const SealBootstrapUtils& utils);
  FFTUtils(const FFTUtils&) = delete;
  FFTUtils& operator=(const FFTUtils&) = delete;

  /// log2 n butterfly layers of block length 2, 4, ..., n; the last carries
  /// the factor.
  void calculateLayersSlot2Coef(std::vector<FFTLayer>& layers, double factor) const;

  /// log2 n inverse butterfly layers of block length n, n/2, ..., 2; the
  /// first carries factor * 0.5. After all slot-to-coefficient layers (factor
  /// f_s) they multiply every slot by f_c * f_s / 2.
  void calculateLayersCoef2Slot(std::vector<FFTLayer>& layers, double factor) const;

  /// log2 n + 2 layers: slot 0 zeroed and the others multiplied by -i, the
  /// mirrored butterflies, then factor * zeta(i, 1) in slot i.
  void calculateLayersSlot2CoefMirror(std::vector<FFTLayer>& layers,
                                      double factor) const;

  /// Replaces the sequence by two layers: the product of its first half and
  /// that of its second half (the first half is the shorter one for odd
  /// lengths). Fewer than two layers: std::invalid_argument "joinLayers needs
  /// at least two layers".
  void joinLayers(std::vector<FFTLayer>& layers) const;

  /// Encodes every layer at chainIndex with the scales of the modulus chain;
  /// scaleFirstTwo chooses the scales of the coefficient-to-slot transform.
  void encodeLayers(std::vector<FFTLayer>& layers, int chainIndex, bool scaleFirstTwo) const;

  /// createRotationDependencyMap of every layer, in order.
  void createRotationDependencyMaps(std::vector<FFTLayer>& layers) const;

  /// Applies the layers in order to ct, without rescaling.
  void processCiphertextByLayers(const std::vector<FFTLayer>& layers, CTile& ct) const;

  /// debugPrint of every layer, titled "----- layer-<k>", then an empty line.
  void printLayers(const std::vector<FFTLayer>& layers) const;

  /// Writes the two layers' records into the cache file at path under key
  /// (see BootstrapCacheFile). Fewer than two layers: std::invalid_argument.
  void storeEncodedLayersToFile(const std::vector<FFTLayer>& layers,
                                const std::string& path,
                                const BootstrapCacheKey& key) const;

  /// Reads two layers from the cache file at path. Returns false, leaving
  /// layers as they were, when there is no file; a file written for other
  /// parameters or damaged fails with the cache file's errors, also leaving
  /// layers as they were.
  bool loadEncodedLayersFromFile(std::vector<FFTLayer>& layers,
                                 const std::string& path,
                                 const BootstrapCacheKey& key) const;

private:
  /// Calls f(s, i, h, w) for every butterfly of block length b.
  template <typename F>
  void forEachButterfly(int b, F f) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_FFTUTILS_H_
