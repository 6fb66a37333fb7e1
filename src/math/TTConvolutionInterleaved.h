#ifndef KESTROVA_MATH_TTCONVOLUTIONINTERLEAVED_H_
#define KESTROVA_MATH_TTCONVOLUTIONINTERLEAVED_H_

#include <memory>
#include <mutex>
#include <vector>

#include "math/CTileTensor.h"
#include "math/TTConvConfig.h"
#include "math/TTShape.h"

namespace kestrova {

class CTileRotationCache;
class HeContext;
class TensorIterator;
class Tile;
class TTConvFilters;

/// Two-dimensional convolution (or, without filters, the masked window sum
/// of average pooling) of an encrypted tile tensor whose image dimensions are
/// interleaved. No data moves between tiles: each contribution is one input
/// tile rotated inside itself, multiplied by one (masked) filter tile and
/// added raw into one output tile; one relinearise-and-rescale per output
/// tile follows the loop.
///
/// The input tiles are processed in a parallel loop, each free thread taking
/// the next tile, costliest first (by the rotations and products it needs);
/// additions into one output tile are guarded by that tile's own mutex.
/// Results do not depend on the number of threads. The filters must outlive
/// this object.
class TTConvolutionInterleaved
{
public:
  /// The per-thread state of one image dimension for one input tile.
  struct ImageDimRunInfo
  {
    const TTConvConfig::ImageDimInfo* info = nullptr;
    int inputTileIndex = 0;
    int shift = 0;
    int outputTileIndex = 0;
    int rotation = 0;
  };

  /// Validates the input's shape and computes the output shape.
  TTConvolutionInterleaved(std::shared_ptr<const CTileTensor> input,
                           const TTConvFilters& filters);

  /// The convolution, of the output shape split for internal strides; the
  /// filters' cache is empty again when this returns (or throws).
  CTileTensor getConvolution();

  /// Bootstraps the input when automatic bootstrapping asks for it, then
  /// checks the chain indexes of input and filters.
  void checkAndValidateChainIndexes();

  /// Fills shift, outputTileIndex and rotation of rec for image dimension k
  /// and the kernel position of filterIt; false when this position sends
  /// nothing from the input tile to any output tile.
  bool findOutputIndexAndInputRotation(int k,
                                       ImageDimRunInfo& rec,
                                       const TensorIterator& filterIt) const;

  /// Adds the input tile rotated by rotation slots, times filter when not
  /// null, into out under its mutex.
  void addContributionToOutputTile(CTile& out,
                                   std::mutex& outMutex,
                                   CTileRotationCache& cache,
                                   const Tile* filter,
                                   int rotation) const;

  /// Adds rotated (an input tile already rotated), times filter when not
  /// null, into out under its mutex.
  void addRotatedToOutputTile(CTile& out,
                              std::mutex& outMutex,
                              const CTile& rotated,
                              const Tile* filter) const;

  const TTShape& getOutputShape() const { return outputShape; }

private:
  /// One input tile's contribution to one output tile: the input tile
  /// rotated by rotation slots, times the masked filter tile.
  struct Contribution
  {
    int outputTile = 0;
    int filterIndex = -1;
    int rowShift = 0;
    int colShift = 0;
    int rotation = 0;
  };

  const HeContext& he;
  std::shared_ptr<const CTileTensor> input;
  const TTConvFilters& filters;
  TTConvConfig config;
  TTShape outputShape;

  /// The contributions of input tile i, in the order of the filters'
  /// external iterator.
  std::vector<Contribution> planInputTile(int i, bool withFilters) const;
  /// The input tiles, costliest first (ties in order of index).
  std::vector<int> orderByCost(
      const std::vector<std::vector<Contribution>>& plans) const;
  /// Turns the output tiles that received no contribution into encryptions
  /// of 0 at the chain index and scale of the others.
  void fillEmptyOutputTiles(CTileTensor& res, int chainIndexIfAllEmpty) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTCONVOLUTIONINTERLEAVED_H_
