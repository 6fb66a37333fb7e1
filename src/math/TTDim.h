#ifndef KESTROVA_MATH_TTDIM_H_
#define KESTROVA_MATH_TTDIM_H_

#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

class TTShape;

/// Kinds of element-wise operators, for the compatibility rules of dims.
enum ActionType
{
  ADDITIVE_ACTION_TYPE = 0,
  MULTIPLICATIVE_ACTION_TYPE = 1,
  OTHER_ACTION_TYPE = 2
};

/// Tiling methods an operation accepts (packing guard). The fixed underlying
/// type keeps any int a valid value, so the guard can reject unknown ones.
enum TTDimTilingMethod : int
{
  BASIC_TILING = 0,
  INTERLEAVED_TILING = 1
};

/// Special dim layouts an operation accepts (packing guard).
enum TTDimFlag : int
{
  COMPLEX_PACKED_DIM = 0,
  DIAGONALIZED_DIM = 1,
  UNKNOWN_UNUSED_SLOTS_DIM = 2,
  FULLY_DUPLICATED_DIM = 3,
  CUSTOM_DUPLICATED_DIM = 4
};

/// How one dim of a logical tensor is laid out in a tile tensor: its number
/// of elements (originalSize, -1 while incomplete), the slots it takes in one
/// tile (tileSize, a power of 2), the number of tiles along it, and the
/// special layouts (duplication, interleaving, complex packing,
/// diagonalization, unknown values in unused slots). A small value type.
class TTDim : public SaveableBasic
{
public:
  TTDim(int originalSize,
        int tileSize,
        int numDuplicated = 1,
        bool areUnusedSlotsUnknown = false,
        bool interleaved = false,
        bool isComplexPacked = false);
  TTDim(const TTDim&) = default;
  TTDim& operator=(const TTDim&) = default;
  ~TTDim() override;

  int getOriginalSize() const { return originalSize; }
  int getTileSize() const { return tileSize; }
  int getNumDuplicated() const { return numDuplicated; }
  bool getAreUnusedSlotsUnknown() const { return areUnusedSlotsUnknown; }
  bool getIsComplexPacked() const { return isComplexPacked; }
  bool isInterleaved() const { return interleaved; }
  bool isIncomplete() const { return originalSize == -1; }
  bool isDegenerateTile() const { return tileSize == 1; }
  bool isFullyDuplicated() const;
  bool isDiagonalized() const { return diagonalized; }
  int getDiagonalizedBlockSize() const { return diagonalizedBlockSize; }
  int getDiagonalizedDimIndex() const { return diagonalizedDimIndex; }

  int getNumDuplicatedSlots() const;
  int getOriginalSizeSlots() const;
  int getMinimalExternalSize() const;
  int getExternalSize() const;
  int getNumUsedSlots() const;
  int getNumUnusedSlots() const;
  int getMaxUsedSlotsInTile() const;
  TTDim getAsIncompleteTileSizeAndInterleaved() const;

  TTDim& setTileSize(int tileSize);
  TTDim& setNumDuplicated(int numDuplicated);
  TTDim& setAreUnusedSlotsUnknown(bool areUnknown);
  TTDim& setIsComplexPacked(bool val);
  TTDim& setUnusedSlotsUnknown();
  TTDim& setFullyDuplicated();
  void setIncomplete();
  TTDim& setOriginalSize(int newSize, bool keepInterleavedExternalSize = false);
  TTDim& setInterleaved(bool interleaved, int externalSizeDivisor = 1);
  TTDim& setInterleavedExternalSize(int newSize);
  void setDiagonalized(bool diagonalized, int blockSize, int dimIndex);
  TTDim& duplicate(int dup = -1);
  TTDim& reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize);
  void reinterpretOriginalSize(int newOriginalSize);
  void applyCompatibilityAdjustments(const TTDim& other, ActionType at);

  bool isCompatible(const TTDim& other, ActionType at) const;
  bool isEqualOnOriginalSlots(const TTDim& other,
                              bool enforceInterleavedExternalSize = true) const;
  bool canBecomeFullyDuplicated(bool allowUnknown) const;
  bool operator==(const TTDim& other) const;
  bool operator!=(const TTDim& other) const { return !(*this == other); }
  void validateValues() const;

  /// Throws when this dim has a layout the operation does not accept.
  void allowPacking(const std::vector<TTDimTilingMethod>& tilingMethods,
                    const std::vector<TTDimFlag>& flags,
                    const std::string& operationName) const;
  void allowPackingImpl(const std::vector<TTDimTilingMethod>& tilingMethods,
                        const std::vector<TTDimFlag>& flags,
                        const std::string& operationName,
                        const TTShape* shape,
                        int dim) const;
  [[noreturn]] static void reportPackingError(const std::string& what,
                                              const std::string& operationName,
                                              const TTShape* shape,
                                              int dim);

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  /// Whether the slots of the original size can be counted
  /// (getOriginalSizeSlots): always, but for a complex-packed dim, whose
  /// original size must be even or a single duplicated value.
  bool originalSizeSlotsDefined() const;

  int originalSize;
  int externalSize;
  int tileSize;
  int numDuplicated;
  bool areUnusedSlotsUnknown;
  bool interleaved;
  bool isComplexPacked;
  bool diagonalized = false;
  int diagonalizedBlockSize = -1;
  int diagonalizedDimIndex = -1;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTDIM_H_
