// Measures the operation costs and object sizes of the OpenFHE CKKS backend on
// our engine and writes them as the measures file that
// OpenFheCkksContext::getEstimatedMeasures reads
// (resources/optimizer/openfhe-ckks.json).
//
// The keys are those of the SEAL measures file (see support/MeasuresSupport.h)
// less conjugate and multiplyImaginaryUnit (the backend works with real
// values), for 4096 to 32768 slots at every chain index up to the best depth
// of a 128-bit requirement with a 40-bit fraction and a 10-bit integer part
// (the digit count of key switching is the one init picks for it). The
// context sizes are those of the context with its public and relinearisation
// keys; the rotation-key size is that of one key. Timings are single-threaded.
//
// Usage: bench_OpenFheMeasures [--out PATH] [--max-slots S] [--depth-limit D]
//                              [--target-ms T]
//   --out          output file (default: $KESTROVA_RESOURCES_DIR or
//                  ../resources, then /optimizer/openfhe-ckks.json)
//   --max-slots    largest slot count measured (default 32768)
//   --depth-limit  caps the chain indexes measured (for quick runs)
//   --target-ms    measuring time aimed at per operation and chain index

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/utils/DirUtils.h"
#include "support/MeasuresSupport.h"

using namespace kestrova;
using namespace kestrova::measures;

namespace {

HeConfigRequirement requirement(int slots, int depth, const PublicFunctions& pf)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.securityLevel = 128;
  req.publicFunctions = pf;
  return req;
}

int bestDepth(int slots)
{
  OpenFheCkksContext prototype;
  return prototype.getBestFeasibleMulDepth(requirement(slots, -1, PublicFunctions()));
}

void measureSlots(Node& root, const Options& opts, int slots)
{
  PublicFunctions oneRotation;
  oneRotation.setRotate(CUSTOM_ROTATIONS);
  oneRotation.setRotationSteps({1});
  oneRotation.setConjugate(CONJUGATION_SUPPORT_FALSE);
  PublicFunctions noRotation = oneRotation;
  noRotation.setRotate(NO_ROTATIONS);
  noRotation.setRotationSteps({});

  const int top = bestDepth(slots);
  const int last = opts.depthLimit >= 0 ? std::min(top, opts.depthLimit) : top;
  OpenFheCkksContext he;
  he.init(requirement(slots, top, oneRotation));
  const int64_t withKey = savedSize([&](std::ostream& o) { he.save(o); });
  int64_t context;
  {
    OpenFheCkksContext plain;
    plain.init(requirement(slots, top, noRotation));
    context = savedSize([&](std::ostream& o) { plain.save(o); });
  }
  TileOperationOptions which;
  which.complexOperations = false;
  for (int ci = last; ci >= 0; --ci) {
    put(root, RunStats::getSizeKey(RunStats::CONTEXT, ci, slots), context);
    put(root, RunStats::getSizeKey(RunStats::ROTATION_KEY, ci, slots), withKey - context);
    measureTileOperations(root, opts, he, ci, which);
    std::cerr << "." << std::flush;
  }
}

} // namespace

int main(int argc, char** argv)
{
  Options defaults;
  defaults.out = getResourcesDir() + "/optimizer/openfhe-ckks.json";
  defaults.maxSlots = 32768;
  Options opts = parseOptions(argc, argv, defaults);

  Node root;
  Clock::time_point start = Clock::now();
  try {
    for (int slots = 4096; slots <= opts.maxSlots; slots *= 2) {
      std::cerr << "slots " << slots << ", chain indexes 0.." << bestDepth(slots) << " ..." << std::flush;
      measureSlots(root, opts, slots);
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      std::cerr << " done (" << std::llround(elapsed) << " s so far)" << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << std::endl << "measuring failed: " << e.what() << std::endl;
    return 1;
  }
  return writeMeasuresFile(root, opts.out);
}
