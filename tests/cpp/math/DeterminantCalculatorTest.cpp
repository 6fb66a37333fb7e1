// Determinants and Cramer's-rule solving of encrypted matrices on the
// mockup, against Gaussian elimination computed here.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/RunStats.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/DoubleTensor.h"
#include "math/LinearEquationsSolver.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

using Matrix = std::vector<std::vector<double>>;

// Gaussian elimination with partial pivoting: the determinant of a, and
// the solution of a x = b when b is given.
double gaussDet(Matrix a, std::vector<double>* b = nullptr)
{
  // The matrix is a copy and may be reduced freely, but b is overwritten in place with the
  // solution. For a singular matrix the function returns 0 early and leaves b partly reduced, so b
  // is usable only after a nonzero result.
  const int n = a.size();
  double det = 1;
  for (int col = 0; col < n; ++col) {
    int piv = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[piv][col]))
        piv = r;
    // Swapping two rows flips the sign of the determinant, and the right-hand side must follow the
    // same swap to keep its equations matched to their rows.
    if (piv != col) {
      std::swap(a[piv], a[col]);
      if (b)
        std::swap((*b)[piv], (*b)[col]);
      det = -det;
    }
    // The determinant is the product of the pivots. The zero test must precede the elimination
    // below, which divides by the pivot; since the largest candidate was chosen, a zero pivot
    // means the rest of the column is zero too.
    det *= a[col][col];
    if (a[col][col] == 0)
      return 0;
    for (int r = col + 1; r < n; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int c = col; c < n; ++c)
        a[r][c] -= f * a[col][c];
      if (b)
        (*b)[r] -= f * (*b)[col];
    }
  }
  // Back substitution runs from the last row upwards, so the entries of b after r already hold
  // solved unknowns when row r uses them.
  if (b)
    for (int r = n - 1; r >= 0; --r) {
      double s = (*b)[r];
      for (int c = r + 1; c < n; ++c)
        s -= a[r][c] * (*b)[c];
      (*b)[r] = s / a[r][r];
    }
  return det;
}

// Produces repeatable test matrices: the same seed gives the same entries, from -1.0 to 0.999 in
// steps of 0.001. The unsigned arithmetic wraps by definition, and the shift drops the low bits,
// which repeat quickly in a generator of this kind.
Matrix pseudoRandom(int n, unsigned seed)
{
  Matrix m(n, std::vector<double>(n));
  unsigned s = seed;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      s = s * 1103515245u + 12345u;
      m[i][j] = ((s >> 8) % 2000) / 1000.0 - 1.0;
    }
  return m;
}

class DeterminantCalculatorTest : public MockupTileTensorFixture
{
protected:
  void SetUp() override
  {
    MockupTileTensorFixture::SetUp();
    // The tile shapes used with this fixture multiply to eight, the first number given here, so a
    // change to it has to be carried into those shapes.
    useContext(8, 60);
  }

  // An N x N (x 1) matrix, one element per tile.
  CTileTensor encryptMatrix(const Matrix& m, bool thirdDim = true)
  {
    // With thirdDim the tiles are 1 x 1 x 8 and the unit dimension takes up the eight slots, which
    // leaves one matrix element in a tile. Without it the tiles are 1 x 8 and a row shares a tile,
    // a layout used here only to check that the solver refuses it.
    const int n = m.size();
    DoubleTensor t(thirdDim ? std::vector<int>{n, n, 1}
                            : std::vector<int>{n, n});
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        (thirdDim ? t.at(i, j, 0) : t.at(i, j)) = m[i][j];
    return encrypt(thirdDim ? completeShape({n, n, 1}, {1, 1, 8})
                            : completeShape({n, n}, {1, 8}),
                   t);
  }

  // Tiles of 1 x 8 over an n x 1 tensor give one right-hand-side element per tile, matching the
  // layout of the matrix.
  CTileTensor encryptVector(const std::vector<double>& v)
  {
    const int n = v.size();
    DoubleTensor t(std::vector<int>{n, 1});
    for (int i = 0; i < n; ++i)
      t.at(i, 0) = v[i];
    return encrypt(completeShape({n, 1}, {1, 8}), t);
  }

  // A determinant is compared through the first slot alone, since the single element of a tile
  // sits there and the other slots carry no result.
  double slot0(const CTile& c)
  {
    return Encoder(*he).decryptDecodeDouble(c)[0];
  }

  // Squarings are counted along with multiplications, so a product computed as a square does not
  // escape the limits below. The figure is relative to the latest startOperationCountTrack call,
  // which must come right before the measured work.
  int products() const
  {
    return count(RunStats::MULTIPLY_RAW) + count(RunStats::SQUARE_RAW);
  }
};

TEST_F(DeterminantCalculatorTest, DeterminantsEqualElimination)
{
  const std::vector<Matrix> cases = {
      {{3}},
      {{1, 2}, {3, 4}},
      {{2, -1, 0.5}, {1, 3, 2}, {0, 1, -1}},
      pseudoRandom(4, 17),
      pseudoRandom(5, 23),
  };
  for (const Matrix& m : cases) {
    const int n = m.size();
    const CTileTensor t = encryptMatrix(m);
    DeterminantCalculator calc(*he, t);
    CTile det(*he);
    he->startOperationCountTrack();
    calc.calcDeterminant(det);
    EXPECT_NEAR(slot0(det), gaussDet(m), 1e-6) << n << " x " << n;
    // The bound is what one expansion per column subset costs: a subset of k columns takes k
    // products, and these add up to n * 2^(n-1). For n = 4 that is 4 + 12 + 12 + 4 = 32, where
    // expanding without sharing would grow with n factorial.
    EXPECT_LE(products(), n * (1 << (n - 1))) << n << " x " << n;
    // One chain index is spent for each size step from 1 x 1 up to n x n, so a 4 x 4 matrix ends
    // three lower and a 1 x 1 matrix stays where it was.
    EXPECT_EQ(det.getChainIndex(), t.getChainIndex() - std::max(0, n - 1))
        << n << " x " << n;
  }
}

TEST_F(DeterminantCalculatorTest, MemoSharesMinors)
{
  // 2 x 2: no recursion and one memo entry.
  {
    const CTileTensor t = encryptMatrix({{1, 2}, {3, 4}});
    DeterminantCalculator calc(*he, t);
    CTile det(*he);
    calc.calcDeterminant(det);
    EXPECT_EQ(calc.getMemoSize(), 1u);
  }
  // 4 x 4: the 12 2 x 2 minors over rows 2 and 3 reduce to their 6 column
  // pairs; with the 4 3 x 3 minors and the whole, 28 products.
  const Matrix m = pseudoRandom(4, 5);
  const CTileTensor t = encryptMatrix(m);
  DeterminantCalculator calc(*he, t);
  CTile det(*he);
  he->startOperationCountTrack();
  calc.calcDeterminant(det);
  EXPECT_EQ(calc.getMemoSize(), 6u + 4u + 1u);
  // A 2 x 2 minor costs two products, a 3 x 3 minor three and the whole matrix four. Recomputing a
  // shared minor would raise this count even though the determinant stayed right.
  EXPECT_EQ(products(), 6 * 2 + 4 * 3 + 4);
  // A second computation is answered from the memo.
  he->startOperationCountTrack();
  // The memo belongs to the calculator, so the same object has to be asked again for the count to
  // be zero; a new one would start empty.
  CTile again(*he);
  calc.calcDeterminant(again);
  EXPECT_EQ(products(), 0);
  EXPECT_NEAR(slot0(again), gaussDet(m), 1e-6);
}

TEST_F(DeterminantCalculatorTest, SubMatrixIds)
{
  using Id = DeterminantCalculator::SubMatrixId;
  // Both flag vectors are checked against n: here the rows are too short, and in the next call the
  // columns are.
  expectMessage([] { Id(3, {true, true}, {true, true, true}); },
                "n is greater than the number of vector elements");
  expectMessage([] { Id(2, {true, true}, {true}); },
                "n is greater than the number of vector elements");
  DeterminantCalculator::SubMatrixIdCompare less;
  // The order compares n first, then the row flags, then the column flags, with false before true.
  // Ids a and b share their rows and differ first at column 1, so b comes first.
  const Id a(2, {false, true, true}, {true, true, false});
  const Id b(2, {false, true, true}, {true, false, true});
  const Id c(2, {true, true, false}, {false, false, false});
  EXPECT_TRUE(less(b, a));
  EXPECT_FALSE(less(a, b));
  // Rows outrank columns: a precedes c because its first row flag is false, although c has the
  // smaller column flags.
  EXPECT_TRUE(less(a, c));
  EXPECT_FALSE(less(a, a));
  // A smaller n decides before the vector lengths are looked at, so this one-element id compares
  // with a three-element one. With equal n, differing lengths raise the error expected next.
  EXPECT_TRUE(less(Id(1, {true}, {true}), a));
  expectMessage([&] { less(a, Id(2, {true, true}, {true, true})); },
                "unexpected sub-matrix ids with different sizes");

  std::ostringstream out;
  a.debugPrint("ignored", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "n=2 N=3\nR[ 0 1 1 ]\nC[ 1 1 0 ]\n");
  std::ostringstream none;
  a.debugPrint("ignored", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  EXPECT_EQ(DeterminantCalculator::nextActive({false, true, false, true}, 0), 1);
  EXPECT_EQ(DeterminantCalculator::nextActive({false, true, false, true}, 2), 3);
  // A start equal to the vector length is accepted and finds nothing. The search does not wrap
  // around either: the next call gives -1 although index 0 is active.
  EXPECT_EQ(DeterminantCalculator::nextActive({false, true, false, true}, 4), -1);
  EXPECT_EQ(DeterminantCalculator::nextActive({true, false}, 1), -1);
}

TEST_F(DeterminantCalculatorTest, PrintsAndShapeChecks)
{
  const CTileTensor t = encryptMatrix({{1, 2}, {3, 4}});
  DeterminantCalculator calc(*he, t);
  std::ostringstream out;
  calc.debugPrint("t", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "DeterminantCalculator t:\n");
  std::ostringstream none;
  calc.debugPrint("t", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  testing::internal::CaptureStdout();
  // The minor keeps row 1 and column 0, so the output pairs the index inside the minor with the
  // original one: row 0=1, column 0=0. Only the beginning is compared, as the tile's own print
  // follows.
  calc.printSubMatrix(DeterminantCalculator::SubMatrixId(
      1, {false, true}, {true, false}));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.rfind("ROW [0=1]:\n    COL[0=0 row=1 col=0]:", 0), 0u)
      << printed;

  // The refused layouts are a non-square matrix, a third dimension of 2, tiles holding several
  // elements, and a fourth dimension. They share one message, so the text does not tell which rule
  // failed.
  const std::vector<std::pair<std::vector<int>, std::vector<int>>> bad = {
      {{2, 3, 1}, {1, 1, 8}},
      {{2, 2, 2}, {1, 1, 8}},
      {{2, 2}, {2, 4}},
      {{2, 2, 1, 1}, {1, 1, 8, 1}},
  };
  for (const auto& [orig, tiles] : bad) {
    DoubleTensor vals;
    vals.init(orig, 1.0);
    const CTileTensor m = encrypt(completeShape(orig, tiles), vals);
    CerrCapture cerr;
    try {
      DeterminantCalculator c(*he, m);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "Determinants are only computed for square matrices.");
    }
  }
}

TEST_F(DeterminantCalculatorTest, SolvesSystems)
{
  {
    // The determinant is 0.75, so Cramer's rule gives (1 - 1) / 0.75 = 0 and (2 - 0.5) / 0.75 = 2.
    const CTileTensor a = encryptMatrix({{1, 0.5}, {0.5, 1}});
    const CTileTensor b = encryptVector({1, 2});
    LinearEquationsSolver solver(*he, a, b);
    CTileTensor x(*he);
    testing::internal::CaptureStdout();
    solver.solve(x);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const DoubleTensor res = encoder->decryptDecodeDouble(x);
    ASSERT_EQ(res.getShape(), (std::vector<int>{2, 1}));
    EXPECT_NEAR(res.at(0, 0), 0, 1e-2);
    EXPECT_NEAR(res.at(1, 0), 2, 1e-2);
    // The slots beside a solution element are flagged as unknown, so later code must not assume
    // that they are zero.
    EXPECT_TRUE(x.getShape().getDim(1).getAreUnusedSlotsUnknown());
  }
  {
    // A 3 x 3 system with det^2 inside the default bounds, and one equation.
    const Matrix m = {{2, 0.5, -0.3}, {0.2, 1.5, 0.4}, {-0.1, 0.3, 1.2}};
    std::vector<double> rhs = {1, -0.5, 0.75};
    // The determinant is about 3.157 and its square about 9.97, just under the upper bound of 10.
    // A small change to the matrix could leave the range, and this stops the test before the
    // solver's accuracy gets blamed.
    ASSERT_LT(gaussDet(m) * gaussDet(m), 10);
    const CTileTensor a = encryptMatrix(m);
    const CTileTensor b = encryptVector(rhs);
    // This replaces rhs by the expected solution, so it has to stay after the encryption of rhs
    // above.
    gaussDet(m, &rhs);
    LinearEquationsSolver solver(*he, a, b);
    CTileTensor x(*he);
    solver.solve(x);
    const DoubleTensor res = encoder->decryptDecodeDouble(x);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(res.at(i, 0), rhs[i], 1e-2) << i;

    const CTileTensor a1 = encryptMatrix({{2}});
    const CTileTensor b1 = encryptVector({3});
    LinearEquationsSolver one(*he, a1, b1);
    one.solve(x);
    EXPECT_NEAR(encoder->decryptDecodeDouble(x).at(0, 0), 1.5, 1e-2);
  }
}

TEST_F(DeterminantCalculatorTest, SolverBannerAndColumnReplacement)
{
  const CTileTensor a = encryptMatrix({{1, 0.5}, {0.5, 1}});
  const CTileTensor b = encryptVector({1, 2});
  LinearEquationsSolver solver(*he, a, b);
  EXPECT_EQ(solver.getBitResolution(), 13);
  EXPECT_EQ(solver.getLowerBound(), 0.001);
  EXPECT_EQ(solver.getUpperBound(), 10.0);

  CTileTensor replaced(*he);
  // Column 1 becomes the right-hand side, giving rows (1, 1) and (0.5, 2). Its determinant 1.5
  // over the original 0.75 is the second unknown, 2.
  solver.replaceColumn(replaced, 1);
  const DoubleTensor r = encoder->decryptDecodeDouble(replaced);
  EXPECT_EQ(r.at(0, 0, 0), 1);
  EXPECT_EQ(r.at(1, 0, 0), 0.5);
  EXPECT_EQ(r.at(0, 1, 0), 1);
  EXPECT_EQ(r.at(1, 1, 0), 2);
  EXPECT_TRUE(replaced.getShape().getDim(2).getAreUnusedSlotsUnknown());

  // At the default verbosity solve prints nothing, as the previous test checks, so the level must
  // be raised before the banner can appear.
  solver.setVerbosity(VERBOSITY_LOW);
  CTileTensor x(*he);
  testing::internal::CaptureStdout();
  solver.solve(x);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Solving a system of 2 equations with 2 unknowns\nLHS=",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\nRHS="), std::string::npos);

  std::ostringstream dp;
  solver.debugPrint("s", VERBOSITY_REGULAR, dp);
  EXPECT_EQ(dp.str(), "LinearEquationSolver s:\n");
}

TEST_F(DeterminantCalculatorTest, SolverShapeChecks)
{
  const CTileTensor a3 = encryptMatrix(pseudoRandom(3, 1));
  const CTileTensor b3 = encryptVector({1, 2, 3});
  DoubleTensor vals;
  // The plain tensor is reused for two shapes, so it must be encrypted before the next init
  // replaces its contents.
  vals.init({3, 3, 2}, 1.0);
  const CTileTensor a332 = encrypt(completeShape({3, 3, 2}, {1, 1, 8}), vals);
  vals.init({3, 2}, 1.0);
  const CTileTensor b32 = encrypt(completeShape({3, 2}, {1, 8}), vals);
  const CTileTensor a4 = encryptMatrix(pseudoRandom(4, 1));
  const CTileTensor a2d = encryptMatrix(pseudoRandom(3, 1), false);
  struct Case
  {
    const CTileTensor* a;
    const CTileTensor* b;
    std::string message;
  };
  // The size n is taken from the right-hand side. That is why a valid 4 x 4 matrix paired with
  // three values is reported as a wrong left-hand side.
  const std::vector<Case> cases = {
      {&a332, &b3, "expecting lhs tensor to be of shape nxnx1"},
      {&a3, &b32, "expecting rhs tensor to be of shape nx1"},
      {&a4, &b3, "expecting lhs tensor to be of shape nxnx1"},
      {&a2d, &b3, "expecting lhs tensor to be of shape nxnx1"},
  };
  for (const Case& c : cases) {
    CerrCapture cerr;
    try {
      LinearEquationsSolver s(*he, *c.a, *c.b);
      ADD_FAILURE() << c.message << " not raised";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

} // namespace
