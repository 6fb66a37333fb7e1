/*
 * Pins how GenericPackingUtils turns a tensor shape, a packing option and a slot count into tile
 * sizes, and how it picks a chain index from an HE configuration requirement. Accepted layouts are
 * compared in a table; refused input is matched by its exact message or by the exception type. The
 * calls take shapes and settings alone, so no encryption context is set up.
 */
#include <gtest/gtest.h>

#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Assertions.h"
#include "math/GenericPackingUtils.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using GPU = GenericPackingUtils;

TEST(GenericPackingUtilsTest, Layouts)
{
  struct Case
  {
    std::vector<int> shape;
    GenericPackingConfig config;
    int slots;
    std::vector<int> tiles;
  };
  // The second config value names the batch dimension: over dimension 0, SEPARATE_ELEMENTS gives
  // all 8 slots to dimension 1, while BATCH_PACKING gives them to dimension 0. With LOW_SPACE, 20
  // slots yield 4 x 8 = 32, so the tile can exceed a slot count that is not a power of two.
  const std::vector<Case> cases = {
      {{4, 5}, {LOW_SPACE}, 16, {4, 4}},
      {{4, 5}, {LOW_SPACE}, 64, {8, 8}},
      {{3, 1, 1}, {LOW_SPACE}, 8, {8, 1, 1}},
      {{1, 1}, {LOW_SPACE}, 4, {4, 1}},
      {{10, 6}, {SEPARATE_ELEMENTS, 0}, 8, {1, 8}},
      {{10, 6}, {BATCH_PACKING, 0}, 8, {8, 1}},
      {{10, 6}, {BATCH_PACKING, 0}, 1024, {1024, 1}},
      {{4, 5}, {LOW_SPACE}, 1, {1, 1}},
      {{4, 5}, {LOW_SPACE}, 20, {4, 8}},
  };
  for (const Case& c : cases) {
    TTShape s = GPU::getShape(c.shape, c.config, c.slots);
    EXPECT_EQ(s.getTileSizes(), c.tiles);
    EXPECT_TRUE(s.areAllDimsIncomplete());
  }
  EXPECT_EQ(errorOf([] { GPU::getShape({10}, {SEPARATE_ELEMENTS, 0}, 8); }),
            "Cannot generically pack a 1D tensor with generic packing option of "
            "SEPARATE_ELEMENTS");
  EXPECT_EQ(errorOf([] { GPU::getShape({10, 6}, {SEPARATE_ELEMENTS}, 8); }),
            "Generic packing configuration with generic packing option of "
            "SEPARATE_ELEMENTS or BATCH_PACKING must indicate a batch "
            "dimension");
  EXPECT_EQ(errorOf([] { GPU::getShape({10, 6}, {BATCH_PACKING, 2}, 8); }),
            "Generic packing configuration indicates a batch dimension of 2 "
            "which is not a valid dimension for a tensor of shape [10,6]");
  EXPECT_THROW(GPU::getShape({}, {LOW_SPACE}, 8), assert_error);
  // BATCH_PACKING takes the slot count as it is; a tile size must still be a
  // power of two.
  EXPECT_EQ(errorOf([] { GPU::getShape({10, 6}, {BATCH_PACKING, 0}, 1000); }),
            "Tile size must be a power of 2 (tile size 1000)");
}

TEST(GenericPackingUtilsTest, ChainIndex)
{
  HeConfigRequirement req;
  req.multiplicationDepth = 7;
  EXPECT_EQ(GPU::getChainIndex(req), 7);
  req.bootstrappable = true;
  EXPECT_THROW(GPU::getChainIndex(req), assert_error);
  BootstrapConfig bc;
  bc.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bc;
  // Once bootstrappable is set, the depth of 7 no longer decides: a minimum index of 3 gives 4,
  // one above it.
  EXPECT_EQ(GPU::getChainIndex(req), 4);
}
