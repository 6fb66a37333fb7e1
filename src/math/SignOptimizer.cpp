#include "math/SignOptimizer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/utils/Assertions.h"

namespace kestrova {

namespace {

const int MAX_REP = 20;
const int MAX_LOG_RANGE = 30;
const int TABLE_SAMPLES = 100;

/// Every entry is calculateSignMaxErr({g, f, r}, TABLE_SAMPLES), found in one pass per logRange: each sample
/// goes through the g giant steps once, and from each of those values through the f baby steps once, so that
/// sign(x, g, f) for every pair costs what the longest pair alone would (the same operations in the same order
/// as sign(), hence the same values).
std::shared_ptr<const SignOptimizer::Table> buildTable()
{
  constexpr int SIDE = MAX_REP + 1;
  constexpr double NAN_ERR = 999999999.0;
  auto table = std::make_shared<SignOptimizer::Table>();
  table->reserve(SIDE * SIDE * MAX_LOG_RANGE);
  std::vector<double> err(SIDE * SIDE);
  std::vector<char> isNan(SIDE * SIDE);
  for (int r = 1; r <= MAX_LOG_RANGE; ++r) {
    std::fill(err.begin(), err.end(), 0.0);
    std::fill(isNan.begin(), isNan.end(), 0);
    const double lower = std::pow(2.0, -r);
    const double step = (1 - lower) / (TABLE_SAMPLES - 1);
    for (double x = lower; x <= 1; x += step) {
      double afterG = x;
      for (int g = 0; g <= MAX_REP; ++g) {
        if (g > 0)
          afterG = SignOptimizer::gPoly(afterG);
        double s = afterG;
        for (int f = 0; f <= MAX_REP; ++f) {
          if (f > 0)
            s = SignOptimizer::fPoly(s);
          const int at = g * SIDE + f;
          if (std::isnan(s))
            isNan[at] = 1;
          else
            err[at] = std::max(err[at], std::fabs(1 - s));
        }
      }
    }
    for (int g = 0; g <= MAX_REP; ++g)
      for (int f = 0; f <= MAX_REP; ++f) {
        if (g == 0 && f == 0)
          continue;
        const int at = g * SIDE + f;
        (*table)[SignParams{g, f, r}] = isNan[at] ? NAN_ERR : err[at];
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

// Horner's form in x^2: a few multiplications where std::pow took most of the table's time.
double SignOptimizer::gPoly(double x)
{
  const double x2 = x * x;
  return x * (4589.0 / 1024 + x2 * (-16577.0 / 1024 + x2 * (25614.0 / 1024 - x2 * (12860.0 / 1024))));
}

double SignOptimizer::fPoly(double x)
{
  const double x2 = x * x;
  return x * (35 + x2 * (-35 + x2 * (21 - 5 * x2))) * 0.0625;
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
