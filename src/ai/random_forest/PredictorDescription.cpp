/*
 * Splits the columns of one predictor at random into two non-empty sets, and saves and loads the
 * predictor. getRandomPartition chooses the way of splitting by type; CrfTree gives the first set
 * to the left half of a subtree and the second to the right.
 */
#include "ai/random_forest/PredictorDescription.h"

#include <iterator>
#include <stdexcept>
#include <string>

#include "hebase/utils/BinIoUtils.h"
#include "math/MathUtils.h"

namespace kestrova {

PredictorDescription::PredictorDescription(int type, const std::set<int>& columns)
    : type(type), columns(columns)
{}

void PredictorDescription::requirePartitionable() const
{
  // With one column the categorical loop would never end, and the ordinal draw would have the
  // empty range 1 to 0.
  if (columns.size() < 2)
    throw std::invalid_argument("PredictorDescription: a predictor of " + std::to_string(columns.size()) +
                                " column(s) cannot be partitioned, while at least 2 are needed");
}

PredictorDescription::Partition PredictorDescription::getRandomPartition(std::mt19937& engine) const
{
  return type != CATEGORICAL ? getOrdinalPartition(engine) : getCategoricalPartition(engine);
}

PredictorDescription::Partition PredictorDescription::getCategoricalPartition(std::mt19937& engine) const
{
  requirePartitionable();
  Partition res;
  // Each column goes to a random side, and a draw that leaves a side empty is repeated. With two
  // columns that is half of the draws on average.
  while (true) {
    res.first.clear();
    res.second.clear();
    for (int c : columns)
      (MathUtils::randInt(0, 1, engine) == 0 ? res.first : res.second).insert(c);
    if (!res.first.empty() && !res.second.empty())
      return res;
  }
}

PredictorDescription::Partition PredictorDescription::getOrdinalPartition(std::mt19937& engine) const
{
  requirePartitionable();
  // k is the size of the first set, and its range keeps both sets non-empty. As the set is sorted,
  // {4, 5, 6, 7} with k = 1 splits into {4} and {5, 6, 7}.
  const int k = MathUtils::randInt(1, static_cast<int>(columns.size()) - 1, engine);
  auto cut = columns.begin();
  std::advance(cut, k);
  return {std::set<int>(columns.begin(), cut), std::set<int>(cut, columns.end())};
}

void PredictorDescription::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, type);
  BinIoUtils::writeSizeT(out, columns.size());
  for (int c : columns)
    BinIoUtils::writeInt32(out, c);
}

void PredictorDescription::load(std::istream& in)
{
  const int newType = BinIoUtils::readInt32(in);
  const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_COLUMNS);
  std::set<int> newColumns;
  // Repeated column numbers collapse in the set, so fewer than n may remain.
  for (std::size_t i = 0; i < n; ++i)
    newColumns.insert(BinIoUtils::readInt32(in));
  type = newType;
  columns = std::move(newColumns);
}

} // namespace kestrova
