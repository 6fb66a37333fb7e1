#ifndef KESTROVA_MATH_PADDING2D_H_
#define KESTROVA_MATH_PADDING2D_H_

#include <utility>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

/// Zero padding of a two-dimensional image: up/down pad the rows (image
/// dimension 0), left/right pad the columns (image dimension 1). All four are
/// 0 by default. Any value may be stored, negative ones included; the users
/// decide what they accept. Saved without a header as four int32 in the
/// order right, left, up, down (stored models depend on that order).
class Padding2d : public SaveableBasic
{
public:
  int left = 0;
  int right = 0;
  int up = 0;
  int down = 0;

  Padding2d() = default;
  Padding2d(int left, int right, int up, int down)
      : left(left), right(right), up(up), down(down)
  {
  }
  Padding2d(const Padding2d&) = default;
  Padding2d& operator=(const Padding2d&) = default;
  ~Padding2d() override;

  void set(int left, int right, int up, int down);

  bool allZero() const { return left == 0 && right == 0 && up == 0 && down == 0; }

  /// Dimension 0 selects the rows (up for side 0, down otherwise); any other
  /// dimension the columns (left for side 0, right otherwise).
  int getPadding(int dim, int side) const;

  int getMaxLeftRight() const { return left > right ? left : right; }
  int getMaxUpDown() const { return up > down ? up : down; }

  /// The (before, after) padding that makes a convolution output along one
  /// dimension as long as size / stride rounded up, when the filter is at
  /// least as large as the stride. A stride below 1 fails with
  /// std::invalid_argument "Strides must be positive numbers".
  static std::pair<int, int> sameForDim(int size, int filterSize, int stride);

  /// up/down from sameForDim(rows, filterRows, strideRows), left/right from
  /// sameForDim(cols, filterCols, strideCols).
  static Padding2d same(int rows,
                        int cols,
                        int filterRows,
                        int filterCols,
                        int strideRows,
                        int strideCols);

  /// Nothing at VERBOSITY_NONE; otherwise "Padding-2d" (with " title:" when
  /// the title is not empty) followed by
  /// "(left=.., right=.., up=.., down=..)", no line end.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Writes right, left, up, down as int32; returns 16.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the four values in the saved order; on failure nothing changes.
  std::streamoff load(std::istream& in) override;
};

inline bool operator==(const Padding2d& a, const Padding2d& b)
{
  return a.left == b.left && a.right == b.right && a.up == b.up &&
         a.down == b.down;
}

inline bool operator!=(const Padding2d& a, const Padding2d& b)
{
  return !(a == b);
}

} // namespace kestrova

#endif // KESTROVA_MATH_PADDING2D_H_
