// The optimizer passes: each pass alone and the whole pipeline keep the
// decrypted results of a recorded computation (the direct computation as
// the oracle) and print their summaries; the chain-index placement on a
// small hand-built circuit; the rules of each pass on small fixtures; a node
// read by many operations through every pass (edges, order, results).

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CircuitOptimizerAddScalar0.h"
#include "circuit/CircuitOptimizerMergeNodes.h"
#include "circuit/CircuitOptimizerMoveSetCI.h"
#include "circuit/CircuitOptimizerReplaceMulWithSqr.h"
#include "circuit/CircuitOptimizerRotationDependency.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "circuit/CircuitTestUtils.h"
#include "circuit/RunTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;
using cplx = std::complex<double>;

namespace {

enum class Pass
{
  MOVE_SET_CI,
  MERGE,
  ROTATION,
  SQUARE,
  ADD_ZERO,
  PIPELINE
};

const char* passName(Pass p)
{
  switch (p) {
  case Pass::MOVE_SET_CI: return "MoveSetCI";
  case Pass::MERGE: return "Merge";
  case Pass::ROTATION: return "Rotation";
  case Pass::SQUARE: return "Square";
  case Pass::ADD_ZERO: return "AddZero";
  default: return "Pipeline";
  }
}

void applyPass(Pass p, const HeContext& he, Circuit& c, Verbosity v)
{
  switch (p) {
  case Pass::MOVE_SET_CI: CircuitOptimizerMoveSetCI(he, v).optimize(c); return;
  case Pass::MERGE: CircuitOptimizerMergeNodes(v).optimize(c); return;
  case Pass::ROTATION: CircuitOptimizerRotationDependency(v).optimize(c); return;
  case Pass::SQUARE: CircuitOptimizerReplaceMulWithSqr(v).optimize(c); return;
  case Pass::ADD_ZERO: CircuitOptimizerAddScalar0(v).optimize(c); return;
  case Pass::PIPELINE:
    for (Pass q : {Pass::MOVE_SET_CI, Pass::MERGE, Pass::ROTATION, Pass::SQUARE,
                   Pass::ADD_ZERO})
      applyPass(q, he, c, v);
    return;
  }
}

// x + c and c + x (a duplicate with swapped operands), their sum lowered by
// one chain index, rotated by 1, 2 and 3, the rotations summed, squared as
// MUL(s, s), then 0, 5e-11 and 1e-10 added.
std::vector<cplx> inputValues(int slots)
{
  std::vector<cplx> v(slots);
  for (int i = 0; i < slots; ++i)
    v[i] = {0.05 * (i % 13) - 0.3, 0.0};
  return v;
}

CTile compute(const HeContext& he, const CTile& x)
{
  Encoder enc(he);
  std::vector<double> cv(he.slotCount());
  for (int i = 0; i < he.slotCount(); ++i)
    cv[i] = 0.1 + 0.01 * (i % 7);
  CTile c(he);
  enc.encodeEncrypt(c, cv);
  CTile a(x);
  a.add(c);
  CTile b(c);
  b.add(x);
  CTile y(a);
  y.add(b);
  y.setChainIndex(y.getChainIndex() - 1);
  CTile s(y);
  s.rotate(1);
  CTile r2(y);
  r2.rotate(2);
  CTile r3(y);
  r3.rotate(3);
  s.add(r2);
  s.add(r3);
  s.multiply(s);
  s.addScalar(0.0);
  s.addScalar(5e-11);
  s.addScalar(1e-10);
  return s;
}

const HeContext& context(bool seal)
{
  static std::shared_ptr<HeContext> mockup;
  static std::shared_ptr<HeContext> sealHe;
  if (!seal) {
    if (!mockup) {
      auto he = std::make_shared<MockupContext>();
      he->init(HeConfigRequirement::insecure(16, 2, 40, 20));
      mockup = he;
    }
    return *mockup;
  }
  if (!sealHe) {
    auto he = std::make_shared<SealCkksContext>();
    he->init(HeConfigRequirement::insecure(4096, 2, 40, 20));
    sealHe = he;
  }
  return *sealHe;
}

std::vector<cplx> runCircuit(const HeContext& he, Circuit circuit)
{
  CtxtCacheMem cache(he);
  circuit.saveUnlabeledInputs(&cache, true);
  circuit.reuseParams(true);
  cache.encrypt();
  Runner runner(he, circuit);
  runner.fillUnlabeledData(cache);
  CTile x(he);
  Encoder enc(he);
  enc.encodeEncrypt(x, inputValues(he.slotCount()));
  runner.setByLabelCopy("x", x);
  runner.run();
  std::shared_ptr<CTile> out = runner.getCTileByLabel("out");
  if (!out)
    throw std::runtime_error("no output");
  return enc.decryptDecodeComplex(*out);
}

// The circuit that f records on a context imitating he, from the input
// values labelled "x" to the result labelled "out".
Circuit record(const HeContext& he,
               const std::function<CTile(const HeContext&, const CTile&)>& f)
{
  CircuitContext rec;
  rec.imitate(he);
  CTile rx(rec);
  Encoder(rec).encodeEncrypt(rx, inputValues(he.slotCount()));
  rec.labelCtxt(rx, "x");
  rec.labelCtxt(f(rec, rx), "out");
  rec.flush();
  return rec.circuit;
}

struct PassCase
{
  Pass pass;
  bool seal;
};

class PassPreservesResultsTest : public testing::TestWithParam<PassCase>
{
};

TEST_P(PassPreservesResultsTest, SameValuesAndSummary)
{
  const PassCase& pc = GetParam();
  const HeContext& he = context(pc.seal);
  double tol = pc.seal ? 1e-3 : 1e-6;
  Encoder enc(he);
  CTile x(he);
  enc.encodeEncrypt(x, inputValues(he.slotCount()));
  std::vector<cplx> expected = enc.decryptDecodeComplex(compute(he, x));

  Circuit recorded = record(he, compute);
  expectNear(runCircuit(he, recorded), expected, tol);

  Circuit optimized = recorded;
  testing::internal::CaptureStdout();
  applyPass(pc.pass, he, optimized, VERBOSITY_NONE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  expectNear(runCircuit(he, optimized), expected, tol);

  // The summary line of each pass alone.
  const std::map<Pass, std::string> summaries = {
      {Pass::MERGE, "Circuit optimization: Merge Nodes - removed 1 nodes in total"},
      {Pass::ROTATION,
       "Circuit optimization: Rotation dependencies - added 1 dependencies"},
      {Pass::SQUARE, "Circuit optimization: Replace mul with sqr - replaced 1 nodes"},
      {Pass::ADD_ZERO,
       "Circuit optimization: Remove Add Scalar with 0 - removed 2 nodes"}};
  auto it = summaries.find(pc.pass);
  if (it != summaries.end()) {
    Circuit again = recorded;
    testing::internal::CaptureStdout();
    applyPass(pc.pass, he, again, VERBOSITY_LOW);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), it->second + "\n");
    // The rewritten circuit holds fewer nodes (or as many, for the two
    // rewrites that replace or re-base).
    EXPECT_LE(again.getNumNodes(), recorded.getNumNodes());
  }
}

std::vector<PassCase> passCases()
{
  std::vector<PassCase> res;
  for (bool seal : {false, true})
    for (Pass p : {Pass::MOVE_SET_CI, Pass::MERGE, Pass::ROTATION, Pass::SQUARE,
                   Pass::ADD_ZERO, Pass::PIPELINE})
      res.push_back({p, seal});
  return res;
}

INSTANTIATE_TEST_SUITE_P(
    Passes,
    PassPreservesResultsTest,
    testing::ValuesIn(passCases()),
    [](const testing::TestParamInfo<PassCase>& info) {
      return std::string(passName(info.param.pass)) +
             (info.param.seal ? "Seal" : "Mockup");
    });

// A hand-built circuit on a recording context's ready circuit.
class HandBuiltTest : public testing::Test
{
protected:
  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(16, 6, 40, 20));
    rec.imitate(he);
  }

  uint64_t input(const std::string& label, int chainIndex)
  {
    CTile t(rec);
    Encoder(rec).encodeEncrypt(t, std::vector<double>{1.0});
    rec.labelCtxt(t, label);
    labels.push_back({label, chainIndex});
    return 0;
  }

  void finish()
  {
    rec.flush();
    for (const auto& [label, ci] : labels)
      node(label)->setChainIndex(ci);
  }

  std::shared_ptr<Node> node(const std::string& label)
  {
    return rec.circuit.getNodeById(rec.circuit.getNodeIdByLabel(label));
  }

  template <class T, class... Args>
  std::shared_ptr<Node> add(int chainIndex, Args... args)
  {
    std::shared_ptr<Node> n =
        std::make_shared<T>(rec.circuit.getNewNodeId(), args...);
    n->setChainIndex(chainIndex);
    rec.circuit.addNode(n);
    return n;
  }

  MockupContext he;
  CircuitContext rec;
  std::vector<std::pair<std::string, int>> labels;
};

// READ a at 5, READ b at 3, SET_CI(a) to 3, ADD at 3, OUTPUT at 3.
TEST_F(HandBuiltTest, ChainIndexPlacementOnTheWorkedExample)
{
  input("a", 5);
  input("b", 3);
  finish();
  Circuit& c = rec.circuit;
  auto a = node("a");
  auto b = node("b");
  auto s = add<SetCINode>(3, a->getId(), 3);
  auto t = add<AddNode>(3, s->getId(), b->getId());
  auto o = add<OutputNode>(3, t->getId());
  testing::internal::CaptureStdout();
  CircuitOptimizerMoveSetCI(he, VERBOSITY_LOW).optimize(c);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "Circuit optimization: Move Set CI - \n"
            "Circuit optimization:   reduced CI: 2\n"
            "Circuit optimization:   removed SET_CI: 1\n");
  EXPECT_EQ(o->getChainIndex(), 0);
  EXPECT_EQ(t->getChainIndex(), 0);
  EXPECT_THROW(c.getNodeById(s->getId()), std::runtime_error);
  for (size_t i = 0; i < 2; ++i) {
    const auto& in = t->getInputs().at(i);
    EXPECT_STREQ(in->getGateListName(), "SET_CI");
    EXPECT_EQ(std::static_pointer_cast<SetCINode>(in)->getParameter(), 0);
    EXPECT_EQ(in->getChainIndex(), 0);
    EXPECT_EQ(in->getInputs().at(0), i == 0 ? a : b);
  }
  EXPECT_EQ(a->getChainIndex(), 5);
  EXPECT_EQ(b->getChainIndex(), 3);
}

// A MUL consumes a level: its inputs are brought to 1; an input below its
// requirement fails.
TEST_F(HandBuiltTest, ChainIndexPlacementKeepsConsumptionAndRefusesRises)
{
  input("a", 5);
  input("b", 0);
  finish();
  Circuit& c = rec.circuit;
  auto a = node("a");
  auto b = node("b");
  auto m = add<MulNode>(4, a->getId(), a->getId());
  auto o = add<OutputNode>(4, m->getId());
  CircuitOptimizerMoveSetCI(he, VERBOSITY_NONE).optimize(c);
  EXPECT_EQ(m->getChainIndex(), 0);
  EXPECT_EQ(o->getChainIndex(), 0);
  // One SET_CI node per use.
  ASSERT_EQ(m->getInputs().size(), 2u);
  EXPECT_NE(m->getInputs()[0], m->getInputs()[1]);
  for (const auto& in : m->getInputs())
    EXPECT_EQ(in->getChainIndex(), 1);

  // An input ciphertext below its requirement: b recorded at 1 under a
  // multiply, then delivered at 0.
  auto m2 = add<MulNode>(0, b->getId(), b->getId());
  add<OutputNode>(0, m2->getId());
  b->setChainIndex(1);
  CircuitOptimizerMoveSetCI pass(he, VERBOSITY_NONE);
  std::map<uint64_t, int> req, depth;
  CircuitOptimizerMoveSetCI::NamedCounters counters;
  pass.upwardPass(c, req, depth, counters);
  EXPECT_EQ(req.at(b->getId()), 1);
  b->setChainIndex(0);
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { pass.downwardPass(c, req, depth, counters); }),
            "Unexpected rise in chain index due to optimization");
}

TEST_F(HandBuiltTest, MergeRules)
{
  input("a", 2);
  input("b", 2);
  finish();
  Circuit& c = rec.circuit;
  uint64_t a = node("a")->getId(), b = node("b")->getId();
  auto add1 = add<AddNode>(2, a, b);
  auto add2 = add<AddNode>(2, b, a);   // merges into add1
  auto sub1 = add<SubNode>(2, a, b);
  auto sub2 = add<SubNode>(2, b, a);   // stays
  auto rot1 = add<RotateNode>(2, a, 1);
  auto rot2 = add<RotateNode>(2, a, 2); // stays
  auto rot3 = add<RotateNode>(2, a, 1); // merges into rot1
  auto neg1 = add<NegNode>(2, add1->getId());
  auto neg2 = add<NegNode>(2, add2->getId()); // cascades into neg1
  auto resc1 = add<RescNode>(2, a);
  auto resc2 = add<RescNode>(2, a); // never merged
  std::vector<std::shared_ptr<Node>> ends = {sub1, sub2, rot2, rot3, neg1,
                                             neg2, resc1, resc2};
  for (const auto& e : ends)
    add<OutputNode>(2, e->getId());
  testing::internal::CaptureStdout();
  CircuitOptimizerMergeNodes(VERBOSITY_REGULAR).optimize(c);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Circuit optimization: Merge Nodes - removed 3 nodes in total\n"
            "Circuit optimization: Merge Nodes -     removed 1 ADD nodes\n"
            "Circuit optimization: Merge Nodes -     removed 1 NEG nodes\n"
            "Circuit optimization: Merge Nodes -     removed 1 ROTATE nodes\n");
  EXPECT_EQ(neg1->getConsumers().size(), 2u);
  EXPECT_EQ(rot1->getConsumers().size(), 1u);
  EXPECT_EQ(sub2->getConsumers().size(), 1u);
  EXPECT_NO_THROW(c.getNodeById(resc2->getId()));
  EXPECT_THROW(c.getNodeById(add2->getId()), std::runtime_error);
}

// Two PMUL nodes over one ciphertext and two plaintexts of equal values
// merge only by value; over the same plaintext node they always merge.
TEST(MergeByValueTest, PlaintextOperands)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(16, 2, 40, 20));
  struct Row
  {
    bool samePlaintext;
    bool byValue;
    int removed;
  };
  for (const Row& r : std::vector<Row>{{false, false, 0},
                                       {false, true, 1},
                                       {true, false, 1},
                                       {true, true, 1}}) {
    CircuitContext rec;
    rec.imitate(he);
    Encoder enc(rec);
    CTile x(rec);
    enc.encodeEncrypt(x, std::vector<double>{1.0, 2.0});
    rec.labelCtxt(x, "x");
    PTile p1(rec), p2(rec);
    enc.encode(p1, std::vector<double>{0.5, 0.25});
    enc.encode(p2, std::vector<double>{0.5, 0.25});
    CTile a(x), b(x);
    a.multiplyPlain(p1);
    b.multiplyPlain(r.samePlaintext ? p1 : p2);
    rec.labelCtxt(a, "a");
    rec.labelCtxt(b, "b");
    rec.flush();
    testing::internal::CaptureStdout();
    CircuitOptimizerMergeNodes(VERBOSITY_LOW, r.byValue).optimize(rec.circuit);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Circuit optimization: Merge Nodes - removed " +
                  std::to_string(r.removed) + " nodes in total\n")
        << r.samePlaintext << r.byValue;
  }
}

// The later duplicate with the lower execution index survives.
TEST_F(HandBuiltTest, MergeKeepsTheLowerExecutionIndex)
{
  input("a", 2);
  finish();
  Circuit& c = rec.circuit;
  uint64_t a = node("a")->getId();
  auto n1 = add<NegNode>(2, a);
  n1->setExecutionIndex(10);
  auto o1 = add<OutputNode>(2, n1->getId());
  o1->setExecutionIndex(11);
  auto n2 = add<NegNode>(2, a);
  n2->setExecutionIndex(5);
  auto o2 = add<OutputNode>(2, n2->getId());
  o2->setExecutionIndex(12);
  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
  EXPECT_THROW(c.getNodeById(n1->getId()), std::runtime_error);
  EXPECT_EQ(o1->getInputs().at(0), n2);
  EXPECT_EQ(o2->getInputs().at(0), n2);
}

// Two BOOTSTRAPREAL nodes over (a, b) and (b, a): the readers of the
// victim's first result read the survivor's second; a survivor without its
// two selectors is refused before anything is rewired.
TEST_F(HandBuiltTest, BootstrapRealMerge)
{
  for (bool survivorComplete : {false, true}) {
    SCOPED_TRACE(survivorComplete);
    CircuitContext r;
    r.imitate(he);
    for (const char* l : {"a", "b"}) {
      CTile t(r);
      Encoder(r).encodeEncrypt(t, std::vector<double>{1.0});
      r.labelCtxt(t, l);
    }
    r.flush();
    Circuit& c = r.circuit;
    uint64_t a = c.getNodeIdByLabel("a"), b = c.getNodeIdByLabel("b");
    auto addNode = [&](std::shared_ptr<Node> n) {
      c.addNode(n);
      return n;
    };
    auto selector = [&](const std::shared_ptr<Node>& br, int index) {
      auto s = std::make_shared<SelectorNode>(c.getNewNodeId(), index);
      s->addInputId(br->getId());
      return addNode(s);
    };
    auto br1 = addNode(std::make_shared<BootstrapRealNode>(c.getNewNodeId(), a, b));
    auto s10 = selector(br1, 0);
    std::shared_ptr<Node> s11;
    if (survivorComplete)
      s11 = selector(br1, 1);
    auto br2 = addNode(std::make_shared<BootstrapRealNode>(c.getNewNodeId(), b, a));
    auto s20 = selector(br2, 0);
    auto s21 = selector(br2, 1);
    auto n0 = addNode(std::make_shared<NegNode>(c.getNewNodeId(), s20->getId()));
    auto n1 = addNode(std::make_shared<NegNode>(c.getNewNodeId(), s21->getId()));
    if (!survivorComplete) {
      testing::internal::CaptureStdout();
      EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  CircuitOptimizerMergeNodes(VERBOSITY_NONE).optimize(c);
                }),
                "Number of consumers of bootstrap real node is not 2 ");
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(n0->getInputs().at(0), s20);
      EXPECT_EQ(n1->getInputs().at(0), s21);
      continue;
    }
    testing::internal::CaptureStdout();
    CircuitOptimizerMergeNodes(VERBOSITY_REGULAR).optimize(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Circuit optimization: Merge Nodes - removed 3 nodes in total\n"
              "Circuit optimization: Merge Nodes -     removed 1 BOOTSTRAPREAL "
              "nodes\n"
              "Circuit optimization: Merge Nodes -     removed 2 SELECTOR "
              "nodes\n");
    EXPECT_EQ(n0->getInputs().at(0), s11);
    EXPECT_EQ(n1->getInputs().at(0), s10);
  }
}

TEST_F(HandBuiltTest, SquareAndAddZeroRules)
{
  input("a", 2);
  finish();
  Circuit& c = rec.circuit;
  auto a = node("a");
  auto m = add<MulNode>(2, a->getId(), a->getId());
  m->setExecutionIndex(7);
  auto o = add<AddNode>(1, m->getId(), m->getId());
  add<OutputNode>(1, o->getId());
  auto lone = add<MulNode>(2, a->getId(), a->getId()); // no consumers
  (void)lone;
  CircuitOptimizerReplaceMulWithSqr(VERBOSITY_NONE).optimize(c);
  auto sq = o->getInputs().at(0);
  EXPECT_STREQ(sq->getGateListName(), "SQ");
  EXPECT_EQ(o->getInputs().at(1), sq);
  EXPECT_EQ(sq->getExecutionIndex(), 7);
  EXPECT_EQ(sq->getChainIndex(), 2);
  for (const auto& cons : a->getConsumers())
    EXPECT_STREQ(cons->getGateListName(), "SQ");
  EXPECT_EQ(a->getConsumers().size(), 2u);

  // Which scalar additions count as zero.
  CircuitOptimizerAddScalar0 pass(VERBOSITY_NONE);
  struct Row
  {
    std::shared_ptr<Node> node;
    bool zero;
  };
  uint64_t id = a->getId();
  std::vector<Row> rows = {
      {std::make_shared<AddScalarIntNode>(100, id, 0), true},
      {std::make_shared<AddScalarIntNode>(101, id, 1), false},
      {std::make_shared<AddScalarDoubleNode>(102, id, 0.0), true},
      {std::make_shared<AddScalarDoubleNode>(103, id, -0.0), true},
      {std::make_shared<AddScalarDoubleNode>(104, id, 5e-11), true},
      {std::make_shared<AddScalarDoubleNode>(105, id, 1e-10), false},
      {std::make_shared<AddScalarDoubleNode>(106, id, -1e-10), false},
      {std::make_shared<AddScalarDoubleNode>(107, id, std::nan("")), false},
      {std::make_shared<AddScalarComplexNode>(108, id, cplx(0, 0)), false}};
  for (const auto& r : rows)
    EXPECT_EQ(pass.isAddScalar0(r.node), r.zero) << r.node->getId();

  // A chain of two zero additions read twice leaves the reader on a.
  auto z1 = add<AddScalarIntNode>(2, a->getId(), 0);
  auto z2 = add<AddScalarIntNode>(2, z1->getId(), 0);
  auto r = add<AddNode>(2, z2->getId(), z2->getId());
  add<OutputNode>(2, r->getId());
  pass.optimize(c);
  EXPECT_EQ(r->getInputs().at(0), a);
  EXPECT_EQ(r->getInputs().at(1), a);
}

// Every edge of a ready circuit, both ways: each input position holds the
// node its id names, which lists the reader once per position that reads it,
// and each listed consumer reads the node.
void expectConsistentEdges(const Circuit& c)
{
  for (const std::shared_ptr<Node>& n : c.getNodes()) {
    const std::vector<uint64_t>& ids = n->getInputIds();
    ASSERT_EQ(ids.size(), n->getInputs().size()) << n->getId();
    for (size_t i = 0; i < ids.size(); ++i) {
      const std::shared_ptr<Node>& in = n->getInputs()[i];
      ASSERT_EQ(c.getNodeById(ids[i]), in) << n->getId();
      const auto& listed = in->getConsumers();
      EXPECT_EQ(std::count(listed.begin(), listed.end(), n),
                std::count(ids.begin(), ids.end(), ids[i]))
          << "node " << n->getId() << " in the consumers of " << in->getId();
    }
    for (const std::shared_ptr<Node>& k : n->getConsumers()) {
      EXPECT_EQ(c.getNodeById(k->getId()), k);
      EXPECT_NE(std::count(k->getInputIds().begin(), k->getInputIds().end(),
                           n->getId()),
                0)
          << "consumer " << k->getId() << " of " << n->getId();
    }
  }
}

std::vector<uint64_t> idsOf(const std::vector<std::shared_ptr<Node>>& nodes)
{
  std::vector<uint64_t> ids;
  for (const std::shared_ptr<Node>& n : nodes)
    ids.push_back(n->getId());
  return ids;
}

enum class FanOut
{
  ROTATIONS,
  SQUARES,
  ZEROS
};

// x read by 40 operations (a consumer list longer than a short one), summed:
// rotations by 1 to 40, products MUL(x, x), or additions of the int 0.
CTile fanOut(FanOut kind, const CTile& x)
{
  CTile sum(x);
  for (int i = 1; i <= 40; ++i) {
    CTile t(x);
    if (kind == FanOut::ROTATIONS)
      t.rotate(i);
    else if (kind == FanOut::SQUARES)
      t.multiply(x);
    else
      t.addScalar(0);
    if (i == 1)
      sum = t;
    else
      sum.add(t);
  }
  return sum;
}

// A node read by many operations through every pass of the pipeline: each
// pass leaves every edge consistent and the results those of the direct
// computation; the chain-index placement and the merge keep the readers of
// x in their order.
TEST(FanOutTest, PassesKeepEdgesOrderAndResults)
{
  // 64 slots: the 40 rotation offsets stay distinct.
  MockupContext he;
  he.init(HeConfigRequirement::insecure(64, 2, 40, 20));
  Encoder enc(he);
  CTile x(he);
  enc.encodeEncrypt(x, inputValues(he.slotCount()));
  for (FanOut kind : {FanOut::ROTATIONS, FanOut::SQUARES, FanOut::ZEROS}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<cplx> expected = enc.decryptDecodeComplex(fanOut(kind, x));
    Circuit c = record(
        he, [kind](const HeContext&, const CTile& t) { return fanOut(kind, t); });
    std::shared_ptr<Node> in = c.getNodeById(c.getNodeIdByLabel("x"));
    const std::vector<std::shared_ptr<Node>> readers = in->getConsumers();
    ASSERT_EQ(readers.size(), kind == FanOut::SQUARES ? 80u : 40u);

    applyPass(Pass::MOVE_SET_CI, he, c, VERBOSITY_NONE);
    expectConsistentEdges(c);
    // x is read through one new SET_CI node per use, in the readers' order.
    std::vector<uint64_t> through;
    for (const std::shared_ptr<Node>& s : in->getConsumers()) {
      ASSERT_STREQ(s->getGateListName(), "SET_CI");
      ASSERT_EQ(s->getConsumers().size(), 1u);
      through.push_back(s->getConsumers()[0]->getId());
    }
    EXPECT_EQ(through, idsOf(readers));

    applyPass(Pass::MERGE, he, c, VERBOSITY_NONE);
    expectConsistentEdges(c);
    // The SET_CI nodes merge into one, whose readers keep their order.
    ASSERT_EQ(in->getConsumers().size(), 1u);
    if (kind != FanOut::SQUARES) {
      std::vector<uint64_t> recorded = idsOf(readers);
      std::sort(recorded.begin(), recorded.end());
      EXPECT_EQ(idsOf(in->getConsumers()[0]->getConsumers()), recorded);
    }

    for (Pass p : {Pass::ROTATION, Pass::SQUARE, Pass::ADD_ZERO}) {
      applyPass(p, he, c, VERBOSITY_NONE);
      expectConsistentEdges(c);
    }
    expectNear(runCircuit(he, c), expected, 1e-6);
  }
}

TEST(RotationDependencyTest, MapsSignaturesAndSlotCountChange)
{
  struct Row
  {
    std::vector<int> offsets;
    std::string signature;
    std::map<int, std::pair<int, int>> deps; // offset -> (base, step)
  };
  std::vector<Row> rows = {
      {{1, 2, 3}, "1-3", {{1, {0, 1}}, {2, {0, 2}}, {3, {1, 2}}}},
      {{5, 6, 7}, "5-7", {{5, {0, 5}}, {6, {5, 1}}, {7, {5, 2}}}},
      {{1, 2, 3, 5, 8}, "1-3,5,8", {{5, {1, 4}}, {8, {0, 8}}}},
  };
  for (int slots : {16, 64}) {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(slots, 2, 40, 20));
    CircuitContext rec;
    rec.imitate(he);
    rec.flush();
    CircuitOptimizerRotationDependency pass(VERBOSITY_NONE);
    pass.optimize(rec.circuit);
    EXPECT_EQ(pass.getSlotCount(), slots);
    for (const auto& r : rows) {
      std::map<int, std::shared_ptr<Node>> rotations;
      for (int k : r.offsets)
        rotations[k] = nullptr;
      EXPECT_EQ(pass.getRotationSetSignature(rotations), r.signature);
      const auto& deps = pass.createRotationDependencyMap(rotations);
      for (const auto& [k, bs] : r.deps) {
        EXPECT_EQ(deps.at(k).base, bs.first) << slots << " " << k;
        EXPECT_EQ(deps.at(k).step, bs.second) << slots << " " << k;
      }
    }
    if (slots == 16) {
      EXPECT_EQ(pass.getSupportedOffsets(), (std::set<int>{-4, -2, -1, 1, 2, 4, 8}));
    }
  }

  // One object over two slot counts: the steps follow the slot count.
  CircuitOptimizerRotationDependency pass(VERBOSITY_NONE);
  for (int slots : {16, 64}) {
    MockupContext he;
    he.init(HeConfigRequirement::insecure(slots, 2, 40, 20));
    CircuitContext rec;
    rec.imitate(he);
    rec.flush();
    pass.optimize(rec.circuit);
    std::map<int, std::shared_ptr<Node>> rotations = {
        {slots - 3, nullptr}, {slots - 2, nullptr}, {slots - 1, nullptr}};
    const auto& deps = pass.createRotationDependencyMap(rotations);
    // -1 and -2 are single steps from the input, -3 one step from -1 or -2.
    EXPECT_EQ(deps.at(slots - 1).base, 0) << slots;
    EXPECT_EQ(deps.at(slots - 1).step, -1) << slots;
    EXPECT_EQ(deps.at(slots - 2).base, 0) << slots;
    EXPECT_NE(deps.at(slots - 3).base, 0) << slots;
  }
}

} // namespace
