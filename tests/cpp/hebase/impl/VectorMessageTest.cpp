/*
 * Checks how a VectorMessage holds values, changes device and prints itself. Messages are built
 * from a context, filled with set() and read back; the context supplies the slot limit, and its
 * options decide which items debugPrint() lists.
 */
#include <gtest/gtest.h>

#include <complex>
#include <sstream>
#include <vector>

#include "hebase/impl/VectorMessage.h"
#include "hebase/utils/Assertions.h"
#include "support/ClearTestContext.h"

using namespace kestrova;
using cplx = std::complex<double>;

TEST(VectorMessageTest, HoldsWhatWasSet)
{
  auto he = ClearTestContext::create();
  auto m = he->createAbstractMessage();
  ASSERT_NE(dynamic_cast<VectorMessage*>(m.get()), nullptr);
  // slotCount() is the number of values held, not the context's capacity, so a new message has 0.
  EXPECT_EQ(m->slotCount(), 0);

  m->set(std::vector<cplx>{cplx(1, 0), cplx(2, 1), cplx(3, 0)});
  EXPECT_EQ(m->slotCount(), 3);
  m->set(1, cplx(5, 5));
  EXPECT_EQ(m->getValues(), (std::vector<cplx>{cplx(1, 0), cplx(5, 5), cplx(3, 0)}));

  try {
    m->set(std::vector<cplx>(9));
    FAIL();
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: vals.size() <= he.slotCount()"),
              std::string::npos);
  }
  // The refused set() leaves the message at its three slots.
  EXPECT_EQ(m->slotCount(), 3);
}

TEST(VectorMessageTest, DeviceIsNotCopied)
{
  auto he = ClearTestContext::create();
  VectorMessage m(*he);
  m.set(std::vector<cplx>{cplx(1, 0)});
  m.toDevice(DEVICE_GPU, 1);
  EXPECT_EQ(m.getCurrentDevice(), Device(DEVICE_GPU, 1));
  VectorMessage copy(m);
  // A copy takes the values but starts on the CPU, wherever its source is.
  EXPECT_EQ(copy.getCurrentDevice(), Device(DEVICE_CPU, 0));
  EXPECT_EQ(copy.getValues(), m.getValues());
}

TEST(VectorMessageTest, DebugPrint)
{
  ClearTestOptions opts;
  auto he = ClearTestContext::create(opts);
  VectorMessage m(*he);
  m.set(std::vector<cplx>{cplx(3, 4), cplx(1, 0)});
  std::ostringstream none, low, regular;
  m.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  m.debugPrint("t", VERBOSITY_LOW, low);
  // |3 + 4i| = 5: the maximum is over magnitudes, not real parts.
  EXPECT_EQ(low.str(), "AbstractMessage t: max value=5\n");
  m.debugPrint("t", VERBOSITY_REGULAR, regular);
  EXPECT_EQ(regular.str().rfind(low.str(), 0), 0u);
  EXPECT_GT(regular.str().size(), low.str().size());

  opts.gpu = true;
  opts.scaleReporting = true;
  auto he2 = ClearTestContext::create(opts);
  VectorMessage m2(*he2);
  m2.set(std::vector<cplx>{cplx(3, 4)});
  m2.toDevice(DEVICE_GPU, 1);
  std::ostringstream full;
  m2.debugPrint("", VERBOSITY_LOW, full);
  // No scale is listed although scaleReporting is on; 5 is 101 in binary, hence bit usage 3.
  EXPECT_EQ(full.str(),
            "AbstractMessage, current device=GPU1, bit usage=3, max value=5\n");
}
