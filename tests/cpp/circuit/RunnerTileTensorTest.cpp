// Running a recorded computation over a whole tile tensor: the tensor is set
// tile by tile under its tile labels, and the result is reassembled from the
// labelled output tiles with the shape the recording kept. An input that does
// not fit its label is refused before anything changes, naming what was given
// and what the label needs, and a run with an input node left empty is
// refused before it starts.

#include <gtest/gtest.h>

#include <functional>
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
#include "support/TextMatchers.h"
#include "RunTestUtils.h"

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

namespace {

// The input of the recording (shape, values) on he.
CTileTensor encryptedGrid(const HeContext& he, const TTShape& shape = gridShape())
{
  CTileTensor t(he);
  DoubleTensor values;
  values.init(shape.getOriginalSizes(), 0.0);
  for (int i = 0; i < values.size(); ++i)
    values.at(i) = counting().at(i);
  TTEncoder(he).encodeEncrypt(t, shape, values);
  return t;
}

// Expects result to hold 3 - x for the grid's values.
void expectNegatedPlusThree(const HeContext& he, const CTileTensor& result)
{
  DoubleTensor got = TTEncoder(he).decryptDecodeDouble(result);
  const DoubleTensor in = counting();
  ASSERT_EQ(got.size(), in.size());
  for (int i = 0; i < in.size(); ++i)
    EXPECT_NEAR(got.at(i), 3 - in.at(i), 1e-9) << i;
}

} // namespace

// Inputs that do not fit the label "input" (6 tiles of [8/4, 6/2], values
// with zeros in no unused slot) are refused by the labelled run and by
// setByLabelCopy before anything changes: an input set before the refused run
// still runs afterwards, and the runner goes on with inputs that fit. Fewer
// elements in the same tiles fit.
TEST(RunnerTileTensorTest, AnInputThatDoesNotFitItsLabelIsRefusedBeforeAnythingChanges)
{
  Recording r;
  MockupContext other;
  other.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  const std::string given = "The tile tensor given for the circuit input labelled ";
  struct Case
  {
    std::string name;
    std::string label;
    std::function<CTileTensor()> input;
    std::string message; // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"one tile where the label has six", "input",
       [&] { return encryptedGrid(r.he, completeShape({4, 2}, {4, 2})); },
       given + "'input' has 1 tile (shape [4/4, 2/2]), but the label needs 6 tiles (shape [8/4, 6/2])"},
      {"six tiles of another size", "input",
       [&] { return encryptedGrid(r.he, completeShape({6, 8}, {2, 4})); },
       given + "'input' has the shape [6/2, 8/4], but the label needs the layout of [8/4, 6/2]: dim 0: tile "
               "size 2 instead of 4"},
      {"interleaved", "input",
       [&] {
         TTShape s;
         s.addDim(interleavedDim(8, 4));
         s.addDim(TTDim(6, 2));
         return encryptedGrid(r.he, s);
       },
       given + "'input' has the shape [8~/4, 6/2], but the label needs the layout of [8/4, 6/2]: dim 0: another "
               "packing (duplication, interleaving, complex packing or diagonalization)"},
      {"unknown values in unused slots", "input",
       [&] {
         CTileTensor t = encryptedGrid(r.he, completeShape({7, 6}, {4, 2}));
         t.addScalar(0.0, false);
         return t;
       },
       given + "'input' has the shape [7?/4, 6/2], but the label needs the layout of [8/4, 6/2]: dim 0: unknown "
               "values in its unused slots, where the recording had zeros"},
      {"an empty tensor", "input", [&] { return CTileTensor(r.he); },
       given + "'input' is empty: it holds no tiles"},
      {"a label the circuit does not have", "x", [&] { return encryptedGrid(r.he); },
       "Unknown label x-tensor-1: " + given + "'x' fits no input of the circuit"},
      {"an output label", "output", [&] { return encryptedGrid(r.he); },
       given + "'output' fits no input: output-tensor-1 labels a node of gate OUTPUT, not an input ciphertext"},
      {"another context", "input", [&] { return encryptedGrid(other); },
       "The input given for the circuit input labelled 'input' is not of the runner's context: Objects of "
       "different HE contexts cannot be combined"},
  };
  Runner runner(r.he, r.rec.circuit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CTileTensor input = c.input();
    // Set before the refused labelled run, which must leave it in place.
    runner.setByLabelCopy("input", encryptedGrid(r.he), std::nullopt);
    CTileTensor result(r.he);
    EXPECT_TRUE(StartsWith(errorOf([&] { runner.run(c.label, input, "output", result); }), c.message));
    EXPECT_FALSE(result.getIsPacked());
    EXPECT_TRUE(StartsWith(errorOf([&] { runner.setByLabelCopy(c.label, input, std::nullopt); }), c.message));
    runner.run();
    runner.getCTileTensorByLabel("output", result);
    expectNegatedPlusThree(r.he, result);
    runner.clearAfterRun();
  }
  // Five of eight rows in the same tiles fit.
  CTileTensor result(r.he);
  runner.run("input", encryptedGrid(r.he, completeShape({5, 6}, {4, 2})), "output", result);
  EXPECT_EQ(result.getShape().getOriginalSizes(), (std::vector<int>{8, 6}));
  const DoubleTensor got = TTEncoder(r.he).decryptDecodeDouble(result);
  EXPECT_NEAR(got.at(0), 3 - counting().at(0), 1e-9);
  runner.run("input", encryptedGrid(r.he), "output", result);
  expectNegatedPlusThree(r.he, result);
}

// A run whose input nodes do not all hold a ciphertext is refused before it
// starts, naming the node: a labelled tile not set since the last run, or a
// constant the cache did not fill.
TEST(RunnerTileTensorTest, ARunWithAnEmptyInputNodeIsRefused)
{
  Recording r;
  Runner runner(r.he, r.rec.circuit);
  const CTileTensor input = encryptedGrid(r.he);
  runner.setByLabelCopy("input-tensor-1", input.getTileByFlatIndex(0));
  const uint64_t second = r.rec.circuit.getNodeIdByLabel("input-tensor-2");
  EXPECT_EQ(errorOf([&] { runner.run(); }),
            "Runner::run - input node " + std::to_string(second) +
                ", the input labelled 'input-tensor-2' (set it with setByLabelCopy or the labelled run), "
                "holds no ciphertext: every input must be set before each run");
  runner.setByLabelCopy("input", input, std::nullopt);
  runner.run();
  CTileTensor result(r.he);
  runner.getCTileTensorByLabel("output", result);
  expectNegatedPlusThree(r.he, result);
  // The run took the inputs: a second run needs them set again.
  runner.clearAfterRun();
  EXPECT_TRUE(StartsWith(errorOf([&] { runner.run(); }), "Runner::run - input node "));

  MockupContext clear;
  clear.init(HeConfigRequirement::insecure(16, 4, 40, 20));
  BranchComputation comp(clear.slotCount(), 2);
  PreparedCircuit prepared(clear, comp);
  Runner unfilled(clear, prepared.circuit);
  unfilled.setByLabelCopy("x", comp.encryptInput(clear));
  EXPECT_TRUE(HasSubstr(errorOf([&] { unfilled.run(); }),
                        ", an unlabeled input (a constant: fill it with fillUnlabeledData), holds no ciphertext"));
  unfilled.fillUnlabeledData(*prepared.cache);
  unfilled.run();
  expectNear(Encoder(clear).decryptDecodeComplex(*unfilled.getCTileByLabel("out")), comp.direct(clear), 1e-6);
}
