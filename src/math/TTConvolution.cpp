/*
 * Convolves an encrypted image that keeps each pixel in its own tile, with the slots of a tile
 * holding independent samples. validateConvolution first establishes the layouts, strides and
 * chain indices that the arithmetic takes for granted. getConvolution then computes every output
 * tile in a parallel task of its own, summing raw products over the filter window before
 * relinearizing, rescaling and adding the bias. buildConvolutionOutput wraps the resulting flat
 * vector, in which the filter index varies fastest, then the column, then the row, into a tile
 * tensor.
 */
#include "math/TTConvolution.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TileTensor.h"

namespace kestrova {

namespace {

// dim has tile size 1 (and, when orig is not negative, original size orig).
bool isSingleSlot(const TTDim& dim, int orig = -1)
{
  return dim.getTileSize() == 1 && (orig < 0 || dim.getOriginalSize() == orig);
}

// The last dimension of a filters or bias tensor: the input's tile size and
// at least as many duplicates as the input has used slots.
bool coversInputSlots(const TTDim& dim, const TTDim& inputSlots)
{
  // For an input dimension of 5 used slots in tiles of 8, a filter value repeated 5 or 8 times
  // passes, while 4 copies would leave the fifth sample without a weight.
  return dim.getTileSize() == inputSlots.getTileSize() &&
         dim.getNumDuplicated() >= inputSlots.getOriginalSize();
}

} // namespace

void TTConvolution::validateConvolution(const CTileTensor& input,
                                        const TileTensor& filters,
                                        const TileTensor* biases,
                                        int strideRows,
                                        int strideCols)
{
  validateOwnContext(input.getHeContext(), filters);
  if (biases != nullptr)
    validateOwnContext(input.getHeContext(), *biases);
  const TTShape& in = input.getShape();
  // The last dimension must fit in one tile, which is why getConvolution can use 0 as the last
  // coordinate of each tile it fetches.
  if (!input.getIsPacked() || in.getNumDims() != 3 ||
      !isSingleSlot(in.getDim(0)) || !isSingleSlot(in.getDim(1)) ||
      in.getDim(2).getExternalSize() > 1)
    throw std::runtime_error(
        "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  const TTShape& fs = filters.getShape();
  if (!filters.getIsPacked() || fs.getNumDims() != 4 ||
      !isSingleSlot(fs.getDim(0)) || !isSingleSlot(fs.getDim(1)) ||
      !isSingleSlot(fs.getDim(2)) ||
      !coversInputSlots(fs.getDim(3), in.getDim(2)))
    throw std::invalid_argument(
        "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape "
        "[c/1,d/1,e/1,*f/s], where f>=n");
  // There is one bias per filter, so the third dimension must match the filter count e, and the
  // two leading dimensions hold a single element that serves all output positions.
  if (biases != nullptr) {
    const TTShape& bs = biases->getShape();
    if (!biases->getIsPacked() || bs.getNumDims() != 4 ||
        !isSingleSlot(bs.getDim(0), 1) || !isSingleSlot(bs.getDim(1), 1) ||
        !isSingleSlot(bs.getDim(2), fs.getDim(2).getOriginalSize()) ||
        !coversInputSlots(bs.getDim(3), in.getDim(2)))
      throw std::invalid_argument(
          "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of "
          "shape [c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], "
          "where g>=n");
  }
  if (strideRows < 1 || strideCols < 1)
    throw std::invalid_argument("Strides must be positive numbers");
  // Ensures that the window fits at least once in each direction. Equal sizes are allowed and
  // leave a single position.
  if (in.getDim(0).getOriginalSize() < fs.getDim(0).getOriginalSize() ||
      in.getDim(1).getOriginalSize() < fs.getDim(1).getOriginalSize())
    throw std::invalid_argument("Filters are larger than the input image");
  // Contexts that match chain indices by themselves need none of the checks below.
  if (input.getHeContext().getTraits().automaticallyMatchChainIndicesReduce())
    return;
  if (filters.getChainIndex() != input.getChainIndex())
    throw std::invalid_argument("Filters must have the same chain index as this");
  // The product is rescaled before the bias is added, which costs one level: with input and
  // filters at chain index 5, the bias must be at 4.
  if (biases != nullptr && input.getChainIndex() != biases->getChainIndex() + 1)
    throw std::invalid_argument(
        "Biases must have chain index lower than this by 1");
}

CTileTensor TTConvolution::getConvolution(const CTileTensor& input,
                                          const TileTensor& filters,
                                          const TileTensor* biases,
                                          int strideRows,
                                          int strideCols)
{
  TimerSectionGuard timer("TTConvolution::getConvolution");
  validateConvolution(input, filters, biases, strideRows, strideCols);
  const int a = input.getShape().getDim(0).getOriginalSize();
  const int b = input.getShape().getDim(1).getOriginalSize();
  const int c = filters.getShape().getDim(0).getOriginalSize();
  const int d = filters.getShape().getDim(1).getOriginalSize();
  const int e = filters.getShape().getDim(2).getOriginalSize();
  const int outRows = MathUtils::getConvolutionOutputSize(a, c, strideRows, 0, 0);
  const int outCols = MathUtils::getConvolutionOutputSize(b, d, strideCols, 0, 0);
  // Allocated in full before the parallel section, so that each task writes only its own element
  // and needs no lock. The cast widens the product before it can overflow an int.
  std::vector<CTile> outputs(static_cast<std::size_t>(outRows) * outCols * e,
                             CTile(input.getHeContext()));
  ParallelUtils::parallelTasks(
      static_cast<long>(outputs.size()), [&](long t) {
        // Recovers the position from t = (r * outCols + q) * e + f. With e = 4 and outCols = 3,
        // task 17 gives f = 1, q = 4 % 3 = 1 and r = 17 / 12 = 1.
        const int f = static_cast<int>(t % e);
        const int q = static_cast<int>((t / e) % outCols);
        const int r = static_cast<int>(t / (static_cast<long>(e) * outCols));
        CTile& out = outputs[t];
        for (int i = 0; i < c; ++i) {
          for (int k = 0; k < d; ++k) {
            // With a stride of 2, output row 1 and filter row 2 read input row 1 * 2 + 2 = 4. The
            // asserts confirm that the output sizes keep the window inside the image.
            const int xPos = r * strideRows + i;
            const int yPos = q * strideCols + k;
            always_assert(xPos < a);
            always_assert(yPos < b);
            CTile term = input.getTileByFlatIndex(
                input.tileIndsToFlatInd({xPos, yPos, 0}));
            // Raw products are summed as they are, so relinearizing and rescaling happen once per
            // output tile instead of once for each of the c * d terms.
            term.multiplyTileRaw(
                filters.getTileByFlatIndex(filters.tileIndsToFlatInd({i, k, f, 0})));
            // The output starts as an empty CTile with nothing to add to, so the first product is
            // moved in and the later ones are added.
            if (i == 0 && k == 0)
              out = std::move(term);
            else
              out.addRaw(term);
          }
        }
        // Both steps must precede the bias, which validation places one chain index below the
        // input.
        out.relinearize();
        out.rescale();
        if (biases != nullptr)
          out.addTile(
              biases->getTileByFlatIndex(biases->tileIndsToFlatInd({0, 0, f, 0})));
      });
  return buildConvolutionOutput(input, outputs, filters);
}

CTileTensor TTConvolution::buildConvolutionOutput(
    const CTileTensor& input,
    const std::vector<CTile>& outputs,
    const TileTensor& filters)
{
  TimerSectionGuard timer("TTConvolution::buildConvolutionOutput");
  const TTDim& slots = input.getShape().getDim(2);
  TTShape shape;
  shape.addDim(TTDim(1, 1));
  // All output positions and filters are flattened into this one dimension, with a tile for each
  // element. Two rows, three columns and four filters give a size of 24.
  shape.addDim(TTDim(static_cast<int>(outputs.size()), 1));
  // Filter weights beyond the used slots meet whatever the input holds
  // there; unknown input slots stay unknown.
  const bool unknown = filters.getShape().getDim(3).getNumDuplicated() >
                           slots.getOriginalSize() ||
                       slots.getAreUnusedSlotsUnknown();
  TTDim last(slots.getOriginalSize(), slots.getTileSize());
  // With 5 samples in tiles of 8 and weights repeated 8 times, the three spare slots may hold
  // nonzero products and must be marked unknown. A full dimension has no spare slots, so the flag
  // is left alone.
  if (unknown && last.getNumUnusedSlots() > 0)
    last.setAreUnusedSlotsUnknown(true);
  shape.addDim(last);
  return CTileTensor::internalCreateFromCTileVector(input.getHeContext(), shape,
                                                    outputs);
}

} // namespace kestrova
