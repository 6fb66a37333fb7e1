#ifndef KESTROVA_MATH_TTSHAPE_H_
#define KESTROVA_MATH_TTSHAPE_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"
#include "math/TTDim.h"

namespace kestrova {

/// The shape of a tile tensor: an ordered list of TTDims and a flag telling
/// whether the first two dims form a diagonalized matrix layout.
///
/// Slots inside a tile are laid out row-major over the tile sizes (the last
/// dim is contiguous); tiles are ordered column-major over the external sizes
/// (dim 0 varies fastest). A value type.
///
/// Every change of a shape through its own operations, and every load, ends
/// with validate: a refused change leaves the shape as it was (only
/// setDiagonalized keeps its flag). The counts (tiles, slots, original slots)
/// are products over the dims, computed in checked 64-bit arithmetic: a shape
/// whose counts do not fit an int is refused, naming the dim.
class TTShape : public SaveableBasic
{
public:
  TTShape();
  TTShape(std::initializer_list<int> tileSizes);
  explicit TTShape(const std::vector<int>& tileSizes);
  TTShape(const TTShape&) = default;
  TTShape& operator=(const TTShape&) = default;
  ~TTShape() override;

  int getNumDims() const { return static_cast<int>(dims.size()); }
  /// A dim changed through the non-const form passes the dim's own checks
  /// but not the shape's: save runs them again.
  TTDim& getDim(int i);
  const TTDim& getDim(int i) const;
  bool isDiagonalized() const { return diagonalized; }

  std::vector<int> getTileSizes() const;
  std::vector<int> getExternalSizes() const;
  std::vector<int> getOriginalSizes(bool includeDuplications = false) const;
  int getNumUsedTiles() const;
  int getNumSlotsInTile() const;
  int getNumOriginalSlots() const;
  int getRotateOffsetOfDim(int dim) const;
  bool isIncomplete() const;
  bool areAllDimsIncomplete() const;
  int getNumIncompleteDims() const;
  bool containsUnknownUnusedSlots() const;
  bool includesDuplicatedSlots() const;
  int getNumComplexPackedDims() const;
  int getComplexPackedDim() const;
  bool isDegenerateTileDim(int dim) const;
  bool isRotatable(int dim) const;
  bool isBatchPacking(int expectedNumDims = -1) const;
  std::string tileLayoutToString() const;

  /// The checks every change and load runs: the numbers of tiles, of slots
  /// in a tile and of original slots fit an int, and a diagonalized shape has
  /// the diagonal layout.
  void validate() const;
  void validateDimExists(int dim) const;

  /// Writes the shape error report to the standard error stream.
  void printError(const std::string& message, int dim) const;
  [[noreturn]] void reportError(const std::string& message, int dim) const;
  [[noreturn]] void reportError(const std::string& message,
                                const TTShape& expectedShape) const;
  [[noreturn]] void reportError(const std::string& message,
                                int dim,
                                const TTDim& expectedDim) const;

  // ---- Shape edits (the shape algebra) ----
  /// Inserts dim before position pos, or appends it when pos is negative or
  /// not below the number of dims.
  void addDim(const TTDim& dim, int pos = -1);
  /// Inserts a copy of dim before index (at the end when index equals the
  /// number of dims).
  void insertDimAt(const TTDim& dim, int index);
  /// Removes a dim; a shape never shrinks below two dims this way.
  void removeDim(int dim);
  /// The new i-th dim is the old dim order[i]; order must be a permutation.
  void reorderDims(const std::vector<int>& order);
  /// Splits a plain dim into two adjacent dims of tile sizes tileSize1 and
  /// tileSize2 (product: the old tile size); every element keeps its slot.
  void splitDimTile(int dim, int tileSize1, int tileSize2);
  void setOriginalSizes(const std::vector<int>& orgSizes,
                        bool keepInterleavedExternalSizes = false);
  void setOriginalSizes(std::initializer_list<int> orgSizes,
                        bool keepInterleavedExternalSizes = false);
  void allowDimPacking(int dim,
                       const std::vector<TTDimTilingMethod>& tilingMethods,
                       const std::vector<TTDimFlag>& flags,
                       const std::string& operationName) const;
  /// Turns the diagonalized layout of dims 0 and 1 on (block size: the
  /// product of their tile sizes) or off. The flag keeps the new value even
  /// when the layout is then refused.
  void setDiagonalized(bool val);

  // Blanket changes, applied to every dim in order.
  void setAllInterleaved();
  void setAllUnusedSlotsUnknown();
  void clearUnknowns();
  void removeDuplications();

  // ---- Compatibility and derived shapes ----
  /// Whether tile tensors of this shape and other may meet in an
  /// element-wise operator of the given kind (broadcasting fully duplicated
  /// dims). Diagonalized shapes are never compatible.
  bool isCompatible(const TTShape& other,
                    ActionType at = OTHER_ACTION_TYPE) const;
  /// Throws std::invalid_argument (after a report to the error stream) when
  /// the shapes are not compatible.
  void assertCompatible(const TTShape& other,
                        ActionType at = OTHER_ACTION_TYPE,
                        const std::string& title = "") const;
  /// Turns this shape into the shape of the result of an element-wise
  /// operator on this and other (both compatible).
  void applyCompatibilityAdjustments(const TTShape& other, ActionType at);
  TTShape getWithDuplicatedDim(int dim) const;
  TTShape getWithDuplicatedDims(const std::vector<int>& dimsToDuplicate) const;
  TTShape getWithDuplicatedDims(
      std::initializer_list<int> dimsToDuplicate) const;
  /// The dims [first, last).
  TTShape getSubShape(int first, int last) const;
  /// The same tile sizes and interleaving, every original size unknown.
  TTShape getIncompleteTileSizesAndInterleaved() const;
  /// Reports an error unless every entry is 0 (any size) or equals the
  /// original size of its dim.
  void assertOriginalSizes(const std::vector<int>& orgSizes) const;

  bool operator==(const TTShape& other) const;
  bool operator!=(const TTShape& other) const { return !(*this == other); }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Writes the number of dims, the diagonalized flag and every dim. A
  /// shape that load would refuse (its dims changed through getDim so that
  /// validate fails) is refused as load refuses it, before anything is
  /// written.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  /// What load accepts of a whole shape, and save checks before it writes:
  /// at most the saved limit of dims (std::runtime_error "<where>: number of
  /// dims ..."), and validate.
  void validateSaved(const char* where) const;

  /// Applies change to a copy of this shape and takes the copy once it
  /// passes validate.
  template <class F>
  void changeChecked(F&& change);
  /// The product of sizes (one per dim from firstDim on): "number of <what>",
  /// counted in <unit>, reported naming the dim when it leaves the int range.
  int checkedCount(const std::vector<int>& sizes,
                   const std::string& what,
                   const std::string& unit,
                   int firstDim = 0) const;

  bool diagonalized = false;
  std::vector<TTDim> dims;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTSHAPE_H_
