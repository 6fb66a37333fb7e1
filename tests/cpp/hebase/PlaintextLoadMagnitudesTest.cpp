// A saved plaintext whose record holds its slot values (Lattigo_CKKS,
// OpenFHE_CKKS) is encoded again by the load: a value that the modulus at the
// saved chain index cannot hold at its scale is refused there, in the
// encoder's words, and the target keeps what it held; what the backend saves
// loads back, values beyond the context's integer range that the modulus
// holds included.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "support/MaxDiff.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;

std::string savedForm(const PTile& p)
{
  std::stringstream s;
  p.save(s);
  return s.str();
}

// The record of p with its slot values (the last SLOTS doubles) replaced by
// value.
std::string withValues(const PTile& p, double value)
{
  std::string bytes = savedForm(p);
  for (int i = 0; i < SLOTS; ++i)
    std::memcpy(&bytes[bytes.size() - 8 * (SLOTS - i)], &value, 8);
  return bytes;
}

} // namespace

TEST(PlaintextLoadMagnitudesTest, ValuesTheModulusCannotHoldAreRefusedWhereTheyEnter)
{
  for (const char* backend : {"Lattigo_CKKS", "OpenFHE_CKKS"}) {
    SCOPED_TRACE(backend);
    std::shared_ptr<HeContext> he = HeContext::create(backend, HeConfigRequirement::insecure(SLOTS, 6, 30, 10));
    const Encoder enc(*he);
    PTile bottom(*he);
    enc.encode(bottom, std::vector<double>(SLOTS, 0.25), 0);

    // At chain index 0 the modulus holds values up to about 512 at the scale
    // 2^30: 1e6 would wrap around it (a sum with 0.25 decrypted to -447.7).
    for (double value : {1e6, -600.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()}) {
      SCOPED_TRACE(value);
      PTile target(*he);
      enc.encode(target, std::vector<double>(SLOTS, 0.5), 3);
      const std::string before = savedForm(target);
      std::stringstream record(withValues(bottom, value));
      try {
        target.load(record);
        ADD_FAILURE() << "loaded";
      } catch (const std::exception& e) {
        if (!std::isnan(value)) {
          EXPECT_EQ(std::string(e.what()).rfind("Cannot encode the value of magnitude", 0), 0u) << e.what();
        }
      }
      EXPECT_EQ(savedForm(target), before);
    }

    // What the backend saves loads back: a value the modulus holds at chain
    // index 0, and a constant of 2^34 (beyond the integer range of 2^10 and
    // beyond 2^33) at the top, where the modulus has room for it.
    for (const auto& [value, chainIndex] : {std::pair<double, int>{400.0, 0}, std::pair<double, int>{0x1p34, 6}}) {
      SCOPED_TRACE(value);
      PTile p(*he), back(*he);
      enc.encode(p, value, chainIndex);
      std::stringstream record(savedForm(p));
      back.load(record);
      EXPECT_EQ(back.getChainIndex(), chainIndex);
      EXPECT_LT(maxDiff(enc.decodeDouble(back), std::vector<double>(SLOTS, value)), value * 1e-6);
      CTile c(*he);
      enc.encodeEncrypt(c, std::vector<double>(SLOTS, 0.25), chainIndex);
      c.addPlain(back);
      EXPECT_LT(maxDiff(enc.decryptDecodeDouble(c), std::vector<double>(SLOTS, value + 0.25)), value * 1e-6);
    }
  }
}
