// Measures the operation costs and object sizes of the Lattigo CKKS backend
// and writes them as the measures file that LattigoContext::getEstimatedMeasures
// reads (resources/optimizer/lattigo.json).
//
// The keys are those of the SEAL measures file (see support/MeasuresSupport.h)
// less conjugate and multiplyImaginaryUnit (the backend works with real
// values), for the five classical presets (2048 to 32768 slots) at every chain
// index. The context sizes are those of the preset's context, with its public
// and relinearisation keys, at every chain index; the rotation-key size is
// that of one key. Timings are single-threaded.
//
// The bootstrappable presets add what the profile search reads for
// bootstrappable candidates: time.bootstrap at every chain index from the
// minimum chain index for bootstrapping up to the preset's depth, and
// size.contextBs and size.rotationKeyBs at the depth. They are measured one
// preset at a time, each only when its keys fit in the memory available
// (about 10 GB at 16384 slots, four times that at 32768); a preset left out
// is named on standard error. These runs are long (minutes per chain index
// at 16384 slots).
//
// Usage: bench_LattigoMeasures [--bootstrap-only] [--out PATH] [--max-slots S]
//                              [--depth-limit D] [--target-ms T]
//   --bootstrap-only  measures the bootstrappable presets only and adds their
//                  keys to the measures already in the output file (the other
//                  keys are kept as they are)
//   --out          output file (default: $KESTROVA_RESOURCES_DIR or
//                  ../resources, then /optimizer/lattigo.json)
//   --max-slots    largest slot count measured (default 32768)
//   --depth-limit  caps the chain indexes measured (for quick runs)
//   --target-ms    measuring time aimed at per operation and chain index

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/DirUtils.h"
#include "support/MeasuresSupport.h"

#include <nlohmann/json.hpp>

using namespace kestrova;
using namespace kestrova::measures;

namespace {

HeConfigRequirement presetRequirement(const LattigoPreset& preset,
                                      const PublicFunctions& pf)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(
      preset.numSlots, preset.multiplicationDepth,
      static_cast<int>(preset.scale), preset.integerPartPrecision);
  req.securityLevel = preset.securityLevel;
  req.publicFunctions = pf;
  return req;
}

void measurePreset(Node& root, const Options& opts, const LattigoPreset& preset)
{
  PublicFunctions oneRotation;
  oneRotation.setRotate(CUSTOM_ROTATIONS);
  oneRotation.setRotationSteps({1});
  oneRotation.setConjugate(CONJUGATION_SUPPORT_FALSE);
  PublicFunctions noRotation = oneRotation;
  noRotation.setRotate(NO_ROTATIONS);
  noRotation.setRotationSteps({});

  int slots = preset.numSlots;
  int top = preset.multiplicationDepth;
  int last = opts.depthLimit >= 0 ? std::min(top, opts.depthLimit) : top;

  LattigoContext he;
  he.init(presetRequirement(preset, oneRotation));
  int64_t withKey = savedSize([&](std::ostream& o) { he.save(o); });
  int64_t context;
  {
    LattigoContext plain;
    plain.init(presetRequirement(preset, noRotation));
    context = savedSize([&](std::ostream& o) { plain.save(o); });
  }
  TileOperationOptions which;
  which.complexOperations = false;
  which.unitScaleAtChainIndexZero = false;
  for (int ci = last; ci >= 0; --ci) {
    put(root, RunStats::getSizeKey(RunStats::CONTEXT, ci, slots), context);
    put(root, RunStats::getSizeKey(RunStats::ROTATION_KEY, ci, slots),
        withKey - context);
    measureTileOperations(root, opts, he, ci, which);
  }
}

// Bytes of memory available to a new process (MemAvailable), or -1.
int64_t availableMemory()
{
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    int64_t kb = 0;
    if (fields >> key >> kb && key == "MemAvailable:")
      return kb * 1024;
  }
  return -1;
}

// The peak memory a bootstrappable preset is expected to take: about 10 GB at
// 16384 slots, growing with the square of the ring.
int64_t expectedPeak(const LattigoPreset& preset)
{
  const double r = preset.numSlots / 16384.0;
  return static_cast<int64_t>(10.0 * 1024 * 1024 * 1024 * r * r);
}

// The requirement the profile search simulates for the preset:
// bootstrappable in automatic mode at the deepest feasible depth, with the
// backend's bootstrap chain indexes.
HeConfigRequirement bootstrappableRequirement(const LattigoPreset& preset,
                                              const PublicFunctions& pf)
{
  HeConfigRequirement req = presetRequirement(preset, pf);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  LattigoContext prototype;
  req.multiplicationDepth = prototype.getBestFeasibleMulDepth(req);
  req.bootstrapConfig = prototype.getBootstrapChainIndexes(req);
  return req;
}

void measureBootstrappablePreset(Node& root,
                                 const Options& opts,
                                 const LattigoPreset& preset)
{
  PublicFunctions noRotation;
  noRotation.setRotate(NO_ROTATIONS);
  noRotation.setRotationSteps({});
  noRotation.setConjugate(CONJUGATION_SUPPORT_FALSE);

  const int slots = preset.numSlots;
  const HeConfigRequirement req = bootstrappableRequirement(preset, noRotation);
  const int depth = req.multiplicationDepth;
  LattigoContext he;
  he.init(req);
  // A bootstrappable context is not saved whole (its bootstrapping keys have
  // no saved form of their own): its size is that of its evaluation keys
  // (relinearisation, the bootstrapping's rotations, the sparse-secret
  // switching keys) in Lattigo's binary form, the public key and parameters
  // (a few MB) left out; a rotation key is one Galois key of that set.
  const auto [keyBytes, oneRotationKey] = latticpp::bootstrappingKeyBytes(he.getBootstrappingKey());
  put(root, RunStats::getSizeKey(RunStats::CONTEXT_BS, depth, slots),
      static_cast<int64_t>(keyBytes));
  put(root, RunStats::getSizeKey(RunStats::ROTATION_KEY_BS, depth, slots),
      static_cast<int64_t>(oneRotationKey));

  const Encoder enc(he);
  const int first = req.bootstrapConfig->minChainIndexForBootstrapping;
  const int last = opts.depthLimit >= 0 ? std::min(depth, opts.depthLimit) : depth;
  CTile c(he);
  for (int ci = first; ci <= last; ++ci) {
    const int64_t t = measure(
        opts, [&] { enc.encodeEncrypt(c, 0.5, ci); }, [&] { c.bootstrap(); });
    put(root,
        RunStats::getTimeKey(RunStats::BOOTSTRAP, ci, slots, DEVICE_CPU), t);
    std::cerr << "." << std::flush;
  }
}

// The measures of an existing file, as the tree the measuring writes.
void readInto(Node& node, const nlohmann::json& j)
{
  if (j.is_number_integer()) {
    node.leaf = true;
    node.value = j.get<int64_t>();
    return;
  }
  if (!j.is_object())
    throw std::runtime_error("the measures file holds a value that is not an integer");
  for (const auto& [key, value] : j.items())
    readInto(node.children[key], value);
}

} // namespace

int main(int argc, char** argv)
{
  Options defaults;
  defaults.out = getResourcesDir() + "/optimizer/lattigo.json";
  defaults.maxSlots = 32768;
  bool bootstrapOnly = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string(argv[i]) == "--bootstrap-only")
      bootstrapOnly = true;
    else
      args.push_back(argv[i]);
  }
  Options opts = parseOptions(static_cast<int>(args.size()), args.data(), defaults);

  Node root;
  Clock::time_point start = Clock::now();
  try {
    if (bootstrapOnly) {
      std::ifstream in(opts.out);
      if (!in) {
        std::cerr << "--bootstrap-only adds to an existing file; cannot read " << opts.out
                  << std::endl;
        return 1;
      }
      readInto(root, nlohmann::json::parse(in));
    }
    for (const LattigoPreset& preset : LattigoContext::getPresets()) {
      if (bootstrapOnly || preset.bootstrappable || preset.numSlots > opts.maxSlots)
        continue;
      std::cerr << preset.name << " (" << preset.numSlots
                << " slots, chain indexes 0.." << preset.multiplicationDepth
                << ") ..." << std::flush;
      measurePreset(root, opts, preset);
      double elapsed =
          std::chrono::duration<double>(Clock::now() - start).count();
      std::cerr << " done (" << std::llround(elapsed) << " s so far)"
                << std::endl;
    }
    for (const LattigoPreset& preset : LattigoContext::getPresets()) {
      if (!preset.bootstrappable || preset.numSlots > opts.maxSlots)
        continue;
      const int64_t available = availableMemory();
      if (available < expectedPeak(preset)) {
        std::cerr << "left out " << preset.name << ": needs about "
                  << expectedPeak(preset) / (1024 * 1024 * 1024) << " GB, "
                  << available / (1024 * 1024 * 1024) << " GB available"
                  << std::endl;
        continue;
      }
      std::cerr << preset.name << " (bootstrapping, " << preset.numSlots
                << " slots) ..." << std::flush;
      measureBootstrappablePreset(root, opts, preset);
      std::cerr << " done" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << std::endl << "measuring failed: " << e.what() << std::endl;
    return 1;
  }
  return writeMeasuresFile(root, opts.out);
}
