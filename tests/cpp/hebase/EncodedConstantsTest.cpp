// Every entry that encodes a constant, or encodes a plaintext's values again
// at a ciphertext's chain index and scale (a sum with a product not yet
// rescaled, a product at a lower chain index, a plaintext moved down the
// chain), refuses a value the modulus there cannot hold before anything
// changes, in one text on every CKKS backend ("Cannot encode the value of
// magnitude M at chain index C and scale S: the largest magnitude this
// context can hold there is L ..."), where it would otherwise wrap around
// the modulus and decrypt to noise. SEAL_CKKS refuses sums at another scale
// in its own words. Values the modulus holds, up to its bound, compute.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"
#include "support/TextMatchers.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <iostream>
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
#include "hebase/PTile.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int FRACTION = 40;

// At chain index 0 the modulus holds values up to 2^9 at the scale 2^40;
// above, a product not yet rescaled at chain index 1 (scale 2^80, modulus
// 2^90) holds the same.
HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, 4, FRACTION, 10);
}

const char* const CANNOT_ENCODE = "Cannot encode the value of magnitude ";
const char* const SEAL_SCALES = "scale mismatch: SealCkksCiphertext::";

struct Fixture
{
  explicit Fixture(const HeContext& he) : he(he), enc(he), x(SLOTS, 0.5) {}

  CTile fresh(int chainIndex) const
  {
    CTile c(he);
    enc.encodeEncrypt(c, x, chainIndex);
    return c;
  }

  // x squared at chainIndex, relinearized and not yet rescaled.
  CTile raw(int chainIndex) const
  {
    CTile p = fresh(chainIndex).getMultiplyRaw(fresh(chainIndex));
    p.relinearize();
    return p;
  }

  // value in every slot, encoded at chainIndex.
  PTile filled(double value, int chainIndex) const
  {
    PTile p(he);
    enc.encode(p, std::vector<double>(SLOTS, value), chainIndex);
    return p;
  }

  const HeContext& he;
  const Encoder enc;
  const std::vector<double> x;
};

struct Row
{
  const char* name;
  // The tile a call is made on, and the call.
  std::function<CTile(const Fixture&)> tile;
  std::function<void(const Fixture&, CTile&)> call;
  // The magnitude refused, as the refusal names it; 0 when the call
  // computes, giving value in every slot.
  double refused;
  double value;
  // Whether SEAL_CKKS refuses it as a sum at another scale (a plaintext
  // encoded at the scale of its chain index; a constant is encoded at the
  // tile's own).
  bool sealScales;
};

const double HUGE_CONSTANT = std::ldexp(1.0, 60);

const Row ROWS[] = {
    {"addScalar(1000.0) at chain index 0", [](const Fixture& f) { return f.fresh(0); },
     [](const Fixture&, CTile& c) { c.addScalar(1000.0); }, 1000, 0, false},
    {"addScalar(-1000) at chain index 0", [](const Fixture& f) { return f.fresh(0); },
     [](const Fixture&, CTile& c) { c.addScalar(-1000); }, 1000, 0, false},
    {"addScalar(1000 + 0i) at chain index 0", [](const Fixture& f) { return f.fresh(0); },
     [](const Fixture&, CTile& c) { c.addScalar(std::complex<double>(1000, 0)); }, 1000, 0, false},
    {"addScalar(1e300) at the top", [](const Fixture& f) { return f.fresh(-1); },
     [](const Fixture&, CTile& c) { c.addScalar(1e300); }, 1e300, 0, false},
    {"addScalar(600.0) to a product not yet rescaled at chain index 1", [](const Fixture& f) { return f.raw(1); },
     [](const Fixture&, CTile& c) { c.addScalar(600.0); }, 600, 0, false},
    {"addPlain of 600 to a product not yet rescaled at chain index 1", [](const Fixture& f) { return f.raw(1); },
     [](const Fixture& f, CTile& c) { c.addPlain(f.filled(600, 1)); }, 600, 0, true},
    {"subPlainRaw of 600 from a product not yet rescaled at chain index 1",
     [](const Fixture& f) { return f.raw(1); },
     [](const Fixture& f, CTile& c) { c.subPlainRaw(f.filled(600, 1)); }, 600, 0, true},
    {"addPlain of 2^60 encoded at the top to a tile at chain index 1", [](const Fixture& f) { return f.fresh(1); },
     [](const Fixture& f, CTile& c) { c.addPlain(f.filled(HUGE_CONSTANT, 4)); }, HUGE_CONSTANT, 0, false},
    {"multiplyPlain by 2^60 encoded at the top at chain index 1", [](const Fixture& f) { return f.fresh(1); },
     [](const Fixture& f, CTile& c) { c.multiplyPlain(f.filled(HUGE_CONSTANT, 4)); }, HUGE_CONSTANT, 0, false},
    // What the modulus holds computes.
    {"addScalar(500.0) at chain index 0", [](const Fixture& f) { return f.fresh(0); },
     [](const Fixture&, CTile& c) { c.addScalar(500.0); }, 0, 500.5, false},
    {"addScalar(500.0) to a product not yet rescaled at chain index 2", [](const Fixture& f) { return f.raw(2); },
     [](const Fixture&, CTile& c) { c.addScalar(500.0); }, 0, 500.25, false},
    {"addPlain of 500 to a product not yet rescaled at chain index 2", [](const Fixture& f) { return f.raw(2); },
     [](const Fixture& f, CTile& c) { c.addPlain(f.filled(500, 2)); }, 0, 500.25, true},
    {"multiplyPlain by 2^8 encoded at the top at chain index 1", [](const Fixture& f) { return f.fresh(1); },
     [](const Fixture& f, CTile& c) { c.multiplyPlain(f.filled(std::ldexp(1.0, 8), 4)); }, 0, 128, false},
};

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

std::string magnitudeText(double m)
{
  std::ostringstream text;
  text << CANNOT_ENCODE << m << " at chain index ";
  return text.str();
}

class EncodedConstantsTest : public testing::TestWithParam<std::string>
{
};

TEST_P(EncodedConstantsTest, ValuesTheModulusCannotHoldAreRefusedInOneTextBeforeTheTileChanges)
{
  const std::string backend = GetParam();
  std::shared_ptr<HeContext> he = HeContext::create(backend, requirement());
  const Fixture f(*he);
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    CTile c = row.tile(f);
    const std::string before = savedBytes(c);
    if (row.sealScales && backend == "SEAL_CKKS") {
      // SEAL_CKKS adds operands of one scale only.
      EXPECT_TRUE(StartsWith(messageOf<std::invalid_argument>([&] { row.call(f, c); }), SEAL_SCALES));
      EXPECT_TRUE(savedBytes(c) == before) << "the refused call changed its tile";
      continue;
    }
    if (row.refused != 0) {
      EXPECT_TRUE(StartsWith(messageOf<std::invalid_argument>([&] { row.call(f, c); }), magnitudeText(row.refused)));
      EXPECT_TRUE(savedBytes(c) == before) << "the refused call changed its tile";
      continue;
    }
    row.call(f, c);
    c.relinearize();
    const double error = maxDiff(f.enc.decryptDecodeDouble(c), std::vector<double>(SLOTS, row.value));
    // Over 150 runs on each backend the worst error was 0.21 units of
    // toleranceOf at the value's magnitude (the product by 2^8): the
    // tolerance, one unit, is two bits above it. A value wrapped around the
    // modulus errs by the modulus over the scale, 2^9 or more.
    const double unit = toleranceOf(2 * SLOTS, FRACTION, row.value, true, false);
    EXPECT_LT(error, unit);
    if (std::getenv("KESTROVA_REPORT_ERRORS"))
      std::cout << "ERROR " << backend << " " << row.name << " " << error / unit << std::endl;
  }
}

// A plaintext moved down the chain is encoded again there: one that the
// modulus there cannot hold is refused and keeps its chain index.
TEST_P(EncodedConstantsTest, PlaintextsMovedDownTheChainAreRefusedWhereTheModulusCannotHoldThem)
{
  std::shared_ptr<HeContext> he = HeContext::create(GetParam(), requirement());
  const Fixture f(*he);
  PTile p = f.filled(HUGE_CONSTANT, 4);
  EXPECT_TRUE(StartsWith(messageOf<std::invalid_argument>([&] { p.setChainIndex(1); }),
                         magnitudeText(HUGE_CONSTANT) + "1"));
  EXPECT_EQ(p.getChainIndex(), 4);
  p.setChainIndex(3);
  EXPECT_NEAR(f.enc.decodeDouble(p).at(7) / HUGE_CONSTANT, 1, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Backends, EncodedConstantsTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

} // namespace
