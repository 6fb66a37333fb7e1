// Shape changes of ciphertext tile tensors on the mockup: adding and
// removing trivial dimensions, flatten, reorderDims and setDimInterleaved.
// Every element must keep its slot: the values are checked against
// references computed here and the tiles against the source's.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/IndexedTensors.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// New dimension k of the result is dimension order[k] of t.
DoubleTensor permuted(const DoubleTensor& t, const std::vector<int>& order)
{
  const std::vector<int> old = t.getShape();
  std::vector<int> sizes;
  for (int d : order)
    sizes.push_back(old[d]);
  return indexedTensor(sizes, [&](const Index& i) {
    Index q(old.size());
    for (std::size_t k = 0; k < order.size(); ++k)
      q[order[k]] = i[k];
    return valueAt(t, q);
  });
}

class CTileTensorShapeChangesTest : public MockupTileTensorFixture
{
protected:
  std::vector<double> slotsOf(const CTileTensor& c, int i) const
  {
    return encoder->getEncoder().decryptDecodeDouble(c.getTileByFlatIndex(i));
  }
};

} // namespace

TEST_F(CTileTensorShapeChangesTest, ReorderDimsMovesWholeTiles)
{
  struct ReorderCase
  {
    std::string name;
    int slots;
    TTShape shape;
    std::vector<int> sizes;
    std::vector<int> order;
    std::string resultShape;
  };
  const std::vector<ReorderCase> cases = {
      {"[5/1, 4/4] swapped", 4, TTShape({1, 4}), {5, 4}, {1, 0},
       "[4/4, 5]"},
      {"identity", 8, TTShape({2, 4}), {4, 7}, {0, 1}, "[4/2, 7/4]"},
      {"four dims, tile-size-1 dims move around the tiled ones", 8,
       TTShape({1, 2, 1, 4}), {3, 5, 2, 6}, {2, 1, 0, 3},
       "[2, 5/2, 3, 6/4]"},
      {"four dims, a rotation of the order", 8, TTShape({1, 2, 1, 4}),
       {3, 2, 2, 4}, {1, 2, 3, 0}, "[2/2, 2, 4/4, 3]"},
  };
  for (const ReorderCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    useContext(rc.slots, 4);
    const DoubleTensor vals = distinctTensor(rc.sizes);
    CTileTensor c = encrypt(rc.shape, vals);
    const int ci = c.getChainIndex();
    he->startOperationCountTrack();
    c.reorderDims(rc.order);
    he->stopOperationCountTrack();
    EXPECT_EQ(c.getShape().toString(), rc.resultShape);
    EXPECT_EQ(count(RunStats::ROTATE), 0);
    EXPECT_EQ(c.getChainIndex(), ci);
    expectContent(c, permuted(vals, rc.order), rc.name);
  }
}

TEST_F(CTileTensorShapeChangesTest, ReorderDimsRefusals)
{
  CerrCapture quiet;
  useContext(8, 4);
  CTileTensor c = encrypt(TTShape({2, 4}), distinctTensor({2, 4}));
  const TTShape before = c.getShape();
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.reorderDims({1, 0}); }),
            "The relative order of dimensions with tile size > 1 is not the "
            "same as in dimOrder.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.reorderDims({0}); }),
            "dimOrder size doesn't match number of dims.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.reorderDims({0, 1, 2}); }),
            "dimOrder size doesn't match number of dims.");
  for (const std::vector<int>& bad :
       std::vector<std::vector<int>>{{0, 0}, {1, 1}, {0, 2}, {-1, 0}})
    EXPECT_THROW(c.reorderDims(bad), std::invalid_argument);
  EXPECT_EQ(c.getShape(), before);
  expectContent(c, distinctTensor({2, 4}), "after the refusals");

  TTShape diag = completeShape({4, 2}, {2, 4});
  diag.setDiagonalized(true);
  CTileTensor d(*he, diag);
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.reorderDims({1, 0}); }),
            "Currently reordering dims of  a diagonal shape is not supported");
}
