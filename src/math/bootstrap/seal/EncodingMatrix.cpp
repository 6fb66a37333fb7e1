/*
 * Computes entries of the encoding matrix on demand from zeta, with row and column swapped against
 * the decoding side.
 */
#include "math/bootstrap/seal/EncodingMatrix.h"

#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

EncodingMatrix::EncodingMatrix(const SealBootstrapUtils& utils)
    : FunctionalMatrix(utils.numSlots, 2 * utils.numSlots - 1,
                       2 * utils.numSlots - 1),
      utils(utils)
{
}

std::complex<double> EncodingMatrix::getter(int row, int col) const
{
  const int n = utils.numSlots;
  int c = col % (2 * n);
  int r = row % (2 * n);
  // With n = 4, column 1 uses zeta(1, -r) and column 5 uses zeta(1, r).
  std::complex<double> v = c < n ? utils.zeta(c, -r) : utils.zeta(c - n, r);
  return v * utils.inverseRingDegree;
}

} // namespace kestrova
