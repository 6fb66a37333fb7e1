// Products of which an operand is a product not yet rescaled (a raw product,
// relinearized, or a sum with one), with levels left below it, as a user
// chains them: squares of a raw product, a raw product times another or
// times a fresh tile, a plaintext or a constant, the pending operand on
// either side. On every backend each road gives its values or, where no
// level is left below the product, is refused before its operand changes.
// SEAL_CKKS and Lattigo_CKKS rescale the pending operand first, so every
// product that rescales lands on the context's scale of the chain index it
// reaches.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"
#include "support/TextMatchers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int FRACTION = 40;

// Depth 8, so that a road started at chain index 4 has levels left below it
// and one started at chain index 1 has none below its product.
HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, 8, FRACTION, 10);
}

// The operands' values: in [-0.8, 0.8], different in every slot.
class Operands
{
public:
  explicit Operands(const HeContext& he) : he(he), enc(he), x(SLOTS), y(SLOTS), z(SLOTS)
  {
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.5 * std::cos(0.7 * i) + 0.3;
      y[i] = 0.8 * std::sin(1.3 * i);
      z[i] = 0.6 * std::cos(0.11 * i);
    }
  }

  CTile fresh(const std::vector<double>& v, int chainIndex) const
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

  // a times b at chainIndex, relinearized and not yet rescaled.
  CTile raw(const std::vector<double>& a, const std::vector<double>& b, int chainIndex) const
  {
    CTile p = fresh(a, chainIndex).getMultiplyRaw(fresh(b, chainIndex));
    p.relinearize();
    return p;
  }

  static std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b)
  {
    return combine(a, b, [](double u, double v) { return u * v; });
  }

  static std::vector<double> plus(const std::vector<double>& a, const std::vector<double>& b)
  {
    return combine(a, b, [](double u, double v) { return u + v; });
  }

  static std::vector<double> scaled(const std::vector<double>& a, double f)
  {
    return combine(a, a, [f](double u, double) { return f * u; });
  }

  const HeContext& he;
  const Encoder enc;
  std::vector<double> x, y, z;
};

// The operand of a road's last call, the values it then holds, and the call.
struct Road
{
  CTile operand;
  std::vector<double> expected;
  std::function<void(CTile&)> last;
};

// What a road ends in: the values, a refusal whose message holds says, or
// (where a backend refuses what its design does not take, as SEAL_CKKS a sum
// of two scales) either of the two, the refusal leaving its operand as it
// was.
struct Outcome
{
  enum Kind { VALUES, REFUSED, EITHER } kind;
  const char* says;
};

const Outcome VALUES{Outcome::VALUES, ""};
const Outcome EITHER{Outcome::EITHER, ""};
// The end of every refusal of a computation past the depth.
const Outcome PAST_DEPTH{Outcome::REFUSED, "or use a requirement with more multiplication depth"};

struct RoadRow
{
  const char* name;
  std::function<Road(const Operands&)> make;
  Outcome mockup, seal, openFhe, lattigo;
  // SEAL_CKKS and Lattigo_CKKS: the chain index the road ends at (-1:
  // refused), and whether its last call rescales (and so lands on the
  // context's scale).
  int chainIndex;
  bool rescales;
};

const RoadRow ROWS[] = {
    {"a raw product squared twice",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.square();
       const std::vector<double> xy = o.times(o.x, o.y);
       return Road{p, o.times(o.times(xy, xy), o.times(xy, xy)), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product plus a fresh tile, squared twice",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.add(o.fresh(o.z, 4));
       p.square();
       const std::vector<double> s = o.plus(o.times(o.x, o.y), o.z);
       return Road{p, o.times(o.times(s, s), o.times(s, s)), [](CTile& c) { c.square(); }};
     },
     VALUES, EITHER, VALUES, VALUES, 1, true},
    {"a raw product times a raw product, squared",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiply(o.raw(o.z, o.x, 4));
       const std::vector<double> v = o.times(o.times(o.x, o.y), o.times(o.z, o.x));
       return Road{p, o.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product times a fresh tile, squared twice",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiply(o.fresh(o.z, 4));
       p.square();
       const std::vector<double> v = o.times(o.times(o.x, o.y), o.z);
       return Road{p, o.times(o.times(v, v), o.times(v, v)), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 0, true},
    {"a sum of raw products times fresh tiles three times",
     [](const Operands& o) {
       CTile s = o.raw(o.x, o.y, 4);
       s.add(o.raw(o.z, o.x, 4));
       s.multiply(o.fresh(o.z, 4));
       s.multiply(o.fresh(o.z, 4));
       const CTile f = o.fresh(o.z, 4);
       const std::vector<double> sum = o.plus(o.times(o.x, o.y), o.times(o.z, o.x));
       return Road{s, o.times(o.times(o.times(sum, o.z), o.z), o.z), [f](CTile& c) { c.multiply(f); }};
     },
     VALUES, VALUES, VALUES, VALUES, 0, true},
    {"a fresh tile times a raw product, squared",
     [](const Operands& o) {
       CTile f = o.fresh(o.z, 4);
       f.multiply(o.raw(o.x, o.y, 4));
       const std::vector<double> v = o.times(o.z, o.times(o.x, o.y));
       return Road{f, o.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a fresh tile at chain index 2 times a raw product at chain index 4",
     [](const Operands& o) {
       const CTile p = o.raw(o.x, o.y, 4);
       return Road{o.fresh(o.z, 2), o.times(o.z, o.times(o.x, o.y)), [p](CTile& c) { c.multiply(p); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product times a plaintext, squared",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiplyPlain(o.plain(o.z, 4));
       const std::vector<double> v = o.times(o.times(o.x, o.y), o.z);
       return Road{p, o.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product times a constant, squared",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiplyScalar(0.5);
       const std::vector<double> v = o.scaled(o.times(o.x, o.y), 0.5);
       return Road{p, o.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product times a raw product by a fresh tile, relinearized",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiplyRaw(o.fresh(o.z, 4));
       p.relinearize();
       const CTile f = o.fresh(o.x, 4);
       return Road{p, o.times(o.times(o.times(o.x, o.y), o.z), o.x), [f](CTile& c) { c.multiply(f); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product by a plaintext, raw, times a constant",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiplyPlainRaw(o.plain(o.z, 4));
       return Road{p, o.scaled(o.times(o.times(o.x, o.y), o.z), 0.5), [](CTile& c) { c.multiplyScalar(0.5); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product by a constant, raw, times a plaintext",
     [](const Operands& o) {
       CTile p = o.raw(o.x, o.y, 4);
       p.multiplyScalarRaw(0.5);
       const PTile z = o.plain(o.z, 4);
       return Road{p, o.times(o.scaled(o.times(o.x, o.y), 0.5), o.z), [z](CTile& c) { c.multiplyPlain(z); }};
     },
     VALUES, VALUES, VALUES, VALUES, 1, true},
    {"a raw product squared raw",
     [](const Operands& o) {
       const std::vector<double> xy = o.times(o.x, o.y);
       return Road{o.raw(o.x, o.y, 4), o.times(xy, xy), [](CTile& c) { c.squareRaw(); }};
     },
     VALUES, VALUES, VALUES, VALUES, 3, false},
    // No level is left below the product of a raw product at chain index 1.
    {"a raw product at chain index 1 squared",
     [](const Operands& o) {
       const std::vector<double> xy = o.times(o.x, o.y);
       return Road{o.raw(o.x, o.y, 1), o.times(xy, xy), [](CTile& c) { c.square(); }};
     },
     VALUES, PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, -1, true},
    {"a fresh tile at chain index 1 times a raw product, raw",
     [](const Operands& o) {
       const CTile p = o.raw(o.x, o.y, 1);
       return Road{o.fresh(o.z, 1), o.times(o.z, o.times(o.x, o.y)), [p](CTile& c) { c.multiplyRaw(p); }};
     },
     VALUES, PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, -1, false},
    {"a raw product at chain index 1 times a plaintext",
     [](const Operands& o) {
       const PTile z = o.plain(o.z, 1);
       return Road{o.raw(o.x, o.y, 1), o.times(o.times(o.x, o.y), o.z), [z](CTile& c) { c.multiplyPlain(z); }};
     },
     VALUES, PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, -1, true},
    {"a raw product at chain index 1 times a constant, raw",
     [](const Operands& o) {
       return Road{o.raw(o.x, o.y, 1), o.scaled(o.times(o.x, o.y), 0.5),
                   [](CTile& c) { c.multiplyScalarRaw(0.5); }};
     },
     VALUES, PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, -1, false},
};

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

class ProductsOfProductsNotYetRescaledTest : public testing::TestWithParam<std::string>
{
};

TEST_P(ProductsOfProductsNotYetRescaledTest, GiveTheValuesWhileALevelIsLeftBelowThem)
{
  const std::string backend = GetParam();
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  std::shared_ptr<HeContext> he = HeContext::create(backend, requirement());
  const Operands operands(*he);
  // The error of a product grows with the magnitude of its values (up to
  // 2.4 here): it is measured in units of toleranceOf for that magnitude.
  // Over 300 runs of the table on each backend the worst error was 0.36
  // units (a raw product plus a fresh tile, squared twice), every other road
  // 0.17 or less (SEAL_CKKS, which rescales the pending operand first too,
  // 0.14 at worst over 150 runs): the tolerance, 1.5 units, is two bits
  // above the worst. A product whose scale wrapped around the modulus, or
  // whose factor was rounded away, errs by thousands of units or more.
  const auto unitOf = [](const std::vector<double>& v) {
    double m = 0;
    for (double e : v)
      m = std::max(m, std::fabs(e));
    return toleranceOf(2 * SLOTS, FRACTION, m, true, false);
  };
  for (const RoadRow& row : ROWS) {
    SCOPED_TRACE(row.name);
    const Outcome want = backend == "SEAL_CKKS"      ? row.seal
                         : backend == "OpenFHE_CKKS" ? row.openFhe
                         : backend == "Lattigo_CKKS" ? row.lattigo
                                                     : row.mockup;
    std::optional<Road> made;
    try {
      made = row.make(operands);
    } catch (const std::exception& e) {
      // A step before the last refused by a backend whose design does not
      // take it (SEAL_CKKS: a sum of two scales).
      if (want.kind != Outcome::EITHER)
        throw;
      if (report)
        std::cout << "REFUSED " << backend << " " << row.name << " before its last call: " << e.what()
                  << std::endl;
      continue;
    }
    Road& road = *made;
    const std::string before = savedBytes(road.operand);
    std::string refusal;
    try {
      road.last(road.operand);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    if (want.kind == Outcome::REFUSED || (want.kind == Outcome::EITHER && !refusal.empty())) {
      EXPECT_TRUE(HasSubstr(refusal, want.says));
      EXPECT_TRUE(savedBytes(road.operand) == before) << "the refused call changed its operand";
      if (report)
        std::cout << "REFUSED " << backend << " " << row.name << ": " << refusal << std::endl;
      continue;
    }
    ASSERT_EQ(refusal, "");
    // A product not relinearized is decrypted from a relinearized copy
    // (Lattigo decrypts degree 1 only).
    CTile c = road.operand;
    c.relinearize();
    const double unit = unitOf(road.expected);
    const double error = maxDiff(operands.enc.decryptDecodeDouble(c), road.expected);
    EXPECT_LT(error, 1.5 * unit);
    if (report)
      std::cout << "ERROR " << backend << " " << row.name << " " << error / unit << std::endl;
    if (backend == "SEAL_CKKS" || backend == "Lattigo_CKKS") {
      const int ci = road.operand.getChainIndex();
      EXPECT_EQ(ci, row.chainIndex);
      if (row.rescales) {
        EXPECT_NEAR(road.operand.getScale() / he->getAccurateScale(ci), 1.0, 1e-9)
            << "a rescaled product left the scale of its chain index";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ProductsOfProductsNotYetRescaledTest,
                         testing::Values("Mockup_Mockup", "SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

} // namespace
