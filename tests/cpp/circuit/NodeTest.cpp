// Tests of the circuit node base and the 42 node types: names, input kinds,
// gate-list parameters, saved records loaded back by class name, cloning,
// edge editing (consumer lists of any length keep their order) and the
// profiling and debug texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/LeveledRawValues.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// One row of the table that the save and load test walks through. The node comes from a factory,
// so a row carries expectations only and each call builds a fresh node.
struct TypeCase
{
  std::string className;
  std::string gate;
  // The table gives plain numbers: 4 goes with types that take no input id, 3 with one input, 1
  // with two operands, 2 with the plain variants, 5 with BootstrapRealNode and 6 with BarrierNode.
  NodeInputType inputType;
  // True for the ADD and MUL types and their raw forms of input kind 1; the plain variants are
  // false although they also take two inputs.
  bool commutative;
  // A node of the type with id 20, inputs 11 (and 12), and its parameter.
  std::function<std::shared_ptr<Node>()> make;
  // Its gate-list parameters.
  std::string parameters;
};

std::vector<TypeCase> allTypes()
{
  // The lambda below captures this vector by value because it runs after allTypes() has returned,
  // when a reference would dangle.
  const std::vector<std::complex<double>> vals = {{1, 0}, {2, 0}};
  return {
      {"InputCtxtNode", "READ", 4, false,
       [] { return std::make_shared<InputCtxtNode>(20); }, ""},
      {"InputPtxtNode", "SET", 4, false,
       [vals] {
         return std::make_shared<InputPtxtNode>(20, LeveledRawValues(vals, 3));
       },
       ""},
      {"ExtractMTileNode", "EXTRACT_MTILE", 4, false,
       [] { return std::make_shared<ExtractMTileNode>(20, 5, 6); },
       " Tensor ID: 5, Tile flat index: 6"},
      {"EncodeNode", "ENCODE", 3, false,
       [] { return std::make_shared<EncodeNode>(20, 11, 4); }, " 11"},
      {"BarrierNode", "BARRIER", 6, false,
       [] {
         // The constructor takes only the id. Inputs are appended one by one and printed in that
         // order, and this works only while the node has no edges yet.
         auto n = std::make_shared<BarrierNode>(20);
         n->addInputId(11);
         n->addInputId(12);
         return n;
       },
       " 11 12"},
      {"SubNode", "SUB", 1, false,
       [] { return std::make_shared<SubNode>(20, 11, 12); }, " 11 12"},
      {"SubRawNode", "SUB_RAW", 1, false,
       [] { return std::make_shared<SubRawNode>(20, 11, 12); }, " 11 12"},
      {"AddNode", "ADD", 1, true,
       [] { return std::make_shared<AddNode>(20, 11, 12); }, " 11 12"},
      {"AddRawNode", "ADD_RAW", 1, true,
       [] { return std::make_shared<AddRawNode>(20, 11, 12); }, " 11 12"},
      {"MulNode", "MUL", 1, true,
       [] { return std::make_shared<MulNode>(20, 11, 12); }, " 11 12"},
      {"MulRawNode", "MUL_RAW", 1, true,
       [] { return std::make_shared<MulRawNode>(20, 11, 12); }, " 11 12"},
      {"SubPlainNode", "PSUB", 2, false,
       [] { return std::make_shared<SubPlainNode>(20, 11, 12); }, " 11 12"},
      {"SubPlainRawNode", "PSUB_RAW", 2, false,
       [] { return std::make_shared<SubPlainRawNode>(20, 11, 12); }, " 11 12"},
      {"AddPlainNode", "PADD", 2, false,
       [] { return std::make_shared<AddPlainNode>(20, 11, 12); }, " 11 12"},
      {"AddPlainRawNode", "PADD_RAW", 2, false,
       [] { return std::make_shared<AddPlainRawNode>(20, 11, 12); }, " 11 12"},
      {"MulPlainNode", "PMUL", 2, false,
       [] { return std::make_shared<MulPlainNode>(20, 11, 12); }, " 11 12"},
      {"MulPlainRawNode", "PMUL_RAW", 2, false,
       [] { return std::make_shared<MulPlainRawNode>(20, 11, 12); }, " 11 12"},
      {"OutputNode", "OUTPUT", 3, false,
       [] { return std::make_shared<OutputNode>(20, 11); }, " 11"},
      {"SquareNode", "SQ", 3, false,
       [] { return std::make_shared<SquareNode>(20, 11); }, " 11"},
      {"SquareRawNode", "SQ_RAW", 3, false,
       [] { return std::make_shared<SquareRawNode>(20, 11); }, " 11"},
      {"RelinNode", "RELIN", 3, false,
       [] { return std::make_shared<RelinNode>(20, 11); }, " 11"},
      {"RescNode", "RESC", 3, false,
       [] { return std::make_shared<RescNode>(20, 11); }, " 11"},
      {"RescRawNode", "RESC_RAW", 3, false,
       [] { return std::make_shared<RescRawNode>(20, 11); }, " 11"},
      {"NegNode", "NEG", 3, false,
       [] { return std::make_shared<NegNode>(20, 11); }, " 11"},
      {"ConjNode", "CONJ", 3, false,
       [] { return std::make_shared<ConjNode>(20, 11); }, " 11"},
      {"ConjRawNode", "CONJ_RAW", 3, false,
       [] { return std::make_shared<ConjRawNode>(20, 11); }, " 11"},
      {"BootstrapNode", "BOOTSTRAP", 3, false,
       [] { return std::make_shared<BootstrapNode>(20, 11); }, " 11"},
      {"ToDeviceNode", "TO_DEVICE", 3, false,
       [] {
         // The node is only built, saved and printed, never executed, so no GPU is needed.
         return std::make_shared<ToDeviceNode>(20, 11, Device(DEVICE_GPU, 0));
       },
       " 11 GPU0"},
      {"ToWorkerNode", "TO_WORKER", 3, false,
       [] {
         return std::make_shared<ToWorkerNode>(20, 11, Device(DEVICE_CPU, 3));
       },
       " 11 CPU3"},
      {"FromWorkerNode", "FROM_WORKER", 4, false,
       [] { return std::make_shared<FromWorkerNode>(20, 19); }, ""},
      {"SetCINode", "SET_CI", 3, false,
       [] { return std::make_shared<SetCINode>(20, 11, 2); }, " 11 2"},
      {"BootstrapRealNode", "BOOTSTRAPREAL", 5, false,
       [] { return std::make_shared<BootstrapRealNode>(20, 11, 12); },
       " 11 12"},
      {"RotateNode", "ROTATE", 3, false,
       [] { return std::make_shared<RotateNode>(20, 11, -4); }, " 11 -4"},
      {"AddScalarIntNode", "ADD_SCALAR_INT", 3, false,
       [] { return std::make_shared<AddScalarIntNode>(20, 11, 9); }, " 11 9"},
      {"AddScalarDoubleNode", "ADD_SCALAR_DOUBLE", 3, false,
       [] { return std::make_shared<AddScalarDoubleNode>(20, 11, 0.25); },
       " 11 0.25"},
      {"AddScalarComplexNode", "ADD_SCALAR_COMPLEX", 3, false,
       [] {
         // A complex parameter is left out of the gate-list text, which shows just the input. The
         // byte comparisons of the saved record are what cover its value here.
         return std::make_shared<AddScalarComplexNode>(
             20, 11, std::complex<double>(1, 2));
       },
       " 11"},
      {"MultiplyScalarIntNode", "MUL_SCALAR_INT", 3, false,
       [] { return std::make_shared<MultiplyScalarIntNode>(20, 11, -7L); },
       " 11 -7"},
      {"MultiplyScalarDoubleNode", "MUL_SCALAR_DOUBLE", 3, false,
       [] { return std::make_shared<MultiplyScalarDoubleNode>(20, 11, -1.5); },
       " 11 -1.5"},
      {"MultiplyScalarComplexNode", "MUL_SCALAR_COMPLEX", 3, false,
       [] {
         return std::make_shared<MultiplyScalarComplexNode>(
             20, 11, std::complex<double>(0, -1));
       },
       " 11"},
      {"MultiplyImaginaryUnitNode", "MUL_IMAGINARY_UNIT", 3, false,
       [] { return std::make_shared<MultiplyImaginaryUnitNode>(20, 11); },
       " 11"},
      {"NullifyImaginaryPartNode", "NULLIFY_IMAGINARY_PART", 3, false,
       [] { return std::make_shared<NullifyImaginaryPartNode>(20, 11); },
       " 11"},
      {"SelectorNode", "SELECTOR", 3, false,
       [] {
         // The constructor argument 1 is the output to select, not an input, and it does not
         // appear in the gate-list text either.
         auto n = std::make_shared<SelectorNode>(20, 1);
         n->addInputId(11);
         return n;
       },
       " 11"},
  };
}

// Unlike bodyOf, this includes the header that loadWithoutContext needs to find the class, so only
// these bytes can be given to loadNode.
std::string savedBytes(const Saveable& s)
{
  std::ostringstream out;
  s.save(out);
  return out.str();
}

std::shared_ptr<Node> loadNode(const std::string& bytes)
{
  std::istringstream in(bytes);
  std::shared_ptr<Node> n =
      std::dynamic_pointer_cast<Node>(Saveable::loadWithoutContext(in));
  // The cast gives null for a record of some other class. Throwing here lets the tests treat that
  // like any other refused record.
  if (!n)
    throw std::runtime_error("not a node");
  return n;
}

std::string gateParameters(const Node& n)
{
  std::ostringstream out;
  n.printGateListParameters(out);
  return out.str();
}

// The body that saveImpl writes (no header).
std::string bodyOf(const Node& n)
{
  std::ostringstream out;
  n.saveImpl(out);
  return out.str();
}

TEST(NodeTest, EveryTypeSavesAndLoadsBackByItsClassName)
{
  std::vector<TypeCase> cases = allTypes();
  // A new node type needs a row in allTypes() and a new count here; the set of gate names at the
  // end then proves that no two types share a name.
  ASSERT_EQ(42u, cases.size());
  std::set<std::string> gates;
  for (const TypeCase& k : cases) {
    SCOPED_TRACE(k.className);
    // Loading finds the class by its name in this map, so a type that was not registered could be
    // saved but not loaded back.
    EXPECT_EQ(1u, Saveable::getRegisteredSaveableNoContextMap().count(
                      k.className));
    std::shared_ptr<Node> n = k.make();
    // These values are set so that a field lost on the way through the record shows up in the
    // getters or in the byte comparison below.
    n->setChainIndex(3);
    n->setDevice(Device(DEVICE_CPU, 0));
    n->setEraIndex(2);
    n->setKeepOutput(true);
    EXPECT_EQ(k.className, n->getClassNameImpl());
    EXPECT_EQ(k.gate, n->getGateListName());
    EXPECT_EQ(k.inputType, n->getNodeInputType());
    EXPECT_EQ(k.commutative, n->isCommutative());
    EXPECT_EQ(-1, n->getContextId());
    EXPECT_EQ(k.parameters, gateParameters(*n));
    gates.insert(k.gate);

    std::string bytes = savedBytes(*n);
    std::shared_ptr<Node> back = loadNode(bytes);
    EXPECT_EQ(k.className, back->getClassNameImpl());
    EXPECT_EQ(n->getInputIds(), back->getInputIds());
    EXPECT_EQ(20u, back->getId());
    EXPECT_EQ(3, back->getChainIndex());
    EXPECT_EQ(2, back->getEraIndex());
    EXPECT_TRUE(back->getKeepOutput());
    EXPECT_EQ(k.parameters, gateParameters(*back));
    // Saving the loaded node again must give the same bytes. This covers saved fields with no
    // getter check here, such as the device or a complex parameter.
    EXPECT_EQ(bytes, savedBytes(*back));

    std::shared_ptr<Node> copy = n->clone();
    EXPECT_EQ(k.className, copy->getClassNameImpl());
    EXPECT_EQ(bytes, savedBytes(*copy));

    // Every truncation of the record is refused.
    for (size_t len = 0; len < bytes.size(); ++len)
      EXPECT_THROW(loadNode(bytes.substr(0, len)), std::exception) << len;
  }
  EXPECT_EQ(42u, gates.size());
}

TEST(NodeTest, ParametersSurviveInTheirSavedForms)
{
  // The 64-bit integer parameter is an int32 on file, widened with its sign.
  MultiplyScalarIntNode neg(20, 11, -7L);
  std::string body = bodyOf(neg);
  int32_t last;
  // The parameter is the last field, so it is read from the final 4 bytes, whatever the length of
  // the fields before it.
  std::memcpy(&last, body.data() + body.size() - 4, 4);
  EXPECT_EQ(-7, last);
  std::shared_ptr<Node> back = loadNode(savedBytes(neg));
  EXPECT_EQ(-7L, dynamic_cast<MultiplyScalarIntNode&>(*back).getParameter());
  // The first two values lie one step outside the int32 range on either side, 2^31 and -2^31 - 1;
  // the last is the largest long.
  for (long v : {2147483648L, -2147483649L, std::numeric_limits<long>::max()}) {
    MultiplyScalarIntNode big(21, 11, v);
    std::ostringstream out;
    std::string msg = messageOf<std::out_of_range>([&] { big.saveImpl(out); });
    EXPECT_TRUE(HasSubstr(msg, "node 21")) << msg;
    // The range check has to come before the first write, so that a refused node leaves no partial
    // record in the stream.
    EXPECT_TRUE(out.str().empty());
  }

  // A complex parameter ends the record as two doubles.
  AddScalarComplexNode cplx(20, 11, std::complex<double>(1, 2));
  body = bodyOf(cplx);
  double re, im;
  // The real part starts 16 bytes before the end and the imaginary part 8 bytes before it.
  std::memcpy(&re, body.data() + body.size() - 16, 8);
  std::memcpy(&im, body.data() + body.size() - 8, 8);
  EXPECT_EQ(1.0, re);
  EXPECT_EQ(2.0, im);

  ToWorkerNode gpu(20, 11, Device(DEVICE_GPU, 3));
  EXPECT_EQ(" 11 GPU3", gateParameters(gpu));

  // The bootstrap configuration is not saved.
  BootstrapConfig config;
  config.targetChainIndex = 7;
  BootstrapNode bs(20, 11, config);
  // The configuration is present before saving, so its absence after loading can only come from
  // the record. clone() does keep it, so a clone and a reloaded node differ in this one respect.
  ASSERT_TRUE(bs.getConfig().has_value());
  std::shared_ptr<Node> loaded = loadNode(savedBytes(bs));
  EXPECT_FALSE(dynamic_cast<BootstrapNode&>(*loaded).getConfig().has_value());
  EXPECT_TRUE(dynamic_cast<BootstrapNode&>(*bs.clone()).getConfig().has_value());
}

TEST(NodeTest, RecordHoldsTheAssignedWorkerOnlyWhenThereIsOne)
{
  NegNode n(5, 4);
  n.setChainIndex(2);
  // id, execution index, flag, chain index, device, one input id, flag 0,
  // window, era.
  std::string body = bodyOf(n);
  // The sum is 69 bytes. The device takes two int32 fields and the inputs a count of 4 bytes plus
  // 8 for each id, so the offsets used below hold only for a node with exactly one input.
  ASSERT_EQ(8u + 8 + 1 + 4 + 4 + 4 + 4 + 8 + 4 + 8 + 8 + 8, body.size());
  int32_t present;
  // The worker flag follows id 8, execution index 8, keep flag 1, chain index 4, device 8, input
  // count 4 and one input id 8, which add up to 41.
  std::memcpy(&present, body.data() + 41, 4);
  EXPECT_EQ(0, present);
  int32_t devType;
  // The device type comes right after the chain index: 8 + 8 + 1 + 4 = 21.
  std::memcpy(&devType, body.data() + 21, 4);
  EXPECT_EQ(2, devType); // no device recorded

  n.setAssignedWorker(Device(DEVICE_GPU, 1));
  n.setExpectedWindow(10, 20);
  body = bodyOf(n);
  // An assigned worker adds 8 bytes, its type and index, giving 77. The window does not change the
  // size, because its two fields are written even when unset.
  ASSERT_EQ(8u + 8 + 1 + 4 + 4 + 4 + 4 + 8 + 4 + 8 + 8 + 8 + 8, body.size());
  std::memcpy(&present, body.data() + 41, 4);
  EXPECT_EQ(1, present);
  std::shared_ptr<Node> back = loadNode(savedBytes(n));
  EXPECT_EQ(Device(DEVICE_GPU, 1), back->getAssignedWorker().value());
  EXPECT_EQ(10, back->getExpectedStart());
  EXPECT_EQ(20, back->getExpectedEnd());

  // A record with a bad worker flag, or another class, is refused.
  std::string bytes = savedBytes(n);
  std::string flagged = bytes;
  // The difference of the two sizes is the length of the header, so this is the first byte of the
  // worker flag. With 7 in it the flag is neither 0 nor 1 in either byte order.
  flagged[bytes.size() - body.size() + 41] = 7;
  EXPECT_THROW(loadNode(flagged), std::runtime_error);
}

TEST(NodeTest, EdgeEditing)
{
  auto x = std::make_shared<InputCtxtNode>(1);
  auto y = std::make_shared<InputCtxtNode>(2);
  // The node squares its operand: input id 1 appears twice, so it needs two input entries and x
  // needs two consumer entries.
  auto mul = std::make_shared<MulNode>(3, 1, 1);
  EXPECT_NO_THROW(x->validateEdgesInformation());
  EXPECT_EQ("This node has no edges information. Edges information is "
            "expected at this step.",
            errorOf([&] { mul->validateEdgesInformation(); }));
  mul->addInputNode(x);
  // One input node stands against two input ids, and the check demands a node for each id.
  EXPECT_EQ("Inconsistent edge information",
            errorOf([&] { mul->validateEdgesInformation(); }));
  mul->addInputNode(x);
  x->addConsumer(mul);
  x->addConsumer(mul);
  EXPECT_EQ("Node::validateNoEdgesInformation failed",
            errorOf([&] { mul->addInputId(9); }));

  // Only the first matching position is rewired.
  Node::replaceInputs(mul, x, y);
  // The id list and the node list change together at position 0, and one consumer entry moves from
  // x to y. Position 1 still reads x, so x keeps its other entry.
  EXPECT_EQ((std::vector<uint64_t>{2, 1}), mul->getInputIds());
  EXPECT_EQ(y, mul->getInputs()[0]);
  EXPECT_EQ(x, mul->getInputs()[1]);
  EXPECT_EQ(1u, x->getConsumers().size());
  EXPECT_EQ(1u, y->getConsumers().size());
  auto z = std::make_shared<InputCtxtNode>(4);
  EXPECT_EQ("Node::replaceInputs - given oldInputId is not an input of this "
            "node.",
            errorOf([&] { Node::replaceInputs(mul, z, y); }));
  x->removeConsumer(99); // none: nothing happens
  EXPECT_EQ(1u, x->getConsumers().size());

  // A clone keeps metadata and drops edges.
  mul->getGroupNames().push_back("g");
  // getGroupNames() returns a reference into the node, so the name pushed above belongs to mul and
  // must show up in its clone.
  std::shared_ptr<Node> c = mul->clone();
  EXPECT_TRUE(c->getInputs().empty());
  EXPECT_EQ(mul->getInputIds(), c->getInputIds());
  EXPECT_EQ(std::vector<std::string>{"g"}, c->getGroupNames());
  EXPECT_EQ(Node::PREPARED, c->getState());

  auto neg = std::make_shared<NegNode>(8, 3);
  neg->copyMetadata(mul);
  // mul was built with id 3 and its execution index was never set here, so the index starts out as
  // the id. neg, with id 8, takes over the 3.
  EXPECT_EQ(3, neg->getExecutionIndex());
  EXPECT_EQ(std::vector<std::string>{"g"}, neg->getGroupNames());

  // Edges hold their nodes both ways: a graph built by hand is released by
  // clearing them, as a circuit does when it goes.
  for (const std::shared_ptr<Node>& n :
       std::vector<std::shared_ptr<Node>>{x, y, mul, z})
    n->clearEdges();
  // Only the local variable still holds mul. Without clearing, mul and its inputs would keep each
  // other alive through their shared pointers.
  EXPECT_EQ(1, mul.use_count());
}

// A node's consumer entries against a plain list of ids (append; remove the
// first entry of an id, present or not), through a fixed pseudo-random run of
// edits: a list that stays short, lists that grow well past a short length
// and shrink back, read after every few edits, rarely or only at the end.
// Consumers use the node up to three times, so an id has several entries to
// remove in order. A removed entry releases its node at once.
TEST(NodeTest, ConsumersKeepTheirOrderThroughEveryEdit)
{
  struct Case
  {
    const char* name;
    int consumers; // distinct consumer nodes
    int grow;      // entries appended first
    int mixed;     // then appends and removals, half and half
    int readEvery; // 0: read only at the end
  };
  // Reads are spaced differently so that edits pile up between them. With 701, the 2400 growing
  // and mixed steps are read only at steps 701, 1402 and 2103, apart from the fixed checks.
  const std::vector<Case> cases = {{"short", 6, 8, 200, 1},
                                   {"around a short length", 12, 20, 600, 5},
                                   {"long, read often", 150, 400, 2000, 3},
                                   {"long, read rarely", 150, 400, 2000, 701},
                                   {"long, never read", 1500, 3000, 6000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The standard fixes the sequence of mt19937 for a seed, and pick() uses a plain modulo
    // instead of a library distribution, so a failure repeats on any platform.
    std::mt19937 rng(20261215);
    auto producer = std::make_shared<InputCtxtNode>(1);
    std::vector<std::shared_ptr<Node>> pool;
    // Ids start at 100, so 99 is never a consumer and can serve as the id to remove in vain. The
    // nodes get no input edges, so only the producer's list adds owners to them.
    for (int i = 0; i < c.consumers; ++i)
      pool.push_back(std::make_shared<NegNode>(100 + i, 1));
    // Holds one id per use, in the order of appending, so duplicates are normal.
    std::vector<uint64_t> model;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Compares order as well as content. A failed ASSERT leaves only this lambda, so the test goes
    // on with the next edit.
    auto check = [&] {
      std::vector<uint64_t> ids;
      for (const std::shared_ptr<Node>& n : producer->getConsumers())
        ids.push_back(n->getId());
      ASSERT_EQ(model, ids);
    };
    // May do nothing once a consumer has its three entries, so the growth figure counts attempts:
    // six consumers can never fill more than 18 entries.
    auto append = [&] {
      const std::shared_ptr<Node>& n = pool[pick(pool.size())];
      // At most three uses of the producer per consumer.
      if (std::count(model.begin(), model.end(), n->getId()) == 3)
        return;
      producer->addConsumer(n);
      model.push_back(n->getId());
    };
    // Testing for an empty model first also keeps pick() from taking a modulo by zero.
    auto remove = [&] {
      // Mostly an id the list holds, at any position; sometimes one it lacks.
      uint64_t id = model.empty() || pick(10) == 0 ? 99 : model[pick(model.size())];
      producer->removeConsumer(id);
      // The entry removed is the first one with this id, not the position that was drawn. For ids
      // 101, 102, 101 a draw of the last entry must leave 102, 101.
      auto it = std::find(model.begin(), model.end(), id);
      if (it != model.end())
        model.erase(it);
    };
    int step = 0;
    auto maybeRead = [&] {
      if (c.readEvery != 0 && ++step % c.readEvery == 0)
        check();
    };
    for (int i = 0; i < c.grow; ++i) {
      append();
      maybeRead();
    }
    for (int i = 0; i < c.mixed; ++i) {
      if (pick(2) == 0)
        append();
      else
        remove();
      maybeRead();
    }
    // For the case with readEvery 0 this is the first read, after all growing and mixed edits.
    check();
    // Empties the list through the same random removals. Some of them aim at 99 and change
    // nothing, so this takes more steps than there are entries.
    while (!model.empty()) {
      remove();
      maybeRead();
    }
    for (const std::shared_ptr<Node>& n : pool)
      EXPECT_EQ(1, n.use_count()) << "consumer " << n->getId() << " still held";
    // The model is empty by now, so the producer must report no consumers at all.
    check();
    // Cleared, the list starts again from nothing.
    producer->addConsumer(pool[0]);
    // pool[0] must be gone after this; an entry that outlived the clearing would appear as an
    // extra id in the last check.
    producer->clearEdges();
    producer->addConsumer(pool[1]);
    model = {pool[1]->getId()};
    check();
  }
}

TEST(NodeTest, ProfilingAndDebugTexts)
{
  EXPECT_EQ("Node id,Gate Name,Ripened,Started Executing,Finished Fetching "
            "Phase,Finished Executing,Retired,Executing Worker,(optional) "
            "Expected Execution Window",
            Node::getProfilingCsvHeader());
  NegNode n(5, 4);
  // The executing worker is an optional that the CSV line reads without a fallback, so a worker
  // has to be assigned first.
  EXPECT_THROW(n.getProfilingCsvData(), std::bad_optional_access);
  n.setAssignedWorker(Device(DEVICE_GPU, 2));
  // The five zeros are the timestamps from ripened to retired, none of which has happened, and the
  // dash stands for a missing window.
  EXPECT_EQ("5,NEG,0,0,0,0,0,GPU2,-", n.getProfilingCsvData());
  n.setExpectedWindow(3, 9);
  EXPECT_EQ("5,NEG,0,0,0,0,0,GPU2,3-9", n.getProfilingCsvData());
  EXPECT_EQ(0, n.getExecutionTime());

  std::ostringstream none, regular, detailed;
  n.debugPrint("t", VERBOSITY_NONE, none);
  n.debugPrint("t", VERBOSITY_REGULAR, regular);
  n.debugPrint("", VERBOSITY_DETAILED, detailed);
  EXPECT_EQ("", none.str());
  EXPECT_EQ("t\tNEG (5) 4\n", regular.str());
  // An empty title drops the tab as well. The detailed form ends in a space instead of a newline
  // here, as there are no timestamps to print.
  EXPECT_EQ("NEG (5) 4 ", detailed.str()); // no timestamp has happened

  std::ostringstream line;
  n.writeGateListString(line);
  // Unlike the debug text, the gate list shows the chain index, which is 0 because it was never
  // set.
  EXPECT_EQ("NEG (5) [CI=0] 4", line.str());

  // A node that has not run holds no output.
  EXPECT_EQ("Node::getOutput - node has more than a single output.",
            errorOf([&] { n.getOutput(); }));
  EXPECT_EQ("Node::getOutputs - node has 0 output.",
            errorOf([&] { n.getOutputs(); }));
}

TEST(NodeTest, PlaintextInputKeepsCompressedValues)
{
  // The imaginary parts are -0.0 and 0, so the values can be reduced to doubles. Two values are
  // too few for packing, so the result does not depend on the packing flag.
  std::vector<std::complex<double>> vals = {{1, -0.0}, {2, 0}};
  LeveledRawValues v(vals, 4);
  InputPtxtNode n(3, v);
  EXPECT_EQ(1, n.getRawValues().getType());
  // The node compresses a copy of its own, so the caller's object must still be in complex form.
  EXPECT_EQ(0, v.getType()); // the caller's values are not changed
  std::shared_ptr<Node> back = loadNode(savedBytes(n));
  EXPECT_TRUE(dynamic_cast<InputPtxtNode&>(*back).getRawValues().equals(
      n.getRawValues()));

  // The values must be a saved LeveledRawValues object.
  std::string bytes = savedBytes(n);
  // The values are nested in the node's record as a saved object with its own class name. Changing
  // one letter keeps the length and names a class that cannot be loaded.
  size_t pos = bytes.find("LeveledRawValues");
  ASSERT_NE(std::string::npos, pos);
  bytes[pos] = 'X';
  EXPECT_THROW(loadNode(bytes), std::exception);
}

} // namespace
