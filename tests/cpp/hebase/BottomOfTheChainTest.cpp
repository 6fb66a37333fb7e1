// Every product form, lowering, rotation and inner sum, clearing slots and
// scale changes, one step past the depth and at the bottom of the chain, on
// every backend: OpenFHE BGV, the mockup, the debug context (over two BGV
// contexts, so that its forwarding keeps their rules), the data-less empty
// context, SEAL_CKKS, OpenFHE_CKKS and Lattigo_CKKS. A rule written for one
// scheme must not drop another's guard unseen: each road gives the right
// values (integers modulo t, centred, on BGV, against a computation in the
// clear here; doubles within the measured precision on CKKS) or is refused
// leaving its tile as it was (saved form, chain index and scale).

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"
#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int DEPTH = 2;
const int FRACTION = 40;
const int64_t T = 65537;

HeConfigRequirement requirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, DEPTH, FRACTION, 10);
  req.plaintextModulus = static_cast<int>(T);
  return req;
}

std::shared_ptr<HeContext> bgv()
{
  auto he = std::make_shared<OpenFheBgvContext>();
  he->init(requirement());
  return he;
}

// A backend of the table, and the contexts it stands on.
struct Backend
{
  std::string name;
  std::vector<std::shared_ptr<HeContext>> keep;
  HeContext* he = nullptr;
  // Integers modulo T (the values of the rows are integers then).
  bool modular = false;
  // Whether its tiles hold values (the empty context's hold a chain index).
  bool values = true;
  // Whether its tiles save (the empty context's never do).
  bool saves = true;
};

Backend backendNamed(const std::string& name)
{
  Backend b;
  b.name = name;
  if (name == "BGV") {
    b.keep = {bgv()};
    b.modular = true;
  } else if (name == "Debug") {
    b.keep = {bgv(), bgv()};
    b.keep.push_back(std::make_shared<DebugContext>(*b.keep[0], *b.keep[1], 0, false));
    b.modular = true;
  } else if (name == "Mockup") {
    auto m = std::make_shared<MockupContext>();
    m->init(requirement());
    b.keep = {m};
  } else if (name == "Empty") {
    auto e = std::make_shared<EmptyContext>();
    e->init(requirement());
    b.keep = {e};
    b.values = false;
    b.saves = false;
  } else {
    b.keep = {HeContext::create(name, requirement())};
  }
  b.he = b.keep.back().get();
  return b;
}

// Slot values in the clear: integers modulo T, centred, or real numbers.
struct Clear
{
  std::vector<double> v;
  bool modular = false;

  Clear reduced() const
  {
    Clear r = *this;
    if (modular) {
      for (double& x : r.v) {
        double m = std::fmod(x, static_cast<double>(T));
        if (m > T / 2)
          m -= T;
        if (m < -(T / 2))
          m += T;
        x = m;
      }
    }
    return r;
  }
  Clear times(const Clear& o) const
  {
    Clear r = *this;
    for (size_t i = 0; i < v.size(); ++i)
      r.v[i] = v[i] * o.v[i];
    return r.reduced();
  }
  Clear plus(const Clear& o) const
  {
    Clear r = *this;
    for (size_t i = 0; i < v.size(); ++i)
      r.v[i] = v[i] + o.v[i];
    return r.reduced();
  }
  Clear scaled(double k) const
  {
    Clear r = *this;
    for (double& x : r.v)
      x *= k;
    return r.reduced();
  }
  // Slot i receives slot i + k.
  Clear rotated(int k) const
  {
    Clear r = *this;
    for (size_t i = 0; i < v.size(); ++i)
      r.v[i] = v[(i + k) % v.size()];
    return r;
  }
  Clear summed() const
  {
    Clear r = *this;
    double s = 0;
    for (double x : v)
      s = modular ? Clear{{s + x}, true}.reduced().v[0] : s + x;
    std::fill(r.v.begin(), r.v.end(), s);
    return r;
  }
  Clear cleared(int n) const
  {
    Clear r = *this;
    std::fill(r.v.end() - n, r.v.end(), 0.0);
    return r;
  }
};

// The operand of a road's last call, the values it then holds, and the call.
struct Road
{
  CTile operand;
  Clear expected;
  std::function<void(CTile&)> last;
};

// The values the rows start from. On BGV they span the plaintext range: x
// runs through [-100, 99], y lies within a few units of +-T/2.
class Roads
{
public:
  explicit Roads(const Backend& b) : he(*b.he), enc(he)
  {
    x.modular = y.modular = b.modular;
    for (int i = 0; i < SLOTS; ++i) {
      if (b.modular) {
        x.v.push_back((i % 200) - 100);
        y.v.push_back(i % 2 == 0 ? T / 2 - i % 11 : -(T / 2) + i % 13);
      } else {
        x.v.push_back(0.5 * std::cos(0.7 * i) + 0.3);
        y.v.push_back(0.8 * std::sin(1.3 * i));
      }
    }
  }

  CTile fresh(const Clear& c, int chainIndex = -1) const
  {
    CTile t(he);
    enc.encodeEncrypt(t, c.v, chainIndex);
    return t;
  }

  PTile plain(const Clear& c, int chainIndex = -1) const
  {
    PTile p(he);
    enc.encode(p, c.v, chainIndex);
    return p;
  }

  // As many squares of x as the depth: no level is left for another product.
  Road pastTheDepth(std::function<void(CTile&)> last, std::function<Clear(const Clear&)> expected) const
  {
    CTile c = fresh(x);
    Clear v = x;
    for (int i = 0; i < DEPTH; ++i) {
      c.square();
      v = v.times(v);
    }
    return Road{c, expected(v), std::move(last)};
  }

  // x encrypted at chain index 0.
  Road atTheBottom(std::function<void(CTile&)> last, std::function<Clear(const Clear&)> expected) const
  {
    return Road{fresh(x, 0), expected(x), std::move(last)};
  }

  const HeContext& he;
  const Encoder enc;
  Clear x, y;
};

// What a road ends in on a backend: the right values, a refusal whose message
// holds says, or either (where another change may turn one into the other).
struct Outcome
{
  enum Kind
  {
    VALUES,
    REFUSED,
    EITHER
  } kind;
  const char* says;
};

const Outcome VALUES{Outcome::VALUES, ""};
const Outcome EITHER{Outcome::EITHER, ""};
// Every refusal of a product past the depth names the chain index.
const Outcome PAST_DEPTH{Outcome::REFUSED, "chain index"};
const Outcome NOT_WHOLE{Outcome::REFUSED, "is not a whole number"};
const Outcome RELINEARIZE_FIRST{Outcome::REFUSED, "relinearize"};
const Outcome RAW_TWICE{Outcome::REFUSED, "multiplyRaw twice without linearization in between"};
const Outcome NO_SCALE_CHANGES{Outcome::REFUSED, "setScale not implemented"};
// The empty context changes no scale.
const Outcome NOT_IMPLEMENTED{Outcome::REFUSED, "Not implemented"};

struct Row
{
  std::string name;
  std::function<Road(const Roads&)> make;
  Outcome all;
  // Outcomes that differ from all, by backend.
  std::map<std::string, Outcome> except;
  // The CKKS tolerance, relative to the largest value, in units of
  // toleranceOf for a product of values up to 1 (see the test).
  double tolerances = 2;
  // Tolerances other than tolerances, by backend: a loss of precision on a
  // road, known and not yet mended, still held apart from a wrapped scale.
  std::map<std::string, double> wider = {};
};

// The plaintext and ciphertext operands of the products.
std::function<void(CTile&)> withPlain(const Roads& r, std::function<void(CTile&, const PTile&)> f)
{
  const PTile p = r.plain(r.y);
  return [p, f](CTile& c) { f(c, p); };
}

std::function<void(CTile&)> withFresh(const Roads& r, std::function<void(CTile&, const CTile&)> f)
{
  const CTile o = r.fresh(r.y);
  return [o, f](CTile& c) { f(c, o); };
}

// The product forms, each one step past the depth or at the bottom of the
// chain: the refusal comes before the tile changes on every backend. A whole
// factor is a product on BGV only (the CKKS backends multiply by an integer
// without a level), and a scale change one there; a factor that is not whole
// has no value modulo t.
std::vector<Row> productRows()
{
  using Make = std::function<Road(const Roads&, std::function<void(CTile&)>, std::function<Clear(const Clear&)>)>;
  const std::vector<std::pair<const char*, Make>> places = {
      {"past the depth",
       [](const Roads& r, std::function<void(CTile&)> last, std::function<Clear(const Clear&)> e) {
         return r.pastTheDepth(std::move(last), std::move(e));
       }},
      {"at chain index 0",
       [](const Roads& r, std::function<void(CTile&)> last, std::function<Clear(const Clear&)> e) {
         return r.atTheBottom(std::move(last), std::move(e));
       }},
  };
  struct Form
  {
    const char* name;
    std::function<std::function<void(CTile&)>(const Roads&)> call;
    std::function<Clear(const Roads&, const Clear&)> expected;
    Outcome all;
    std::map<std::string, Outcome> except;
  };
  const auto timesY = [](const Roads& r, const Clear& v) { return v.times(r.y); };
  // The data-less empty context counts a raw product at any chain index (its
  // rescale is refused).
  const std::map<std::string, Outcome> counted = {{"Empty", VALUES}};
  const std::map<std::string, Outcome> notWhole = {{"BGV", NOT_WHOLE}, {"Debug", NOT_WHOLE}};
  const std::map<std::string, Outcome> integerFactorIsNoProduct = {
      {"Mockup", VALUES}, {"Empty", VALUES}, {"SEAL_CKKS", VALUES}, {"OpenFHE_CKKS", VALUES}, {"Lattigo_CKKS", VALUES}};
  const std::vector<Form> forms = {
      {"square", [](const Roads&) { return [](CTile& c) { c.square(); }; },
       [](const Roads&, const Clear& v) { return v.times(v); }, PAST_DEPTH, {}},
      {"squareRaw", [](const Roads&) { return [](CTile& c) { c.squareRaw(); }; },
       [](const Roads&, const Clear& v) { return v.times(v); }, PAST_DEPTH, counted},
      {"multiply", [](const Roads& r) { return withFresh(r, [](CTile& c, const CTile& o) { c.multiply(o); }); },
       timesY, PAST_DEPTH, {}},
      {"multiplyRaw, relinearize and rescale",
       [](const Roads& r) {
         return withFresh(r, [](CTile& c, const CTile& o) {
           c.multiplyRaw(o);
           c.relinearize();
           c.rescale();
         });
       },
       timesY, PAST_DEPTH, {}},
      {"getMultiply",
       [](const Roads& r) { return withFresh(r, [](CTile& c, const CTile& o) { c = c.getMultiply(o); }); }, timesY,
       PAST_DEPTH, {}},
      {"getMultiplyRaw",
       [](const Roads& r) { return withFresh(r, [](CTile& c, const CTile& o) { c = c.getMultiplyRaw(o); }); },
       timesY, PAST_DEPTH, counted},
      {"multiplyPlain",
       [](const Roads& r) { return withPlain(r, [](CTile& c, const PTile& p) { c.multiplyPlain(p); }); }, timesY,
       PAST_DEPTH, {}},
      {"multiplyPlainRaw",
       [](const Roads& r) { return withPlain(r, [](CTile& c, const PTile& p) { c.multiplyPlainRaw(p); }); },
       timesY, PAST_DEPTH, counted},
      {"getMultiplyPlain",
       [](const Roads& r) { return withPlain(r, [](CTile& c, const PTile& p) { c = c.getMultiplyPlain(p); }); },
       timesY, PAST_DEPTH, {}},
      {"getMultiplyPlainRaw",
       [](const Roads& r) {
         return withPlain(r, [](CTile& c, const PTile& p) { c = c.getMultiplyPlainRaw(p); });
       },
       timesY, PAST_DEPTH, counted},
      {"clearLastNSlots", [](const Roads&) { return [](CTile& c) { c.clearLastNSlots(5); }; },
       [](const Roads&, const Clear& v) { return v.cleared(5); }, PAST_DEPTH, {}},
      {"multiplyScalar -3", [](const Roads&) { return [](CTile& c) { c.multiplyScalar(-3L); }; },
       [](const Roads&, const Clear& v) { return v.scaled(-3); }, PAST_DEPTH, integerFactorIsNoProduct},
      {"multiplyScalar 2.5", [](const Roads&) { return [](CTile& c) { c.multiplyScalar(2.5); }; },
       [](const Roads&, const Clear& v) { return v.scaled(2.5); }, PAST_DEPTH, notWhole},
      {"multiplyScalarRaw 2.5", [](const Roads&) { return [](CTile& c) { c.multiplyScalarRaw(2.5); }; },
       [](const Roads&, const Clear& v) { return v.scaled(2.5); }, PAST_DEPTH,
       {{"BGV", NOT_WHOLE}, {"Debug", NOT_WHOLE}, {"Empty", VALUES}}},
      {"multiplyByChangingScale 3", [](const Roads&) { return [](CTile& c) { c.multiplyByChangingScale(3); }; },
       [](const Roads&, const Clear& v) { return v.scaled(3); }, PAST_DEPTH,
       {{"Mockup", VALUES}, {"Empty", NOT_IMPLEMENTED}, {"SEAL_CKKS", VALUES}, {"OpenFHE_CKKS", VALUES},
        {"Lattigo_CKKS", NO_SCALE_CHANGES}}},
  };
  std::vector<Row> rows;
  for (const auto& place : places) {
    for (const Form& f : forms) {
      Make make = place.second;
      auto call = f.call;
      auto expected = f.expected;
      rows.push_back(Row{std::string(f.name) + " " + place.first,
                         [make, call, expected](const Roads& r) {
                           const Roads* roads = &r;
                           return make(r, call(r), [roads, expected](const Clear& v) { return expected(*roads, v); });
                         },
                         f.all, f.except});
    }
  }
  return rows;
}

// Roads that keep within the depth, or need no level: every backend computes
// them. A lowering switches a BGV product down (its noise divided by the
// primes it leaves), and the first prime holds the noise of a sum of every
// slot.
std::vector<Row> lowRows()
{
  const auto lowered = [](std::function<void(CTile&)> lower) {
    return [lower](const Roads& r) {
      CTile c = r.fresh(r.x);
      c.square();
      return Road{c, r.x.times(r.x), lower};
    };
  };
  return {
      {"a square at the top set to chain index 0", lowered([](CTile& c) { c.setChainIndex(0); }), VALUES, {}},
      {"a square at the top reduced to chain index 0", lowered([](CTile& c) {
         while (c.getChainIndex() > 0)
           c.reduceChainIndex();
       }),
       VALUES, {}},
      {"a product by a whole number at the top reduced to chain index 0",
       [](const Roads& r) {
         CTile c = r.fresh(r.x);
         c.multiplyScalar(3L);
         return Road{c, r.x.scaled(3), [](CTile& t) {
                       while (t.getChainIndex() > 0)
                         t.reduceChainIndex();
                     }};
       },
       VALUES, {}},
      {"a product not yet rescaled at chain index 1 set to chain index 0",
       [](const Roads& r) {
         CTile c = r.fresh(r.x, 1).getMultiplyRaw(r.fresh(r.y, 1));
         c.relinearize();
         return Road{c, r.x.times(r.y), [](CTile& t) { t.setChainIndex(0); }};
       },
       VALUES, {}},
      {"a product not yet rescaled at chain index 1 plus a tile at chain index 0",
       [](const Roads& r) {
         CTile c = r.fresh(r.x, 1).getMultiplyRaw(r.fresh(r.y, 1));
         c.relinearize();
         const CTile low = r.fresh(r.y, 0);
         return Road{c, r.x.times(r.y).plus(r.y), [low](CTile& t) { t.add(low); }};
       },
       VALUES, {}},
      {"an inner sum at the top set to chain index 0",
       [](const Roads& r) {
         CTile c = r.fresh(r.x);
         c.innerSum();
         return Road{c, r.x.summed(), [](CTile& t) { t.setChainIndex(0); }};
       },
       VALUES, {}},
      {"an inner sum at chain index 0",
       [](const Roads& r) { return r.atTheBottom([](CTile& c) { c.innerSum(); }, [](const Clear& v) { return v.summed(); }); },
       VALUES, {}},
      {"an inner sum of the last product",
       [](const Roads& r) {
         return r.pastTheDepth([](CTile& c) { c.innerSum(); }, [](const Clear& v) { return v.summed(); });
       },
       VALUES, {}},
      {"rotations at chain index 0",
       [](const Roads& r) {
         return r.atTheBottom(
             [](CTile& c) {
               c.rotate(1);
               c.rotate(-3);
             },
             [](const Clear& v) { return v.rotated(SLOTS - 2); });
       },
       VALUES, {}},
      {"sums at chain index 0",
       [](const Roads& r) {
         const CTile o = r.fresh(r.y, 0);
         return Road{r.fresh(r.x, 0), r.x.plus(r.y).plus(r.y).scaled(-1), [o](CTile& c) {
                       c.add(o);
                       c.addRaw(o);
                       c.negate();
                     }};
       },
       VALUES, {}},
      {"a raw square of a raw square with levels left",
       [](const Roads& r) {
         CTile c = r.fresh(r.x);
         c.squareRaw();
         const Clear xx = r.x.times(r.x);
         return Road{c, xx.times(xx), [](CTile& t) { t.squareRaw(); }};
       },
       VALUES, {{"Lattigo_CKKS", RAW_TWICE}}, 40},
      {"a raw square times a fresh tile, raw, with levels left",
       [](const Roads& r) {
         CTile c = r.fresh(r.x);
         c.squareRaw();
         const CTile o = r.fresh(r.y);
         return Road{c, r.x.times(r.x).times(r.y), [o](CTile& t) { t.multiplyRaw(o); }};
       },
       VALUES, {{"Lattigo_CKKS", RAW_TWICE}}},
      {"multiplyByChangingScale 3 at the top",
       [](const Roads& r) {
         return Road{r.fresh(r.x), r.x.scaled(3), [](CTile& c) { c.multiplyByChangingScale(3); }};
       },
       VALUES, {{"Empty", NOT_IMPLEMENTED}, {"Lattigo_CKKS", NO_SCALE_CHANGES}}},
      // A factor below 1 is refused where it cannot wrap on some CKKS backends,
      // which another change may lift; BGV refuses it wherever it is.
      {"multiplyByChangingScale 0.5 at the top",
       [](const Roads& r) {
         return Road{r.fresh(r.x), r.x.scaled(0.5), [](CTile& c) { c.multiplyByChangingScale(0.5); }};
       },
       EITHER, {{"BGV", NOT_WHOLE}, {"Debug", NOT_WHOLE}, {"Mockup", VALUES}, {"Empty", NOT_IMPLEMENTED}}},
      {"multiplyByChangingScale 1 at chain index 0",
       [](const Roads& r) {
         return r.atTheBottom([](CTile& c) { c.multiplyByChangingScale(1); }, [](const Clear& v) { return v; });
       },
       VALUES, {{"Empty", NOT_IMPLEMENTED}, {"Lattigo_CKKS", NO_SCALE_CHANGES}}},
      {"multiplyScalarRaw 2.5 at the top",
       [](const Roads& r) {
         return Road{r.fresh(r.x), r.x.scaled(2.5), [](CTile& c) { c.multiplyScalarRaw(2.5); }};
       },
       VALUES, {{"BGV", NOT_WHOLE}, {"Debug", NOT_WHOLE}}},
  };
}

// The product forms of a product not relinearized (a raw square, 3
// polynomials). With levels left every backend that forms them computes them
// (SEAL_CKKS and OpenFHE_CKKS rescale such an operand first, relinearized, so
// that the rounding of its rescale is not multiplied by the square of the
// secret key; BGV relinearizes it before a product that is relinearized).
// Lattigo_CKKS refuses a product of it by a ciphertext. A raw square at chain
// index 1, whose rescale leaves no level below the product, is refused before
// it changes; the mockup and the data-less context, which take a product to
// cost the one level, compute it.
std::vector<Row> rawSquareRows()
{
  struct Form
  {
    const char* name;
    std::function<std::function<void(CTile&)>(const Roads&)> call;
    std::function<Clear(const Roads&, const Clear&)> expected;
    // Outcomes other than the place's, on any place.
    std::map<std::string, Outcome> except;
    std::map<std::string, double> wider = {};
  };
  const auto timesY = [](const Roads& r, const Clear& v) { return v.times(r.y); };
  const std::map<std::string, Outcome> rawTwice = {{"Lattigo_CKKS", RAW_TWICE}};
  const std::map<std::string, Outcome> relinearizeFirst = {{"Lattigo_CKKS", RELINEARIZE_FIRST}};
  const std::map<std::string, Outcome> notWhole = {{"BGV", NOT_WHOLE}, {"Debug", NOT_WHOLE}};
  const std::vector<Form> forms = {
      {"square", [](const Roads&) { return [](CTile& c) { c.square(); }; },
       [](const Roads&, const Clear& v) { return v.times(v); }, relinearizeFirst},
      {"squareRaw", [](const Roads&) { return [](CTile& c) { c.squareRaw(); }; },
       [](const Roads&, const Clear& v) { return v.times(v); }, rawTwice},
      {"multiply", [](const Roads& r) { return withFresh(r, [](CTile& c, const CTile& o) { c.multiply(o); }); },
       timesY, relinearizeFirst},
      {"getMultiplyRaw",
       [](const Roads& r) { return withFresh(r, [](CTile& c, const CTile& o) { c = c.getMultiplyRaw(o); }); },
       timesY, rawTwice},
      {"multiplyPlain",
       [](const Roads& r) { return withPlain(r, [](CTile& c, const PTile& p) { c.multiplyPlain(p); }); }, timesY,
       {}},
      {"multiplyPlainRaw",
       [](const Roads& r) { return withPlain(r, [](CTile& c, const PTile& p) { c.multiplyPlainRaw(p); }); },
       timesY, {}},
      {"multiplyScalar 2.5", [](const Roads&) { return [](CTile& c) { c.multiplyScalar(2.5); }; },
       [](const Roads&, const Clear& v) { return v.scaled(2.5); }, notWhole},
      {"multiplyScalarRaw 2.5", [](const Roads&) { return [](CTile& c) { c.multiplyScalarRaw(2.5); }; },
       [](const Roads&, const Clear& v) { return v.scaled(2.5); }, notWhole},
  };
  std::vector<Row> rows;
  for (const Form& f : forms) {
    for (bool levelsLeft : {true, false}) {
      auto call = f.call;
      auto expected = f.expected;
      const int chainIndex = levelsLeft ? -1 : 1;
      std::map<std::string, Outcome> except = f.except;
      if (!levelsLeft) {
        except.emplace("Mockup", VALUES);
        except.emplace("Empty", VALUES);
      }
      rows.push_back(Row{std::string("a raw square ") + (levelsLeft ? "with levels left" : "at chain index 1") +
                             ", then " + f.name,
                         [call, expected, chainIndex](const Roads& r) {
                           CTile c = r.fresh(r.x, chainIndex);
                           c.squareRaw();
                           return Road{c, expected(r, r.x.times(r.x)), call(r)};
                         },
                         levelsLeft ? VALUES : PAST_DEPTH, except, 2, f.wider});
    }
  }
  return rows;
}

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

class BottomOfTheChainTest : public testing::TestWithParam<std::string>
{
};

TEST_P(BottomOfTheChainTest, EveryRoadGivesTheValuesOrIsRefusedLeavingItsTileAsItWas)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  const Backend b = backendNamed(GetParam());
  const Roads roads(b);
  // Over 100 runs of the table, the worst error of a road, relative to its
  // largest value, was 0.52 of this unit (a product past the depth by -3 on
  // SEAL_CKKS), 0.45 after rotations, and 8.7 for SEAL_CKKS's raw square of a
  // raw square (its decryption of s^4): each tolerance is about two bits
  // above. A road whose scale wraps errs by thousands of units.
  const double unit = toleranceOf(2 * SLOTS, FRACTION, 1, true, false);
  std::vector<Row> rows = productRows();
  for (Row& r : lowRows())
    rows.push_back(std::move(r));
  for (Row& r : rawSquareRows())
    rows.push_back(std::move(r));
  for (const Row& row : rows) {
    SCOPED_TRACE(b.name + ": " + row.name);
    const auto it = row.except.find(b.name);
    const Outcome want = it == row.except.end() ? row.all : it->second;
    Road road = row.make(roads);
    const std::string before = b.saves ? savedBytes(road.operand) : "";
    const int chainIndex = road.operand.getChainIndex();
    const double scale = road.operand.getScale();
    std::string refusal;
    bool refused = false;
    try {
      road.last(road.operand);
    } catch (const std::exception& e) {
      refused = true;
      refusal = e.what();
    }
    if (report)
      std::cout << "OUTCOME " << b.name << " | " << row.name << " | " << (refused ? refusal : "values") << std::endl;
    if (refused) {
      EXPECT_NE(want.kind, Outcome::VALUES) << refusal;
      EXPECT_TRUE(HasSubstr(refusal, want.says));
      EXPECT_EQ(road.operand.getChainIndex(), chainIndex);
      EXPECT_EQ(road.operand.getScale(), scale);
      if (b.saves) {
        EXPECT_TRUE(savedBytes(road.operand) == before) << "the refused call changed its tile";
      }
      continue;
    }
    EXPECT_NE(want.kind, Outcome::REFUSED) << "computed where " << want.says << " was due";
    if (!b.values)
      continue;
    CTile c = road.operand;
    if (b.name != "SEAL_CKKS" && b.name != "BGV" && b.name != "Debug")
      c.relinearize(); // Lattigo decrypts degree 1 only
    const std::vector<double> got = roads.enc.decryptDecodeDouble(c);
    if (b.modular) {
      int wrong = 0, first = -1;
      for (int i = 0; i < SLOTS; ++i) {
        if (got[i] != road.expected.v[i] && wrong++ == 0)
          first = i;
      }
      EXPECT_EQ(wrong, 0) << "slot " << first << " holds " << (first < 0 ? 0 : got[first]) << " for "
                          << (first < 0 ? 0 : road.expected.v[first]);
      continue;
    }
    double magnitude = 1;
    for (double v : road.expected.v)
      magnitude = std::max(magnitude, std::fabs(v));
    const double error = maxDiff(got, road.expected.v) / magnitude;
    if (report)
      std::cout << "ERROR " << b.name << " | " << row.name << " | " << error / unit << std::endl;
    const auto wider = row.wider.find(b.name);
    EXPECT_LT(error, (wider == row.wider.end() ? row.tolerances : wider->second) * unit);
  }
}

// A refused product names the operation that was called, not the one it is
// formed by (a raw square is a raw product of the tile by itself, a raw
// product by a constant one by a plaintext): at chain index 0, where each is
// refused, on every backend that refuses them (the data-less context computes
// them).
TEST_P(BottomOfTheChainTest, RefusedProductsNameTheOperationCalled)
{
  const Backend b = backendNamed(GetParam());
  const Roads roads(b);
  const std::pair<const char*, std::function<void(CTile&)>> calls[] = {
      {"squareRaw", [](CTile& c) { c.squareRaw(); }},
      {"multiplyScalarRaw", [](CTile& c) { c.multiplyScalarRaw(2.5); }},
      {"multiplyRaw", [&](CTile& c) { c.multiplyRaw(roads.fresh(roads.y, 0)); }},
      {"multiplyPlainRaw", [&](CTile& c) { c.multiplyPlainRaw(roads.plain(roads.y, 0)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(b.name + ": " + name);
    CTile c = roads.fresh(roads.x, 0);
    std::string refusal;
    try {
      call(c);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (std::getenv("KESTROVA_REPORT_ERRORS") != nullptr)
      std::cout << "REFUSAL " << b.name << " | " << name << " | " << refusal << std::endl;
    if (b.name == "Empty")
      continue;
    EXPECT_TRUE(HasSubstr(refusal, name)) << refusal;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BottomOfTheChainTest,
                         testing::Values("BGV", "Mockup", "Debug", "Empty", "SEAL_CKKS", "OpenFHE_CKKS",
                                         "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

} // namespace
