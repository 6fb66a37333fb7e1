// The guard opens a timer section for its lifetime and closes it on every
// way out of the scope.

#include <gtest/gtest.h>

#include <stdexcept>

#include "hebase/KestrovaTimer.h"
#include "hebase/impl/TimerSectionGuard.h"

using namespace kestrova;

TEST(TimerSectionGuardTest, ClosesTheSectionOnNormalAndExceptionalExit)
{
  KestrovaTimer::SectionInfo* const before = KestrovaTimer::getCurrent();
  {
    TimerSectionGuard guard("tsgOuter");
    EXPECT_EQ(KestrovaTimer::getCurrent()->name, "tsgOuter");
    try {
      TimerSectionGuard inner("tsgInner");
      EXPECT_EQ(KestrovaTimer::getCurrent()->name, "tsgInner");
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(KestrovaTimer::getCurrent()->name, "tsgOuter");
  }
  EXPECT_EQ(KestrovaTimer::getCurrent(), before);
}
