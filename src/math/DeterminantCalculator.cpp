/*
 * Computes the determinant of an encrypted square matrix by expanding along rows and remembering
 * each sub-determinant. A sub-matrix is named by flags for its active rows and columns, and these
 * ids are the keys of memo. calcDeterminant starts with all flags set, and the recursion clears
 * one row and one column at a time, restoring them afterwards. Because memo belongs to the
 * calculator, a repeated calculation is answered from it.
 */
#include "math/DeterminantCalculator.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

/// Lexicographic order of two flag vectors of equal length, false first.
int compareFlags(const std::vector<bool>& a, const std::vector<bool>& b)
{
  // The first differing flag decides, so {0, 1} sorts before {1, 0}. If one vector is a prefix of
  // the other, the shorter comes first.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i])
      return a[i] ? 1 : -1;
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return 0;
}

void printFlags(std::ostream& out,
                const char* label,
                const std::vector<bool>& flags)
{
  out << label << "[ ";
  for (bool f : flags)
    out << (f ? 1 : 0) << " ";
  out << "]" << std::endl;
}

} // namespace

// ----- SubMatrixId -----

DeterminantCalculator::SubMatrixId::SubMatrixId(
    int n,
    const std::vector<bool>& activeRows,
    const std::vector<bool>& activeCols)
    : n(n), activeRows(activeRows), activeCols(activeCols)
{
  // Only the vector lengths are checked. That exactly n flags are set in each vector is left to
  // the caller, and calcSubMatrixDeterminant depends on it.
  if (static_cast<int>(activeRows.size()) < n ||
      static_cast<int>(activeCols.size()) < n)
    throw std::runtime_error("n is greater than the number of vector elements");
}

DeterminantCalculator::SubMatrixId::~SubMatrixId() = default;

void DeterminantCalculator::SubMatrixId::debugPrint(const std::string&,
                                                    Verbosity verbosity,
                                                    std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  out << "n=" << n << " N=" << activeRows.size() << std::endl;
  printFlags(out, "R", activeRows);
  printFlags(out, "C", activeCols);
}

// Orders the memo keys by size, then rows, then columns. Ids with row vectors of different lengths
// belong to different full matrices and must not meet in one map.
bool DeterminantCalculator::SubMatrixIdCompare::operator()(
    const SubMatrixId& a,
    const SubMatrixId& b) const
{
  if (a.n != b.n)
    return a.n < b.n;
  if (a.activeRows.size() != b.activeRows.size())
    throw std::runtime_error("unexpected sub-matrix ids with different sizes");
  const int rows = compareFlags(a.activeRows, b.activeRows);
  if (rows != 0)
    return rows < 0;
  return compareFlags(a.activeCols, b.activeCols) < 0;
}

// ----- DeterminantCalculator -----

DeterminantCalculator::DeterminantCalculator(const HeContext& he,
                                             const CTileTensor& matrix)
    : size(0), matrix(matrix)
{
  he.validateSameContext(matrix.getHeContext());
  const TTShape& shape = matrix.getShape();
  const int numDims = shape.getNumDims();
  bool ok = numDims == 2 || numDims == 3;
  // The dimensions are read only once their number is known to be 2 or 3. A tile size of 1 in both
  // matrix dimensions puts every element in a tile of its own, so element products are plain tile
  // products.
  if (ok) {
    const int n = shape.getDim(0).getOriginalSize();
    ok = n >= 1 && shape.getDim(1).getOriginalSize() == n &&
         (numDims == 2 || shape.getDim(2).getOriginalSize() == 1) &&
         shape.getDim(0).getTileSize() == 1 &&
         shape.getDim(1).getTileSize() == 1;
  }
  if (!ok)
    shape.reportError("Determinants are only computed for square matrices.",
                      -1);
  size = shape.getDim(0).getOriginalSize();
}

DeterminantCalculator::~DeterminantCalculator() = default;

const CTile& DeterminantCalculator::element(int r, int c) const
{
  return matrix.getTileByFlatIndex(matrix.tileIndsToFlatInd({r, c}));
}

// Finds the first set flag at or after from, or -1 if there is none; the loops in printSubMatrix
// stop on that value.
int DeterminantCalculator::nextActive(const std::vector<bool>& flags, int from)
{
  if (from < 0)
    from = 0;
  for (int i = from; i < static_cast<int>(flags.size()); ++i)
    if (flags[i])
      return i;
  return -1;
}

void DeterminantCalculator::calcDeterminant(CTile& res)
{
  validateOwnContext(matrix.getHeContext(), res);
  KestrovaTimer timer("calc");
  SubMatrixId id(size, std::vector<bool>(size, true),
                 std::vector<bool>(size, true));
  calcSubMatrixDeterminant(res, size, id);
}

// Expects exactly n active rows and n active columns in id. The flags are changed during the
// recursion, but are back in their initial state when it returns or throws.
void DeterminantCalculator::calcSubMatrixDeterminant(CTile& res,
                                                     int n,
                                                     SubMatrixId& id)
{
  validateOwnContext(matrix.getHeContext(), res);
  auto found = memo.find(id);
  if (found != memo.end()) {
    res = found->second;
    return;
  }
  const SubMatrixId key = id;
  if (n == 1) {
    // A 1 x 1 matrix is its own determinant.
    res = element(nextActive(id.activeRows, 0), nextActive(id.activeCols, 0));
  } else if (n == 2) {
    const int r0 = nextActive(id.activeRows, 0);
    const int r1 = nextActive(id.activeRows, r0 + 1);
    const int c0 = nextActive(id.activeCols, 0);
    const int c1 = nextActive(id.activeCols, c0 + 1);
    // The closed form needs two products: for rows 1 2 and 3 4 it gives 1 * 4 - 2 * 3 = -2. The
    // result is built in a local tile and moved to res when complete.
    CTile prod = element(r0, c0);
    prod.multiply(element(r1, c1));
    CTile t = element(r0, c1);
    t.multiply(element(r1, c0));
    prod.sub(t);
    res = std::move(prod);
  } else {
    // Always removing the first active row means that sub-matrices of one size share the same rows
    // and differ only in columns. That makes memo effective: a 4 x 4 matrix requests 2 x 2
    // determinants 12 times, but only 6 are distinct. Each level adds one multiplication, giving a
    // depth of n - 1.
    const int r = nextActive(id.activeRows, 0);
    id.activeRows[r] = false;
    CTile acc(res.getHeContext());
    int c = nextActive(id.activeCols, 0);
    for (int i = 0; i < n; ++i, c = nextActive(id.activeCols, c + 1)) {
      CTile minor(res.getHeContext());
      id.activeCols[c] = false;
      // The caller goes on using the same id object, so the flags have to be restored before the
      // exception leaves.
      try {
        calcSubMatrixDeterminant(minor, n - 1, id);
      } catch (...) {
        id.activeCols[c] = true;
        id.activeRows[r] = true;
        throw;
      }
      id.activeCols[c] = true;
      minor.multiply(element(r, c));
      // The first term is moved in, as acc holds no value to add to yet. The sign follows i, the
      // position among active columns, not c: with columns 0, 2 and 3 active, column 2 is second
      // and is subtracted.
      if (i == 0)
        acc = std::move(minor);
      else if (i % 2 == 1)
        acc.sub(minor);
      else
        acc.add(minor);
    }
    id.activeRows[r] = true;
    res = std::move(acc);
  }
  // Reached only after a complete calculation, so a failed one leaves no entry behind.
  memo.emplace(key, res);
}

// In the output, k and i count rows and columns within the sub-matrix, while r and c are their
// positions in the full matrix.
void DeterminantCalculator::printSubMatrix(const SubMatrixId& id) const
{
  int k = 0;
  for (int r = nextActive(id.activeRows, 0); r >= 0;
       r = nextActive(id.activeRows, r + 1), ++k) {
    std::cout << "ROW [" << k << "=" << r << "]:" << std::endl;
    int i = 0;
    for (int c = nextActive(id.activeCols, 0); c >= 0;
         c = nextActive(id.activeCols, c + 1), ++i)
      std::cout << "    COL[" << i << "=" << c << " row=" << r << " col=" << c
                << "]:" << element(r, c) << std::endl;
    std::cout << std::endl;
  }
}

void DeterminantCalculator::debugPrint(const std::string& title,
                                       Verbosity verbosity,
                                       std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "DeterminantCalculator", title);
  out << std::endl;
}

} // namespace kestrova
