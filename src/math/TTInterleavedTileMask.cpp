/*
 * Builds the 0/1 slot masks that drop output slots of an interleaved convolution when their input
 * falls outside the image. init() walks the output shape with TTIterator and stores the image
 * coordinates of the first tile's slots and of every tile's start; genMask() adds the two and
 * tests the sum in both image dimensions. init() must run before genMask(), which only reads the
 * stored lists.
 */
#include "math/TTInterleavedTileMask.h"

#include <ostream>

#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/TTConvConfig.h"
#include "math/TTIterator.h"

namespace kestrova {

namespace {

// What a mask needs of one image dimension.
struct DimLimits
{
  int inputSize;
  int outputSize;
  int stride;
  int internalStride;

  // Whether output element i, read at input i * stride + shift, is real and
  // reads inside the input.
  bool keeps(int i, int shift) const
  {
    if (i % internalStride != 0 || i >= outputSize)
      return false;
    // With stride 2 and inputSize 5, shift -1 puts output 0 at input -1 and shift 1 puts output 2
    // at input 5: both are rejected, while output 1 reads input 1 or 3 and is kept.
    const int in = i * stride + shift;
    return in >= 0 && in < inputSize;
  }
};

} // namespace

TTInterleavedTileMask::TTInterleavedTileMask(const TTConvConfig& config)
    : config(&config)
{
}

TTInterleavedTileMask::~TTInterleavedTileMask() = default;

void TTInterleavedTileMask::init(const TTShape& outputShape)
{
  shape = outputShape;
  const int rowsDim = config->imageDims[0].dim;
  const int colsDim = config->imageDims[1].dim;
  TTIterator it(shape);
  firstTile.clear();
  firstTile.reserve(config->getHeContext().slotCount());
  // nextInTile() stops at unused slots too, so entry s belongs to slot s; skipping them would
  // shift the later entries.
  do {
    firstTile.emplace_back(it.getLogicalCurrent().at(rowsDim),
                           it.getLogicalCurrent().at(colsDim));
  } while (it.nextInTile());
  offsets.clear();
  offsets.reserve(shape.getNumUsedTiles());
  TTIterator tiles(shape);
  // The entries follow nextTile() order, so outputTileIndex must count tiles in that order.
  do {
    offsets.emplace_back(tiles.getLogicalCurrent().at(rowsDim),
                         tiles.getLogicalCurrent().at(colsDim));
  } while (tiles.nextTile());
}

bool TTInterleavedTileMask::genMask(std::vector<int>& mask,
                                    int rowShift,
                                    int colShift,
                                    int outputTileIndex) const
{
  const int slots = config->getHeContext().slotCount();
  mask.clear();
  if (slots <= 0)
    return false;
  mask.reserve(slots);
  DimLimits lim[2];
  for (int n = 0; n < 2; ++n) {
    const TTConvConfig::ImageDimInfo& e = config->imageDims[n];
    config->inputShape.validateDimExists(e.dim);
    shape.validateDimExists(e.dim);
    lim[n] = {config->inputShape.getDim(e.dim).getOriginalSize(),
              shape.getDim(e.dim).getOriginalSize(), e.stride,
              e.internalStride};
  }
  // The tile part and the in-tile part of a logical index simply add up: with external size 3,
  // in-tile index 2 of tile 1 gives 6 + 1 = 7. at() throws for a tile that init() did not record.
  const std::pair<int, int>& base = offsets.at(outputTileIndex);
  bool anyZero = false;
  for (int s = 0; s < slots; ++s) {
    const std::pair<int, int>& p = firstTile.at(s);
    const bool keep = lim[0].keeps(p.first + base.first, rowShift) &&
                      lim[1].keeps(p.second + base.second, colShift);
    mask.push_back(keep ? 1 : 0);
    anyZero = anyZero || !keep;
  }
  return anyZero;
}

void TTInterleavedTileMask::debugPrint(const std::string& title,
                                       Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "InterleavedTileMask", title);
  out << std::endl << "First tile: " << std::endl;
  for (const auto& p : firstTile)
    out << "\t" << p.first << "," << p.second << std::endl;
  out << "Offsets: " << std::endl;
  for (const auto& p : offsets)
    out << "\t" << p.first << "," << p.second << std::endl;
}

} // namespace kestrova
