// What the simulated contexts count (or, recording a circuit, record) for
// relinearizations, against what a real backend does: SEAL_CKKS relinearizes
// a ciphertext of more than 2 polynomials (a raw product, or what is computed
// from one without a relinearization) and does nothing for 2. Roads of calls
// run on SEAL_CKKS, where the tile's size before each relinearize says
// whether the backend works, and on every simulated context, whose count must
// agree. Polynomial evaluations of a relinearized tile (and of a raw product)
// relinearize once per product of ciphertexts they make (and once more for
// the raw product), on every simulated context.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/Node.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/FunctionEvaluator.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int TOP = 8;

HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, TOP, 30, 10);
}

// One SEAL_CKKS context for every case (read-only once made).
std::shared_ptr<HeContext> seal()
{
  static const std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", requirement());
  return he;
}

// A simulated context of the table, the contexts it stands on, and what it
// simulated since its case's start(): the relinearizations a real backend performs
// (those inside the products that relinearize included) and the products of
// two ciphertexts (raw or not).
struct Simulation
{
  std::vector<std::shared_ptr<HeContext>> keep;
  HeContext* he = nullptr;
  std::function<int()> relinearizations;
  std::function<int()> products;
};

// Counting on a Tracking context from now on.
void countOn(Simulation& s, TrackingContext& counted)
{
  counted.startOperationCountTrack();
  s.relinearizations = [&counted] {
    return counted.getRunStats()->getOperationCount(RunStats::RELINEARIZE);
  };
  s.products = [&counted] {
    const auto& stats = *counted.getRunStats();
    return stats.getOperationCount(RunStats::MULTIPLY_RAW) +
           stats.getOperationCount(RunStats::SQUARE_RAW);
  };
}

template <class Context>
std::shared_ptr<Context> initialised()
{
  auto he = std::make_shared<Context>();
  he->init(requirement());
  return he;
}

// The number of nodes of each gate recorded with ids above first, once the
// recording is flushed.
std::map<std::string, int> gatesOf(CircuitContext& he, uint64_t first)
{
  if (!he.circuit.isCircuitReady())
    he.flush();
  std::map<std::string, int> gates;
  for (const auto& node : he.circuit.getNodes())
    if (node->getId() > first)
      ++gates[node->getGateListName()];
  return gates;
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
  auto tracking = [](Simulation& s, HeContext& counted) {
    countOn(s, dynamic_cast<TrackingContext&>(counted));
  };
  return {
      {"mockup",
       [] {
         Simulation s;
         s.keep = {initialised<MockupContext>()};
         s.he = s.keep[0].get();
         return s;
       },
       [tracking](Simulation& s) { tracking(s, *s.keep[0]); }},
      {"empty",
       [] {
         Simulation s;
         s.keep = {initialised<EmptyContext>()};
         s.he = s.keep[0].get();
         return s;
       },
       [tracking](Simulation& s) { tracking(s, *s.keep[0]); }},
      {"circuit",
       [] {
         Simulation s;
         s.keep = {initialised<CircuitContext>()};
         s.he = s.keep[0].get();
         return s;
       },
       [](Simulation& s) {
         auto& rec = dynamic_cast<CircuitContext&>(*s.keep[0]);
         // Node ids grow: the nodes recorded from now on are those above.
         const uint64_t first = rec.circuit.getNewNodeId();
         s.relinearizations = [&rec, first] {
           std::map<std::string, int> g = gatesOf(rec, first);
           return g["RELIN"] + g["MUL"] + g["SQ"];
         };
         s.products = [&rec, first] {
           std::map<std::string, int> g = gatesOf(rec, first);
           return g["MUL"] + g["SQ"] + g["MUL_RAW"] + g["SQ_RAW"];
         };
       }},
      // The mockup side counts what the SEAL_CKKS side does beside it.
      {"debug over SEAL_CKKS and the mockup",
       [] {
         Simulation s;
         s.keep = {seal(), initialised<MockupContext>()};
         s.keep.push_back(std::make_shared<DebugContext>(*s.keep[0], *s.keep[1], -1, false));
         s.he = s.keep.back().get();
         return s;
       },
       [tracking](Simulation& s) { tracking(s, *s.keep[1]); }},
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
           const int m = mockup.getRunStats()->getOperationCount(RunStats::RELINEARIZE);
           const int e = empty.getRunStats()->getOperationCount(RunStats::RELINEARIZE);
           EXPECT_EQ(m, e) << "the sides count differently";
           return e;
         };
       }},
  };
}

// The tiles a road or an evaluation works on, encrypted at the top.
struct Operands
{
  Encoder enc;
  CTile a, b;
  PTile p;

  explicit Operands(const HeContext& he) : enc(he), a(he), b(he), p(he)
  {
    std::vector<double> x(SLOTS), y(SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.9 * std::sin(0.37 * i);
      y[i] = 0.5 * std::cos(0.19 * i) + 0.2;
    }
    enc.encodeEncrypt(a, x);
    enc.encodeEncrypt(b, y);
    enc.encode(p, y, TOP);
  }
};

enum class Kind
{
  OTHER,
  // The tile relinearized: the backend works where it holds more than 2
  // polynomials.
  RELINEARIZE,
  // A product that relinearizes itself: one relinearization.
  PRODUCT,
};

struct Step
{
  Kind kind;
  std::function<void(Operands&)> call;
  // The tile a RELINEARIZE step relinearizes.
  CTile& (*tile)(Operands&) = [](Operands& o) -> CTile& { return o.a; };
};

const Step RELINEARIZE_A{Kind::RELINEARIZE, [](Operands& o) { o.a.relinearize(); }};
const Step RELINEARIZE_B{Kind::RELINEARIZE, [](Operands& o) { o.b.relinearize(); },
                         [](Operands& o) -> CTile& { return o.b; }};
const Step RAW_PRODUCT{Kind::OTHER, [](Operands& o) { o.a.multiplyRaw(o.b); }};

struct Road
{
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Road>& roads()
{
  static const std::vector<Road> all = {
      {"a fresh tile", {RELINEARIZE_A}},
      {"a raw product, relinearized twice", {RAW_PRODUCT, RELINEARIZE_A, RELINEARIZE_A}},
      {"a raw square", {{Kind::OTHER, [](Operands& o) { o.a.squareRaw(); }}, RELINEARIZE_A}},
      // Sums of operands at one scale: a product by a plaintext (2
      // polynomials) and a raw product (3).
      {"a product by a plaintext plus a raw product",
       {{Kind::OTHER,
         [](Operands& o) {
           CTile t = o.b;
           t.multiplyRaw(o.b);
           o.a.multiplyPlainRaw(o.p);
           o.a.add(t);
         }},
        RELINEARIZE_A}},
      {"a raw product minus a product by a plaintext",
       {RAW_PRODUCT,
        {Kind::OTHER,
         [](Operands& o) {
           CTile t = o.b;
           t.multiplyPlainRaw(o.p);
           o.a.subRaw(t);
         }},
        RELINEARIZE_A}},
      {"a raw product rescaled and negated",
       {RAW_PRODUCT, {Kind::OTHER, [](Operands& o) { o.a.rescale(); }},
        {Kind::OTHER, [](Operands& o) { o.a.negate(); }}, RELINEARIZE_A}},
      {"a product by a plaintext",
       {{Kind::OTHER, [](Operands& o) { o.a.multiplyPlainRaw(o.p); }}, RELINEARIZE_A}},
      {"a product and a square",
       {{Kind::PRODUCT, [](Operands& o) { o.a.multiply(o.b); }}, RELINEARIZE_A,
        {Kind::PRODUCT, [](Operands& o) { o.a.square(); }}, RELINEARIZE_A}},
      {"a copy of a raw product",
       {RAW_PRODUCT, {Kind::OTHER, [](Operands& o) { o.b = o.a; }}, RELINEARIZE_B, RELINEARIZE_A}},
  };
  return all;
}

// What SEAL_CKKS does on the road: the relinearizations it performs, told
// by the size of the tile before each relinearize.
int relinearizationsOnSeal(const Road& road)
{
  Operands o(*seal());
  int n = 0;
  for (const Step& s : road.steps) {
    if (s.kind == Kind::PRODUCT)
      ++n;
    if (s.kind == Kind::RELINEARIZE && s.tile(o).getSize() > 2)
      ++n;
    s.call(o);
  }
  return n;
}

TEST(SimulatedRelinearizationTest, RoadsCountWhatSealCkksRelinearizes)
{
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    const int expected = relinearizationsOnSeal(road);
    for (const SimulationCase& k : simulations()) {
      SCOPED_TRACE(k.name);
      Simulation s = k.make();
      Operands o(*s.he);
      k.start(s);
      for (const Step& step : road.steps)
        step.call(o);
      EXPECT_EQ(s.relinearizations(), expected);
    }
  }
}

// The oracle itself on the two plainest roads: SEAL_CKKS relinearizes
// nothing of a fresh tile and a raw product once.
TEST(SimulatedRelinearizationTest, SealCkksRelinearizesOnlyMoreThanTwoPolynomials)
{
  EXPECT_EQ(relinearizationsOnSeal(roads().at(0)), 0);
  EXPECT_EQ(relinearizationsOnSeal(roads().at(1)), 1);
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

TEST(SimulatedRelinearizationTest, PolynomialsRelinearizeOncePerProductOfCiphertexts)
{
  for (const Evaluation& e : evaluations()) {
    SCOPED_TRACE(e.name);
    for (bool rawInput : {false, true}) {
      SCOPED_TRACE(rawInput ? "a raw product" : "a relinearized tile");
      for (const SimulationCase& k : simulations()) {
        SCOPED_TRACE(k.name);
        Simulation s = k.make();
        Operands o(*s.he);
        if (rawInput)
          o.a.multiplyRaw(o.b);
        else
          o.a.relinearize();
        const FunctionEvaluator fe(*s.he);
        k.start(s);
        e.run(fe, o);
        // The raw product made before counting is relinearized once more.
        EXPECT_EQ(s.relinearizations(), s.products() + (rawInput ? 1 : 0));
      }
    }
  }
}

} // namespace
