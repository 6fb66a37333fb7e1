// Checks the measured operation costs of the OpenFHE CKKS backend (resources/optimizer/openfhe-ckks.json,
// produced by bench_OpenFheMeasures): 4096 to 32768 slots at every chain index up to the best depth of a
// 128-bit requirement with a 40-bit fraction and a 10-bit integer part.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/openfhe/OpenFheCkksContext.h"

using namespace kestrova;

TEST(OpenFheMeasuresTest, EveryOperationSlotCountAndChainIndex)
{
  OpenFheCkksContext he;
  std::map<std::string, long> measures = he.getEstimatedMeasures();
  std::map<std::string, int64_t> m(measures.begin(), measures.end());
  const RunStats::OperationType ops[] = {
      RunStats::ENCODE,       RunStats::ENCRYPT,       RunStats::DECODE_DOUBLE, RunStats::DECRYPT,
      RunStats::C_COPY,       RunStats::ADD_RAW,       RunStats::SUB_RAW,       RunStats::ADD_PLAIN_RAW,
      RunStats::SUB_PLAIN_RAW, RunStats::NEGATE,       RunStats::RELINEARIZE,   RunStats::ROTATE,
      RunStats::MULTIPLY_RAW, RunStats::MULTIPLY_PLAIN_RAW, RunStats::SQUARE_RAW, RunStats::C_SAVE,
      RunStats::C_LOAD,       RunStats::P_SAVE,        RunStats::P_LOAD};
  for (int slots = 4096; slots <= 32768; slots *= 2) {
    HeConfigRequirement req(slots, -1, 40, 10, 128);
    const int depth = he.getBestFeasibleMulDepth(req);
    ASSERT_GT(depth, 0) << slots;
    for (int ci = 0; ci <= depth; ++ci) {
      for (RunStats::OperationType op : ops) {
        std::string key = RunStats::getTimeKey(op, ci, slots, DEVICE_CPU);
        ASSERT_EQ(m.count(key), 1u) << key;
        EXPECT_GT(m.at(key), 0) << key;
      }
      for (RunStats::ObjectType obj : {RunStats::CONTEXT, RunStats::ROTATION_KEY, RunStats::CTILE, RunStats::PTILE})
        EXPECT_GT(RunStats::getObjectSize(m, obj, ci, slots), 0) << RunStats::getSizeKey(obj, ci, slots);
    }
    EXPECT_GT(RunStats::getObjectSize(m, RunStats::CTILE, depth, slots),
              RunStats::getObjectSize(m, RunStats::CTILE, 0, slots));
  }
}
