// Small helpers shared by the tests of the simulated backends.

#ifndef KESTROVA_TESTS_HEBASE_MOCKUP_MOCKUPTESTUTILS_H_
#define KESTROVA_TESTS_HEBASE_MOCKUP_MOCKUPTESTUTILS_H_

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/InternalFlags.h"
#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace mockuptest {

inline HeConfigRequirement mockupRequirement(int slots,
                                             int depth,
                                             int integerPrecision = 30,
                                             bool bootstrappable = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 20,
                                                          integerPrecision);
  if (bootstrappable) {
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
  }
  return req;
}

inline std::shared_ptr<MockupContext> makeMockup(int slots,
                                                 int depth,
                                                 int integerPrecision = 30,
                                                 bool bootstrappable = false)
{
  auto he = std::make_shared<MockupContext>();
  he->init(mockupRequirement(slots, depth, integerPrecision, bootstrappable));
  return he;
}

// The count of one operation type at one chain index (both devices).
inline int countOf(const TrackingContext& he,
                   RunStats::OperationType type,
                   int chainIndex)
{
  return he.getRunStats()->getOperationCount(type, chainIndex);
}

// The count of one operation type over all chain indexes and devices.
inline int countOf(const TrackingContext& he, RunStats::OperationType type)
{
  return he.getRunStats()->getOperationCount(type);
}

// The sum of every operation count.
inline int totalCount(const TrackingContext& he)
{
  int sum = 0;
  for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t)
    sum += he.getRunStats()->getOperationCount(
        static_cast<RunStats::OperationType>(t));
  return sum;
}

// Sets the internal flag "mockupOverflowWarning" for the lifetime of the
// object and restores it afterwards.
class OverflowWarningFlag
{
public:
  explicit OverflowWarningFlag(bool on)
      : old(kestrovaInternalFlags().getBool("mockupOverflowWarning"))
  {
    kestrovaInternalFlags().setBool("mockupOverflowWarning", on);
  }
  ~OverflowWarningFlag()
  {
    kestrovaInternalFlags().setBool("mockupOverflowWarning", old);
  }

private:
  bool old;
};

inline std::vector<std::complex<long double>> ld(
    const std::vector<std::complex<double>>& v)
{
  std::vector<std::complex<long double>> res;
  for (const auto& x : v)
    res.emplace_back(x.real(), x.imag());
  return res;
}

} // namespace mockuptest
} // namespace kestrova

#endif // KESTROVA_TESTS_HEBASE_MOCKUP_MOCKUPTESTUTILS_H_
