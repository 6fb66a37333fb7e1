// Debug printing and the integrity check of plaintext tile tensors.

#include "math/PTileTensor.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextBox.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTEncoder.h"
#include "math/TTIterator.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// Walks every slot of every tile of shape (tiles in flat order, slots in
// slot order), comparing the decoded tile values (decodeTile of tile k)
// with the logical tensor at used slots and with zero at unused slots that
// are not unknown; returns the largest deviation, or reports the first one
// above epsilon on standard output and throws.
template <typename Logical, typename DecodeTile>
double checkSlots(const TTShape& shape,
                  const Logical& logical,
                  DecodeTile decodeTile,
                  double epsilon)
{
  using Value = decltype(logical.at(0));
  double maxDiff = 0;
  TTIterator it(shape);
  const int numTiles = shape.getNumUsedTiles();
  for (int k = 0; k < numTiles; ++k) {
    it.setTile(k);
    const auto values = decodeTile(k);
    do {
      const bool used = it.isUsed();
      // In a do-while loop, continue jumps to the nextInTile condition, so a skipped slot still
      // moves the iterator on.
      if (!used && it.isUnknown())
        continue;
      const auto actual = values.at(it.getInternalPos());
      // decay_t strips any reference or const from the type that at returns, so the same
      // expression yields a zero for real and for complex tensors.
      const std::decay_t<Value> expected =
          used ? logical.at(it.getOriginalPos()) : std::decay_t<Value>();
      // For complex values this is the magnitude of the difference: parts that are off by 3e-4 and
      // 4e-4 give 5e-4.
      const double diff = std::abs(actual - expected);
      // A NaN difference fails this comparison, so it is reported as a mismatch instead of being
      // lost in the maximum.
      if (diff <= epsilon) {
        maxDiff = std::max(maxDiff, diff);
        continue;
      }
      std::cout << "Tile tensor integrity check failed." << std::endl;
      if (!used)
        std::cout << "At an unused slot location" << std::endl;
      std::cout << "Tile tensor iterator at current position:" << std::endl;
      std::cout << it << std::endl;
      CoutFormatGuard format;
      std::cout.precision(8);
      std::cout << "Actual value: " << actual << std::endl;
      std::cout << "Expected value: " << expected << std::endl;
      std::cout << "Diff: " << diff << std::endl;
      std::cout << "Epsilon: " << epsilon << std::endl;
      throw std::runtime_error("Tile tensor integrity check failed.");
    } while (it.nextInTile());
  }
  return maxDiff;
}

} // namespace

// Output grows with the verbosity: the low level stops after the header, which has no line end,
// the regular level adds the decoded tensor, and higher levels add the tiles. An unpacked tensor
// stops at the header too, whatever the level. The < test relies on the enum values rising with
// the amount of detail.
void PTileTensor::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "PTileTensor", title);
  out << " " << shape.toString(VERBOSITY_REGULAR);
  printLazyInfo(out);
  out << " packed=" << isPacked;
  if (verbosity == VERBOSITY_LOW || !isPacked)
    return;
  out << std::endl;
  debugPrintContent(out);
  if (verbosity < VERBOSITY_DETAILED)
    return;
  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  printTiles(out, verbosity == VERBOSITY_DETAILED ? VERBOSITY_REGULAR
                                                  : VERBOSITY_EXTRA_DETAILED);
}

void PTileTensor::debugPrintContent(std::ostream& out) const
{
  out << std::endl << "Tile tensor logical content:" << std::endl;
  TTEncoder(*he, NONE).decodeDouble(*this).nicePrint(out, true);
  out << std::endl;
  if (!getPrintOptions().ttDemoTiles)
    return;
  // The array form decides whether it can draw before it writes anything, so a false result leaves
  // the stream clean for the tile-by-tile listing below.
  if (debugPrintTileArray(out))
    return;
  out << "Tiles:" << std::endl;
  const Encoder enc(*he);
  // Single tiles may still fit in boxes when the array was refused, since the array also depends
  // on the shape and width of the grid.
  const bool boxed = printTilesAsBoxed();
  TensorIterator it = getExternalIterator();
  do {
    out << std::endl
        << "Tile" << PrintUtils::toString(it.getIndexes(), false, false)
        << std::endl;
    if (boxed)
      out << getTileAsBox(it.getPos());
    else
      PrintUtils::printArray(out, enc.decodeDouble(tiles.at(it.getPos())));
  } while (it.next());
}

bool PTileTensor::printTilesAsBoxed() const
{
  const std::vector<int> sizes = shape.getTileSizes();
  for (int s : sizes)
    if (s > 80)
      return false;
  return !DoubleTensor::getDimsFor2dArrayPrint(sizes).empty();
}

// The decoded slots, in slot order, become the elements of a tensor with the tile's sizes, and its
// printed text is what the box wraps.
TextBox PTileTensor::getTileAsBox(int i) const
{
  const std::vector<double> vals = Encoder(*he).decodeDouble(
      getTileByFlatIndex(i));
  DoubleTensor tile;
  tile.init(shape.getTileSizes(), vals, false);
  std::ostringstream text;
  tile.nicePrint(text, false);
  TextBox box(text.str());
  box.addBorder();
  return box;
}

bool PTileTensor::debugPrintTileArray(std::ostream& out) const
{
  if (!printTilesAsBoxed())
    return false;
  const std::vector<int> tileSizes = shape.getTileSizes();
  const std::vector<int> ext = shape.getExternalSizes();
  const std::vector<int> tileDims =
      DoubleTensor::getDimsFor2dArrayPrint(tileSizes);
  const std::vector<int> extDims = DoubleTensor::getDimsFor2dArrayPrint(ext);
  if (extDims.empty())
    return false;
  const int lastDim = extDims.back();
  // Limits the width of a printed row. With tiles 16 wide, 4 tiles across give (4 + 2) * 16 = 96
  // and are drawn, while 8 give 160 and are refused.
  if ((ext[lastDim] + 2) * tileSizes[tileDims.back()] > 150)
    return false;
  out << "Tile array:" << std::endl;
  // Row-major over the grid: the last dimension changes fastest.
  TensorIterator it(ext, false);
  std::vector<std::string> titles;
  std::vector<TextBox> boxes;
  do {
    const std::vector<int>& pos = it.getIndexes();
    // The walk follows printing order, so the flat index is computed from the grid position and
    // not taken from the iterator.
    boxes.push_back(getTileAsBox(tileIndsToFlatInd(pos)));
    titles.push_back("Tile" + PrintUtils::toString(pos, false, false));
    // A row is flushed at its last column, which relies on that column index changing fastest. For
    // a 2 by 3 grid this happens at (0,2) and (1,2); the walk ends on a last column, so no boxes
    // are left over.
    if (pos[lastDim] == ext[lastDim] - 1) {
      TextBox::printRow(out, titles, boxes, 2);
      out << std::endl;
      titles.clear();
      boxes.clear();
    }
  } while (it.next());
  return true;
}

// The reference tensor is decoded from these same tiles. The check therefore shows that the slots
// agree with the decoded result and that known unused slots are zero, not that the tensor holds
// the values a caller intended.
double PTileTensor::assertIntegrity(double epsilon) const
{
  if (!isPacked)
    return 0;
  shape.validate();
  TTEncoder ttEncoder(*he, NONE);
  // The setting is made on both encoders because the reference and the tile values are decoded
  // separately, and noise added to either would count as deviation.
  ttEncoder.getEncoder().setDecryptAddedNoiseEnabled(false);
  const DoubleTensor logical = ttEncoder.decodeDouble(*this);
  Encoder enc(*he);
  enc.setDecryptAddedNoiseEnabled(false);
  const int c = shape.getComplexPackedDim();
  if (c == -1)
    return checkSlots(
        shape, logical,
        [&](int k) { return enc.decodeDouble(tiles.at(k)); }, epsilon);
  // With a complex-packed dimension a slot holds a pair of real values, so the reference is paired
  // along that dimension and walked with the matching preprocessed shape.
  const ComplexTensor paired = ComplexTensor::createPacked(
      logical, c, shape.getDim(c).getTileSize());
  const TTShape preprocessed =
      TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  return checkSlots(
      preprocessed, paired,
      [&](int k) { return enc.decodeComplex(tiles.at(k)); }, epsilon);
}

} // namespace kestrova
