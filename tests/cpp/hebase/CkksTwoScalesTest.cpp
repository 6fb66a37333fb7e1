// A sum or difference of two ciphertexts at one chain index whose scales
// differ (one set with setScale, or changed by multiplyByChangingScale): on
// every CKKS backend the result holds what the operands hold, and computes on
// with fresh tiles, or the operation is refused with an error that names the
// chain index and both scales. No backend takes two scales as one.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int DEPTH = 3;

// The largest errors of a result that holds what its operands hold (values up
// to 200), from 2000 runs of every row on OpenFHE_CKKS: a sum of fresh tiles
// 6.7e-9 (a sum of two fresh tiles at one scale 4.7e-9); a sum of products,
// or a result plus a fresh tile then times another, 5.1e-7 (a sum of two
// products at one scale 3.8e-7). Taking two scales 1e-7 apart as one errs by
// 1e-5, 1e-4 apart by 1e-2.
const double FRESH_TOLERANCE = 2e-8;
const double PRODUCT_TOLERANCE = 2e-6;

enum class Operands
{
  FRESH,             // two fresh tiles made at the row's chain index
  PRODUCTS,          // two products of fresh tiles made there
  PRODUCT_AND_FRESH, // a product, and a fresh tile at its chain index
};

struct Row
{
  const char* name;
  Operands operands;
  int chainIndex;
  // The second operand's scale is multiplied by it (so that it holds its
  // values over it), with setScale or with multiplyByChangingScale.
  double scaleFactor;
  bool byChangingScale;
  // Whether OpenFHE_CKKS computes it (else it refuses it); SEAL_CKKS refuses
  // every row.
  bool openFheComputes;
};

const Row ROWS[] = {
    {"1e-4 apart at the top", Operands::FRESH, DEPTH, 1 + 1e-4, false, true},
    {"1e-7 apart at the top", Operands::FRESH, DEPTH, 1 + 1e-7, false, true},
    {"rounding apart at the top", Operands::FRESH, DEPTH, 1 + 1e-13, false, true},
    {"1e-4 apart at chain index 1", Operands::FRESH, 1, 1 + 1e-4, false, true},
    // A fresh tile at chain index 0 stands at the largest scale its modulus
    // holds: only a smaller one can be set there.
    {"1e-4 apart at chain index 0", Operands::FRESH, 0, 1 - 1e-4, false, false},
    {"rounding apart at chain index 0", Operands::FRESH, 0, 1 - 1e-13, false, true},
    {"half the scale by multiplyByChangingScale", Operands::FRESH, DEPTH, 0.5, true, true},
    {"products 1e-4 apart", Operands::PRODUCTS, DEPTH, 1 + 1e-4, false, true},
    // A product made at chain index 1 stands at the largest scale the modulus
    // of its chain index holds, rescaled (chain index 0) or not.
    {"products made at chain index 1, 1e-4 apart", Operands::PRODUCTS, 1, 1 - 1e-4, false, false},
    {"a product and a fresh tile 1e-4 apart", Operands::PRODUCT_AND_FRESH, DEPTH, 1 + 1e-4, false, true},
    // The fresh tile's scale taken near the product's: no whole number takes
    // one to the other, so the product is rescaled first and the fresh tile
    // lowered to meet it, landing just below the scale there by the largest
    // whole number that keeps it below (no factor rounded away).
    {"a product and a fresh tile of 1.3 2^25 times its scale", Operands::PRODUCT_AND_FRESH, DEPTH,
     1.3 * 0x1p25, false, true},
};

// Values that differ from slot to slot, of magnitude up to scale.
std::vector<double> values(double seed, double scale)
{
  std::vector<double> v(SLOTS);
  for (int i = 0; i < SLOTS; ++i)
    v[i] = scale * std::sin(seed + 0.731 * i + 0.013 * i * i);
  return v;
}

// A tile and the values it holds.
struct Held
{
  CTile tile;
  std::vector<double> values;
};

std::string scaleText(double scale)
{
  std::ostringstream text;
  text.precision(17);
  text << scale;
  return text.str();
}

class CkksTwoScalesTest : public testing::TestWithParam<std::string>
{
protected:
  void SetUp() override
  {
    he = HeContext::create(GetParam(), HeConfigRequirement::insecure(SLOTS, DEPTH, 40, 10));
    enc = std::make_unique<Encoder>(*he);
  }

  Held fresh(const std::vector<double>& v, int chainIndex) const
  {
    Held h{CTile(*he), v};
    enc->encodeEncrypt(h.tile, v, chainIndex);
    return h;
  }

  Held product(const std::vector<double>& a, const std::vector<double>& b, int chainIndex) const
  {
    Held h = fresh(a, chainIndex);
    h.tile.multiply(fresh(b, chainIndex).tile);
    h.values = combine(a, b, [](double x, double y) { return x * y; });
    return h;
  }

  // The row's operands: the second with its scale changed.
  std::pair<Held, Held> operands(const Row& row) const
  {
    const std::vector<double> x = values(0.3, 1), y = values(1.9, 100), w = values(2.7, 1);
    Held first = row.operands == Operands::FRESH ? fresh(x, row.chainIndex) : product(x, w, row.chainIndex);
    Held second = row.operands == Operands::PRODUCTS ? product(y, w, row.chainIndex)
                                                     : fresh(y, first.tile.getChainIndex());
    if (row.byChangingScale)
      second.tile.multiplyByChangingScale(1 / row.scaleFactor);
    else
      second.tile.setScale(second.tile.getScale() * row.scaleFactor);
    for (double& v : second.values)
      v /= row.scaleFactor;
    return {first, second};
  }

  // The result plus a fresh tile made at its chain index, then times another
  // above chain index 1 (a product at chain index 1 is the last one on
  // OpenFHE_CKKS, whose products keep their chain index until the next one):
  // a result that holds the right values but was left in a state the next
  // operations misread shows here.
  double errorOfNextSteps(const Held& result) const
  {
    Held term = fresh(values(5.3, 1), result.tile.getChainIndex());
    CTile next = result.tile;
    next.add(term.tile);
    std::vector<double> expected =
        combine(result.values, term.values, [](double s, double t) { return s + t; });
    if (next.getChainIndex() > 1) {
      Held factor = fresh(values(4.1, 1), next.getChainIndex());
      next.multiply(factor.tile);
      expected = combine(expected, factor.values, [](double s, double f) { return s * f; });
    }
    return maxDiff(enc->decryptDecodeDouble(next), expected);
  }

  std::shared_ptr<HeContext> he;
  std::unique_ptr<Encoder> enc;
};

TEST_P(CkksTwoScalesTest, SumsHoldTheirOperandsOrAreRefusedNamingBothScales)
{
  {
    CTile probe(*he);
    enc->encodeEncrypt(probe, 1.0);
    try {
      probe.setScale(probe.getScale() * 2);
    } catch (const std::runtime_error& e) {
      // Lattigo_CKKS tiles do not set scales; its tests of ciphertexts saved
      // with the scales of an earlier version cover two scales there.
      GTEST_SKIP() << GetParam() << ": " << e.what();
    }
  }
  for (const Row& row : ROWS) {
    for (bool secondFirst : {false, true}) {
      for (bool subtract : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + (secondFirst ? ", the changed scale first" : "") +
                     (subtract ? ", sub" : ", add"));
        auto [first, second] = operands(row);
        Held& left = secondFirst ? second : first;
        const Held& right = secondFirst ? first : second;
        ASSERT_EQ(left.tile.getChainIndex(), right.tile.getChainIndex());
        const int chainIndex = left.tile.getChainIndex();
        const double leftScale = left.tile.getScale(), rightScale = right.tile.getScale();
        bool computed = true;
        try {
          if (subtract)
            left.tile.sub(right.tile);
          else
            left.tile.add(right.tile);
        } catch (const std::exception& e) {
          computed = false;
          const std::string what = e.what();
          EXPECT_NE(what.find("chain index " + std::to_string(chainIndex)), std::string::npos) << what;
          EXPECT_NE(what.find(scaleText(leftScale)), std::string::npos) << what;
          EXPECT_NE(what.find(scaleText(rightScale)), std::string::npos) << what;
          if (GetParam() == "SEAL_CKKS") {
            EXPECT_EQ(what.rfind("scale mismatch", 0), 0u) << what;
          }
          // Refused before the operand changed.
          EXPECT_EQ(left.tile.getChainIndex(), chainIndex);
          EXPECT_EQ(left.tile.getScale(), leftScale);
        }
        if (GetParam() == "OpenFHE_CKKS") {
          EXPECT_EQ(computed, row.openFheComputes);
        } else if (GetParam() == "SEAL_CKKS") {
          EXPECT_FALSE(computed);
        }
        if (!computed)
          continue;
        const double sign = subtract ? -1 : 1;
        left.values =
            combine(left.values, right.values, [sign](double a, double b) { return a + sign * b; });
        EXPECT_LE(maxDiff(enc->decryptDecodeDouble(left.tile), left.values),
                  row.operands == Operands::FRESH ? FRESH_TOLERANCE : PRODUCT_TOLERANCE);
        EXPECT_LE(errorOfNextSteps(left), PRODUCT_TOLERANCE);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         CkksTwoScalesTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

} // namespace
