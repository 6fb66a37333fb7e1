// The layout search strategies of the profile optimizer and the layout
// arithmetic they share.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <typeinfo>

#include "ai/HeProfileOptimizer.h"
#include "ai/PlainModel.h"
#include "ai/impl/HeProfileOptimizerInternal.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

namespace kestrova {

// Produces the candidate tile layouts of a model mode and searches them for the best profile. The
// allowed slot counts come from the limits of the backend, the measured counts and the mode. Each
// count is split into tile sizes, either as a start state or as a full enumeration, and buildShape
// puts the batch and degenerate dims back in place. The local search prices a few start states and
// then moves through neighbours while they improve, and the exhaustive and 1D searches price their
// whole list at once. The transformer and custom generation searches try a preset shape instead.
int HeProfileOptimizer::getMinSupportedNumSlots(const ModelMode& modelMode) const
{
  // The result is the largest of the lower bounds that apply. With a backend minimum of 2048,
  // measured counts 8192 and 16384, and a mode minimum of 10000, min goes from 2048 to 8192, and
  // 10000 is rounded up to 16384, which is returned.
  int min = he->getMinSupportedNumSlots();
  if (!measuredSlotCounts.empty())
    min = std::max(min, *measuredSlotCounts.begin());
  // -1 means that the mode sets no minimum. It has to be tested before the cast below, which would
  // turn it into a huge unsigned number.
  if (modelMode.minNumSlots == -1)
    return min;
  return std::max(min, static_cast<int>(MathUtils::roundUpToPowerOf2(
                           static_cast<uint64_t>(modelMode.minNumSlots))));
}

int HeProfileOptimizer::getMaxSupportedNumSlots() const
{
  // This relies on measuredSlotCounts being ordered, so that rbegin is its largest entry. When the
  // lower bound of a mode exceeds this value, the loop in getNumSlotsOptions runs zero times and
  // the mode has no options.
  const int max = he->getMaxSupportedNumSlots();
  if (measuredSlotCounts.empty())
    return max;
  return std::min(max, *measuredSlotCounts.rbegin());
}

// The minimum and maximum bound only the ends of the range, so a gap between measured counts needs
// this test. With 4096 and 16384 measured, 8192 lies within the bounds and is still refused.
bool HeProfileOptimizer::isMeasuredSlotCount(int numSlots) const
{
  // A table without time keys restricts no slot count: the costs it lacks are
  // named when the candidates are priced.
  return measuredSlotCounts.empty() || measuredSlotCounts.count(numSlots) != 0;
}

int HeProfileOptimizer::getNumSlotsInTile(const std::vector<int>& sizes,
                                          int batchTileSize)
{
  // A batchTileSize of -1 stands for no separate batch size and must stay out of the product, or
  // the result would turn negative. Sizes {4, 8} give 32 with -1 and 512 with a batch tile size of
  // 16.
  int res = 1;
  for (int s : sizes)
    res *= s;
  if (batchTileSize != -1)
    res *= batchTileSize;
  return res;
}

int HeProfileOptimizer::getBatchTileSize(const ModelMode& modelMode) const
{
  // A batch tile size can be derived only if the mode has a batch dim wider than 1 and the search
  // is not meant to vary that size itself. Callers test both conditions first.
  OPT_ASSERT(modelMode.hasNonDegenerateInputsBatchDim(),
             "modelMode.hasNonDegenerateInputsBatchDim()", "getBatchTileSize");
  OPT_ASSERT(!noFixedTileBatchSize, "!noFixedTileBatchSize", "getBatchTileSize");
  if (!fixedBatchSize.has_value())
    return heRunReq.getEffectiveBatchSize();
  // Rounding up to a power of two lets the batch size divide a power of two slot count without
  // remainder, and the caps keep it from exceeding a tile. A fixed batch size of 100 becomes 128,
  // or 64 if the request also fixes 64 slots.
  int t = std::min(static_cast<int>(MathUtils::roundUpToPowerOf2(
                       static_cast<uint64_t>(*fixedBatchSize))),
                   getMaxSupportedNumSlots());
  if (heRunReq.hasFixedNumSlots())
    t = std::min(t, heRunReq.getFixedNumSlots());
  return t;
}

std::vector<int> HeProfileOptimizer::getNumSlotsOptions(const ModelMode& modelMode) const
{
  // A slot count fixed by the request is the sole option and skips the range and measurement
  // checks below.
  if (heRunReq.hasFixedNumSlots())
    return {heRunReq.getFixedNumSlots()};
  std::vector<int> res;
  const bool derivedBatch =
      modelMode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize;
  const int max = getMaxSupportedNumSlots();
  // Doubling starts at the minimum, so a range of 2048 to 16384 visits 2048, 4096, 8192 and 16384.
  // The counter is a long so that the last doubling cannot overflow an int.
  for (long s = getMinSupportedNumSlots(modelMode); s <= max; s *= 2) {
    // A tile with fewer slots than the batch tile size would leave numSlots / b at 0 for the other
    // dims, which getStartState and getAllLayouts reject with an assertion.
    if (derivedBatch && s < getBatchTileSize(modelMode))
      continue;
    // A count inside a measurement gap is left out, but its reason is stored so that the omission
    // can be explained.
    if (!isMeasuredSlotCount(static_cast<int>(s))) {
      storeUnmeasuredSlotCountReason(static_cast<int>(s));
      continue;
    }
    res.push_back(static_cast<int>(s));
  }
  return res;
}

// Hands out factors of two in turn to the first numDimsToPopulate entries and then reverses the
// list, so that the last dims are the populated ones and the very last gets any surplus factor.
// For 3 dims, 2 to populate and 32 slots, the entries become {8, 4, 1} and the result is {1, 4,
// 8}.
std::vector<int> HeProfileOptimizer::getDimsSizes(int numDims,
                                                  int numDimsToPopulate,
                                                  int numSlotsToPopulate)
{
  OPT_ASSERT(numDims >= 1, "numDims >= 1", "getDimsSizes");
  OPT_ASSERT(numDims >= numDimsToPopulate, "numDims >= numDimsToPopulate",
             "getDimsSizes");
  OPT_ASSERT(numDimsToPopulate >= 1, "numDimsToPopulate >= 1", "getDimsSizes");
  OPT_ASSERT(numSlotsToPopulate >= 1, "numSlotsToPopulate >= 1", "getDimsSizes");
  std::vector<int> res(numDims, 1);
  if (numSlotsToPopulate != 1) {
    long product = 1;
    // The loop stops at the first power of two that is not below numSlotsToPopulate, so the
    // product matches exactly only for powers of two; 48 would end at 64.
    for (int i = 0; product < numSlotsToPopulate; i = (i + 1) % numDimsToPopulate) {
      res[i] *= 2;
      product *= 2;
    }
  }
  std::reverse(res.begin(), res.end());
  return res;
}

// Lists every ordered split of numSlots into numDims powers of two by choosing the last size b and
// recursing on the quotient for the dims before it. 8 slots over 2 dims give {8, 1}, {4, 2}, {2,
// 4} and {1, 8}. The division is exact because numSlots is expected to be a power of two.
std::vector<std::vector<int>> HeProfileOptimizer::getDimSizesOptionsRecursive(
    int numDims,
    int numSlots) const
{
  if (numDims == 1)
    return {{numSlots}};
  std::vector<std::vector<int>> res;
  for (long b = 1; b <= numSlots; b *= 2)
    for (std::vector<int> option :
         getDimSizesOptionsRecursive(numDims - 1, numSlots / static_cast<int>(b))) {
      option.push_back(static_cast<int>(b));
      res.push_back(option);
    }
  return res;
}

// Expands the sizes of the free dims to a shape over all tile dims. With 4 dims, dim 1 degenerate,
// batch dim 3, sizes {16, 32} and batch size 8, the shape is {16, 1, 32, 8}.
TTShape HeProfileOptimizer::buildShape(const ModelMode& modelMode,
                                       const std::vector<int>& unrestrictedDimSizes,
                                       int batchSize)
{
  const int numDims = modelMode.tileDims;
  const int numDegenerateDims = static_cast<int>(modelMode.degenerateDims.size());
  if (modelMode.hasNonDegenerateInputsBatchDim()) {
    // With a batchSize of -1 the batch dim takes its size from the list like any other dim, so the
    // list needs one entry more than when the batch size is given separately.
    if (batchSize == -1)
      OPT_ASSERT(static_cast<int>(unrestrictedDimSizes.size()) ==
                     (numDims - numDegenerateDims),
                 "unrestrictedDimSizes.size() == (numDims - numDegenerateDims)",
                 "buildShape");
    else
      OPT_ASSERT(static_cast<int>(unrestrictedDimSizes.size()) ==
                     (numDims - numDegenerateDims - 1),
                 "unrestrictedDimSizes.size() == (numDims - numDegenerateDims - 1)",
                 "buildShape");
  } else {
    OPT_ASSERT(static_cast<int>(unrestrictedDimSizes.size()) ==
                   (numDims - numDegenerateDims),
               "unrestrictedDimSizes.size() == (numDims - numDegenerateDims)",
               "buildShape");
    // Without a non-degenerate batch dim the loop below has no place for a batch size, and a given
    // one would be dropped unnoticed.
    OPT_ASSERT(batchSize == -1, "batchSize == -1", "buildShape");
  }
  std::vector<int> sizes;
  size_t next = 0;
  for (int i = 0; i < numDims; ++i) {
    // The degenerate test comes first, so a batch dim that is itself degenerate gets size 1 and
    // consumes no entry of the list.
    if (modelMode.isDimDegenerate(i))
      sizes.push_back(1);
    else if (modelMode.hasInputsBatchDim() && modelMode.isInputsBatchDim(i) &&
             batchSize != -1)
      sizes.push_back(batchSize);
    else
      sizes.push_back(unrestrictedDimSizes.at(next++));
  }
  return TTShape(sizes);
}

HeProfileOptimizer::UnrestrictedDimsLocations
HeProfileOptimizer::getUnrestrictedDimsLocations(const ModelMode& modelMode)
{
  OPT_ASSERT(modelMode.hasInputsBatchDim(), "modelMode.hasInputsBatchDim()",
             "getUnrestrictedDimsLocations");
  const int numDims = modelMode.tileDims;
  const int batchDim = *modelMode.getInputsBatchDim();
  // These starting values let the first free dim replace both. With 4 dims, batch dim 1 and none
  // degenerate, the result is first 0, last 3 and 2 dims after the batch dim. If no dim were free,
  // first would stay at numDims; getStartState rules that out before it calls.
  int first = numDims;
  int last = 0;
  int after = 0;
  for (int i = 0; i < numDims; ++i) {
    if (modelMode.isDimDegenerate(i) || i == batchDim)
      continue;
    first = std::min(first, i);
    last = std::max(last, i);
    if (i > batchDim)
      ++after;
  }
  return UnrestrictedDimsLocations(first, last, after);
}

// Inverse of buildShape for the free dims: it keeps their order, so a changed copy of the result
// can be passed back to buildShape together with the batch size.
std::vector<int> HeProfileOptimizer::getUnrestrictedDimSizes(
    const ModelMode& modelMode,
    const TTShape& layout)
{
  std::vector<int> res;
  for (int i = 0; i < modelMode.tileDims; ++i) {
    if (modelMode.isDimDegenerate(i) ||
        (modelMode.hasInputsBatchDim() && modelMode.isInputsBatchDim(i)))
      continue;
    layout.validateDimExists(i);
    res.push_back(layout.getDim(i).getTileSize());
  }
  return res;
}

std::optional<TTShape> HeProfileOptimizer::getStartState(const ModelMode& modelMode,
                                                         int numSlots,
                                                         bool balanced) const
{
  const bool nonDegenerateBatch = modelMode.hasNonDegenerateInputsBatchDim();
  const int numUnrestrictedDims =
      modelMode.tileDims - static_cast<int>(modelMode.degenerateDims.size()) -
      (nonDegenerateBatch ? 1 : 0);
  OPT_ASSERT(numUnrestrictedDims >= 1, "numUnrestrictedDims >= 1", "getStartState");
  int b = -1;
  int numSlotsToPopulate = numSlots;
  if (nonDegenerateBatch) {
    if (noFixedTileBatchSize) {
      // When the batch tile size is part of the search it starts at 1, and getNeighbourStates
      // later trades factors of two between it and the other dims.
      b = 1;
    } else {
      b = getBatchTileSize(modelMode);
      // The batch dim takes its share first: 16384 slots with a batch tile size of 64 leave 256
      // for the free dims.
      numSlotsToPopulate = numSlots / b;
    }
  }
  OPT_ASSERT(numSlotsToPopulate >= 1, "numSlotsToPopulate >= 1", "getStartState");
  std::vector<int> sizes;
  if (balanced) {
    sizes = getDimsSizes(numUnrestrictedDims, numUnrestrictedDims, numSlotsToPopulate);
  } else if (!nonDegenerateBatch || b == 1) {
    // Populating a single dim puts all slots in the last free one, such as {1, 1, 1024}.
    sizes = getDimsSizes(numUnrestrictedDims, 1, numSlotsToPopulate);
  } else {
    const UnrestrictedDimsLocations loc = getUnrestrictedDimsLocations(modelMode);
    const int batchDim = *modelMode.getInputsBatchDim();
    // Here all free dims follow the batch dim, so filling the dims after it would only repeat the
    // balanced state.
    if (batchDim < loc.firstDim)
      return std::nullopt;
    // A batch dim behind the free dims leads to one filled dim; one between them leads to filling
    // the dims that follow it. With batch dim 1 of 4 and 256 slots to populate, the free sizes are
    // {1, 16, 16}.
    if (loc.lastDim < batchDim)
      sizes = getDimsSizes(numUnrestrictedDims, 1, numSlotsToPopulate);
    else
      sizes = getDimsSizes(numUnrestrictedDims, loc.numDimsAfterBatchDim,
                           numSlotsToPopulate);
  }
  return buildShape(modelMode, sizes, b);
}

std::optional<HeProfile> HeProfileOptimizer::getStartProfile(
    const ModelMode& modelMode) const
{
  std::vector<TTShape> balancedList;
  std::vector<TTShape> unbalancedList;
  for (int s : getNumSlotsOptions(modelMode)) {
    const std::optional<TTShape> balanced = getStartState(modelMode, s, true);
    OPT_ASSERT(balanced.has_value(), "balanced.has_value()", "getStartProfile");
    balancedList.push_back(*balanced);
    const std::optional<TTShape> unbalanced = getStartState(modelMode, s, false);
    if (unbalanced.has_value())
      unbalancedList.push_back(*unbalanced);
  }
  // The balanced states of all slot counts are priced together, and the unbalanced ones serve as a
  // fallback when none of them yields a profile.
  std::optional<HeProfile> p = evaluateLayouts(balancedList, modelMode);
  if (p.has_value())
    return p;
  // If the optimizer already holds a profile within the limitations, the fallback is not worth its
  // simulations and this mode ends without a start.
  if (bestProfile.has_value() && doesProfileSatisfiesLimitations(*bestProfile))
    return std::nullopt;
  return evaluateLayouts(unbalancedList, modelMode);
}

std::vector<TTShape> HeProfileOptimizer::getNeighbourStates(const ModelMode& modelMode,
                                                            const TTShape& layout) const
{
  const std::vector<int> sizes = getUnrestrictedDimSizes(modelMode, layout);
  const int numUnrestrictedDims = static_cast<int>(sizes.size());
  OPT_ASSERT(numUnrestrictedDims >= 1, "numUnrestrictedDims >= 1",
             "getNeighbourStates");
  const bool nonDegenerateBatch = modelMode.hasNonDegenerateInputsBatchDim();
  int b = -1;
  if (nonDegenerateBatch) {
    layout.validateDimExists(*modelMode.getInputsBatchDim());
    // The batch tile size is read from the layout and not derived again, because the search may
    // have moved it since the start state.
    b = layout.getDim(*modelMode.getInputsBatchDim()).getTileSize();
  }
  std::vector<std::vector<int>> candidates;
  for (int i = 0; i < numUnrestrictedDims; ++i) {
    // A size of 1 cannot give away a factor of two, as 1 / 2 would be 0. Otherwise each ordered
    // pair of dims is one move with an unchanged slot count: {4, 8} leads to {2, 16} and {8, 4}.
    if (sizes[i] == 1)
      continue;
    for (int j = 0; j < numUnrestrictedDims; ++j) {
      if (j == i)
        continue;
      std::vector<int> c = sizes;
      c[i] /= 2;
      c[j] *= 2;
      candidates.push_back(c);
    }
  }
  const int iMin = static_cast<int>(
      std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int iMax = static_cast<int>(
      std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
  const int vMax = sizes[iMax];
  // These moves change the slot count, so a fixed count forbids them. Growing the smallest dim and
  // shrinking the largest keeps the shape even: {4, 8} leads to {8, 8} and {4, 4}, each kept only
  // within the supported range.
  if (!heRunReq.hasFixedNumSlots()) {
    std::vector<int> up = sizes;
    up[iMin] *= 2;
    if (getNumSlotsInTile(up, b) <= getMaxSupportedNumSlots())
      candidates.push_back(up);
    if (vMax > 1) {
      std::vector<int> down = sizes;
      down[iMax] /= 2;
      if (getNumSlotsInTile(down, b) >= getMinSupportedNumSlots(modelMode))
        candidates.push_back(down);
    }
  }
  std::vector<TTShape> res;
  for (const std::vector<int>& c : candidates)
    res.push_back(buildShape(modelMode, c, b));
  // The batch dim trades a factor of two with a free dim at a constant slot count. From {4, 8}
  // with batch 16, which is 512 slots, the moves are {8, 8} with batch 8 and {4, 4} with batch 32.
  if (nonDegenerateBatch && noFixedTileBatchSize) {
    if (b > 1) {
      std::vector<int> c = sizes;
      c[iMin] *= 2;
      res.push_back(buildShape(modelMode, c, b / 2));
    }
    if (vMax > 1) {
      std::vector<int> c = sizes;
      c[iMax] /= 2;
      res.push_back(buildShape(modelMode, c, 2 * b));
    }
  }
  return res;
}

std::vector<TTShape> HeProfileOptimizer::getAllLayouts(const ModelMode& modelMode,
                                                       int numSlots) const
{
  int numUnrestrictedDims =
      modelMode.tileDims - static_cast<int>(modelMode.degenerateDims.size());
  int b = -1;
  int numSlotsToPopulate = numSlots;
  // If the batch tile size is not derived, b stays -1 and the batch dim is enumerated along with
  // the others, so all its power of two sizes are covered.
  if (modelMode.hasNonDegenerateInputsBatchDim() && !noFixedTileBatchSize) {
    b = getBatchTileSize(modelMode);
    numSlotsToPopulate = numSlots / b;
    --numUnrestrictedDims;
  }
  OPT_ASSERT(numUnrestrictedDims >= 1, "numUnrestrictedDims >= 1", "getAllLayouts");
  OPT_ASSERT(numSlotsToPopulate >= 1, "numSlotsToPopulate >= 1", "getAllLayouts");
  std::vector<TTShape> res;
  for (const std::vector<int>& option :
       getDimSizesOptionsRecursive(numUnrestrictedDims, numSlotsToPopulate))
    res.push_back(buildShape(modelMode, option, b));
  return res;
}

std::optional<HeProfile> HeProfileOptimizer::runLocalSearch(
    const ModelMode& modelMode) const
{
  std::optional<HeProfile> current = getStartProfile(modelMode);
  if (!current.has_value())
    return std::nullopt;
  while (true) {
    if (verbose)
      std::cout << "Current best layout: "
                << current->getTileLayout().tileLayoutToString() << std::endl;
    std::optional<HeProfile> candidate = evaluateLayouts(
        getNeighbourStates(modelMode, current->getTileLayout()), modelMode);
    // Neighbour moves can undo each other, so the loop depends on isBetter turning down a
    // candidate that brings no gain. The result is a local optimum: no direct neighbour beats it,
    // but a distant layout might.
    if (!isBetter(candidate, current))
      break;
    current = candidate;
  }
  return current;
}

std::optional<HeProfile> HeProfileOptimizer::runExhaustiveSearch(
    const ModelMode& modelMode) const
{
  std::vector<TTShape> layouts;
  // The list grows quickly with the number of dims: 8192 slots over 3 enumerated dims already give
  // 105 layouts, each of them to be priced.
  for (int s : getNumSlotsOptions(modelMode)) {
    const std::vector<TTShape> all = getAllLayouts(modelMode, s);
    layouts.insert(layouts.end(), all.begin(), all.end());
  }
  if (verbose)
    std::cout << "Running " << layouts.size() << " simulations . . ." << std::endl;
  return evaluateLayouts(layouts, modelMode);
}

std::optional<HeProfile> HeProfileOptimizer::run1DModeSearch(
    const ModelMode& modelMode) const
{
  std::vector<TTShape> layouts;
  // A single size with no separate batch size satisfies buildShape only if exactly one tile dim is
  // not degenerate. If that is the batch dim, its tile size equals the slot count, which is why a
  // requested batch size is ignored below.
  for (int s : getNumSlotsOptions(modelMode))
    layouts.push_back(buildShape(modelMode, {s}, -1));
  if (modelMode.hasNonDegenerateInputsBatchDim() && heRunReq.userProvidedBatchSize())
    std::cout << "Model defines mode that leaves no freedom to choose a batch "
                 "size, ignoring the requested batch size."
              << std::endl;
  if (verbose)
    std::cout << "Running " << layouts.size() << " simulations . . ." << std::endl;
  return evaluateLayouts(layouts, modelMode);
}

std::optional<HeProfile> HeProfileOptimizer::runTransformerSearch(
    const ModelMode& modelMode) const
{
  if (verbose)
    std::cout << "Starting transformer search for " << modelMode.name << std::endl;
  std::vector<TTShape> layouts;
  if (heRunReq.getFixedTileLayout().has_value()) {
    layouts.push_back(*heRunReq.getFixedTileLayout());
  } else if (kestrovaInternalFlags().transformerUseSplitDims()) {
    // The tiles hold the attention heads along their last dim, the rest of
    // the 32768 slots split evenly between the other two.
    const int slots = 32768;
    // The cast to a reference throws std::bad_cast if the model is not a NeuralNetPlain.
    const int heads = dynamic_cast<const NeuralNetPlain&>(plain).getNumTransformerAttentionHeads();
    if (verbose)
      std::cout << "Found " << heads << " attention heads" << std::endl;
    OPT_ASSERT(heads > 0, "heads > 0", "runTransformerSearch");
    OPT_ASSERT(slots % heads == 0, "slots % heads == 0", "runTransformerSearch");
    // The rounded root is checked by multiplying back. 8 heads leave 4096 slots and give {64, 64,
    // 8}; 16 heads leave 2048, whose root rounds to 45, and the assertion fails because 45 * 45 *
    // 16 is 32400.
    const int rt = static_cast<int>(std::lround(std::sqrt(static_cast<double>(slots / heads))));
    OPT_ASSERT(rt * rt * heads == slots, "rt * rt * heads == slots", "runTransformerSearch");
    layouts.push_back(TTShape({rt, rt, heads}));
  } else {
    layouts.push_back(TTShape({64, 64, 8}));
  }
  std::optional<HeProfile> res;
  // The guard lives until the method returns and so spans all evaluations of the loop.
  optimizer_internal::OmpThreadsGuard threads(1);
  for (const TTShape& layout : layouts) {
    if (verbose)
      std::cout << "Trying shape: " << layout << std::endl;
    std::optional<HeProfile> p = evaluateLayoutHelper(layout, modelMode, true);
    if (verbose) {
      if (p.has_value())
        std::cout << "Profile: " << *p << std::endl;
      else
        std::cout << "No profile " << std::endl;
    }
    // The first profile found is taken without a comparison, since res has nothing to compare with
    // yet.
    if (p.has_value() && (!res.has_value() || isBetter(p, res)))
      res = p;
  }
  return res;
}

std::optional<HeProfile> HeProfileOptimizer::runCustomGenerationSearch(
    const ModelMode& modelMode) const
{
  // This search has one preset shape of 64 * 64 * 8 = 32768 slots and ignores any fixed layout, so
  // it must not run for another mode.
  OPT_ASSERT(modelMode.name == ModelMode::CUSTOM_GENERATION_MODE,
             "modelMode.name == ModelMode::CUSTOM_GENERATION_MODE",
             "runCustomGenerationSearch");
  if (verbose)
    std::cout << "Starting transformer search for " << modelMode.name << std::endl;
  optimizer_internal::OmpThreadsGuard threads(1);
  return evaluateLayoutHelper(TTShape({64, 64, 8}), modelMode, true);
}

} // namespace kestrova
