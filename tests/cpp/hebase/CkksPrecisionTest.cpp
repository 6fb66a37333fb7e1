// The same requirement gives the same precision on every CKKS backend: a
// rotation, and a product followed by a rotation, stay within a few bits of a
// fresh encryption; a product plus (or minus) a fresh ciphertext or a
// plaintext at the product's chain index keeps the precision of its parts.
// Precision is in bits: -log2 of the largest error over values in [-1, 1],
// against values computed in the clear.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <algorithm>
#include <cmath>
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

double bits(const std::vector<double>& got, const std::vector<double>& expected)
{
  return -std::log2(maxDiff(got, expected));
}

class CkksPrecisionTest : public testing::TestWithParam<Case>
{
protected:
  static const int ROTATION = 3;

  void SetUp() override
  {
    const Requirement& r = GetParam().req;
    HeConfigRequirement req =
        HeConfigRequirement::insecure(r.slots, 2, r.fractional, r.integer);
    req.publicFunctions.setRotate(CUSTOM_ROTATIONS);
    req.publicFunctions.setRotationSteps({ROTATION});
    he = HeContext::create(GetParam().backend, req);
    enc = std::make_unique<Encoder>(*he);
    x = values(r.slots, 0.3);
    y = values(r.slots, 1.9);
  }

  CTile encrypt(const std::vector<double>& v, int chainIndex = -1) const
  {
    CTile c(*he);
    enc->encodeEncrypt(c, v, chainIndex);
    return c;
  }

  std::vector<double> decrypt(const CTile& c) const
  {
    return enc->decryptDecodeDouble(c);
  }

  // x squared, one level down.
  CTile squareOfX() const
  {
    CTile sq = encrypt(x);
    sq.square();
    return sq;
  }

  std::shared_ptr<HeContext> he;
  std::unique_ptr<Encoder> enc;
  std::vector<double> x, y;
};

std::vector<double> operator*(const std::vector<double>& a,
                              const std::vector<double>& b)
{
  std::vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = a[i] * b[i];
  return res;
}

std::vector<double> combined(const std::vector<double>& a,
                             const std::vector<double>& b,
                             double sign)
{
  std::vector<double> res(a.size());
  for (size_t i = 0; i < a.size(); ++i)
    res[i] = a[i] + sign * b[i];
  return res;
}

// ----- Rotations

using CkksRotationPrecisionTest = CkksPrecisionTest;

// A key switch adds far less error than a fresh encryption holds, whatever
// the integer part: a few bits at the most.
TEST_P(CkksRotationPrecisionTest, RotationsKeepTheFreshPrecision)
{
  const double fresh = bits(decrypt(encrypt(x)), x);
  CTile r = encrypt(x);
  r.rotate(ROTATION);
  const double rotation = bits(decrypt(r), rotated(x, ROTATION));
  CTile pr = encrypt(x);
  pr.multiply(encrypt(y));
  pr.rotate(ROTATION);
  const double productRotation = bits(decrypt(pr), rotated(x * y, ROTATION));
  EXPECT_GE(rotation, fresh - 4) << "fresh " << fresh;
  EXPECT_GE(productRotation, fresh - 4) << "fresh " << fresh;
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
// by at most the two errors together: no more than twice the larger one.
TEST_P(CkksSumPrecisionTest, ProductPlusFreshOperandKeepsThePrecisionOfItsParts)
{
  const std::vector<double> xx = x * x;
  const double product = bits(decrypt(squareOfX()), xx);
  const int chainIndex = squareOfX().getChainIndex();
  const double fresh = bits(decrypt(encrypt(y, chainIndex)), y);
  const double parts = std::min(product, fresh) - 1.5;
  for (double sign : {1.0, -1.0}) {
    SCOPED_TRACE(sign > 0 ? "plus" : "minus");
    CTile withTile = squareOfX();
    CTile tile = encrypt(y, chainIndex);
    PTile plain(*he);
    enc->encode(plain, y, chainIndex);
    CTile withPlain = squareOfX();
    if (sign > 0) {
      withTile.add(tile);
      withPlain.addPlain(plain);
    } else {
      withTile.sub(tile);
      withPlain.subPlain(plain);
    }
    const std::vector<double> expected = combined(xx, y, sign);
    EXPECT_GE(bits(decrypt(withTile), expected), parts)
        << "product " << product << ", fresh " << fresh;
    EXPECT_GE(bits(decrypt(withPlain), expected), parts)
        << "product " << product << ", fresh " << fresh;
  }
}

INSTANTIATE_TEST_SUITE_P(Requirements,
                         CkksSumPrecisionTest,
                         testing::ValuesIn(casesOf({{1024, 40, 10},
                                                    {1024, 40, 20},
                                                    {4096, 30, 10},
                                                    {4096, 50, 10}})),
                         caseName);

} // namespace
