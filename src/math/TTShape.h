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

  /// The diagonal-layout check of a diagonalized shape.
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
  void setOriginalSizes(const std::vector<int>& orgSizes,
                        bool keepInterleavedExternalSizes = false);
  void allowDimPacking(int dim,
                       const std::vector<TTDimTilingMethod>& tilingMethods,
                       const std::vector<TTDimFlag>& flags,
                       const std::string& operationName) const;
  void setDiagonalized(bool val);

  bool operator==(const TTShape& other) const;
  bool operator!=(const TTShape& other) const { return !(*this == other); }

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  bool diagonalized = false;
  std::vector<TTDim> dims;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTSHAPE_H_
