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
// Usage: bench_LattigoMeasures [--out PATH] [--max-slots S] [--depth-limit D]
//                              [--target-ms T]
//   --out          output file (default: $KESTROVA_RESOURCES_DIR or
//                  ../resources, then /optimizer/lattigo.json)
//   --max-slots    largest slot count measured (default 32768)
//   --depth-limit  caps the chain indexes measured (for quick runs)
//   --target-ms    measuring time aimed at per operation and chain index

#include <algorithm>
#include <iostream>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/utils/DirUtils.h"
#include "support/MeasuresSupport.h"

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

} // namespace

int main(int argc, char** argv)
{
  Options defaults;
  defaults.out = getResourcesDir() + "/optimizer/lattigo.json";
  defaults.maxSlots = 32768;
  Options opts = parseOptions(argc, argv, defaults);

  Node root;
  Clock::time_point start = Clock::now();
  try {
    for (const LattigoPreset& preset : LattigoContext::getPresets()) {
      if (preset.bootstrappable || preset.numSlots > opts.maxSlots)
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
  } catch (const std::exception& e) {
    std::cerr << std::endl << "measuring failed: " << e.what() << std::endl;
    return 1;
  }
  return writeMeasuresFile(root, opts.out);
}
