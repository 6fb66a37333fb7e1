/*
 * Exercises a PTile as a value of its own, as a saved object and as an operand of a CTile. Calls
 * are checked through decoded values and, for rotation, through the context's log of backend
 * calls. A saved plaintext carries its class name and context id, and loadPTile checks both.
 * Arithmetic between a PTile and a CTile changes only the ciphertext.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "support/CerrCapture.h"
#include "support/ClearTestContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Each call makes a separate context with its own id, although the options are the same; the
// loading test depends on this.
std::shared_ptr<ClearTestContext> extendedContext()
{
  ClearTestOptions opts;
  opts.extended = true;
  opts.gpu = true;
  return ClearTestContext::create(opts);
}

} // namespace

TEST(PTileTest, ForwardsToTheBackendPlaintext)
{
  auto he = extendedContext();
  Encoder enc(*he);
  PTile p(*he), q(*he);
  enc.encode(p, std::vector<double>{1, 2, 3}, 4);
  enc.encode(q, std::vector<double>{10, 10, 10}, 4);
  EXPECT_FALSE(p.isEncrypted());
  EXPECT_EQ(p.slotCount(), 8);
  EXPECT_EQ(p.getChainIndex(), 4);

  // The copy owns its values: adding to it gives 1+10 = 11 in slot 0, while p keeps 1.
  PTile copy(p);
  copy.add(q);
  EXPECT_EQ(enc.decodeDouble(copy)[0], 11);
  EXPECT_EQ(enc.decodeDouble(p)[0], 1);
  copy.multiplyPlain(q);
  // Slot 1 went through both steps: (2+10)*10 = 120.
  EXPECT_EQ(enc.decodeDouble(copy)[1], 120);
  EXPECT_FALSE(copy.isAllZeroes());

  // Emptying the log leaves only the rotations below to be counted.
  he->clearLog();
  p.rotate(0);
  // With 8 slots, rotating by 0, 16 or -8 returns every value to its place, so the backend is not
  // called.
  p.rotate(16);
  p.rotate(-8);
  EXPECT_EQ(he->count("pt.rotate"), 0);
  p.rotate(-1);
  EXPECT_EQ(he->log, std::vector<std::string>{"pt.rotate(-1)"});
  // A rotation by -1 moves values one slot up, so the 1 from slot 0 is now in slot 1.
  EXPECT_EQ(enc.decodeDouble(p)[1], 1);

  p.reduceChainIndex();
  EXPECT_EQ(p.getChainIndex(), 3);
  PTile target(*he);
  // Reencode writes the values of p into target at the requested chain index 1, below the 3 that p
  // is at.
  p.reencode(target, 1);
  EXPECT_EQ(target.getChainIndex(), 1);
  EXPECT_EQ(enc.decodeDouble(target), enc.decodeDouble(p));
}

TEST(PTileTest, LoadsOnlyIntoItsOwnContext)
{
  auto he = extendedContext();
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{1.5, -2});
  std::stringstream ss;
  p.save(ss);
  const std::string saved = ss.str();

  // Another context of the same backend and parameters refuses it, as it
  // refuses a ciphertext.
  auto other = extendedContext();
  // With equal ids the load below would have no mismatch to refuse, so the test stops here.
  ASSERT_NE(other->getContextId(), he->getContextId());
  {
    CerrCapture quiet;
    std::istringstream in(saved);
    EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { loadPTile(*other, in); }),
                          "loading failed due to mismatching contexts. The input of class "
                          "PTile belongs to the context with id " +
                              std::to_string(he->getContextId())));
  }

  // Its own context takes it, onto its default device.
  he->setDefaultDevice(DEVICE_GPU, 1, false);
  std::istringstream in(saved);
  std::shared_ptr<PTile> back = loadPTile(*he, in);
  EXPECT_EQ(enc.decodeDouble(*back)[1], -2);
  // The default device was changed after p was saved, so the loaded tile follows the context's
  // setting at load time.
  EXPECT_EQ(back->getCurrentDevice(), Device(DEVICE_GPU, 1));

  // A stream that holds a ciphertext is not a plaintext.
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1});
  std::stringstream cs;
  c.save(cs);
  try {
    // The context matches here, so it is the class name in the stream that causes the refusal.
    loadPTile(*he, cs);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Expected input to contain an object of type PTile. Instead "
                 "found CTile");
  }
}

TEST(PTileTest, AsAnOperandItIsOnlyRead)
{
  auto he = ClearTestContext::create();
  Encoder enc(*he);
  PTile p(*he);
  enc.encode(p, std::vector<double>{2, 3}, 2);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>{1, 1}, 4);
  p.addTo(c);
  p.multiplyTo(c);
  p.subFromRaw(c);
  // Slot 1 goes 1+3 = 4, then 4*3 = 12, then 12-3 = 9; subFromRaw takes p away from c, not the
  // reverse.
  EXPECT_EQ(enc.decryptDecodeDouble(c)[1], 9);
  // The operands started at chain indices 2 and 4, yet p still has its own index and values after
  // three uses.
  EXPECT_EQ(p.getChainIndex(), 2);
  EXPECT_EQ(enc.decodeDouble(p)[1], 3);
}
