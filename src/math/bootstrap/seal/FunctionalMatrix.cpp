/*
 * Maps a viewed position (i, j) to an absolute element and leaves the value itself to getter,
 * which a derived class supplies. Both printers read through get, so they show the matrix as
 * cropped, diagonalized and bit-reversed. No element is stored, so a crop or a changed flag
 * applies from the next read.
 */
#include "math/bootstrap/seal/FunctionalMatrix.h"

#include <cmath>
#include <iomanip>
#include <iostream>

#include "hebase/KestrovaTimer.h"
#include "math/MathUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

FunctionalMatrix::FunctionalMatrix(int32_t dimension, int32_t rowEnd, int32_t colEnd)
    : dimension(dimension), rowEnd(rowEnd), colEnd(colEnd)
{
}

FunctionalMatrix::~FunctionalMatrix() = default;

std::complex<double> FunctionalMatrix::get(int i, int j) const
{
  KestrovaTimer timer("get");
  int row = i;
  int col = j;
  if (diagonalized) {
    row = j;
    col = MathUtils::mod(i + j, dimension);
  }
  // Reversal acts on the column after the diagonal wrap and before colBegin is added, so the
  // window offset itself is not reversed.
  if (bitReversed)
    col = bitReverseIndex(col, dimension);
  return getter(row + rowBegin, col + colBegin);
}

int FunctionalMatrix::bitReverseIndex(int index, int size)
{
  int bits = static_cast<int>(std::log2(size));
  int res = 0;
  // Bit k moves to bits - 1 - k: for size 8, index 3 (011) becomes 6 (110).
  for (int k = 0; k < bits; ++k)
    if (index & (1 << k))
      res |= 1 << (bits - 1 - k);
  return res;
}

void FunctionalMatrix::crop(int r0, int c0, int r1, int c1)
{
  // Both ends count from the old start, so they are computed before it moves: a window starting at
  // row 4, cropped with r0 = 2 and r1 = 5, becomes rows 6 to 9.
  int newRowEnd = rowBegin + r1;
  int newColEnd = colBegin + c1;
  if (newRowEnd > rowEnd || newColEnd > colEnd) {
    std::cout << "WARNING: crop extends previous matrix scope. " << std::endl;
    std::cout << "Was [" << rowBegin << "," << colBegin << "]-[" << rowEnd
              << "," << colEnd << "], and crop params are [" << r0 << ","
              << c0 << "]-[" << r1 << "," << c1 << "]" << std::endl;
  }
  rowBegin += r0;
  colBegin += c0;
  rowEnd = newRowEnd;
  colEnd = newColEnd;
}

void FunctionalMatrix::print() const
{
  CoutFormatGuard format;
  std::cout.precision(16);
  for (int i = 0; i <= rowEnd - rowBegin; ++i) {
    for (int j = 0; j <= colEnd - colBegin; ++j)
      std::cout << get(i, j) << " ";
    std::cout << std::endl;
  }
}

void FunctionalMatrix::printLogScale(double factor, std::complex<double> base) const
{
  for (int i = 0; i <= rowEnd - rowBegin; ++i) {
    for (int j = 0; j <= colEnd - colBegin; ++j) {
      std::complex<double> v = std::log(factor * get(i, j)) / std::log(base);
      std::cout << std::setw(5) << std::round(v.real()) << " ";
    }
    std::cout << std::endl;
  }
}

} // namespace kestrova
