// Tests of the data-less ciphertext, plaintext and encoder: what each
// operation counts and how it moves the chain index, the abort check, the
// saved form, the inner sum, and that a computation through tiles counts the
// same as on the cleartext simulator.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/EmptyCiphertext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/EmptyPlaintext.h"
#include "hebase/mockup/MockupContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Drives the data-less backend through its abstract interface and reads the results back from the
// chain indexes and the run statistics, since there are no values to compare. The fixture owns one
// context, set up for 16 slots and chain indexes 0 to 10, with counting switched on from the
// start. Its helpers build operands through the context's encoder, so making an operand is itself
// counted. Tests that check the cost of a single operation therefore build their operands first,
// call resetAll, and then act. The counts belong to the context, so objects made from it add to
// the same totals.
class EmptyCiphertextTest : public ::testing::Test
{
protected:
  EmptyContext he;
  std::shared_ptr<AbstractEncoder> enc;

  // The context is initialized before counting starts and before its encoder is fetched; plainAt
  // and cipherAt rely on enc being set here.
  void SetUp() override
  {
    he.init(HeConfigRequirement::insecure(16, 10, 20, 10));
    he.startOperationCountTrack();
    enc = he.getEncoder();
  }

  // Adds one ENCODE at chainIndex to the statistics. The two values serve just to make the encode
  // call, because decoding gives zeros anyway.
  std::shared_ptr<AbstractPlaintext> plainAt(int chainIndex)
  {
    auto p = he.createAbstractPlain();
    enc->encode(*p, std::vector<double>{1.0, 2.0}, chainIndex);
    return p;
  }

  // Adds one ENCODE and one ENCRYPT at chainIndex, so a test with two ciphertexts starts with four
  // counted operations unless it resets. The temporary plaintext lives until encrypt returns.
  std::shared_ptr<AbstractCiphertext> cipherAt(int chainIndex)
  {
    auto c = he.createAbstractCipher();
    enc->encrypt(*c, *plainAt(chainIndex));
    return c;
  }

  int count(RunStats::OperationType type, int chainIndex) const
  {
    return he.getRunStats()->getOperationCount(type, chainIndex);
  }

  int count(RunStats::OperationType type) const
  {
    return he.getRunStats()->getOperationCount(type);
  }

  // Sums the counts over the operation types, whose values run from 0 to NUM_OPERATION_TYPES - 1.
  // Comparing this sum with the expected number shows that nothing beyond the named operations was
  // counted.
  int total() const
  {
    int sum = 0;
    for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t)
      sum += count(static_cast<RunStats::OperationType>(t));
    return sum;
  }
};

} // namespace

TEST_F(EmptyCiphertextTest, EncryptSetsTheChainIndexAndCounts)
{
  auto c = he.createAbstractCipher();
  EXPECT_TRUE(c->isEmpty());
  // -1 marks a ciphertext that has no chain index yet; encrypt gives it the plaintext's.
  EXPECT_EQ(c->getChainIndex(), -1);
  auto p = plainAt(5);
  enc->encrypt(*c, *p);
  EXPECT_FALSE(c->isEmpty());
  EXPECT_EQ(c->getChainIndex(), 5);
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(count(RunStats::ENCODE, 5), 1);
  EXPECT_EQ(count(RunStats::ENCRYPT, 5), 1);
  // One encode from plainAt and one encrypt: a stray count of another type would make the sum
  // exceed 2.
  EXPECT_EQ(total(), 2);

  auto q = he.createAbstractPlain();
  enc->decrypt(*q, *c);
  EXPECT_EQ(q->getChainIndex(), 5);
  EXPECT_EQ(count(RunStats::DECRYPT, 5), 1);
  // The plaintext was encoded from 1.0 and 2.0, yet decoding returns 16 zeros, one per slot: the
  // values are not kept, but the size of the result is that of a real decode.
  std::vector<std::complex<double>> zeros = enc->decodeComplex(*q);
  EXPECT_EQ(zeros, std::vector<std::complex<double>>(16, 0.0));
  EXPECT_EQ(enc->decodeDouble(*q), std::vector<double>(16, 0.0));
  // Complex and real decoding share the DECODE_DOUBLE counter, so the two calls above add up to 2.
  EXPECT_EQ(count(RunStats::DECODE_DOUBLE, 5), 2);
}

// Each case runs one operation on fresh operands at chain index 5. A compound operation is counted
// as its raw parts: multiply gives a raw product, a relinearization and a rescale. The cases with
// a rescale end at 4, the others stay at 5.
TEST_F(EmptyCiphertextTest, OperationsCountAndMoveTheChainIndex)
{
  using Op = std::function<void(AbstractCiphertext&, const AbstractCiphertext&,
                                const AbstractPlaintext&)>;
  struct Case
  {
    std::string name;
    Op op;
    // The types must differ within a case, since each is expected exactly once and the length of
    // the list is compared with the total.
    std::vector<RunStats::OperationType> counted;
    int chainIndexAfter;
  };
  using C = AbstractCiphertext;
  using P = AbstractPlaintext;
  const std::vector<Case> cases = {
      {"multiply", [](C& a, const C& b, const P&) { a.multiply(b); },
       {RunStats::MULTIPLY_RAW, RunStats::RELINEARIZE, RunStats::RESCALE_RAW}, 4},
      {"multiplyRaw", [](C& a, const C& b, const P&) { a.multiplyRaw(b); },
       {RunStats::MULTIPLY_RAW}, 5},
      {"multiplyPlain", [](C& a, const C&, const P& p) { a.multiplyPlain(p); },
       {RunStats::MULTIPLY_PLAIN_RAW, RunStats::RESCALE_RAW}, 4},
      {"square", [](C& a, const C&, const P&) { a.square(); },
       {RunStats::SQUARE_RAW, RunStats::RELINEARIZE, RunStats::RESCALE_RAW}, 4},
      {"add", [](C& a, const C& b, const P&) { a.add(b); },
       {RunStats::ADD_RAW}, 5},
      {"sub", [](C& a, const C& b, const P&) { a.sub(b); },
       {RunStats::SUB_RAW}, 5},
      {"addPlain", [](C& a, const C&, const P& p) { a.addPlain(p); },
       {RunStats::ADD_PLAIN_RAW}, 5},
      {"subPlain", [](C& a, const C&, const P& p) { a.subPlain(p); },
       {RunStats::SUB_PLAIN_RAW}, 5},
      {"multiplyScalar(long)", [](C& a, const C&, const P&) { a.multiplyScalar(3L); },
       {RunStats::MULTIPLY_PLAIN_RAW}, 5},
      {"multiplyScalar(int)", [](C& a, const C&, const P&) { a.multiplyScalar(3); },
       {RunStats::MULTIPLY_PLAIN_RAW}, 5},
      {"conjugate", [](C& a, const C&, const P&) { a.conjugate(); },
       {RunStats::CONJUGATE}, 5},
      {"conjugateRaw", [](C& a, const C&, const P&) { a.conjugateRaw(); },
       {RunStats::CONJUGATE}, 5},
      {"negate", [](C& a, const C&, const P&) { a.negate(); },
       {RunStats::NEGATE}, 5},
      {"multiplyImaginaryUnit",
       [](C& a, const C&, const P&) { a.multiplyImaginaryUnit(); },
       {RunStats::MULTIPLY_IMAGINARY_UNIT}, 5},
      {"rescale", [](C& a, const C&, const P&) { a.rescale(); },
       {RunStats::RESCALE_RAW}, 4},
      {"rotate", [](C& a, const C&, const P&) { a.rotate(1); },
       {RunStats::ROTATE}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = cipherAt(5);
    auto b = cipherAt(5);
    auto p = plainAt(5);
    // Drops the three encodes and two encrypts that building a, b and p has just counted.
    he.getRunStats()->resetAll();
    c.op(*a, *b, *p);
    EXPECT_EQ(a->getChainIndex(), c.chainIndexAfter);
    EXPECT_EQ(total(), static_cast<int>(c.counted.size()));
    // The rescale too is looked up at 5: it is counted at the chain index it starts from, not at
    // the 4 it leads to.
    for (RunStats::OperationType t : c.counted)
      EXPECT_EQ(count(t, 5), 1) << RunStats::operationTypeStrs[t];
  }
}

// A refused operation must leave no trace in the counts or in the chain index of its target,
// because the checks on chain index and device come before the counting.
TEST_F(EmptyCiphertextTest, OperandChecksCountNothingOnFailure)
{
  auto a = cipherAt(5);
  auto b = cipherAt(3);
  he.getRunStats()->resetAll();
  EXPECT_NE(messageOf<std::invalid_argument>([&] { a->add(*b); })
                .find("mismatching chain indexes"),
            std::string::npos);
  auto p = plainAt(3);
  // Encoding p was counted, so the statistics are cleared again before the next refusals.
  he.getRunStats()->resetAll();
  EXPECT_THROW(a->multiplyPlain(*p), std::invalid_argument);
  b->toDevice(DEVICE_GPU, 0);
  // b is still at chain index 3, so both the device and the chain index mismatch.
  // std::runtime_error is not a base of std::invalid_argument, so this expectation shows that the
  // device is checked first.
  EXPECT_THROW(a->add(*b), std::runtime_error);
  EXPECT_EQ(total(), 0);
  EXPECT_EQ(a->getChainIndex(), 5);
}

// With the trait that raises plaintexts switched on, a plaintext at 3 may multiply a ciphertext at
// 5. It is encoded anew at 5 for this product, which costs one ENCODE there, while the caller's
// plaintext stays at 3. The product's rescale then takes the ciphertext from 5 to 4.
TEST(EmptyPlainOperandTest, LowerPlaintextIsReencodedOnce)
{
  HeTraits traits = EmptyContext().getTraits();
  traits.automaticallyMatchChainIndicesIncreasePTile(true);
  EmptyContext he;
  // The changed traits are handed over before init, as in the comparison with the mockup below.
  he.imitateTraits(traits);
  he.init(HeConfigRequirement::insecure(16, 10, 20, 10));
  he.startOperationCountTrack();
  auto enc = he.getEncoder();
  auto p = he.createAbstractPlain();
  enc->encode(*p, std::vector<double>{1.0}, 3);
  auto c = he.createAbstractCipher();
  enc->encodeEncrypt(*c, std::vector<double>{1.0}, 5);
  he.getRunStats()->resetAll();
  c->multiplyPlain(*p);
  EXPECT_EQ(p->getChainIndex(), 3);
  EXPECT_EQ(c->getChainIndex(), 4);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::ENCODE, 5), 1);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::MULTIPLY_PLAIN_RAW, 5), 1);
  EXPECT_EQ(he.getRunStats()->getOperationCount(RunStats::RESCALE_RAW, 5), 1);
}

// At chain index 0 a rescale would lead to -1. The compound operations must find this out before
// their first raw part is counted, otherwise a refused multiply would still leave a MULTIPLY_RAW
// behind.
TEST_F(EmptyCiphertextTest, RescalingAtChainIndexZeroFailsBeforeCounting)
{
  auto a = cipherAt(0);
  auto b = cipherAt(0);
  auto p = plainAt(0);
  he.getRunStats()->resetAll();
  // Refused as the chain index below out of range, then named: which
  // operation, at which chain index, and what lets it go on.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"multiply", [&] { a->multiply(*b); }},
      {"multiplyPlain", [&] { a->multiplyPlain(*p); }},
      {"square", [&] { a->square(); }},
      {"rescale", [&] { a->rescale(); }},
      {"rescaleRaw", [&] { a->rescaleRaw(); }},
  };
  // The whole message is compared, so changing its wording, the allowed range or the operation's
  // name in the backend means changing it here as well.
  for (const auto& [name, call] : refused)
    EXPECT_EQ(messageOf<std::invalid_argument>(call),
              std::string("Given chain index is out of range. Given chain index: -1, allowed range: [0, 10] "
                          "(EmptyCiphertext::") +
                  name +
                  " at chain index 0: no level is left below it for the rescale it needs; bootstrap the "
                  "ciphertext first, or use a requirement with more multiplication depth)");
  EXPECT_EQ(total(), 0);
  EXPECT_EQ(a->getChainIndex(), 0);
  // The raw forms do not rescale and still work.
  a->multiplyRaw(*b);
  EXPECT_EQ(count(RunStats::MULTIPLY_RAW, 0), 1);
}

// Copying a ciphertext without a chain index is not counted, as there is no index to count it
// under. Copying a plaintext is not counted even when it has one.
TEST_F(EmptyCiphertextTest, ClonesCountOnlyWithAChainIndex)
{
  auto fresh = he.createAbstractCipher();
  auto copy = fresh->doClone();
  EXPECT_TRUE(copy->isEmpty());
  EXPECT_EQ(count(RunStats::C_COPY), 0);

  auto c = cipherAt(5);
  auto c2 = c->doClone();
  EXPECT_FALSE(c2->isEmpty());
  EXPECT_EQ(c2->getChainIndex(), 5);
  EXPECT_EQ(count(RunStats::C_COPY, 5), 1);

  auto p = plainAt(5);
  he.getRunStats()->resetAll();
  auto p2 = p->doClone();
  EXPECT_EQ(p2->getChainIndex(), 5);
  EXPECT_EQ(total(), 0);
}

TEST_F(EmptyCiphertextTest, InnerSum)
{
  auto c = cipherAt(5);
  he.getRunStats()->resetAll();
  // The offset doubles from 1 while it is below 8, giving rounds 1, 2 and 4. Each round copies the
  // ciphertext, rotates and adds, hence three copies and three additions.
  c->innerSum(1, 8, false);
  EXPECT_EQ(count(RunStats::C_COPY, 5), 3);
  EXPECT_EQ(count(RunStats::ADD_RAW, 5), 3);
  EXPECT_EQ(he.getRunStats()->getRotations(), (std::vector<int>{1, 2, 4}));

  he.getRunStats()->resetAll();
  c->innerSum(1, 8, true);
  // With the last argument true the offsets are negated; the expected list is in ascending order.
  EXPECT_EQ(he.getRunStats()->getRotations(), (std::vector<int>{-4, -2, -1}));

  // Rounds end at the slot count (16), as in the generic loop.
  he.getRunStats()->resetAll();
  c->innerSum(1, 64, false);
  EXPECT_EQ(he.getRunStats()->getRotations(), (std::vector<int>{1, 2, 4, 8}));

  he.getRunStats()->resetAll();
  // Start and end are equal in both calls, so no round runs. The second call also shows that an
  // empty range is accepted even with a start of 0, which is refused below when there is work to
  // do.
  c->innerSum(8, 8, false);
  c->innerSum(0, 0, false);
  EXPECT_EQ(total(), 0);

  // A first offset below 1 would double forever: refused before anything is
  // done.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c->innerSum(0, 8, false); }),
            "Rotation offsets should be positive.");
  EXPECT_THROW(c->innerSum(-3, 8, true), std::invalid_argument);
  EXPECT_EQ(total(), 0);
  EXPECT_EQ(c->getChainIndex(), 5);
}

// Ciphertexts and plaintexts ignore setScale and report 1. The encoder's default scale is
// different: it can be set, it then holds for each chain index asked here, and restoreDefaultScale
// brings it back to 1.
TEST_F(EmptyCiphertextTest, ScalesAreAlwaysOne)
{
  auto c = cipherAt(5);
  c->setScale(7.0);
  EXPECT_EQ(c->getScale(), 1.0);
  auto p = plainAt(5);
  p->setScale(7.0);
  EXPECT_EQ(p->getScale(), 1.0);

  EXPECT_EQ(enc->getDefaultScale(3), 1.0);
  enc->setDefaultScale(64.0);
  EXPECT_EQ(enc->getDefaultScale(0), 64.0);
  EXPECT_EQ(enc->getDefaultScale(9), 64.0);
  enc->restoreDefaultScale();
  EXPECT_EQ(enc->getDefaultScale(9), 1.0);

  EXPECT_EQ(messageOf<std::runtime_error>([&] { c->multiplyByChangingScale(2); }),
            "Not implemented");
}

// Adding or rotating plaintexts leaves both the statistics and the chain index alone.
TEST_F(EmptyCiphertextTest, PlaintextAddAndRotateDoNothing)
{
  auto p = plainAt(5);
  auto q = plainAt(5);
  he.getRunStats()->resetAll();
  p->add(*q);
  p->rotate(3);
  EXPECT_EQ(total(), 0);
  EXPECT_EQ(p->getChainIndex(), 5);
  // A plaintext's chain index may rise.
  p->setChainIndex(7);
  EXPECT_EQ(p->getChainIndex(), 7);
}

// 11 lies above the top chain index 10, so the call throws, but the ciphertext has by then been
// marked as not empty while its chain index remains -1. Although -1 is below the abort threshold
// of 8, the flag stays down: the failure comes before the abort check.
TEST_F(EmptyCiphertextTest, InvalidChainIndexStillMarksTheCiphertext)
{
  he.setChainIndexToAbort(8);
  auto c = he.createAbstractCipher();
  EXPECT_THROW(c->setChainIndex(11), std::invalid_argument);
  EXPECT_FALSE(c->isEmpty());
  EXPECT_EQ(c->getChainIndex(), -1);
  EXPECT_FALSE(he.wasAbortFlagRaised());
}

// The flag goes up when an object reaches a chain index at or below the threshold, here 6. A
// rescale from 7 to 6 raises it and one from 8 to 7 does not; an encode at 2 raises it as well, so
// the threshold need not be hit exactly.
TEST(EmptyAbortTest, AbortCheckRuns)
{
  // Bundles what a case needs. It holds references, so the context and the encoder must outlive
  // it, as they do within one turn of the loop below.
  struct Objects
  {
    EmptyContext& he;
    AbstractEncoder& enc;
    std::shared_ptr<AbstractPlaintext> plainAt(int ci)
    {
      auto p = he.createAbstractPlain();
      enc.encode(*p, std::vector<double>{1.0}, ci);
      return p;
    }
    std::shared_ptr<AbstractCiphertext> cipherAt(int ci)
    {
      auto c = he.createAbstractCipher();
      enc.encrypt(*c, *plainAt(ci));
      return c;
    }
  };
  struct Case
  {
    std::string name;
    std::function<void(Objects&)> run;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"rescale 7 to 6", [](Objects& o) { o.cipherAt(7)->rescale(); }, true},
      {"rescale 8 to 7", [](Objects& o) { o.cipherAt(8)->rescale(); }, false},
      {"multiply 7 to 6",
       [](Objects& o) {
         auto a = o.cipherAt(7);
         a->multiply(*o.cipherAt(7));
       },
       true},
      {"encode at 6", [](Objects& o) { o.plainAt(6); }, true},
      {"encode at 2", [](Objects& o) { o.plainAt(2); }, true},
      {"encode at 7", [](Objects& o) { o.plainAt(7); }, false},
      {"decrypt at 6",
       [](Objects& o) {
         // The ciphertext reaches 6 before the check is armed.
         o.he.setChainIndexToAbort(-1);
         auto c = o.cipherAt(6);
         EXPECT_FALSE(o.he.wasAbortFlagRaised());
         // Arming the threshold does not look back at existing ciphertexts, so the flag can now be
         // raised only by the decrypt, whose plaintext takes chain index 6.
         o.he.setChainIndexToAbort(6);
         auto p = o.he.createAbstractPlain();
         o.enc.decrypt(*p, *c);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, so that a flag raised by one case cannot leak into the next.
    EmptyContext he;
    he.init(HeConfigRequirement::insecure(16, 10, 20, 10));
    he.setChainIndexToAbort(6);
    auto enc = he.getEncoder();
    Objects o{he, *enc};
    c.run(o);
    EXPECT_EQ(he.wasAbortFlagRaised(), c.raised);
  }
}

// Covers the sizes reported by save and load, the counting of both, and a load that fails. Loading
// must restore the empty mark as well as the chain index.
TEST_F(EmptyCiphertextTest, SaveAndLoad)
{
  // A fresh ciphertext has chain index -1, which the run statistics refuse
  // while counting is on.
  he.stopOperationCountTrack();
  auto fresh = he.createAbstractCipher();
  std::stringstream s1;
  EXPECT_EQ(fresh->save(s1), 5);
  EXPECT_EQ(s1.str().size(), 5u);
  auto loaded = he.createAbstractCipher();
  EXPECT_EQ(loaded->load(s1), 5);
  EXPECT_TRUE(loaded->isEmpty());
  he.resumeOperationCountTrack();
  // The same save that passed with counting stopped now throws, because it would be counted at -1.
  EXPECT_THROW(fresh->save(s1), std::out_of_range);

  auto c = cipherAt(5);
  he.getRunStats()->resetAll();
  std::stringstream s2;
  c->save(s2);
  auto loaded2 = he.createAbstractCipher();
  // The load is counted on the target's device, which a new ciphertext does
  // not have yet.
  loaded2->toDevice(DEVICE_CPU, 0);
  loaded2->load(s2);
  EXPECT_FALSE(loaded2->isEmpty());
  EXPECT_EQ(loaded2->getChainIndex(), 5);
  EXPECT_EQ(count(RunStats::C_SAVE, 5), 1);
  EXPECT_EQ(count(RunStats::C_LOAD, 5), 1);

  // A truncated record leaves the target as it was and counts nothing.
  std::stringstream s3(s2.str().substr(0, 4));
  // s3 got the first 4 bytes of the record: str() returns the full buffer even though the load
  // above has read it. The target sits at 3 and the record was saved at 5, so a partly applied
  // load would show in the chain index.
  auto target = cipherAt(3);
  he.getRunStats()->resetAll();
  EXPECT_ANY_THROW(target->load(s3));
  EXPECT_EQ(target->getChainIndex(), 3);
  EXPECT_EQ(total(), 0);

  auto p = plainAt(4);
  std::stringstream s4;
  EXPECT_EQ(p->save(s4), 4);
  auto p2 = he.createAbstractPlain();
  p2->toDevice(DEVICE_CPU, 0);
  EXPECT_EQ(p2->load(s4), 4);
  EXPECT_EQ(p2->getChainIndex(), 4);
}

// Eight threads share one context and encoder, while each works on its own ciphertexts. An
// unsynchronized counter would lose updates and fall short of 8 * 50 = 400 additions or rotations.
TEST_F(EmptyCiphertextTest, CountsFromManyThreads)
{
  const int threads = 8;
  const int perThread = 50;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([this]() {
      auto a = cipherAt(5);
      auto b = cipherAt(5);
      for (int k = 0; k < perThread; ++k) {
        a->add(*b);
        a->rotate(1);
      }
    });
  }
  // The threads must have finished before the counts are read, and a std::thread destroyed while
  // joinable ends the program.
  for (auto& t : pool)
    t.join();
  EXPECT_EQ(count(RunStats::ADD_RAW, 5), threads * perThread);
  EXPECT_EQ(count(RunStats::ROTATE, 5), threads * perThread);
  // Each thread encrypts its two operands once, so 16 in total.
  EXPECT_EQ(count(RunStats::ENCRYPT, 5), 2 * threads);
}

namespace {

// One computation through the tile layer.
void runComputation(const HeContext& he)
{
  Encoder encoder(he);
  CTile a(he);
  CTile b(he);
  std::vector<double> va = {1, 2, 3, 4};
  std::vector<double> vb = {0.5, 0.25, 0.125, 1};
  encoder.encodeEncrypt(a, va, 6);
  encoder.encodeEncrypt(b, vb, 6);
  PTile p(he);
  encoder.encode(p, vb, 6);
  a.add(b);
  a.multiply(b);
  a.rotate(3);
  a.conjugate();
  a.negate();
  b.square();
  // p was encoded at 6 while a has been lowered by its product, so this step also needs the chain
  // indexes of plaintext and ciphertext to be matched.
  a.multiplyPlain(p);
  a.innerSum(1, 4, false);
  // An end offset beyond the slot count: the rounds stop at the slot count on
  // both backends, as on a real one.
  a.innerSum(2, 64, true);
  a.multiplyScalar(3L);
  CTile c = a;
  c.sub(a);
  // The result is dropped; the call is here for its decrypt and decode counts.
  encoder.decryptDecodeDouble(a);
}

} // namespace

// The data-less context is useful for estimating cost only if its counts agree with a backend that
// really computes. Both contexts run the same computation, then the counts are compared per type
// and per chain index, followed by the lowest chain index reached and the rotations used.
TEST(EmptyVersusMockupTest, SameComputationCountsTheSame)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 10, 20, 10);
  MockupContext mock;
  mock.init(req);
  EmptyContext empty;
  // Traits steer choices such as the matching of chain indexes, so without the mockup's traits the
  // two runs could take different steps and count differently.
  empty.imitateTraits(mock.getTraits());
  empty.init(req);
  mock.startOperationCountTrack();
  empty.startOperationCountTrack();

  runComputation(mock);
  runComputation(empty);

  const RunStats& m = *mock.getRunStats();
  const RunStats& e = *empty.getRunStats();
  // The computation reached the backends on both sides.
  EXPECT_EQ(m.getOperationCount(RunStats::ENCRYPT, 6), 2);
  // The square of b also runs at 6 but has its own counter, which leaves one raw product here.
  EXPECT_EQ(m.getOperationCount(RunStats::MULTIPLY_RAW, 6), 1);
  EXPECT_GT(m.getOperationCount(RunStats::RESCALE_RAW), 0);
  EXPECT_GT(m.getOperationCount(RunStats::ROTATE), 0);
  for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t) {
    auto type = static_cast<RunStats::OperationType>(t);
    if (type == RunStats::CONJUGATE)
      continue;
    // Covers each valid chain index of the requirement, 0 to 10. Comparing per index catches an
    // operation counted at the wrong level, which equal sums would hide.
    for (int ci = 0; ci <= 10; ++ci)
      EXPECT_EQ(e.getOperationCount(type, ci), m.getOperationCount(type, ci))
          << RunStats::operationTypeStrs[t] << " at " << ci;
  }
  // Conjugation is counted by the empty context and not by the mockup.
  EXPECT_EQ(e.getOperationCount(RunStats::CONJUGATE), 1);
  EXPECT_EQ(m.getOperationCount(RunStats::CONJUGATE), 0);
  EXPECT_EQ(e.getMinChainIndex(), m.getMinChainIndex());
  EXPECT_EQ(e.getRotations(), m.getRotations());
}
