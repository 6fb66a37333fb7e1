#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_ENCODINGMATRIX_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_ENCODINGMATRIX_H_

#include "math/bootstrap/seal/FunctionalMatrix.h"

namespace kestrova {

class SealBootstrapUtils;

/// The CKKS encoding matrix scaled by 1/N: element (r, c) is, with c' = c mod 2n,
/// zeta(c', -(r mod 2n)) for c' < n and zeta(c' - n, r mod 2n) otherwise,
/// times 1/N. Its window starts as rows and columns 0 to 2n - 1.
class EncodingMatrix : public FunctionalMatrix
{
public:
  const SealBootstrapUtils& utils;

  explicit EncodingMatrix(const SealBootstrapUtils& utils);

  std::complex<double> getter(int row, int col) const override;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_ENCODINGMATRIX_H_
