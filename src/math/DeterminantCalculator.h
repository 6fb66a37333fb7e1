#ifndef KESTROVA_MATH_DETERMINANTCALCULATOR_H_
#define KESTROVA_MATH_DETERMINANTCALCULATOR_H_

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;
class CTileTensor;

/// The determinant of an encrypted square matrix whose elements each sit in
/// a tile of their own: a CTileTensor of original sizes [N, N] or [N, N, 1]
/// with tile size 1 along the first two dimensions (element (r, c) is tile
/// [r, c]). Computed slot by slot by cofactor expansion along the first
/// active row, with every sub-matrix determinant kept in a memo, so that an
/// N x N determinant costs at most N * 2^(N-1) ciphertext products and lands
/// N - 1 chain indexes below the matrix.
///
/// Not thread-safe: the memo changes during every computation. The matrix
/// must outlive the calculator.
class DeterminantCalculator : public Printable
{
public:
  /// A sub-matrix of the full N x N matrix: the rows and columns whose flags
  /// are set.
  class SubMatrixId : public Printable
  {
  public:
    /// Throws std::runtime_error "n is greater than the number of vector
    /// elements" when either flag vector is shorter than n.
    SubMatrixId(int n,
                const std::vector<bool>& activeRows,
                const std::vector<bool>& activeCols);
    ~SubMatrixId() override;

    /// "n=<n> N=<rows>", then "R[ 1 0 ... ]" and "C[ ... ]" lines; nothing
    /// at VERBOSITY_NONE. The title is not printed.
    void debugPrint(const std::string& title = "",
                    Verbosity verbosity = VERBOSITY_REGULAR,
                    std::ostream& out = std::cout) const override;

    int n;
    std::vector<bool> activeRows;
    std::vector<bool> activeCols;
  };

  /// Orders ids by n, then row flags, then column flags (false before
  /// true); ids with row-flag vectors of different lengths throw
  /// std::runtime_error "unexpected sub-matrix ids with different sizes".
  struct SubMatrixIdCompare
  {
    bool operator()(const SubMatrixId& a, const SubMatrixId& b) const;
  };

  /// Checks the matrix shape ("Determinants are only computed for square
  /// matrices." through the shape's error report otherwise).
  DeterminantCalculator(const HeContext& he, const CTileTensor& matrix);
  ~DeterminantCalculator() override;

  DeterminantCalculator(const DeterminantCalculator&) = delete;
  DeterminantCalculator& operator=(const DeterminantCalculator&) = delete;

  /// res = the determinant of the whole matrix.
  void calcDeterminant(CTile& res);

  /// res = the determinant of the n x n sub-matrix of id's active rows and
  /// columns. id is changed during the call and restored before it returns.
  void calcSubMatrixDeterminant(CTile& res, int n, SubMatrixId& id);

  /// The first index at or after from whose flag is set; -1 when there is
  /// none or from is not below the vector's length.
  static int nextActive(const std::vector<bool>& flags, int from);

  /// Writes the active part of the matrix to standard output.
  void printSubMatrix(const SubMatrixId& id) const;

  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// The number of memo entries (sub-matrix determinants computed so far).
  size_t getMemoSize() const { return memo.size(); }

private:
  /// The tile of element (r, c).
  const CTile& element(int r, int c) const;

  std::map<SubMatrixId, CTile, SubMatrixIdCompare> memo;
  int size;
  const CTileTensor& matrix;
};

} // namespace kestrova

#endif // KESTROVA_MATH_DETERMINANTCALCULATOR_H_
