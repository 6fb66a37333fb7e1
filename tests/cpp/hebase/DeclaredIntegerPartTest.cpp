// The integer part a requirement declares is held on every tile the library
// hands back: values up to 2^(integerPartPrecision - 1), the largest
// magnitude a fresh tile holds at chain index 0, never wrap around the
// modulus, whatever call set or changed the tile's scale before. A scale
// change by a factor below 1 leaves the integers a tile holds as they were,
// but divides the room of every later value by the factor: sums, doublings
// and constants within the declared part wrapped after one at chain index 0,
// and a lowering kept a raised scale down to where it wrapped. And a tile
// whose scale a scale change raised is no product not yet rescaled: a product
// of it rescaled it first, leaving a scale of a few bits, and decrypted to
// noise.
//
// Every road starts from a fresh tile at each chain index, changes its scale
// by a factor from 1e-6 to 1e6 (by the scale change or by setting the scale),
// and then takes the values to the edge of the declared part: by constants of
// either sign, by doublings, around a lowering to chain index 0, around a
// product, and through a save and a load. Each call either computes the
// values, within the precision the factor leaves, or is refused before the
// tile changes.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/openfhe/OpenFheDcrtCiphertext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "rlwe/Ciphertext.h"
#include "rlwe/CryptoContext.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;

const HeConfigRequirement REQUIREMENTS[] = {
    HeConfigRequirement::insecure(SLOTS, 6, 30, 10),
    HeConfigRequirement::insecure(SLOTS, 3, 40, 10),
    HeConfigRequirement::insecure(SLOTS, 4, 30, 20),
};

// 1 / 1.004 leaves a scale within a hundredth of a bit of the largest the
// modulus holds, which an earlier rule let stand.
const double FACTORS[] = {1e-6, 1e-4, 1e-2, 0.1, 0.25, 0.5, 1 / 1.004, 1, 2, 10, 1e3, 1e6};
// Setting the scale takes the path of the scale change on the backends that
// encode: a few of the factors.
const double SET_SCALE_FACTORS[] = {1e-6, 0.5, 1, 1e6};

// A context of the table and the contexts it stands on.
struct Backend
{
  std::vector<std::shared_ptr<HeContext>> keep;
  HeContext* he = nullptr;
  // The mockup computes on the messages themselves: a scale set there is a
  // label, which leaves the values as they are.
  bool scaleIsALabel = false;
};

Backend backendNamed(const std::string& name, const HeConfigRequirement& req)
{
  Backend b;
  if (name == "Mockup") {
    auto m = std::make_shared<MockupContext>();
    m->init(req);
    b.keep = {m};
    b.scaleIsALabel = true;
  } else if (name == "Debug") {
    // The comparison of the sides is off: the sides compute at their own
    // precision, which a factor of 1e6 takes to about 1.
    b.keep = {HeContext::create("SEAL_CKKS", req), HeContext::create("OpenFHE_CKKS", req)};
    b.keep.push_back(std::make_shared<DebugContext>(*b.keep[0], *b.keep[1], -1, false));
  } else {
    b.keep = {HeContext::create(name, req)};
  }
  b.he = b.keep.back().get();
  return b;
}

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

// A tile, the values it holds, and the precision its road promises.
struct Walked
{
  CTile tile;
  std::vector<double> values;
};

// One call after the scale change, what it does to the values, and how much
// it can enlarge the error they carry.
struct Call
{
  std::function<void(CTile&, const Encoder&)> call;
  std::function<std::vector<double>(const std::vector<double>&)> values;
  double growth = 1;
};

// A road after the scale change: its calls, and the least chain index it
// needs (a product takes a level).
struct Road
{
  const char* name;
  std::vector<Call> calls;
  int minChainIndex = 0;
};

std::vector<double> plus(std::vector<double> v, double k)
{
  for (double& x : v)
    x += k;
  return v;
}

std::vector<double> times(std::vector<double> v, double k)
{
  for (double& x : v)
    x *= k;
  return v;
}

// The operand of the products: values in [-0.9, 0.9].
std::vector<double> other()
{
  std::vector<double> v(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    v[i] = 0.9 * std::cos(0.37 * i);
  return v;
}

Call constant(double k)
{
  return {[k](CTile& c, const Encoder&) { c.addScalar(k); },
          [k](const std::vector<double>& v) { return plus(v, k); }};
}

Call doubling()
{
  return {[](CTile& c, const Encoder&) { c.add(CTile(c)); },
          [](const std::vector<double>& v) { return times(v, 2); }, 2};
}

Call lowered(int by)
{
  // by 0: to chain index 0.
  return {[by](CTile& c, const Encoder&) {
            if (by == 0)
              c.setChainIndex(0);
            else
              c.setChainIndex(c.getChainIndex() - by);
          },
          [](const std::vector<double>& v) { return v; }};
}

Call productByOther()
{
  return {[](CTile& c, const Encoder& enc) {
            CTile o(enc.getHeContext());
            enc.encodeEncrypt(o, other(), c.getChainIndex());
            c.multiply(o);
          },
          [](const std::vector<double>& v) {
            std::vector<double> r = v;
            const std::vector<double> o = other();
            for (size_t i = 0; i < r.size(); ++i)
              r[i] *= o[i];
            return r;
          },
          2};
}

Call square()
{
  return {[](CTile& c, const Encoder&) { c.square(); },
          [](std::vector<double> v) {
            for (double& x : v)
              x *= x;
            return v;
          },
          3};
}

Call productByConstant(double k)
{
  return {[k](CTile& c, const Encoder&) { c.multiplyScalar(k); },
          [k](const std::vector<double>& v) { return times(v, k); }};
}

Call savedAndLoaded()
{
  return {[](CTile& c, const Encoder& enc) {
            std::stringstream s;
            c.save(s);
            CTile loaded(enc.getHeContext());
            loaded.load(s);
            c = loaded;
          },
          [](const std::vector<double>& v) { return v; }};
}

// The roads that bring the values to the edge of the declared part (edge:
// 99.9% of it), each after the scale change.
std::vector<Road> roadsTo(double edge)
{
  return {
      {"a constant to the edge", {constant(edge)}},
      {"a constant to the negative edge", {constant(-edge)}},
      {"a constant, then doublings to the edge",
       {constant(edge / 16), doubling(), doubling(), doubling(), doubling()}},
      {"lowered to chain index 0, then a constant to the edge", {lowered(0), constant(edge)}},
      {"a constant to the edge, then lowered to chain index 0", {constant(edge), lowered(0)}},
      {"a constant to the negative edge, then lowered by a chain index", {constant(-edge), lowered(1)}},
      {"reduced by a chain index, then a product and a constant to the edge",
       {lowered(1), productByOther(), constant(edge)}, 2},
      {"a product, then a constant to the edge", {productByOther(), constant(edge)}, 1},
      {"a square, then a constant to the edge", {square(), constant(edge)}, 1},
      {"a product by a constant, then a constant to the edge", {productByConstant(0.75), constant(edge)}, 1},
      {"saved and loaded, then a constant to the edge", {savedAndLoaded(), constant(edge)}},
  };
}

// The precision a road promises, in absolute terms: a fresh encryption's
// error at the context's scale, times the factor where it lowers the scale
// and times what the calls enlarge it by (growth), and for the landing of a
// raised scale on the scale of a chain index (a whole number rounded) 2^-19
// of the largest values the road held. A value that wraps errs by the modulus
// over the scale, 2^(integerPartPrecision - 1) or more; a raised scale
// rescaled into noise errs by the noise at a scale of a few bits.
double unitOf(const HeConfigRequirement& req, double factor, double growth, double magnitude)
{
  return std::exp2(std::log2(2.0 * SLOTS) - req.fractionalPartPrecision) * std::max(1.0, factor) * growth +
         std::ldexp(magnitude, -19);
}

double largest(const std::vector<double>& v)
{
  double m = 0;
  for (double x : v)
    m = std::max(m, std::fabs(x));
  return m;
}

// Over 30 runs of the table on every backend, the worst error was 0.5 of
// unitOf (a product of a raised scale on SEAL_CKKS); a wrap errs by millions
// of units, a raised scale rescaled into noise by thousands.
const double TOLERANCE = 4;

// The largest magnitude the encoder takes at chainIndex in every slot (a
// constant), exactly: a bisection over the positive doubles, whose bit
// patterns are in the order of their values.
double encodersEdge(const HeContext& he, int chainIndex)
{
  const Encoder enc(he);
  PTile p(he);
  const auto takes = [&](double v) {
    try {
      enc.encode(p, std::vector<double>(static_cast<size_t>(he.slotCount()), v), chainIndex);
      return true;
    } catch (const std::invalid_argument&) {
      return false;
    }
  };
  const auto bits = [](double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  const auto value = [](uint64_t b) {
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
  };
  uint64_t lo = bits(1.0), hi = bits(1e300);
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    (takes(value(mid)) ? lo : hi) = mid;
  }
  return value(lo);
}

// The edge of the declared part: the largest magnitude a fresh tile holds at
// chain index 0 (the mockup, which holds any value, takes 2^(integer - 1)).
double declaredEdge(const HeContext& he, const HeConfigRequirement& req)
{
  const double nominal = std::ldexp(1.0, req.integerPartPrecision - 1);
  const double edge = encodersEdge(he, 0);
  return edge > 4 * nominal ? nominal : edge;
}

class DeclaredIntegerPartTest : public testing::TestWithParam<std::string>
{
};

TEST_P(DeclaredIntegerPartTest, EveryScaleChangeKeepsTheDeclaredPartOrIsRefusedBeforeTheTileChanges)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  double worst = 0;
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    SCOPED_TRACE("requirement of depth " + std::to_string(req.multiplicationDepth) + ", " +
                 std::to_string(req.fractionalPartPrecision) + " fractional bits, " +
                 std::to_string(req.integerPartPrecision) + " integer bits");
    // The debug pair computes each call on both its sides: one requirement.
    if (GetParam() == "Debug" && &req != &REQUIREMENTS[0])
      continue;
    const Backend b = backendNamed(GetParam(), req);
    const Encoder enc(*b.he);
    const double edge = 0.999 * declaredEdge(*b.he, req);
    for (int ci = 0; ci <= b.he->getTopChainIndex(); ++ci) {
      for (double factor : FACTORS) {
        for (bool bySetScale : {false, true}) {
          if (bySetScale && std::find(std::begin(SET_SCALE_FACTORS), std::end(SET_SCALE_FACTORS), factor) ==
                                std::end(SET_SCALE_FACTORS))
            continue;
          // Values in [-0.5, 0.5] once the scale changed.
          std::vector<double> start(SLOTS);
          for (int i = 0; i < SLOTS; ++i)
            start[i] = 0.5 * std::sin(0.7 * i + ci) / std::max(1.0, factor);
          CTile fresh(*b.he);
          enc.encodeEncrypt(fresh, start, ci);
          const std::string how = std::string(bySetScale ? "the scale set" : "a scale change") + " by " +
                                  std::to_string(factor) + " at chain index " + std::to_string(ci);
          SCOPED_TRACE(how);
          const std::string before = savedBytes(fresh);
          try {
            if (bySetScale)
              fresh.setScale(fresh.getScale() / factor);
            else
              fresh.multiplyByChangingScale(factor);
          } catch (const std::exception& e) {
            EXPECT_EQ(savedBytes(fresh), before) << "a refused scale change changed the tile: " << e.what();
            // A backend that changes no scale (Lattigo_CKKS) takes the roads
            // from the tile as it is.
            if (factor != 1)
              continue;
          }
          const std::vector<double> changed = bySetScale && b.scaleIsALabel ? start : times(start, factor);
          for (const Road& road : roadsTo(edge)) {
            if (ci < road.minChainIndex)
              continue;
            SCOPED_TRACE(road.name);
            CTile c = fresh;
            std::vector<double> want = changed;
            double growth = 1, magnitude = largest(want);
            for (const Call& call : road.calls) {
              const std::string kept = savedBytes(c);
              try {
                call.call(c, enc);
              } catch (const std::exception& e) {
                EXPECT_EQ(savedBytes(c), kept) << "a refused call changed the tile: " << e.what();
                break;
              }
              want = call.values(want);
              growth *= call.growth;
              magnitude = std::max(magnitude, largest(want));
              const double error = maxDiff(enc.decryptDecodeDouble(c), want);
              const double units = error / unitOf(req, factor, growth, magnitude);
              worst = std::max(worst, units);
              EXPECT_LT(units, TOLERANCE) << "error " << error;
              if (report && units > 0.1)
                std::cout << "ERROR " << GetParam() << " " << how << " " << road.name << " " << units << std::endl;
            }
          }
        }
      }
    }
  }
  if (report)
    std::cout << "WORST " << GetParam() << " " << worst << std::endl;
}

// A tile is held to the rule from its birth: the encryption of a plaintext
// whose scale was set (its values divided by the factor), or of values
// encoded at a default scale, is refused before anything is encrypted where
// the modulus of its chain index does not hold the declared part at that scale
// (at chain index 0 any scale above a fresh tile's; above it the primes leave
// room for every factor of the table). Such tiles wrapped on a constant that
// stayed within the declared part, and saved records that did not load. An
// encryption that is accepted takes constants of either sign to the edge and a
// product, and saves and loads.
TEST_P(DeclaredIntegerPartTest, EncryptionsAtEveryScaleHoldTheDeclaredPartOrAreRefused)
{
  const HeConfigRequirement& req = REQUIREMENTS[0];
  const Backend b = backendNamed(GetParam(), req);
  Encoder enc(*b.he);
  const double edge = 0.999 * declaredEdge(*b.he, req);
  std::vector<double> start(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    start[i] = 0.5 * std::sin(0.7 * i);
  for (int ci = 0; ci <= b.he->getTopChainIndex(); ++ci) {
    for (double factor : FACTORS) {
      for (bool byDefaultScale : {false, true}) {
        const std::string how = std::string(byDefaultScale ? "the encoder's default scale" : "the plaintext's scale") +
                                " times " + std::to_string(factor) + " at chain index " + std::to_string(ci);
        SCOPED_TRACE(how);
        PTile p(*b.he);
        std::vector<double> values = start;
        // Lattigo_CKKS sets no scale of a plaintext or an encoder; a scale
        // beyond the modulus is refused where the values are encoded.
        try {
          if (byDefaultScale) {
            enc.setDefaultScale(enc.getDefaultScale(ci) * factor);
            try {
              enc.encode(p, values, ci);
            } catch (const std::exception&) {
              enc.restoreDefaultScale();
              throw;
            }
            enc.restoreDefaultScale();
          } else {
            enc.encode(p, values, ci);
            p.setScale(p.getScale() * factor);
            if (!b.scaleIsALabel)
              values = times(values, 1 / factor);
          }
        } catch (const std::exception& e) {
          continue;
        }
        CTile c(*b.he);
        enc.encodeEncrypt(c, 0.25, b.he->getTopChainIndex());
        const std::string before = savedBytes(c);
        // At chain index 0 a scale above a fresh tile's leaves less room than
        // the declared part; the mockup holds any value.
        const bool refusable = ci == 0 && factor > 1 && !b.scaleIsALabel;
        try {
          enc.encrypt(c, p);
        } catch (const std::invalid_argument& e) {
          EXPECT_TRUE(refusable) << e.what();
          EXPECT_EQ(savedBytes(c), before) << "a refused encryption changed the tile";
          continue;
        }
        EXPECT_FALSE(refusable) << "encrypted where a constant within the declared part wraps";
        const double precision = unitOf(req, 1 / factor, 2, largest(values) + edge);
        for (double sign : {1.0, -1.0}) {
          CTile sum = c;
          const double k = sign * (edge - largest(values));
          sum.addScalar(k);
          EXPECT_LT(maxDiff(enc.decryptDecodeDouble(sum), plus(values, k)), TOLERANCE * precision)
              << "a constant to the edge, sign " << sign;
          std::stringstream saved;
          sum.save(saved);
          CTile loaded(*b.he);
          loaded.load(saved);
          EXPECT_EQ(savedBytes(loaded), savedBytes(sum)) << "saved, then loaded";
        }
        const double m = largest(values);
        if (ci > 0 && m * m < edge) {
          CTile product = c;
          // A tile born above the scale of its chain index has no room for
          // the square of its scale one chain index down.
          try {
            product.multiply(c);
          } catch (const std::exception& e) {
            EXPECT_GT(factor, 1) << e.what();
            EXPECT_EQ(savedBytes(product), savedBytes(c)) << "a refused product changed the tile";
            continue;
          }
          product.addScalar(edge - m * m);
          std::vector<double> want = values;
          for (double& x : want)
            x = x * x + edge - m * m;
          EXPECT_LT(maxDiff(enc.decryptDecodeDouble(product), want),
                    TOLERANCE * unitOf(req, 1 / factor, 3 * std::max(1.0, m), edge))
              << "a square, then a constant to the edge";
        }
      }
    }
  }
}

// A value at the very edge the encoder takes, in every slot, sat at half the
// modulus: the noise of its encryption wrapped it about half the time, to
// minus the edge. Fresh at chain index 0, and lowered there from the top.
TEST_P(DeclaredIntegerPartTest, ValuesAtTheEncodersEdgeDoNotWrap)
{
  if (GetParam() == "Mockup" || GetParam() == "Debug")
    GTEST_SKIP() << "no modulus to wrap around";
  const HeConfigRequirement& req = REQUIREMENTS[0];
  const Backend b = backendNamed(GetParam(), req);
  const Encoder enc(*b.he);
  const double edge = encodersEdge(*b.he, 0);
  ASSERT_GT(edge, 0.99 * std::ldexp(1.0, req.integerPartPrecision - 1));
  for (int run = 0; run < 20; ++run) {
    for (double sign : {1.0, -1.0}) {
      const std::vector<double> v(static_cast<size_t>(b.he->slotCount()), sign * edge);
      for (int from : {0, b.he->getTopChainIndex()}) {
        CTile c(*b.he);
        enc.encodeEncrypt(c, v, from);
        c.setChainIndex(0);
        EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), v), 1e-3) << "from chain index " << from;
      }
    }
  }
}

// The largest constant the encoder takes wrapped to its negative above chain
// index 0 on a wide modulus: its room, found from a sum of the logarithms of
// the primes, erred by more than the noise margin at 2^90. Every chain index,
// both signs, fresh encryptions.
TEST_P(DeclaredIntegerPartTest, ConstantsAtTheEncodersEdgeDoNotWrapOnWideModuli)
{
  if (GetParam() == "Mockup" || GetParam() == "Debug")
    GTEST_SKIP() << "no modulus to wrap around";
  const HeConfigRequirement req = HeConfigRequirement::insecure(4096, 4, 40, 10);
  const Backend b = backendNamed(GetParam(), req);
  const Encoder enc(*b.he);
  for (int ci = 0; ci <= b.he->getTopChainIndex(); ++ci) {
    const double edge = encodersEdge(*b.he, ci);
    SCOPED_TRACE("chain index " + std::to_string(ci) + ", edge " + std::to_string(edge));
    for (int run = 0; run < 10; ++run) {
      for (double sign : {1.0, -1.0}) {
        const std::vector<double> v(static_cast<size_t>(b.he->slotCount()), sign * edge);
        CTile c(*b.he);
        enc.encodeEncrypt(c, v, ci);
        EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), v), 1e-6 * edge);
      }
    }
  }
}

// Puts a scale into a tile's ciphertext as it stands, past every check: the
// record an earlier version wrote of a tile it let stand above the rule.
void forgeScale(CTile& c, double scale)
{
  AbstractCiphertext& impl = c.getImpl();
  if (auto* seal = dynamic_cast<SealCkksCiphertext*>(&impl))
    seal->getCiphertext().scale() = scale;
  else if (auto* ofhe = dynamic_cast<OpenFheDcrtCiphertext*>(&impl))
    ofhe->getCiphertext()->SetScalingFactor(scale);
  else if (auto* lattigo = dynamic_cast<LattigoCiphertext*>(&impl))
    latticpp::setCiphertextScale(lattigo->getCiphertext(), scale);
  else
    FAIL() << "no ciphertext of a backend that encodes";
}

// Earlier versions saved tiles above the scale their chain index holds (an
// encryption at a raised scale, a scale change by a factor below 1), whose
// later constants wrapped. Such a record is refused by name, saying how it
// came about and what works, and the tile it was loaded into keeps its
// values. The same tile at its own scale loads.
TEST_P(DeclaredIntegerPartTest, RecordsAboveTheRuleAreRefusedAndLeaveTheTargetAsItWas)
{
  if (GetParam() == "Mockup" || GetParam() == "Debug")
    GTEST_SKIP() << "no modulus to wrap around";
  const HeConfigRequirement& req = REQUIREMENTS[0];
  const Backend b = backendNamed(GetParam(), req);
  const Encoder enc(*b.he);
  const std::vector<double> v(static_cast<size_t>(b.he->slotCount()), 100.0);
  for (double factor : {1.004, 4.0}) {
    SCOPED_TRACE("scale times " + std::to_string(factor));
    CTile written(*b.he);
    enc.encodeEncrypt(written, v, 0);
    std::stringstream held;
    written.save(held);
    forgeScale(written, written.getScale() * factor);
    std::stringstream above;
    written.save(above);

    CTile target(*b.he);
    enc.encodeEncrypt(target, 0.25, b.he->getTopChainIndex());
    const std::string before = savedBytes(target);
    try {
      target.load(above);
      ADD_FAILURE() << "a record whose scale its chain index does not hold loaded";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("comes from an earlier version"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("decrypt it with a version that loads it"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(savedBytes(target), before) << "a refused load changed the tile";
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(target), std::vector<double>(v.size(), 0.25)), 1e-4);

    target.load(held);
    EXPECT_LT(maxDiff(enc.decryptDecodeDouble(target), v), 1e-3) << "the record at its own scale";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DeclaredIntegerPartTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS", "Mockup", "Debug"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The OpenFHE engine decides its landings (where it takes a ciphertext to a scale by a whole number) against
// the declared magnitude HeUtils computes from the same primes and scales: the same number, to the last bit, on
// rings of 30 to 50 fractional bits, integer parts of 10 and 20 bits, and at 128 bits.
TEST(DeclaredIntegerPartOpenFhe, TheEngineLandsAgainstTheDeclaredMagnitudeOfTheRule)
{
  struct Ring
  {
    int slots, depth, fraction, integer, security;
  };
  for (const Ring& r : {Ring{SLOTS, 4, 30, 10, 0}, Ring{SLOTS, 3, 50, 10, 0}, Ring{2 * SLOTS, 8, 30, 20, 0},
                        Ring{4 * SLOTS, 5, 40, 10, 0}, Ring{8 * SLOTS, 6, 40, 10, 128}}) {
    SCOPED_TRACE(std::to_string(r.slots) + " slots, depth " + std::to_string(r.depth) + ", " +
                 std::to_string(r.fraction) + "/" + std::to_string(r.integer) + " bits");
    HeConfigRequirement req = HeConfigRequirement::insecure(r.slots, r.depth, r.fraction, r.integer);
    req.securityLevel = r.security;
    PublicFunctions pf;
    pf.setRotate(NO_ROTATIONS);
    pf.setConjugate(CONJUGATION_SUPPORT_FALSE);
    req.publicFunctions = pf;
    OpenFheCkksContext he;
    he.init(req);
    const rlwe::fhe::CryptoContextImpl& cc = *he.getFields().cryptoContext;
    EXPECT_GT(cc.GetDeclaredMagnitude(), std::ldexp(1.0, r.integer - 2));
    for (int ci = 0; ci <= he.getTopChainIndex(); ++ci) {
      const double scale = cc.GetScalingFactorReal(he.chainIndexToOpenFheLevel(ci));
      EXPECT_EQ(cc.GetDeclaredMagnitude(), he.placeAt(ci, scale).declaredMagnitude) << "chain index " << ci;
    }
  }
}

} // namespace
