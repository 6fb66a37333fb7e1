/*
 * Computes entries of the decoding matrix on demand from the utilities' zeta, storing none of
 * them.
 */
#include "math/bootstrap/seal/DecodingMatrix.h"

#include <stdexcept>

#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

DecodingMatrix::DecodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.numSlots, 2 * utils.numSlots - 1,
                       2 * utils.numSlots - 1),
      utils(utils)
{
}

std::complex<double> DecodingMatrix::getter(int row, int col) const
{
  const int n = utils.numSlots;
  int r = row % (2 * n);
  // For n = 4, row 9 reads as row 1 and row -1 is refused.
  if (r >= n || r < 0)
    throw std::runtime_error("decoding matrix is not defined below the first half");
  return utils.zeta(r, col % (2 * n));
}

} // namespace kestrova
