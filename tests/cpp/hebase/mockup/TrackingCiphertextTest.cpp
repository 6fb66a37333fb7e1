// Tests of the Tracking bases of the simulated ciphertexts and plaintexts:
// chain index and device handling, counting, persistence of the chain index
// and of the polynomial count, and the operand check.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/HeTraits.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "hebase/utils/BinIoUtils.h"

using namespace kestrova;
using namespace kestrova::mockuptest;

namespace {

// A mockup context whose traits were adjusted before initialisation.
std::shared_ptr<MockupContext> makeWithTraits(bool explicitChainIndices,
                                              bool matchReduce,
                                              bool matchIncreasePTile)
{
  // Starts from the traits of a default mockup context, so that a test depends only on the three
  // flags set here.
  HeTraits t = MockupContext().getTraits();
  t.supportsExplicitChainIndices(explicitChainIndices);
  t.automaticallyMatchChainIndicesReduce(matchReduce);
  t.automaticallyMatchChainIndicesIncreasePTile(matchIncreasePTile);
  auto he = std::make_shared<MockupContext>();
  // Imitation comes before init, so the context is initialised with the adjusted traits already in
  // place.
  he->imitateTraits(t);
  he->init(mockupRequirement(4, 5));
  return he;
}

// Encrypts value into slot 0 at the given chain index on CPU 0 and returns the concrete type,
// which the tests need for raw values and raw chain indexes. If counting is already on, the
// encoding and encryption made here are counted as well.
std::shared_ptr<MockupCiphertext> cipherAt(const MockupContext& he,
                                           int chainIndex,
                                           double value = 1.0)
{
  auto enc = he.getEncoder();
  // Pins the device, because operands on different devices are refused and counting needs a real
  // device type.
  enc->setDefaultDevice(DEVICE_CPU, 0);
  auto c = std::dynamic_pointer_cast<MockupCiphertext>(he.createAbstractCipher());
  enc->encodeEncrypt(*c, std::vector<double>{value}, chainIndex);
  return c;
}

// The plaintext counterpart of cipherAt, with the same slot and device but without an encryption.
std::shared_ptr<MockupPlaintext> plainAt(const MockupContext& he,
                                         int chainIndex,
                                         double value = 1.0)
{
  auto enc = he.getEncoder();
  enc->setDefaultDevice(DEVICE_CPU, 0);
  auto p = std::dynamic_pointer_cast<MockupPlaintext>(he.createAbstractPlain());
  enc->encode(*p, std::vector<double>{value}, chainIndex);
  return p;
}

TEST(TrackingCiphertextTest, FreshObjectsHaveNoChainIndexAndNoDevice)
{
  auto he = makeMockup(4, 5);
  he->startOperationCountTrack();
  auto c = he->createAbstractCipher();
  auto p = he->createAbstractPlain();
  EXPECT_EQ(c->getChainIndex(), -1);
  EXPECT_EQ(p->getChainIndex(), -1);
  // Type 2 is neither CPU nor GPU: it marks an object that has not been placed on a device yet.
  EXPECT_EQ(static_cast<int>(c->getCurrentDevice().getType()), 2);
  EXPECT_EQ(static_cast<int>(p->getCurrentDevice().getType()), 2);
  // The slot count is known before anything is encrypted.
  EXPECT_EQ(c->slotCount(), 4);
  // Even objects without contents can be moved, and they take the exact device number as well as
  // the type.
  c->toDevice(DEVICE_GPU, 1);
  p->toDevice(DEVICE_CPU, 0);
  EXPECT_EQ(c->getCurrentDevice(), Device(DEVICE_GPU, 1));
  EXPECT_EQ(p->getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(totalCount(*he), 0) << "moving between devices counts nothing";
}

TEST(TrackingCiphertextTest, ChainIndexIgnoredWithoutExplicitChainIndices)
{
  auto he = makeWithTraits(false, false, false);
  auto c = std::dynamic_pointer_cast<TrackingCiphertext>(he->createAbstractCipher());
  // Without explicit chain indexes the setter does nothing, and it does not throw either: even the
  // raw value stays at -1.
  c->setChainIndex(3);
  EXPECT_EQ(c->getRawChainIndex(), -1);
  EXPECT_EQ(c->getChainIndex(), -1);

  std::stringstream ss;
  auto saved = std::dynamic_pointer_cast<TrackingCiphertext>(he->createAbstractCipher());
  // The raw setter bypasses the trait, which gives the stream a chain index worth restoring.
  saved->setRawChainIndex(3);
  // The qualified call runs only the base part of save. Its 4 bytes are the int32 chain index.
  EXPECT_EQ(saved->TrackingCiphertext::save(ss), 4);
  EXPECT_EQ(c->TrackingCiphertext::load(ss), 4);
  // Loading restores the raw index whatever the trait says, while getChainIndex goes on reporting
  // -1. The two getters therefore disagree after a load.
  EXPECT_EQ(c->getRawChainIndex(), 3);
  EXPECT_EQ(c->getChainIndex(), -1);
}

TEST(TrackingCiphertextTest, CiphertextChainIndexOnlyFallsPlaintextMayRise)
{
  auto he = makeMockup(4, 5);
  he->startOperationCountTrack();
  auto c = cipherAt(*he, 2);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; what follows it is left open.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c->setChainIndex(3); })
                .rfind("Given chain index is larger than the current chain "
                       "index. Given chain index: 3",
                       0),
            0u);
  EXPECT_EQ(c->getChainIndex(), 2);
  // Going down is allowed, but not as far as -1, the value of an object without a chain index.
  EXPECT_THROW(c->setChainIndex(-1), std::invalid_argument);
  c->setChainIndex(1);
  EXPECT_EQ(c->getChainIndex(), 1);

  auto p = plainAt(*he, 2);
  // Raising is allowed for a plaintext, up to the context's top index of 5.
  p->setChainIndex(3);
  EXPECT_EQ(p->getChainIndex(), 3);
  EXPECT_THROW(p->setChainIndex(6), std::invalid_argument) << "top is 5";
  EXPECT_EQ(p->getChainIndex(), 3);
  // The refused changes leave no trace: the 6 never reaches the maximum, and the minimum of 1
  // comes from lowering c.
  EXPECT_EQ(he->getRunStats()->getMaxChainIndex(), 3);
  EXPECT_EQ(he->getRunStats()->getMinChainIndex(), 1);
}

TEST(TrackingCiphertextTest, SaveWritesFourBytesAndCounts)
{
  auto he = makeMockup(4, 5);
  he->startOperationCountTrack();
  auto c = cipherAt(*he, 2);
  auto p = plainAt(*he, 3);
  std::stringstream cs;
  std::stringstream ps;
  // The base part alone is 4 bytes; the slot values are not written by it.
  EXPECT_EQ(c->TrackingCiphertext::save(cs), 4);
  EXPECT_EQ(cs.str().size(), 4u);
  EXPECT_EQ(p->TrackingPlaintext::save(ps), 4);
  EXPECT_EQ(countOf(*he, RunStats::C_SAVE, 2), 1);
  EXPECT_EQ(countOf(*he, RunStats::P_SAVE, 3), 1);
  // The stream holds the ciphertext's header. Both bases write the same single int32, so the
  // plaintext can read it and moves from 3 to 2.
  EXPECT_EQ(p->TrackingPlaintext::load(cs), 4);
  EXPECT_EQ(p->getChainIndex(), 2);
  // A load is counted at the chain index just read, not at the one the object had before.
  EXPECT_EQ(countOf(*he, RunStats::P_LOAD, 2), 1);

  // A truncated stream changes nothing.
  std::stringstream empty;
  EXPECT_THROW(c->TrackingCiphertext::load(empty), std::exception);
  EXPECT_EQ(c->getChainIndex(), 2);
  EXPECT_EQ(countOf(*he, RunStats::C_LOAD), 0);
}

// The polynomials of a raw product travel in the header of the mockup's and
// the data-less context's records: a record of 2 polynomials (and every
// record written before the count was kept) holds the int32 chain index
// alone, any other count follows a mark. A count that makes no sense is
// refused before the target changes.
TEST(TrackingCiphertextTest, PolynomialCountsTravelInTheHeader)
{
  struct Case
  {
    const char* name;
    std::shared_ptr<TrackingContext> he;
  };
  auto empty = std::make_shared<EmptyContext>();
  empty->init(mockupRequirement(4, 5));
  // Both contexts go through the same checks, as they share the header format and differ only in
  // the body that follows it.
  for (const Case& k : std::vector<Case>{{"mockup", makeMockup(4, 5)}, {"empty", empty}}) {
    SCOPED_TRACE(k.name);
    TrackingContext& he = *k.he;
    std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
    enc->setDefaultDevice(DEVICE_CPU, 0);
    // Builds a ciphertext through the context's own encoder. A fresh one has 2 polynomials.
    auto encrypted = [&](int chainIndex) {
      auto c = std::dynamic_pointer_cast<TrackingCiphertext>(he.createAbstractCipher());
      enc->encodeEncrypt(*c, std::vector<double>{0.5, -2}, chainIndex);
      return c;
    };
    // Checks on every use that save reports exactly the number of bytes it wrote.
    auto saved = [](const AbstractCiphertext& c) {
      std::stringstream out;
      const std::streamoff n = c.save(out);
      EXPECT_EQ(n, static_cast<std::streamoff>(out.str().size()));
      return out.str();
    };
    // Uses the library's own writer, so the expected headers need no assumption about byte order.
    auto bytes = [](int value) {
      std::stringstream out;
      BinIoUtils::writeInt32(out, value);
      return out.str();
    };
    // A target at another chain index, which a refused record leaves as it
    // was, counting nothing.
    std::shared_ptr<TrackingCiphertext> target = encrypted(2);
    const std::string targetBefore = saved(*target);
    // Started only after the target exists. Loads are counted from here on, and the refused ones
    // must leave that count at zero.
    he.startOperationCountTrack();
    // True when load consumed the whole record, so bytes left unread show up as a failure. An
    // exception from load passes through to the caller.
    auto loadsInto = [&](const std::string& record) {
      std::stringstream in(record);
      target->load(in);
      return in.tellg() == static_cast<std::streamoff>(record.size());
    };
    // Compares the target's full saved bytes with those taken earlier, so any partial change is
    // found. Since it expects no counted load at all, every call must come before the first
    // successful load.
    auto refused = [&](const std::string& record, const std::string& why) {
      SCOPED_TRACE(why);
      EXPECT_ANY_THROW(loadsInto(record));
      EXPECT_EQ(saved(*target), targetBefore);
      EXPECT_EQ(target->getPolynomialCount(), 2);
      EXPECT_EQ(countOf(he, RunStats::C_LOAD), 0);
    };

    std::shared_ptr<TrackingCiphertext> product = encrypted(3);
    // The raw square is not relinearized, so it keeps its third polynomial.
    product->squareRaw();
    ASSERT_EQ(product->getPolynomialCount(), 3);
    const std::string record = saved(*product);
    const std::string fresh = saved(*encrypted(3));
    // Mark, chain index and count, then the body of a fresh ciphertext.
    EXPECT_EQ(record.substr(0, 12), bytes(TrackingCiphertext::SAVED_COUNT_MARK) + bytes(3) + bytes(3));
    // The longer header takes 12 bytes, three int32 values, where the plain one takes 4.
    EXPECT_EQ(record.size(), fresh.size() + 8);

    // Replaces only bytes 8 to 11, the count. Mark, chain index and body stay valid, so the
    // refusal is due to the count alone.
    for (int count : {0, 1, -3, 65537})
      refused(record.substr(0, 8) + bytes(count) + record.substr(12), "count " + std::to_string(count));
    // The body is taken from the fresh record without its 4-byte header; the chain index of -1 is
    // what contradicts a count of 3.
    refused(bytes(TrackingCiphertext::SAVED_COUNT_MARK) + bytes(-1) + bytes(3) + fresh.substr(4),
            "a product never encrypted");
    // Tries each proper prefix, from the empty record to one that lacks a single byte, so that a
    // cut within the header and one within the body are both covered.
    for (size_t n = 0; n < record.size(); ++n)
      refused(record.substr(0, n), "cut at " + std::to_string(n));

    // The product loads with its polynomials; without the count (the record
    // an earlier version wrote) it holds the 2 every record held before.
    EXPECT_TRUE(loadsInto(record));
    EXPECT_EQ(target->getPolynomialCount(), 3);
    // Saving the loaded product gives back the same bytes, mark and count included.
    EXPECT_EQ(saved(*target), record);
    target->relinearize();
    EXPECT_EQ(countOf(he, RunStats::RELINEARIZE, 3), 1);
    // Keeps bytes 4 to 7, the chain index, and the body from byte 12 on. Leaving out the mark and
    // the count turns it into a plain record.
    EXPECT_TRUE(loadsInto(record.substr(4, 4) + record.substr(12)));
    EXPECT_EQ(target->getPolynomialCount(), 2);
    EXPECT_EQ(target->getChainIndex(), 3);
    EXPECT_EQ(saved(*target).substr(4), record.substr(12)) << "the same body";
    // With 2 polynomials there is nothing to relinearize, so the count stays at the 1 from the
    // earlier call.
    target->relinearize();
    EXPECT_EQ(countOf(he, RunStats::RELINEARIZE, 3), 1);
  }
  // A data-less ciphertext never encrypted holds no product.
  std::string neverEncrypted;
  {
    std::stringstream out;
    BinIoUtils::writeInt32(out, TrackingCiphertext::SAVED_COUNT_MARK);
    BinIoUtils::writeInt32(out, 3);
    BinIoUtils::writeInt32(out, 3);
    BinIoUtils::writeBool(out, false);
    neverEncrypted = out.str();
  }
  auto c = empty->createAbstractCipher();
  std::stringstream in(neverEncrypted);
  EXPECT_THROW(c->load(in), std::runtime_error);
  // The refused record leaves the object as it was created, empty and without a chain index.
  EXPECT_TRUE(c->isEmpty());
  EXPECT_EQ(c->getChainIndex(), -1);
}

TEST(TrackingCiphertextTest, CiphertextOperandCheck)
{
  struct Case
  {
    bool reduce;
    bool expectThrow;
  };
  // The two cases differ only in the reduce trait, which decides whether a mismatch is resolved or
  // refused.
  for (Case k : {Case{true, false}, Case{false, true}}) {
    auto he = makeWithTraits(true, k.reduce, false);
    auto a = cipherAt(*he, 3);
    auto b = cipherAt(*he, 2);
    if (k.expectThrow) {
      EXPECT_EQ(messageOf<std::invalid_argument>(
                    [&] { a->validateAndMakeCompatible(*b); }),
                "TrackingCiphertext: mismatching chain indexes. This "
                "ciphertext: 3, other ciphertext: 2");
      // The check is refused from either side, and the message names the ciphertext it was called
      // on first.
      EXPECT_EQ(messageOf<std::invalid_argument>(
                    [&] { b->validateAndMakeCompatible(*a); }),
                "TrackingCiphertext: mismatching chain indexes. This "
                "ciphertext: 2, other ciphertext: 3");
      EXPECT_EQ(a->getChainIndex(), 3);
    } else {
      // The ciphertext at 3 comes down to the other's 2.
      a->validateAndMakeCompatible(*b);
      EXPECT_EQ(a->getChainIndex(), 2);
      auto c = cipherAt(*he, 3);
      // Here this operand is already the lower one, so the call changes nothing and returns with
      // the indexes still at 2 and 3.
      b->validateAndMakeCompatible(*c);
      EXPECT_EQ(b->getChainIndex(), 2);
      EXPECT_EQ(c->getChainIndex(), 3) << "the other operand is never changed";
    }
  }
}

TEST(TrackingCiphertextTest, PlaintextOperandCheck)
{
  // Raising the plaintext: a new plaintext at the ciphertext's chain index.
  {
    auto he = makeWithTraits(true, true, true);
    auto c = cipherAt(*he, 3);
    auto p = plainAt(*he, 1, 7.0);
    // The result is a replacement plaintext when one had to be made, and null when the given one
    // can be used as it is. A caller has to look at it before going on.
    std::shared_ptr<AbstractPlaintext> raised = c->validateAndMakeCompatible(*p);
    ASSERT_NE(raised, nullptr);
    EXPECT_EQ(raised->getChainIndex(), 3);
    // The value 7 survives the raise exactly.
    EXPECT_EQ(std::dynamic_pointer_cast<MockupPlaintext>(raised)->getRawValues()[0],
              std::complex<long double>(7.0));
    EXPECT_EQ(p->getChainIndex(), 1) << "the given plaintext is unchanged";
    EXPECT_EQ(c->getChainIndex(), 3);
    auto same = plainAt(*he, 3);
    EXPECT_EQ(c->validateAndMakeCompatible(*same), nullptr);
  }
  // Without the raise trait a lower plaintext is refused, even with reduce.
  {
    // Reduce is on, yet the ciphertext is not lowered to the plaintext's index of 1: a plaintext
    // below the ciphertext can only be raised or refused.
    auto he = makeWithTraits(true, true, false);
    auto c = cipherAt(*he, 3);
    auto p = plainAt(*he, 1);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { c->validateAndMakeCompatible(*p); }),
              "TrackingCiphertext: mismatching chain indexes. This "
              "ciphertext: 3, other plaintext: 1");
    // A higher plaintext lets reduce keep the ciphertext where it is.
    auto high = plainAt(*he, 4);
    // Null although the indexes are 4 and 3: a plaintext above the ciphertext is accepted and no
    // replacement is made.
    EXPECT_EQ(c->validateAndMakeCompatible(*high), nullptr);
    EXPECT_EQ(c->getChainIndex(), 3);
  }
}

TEST(TrackingCiphertextTest, OperandsOnDifferentDevicesAreRefused)
{
  auto he = makeMockup(4, 5);
  auto a = cipherAt(*he, 3);
  auto b = cipherAt(*he, 3);
  auto p = plainAt(*he, 3);
  b->toDevice(DEVICE_GPU, 0);
  // The same device type with another number is also a mismatch, as the second message shows.
  p->toDevice(DEVICE_CPU, 1);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { a->validateAndMakeCompatible(*b); }),
            "Operands are not in the same device (CPU / GPU). This ciphertext "
            "is on CPU0 while the other ciphertext is on GPU0");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { a->validateAndMakeCompatible(*p); }),
            "Operands are not in the same device (CPU / GPU). This ciphertext "
            "is on CPU0 while the plaintext is on CPU1");
  // The operand check runs before the values are touched, so the failed add leaves slot 0 at 1.
  EXPECT_THROW(a->add(*b), std::runtime_error);
  EXPECT_EQ(a->getRawValues()[0], std::complex<long double>(1.0));
}

TEST(TrackingCiphertextTest, CountingAtMinusOneOrUnsetDeviceIsRefused)
{
  // Without explicit chain indexes the ciphertext reports -1, and the statistics have no place for
  // that.
  auto he = makeWithTraits(false, false, false);
  auto c = cipherAt(*he, 3);
  // Counting begins after the ciphertext has been made, so its encoding and encryption are not
  // counted.
  he->startOperationCountTrack();
  EXPECT_EQ(c->getChainIndex(), -1);
  EXPECT_THROW(c->increaseOpCounter(RunStats::NEGATE), std::out_of_range);

  auto he2 = makeMockup(4, 5);
  he2->startOperationCountTrack();
  auto fresh = std::dynamic_pointer_cast<TrackingCiphertext>(he2->createAbstractCipher());
  // Gives the object a valid chain index but no device, so that only the device can cause the
  // refusal.
  fresh->setRawChainIndex(2);
  EXPECT_THROW(fresh->increaseOpCounter(RunStats::NEGATE), std::out_of_range)
      << "device type 2 lies outside the statistics";
  he2->stopOperationCountTrack();
  // With counting stopped the call returns before its arguments matter, so the same object passes.
  EXPECT_NO_THROW(fresh->increaseOpCounter(RunStats::NEGATE));
}

} // namespace
