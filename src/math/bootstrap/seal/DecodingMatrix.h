#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_DECODINGMATRIX_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_DECODINGMATRIX_H_

#include "math/bootstrap/seal/FunctionalMatrix.h"

namespace kestrova {

class SealBootstrapUtils;

/// The CKKS decoding matrix: element (r, c) is zeta(r mod 2n, c mod 2n) for
/// r mod 2n < n; below the first half it is not defined (std::runtime_error
/// "decoding matrix is not defined below the first half"). Its window
/// starts as rows and columns 0 to 2n - 1.
class DecodingMatrix : public FunctionalMatrix
{
public:
  const SealBootstrapUtils& utils;

  explicit DecodingMatrix(const SealBootstrapUtils& utils);

  std::complex<double> getter(int row, int col) const override;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_DECODINGMATRIX_H_
