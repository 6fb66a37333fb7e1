// Checks the measured operation costs of the SEAL CKKS backend
// (resources/optimizer/seal.json, produced by bench_SealMeasures): every
// supported slot count and the chain indexes the profile search looks up.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/seal/SealCkksContext.h"

using namespace kestrova;

TEST(SealCkksMeasuresTest, EveryOperationSlotCountAndChainIndex)
{
  SealCkksContext he;
  std::map<std::string, long> measures = he.getEstimatedMeasures();
  std::map<std::string, int64_t> m(measures.begin(), measures.end());
  const RunStats::OperationType ops[] = {
      RunStats::ENCODE,        RunStats::ENCRYPT,       RunStats::DECODE_DOUBLE,
      RunStats::DECRYPT,       RunStats::C_COPY,        RunStats::ADD_RAW,
      RunStats::SUB_RAW,       RunStats::ADD_PLAIN_RAW, RunStats::SUB_PLAIN_RAW,
      RunStats::NEGATE,        RunStats::RELINEARIZE,   RunStats::ROTATE,
      RunStats::MULTIPLY_RAW,  RunStats::MULTIPLY_PLAIN_RAW,
      RunStats::SQUARE_RAW,    RunStats::CONJUGATE,     RunStats::C_SAVE,
      RunStats::C_LOAD,        RunStats::P_SAVE,        RunStats::P_LOAD};
  for (int slots = he.getMinSupportedNumSlots();
       slots <= he.getMaxSupportedNumSlots(); slots *= 2) {
    // At least the depths a 128-bit requirement with a 36-bit fraction and a
    // 10-bit integer part reaches, and 8.
    int depth = 8;
    if (slots >= 4096) {
      HeConfigRequirement req(slots, -1, 36, 10, 128);
      depth = std::max(depth, he.getBestFeasibleMulDepth(req));
    }
    for (int ci = 0; ci <= depth; ++ci) {
      for (RunStats::OperationType op : ops) {
        std::string key = RunStats::getTimeKey(op, ci, slots, DEVICE_CPU);
        ASSERT_EQ(m.count(key), 1u) << key;
        EXPECT_GT(m.at(key), 0) << key;
      }
      if (ci > 0) {
        EXPECT_EQ(m.count(RunStats::getTimeKey(RunStats::RESCALE_RAW, ci, slots,
                                               DEVICE_CPU)),
                  1u);
      }
      for (RunStats::ObjectType obj :
           {RunStats::CONTEXT, RunStats::ROTATION_KEY, RunStats::CTILE,
            RunStats::PTILE})
        EXPECT_GT(RunStats::getObjectSize(m, obj, ci, slots), 0)
            << RunStats::getSizeKey(obj, ci, slots);
    }
    // Larger chains cost more.
    EXPECT_GT(RunStats::getObjectSize(m, RunStats::CTILE, depth, slots),
              RunStats::getObjectSize(m, RunStats::CTILE, 0, slots));
  }
}
