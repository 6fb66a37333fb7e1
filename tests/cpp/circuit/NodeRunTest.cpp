// The run protocol of circuit nodes, driven node by node on a runner's
// prepared circuit: which operands are shared, copied or handed over, when a
// producer retires, what kept outputs do across runs, and the special node
// types (plaintext inputs, encoding, selectors, barriers, bootstrapping).

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "circuit/RunTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;
using cplx = std::complex<double>;

namespace {

class NodeRunTest : public testing::Test
{
protected:
  void SetUp() override
  {
    HeConfigRequirement req = HeConfigRequirement::insecure(1024, 6, 40, 20);
    req.bootstrappable = true;
    BootstrapConfig bc;
    bc.targetChainIndex = 3;
    req.bootstrapConfig = bc;
    he.init(req);
    rec.imitate(he);
  }

  CTile encryptRec(double v)
  {
    CTile t(rec);
    Encoder(rec).encodeEncrypt(t, std::vector<double>{v});
    return t;
  }

  CTile encryptReal(double v)
  {
    CTile t(he);
    Encoder(he).encodeEncrypt(t, std::vector<double>{v});
    return t;
  }

  double first(const std::shared_ptr<Tile>& t)
  {
    return Encoder(he).decryptDecodeDouble(dynamic_cast<const CTile&>(*t))[0];
  }

  // The finished circuit and a runner (one CPU worker) on it.
  std::unique_ptr<Runner> finish()
  {
    rec.flush();
    return std::make_unique<Runner>(he, rec.circuit);
  }

  std::shared_ptr<Node> byLabel(Runner& r, const std::string& label)
  {
    return r.getCircuit().getNodeById(r.getCircuit().getNodeIdByLabel(label));
  }

  // A runner on the recorded sum of input `a` (2) and input `b` (3),
  // labelled "out".
  std::unique_ptr<Runner> recordSum(const std::string& a, const std::string& b)
  {
    CTile s = encryptRec(3);
    rec.labelCtxt(s, b);
    CTile other = encryptRec(2);
    rec.labelCtxt(other, a);
    s.add(other);
    rec.labelCtxt(s, "out");
    return finish();
  }

  // The node whose output OUTPUT node `label` reads.
  std::shared_ptr<Node> beforeOutput(Runner& r, const std::string& label)
  {
    return byLabel(r, label)->getInputs().at(0);
  }

  MockupContext he;
  CircuitContext rec;
};

// MUL(x, x): x has two consumer entries; the second operand is shared, the
// first is a copy (two consumers remain when it is brought), and x retires
// when the node reduces it for the second operand.
TEST_F(NodeRunTest, SquareOfOneProducerSharesSecondOperandAndCopiesFirst)
{
  CTile x = encryptRec(3);
  rec.labelCtxt(x, "x");
  CTile y(x);
  y.multiply(x);
  rec.labelCtxt(y, "out");
  std::unique_ptr<Runner> r = finish();
  std::shared_ptr<Node> in = byLabel(*r, "x");
  std::shared_ptr<Node> mul = beforeOutput(*r, "out");
  ASSERT_STREQ(mul->getGateListName(), "MUL");

  r->setByLabelCopy("x", encryptReal(3));
  in->execute();
  std::shared_ptr<Tile> t = in->getOutput();
  EXPECT_EQ(in->getNumRemainingConsumers(), 2);
  EXPECT_EQ(mul->getNumPendingInputs(), 0);
  EXPECT_EQ(mul->getState(), Node::RIPENED);

  EXPECT_EQ(mul->bringInputShareOrCopy(1).get(), t.get());
  EXPECT_EQ(in->getNumRemainingConsumers(), 2);
  EXPECT_NE(mul->bringExclusiveInputCopy(0).get(), t.get());
  EXPECT_EQ(in->getNumRemainingConsumers(), 1);

  // The whole execution on a fresh run.
  r->clearAfterRun();
  r->setByLabelCopy("x", encryptReal(3));
  in->execute();
  t = in->getOutput();
  mul->execute();
  EXPECT_EQ(in->getState(), Node::RETIRED);
  EXPECT_NE(mul->getOutput().get(), t.get());
  EXPECT_NEAR(first(mul->getOutput()), 9, 1e-9);
  EXPECT_NEAR(first(t), 3, 1e-9); // the shared operand was only read
}

// A single consumer on the same device takes its producer's tile; a kept
// producer is copied, never handed over, and stays READY across runs.
TEST_F(NodeRunTest, SingleConsumerTakesTheTileUnlessTheProducerKeepsIt)
{
  CTile x = encryptRec(2);
  rec.labelCtxt(x, "x");
  x.negate();
  rec.labelCtxt(x, "out");
  std::unique_ptr<Runner> r = finish();
  std::shared_ptr<Node> in = byLabel(*r, "x");
  std::shared_ptr<Node> neg = beforeOutput(*r, "out");

  struct Case
  {
    bool keep;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.keep ? "kept" : "not kept");
    in->setKeepOutput(c.keep);
    r->clearAfterRun();
    r->setByLabelCopy("x", encryptReal(2));
    in->execute();
    std::shared_ptr<Tile> t = in->getOutput();
    neg->execute();
    EXPECT_NEAR(first(neg->getOutput()), -2, 1e-9);
    if (!c.keep) {
      EXPECT_EQ(neg->getOutput().get(), t.get());
      EXPECT_EQ(in->getState(), Node::RETIRED);
      EXPECT_EQ(messageOf<std::runtime_error>([&] { in->getOutput(); }),
                "Node::getOutput - node has more than a single output.");
    } else {
      EXPECT_NE(neg->getOutput().get(), t.get());
      EXPECT_EQ(in->getState(), Node::READY);
      EXPECT_EQ(in->getOutput().get(), t.get());
      EXPECT_NEAR(first(t), 2, 1e-9);
      // Kept from run to run, and the consumer no longer waits for it.
      r->clearAfterRun();
      EXPECT_EQ(in->getState(), Node::READY);
      EXPECT_EQ(in->getOutput().get(), t.get());
      EXPECT_EQ(neg->getNumPendingInputs(), 0);
    }
  }
}

// The decrement that brings a node's pending inputs to 0 lets the node's
// worker run it at once, before the releasing thread marks it RIPENED: here
// the hook, called in that window, runs the node (and its consumer). The late
// mark must leave what they made (READY; RETIRED once the consumer took the
// output, unless the node keeps it), and the consumer must find its operand
// ready, in this run and, for a kept output, in the next.
TEST_F(NodeRunTest, ARunBetweenTheReleaseAndTheRipeningIsNotUndone)
{
  auto r = std::make_unique<Runner>(he, negationCircuit(rec));
  std::shared_ptr<Node> in = byLabel(*r, "x");
  std::shared_ptr<Node> neg = beforeOutput(*r, "out");
  std::shared_ptr<Node> out = byLabel(*r, "out");

  struct Case
  {
    bool keep;
    bool consumerInWindow;
    Node::State afterWindow;
  };
  for (Case c : {Case{false, false, Node::READY}, Case{false, true, Node::RETIRED},
                 Case{true, true, Node::READY}}) {
    SCOPED_TRACE(std::string(c.keep ? "kept" : "not kept") +
                 (c.consumerInWindow ? ", consumer in the window" : ""));
    r->clearAfterRun();
    neg->setKeepOutput(c.keep);
    r->setByLabelCopy("x", encryptReal(2));
    int calls = 0;
    {
      ReleaseHookGuard hook([&](Node& released) {
        if (&released != neg.get())
          return;
        ++calls;
        neg->execute();
        if (c.consumerInWindow)
          out->execute();
      });
      in->execute();
    }
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(neg->getState(), c.afterWindow);
    EXPECT_NE(neg->getTimestamps().ripened, 0);
    if (!c.consumerInWindow) {
      ASSERT_NO_THROW(out->execute());
    }
    EXPECT_NEAR(first(out->getOutput()), -2, 1e-9);
    if (c.keep) {
      r->clearAfterRun();
      EXPECT_EQ(neg->getState(), Node::READY);
      EXPECT_EQ(out->getNumPendingInputs(), 0);
      ASSERT_NO_THROW(out->execute());
      EXPECT_NEAR(first(out->getOutput()), -2, 1e-9);
      neg->setKeepOutput(false);
    }
  }
}

// A kept producer's last consumer on another worker reads a copy: the kept
// output stays on its producer's device for later runs (it used to move to
// the consumer's device, under the feet of that device's other readers).
TEST_F(NodeRunTest, KeptOutputStaysOnItsDeviceWhenAnotherWorkerReadsIt)
{
  std::unique_ptr<Runner> r = recordSum("x", "c"); // c + x
  std::shared_ptr<Node> in = byLabel(*r, "x");
  std::shared_ptr<Node> other = byLabel(*r, "c");
  std::shared_ptr<Node> add = beforeOutput(*r, "out");
  ASSERT_EQ(add->getInputs().at(1), in); // x is the operand only read
  const Device cpu1(DEVICE_CPU, 1);
  add->setAssignedWorker(cpu1);
  other->setAssignedWorker(cpu1);
  in->setKeepOutput(true);
  r->setByLabelCopy("x", encryptReal(2));
  r->setByLabelCopy("c", encryptReal(3));
  in->execute();
  other->execute();
  std::shared_ptr<Tile> kept = in->getOutput();
  add->execute();
  EXPECT_EQ(in->getState(), Node::READY);
  EXPECT_EQ(in->getOutput().get(), kept.get());
  EXPECT_EQ(kept->getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(add->getOutput()->getCurrentDevice(), cpu1);
  EXPECT_NEAR(first(add->getOutput()), 5, 1e-9);
  EXPECT_NEAR(first(kept), 2, 1e-9);
}

// Operands of a producer that has not run are refused with the name of the
// step that found it; the operations that never run refuse too.
TEST_F(NodeRunTest, UnreadyOperandsAndUnusedOperationsAreRefused)
{
  std::unique_ptr<Runner> r = recordSum("x", "y");
  std::shared_ptr<Node> add = beforeOutput(*r, "out");
  struct Case
  {
    std::function<void()> call;
    std::string message;
  };
  ToDeviceNode toDevice(1, 0, Device(DEVICE_CPU, 1));
  ToWorkerNode toWorker(2, 0, Device(DEVICE_CPU, 1));
  FromWorkerNode fromWorker(3, 2);
  CTile tile = encryptReal(1);
  std::vector<Case> cases = {
      {[&] { add->execute(); },
       "Node::bringInputShareOrCopy - input node is not ready."},
      {[&] { add->bringExclusiveInputCopy(0); },
       "Node::bringExclusiveInputCopy - input node is not ready."},
      {[&] { toDevice.executeUnaryOp(tile); },
       "ToDeviceNode::executeUnaryOp not implemented"},
      {[&] { toWorker.executeUnaryOp(tile); },
       "ToWorkerNode::executeUnaryOp not implemented"},
      {[&] { fromWorker.executeOp(); },
       "FromWorkerNode::executeOp not implemented"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(messageOf<std::runtime_error>(c.call), c.message);
  for (const std::shared_ptr<Node>& in : add->getInputs())
    EXPECT_EQ(in->getNumRemainingConsumers(), 1);
}

// A consumer of two inputs of which one keeps its output waits for one
// input in the next run; getOutputs on one output fails; a consumer of an
// input whose output was never set fails its assertion.
TEST_F(NodeRunTest, KeptInputsOutputsAndMissingInputs)
{
  CTile x = encryptRec(2);
  rec.labelCtxt(x, "x");
  CTile c = encryptRec(5); // an unlabeled constant
  x.multiply(c);
  rec.labelCtxt(x, "out");
  std::unique_ptr<Runner> r = finish();
  std::shared_ptr<Node> mul = beforeOutput(*r, "out");
  CtxtCacheMem cache(he);
  r->getCircuit().saveUnlabeledInputs(&cache, false);
  cache.encrypt();

  // Nothing set: the multiplication finds an empty operand.
  for (const std::shared_ptr<Node>& n : mul->getInputs())
    n->execute();
  EXPECT_THROW(mul->execute(), assert_error);
  r->clearAfterRun();

  r->fillUnlabeledData(cache);
  r->setByLabelCopy("x", encryptReal(2));
  r->run();
  EXPECT_NEAR(first(r->getCTileByLabel("out")), 10, 1e-9);
  r->clearAfterRun();
  EXPECT_EQ(mul->getNumPendingInputs(), 1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { mul->getOutputs(); }),
            "Node::getOutputs - node has 1 output.");
}

// A test node that outputs a message tile, as a tile extraction does.
class MessageSource : public NodeType<MessageSource, Node>
{
public:
  static constexpr const char* CLASS_NAME = "MessageSource";
  static constexpr const char* GATE_NAME = "MSG";
  MessageSource() = default;
  MessageSource(uint64_t id, std::shared_ptr<MTile> m) : NodeType(id), m(m) {}
  NodeInputType getNodeInputType() const override { return NODE_INPUT_NONE; }
  void executeOp() override { outputs.assign(1, m); }
  void execute() override
  {
    executeOp();
    setReady();
  }

private:
  std::shared_ptr<MTile> m;
};

// A test node with two outputs, its two operands, as a bootstrap pair makes
// (the mockup bootstraps no pairs).
class PairSource : public NodeType<PairSource, Node>
{
public:
  static constexpr const char* CLASS_NAME = "PairSource";
  static constexpr const char* GATE_NAME = "PAIR";
  PairSource() = default;
  PairSource(uint64_t id, uint64_t a, uint64_t b) : NodeType(id)
  {
    addInputId(a);
    addInputId(b);
  }
  NodeInputType getNodeInputType() const override
  {
    return NODE_INPUT_BOOTSTRAP_REAL;
  }
  void executeOp() override {}
  void execute() override
  {
    outputs.resize(2);
    outputs[0] = bringExclusiveInputCopy(0);
    outputs[1] = bringExclusiveInputCopy(1);
    setReady();
  }
};

// Plaintext inputs, encoding, selectors, barriers and bootstrapping, in a
// hand-made extension of a recorded circuit.
TEST_F(NodeRunTest, SpecialNodesExecute)
{
  CTile x = encryptRec(2);
  rec.labelCtxt(x, "x");
  CTile y = encryptRec(3);
  rec.labelCtxt(y, "y");
  rec.flush();
  Circuit& c = rec.circuit;
  uint64_t xId = c.getNodeIdByLabel("x");
  uint64_t yId = c.getNodeIdByLabel("y");

  auto m = std::make_shared<MTile>(he);
  m->set(std::vector<cplx>{{4, 0}});
  auto src = std::make_shared<MessageSource>(c.getNewNodeId(), m);
  auto enc1 = std::make_shared<EncodeNode>(c.getNewNodeId(), src->getId(), 3);
  auto enc2 = std::make_shared<EncodeNode>(c.getNewNodeId(), src->getId(), 3);
  LeveledRawValues vals(std::vector<cplx>{{7, 0}}, 3);
  auto set = std::make_shared<InputPtxtNode>(c.getNewNodeId(), vals);
  auto br = std::make_shared<PairSource>(c.getNewNodeId(), xId, yId);
  auto bs = std::make_shared<BootstrapNode>(c.getNewNodeId(), xId);
  auto s1 = std::make_shared<SelectorNode>(c.getNewNodeId(), 1);
  s1->addInputId(br->getId());
  auto s0 = std::make_shared<SelectorNode>(c.getNewNodeId(), 0);
  s0->addInputId(br->getId());
  auto barrier = std::make_shared<BarrierNode>(c.getNewNodeId());
  for (uint64_t id : {s0->getId(), s1->getId(), set->getId()})
    barrier->addInputId(id);
  for (std::shared_ptr<Node> n : std::vector<std::shared_ptr<Node>>{
           src, enc1, enc2, set, br, bs, s1, s0, barrier}) {
    n->setAssignedWorker(Device(DEVICE_CPU, 0));
    c.addNode(n);
  }
  auto r = std::make_unique<Runner>(he, c);
  Circuit& rc = r->getCircuit();
  auto node = [&](uint64_t id) { return rc.getNodeById(id); };
  r->setByLabelCopy("x", encryptReal(2));
  r->setByLabelCopy("y", encryptReal(3));

  // Encoding: the first encoder shares the message tile, the last moves it.
  node(src->getId())->execute();
  node(enc1->getId())->execute();
  EXPECT_EQ(node(src->getId())->getState(), Node::READY);
  node(enc2->getId())->execute();
  EXPECT_EQ(node(src->getId())->getState(), Node::RETIRED);
  for (uint64_t id : {enc1->getId(), enc2->getId()}) {
    auto p = std::dynamic_pointer_cast<PTile>(node(id)->getOutput());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getChainIndex(), 3);
    EXPECT_NEAR(Encoder(he).decodeDouble(*p)[0], 4, 1e-9);
  }

  // A plaintext input encodes its values at their chain index.
  node(set->getId())->execute();
  auto p = std::dynamic_pointer_cast<PTile>(node(set->getId())->getOutput());
  ASSERT_NE(p, nullptr);
  EXPECT_NEAR(Encoder(he).decodeDouble(*p)[0], 7, 1e-9);

  // A node with two outputs; each selector takes its own.
  node(xId)->execute();
  node(yId)->execute();
  std::shared_ptr<Node> boot = node(bs->getId());
  boot->execute();
  EXPECT_EQ(dynamic_cast<const CTile&>(*boot->getOutput()).getChainIndex(), 3);
  EXPECT_NEAR(first(boot->getOutput()), 2, 1e-6);
  std::shared_ptr<Node> b = node(br->getId());
  b->execute();
  EXPECT_EQ(b->getOutputs().size(), 2u);
  EXPECT_THROW(b->getOutput(), std::runtime_error);
  node(s1->getId())->execute();
  node(s0->getId())->execute();
  EXPECT_NEAR(first(node(s0->getId())->getOutput()), 2, 1e-6);
  EXPECT_NEAR(first(node(s1->getId())->getOutput()), 3, 1e-6);

  // The barrier reduces each input once and produces nothing.
  std::shared_ptr<Node> bar = node(barrier->getId());
  EXPECT_EQ(bar->getNumPendingInputs(), 0);
  bar->execute();
  EXPECT_EQ(bar->getState(), Node::READY);
  EXPECT_EQ(bar->getOutput(), nullptr);
  for (uint64_t id : {s0->getId(), s1->getId(), set->getId()})
    EXPECT_EQ(node(id)->getState(), Node::RETIRED) << id;
}

} // namespace
