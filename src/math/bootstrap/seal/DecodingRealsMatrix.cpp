/*
 * Computes entries on demand by combining two zeta columns, col and its mirror n - col, into one.
 */
#include "math/bootstrap/seal/DecodingRealsMatrix.h"

#include <stdexcept>

#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

DecodingRealsMatrix::DecodingRealsMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.numSlots, utils.numSlots - 1, utils.numSlots - 1),
      utils(utils)
{
}

std::complex<double> DecodingRealsMatrix::getter(int row, int col) const
{
  const int n = utils.numSlots;
  if (row >= n || col >= n || row < 0 || col < 0)
    throw std::runtime_error(
        "decoding reals matrix is not defined beyond the first quarter");
  // Column 0 has no mirror inside the matrix, since n - col would be n, so it holds a plain 1.
  if (col == 0)
    return 1.0;
  return utils.zeta(row, col) - std::complex<double>(0, 1) * utils.zeta(row, n - col);
}

} // namespace kestrova
