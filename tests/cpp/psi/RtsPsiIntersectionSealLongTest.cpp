// A whole private-set-intersection run under real encryption: the source's
// table, two clients' vectors, the aggregator's rearrangement, the product
// and the compaction, each passed as saved bytes; the approximation error of
// CKKS stays within the tolerances a caller rounds away.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "psi/AggregatorPsiManager.h"
#include "psi/RtsPsiManager.h"
#include "support/PsiTestSetup.h"
#include "support/SavedBytes.h"

using namespace kestrova;

namespace {

using u64 = std::uint64_t;

// Runs the protocol on SEAL contexts and compares the decrypted results with rows worked out by
// hand. The source's table is built once and read by each client; each client's masked vector goes
// through the aggregator into the FL context, where the source multiplies the vectors and compacts
// its data. All managers get this same secret, because the source must derive the pads that the
// clients masked with.
const std::vector<u64> SECRET = psiTestSecret();

TEST(RtsPsiIntersectionSealLongTest, WholeRunOnSeal)
{
  const std::shared_ptr<HeContext> psi = psiSealContext(10);
  const std::shared_ptr<HeContext> fl = psiSealContext(14);
  const std::uint8_t uidBits = 8;
  const std::vector<u64> sourceUids = {3, 77, 140, 201};
  // Every UID fits the 8 bits of the table.
  const std::vector<std::vector<u64>> clients = {{3, 140, 99}, {3, 140, 201}};

  const DoubleTensor data = psiRowsOf(4);
  RtsPsiManager source(*psi, *fl, 1, sourceUids, data, SECRET, uidBits);
  // With every UID placed in a bin, the expected rows depend on the UID lists alone.
  ASSERT_TRUE(source.getUninsertedUids().empty());
  CTileTensor table(*psi);
  source.insertToHash(table);
  const std::string tableBytes = saved(table);
  const AggregatorPsiManager aggregator(*psi, *fl);
  std::vector<CTileTensor> rearranged;
  std::vector<std::uint8_t> ids;
  for (std::size_t c = 0; c < clients.size(); ++c) {
    const std::uint8_t id = static_cast<std::uint8_t>(2 + c);
    RtsPsiManager client(*psi, *fl, id, clients[c], psiRowsOf(3), SECRET, uidBits);
    CTileTensor masked(*psi);
    client.generateIndicatorVector(1, masked, loadedOn(*psi, tableBytes));
    CTileTensor moved(*fl);
    aggregator.rearrangeIndicatorVector(moved, loadedOn(*psi, saved(masked)),
                                        source.getUidsMapping());
    rearranged.push_back(loadedOn(*fl, saved(moved)));
    // Position matters: ids[i] must name the client of rearranged[i], as its pad is derived from
    // that id.
    ids.push_back(id);
  }
  CTileTensor finalVector(*fl);
  source.multiplyIndicatorVectors(finalVector, ids, rearranged);
  const TTEncoder enc(*fl);
  const std::vector<double> got = enc.decryptDecodeDouble(finalVector).getFlattened(true);
  // Both clients hold 3 and 140, rows 0 and 2. No client holds 77, and only the second holds 201.
  const std::vector<double> want = {1, 0, 1, 0};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-3) << "row " << i;

  CTileTensor compacted(*fl);
  source.compaction(compacted, finalVector);
  const DoubleTensor rows = enc.decryptDecodeDouble(compacted);
  ASSERT_EQ(rows.getShape(), (std::vector<int>{4, 3}));
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 3; ++j) {
      // The selected rows 0 and 2 move up to rows 0 and 1, in their old order; the rest are zero.
      const double expected = k == 0 ? data.at(0, j) : k == 1 ? data.at(2, j) : 0.0;
      EXPECT_NEAR(rows.at(k, j), expected, 1e-2) << "row " << k << " feature " << j;
    }
}

} // namespace
