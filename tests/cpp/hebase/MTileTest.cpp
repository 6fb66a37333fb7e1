/*
 * Pins down how little an MTile can do: it holds complex values, lets them be set, read and
 * printed, and serves as input to an Encoder. Tile arithmetic, chain index, scale, cloning and
 * saving all end in the same runtime_error, which a shared helper checks. Values therefore reach a
 * PTile or CTile through Encoder's encode or encodeEncrypt, as the last test does. Each test
 * creates its own context.
 */
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/SaveableHeader.h"
#include "support/ClearTestContext.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// Passes only when f throws a runtime_error with exactly this text. A call that returns normally
// is recorded as a failure without ending the test, and an exception of another type escapes to
// the caller and fails it.
void expectNotImplemented(const std::function<void()>& f)
{
  try {
    f();
    ADD_FAILURE() << "expected \"not implemented\"";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "not implemented");
  }
}

} // namespace

TEST(MTileTest, SetChecksTheIndex)
{
  auto he = ClearTestContext::create();
  MTile empty(*he);
  EXPECT_EQ(empty.slotCount(), 0);
  EXPECT_FALSE(empty.isEncrypted());
  // A tile made without a size has no slots, so even index 0 is out of range.
  EXPECT_THROW(empty.set(0, cplx(1, 0)), std::invalid_argument);

  MTile m(*he, 4);
  EXPECT_EQ(m.getValues(), std::vector<cplx>(4));
  m.set(3, cplx(2, 1));
  EXPECT_EQ(m.getValues()[3], cplx(2, 1));
  try {
    // Valid indices for four slots run from 0 to 3; the refused call leaves the slot count at 4.
    m.set(4, cplx(1, 0));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MTile::set - invalid index");
  }
  EXPECT_EQ(m.slotCount(), 4);

  // Asking for too many slots fails as assert_error, both in the constructor and when setting a
  // whole vector, unlike the invalid_argument for a bad single index.
  EXPECT_THROW(MTile(*he, 9), assert_error);
  EXPECT_THROW(m.set(std::vector<cplx>(9)), assert_error);

  m.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(m.getCurrentDevice(), Device(DEVICE_GPU, 1));
  std::ostringstream out;
  m.debugPrint("m", VERBOSITY_LOW, out);
  // The maximum is taken over magnitudes: |2+1i| = sqrt(5), printed as 2.23607.
  EXPECT_EQ(out.str(), "AbstractMessage m: max value=2.23607\n");
}

TEST(MTileTest, SupportsNoArithmeticAndNoPersistence)
{
  auto he = ClearTestContext::create();
  MTile m(*he, 2);
  CTile target(*he);
  Encoder(*he).encodeEncrypt(target, std::vector<double>{1, 2});

  expectNotImplemented([&] { target.addTile(m); });
  expectNotImplemented([&] { target.addTileRaw(m); });
  expectNotImplemented([&] { target.subTile(m); });
  expectNotImplemented([&] { target.subTileRaw(m); });
  expectNotImplemented([&] { target.multiplyTile(m); });
  expectNotImplemented([&] { target.multiplyTileRaw(m); });
  // Slot 1 still decrypts to 2, so the six refused operations did not alter the target's value
  // there.
  EXPECT_EQ(Encoder(*he).decryptDecodeDouble(target)[1], 2.0);

  expectNotImplemented([&] { m.clone(); });
  expectNotImplemented([&] { m.cloneSharedPtr(); });
  expectNotImplemented([&] { m.getEstimatedMemoryUsageBytes(); });
  expectNotImplemented([&] { m.reduceChainIndex(); });
  expectNotImplemented([&] { m.setChainIndex(1); });
  expectNotImplemented([&] { m.getChainIndex(); });
  expectNotImplemented([&] { m.setScale(1); });
  expectNotImplemented([&] { m.getScale(); });
  expectNotImplemented([&] { m.rotate(1); });
  expectNotImplemented([&] { m.getContextId(); });

  std::stringstream ss;
  expectNotImplemented([&] { m.save(ss); });

  // A saved object naming MTile reaches the registered loader, which fails.
  std::stringstream fake;
  // MTile's own save throws, so the header is written directly. It carries this context's id, so
  // that a context mismatch is not what stops the load.
  SaveableHeader("MTile", he->getContextId()).save(fake);
  expectNotImplemented([&] { Saveable::load(*he, fake); });
}

TEST(MTileTest, EncoderEncodesItsValues)
{
  auto he = ClearTestContext::create();
  MTile m(*he);
  m.set(std::vector<cplx>{cplx(1, 2), cplx(3, 0)});
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, m);
  // Encoding without a chain index lands at 5 in this context, while the encryption below asks for
  // 2 and gets it.
  EXPECT_EQ(p.getChainIndex(), 5);
  EXPECT_EQ(enc.decodeComplex(p)[0], cplx(1, 2));
  CTile c(*he);
  enc.encodeEncrypt(c, m, 2);
  EXPECT_EQ(c.getChainIndex(), 2);
  EXPECT_EQ(enc.decryptDecodeComplex(c)[1], cplx(3, 0));
}
