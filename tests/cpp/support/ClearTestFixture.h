#ifndef KESTROVA_TESTS_SUPPORT_CLEARTESTFIXTURE_H_
#define KESTROVA_TESTS_SUPPORT_CLEARTESTFIXTURE_H_

#include <memory>

#include <gtest/gtest.h>

#include "hebase/impl/AbstractEncoder.h"
#include "support/ClearTestContext.h"

namespace kestrova {

/// A test fixture holding a cleartext test context (default options unless a
/// test calls use) and its encoder.
class ClearTestFixture : public ::testing::Test
{
protected:
  std::shared_ptr<ClearTestContext> he;
  std::shared_ptr<AbstractEncoder> enc;

  void SetUp() override { use(ClearTestOptions()); }

  /// Replaces the context by a new one with these options.
  void use(const ClearTestOptions& opts)
  {
    he = ClearTestContext::create(opts);
    enc = he->getEncoder();
  }
};

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CLEARTESTFIXTURE_H_
