/*
 * Keeps a leaf's two encrypted class counts, which start as empty tensors, are set by the first
 * batch and added to by later ones, and are saved after the leaf's conditions.
 */
#include "ai/random_forest/CrfLeaf.h"

#include <utility>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

CrfLeaf::CrfLeaf(const HeContext& he) : counters{CTileTensor(he), CTileTensor(he)} {}

void CrfLeaf::updateSampleCounters(CTileTensor& indicator, const CTileTensor& y)
{
  // The product must be taken before indicator is summed in place, while it still has one value
  // per sample. Indicators 1,1,0,1 with labels 1,0,1,1 sum to 2 in prod and 3 in indicator,
  // leaving 1 for category 0 without a second multiplication.
  CTileTensor prod = indicator.getMultiply(y);
  prod.sumOverDim(0);
  indicator.sumOverDim(0);
  CTileTensor others = indicator;
  others.sub(prod);
  // Both counters are filled together, so testing one is enough.
  if (counters[0].getIsPacked()) {
    counters[1].add(prod);
    counters[0].add(others);
  } else {
    counters[1] = std::move(prod);
    counters[0] = std::move(others);
  }
}

void CrfLeaf::clearTrainingData()
{
  // The leaf stores no context itself and takes it from a counter, so counters must always hold
  // two tensors.
  const HeContext& he = counters[0].getHeContext();
  counters = {CTileTensor(he), CTileTensor(he)};
}

void CrfLeaf::save(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, conditions.size());
  for (const std::set<int>& condition : conditions) {
    BinIoUtils::writeSizeT(out, condition.size());
    for (int c : condition)
      BinIoUtils::writeInt32(out, c);
  }
  counters[0].save(out);
  counters[1].save(out);
}

void CrfLeaf::load(std::istream& in)
{
  const std::size_t k = BinIoUtils::readSizeTChecked(in, MAX_CONDITIONS);
  std::vector<std::set<int>> newConditions;
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t n = BinIoUtils::readSizeTChecked(in, MAX_COLUMNS);
    std::set<int> condition;
    // The set drops repeated columns: 3, 3, 5 is read as three values and kept as {3, 5}.
    for (std::size_t j = 0; j < n; ++j)
      condition.insert(BinIoUtils::readInt32(in));
    newConditions.push_back(std::move(condition));
  }
  const HeContext& he = counters[0].getHeContext();
  std::vector<CTileTensor> newCounters{CTileTensor(he), CTileTensor(he)};
  newCounters[0].load(in);
  newCounters[1].load(in);
  conditions = std::move(newConditions);
  counters = std::move(newCounters);
}

} // namespace kestrova
