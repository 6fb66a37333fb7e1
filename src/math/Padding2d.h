#ifndef KESTROVA_MATH_PADDING2D_H_
#define KESTROVA_MATH_PADDING2D_H_

namespace kestrova {

/// Zero padding of a two-dimensional image: up/down pad the rows, left/right
/// pad the columns. All four are 0 by default.
struct Padding2d
{
  int left = 0;
  int right = 0;
  int up = 0;
  int down = 0;

  Padding2d() = default;
  Padding2d(int left, int right, int up, int down)
      : left(left), right(right), up(up), down(down)
  {
  }

  bool operator==(const Padding2d& o) const
  {
    return left == o.left && right == o.right && up == o.up && down == o.down;
  }
  bool operator!=(const Padding2d& o) const { return !(*this == o); }
};

} // namespace kestrova

#endif // KESTROVA_MATH_PADDING2D_H_
