// The bitwise front end: refusal on the system's contexts, forwarding to a
// recording backend on a test-only context, tile-by-tile application to
// tile tensors, and the bit-array comparator on the mockup.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/BitwiseEvaluator.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Ctxt = std::shared_ptr<AbstractCiphertext>;

// One call that reached the backend: the operation, the ciphertexts passed,
// the integer arguments and the ciphertext returned.
struct Call
{
  std::string op;
  // The pointers do not own their ciphertexts. The tests only compare them for identity, so a
  // recorded address means something only while the tile or result it came from is still alive.
  std::vector<const AbstractCiphertext*> args;
  std::vector<int> ints;
  std::vector<const AbstractCiphertext*> results;
};

// A backend that records every call. Operations that return a ciphertext
// return a new one holding the sum of their ciphertext operands, so that a
// result shows which operands were used. Tile tensors call it from several
// threads at once, so the record is kept under a lock.
class RecordingBitwiseEvaluator : public AbstractBitwiseEvaluator
{
public:
  // Mutable because most of the overridden operations are const and still have to record. The
  // tests clear this list before each stage, so that index 0 is the first call of that stage.
  mutable std::vector<Call> calls;
  mutable std::mutex callsMutex;
  // The sign flag and the bit count are single values for the whole backend, not one per
  // ciphertext. A getter returns whatever was set last, whichever ciphertext is passed.
  bool isSigned = false;
  int numBits = 0;

  // Shared body of the operations that return one ciphertext. It adds all operands whatever the
  // operation is called, so slot 2 of {1, 2, 3} and {10, 20, 30} gives 33 for max just as for
  // bitwiseXor.
  Ctxt sumOf(const std::string& op,
             std::vector<const AbstractCiphertext*> args,
             std::vector<int> ints = {}) const
  {
    // At least one operand is required, since args[0] is read unchecked. Cloning it first keeps
    // the additions below from changing the caller's ciphertext.
    Ctxt res = args[0]->doClone();
    for (size_t i = 1; i < args.size(); ++i)
      res->add(*args[i]);
    // The recorded result is the very object returned below, which lets a test prove that a tile
    // wraps it instead of holding a copy.
    record({op, args, ints, {res.get()}});
    return res;
  }
  void note(const std::string& op,
            const AbstractCiphertext& c,
            std::vector<int> ints = {}) const
  {
    record({op, {&c}, ints, {}});
  }
  void record(Call call) const
  {
    // The lock covers only the append. With several threads the calls are all kept, but their
    // order in the list is not fixed, so tests on tile tensors must not rely on it.
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(std::move(call));
  }

  Ctxt getMSB(const AbstractCiphertext& c) const override
  {
    return sumOf("getMSB", {&c});
  }
  Ctxt getFlippedMSB(const AbstractCiphertext& c) const override
  {
    return sumOf("getFlippedMSB", {&c});
  }
  Ctxt hamming(const AbstractCiphertext& c, int a, int b) const override
  {
    return sumOf("hamming", {&c}, {a, b});
  }
  void setIsSigned(const AbstractCiphertext& c, bool s) override
  {
    note("setIsSigned", c, {s ? 1 : 0});
    isSigned = s;
  }
  bool getIsSigned(const AbstractCiphertext& c) const override
  {
    note("getIsSigned", c);
    return isSigned;
  }
  std::vector<Ctxt> split(const AbstractCiphertext& c) const override
  {
    // Three separate clones, recorded in the order they are returned, so that a caller that
    // reorders or drops a part is noticed by address.
    std::vector<Ctxt> res = {c.doClone(), c.doClone(), c.doClone()};
    record({"split", {&c}, {}, {res[0].get(), res[1].get(), res[2].get()}});
    return res;
  }
  Ctxt combine(const std::vector<Ctxt>& bits, int a, int b, int c) const override
  {
    // Unwraps the shared pointers in list order. An empty list would leave sumOf without its first
    // operand.
    std::vector<const AbstractCiphertext*> args;
    for (const Ctxt& bit : bits)
      args.push_back(bit.get());
    return sumOf("combine", args, {a, b, c});
  }
  Ctxt isEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("isEqual", {&a, &b});
  }
  Ctxt multiply(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const override
  {
    return sumOf("multiply", {&a, &b}, {n});
  }
  Ctxt add(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const override
  {
    return sumOf("add", {&a, &b}, {n});
  }
  Ctxt sub(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const override
  {
    return sumOf("sub", {&a, &b}, {n});
  }
  Ctxt multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("multiplyBit", {&a, &b});
  }
  Ctxt bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("bitwiseXor", {&a, &b});
  }
  Ctxt bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("bitwiseXnor", {&a, &b});
  }
  Ctxt bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("bitwiseOr", {&a, &b});
  }
  int getNumBits(const AbstractCiphertext& c) const override
  {
    note("getNumBits", c);
    return numBits;
  }
  void setNumBits(const AbstractCiphertext& c, int n) override
  {
    note("setNumBits", c, {n});
    numBits = n;
  }
  // Takes no ciphertext and leaves no record, so it does not count in the tests that check the
  // number of calls.
  int getDefaultNumBits() const override { return 16; }
  void debugPrintWithBinary(const AbstractCiphertext& c,
                            const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const override
  {
    note("debugPrintWithBinary", c, {static_cast<int>(verbosity)});
    out << "binary " << title;
  }
  double getScale(const AbstractCiphertext& c) const override
  {
    note("getScale", c);
    return 0.25;
  }
  Ctxt max(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("max", {&a, &b});
  }
  Ctxt min(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("min", {&a, &b});
  }
  Ctxt isGreater(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("isGreater", {&a, &b});
  }
  Ctxt isLess(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("isLess", {&a, &b});
  }
  Ctxt isGreaterEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("isGreaterEqual", {&a, &b});
  }
  Ctxt isLessEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    return sumOf("isLessEqual", {&a, &b});
  }
};

// A mockup context that supplies the recording backend, with its bitwise
// trait set as asked.
class BitwiseTestContext : public MockupContext
{
public:
  // Created with the context, and the same object is handed out at each request. A test can
  // therefore keep a reference to it and see the calls made through any evaluator built on this
  // context.
  std::shared_ptr<RecordingBitwiseEvaluator> backend =
      std::make_shared<RecordingBitwiseEvaluator>();

  void setBitwiseSupport(bool on) { traits.supportsBitwiseOperations(on); }

  std::shared_ptr<AbstractBitwiseEvaluator> getBitwiseEvaluator()
      const override
  {
    return backend;
  }
};

// Tests run on the inherited context unless they call useBitwiseContext, which swaps in one with
// the recording backend. Tiles belong to the context that is current when they are made, so the
// swap has to come first in a test.
class BitwiseEvaluatorTest : public MockupTileTensorFixture
{
protected:
  std::shared_ptr<BitwiseTestContext> ctx;

  void useBitwiseContext(bool supported)
  {
    // The typed pointer is kept beside the inherited one because the tests reach the backend
    // through it.
    ctx = std::make_shared<BitwiseTestContext>();
    ctx->init(mockuptest::mockupRequirement(8, 12));
    ctx->setBitwiseSupport(supported);
    he = ctx;
    // Rebuilt after he is replaced. The encoder from the inherited setup was made for the earlier
    // context, and tensors encrypted with it would not match the new evaluator.
    encoder = std::make_unique<TTEncoder>(*he);
  }

  CTile tileOf(const std::vector<double>& vals)
  {
    // The tile is bound to the current context. The list may be shorter than the slot count, as in
    // tileOf({7}).
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, vals);
    return c;
  }

  std::vector<double> valuesOf(const CTile& c)
  {
    return Encoder(*he).decryptDecodeDouble(c);
  }

  // Bit i of value, per slot, as a list of tiles (least significant first).
  std::vector<std::shared_ptr<CTile>> bitsOf(const std::vector<int>& values,
                                             int n)
  {
    std::vector<std::shared_ptr<CTile>> res;
    for (int i = 0; i < n; ++i) {
      // Slots past the end of values stay 0 in every bit tile, so they read as the number 0. The
      // slot count must be at least the size of values, which is not checked here.
      std::vector<double> slots(he->slotCount(), 0.0);
      // For values {5} and n = 3, slot 0 holds 1, 0, 1 across the three tiles. Bits at position n
      // and above are dropped.
      for (size_t s = 0; s < values.size(); ++s)
        slots[s] = (values[s] >> i) & 1;
      res.push_back(std::make_shared<CTile>(tileOf(slots)));
    }
    return res;
  }
};

TEST_F(BitwiseEvaluatorTest, SystemContextsProvideNoBackend)
{
  std::vector<std::shared_ptr<HeContext>> contexts;
  // The registered prototypes are cloned, so the test works on its own instances and leaves the
  // shared registry alone.
  for (const auto& [name, proto] : HeContext::getRegisteredHeContextMap())
    contexts.push_back(proto->clone());
  contexts.push_back(std::make_shared<EmptyContext>());
  contexts.push_back(std::make_shared<CircuitContext>());
  contexts.push_back(he);
  // Three contexts are added by hand, so a size of 4 proves that the registry supplied at least
  // one. Without this an empty registry would go unnoticed.
  ASSERT_GE(contexts.size(), 4u);
  for (const auto& c : contexts)
    expectMessage([&] { BitwiseEvaluator ev(*c); },
                  "This HeContext cannot provide BitwiseEvaluator");
}

TEST_F(BitwiseEvaluatorTest, RefusedWhenTheTraitsDenyBitwiseOperations)
{
  // The backend exists in this context and only the trait is off. The refusal must therefore come
  // from the trait check, which has its own message, different from that for a context with no
  // backend.
  useBitwiseContext(false);
  expectMessage([&] { BitwiseEvaluator ev(*he); },
                "Can't create BitwiseEvaluator with an HeContext that does "
                "not support bitwise operations. Such a context included in "
                "full kestrova version.");
}

TEST_F(BitwiseEvaluatorTest, OperationsForwardCiphertextsAndWrapResults)
{
  useBitwiseContext(true);
  const BitwiseEvaluator ev(*he);
  RecordingBitwiseEvaluator& rec = *ctx->backend;
  const CTile a = tileOf({1, 2, 3});
  const CTile b = tileOf({10, 20, 30});
  using Binary = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&) const;
  // Each name is also the string the backend records, so one table supplies both the method to
  // call and the expected operation. A front end method wired to the wrong backend call shows up
  // as a name mismatch.
  const std::vector<std::pair<std::string, Binary>> binaries = {
      {"isEqual", &BitwiseEvaluator::isEqual},
      {"multiplyBit", &BitwiseEvaluator::multiplyBit},
      {"bitwiseXor", &BitwiseEvaluator::bitwiseXor},
      {"bitwiseXnor", &BitwiseEvaluator::bitwiseXnor},
      {"bitwiseOr", &BitwiseEvaluator::bitwiseOr},
      {"max", &BitwiseEvaluator::max},
      {"min", &BitwiseEvaluator::min},
      {"isGreater", &BitwiseEvaluator::isGreater},
      {"isLess", &BitwiseEvaluator::isLess},
      {"isGreaterEqual", &BitwiseEvaluator::isGreaterEqual},
      {"isLessEqual", &BitwiseEvaluator::isLessEqual},
  };
  for (const auto& [name, op] : binaries) {
    rec.calls.clear();
    const CTile r = (ev.*op)(a, b);
    ASSERT_EQ(rec.calls.size(), 1u) << name;
    const Call& call = rec.calls[0];
    EXPECT_EQ(call.op, name);
    // Comparing addresses in order proves that the operands arrive uncopied and not swapped. The
    // sum alone could not show a swap.
    EXPECT_EQ(call.args, (std::vector<const AbstractCiphertext*>{
                             &a.getImpl(), &b.getImpl()}))
        << name;
    EXPECT_EQ(&r.getImpl(), call.results[0]) << name << " wraps the result";
    // Slot 2 holds 3 + 30, the backend's sum, for every operation in the table.
    EXPECT_EQ(valuesOf(r)[2], 33) << name;
  }
  using WithInt = CTile (BitwiseEvaluator::*)(const CTile&, const CTile&, int) const;
  const std::vector<std::pair<std::string, WithInt>> withInts = {
      {"multiply", &BitwiseEvaluator::multiply},
      {"add", &BitwiseEvaluator::add},
      {"sub", &BitwiseEvaluator::sub},
  };
  for (const auto& [name, op] : withInts) {
    rec.calls.clear();
    const CTile r = (ev.*op)(a, b, 7);
    ASSERT_EQ(rec.calls.size(), 1u) << name;
    EXPECT_EQ(rec.calls[0].op, name);
    EXPECT_EQ(rec.calls[0].ints, std::vector<int>{7}) << name;
    EXPECT_EQ(&r.getImpl(), rec.calls[0].results[0]) << name;
  }

  rec.calls.clear();
  const CTile msb = ev.getMSB(a);
  const CTile flipped = ev.getFlippedMSB(a);
  const CTile ham = ev.hamming(a, 3, 5);
  // The three unary calls are recorded in the order they were made, so the indexes below identify
  // them.
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0].op, "getMSB");
  EXPECT_EQ(rec.calls[1].op, "getFlippedMSB");
  // Two different integers are used so that swapped arguments would be seen.
  EXPECT_EQ(rec.calls[2].ints, (std::vector<int>{3, 5}));
  for (const Call& c : rec.calls)
    EXPECT_EQ(c.args[0], &a.getImpl()) << c.op;
  EXPECT_EQ(&ham.getImpl(), rec.calls[2].results[0]);

  // Accessors pass the ciphertext and return what the backend returns.
  rec.calls.clear();
  ev.setIsSigned(a, true);
  EXPECT_TRUE(ev.getIsSigned(a));
  ev.setNumBits(a, 12);
  EXPECT_EQ(ev.getNumBits(a), 12);
  EXPECT_EQ(ev.getDefaultNumBits(), 16);
  EXPECT_EQ(ev.getScale(a), 0.25);
  std::ostringstream out;
  ev.debugPrintWithBinary(a, "t", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "binary t");
  // Seven methods were called but getDefaultNumBits leaves no record. The list is setIsSigned,
  // getIsSigned, setNumBits, getNumBits, getScale and debugPrintWithBinary, so indexes 0 and 2
  // below are the two setters.
  ASSERT_EQ(rec.calls.size(), 6u);
  for (const Call& c : rec.calls)
    EXPECT_EQ(c.args[0], &a.getImpl()) << c.op;
  EXPECT_EQ(rec.calls[0].ints, std::vector<int>{1});
  EXPECT_EQ(rec.calls[2].ints, std::vector<int>{12});

  // split wraps each returned ciphertext in order; combine passes the
  // tiles' ciphertexts in list order.
  rec.calls.clear();
  const std::vector<CTile> parts = ev.split(a);
  ASSERT_EQ(parts.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(&parts[i].getImpl(), rec.calls[0].results[i]) << i;
  // The expected addresses are later taken from this list and not from a and b, so the check does
  // not depend on whether copying a tile also copies its ciphertext.
  const std::vector<CTile> list = {a, b, a};
  const CTile combined = ev.combine(list, 1, 2, 3);
  // The record was not cleared after split, so the call to combine is the last entry and not the
  // first.
  const Call& comb = rec.calls.back();
  EXPECT_EQ(comb.op, "combine");
  EXPECT_EQ(comb.args,
            (std::vector<const AbstractCiphertext*>{
                &list[0].getImpl(), &list[1].getImpl(), &list[2].getImpl()}));
  EXPECT_EQ(comb.ints, (std::vector<int>{1, 2, 3}));
  // Slot 0 adds 1 + 10 + 1. The repeated tile counts twice.
  EXPECT_EQ(valuesOf(combined)[0], 12);
}

// A tile of another context, alone or in a list, is refused before the
// backend sees its ciphertext.
TEST_F(BitwiseEvaluatorTest, OperandsOfAnotherContextNeverReachTheBackend)
{
  useBitwiseContext(true);
  const BitwiseEvaluator ev(*he);
  RecordingBitwiseEvaluator& rec = *ctx->backend;
  const CTile a = tileOf({1, 2, 3});
  // Built with the same sizes as the test's own context, so only the identity of the context can
  // cause the refusal.
  auto other = mockuptest::makeMockup(8, 12);
  CTile foreign(*other);
  Encoder(*other).encodeEncrypt(foreign, std::vector<double>{4, 5, 6});
  // Known values in the two outputs make a partial write by a refused comparison visible at the
  // end of the test.
  CTile eq = tileOf({7}), lt = tileOf({8});
  std::vector<std::shared_ptr<CTile>> bits = bitsOf({3}, 3), mixedBits = bitsOf({5}, 3);
  // Only the middle bit is foreign. Checking just the first tile of an array would let this one
  // through.
  mixedBits[1] = std::make_shared<CTile>(foreign);
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"isEqual", [&] { ev.isEqual(a, foreign); }},
      {"max", [&] { ev.max(foreign, a); }},
      {"add", [&] { ev.add(a, foreign, 4); }},
      {"getMSB", [&] { ev.getMSB(foreign); }},
      {"hamming", [&] { ev.hamming(foreign, 1, 2); }},
      {"setNumBits", [&] { ev.setNumBits(foreign, 4); }},
      {"getScale", [&] { ev.getScale(foreign); }},
      {"split", [&] { ev.split(foreign); }},
      {"combine", [&] { ev.combine({a, foreign, a}, 1, 2, 3); }},
      {"compareBitArrays", [&] { BitwiseEvaluator::compareBitArrays(bits, mixedBits, eq, lt); }}};
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Cleared for each case, so an earlier call cannot hide or fake one made by the case at hand.
    rec.calls.clear();
    EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>(call),
                          "Objects of different HE contexts cannot be combined"));
    EXPECT_TRUE(rec.calls.empty());
  }
  // The comparison writes to its outputs and not to a returned tile, so unchanged values show that
  // it was refused before writing a result.
  EXPECT_EQ(valuesOf(eq)[0], 7);
  EXPECT_EQ(valuesOf(lt)[0], 8);
}

TEST_F(BitwiseEvaluatorTest, WrappedCiphertextsMustBelongToTheTile)
{
  CTile t = tileOf({4});
  EXPECT_THROW(t.internalSetImpl(nullptr), std::invalid_argument);
  auto other = mockuptest::makeMockup(8, 2);
  EXPECT_THROW(t.internalSetImpl(other->createAbstractCipher()),
               std::invalid_argument);
  // Both refused replacements must leave the tile with its earlier ciphertext, still readable.
  EXPECT_EQ(valuesOf(t)[0], 4);
}

TEST_F(BitwiseEvaluatorTest, AppliedTileByTileToTileTensors)
{
  useBitwiseContext(true);
  const auto ev = std::make_shared<BitwiseEvaluator>(*he);
  DoubleTensor x(std::vector<int>{4, 4}), y(std::vector<int>{4, 4});
  for (int i = 0; i < 16; ++i) {
    x.at(i) = i;
    y.at(i) = 100 * i;
  }
  // Four rows in tiles of 2 and four columns in tiles of 4 make a grid of 2 by 1, which is where
  // the two expected calls come from.
  const TTShape shape = completeShape({4, 4}, {2, 4});
  CTileTensor t = encrypt(shape, x);
  const CTileTensor other = encrypt(shape, y);
  // The record starts empty here, so the count below belongs to the tile loop alone.
  ctx->backend->calls.clear();
  t.applyBitwiseMethod(other, *ev, &BitwiseEvaluator::bitwiseXor,
                       ADDITIVE_ACTION_TYPE);
  EXPECT_EQ(ctx->backend->calls.size(), 2u) << "one call per tile";
  for (const Call& c : ctx->backend->calls)
    EXPECT_EQ(c.op, "bitwiseXor");
  // The recording backend adds, so element i becomes i + 100 * i = 101 * i even though the method
  // applied is bitwiseXor.
  DoubleTensor expected(std::vector<int>{4, 4});
  for (int i = 0; i < 16; ++i)
    expected.at(i) = 101 * i;
  expectContent(t, expected, "bitwiseXor tile by tile");

  // An operand of an incompatible shape is refused before any call.
  const CTileTensor wrong = encrypt(completeShape({2, 4}, {2, 4}),
                                    DoubleTensor(std::vector<int>{2, 4}));
  ctx->backend->calls.clear();
  // Holds back what the shape check may print to the error stream while the refusal is provoked.
  CerrCapture cerr;
  EXPECT_THROW(t.applyBitwiseMethod(wrong, *ev, &BitwiseEvaluator::bitwiseOr,
                                    ADDITIVE_ACTION_TYPE),
               std::invalid_argument);
  EXPECT_TRUE(ctx->backend->calls.empty());
}

TEST_F(BitwiseEvaluatorTest, CompareOneBit)
{
  // Slots hold the four (p, q) pairs.
  const std::vector<std::shared_ptr<CTile>> p = {
      std::make_shared<CTile>(tileOf({0, 0, 1, 1}))};
  const std::vector<std::shared_ptr<CTile>> q = {
      std::make_shared<CTile>(tileOf({0, 1, 0, 1}))};
  CTile eq(*he), lt(*he);
  BitwiseEvaluator::compareBitArrays(p, q, eq, lt);
  const std::vector<double> e = valuesOf(eq), l = valuesOf(lt);
  // Less-than means p < q, which is true only for the pair (0, 1) in slot 1. Swapping the operands
  // would move that 1 to slot 2.
  const std::vector<double> eqWant = {1, 0, 0, 1}, ltWant = {0, 1, 0, 0};
  for (int s = 0; s < 4; ++s) {
    EXPECT_NEAR(e[s], eqWant[s], 1e-9) << s;
    EXPECT_NEAR(l[s], ltWant[s], 1e-9) << s;
  }
}

TEST_F(BitwiseEvaluatorTest, CompareMultiBitIntegersPerSlot)
{
  // 5 against 6 in slot 0 (bits 101 and 110), equal arrays in slot 1, and
  // pairs of every size up to 6 bits in the others.
  for (int n = 1; n <= 6; ++n) {
    std::vector<int> a(16), b(16);
    for (int s = 0; s < 16; ++s) {
      // The modulus keeps each number within n bits. For n = 3 and slot 2 this gives 17 % 8 = 1
      // against 31 % 8 = 7.
      a[s] = (s * 7 + n) % (1 << n);
      b[s] = (s * 11 + 3 * n) % (1 << n);
    }
    // 5 and 6 share the top bit, the middle bit makes 5 smaller, and the low bit alone would say
    // the opposite. The result is right only if higher bits take precedence.
    if (n == 3) {
      a[0] = 5;
      b[0] = 6;
    }
    // Set after the special pair, and for every n, so that equality of whole arrays is tested at
    // each length.
    b[1] = a[1];
    CTile eq(*he), lt(*he);
    const auto bitsA = bitsOf(a, n), bitsB = bitsOf(b, n);
    // Tracking starts once the bit tiles exist, so that the count covers the comparison only.
    he->startOperationCountTrack();
    BitwiseEvaluator::compareBitArrays(bitsA, bitsB, eq, lt);
    // The total equals one product per bit plus two for each of the n - 1 joins of partial
    // results: n + 2(n - 1) = 3n - 2. That is 1 for one bit and 16 for six.
    EXPECT_EQ(count(RunStats::MULTIPLY_RAW), 3 * n - 2) << n << " bits";
    // One level for the bits themselves and then a balanced tree over them. One bit needs depth 1,
    // four bits need 3, and five or six need 4. Joining the bits one after another would go
    // deeper.
    const int depth = 1 + static_cast<int>(std::ceil(std::log2(n)));
    EXPECT_EQ(eq.getChainIndex(), bitsA[0]->getChainIndex() - depth) << n;
    EXPECT_EQ(lt.getChainIndex(), bitsA[0]->getChainIndex() - depth) << n;
    const std::vector<double> e = valuesOf(eq), l = valuesOf(lt);
    for (int s = 0; s < 16; ++s) {
      EXPECT_NEAR(e[s], a[s] == b[s] ? 1 : 0, 1e-9)
          << n << " bits, " << a[s] << " vs " << b[s];
      EXPECT_NEAR(l[s], a[s] < b[s] ? 1 : 0, 1e-9)
          << n << " bits, " << a[s] << " vs " << b[s];
    }
  }
}

TEST_F(BitwiseEvaluatorTest, CompareRefusesBadArrays)
{
  // Values that no comparison produces, so that any write to the outputs before the size check
  // would be seen.
  CTile eq = tileOf({7}), lt = tileOf({8});
  const std::vector<int> v = {3};
  expectMessage(
      [&] {
        BitwiseEvaluator::compareBitArrays(bitsOf(v, 4), bitsOf(v, 5), eq, lt);
      },
      "Bit arrays need to be of the same size in this comparison");
  EXPECT_EQ(valuesOf(eq)[0], 7);
  EXPECT_EQ(valuesOf(lt)[0], 8);
  // Two empty arrays have equal sizes and would pass the size check, so emptiness needs a refusal
  // of its own.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              BitwiseEvaluator::compareBitArrays({}, {}, eq, lt);
            }),
            "Bit arrays must not be empty");
}

} // namespace
