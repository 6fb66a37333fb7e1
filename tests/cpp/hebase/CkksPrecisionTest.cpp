// The same requirement gives the same precision on every CKKS backend: a
// rotation, and a product followed by a rotation, stay within a few bits of a
// fresh encryption; a product plus (or minus) a fresh ciphertext or a
// plaintext at the product's chain index keeps the precision of its parts;
// and the backends agree within a few bits on each. Precision is in bits:
// -log2 of the largest error over values in [-1, 1], against values computed
// in the clear.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"

using namespace kestrova;

namespace {

const char* const BACKENDS[] = {"SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"};

const int ROTATION = 3;

// An insecure requirement at a small ring.
struct Requirement
{
  int slots, fractional, integer;
};

struct Case
{
  std::string backend;
  Requirement req;
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
  return out << c.backend << " " << c.req.slots << "/" << c.req.fractional
             << "/" << c.req.integer;
}

std::string caseName(const testing::TestParamInfo<Case>& info)
{
  std::string name = info.param.backend.substr(0, info.param.backend.find('_'));
  return name + "_" + std::to_string(info.param.req.slots) + "_" +
         std::to_string(info.param.req.fractional) + "_" +
         std::to_string(info.param.req.integer);
}

std::vector<Case> casesOf(const std::vector<Requirement>& reqs)
{
  std::vector<Case> res;
  for (const char* backend : BACKENDS)
    for (const Requirement& r : reqs)
      res.push_back({backend, r});
  return res;
}

// Values in [-1, 1] that differ from slot to slot.
std::vector<double> values(int n, double seed)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = std::sin(seed + 0.731 * i + 0.013 * i * i);
  return v;
}

std::vector<double> rotated(const std::vector<double>& v, int n)
{
  std::vector<double> res(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    res[i] = v[(i + n) % v.size()];
  return res;
}

std::vector<double> product(const std::vector<double>& a,
                            const std::vector<double>& b)
{
  std::vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = a[i] * b[i];
  return res;
}

// a + sign * b, slot by slot.
std::vector<double> sum(const std::vector<double>& a,
                        const std::vector<double>& b,
                        double sign)
{
  std::vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = a[i] + sign * b[i];
  return res;
}

double bits(const std::vector<double>& got, const std::vector<double>& expected)
{
  return -std::log2(maxDiff(got, expected));
}

// The precision, in bits, of each computation on one backend and
// requirement (a context of depth 2 with a key for the rotation).
std::map<std::string, double> precisionOf(const std::string& backend,
                                          const Requirement& r)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(r.slots, 2, r.fractional, r.integer);
  req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
  req.publicFunctions.setRotationSteps({ROTATION});
  std::shared_ptr<HeContext> he = HeContext::create(backend, req);
  Encoder enc(*he);
  const std::vector<double> x = values(r.slots, 0.3), y = values(r.slots, 1.9);
  auto encrypt = [&](const std::vector<double>& v, int chainIndex) {
    CTile c(*he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  };
  std::map<std::string, double> res;
  auto measure = [&](const std::string& name, const CTile& c,
                     const std::vector<double>& expected) {
    res[name] = bits(enc.decryptDecodeDouble(c), expected);
  };

  measure("fresh", encrypt(x, -1), x);
  CTile r1 = encrypt(x, -1);
  r1.rotate(ROTATION);
  measure("rotation", r1, rotated(x, ROTATION));
  CTile pr = encrypt(x, -1);
  pr.multiply(encrypt(y, -1));
  pr.rotate(ROTATION);
  measure("product, rotation", pr, rotated(product(x, y), ROTATION));

  // The sums are made of the very tiles whose precision is measured, so that
  // the error of a sum is the sum of its parts' errors, whatever the noise
  // they drew.
  CTile square = encrypt(x, -1);
  square.square();
  const int c = square.getChainIndex();
  const CTile fresh = encrypt(y, c);
  measure("product", square, product(x, x));
  measure("fresh at the product's chain index", fresh, y);
  PTile plain(*he);
  enc.encode(plain, y, c);
  for (double sign : {1.0, -1.0}) {
    const std::string op = sign > 0 ? "product + " : "product - ";
    CTile withTile = square, withPlain = square;
    if (sign > 0) {
      withTile.add(fresh);
      withPlain.addPlain(plain);
    } else {
      withTile.sub(fresh);
      withPlain.subPlain(plain);
    }
    const std::vector<double> expected = sum(product(x, x), y, sign);
    measure(op + "fresh tile", withTile, expected);
    measure(op + "plaintext", withPlain, expected);
  }
  return res;
}

class CkksPrecisionTest : public testing::TestWithParam<Case>
{
protected:
  std::map<std::string, double> precision() const
  {
    return precisionOf(GetParam().backend, GetParam().req);
  }
};

// ----- Rotations

using CkksRotationPrecisionTest = CkksPrecisionTest;

// A key switch adds no more error than a few fresh encryptions hold,
// whatever the integer part: a few bits at the most. Over 700 runs or more of
// each case (19,000 rotations, alone or after a product), a rotation kept on
// average 2.0 bits less than a fresh encryption on SEAL_CKKS and
// Lattigo_CKKS, 0.3 bits less on OpenFHE_CKKS, with a spread of a third of a
// bit; 3.5 bits less at the worst, and each quarter of a bit further was six
// times rarer. The bound, 5 bits, is out of the noise's reach and far below
// the ten bits a key switch with a wrong special modulus loses.
TEST_P(CkksRotationPrecisionTest, RotationsKeepTheFreshPrecision)
{
  std::map<std::string, double> p = precision();
  for (const char* name : {"rotation", "product, rotation"})
    EXPECT_GE(p[name], p["fresh"] - 5) << name << ", fresh " << p["fresh"];
}

INSTANTIATE_TEST_SUITE_P(Requirements,
                         CkksRotationPrecisionTest,
                         testing::ValuesIn(casesOf({{1024, 30, 10},
                                                    {1024, 40, 20},
                                                    {1024, 50, 10},
                                                    {4096, 30, 10},
                                                    {4096, 40, 20}})),
                         caseName);

// ----- Sums at one chain index

using CkksSumPrecisionTest = CkksPrecisionTest;

// The sum of a product and a fresh operand at the product's chain index errs
// by at most the two errors together: no more than twice the larger one (one
// bit, and half a bit for the rounding of the decoding and of the plaintext).
TEST_P(CkksSumPrecisionTest, ProductPlusFreshOperandKeepsThePrecisionOfItsParts)
{
  std::map<std::string, double> p = precision();
  const double parts =
      std::min(p["product"], p["fresh at the product's chain index"]) - 1.5;
  for (const char* name : {"product + fresh tile", "product + plaintext",
                           "product - fresh tile", "product - plaintext"})
    EXPECT_GE(p[name], parts) << name << ", product " << p["product"]
                              << ", fresh " << p["fresh at the product's chain index"];
}

INSTANTIATE_TEST_SUITE_P(Requirements,
                         CkksSumPrecisionTest,
                         testing::ValuesIn(casesOf({{1024, 40, 10},
                                                    {1024, 40, 20},
                                                    {4096, 30, 10},
                                                    {4096, 50, 10}})),
                         caseName);

// ----- Across the backends

// On one requirement the backends keep the same precision within a few bits,
// computation by computation. A rotation on OpenFHE_CKKS keeps 1.8 bits more
// than on the other two; over 360 runs of the first requirement and 715 of
// the second, the largest spread of a computation was 3.1 bits (3.4 over
// 300,000 triples drawn from those runs), and a run spreads each backend's
// precision by a third of a bit: the bound leaves more than a bit beyond it.
TEST(CkksPrecisionAcrossBackendsTest, BackendsAgreeWithinAFewBits)
{
  for (const Requirement& r :
       std::vector<Requirement>{{1024, 30, 10}, {1024, 40, 20}}) {
    SCOPED_TRACE(std::to_string(r.slots) + "/" + std::to_string(r.fractional) +
                 "/" + std::to_string(r.integer));
    std::map<std::string, std::map<std::string, double>> byBackend;
    for (const char* backend : BACKENDS)
      byBackend[backend] = precisionOf(backend, r);
    for (const auto& [name, ignored] : byBackend.begin()->second) {
      double low = 1e9, high = -1e9;
      std::string text;
      for (const auto& [backend, p] : byBackend) {
        low = std::min(low, p.at(name));
        high = std::max(high, p.at(name));
        text += " " + backend + " " + std::to_string(p.at(name));
      }
      EXPECT_LE(high - low, 4.5) << name << ":" << text;
    }
  }
}

} // namespace
