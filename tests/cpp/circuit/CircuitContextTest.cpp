// Tests of the circuit-recording context, its ciphertext, plaintext, encoder
// and bootstrap evaluator: what a recorded computation leaves in the
// circuit, its gate list and statistics, ids, labels, flushing, threads, and
// the saved circuit read back (including every truncation of the record).

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/NodeTypes.h"
#include "circuit/TensorRepository.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "circuit/CircuitTestUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// Records small computations through CircuitContext and checks the nodes, ids and text they leave
// behind. Encrypting and operating on tiles take ids from one counter and add nodes to the
// context's circuit; flush then makes the circuit ready, which saving and listing it depend on,
// and it may be called only once. Saved circuits are kept as byte strings, so tests can cut or
// patch them before reading them back. Many expected ids are literal numbers, so an extra
// operation in a test, or in the shared Recorded fixture, shifts the ones after it.
std::string savedCircuit(const Circuit& c)
{
  std::ostringstream out;
  c.save(out);
  return out.str();
}

// Reads the object through the general Saveable entry point, so a broken record throws from there.
// A well-formed record of another type throws here, which lets callers use the result without a
// null check.
std::shared_ptr<Circuit> loadCircuit(const std::string& bytes)
{
  std::istringstream in(bytes);
  std::shared_ptr<Saveable> obj = Saveable::loadWithoutContext(in);
  std::shared_ptr<Circuit> c = std::dynamic_pointer_cast<Circuit>(obj);
  if (!c)
    throw std::runtime_error("not a circuit");
  return c;
}

// The cast is to a reference, so a tile from another kind of context throws std::bad_cast instead
// of giving a wrong id.
const CircuitCiphertext& cipherOf(const CTile& t)
{
  return dynamic_cast<const CircuitCiphertext&>(t.getImpl());
}

// A recorder of 16 slots and depth 3 with x = [1, 2] and y = [3] encrypted
// (ids 1-3 and 4-6), x labelled "x", x * y, x rotated by 1 and labelled
// "out", then flushed.
struct Recorded
{
  // Declared before x, so the tile is destroyed before the context it was made with.
  CircuitContext he;
  // Held by pointer so that the tile can be made in the constructor's body, after he.init has run.
  std::unique_ptr<CTile> x;

  Recorded()
  {
    he.init(HeConfigRequirement::insecure(16, 3, 40, 20));
    Encoder enc(he);
    x = std::make_unique<CTile>(he);
    CTile y(he);
    // Each encryption takes three ids and the ciphertext keeps the last, so x is 3 and y is 6.
    enc.encodeEncrypt(*x, std::vector<double>{1, 2});
    enc.encodeEncrypt(y, std::vector<double>{3});
    // A label goes to the id the tile has at that moment, so this must come before the
    // multiplication, which gives x a new id. Labelling an input adds no node.
    he.labelCtxt(*x, "x");
    // The product becomes node 7 and the rotation node 8. Labelling that computed value adds an
    // OUTPUT node, 9, which is the id that carries "out".
    x->multiply(y);
    x->rotate(1);
    he.labelCtxt(*x, "out");
    he.flush();
  }
};

TEST(CircuitContextTest, RecordedComputationWritesItsGateListAndStats)
{
  Recorded r;
  // Only y gets a PARAM line, since x is an input with a label. Its one value is followed by zeros
  // for the other 15 slots.
  std::string param = "PARAM 6 CI=3 ((3,0)";
  for (int i = 1; i < 16; ++i)
    param += ", (0,0)";
  param += ")";
  // The multiplication takes the chain index from 3 to 2 and the rotation leaves it there. The two
  // LABEL lines don't follow the ids: 9 stands before 3.
  std::vector<std::string> expected = {
      param,           "LABEL 9 out",          "LABEL 3 x",
      "READ (3) [CI=3]", "READ (6) [CI=3]",    "MUL (7) [CI=2] 3 6",
      "ROTATE (8) [CI=2] 7 1", "OUTPUT (9) [CI=2] 8"};
  EXPECT_EQ(expected, linesOf(gateList(r.he.circuit)));

  // Decryption gives the values the ciphertext descends from.
  Encoder enc(r.he);
  // The recorder does no arithmetic: x * y would be 3 in one slot and 0 in the others, yet
  // decryption still returns the 1 and 2 that were encrypted into x.
  std::vector<double> vals = enc.decryptDecodeDouble(*r.x);
  ASSERT_EQ(16u, vals.size());
  EXPECT_EQ(1, vals[0]);
  EXPECT_EQ(2, vals[1]);
  for (int i = 2; i < 16; ++i)
    EXPECT_EQ(0, vals[i]);

  std::ostringstream stats;
  r.he.circuit.printStats(stats);
  // The 5 nodes are two READs, one MUL, one ROTATE and one OUTPUT. No plaintext was used, so the
  // input counts are 0.
  EXPECT_EQ("Circuit stats: \nNumber of nodes         : 5\n"
            "Input PTiles complex    : 0\nInput PTiles real       : 0\n"
            "Input PTiles real 8dup64: 0\nInput MTiles            : 0\n",
            stats.str());
}

TEST(CircuitContextTest, SavedCircuitLoadsBackReadyWithTheSameContent)
{
  Recorded r;
  r.he.circuit.startGroup("late", false); // groups may be edited on a ready circuit
  r.he.circuit.endGroup("late");
  // Joins the "prehistoric" era that the circuit has from the start, which makes two eras after
  // loading.
  r.he.circuit.getEras().push_back(std::make_shared<EraInfo>("layer1", "FC"));
  std::string bytes = savedCircuit(r.he.circuit);
  std::shared_ptr<Circuit> loaded = loadCircuit(bytes);
  EXPECT_TRUE(loaded->isCircuitReady());
  EXPECT_EQ(gateList(r.he.circuit), gateList(*loaded));
  ASSERT_EQ(2u, loaded->getEras().size());
  EXPECT_EQ("prehistoric", loaded->getEras()[0]->getName());
  EXPECT_EQ("FC", loaded->getEras()[1]->getType());
  EXPECT_EQ(r.he.circuit.getGroups(), loaded->getGroups());
  EXPECT_EQ(r.he.circuit.getHeConfigRequirement().numSlots,
            loaded->getHeConfigRequirement().numSlots);
  // The highest id in use is 9. The loaded circuit has to go on from 10, or new nodes would
  // collide with loaded ones.
  EXPECT_EQ(10u, loaded->getNewNodeId());
  // Saving the loaded circuit gives the same bytes.
  EXPECT_EQ(bytes, savedCircuit(*loaded));
}

TEST(CircuitContextTest, ErasThatLoadWouldRefuseAreNotSaved)
{
  // The eras are appended through getEras: a null era, or a name or type
  // longer than load reads, is refused by save before anything is written;
  // the longest name load reads saves and loads.
  const std::string longest(10239, 'n');
  // One era that save must refuse, with the exact message expected.
  struct Case
  {
    const char* what;
    std::shared_ptr<EraInfo> era;
    std::string message;
  };
  // Both long strings are one character over the limit, 10239 + 1 = 10240, so together with the
  // accepted length further down they pin the limit from both sides.
  const std::vector<Case> cases = {
      {"null", nullptr, "Circuit::saveImpl - an era is null"},
      {"long name", std::make_shared<EraInfo>(longest + "n", "FC"),
       "EraInfo::save - the era's name of 10240 characters is longer than the 10239 that load accepts"},
      {"long type", std::make_shared<EraInfo>("layer", longest + "t"),
       "EraInfo::save - the era's type of 10240 characters is longer than the 10239 that load accepts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh circuit for each case, because the refused era stays in the list it was pushed to.
    Recorded r;
    r.he.circuit.getEras().push_back(c.era);
    std::ostringstream out;
    EXPECT_EQ(errorOf([&] { r.he.circuit.save(out); }), c.message);
    // Nothing at all may be written, not even the start of a record, so a caller's stream is left
    // as it was.
    EXPECT_TRUE(out.str().empty()) << "a refused save wrote " << out.str().size() << " bytes";
  }
  Recorded r;
  r.he.circuit.getEras().push_back(std::make_shared<EraInfo>(longest, longest));
  std::shared_ptr<Circuit> loaded = loadCircuit(savedCircuit(r.he.circuit));
  ASSERT_EQ(2u, loaded->getEras().size());
  EXPECT_EQ(longest, loaded->getEras()[1]->getName());
}

TEST(CircuitContextTest, LabelsLongerThanLoadReadsAreNotSaved)
{
  // Labels are the caller's names: the longest that load reads saves and loads, a longer one is refused by save
  // before the circuit's body is written.
  const std::string longest(10239, 'l');
  // The same steps run for a label of 10239 characters and one of 10240; only the outcome differs.
  for (const std::string& label : {longest, longest + "l"}) {
    CircuitContext he;
    he.init(HeConfigRequirement::insecure(16, 3, 40, 20));
    CTile x(he);
    Encoder(he).encodeEncrypt(x, std::vector<double>{1, 2});
    // The long label sits on the input. The rotation then gives x a new id, so "out" names a
    // different node.
    he.labelCtxt(x, label);
    x.rotate(1);
    he.labelCtxt(x, "out");
    he.flush();
    if (label == longest) {
      std::shared_ptr<Circuit> loaded = loadCircuit(savedCircuit(he.circuit));
      // Comparing the bytes of the second save covers the whole circuit, the label included.
      EXPECT_EQ(savedCircuit(*loaded), savedCircuit(he.circuit));
    } else {
      EXPECT_EQ(errorOf([&] { savedCircuit(he.circuit); }),
                "Circuit::saveImpl - the label of 10240 characters is longer than the 10239 that load accepts");
    }
  }
}

TEST(CircuitContextTest, EveryTruncationOfASavedCircuitIsRefused)
{
  Recorded r;
  std::string bytes = savedCircuit(r.he.circuit);
  // The full length is left out because it loads. Length 0, an empty stream, must throw too. Each
  // prefix is parsed from its start, so the time grows with the square of the record's size and
  // the recorded circuit should stay small.
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::istringstream in(bytes.substr(0, len));
    EXPECT_THROW(Saveable::loadWithoutContext(in), std::exception)
        << "length " << len;
  }
}

// The offset of the era count: the saved bytes end with the count and the
// one record of the "prehistoric" era (two strings of 12 and 1 characters
// with their int32 lengths).
size_t eraCountOffset(const std::string& bytes)
{
  // That is 16 + 5 + 8 = 29 bytes from the end. It holds only while the circuit has the one era it
  // starts with; a longer list would move the count.
  return bytes.size() - (4 + 12) - (4 + 1) - 8;
}

TEST(CircuitContextTest, CraftedCountsAndIdsAreRefusedWithoutChangingTheTarget)
{
  Recorded r;
  std::string bytes = savedCircuit(r.he.circuit);

  std::string hugeEras = bytes;
  // 2^31 - 1, the largest 32-bit signed value. It overwrites the count byte for byte in the
  // machine's own order, and the length of the record stays the same.
  uint64_t count = 2147483647ULL;
  hugeEras.replace(eraCountOffset(bytes), 8,
                   std::string(reinterpret_cast<const char*>(&count), 8));
  // The message names the count itself, so the load stops there and doesn't go on to look for that
  // many eras.
  EXPECT_TRUE(HasSubstr(errorOf([&] { loadCircuit(hugeEras); }), "readSizeTChecked() failed: the loaded value "
                                 "(2147483647)"));

  // A node id past the 32-bit counter would make the next ids wrap.
  Circuit big;
  // This circuit is put together without a context, so the steps flush would otherwise take are
  // made by hand: the node goes in between the start and end of a group, then the maps are united,
  // and then the edges are built.
  big.setHeConfigRequirement(HeConfigRequirement::insecure(16, 3, 40, 20));
  big.startGroup("g", false);
  big.addNode(std::make_shared<InputCtxtNode>(2147483647ULL));
  big.endGroup("g");
  big.uniteNodeMaps();
  big.buildEdges();
  // Saving accepts the id; it is the load that checks the range. 2147483647 is just one past the
  // largest id allowed.
  std::string bad = savedCircuit(big);
  EXPECT_EQ("Circuit::loadImpl - node id 2147483647 is outside the valid "
            "range [1, 2147483646]",
            errorOf([&] { loadCircuit(bad); }));

  // A failed load into an existing circuit leaves it as it was.
  std::string before = gateList(r.he.circuit);
  // The three fail at different points: a complete record with a bad id, one whose fault comes in
  // the last 29 bytes, after the nodes have been read, and one cut in half. The late failure shows
  // that a load may change its target only once the whole record has been read.
  for (const std::string& broken :
       {bad, hugeEras, bytes.substr(0, bytes.size() / 2)}) {
    std::istringstream in(broken);
    EXPECT_THROW(r.he.circuit.load(in), std::exception);
    EXPECT_TRUE(r.he.circuit.isCircuitReady());
    EXPECT_EQ(before, gateList(r.he.circuit));
  }
}

TEST(CircuitContextTest, ThreadsRecordingAtOnceLoseNothing)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(16, 3, 40, 20));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index t is captured by value, since the loop changes it while threads start. The context
    // is the one object shared; encoder and tile belong to the thread.
    threads.emplace_back([&he, t] {
      Encoder enc(he);
      CTile c(he);
      enc.encodeEncrypt(c, std::vector<double>{static_cast<double>(t)});
      for (int i = 0; i < 100; ++i)
        c.negate();
    });
  }
  // Joined before the flush, so that the nodes of all the threads are there when it unites and
  // connects them.
  for (std::thread& th : threads)
    th.join();
  he.flush();
  // One READ and 100 NEG nodes per thread make 101, and 8 * 101 = 808.
  EXPECT_EQ(808, he.circuit.getNumNodes());
  EXPECT_EQ(808u, he.circuit.getNodesInTopologicalOrder().size());
  EXPECT_EQ(8u, he.circuit.getUnlabeledInputs().size());
  // Ids run ahead of nodes because an encryption takes three: 8 * (3 + 100) = 824 are used, so the
  // next is 825. A lost or repeated id would change this.
  EXPECT_EQ(825u, he.circuit.getNewNodeId());
}

TEST(CircuitContextTest, EncodeEncryptTakesThreeIdsAndRecordsOneInput)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
  EXPECT_TRUE(c->isEmpty());
  // Two values for 4 slots, at chain index 3 instead of the top index 5; the node and the stored
  // values must both show the 3.
  enc->encodeEncrypt(*c, std::vector<double>{1.0, 2.0}, 3);
  const CircuitCiphertext& cc = dynamic_cast<const CircuitCiphertext&>(*c);
  // The ids 1 and 2 are taken on the way without leaving an input; the READ node is the one at 3.
  EXPECT_EQ(3u, cc.getId());
  EXPECT_FALSE(c->isEmpty());
  he.flush();
  std::shared_ptr<Node> read = he.circuit.getNodeById(3);
  EXPECT_STREQ("READ", read->getGateListName());
  EXPECT_EQ(3, read->getChainIndex());
  const LeveledRawValues& v = he.circuit.getUnlabeledInputs().at(3);
  EXPECT_EQ(3, v.getChainIndex());
  // Values are stored for all the slots, with zeros after the two that were given.
  std::vector<std::complex<double>> expected = {1.0, 2.0, 0.0, 0.0};
  EXPECT_EQ(expected, v.getComplexValues());
  EXPECT_EQ(4u, he.circuit.getNewNodeId());

  // A scale is never kept.
  c->setScale(1024.0);
  EXPECT_EQ(1.0, c->getScale());
  EXPECT_EQ(1.0, enc->getDefaultScale(5));
  // Unlike a ciphertext's scale, the encoder's default is kept until it is restored, and it is the
  // same for whichever chain index is asked.
  enc->setDefaultScale(2.0);
  EXPECT_EQ(2.0, enc->getDefaultScale(5));
  enc->restoreDefaultScale();
  EXPECT_EQ(1.0, enc->getDefaultScale(5));

  // More values than slots.
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  // Five values against 4 slots. This is an assertion on the sizes; the values are not cut off to
  // fit.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                enc->encode(*p, std::vector<double>(5, 1.0), 3);
              }), "Assertion failed: p.rawVals.size() == "
                                 "p.slotCount()"));
}

TEST(CircuitContextTest, OperationsRecordTheirNodesChainIndexesAndParameters)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(8, 6, 40, 20));
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  // Chain index 5 leaves levels below it, so an operation that spends one can be told from one
  // that does not.
  auto make = [&] {
    std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
    enc->encodeEncrypt(*c, std::vector<double>{1.0}, 5);
    return c;
  };
  auto idOf = [](const AbstractCiphertext& c) {
    return dynamic_cast<const CircuitCiphertext&>(c).getId();
  };
  // One operation and what its node must show. Operations on a single operand ignore the second
  // argument, and inputs says which kind it is.
  struct Case
  {
    const char* gate;
    std::function<void(AbstractCiphertext&, const AbstractCiphertext&)> op;
    int chainIndex;  // of the node, from chain index 5
    int inputs;      // 2 when the second operand is an input
    std::string parameters;  // gate-list text after the input ids
  };
  // multiply, square and the product with a double end one level lower, at 4, because they
  // rescale; their raw forms and the integer scalars stay at 5. The int and the long scalar share
  // the gate MUL_SCALAR_INT. A rotation keeps its sign, -3, and isn't turned into a positive step.
  std::vector<Case> cases = {
      {"ADD", [](auto& c, auto& o) { c.add(o); }, 5, 2, ""},
      {"ADD_RAW", [](auto& c, auto& o) { c.addRaw(o); }, 5, 2, ""},
      {"SUB", [](auto& c, auto& o) { c.sub(o); }, 5, 2, ""},
      {"SUB_RAW", [](auto& c, auto& o) { c.subRaw(o); }, 5, 2, ""},
      {"MUL", [](auto& c, auto& o) { c.multiply(o); }, 4, 2, ""},
      {"MUL_RAW", [](auto& c, auto& o) { c.multiplyRaw(o); }, 5, 2, ""},
      {"SQ", [](auto& c, auto&) { c.square(); }, 4, 1, ""},
      {"SQ_RAW", [](auto& c, auto&) { c.squareRaw(); }, 5, 1, ""},
      {"RESC", [](auto& c, auto&) { c.rescale(); }, 4, 1, ""},
      {"RESC_RAW", [](auto& c, auto&) { c.rescaleRaw(); }, 4, 1, ""},
      {"NEG", [](auto& c, auto&) { c.negate(); }, 5, 1, ""},
      {"CONJ", [](auto& c, auto&) { c.conjugate(); }, 5, 1, ""},
      {"CONJ_RAW", [](auto& c, auto&) { c.conjugateRaw(); }, 5, 1, ""},
      {"MUL_IMAGINARY_UNIT",
       [](auto& c, auto&) { c.multiplyImaginaryUnit(); }, 5, 1, ""},
      {"NULLIFY_IMAGINARY_PART",
       [](auto& c, auto&) { c.nullifyImaginaryPart(); }, 4, 1, ""},
      {"ROTATE", [](auto& c, auto&) { c.rotate(-3); }, 5, 1, " -3"},
      {"ADD_SCALAR_INT", [](auto& c, auto&) { c.addScalar(7); }, 5, 1, " 7"},
      {"ADD_SCALAR_DOUBLE", [](auto& c, auto&) { c.addScalar(0.25); }, 5, 1,
       " 0.25"},
      {"MUL_SCALAR_INT", [](auto& c, auto&) { c.multiplyScalar(-7L); }, 5, 1,
       " -7"},
      {"MUL_SCALAR_INT", [](auto& c, auto&) { c.multiplyScalar(3); }, 5, 1,
       " 3"},
      {"MUL_SCALAR_DOUBLE", [](auto& c, auto&) { c.multiplyScalar(0.5); }, 4,
       1, " 0.5"},
      {"SET_CI", [](auto& c, auto&) { c.setChainIndex(3); }, 3, 1, " 3"},
      {"TO_DEVICE", [](auto& c, auto&) { c.toDevice(DEVICE_GPU, 1); }, 5, 1,
       " GPU1"},
  };
  for (const Case& k : cases) {
    std::shared_ptr<AbstractCiphertext> c = make();
    std::shared_ptr<AbstractCiphertext> o = make();
    // Cloned before the operation, so the check below can show that the new id goes to the changed
    // object alone.
    std::shared_ptr<AbstractCiphertext> copy = c->doClone();
    uint64_t before = idOf(*c);
    k.op(*c, *o);
    uint64_t after = idOf(*c);
    EXPECT_EQ(idOf(*copy), before) << k.gate; // a copy keeps the old id
    // The second operand was encrypted after the first, so its id was the highest so far, and the
    // result's must lie above it.
    EXPECT_GT(after, idOf(*o)) << k.gate;
    // Nodes can be looked up by id here although the circuit has not been flushed.
    std::shared_ptr<Node> node = he.circuit.getNodeById(after);
    EXPECT_STREQ(k.gate, node->getGateListName());
    EXPECT_EQ(k.chainIndex, node->getChainIndex()) << k.gate;
    EXPECT_EQ(k.chainIndex, c->getChainIndex()) << k.gate;
    // The object's id from before the operation comes first, then the other operand's. Swapped
    // inputs would turn a subtraction round.
    std::vector<uint64_t> inputs = {before};
    if (k.inputs == 2)
      inputs.push_back(idOf(*o));
    EXPECT_EQ(inputs, node->getInputIds()) << k.gate;
    std::ostringstream params;
    node->printGateListParameters(params);
    // Input ids are printed first, each after a space, then the parameter: for the first case,
    // with ids 3 and 6, the text is " 3 6".
    std::string ids;
    for (uint64_t in : inputs)
      ids += " " + std::to_string(in);
    EXPECT_EQ(ids + k.parameters, params.str()) << k.gate;
  }
  // The device moves with TO_DEVICE and is recorded on the node.
  std::shared_ptr<AbstractCiphertext> g = make();
  g->toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(Device(DEVICE_GPU, 1),
            he.circuit.getNodeById(idOf(*g))->getDevice());

  // A ciphertext multiplied by itself has one input twice.
  std::shared_ptr<AbstractCiphertext> s = make();
  uint64_t sid = idOf(*s);
  // The operand is the object being changed, so its id must be read before the result's id
  // replaces it; otherwise the second input would name the product itself.
  s->multiply(*s);
  EXPECT_EQ((std::vector<uint64_t>{sid, sid}),
            he.circuit.getNodeById(idOf(*s))->getInputIds());

  // A relinearization is recorded where the backends relinearize: a raw
  // product (3 polynomials) gets a RELIN node; a fresh ciphertext, or one
  // relinearized already, keeps its id and records nothing.
  std::shared_ptr<AbstractCiphertext> r = make();
  const uint64_t fresh = idOf(*r);
  r->relinearize();
  EXPECT_EQ(idOf(*r), fresh);
  std::shared_ptr<AbstractCiphertext> o = make();
  // The raw product keeps chain index 5 and so does the relinearization after it: it changes the
  // number of polynomials, not the level.
  r->multiplyRaw(*o);
  const uint64_t product = idOf(*r);
  r->relinearize();
  std::shared_ptr<Node> relin = he.circuit.getNodeById(idOf(*r));
  EXPECT_STREQ("RELIN", relin->getGateListName());
  EXPECT_EQ(5, relin->getChainIndex());
  EXPECT_EQ(std::vector<uint64_t>{product}, relin->getInputIds());
  const uint64_t relinearized = idOf(*r);
  // The second call finds a ciphertext already relinearized, so the id, and with it the circuit,
  // stays as it is.
  r->relinearize();
  EXPECT_EQ(idOf(*r), relinearized);
}

TEST(CircuitContextTest, PlaintextOperandsRecordOneInputNodePerPlaintext)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  Encoder enc(he);
  CTile c(he);
  enc.encodeEncrypt(c, std::vector<double>{1.0}, 5);
  PTile p(he);
  enc.encode(p, std::vector<double>{2.0, 3.0}, 5);
  // Read after the encoding, since filling a plaintext can change its id.
  uint64_t pid = dynamic_cast<const CircuitPlaintext&>(p.getImpl()).getId();
  // The same plaintext is used three times. The first use brings its SET node and the later ones
  // refer to it, so there is one SET with three consumers.
  c.addPlain(p);
  c.subPlainRaw(p);
  c.multiplyPlainRaw(p);
  uint64_t last = cipherOf(c).getId();
  he.flush();
  std::vector<std::string> gates;
  int sets = 0;
  for (const std::shared_ptr<Node>& n : he.circuit.getNodes()) {
    gates.push_back(n->getGateListName());
    if (std::string(n->getGateListName()) == "SET")
      ++sets;
  }
  EXPECT_EQ(1, sets);
  std::shared_ptr<Node> set = he.circuit.getNodeById(pid);
  EXPECT_STREQ("SET", set->getGateListName());
  // Consumers are known only after the flush has built the edges.
  EXPECT_EQ(3u, set->getConsumers().size());
  std::vector<std::complex<double>> vals = {2.0, 3.0, 0.0, 0.0};
  EXPECT_EQ(vals, he.circuit.getRawValues(pid));
  EXPECT_EQ(1, static_cast<const InputPtxtNode&>(*set).getRawValues().getType());
  EXPECT_STREQ("PMUL_RAW", he.circuit.getNodeById(last)->getGateListName());
  // The ciphertext is input 0 and the plaintext input 1.
  EXPECT_EQ(pid, he.circuit.getNodeById(last)->getInputIds()[1]);

  // A ciphertext-plaintext node cannot be logged as a plain operation.
  EXPECT_EQ("logOperator: Adding a plaintext node.",
            errorOf([&] {
              he.logOperator(std::make_shared<AddPlainNode>(100, 1, 2));
            }));
}

TEST(CircuitContextTest, MessageTilePlaintextsAreRecordedThroughTheRepository)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  CircuitEncoder enc(he);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  // A new plaintext has an id from its creation, k. Encoding from a tensor tile then takes two
  // more: k + 1 for the extraction and k + 2 for the encoding, which the plaintext keeps.
  uint64_t k = dynamic_cast<const CircuitPlaintext&>(*p).getId();
  DoubleTensor t({2, 2});
  TTShape shape({2, 2});
  shape.setOriginalSizes({2, 2});
  enc.encodeWithMTile(*p, 7, t, shape, 2, 4);
  // Uses tensor id 7 again with a tensor of 3 elements. The plaintext is a temporary, gone at the
  // end of the statement, but its recorded nodes stay.
  enc.encodeWithMTile(*he.createAbstractPlain(), 7, DoubleTensor({3}), shape,
                      3, 4);
  const CircuitPlaintext& cp = dynamic_cast<const CircuitPlaintext&>(*p);
  EXPECT_EQ(k + 2, cp.getId());
  EXPECT_TRUE(cp.isEncodedFromMTile());
  EXPECT_EQ(std::vector<std::complex<double>>(4, 0.0), cp.getRawValues());
  // The repository keeps the first tensor of the id.
  EXPECT_EQ(1u, he.circuit.getTensorRepository()->size());
  // The size is 4, from the first [2, 2] tensor, and not 3 from the second.
  EXPECT_EQ(4, he.circuit.getTensorRepository()->getEntry(7).doubleTensor.size());

  std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
  he.getEncoder()->encodeEncrypt(*c, std::vector<double>{1.0}, 4);
  c->addPlain(*p);
  he.flush();
  std::ostringstream extract;
  he.circuit.getNodeById(k + 1)->writeGateListString(extract);
  EXPECT_EQ("EXTRACT_MTILE (" + std::to_string(k + 1) +
                ") [CI=0] Tensor ID: 7, Tile flat index: 2",
            extract.str());
  // The extraction stands at chain index 0, since it yields plain values; the encoding is where
  // the requested index 4 comes in.
  std::shared_ptr<Node> encode = he.circuit.getNodeById(k + 2);
  EXPECT_STREQ("ENCODE", encode->getGateListName());
  EXPECT_EQ(4, encode->getChainIndex());
  EXPECT_EQ(std::vector<uint64_t>{k + 1}, encode->getInputIds());
  std::shared_ptr<Node> padd =
      he.circuit.getNodeById(dynamic_cast<const CircuitCiphertext&>(*c).getId());
  EXPECT_EQ(k + 2, padd->getInputIds()[1]);
  int sets = 0;
  for (const std::shared_ptr<Node>& n : he.circuit.getNodes())
    sets += std::string(n->getGateListName()) == "SET";
  // The ENCODE node already stands for the plaintext, so adding it to a ciphertext must not record
  // its values a second time as a SET.
  EXPECT_EQ(0, sets);
  std::ostringstream stats;
  he.circuit.printStats(stats);
  // Two extractions are counted although the repository holds a single tensor: the figure counts
  // tiles taken out, not tensors.
  EXPECT_TRUE(HasSubstr(stats.str(), "Input MTiles            : 2"));
}

TEST(CircuitContextTest, RefilledOrLoadedPlaintextsAreRecordedByTheirValues)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  CircuitEncoder enc(he);
  std::shared_ptr<AbstractPlaintext> p = he.createAbstractPlain();
  TTShape shape({4});
  shape.setOriginalSizes({4});
  enc.encodeWithMTile(*p, 1, DoubleTensor({4}), shape, 0, 5);
  std::ostringstream saved;
  // Saved while the plaintext still comes from a tensor tile, so the loaded copy shows whether
  // that origin survives a save. It does not: only the values and the chain index come back.
  p->save(saved);
  // Encoding plain values over it has to clear the tile origin, or the next use would point to the
  // old ENCODE node with other contents.
  enc.encode(*p, std::vector<double>{5.0}, 5);
  EXPECT_FALSE(dynamic_cast<const CircuitPlaintext&>(*p).isEncodedFromMTile());

  std::shared_ptr<AbstractPlaintext> loaded = he.createAbstractPlain();
  uint64_t before = dynamic_cast<const CircuitPlaintext&>(*loaded).getId();
  std::istringstream in(saved.str());
  loaded->load(in);
  loaded->toDevice(DEVICE_CPU, 0);
  const CircuitPlaintext& lp = dynamic_cast<const CircuitPlaintext&>(*loaded);
  EXPECT_FALSE(lp.isEncodedFromMTile());
  // Loading takes a new id beyond the one given at creation, so the loaded values can't be
  // mistaken for an earlier node.
  EXPECT_GT(lp.getId(), before);
  EXPECT_EQ(5, lp.getChainIndex());

  std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
  he.getEncoder()->encodeEncrypt(*c, std::vector<double>{1.0}, 5);
  // A plaintext still marked as coming from a tile would get no SET node here, and the flush would
  // then fail to find the input.
  c->addPlain(*p);
  c->addPlain(*loaded);
  he.flush(); // both plaintexts have SET nodes, so the edges build
  EXPECT_STREQ("SET", he.circuit.getNodeById(lp.getId())->getGateListName());
}

TEST(CircuitContextTest, LoadedCiphertextIsANewInput)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
  // The inner braces make one complex value, 1 + 2i, and not two real ones.
  he.getEncoder()->encodeEncrypt(
      *c, std::vector<std::complex<double>>{{1.0, 2.0}}, 4);
  std::ostringstream out;
  c->save(out);
  std::shared_ptr<AbstractCiphertext> d = he.createAbstractCipher();
  std::istringstream in(out.str());
  d->load(in);
  const CircuitCiphertext& cd = dynamic_cast<const CircuitCiphertext&>(*d);
  // The id isn't restored from the record: the loaded ciphertext is an input of its own with equal
  // values.
  EXPECT_NE(dynamic_cast<const CircuitCiphertext&>(*c).getId(), cd.getId());
  EXPECT_EQ(4, d->getChainIndex());
  EXPECT_EQ(dynamic_cast<const CircuitCiphertext&>(*c).getRawValues(),
            cd.getRawValues());
  // A raw product saved and loaded stands for its input's values too: a run
  // encrypts them, so the loaded ciphertext holds 2 polynomials, and its
  // relinearization records nothing. The record is the same as the input's.
  std::shared_ptr<AbstractCiphertext> product = c->doClone();
  // The clone now has another id and 3 polynomials, yet saves to the same bytes, so the record
  // carries neither of the two.
  product->squareRaw();
  std::ostringstream productOut;
  product->save(productOut);
  EXPECT_EQ(productOut.str(), out.str());
  std::shared_ptr<AbstractCiphertext> loadedProduct = he.createAbstractCipher();
  std::istringstream productIn(productOut.str());
  loadedProduct->load(productIn);
  const uint64_t loadedId = dynamic_cast<const CircuitCiphertext&>(*loadedProduct).getId();
  loadedProduct->relinearize();
  EXPECT_EQ(loadedId, dynamic_cast<const CircuitCiphertext&>(*loadedProduct).getId());
  he.flush();
  // The inputs are c and the two loaded ciphertexts. The product is a computed node and doesn't
  // count.
  EXPECT_EQ(3u, he.circuit.getUnlabeledInputs().size());
  EXPECT_STREQ("READ", he.circuit.getNodeById(cd.getId())->getGateListName());
  EXPECT_STREQ("READ", he.circuit.getNodeById(loadedId)->getGateListName());

  // A truncated record changes nothing and records nothing.
  std::shared_ptr<AbstractCiphertext> e = he.createAbstractCipher();
  // The failed load must leave the target empty, so that it isn't taken for an input without a
  // node.
  std::istringstream cut(out.str().substr(0, 10));
  EXPECT_THROW(e->load(cut), std::exception);
  EXPECT_TRUE(e->isEmpty());
}

TEST(CircuitContextTest, OperationOnACiphertextWithoutIdIsRefusedByFlush)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  std::shared_ptr<AbstractCiphertext> c = he.createAbstractCipher();
  EXPECT_EQ(0u, dynamic_cast<const CircuitCiphertext&>(*c).getId());
  // Recording accepts the operation and notes input id 0, which belongs to no node. The mistake
  // comes to light only when the flush looks up the inputs to build the edges, and the circuit
  // then stays unready.
  c->negate();
  EXPECT_EQ("Could not find node with id 0", errorOf([&] { he.flush(); }));
  EXPECT_FALSE(he.circuit.isCircuitReady());
}

TEST(CircuitContextTest, InitImitateAndContextQueries)
{
  CircuitContext he;
  EXPECT_TRUE(he.getTraits().isCircuit());
  // Feasibility can be asked before init.
  EXPECT_TRUE(he.isConfigRequirementFeasible(
      HeConfigRequirement::insecure(16, 3, 40, 20)));
  // The same sizes at security level 128, so the level alone decides the refusal.
  HeConfigRequirement secure(16, 3, 40, 20, 128);
  EXPECT_FALSE(he.isConfigRequirementFeasible(secure));
  EXPECT_EQ("Given configuration requirement is not feasible: the circuit "
            "recorder computes nothing and is built only at security level 0, "
            "not 128",
            errorOf([&] { he.init(secure); }));
  // A refused init leaves the context uninitialized, and its signature then has no slot count.
  EXPECT_FALSE(he.isInitialized());
  std::ostringstream sig;
  he.printSignature(sig);
  EXPECT_EQ(std::string::npos, sig.str().find("Slots = "));

  MockupContext real;
  HeConfigRequirement req = HeConfigRequirement::insecure(4096, 7, 40, 20);
  real.init(req);
  CircuitContext imitating;
  // Takes the configuration over from an initialized context and initializes this one with it,
  // which is why the explicit init further down is refused.
  imitating.imitate(real);
  EXPECT_EQ(4096, imitating.slotCount());
  EXPECT_EQ(7, imitating.getTopChainIndex());
  EXPECT_EQ(0, imitating.getSecurityLevel());
  // The degree in the signature is twice the slot count: 2 * 4096 = 8192.
  EXPECT_EQ("Circuit_DEG8192", imitating.getSignature());
  EXPECT_TRUE(imitating.getTraits().isCircuit());
  EXPECT_FALSE(imitating.getTraits().isMockup());
  EXPECT_FALSE(imitating.getTraits().supportsGetSize());
  // Traits of the imitated context are carried over, except for those that say what kind of
  // context this is or what it can measure.
  EXPECT_EQ(real.getTraits().supportsValuesLimitation(),
            imitating.getTraits().supportsValuesLimitation());
  EXPECT_EQ(4096, imitating.circuit.getHeConfigRequirement().numSlots);
  std::ostringstream sig2;
  imitating.printSignature(sig2);
  EXPECT_TRUE(HasSubstr(sig2.str(), "Slots = 4096\n"));
  EXPECT_EQ("HE context has already been initialized",
            errorOf([&] { imitating.init(req); }));

  // A clone is a new, empty recorder.
  Encoder enc(imitating);
  CTile t(imitating);
  // Gives the original one recorded node, so that 0 nodes in the clone means something.
  enc.encodeEncrypt(t, std::vector<double>{1.0});
  std::shared_ptr<HeContext> cl = imitating.clone();
  CircuitContext& clone = dynamic_cast<CircuitContext&>(*cl);
  EXPECT_FALSE(clone.isInitialized());
  // An uninitialized recorder can be flushed as well; its circuit is simply empty.
  clone.flush();
  EXPECT_EQ(0, clone.circuit.getNumNodes());

  // The chain starts out empty and is then returned just as it was set; the recorder has no moduli
  // of its own.
  EXPECT_TRUE(imitating.getModulusChain()->empty());
  imitating.setModulusChain(
      std::make_shared<std::vector<uint64_t>>(std::vector<uint64_t>{3, 5}));
  EXPECT_EQ((std::vector<uint64_t>{3, 5}), *imitating.getModulusChain());
}

TEST(CircuitContextTest, LabelsFlushAndSavingBeforeFlush)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  Encoder enc(he);
  CTile a(he);
  enc.encodeEncrypt(a, std::vector<double>{1.0});
  CircuitContext other;
  other.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  CTile b(other);
  Encoder(other).encodeEncrypt(b, std::vector<double>{1.0});
  // The other context has the same settings and its tile the same id, 3, as a has here. Without
  // this check the label would land on the wrong node.
  EXPECT_EQ("Can't label a CTile of a different context",
            errorOf([&] { he.labelCtxt(b, "b"); }));
  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(4, 5, 40, 20));
  CTile m(mock);
  Encoder(mock).encodeEncrypt(m, std::vector<double>{1.0});
  // A tile from a mockup has another type of ciphertext altogether and must get the same message,
  // not a failed cast.
  EXPECT_EQ("Can't label a CTile of a different context",
            errorOf([&] { he.labelCtxt(m, "m"); }));

  std::ostringstream out;
  EXPECT_EQ("Circuit::saveImpl - can't save a circuit before calling "
            "CircuitContext::flush().",
            errorOf([&] { he.circuit.save(out); }));
  EXPECT_TRUE(out.str().empty()) << "a refused save wrote " << out.str().size() << " bytes";
  he.flush();
  // A flush may happen only once: the first made the circuit ready and the second is stopped by an
  // assertion.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { he.flush(); }), "Assertion failed: !circuit.isCircuitReady()"));

  // Recording after flush goes straight into the ready circuit.
  a.negate();
  PTile p(he);
  enc.encode(p, std::vector<double>{2.0});
  a.addPlain(p);
  he.labelCtxt(a, "late");
  // The label leads to the OUTPUT node it added, not to the addition whose value it names.
  uint64_t out1 = he.circuit.getNodeIdByLabel("late");
  EXPECT_STREQ("OUTPUT", he.circuit.getNodeById(out1)->getGateListName());
  // READ, NEG, SET, the plaintext addition and OUTPUT. The nodes recorded after the flush are in
  // the order without another flush.
  EXPECT_EQ(5u, he.circuit.getNodesInTopologicalOrder().size());
}

TEST(CircuitContextTest, BootstrappingIsRecorded)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 12, 40, 20);
  req.bootstrappable = true;
  BootstrapConfig config;
  // The first round leaves the configuration unset and the second gives one without a target; both
  // must be refused with the same message.
  for (bool withConfig : {false, true}) {
    if (withConfig)
      req.bootstrapConfig = config; // target -1
    CircuitContext noTarget;
    EXPECT_EQ("targetChainIndex must be specified",
              errorOf([&] { noTarget.init(req); }));
    EXPECT_FALSE(noTarget.isInitialized());
  }

  // Below the top of 12, so the index after bootstrapping can be told from that of a fresh
  // encryption.
  config.targetChainIndex = 10;
  req.bootstrapConfig = config;
  CircuitContext he;
  he.init(req);
  EXPECT_EQ(10, he.getChainIndexAfterBootstrapping());
  EXPECT_EQ(0, he.getMinChainIndexForBootstrapping());
  Encoder enc(he);
  CTile c1(he), c2(he);
  enc.encodeEncrypt(c1, std::vector<double>{1.0}, 2);
  enc.encodeEncrypt(c2, std::vector<double>{2.0}, 2);
  uint64_t a = cipherOf(c1).getId();
  uint64_t b = cipherOf(c2).getId();
  // Bootstraps two ciphertexts in one step. One node k takes both, and since a node stands for one
  // value, two selectors, k + 1 and k + 2, hand the results back to c1 and c2.
  he.getBootstrapEvaluator()->bootstrapReal(c1, c2);
  // c1 holds the first selector's id, so the shared node is the one just before it.
  uint64_t k = cipherOf(c1).getId() - 1;
  EXPECT_EQ(k + 2, cipherOf(c2).getId());
  EXPECT_EQ(10, c1.getChainIndex());
  EXPECT_EQ(10, c2.getChainIndex());
  c1.bootstrap();
  uint64_t bs = cipherOf(c1).getId();
  he.flush();

  std::shared_ptr<Node> real = he.circuit.getNodeById(k);
  EXPECT_STREQ("BOOTSTRAPREAL", real->getGateListName());
  EXPECT_EQ((std::vector<uint64_t>{a, b}), real->getInputIds());
  // The evaluator works with the context's own configuration, so the node carries none; only a
  // differing one is stored.
  EXPECT_FALSE(dynamic_cast<const BootstrapRealNode&>(*real).getConfig());
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Node> sel = he.circuit.getNodeById(k + 1 + i);
    EXPECT_STREQ("SELECTOR", sel->getGateListName());
    // Selector 0 gives c1 and selector 1 gives c2; swapped indexes would swap the two results.
    EXPECT_EQ(i, dynamic_cast<const SelectorNode&>(*sel).getOutputIndex());
    EXPECT_EQ(10, sel->getChainIndex());
    EXPECT_EQ(std::vector<uint64_t>{k}, sel->getInputIds());
  }
  std::shared_ptr<Node> single = he.circuit.getNodeById(bs);
  EXPECT_STREQ("BOOTSTRAP", single->getGateListName());
  // c1 was bootstrapped a second time, so the input is its selector, k + 1, and not the original
  // encryption.
  EXPECT_EQ(std::vector<uint64_t>{k + 1}, single->getInputIds());
  EXPECT_FALSE(dynamic_cast<const BootstrapNode&>(*single).getConfig());

  // An evaluator with another configuration puts it in every node.
  BootstrapConfig custom = config;
  // Differs from the context's configuration in the minimum alone, 3 against 0. The target has to
  // stay 10, as the refusals below show.
  custom.minChainIndexForBootstrapping = 3;
  BootstrapEvaluator own(he, custom);
  CTile c3(he);
  enc.encodeEncrypt(c3, std::vector<double>{3.0}, 2);
  own.bootstrap(c3);
  std::shared_ptr<Node> recorded = he.circuit.getNodeById(cipherOf(c3).getId());
  // Fatal on failure, because the next statement dereferences the configuration.
  ASSERT_TRUE(dynamic_cast<const BootstrapNode&>(*recorded).getConfig());
  EXPECT_EQ(3, dynamic_cast<const BootstrapNode&>(*recorded)
                   .getConfig()
                   ->minChainIndexForBootstrapping);
  CTile c4(he);
  enc.encodeEncrypt(c4, std::vector<double>{4.0}, 2);
  own.bootstrapReal(c3, c4);
  std::shared_ptr<Node> pair =
      he.circuit.getNodeById(cipherOf(c3).getId() - 1);
  EXPECT_TRUE(dynamic_cast<const BootstrapRealNode&>(*pair).getConfig());

  // A foreign target is refused before any node is made.
  BootstrapConfig wrong = config;
  wrong.targetChainIndex = 9;
  int before = he.circuit.getNumNodes();
  uint64_t id = cipherOf(c4).getId();
  // Target 9 is not the context's 10. The id and the node count were noted beforehand, so the
  // checks after this show that the refusal left the ciphertext and the circuit untouched.
  EXPECT_THROW(own.bootstrap(c4, wrong), std::invalid_argument);
  EXPECT_EQ(id, cipherOf(c4).getId());
  EXPECT_EQ(before, he.circuit.getNumNodes());
  // The same mismatch is refused already when an evaluator is built with it.
  EXPECT_THROW(BootstrapEvaluator(he, wrong), std::invalid_argument);
  CTile empty(he);
  EXPECT_EQ("CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.",
            errorOf([&] { own.bootstrap(empty); }));
}

} // namespace

namespace {

TEST(CircuitContextTest, ContextSavesAndLoadsWithoutItsCircuit)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 12, 40, 20);
  req.bootstrappable = true;
  BootstrapConfig config;
  config.targetChainIndex = 10;
  req.bootstrapConfig = config;
  CircuitContext he;
  // Before init there is no configuration to answer from, so the query is refused and no default
  // is given.
  EXPECT_EQ("HE context has not been initialized yet",
            errorOf([&] { he.getChainIndexAfterBootstrapping(); }));
  he.init(req);
  CTile c(he);
  // Puts a node in the circuit, so the empty circuit after loading shows that the recording is not
  // part of a saved context.
  Encoder(he).encodeEncrypt(c, std::vector<double>{1.0});
  std::ostringstream out;
  he.save(out);
  std::ostringstream key;
  he.saveSecretKey(key);
  // The call succeeds but writes nothing: the recorder has no secret key to save.
  EXPECT_TRUE(key.str().empty());

  CircuitContext back;
  std::istringstream in(out.str());
  back.load(in);
  EXPECT_EQ(16, back.slotCount());
  EXPECT_EQ(10, back.getChainIndexAfterBootstrapping());
  // The evaluator is there again after the load although only the configuration was given, so the
  // loaded context can record bootstrapping at once.
  EXPECT_NE(nullptr, back.getBootstrapEvaluator());
  back.flush();
  EXPECT_EQ(0, back.circuit.getNumNodes());

  CircuitContext plain;
  plain.init(HeConfigRequirement::insecure(16, 3, 40, 20));
  // This context was not made bootstrappable, so asking for a minimum fails an assertion; it does
  // not return 0, which is a valid minimum elsewhere.
  EXPECT_TRUE(HasSubstr(errorOf([&] { plain.getMinChainIndexForBootstrapping(); }),
                        "Assertion failed: getBootstrappable()"));
}

} // namespace
