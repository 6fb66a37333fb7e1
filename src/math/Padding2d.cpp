/*
 * Derives the padding of a convolution from its sizes and stores it as a fixed 16-byte record.
 * same calls sameForDim once for each image dimension and maps the (before, after) pairs to
 * up/down and left/right. save and load must keep one field order, since the record has nothing in
 * it to reveal a mismatch.
 */
#include "math/Padding2d.h"

#include <ostream>
#include <stdexcept>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

Padding2d::~Padding2d() = default;

void Padding2d::set(int newLeft, int newRight, int newUp, int newDown)
{
  left = newLeft;
  right = newRight;
  up = newUp;
  down = newDown;
}

int Padding2d::getPadding(int dim, int side) const
{
  if (dim == 0)
    return side == 0 ? up : down;
  return side == 0 ? left : right;
}

std::pair<int, int> Padding2d::sameForDim(int size, int filterSize, int stride)
{
  if (stride < 1)
    throw std::invalid_argument("Strides must be positive numbers");
  // The last filter position starts at the last multiple of stride below size. Size 5, filter 3,
  // stride 2 gives r = 1 and total 2, split (1, 1); size 6 gives total 1, split (0, 1), as an odd
  // unit goes after.
  const int r = size % stride;
  int total = r == 0 ? filterSize - stride : filterSize - r;
  if (total < 0)
    total = 0;
  const int before = total / 2;
  return {before, total - before};
}

Padding2d Padding2d::same(int rows,
                          int cols,
                          int filterRows,
                          int filterCols,
                          int strideRows,
                          int strideCols)
{
  const std::pair<int, int> r = sameForDim(rows, filterRows, strideRows);
  const std::pair<int, int> c = sameForDim(cols, filterCols, strideCols);
  return Padding2d(c.first, c.second, r.first, r.second);
}

void Padding2d::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Padding-2d", title);
  out << "(left=" << left << ", right=" << right << ", up=" << up
      << ", down=" << down << ")";
}

std::streamoff Padding2d::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, right);
  BinIoUtils::writeInt32(out, left);
  BinIoUtils::writeInt32(out, up);
  BinIoUtils::writeInt32(out, down);
  return 16;
}

std::streamoff Padding2d::load(std::istream& in)
{
  // Reading into locals first keeps the members unchanged if a read throws.
  const int r = BinIoUtils::readInt32(in);
  const int l = BinIoUtils::readInt32(in);
  const int u = BinIoUtils::readInt32(in);
  const int d = BinIoUtils::readInt32(in);
  set(l, r, u, d);
  return 16;
}

} // namespace kestrova
