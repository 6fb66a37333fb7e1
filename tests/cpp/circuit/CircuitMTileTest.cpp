// Plaintext tensors recorded as repository tiles: a lazily encoded plaintext
// tile tensor used as an operand under a recording context becomes
// EXTRACT_MTILE and ENCODE nodes over the circuit's tensor repository, and
// running the circuit extracts and encodes the tiles again.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "circuit/TensorRepository.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ScopedInternalFlag.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "CircuitTestUtils.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// The elements of a as complex numbers with imaginary part half the real.
ComplexTensor complexOf(const DoubleTensor& a)
{
  ComplexTensor c(a.getShape());
  for (int i = 0; i < a.size(); ++i)
    c.at(i) = std::complex<double>(a.at(i), 0.5 * a.at(i));
  return c;
}

// Tile sizes 4 x 2 (8 slots) over an 8 x 6 tensor, completed by the encoder;
// with complexPacked, dimension 1 carries two elements in each slot.
TTShape tilesOf(bool complexPacked)
{
  TTShape s(std::vector<int>{4, 2});
  if (complexPacked)
    s.getDim(1).setIsComplexPacked(true);
  return s;
}

// x * w + w with w a plaintext operand; x + w + w for a complex-packed
// shape, which refuses multiplication. Either way w is used twice.
void multiplyAndAdd(CTileTensor& x, const PTileTensor& w, bool complexPacked)
{
  if (complexPacked)
    x.addPlain(w);
  else
    x.multiplyPlain(w);
  x.addPlain(w);
}

std::vector<std::shared_ptr<Node>> nodesOfGate(const Circuit& c,
                                               const std::string& gate)
{
  std::vector<std::shared_ptr<Node>> found;
  for (const auto& n : c.getNodes())
    if (n->getGateListName() == gate)
      found.push_back(n);
  return found;
}

using PlainOp = std::function<void(CTileTensor&, const PTileTensor&)>;

// A computation recorded on a context that imitates a mockup context: x is
// encrypted and labelled "input", op applies the lazily encoded plaintext w
// to it, and the result is labelled "output".
struct Recording
{
  ScopedInternalFlag flag;
  MockupContext he;
  CircuitContext rec;
  std::unique_ptr<CTileTensor> x;
  std::unique_ptr<PTileTensor> w;

  Recording(bool mtileNodes,
            const TTShape& shape,
            const DoubleTensor& xv,
            const DoubleTensor& wv,
            const PlainOp& op)
      : flag("useCircuitMTileNodes", mtileNodes)
  {
    he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
    rec.imitate(he);
    x = std::make_unique<CTileTensor>(rec);
    TTEncoder(rec).encodeEncrypt(*x, shape, xv);
    rec.labelCtxt(*x, "input");
    w = std::make_unique<PTileTensor>(rec);
    TTEncoder(rec, LAZY_ENCODING).encode(*w, shape, wv);
    EXPECT_TRUE(w->isSleeping());
    op(*x, *w);
    rec.labelCtxt(*x, "output");
    rec.flush();
  }
};

struct Case
{
  const char* name;
  bool flag;
  bool complexPacked;
};

} // namespace

TEST(CircuitMTileTest, LazyOperandsAreRecordedAsRepositoryTilesAndRunAsDirect)
{
  const Case cases[] = {
      {"real tensor", true, false},
      {"complex-packed tensor", true, true},
      {"flag off: values recorded as SET nodes", false, false},
  };
  const DoubleTensor xv = grid(8, 6, 3);
  const DoubleTensor wv = grid(8, 6, 5);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const PlainOp op = [&](CTileTensor& x, const PTileTensor& w) {
      multiplyAndAdd(x, w, k.complexPacked);
    };
    Recording r(k.flag, tilesOf(k.complexPacked), xv, wv, op);
    MockupContext& he = r.he;
    const PTileTensor& w = *r.w;

    // The direct computation.
    CTileTensor direct(he);
    TTEncoder(he).encodeEncrypt(direct, tilesOf(k.complexPacked), xv);
    PTileTensor wd(he);
    TTEncoder(he).encode(wd, tilesOf(k.complexPacked), wv);
    op(direct, wd);
    const DoubleTensor expected = TTEncoder(he).decryptDecodeDouble(direct);

    const Circuit& c = r.rec.circuit;
    const int tiles = r.x->getShape().getNumUsedTiles();
    const auto extracts = nodesOfGate(c, "EXTRACT_MTILE");
    const auto encodes = nodesOfGate(c, "ENCODE");
    const auto sets = nodesOfGate(c, "SET");
    if (k.flag) {
      // One EXTRACT_MTILE and one ENCODE per tile and use; the tensor is
      // stored once, under the id the operand took.
      EXPECT_EQ(extracts.size(), 2u * tiles);
      EXPECT_EQ(encodes.size(), 2u * tiles);
      EXPECT_TRUE(sets.empty());
      const auto& repo = *c.getTensorRepository();
      EXPECT_EQ(repo.getIds(), std::vector<int>{w.getRawDataId()});
      EXPECT_EQ(repo.isComplex(w.getRawDataId()), k.complexPacked);
      std::vector<int> tileUses(tiles, 0);
      for (const auto& e : encodes) {
        ASSERT_EQ(e->getInputIds().size(), 1u);
        auto in = std::dynamic_pointer_cast<ExtractMTileNode>(
            c.getNodeById(e->getInputIds()[0]));
        ASSERT_TRUE(in);
        EXPECT_EQ(in->getTensorId(), w.getRawDataId());
        ++tileUses.at(in->getTileFlatIndex());
        EXPECT_EQ(e->getChainIndex(), w.getLazyChainIndex());
      }
      EXPECT_EQ(tileUses, std::vector<int>(tiles, 2));
    } else {
      EXPECT_TRUE(extracts.empty());
      EXPECT_TRUE(encodes.empty());
      EXPECT_EQ(sets.size(), 2u * tiles);
    }

    CTileTensor input(he);
    TTEncoder(he).encodeEncrypt(input, tilesOf(k.complexPacked), xv);
    Runner runner(he, r.rec.circuit);
    for (int run = 0; run < 2; ++run) {
      runner.setByLabelCopy("input", input, std::nullopt);
      runner.run();
      CTileTensor result(he);
      runner.getCTileTensorByLabel("output", result);
      const DoubleTensor got = TTEncoder(he).decryptDecodeDouble(result);
      ASSERT_EQ(got.size(), expected.size());
      for (int i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(got.at(i), expected.at(i), 1e-9) << "run " << run << ", " << i;
      runner.clearAfterRun();
    }
  }
}

TEST(CircuitMTileTest, RecordingChecksItsTensorId)
{
  ScopedInternalFlag flag("useCircuitMTileNodes", true);
  MockupContext he;
  he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  CircuitContext rec;
  rec.imitate(he);
  const DoubleTensor v = grid(8, 6, 1);
  const TTShape shape = completeShape({8, 6}, {4, 2});
  TTEncoder enc(rec);
  PTile tile(rec);
  // A tensor that never took an id from the recording context.
  const std::string unregistered = messageOf<assert_error>(
      [&] { enc.encodeOneTile(tile, shape, v, -1, 0, {}, 1, nullptr); });
  EXPECT_NE(unregistered.find("valsId != -1"), std::string::npos) << unregistered;
  // A tile outside the grid is refused before anything is recorded.
  EXPECT_THROW(enc.encodeOneTile(tile, shape, v, 4, 6, {}, 1, nullptr),
               std::invalid_argument);
  EXPECT_EQ(rec.circuit.getTensorRepository()->size(), 0u);
  // The mask plays no part: the tile is recorded, not computed.
  enc.encodeOneTile(tile, shape, v, 4, 5, {2, 0}, 1, nullptr);
  EXPECT_EQ(rec.circuit.getTensorRepository()->getIds(), std::vector<int>{4});
}

TEST(CircuitMTileTest, RunFailsWhenTheTensorLeftTheRepository)
{
  const DoubleTensor v = grid(8, 6, 1);
  Recording r(true, tilesOf(false), v, v,
              [](CTileTensor& x, const PTileTensor& w) { x.addPlain(w); });
  r.rec.circuit.getTensorRepository()->remove(r.w->getRawDataId());

  CTileTensor input(r.he);
  TTEncoder(r.he).encodeEncrypt(input, tilesOf(false), v);
  Runner runner(r.he, r.rec.circuit);
  runner.setByLabelCopy("input", input, std::nullopt);
  EXPECT_EQ(errorOf([&] { runner.run(); }),
            "Tensor " + std::to_string(r.w->getRawDataId()) +
                " does not exist in repository");
}

TEST(CircuitMTileTest, SignaturesFollowTileValuesAndChainIndex)
{
  Circuit c;
  TensorRepository& repo = *c.getTensorRepository();
  const TTShape shape = completeShape({8, 6}, {4, 2});
  const DoubleTensor a = grid(8, 6, 1);
  DoubleTensor b = a;
  b.at(0) += 1e-3; // element (0, 0): in tile 0 only
  const ComplexTensor ca = complexOf(a);
  repo.add(1, a, shape);
  repo.add(2, a, shape); // equal values under another id
  repo.add(3, b, shape);
  repo.add(4, ca, shape);
  repo.add(5, ca, shape);
  auto sig = [&](int tensor, int tileIndex, int chainIndex) {
    return ExtractMTileNode(100, tensor, tileIndex).getSignature(c, chainIndex);
  };
  struct Pair
  {
    const char* name;
    int t1, i1, ci1, t2, i2, ci2;
    bool equal;
  };
  const Pair pairs[] = {
      {"equal tiles of two tensors", 1, 0, 2, 2, 0, 2, true},
      {"equal complex tiles", 4, 3, 1, 5, 3, 1, true},
      {"tiles outside the changed element agree", 1, 1, 2, 3, 1, 2, true},
      {"one changed value", 1, 0, 2, 3, 0, 2, false},
      {"another tile", 1, 0, 2, 1, 1, 2, false},
      {"another chain index", 1, 0, 2, 1, 0, 1, false},
      {"complex tiles at another chain index", 4, 3, 1, 4, 3, 2, false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(sig(p.t1, p.i1, p.ci1) == sig(p.t2, p.i2, p.ci2), p.equal);
  }
}

TEST(CircuitMTileTest, NodesReadTheirTileFromTheCircuitRepository)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  const TTShape shape = completeShape({8, 6}, {4, 2});
  const DoubleTensor a = grid(8, 6, 1);
  const ComplexTensor ca = complexOf(a);
  Circuit c;
  c.getTensorRepository()->add(1, a, shape);
  c.getTensorRepository()->add(2, ca, shape);

  // Oracle: the tiles of a direct encoding of the tensor.
  PTileTensor direct(he);
  TTEncoder(he).encode(direct, shape, a);
  Encoder enc(he);
  for (int i = 0; i < shape.getNumUsedTiles(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<double> tile = enc.decodeDouble(direct.getTileByFlatIndex(i));
    const std::vector<double> real = ExtractMTileNode(9, 1, i).getRawValues(c);
    const std::vector<std::complex<double>> cplx =
        ExtractMTileNode(9, 2, i).getRawValuesComplex(c);
    ASSERT_EQ(real.size(), tile.size());
    ASSERT_EQ(cplx.size(), tile.size());
    for (size_t s = 0; s < tile.size(); ++s) {
      EXPECT_NEAR(real[s], tile[s], 1e-9);
      EXPECT_NEAR(cplx[s].real(), tile[s], 1e-9);
      EXPECT_NEAR(cplx[s].imag(), 0.5 * tile[s], 1e-9);
    }
  }

  // The form that does not match the stored tensor, an absent tensor and a
  // tile outside the grid are refused.
  const std::string realOfComplex = messageOf<assert_error>(
      [&] { ExtractMTileNode(9, 2, 0).getRawValues(c); });
  EXPECT_NE(realOfComplex.find("data.complexTensor.size() == 0"),
            std::string::npos)
      << realOfComplex;
  const std::string complexOfReal = messageOf<assert_error>(
      [&] { ExtractMTileNode(9, 1, 0).getRawValuesComplex(c); });
  EXPECT_NE(complexOfReal.find("data.doubleTensor.size() == 0"),
            std::string::npos)
      << complexOfReal;
  expectMessage([&] { ExtractMTileNode(9, 7, 0).getRawValues(c); },
                "Tensor 7 does not exist in repository");
  expectMessage([&] { ExtractMTileNode(9, 7, 0).getSignature(c, 1); },
                "Tensor 7 does not exist in repository");
  EXPECT_THROW(ExtractMTileNode(9, 1, 6).getRawValues(c), std::invalid_argument);
}

TEST(CircuitMTileTest, GateListNamesTheTensorAndTile)
{
  const DoubleTensor v = grid(8, 6, 1);
  Recording r(true, tilesOf(false), v, v,
              [](CTileTensor& x, const PTileTensor& w) { x.multiplyPlain(w); });

  const Circuit& c = r.rec.circuit;
  int found = 0;
  for (const std::string& line : linesOf(gateList(c))) {
    if (line.find("EXTRACT_MTILE") == std::string::npos)
      continue;
    ++found;
    // The tile's flat index is the last field.
    const std::string tail = line.substr(line.rfind(' ') + 1);
    const auto node = std::dynamic_pointer_cast<ExtractMTileNode>(
        c.getNodeById(std::stoull(line.substr(line.find('(') + 1))));
    ASSERT_TRUE(node) << line;
    std::ostringstream expected;
    expected << "EXTRACT_MTILE (" << node->getId()
             << ") [CI=" << node->getChainIndex()
             << "] Tensor ID: " << r.w->getRawDataId()
             << ", Tile flat index: " << node->getTileFlatIndex();
    EXPECT_NE(line.find(expected.str()), std::string::npos) << line;
    EXPECT_EQ(tail, std::to_string(node->getTileFlatIndex())) << line;
  }
  EXPECT_EQ(found, r.x->getShape().getNumUsedTiles());
}

// Merging by plaintext value over repository tiles: a = x op w1 and
// b = x op w2 with w1, w2 lazily encoded tensors. Each tile of b's result
// merges into a's when the two plaintext tiles agree in value and chain
// index (by value only: every use records its own ENCODE node), and the
// optimized circuit still computes both results.
TEST(CircuitMTileTest, MergeByPlaintextValueOverRepositoryTiles)
{
  enum Second
  {
    SAME_TENSOR,     // w2 is w1
    EQUAL_COPY,      // another tensor with w1's values
    ONE_VALUE_CHANGED, // element (0, 0), in tile 0 only
    OTHER_CHAIN_INDEX  // w1's values encoded one chain index higher
  };
  struct Row
  {
    const char* name;
    bool multiply; // PMUL, else PADD
    bool complexPacked;
    Second second;
    bool byValue;
    bool allTilesMerge; // else none, or all but tile 0 for ONE_VALUE_CHANGED
  };
  const Row rows[] = {
      {"PMUL, same tensor, by value", true, false, SAME_TENSOR, true, true},
      {"PMUL, same tensor, by node", true, false, SAME_TENSOR, false, false},
      {"PADD, same tensor, by value", false, false, SAME_TENSOR, true, true},
      {"PADD, equal copy, by value", false, false, EQUAL_COPY, true, true},
      {"PADD, equal copy, by node", false, false, EQUAL_COPY, false, false},
      {"PMUL, one value changed", true, false, ONE_VALUE_CHANGED, true, true},
      {"PADD, other chain index", false, false, OTHER_CHAIN_INDEX, true, false},
      {"PADD, complex-packed, same tensor", false, true, SAME_TENSOR, true, true},
      {"PADD, complex-packed, one value changed", false, true,
       ONE_VALUE_CHANGED, true, true},
  };
  const DoubleTensor xv = grid(8, 6, 3);
  const DoubleTensor w1v = grid(8, 6, 5);
  DoubleTensor changed = w1v;
  changed.at(0) += 0.5;

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const TTShape shape = tilesOf(r.complexPacked);
    const DoubleTensor& w2v = r.second == ONE_VALUE_CHANGED ? changed : w1v;
    MockupContext he;
    he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
    const int top = he.getTopChainIndex();
    const int ci1 = top - 1; // x and w1 one below the top
    const int ci2 = r.second == OTHER_CHAIN_INDEX ? top : ci1;
    auto apply = [&](CTileTensor& t, const PTileTensor& w) {
      if (r.multiply)
        t.multiplyPlain(w);
      else
        t.addPlain(w);
    };
    // Computes a and b on ctx, encoding the plaintexts with enc.
    auto compute = [&](const HeContext& ctx, const TTEncoder& enc,
                       const CTileTensor& x, CTileTensor& a, CTileTensor& b) {
      PTileTensor w1(ctx), w2(ctx);
      enc.encode(w1, shape, w1v, ci1);
      if (r.second != SAME_TENSOR)
        enc.encode(w2, shape, w2v, ci2);
      a = x;
      apply(a, w1);
      b = x;
      apply(b, r.second == SAME_TENSOR ? w1 : w2);
    };

    // The direct computation.
    CTileTensor dx(he), da(he), db(he);
    TTEncoder(he).encodeEncrypt(dx, shape, xv, ci1);
    compute(he, TTEncoder(he), dx, da, db);
    const DoubleTensor expectA = TTEncoder(he).decryptDecodeDouble(da);
    const DoubleTensor expectB = TTEncoder(he).decryptDecodeDouble(db);

    ScopedInternalFlag flag("useCircuitMTileNodes", true);
    CircuitContext rec;
    rec.imitate(he);
    CTileTensor x(rec), a(rec), b(rec);
    TTEncoder(rec).encodeEncrypt(x, shape, xv, ci1);
    rec.labelCtxt(x, "x");
    compute(rec, TTEncoder(rec, LAZY_ENCODING), x, a, b);
    rec.labelCtxt(a, "a");
    rec.labelCtxt(b, "b");
    rec.flush();
    Circuit& c = rec.circuit;
    const std::string gate = r.multiply ? "PMUL" : "PADD";
    const int tiles = x.getShape().getNumUsedTiles();
    ASSERT_EQ(nodesOfGate(c, gate).size(), 2u * tiles);
    ASSERT_EQ(nodesOfGate(c, "ENCODE").size(), 2u * tiles);

    int removed = 0;
    if (r.allTilesMerge)
      removed = r.second == ONE_VALUE_CHANGED ? tiles - 1 : tiles;
    testing::internal::CaptureStdout();
    CircuitOptimizerMergeNodes(VERBOSITY_LOW, r.byValue).optimize(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Circuit optimization: Merge Nodes - removed " +
                  std::to_string(removed) + " nodes in total\n");
    EXPECT_EQ(nodesOfGate(c, gate).size(), 2u * tiles - removed);

    CTileTensor input(he);
    TTEncoder(he).encodeEncrypt(input, shape, xv, ci1);
    Runner runner(he, c);
    runner.setByLabelCopy("x", input, std::nullopt);
    runner.run();
    for (const auto& [label, expected] :
         {std::make_pair("a", &expectA), std::make_pair("b", &expectB)}) {
      CTileTensor result(he);
      runner.getCTileTensorByLabel(label, result);
      const DoubleTensor got = TTEncoder(he).decryptDecodeDouble(result);
      ASSERT_EQ(got.size(), expected->size()) << label;
      for (int i = 0; i < expected->size(); ++i)
        EXPECT_NEAR(got.at(i), expected->at(i), 1e-9) << label << " " << i;
    }
  }
}
