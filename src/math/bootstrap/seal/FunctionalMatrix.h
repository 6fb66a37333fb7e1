#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_FUNCTIONALMATRIX_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_FUNCTIONALMATRIX_H_

#include <complex>
#include <cstdint>

namespace kestrova {

/// A complex matrix given by a function of row and column, read through a
/// window. With diagonalized, row i of the window is the i-th generalised
/// diagonal (element j is the matrix element (j, (i + j) mod dimension));
/// with bitReversed, columns are read in bit-reversed order. Reads only, so
/// one matrix may be read from many threads.
class FunctionalMatrix
{
public:
  /// n, the slot count the matrix is built for.
  int32_t dimension;
  /// First row and column of the window.
  int32_t rowBegin = 0;
  int32_t colBegin = 0;
  /// Last row and column of the window (inclusive).
  int32_t rowEnd;
  int32_t colEnd;
  bool diagonalized = false;
  bool bitReversed = false;

  FunctionalMatrix(int32_t dimension, int32_t rowEnd, int32_t colEnd);
  virtual ~FunctionalMatrix();

  /// The element at absolute row and column.
  virtual std::complex<double> getter(int row, int col) const = 0;

  /// The viewed element (i, j), relative to the window.
  std::complex<double> get(int i, int j) const;

  /// The low floor(log2(size)) bits of index, reversed; higher bits dropped.
  static int bitReverseIndex(int index, int size);

  /// Narrows the window, relative to its current start; a window that would
  /// grow prints a warning and is applied anyway.
  void crop(int r0, int c0, int r1, int c1);

  /// Prints the window, one row per line.
  void print() const;

  /// Prints round(Re(log(factor x) / log(base))) for every element x.
  void printLogScale(double factor, std::complex<double> base) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_FUNCTIONALMATRIX_H_
