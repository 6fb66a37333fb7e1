// Editing a ready circuit (removing nodes, reconnecting consumers), setting
// and reading labelled values, and handing the circuit's parameters to a
// cache.

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "circuit/CircuitTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// Operations on tiles made under rec are recorded as nodes, and rec.flush() must run before a test
// looks up or edits those nodes. The tests then reach nodes by label and walk backwards through
// getInputs(), since most nodes carry no label.
class CircuitEditingTest : public testing::Test
{
protected:
  void SetUp() override
  {
    // he is initialised first because rec imitates it. It also serves the last test as a separate
    // context for tiles that must hold a value outside the recording.
    he.init(HeConfigRequirement::insecure(1024, 3, 40, 20));
    rec.imitate(he);
  }

  // The tile is bound to rec, so it enters the recorded circuit. Unless the caller labels it
  // before using it, it counts as an unlabeled parameter, as c does below.
  CTile encrypt(double v)
  {
    CTile t(rec);
    Encoder(rec).encodeEncrypt(t, std::vector<double>{v});
    return t;
  }

  // An unknown id throws std::runtime_error rather than giving null, which the first test relies
  // on after a removal.
  std::shared_ptr<Node> node(uint64_t id) { return rec.circuit.getNodeById(id); }

  std::shared_ptr<Node> labelled(const std::string& label)
  {
    return node(rec.circuit.getNodeIdByLabel(label));
  }

  MockupContext he;
  CircuitContext rec;
};

TEST_F(CircuitEditingTest, RemoveNodeRefusesInOrderThenUnlinks)
{
  // c is an unlabeled constant; x * c, negated, labelled "out"; the
  // negation belongs to a group.
  CTile x = encrypt(1);
  rec.labelCtxt(x, "x");
  CTile c = encrypt(2);
  x.multiply(c);
  rec.circuit.startGroup("g", false);
  // Negating a copy leaves x itself as the product, and puts the negation alone on the path from
  // the product to the output.
  CTile n(x);
  n.negate();
  rec.circuit.endGroup("g");
  rec.labelCtxt(n, "out");
  Circuit notReady;
  // lone is never added to notReady, so the message shows that the check for built edges comes
  // before any check on the node.
  auto lone = std::make_shared<NegNode>(1, 2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { notReady.removeNode(lone); }),
            "Can't remove a node before edges are built");
  rec.flush();
  Circuit& circuit = rec.circuit;

  std::shared_ptr<Node> out = labelled("out");
  std::shared_ptr<Node> neg = out->getInputs()[0];
  std::shared_ptr<Node> mul = neg->getInputs()[0];
  // x.multiply(c) makes x input 0 and c input 1.
  std::shared_ptr<Node> constant = mul->getInputs()[1];
  ASSERT_TRUE(circuit.isUnlabeledParameters(constant));
  struct Refusal
  {
    std::shared_ptr<Node> node;
    std::string message;
  };
  // The constant is still read by the multiplication, yet the parameter message is the one
  // reported, so that check has to run before the one for consumers.
  for (const Refusal& r :
       {Refusal{constant, "Removing an unlabeled parameter leaks information"},
        Refusal{out, "Cannot remove an output node"},
        Refusal{mul, "Can't remove a node with consumers"}}) {
    EXPECT_EQ(messageOf<std::runtime_error>([&] { circuit.removeNode(r.node); }),
              r.message);
  }
  int before = circuit.getNumNodes();

  // The negation goes; its consumer reads the multiplication directly.
  circuit.deleteUnaryNodeAndReconnectInputToOutputs(neg);
  EXPECT_EQ(circuit.getNumNodes(), before - 1);
  // An edge is kept as a node pointer, as an id and as a consumer entry on the producer. All three
  // must change together, or the graph contradicts itself.
  EXPECT_EQ(out->getInputs()[0], mul);
  EXPECT_EQ(out->getInputIds()[0], mul->getId());
  ASSERT_EQ(mul->getConsumers().size(), 1u);
  EXPECT_EQ(mul->getConsumers()[0], out);
  EXPECT_TRUE(neg->getInputs().empty());
  // at() throws on a missing key, so this also requires group g to outlive the node removed from
  // it.
  EXPECT_EQ(circuit.getGroups().at("g").count(neg->getId()), 0u);
  EXPECT_THROW(circuit.getNodeById(neg->getId()), std::runtime_error);
  // A multiplication has two inputs, so there is no single input to hand to its consumers.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              circuit.deleteUnaryNodeAndReconnectInputToOutputs(mul);
            }),
            "Expecting unary node");
}

// A BOOTSTRAPREAL node is removed with its selectors; the readers of the
// index-0 selector read the first input even when that selector is listed
// second.
TEST_F(CircuitEditingTest, BootstrapRealIsReconnectedByOutputIndex)
{
  CTile a = encrypt(1);
  rec.labelCtxt(a, "a");
  CTile b = encrypt(2);
  rec.labelCtxt(b, "b");
  rec.flush();
  Circuit& circuit = rec.circuit;
  uint64_t aId = circuit.getNodeIdByLabel("a");
  uint64_t bId = circuit.getNodeIdByLabel("b");
  auto br = std::make_shared<BootstrapRealNode>(circuit.getNewNodeId(), aId, bId);
  // Output 1 gets its selector first, so consumer position 0 holds index 1. Matching by position
  // instead of index would connect read1 to a.
  auto sel1 = std::make_shared<SelectorNode>(circuit.getNewNodeId(), 1);
  sel1->addInputId(br->getId());
  auto sel0 = std::make_shared<SelectorNode>(circuit.getNewNodeId(), 0);
  sel0->addInputId(br->getId());
  auto read1 = std::make_shared<NegNode>(circuit.getNewNodeId(), sel1->getId());
  // The same selector fills both inputs, so replacing only the first match would leave an id of a
  // deleted node behind.
  auto read0 = std::make_shared<AddNode>(circuit.getNewNodeId(), sel0->getId(),
                                         sel0->getId());
  // Each node follows the producers whose ids it names.
  for (std::shared_ptr<Node> n :
       std::vector<std::shared_ptr<Node>>{br, sel1, sel0, read1, read0})
    circuit.addNode(n);
  ASSERT_EQ(br->getConsumers()[0], sel1);

  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(read1);
            }),
            "Expecting BootstrapReal Node");
  circuit.deleteBootstrapRealNodeAndReconnectInputsToOutputs(br);
  // read1 went through sel1, index 1, and so gets the second input b; read0 went through sel0
  // twice and gets a twice.
  EXPECT_EQ(read1->getInputIds(), std::vector<uint64_t>{bId});
  EXPECT_EQ(read0->getInputIds(), (std::vector<uint64_t>{aId, aId}));
  EXPECT_EQ(read0->getInputs()[1], node(aId));
  for (uint64_t gone : {br->getId(), sel0->getId(), sel1->getId()})
    EXPECT_FALSE(circuit.hasNodeWithOutputId(gone)) << gone;
}

TEST_F(CircuitEditingTest, LabelledValuesAndParameters)
{
  CTile x = encrypt(1);
  rec.labelCtxt(x, "x");
  CTile c = encrypt(2);
  x.add(c);
  rec.labelCtxt(x, "out");
  rec.flush();
  Circuit& circuit = rec.circuit;
  std::shared_ptr<Node> in = labelled("x");
  // Built under he, so encrypting it adds no node to the circuit in rec.
  CTile real(he);
  Encoder(he).encodeEncrypt(real, std::vector<double>{1});

  // Before a schedule assigned a worker, copying fails even with a device.
  EXPECT_THROW(circuit.setByLabelCopy("x", real, Device(DEVICE_CPU, 0)),
               std::bad_optional_access);
  in->setAssignedWorker(Device(DEVICE_CPU, 0));
  // Another device: nothing is set.
  circuit.setByLabelCopy("x", real, Device(DEVICE_CPU, 1));
  // An unset output throws instead of returning null, which proves the call for device 1 stored
  // nothing.
  EXPECT_THROW(in->getOutput(), std::runtime_error);
  circuit.setByLabelCopy("x", real, Device(DEVICE_CPU, 0));
  ASSERT_NE(in->getOutput(), nullptr);
  // A different address shows that the node holds its own tile, so real stays independent of it.
  EXPECT_NE(in->getOutput().get(), &real);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { circuit.getCTileByLabel("x"); }),
            "Can get OUTPUT node only");
  // The label exists but names an output node, so the failure is in the cast and not in the
  // lookup.
  EXPECT_THROW(circuit.setByLabelShare("out", std::make_shared<CTile>(real)),
               std::bad_cast);
  EXPECT_THROW(circuit.getCTileByLabel("nope"), std::invalid_argument);

  // Parameters go to a cache; with clear they are forgotten afterwards.
  EXPECT_THROW(circuit.saveUnlabeledInputs(nullptr, false),
               std::invalid_argument);
  // From out back to the addition, whose input 1 is c.
  std::shared_ptr<Node> constant = labelled("out")->getInputs()[0]->getInputs()[1];
  circuit.reuseParams(true);
  EXPECT_TRUE(constant->getKeepOutput());
  circuit.reuseParams(false);
  EXPECT_FALSE(constant->getKeepOutput());
  CtxtCacheMem cache(he);
  circuit.saveUnlabeledInputs(&cache, false);
  // Only c is counted; x is labelled and therefore not a parameter.
  EXPECT_EQ(cache.getNumRawValues(), 1u);
  circuit.saveUnlabeledInputs(&cache, true);
  // Saving the same constant a second time leaves one entry, not two.
  EXPECT_EQ(cache.getNumRawValues(), 1u);
  EXPECT_TRUE(circuit.getUnlabeledInputs().empty());
  cache.encrypt();
  // The cache files the ciphertext under the node's id, so it can still be found after the circuit
  // has forgotten the parameter.
  EXPECT_EQ(cache.getCtxtIdsInMemory(), std::vector<uint64_t>{constant->getId()});
  std::shared_ptr<CTile> t;
  cache.getCtxtById(t, constant->getId());
  EXPECT_NEAR(Encoder(he).decryptDecodeDouble(*t)[0], 2, 1e-9);
}

} // namespace
