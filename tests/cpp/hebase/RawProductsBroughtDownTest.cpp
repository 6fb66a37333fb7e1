// A product not relinearized (3 polynomials) that a call brings down a chain
// index before anything relinearizes it: the decryption of it, a sum or a
// difference with a tile of a lower chain index, a lowering, a product by a
// plaintext or a constant; down to chain index 0 too, by a lowering or a sum
// with a tile there, from the middle of the chain or from chain index 1.
// Where the engine rescaled the 3 polynomials as they stood, decryption
// multiplied the rounding of the third by the square of the secret key: about
// 6 bits lost on every CKKS backend against the same product relinearized
// first.
// Each road now errs within 2 bits of the same product relinearized first (or
// is refused, before the tile changes).

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <cmath>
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

using namespace kestrova;

namespace {

// A ring where the loss shows: a product at chain index 4 of a depth of 8,
// 30 fractional bits.
const HeConfigRequirement REQ = HeConfigRequirement::insecure(2048, 8, 30, 20);
const int AT = 4;

std::vector<double> uniform(int n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v)
    x = d(gen);
  return v;
}

struct Road
{
  const char* name;
  // The call on the product, and what it does to the product's values.
  std::function<void(CTile&, const Encoder&)> call;
  std::function<std::vector<double>(const std::vector<double>&)> values;
  // The chain index the product is made at.
  int at = AT;
  // The backend the road is checked on; all where empty.
  const char* only = "";
};

std::vector<double> plus(const std::vector<double>& a, const std::vector<double>& b, double sign = 1)
{
  std::vector<double> r(a);
  for (size_t i = 0; i < r.size(); ++i)
    r[i] += sign * b[i];
  return r;
}

const std::vector<Road>& roads(int n)
{
  static const std::vector<double> z = uniform(n, 11);
  static const std::vector<Road> all = {
      {"decrypted as it is", [](CTile&, const Encoder&) {}, [](const std::vector<double>& v) { return v; }},
      {"plus a tile two chain indexes lower",
       [](CTile& c, const Encoder& enc) {
         CTile low(enc.getHeContext());
         enc.encodeEncrypt(low, z, AT - 2);
         c.add(low);
       },
       [](const std::vector<double>& v) { return plus(v, z); }},
      {"minus a tile one chain index lower",
       [](CTile& c, const Encoder& enc) {
         CTile low(enc.getHeContext());
         enc.encodeEncrypt(low, z, AT - 1);
         c.sub(low);
       },
       [](const std::vector<double>& v) { return plus(v, z, -1); }},
      {"lowered by two chain indexes", [](CTile& c, const Encoder&) { c.setChainIndex(AT - 2); },
       [](const std::vector<double>& v) { return v; }},
      {"times a plaintext",
       [](CTile& c, const Encoder& enc) {
         PTile p(enc.getHeContext());
         enc.encode(p, z, c.getChainIndex());
         c.multiplyPlain(p);
       },
       [](const std::vector<double>& v) {
         std::vector<double> r(v);
         for (size_t i = 0; i < r.size(); ++i)
           r[i] *= z[i];
         return r;
       }},
      {"times a constant", [](CTile& c, const Encoder&) { c.multiplyScalar(0.7); },
       [](const std::vector<double>& v) {
         std::vector<double> r(v);
         for (double& x : r)
           x *= 0.7;
         return r;
       }},
      // Down to chain index 0, where the modulus cannot hold the square of the
      // scale, so that the product is rescaled on the way: every backend
      // relinearizes a product before a rescale it makes on its own.
      {"lowered to chain index 0", [](CTile& c, const Encoder&) { c.setChainIndex(0); },
       [](const std::vector<double>& v) { return v; }, AT},
      {"plus a tile at chain index 0",
       [](CTile& c, const Encoder& enc) {
         CTile low(enc.getHeContext());
         enc.encodeEncrypt(low, z, 0);
         c.add(low);
       },
       [](const std::vector<double>& v) { return plus(v, z); }, AT},
      {"made at chain index 1, lowered by one", [](CTile& c, const Encoder&) { c.reduceChainIndex(); },
       [](const std::vector<double>& v) { return v; }, 1},
      {"made at chain index 1, lowered to chain index 0", [](CTile& c, const Encoder&) { c.setChainIndex(0); },
       [](const std::vector<double>& v) { return v; }, 1},
      {"made at chain index 1, minus a tile at chain index 0",
       [](CTile& c, const Encoder& enc) {
         CTile low(enc.getHeContext());
         enc.encodeEncrypt(low, z, 0);
         c.sub(low);
       },
       [](const std::vector<double>& v) { return plus(v, z, -1); }, 1},
  };
  return all;
}

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

// Over 30 runs on each backend the relinearized roads erred by at most
// 2^-16.5 and the roads of the product not relinearized by at most 2^-16.6
// (before the mend about 2^-11 on "OpenFHE_CKKS"); a fresh encryption errs by
// about 2^-17.5 at this ring.
const double TOLERANCE = std::ldexp(1.0, -14);
// The product not relinearized errs within 2 bits of the same product
// relinearized first, each the largest over these runs (from the same
// encryptions). Over 20 runs of every road on "OpenFHE_CKKS" the ratio was at
// most 1.6.
const int RUNS = 3;
const double WITHIN_TWO_BITS = 4;

class RawProductsBroughtDownTest : public testing::TestWithParam<std::string>
{
};

TEST_P(RawProductsBroughtDownTest, ErrAsTheSameProductRelinearizedFirst)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  std::shared_ptr<HeContext> he = HeContext::create(GetParam(), REQ);
  const Encoder enc(*he);
  const int n = he->slotCount();
  const std::vector<double> x = uniform(n, 7), y = uniform(n, 9);
  std::vector<double> xy(x);
  for (int i = 0; i < n; ++i)
    xy[static_cast<size_t>(i)] *= y[static_cast<size_t>(i)];
  for (const Road& road : roads(n)) {
    if (*road.only && GetParam() != road.only)
      continue;
    SCOPED_TRACE(road.name);
    // The largest error of the road on the product as it is and relinearized first, empty where refused.
    std::optional<double> worst[2];
    bool refused[2] = {false, false};
    for (int run = 0; run < RUNS; ++run) {
      CTile a(*he), b(*he);
      enc.encodeEncrypt(a, x, road.at);
      enc.encodeEncrypt(b, y, road.at);
      a.multiplyRaw(b);
      for (bool relinearized : {false, true}) {
        SCOPED_TRACE(relinearized ? "relinearized first" : "not relinearized");
        if (refused[relinearized])
          continue;
        CTile c = a;
        if (relinearized)
          c.relinearize();
        const std::string before = savedBytes(c);
        try {
          road.call(c, enc);
        } catch (const std::exception& e) {
          EXPECT_EQ(savedBytes(c), before) << "a refused call changed the tile: " << e.what();
          refused[relinearized] = true;
          worst[relinearized].reset();
          continue;
        }
        // Lattigo decrypts a ciphertext of 2 polynomials only.
        CTile out = c;
        if (GetParam() == "Lattigo_CKKS")
          out.relinearize();
        const double error = maxDiff(enc.decryptDecodeDouble(out), road.values(xy));
        EXPECT_LT(error, TOLERANCE) << "2^" << std::log2(error);
        worst[relinearized] = std::max(worst[relinearized].value_or(0.0), error);
        if (report)
          std::cout << "ERROR " << GetParam() << " " << road.name << (relinearized ? " relinearized " : " raw ")
                    << std::log2(error) << std::endl;
      }
    }
    if (worst[false] && worst[true]) {
      EXPECT_LE(*worst[false], WITHIN_TWO_BITS * *worst[true])
          << "2^" << std::log2(*worst[false]) << " against 2^" << std::log2(*worst[true]) << " relinearized first";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RawProductsBroughtDownTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('_'));
                         });

} // namespace
