// The aggregator of private set intersection: indicator entries of a
// source's bins picked in its row order and moved from the PSI context to
// the FL context; mappings from the other party checked before decryption.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "psi/AggregatorPsiManager.h"
#include "support/SavedBytes.h"
#include "hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

using u64 = std::uint64_t;

// Encrypts small vectors in the PSI context, has the aggregator rearrange them by a plain mapping,
// and decrypts the result in the FL context to compare it entry by entry. The two contexts have
// different slot counts, 16 and 8, so the tiling has to change on the way. The refusal tests first
// fill the output with one good call and save its bytes, then check after a bad call that those
// bytes are the same. The fixture is rebuilt for each test, so the verbosity set in one does not
// reach another.
class AggregatorPsiManagerTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> psi = mockuptest::makeMockup(16, 2);
  std::shared_ptr<MockupContext> fl = mockuptest::makeMockup(8, 2);
  // Must stay declared after both contexts: members are initialised in declaration order, and this
  // initialiser dereferences the two pointers.
  AggregatorPsiManager aggregator{*psi, *fl};

  // An indicator vector of the given entries: bins interleaved with the PSI
  // slot count as tile size, one column.
  CTileTensor vectorOf(const std::vector<double>& entries)
  {
    const int n = static_cast<int>(entries.size());
    TTShape shape;
    shape.addDim(TTDim(n, psi->slotCount(), 1, false, true));
    shape.addDim(TTDim(1, 1));
    DoubleTensor vals({n, 1});
    for (int i = 0; i < n; ++i)
      vals.at(i) = entries[i];
    CTileTensor res(*psi);
    TTEncoder(*psi).encodeEncrypt(res, shape, vals);
    return res;
  }

  std::vector<double> entriesOf(const CTileTensor& c)
  {
    // Decodes with the FL context, so it suits the aggregator's output and not the vectors made by
    // vectorOf.
    return TTEncoder(*fl).decryptDecodeDouble(c).getFlattened(true);
  }
};

TEST_F(AggregatorPsiManagerTest, EntriesFollowTheMapping)
{
  // Three distinct non-zero values, so that neither a wrongly picked entry nor an empty slot can
  // pass for the right one.
  const double a = 0.25, b = 0.5, c = 0.75;
  const CTileTensor v = vectorOf({a, b, c});
  struct Case
  {
    std::vector<u64> mapping;
    std::vector<double> expected;
  };
  // Row r receives entry mapping[r]: {2, 0} yields c, then a. Entries may repeat or be skipped,
  // and the mapping may be longer than the vector. The ten rows of the last case exceed the 8
  // slots of an FL tile, so they also cover an output of two tiles.
  const std::vector<Case> cases = {
      {{2, 0}, {c, a}},
      {{1, 1}, {b, b}},
      {{0, 1, 2, 2, 0, 1, 1, 0, 2, 1}, {a, b, c, c, a, b, b, a, c, b}},
  };
  for (const Case& k : cases) {
    CTileTensor out(*fl);
    aggregator.rearrangeIndicatorVector(out, v, k.mapping);
    const std::vector<double> got = entriesOf(out);
    // Stops the test on a wrong length, since the loop below indexes expected by the length of
    // got.
    ASSERT_EQ(got.size(), k.expected.size());
    for (size_t r = 0; r < got.size(); ++r)
      EXPECT_NEAR(got[r], k.expected[r], 1e-9) << "row " << r;
    const TTShape& shape = out.getShape();
    ASSERT_EQ(shape.getNumDims(), 2);
    EXPECT_EQ(shape.getDim(0).getOriginalSize(), static_cast<int>(k.mapping.size()));
    EXPECT_EQ(shape.getDim(0).getTileSize(), fl->slotCount());
    EXPECT_TRUE(shape.getDim(0).isInterleaved());
    // No spare tiles are allowed: ten rows at tile size 8 need ceil(10 / 8) = 2, and two rows need
    // 1.
    EXPECT_EQ(shape.getDim(0).getExternalSize(), shape.getDim(0).getMinimalExternalSize());
    EXPECT_EQ(shape.getDim(1).getOriginalSize(), 1);
    EXPECT_EQ(shape.getDim(1).getTileSize(), 1);
    // The result arrives at the top of the FL chain, leaving all its levels to the products that
    // follow.
    EXPECT_EQ(out.getChainIndex(), fl->getTopChainIndex());
  }
}

TEST_F(AggregatorPsiManagerTest, MappingOutsideTheVectorIsRefused)
{
  const CTileTensor v = vectorOf({0.25, 0.5, 0.75});
  CTileTensor out(*fl);
  // A valid call first, so that the comparisons below have real contents to protect and not an
  // empty tensor.
  aggregator.rearrangeIndicatorVector(out, v, {0});
  const std::string before = saved(out);
  struct Case
  {
    std::vector<u64> mapping;
    std::string message;
  };
  const std::string prefix = "AggregatorPsiManager::rearrangeIndicatorVector - mapping entry ";
  // The valid entries are 0 to 2, so 3 is the first one refused. 2^32 + 1 would become 1, a valid
  // entry, if cut to 32 bits, and the largest 64-bit value would become -1 if read as signed. The
  // message gives the position of the bad entry as well as its value.
  const std::vector<Case> cases = {
      {{0, 3}, prefix + "1 is 3, beyond the vector's 3 entries"},
      {{(1ULL << 32) + 1}, prefix + "0 is 4294967297, beyond the vector's 3 entries"},
      {{1, 2, ~0ULL}, prefix + "2 is 18446744073709551615, beyond the vector's 3 entries"},
  };
  for (const Case& c : cases) {
    try {
      aggregator.rearrangeIndicatorVector(out, v, c.mapping);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(saved(out), before) << "out unchanged";
  }
  // An empty mapping is a different error from a bad entry: invalid_argument, not out_of_range.
  EXPECT_THROW(aggregator.rearrangeIndicatorVector(out, v, {}), std::invalid_argument);
  EXPECT_EQ(saved(out), before);
}

TEST_F(AggregatorPsiManagerTest, OnlyIndicatorVectorsAreRearranged)
{
  // A [40, 64] hash table handed over as a [40, 1] vector, and the other
  // shapes an indicator vector cannot have, are refused before anything is
  // decrypted; the mapping would read their entries as bins' entries.
  const auto tensorOf = [&](const std::vector<TTDim>& dims) {
    TTShape shape;
    for (const TTDim& d : dims)
      shape.addDim(d);
    CTileTensor res(*psi);
    TTEncoder(*psi).encodeEncrypt(res, shape, DoubleTensor(shape.getOriginalSizes()));
    return res;
  };
  struct Case
  {
    std::string what;
    CTileTensor tensor;
    std::string shape;
  };
  // In each case the tile sizes multiply to the 16 slots of the PSI context, so the tensors
  // themselves can be built. The shape text marks interleaving with an i but omits tile sizes,
  // which is why the last case reads like a valid [8i, 1].
  const std::vector<Case> cases = {
      {"a hash table", tensorOf({TTDim(40, 16, 1, false, true), TTDim(64, 1)}), "[40i, 64]"},
      {"bins not interleaved", tensorOf({TTDim(40, 16), TTDim(1, 1)}), "[40, 1]"},
      {"three dimensions", tensorOf({TTDim(4, 4, 1, false, true), TTDim(1, 1), TTDim(1, 4)}), "[4i, 1, 1]"},
      {"a second dimension of tile size 2", tensorOf({TTDim(8, 8, 1, false, true), TTDim(1, 2)}), "[8i, 1]"},
  };
  CTileTensor out(*fl);
  aggregator.rearrangeIndicatorVector(out, vectorOf({1, 0}), {1});
  const std::string before = saved(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Both entries are in range for every case, the smallest having 4 bins, so only the shape
      // can cause the refusal.
      aggregator.rearrangeIndicatorVector(out, c.tensor, {0, 1});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "AggregatorPsiManager::rearrangeIndicatorVector - the indicator vector has the shape " +
                              c.shape + ", not [bins (interleaved), 1] with the bins by 1 of tile size 1");
    }
    EXPECT_EQ(saved(out), before);
  }
  // A vector of another context is refused too.
  CTileTensor foreign(*fl);
  EXPECT_ANY_THROW(aggregator.rearrangeIndicatorVector(out, foreign, {0}));
  EXPECT_EQ(saved(out), before);
}

TEST_F(AggregatorPsiManagerTest, VerbosityIsStored)
{
  EXPECT_EQ(aggregator.getVerbosity(), VERBOSITY_NONE);
  aggregator.setVerbosity(VERBOSITY_DETAILED);
  EXPECT_EQ(aggregator.getVerbosity(), VERBOSITY_DETAILED);
  testing::internal::CaptureStdout();
  CTileTensor out(*fl);
  // Prints nothing even at the detailed level.
  aggregator.rearrangeIndicatorVector(out, vectorOf({1, 0}), {1, 0});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(AggregatorPsiManagerTest, OutputMustBelongToTheFlContext)
{
  CTileTensor wrong(*psi);
  // The vector and the mapping are valid here, leaving the output's context as the only ground for
  // refusal.
  EXPECT_ANY_THROW(aggregator.rearrangeIndicatorVector(wrong, vectorOf({1, 0}), {1}));
}

} // namespace
