/*
 * Lays the other operand of a binary operation out on the stable operand's packed dims, matching
 * original dims by name. deduceInfo drives the steps over shared members: dims that the reduced
 * stable mapping holds are placed first, dims that only the other operand holds then take leftover
 * packed dims, and output dims still without a place come last. A dim held by just one operand is
 * recorded for duplication in the operand that lacks it. The reduced mappings decide what is
 * broadcast, the caller's original mappings which output dims are restored.
 */
#include "ai/nn/layers/he/BinaryBroadcastingAligner.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/Verbosity.h"

namespace kestrova {

namespace {

/// A mapping of numOrig unmapped original dims onto packedOrder packed dims.
TensorDimensionMapping alignerUnmappedMapping(size_t numOrig, int packedOrder)
{
  // Each original dim starts with an empty list of packed dims, so the packed order has to be
  // passed explicitly; the lists could not reveal it.
  return TensorDimensionMapping::createOriginalToPackedGeneral(
      std::vector<std::vector<int>>(numOrig), packedOrder);
}

/// Whether name occurs in names.
bool alignerHasName(const std::vector<std::string>& names, const std::string& name)
{
  return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// The reduced mappings start as copies because removeDegenerateDims edits them, while
// restoreDegenerateDims still needs the originals to tell a removed dim from one that was not
// mapped at all.
BinaryBroadcastingAligner::BinaryBroadcastingAligner(
    const TensorDimensionMapping& stableMapping,
    const TensorDimensionMapping& otherMapping,
    const TTShape& stableTtShape,
    const TTShape& otherTtShape,
    const std::vector<std::string>& stableOrigDimNames,
    const std::vector<std::string>& otherOrigDimNames,
    const std::vector<std::string>& outputOrigDimNames,
    bool fixedBatchSize)
    : stableMapping(stableMapping),
      otherMapping(otherMapping),
      stableTtShape(stableTtShape),
      otherTtShape(otherTtShape),
      stableOrigDimNames(stableOrigDimNames),
      otherOrigDimNames(otherOrigDimNames),
      outputOrigDimNames(outputOrigDimNames),
      fixedBatchSize(fixedBatchSize),
      reducedStableMapping(stableMapping),
      reducedOtherMapping(otherMapping)
{
  always_assert(!stableOrigDimNames.empty());
  always_assert(!otherOrigDimNames.empty());
  always_assert(!outputOrigDimNames.empty());
  if (static_cast<int>(stableOrigDimNames.size()) != stableMapping.getOrigOrder())
    always_assert_fail("stableOrigDimNames.size() == stableMapping.getOrigOrder()", __FILE__,
                       __LINE__, __func__);
  if (static_cast<int>(otherOrigDimNames.size()) != otherMapping.getOrigOrder())
    always_assert_fail("otherOrigDimNames.size() == otherMapping.getOrigOrder()", __FILE__,
                       __LINE__, __func__);
  always_assert(stableTtShape.getNumDims() == stableMapping.getOrder());
  always_assert(otherTtShape.getNumDims() == otherMapping.getOrder());
  // An output name found in neither operand would pass through the later steps and stay unmapped
  // without an error, so it is refused here.
  for (const std::string& origDimName : outputOrigDimNames)
    if (!alignerHasName(stableOrigDimNames, origDimName) &&
        !alignerHasName(otherOrigDimNames, origDimName))
      always_assert_fail(
          "(find(stableOrigDimNames.begin(), stableOrigDimNames.end(), origDimName) != "
          "stableOrigDimNames.end()) || (find(otherOrigDimNames.begin(), "
          "otherOrigDimNames.end(), origDimName) != otherOrigDimNames.end())",
          __FILE__, __LINE__, __func__);
}

// The order matters: the dims from the stable operand claim their packed dims before the other
// operand's leftovers look for free ones, and degenerate output dims are restored last so that
// they cannot take a place a real dim needs. populateInfo then copies the finished mappings into
// the record.
BinaryOpInfo BinaryBroadcastingAligner::deduceInfo()
{
  init();
  removeDegenerateDims();
  assignDimsFromStable();
  assignDimsFromOther();
  restoreDegenerateDims();
  populateInfo();
  return info;
}

void BinaryBroadcastingAligner::init()
{
  info = BinaryOpInfo();
  // The new shape is derived from the stable shape because the other operand will live on the
  // stable packed dims. Its original sizes are filled in later, by addMappingsToNewOther or, for
  // dims nobody claimed, by populateInfo.
  info.newOtherTtShape = stableTtShape.getIncompleteTileSizesAndInterleaved();
  newOtherMapping =
      alignerUnmappedMapping(otherOrigDimNames.size(), reducedStableMapping.getOrder());
  outputMapping =
      alignerUnmappedMapping(outputOrigDimNames.size(), reducedStableMapping.getOrder());
}

void BinaryBroadcastingAligner::removeDegenerateDims()
{
  std::vector<int> keepStable;
  std::vector<int> keepOther;
  // Without a fixed batch size, the stable operand's original dim 0 and the other operand's dim of
  // the same name are exempt from removal, so a size of 1 there is not taken for a broadcast. With
  // names X2, X1, X0 against X1, X0 the other operand has no X2 and keeps nothing extra.
  if (!fixedBatchSize) {
    keepStable.push_back(0);
    const std::optional<int> o = getOrigDimIfExists(stableOrigDimNames.at(0), otherOrigDimNames);
    if (o)
      keepOther.push_back(*o);
  }
  reducedStableMapping.removeDegenerateDims(stableTtShape, keepStable);
  reducedOtherMapping.removeDegenerateDims(otherTtShape, keepOther);
}

void BinaryBroadcastingAligner::assignDimsFromStable()
{
  for (int s = 0; s < reducedStableMapping.getOrigOrder(); ++s) {
    if (!reducedStableMapping.isOrigDimMapped(s))
      continue;
    const std::vector<int> packed = reducedStableMapping.origToPackedDims(s);
    const std::string& name = stableOrigDimNames.at(s);
    const std::optional<int> o = getOrigDimIfMapped(name, otherOrigDimNames, reducedOtherMapping);
    // Example: stable X1, X0 sit on packed dims 0 and 1, and the other operand has only X0, on
    // packed dim 0. X1 finds no partner, so packed dim 0 joins dimsToDuplicateOther; X0 does, so
    // the other operand's X0 moves to packed dim 1.
    if (o)
      addMappingsToNewOther(*o, packed, true);
    else
      info.dimsToDuplicateOther.insert(info.dimsToDuplicateOther.end(), packed.begin(),
                                       packed.end());
    const std::optional<int> k = getOrigDimIfExists(name, outputOrigDimNames);
    // A name missing from the output, such as the common dim of a matrix product, leaves its
    // packed dim unused in outputMapping, where restoreDegenerateDims may pick it up.
    if (k)
      outputMapping.addMapping(*k, packed);
  }
}

void BinaryBroadcastingAligner::assignDimsFromOther()
{
  std::vector<int> otherOnly;
  for (int o = 0; o < reducedOtherMapping.getOrigOrder(); ++o) {
    if (!reducedOtherMapping.isOrigDimMapped(o))
      continue;
    if (!getOrigDimIfMapped(otherOrigDimNames.at(o), stableOrigDimNames, reducedStableMapping))
      otherOnly.push_back(o);
  }
  // Places are chosen for all these dims in one call, so that a dim able to keep its own packed
  // index is not displaced by an earlier one.
  const std::map<int, std::vector<int>> chosen =
      getAvailableDimsInPackedStableAndNewOther(otherOnly);
  for (const auto& entry : chosen) {
    addMappingsToNewOther(entry.first, entry.second, false);
    info.dimsToDuplicateStable.insert(info.dimsToDuplicateStable.end(), entry.second.begin(),
                                      entry.second.end());
    const std::optional<int> k =
        getOrigDimIfExists(otherOrigDimNames.at(entry.first), outputOrigDimNames);
    if (k)
      outputMapping.addMapping(*k, entry.second);
  }
}

void BinaryBroadcastingAligner::restoreDegenerateDims()
{
  for (int k = 0; k < outputMapping.getOrigOrder(); ++k) {
    if (outputMapping.isOrigDimMapped(k))
      continue;
    const std::string& name = outputOrigDimNames.at(k);
    // The original mappings are asked here, since the reduced ones have lost the degenerate dims.
    // An output dim that neither operand mapped in the first place stays unmapped.
    if (!getOrigDimIfMapped(name, stableOrigDimNames, stableMapping) &&
        !getOrigDimIfMapped(name, otherOrigDimNames, otherMapping))
      continue;
    const std::optional<int> p = getAvailableDimInPackedOutput();
    // Running out of packed dims is not an error at this point: the remaining output dims simply
    // stay unmapped.
    if (!p)
      return;
    outputMapping.addMapping(k, {*p});
  }
}

void BinaryBroadcastingAligner::populateInfo()
{
  info.newOtherMapping = newOtherMapping;
  info.outputMapping = outputMapping;
  // Packed dims that received no size hold nothing of the other operand and get original size 1.
  // This comes before the duplication below, because the dims to duplicate are among them.
  for (int p = 0; p < info.newOtherTtShape.getNumDims(); ++p)
    if (info.newOtherTtShape.getDim(p).isIncomplete())
      info.newOtherTtShape.getDim(p).setOriginalSize(1, false);
  for (int p : info.dimsToDuplicateOther)
    info.newOtherTtShape.getDim(p).duplicate(-1);
}

void BinaryBroadcastingAligner::addMappingsToNewOther(int otherDim,
                                                      const std::vector<int>& dimsInPacked,
                                                      bool fromStable)
{
  newOtherMapping.addMapping(otherDim, dimsInPacked);
  std::vector<int> originalSizes;
  // A shared dim takes the stable operand's split: if that spreads it over two packed dims of
  // sizes 4 and 8, the new other shape gets 4 and 8 however the other operand held it. A dim of
  // the other operand alone keeps its own sizes.
  if (fromStable) {
    for (int p : dimsInPacked)
      originalSizes.push_back(stableTtShape.getDim(p).getOriginalSize());
  } else {
    originalSizes = reducedOtherMapping.extractOriginalSizes(otherTtShape, otherDim);
  }
  always_assert(originalSizes.size() == dimsInPacked.size());
  for (size_t i = 0; i < dimsInPacked.size(); ++i)
    info.newOtherTtShape.getDim(dimsInPacked[i]).setOriginalSize(originalSizes[i], true);
}

std::optional<int> BinaryBroadcastingAligner::getOrigDimIfExists(
    const std::string& name,
    const std::vector<std::string>& names)
{
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end())
    return std::nullopt;
  return static_cast<int>(it - names.begin());
}

std::optional<int> BinaryBroadcastingAligner::getOrigDimIfMapped(
    const std::string& name,
    const std::vector<std::string>& names,
    const TensorDimensionMapping& mapping)
{
  const std::optional<int> o = getOrigDimIfExists(name, names);
  // The range check must precede isOrigDimMapped, as the name list and the mapping are independent
  // arguments.
  if (!o || *o >= mapping.getOrigOrder() || !mapping.isOrigDimMapped(*o))
    return std::nullopt;
  return o;
}

std::optional<int> BinaryBroadcastingAligner::getAvailableDimInPackedOutput() const
{
  const std::vector<int> used = outputMapping.getMappedPackedDims();
  for (int p = 0; p < outputMapping.getOrder(); ++p)
    if (std::find(used.begin(), used.end(), p) == used.end())
      return p;
  return std::nullopt;
}

std::map<int, std::vector<int>> BinaryBroadcastingAligner::getAvailableDimsInPackedStableAndNewOther(
    const std::vector<int>& otherDims) const
{
  const int order = reducedStableMapping.getOrder();
  std::vector<bool> taken(order, false);
  for (int p : reducedStableMapping.getMappedPackedDims())
    taken.at(p) = true;
  for (int p : newOtherMapping.getMappedPackedDims())
    taken.at(p) = true;
  for (int p : info.dimsToDuplicateOther)
    taken.at(p) = true;
  for (int p : info.dimsToDuplicateStable)
    taken.at(p) = true;

  std::map<int, std::vector<int>> res;
  for (int o : otherDims)
    res[o] = std::vector<int>(reducedOtherMapping.origToPackedDims(o).size(), -1);
  // The first pass only grants own indexes; the second fills the gaps. With three packed dims, 0
  // taken, and two dims whose own indexes are 0 and 1, the second dim keeps 1 and the first then
  // gets 2. A single pass would have given 1 to the first and displaced the second.
  for (int o : otherDims) {
    const std::vector<int>& own = reducedOtherMapping.origToPackedDims(o);
    // The other operand may have more packed dims than the stable one, so its index is compared
    // with order before taken is read.
    for (size_t i = 0; i < own.size(); ++i)
      if (own[i] < order && !taken[own[i]]) {
        res[o][i] = own[i];
        taken[own[i]] = true;
      }
  }
  for (int o : otherDims)
    for (int& place : res[o]) {
      if (place != -1)
        continue;
      const auto free = std::find(taken.begin(), taken.end(), false);
      if (free == taken.end())
        throw std::runtime_error(
            "Cannot align operands of binary operation with broadcasting, not enough "
            "available packed dimensions exist. Stable mapping: " +
            stableMapping.toString(VERBOSITY_REGULAR) +
            ", other mapping: " + otherMapping.toString(VERBOSITY_REGULAR));
      place = static_cast<int>(free - taken.begin());
      *free = true;
    }
  return res;
}

} // namespace kestrova
