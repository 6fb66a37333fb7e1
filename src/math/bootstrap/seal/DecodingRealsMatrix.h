#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_DECODINGREALSMATRIX_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_DECODINGREALSMATRIX_H_

#include "math/bootstrap/seal/FunctionalMatrix.h"

namespace kestrova {

class SealBootstrapUtils;

/// The decoding matrix of real data: element (r, c) for r, c < n is
/// zeta(r, c) - i zeta(r, n - c), and 1 in column 0; beyond the first quarter
/// it is not defined (std::runtime_error "decoding reals matrix is not
/// defined beyond the first quarter"). Its window starts as rows and columns
/// 0 to n - 1.
class DecodingRealsMatrix : public FunctionalMatrix
{
public:
  const SealBootstrapUtils& utils;

  explicit DecodingRealsMatrix(const SealBootstrapUtils& utils);

  std::complex<double> getter(int row, int col) const override;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_DECODINGREALSMATRIX_H_
