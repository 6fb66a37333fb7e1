// Checks the measured operation costs of the Lattigo backend
// (resources/optimizer/lattigo.json, produced by bench_LattigoMeasures): every
// classical preset at every chain index, and the message when the file is
// missing.

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <cstdlib>
#include <map>
#include <string>

#include "hebase/RunStats.h"
#include "hebase/lattigo/LattigoContext.h"

using namespace kestrova;

// Looks up the cost table by the keys that RunStats builds from operation, chain index, slot count
// and device, and requires a positive time or size for each. It walks the presets that are not
// bootstrappable over their whole chain, so a preset added without being measured fails here. A
// second test points the resource directory at a missing path and checks the error text. Neither
// test initializes its context, as the measures do not depend on one being set up.
TEST(LattigoMeasuresTest, EveryOperationPresetAndChainIndex)
{
  LattigoContext he;
  std::map<std::string, long> measures = he.getEstimatedMeasures();
  // Copied into int64_t values, the map type that getObjectSize is given below.
  std::map<std::string, int64_t> m(measures.begin(), measures.end());
  const RunStats::OperationType ops[] = {
      RunStats::ENCODE,       RunStats::ENCRYPT,       RunStats::DECODE_DOUBLE,
      RunStats::DECRYPT,      RunStats::C_COPY,        RunStats::ADD_RAW,
      RunStats::SUB_RAW,      RunStats::ADD_PLAIN_RAW, RunStats::SUB_PLAIN_RAW,
      RunStats::NEGATE,       RunStats::RELINEARIZE,   RunStats::ROTATE,
      RunStats::MULTIPLY_RAW, RunStats::MULTIPLY_PLAIN_RAW,
      RunStats::SQUARE_RAW,   RunStats::C_SAVE,        RunStats::C_LOAD,
      RunStats::P_SAVE,       RunStats::P_LOAD};
  int presets = 0;
  for (const LattigoPreset& preset : LattigoContext::getPresets()) {
    if (preset.bootstrappable)
      continue;
    ++presets;
    int slots = preset.numSlots;
    // The top index is included: a preset of depth d has d + 1 chain indices.
    for (int ci = 0; ci <= preset.multiplicationDepth; ++ci) {
      for (RunStats::OperationType op : ops) {
        std::string key = RunStats::getTimeKey(op, ci, slots, DEVICE_CPU);
        // Stops at a missing key, naming it, before m.at would throw.
        ASSERT_EQ(1u, m.count(key)) << key;
        EXPECT_GT(m.at(key), 0) << key;
      }
      // Real values only: no conjugation measures.
      EXPECT_EQ(0u, m.count(RunStats::getTimeKey(RunStats::CONJUGATE, ci,
                                                 slots, DEVICE_CPU)));
      // A rescale drops to the chain index below, so there is nothing to measure at 0.
      EXPECT_EQ(ci > 0 ? 1u : 0u,
                m.count(RunStats::getTimeKey(RunStats::RESCALE_RAW, ci, slots,
                                             DEVICE_CPU)));
      for (RunStats::ObjectType obj :
           {RunStats::CONTEXT, RunStats::ROTATION_KEY, RunStats::CTILE,
            RunStats::PTILE})
        EXPECT_GT(RunStats::getObjectSize(m, obj, ci, slots), 0)
            << RunStats::getSizeKey(obj, ci, slots);
    }
    // A ciphertext holds residues for every modulus left in its chain, so it must be larger at the
    // top than at 0.
    EXPECT_GT(RunStats::getObjectSize(m, RunStats::CTILE,
                                      preset.multiplicationDepth, slots),
              RunStats::getObjectSize(m, RunStats::CTILE, 0, slots));
  }
  // Also keeps the loop from passing without having checked anything.
  EXPECT_EQ(5, presets);
}

TEST(LattigoMeasuresTest, MissingFile)
{
  // Set before the call, and replacing any value already there. The path in the message shows that
  // the directory is looked up at the call, even when the test above has already read the real
  // file.
  setenv("KESTROVA_RESOURCES_DIR", "/nonexistent-kestrova-resources", 1);
  LattigoContext he;
  expectMessage([&] { he.getEstimatedMeasures(); },
                "Lattigo's measures file not found at: "
                "/nonexistent-kestrova-resources/optimizer/lattigo.json");
}
