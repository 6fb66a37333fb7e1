/*
 * Checks the ciphertext tile CTile through what it decrypts to and through the calls it makes on
 * its backend. The first tests run on a clear-text context that logs backend calls: they encrypt
 * small vectors, clear the log, run an operation, then compare decrypted slots, chain indexes and
 * logged call counts. The log has to be cleared after the operands are built, or their own
 * encodings would be counted too. The last part moves tiles away and runs the same checks on two
 * backends, to show that an emptied CTile or PTile refuses use until it is refilled.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Saveable.h"
#include "support/ClearTestCiphertext.h"
#include "support/ClearTestContext.h"
#include "support/SmallSealContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using cplx = std::complex<double>;

namespace {

// Holds one context and the encoder built on it. A test starts with the default options and may
// call use() to swap in others, but tiles made before that belong to the old context and must not
// be mixed with new ones.
class CTileTest : public ::testing::Test
{
protected:
  std::shared_ptr<ClearTestContext> he;
  std::unique_ptr<Encoder> enc;

  void SetUp() override { use(ClearTestOptions()); }

  void use(const ClearTestOptions& opts)
  {
    // The encoder was built on the old context, so it is dropped before the assignment to he can
    // destroy that context.
    enc.reset();
    he = ClearTestContext::create(opts);
    enc = std::make_unique<Encoder>(*he);
  }

  // Under the default options, leaving ci at -1 puts the tile at chain index 5, which the expected
  // debugPrint text and the logged mask encoding in ClearLastNSlots both rely on. Slots beyond
  // vals hold zero.
  CTile encrypt(const std::vector<double>& vals, int ci = -1)
  {
    CTile c(*he);
    enc->encodeEncrypt(c, vals, ci);
    return c;
  }

  PTile encode(const std::vector<double>& vals, int ci = -1)
  {
    PTile p(*he);
    enc->encode(p, vals, ci);
    return p;
  }

  std::vector<double> dec(const CTile& c)
  {
    return enc->decryptDecodeDouble(c);
  }

  // iota(8) gives 1 to 8 and fills all the slots of the default context, so wrap-around in
  // rotations and sums is visible in the values.
  static std::vector<double> iota(int n, double start = 1)
  {
    std::vector<double> v;
    for (int i = 0; i < n; ++i)
      v.push_back(start + i);
    return v;
  }
};

} // namespace

TEST_F(CTileTest, CopiesAreDeepAndIndependent)
{
  CTile a = encrypt({1, 2, 3});
  CTile b(a);
  // Changes the copy and then looks at the source: slot 0 is 11 in b and must still be 1 in a.
  // Shared data would show 11 in both.
  b.addScalar(10);
  EXPECT_EQ(dec(a)[0], 1);
  EXPECT_EQ(dec(b)[0], 11);

  CTile c(*he);
  c = a;
  c.negate();
  EXPECT_EQ(dec(a)[1], 2);
  EXPECT_EQ(dec(c)[1], -2);

  std::unique_ptr<Tile> heap(a.clone());
  std::shared_ptr<Tile> shared = a.cloneSharedPtr();
  // Here the source changes after cloning. Its slot 2 becomes 9, while both clones must keep 3.
  a.multiplyScalar(3);
  EXPECT_EQ(dec(dynamic_cast<CTile&>(*heap))[2], 3);
  EXPECT_EQ(dec(dynamic_cast<CTile&>(*shared))[2], 3);
  EXPECT_TRUE(a.isEncrypted());

  // The moved tile carries the value b had after addScalar, 1 + 10 = 11.
  CTile moved(std::move(b));
  EXPECT_EQ(dec(moved)[0], 11);
}

// Binary operations with the right values, and the operand never changes.
TEST_F(CTileTest, ArithmeticLeavesTheOperandUnchanged)
{
  // Pairs an operation that leaves its result in the first tile with the same arithmetic on plain
  // doubles, which supplies the expected slot values.
  struct Case
  {
    const char* name;
    std::function<void(CTile&, const CTile&)> op;
    std::function<double(double, double)> f;
  };
  const std::vector<Case> cases = {
      {"add", [](CTile& a, const CTile& b) { a.add(b); }, std::plus<double>()},
      {"addRaw", [](CTile& a, const CTile& b) { a.addRaw(b); },
       std::plus<double>()},
      {"sub", [](CTile& a, const CTile& b) { a.sub(b); }, std::minus<double>()},
      {"subRaw", [](CTile& a, const CTile& b) { a.subRaw(b); },
       std::minus<double>()},
      {"multiply", [](CTile& a, const CTile& b) { a.multiply(b); },
       std::multiplies<double>()},
      {"multiplyRaw", [](CTile& a, const CTile& b) { a.multiplyRaw(b); },
       std::multiplies<double>()},
      {"addTile", [](CTile& a, const CTile& b) { a.addTile(b); },
       std::plus<double>()},
      {"subTile", [](CTile& a, const CTile& b) { a.subTile(b); },
       std::minus<double>()},
      {"multiplyTile", [](CTile& a, const CTile& b) { a.multiplyTile(b); },
       std::multiplies<double>()},
      {"b.multiplyTo(a)", [](CTile& a, const CTile& b) { b.multiplyTo(a); },
       std::multiplies<double>()},
  };
  for (const Case& tc : cases) {
    // The operands start at chain indexes 4 and 2, so the operations also have to cope with
    // unequal levels. Both tiles are built anew for each case because the first one is
    // overwritten.
    CTile a = encrypt({2, 3, -1}, 4);
    const CTile b = encrypt({5, -2, 7}, 2);
    tc.op(a, b);
    const std::vector<double> got = dec(a);
    // Slot 0 combines 2 with 5 and slot 2 combines -1 with 7. Subtraction gives -3 and -8, so
    // swapped operands would be noticed; the products are 10 and -7.
    EXPECT_EQ(got[0], tc.f(2, 5)) << tc.name;
    EXPECT_EQ(got[2], tc.f(-1, 7)) << tc.name;
    // The operand must keep both its level and its values, so any matching of chain indexes has to
    // happen on the receiver or on a copy.
    EXPECT_EQ(b.getChainIndex(), 2) << tc.name;
    EXPECT_EQ(dec(b)[1], -2) << tc.name;
  }
}

TEST_F(CTileTest, ChainIndexesAreEqualisedInBothDirections)
{
  // The operand is higher: a lowered copy of it is used.
  CTile low = encrypt({1, 2}, 3);
  const CTile high = encrypt({10, 20}, 5);
  he->clearLog();
  low.add(high);
  // Exactly one lowering, to 3, is expected: the one on the copy of the operand. The receiver is
  // already at 3, and the operand itself must still read 5 afterwards.
  EXPECT_EQ(he->count("ct.setChainIndex(3)"), 1);
  EXPECT_EQ(low.getChainIndex(), 3);
  EXPECT_EQ(high.getChainIndex(), 5);
  EXPECT_EQ(dec(low)[1], 22);

  // The receiver is higher: it is lowered in place.
  CTile high2 = encrypt({10, 20}, 5);
  const CTile low2 = encrypt({1, 2}, 3);
  high2.sub(low2);
  EXPECT_EQ(high2.getChainIndex(), 3);
  EXPECT_EQ(low2.getChainIndex(), 3);
  EXPECT_EQ(dec(high2)[0], 9);

  // The same for a multiplication, which then consumes a level.
  CTile m = encrypt({2, 2}, 5);
  // The receiver drops from 5 to 2 to meet the operand, and the product then uses one more level,
  // ending at 1. Slot 1 is 2 * 4 = 8.
  m.multiply(encrypt({3, 4}, 2));
  EXPECT_EQ(m.getChainIndex(), 1);
  EXPECT_EQ(dec(m)[1], 8);
}

TEST_F(CTileTest, BackendMatchingChainIndexesSkipsEqualisation)
{
  ClearTestOptions opts;
  // With this option the backend declares that it levels ciphertexts itself, so CTile must pass
  // the operands on as they are.
  opts.matchReduce = true;
  use(opts);
  CTile a = encrypt({1, 2}, 3);
  const CTile b = encrypt({10, 20}, 5);
  he->clearLog();
  a.add(b);
  // The call is counted by name without an argument, so a lowering to whichever index would show
  // up. The single auto-match entry shows that the backend did the levelling instead.
  EXPECT_EQ(he->count("ct.setChainIndex"), 0);
  EXPECT_EQ(he->count("auto-match"), 1);
  EXPECT_EQ(b.getChainIndex(), 5);

  CTile c = encrypt({1, 2}, 5);
  he->clearLog();
  c.multiply(encrypt({3, 3}, 2));
  EXPECT_EQ(he->count("ct.setChainIndex"), 0);
  EXPECT_EQ(he->count("auto-match"), 1);
}

TEST_F(CTileTest, PlaintextsAreMatchedToTheCiphertext)
{
  // A lower plaintext is re-encoded at the ciphertext's chain index.
  CTile c = encrypt({1, 2}, 4);
  // A plaintext at 2 cannot be lowered to reach a ciphertext at 4, so its values have to be
  // encoded again at 4. That happens on the side: low still reports 2 afterwards.
  const PTile low = encode({3, 5}, 2);
  he->clearLog();
  c.addPlain(low);
  EXPECT_EQ(he->count("enc.encode(4)"), 1);
  EXPECT_EQ(low.getChainIndex(), 2);
  EXPECT_EQ(c.getChainIndex(), 4);
  EXPECT_EQ(dec(c)[1], 7);

  // A higher one is copied and the copy lowered.
  const PTile high = encode({2, 2}, 5);
  he->clearLog();
  c.multiplyPlain(high);
  EXPECT_EQ(he->count("pt.setChainIndex(4)"), 1);
  EXPECT_EQ(high.getChainIndex(), 5);
  EXPECT_EQ(c.getChainIndex(), 3);
  EXPECT_EQ(dec(c)[1], 14);

  // Through the tile operand interface.
  c.subTile(encode({1, 1}, 1));
  // From here slot 0 goes 8 - 1 = 7, 7 + 1 = 8, 8 * 2 = 16, with plaintexts at chain indexes 1, 5
  // and 3 against a ciphertext at 3. The last product is raw, so no level is used and the chain
  // index stays 3.
  EXPECT_EQ(dec(c)[0], 7);
  c.addTileRaw(encode({1, 1}, 5));
  EXPECT_EQ(dec(c)[0], 8);
  c.multiplyTileRaw(encode({2, 2}, 3));
  EXPECT_EQ(dec(c)[0], 16);
  EXPECT_EQ(c.getChainIndex(), 3);
}

TEST_F(CTileTest, PlaintextMatchingTraits)
{
  ClearTestOptions opts;
  // Two separate abilities are switched on: the backend raises a plaintext that is too low and
  // reduces one that is too high. The plaintexts at 1 and 5 below use one each against a
  // ciphertext at 3.
  opts.matchIncreasePTile = true;
  opts.matchReduce = true;
  use(opts);
  CTile c = encrypt({1, 2}, 3);
  he->clearLog();
  c.addPlain(encode({1, 1}, 1));
  c.addPlain(encode({1, 1}, 5));
  EXPECT_EQ(he->count("auto-increase-ptile"), 1);
  EXPECT_EQ(he->count("auto-reduce-ptile"), 1);
  EXPECT_EQ(he->count("pt.setChainIndex"), 0);
  // A plaintext re-encoded by CTile would have added a third encoding to the log.
  EXPECT_EQ(he->count("enc.encode"), 2); // only the two encodes above
}

// Sets up automatic bootstrapping that triggers at chain index 1 and returns a tile to chain index
// 4, so a product that follows a bootstrap ends at 3.
class CTileBootstrapTest : public CTileTest
{
protected:
  void SetUp() override
  {
    ClearTestOptions opts;
    opts.bootstrappable = true;
    opts.automaticBootstrapping = true;
    opts.minChainIndexForBootstrapping = 1;
    opts.chainIndexAfterBootstrapping = 4;
    use(opts);
  }
};

TEST_F(CTileBootstrapTest, MultiplicationAtTheMinimumBootstrapsBothOperands)
{
  CTile a = encrypt({2, 3}, 1);
  const CTile b = encrypt({5, 7}, 1);
  he->clearLog();
  a.multiply(b);
  // Both factors sit at the minimum, so each needs its own bootstrap. The operand is const and
  // still reads 1 afterwards, which means that a copy of it was refreshed. The product then goes
  // from 4 to 3.
  EXPECT_EQ(he->count("bootstrap"), 2);
  EXPECT_EQ(a.getChainIndex(), 3);
  EXPECT_EQ(b.getChainIndex(), 1);
  EXPECT_EQ(dec(a)[1], 21);

  // Additions never bootstrap.
  CTile c = encrypt({2, 3}, 1);
  he->clearLog();
  c.add(b);
  c.addRaw(b);
  c.sub(b);
  EXPECT_EQ(he->count("bootstrap"), 0);
  EXPECT_EQ(c.getChainIndex(), 1);

  // Only the minimum chain index triggers it, not a higher or lower one.
  CTile d = encrypt({2, 3}, 2);
  he->clearLog();
  d.multiply(encrypt({1, 1}, 2));
  EXPECT_EQ(he->count("bootstrap"), 0);
  EXPECT_EQ(d.getChainIndex(), 1);
  // Below the minimum nothing is triggered either. The raw product is used because it drops no
  // level, and none is left at chain index 0.
  CTile e = encrypt({2, 3}, 0);
  he->clearLog();
  e.multiplyRaw(encrypt({1, 1}, 0));
  EXPECT_EQ(he->count("bootstrap"), 0);
}

TEST_F(CTileBootstrapTest, ScalarMultiplicationBootstrapsOnlyForNonIntegers)
{
  CTile a = encrypt({2, 3}, 1);
  he->clearLog();
  // A double with a whole value is treated as an integer factor, which needs no level, so no
  // bootstrap is due even at the minimum.
  a.multiplyScalar(2.0);
  EXPECT_EQ(he->count("bootstrap"), 0);
  EXPECT_EQ(dec(a)[1], 6);

  CTile b = encrypt({2, 3}, 1);
  he->clearLog();
  // 2.5 has to be encoded with a scale and costs a level: the tile is bootstrapped to 4,
  // multiplied and left at 3, with slot 0 at 2 * 2.5 = 5.
  b.multiplyScalar(2.5);
  EXPECT_EQ(he->count("bootstrap"), 1);
  EXPECT_EQ(dec(b)[0], 5);
  EXPECT_EQ(b.getChainIndex(), 3);

  CTile c = encrypt({2, 3}, 1);
  he->clearLog();
  // A complex factor with no imaginary part takes the same route as the integer 3.
  c.multiplyScalar(std::complex<double>(3, 0));
  EXPECT_EQ(he->count("bootstrap"), 0);
  c = encrypt({2, 3}, 1);
  // The raw form bootstraps even for the whole number 3.0, unlike multiplyScalar with 2.0 above.
  c.multiplyScalarRaw(3.0);
  EXPECT_EQ(he->count("bootstrap"), 1);
  c = encrypt({2, 3}, 1);
  c.square();
  // The log was not cleared after the raw product, so the count runs on: one bootstrap from there
  // and one from the square, which has a single tile to refresh.
  EXPECT_EQ(he->count("bootstrap"), 2);
  EXPECT_EQ(dec(c)[1], 9);

  CTile p = encrypt({2, 3}, 1);
  he->clearLog();
  // Only the ciphertext is bootstrapped; the plaintext factor has no noise to refresh. Adding a
  // plaintext, further down, needs none at all.
  p.multiplyPlain(encode({2, 2}, 1));
  EXPECT_EQ(he->count("bootstrap"), 1);
  p = encrypt({2, 3}, 1);
  he->clearLog();
  p.addPlain(encode({2, 2}, 1));
  EXPECT_EQ(he->count("bootstrap"), 0);
}

TEST_F(CTileBootstrapTest, NothingHappensWhenTheFlagIsOff)
{
  // The context can still bootstrap. Only the automatic trigger is off, so the products below have
  // to make do with the one level left.
  he->setAutomaticBootstrapping(false);
  CTile a = encrypt({2, 3}, 1);
  he->clearLog();
  a.multiply(encrypt({1, 1}, 1));
  a = encrypt({2, 3}, 1);
  a.multiplyScalar(2.5);
  EXPECT_EQ(he->count("bootstrap"), 0);

  // An explicit bootstrap still works.
  CTile b = encrypt({2, 3}, 0);
  b.bootstrap();
  EXPECT_EQ(b.getChainIndex(), 4);
  EXPECT_EQ(dec(b)[1], 3);
}

TEST_F(CTileTest, BootstrapWithoutBootstrappingFails)
{
  CTile c = encrypt({1, 2}, 1);
  try {
    c.bootstrap();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "This HE context does not support bootstrap");
  }
  // Automatic bootstrapping is off, so multiplications never ask for it.
  c.multiply(encrypt({3, 3}, 1));
  EXPECT_EQ(c.getChainIndex(), 0);
}

TEST_F(CTileTest, RotationsAreNormalised)
{
  CTile c = encrypt(iota(8));
  he->clearLog();
  // With 8 slots, 0, 8 and -8 are full turns and must not reach the backend, where a rotation
  // costs a key switch.
  c.rotate(0);
  c.rotate(8);
  c.rotate(-8);
  EXPECT_EQ(he->count("ct.rotate"), 0);
  // Offsets are reduced modulo the 8 slots with their sign kept: 11 becomes 3 and -11 becomes -3,
  // not 5. The two cancel, so the values are back in order for the next check.
  c.rotate(11);
  c.rotate(-11);
  EXPECT_EQ(he->log, (std::vector<std::string>{"ct.rotate(3)", "ct.rotate(-3)"}));
  // A positive offset moves values to lower slots: slot 0 receives the 2 from slot 1, and the 1
  // wraps round to slot 7.
  c.rotate(1);
  EXPECT_EQ(dec(c)[0], 2);
  EXPECT_EQ(dec(c)[7], 1);
}

TEST_F(CTileTest, RotatedCopiesAreNormalisedRotatedClones)
{
  CTile c = encrypt(iota(8));
  he->clearLog();
  // The copies come back in the order of the offsets. Offset 0 still yields a copy but no backend
  // rotation, hence four copies and three log entries.
  std::vector<CTile> copies = c.rotatedCopies({1, 11, 0, -11});
  EXPECT_EQ(he->log, (std::vector<std::string>{"ct.rotate(1)", "ct.rotate(3)", "ct.rotate(-3)"}));
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(dec(copies[0])[0], 2);
  EXPECT_EQ(dec(copies[1])[0], 4);
  EXPECT_EQ(dec(copies[2]), iota(8));
  // Offset -11 acts as -3, so slot 0 receives slot 5, which holds 6.
  EXPECT_EQ(dec(copies[3])[0], 6);
  EXPECT_EQ(dec(c), iota(8));
}

TEST_F(CTileTest, MultiplySlots)
{
  CTile c = encrypt(iota(8));
  // Without arguments each slot ends up with the product of all eight, 8! = 40320.
  c.multiplySlots();
  EXPECT_EQ(dec(c), std::vector<double>(8, 40320));

  c = encrypt(iota(8));
  // The last argument reverses the direction, so a slot is multiplied by the one before it: slot 1
  // becomes 2 * 1 = 2, and slot 0 wraps round to 1 * 8 = 8.
  c.multiplySlots(1, 2, true);
  EXPECT_EQ(dec(c)[1], 2);
  EXPECT_EQ(dec(c)[0], 8);

  c = encrypt(iota(8));
  he->clearLog();
  // Equal start and end offsets leave no round to run, so the backend is not called at all.
  c.multiplySlots(4, 4);
  EXPECT_TRUE(he->log.empty());
  EXPECT_EQ(KestrovaTimer::getTop().children.count("CTile::multiplySlots"), 1u);

  try {
    // A start offset of 0 would multiply a slot by itself and, when doubled, never grow. It is
    // refused before the tile changes.
    c.multiplySlots(0, 8);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Rotation offsets should be positive.");
  }
  EXPECT_EQ(dec(c), iota(8));
  // The timer section must be closed when the call throws; otherwise later timings would be nested
  // under it.
  EXPECT_EQ(KestrovaTimer::getCurrent(), &KestrovaTimer::getTop());

  // A huge end offset ends the rounds at the slot count.
  c = encrypt(iota(8));
  c.multiplySlots(1, INT_MAX);
  EXPECT_EQ(dec(c), std::vector<double>(8, 40320));
}

TEST_F(CTileTest, InnerSumForms)
{
  CTile c = encrypt(iota(8));
  // Each slot becomes 1 + 2 + ... + 8 = 36.
  c.innerSum();
  EXPECT_EQ(dec(c), std::vector<double>(8, 36));
  c = encrypt(iota(8));
  // The reversed form adds the slot before: slot 1 holds 2 + 1 = 3.
  c.innerSum(1, 2, true);
  EXPECT_EQ(dec(c)[1], 3);
  c = encrypt(iota(8));
  // Sums 3 neighbouring slots, 1 + 2 + 3 = 6 in slot 0. Three is not a power of two, so doubling
  // alone does not reach it, and both orders of combining must agree.
  c.sumExpBySquaringLeftToRight(3);
  EXPECT_EQ(dec(c)[0], 6);
  c = encrypt(iota(8));
  c.sumExpBySquaringRightToLeft(3);
  EXPECT_EQ(dec(c)[0], 6);
}

TEST_F(CTileTest, ClearLastNSlots)
{
  CTile c = encrypt(iota(8));
  he->clearLog();
  // Clearing nothing is a no-op, so no level is spent on a mask of ones.
  c.clearLastNSlots(0);
  EXPECT_TRUE(he->log.empty());

  c.clearLastNSlots(3);
  EXPECT_EQ(dec(c), (std::vector<double>{1, 2, 3, 4, 5, 0, 0, 0}));
  // The mask is encoded at the chain index the tile has before the product, 5 here, so it needs no
  // levelling.
  EXPECT_EQ(he->count("enc.encode(5)"), 1);

  c = encrypt(iota(8));
  // The slot count itself is the largest number accepted and gives all zeros.
  c.clearLastNSlots(8);
  EXPECT_EQ(dec(c), std::vector<double>(8, 0));

  c = encrypt(iota(8));
  // The two values just outside the accepted range. The same tile serves both rounds, since a
  // refused call must leave it as it was, which the check after the loop confirms.
  for (int n : {-1, 9}) {
    try {
      c.clearLastNSlots(n);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "The number of slots to clear must be in the range [0, 8], "
                "while the given number is " +
                    std::to_string(n));
    }
  }
  EXPECT_EQ(dec(c), iota(8));
}

TEST_F(CTileTest, CopyingFormsLeaveTheTileUnchanged)
{
  const CTile a = encrypt({2, 3}, 4);
  const CTile b = encrypt({5, 7}, 4);
  const PTile p = encode({10, 10}, 4);
  // Each copying form works on its own copy, so these products all start from the same 2 and 3,
  // and the checks at the end find the values and the level unchanged.
  EXPECT_EQ(dec(a.getMultiply(b))[1], 21);
  EXPECT_EQ(dec(a.getMultiplyRaw(b))[0], 10);
  EXPECT_EQ(dec(a.getMultiplyPlain(p))[0], 20);
  EXPECT_EQ(dec(a.getMultiplyPlainRaw(p))[1], 30);
  EXPECT_EQ(a.getConjugate().getChainIndex(), 4);
  EXPECT_EQ(dec(a), (std::vector<double>{2, 3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(a.getChainIndex(), 4);
}

TEST_F(CTileTest, ComplexScalarsWithZeroImaginaryPartTakeTheRealPath)
{
  ClearTestOptions opts;
  // This context holds real numbers only, so a scalar passed on as complex would be refused even
  // when its imaginary part is zero.
  opts.complexNumbers = false;
  use(opts);
  CTile c = encrypt({1, 2});
  c.multiplyScalar(std::complex<double>(3, 0));
  c.addScalar(std::complex<double>(3, 0));
  c.multiplyScalarRaw(std::complex<double>(2, 0));
  // Slot 1 goes 2 * 3 = 6, 6 + 3 = 9, 9 * 2 = 18.
  EXPECT_EQ(dec(c)[1], 18);
  // A scalar with a real imaginary part cannot take the real route, and the context refuses it.
  EXPECT_THROW(c.addScalar(std::complex<double>(3, 1)), std::runtime_error);
}

TEST_F(CTileTest, TransparentResultsAreRefreshed)
{
  ClearTestOptions opts;
  opts.extended = true;
  use(opts);
  CTile c = encrypt({1, 2}, 4);
  he->clearLog();
  c.multiplyPlain(encode(std::vector<double>(8, 0), 4));
  // The product with zeros was transparent and has been re-encrypted.
  EXPECT_EQ(he->count("enc.encrypt"), 1);
  EXPECT_FALSE(c.getImpl().isTransparent());
  EXPECT_EQ(dec(c), std::vector<double>(8, 0));

  // Additions refresh; multiplications of two ciphertexts do not.
  dynamic_cast<ClearTestCiphertext&>(c.getImpl()).transparent = true;
  c.add(encrypt({1, 1}, 3));
  EXPECT_FALSE(c.getImpl().isTransparent());
  dynamic_cast<ClearTestCiphertext&>(c.getImpl()).transparent = true;
  // The flag set just before must survive the product of two ciphertexts. It then stays set, so
  // that save below has something to refresh.
  c.multiply(encrypt({1, 1}, 3));
  EXPECT_TRUE(c.getImpl().isTransparent());

  // Saving refreshes too.
  he->clearLog();
  std::stringstream ss;
  c.save(ss);
  EXPECT_EQ(he->count("enc.encrypt"), 1);
  EXPECT_FALSE(c.getImpl().isTransparent());
}

TEST_F(CTileTest, AssertCorrectScale)
{
  CTile c = encrypt({1, 2});
  const double s = he->getOptions().defaultScale;

  testing::internal::CaptureStdout();
  // The arguments after the name are the warning bound, the error bound, whether to fix the scale,
  // and the expected scale. An exact scale prints nothing.
  c.assertCorrectScale("m", 1e-20, 1e-10, true, s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Inside the error bound but outside the warning bound: a warning, and the
  // scale is fixed.
  c.setScale(s * (1 + 1e-12));
  testing::internal::CaptureStdout();
  c.assertCorrectScale("m");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("WARNING: m, wrong scale: actual=", 0), 0u) << out;
  EXPECT_EQ(c.getScale(), s);

  // Twice the expected scale exceeds the error bound, so the call throws before fixing anything
  // and the scale is still 32 afterwards. The message prints epsilon with six decimals, which
  // turns 1e-10 into 0.000000.
  c.setScale(2 * s);
  try {
    c.assertCorrectScale("bad", 1e-20, 1e-10, true, s);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "ERROR: bad, wrong scale: actual=32.000000 expected=16.000000 "
                 "diff=16.000000 epsilon=0.000000");
  }
  EXPECT_EQ(c.getScale(), 2 * s);
  testing::internal::CaptureStdout();
  // The bounds are relative: a gap of 16 on a scale of 16 is a ratio of 1, under the error bound
  // 2, so there is only a warning. With fixing switched off the scale stays wrong.
  c.assertCorrectScale("", 1e-20, 2, false, s);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING"),
            std::string::npos);
  EXPECT_EQ(c.getScale(), 2 * s);
}

TEST_F(CTileTest, SavesAndLoadsWithinItsContextOnly)
{
  CTile c = encrypt({1, -2, 3}, 3);
  std::stringstream ss;
  const std::streamoff written = c.save(ss);
  // save returns the number of bytes it wrote, which must match what arrived in the stream.
  EXPECT_EQ(written, static_cast<std::streamoff>(ss.str().size()));

  std::shared_ptr<CTile> back = loadCTile(*he, ss);
  EXPECT_EQ(back->getChainIndex(), 3);
  EXPECT_EQ(dec(*back), dec(c));

  // Another context (another key set) refuses it.
  auto other = ClearTestContext::create();
  // The refusal below rests on the two ids being different, so the test stops here if they are
  // equal.
  ASSERT_NE(other->getContextId(), he->getContextId());
  // ss has been read to the end by the first load, so the bytes are copied into a new stream that
  // starts at the beginning.
  std::stringstream ss2(ss.str());
  // The refusal also writes to stderr. It is captured and dropped here to keep the test output
  // quiet.
  testing::internal::CaptureStderr();
  try {
    loadCTile(*other, ss2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), "loading failed due to mismatching contexts. The input of class CTile belongs to "
                "the context with id " + std::to_string(he->getContextId()) +
                ", but the CTile in memory belongs to the context with id " +
                std::to_string(other->getContextId()) + ".");
  }
  testing::internal::GetCapturedStderr();

  // A stream holding a plaintext is not a CTile.
  std::stringstream ps;
  encode({1, 2}).save(ps);
  try {
    loadCTile(*he, ps);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Expected input to contain an object of type CTile. Instead "
                 "found PTile");
  }
}

TEST_F(CTileTest, SavedFormStartsWithTheObjectHeader)
{
  // Key owners 1, 2 and 4 give the multi-party context id 7.
  ClearTestOptions opts;
  opts.multiParty = true;
  use(opts);
  ASSERT_EQ(he->getContextId(), 7);
  CTile c = encrypt({1, 2});
  std::stringstream ss;
  c.save(ss);
  const std::string bytes = ss.str();
  const unsigned char expected[] = {0x52, 0x54, 0x53, 0x4B, 0x04, 0x05, 0x05, 0x01,
                                    0x06, 0x00, 0x00, 0x00, 0x43, 0x54, 0x69, 0x6C,
                                    0x65, 0x00, 0x07, 0x00, 0x00, 0x00};
  // Stops the test when the output is too short to hold the whole prefix.
  ASSERT_GE(bytes.size(), sizeof(expected));
  // Only the prefix is compared, as the data after it is not fixed. The length is passed
  // explicitly because the array contains zero bytes, at which a C string would end.
  EXPECT_EQ(bytes.substr(0, sizeof(expected)),
            std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));
}

TEST_F(CTileTest, LoadingByClassName)
{
  CTile c = encrypt({1, 2});
  std::stringstream ss;
  c.save(ss);
  const std::string saved = ss.str();

  // Through the registry of loaders that need a context.
  std::stringstream in(saved);
  // The caller does not name the type: the class name in the stream picks the loader, and the
  // result comes back as the base class.
  std::shared_ptr<Saveable> obj = Saveable::load(*he, in);
  ASSERT_NE(std::dynamic_pointer_cast<CTile>(obj), nullptr);
  EXPECT_EQ(dec(*std::dynamic_pointer_cast<CTile>(obj))[1], 2);

  std::stringstream noCtx(saved);
  try {
    // Loaders with and without a context are kept apart. A ciphertext cannot exist without its
    // context, so this lookup finds no CTile.
    Saveable::loadWithoutContext(noCtx);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "File contains unrecognized Saveable object (no context)CTile");
  }

  try {
    // CTile is already registered, and a second loader under the same name is refused instead of
    // replacing the first.
    Saveable::internalRegisterSaveable("CTile", Saveable::makeFactory<CTile>());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Duplicate load function of object CTile");
  }

  // A saved plaintext read into a ciphertext tile.
  std::stringstream ps;
  encode({1}).save(ps);
  testing::internal::CaptureStderr();
  try {
    // Loading into an existing tile checks the stored class name first. The mismatch is reported
    // both on stderr and in the exception, and c keeps its values.
    c.load(ps);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "loading failed due to a mismatching class name field. "
                           "Expecting: CTile. Received: PTile.");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Loading failed due to a mismatching class name field. Expecting: "
            "CTile. Received: PTile.");
  EXPECT_EQ(dec(c)[1], 2);
}

TEST_F(CTileTest, SavesToAndLoadsFromFiles)
{
  const std::string dir = testing::TempDir();
  CTile c = encrypt({1, 2, 3}, 2);
  const std::string ctFile = dir + "/tiles_ctile.bin";
  const std::streamoff n = c.saveToFile(ctFile);
  EXPECT_GT(n, 0);
  std::shared_ptr<CTile> back = loadCTileFromFile(*he, ctFile);
  EXPECT_EQ(back->getChainIndex(), 2);
  EXPECT_EQ(dec(*back), dec(c));

  PTile p = encode({4, 5}, 3);
  const std::string ptFile = dir + "/tiles_ptile.bin";
  p.saveToFile(ptFile);
  std::shared_ptr<PTile> pback = loadPTileFromFile(*he, ptFile);
  EXPECT_EQ(pback->getChainIndex(), 3);
  EXPECT_EQ(enc->decodeDouble(*pback)[1], 5);
  // Both the wrong kind of tile and a missing file end in an exception, not in an empty tile.
  EXPECT_THROW(loadCTileFromFile(*he, ptFile), std::runtime_error);
  EXPECT_THROW(loadCTileFromFile(*he, dir + "/no_such_tile.bin"),
               std::runtime_error);
  // The checks above are EXPECTs, so a failed one still lets the test reach this clean-up.
  std::remove(ctFile.c_str());
  std::remove(ptFile.c_str());
}

TEST_F(CTileTest, LoadedTileSitsOnTheContextsDefaultDevice)
{
  ClearTestOptions opts;
  opts.extended = true;
  opts.gpu = true;
  use(opts);
  CTile c = encrypt({1, 2});
  EXPECT_EQ(c.getCurrentDevice(), Device(DEVICE_CPU, 0));
  std::stringstream ss;
  c.save(ss);
  // The default device changes between saving and loading. The tile was saved from the CPU but
  // must come back on GPU 1, so the device in force at load time decides.
  he->setDefaultDevice(DEVICE_GPU, 1, false);
  std::shared_ptr<CTile> back = loadCTile(*he, ss);
  EXPECT_EQ(back->getCurrentDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(dec(*back)[1], 2);
}

TEST_F(CTileTest, FailedLoadLeavesTheTileUntouched)
{
  CTile c = encrypt({4, 5});
  std::stringstream ss;
  encrypt({7, 8}).save(ss);
  // Cutting the last 5 bytes leaves the header intact, so the failure comes late in the load. The
  // tile can keep its old values only if new data replaces them after a complete read.
  std::string truncated = ss.str().substr(0, ss.str().size() - 5);
  std::stringstream in(truncated);
  EXPECT_THROW(c.load(in), std::exception);
  EXPECT_EQ(dec(c)[1], 5);
}

TEST_F(CTileTest, ForwardsDebugPrintAndState)
{
  CTile c = encrypt({1, -7});
  std::ostringstream out;
  c.debugPrint("c", VERBOSITY_LOW, out);
  // The printed maximum is by absolute value, 7 for the slot holding -7.
  EXPECT_EQ(out.str(), "CTile c: CI=5, max value=7\n");
  EXPECT_EQ(c.slotCount(), 8);
  EXPECT_FALSE(c.isEmpty());
  // A tile built on a context but not yet filled counts as empty, like a moved-from one.
  EXPECT_TRUE(CTile(*he).isEmpty());
  EXPECT_EQ(c.getContextId(), he->getContextId());
  EXPECT_EQ(c.getEstimatedMemoryUsageBytes(), -1);
  c.reduceChainIndex();
  EXPECT_EQ(c.getChainIndex(), 4);
  // Doubles the values without a product: slot 0 goes from 1 to 2.
  c.multiplyByChangingScale(2);
  EXPECT_EQ(dec(c)[0], 2);
}

// ----- Moved-from tiles, on the backends a user meets -----
//
// A move leaves the source tile (CTile or PTile) empty but bound to its
// context: a copy of it is empty too, it can be refilled (encoder,
// decryption, load, assignment), and every other use - on it or with it as
// an argument - throws the empty-tile error before anything changes.

namespace {

// Carries a factory and not a ready context, so a context is built inside the test that uses it
// and not while the tests are being registered.
struct TileBackend
{
  const char* name;
  std::function<std::shared_ptr<HeContext>()> make;
};

// The class name in the message tells which tile was empty. When a ciphertext and a plaintext meet
// in one call, the tests use it to check that the right one is blamed.
std::string emptyTile(const std::string& className)
{
  return className +
         " is empty (moved from): fill it by encoding, loading or assignment "
         "before using it";
}

const std::string emptyCTile = emptyTile("CTile");
const std::string emptyPTile = emptyTile("PTile");

class MovedFromTileTest : public ::testing::TestWithParam<TileBackend>
{
protected:
  // Declared before enc, which is initialised from it; members are built in this order and
  // destroyed in the reverse one.
  std::shared_ptr<HeContext> he = GetParam().make();
  Encoder enc{*he};
  const std::vector<double> vals = {1.5, -2, 3};

  CTile encrypt(const std::vector<double>& v)
  {
    CTile c(*he);
    enc.encodeEncrypt(c, v);
    return c;
  }

  PTile encode(const std::vector<double>& v)
  {
    PTile p(*he);
    enc.encode(p, v);
    return p;
  }

  static void expectNear(const std::vector<double>& got,
                         const std::vector<double>& v)
  {
    // Decoding returns all the slots while v lists only the first few, so the lengths may differ
    // and only the leading values are compared. The tolerance covers the approximate arithmetic of
    // CKKS.
    ASSERT_GE(got.size(), v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      EXPECT_NEAR(got[i], v[i], 1e-3) << i;
  }

  void expectValues(const CTile& c, const std::vector<double>& v)
  {
    expectNear(enc.decryptDecodeDouble(c), v);
  }

  void expectValues(const PTile& p, const std::vector<double>& v)
  {
    expectNear(enc.decodeDouble(p), v);
  }

  // A list of named ways to fill an emptied tile of type T.
  template <class T>
  using Refills = std::vector<std::pair<const char*, std::function<void(T&)>>>;

  // The refills both kinds of tile share: loading what saved holds (a full
  // tile), and copy and move assignment from a full tile that full() makes.
  template <class T>
  static Refills<T> sharedRefills(std::function<T()> full, std::stringstream& saved)
  {
    // The load entry keeps a reference to saved, so the stream must outlive the returned list;
    // full is copied into the entries that call it.
    return {
        {"load",
         [&saved](T& a) {
           // The stream is read once per use, so error flags left by an earlier read are cleared
           // before rewinding to the start.
           saved.clear();
           saved.seekg(0);
           a.load(saved);
         }},
        {"copy assignment", [full](T& a) { a = full(); }},
        {"move assignment",
         [full](T& a) {
           T t = full();
           a = std::move(t);
         }},
    };
  }
};

} // namespace

TEST_P(MovedFromTileTest, EveryUseOfACTileOtherThanRefillingThrows)
{
  // a: the moved-from tile; x: a full tile of the context (left unchanged);
  // p: a full plaintext.
  using Use = std::function<void(CTile& a, CTile& x, const PTile& p)>;
  // The other arguments are valid ones (setScale, for example, gets the scale of a full tile), so
  // the empty tile is the only reason for a call to throw. A new CTile method that reads or
  // changes the tile should get an entry here.
  const std::vector<std::pair<const char*, Use>> uses = {
      // Queries and state
      {"getChainIndex", [](CTile& a, CTile&, const PTile&) { a.getChainIndex(); }},
      {"getScale", [](CTile& a, CTile&, const PTile&) { a.getScale(); }},
      {"slotCount", [](CTile& a, CTile&, const PTile&) { a.slotCount(); }},
      {"getSize", [](CTile& a, CTile&, const PTile&) { a.getSize(); }},
      {"getCurrentDevice", [](CTile& a, CTile&, const PTile&) { a.getCurrentDevice(); }},
      {"getEstimatedMemoryUsageBytes",
       [](CTile& a, CTile&, const PTile&) { a.getEstimatedMemoryUsageBytes(); }},
      {"getImplPtr", [](CTile& a, CTile&, const PTile&) { a.getImplPtr(); }},
      {"setChainIndex", [](CTile& a, CTile&, const PTile&) { a.setChainIndex(0); }},
      {"reduceChainIndex", [](CTile& a, CTile&, const PTile&) { a.reduceChainIndex(); }},
      {"setScale", [](CTile& a, CTile& x, const PTile&) { a.setScale(x.getScale()); }},
      {"toDevice", [](CTile& a, CTile&, const PTile&) { a.toDevice(DEVICE_CPU, 0); }},
      {"save",
       [](CTile& a, CTile&, const PTile&) {
         std::stringstream out;
         a.save(out);
       }},
      {"debugPrint",
       [](CTile& a, CTile&, const PTile&) {
         std::stringstream out;
         a.debugPrint("a", VERBOSITY_DETAILED, out);
       }},
      // Operations on the tile alone
      {"rotate", [](CTile& a, CTile&, const PTile&) { a.rotate(1); }},
      {"rotatedCopies", [](CTile& a, CTile&, const PTile&) { a.rotatedCopies({1, 2}); }},
      {"multiplyScalar(int)", [](CTile& a, CTile&, const PTile&) { a.multiplyScalar(2); }},
      {"multiplyScalar(double)", [](CTile& a, CTile&, const PTile&) { a.multiplyScalar(2.5); }},
      {"addScalar", [](CTile& a, CTile&, const PTile&) { a.addScalar(1.0); }},
      {"negate", [](CTile& a, CTile&, const PTile&) { a.negate(); }},
      {"conjugate", [](CTile& a, CTile&, const PTile&) { a.conjugate(); }},
      {"getConjugate", [](CTile& a, CTile&, const PTile&) { a.getConjugate(); }},
      {"relinearize", [](CTile& a, CTile&, const PTile&) { a.relinearize(); }},
      {"rescale", [](CTile& a, CTile&, const PTile&) { a.rescale(); }},
      {"square", [](CTile& a, CTile&, const PTile&) { a.square(); }},
      {"innerSum", [](CTile& a, CTile&, const PTile&) { a.innerSum(); }},
      {"multiplySlots", [](CTile& a, CTile&, const PTile&) { a.multiplySlots(); }},
      {"clearLastNSlots", [](CTile& a, CTile&, const PTile&) { a.clearLastNSlots(1); }},
      {"assertCorrectScale", [](CTile& a, CTile&, const PTile&) { a.assertCorrectScale(); }},
      // With another tile
      {"a.add(x)", [](CTile& a, CTile& x, const PTile&) { a.add(x); }},
      {"a.multiply(x)", [](CTile& a, CTile& x, const PTile&) { a.multiply(x); }},
      {"a.getMultiply(x)", [](CTile& a, CTile& x, const PTile&) { a.getMultiply(x); }},
      {"a.addPlain(p)", [](CTile& a, CTile&, const PTile& p) { a.addPlain(p); }},
      {"a.multiplyTile(p)", [](CTile& a, CTile&, const PTile& p) { a.multiplyTile(p); }},
      // As the argument
      {"x.add(a)", [](CTile& a, CTile& x, const PTile&) { x.add(a); }},
      {"x.subRaw(a)", [](CTile& a, CTile& x, const PTile&) { x.subRaw(a); }},
      {"x.multiply(a)", [](CTile& a, CTile& x, const PTile&) { x.multiply(a); }},
      {"x.getMultiply(a)", [](CTile& a, CTile& x, const PTile&) { x.getMultiply(a); }},
      {"x.addTile(a)", [](CTile& a, CTile& x, const PTile&) { x.addTile(a); }},
      {"a.multiplyTo(x)", [](CTile& a, CTile& x, const PTile&) { a.multiplyTo(x); }},
      {"decryptDecodeDouble",
       [this](CTile& a, CTile&, const PTile&) { enc.decryptDecodeDouble(a); }},
      {"decrypt",
       [this](CTile& a, CTile&, const PTile&) {
         PTile out(*he);
         enc.decrypt(out, a);
       }},
      {"assertEquals",
       [this](CTile& a, CTile&, const PTile&) {
         enc.assertEquals(a, "a", std::vector<double>{1.0}, 1e-3);
       }},
  };
  PTile p(*he);
  enc.encode(p, std::vector<double>{2, 2, 2});
  for (const auto& entry : uses) {
    SCOPED_TRACE(entry.first);
    const Use& use = entry.second;
    // The tiles are made anew for each entry, so one use cannot affect the next. The plaintext is
    // shared, since the uses see it as const.
    CTile a = encrypt(vals);
    CTile taken(std::move(a));
    CTile x = encrypt(vals);
    // Levelling the operands before noticing that one is empty would lower x, so its chain index
    // is recorded and compared after the throw.
    const int chainIndex = x.getChainIndex();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { use(a, x, p); }), emptyCTile);
    EXPECT_TRUE(a.isEmpty());
    EXPECT_EQ(x.getChainIndex(), chainIndex);
    expectValues(x, vals);
    // The tile that took the contents must not be affected by calls on the emptied one.
    expectValues(taken, vals);
  }
}

TEST_P(MovedFromTileTest, AnEmptyCTileCopiesAsEmptyAndKeepsItsContext)
{
  CTile a = encrypt(vals);
  CTile b(std::move(a));
  EXPECT_TRUE(a.isEmpty());
  EXPECT_FALSE(b.isEmpty());
  // The context and its id are among the few things an empty tile still answers, and refilling
  // depends on them.
  EXPECT_EQ(a.getContextId(), he->getContextId());
  EXPECT_EQ(&a.getHeContext(), he.get());

  // Copies, clones and further moves of an empty tile are empty tiles of the
  // same context.
  CTile copy(a);
  CTile assigned = encrypt(vals);
  // Assigning from an empty tile drops the full contents that assigned held.
  assigned = a;
  std::unique_ptr<Tile> clone(a.clone());
  // Moving from a tile that is already empty is allowed and leaves both sides empty.
  CTile again(std::move(a));
  const CTile& cloned = dynamic_cast<const CTile&>(*clone);
  for (const CTile* t : std::vector<const CTile*>{&copy, &assigned, &cloned, &again, &a}) {
    EXPECT_TRUE(t->isEmpty());
    EXPECT_EQ(t->getContextId(), he->getContextId());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { t->getChainIndex(); }), emptyCTile);
  }

  // Self-move-assignment keeps the tile as it was.
  CTile& self = b;
  b = std::move(self);
  expectValues(b, vals);
}

TEST_P(MovedFromTileTest, RefillingMakesACTileFullAgain)
{
  const std::vector<double> other = {4, 5, -6};
  std::stringstream saved;
  encrypt(other).save(saved);
  const PTile plain = encode(other);

  Refills<CTile> refills =
      sharedRefills<CTile>([&] { return encrypt(other); }, saved);
  // These ways exist for ciphertexts only. The lambdas refer to plain and other by reference,
  // which is fine as the list is used within this test.
  refills.insert(
      refills.end(),
      {{"encodeEncrypt", [&](CTile& a) { enc.encodeEncrypt(a, other); }},
       {"encrypt", [&](CTile& a) { enc.encrypt(a, plain); }},
       {"encryptTile", [&](CTile& a) { enc.encryptTile(a, plain); }},
       {"internalSetImpl", [&](CTile& a) { a.internalSetImpl(encrypt(other).getImplPtr()); }}});
  for (const auto& [name, refill] : refills) {
    SCOPED_TRACE(name);
    CTile a = encrypt(vals);
    CTile taken(std::move(a));
    refill(a);
    EXPECT_FALSE(a.isEmpty());
    expectValues(a, other);
    // Using the refilled tile in a sum shows that it works with a tile of the same context: 4 +
    // 1.5 = 5.5, 5 - 2 = 3 and -6 + 3 = -3.
    a.add(taken);
    expectValues(a, {5.5, 3, -3});
    expectValues(taken, vals);
  }
}

TEST_P(MovedFromTileTest, EveryUseOfAPTileOtherThanRefillingThrows)
{
  // a: the moved-from plaintext; q: a full plaintext and c: a full
  // ciphertext of the context (both left unchanged).
  using Use = std::function<void(PTile& a, PTile& q, CTile& c)>;
  // The empty plaintext appears as receiver, as argument of another plaintext and as argument of a
  // ciphertext. In reencode it is the source and q the target, so q must keep its values when the
  // call throws.
  const std::vector<std::pair<const char*, Use>> uses = {
      {"getChainIndex", [](PTile& a, PTile&, CTile&) { a.getChainIndex(); }},
      {"getScale", [](PTile& a, PTile&, CTile&) { a.getScale(); }},
      {"slotCount", [](PTile& a, PTile&, CTile&) { a.slotCount(); }},
      {"getCurrentDevice", [](PTile& a, PTile&, CTile&) { a.getCurrentDevice(); }},
      {"getEstimatedMemoryUsageBytes",
       [](PTile& a, PTile&, CTile&) { a.getEstimatedMemoryUsageBytes(); }},
      {"isAllZeroes", [](PTile& a, PTile&, CTile&) { a.isAllZeroes(); }},
      {"setChainIndex", [](PTile& a, PTile&, CTile&) { a.setChainIndex(0); }},
      {"reduceChainIndex", [](PTile& a, PTile&, CTile&) { a.reduceChainIndex(); }},
      {"setScale", [](PTile& a, PTile& q, CTile&) { a.setScale(q.getScale()); }},
      {"toDevice", [](PTile& a, PTile&, CTile&) { a.toDevice(DEVICE_CPU, 0); }},
      {"save",
       [](PTile& a, PTile&, CTile&) {
         std::stringstream out;
         a.save(out);
       }},
      {"debugPrint",
       [](PTile& a, PTile&, CTile&) {
         std::stringstream out;
         a.debugPrint("a", VERBOSITY_DETAILED, out);
       }},
      {"rotate", [](PTile& a, PTile&, CTile&) { a.rotate(1); }},
      {"a.add(q)", [](PTile& a, PTile& q, CTile&) { a.add(q); }},
      {"a.reencode(q)", [](PTile& a, PTile& q, CTile&) { a.reencode(q, 1); }},
      {"q.add(a)", [](PTile& a, PTile& q, CTile&) { q.add(a); }},
      {"q.multiplyPlain(a)", [](PTile& a, PTile& q, CTile&) { q.multiplyPlain(a); }},
      {"c.addPlain(a)", [](PTile& a, PTile&, CTile& c) { c.addPlain(a); }},
      {"c.multiplyPlain(a)", [](PTile& a, PTile&, CTile& c) { c.multiplyPlain(a); }},
      {"c.subTile(a)", [](PTile& a, PTile&, CTile& c) { c.subTile(a); }},
      {"c.getMultiplyPlain(a)", [](PTile& a, PTile&, CTile& c) { c.getMultiplyPlain(a); }},
      {"decodeDouble", [this](PTile& a, PTile&, CTile&) { enc.decodeDouble(a); }},
      {"encrypt",
       [this](PTile& a, PTile&, CTile&) {
         CTile out(*he);
         enc.encrypt(out, a);
       }},
  };
  for (const auto& entry : uses) {
    SCOPED_TRACE(entry.first);
    const Use& use = entry.second;
    PTile a = encode(vals);
    PTile taken(std::move(a));
    PTile q = encode(vals);
    CTile c = encrypt(vals);
    // The message names PTile even when the call is made on the ciphertext c, because the empty
    // argument is what is reported.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { use(a, q, c); }), emptyPTile);
    expectValues(q, vals);
    expectValues(c, vals);
    expectValues(taken, vals);
  }
}

TEST_P(MovedFromTileTest, AnEmptyPTileCopiesAsEmptyAndRefills)
{
  PTile a = encode(vals);
  PTile taken(std::move(a));
  EXPECT_EQ(a.getContextId(), he->getContextId());
  PTile copy(a);
  std::unique_ptr<Tile> clone(a.clone());
  // The copies are reached through the base class, so the virtual calls must report the empty
  // state as well.
  for (const Tile* t : std::vector<const Tile*>{&a, &copy, clone.get()})
    EXPECT_EQ(messageOf<std::runtime_error>([&] { t->getChainIndex(); }), emptyPTile);

  // A refill refused for its source, or for its chain index, leaves the
  // target empty as it was.
  CTile c = encrypt(vals);
  CTile heldCipher(std::move(c));
  // Both tiles are empty here, but c is only the target and may be. The error must name the
  // source, PTile for encrypt and CTile for decrypt on the next line.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { enc.encrypt(c, a); }), emptyPTile);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { enc.decrypt(a, c); }), emptyCTile);
  // One above the top chain index is out of range. The argument is refused before the target gets
  // any contents, as the two checks further down confirm.
  EXPECT_THROW(enc.encodeEncrypt(c, vals, he->getTopChainIndex() + 1), std::invalid_argument);
  EXPECT_THROW(enc.encode(a, vals, he->getTopChainIndex() + 1), std::invalid_argument);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { c.getChainIndex(); }), emptyCTile);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { a.getChainIndex(); }), emptyPTile);

  const std::vector<double> other = {4, 5, -6};
  std::stringstream saved;
  encode(other).save(saved);
  const CTile cipher = encrypt(other);

  Refills<PTile> refills =
      sharedRefills<PTile>([&] { return encode(other); }, saved);
  refills.insert(refills.end(),
                 {{"encode", [&](PTile& a) { enc.encode(a, other); }},
                  {"decrypt", [&](PTile& a) { enc.decrypt(a, cipher); }},
                  {"reencode into it", [&](PTile& a) {
                     const PTile full = encode(other);
                     full.reencode(a, full.getChainIndex());
                   }}});
  for (const auto& [name, refill] : refills) {
    SCOPED_TRACE(name);
    PTile b = encode(vals);
    PTile held(std::move(b));
    refill(b);
    expectValues(b, other);
    CTile sum = encrypt(vals);
    // The refilled plaintext must also work as an operand: 1.5 + 4 = 5.5, -2 + 5 = 3 and 3 - 6 =
    // -3.
    sum.addPlain(b);
    expectValues(sum, {5.5, 3, -3});
  }
}

// Runs each MovedFromTileTest on both backends and puts the backend name in the test name, so a
// failure shows at once where it happened.
INSTANTIATE_TEST_SUITE_P(
    Backends,
    MovedFromTileTest,
    ::testing::Values(TileBackend{"Mockup", [] { return mockuptest::makeMockup(16, 2); }},
                      TileBackend{"SEAL_CKKS",
                                  [] { return std::shared_ptr<HeContext>(makeSmallSealContext()); }}),
    [](const ::testing::TestParamInfo<TileBackend>& info) { return std::string(info.param.name); });
