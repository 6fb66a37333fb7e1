// A tile whose scale a scale change moved (multiplyByChangingScale by a factor f from 1e-6 to 1e6, which leaves
// the integers it holds as they were) in a product, a polynomial or a lowering: the backend brings it to a common
// scale on its own. Each such road errs within 2 bits of the ordinary one, the same encryption multiplied by f with
// multiplyScalar (a product at the context's own scale, or by a whole number), or is refused before its tile
// changes. Where the ordinary road is refused (at chain index 1 a product by f leaves no level for the product
// that follows), the most it errs by at the chain indexes where it computes is the yardstick. A product of a tile whose scale a factor that is
// not a whole number lowered used to carry the square of that factor into its rescale, which rounded its values
// at a scale that much smaller: an error of 2.2 on values of 0.25 at f = 1234.5. And a lowering of a tile whose
// scale a factor below 1 raised landed it on the scale of the chain index it reached, rounding its values there.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "math/FunctionEvaluator.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;

// Scaling primes of 30 bits, and of 50 bits, where a whole number rounded on the way costs far more than the
// noise of the values.
const HeConfigRequirement REQUIREMENTS[] = {
    HeConfigRequirement::insecure(SLOTS, 4, 30, 10),
    HeConfigRequirement::insecure(SLOTS, 3, 50, 10),
};

// Whole factors, factors that are not, and factors below 1 (a scale raised).
const double FACTORS[] = {1e-6, 1e-3, 1 / 1234.5, 0.37, 1.99, 2.5, 37.3, 1234.5, 1e3 + 0.5, 1e6};

// Each case's error is the largest over these encryptions. Over 20 runs of every case the roads erred by at most
// 1.9 times the ordinary road (a factor just below 2, which no whole number takes a product back from), and by
// 1.0 to 1.1 times where the factor is a whole number or large; before the mend by up to 3,600 times.
const int RUNS = 3;
const double WITHIN_TWO_BITS = 4;

const std::vector<double> COEFS = {0.1, 0.5, -0.3, 0.2};

std::vector<double> uniform(unsigned seed, double magnitude)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-magnitude, magnitude);
  std::vector<double> v(SLOTS);
  for (double& x : v)
    x = d(gen);
  return v;
}

std::vector<double> polynomialOf(const std::vector<double>& v, const std::vector<double>& coefs)
{
  std::vector<double> out(v.size(), 0.0);
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t e = coefs.size(); e-- > 0;)
      out[i] = out[i] * v[i] + coefs[e];
  return out;
}

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

// call on c; where it is refused, c must be as it was (the refusal is passed on).
void step(CTile& c, const std::function<void(CTile&)>& call)
{
  const std::string before = savedBytes(c);
  try {
    call(c);
  } catch (const std::exception& e) {
    EXPECT_EQ(savedBytes(c), before) << "a refused call changed its tile: " << e.what();
    throw;
  }
}

// Two tiles holding v and v2 (their scale changed by f, or multiplied by f), and a fresh tile holding w at
// their chain index.
struct Operands
{
  CTile a, b, w;
  std::vector<double> v, v2, wv;
};

struct Road
{
  const char* name;
  // The calls (each through step), the result, and the values it must hold.
  std::function<CTile(Operands&, const Encoder&)> run;
  std::function<std::vector<double>(const Operands&)> values;
};

std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b)
{
  return combine(a, b, [](double x, double y) { return x * y; });
}

// m x + c of every value x.
std::vector<double> affine(std::vector<double> v, double m, double c)
{
  for (double& x : v)
    x = m * x + c;
  return v;
}

const std::vector<Road>& roads()
{
  static const std::vector<Road> all = {
      {"square",
       [](Operands& o, const Encoder&) {
         step(o.a, [](CTile& c) { c.square(); });
         return o.a;
       },
       [](const Operands& o) { return times(o.v, o.v); }},
      {"times itself",
       [](Operands& o, const Encoder&) {
         step(o.a, [](CTile& c) { c.multiply(c); });
         return o.a;
       },
       [](const Operands& o) { return times(o.v, o.v); }},
      {"getMultiply of two such tiles",
       [](Operands& o, const Encoder&) { return o.a.getMultiply(o.b); },
       [](const Operands& o) { return times(o.v, o.v2); }},
      {"multiplyRaw of two such tiles, relinearized and rescaled",
       [](Operands& o, const Encoder&) {
         step(o.a, [&](CTile& c) { c.multiplyRaw(o.b); });
         step(o.a, [](CTile& c) { c.relinearize(); });
         step(o.a, [](CTile& c) { c.rescale(); });
         return o.a;
       },
       [](const Operands& o) { return times(o.v, o.v2); }},
      {"times a fresh tile",
       [](Operands& o, const Encoder&) {
         step(o.a, [&](CTile& c) { c.multiply(o.w); });
         return o.a;
       },
       [](const Operands& o) { return times(o.v, o.wv); }},
      {"times a plaintext",
       [](Operands& o, const Encoder& enc) {
         PTile p(enc.getHeContext());
         enc.encode(p, o.wv, o.a.getChainIndex());
         step(o.a, [&](CTile& c) { c.multiplyPlain(p); });
         return o.a;
       },
       [](const Operands& o) { return times(o.v, o.wv); }},
      {"times a constant",
       [](Operands& o, const Encoder&) {
         step(o.a, [](CTile& c) { c.multiplyScalar(0.7); });
         return o.a;
       },
       [](const Operands& o) { return affine(o.v, 0.7, 0); }},
      {"a polynomial of degree 3",
       [](Operands& o, const Encoder& enc) {
         CTile out(enc.getHeContext());
         step(o.a, [&](CTile& c) { FunctionEvaluator(enc.getHeContext()).polyEval(out, c, COEFS); });
         return out;
       },
       [](const Operands& o) { return polynomialOf(o.v, COEFS); }},
      {"lowered by one chain index, then times a fresh tile",
       [](Operands& o, const Encoder&) {
         step(o.a, [](CTile& c) { c.reduceChainIndex(); });
         CTile w = o.w;
         w.setChainIndex(o.a.getChainIndex());
         step(o.a, [&](CTile& c) { c.multiply(w); });
         return o.a;
       },
       [](const Operands& o) { return times(o.v, o.wv); }},
      {"lowered to chain index 0, then plus a constant",
       [](Operands& o, const Encoder&) {
         step(o.a, [](CTile& c) { c.setChainIndex(0); });
         step(o.a, [](CTile& c) { c.addScalar(0.7); });
         return o.a;
       },
       [](const Operands& o) { return affine(o.v, 1, 0.7); }},
  };
  return all;
}

class ScaleChangeRoadsTest : public testing::TestWithParam<std::string>
{
protected:
  // Operands at chainIndex for the factor f, encrypted with their values divided by f: values of magnitude up to
  // 0.5 once multiplied by f (less where a factor below 1 would take the values they hold first beyond a quarter
  // of the declared magnitude).
  static Operands encrypted(const HeContext& he, const Encoder& enc, int chainIndex, double f, unsigned seed)
  {
    const double declared = std::ldexp(1.0, he.getHeConfigRequirement().integerPartPrecision - 1);
    const double m = std::min(0.5, 0.25 * declared * f);
    Operands o{CTile(he), CTile(he), CTile(he), uniform(seed, m), uniform(seed + 1, m), uniform(seed + 2, 1)};
    const auto divided = [f](std::vector<double> v) {
      for (double& x : v)
        x /= f;
      return v;
    };
    enc.encodeEncrypt(o.a, divided(o.v), chainIndex);
    enc.encodeEncrypt(o.b, divided(o.v2), chainIndex);
    enc.encodeEncrypt(o.w, o.wv, chainIndex);
    return o;
  }

  // A copy of the encrypted operands with their scale changed by f, or multiplied by f (ordinary): the two roads
  // start from the same encryptions.
  static Operands multiplied(const Operands& encrypted, double f, bool ordinary)
  {
    Operands o = encrypted;
    for (CTile* c : {&o.a, &o.b}) {
      if (ordinary)
        c->multiplyScalar(f);
      else
        c->multiplyByChangingScale(f);
    }
    return o;
  }
};

TEST_P(ScaleChangeRoadsTest, ErrWithinTwoBitsOfTheOrdinaryRoadOrAreRefused)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    std::shared_ptr<HeContext> he = HeContext::create(GetParam(), req);
    const Encoder enc(*he);
    const int top = he->getTopChainIndex();
    SCOPED_TRACE(std::to_string(req.fractionalPartPrecision) + " fractional bits");
    for (double f : FACTORS) {
      SCOPED_TRACE("factor " + std::to_string(f));
      for (const Road& road : roads()) {
        SCOPED_TRACE(road.name);
        // The largest error of each road at each chain index, empty where it was refused.
        std::vector<std::optional<double>> changed(top + 2), ordinary(top + 2);
        for (int ci = 1; ci <= top; ++ci) {
          bool refused[2] = {false, false};
          for (int run = 0; run < RUNS; ++run) {
            const Operands base = encrypted(*he, enc, ci, f, static_cast<unsigned>(100 * ci + 10 * run));
            for (bool isOrdinary : {false, true}) {
              std::optional<double>& worst = isOrdinary ? ordinary[ci] : changed[ci];
              if (refused[isOrdinary])
                continue;
              try {
                Operands o = multiplied(base, f, isOrdinary);
                const CTile out = road.run(o, enc);
                const double error = maxDiff(enc.decryptDecodeDouble(out), road.values(o));
                worst = std::max(worst.value_or(0.0), error);
              } catch (const std::exception&) {
                // A scale change the modulus there does not hold, or a road refused.
                refused[isOrdinary] = true;
                worst.reset();
              }
            }
          }
        }
        for (int ci = 1; ci <= top; ++ci) {
          if (!changed[ci])
            continue;
          // The ordinary road here, else the most it errs by at the chain indexes where it computes.
          std::optional<double> yardstick = ordinary[ci];
          for (int other = 1; !ordinary[ci] && other <= top; ++other)
            if (ordinary[other])
              yardstick = std::max(yardstick.value_or(0.0), *ordinary[other]);
          if (report)
            std::cout << "ERROR " << req.fractionalPartPrecision << " f=" << f << " " << road.name << " ci=" << ci
                      << " changed " << *changed[ci] << " ordinary " << (yardstick ? *yardstick : NAN) << std::endl;
          if (yardstick) {
            EXPECT_LE(*changed[ci], WITHIN_TWO_BITS * *yardstick)
                << "chain index " << ci << ": the ordinary road errs by " << *yardstick;
          }
        }
      }
    }
  }
}

// The largest rounding of the ordinary road's constant: a product by f encodes it at about the context's scale,
// which rounds values v by up to |v| / (2 f 2^fraction) (f below 1; above, far less).
double constantRounding(const HeConfigRequirement& req, double f, const std::vector<double>& values)
{
  double largest = 0;
  for (double v : values)
    largest = std::max(largest, std::fabs(v));
  return largest * std::ldexp(1.0, -req.fractionalPartPrecision - 1) / std::min(1.0, f);
}

// Whether the nearest whole number that lands a tile a scale change raised by f, lowered from chain index `from`
// to `to`, is below 2^19 (every prime and scale about 2^fraction): landing by it would move whatever values the
// tile took on since the change by more than 2^-20 of them, so the lowering lands precisely on the square of the
// scale there, as a product not yet rescaled (at the cost of a level), and onto chain index 0 it is refused.
bool landsBySmallNumber(const HeConfigRequirement& req, double f, int from, int to)
{
  return f < 1 && f * std::exp2(req.fractionalPartPrecision * (from - to)) < std::ldexp(1.0, 19);
}

// The scale a lowering of a tile a scale change moved by f lands on, where `own` is that of a fresh tile there.
double landedScale(const HeConfigRequirement& req, double f, int from, int to, double own)
{
  return landsBySmallNumber(req, f, from, to) ? own * own : own;
}

// A tile whose scale a scale change moved (raised or lowered by any factor of the table), lowered to every chain
// index below: it lands on the scale of the chain index it reaches, the scale a fresh tile has there, and errs
// within 2 bits of the ordinary road (the encryption multiplied by f, which takes the level, lowered alike) and
// of the rounding of that road's constant, which a landing through one prime shares.
TEST_P(ScaleChangeRoadsTest, ScaleChangedTilesLandOnTheScaleOfTheChainIndexReached)
{
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    std::shared_ptr<HeContext> he = HeContext::create(GetParam(), req);
    const Encoder enc(*he);
    const int top = he->getTopChainIndex();
    SCOPED_TRACE(std::to_string(req.fractionalPartPrecision) + " fractional bits");
    for (double f : FACTORS)
      for (int from = 1; from <= top; ++from)
        for (int to = 0; to < from; ++to) {
          const std::string where = std::to_string(req.fractionalPartPrecision) + " fractional bits, factor " +
                                    std::to_string(f) + " from " + std::to_string(from) + " to " +
                                    std::to_string(to);
          SCOPED_TRACE(where);
          double worst = 0, ordinary = 0, rounding = 0;
          for (int run = 0; run < RUNS; ++run) {
            const Operands base = encrypted(*he, enc, from, f, static_cast<unsigned>(10 * from + run));
            Operands o = multiplied(base, f, false), plain = multiplied(base, f, true);
            if (to == 0 && landsBySmallNumber(req, f, from, to)) {
              const std::string before = savedBytes(o.a);
              try {
                o.a.setChainIndex(to);
                ADD_FAILURE() << "a lowering by a whole number below 2^19 onto chain index 0 computed";
              } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("multiply_scalar"), std::string::npos) << e.what();
              }
              EXPECT_EQ(savedBytes(o.a), before);
              continue;
            }
            o.a.setChainIndex(to);
            plain.a.setChainIndex(to);
            CTile own(*he);
            enc.encodeEncrypt(own, o.v, to);
            EXPECT_EQ(o.a.getScale(), landedScale(req, f, from, to, own.getScale()));
            worst = std::max(worst, maxDiff(enc.decryptDecodeDouble(o.a), o.v));
            ordinary = std::max(ordinary, maxDiff(enc.decryptDecodeDouble(plain.a), o.v));
            rounding = std::max(rounding, constantRounding(req, f, o.v));
          }
          EXPECT_LE(worst, WITHIN_TWO_BITS * (ordinary + rounding)) << "the ordinary road errs by " << ordinary;
        }
  }
}

// One sequence, one landing: a tile whose scale a scale change moved, lowered to every chain index below, lands
// on "SEAL_CKKS" and "OpenFHE_CKKS" alike, on the scale a fresh tile has there, with its values (the error of
// the encryption of x / f times f, and the rounding of a product by f).
TEST(ScaleChangeRoadsAcrossBackendsTest, AScaleChangedTileLoweredLandsAlike)
{
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    std::shared_ptr<HeContext> seal = HeContext::create("SEAL_CKKS", req);
    std::shared_ptr<HeContext> ofhe = HeContext::create("OpenFHE_CKKS", req);
    const int top = seal->getTopChainIndex();
    SCOPED_TRACE(std::to_string(req.fractionalPartPrecision) + " fractional bits");
    for (double f : {1 / 1.004, 0.75, 0.6, 0.5, 0.37, 1e-3, 1.004, 3.0, 1234.5})
      for (int from = 1; from <= top; ++from)
        for (int to = 0; to < from; ++to)
          for (const std::shared_ptr<HeContext>& he : {seal, ofhe}) {
            const std::string backend = he == seal ? "SEAL_CKKS" : "OpenFHE_CKKS";
            const std::string where = backend + ", " + std::to_string(req.fractionalPartPrecision) +
                                      " fractional bits, factor " + std::to_string(f) + " from " +
                                      std::to_string(from) + " to " + std::to_string(to);
            SCOPED_TRACE(where);
            const Encoder enc(*he);
            std::vector<double> x = uniform(5, 0.9);
            for (double& v : x)
              v /= std::max(1.0, f);
            CTile t(*he);
            enc.encodeEncrypt(t, x, from);
            t.multiplyByChangingScale(f);
            t.setChainIndex(to);
            CTile own(*he);
            enc.encodeEncrypt(own, x, to);
            EXPECT_EQ(t.getScale(), own.getScale());
            std::vector<double> want = x;
            for (double& v : want)
              v *= f;
            EXPECT_LT(maxDiff(enc.decryptDecodeDouble(t), want),
                      std::max(1.0, f) * std::ldexp(1.0, 14 - req.fractionalPartPrecision) +
                          4 * constantRounding(req, f, want));
          }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ScaleChangeRoadsTest, testing::Values("SEAL_CKKS", "OpenFHE_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

} // namespace
