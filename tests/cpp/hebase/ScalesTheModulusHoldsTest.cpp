// Roads that left a ciphertext carrying a scale the modulus of its chain
// index cannot hold (a product not yet rescaled brought down to chain index
// 0 wraps around the modulus and decrypts to about 0, with no error), that
// rescaled away the scale a value needs, or that computed on a ciphertext of a
// degree the backend does not handle. On every CKKS backend each road gives
// the right values, or is refused before its operand changes, with the
// backend's exception type and words that say what would let it go on.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"
#include "support/TextMatchers.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "math/FunctionEvaluator.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;

// The requirement of the example, one with 40 fractional bits and
// one whose integer part leaves 20 bits of room at chain index 0.
const HeConfigRequirement REQUIREMENTS[] = {
    HeConfigRequirement::insecure(SLOTS, 6, 30, 10),
    HeConfigRequirement::insecure(SLOTS, 4, 40, 10),
    HeConfigRequirement::insecure(SLOTS, 4, 30, 20),
};

// What a road ends in on one backend: the right values, or a refusal whose
// message holds says.
struct Outcome
{
  bool values;
  const char* says;
};

const Outcome VALUES{true, ""};
// The end of every refusal of a computation past the depth.
const Outcome PAST_DEPTH{false, "or use a requirement with more multiplication depth"};

// The operand of a road's last call, the values it then holds, and the call.
struct Road
{
  CTile operand;
  std::vector<double> expected;
  std::function<void(CTile&)> last;
};

class Roads;

struct RoadRow
{
  const char* name;
  std::function<Road(const Roads&)> make;
  Outcome seal, openFhe, lattigo;
  // The least depth the road needs.
  int minDepth;
  // The tolerance in units of toleranceOf for a product (the measured spread
  // of the road, below).
  double tolerances;
};

// The operands' values: in [-0.8, 0.8], different in every slot.
class Roads
{
public:
  explicit Roads(const HeContext& he) : he(he), enc(he), x(SLOTS), y(SLOTS), z(SLOTS)
  {
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.5 * std::cos(0.7 * i) + 0.3;
      y[i] = 0.8 * std::sin(1.3 * i);
      z[i] = 0.6 * std::cos(0.11 * i);
    }
  }

  CTile fresh(const std::vector<double>& v, int chainIndex = -1) const
  {
    CTile c(he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }

  PTile plain(const std::vector<double>& v, int chainIndex) const
  {
    PTile p(he);
    enc.encode(p, v, chainIndex);
    return p;
  }

  // x times y at chainIndex, relinearized and not yet rescaled.
  CTile rawProduct(int chainIndex) const
  {
    CTile p = fresh(x, chainIndex).getMultiplyRaw(fresh(y, chainIndex));
    p.relinearize();
    return p;
  }

  std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b) const
  {
    return combine(a, b, [](double u, double v) { return u * v; });
  }

  std::vector<double> scaled(const std::vector<double>& a, double f) const
  {
    return combine(a, a, [f](double u, double) { return f * u; });
  }

  // The degree-9 sigmoid polynomial of 3x, evaluated on the mockup.
  std::vector<double> sigmoidOf3x() const
  {
    MockupContext mockup;
    mockup.init(HeConfigRequirement::insecure(SLOTS, 12, 40, 10));
    Encoder m(mockup);
    CTile in(mockup), out(mockup);
    m.encodeEncrypt(in, scaled(x, 3));
    FunctionEvaluator(mockup).sigmoid(out, in, SIGMOID_DEGREE_9_POLYNOMIAL);
    return m.decryptDecodeDouble(out);
  }

  const HeContext& he;
  const Encoder enc;
  std::vector<double> x, y, z;
};

const Outcome RELINEARIZE_FIRST{false, "relinearize"};
const Outcome RAW_TWICE{false, "multiplyRaw twice without linearization in between"};
const Outcome NO_SCALE_CHANGES{false, "setScale not implemented"};
const Outcome TWO_SCALES{false, "scale mismatch: SealCkksCiphertext::addPlain - the ciphertext and the plaintext"};

// The roads. Over 300 runs of the table on every backend, the worst error in
// units of toleranceOf for a product of values up to 1 (at the requirement's
// fractional bits, a ring of twice the slots) was 0.18 on every road but
// one: the degree-9 sigmoid, whose polynomial enlarges the error of its
// input, 0.95. Each tolerance is two bits or more above its road's worst. A
// road that wraps a scale around the modulus, or rounds a factor away, errs
// by thousands of units or more.
const RoadRow ROWS[] = {
    {"a product not yet rescaled set to chain index 0",
     [](const Roads& r) {
       return Road{r.rawProduct(1), r.times(r.x, r.y), [](CTile& c) { c.setChainIndex(0); }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a product not yet rescaled reduced to chain index 0",
     [](const Roads& r) {
       return Road{r.rawProduct(1), r.times(r.x, r.y), [](CTile& c) { c.reduceChainIndex(); }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a product not yet rescaled at chain index 2 reduced twice",
     [](const Roads& r) {
       return Road{r.rawProduct(2), r.times(r.x, r.y), [](CTile& c) {
                     c.reduceChainIndex();
                     c.reduceChainIndex();
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1},
    {"a product by a constant not yet rescaled at chain index 2 reduced twice",
     [](const Roads& r) {
       CTile c = r.fresh(r.x, 2);
       c.multiplyScalarRaw(0.5);
       return Road{c, r.scaled(r.x, 0.5), [](CTile& t) {
                     t.reduceChainIndex();
                     t.reduceChainIndex();
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1},
    {"a product not yet rescaled at chain index 1 plus a tile at chain index 0",
     [](const Roads& r) {
       const CTile low = r.fresh(r.z, 0);
       return Road{r.rawProduct(1), combine(r.times(r.x, r.y), r.z, [](double u, double v) { return u + v; }),
                   [low](CTile& c) { c.add(low); }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a raw product by a plaintext at chain index 0",
     [](const Roads& r) {
       const PTile p = r.plain(r.y, 0);
       return Road{r.fresh(r.x, 0), r.x, [p](CTile& c) { c.multiplyPlainRaw(p); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"a raw product by a constant at chain index 0",
     [](const Roads& r) { return Road{r.fresh(r.x, 0), r.x, [](CTile& c) { c.multiplyScalarRaw(0.5); }}; },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"rescales of a fresh tile",
     [](const Roads& r) {
       return Road{r.fresh(r.x), r.x, [](CTile& c) {
                     const int top = c.getChainIndex();
                     c.rescale();
                     c.rescaleRaw();
                     if (c.getChainIndex() != top)
                       ADD_FAILURE() << "a rescale that is not needed took a chain index";
                   }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"rescales of a product already rescaled",
     [](const Roads& r) {
       CTile c = r.fresh(r.x);
       c.multiply(r.fresh(r.y));
       return Road{c, r.times(r.x, r.y), [](CTile& t) {
                     t.rescale();
                     t.rescaleRaw();
                   }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a raw square of a raw square",
     [](const Roads& r) {
       CTile c = r.fresh(r.x);
       c.squareRaw();
       return Road{c, r.times(r.times(r.x, r.x), r.times(r.x, r.x)), [](CTile& t) { t.squareRaw(); }};
     },
     VALUES, RELINEARIZE_FIRST, RAW_TWICE, 2, 1},
    {"a product whose scale a scale change doubled, set to chain index 0",
     [](const Roads& r) {
       const std::vector<double> half = r.scaled(r.times(r.x, r.y), 0.5);
       return Road{r.rawProduct(1), half, [](CTile& c) {
                     c.multiplyByChangingScale(0.5);
                     c.setChainIndex(0);
                   }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 1, 1},
    {"the degree-9 sigmoid of a tile whose scale a scale change divided by 3",
     [](const Roads& r) {
       const Roads* roads = &r;
       return Road{r.fresh(r.x), r.sigmoidOf3x(), [roads](CTile& c) {
                     CTile in = c, out(roads->he);
                     in.multiplyByChangingScale(3);
                     FunctionEvaluator(roads->he).sigmoid(out, in, SIGMOID_DEGREE_9_POLYNOMIAL);
                     c = out;
                   }};
     },
     TWO_SCALES, VALUES, NO_SCALE_CHANGES, 6, 4},
    {"two raw products by plaintexts at chain index 1",
     [](const Roads& r) {
       CTile c = r.fresh(r.x, 1);
       c.multiplyPlainRaw(r.plain(r.y, 1));
       const PTile p = r.plain(r.z, 1);
       return Road{c, r.times(r.x, r.y), [p](CTile& t) { t.multiplyPlainRaw(p); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a raw product by a plaintext at chain index 1, then a product",
     [](const Roads& r) {
       CTile c = r.fresh(r.x, 1);
       c.multiplyPlainRaw(r.plain(r.y, 1));
       const CTile other = r.fresh(r.z, 1);
       return Road{c, r.times(r.x, r.y), [other](CTile& t) { t = t.getMultiply(other); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a product not yet rescaled at chain index 2 times itself, raw",
     [](const Roads& r) {
       const std::vector<double> xy = r.times(r.x, r.y);
       return Road{r.rawProduct(2), r.times(xy, xy), [](CTile& c) {
                     const CTile self = c;
                     c.multiplyRaw(self);
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1},
    {"a square at chain index 0",
     [](const Roads& r) { return Road{r.fresh(r.x, 0), r.x, [](CTile& c) { c.square(); }}; },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"a product by a plaintext at chain index 0",
     [](const Roads& r) {
       const PTile p = r.plain(r.y, 0);
       return Road{r.fresh(r.x, 0), r.x, [p](CTile& c) { c.multiplyPlain(p); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"squares past the depth",
     [](const Roads& r) {
       // As many squares as the depth (OpenFHE_CKKS keeps the last one at
       // chain index 1, not yet rescaled), then one more.
       CTile c = r.fresh(r.x);
       std::vector<double> v = r.x;
       for (int i = 0; i < r.he.getTopChainIndex(); ++i) {
         c.square();
         v = r.times(v, v);
       }
       return Road{c, v, [](CTile& t) { t.square(); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
};

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

// The type of a refusal of each backend: SEAL_CKKS passes its evaluator's
// std::invalid_argument through, the others refuse a computation past the
// depth with std::runtime_error.
bool isBackendRefusal(const std::string& backend, const std::exception& e)
{
  if (backend == "SEAL_CKKS")
    return dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
  return dynamic_cast<const std::runtime_error*>(&e) != nullptr;
}

class ScalesTheModulusHoldsTest : public testing::TestWithParam<std::string>
{
};

TEST_P(ScalesTheModulusHoldsTest, EveryRoadGivesTheValuesOrIsRefusedBeforeItsOperandChanges)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    SCOPED_TRACE("requirement of depth " + std::to_string(req.multiplicationDepth) + ", " +
                 std::to_string(req.fractionalPartPrecision) + " fractional bits, " +
                 std::to_string(req.integerPartPrecision) + " integer bits");
    std::shared_ptr<HeContext> he = HeContext::create(GetParam(), req);
    const Roads roads(*he);
    const double unit =
        toleranceOf(2 * SLOTS, req.fractionalPartPrecision, 1, true, false);
    for (const RoadRow& row : ROWS) {
      if (req.multiplicationDepth < row.minDepth)
        continue;
      SCOPED_TRACE(row.name);
      const Outcome want =
          GetParam() == "SEAL_CKKS" ? row.seal : GetParam() == "OpenFHE_CKKS" ? row.openFhe : row.lattigo;
      Road road = row.make(roads);
      const std::string before = savedBytes(road.operand);
      std::string refusal;
      bool typed = true;
      try {
        road.last(road.operand);
      } catch (const std::exception& e) {
        refusal = e.what();
        typed = isBackendRefusal(GetParam(), e);
      }
      if (want.values) {
        ASSERT_EQ(refusal, "");
        // A ciphertext not relinearized is decrypted from a relinearized copy
        // (Lattigo decrypts degree 1 only).
        CTile c = road.operand;
        if (GetParam() != "SEAL_CKKS")
          c.relinearize();
        const double error = maxDiff(roads.enc.decryptDecodeDouble(c), road.expected);
        EXPECT_LT(error, row.tolerances * unit);
        if (report)
          std::cout << "ERROR " << GetParam() << " " << req.fractionalPartPrecision << "/"
                    << req.integerPartPrecision << " " << row.name << " " << error / unit << std::endl;
        continue;
      }
      EXPECT_TRUE(typed) << refusal;
      EXPECT_TRUE(HasSubstr(refusal, want.says));
      if (want.says == PAST_DEPTH.says) {
        EXPECT_TRUE(HasSubstr(refusal, "chain index"));
      }
      EXPECT_TRUE(savedBytes(road.operand) == before) << "the refused call changed its operand";
    }
  }
}

// A constant is encoded at a scale too (a product's at the level's, a sum's
// at the ciphertext's): one that the modulus there cannot hold would wrap
// around it and leave values of about 1e22 with no error. Every backend
// refuses it as its encoder refuses such a value, before the tile changes;
// a product by a whole number (taken at scale 1) is exact.
TEST_P(ScalesTheModulusHoldsTest, ConstantsTheModulusCannotHoldAreRefusedBeforeTheTileChanges)
{
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    std::shared_ptr<HeContext> he = HeContext::create(GetParam(), req);
    const Roads roads(*he);
    for (int ci : {1, he->getTopChainIndex()}) {
      SCOPED_TRACE("chain index " + std::to_string(ci) + " of depth " + std::to_string(req.multiplicationDepth));
      const std::vector<std::pair<std::string, std::function<void(CTile&)>>> calls = {
          {"addScalar 1e300", [](CTile& t) { t.addScalar(1e300); }},
          {"addScalar nan", [](CTile& t) { t.addScalar(std::nan("")); }},
          {"multiplyScalar 1e300", [](CTile& t) { t.multiplyScalar(1e300); }},
          {"multiplyScalar inf", [](CTile& t) { t.multiplyScalar(HUGE_VAL); }},
          {"multiplyScalarRaw 1e300", [](CTile& t) { t.multiplyScalarRaw(1e300); }}};
      for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        CTile t = roads.fresh(roads.x, ci);
        const std::string before = savedBytes(t);
        EXPECT_THROW(call(t), std::invalid_argument);
        EXPECT_TRUE(savedBytes(t) == before) << "the refused call changed its tile";
      }
      CTile t = roads.fresh(roads.x, ci);
      t.multiplyScalar(1000);
      std::vector<double> expected = roads.x;
      for (double& v : expected)
        v *= 1000;
      EXPECT_LT(maxDiff(roads.enc.decryptDecodeDouble(t), expected), 1e-2);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ScalesTheModulusHoldsTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

// SEAL_CKKS adds a plaintext of the ciphertext's scale only: every plaintext
// sum or difference of another scale is refused before the ciphertext
// changes, naming the operation, the chain index and both scales.
TEST(ScalesTheModulusHoldsSeal, PlaintextSumsOfAnotherScaleNameTheOperationAndBothScales)
{
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", REQUIREMENTS[0]);
  const Roads roads(*he);
  const CTile c = roads.fresh(roads.x, 3);
  Encoder other(*he);
  other.setDefaultScale(he->getAccurateScale(3) * 2);
  PTile p(*he);
  other.encode(p, roads.y, 3);
  const std::vector<std::pair<std::string, std::function<void(CTile&)>>> sums = {
      {"addPlain", [&](CTile& t) { t.addPlain(p); }},
      {"addPlain", [&](CTile& t) { t.addPlainRaw(p); }},
      {"subPlain", [&](CTile& t) { t.subPlain(p); }},
      {"subPlain", [&](CTile& t) { t.subPlainRaw(p); }}};
  for (const auto& entry : sums) {
    const std::string& name = entry.first;
    const std::function<void(CTile&)>& sum = entry.second;
    CTile t = c;
    std::ostringstream scales;
    scales.precision(17);
    scales << t.getScale() << " and " << p.getScale();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sum(t); }),
              "scale mismatch: SealCkksCiphertext::" + name +
                  " - the ciphertext and the plaintext at chain index 3 have the scales " + scales.str() +
                  "; SEAL_CKKS adds and subtracts operands of one chain index at one scale only");
    EXPECT_TRUE(savedBytes(t) == savedBytes(c));
  }
}

} // namespace
