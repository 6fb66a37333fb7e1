// Tests of the mockup ciphertext: exact arithmetic on clear values, chain
// index and scale bookkeeping, operation counts, overflow warnings and
// persistence.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/BinIoUtils.h"

using namespace kestrova;
using namespace kestrova::mockuptest;
using cd = std::complex<double>;

namespace {

// Checks a ciphertext that keeps its complex values in the clear: the results of operations, chain
// index, scale, operation counts, overflow warnings and saved form. Each test gets a new context
// with four slots and top chain index 5, and an encoder that encodes at scale 64. Operands come
// from cipher and plain, at chain index 3 unless told otherwise, and counting is started after
// they are made so that their creation stays out of the totals. Operations change the ciphertext
// in place, and values reads its slots back as doubles.
class MockupCiphertextTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Four slots, top chain index 5 and precision 10. The tests rely on all three: short inputs
    // are padded to four values, the allowed range in messages is [0, 5], and the overflow limit
    // is 2^10.
    he = makeMockup(4, 5, 10);
    enc = he->getEncoder();
    enc->setDefaultDevice(DEVICE_CPU, 0);
    // 64 differs from 1.0, the scale of a ciphertext that was never filled, so a scale that was
    // lost or reset shows up.
    enc->setDefaultScale(64.0);
  }

  std::shared_ptr<MockupCiphertext> cipher(const std::vector<cd>& vals,
                                           int chainIndex = 3)
  {
    // The context returns the abstract type; the cast gives the tests access to the raw values.
    // Fewer values than slots are filled up with zeros, so {2, 3} becomes {2, 3, 0, 0}.
    auto c = std::dynamic_pointer_cast<MockupCiphertext>(he->createAbstractCipher());
    enc->encodeEncrypt(*c, vals, chainIndex);
    return c;
  }

  std::shared_ptr<MockupPlaintext> plain(const std::vector<cd>& vals,
                                         int chainIndex = 3)
  {
    auto p = std::dynamic_pointer_cast<MockupPlaintext>(he->createAbstractPlain());
    enc->encode(*p, vals, chainIndex);
    return p;
  }

  static std::vector<cd> values(const MockupCiphertext& c)
  {
    // The raw values are long double and are narrowed here, so equality in the tests means
    // equality at double precision.
    std::vector<cd> res;
    for (const auto& v : c.getRawValues())
      res.emplace_back(static_cast<double>(v.real()),
                       static_cast<double>(v.imag()));
    return res;
  }

  // Counting starts after the operands were made.
  void startCounting() { he->startOperationCountTrack(); }

  std::shared_ptr<MockupContext> he;
  std::shared_ptr<AbstractEncoder> enc;
};

TEST_F(MockupCiphertextTest, MultiplyIsExactAndConsumesOneChainIndex)
{
  auto a = cipher({{1, 2}, {2, 0}});
  auto b = cipher({{3, -1}, {0.5, 0}});
  startCounting();
  a->multiply(*b);
  // (1+2i)(3-i) = 3 - i + 6i + 2 = 5+5i, and 2 * 0.5 = 1. The two padded slots stay zero.
  EXPECT_EQ(values(*a), (std::vector<cd>{{5, 5}, {1, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(a->getChainIndex(), 2);
  EXPECT_EQ(a->getScale(), 64.0) << "the scale is never applied";
  // One multiply is counted as three steps, each under chain index 3, where the operation started,
  // and not under 2, where it ends. The total of 3 shows that nothing else is counted.
  EXPECT_EQ(countOf(*he, RunStats::MULTIPLY_RAW, 3), 1);
  EXPECT_EQ(countOf(*he, RunStats::RELINEARIZE, 3), 1);
  EXPECT_EQ(countOf(*he, RunStats::RESCALE_RAW, 3), 1);
  EXPECT_EQ(totalCount(*he), 3);
  EXPECT_EQ(b->getChainIndex(), 3);
}

TEST_F(MockupCiphertextTest, CountsOfTheOtherOperations)
{
  // Each type in counted must occur exactly once at chain index 3. Comparing the total with the
  // length of the list also catches operations that were counted but not listed.
  struct Case
  {
    const char* name;
    std::function<void(MockupCiphertext&, MockupCiphertext&, MockupPlaintext&)> op;
    std::vector<RunStats::OperationType> counted;
    int chainIndexAfter;
  };
  // Only the operations that include a rescale, multiplyPlain and square, end at chain index 2;
  // their raw forms and the others stay at 3. Multiplying by the integer 3L needs no rescale.
  // conjugate and multiplyByChangingScale count nothing, hence their empty lists.
  std::vector<Case> cases = {
      {"add", [](auto& a, auto& b, auto&) { a.add(b); }, {RunStats::ADD_RAW}, 3},
      {"sub", [](auto& a, auto& b, auto&) { a.sub(b); }, {RunStats::SUB_RAW}, 3},
      {"addPlain", [](auto& a, auto&, auto& p) { a.addPlain(p); },
       {RunStats::ADD_PLAIN_RAW}, 3},
      {"subPlain", [](auto& a, auto&, auto& p) { a.subPlain(p); },
       {RunStats::SUB_PLAIN_RAW}, 3},
      {"multiplyPlain", [](auto& a, auto&, auto& p) { a.multiplyPlain(p); },
       {RunStats::MULTIPLY_PLAIN_RAW, RunStats::RESCALE_RAW}, 2},
      {"multiplyPlainRaw", [](auto& a, auto&, auto& p) { a.multiplyPlainRaw(p); },
       {RunStats::MULTIPLY_PLAIN_RAW}, 3},
      {"square", [](auto& a, auto&, auto&) { a.square(); },
       {RunStats::SQUARE_RAW, RunStats::RELINEARIZE, RunStats::RESCALE_RAW}, 2},
      {"multiplyScalar", [](auto& a, auto&, auto&) { a.multiplyScalar(3L); },
       {RunStats::MULTIPLY_PLAIN_RAW}, 3},
      {"negate", [](auto& a, auto&, auto&) { a.negate(); }, {RunStats::NEGATE}, 3},
      {"conjugate", [](auto& a, auto&, auto&) { a.conjugate(); }, {}, 3},
      {"multiplyImaginaryUnit", [](auto& a, auto&, auto&) { a.multiplyImaginaryUnit(); },
       {RunStats::MULTIPLY_IMAGINARY_UNIT}, 3},
      {"multiplyByChangingScale",
       [](auto& a, auto&, auto&) { a.multiplyByChangingScale(2.0); }, {}, 3},
      {"rotate", [](auto& a, auto&, auto&) { a.rotate(1); }, {RunStats::ROTATE}, 3},
  };
  for (const Case& k : cases) {
    // New operands for each case, since the operations overwrite their left side and may lower its
    // chain index.
    auto a = cipher({{1, 2}, {3, 4}});
    auto b = cipher({{5, 6}, {7, 8}});
    auto p = plain({{2, 0}, {1, 1}});
    // Starting the count again has to clear the previous case's counts, because the total below is
    // compared with this case alone.
    startCounting();
    k.op(*a, *b, *p);
    EXPECT_EQ(totalCount(*he), static_cast<int>(k.counted.size())) << k.name;
    for (RunStats::OperationType t : k.counted)
      EXPECT_EQ(countOf(*he, t, 3), 1) << k.name << " " << t;
    EXPECT_EQ(a->getChainIndex(), k.chainIndexAfter) << k.name;
  }
}

TEST_F(MockupCiphertextTest, ValuesOfTheElementWiseOperations)
{
  // One running calculation: each step takes the result of the step before it, so steps cannot be
  // reordered or removed without working out the later numbers again. Only slot 1 is followed.
  auto a = cipher({{1, 2}, {3, 4}});
  auto b = cipher({{5, 6}, {7, 8}});
  auto p = plain({{2, 0}, {1, 1}});
  a->add(*b);
  EXPECT_EQ(values(*a)[1], cd(10, 12));
  a->subPlain(*p);
  EXPECT_EQ(values(*a)[1], cd(9, 11));
  // (9+11i)(1+i) = 9 + 9i + 11i - 11 = -2+20i.
  a->multiplyPlainRaw(*p);
  EXPECT_EQ(values(*a)[1], cd(-2, 20));
  a->multiplyScalar(-2L);
  EXPECT_EQ(values(*a)[1], cd(4, -40));
  // i * (4-40i) = 40+4i.
  a->multiplyImaginaryUnit();
  EXPECT_EQ(values(*a)[1], cd(40, 4));
  a->conjugate();
  EXPECT_EQ(values(*a)[1], cd(40, -4));
  a->negate();
  EXPECT_EQ(values(*a)[1], cd(-40, 4));
  // The factor goes into the values, and the recorded scale stays at 64.
  a->multiplyByChangingScale(0.5);
  EXPECT_EQ(values(*a)[1], cd(-20, 2));
  EXPECT_EQ(a->getScale(), 64.0);
  // (-20+2i)^2 = 400 - 4 - 80i = 396-80i.
  a->squareRaw();
  EXPECT_EQ(values(*a)[1], cd(396, -80));
  // Source and target are the same object here, so the addition must not depend on its operand
  // staying unchanged.
  a->add(*a);
  EXPECT_EQ(values(*a)[1], cd(792, -160)) << "adding a ciphertext to itself";
  a->setScale(3.0);
  EXPECT_EQ(a->getScale(), 3.0);
}

TEST_F(MockupCiphertextTest, RotationMovesValuesCyclically)
{
  struct Case
  {
    int n;
    std::vector<cd> expected;
  };
  // A positive offset moves values towards slot 0: slot i receives the value of slot i + n, modulo
  // 4. So 5 acts like 1, 3 acts like -1, and -6 acts like 2, which gives {3, 4, 1, 2}.
  for (Case k : {Case{1, {2, 3, 4, 1}}, Case{-1, {4, 1, 2, 3}},
                 Case{3, {4, 1, 2, 3}}, Case{5, {2, 3, 4, 1}},
                 Case{-6, {3, 4, 1, 2}}, Case{0, {1, 2, 3, 4}}}) {
    auto c = cipher({1, 2, 3, 4});
    c->rotate(k.n);
    EXPECT_EQ(values(*c), k.expected) << k.n;
  }
  // With no values there is no slot count to reduce the offset by, so this case has to return
  // early instead of taking a remainder by zero.
  MockupCiphertext empty(*he);
  EXPECT_NO_THROW(empty.rotate(3));
}

TEST_F(MockupCiphertextTest, InnerSumAddsRotatedCopies)
{
  auto c = cipher({1, 2, 3, 4});
  startCounting();
  // The offset doubles from 1 up to 4: {1,2,3,4} plus its rotation by 1 is {3,5,7,5}, and that
  // plus its rotation by 2 is 10 in every slot. Two steps therefore mean two copies, two additions
  // and the rotations 1 and 2.
  c->innerSum(1, 4, false);
  EXPECT_EQ(values(*c), std::vector<cd>(4, cd(10, 0)));
  EXPECT_EQ(countOf(*he, RunStats::C_COPY), 2);
  EXPECT_EQ(countOf(*he, RunStats::ADD_RAW), 2);
  EXPECT_EQ(he->getRunStats()->getRotations(), (std::vector<int>{1, 2}));

  auto r = cipher({1, 2, 3, 4});
  // The last argument reverses the direction: {1,2,3,4} plus its rotation by -1, {4,1,2,3}, is
  // {5,3,5,7}.
  r->innerSum(1, 2, true);
  EXPECT_EQ(values(*r), (std::vector<cd>{5, 3, 5, 7}));

  auto same = cipher({1, 2, 3, 4});
  // Start and end offset are equal, so no doubling step runs and the values stay as they are.
  same->innerSum(4, 4, false);
  EXPECT_EQ(values(*same), (std::vector<cd>{1, 2, 3, 4}));

  // Offsets below 1 would never end the doubling: refused.
  for (int bad : {0, -2}) {
    auto x = cipher({1, 2, 3, 4});
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { x->innerSum(bad, 4, false); }),
              "Rotation offsets should be positive.");
    EXPECT_EQ(values(*x), (std::vector<cd>{1, 2, 3, 4}));
  }
  // A very large end offset ends at the slot count.
  auto big = cipher({1, 2, 3, 4});
  // Doubling an int towards 2000000000 would pass 2^30 and then overflow. Ending at the four slots
  // gives the same sums as an end offset of 4.
  big->innerSum(1, 2000000000, false);
  EXPECT_EQ(values(*big), std::vector<cd>(4, cd(10, 0)));
}

TEST_F(MockupCiphertextTest, ProductsAtChainIndexZeroFailBeforeAnyChange)
{
  // As on the CKKS backends: a product that needs a level below chain index 0
  // is refused, saying what would let it go on, and a rescale there (never
  // needed: no product not yet rescaled is held there) is ignored. A product
  // that rescales fails as the chain index below out of range, with the
  // operation after it; a raw product, which asks for no chain index, names
  // the operation and the chain index the tile is at first.
  auto c = cipher({2, 3}, 0);
  auto d = cipher({5, 7}, 0);
  auto p = plain({5, 7}, 0);
  startCounting();
  // The -1 is the chain index the product would end at, 0 - 1, and 5 is the top chain index of the
  // fixture. The open parenthesis is closed where the expected text is put together.
  const std::string outOfRange = "Given chain index is out of range. Given chain index: -1, allowed range: [0, 5] (";
  const std::string pastDepth = " at chain index 0: no level is left below it for the rescale it needs; "
                                "bootstrap the ciphertext first, or use a requirement with more "
                                "multiplication depth";
  struct Row
  {
    // raw selects which of the two message forms is expected; name supplies the operation named in
    // it.
    const char* name;
    bool raw;
    std::function<void()> op;
  };
  // The scalars are 2.5 and 2.5+i and not whole numbers: multiplying by an integer takes no
  // rescale, as the 3L case in the counting test shows.
  const Row rows[] = {
      {"multiply", false, [&] { c->multiply(*d); }},
      {"multiplyRaw", true, [&] { c->multiplyRaw(*d); }},
      {"multiplyPlain", false, [&] { c->multiplyPlain(*p); }},
      {"multiplyPlainRaw", true, [&] { c->multiplyPlainRaw(*p); }},
      {"square", false, [&] { c->square(); }},
      {"squareRaw", true, [&] { c->squareRaw(); }},
      {"multiplyScalar", false, [&] { c->multiplyScalar(2.5); }},
      {"multiplyScalar", false, [&] { c->multiplyScalar(cd(2.5, 1)); }},
      {"multiplyScalarRaw", true, [&] { c->multiplyScalarRaw(2.5); }},
      {"multiplyScalarRaw", true, [&] { c->multiplyScalarRaw(cd(2.5, 1)); }}};
  for (const Row& row : rows) {
    const std::string operation = std::string("MockupCiphertext::") + row.name;
    const std::string expected = row.raw ? operation + pastDepth : outOfRange + operation + pastDepth + ")";
    EXPECT_EQ(messageOf<std::invalid_argument>(row.op), expected) << row.name;
    // All rows share the same c, so it must be intact after each refusal; otherwise the next row
    // would start from a changed ciphertext.
    EXPECT_EQ(values(*c), (std::vector<cd>{2, 3, 0, 0})) << row.name;
    EXPECT_EQ(c->getChainIndex(), 0) << row.name;
    EXPECT_EQ(c->getScale(), 64.0) << row.name;
  }
  // Unlike the products above, these two calls do not throw; values, chain index and counts have
  // to stay as they were.
  c->rescale();
  c->rescaleRaw();
  EXPECT_EQ(values(*c), (std::vector<cd>{2, 3, 0, 0}));
  EXPECT_EQ(c->getChainIndex(), 0);
  EXPECT_EQ(totalCount(*he), 0) << "a refused or ignored operation counts nothing";
}

TEST_F(MockupCiphertextTest, OperandsOfOtherKindsOrSizesAreRefused)
{
  auto c = cipher({1, 2});
  MockupCiphertext shortOne(*he);
  // Chain index and device are set to match the other operand, so the number of values, one
  // against four, is the only difference left to refuse.
  shortOne.setRawChainIndex(3);
  shortOne.toDevice(DEVICE_CPU, 0);
  shortOne.setRawValues(ld({{1, 0}}));
  startCounting();
  EXPECT_THROW(c->add(shortOne), std::invalid_argument);
  EXPECT_EQ(values(*c), (std::vector<cd>{1, 2, 0, 0}));
  EXPECT_EQ(totalCount(*he), 0);

  // Mismatching chain indexes are refused with the mockup's own traits.
  auto low = cipher({1, 2}, 2);
  EXPECT_THROW(c->add(*low), std::invalid_argument);
  EXPECT_EQ(c->getChainIndex(), 3);
}

TEST_F(MockupCiphertextTest, CloneCountsOnlyWithAChainIndex)
{
  MockupCiphertext fresh(*he);
  startCounting();
  // Counts are kept per chain index, and a ciphertext that was never filled has none, so there is
  // nothing to count the copy under.
  auto freshCopy = fresh.doClone();
  EXPECT_TRUE(freshCopy->isEmpty());
  EXPECT_EQ(totalCount(*he), 0);

  auto c = cipher({1, 2});
  auto copy = std::dynamic_pointer_cast<MockupCiphertext>(c->doClone());
  EXPECT_EQ(countOf(*he, RunStats::C_COPY, 3), 1);
  EXPECT_EQ(values(*copy), values(*c));
  EXPECT_EQ(copy->getChainIndex(), 3);
  EXPECT_EQ(copy->getScale(), 64.0);
  EXPECT_EQ(copy->getCurrentDevice(), c->getCurrentDevice());
  copy->negate();
  EXPECT_EQ(values(*c)[0], cd(1, 0)) << "a clone is deep";
}

TEST_F(MockupCiphertextTest, SaveAndLoad)
{
  // 0.1 and 1/3 have no exact binary form, so digits lost in saving would show in the comparison.
  auto c = cipher({{0.1, 1.0 / 3}, {-2, 5}});
  startCounting();
  std::stringstream ss;
  // The record is an int32 chain index, a double scale, an 8-byte value count, and two doubles for
  // each of the four slots: 4 + 8 + 8 + 64 = 84 bytes.
  EXPECT_EQ(c->save(ss), 4 + 8 + 8 + 16 * 4);
  EXPECT_EQ(static_cast<std::streamoff>(ss.str().size()), 4 + 8 + 8 + 16 * 4);
  EXPECT_EQ(countOf(*he, RunStats::C_SAVE, 3), 1);

  MockupCiphertext loaded(*he);
  EXPECT_EQ(loaded.load(ss), 4 + 8 + 8 + 16 * 4);
  EXPECT_EQ(values(loaded), values(*c));
  EXPECT_EQ(loaded.getScale(), 64.0);
  EXPECT_EQ(loaded.getChainIndex(), 3);
  EXPECT_EQ(countOf(*he, RunStats::C_LOAD, 3), 1);

  // Too many values or a truncated stream: nothing changes.
  std::stringstream tooMany;
  // This record is aimed at a ciphertext that is already filled; its old values and chain index 3
  // are checked at the end of the test.
  BinIoUtils::writeInt32(tooMany, 2);
  BinIoUtils::writeDouble(tooMany, 1.0);
  BinIoUtils::writeSizeT(tooMany, 100001);
  EXPECT_THROW(loaded.load(tooMany), std::runtime_error);
  std::string data;
  {
    std::stringstream again;
    c->save(again);
    data = again.str();
  }
  // Cutting 8 bytes removes just the last double, the imaginary part of the last slot. Everything
  // before it reads well, so load may assign its members only once the whole record has been read.
  std::stringstream cut(data.substr(0, data.size() - 8));
  MockupCiphertext target(*he);
  EXPECT_THROW(target.load(cut), std::exception);
  EXPECT_TRUE(target.isEmpty());
  EXPECT_EQ(target.getRawChainIndex(), -1);
  EXPECT_EQ(target.getScale(), 1.0);
  EXPECT_EQ(loaded.getChainIndex(), 3);
  EXPECT_EQ(values(loaded), values(*c));
}

TEST_F(MockupCiphertextTest, LoadRefusedForItsChainIndexChangesNothing)
{
  // Saved records whose chain index lies outside what the run statistics
  // (0..100) or the value record (0..top) cover.
  auto record = [](int chainIndex) {
    // Scale 2.0, two values and the number 9 all differ from the scale 64, four slots and values 1
    // and 2 of the targets, so even a partly applied load is noticed.
    std::stringstream ss;
    BinIoUtils::writeInt32(ss, chainIndex);
    BinIoUtils::writeDouble(ss, 2.0);
    BinIoUtils::writeSizeT(ss, 2);
    for (int i = 0; i < 4; ++i)
      BinIoUtils::writeDouble(ss, 9.0);
    return ss.str();
  };
  auto c = cipher({1, 2});
  auto p = plain({1, 2});
  auto expectUnchanged = [&](const char* what) {
    EXPECT_EQ(values(*c), (std::vector<cd>{1, 2, 0, 0})) << what;
    EXPECT_EQ(c->getChainIndex(), 3) << what;
    EXPECT_EQ(c->getScale(), 64.0) << what;
    EXPECT_EQ(p->getRawValues().size(), 4u) << what;
    EXPECT_EQ(p->getRawValues()[0], std::complex<long double>(1)) << what;
    EXPECT_EQ(p->getChainIndex(), 3) << what;
    EXPECT_EQ(p->getScale(), 64.0) << what;
  };

  startCounting();
  {
    // 150 lies above the 100 that the statistics cover, and counting is on, so the count of the
    // load is what refuses it.
    std::stringstream in(record(150));
    EXPECT_THROW(c->load(in), std::out_of_range);
  }
  {
    // The plaintext record holds an int32 count instead of a size.
    std::stringstream in;
    BinIoUtils::writeInt32(in, 150);
    BinIoUtils::writeDouble(in, 2.0);
    BinIoUtils::writeComplexLongDoubleVector(
        in, std::vector<std::complex<long double>>(2, 9.0L));
    EXPECT_THROW(p->load(in), std::out_of_range);
  }
  expectUnchanged("count refused");

  // With counting off, the statistics no longer take part, which leaves the record of seen values
  // as the one to refuse.
  he->stopOperationCountTrack();
  // Setting the maxima turns value tracking on; six entries cover chain indexes 0 to 5. The 7 used
  // below would fit the statistics but lies above the top.
  he->setMaxAllowedValues(std::vector<double>(6, 100.0));
  {
    std::stringstream in(record(7));
    EXPECT_THROW(c->load(in), std::out_of_range);
  }
  {
    std::stringstream in;
    BinIoUtils::writeInt32(in, 7);
    BinIoUtils::writeDouble(in, 2.0);
    BinIoUtils::writeComplexLongDoubleVector(
        in, std::vector<std::complex<long double>>(2, 9.0L));
    EXPECT_THROW(p->load(in), std::out_of_range);
  }
  expectUnchanged("record refused");
  EXPECT_EQ(he->getHighestSeenToMaxRatio(), -1) << "nothing was recorded";
}

TEST_F(MockupCiphertextTest, OverflowWarnings)
{
  OverflowWarningFlag flag(true);
  // 1024 is exactly 2^10 and still counts as inside, so only the 0.5 added later crosses the
  // limit.
  auto a = cipher({1024, 0});
  auto b = cipher({0.5, 0});
  auto zero = cipher({0, 0});

  testing::internal::CaptureStdout();
  a->add(*zero);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "")
      << "1024 is inside the range of precision 10";

  testing::internal::CaptureStdout();
  a->add(*b);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string line =
      "Warning: MockupCiphertext overflow detected. Value: (1024.5,0), "
      "supported range: <2^ 10>.\n";
  EXPECT_EQ(out, line + line) << "once from addRaw and once from add";

  testing::internal::CaptureStdout();
  // Adding zero keeps the value at 1024.5, so the text is the same, but the raw form checks only
  // once.
  a->addRaw(*zero);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);

  testing::internal::CaptureStdout();
  // An explicit precision of 11 raises the limit to 2^11 = 2048, which 1024.5 does not reach.
  a->checkOverflow(11);
  a->negate();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "")
      << "negate does not check";

  auto img = cipher({{0, -2000}, {std::nan(""), 0}});
  testing::internal::CaptureStdout();
  // -1 selects the context's own precision, 10. The size of the imaginary part is tested as well,
  // so -2000 is reported, while the NaN in the next slot gives no line.
  img->checkOverflow(-1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: MockupCiphertext overflow detected. Value: (0,-2000), "
            "supported range: <2^ 10>.\n");

  OverflowWarningFlag off(false);
  testing::internal::CaptureStdout();
  // The sum is still above 2^10; only the flag keeps this addition silent.
  a->add(*b);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
