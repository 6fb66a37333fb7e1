// Running a recorded computation over a whole tile tensor: the tensor is set
// tile by tile under its tile labels, and the result is reassembled from the
// labelled output tiles with the shape the recording kept.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Runner.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// [8/4, 6/2]: a grid of 2 x 3 tiles of 8 slots.
TTShape gridShape()
{
  return completeShape({8, 6}, {4, 2});
}

DoubleTensor counting()
{
  DoubleTensor t;
  t.init(std::vector<int>{8, 6}, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.1 * i - 2;
  return t;
}

// Negates every tile and adds 3, tile by tile.
void negatePlusThree(CTileTensor& t)
{
  for (int i = 0; i < t.getShape().getNumUsedTiles(); ++i) {
    CTile& tile = t.getTileByFlatIndexImpl(i);
    tile.negate();
    tile.addScalar(3.0);
  }
}

struct Recording
{
  MockupContext he;
  CircuitContext rec;

  Recording()
  {
    he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
    rec.imitate(he);
    CTileTensor x(rec);
    TTEncoder(rec).encodeEncrypt(x, gridShape(), counting());
    rec.labelCtxt(x, "input");
    negatePlusThree(x);
    rec.labelCtxt(x, "output");
    rec.flush();
  }
};

} // namespace

TEST(RunnerTileTensorTest, RunsATensorThroughItsTileLabels)
{
  Recording r;
  TTEncoder enc(r.he);
  CTileTensor input(r.he);
  enc.encodeEncrypt(input, gridShape(), counting());

  Runner runner(r.he, r.rec.circuit);
  for (int run = 0; run < 2; ++run) {
    runner.setByLabelCopy("input", input, std::nullopt);
    runner.run();
    CTileTensor result(r.he);
    runner.getCTileTensorByLabel("output", result);
    EXPECT_TRUE(result.getIsPacked());
    EXPECT_EQ(result.getShape().getOriginalSizes(), (std::vector<int>{8, 6}));
    DoubleTensor got = enc.decryptDecodeDouble(result);
    const DoubleTensor in = counting();
    ASSERT_EQ(got.size(), in.size());
    for (int i = 0; i < in.size(); ++i)
      EXPECT_NEAR(got.at(i), 3 - in.at(i), 1e-9) << "run " << run << ", " << i;
    runner.clearAfterRun();
  }
  // The input was copied, never handed over.
  DoubleTensor again = enc.decryptDecodeDouble(input);
  EXPECT_NEAR(again.at(5), counting().at(5), 1e-9);
}

TEST(RunnerTileTensorTest, ADeviceOtherThanTheWorkersSetsNothing)
{
  Recording r;
  CTileTensor input(r.he);
  TTEncoder(r.he).encodeEncrypt(input, gridShape(), counting());
  Runner runner(r.he, r.rec.circuit);
  runner.setByLabelCopy("input", input, Device(DEVICE_GPU, 3));
  // Nothing was set, so the outputs cannot be read back: the first missing
  // tile label is named.
  CTileTensor result(r.he);
  try {
    runner.getCTileTensorByLabel("output", result);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("output-tensor-1"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(result.getIsPacked());
}

TEST(RunnerTileTensorTest, CacheStoresTheTilesUnderNumberedLabels)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  CTileTensor t(he);
  TTEncoder(he).encodeEncrypt(t, gridShape(), counting());
  CtxtCacheMem cache(he);
  cache.setByLabelCopy("x", t);
  for (int k = 1; k <= 6; ++k)
    EXPECT_TRUE(cache.hasByLabel("x-tensor-" + std::to_string(k))) << k;
  EXPECT_FALSE(cache.hasByLabel("x-tensor-0"));
  EXPECT_FALSE(cache.hasByLabel("x-tensor-7"));
}

// The outputs are read into a tensor of the context the run computed with;
// a tensor of another context is refused and left as it was.
TEST(RunnerTileTensorTest, AnOutputOfAnotherContextIsRefused)
{
  Recording r;
  CTileTensor input(r.he);
  TTEncoder(r.he).encodeEncrypt(input, gridShape(), counting());
  Runner runner(r.he, r.rec.circuit);
  runner.setByLabelCopy("input", input, std::nullopt);
  runner.run();

  MockupContext other;
  other.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  CTileTensor result(other);
  EXPECT_THROW(runner.getCTileTensorByLabel("output", result), std::invalid_argument);
  EXPECT_FALSE(result.getIsPacked());
  EXPECT_EQ(&result.getHeContext(), &other);
}
