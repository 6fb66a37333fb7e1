#include "math/SignOptimizer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"

namespace kestrova {

namespace {

const int MAX_REP = 20;
const int MAX_LOG_RANGE = 30;
const int TABLE_SAMPLES = 100;

std::shared_ptr<const SignOptimizer::Table> buildTable()
{
  auto table = std::make_shared<SignOptimizer::Table>();
  table->reserve((MAX_REP + 1) * (MAX_REP + 1) * MAX_LOG_RANGE);
  for (int g = 0; g <= MAX_REP; ++g)
    for (int f = 0; f <= MAX_REP; ++f) {
      if (g == 0 && f == 0)
        continue;
      for (int r = 1; r <= MAX_LOG_RANGE; ++r) {
        const SignParams p{g, f, r};
        (*table)[p] = SignOptimizer::calculateSignMaxErr(p, TABLE_SAMPLES);
      }
    }
  return table;
}

/// The table every optimizer of the process shares.
const std::shared_ptr<const SignOptimizer::Table>& sharedTable()
{
  static std::once_flag once;
  static std::shared_ptr<const SignOptimizer::Table> table;
  std::call_once(once, [] { table = buildTable(); });
  return table;
}

const SignOptimizer::Table& emptyTable()
{
  static const SignOptimizer::Table empty;
  return empty;
}

} // namespace

double SignOptimizer::gPoly(double x)
{
  return 25614.0 / 1024 * std::pow(x, 5) - 12860.0 / 1024 * std::pow(x, 7) -
         16577.0 / 1024 * std::pow(x, 3) + 4589.0 / 1024 * x;
}

double SignOptimizer::fPoly(double x)
{
  return (-5 * std::pow(x, 7) + 21 * std::pow(x, 5) - 35 * std::pow(x, 3) + 35 * x) *
         0.0625;
}

double SignOptimizer::sign(double x, int gRep, int fRep)
{
  for (int i = 0; i < gRep; ++i)
    x = gPoly(x);
  for (int i = 0; i < fRep; ++i)
    x = fPoly(x);
  return x;
}

double SignOptimizer::calculateSignMaxErr(const SignParams& params, int numSamples)
{
  if (numSamples <= 0)
    throw std::invalid_argument(
        "calculateSignMaxErr: numSamples must be strictly positive. The given value is " +
        std::to_string(numSamples));
  const double lower = std::pow(2.0, -params.logRange);
  const double step = numSamples == 1 ? 1 : (1 - lower) / (numSamples - 1);
  double err = 0;
  for (double x = lower; x <= 1; x += step) {
    const double s = sign(x, params.gRep, params.fRep);
    if (std::isnan(s))
      return 999999999.0;
    err = std::max(err, std::fabs(1 - s));
  }
  return err;
}

void SignOptimizer::calculateSignAccuracyTable() const
{
  if (signAccuracyTable)
    return;
  signAccuracyTable = sharedTable();
}

const SignOptimizer::Table& SignOptimizer::getSignAccuracyTable() const
{
  return signAccuracyTable ? *signAccuracyTable : emptyTable();
}

void SignOptimizer::optimizeGRepFRepForSign(int& gRep,
                                            int& fRep,
                                            int logRange,
                                            double maxErr) const
{
  calculateSignAccuracyTable();
  gRep = -1;
  fRep = -1;
  // One more than the largest total searched, so that a pair needing all
  // MAX_REP steps can be returned.
  int bestTotal = MAX_REP + 1;
  int lo = 1, hi = MAX_REP;
  // A local view under the member's name keeps the assertion text readable.
  const Table& signAccuracyTable = *this->signAccuracyTable;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    double minErr = 99999999.0;
    int bestG = -1;
    for (int i = 0; i <= mid; ++i) {
      auto it = signAccuracyTable.find(SignParams{i, mid - i, logRange});
      always_assert(it != signAccuracyTable.end());
      if (it->second < minErr) {
        minErr = it->second;
        bestG = i;
      }
    }
    if (maxErr > minErr) {
      if (mid < bestTotal) {
        gRep = bestG;
        fRep = mid - bestG;
        bestTotal = mid;
      }
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
}

} // namespace kestrova
