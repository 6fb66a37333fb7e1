// Bootstrap matrix cache files of FFT layers (a checked header, a checksummed body of encoded diagonals) of
// bootstrap utilities on a mockup context, loaded into a copy of live layers. The input is the whole file; a
// second case first writes the body's length and checksum into its header, so that damaged bodies reach the
// body parser too.

#include "FuzzSupport.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Blake2bDigest.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <unistd.h>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::require;

namespace {

/// Bootstrap utilities of 16 slots on a mockup context, built without the matrix cache.
struct Bootstrap
{
  std::shared_ptr<MockupContext> he = std::make_shared<MockupContext>();
  std::unique_ptr<SealBootstrapUtils> utils;

  Bootstrap()
  {
    he->init(HeConfigRequirement::insecure(16, 20, 40, 10));
    BootstrapConfig config;
    config.coef2slotViaFFT = true;
    config.slot2coefViaFFT = true;
    config.loadEncMatrices = false;
    config.storeEncMatrices = false;
    const std::streamsize precision = std::cout.precision();
    utils = std::make_unique<SealBootstrapUtils>(*he, config, 1ULL << 50);
    std::cout.precision(precision);
  }

  FFTUtils& fft() const { return *utils->fftUtils; }
};

const Bootstrap& bootstrap()
{
  static const Bootstrap b;
  return b;
}

/// The key every file of the target is written and read under.
const BootstrapCacheKey kKey{BootstrapCacheKind::FFT_COEF2SLOT, 20, 0.25};

/// A file name of this process (removed at exit).
const std::string& filePath()
{
  static const std::string* path = [] {
    auto p = new std::string((std::filesystem::temp_directory_path() /
                              ("kestrova-fuzz-bootstrap-" + std::to_string(::getpid()) + ".bin"))
                                 .string());
    std::atexit([] { std::remove(filePath().c_str()); });
    return p;
  }();
  return *path;
}

std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  require(static_cast<bool>(out), "cannot write the cache file");
}

/// The files of the coefficient-to-slot, slot-to-coefficient and mirrored layers.
std::vector<std::string> layerFiles()
{
  const FFTUtils& fft = bootstrap().fft();
  std::vector<std::string> out;
  for (const std::vector<FFTLayer>* layers : {&fft.coef2slotLayers, &fft.slot2coefLayers, &fft.slot2coefMirrorLayers}) {
    fft.storeEncodedLayersToFile(*layers, filePath(), kKey);
    out.push_back(readFile(filePath()));
  }
  return out;
}

/// The bytes with the body length and checksum of the header (at offsets 64 and 72) set to the body's.
std::string resealed(std::string bytes)
{
  const std::size_t headerBytes = BootstrapCacheFile::HEADER_BYTES;
  if (bytes.size() < headerBytes)
    return bytes;
  const std::uint64_t length = bytes.size() - headerBytes;
  Blake2bDigest::Digest sum = Blake2bDigest::of(bytes.data() + headerBytes, length);
  std::memcpy(&bytes[64], &length, sizeof(length));
  std::memcpy(&bytes[72], sum.data(), sum.size());
  return bytes;
}

FuzzCase layersCase(const char* name, bool reseal)
{
  return {name, layerFiles, [reseal](const std::string& body) {
            const FFTUtils& fft = bootstrap().fft();
            writeFile(filePath(), reseal ? resealed(body) : body);
            std::vector<FFTLayer> target = fft.coef2slotLayers;
            keepsTargetOnRefusal(
                "bootstrap cache file", "",
                [&](std::ostream& o) {
                  for (const FFTLayer& layer : target)
                    layer.storeEncodedLayerToFile(o);
                },
                [&](std::istream&) { fft.loadEncodedLayersFromFile(target, filePath(), kKey); });
          }};
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {layersCase("fft-layers", false), layersCase("fft-layers-resealed", true)};
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
