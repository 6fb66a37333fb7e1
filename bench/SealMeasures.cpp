// Measures the operation costs and object sizes of the SEAL CKKS backend on
// our engine and writes them as the measures file that
// SealCkksContext::getEstimatedMeasures reads (resources/optimizer/seal.json).
//
// Keys (nested JSON objects, read back as dotted keys):
//   time.<operation>.<slots>.<chain index>  microseconds per operation
//   size.<object>.<slots>.<chain index>     bytes
// for every supported slot count (512 to 16384) and every chain index from 0
// up to a depth per slot count that covers what the profile search asks for.
// Timings are single-threaded.
//
// Usage: bench_SealMeasures [--out PATH] [--max-slots S] [--depth-limit D]
//                           [--target-ms T]
//   --out          output file (default: $KESTROVA_RESOURCES_DIR or
//                  ../resources, then /optimizer/seal.json)
//   --max-slots    largest slot count measured (default 16384)
//   --depth-limit  caps the depth of every slot count (for quick runs)
//   --target-ms    measuring time aimed at per operation and chain index

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/RunStats.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/DirUtils.h"
#include "support/MeasuresSupport.h"

using namespace kestrova;
using namespace kestrova::measures;

namespace {

// The depth measured for a slot count: what a 128-bit requirement with a
// 24-bit fraction and a 10-bit integer part can reach, and at least 8 (the
// small rings are used insecurely, by tests and small examples).
int depthFor(int slots)
{
  int budget = 0;
  switch (slots) {
  case 512: budget = 27; break;
  case 1024: budget = 54; break;
  case 2048: budget = 109; break;
  case 4096: budget = 218; break;
  case 8192: budget = 438; break;
  case 16384: budget = 881; break;
  }
  int d = (budget - 20) / 24 - 2;
  return std::max(d, 8);
}

// The measuring contexts use 30-bit middle primes (there are enough of them
// for every ring degree and depth measured); the costs depend on the number
// of primes, not on their bit sizes. They are built at security level 0 so
// that every depth can be measured at every ring degree.
HeConfigRequirement requirement(int slots, int depth, const PublicFunctions& pf)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, 30, 10);
  req.publicFunctions = pf;
  return req;
}

PublicFunctions oneRotationAndConjugation()
{
  PublicFunctions pf;
  pf.setRotate(CUSTOM_ROTATIONS);
  pf.setRotationSteps({1});
  pf.setConjugate(CONJUGATION_SUPPORT_TRUE);
  return pf;
}

void measureSizes(Node& root, int slots, int depth)
{
  PublicFunctions withRotation;
  withRotation.setRotate(CUSTOM_ROTATIONS);
  withRotation.setRotationSteps({1});
  withRotation.setConjugate(CONJUGATION_SUPPORT_FALSE);
  PublicFunctions plainKeys;
  plainKeys.setRotate(NO_ROTATIONS);
  plainKeys.setConjugate(CONJUGATION_SUPPORT_FALSE);
  for (int d = 0; d <= depth; ++d) {
    SealCkksContext he;
    he.init(requirement(slots, d, withRotation));
    // The context with its public and relinearisation keys, and one
    // rotation key on top of it.
    int64_t context = savedSize([&](std::ostream& o) { he.save(o, plainKeys); });
    int64_t withKey =
        savedSize([&](std::ostream& o) { he.save(o, withRotation); });
    put(root, RunStats::getSizeKey(RunStats::CONTEXT, d, slots), context);
    put(root, RunStats::getSizeKey(RunStats::ROTATION_KEY, d, slots),
        withKey - context);
  }
}

void measureTimes(Node& root, const Options& opts, int slots, int depth)
{
  SealCkksContext he;
  he.init(requirement(slots, depth, oneRotationAndConjugation()));
  for (int ci = depth; ci >= 0; --ci)
    measureTileOperations(root, opts, he, ci, TileOperationOptions());
}

} // namespace

int main(int argc, char** argv)
{
  Options defaults;
  defaults.out = getResourcesDir() + "/optimizer/seal.json";
  Options opts = parseOptions(argc, argv, defaults);

  Node root;
  Clock::time_point start = Clock::now();
  try {
    for (int slots = 512; slots <= opts.maxSlots; slots *= 2) {
      int depth = depthFor(slots);
      if (opts.depthLimit >= 0)
        depth = std::min(depth, opts.depthLimit);
      std::cerr << "slots " << slots << ", chain indexes 0.." << depth << " ..."
                << std::flush;
      measureTimes(root, opts, slots, depth);
      measureSizes(root, slots, depth);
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
