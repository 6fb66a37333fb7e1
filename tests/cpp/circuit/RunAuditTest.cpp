/*
 * Drives recorded circuits through a Runner, a scheduler and a ciphertext cache, mostly to pin
 * down how they fail: which exception, which text, and what state is left behind. A typical test
 * performs tile operations on a recording context, labels inputs and results, flushes, and builds
 * a Runner from the recorded circuit. Inputs encrypted on the executing context are then set by
 * label, the run is made, outputs are read by label, and the nodes are cleared before the next
 * run. Some tests skip or reorder these steps on purpose, execute nodes by hand, or edit the
 * schedule first. The profiling settings are static members of Runner, so tests that change them
 * put them back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "circuit/CacheHub.h"
#include "circuit/Circuit.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Node.h"
#include "circuit/NodeTypes.h"
#include "circuit/Runner.h"
#include "circuit/Schedule.h"
#include "circuit/SingleThreadRecordedScheduler.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;
using cplx = std::complex<double>;

namespace {

// Pairs the context that executes (he) with the one that records (rec). The recorder imitates he,
// so he has to be initialised first.
struct Fx
{
  MockupContext he;
  CircuitContext rec;
  Fx()
  {
    he.init(HeConfigRequirement::insecure(1024, 6, 40, 20));
    rec.imitate(he);
  }
  // Encrypting on rec adds an input to the circuit being recorded. Once that input is labelled, a
  // run takes its value from setByLabelCopy, not from v.
  CTile encRec(double v)
  {
    CTile t(rec);
    Encoder(rec).encodeEncrypt(t, std::vector<double>{v});
    return t;
  }
  // Encrypts on the executing context, giving a tile that can be set as a labelled input of a
  // Runner.
  CTile enc(double v)
  {
    CTile t(he);
    Encoder(he).encodeEncrypt(t, std::vector<double>{v});
    return t;
  }
};

TEST(RunAudit, NotReadyErrors)
{
  Fx f;
  CTile x = f.encRec(2);
  f.rec.labelCtxt(x, "x");
  CTile y = f.encRec(3);
  f.rec.labelCtxt(y, "y");
  // The sum is made on a copy, so x and y both remain separate labelled inputs of one ADD node.
  CTile z(x);
  z.add(y);
  f.rec.labelCtxt(z, "out");
  f.rec.flush();
  Runner r(f.he, f.rec.circuit);
  Circuit& c = r.getCircuit();
  // The label "out" belongs to an output node; the ADD that computes its value is that node's
  // first input.
  auto add = c.getNodeById(c.getNodeIdByLabel("out"))->getInputs().at(0);
  ASSERT_STREQ(add->getGateListName(), "ADD");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { add->execute(); }),
            "Node::bringInputShareOrCopy - input node is not ready.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { add->bringExclusiveInputCopy(0); }),
            "Node::bringExclusiveInputCopy - input node is not ready.");
  // x ready but never set: assertion
  c.getNodeById(c.getNodeIdByLabel("x"))->execute();
  // With both inputs executed, the readiness check no longer stops the ADD. It now fails on the
  // tiles that were never supplied, with a different exception type.
  c.getNodeById(c.getNodeIdByLabel("y"))->execute();
  EXPECT_THROW(add->execute(), assert_error);
  // Run: with empty outputs? run should throw not hang.
  r.clearAfterRun();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(r.run(), assert_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Clearing after the failed run lets the same runner be used again: with 2 and 3 set, "out"
  // decrypts to 5.
  r.clearAfterRun();
  r.setByLabelCopy("x", f.enc(2));
  r.setByLabelCopy("y", f.enc(3));
  r.run();
  EXPECT_NEAR(Encoder(f.he).decryptDecodeDouble(*r.getCTileByLabel("out"))[0], 5, 1e-9);
  r.clearAfterRun();
  // Reading after clearing: empty pointer
  EXPECT_EQ(r.getCTileByLabel("out"), nullptr);
  // An input label is refused with an exception, whereas an output that has been cleared just
  // gives a null pointer.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getCTileByLabel("x"); }),
            "Can get OUTPUT node only");
}

TEST(RunAudit, EmptyRunAndVerbose)
{
  Fx f;
  f.rec.flush();
  Runner r(f.he, f.rec.circuit);
  r.setVerbosity(1);
  testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  r.preRun();
  r.run();
  auto el = std::chrono::steady_clock::now() - t0;
  std::string out = testing::internal::GetCapturedStdout();
  std::cerr << out;
  EXPECT_LT(el, std::chrono::milliseconds(500));
  EXPECT_TRUE(HasSubstr(out, "Computed 0 / 0 nodes. Workers: 0 executing 0 idle.\n"));
  EXPECT_TRUE(HasSubstr(out, "Starting circuit pre-run\n"));
  EXPECT_TRUE(HasSubstr(out, "#Nodes on workers: [0]\n"));
  EXPECT_TRUE(HasSubstr(out, "Completed execution of 0 outputs.\nTime statistics per operation type:\n"));
}

TEST(RunAudit, ProfilingToStdout)
{
  Fx f;
  CTile x = f.encRec(2);
  f.rec.labelCtxt(x, "x");
  x.negate();
  f.rec.labelCtxt(x, "out");
  f.rec.flush();
  Runner r(f.he, f.rec.circuit);
  std::string saved = Runner::timeStatsFile;
  Runner::timeStatsFile = "";
  Runner::profilingTime = 100;
  r.setByLabelCopy("x", f.enc(2));
  testing::internal::CaptureStdout();
  r.run();
  std::string out = testing::internal::GetCapturedStdout();
  Runner::profilingTime.reset();
  Runner::timeStatsFile = saved;
  std::cerr << out;
  // Searching backwards from position 0 can only match at the very start, so this checks that the
  // header is the first thing printed.
  EXPECT_EQ(out.rfind(Node::getProfilingCsvHeader() + "\n", 0), 0u);
}

TEST(RunAudit, MoreListsThanWorkers)
{
  Fx f;
  CTile x = f.encRec(2);
  f.rec.labelCtxt(x, "x");
  x.negate();
  f.rec.labelCtxt(x, "out");
  f.rec.flush();
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, f.rec.circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  // The schedule was computed for one worker, so this leaves two assignment lists for a single
  // worker. Constructing the Runner accepts that; the run throws.
  s.workerAssignments.push_back({});
  Runner r(f.he, s);
  EXPECT_THROW(r.run(), std::out_of_range);
}

TEST(RunAudit, TensorLabelsMissingOutput)
{
  Fx f;
  // 40 rows in tiles of 32 need two tiles, and 32 columns need one, so the tensor is recorded as
  // two ciphertexts, each with its own label.
  TTShape shape = completeShape({40, 32}, {32, 32});
  DoubleTensor d;
  d.init(std::vector<int>{40, 32}, 1.0);
  CTileTensor t(f.rec);
  TTEncoder(f.rec).encodeEncrypt(t, shape, d);
  f.rec.labelCtxt(t, "in");
  t.negate();
  f.rec.labelCtxt(t, "out");
  f.rec.flush();
  Runner r(f.he, f.rec.circuit);
  CTileTensor res(f.he);
  // Nothing has been run, so no output tile exists; the error has to name the label of the
  // individual tile, not just "out".
  std::string m = errorOf([&] { r.getCTileTensorByLabel("out", res); });
  std::cerr << m << "\n";
  EXPECT_TRUE(HasSubstr(m, "out-tensor-1"));
  // Cache labels from a 3-tile tensor
  CtxtCacheMem cache(f.he);
  CTileTensor t3(f.he);
  // 96 rows in tiles of 32 give three tiles, so the label suffixes reach 3 and "x-tensor-4" must
  // be absent.
  TTEncoder(f.he).encodeEncrypt(t3, completeShape({96, 32}, {32, 32}), [] {
    DoubleTensor d3; d3.init(std::vector<int>{96, 32}, 2.0); return d3; }());
  cache.setByLabelCopy("x", t3);
  EXPECT_TRUE(cache.hasByLabel("x-tensor-1"));
  EXPECT_TRUE(cache.hasByLabel("x-tensor-3"));
  EXPECT_FALSE(cache.hasByLabel("x-tensor-4"));
}

TEST(RunAudit, CacheEdges)
{
  Fx f;
  CtxtCacheMem cache(f.he);
  std::shared_ptr<Tile> out;
  EXPECT_THROW(cache.getById(out, 9), assert_error);
  // second call must not hang
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(cache.getById(out, 9), assert_error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  CacheHub hub;
  // Once the cache is registered, a missing ID is looked up through the hub, which changes the
  // error from an assertion to the hub's own message. The cache is declared before the hub, so it
  // outlives it.
  hub.registerCache(&cache);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cache.getById(out, 42); }),
            "CacheHub::bringIdToCache - the given ID was not found in the cache hub. ID: 42");
  // Two ways of removing an absent ID differ: getAndDeleteById returns null, while removeById
  // throws.
  EXPECT_EQ(cache.getAndDeleteById(5), nullptr);
  EXPECT_EQ(messageOf<std::out_of_range>([&] { cache.removeById(5); }), "map::at");
  MTile m(f.he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { cache.setByIdMove(3, std::move(m)); }),
            "setByIdMove: Unknown tile type.");
  // The refused tile must not leave a ready entry behind under its ID.
  EXPECT_FALSE(cache.hasIdReady(3));
  // wrong class on load
  CtxtCacheMem other(f.he);
  PTile p(f.he);
  Encoder(f.he).encode(p, std::vector<double>{1});
  other.setByLabelShare("lab", std::make_shared<CTile>(f.enc(1)));
  std::stringstream ss;
  other.save(ss);
  std::string bytes = ss.str();
  // MTile label save? replace class name "CTile" with "PTile" is not easy; skip
  // null cache
  Circuit c;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.saveUnlabeledInputs(nullptr, false); }),
            "Circuit::saveUnlabeledInputs - given cache is nullptr.");
}

TEST(RunAudit, SpecialNodeMessages)
{
  ToDeviceNode td(1, 0, Device(DEVICE_CPU, 1));
  MockupContext mc; mc.init(HeConfigRequirement::insecure(1024, 6, 40, 20)); CTile dummy(mc);
  EXPECT_EQ(errorOf([&] { td.executeUnaryOp(dummy); }), "ToDeviceNode::executeUnaryOp not implemented");
  ToWorkerNode tw(1, 0, Device(DEVICE_CPU, 1));
  EXPECT_EQ(errorOf([&] { tw.executeUnaryOp(dummy); }), "ToWorkerNode::executeUnaryOp not implemented");
  FromWorkerNode fw(2, 1);
  EXPECT_EQ(errorOf([&] { fw.executeOp(); }), "FromWorkerNode::executeOp not implemented");
}

} // namespace

namespace {
// A producer on CPU 0 feeds an ADD on CPU 1. Because the producer is marked to keep its output,
// the ADD has to work on a copy and leave the original tile where it is.
TEST(RunAudit, KeptProducerNotMovedByOtherWorker)
{
  Fx f;
  CTile x = f.encRec(2);
  f.rec.labelCtxt(x, "x");
  CTile c = f.encRec(3);
  f.rec.labelCtxt(c, "c");
  c.add(x);
  f.rec.labelCtxt(c, "out");
  f.rec.flush();
  Runner r(f.he, f.rec.circuit);
  Circuit& rc = r.getCircuit();
  auto xn = rc.getNodeById(rc.getNodeIdByLabel("x"));
  auto cn = rc.getNodeById(rc.getNodeIdByLabel("c"));
  auto add = rc.getNodeById(rc.getNodeIdByLabel("out"))->getInputs().at(0);
  // In c.add(x) the tile c is the first operand and x the second, so x is input 1 of the ADD.
  ASSERT_EQ(add->getInputs().at(1), xn);
  add->setAssignedWorker(Device(DEVICE_CPU, 1));
  cn->setAssignedWorker(Device(DEVICE_CPU, 1));
  xn->setKeepOutput(true);
  r.setByLabelCopy("x", f.enc(2));
  r.setByLabelCopy("c", f.enc(3));
  // Nodes are executed by hand here, so the producers must come before the ADD that reads them.
  xn->execute();
  cn->execute();
  // Holding the tile itself allows its device to be checked after the ADD; moving it instead of
  // copying would show up as CPU 1.
  std::shared_ptr<Tile> kept = xn->getOutput();
  add->execute();
  EXPECT_EQ(xn->getState(), Node::READY);
  EXPECT_EQ(kept->getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(add->getOutput()->getCurrentDevice(), Device(DEVICE_CPU, 1));
}
}
#include "hebase/utils/BinIoUtils.h"
namespace {
// Writes a cache stream by hand with the same plaintext tile twice, once under ID 4 and once under
// the label "lab". The ID entry accepts a plaintext, but the labelled entry must be a CTile, so
// loading stops there.
TEST(RunAudit, LoadWrongClass)
{
  Fx f;
  PTile p(f.he);
  Encoder(f.he).encode(p, std::vector<double>{1});
  CtxtCacheMem src(f.he);
  src.setByIdShare(4, std::make_shared<CTile>(f.enc(1)));
  std::stringstream body;
  BinIoUtils::writeUint64(body, 0); // raw
  BinIoUtils::writeUint64(body, 1);
  BinIoUtils::writeUint64(body, 4);
  p.save(body);
  BinIoUtils::writeUint64(body, 1);
  BinIoUtils::writeString(body, "lab");
  p.save(body);
  CtxtCacheMem dst(f.he);
  std::string m = errorOf([&] { dst.loadImpl(body); });
  EXPECT_EQ(m, "Expected input to contain an object of type CTile. Instead found PTile");
  // A failed load is not rolled back: the entry read before the error stays, and the memory count
  // covers that one tile only.
  EXPECT_TRUE(dst.hasIdReady(4));
  EXPECT_EQ(dst.getMemoryUsed(), p.getEstimatedMemoryUsageBytes());
  std::cerr << dst.getMemoryUsed() << "\n";
}
}
namespace {
// Moves the plaintext's SET node from the worker's list to the pre-run list, then checks that a
// single preRun serves three runs, each giving 2 * 3 = 6.
TEST(RunAudit, PreRunNodesOfAHandMadeScheduleServeEveryRun)
{
  Fx f;
  CTile x = f.encRec(2);
  f.rec.labelCtxt(x, "x");
  PTile p(f.rec);
  Encoder(f.rec).encode(p, std::vector<std::complex<double>>{{3, 0}});
  x.multiplyPlain(p);
  f.rec.labelCtxt(x, "out");
  f.rec.flush();
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, f.rec.circuit, {WorkerMetadata(DEVICE_CPU, 0, 1)});
  std::vector<uint64_t>& list = s.workerAssignments[0];
  for (size_t i = 0; i < list.size(); ++i)
    if (std::string(s.circuit.getNodeById(list[i])->getGateListName()) == "SET") {
      // The ID is copied before erase shifts the list, and the loop ends at once, so the index is
      // not used on the changed list.
      s.preRunAssignments[0].push_back(list[i]);
      list.erase(list.begin() + i);
      break;
    }
  // The loop passes silently if it finds no SET node, so this confirms that one was really moved.
  ASSERT_EQ(s.preRunAssignments[0].size(), 1u);
  Runner r(f.he, s);
  r.preRun();
  Runner::profilingTime = 2;
  std::string saved = Runner::timeStatsFile;
  Runner::timeStatsFile = "/tmp/aud24-stats.out";
  for (int run = 0; run < 3; ++run) {
    r.setByLabelCopy("x", f.enc(2));
    r.run();
    std::shared_ptr<CTile> out = r.getCTileByLabel("out");
    ASSERT_NE(out, nullptr) << run;
    EXPECT_NEAR(Encoder(f.he).decryptDecodeDouble(*out)[0], 6, 1e-9);
    // Clearing must spare the pre-run result, since preRun is not repeated and the next run
    // multiplies by the same plaintext.
    r.clearAfterRun();
  }
  Runner::profilingTime.reset();
  Runner::timeStatsFile = saved;
}
}
