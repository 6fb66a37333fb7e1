// What the simulated contexts count (or, recording a circuit, what the HEFT
// scheduler costs) for relinearizations and polynomials, against what the
// CKKS backends do. Roads of calls on a raw product run on SEAL_CKKS,
// OpenFHE_CKKS and Lattigo_CKKS and on every simulated context:
// - the polynomials of the tile after each step: getSize on SEAL_CKKS and
//   OpenFHE_CKKS, the memory of the tile on Lattigo_CKKS, the count of the
//   simulated ciphertexts;
// - the relinearizations over the road: the key switches of the engine that
//   SEAL_CKKS and OpenFHE_CKKS stand on (rlwe::KeySwitchCounter, less the
//   road's rotations), those inside other operations and inside products
//   included; the "relinearize" counts of the simulated contexts; for a
//   recorded circuit, the HEFT scheduler's estimate where a relinearization
//   costs 1 and everything else nothing.
// Polynomial evaluations of a relinearized tile and of a raw product are
// compared the same way.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/HeftScheduler.h"
#include "circuit/Node.h"
#include "circuit/Schedule.h"
#include "circuit/WorkerMetadata.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingCiphertext.h"
#include "math/FunctionEvaluator.h"
#include "rlwe/Evaluator.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int TOP = 8;

HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, TOP, 30, 10);
}

// One context of each real backend for every case (read-only once made).
HeContext& backend(const std::string& name)
{
  static std::map<std::string, std::shared_ptr<HeContext>> made;
  std::shared_ptr<HeContext>& he = made[name];
  if (!he)
    he = HeContext::create(name, requirement());
  return *he;
}

const std::vector<std::string>& realBackends()
{
  static const std::vector<std::string> names = {"SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"};
  return names;
}

// The polynomials a tile holds, as its backend shows them.
int polynomials(const AbstractCiphertext& c)
{
  if (const auto* t = dynamic_cast<const TrackingCiphertext*>(&c))
    return t->getPolynomialCount();
  if (const auto* d = dynamic_cast<const DebugCiphertext*>(&c)) {
    EXPECT_EQ(polynomials(d->getFirst()), polynomials(d->getSecond())) << "the sides differ";
    return polynomials(d->getSecond());
  }
  if (dynamic_cast<const LattigoCiphertext*>(&c) != nullptr) {
    // degree + 1 polynomials of 2 * slots words for each prime of the level.
    const int64_t perPolynomial =
        static_cast<int64_t>(c.getChainIndex() + 1) * 2 * c.slotCount() * 8;
    return static_cast<int>(c.getEstimatedMemoryUsageBytes() / perPolynomial);
  }
  return static_cast<int>(c.getSize());
}

int polynomials(const CTile& t)
{
  return polynomials(t.getImpl());
}

// Measures under which the HEFT scheduler's estimate of a circuit is the
// number of relinearizations the backends make running it.
std::map<std::string, long> relinearizationsOnly(int slots)
{
  std::map<std::string, long> m;
  for (int op = RunStats::ENCODE; op <= RunStats::TO_DEVICE; ++op)
    for (int ci = -1; ci <= TOP; ++ci)
      for (DeviceType d : {DEVICE_CPU, DEVICE_GPU})
        m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci, slots, d)] =
            op == RunStats::RELINEARIZE ? 1 : 0;
  return m;
}

// The relinearizations the HEFT scheduler costs for a recorded circuit.
int heftRelinearizations(CircuitContext& rec)
{
  if (!rec.circuit.isCircuitReady())
    rec.flush();
  rec.setEstimatedMeasures(relinearizationsOnly(rec.slotCount()));
  circuit::HeftScheduler heft(rec, VERBOSITY_NONE);
  circuit::Schedule s;
  heft.compute(s, rec.circuit, {circuit::WorkerMetadata(DEVICE_CPU, 0, 1000000000)});
  int64_t total = 0;
  for (const auto& node : s.circuit.getNodes())
    total += heft.getNodeEstimatedDuration(node, s.workerMetadata[0]);
  return static_cast<int>(total);
}

// A simulated context of the table and the contexts it stands on; count()
// gives the relinearizations it simulated since its case's start().
struct Simulation
{
  std::vector<std::shared_ptr<HeContext>> keep;
  HeContext* he = nullptr;
  std::function<int()> relinearizations;
  // The recording context, for a circuit.
  CircuitContext* recorder = nullptr;
  // The real backend of a debug context's first side, whose refusals it
  // shares.
  std::string realSide;
};

int relinearizationsOf(const TrackingContext& counted)
{
  return counted.getRunStats()->getOperationCount(RunStats::RELINEARIZE);
}

// Counting on a Tracking context from now on.
void countOn(Simulation& s, TrackingContext& counted)
{
  counted.startOperationCountTrack();
  s.relinearizations = [&counted] { return relinearizationsOf(counted); };
}

template <class Context>
std::shared_ptr<Context> initialised()
{
  auto he = std::make_shared<Context>();
  he->init(requirement());
  return he;
}

// Simulations are made before their operands and count from start() on.
struct SimulationCase
{
  const char* name;
  std::function<Simulation()> make;
  std::function<void(Simulation&)> start;
};

std::vector<SimulationCase> simulations()
{
  auto alone = [](std::shared_ptr<HeContext> he) {
    Simulation s;
    s.keep = {std::move(he)};
    s.he = s.keep[0].get();
    return s;
  };
  auto tracking = [](Simulation& s) { countOn(s, dynamic_cast<TrackingContext&>(*s.keep[0])); };
  return {
      {"mockup", [alone] { return alone(initialised<MockupContext>()); }, tracking},
      {"empty", [alone] { return alone(initialised<EmptyContext>()); }, tracking},
      {"circuit",
       [alone] {
         Simulation s = alone(initialised<CircuitContext>());
         s.recorder = dynamic_cast<CircuitContext*>(s.he);
         return s;
       },
       // The circuit holds the whole road; its estimate is taken at the end.
       [](Simulation& s) { s.relinearizations = [&s] { return heftRelinearizations(*s.recorder); }; }},
      // With the traits of a backend that matches chain indexes itself, the
      // simulated ciphertexts lower the higher operand of a sum.
      {"mockup with the traits of OpenFHE_CKKS",
       [alone] {
         auto he = std::make_shared<MockupContext>();
         he->imitateTraits(backend("OpenFHE_CKKS").getTraits());
         he->init(requirement());
         return alone(he);
       },
       tracking},
      {"circuit imitating OpenFHE_CKKS",
       [alone] {
         auto he = std::make_shared<CircuitContext>();
         he->imitate(backend("OpenFHE_CKKS"));
         Simulation s = alone(he);
         s.recorder = he.get();
         return s;
       },
       [](Simulation& s) { s.relinearizations = [&s] { return heftRelinearizations(*s.recorder); }; }},
      // The mockup side counts what the SEAL_CKKS side does beside it.
      {"debug over SEAL_CKKS and the mockup",
       [] {
         Simulation s;
         s.keep = {initialised<MockupContext>()};
         s.keep.push_back(std::make_shared<DebugContext>(backend("SEAL_CKKS"), *s.keep[0], -1, false));
         s.he = s.keep.back().get();
         s.realSide = "SEAL_CKKS";
         return s;
       },
       [](Simulation& s) { countOn(s, dynamic_cast<TrackingContext&>(*s.keep[0])); }},
      {"debug over the mockup and the empty context",
       [] {
         Simulation s;
         s.keep = {initialised<MockupContext>(), initialised<EmptyContext>()};
         s.keep.push_back(std::make_shared<DebugContext>(*s.keep[0], *s.keep[1], -1, false));
         s.he = s.keep.back().get();
         return s;
       },
       [](Simulation& s) {
         auto& mockup = dynamic_cast<TrackingContext&>(*s.keep[0]);
         auto& empty = dynamic_cast<TrackingContext&>(*s.keep[1]);
         countOn(s, empty);
         mockup.startOperationCountTrack();
         // Both sides count alike.
         s.relinearizations = [&mockup, &empty] {
           EXPECT_EQ(relinearizationsOf(mockup), relinearizationsOf(empty)) << "the sides count differently";
           return relinearizationsOf(empty);
         };
       }},
  };
}

// The tiles a road or an evaluation works on: a and b encrypted at the top, c
// one chain index below, p a plaintext at the top.
struct Operands
{
  Encoder enc;
  CTile a, b, c;
  PTile p;

  explicit Operands(const HeContext& he) : enc(he), a(he), b(he), c(he), p(he)
  {
    std::vector<double> x(SLOTS), y(SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.9 * std::sin(0.37 * i);
      y[i] = 0.5 * std::cos(0.19 * i) + 0.2;
    }
    enc.encodeEncrypt(a, x);
    enc.encodeEncrypt(b, y);
    enc.encodeEncrypt(c, y, TOP - 1);
    enc.encode(p, y, TOP);
  }
};

// A tile through a save and a load, in place.
void saveAndLoad(CTile& t)
{
  std::stringstream s;
  t.save(s);
  CTile loaded(t.getHeContext());
  loaded.load(s);
  t = loaded;
}

struct Step
{
  const char* name;
  std::function<void(Operands&)> call;
  // Lattigo_CKKS brings a product not relinearized down without a rescale
  // where the chain index it reaches holds its scale (a lowering, a sum with
  // a lower tile), and rescales it after a product by a whole number: there
  // it may hold other polynomials than the other backends (it relinearizes
  // as often over the road).
  bool lattigoMayDiffer = false;
  // A save and a load: a recorded circuit takes the loaded tile as a new
  // input, encrypted from its values when the circuit runs.
  bool loads = false;
};

const Step RAW_PRODUCT{"a times b, raw", [](Operands& o) { o.a.multiplyRaw(o.b); }};
const Step RAW_SQUARE{"a squared, raw", [](Operands& o) { o.a.squareRaw(); }};
const Step RELINEARIZE{"relinearize", [](Operands& o) { o.a.relinearize(); }};
const Step SAVE_AND_LOAD{"saved and loaded", [](Operands& o) { saveAndLoad(o.a); }, false, true};

struct Road
{
  const char* name;
  std::vector<Step> steps;
  // The rotations of the road, key switches that relinearize nothing.
  int rotations = 0;
};

const std::vector<Road>& roads()
{
  static const std::vector<Road> all = {
      {"a fresh tile", {RELINEARIZE}},
      {"a raw product, relinearized twice", {RAW_PRODUCT, RELINEARIZE, RELINEARIZE}},
      {"a raw square", {RAW_SQUARE, RELINEARIZE}},
      {"a raw square saved and loaded", {RAW_SQUARE, SAVE_AND_LOAD, RELINEARIZE}},
      {"a raw product saved and loaded twice, then times a constant",
       {RAW_PRODUCT, SAVE_AND_LOAD, SAVE_AND_LOAD,
        {"times 0.5", [](Operands& o) { o.a.multiplyScalar(0.5); }}, RELINEARIZE}},
      {"a raw square lowered by one",
       {RAW_SQUARE, {"lowered by one", [](Operands& o) { o.a.setChainIndex(TOP - 1); }, true},
        RELINEARIZE}},
      {"a raw product lowered by three",
       {RAW_PRODUCT, {"lowered by three", [](Operands& o) { o.a.setChainIndex(TOP - 3); }, true},
        RELINEARIZE}},
      {"a raw product set to its own chain index",
       {RAW_PRODUCT, {"at its chain index", [](Operands& o) { o.a.setChainIndex(TOP); }}, RELINEARIZE}},
      {"a raw product times a constant",
       {RAW_PRODUCT, {"times 0.5", [](Operands& o) { o.a.multiplyScalar(0.5); }}, RELINEARIZE}},
      {"a raw product times a constant, raw",
       {RAW_PRODUCT, {"times 0.5, raw", [](Operands& o) { o.a.multiplyScalarRaw(0.5); }}, RELINEARIZE}},
      {"a raw product times whole numbers",
       {RAW_PRODUCT, {"times 3", [](Operands& o) { o.a.multiplyScalar(3); }, true},
        {"times 100", [](Operands& o) { o.a.multiplyScalar(100L); }, true}, RELINEARIZE}},
      {"a raw product times a plaintext",
       {RAW_PRODUCT, {"times p", [](Operands& o) { o.a.multiplyPlain(o.p); }}, RELINEARIZE}},
      {"a raw product times a plaintext, raw",
       {RAW_PRODUCT, {"times p, raw", [](Operands& o) { o.a.multiplyPlainRaw(o.p); }}, RELINEARIZE}},
      {"a raw product plus a tile one chain index down",
       {RAW_PRODUCT, {"plus c", [](Operands& o) { o.a.add(o.c); }, true}, RELINEARIZE}},
      {"a tile one chain index down plus a raw product",
       {RAW_PRODUCT,
        {"c plus it",
         [](Operands& o) {
           CTile sum = o.c;
           sum.add(o.a);
           o.a = sum;
         },
         true},
        RELINEARIZE}},
      {"a raw product rescaled, then lowered",
       {RAW_PRODUCT, {"rescaled", [](Operands& o) { o.a.rescale(); }},
        {"lowered by one", [](Operands& o) { o.a.setChainIndex(o.a.getChainIndex() - 1); }}, RELINEARIZE}},
      {"a raw product rescaled and negated",
       {RAW_PRODUCT, {"rescaled", [](Operands& o) { o.a.rescale(); }},
        {"negated", [](Operands& o) { o.a.negate(); }}, RELINEARIZE}},
      {"a product by a plaintext plus a raw product",
       {{"b times p, raw, plus b squared, raw",
         [](Operands& o) {
           CTile t = o.b;
           t.multiplyRaw(o.b);
           o.a.multiplyPlainRaw(o.p);
           o.a.add(t);
         }},
        RELINEARIZE}},
      {"a raw product minus a product by a plaintext",
       {RAW_PRODUCT,
        {"minus b times p, raw",
         [](Operands& o) {
           CTile t = o.b;
           t.multiplyPlainRaw(o.p);
           o.a.subRaw(t);
         }},
        RELINEARIZE}},
      {"a product by a plaintext", {{"times p, raw", [](Operands& o) { o.a.multiplyPlainRaw(o.p); }}, RELINEARIZE}},
      {"a product and a square",
       {{"times b", [](Operands& o) { o.a.multiply(o.b); }}, RELINEARIZE,
        {"squared", [](Operands& o) { o.a.square(); }}, RELINEARIZE}},
      {"a raw product times a tile, raw", {RAW_PRODUCT, RAW_PRODUCT, RELINEARIZE}},
      {"a tile times a raw product, raw",
       {{"b squared, raw, then a times b, raw",
         [](Operands& o) {
           o.b.squareRaw();
           o.a.multiplyRaw(o.b);
         }},
        RELINEARIZE,
        {"b relinearized", [](Operands& o) { o.b.relinearize(); }}}},
      {"a raw product squared", {RAW_PRODUCT, {"squared", [](Operands& o) { o.a.square(); }}}},
      {"a raw product times a tile", {RAW_PRODUCT, {"times b", [](Operands& o) { o.a.multiply(o.b); }}}},
      {"a copy of a raw product",
       {RAW_PRODUCT,
        {"copied into b, which is relinearized",
         [](Operands& o) {
           o.b = o.a;
           o.b.relinearize();
         }},
        RELINEARIZE}},
      {"a raw product rotated", {RAW_PRODUCT, {"rotated", [](Operands& o) { o.a.rotate(1); }}, RELINEARIZE}, 1},
      // On SEAL_CKKS only, a product by a plaintext.
      {"a raw product times the imaginary unit",
       {RAW_PRODUCT, {"times i", [](Operands& o) { o.a.multiplyImaginaryUnit(); }}, RELINEARIZE}},
  };
  return all;
}

// What a context does on a road: the polynomials of the tile after each step
// it computes, whether it computes all of them (a refusal ends the road), and
// the relinearizations over it where relinearizations is given.
struct Walk
{
  std::vector<int> polynomials;
  bool complete = false;
  std::string refusal;
  int relinearizations = -1;
};

Walk walk(const Road& road, const HeContext& he, const std::function<void()>& start,
          const std::function<int()>& relinearizations)
{
  Walk w;
  Operands o(he);
  start();
  try {
    for (const Step& step : road.steps) {
      step.call(o);
      w.polynomials.push_back(polynomials(o.a));
    }
    w.complete = true;
  } catch (const std::exception& e) {
    w.refusal = e.what();
  }
  if (w.complete && relinearizations)
    w.relinearizations = relinearizations();
  return w;
}

// SEAL_CKKS and OpenFHE_CKKS relinearize on the engine, whose key switches
// are counted; Lattigo_CKKS's are not.
Walk walkOnBackend(const Road& road, const std::string& name)
{
  const bool counted = name != "Lattigo_CKKS";
  return walk(
      road, backend(name), [counted] { if (counted) rlwe::KeySwitchCounter::start(); },
      [counted, &road]() -> int {
        if (!counted)
          return -1;
        uint64_t switches = 0;
        for (const auto& [primes, n] : rlwe::KeySwitchCounter::stop())
          switches += n;
        return static_cast<int>(switches) - road.rotations;
      });
}

TEST(SimulatedRelinearizationTest, RoadsCountWhatTheBackendsDo)
{
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    std::map<std::string, Walk> real;
    for (const std::string& name : realBackends())
      real[name] = walkOnBackend(road, name);
    // The reference: SEAL_CKKS and OpenFHE_CKKS, which agree where both
    // compute (each refuses only what it cannot compute: rotations of a raw
    // product on SEAL_CKKS, complex numbers on OpenFHE_CKKS).
    const Walk& seal = real["SEAL_CKKS"];
    const Walk& openFhe = real["OpenFHE_CKKS"];
    ASSERT_TRUE(seal.complete || openFhe.complete) << seal.refusal << " / " << openFhe.refusal;
    const Walk& expected = seal.complete ? seal : openFhe;
    if (seal.complete && openFhe.complete) {
      EXPECT_EQ(seal.polynomials, openFhe.polynomials) << "SEAL_CKKS against OpenFHE_CKKS";
      EXPECT_EQ(seal.relinearizations, openFhe.relinearizations) << "SEAL_CKKS against OpenFHE_CKKS";
    }
    // Lattigo_CKKS refuses products and rotations of a raw product, and
    // complex numbers.
    const Walk& lattigo = real["Lattigo_CKKS"];
    for (size_t i = 0; i < lattigo.polynomials.size(); ++i)
      EXPECT_TRUE(lattigo.polynomials[i] == expected.polynomials[i] || road.steps[i].lattigoMayDiffer)
          << "Lattigo_CKKS after " << road.steps[i].name << ": " << lattigo.polynomials[i] << " polynomials, not "
          << expected.polynomials[i];

    const bool loads = std::any_of(road.steps.begin(), road.steps.end(), [](const Step& s) { return s.loads; });
    for (const SimulationCase& k : simulations()) {
      SCOPED_TRACE(k.name);
      Simulation s = k.make();
      // A circuit takes a loaded tile as a new input (CircuitContextTest).
      if ((s.recorder != nullptr && loads) || (!s.realSide.empty() && !real[s.realSide].complete))
        continue;
      const Walk w = walk(road, *s.he, [&] { k.start(s); }, [&] { return s.relinearizations(); });
      ASSERT_TRUE(w.complete) << w.refusal;
      EXPECT_EQ(w.polynomials, expected.polynomials);
      EXPECT_EQ(w.relinearizations, expected.relinearizations);
    }
  }
}

// The oracle itself on the plainest roads: nothing to relinearize in a fresh
// tile, one relinearization of a raw product, on both counted backends.
TEST(SimulatedRelinearizationTest, TheBackendsRelinearizeOnlyMoreThanTwoPolynomials)
{
  for (const std::string name : {"SEAL_CKKS", "OpenFHE_CKKS"}) {
    SCOPED_TRACE(name);
    const Walk fresh = walkOnBackend(roads().at(0), name);
    EXPECT_EQ(fresh.polynomials, std::vector<int>{2});
    EXPECT_EQ(fresh.relinearizations, 0);
    const Walk product = walkOnBackend(roads().at(1), name);
    EXPECT_EQ(product.polynomials, (std::vector<int>{3, 2, 2}));
    EXPECT_EQ(product.relinearizations, 1);
  }
}

// A polynomial evaluation, by one method, of o.a in place.
struct Evaluation
{
  const char* name;
  std::function<void(const FunctionEvaluator&, Operands&)> run;
};

std::vector<Evaluation> evaluations()
{
  const std::vector<double> quintic = {0.1, -0.4, 0.3, 0.2, -0.5, 0.25};
  return {
      {"Paterson-Stockmeyer",
       [quintic](const FunctionEvaluator& fe, Operands& o) {
         fe.polyEvalInPlace(o.a, quintic, PATERSONSTOCKMAYER);
       }},
      {"efficient powers",
       [quintic](const FunctionEvaluator& fe, Operands& o) {
         fe.polyEvalInPlace(o.a, quintic, EFFICIENT_POWERS);
       }},
      {"minimal depth",
       [quintic](const FunctionEvaluator& fe, Operands& o) {
         fe.polyEvalInPlace(o.a, quintic, MIN_DEPTH);
       }},
      {"a linear polynomial",
       [](const FunctionEvaluator& fe, Operands& o) {
         fe.polyEvalInPlace(o.a, {0.5, 2.0}, MIN_DEPTH);
       }},
      {"a cubic in depth two",
       [](const FunctionEvaluator&, Operands& o) {
         FunctionEvaluator::deg3PolyEvalInPlace(o.a, {0.2, 0.7, -0.3, 0.4});
       }},
      {"by its roots",
       [](const FunctionEvaluator& fe, Operands& o) {
         fe.polyEvalByRootsInPlace(o.a, {0.3, -0.5, 0.2}, 1.5);
       }},
      {"encrypted coefficients",
       [](const FunctionEvaluator& fe, Operands& o) {
         fe.polyEvalInPlace(o.a, std::vector<CTile>{o.b, o.b, o.b});
       }},
  };
}

TEST(SimulatedRelinearizationTest, PolynomialsRelinearizeAsTheBackendsDo)
{
  for (const Evaluation& e : evaluations()) {
    SCOPED_TRACE(e.name);
    for (bool rawInput : {false, true}) {
      SCOPED_TRACE(rawInput ? "a raw product" : "a relinearized tile");
      const Road road{"", {rawInput ? RAW_PRODUCT : RELINEARIZE,
                           {"evaluated", [&e](Operands& o) { e.run(FunctionEvaluator(o.a.getHeContext()), o); }}}};
      const Walk seal = walkOnBackend(road, "SEAL_CKKS");
      const Walk openFhe = walkOnBackend(road, "OpenFHE_CKKS");
      ASSERT_TRUE(seal.complete) << seal.refusal;
      ASSERT_TRUE(openFhe.complete) << openFhe.refusal;
      EXPECT_EQ(seal.relinearizations, openFhe.relinearizations) << "SEAL_CKKS against OpenFHE_CKKS";
      for (const SimulationCase& k : simulations()) {
        SCOPED_TRACE(k.name);
        Simulation s = k.make();
        const Walk w = walk(road, *s.he, [&] { k.start(s); }, [&] { return s.relinearizations(); });
        ASSERT_TRUE(w.complete) << w.refusal;
        EXPECT_EQ(w.polynomials, seal.polynomials);
        EXPECT_EQ(w.relinearizations, seal.relinearizations);
      }
    }
  }
}

} // namespace
