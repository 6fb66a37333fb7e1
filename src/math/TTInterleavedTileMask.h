#ifndef KESTROVA_MATH_TTINTERLEAVEDTILEMASK_H_
#define KESTROVA_MATH_TTINTERLEAVEDTILEMASK_H_

#include <utility>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/TTShape.h"

namespace kestrova {

class TTConvConfig;

/// The padding masks of an interleaved convolution: for one output tile and
/// one kernel position, a 0/1 entry per slot that is 1 exactly when the slot
/// holds a real output element whose input element, for that kernel
/// position, lies inside the input image.
///
/// init() computes the logical (row, column) of every slot of the first
/// output tile and of the first slot of every output tile; afterwards the
/// object is read-only and genMask may be called from many threads at once.
/// The configuration is not owned and must outlive the mask.
class TTInterleavedTileMask : public Printable
{
public:
  explicit TTInterleavedTileMask(const TTConvConfig& config);
  ~TTInterleavedTileMask() override;

  /// Copies the output shape and fills the per-slot and per-tile indexes.
  void init(const TTShape& outputShape);

  /// Fills mask (one entry per slot of the context) for the kernel shifts
  /// and the output tile; true when at least one entry is 0.
  bool genMask(std::vector<int>& mask,
               int rowShift,
               int colShift,
               int outputTileIndex) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  const TTConvConfig* config;
  TTShape shape;
  std::vector<std::pair<int, int>> firstTile;
  std::vector<std::pair<int, int>> offsets;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTINTERLEAVEDTILEMASK_H_
