// Roads a CKKS backend takes on its own keep the precision of the ordinary
// road. Where a call brings a tile to another chain index or scale without
// being asked how (a product not relinearized lowered by set_chain_index,
// reduce_chain_index or a sum with a lower tile; a product whose scale a
// scale change moved, lowered to chain index 0; an operand whose scale a scale
// change lowered, brought back up before a product), the result errs within 2
// bits of the ordinary road on the same values: the product relinearized
// first, a product by the same constant (multiply_scalar) in place of the
// scale change. Or the call is refused, and the tile it was made on is as it
// was.
//
// Before the mend, on "SEAL_CKKS" and "Lattigo_CKKS" a product not
// relinearized lost 6 bits when brought down to chain index 0 (its rescale
// took the third polynomial as it was, and decryption multiplies its rounding
// by the square of the secret key); on "SEAL_CKKS" such a product whose scale
// a scale change raised was rescaled twice on its way down, to a scale of
// about 10^6 (16 bits lost), and an operand lowered by k >= 2^19 was raised by
// the nearest whole number to k and given the scale of its chain index, which
// moved every value by up to 1/(2k) of it (10 bits lost at 50 fractional
// bits).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"

using namespace kestrova;

namespace {

// The ring of the faults as found: products at every chain index of a depth
// of 8, 30 fractional bits, an integer part of 20 bits.
const HeConfigRequirement DEEP = HeConfigRequirement::insecure(2048, 8, 30, 20);
// Rings where a value moved by 2^-20 of it shows: 50 fractional bits (and an
// integer part of 10), and 40 with an integer part of 20 (values up to 2^19).
const HeConfigRequirement FINE = HeConfigRequirement::insecure(2048, 4, 50, 10);
const HeConfigRequirement WIDE = HeConfigRequirement::insecure(2048, 5, 40, 20);

// The result of a road may err by at most 4 times (2 bits) the ordinary
// road's error on the same values. Errors are the root mean square over the
// slots, whose spread between runs is a few hundredths of a bit: over 20
// runs of every road the worst road erred 0.95 bit above its ordinary road
// (a product by 1000 through the scale, lowered to chain index 0); before the
// mend 6 to 18 bits.
const double ALLOWED_BITS = 2;

std::vector<double> uniform(int n, double bound, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-bound, bound);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v)
    x = d(gen);
  return v;
}

std::vector<double> times(std::vector<double> a, const std::vector<double>& b)
{
  for (size_t i = 0; i < a.size(); ++i)
    a[i] *= b[i];
  return a;
}

std::vector<double> scaled(std::vector<double> a, double f)
{
  for (double& x : a)
    x *= f;
  return a;
}

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

// Runs call on t. Where it throws, t must be as it was (its saved form), and
// the exception goes on.
void step(CTile& t, const std::function<void()>& call)
{
  const std::string before = savedBytes(t);
  try {
    call();
  } catch (const std::exception& e) {
    EXPECT_EQ(savedBytes(t), before) << "a refused call changed the tile: " << e.what();
    throw;
  }
}

std::shared_ptr<HeContext> contextOf(const std::string& backend, const HeConfigRequirement& req)
{
  static std::map<std::pair<std::string, int>, std::shared_ptr<HeContext>> made;
  const std::pair<std::string, int> key(backend, req.fractionalPartPrecision);
  if (!made[key])
    made[key] = HeContext::create(backend, req);
  return made[key];
}

// What a road computes: the tile and the values it should hold.
struct Outcome
{
  CTile tile;
  std::vector<double> expected;
};

// A road, taken on its own (own) or the ordinary way, on the inputs x, y, z
// (values in (-1, 1)) and the encoder of the road's context; up moves the
// chain index the road starts from up (the ordinary road of a road that
// starts where the ordinary one has no level for its product by a constant).
struct Road
{
  std::string name;
  const HeConfigRequirement* req;
  std::function<Outcome(const Encoder&, bool own, const std::vector<double>& x,
                        const std::vector<double>& y, const std::vector<double>& z, int up)>
      take;
};

CTile encrypted(const Encoder& enc, const std::vector<double>& v, int chainIndex)
{
  CTile c(enc.getHeContext());
  enc.encodeEncrypt(c, v, chainIndex);
  return c;
}

// A raw product at chain index `from`, relinearized first on the ordinary
// road, brought down to chain index `to` by one of the calls that lower.
std::vector<Road> rawProductsBroughtDown()
{
  std::vector<Road> roads;
  const int top = DEEP.multiplicationDepth;
  for (int from = 1; from <= top; ++from)
    for (int to = 0; to < from; ++to)
      for (const char* how : {"set_chain_index", "reduce_chain_index", "plus a tile there",
                              "set_chain_index then multiply_scalar(0.7)"}) {
        const std::string h = how;
        roads.push_back(
            {"a product at chain index " + std::to_string(from) + " brought to " + std::to_string(to) +
                 " by " + h,
             &DEEP, [from, to, h](const Encoder& enc, bool own, const std::vector<double>& x,
                                  const std::vector<double>& y, const std::vector<double>& z, int up) {
               CTile a = encrypted(enc, x, from + up);
               const CTile b = encrypted(enc, y, from + up);
               a.multiplyRaw(b);
               if (!own)
                 a.relinearize();
               std::vector<double> expected = times(x, y);
               if (h == "set_chain_index") {
                 step(a, [&] { a.setChainIndex(to); });
               } else if (h == "reduce_chain_index") {
                 while (a.getChainIndex() > to)
                   step(a, [&] { a.reduceChainIndex(); });
               } else if (h == "plus a tile there") {
                 const CTile low = encrypted(enc, z, to);
                 step(a, [&] { a.add(low); });
                 for (size_t i = 0; i < expected.size(); ++i)
                   expected[i] += z[i];
               } else {
                 step(a, [&] { a.setChainIndex(to); });
                 step(a, [&] { a.multiplyScalar(0.7); });
                 expected = scaled(expected, 0.7);
               }
               return Outcome{a, expected};
             }});
      }
  return roads;
}

// A product at chain index `at` (raw or relinearized) whose scale a scale
// change by f moved, lowered to chain index 0; the ordinary road multiplies
// the relinearized product by f.
std::vector<Road> scaleChangedProductsLowered()
{
  std::vector<Road> roads;
  const std::vector<double> factors = {1e-6, 3.58e-6, 1e-3, 0.37, 1.3 * std::ldexp(1.0, -19),
                                       1 / (std::ldexp(1.0, 19) + 0.5), 1e3, 1e6};
  for (int at = 1; at <= DEEP.multiplicationDepth; ++at)
    for (double f : factors)
      for (bool raw : {true, false}) {
        std::ostringstream name;
        name.precision(12);
        name << (raw ? "a raw" : "a relinearized") << " product at chain index " << at
             << " whose scale a change by " << f << " moved, lowered to 0";
        roads.push_back({name.str(), &DEEP,
                         [at, f, raw](const Encoder& enc, bool own, const std::vector<double>& x,
                                      const std::vector<double>& y, const std::vector<double>&, int up) {
                           CTile a = encrypted(enc, scaled(x, 0.5), at + up);
                           a.multiplyRaw(encrypted(enc, y, at + up));
                           if (!own || !raw)
                             a.relinearize();
                           if (own)
                             step(a, [&] { a.multiplyByChangingScale(f); });
                           else
                             step(a, [&] { a.multiplyScalar(f); });
                           step(a, [&] { a.setChainIndex(0); });
                           return Outcome{a, scaled(times(scaled(x, 0.5), y), f)};
                         }});
      }
  // x * z times y whose scale a change by f raised, the product raised by f
  // again, lowered to chain index 0.
  for (int at = 2; at <= DEEP.multiplicationDepth; ++at)
    for (double f : {1e-3, 0.37}) {
      std::ostringstream name;
      name << "x * z at chain index " << at << " times y raised by " << f
           << ", raised again, lowered to 0";
      roads.push_back({name.str(), &DEEP,
                       [at, f](const Encoder& enc, bool own, const std::vector<double>& x,
                               const std::vector<double>& y, const std::vector<double>& z, int up) {
                         CTile a = encrypted(enc, x, at + up);
                         a.multiply(encrypted(enc, z, at + up));
                         CTile b = encrypted(enc, y, at + up);
                         const auto change = [&](CTile& t) {
                           step(t, [&] {
                             if (own)
                               t.multiplyByChangingScale(f);
                             else
                               t.multiplyScalar(f);
                           });
                         };
                         change(b);
                         step(a, [&] { a.multiply(b); });
                         change(a);
                         step(a, [&] { a.setChainIndex(0); });
                         return Outcome{a, scaled(times(times(x, z), y), f * f)};
                       }});
    }
  return roads;
}

// x whose scale a scale change by k lowered (its values times k), then a
// product; the ordinary road multiplies x by k with multiply_scalar. Values
// times k stay within the integer part.
std::vector<Road> loweredOperandsRaised()
{
  std::vector<Road> roads;
  const double two19 = std::ldexp(1.0, 19);
  const std::vector<double> ks = {two19, two19 + 0.5, two19 - 0.5, 1.3 * two19, 4 * two19,
                                  3, 3.7, 1000.25, 1e6 + 0.5};
  for (const HeConfigRequirement* req : {&FINE, &WIDE})
    for (int at = 1; at <= req->multiplicationDepth; ++at)
      for (double k : ks)
        for (const char* op : {"multiply", "multiplyRaw", "multiplyPlain", "square"}) {
          const std::string o = op;
          // Magnitudes after the scale change up to half the integer part
          // (its square root for a square).
          const int bits = req->integerPartPrecision;
          const double v = std::ldexp(1.0, (o == "square" ? bits / 2 : bits) - 1);
          std::ostringstream name;
          name.precision(12);
          name << "x at chain index " << at << " (" << req->fractionalPartPrecision
               << " fractional bits) lowered by " << k << ", then " << o;
          roads.push_back({name.str(), req,
                           [at, k, o, v](const Encoder& enc, bool own, const std::vector<double>& x0,
                                         const std::vector<double>& y, const std::vector<double>&, int up) {
                             const std::vector<double> x = scaled(x0, v / k);
                             CTile a = encrypted(enc, x, at + up);
                             if (own)
                               step(a, [&] { a.multiplyByChangingScale(k); });
                             else
                               step(a, [&] { a.multiplyScalar(k); });
                             const std::vector<double> xk = scaled(x, k);
                             if (o == "square") {
                               step(a, [&] { a.square(); });
                               return Outcome{a, times(xk, xk)};
                             }
                             if (o == "multiplyPlain") {
                               PTile p(enc.getHeContext());
                               enc.encode(p, y, a.getChainIndex());
                               step(a, [&] { a.multiplyPlain(p); });
                             } else {
                               const CTile b = encrypted(enc, y, at + up);
                               step(a, [&] {
                                 if (o == "multiply")
                                   a.multiply(b);
                                 else
                                   a.multiplyRaw(b);
                               });
                             }
                             return Outcome{a, times(xk, y)};
                           }});
        }
  return roads;
}

// The root mean square of the tile's errors.
double rmsError(const Encoder& enc, const Outcome& o, const std::string& backend)
{
  CTile out = o.tile;
  // Lattigo decrypts a ciphertext of 2 polynomials only.
  if (backend == "Lattigo_CKKS")
    out.relinearize();
  const std::vector<double> got = enc.decryptDecodeDouble(out);
  double sum = 0;
  for (size_t i = 0; i < o.expected.size(); ++i)
    sum += (got.at(i) - o.expected[i]) * (got.at(i) - o.expected[i]);
  return std::sqrt(sum / static_cast<double>(o.expected.size()));
}

struct Family
{
  const char* name;
  std::vector<Road> (*roads)();
};

const Family FAMILIES[] = {
    {"RawProductsBroughtDown", &rawProductsBroughtDown},
    {"ScaleChangedProductsLowered", &scaleChangedProductsLowered},
    {"LoweredOperandsRaised", &loweredOperandsRaised},
};

class RoadsOfTheirOwnPrecisionTest
    : public testing::TestWithParam<std::pair<std::string, const Family*>>
{
};

TEST_P(RoadsOfTheirOwnPrecisionTest, ErrWithinTwoBitsOfTheOrdinaryRoadOrAreRefused)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  const std::string backend = GetParam().first;
  const std::string family = GetParam().second->name;
  int computed = 0;
  for (const Road& road : GetParam().second->roads()) {
    SCOPED_TRACE(road.name);
    std::shared_ptr<HeContext> he = contextOf(backend, *road.req);
    const Encoder enc(*he);
    const int n = he->slotCount();
    const std::vector<double> x = uniform(n, 1, 7), y = uniform(n, 1, 9), z = uniform(n, 1, 11);
    // The road taken on its own first: its refusals are checked on tiles
    // that nothing else touched.
    double own = -1;
    try {
      own = rmsError(enc, road.take(enc, true, x, y, z, 0), backend);
    } catch (const std::exception& e) {
      if (report)
        std::cout << "REFUSED " << backend << " | " << road.name << " | " << e.what() << std::endl;
      continue;
    }
    // The ordinary road; where it has no level for its product by a
    // constant, the same one a chain index up, which ends where this one
    // ends.
    double ordinary = -1;
    for (int up = 0; up <= 1 && ordinary < 0; ++up) {
      try {
        ordinary = rmsError(enc, road.take(enc, false, x, y, z, up), backend);
      } catch (const std::exception&) {
      }
    }
    ASSERT_GE(ordinary, 0) << "no ordinary road to compare with";
    ++computed;
    const double bits = std::log2(own / ordinary);
    EXPECT_LE(bits, ALLOWED_BITS) << "2^" << std::log2(own) << " against 2^" << std::log2(ordinary);
    if (report)
      std::cout << "BITS " << backend << " | " << road.name << " | " << bits << " | 2^" << std::log2(own)
                << " | 2^" << std::log2(ordinary) << std::endl;
  }
  // Most roads compute (Lattigo_CKKS refuses every scale change).
  if (backend != "Lattigo_CKKS" || family == "RawProductsBroughtDown") {
    EXPECT_GT(computed, 0);
  }
}

std::vector<std::pair<std::string, const Family*>> cases()
{
  std::vector<std::pair<std::string, const Family*>> all;
  for (const char* backend : {"SEAL_CKKS", "Lattigo_CKKS", "OpenFHE_CKKS"})
    for (const Family& f : FAMILIES)
      all.emplace_back(backend, &f);
  return all;
}

INSTANTIATE_TEST_SUITE_P(Backends, RoadsOfTheirOwnPrecisionTest, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<std::pair<std::string, const Family*>>& info) {
                           const std::string b = info.param.first;
                           return b.substr(0, b.find('_')) + "_" + info.param.second->name;
                         });

} // namespace
