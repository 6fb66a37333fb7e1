// Masks of interleaved convolution outputs that span several tiles: the
// element in each slot of each output tile is found through the first tile's
// coordinates plus the tile's offset, and checked here against the element
// indexes computed directly from the interleaved layout.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hebase/mockup/MockupContext.h"
#include "math/Padding2d.h"
#include "math/TTConvConfig.h"
#include "math/TTInterleavedTileMask.h"
#include "math/TTShape.h"
#include "support/ShapeFixtures.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

TEST(TTInterleavedTileMaskTest, MasksOfEveryOutputTile)
{
  struct Case
  {
    std::string name;
    int size, tile, filter, stride;
    Padding2d pad;
  };
  // A size x size image interleaved over tile x tile tiles.
  const std::vector<Case> table = {
      {"4x4 over 2x2, same", 4, 2, 3, 1, Padding2d(1, 1, 1, 1)},
      {"8x8 over 2x2, stride 2, same", 8, 2, 3, 2, Padding2d::same(8, 8, 3, 3, 2, 2)},
      {"8x8 over 4x4, valid", 8, 4, 3, 1, Padding2d()},
      {"6x6 over 4x4, pad 2", 6, 4, 5, 1, Padding2d(2, 2, 2, 2)},
  };
  for (const Case& k : table) {
    SCOPED_TRACE(k.name);
    auto he = mockuptest::makeMockup(k.tile * k.tile, 2);
    const TTShape in = shapeOf({TTDim(k.size, k.tile, 1, false, true),
                                TTDim(k.size, k.tile, 1, false, true)});
    TTConvConfig c(*he, in, 0, false);
    c.setDims(0, 1, -1, {}).setFilterSizes(k.filter, k.filter);
    c.setStrides(k.stride, k.stride).setPadding(k.pad).setSumOverChannels(false);
    c.finalize();
    const TTShape out = c.computeOutputDimensions(in);
    TTInterleavedTileMask m(c);
    m.init(out);
    const int outSize = out.getDim(0).getOriginalSize();
    const int ext = out.getDim(0).getExternalSize();
    ASSERT_EQ(out.getDim(1).getExternalSize(), ext);
    // Rows first in the tile grid (column-major), columns fastest in a tile.
    auto inside = [&](int element, int shift) {
      const int read = element * k.stride + shift;
      return element < outSize && read >= 0 && read < k.size;
    };
    for (int rowShift = -2; rowShift <= 2; ++rowShift)
      for (int colShift = -2; colShift <= 2; ++colShift)
        for (int t = 0; t < ext * ext; ++t) {
          std::vector<int> expected;
          for (int ri = 0; ri < k.tile; ++ri)
            for (int ci = 0; ci < k.tile; ++ci) {
              const int row = t % ext + ext * ri;
              const int col = t / ext + ext * ci;
              expected.push_back(inside(row, rowShift) && inside(col, colShift) ? 1 : 0);
            }
          std::vector<int> mask;
          bool anyZero = m.genMask(mask, rowShift, colShift, t);
          EXPECT_EQ(mask, expected) << "shifts " << rowShift << "," << colShift
                                    << " tile " << t;
          bool expectedZero = false;
          for (int v : expected)
            expectedZero = expectedZero || v == 0;
          EXPECT_EQ(anyZero, expectedZero);
        }
  }
}

} // namespace
