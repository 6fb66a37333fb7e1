/*
 * Decides in the clear whether a sample reaches a leaf and stores the leaf's conditions with its
 * two counts, using saturating one-hot sums that Crf also applies to its input.
 */
#include "ai/random_forest/CrfLeafPlain.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

CrfLeafPlain::CrfLeafPlain(const std::vector<std::set<int>>& conditions, int counter0, int counter1)
    : conditions(conditions), counters{counter0, counter1}
{}

int CrfLeafPlain::addTruncated(int sum, double value)
{
  const double t = static_cast<double>(sum) + value;
  // The bounds are those of the truncated result. 2147483647.5 still truncates to INT_MAX, so the
  // limit is the next whole number, and NaN is caught here because converting it to int is
  // undefined.
  if (std::isnan(t) || t >= 2147483648.0)
    return INT_MAX;
  if (t <= -2147483649.0)
    return INT_MIN;
  return static_cast<int>(t);
}

bool CrfLeafPlain::isLeafCorrect(const DoubleTensor& input, int sample) const
{
  // A failed condition does not end the loop, so a malformed value in a later condition still
  // throws.
  bool res = true;
  for (const std::set<int>& condition : conditions) {
    if (condition.empty()) {
      res = false;
      continue;
    }
    // A condition may hold just part of a predictor's columns, so 0 is a valid sum. For {0, 2}, a
    // sample with its 1 in column 1 gives 0 and misses the leaf; a 1 in column 2 gives 1.
    int sum = 0;
    for (int c : condition)
      sum = addTruncated(sum, input.at(sample, c));
    if (sum != 0 && sum != 1)
      throw std::invalid_argument(
          "The given input tensor is invalid. The columns don't form a one-hot representation of the "
          "predictors.");
    if (sum == 0)
      res = false;
  }
  return res;
}

void CrfLeafPlain::save(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, conditions.size());
  for (const std::set<int>& condition : conditions) {
    BinIoUtils::writeSizeT(out, condition.size());
    for (int c : condition)
      BinIoUtils::writeInt32(out, c);
  }
  BinIoUtils::writeInt32(out, counters.at(0));
  BinIoUtils::writeInt32(out, counters.at(1));
}

void CrfLeafPlain::load(std::istream& in)
{
  const std::size_t k = BinIoUtils::readSizeTChecked(in, MAX_CONDITIONS);
  std::vector<std::set<int>> newConditions;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_COLUMNS);
    std::set<int> condition;
    for (std::size_t j = 0; j < n; ++j)
      condition.insert(BinIoUtils::readInt32(in));
    newConditions.push_back(std::move(condition));
  }
  const int c0 = BinIoUtils::readInt32(in);
  const int c1 = BinIoUtils::readInt32(in);
  // Both counts are read before this point, so a record that ends early changes nothing.
  conditions = std::move(newConditions);
  counters = {c0, c1};
}

} // namespace kestrova
