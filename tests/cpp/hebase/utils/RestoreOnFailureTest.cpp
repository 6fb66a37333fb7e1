// The guard that gives a call changing an object in several steps its
// all-or-nothing rule: the object is put back when the call fails, kept when
// it returns, and nested guards of one object copy it once.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "hebase/utils/RestoreOnFailure.h"

namespace kestrova {
namespace {

/// A value that counts its copies.
struct Counted
{
  static int copies;
  std::string value;

  explicit Counted(std::string v) : value(std::move(v)) {}
  Counted(const Counted& o) : value(o.value) { ++copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& o)
  {
    value = o.value;
    ++copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

int Counted::copies = 0;

/// Changes x in two steps, failing after the first when asked.
void twoSteps(Counted& x, bool fail)
{
  const RestoreOnFailure<Counted> keep(x);
  x.value += " first";
  if (fail)
    throw std::runtime_error("second step refused");
  x.value += " second";
}

TEST(RestoreOnFailureTest, PutsTheObjectBackOnlyWhenTheCallFails)
{
  Counted x("start");
  EXPECT_THROW(twoSteps(x, true), std::runtime_error);
  EXPECT_EQ(x.value, "start");
  twoSteps(x, false);
  EXPECT_EQ(x.value, "start first second");
}

TEST(RestoreOnFailureTest, NestedGuardsOfOneObjectCopyItOnce)
{
  Counted x("start");
  Counted y("other");
  Counted::copies = 0;
  auto outer = [&](bool fail) {
    const RestoreOnFailure<Counted> keep(x);
    twoSteps(x, false);
    twoSteps(y, false);  // another object: a copy of its own
    twoSteps(x, fail);
  };
  EXPECT_THROW(outer(true), std::runtime_error);
  EXPECT_EQ(x.value, "start");
  // The outermost guard of x failed: the inner ones, which found it kept,
  // made no copy; y's guard made one and kept y's change.
  EXPECT_EQ(Counted::copies, 2);
  EXPECT_EQ(y.value, "other first second");
  // Once the outer guard has ended, x is guarded (and copied) again.
  Counted::copies = 0;
  twoSteps(x, false);
  EXPECT_EQ(Counted::copies, 1);
}

TEST(RestoreOnFailureTest, GuardsNestOnlyOnOneThread)
{
  // A guard of x on another thread does not rely on this thread's: it keeps
  // a copy of its own (and this thread leaves x alone meanwhile).
  Counted x("start");
  Counted::copies = 0;
  const RestoreOnFailure<Counted> keep(x);
  std::thread other([&] { const RestoreOnFailure<Counted> inner(x); });
  other.join();
  EXPECT_EQ(Counted::copies, 2);
}

} // namespace
} // namespace kestrova
