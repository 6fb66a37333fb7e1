/*
 * Solves the system with n + 1 determinants: one of the matrix itself, inverted once, and one for
 * each matrix that replaceColumn builds. The constructor takes n from the right-hand side and
 * checks both layouts, because solve and replaceColumn rely on one tile for each element. The
 * bounds and the bit resolution must be set before solve, which reads them for the inversion.
 */
#include "math/LinearEquationsSolver.h"

#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/FunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

/// Whether dimension dim has tile size 1.
bool unitTile(const TTShape& s, int dim)
{
  return s.getDim(dim).getTileSize() == 1;
}

} // namespace

LinearEquationsSolver::LinearEquationsSolver(const HeContext& he,
                                             const CTileTensor& lhs,
                                             const CTileTensor& rhs)
    : numEquations(0), he(he), lhs(lhs), rhs(rhs)
{
  he.validateSameContext(lhs.getHeContext());
  he.validateSameContext(rhs.getHeContext());
  const TTShape& b = rhs.getShape();
  // n is taken from b, so that an A of another size is the one refused.
  const int n = b.getNumDims() >= 1 ? b.getDim(0).getOriginalSize() : -1;
  const TTShape& a = lhs.getShape();
  if (!(a.getNumDims() == 3 &&
        a.getOriginalSizes(false) == std::vector<int>{n, n, 1} &&
        unitTile(a, 0) && unitTile(a, 1)))
    a.reportError("expecting lhs tensor to be of shape nxnx1", -1);
  if (!(b.getNumDims() == 2 &&
        b.getOriginalSizes(false) == std::vector<int>{n, 1} && unitTile(b, 0)))
    b.reportError("expecting rhs tensor to be of shape nx1", -1);
  numEquations = n;
}

LinearEquationsSolver::~LinearEquationsSolver() = default;

void LinearEquationsSolver::solve(CTileTensor& x)
{
  validateOwnContext(he, x);
  const int n = numEquations;
  if (verbosity != VERBOSITY_NONE) {
    std::cout << "Solving a system of " << n << " equations with " << n
              << " unknowns" << std::endl;
    std::cout << "LHS=" << lhs << std::endl;
    std::cout << "RHS=" << rhs << std::endl;
  }
  CTile det(he);
  {
    DeterminantCalculator calc(he, lhs);
    calc.calcDeterminant(det);
  }
  det.debugPrint("determinant", verbosity, std::cout);
  // The determinant may have either sign but the inverse needs a positive input, so the square is
  // inverted and then multiplied by det. For det = -2 the values are 4, 0.25 and -0.5. With the
  // default bounds 0.001 and 10, the absolute value of det must lie between about 0.032 and 3.16.
  CTile q = det;
  q.square();
  q.debugPrint("determinant^2", verbosity, std::cout);
  FunctionEvaluator(he, VERBOSITY_NONE)
      .inversePositive(q, lowerBound, upperBound, bitResolution);
  q.debugPrint("1/determinant^2", verbosity, std::cout);
  q.multiply(det);
  q.debugPrint("detInverse", verbosity, std::cout);

  std::vector<CTile> tiles;
  tiles.reserve(n);
  for (int i = 0; i < n; ++i) {
    CTileTensor ai(he);
    replaceColumn(ai, i);
    DeterminantCalculator calc(he, ai);
    CTile xi(he);
    calc.calcDeterminant(xi);
    xi.multiply(q);
    tiles.push_back(std::move(xi));
  }
  TTShape shape = rhs.getShape();
  // The tiles are products that were not masked here, so the slots past the original size 1 cannot
  // be promised to hold zeros.
  shape.getDim(1).setUnusedSlotsUnknown();
  x = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void LinearEquationsSolver::replaceColumn(CTileTensor& out, int column) const
{
  validateOwnContext(he, out);
  const int n = numEquations;
  std::vector<CTile> tiles;
  tiles.reserve(n * n);
  // The column i is the outer loop and the row j the inner one, so the tiles are listed with the
  // first dimension running fastest. For n = 2 and column = 1 the list is A00, A10, b0, b1.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      tiles.push_back(
          i == column
              ? rhs.getTileByFlatIndex(rhs.tileIndsToFlatInd({j}))
              : lhs.getTileByFlatIndex(lhs.tileIndsToFlatInd({j, i})));
  TTShape shape = lhs.getShape();
  shape.getDim(2).setUnusedSlotsUnknown();
  out = CTileTensor::internalCreateFromCTileVector(he, shape, tiles);
}

void LinearEquationsSolver::debugPrint(const std::string& title,
                                       Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "LinearEquationSolver", title);
  out << std::endl;
}

} // namespace kestrova
