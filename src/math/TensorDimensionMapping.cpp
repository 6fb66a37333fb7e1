/*
 * Keeps a two-way relation between the dims of an original tensor and the dims of its packed form,
 * and uses it to convert shapes and tensors. The lists from original to packed dims are the
 * primary state; most edits change them and then call computeInverseMap, which rebuilds the
 * packed-to-original table and the flag for split dims. An original dim may have no packed dim,
 * one, or several, and a packed dim belongs to at most one original dim. Shape building splits
 * sizes along the lists, tensor conversion copies elements with a pair of linked iterators, and
 * load rebuilds the relation from a stream.
 */
#include "math/TensorDimensionMapping.h"

#include <algorithm>
#include <ostream>
#include <set>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// Upper limits that load passes to its checked reads, so that a damaged count is caught before it
// drives a long read.
constexpr std::size_t MAX_SAVED_ORIG_DIMS = 100;
constexpr std::size_t MAX_SAVED_PACKED_DIMS = 100;
constexpr int MAX_SAVED_LIST_SIZE = 100000;

// Gives text such as [4,-1,3] for error messages; an empty shape gives [].
std::string shapeText(const std::vector<int>& shape)
{
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0)
      s += ",";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

} // namespace

// The list is indexed by packed dim: packed 0 is unmapped, packed 1 holds original 1 and packed 2
// holds original 0.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XB(
    std::vector<std::optional<int>>{std::nullopt, 1, 0});
// These lists are indexed by original dim: original 0 goes to packed 2, original 1 is unmapped,
// original 2 goes to packed 0 and original 3 to packed 1.
const TensorDimensionMapping TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C =
    TensorDimensionMapping::createOriginalToPackedGeneral({{2}, {}, {0}, {1}},
                                                          3);
// Here it is the last original dim that is unmapped; originals 0, 1 and 2 go to packed 2, 0 and 1.
const TensorDimensionMapping
    TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST =
        TensorDimensionMapping::createOriginalToPackedGeneral(
            {{2}, {0}, {1}, {}}, 3);

TensorDimensionMapping::TensorDimensionMapping() = default;

// Builds a one-to-one mapping from a list indexed by packed dim. The number of filled entries is
// taken as the original order, so the values must be exactly 0 to k-1, each used once. For example
// {none, 1, 0} has k = 2 and gives the lists {2} and {1}, while {0, 2} also has k = 2 and is
// refused because 2 is out of range.
TensorDimensionMapping::TensorDimensionMapping(
    const std::vector<std::optional<int>>& list)
    : packedOrder(static_cast<int>(list.size())), packedToOrig(list)
{
  int k = 0;
  for (const auto& e : list)
    if (e.has_value())
      ++k;
  origToPacked.assign(k, {});
  for (int p = 0; p < packedOrder; ++p) {
    if (!list[p].has_value())
      continue;
    const int o = *list[p];
    if (o < 0 || o >= k)
      throw std::out_of_range("Illegal map provided. Plain dimension " +
                              std::to_string(o) + " is out of range");
    if (!origToPacked[o].empty())
      throw std::invalid_argument("Illegal map provided. Plain dimension " +
                                  std::to_string(o) +
                                  " appears more than once");
    origToPacked[o] = {p};
  }
  for (int o = 0; o < k; ++o)
    if (origToPacked[o].empty())
      throw std::invalid_argument("Illegal map provided. Plain dimension " +
                                  std::to_string(o) + " is left unmapped.");
}

TensorDimensionMapping::~TensorDimensionMapping() = default;

// Maps original dim i to packed dim i and leaves the remaining packed dims unmapped.
// createTrivial(2, 4) maps packed 0 and 1 and leaves 2 and 3 empty; a packed order of -1 means the
// same order as the original.
TensorDimensionMapping TensorDimensionMapping::createTrivial(int origOrder,
                                                             int packedOrder)
{
  if (packedOrder == -1)
    packedOrder = origOrder;
  else
    always_assert(origOrder <= packedOrder);
  std::vector<std::optional<int>> list(packedOrder);
  for (int i = 0; i < origOrder; ++i)
    list[i] = i;
  return TensorDimensionMapping(list);
}

// An entry of -1 marks an unmapped packed dim. Other values go on to the list constructor, which
// checks their range and uniqueness.
TensorDimensionMapping TensorDimensionMapping::createFromPerm(
    const std::vector<int>& perm)
{
  std::vector<std::optional<int>> list(perm.size());
  for (std::size_t p = 0; p < perm.size(); ++p)
    if (perm[p] != -1)
      list[p] = perm[p];
  return TensorDimensionMapping(list);
}

// Unlike the list constructor, this accepts original dims with no packed dim or with several. The
// range and duplicate checks happen in computeInverseMap, so packedOrder must be set before that
// call.
TensorDimensionMapping TensorDimensionMapping::createOriginalToPackedGeneral(
    const std::vector<std::vector<int>>& lists, int packedOrder)
{
  TensorDimensionMapping res;
  res.origToPacked = lists;
  res.packedOrder = packedOrder;
  res.computeInverseMap();
  return res;
}

// Gives each packed dim of the lists an original dim of its own, in list order. The lists {0,2}
// and {1} become {0}, {2} and {1}. Unmapped original dims contribute nothing and disappear, while
// the packed order stays the same.
TensorDimensionMapping TensorDimensionMapping::createWithSplitOrigDims(
    const TensorDimensionMapping& other)
{
  std::vector<std::vector<int>> lists;
  for (const auto& l : other.origToPacked)
    for (int p : l)
      lists.push_back({p});
  return createOriginalToPackedGeneral(lists, other.packedOrder);
}

// Recomputes the packed-to-original table and the general flag from the lists, and enforces that
// each packed dim is in range and claimed once. Edits that change the lists or the packed order
// rely on it for these checks. An original dim with more than one packed dim makes the mapping
// general.
void TensorDimensionMapping::computeInverseMap()
{
  packedToOrig.assign(std::max(packedOrder, 0), std::nullopt);
  isGeneral = false;
  for (int o = 0; o < getOrigOrder(); ++o) {
    if (origToPacked[o].size() > 1)
      isGeneral = true;
    for (int p : origToPacked[o]) {
      if (p < 0 || p >= packedOrder)
        throw std::out_of_range("Packed dim " + std::to_string(p) +
                                " is out of range for packed order " +
                                std::to_string(packedOrder));
      if (packedToOrig[p].has_value())
        throw std::invalid_argument("Duplicate dim");
      packedToOrig[p] = o;
    }
  }
}

bool TensorDimensionMapping::isOrigDimMapped(int origDim) const
{
  return !origToPacked.at(origDim).empty();
}

const std::vector<int>& TensorDimensionMapping::origToPackedDims(
    int origDim) const
{
  return origToPacked.at(origDim);
}

// Meant for callers that need a single packed dim, so both an unmapped and a split original dim
// are errors here. origToPackedDims returns the full list instead.
int TensorDimensionMapping::origToPackedDim(int origDim) const
{
  const std::vector<int>& l = origToPacked.at(origDim);
  if (l.size() == 1)
    return l[0];
  throw std::runtime_error(
      "Tensor dimension mapping " + toString(VERBOSITY_REGULAR) +
      " defined that original dimension " + std::to_string(origDim) +
      (l.empty() ? " is unmapped" : " is mapped to multiple dimensions"));
}

std::optional<int> TensorDimensionMapping::packedToOrigDim(int packedDim) const
{
  return packedToOrig.at(packedDim);
}

const std::vector<std::optional<int>>&
TensorDimensionMapping::getPackedToOrigMapping() const
{
  // For a split dim the table would show the same original dim at several packed positions but
  // lose their order within the list, which the shape splitting depends on.
  if (isGeneral)
    throw std::runtime_error(
        "getPackedToOrigMapping not implemented for general mapping");
  return packedToOrig;
}

std::vector<int> TensorDimensionMapping::getOrigToPackedMapping() const
{
  if (isGeneral)
    throw std::runtime_error(
        "getOrigToPackedMapping not implemented for general mapping");
  // Original dims without a packed dim keep the -1. The lists {2}, {}, {0}, {1} give 2, -1, 0, 1.
  std::vector<int> res(getOrigOrder(), -1);
  for (int p = 0; p < static_cast<int>(packedToOrig.size()); ++p)
    if (packedToOrig[p].has_value())
      res.at(*packedToOrig[p]) = p;
  return res;
}

std::vector<int> TensorDimensionMapping::getMappedPackedDims() const
{
  std::vector<int> res;
  for (int p = 0; p < packedOrder && p < static_cast<int>(packedToOrig.size());
       ++p)
    if (packedToOrig[p].has_value())
      res.push_back(p);
  return res;
}

std::vector<int> TensorDimensionMapping::getMappedOrigDims() const
{
  std::vector<int> res;
  for (int o = 0; o < getOrigOrder(); ++o)
    if (!origToPacked[o].empty())
      res.push_back(o);
  return res;
}

int TensorDimensionMapping::getFirstUnmappedPackedDim() const
{
  for (int p = 0; p < static_cast<int>(packedToOrig.size()); ++p)
    if (!packedToOrig[p].has_value())
      return p;
  throw std::runtime_error(
      "No unmapped packed dims left in tensor dimension mapping " +
      toString(VERBOSITY_REGULAR));
}

// Among the unmapped packed dims this picks the one with the largest tile size, the lowest index
// winning a tie. With tile sizes 8, 16, 16 and all three unmapped, the answer is 1.
int TensorDimensionMapping::getUnmappedPackedDimWithLargestTile(
    const TTShape& ttShape) const
{
  if (ttShape.getNumDims() != static_cast<int>(packedToOrig.size()))
    throw std::runtime_error("Tile layout: " +
                             ttShape.toString(VERBOSITY_REGULAR) +
                             " mismatches tensor dimension mapping: " +
                             toString(VERBOSITY_REGULAR));
  int best = -1;
  int bestTile = 0;
  for (int p = 0; p < static_cast<int>(packedToOrig.size()); ++p) {
    if (packedToOrig[p].has_value())
      continue;
    const int t = ttShape.getDim(p).getTileSize();
    // The first candidate is taken whatever its tile size; after that only a strictly larger tile
    // replaces it.
    if (best == -1 || t > bestTile) {
      best = p;
      bestTile = t;
    }
  }
  if (best == -1)
    throw std::runtime_error(
        "No unmapped packed dims left in tensor dimension mapping " +
        toString(VERBOSITY_REGULAR));
  return best;
}

// Checks that a complete shape fits this mapping. An unmapped packed dim must have original size
// 1, because a larger one would hold elements that belong to no original dim and the product in
// computeOriginalShape would miss them.
void TensorDimensionMapping::validateCompatible(const TTShape& ttShape) const
{
  always_assert(ttShape.getNumDims() == getOrder());
  always_assert(!ttShape.isIncomplete());
  for (int packedDim = 0; packedDim < getOrder(); ++packedDim)
    if (!packedToOrig.at(packedDim).has_value())
      always_assert(ttShape.getDim(packedDim).getOriginalSize() == 1);
}

bool TensorDimensionMapping::operator==(const TensorDimensionMapping& o) const
{
  // The packed-to-original table is not compared, since it follows from the lists and the packed
  // order. The order inside a list counts: {0,2} differs from {2,0}.
  return isGeneral == o.isGeneral && origToPacked == o.origToPacked &&
         packedOrder == o.packedOrder;
}

void TensorDimensionMapping::addMapping(int origDim,
                                        const std::vector<int>& packedDims)
{
  origToPacked.at(origDim);
  // A dim that already has packed dims is refused here; setOrigToPackedDims is the call that
  // replaces an existing list.
  always_assert(!isOrigDimMapped(origDim));
  origToPacked[origDim] = packedDims;
  computeInverseMap();
}

// Replaces the list of one original dim. An empty list unmaps it, and packed dims dropped from the
// old list become unmapped when the inverse table is rebuilt.
void TensorDimensionMapping::setOrigToPackedDims(
    int origDim, const std::vector<int>& packedDims)
{
  origToPacked.at(origDim) = packedDims;
  computeInverseMap();
}

// Opens an unmapped packed dim at the given position by moving the later ones up by one. With the
// lists {0} and {1}, adding at 1 gives {0} and {2} with packed dim 1 empty.
void TensorDimensionMapping::addUnmappedDim(int packedDim)
{
  for (auto& l : origToPacked)
    for (int& p : l)
      if (p >= packedDim)
        ++p;
  // The order has to grow before the rebuild, otherwise a dim shifted past the old end would be
  // rejected as out of range.
  ++packedOrder;
  computeInverseMap();
}

void TensorDimensionMapping::removeMergedPackedDims(int firstPackedDim,
                                                    int numDims)
{
  for (auto& l : origToPacked) {
    std::vector<int> nl;
    for (int p : l) {
      if (p >= firstPackedDim && p < firstPackedDim + numDims)
        continue;
      nl.push_back(p >= firstPackedDim + numDims ? p - numDims : p);
    }
    l = nl;
  }
  computeInverseMap();
}

// Frees a packed dim whose original dim maps to it alone. The original dim stays, now unmapped,
// and the packed order does not change. Both directions are updated in place, without a rebuild.
void TensorDimensionMapping::unmapPackedDim(int packedDim)
{
  std::optional<int> o = packedToOrigDim(packedDim);
  if (!o.has_value())
    throw std::runtime_error("Trying to unmap a dimension that has no origin");
  if (origToPacked.at(*o).size() > 1)
    throw std::runtime_error(
        "unmapping a dimension but it is not a trivial mapping");
  origToPacked[*o].clear();
  packedToOrig[packedDim].reset();
}

void TensorDimensionMapping::insertDim(int packedDim,
                                       int newPackedDim,
                                       bool after)
{
  if (packedToOrig.at(newPackedDim).has_value())
    throw std::runtime_error(
        "compressing a dimension into a non-empty dimension");
  std::optional<int> o = packedToOrig.at(packedDim);
  if (!o.has_value())
    throw std::runtime_error("compressing an empty dimension");
  std::vector<int>& l = origToPacked.at(*o);
  auto it = std::find(l.begin(), l.end(), packedDim);
  if (it == l.end())
    throw std::runtime_error("dimension not found in map when compressing");
  if (after)
    ++it;
  l.insert(it, newPackedDim);
  packedToOrig[newPackedDim] = *o;
}

void TensorDimensionMapping::insertDimAfter(int packedDim, int newPackedDim)
{
  insertDim(packedDim, newPackedDim, true);
}

void TensorDimensionMapping::insertDimBefore(int packedDim, int newPackedDim)
{
  insertDim(packedDim, newPackedDim, false);
}

// Drops original dims and renumbers the rest downwards. Their packed dims remain as unmapped dims,
// since the packed order is untouched. Repeated entries in dims have no further effect.
void TensorDimensionMapping::removeDimsFromOrig(const std::vector<int>& dims)
{
  std::set<int> toRemove;
  for (int d : dims) {
    // The at call is a range check: a bad index throws before the mapping has been changed.
    origToPacked.at(d);
    toRemove.insert(d);
  }
  std::vector<std::vector<int>> nl;
  for (int o = 0; o < getOrigOrder(); ++o)
    if (toRemove.count(o) == 0)
      nl.push_back(origToPacked[o]);
  origToPacked = nl;
  computeInverseMap();
}

// Unmaps packed dims of original size 1, except those of the original dims listed in dimsToKeep.
// With original sizes 1 and 5 at packed 0 and 2, the list {0,2} becomes {2}. An original dim may
// end up with an empty list but is not removed, and a split dim may become a plain one, which the
// rebuild reflects in the general flag.
void TensorDimensionMapping::removeDegenerateDims(
    const TTShape& ttShape, const std::vector<int>& dimsToKeep)
{
  always_assert(ttShape.getNumDims() == getOrder());
  for (int o = 0; o < getOrigOrder(); ++o) {
    if (std::find(dimsToKeep.begin(), dimsToKeep.end(), o) != dimsToKeep.end())
      continue;
    std::vector<int> nl;
    for (int p : origToPacked[o])
      if (ttShape.getDim(p).getOriginalSize() != 1)
        nl.push_back(p);
    origToPacked[o] = nl;
  }
  computeInverseMap();
}

// Makes the i-th original dim the old dim dims[i], or a new unmapped one for -1. Selecting 1, -1
// from the lists {2} and {1} gives {1} and {}, so packed dim 2 becomes unmapped. The new lists are
// built aside, so a bad or repeated index throws with the mapping unchanged.
void TensorDimensionMapping::selectOriginalDims(const std::vector<int>& dims)
{
  if (!(dims.size() <= static_cast<std::size_t>(getOrigOrder())))
    always_assert_fail("dims.size() <= getOrigOrder()", __FILE__, __LINE__, __func__);
  std::vector<std::vector<int>> nl;
  std::set<int> seen;
  for (int d : dims) {
    if (d == -1) {
      nl.push_back({});
      continue;
    }
    nl.push_back(origToPacked.at(d));
    if (!seen.insert(d).second)
      throw std::invalid_argument("Dimension " + std::to_string(d) +
                                  " repeats twice in dimension list");
  }
  origToPacked = nl;
  computeInverseMap();
}

void TensorDimensionMapping::reorderOriginalDims(
    const std::vector<int>& newOrder)
{
  if (!(newOrder.size() == static_cast<std::size_t>(getOrigOrder())))
    always_assert_fail("newOrder.size() == getOrigOrder()", __FILE__, __LINE__, __func__);
  // With -1 ruled out and the length equal to the original order, the range and repeat checks in
  // selectOriginalDims leave nothing but a true permutation.
  for (int dim : newOrder)
    always_assert(dim >= 0);
  selectOriginalDims(newOrder);
}

// Keeps the original dims from first up to but not including last. A slice from 1 to 3 keeps dims
// 1 and 2, which become 0 and 1; equal bounds drop all original dims.
void TensorDimensionMapping::sliceOriginalDims(int first, int last)
{
  always_assert(first <= last);
  std::vector<int> dims;
  for (int i = first; i < last; ++i)
    dims.push_back(i);
  selectOriginalDims(dims);
}

// ---------------------------------------------------------------------------
// Original and packed layouts

std::vector<int> TensorDimensionMapping::computeOriginalShape(
    const std::vector<int>& packedShape) const
{
  // An original dim without packed dims keeps size 1. One mapped to packed dims of sizes 4 and 3
  // gets 4 * 3 = 12.
  std::vector<int> res(getOrigOrder(), 1);
  for (int o = 0; o < getOrigOrder(); ++o)
    for (int p : origToPacked[o])
      res[o] *= packedShape.at(p);
  return res;
}

std::vector<int> TensorDimensionMapping::computeOriginalShape(
    const TTShape& ttShape) const
{
  // The validation comes first because the product below ignores unmapped packed dims and needs
  // known sizes.
  validateCompatible(ttShape);
  return computeOriginalShape(ttShape.getOriginalSizes(false));
}

// Returns the separate factors of one original dim in list order, where computeOriginalShape gives
// their product. The list is empty for an unmapped dim.
std::vector<int> TensorDimensionMapping::extractOriginalSizes(
    const TTShape& ttShape, int origDim) const
{
  always_assert(ttShape.getNumDims() == getOrder());
  always_assert(!ttShape.isIncomplete());
  std::vector<int> res;
  for (int p : origToPacked.at(origDim))
    res.push_back(ttShape.getDim(p).getOriginalSize());
  return res;
}

// Chooses a packed size for each packed dim. Along the list of an original dim, each packed dim
// but the last gets exactly its tile size, and the last takes what is left. Size 24 on the list
// {0,2} with tile size 8 at packed dim 0 gives 8 at dim 0 and 24 / 8 = 3 at dim 2. Unmapped packed
// dims keep size 1.
std::vector<int> TensorDimensionMapping::defaultSplitSizes(
    const std::vector<int>& originalShape,
    const std::vector<int>& tileShape) const
{
  if (!(tileShape.size() == static_cast<std::size_t>(getOrder())))
    always_assert_fail("tileShape.size() == getOrder()", __FILE__, __LINE__, __func__);
  if (!(originalShape.size() == static_cast<std::size_t>(getOrigOrder())))
    always_assert_fail("originalShape.size() == getOrigOrder()", __FILE__, __LINE__, __func__);
  std::vector<int> res(getOrder(), 1);
  int dynamicDim = -1;
  for (int o = 0; o < getOrigOrder(); ++o) {
    int logSize = originalShape[o];
    const std::vector<int>& l = origToPacked[o];
    // A size of -1 marks a dynamic dim. At most one is accepted, and it must have exactly one
    // packed dim, since an unknown size cannot be divided among several.
    if (logSize == -1) {
      if (dynamicDim != -1)
        throw std::runtime_error("Duplicate dynamic batch dim: " +
                                 std::to_string(dynamicDim) + " and " +
                                 std::to_string(o));
      dynamicDim = o;
      if (l.empty())
        throw std::runtime_error("TensorDimensionMapping: " +
                                 toString(VERBOSITY_REGULAR) +
                                 " must map a dynamic batch dimension " +
                                 std::to_string(o));
      if (l.size() > 1)
        throw std::runtime_error("TensorDimensionMapping: " +
                                 toString(VERBOSITY_REGULAR) +
                                 " maps the dynamic batch dimension " +
                                 std::to_string(o) +
                                 " to multiple packed dimensions");
      res.at(l[0]) = -1;
      continue;
    }
    if (l.empty()) {
      // Without a packed dim there is no place for more than one element along this original dim,
      // so only size 1 passes.
      if (logSize != 1)
        throw std::runtime_error(
            "Plain shape " + shapeText(originalShape) +
            " mismatches tensor dimension mapping: " +
            toString(VERBOSITY_REGULAR) + ", unmapped original dimension " +
            std::to_string(o) + " has a non-trivial size");
      continue;
    }
    for (std::size_t i = 0; i + 1 < l.size(); ++i) {
      const int ts = tileShape.at(l[i]);
      // The split must be exact: size 20 over a first tile of 8 leaves a remainder of 4 and is
      // refused.
      always_assert(logSize % ts == 0);
      logSize /= ts;
      res.at(l[i]) = ts;
    }
    res.at(l.back()) = logSize;
  }
  return res;
}

// Combines the sizes of a plain shape with the tile sizes and interleaving of a layout. Dims start
// out as if all were unmapped, then the mapped ones are overwritten with their share of the
// original sizes, and last the interleaving is copied while the result is assembled.
TTShape TensorDimensionMapping::buildSimpleTtShape(
    const PlainShape& plainShape,
    const TTShape& tileLayout,
    bool fullyDuplicateUnmapped) const
{
  if (plainShape.getOrder() != getOrigOrder())
    throw std::runtime_error(
        "Plain tensor metadata: " + plainShape.toString(VERBOSITY_REGULAR) +
        " has order that mismatches the original order of tensor dimension "
        "mapping: " +
        toString(VERBOSITY_REGULAR));
  if (tileLayout.getNumDims() != getOrder())
    throw std::runtime_error(
        "Tile layout: " + tileLayout.toString(VERBOSITY_REGULAR) +
        " has number of dims that mismatches the order of tensor dimension "
        "mapping: " +
        toString(VERBOSITY_REGULAR));
  // The layout must not bring original sizes of its own, as these are derived from plainShape.
  always_assert(tileLayout.areAllDimsIncomplete());
  std::vector<TTDim> dims;
  for (int n = 0; n < getOrder(); ++n) {
    const int t = tileLayout.getDim(n).getTileSize();
    // Placeholder for an unmapped dim: original size 1, either repeated over the whole tile or
    // present once. For a tile size of 8 the last argument is 8 or 1.
    dims.emplace_back(1, t, fullyDuplicateUnmapped ? t : 1);
  }
  std::vector<int> sizes =
      defaultSplitSizes(plainShape.getShape(), tileLayout.getTileSizes());
  for (const auto& l : origToPacked)
    for (int p : l)
      dims[p] = TTDim(sizes[p], tileLayout.getDim(p).getTileSize(), 1);
  TTShape res;
  for (int n = 0; n < getOrder(); ++n) {
    const TTDim& layoutDim = tileLayout.getDim(n);
    dims[n].setInterleaved(layoutDim.isInterleaved(), 1);
    if (layoutDim.isInterleaved()) {
      const int e = layoutDim.getExternalSize();
      // The external size of the layout is taken over only if it does not exceed the original size
      // of the new dim; otherwise the dim keeps what setInterleaved gave it.
      if (e >= 0 && e <= dims[n].getOriginalSize())
        dims[n].setInterleavedExternalSize(e);
    }
    // addDim validates the growing shape, so counts that do not fit an int are reported here with
    // the dim that caused them.
    res.addDim(dims[n]);
  }
  return res;
}

// Entry p of the result is the packed dim of src that holds the same original dim as packed dim p
// here. If this mapping is none, 1, 0 by packed dim and src is 0, 1, the result is -1, 1, 0.
std::vector<int> TensorDimensionMapping::computePackedDimsConvertingPermutation(
    const TensorDimensionMapping& src) const
{
  if (isGeneral || src.isGeneral)
    throw std::invalid_argument(
        "computePackedDimsConvertingPermutation is currently not supported for "
        "general maps (split dimensions)");
  std::vector<int> res;
  for (int p = 0; p < getOrder(); ++p) {
    std::optional<int> o = packedToOrig.at(p);
    if (!o.has_value()) {
      res.push_back(-1);
      continue;
    }
    if (*o >= src.getOrigOrder())
      throw std::runtime_error("Destination map " +
                               toString(VERBOSITY_REGULAR) +
                               " has logical dimensions " + std::to_string(*o) +
                               " out of range for source map " +
                               src.toString(VERBOSITY_REGULAR));
    const std::vector<int>& srcPacked = src.origToPacked.at(*o);
    // An original dim known to src but without a packed dim there has no source position, so it
    // gives -1 just like an unmapped dim of this mapping.
    if (srcPacked.empty()) {
      res.push_back(-1);
      continue;
    }
    always_assert(srcPacked.size() == 1);
    res.push_back(srcPacked[0]);
  }
  return res;
}

// Copies the elements of an original tensor into a new tensor of the packed shape. The source
// iterator leads, and the target attached to it moves the destination iterator along according to
// the lists. The result is built aside, so tensor keeps its contents if the validation throws.
void TensorDimensionMapping::mapTensor(DoubleTensor& tensor,
                                       const std::vector<int>& newShape) const
{
  std::vector<int> shape = tensor.getShape();
  TensorIterator srcIt(shape, true);
  TensorIterator dstIt(newShape, true);
  DoubleTensor res(newShape);
  GeneralRemapIteratorTarget target(dstIt, origToPacked);
  target.validate(shape);
  srcIt.setTarget(target);
  // The do-while loop reads an element before it advances, so an empty tensor must not enter it.
  if (tensor.size() > 0) {
    do {
      res.at(dstIt.getPos()) = tensor.at(srcIt.getPos());
    } while (srcIt.next());
  }
  tensor = std::move(res);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(
    DoubleTensor& tensor) const
{
  // A split dim needs to know how its size is divided, which the mapping alone does not tell; the
  // overload with a shape supplies that.
  if (isGeneral)
    throw std::runtime_error("convertTensorFromOrigToPacked without ttshape "
                             "not implemented for generalized");
  std::vector<int> shape = tensor.getShape();
  if (tensor.order() != getOrigOrder())
    throw std::runtime_error(
        "Original tensor of shape: " + shapeText(shape) +
        " has order that mismatches the original order of tensor dimension "
        "mapping: " +
        toString(VERBOSITY_REGULAR));
  // Unmapped packed dims keep size 1. With the packed list none, 1, 0, a tensor of shape [5,7]
  // becomes [1,7,5].
  std::vector<int> newShape(getOrder(), 1);
  for (int o = 0; o < getOrigOrder(); ++o) {
    const std::vector<int>& dims = origToPacked[o];
    if (!dims.empty()) {
      always_assert(dims.size() == 1);
      newShape.at(dims[0]) = shape[o];
    } else if (shape[o] != 1) {
      throw std::runtime_error(
          "Original tensor of shape: " + shapeText(shape) +
          " mismatches tensor dimension mapping: " +
          toString(VERBOSITY_REGULAR) + ", unmapped original dimension " +
          std::to_string(o) + " must be of size 1 in the tensor");
    }
  }
  mapTensor(tensor, newShape);
}

void TensorDimensionMapping::convertTensorFromOrigToPacked(
    DoubleTensor& tensor, const TTShape& ttShape) const
{
  // Without split dims the packed sizes follow from the tensor alone, and ttShape is not
  // consulted.
  if (!isGeneral) {
    convertTensorFromOrigToPacked(tensor);
    return;
  }
  // A complete shape dictates the packed sizes itself. An incomplete one offers its tile sizes,
  // from which defaultSplitSizes derives the division.
  std::vector<int> newShape =
      ttShape.isIncomplete()
          ? defaultSplitSizes(tensor.getShape(), ttShape.getTileSizes())
          : ttShape.getOriginalSizes(false);
  mapTensor(tensor, newShape);
}

// The reverse copy, which needs no tile shape even for split dims, because the original sizes are
// products of the packed ones.
void TensorDimensionMapping::convertTensorFromPackedToOrig(
    DoubleTensor& tensor) const
{
  std::vector<int> shape = tensor.getShape();
  if (tensor.order() != getOrder())
    throw std::runtime_error(
        "Packed tensor of shape: " + shapeText(shape) +
        " has order that mismatches the order of tensor dimension mapping: " +
        toString(VERBOSITY_REGULAR));
  std::vector<int> origShape = computeOriginalShape(shape);
  // The original side leads here too, since the lists run from original to packed dims; compared
  // with mapTensor only the direction of the copy changes.
  TensorIterator origIt(origShape, true);
  TensorIterator packedIt(shape, true);
  GeneralRemapIteratorTarget target(packedIt, origToPacked);
  target.validate(origShape);
  origIt.setTarget(target);
  DoubleTensor res(origShape);
  if (res.size() > 0) {
    do {
      res.at(origIt.getPos()) = tensor.at(packedIt.getPos());
    } while (origIt.next());
  }
  tensor = std::move(res);
}

// ---------------------------------------------------------------------------
// Persistence and printing

std::streamoff TensorDimensionMapping::save(std::ostream& out) const
{
  std::streamoff n = 0;
  BinIoUtils::writeBool(out, isGeneral);
  BinIoUtils::writeSizeT(out, origToPacked.size());
  n += 9;
  for (const auto& l : origToPacked) {
    BinIoUtils::writeDimIntVector(out, l);
    n += 4 + 4 * static_cast<std::streamoff>(l.size());
  }
  BinIoUtils::writeDimInt(out, packedOrder);
  BinIoUtils::writeSizeT(out, packedToOrig.size());
  n += 12;
  for (const auto& e : packedToOrig) {
    BinIoUtils::writeOptionalDimInt(out, e);
    n += e.has_value() ? 5 : 1;
  }
  return n;
}

// Reads the fields in the order save wrote them, into locals, and assigns the members at the end,
// so a refused record leaves the mapping as it was.
std::streamoff TensorDimensionMapping::load(std::istream& in)
{
  std::streamoff n = 0;
  const bool general = BinIoUtils::readBool(in);
  const std::size_t numOrig =
      BinIoUtils::readSizeTChecked(in, MAX_SAVED_ORIG_DIMS);
  n += 9;
  std::vector<std::vector<int>> lists;
  for (std::size_t i = 0; i < numOrig; ++i) {
    lists.push_back(BinIoUtils::readDimIntVector(in, MAX_SAVED_LIST_SIZE));
    n += 4 + 4 * static_cast<std::streamoff>(lists.back().size());
  }
  const int order = BinIoUtils::readDimInt(in);
  const std::size_t numPacked =
      BinIoUtils::readSizeTChecked(in, MAX_SAVED_PACKED_DIMS);
  n += 12;
  std::vector<std::optional<int>> entries;
  for (std::size_t i = 0; i < numPacked; ++i) {
    entries.push_back(BinIoUtils::readOptionalDimInt(in));
    n += entries.back().has_value() ? 5 : 1;
  }
  if (!in)
    throw std::runtime_error(
        "TensorDimensionMapping::load: unexpected end of stream");
  // The saved record is untrusted: refuse a mapping whose two directions do
  // not agree or that names dims out of range, before anything is replaced.
  const std::string corrupt =
      "TensorDimensionMapping::load: inconsistent saved mapping";
  // The sign is tested first because a negative order would turn into a huge value in the unsigned
  // comparison.
  if (order < 0 || static_cast<std::size_t>(order) != numPacked)
    throw std::runtime_error(corrupt);
  // Rebuilds the packed-to-original direction from the lists, with -1 for a packed dim nobody
  // claims, to compare it with the saved entries. The lists {2} and {1} over three packed dims
  // give -1, 1, 0.
  std::vector<int> owner(numPacked, -1);
  for (std::size_t o = 0; o < lists.size(); ++o)
    for (int p : lists[o]) {
      // The range test has to precede the lookup in owner. An owner already set means that two
      // list entries name the same packed dim.
      if (p < 0 || p >= order || owner[p] != -1)
        throw std::runtime_error(corrupt);
      owner[p] = static_cast<int>(o);
    }
  for (std::size_t p = 0; p < numPacked; ++p)
    if (entries[p].value_or(-1) != owner[p])
      throw std::runtime_error(corrupt);
  isGeneral = general;
  origToPacked = std::move(lists);
  packedOrder = order;
  packedToOrig = std::move(entries);
  return n;
}

void TensorDimensionMapping::debugPrint(const std::string& title,
                                        Verbosity verbosity,
                                        std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "TensorDimensionMapping", title);
    out << std::endl << std::flush;
  }
  out << "plainToPacked: [";
  for (std::size_t o = 0; o < origToPacked.size(); ++o) {
    if (o > 0)
      out << ", ";
    PrintUtils::printContainerAll(out, origToPacked[o], false, "");
  }
  out << "] (packedOrder=" << packedOrder << ")";
  out << " packedToPlain=";
  // Unmapped packed dims print as an underscore and each entry is followed by a comma, so the
  // table none, 1, 0 ends the text with _,1,0, and no line break.
  for (const auto& e : packedToOrig) {
    if (e.has_value())
      out << *e;
    else
      out << "_";
    out << ",";
  }
}

} // namespace kestrova
