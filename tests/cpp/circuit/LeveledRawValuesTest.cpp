// Tests of the leveled raw values of recorded plaintexts: the three forms
// and the moves between them, the 8-duplicated-64 packing against values
// built independently, signatures, equality, printing and the saved record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/LeveledRawValues.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::circuit;

namespace {

// Sets the packing flag for one test and restores it afterwards.
class PackingFlag
{
public:
  // The initializer reads the current setting before the body overwrites it; in the other order
  // the destructor would restore the test's own value. The flag is shared state, so a guard must
  // live until the last compress() that depends on it.
  explicit PackingFlag(bool on)
      : saved(kestrovaInternalFlags().leveledRawValuesSimpleDupCompression())
  {
    kestrovaInternalFlags().setBool("leveledRawValuesSimpleDupCompression", on);
  }
  ~PackingFlag()
  {
    kestrovaInternalFlags().setBool("leveledRawValuesSimpleDupCompression",
                                    saved);
  }

private:
  bool saved;
};

// 32768 values: block k (512 values) repeats the 8 values 100k + j.
std::vector<double> repeatedShape()
{
  std::vector<double> v(32768);
  // The integer division picks the block before the multiplication by 100.0. Index 515 lies in
  // block 1 at j = 3 and gets 103; index 519 ends that repeat with 107 and index 520 starts the
  // next with 100.
  for (int i = 0; i < 32768; ++i)
    v[i] = 100.0 * (i / 512) + (i % 8);
  return v;
}

// Each double becomes a complex number with imaginary part +0.0, which is what lets compress()
// drop the imaginary parts later.
std::vector<std::complex<double>> asComplex(const std::vector<double>& v)
{
  return std::vector<std::complex<double>>(v.begin(), v.end());
}

// Goes through the complex constructor, so the result reaches its form through compress() alone.
// Whether a repeated shape ends as form 1 or form 2 depends on the packing flag at the moment of
// the call.
LeveledRawValues compressed(const std::vector<double>& v, int ci = 3)
{
  LeveledRawValues r(asComplex(v), ci);
  r.compress();
  return r;
}

std::string bodyOf(const LeveledRawValues& v)
{
  std::ostringstream out;
  v.saveImpl(out);
  return out.str();
}

TEST(LeveledRawValuesTest, CompressionChoosesTheSmallestForm)
{
  PackingFlag flag(true);
  // Negative zero equals 0.0 in a comparison, so it counts as no imaginary part and form 1 is
  // expected.
  LeveledRawValues negZero({{1, -0.0}, {2, 0}}, 1);
  negZero.compress();
  EXPECT_EQ(1, negZero.getType());
  EXPECT_EQ((std::vector<double>{1, 2}), negZero.getDoubleValues());
  EXPECT_TRUE(negZero.getComplexValues().empty());
  // There is no tolerance: 1e-300 is tiny but not zero, and NaN equals nothing, so either one must
  // keep the complex form.
  for (double imag : {1e-300, std::nan("")}) {
    LeveledRawValues v({{1, 0}, {2, imag}}, 1);
    v.compress();
    EXPECT_EQ(0, v.getType()) << imag;
  }

  std::vector<double> shape = repeatedShape();
  LeveledRawValues packed = compressed(shape);
  EXPECT_EQ(2, packed.getType());
  ASSERT_EQ(512u, packed.getDoubleValues().size());
  EXPECT_EQ(shape, packed.unpack8dup64());
  EXPECT_EQ(512u, packed.getDoubleValues().size()); // unchanged by unpacking
  // One sequence of 8 is stored per block, so value j of block k sits at 8k + j: for k = 40 and j
  // = 3, index 323 holds 4003.
  for (int k = 0; k < 64; ++k) {
    for (int j = 0; j < 8; ++j)
      EXPECT_EQ(100.0 * k + j, packed.getDoubleValues()[8 * k + j]);
  }

  // One value off the pattern in any block keeps every value.
  for (int pos : {8, 511, 512 * 40 + 100, 32767}) {
    std::vector<double> broken = shape;
    // The positions are the start of the second repeat in block 0, the end of block 0, a place
    // inside block 40 and the very last value. Adding 0.5 matches no whole number of the shape.
    broken[pos] += 0.5;
    LeveledRawValues r = compressed(broken);
    EXPECT_EQ(1, r.getType()) << pos;
    EXPECT_EQ(broken, r.getDoubleValues());
  }
  std::vector<double> withNan = shape;
  // Both positions are slot 3 of their repeat (11 = 8 + 3), while later repeats of block 0 still
  // hold 3. Only the type is checked, because a vector with NaN compares unequal even to its own
  // copy.
  withNan[3] = withNan[11] = std::nan("");
  EXPECT_EQ(1, compressed(withNan).getType());
  // Equal values repeat perfectly, but 16384 of them are half the length of the packable shape.
  EXPECT_EQ(1, compressed(std::vector<double>(16384, 1.0)).getType());
  EXPECT_TRUE(HasSubstr(
      errorOf([&] { compressed(std::vector<double>(4, 1.0)).unpack8dup64(); }),
      "Assertion failed: doubleVals.size() == NUM_SEQUENCES * SEQ_SIZE"));
}

TEST(LeveledRawValuesTest, NothingIsPackedWithTheFlagOff)
{
  PackingFlag flag(false);
  LeveledRawValues r = compressed(repeatedShape());
  EXPECT_EQ(1, r.getType());
  EXPECT_EQ(32768u, r.getDoubleValues().size());
}

TEST(LeveledRawValuesTest, SignaturesAndEquality)
{
  // The running hash of 17 with the length 0.0, computed here.
  const uint64_t prime = 947242025410275799ULL;
  // One step is h = (h * 13 + bits) mod prime. Here 17 * 13 = 221, and the bits of 0.0 are all
  // zero, so t stays 221.
  uint64_t t = (17ULL * 13) % prime;
  double zero = 0.0;
  uint64_t bits;
  std::memcpy(&bits, &zero, 8);
  t = (t + bits) % prime;
  EXPECT_EQ(std::hash<double>{}(static_cast<double>(t)),
            LeveledRawValues::getSignature(std::vector<double>()));
  // A value whose bits complete 5 * 13 to the prime folds to 0.
  uint64_t h = 5;
  // 5 * 13 = 65, so adding prime - 65 gives exactly the prime, which is 0 after the modulo. The
  // pattern is copied bitwise into x, since a numeric conversion would give other bits.
  uint64_t complement = prime - 65;
  double x;
  std::memcpy(&x, &complement, 8);
  LeveledRawValues::updateHash(h, x);
  EXPECT_EQ(0u, h);

  std::vector<double> v = {1.5, -2, 3};
  LeveledRawValues a = compressed(v, 3);
  LeveledRawValues b = compressed(v, 3);
  LeveledRawValues otherLevel = compressed(v, 4);
  EXPECT_EQ(a.getSignature(), b.getSignature());
  EXPECT_TRUE(a.equals(b));
  EXPECT_NE(a.getSignature(), otherLevel.getSignature());
  EXPECT_FALSE(a.equals(otherLevel));
  LeveledRawValues changed = compressed({1.5, -2, 3.0000001}, 3);
  EXPECT_NE(a.getSignature(), changed.getSignature());
  EXPECT_FALSE(a.equals(changed));
  LeveledRawValues cplx({{1, 1}}, 3);
  LeveledRawValues cplx2({{1, 2}}, 3);
  EXPECT_FALSE(cplx.equals(cplx2));
  EXPECT_NE(cplx.getSignature(), cplx2.getSignature());
}

TEST(LeveledRawValuesTest, PrintAndDebugPrint)
{
  std::ostringstream out;
  LeveledRawValues({{0.1, -2}, {3, 0}}, 4).print(out);
  EXPECT_EQ(" CI=4 ((0.1000000000000000056,-2), (3,0))", out.str());
  // print() leaves its precision of 19 on the caller's stream, which is also why 0.1 shows its
  // digits up to 56.
  EXPECT_EQ(19, out.precision());
  std::ostringstream real;
  compressed({0.5, 2}, 1).print(real);
  EXPECT_EQ(" CI=1 (0.5, 2)", real.str());

  PackingFlag flag(true);
  std::ostringstream packed;
  compressed(repeatedShape(), 2).print(packed);
  std::string text = packed.str();
  // 32767 commas separate 32768 values, so the packed form is printed unpacked; its 512 stored
  // values would give 511.
  EXPECT_EQ(32767, std::count(text.begin(), text.end(), ','));

  // debugPrint sends its summary line to the given stream but the arrays to standard output, so
  // both are collected.
  testing::internal::CaptureStdout();
  std::ostringstream dbg;
  compressed({1, 2}, 5).debugPrint("t", VERBOSITY_REGULAR, dbg);
  std::string arrays = testing::internal::GetCapturedStdout();
  EXPECT_EQ("t LeveledRawValues: ci=5 type=1 numVals=0 complex, 2 doubles.\n",
            dbg.str());
  EXPECT_TRUE(HasSubstr(arrays, "doubleArray="));
}

TEST(LeveledRawValuesTest, SavedRecordLoadsBack)
{
  PackingFlag flag(true);
  LeveledRawValues packed = compressed(repeatedShape(), 6);
  std::string body = bodyOf(packed);
  // 4 + 4 + 4096 + 4 = 4108 bytes. The assertion stops the test before the copies below could read
  // past a shorter body.
  ASSERT_EQ(4u + 4 + 512 * 8 + 4, body.size());
  int32_t type, count;
  std::memcpy(&type, body.data(), 4);
  std::memcpy(&count, body.data() + 4, 4);
  EXPECT_EQ(2, type);
  EXPECT_EQ(512, count);

  for (const LeveledRawValues& v :
       {packed, compressed({1, 2}, 3), LeveledRawValues({{1, 2}}, 0)}) {
    std::ostringstream out;
    v.save(out);
    std::istringstream in(out.str());
    std::shared_ptr<LeveledRawValues> back =
        std::dynamic_pointer_cast<LeveledRawValues>(
            Saveable::loadWithoutContext(in));
    // The cast gives null when the record names another class, and the checks below dereference
    // the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(v.getType(), back->getType());
    EXPECT_TRUE(v.equals(*back));
    EXPECT_EQ(v.getSignature(), back->getSignature());
    for (size_t len = 0; len < out.str().size(); ++len) {
      std::istringstream cut(out.str().substr(0, len));
      EXPECT_THROW(Saveable::loadWithoutContext(cut), std::exception);
    }
  }

  // Counts above 100000 are refused; the target keeps its values.
  std::ostringstream big;
  BinIoUtils::writeInt32(big, 1);
  BinIoUtils::writeInt32(big, 100001);
  LeveledRawValues target = compressed({7}, 1);
  std::istringstream in(big.str());
  // The bytes are a bare body without the header that loadWithoutContext reads, so loadImpl is
  // called directly.
  EXPECT_THROW(target.loadImpl(in), std::runtime_error);
  EXPECT_EQ(std::vector<double>{7}, target.getDoubleValues());
}

} // namespace
