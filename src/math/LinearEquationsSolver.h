#ifndef KESTROVA_MATH_LINEAREQUATIONSSOLVER_H_
#define KESTROVA_MATH_LINEAREQUATIONSSOLVER_H_

#include <iostream>
#include <string>

#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;
class CTileTensor;

/// Solves an encrypted linear system A x = b by Cramer's rule, slot by slot:
/// x_i = det(A_i) / det(A), where A_i is A with column i replaced by b. The
/// division uses the positive inverse approximation of det(A)^2 (so the sign
/// is kept: 1/det = det * 1/det^2), which holds while det(A)^2 lies within
/// [lowerBound, upperBound].
///
/// A has original sizes [n, n, 1] and b [n, 1], each element in a tile of
/// its own (tile size 1 along the matrix dimensions). Both must outlive the
/// solver. Not thread-safe; nothing runs in parallel.
class LinearEquationsSolver : public Printable
{
public:
  /// Checks both shapes: "expecting lhs tensor to be of shape nxnx1", then
  /// "expecting rhs tensor to be of shape nx1" (std::invalid_argument
  /// through the shape's error report).
  LinearEquationsSolver(const HeContext& he,
                        const CTileTensor& lhs,
                        const CTileTensor& rhs);
  ~LinearEquationsSolver() override;

  LinearEquationsSolver(const LinearEquationsSolver&) = delete;
  LinearEquationsSolver& operator=(const LinearEquationsSolver&) = delete;

  /// x = the solution, with b's shape (dimension 1 with unknown unused
  /// slots). Above VERBOSITY_NONE a banner with A and b is printed first.
  void solve(CTileTensor& x);

  /// out = A with column `column` replaced by b.
  void replaceColumn(CTileTensor& out, int column) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  double getLowerBound() const { return lowerBound; }
  double getUpperBound() const { return upperBound; }
  int getBitResolution() const { return bitResolution; }
  Verbosity getVerbosity() const { return verbosity; }
  void setLowerBound(double v) { lowerBound = v; }
  void setUpperBound(double v) { upperBound = v; }
  void setBitResolution(int v) { bitResolution = v; }
  void setVerbosity(Verbosity v) { verbosity = v; }

private:
  int numEquations;
  double lowerBound = 0.001;
  double upperBound = 10.0;
  int bitResolution = 13;
  const HeContext& he;
  const CTileTensor& lhs;
  const CTileTensor& rhs;
  Verbosity verbosity = VERBOSITY_NONE;
};

} // namespace kestrova

#endif // KESTROVA_MATH_LINEAREQUATIONSSOLVER_H_
