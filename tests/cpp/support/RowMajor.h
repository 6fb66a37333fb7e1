// Row-major indexing of dense test tensors: the element of flat position k,
// the element count of a shape, and element access by an index list.

#ifndef KESTROVA_TESTS_SUPPORT_ROWMAJOR_H_
#define KESTROVA_TESTS_SUPPORT_ROWMAJOR_H_

#include <stdexcept>
#include <vector>

#include "math/DoubleTensor.h"

namespace kestrova {

/// The indexes of row-major position k over sizes (the last dim fastest).
inline std::vector<int> rowMajorIndexOf(int k, const std::vector<int>& sizes)
{
  std::vector<int> idx(sizes.size());
  for (int d = static_cast<int>(sizes.size()) - 1; d >= 0; --d) {
    idx[d] = k % sizes[d];
    k /= sizes[d];
  }
  return idx;
}

/// The number of elements of a shape.
inline int productOf(const std::vector<int>& sizes)
{
  int p = 1;
  for (int x : sizes)
    p *= x;
  return p;
}

/// The element of a tensor of 2 to 5 dims at an index list.
inline double& elementAt(DoubleTensor& t, const std::vector<int>& i)
{
  switch (i.size()) {
  case 2:
    return t.at(i[0], i[1]);
  case 3:
    return t.at(i[0], i[1], i[2]);
  case 4:
    return t.at(i[0], i[1], i[2], i[3]);
  case 5:
    return t.at(i[0], i[1], i[2], i[3], i[4]);
  default:
    throw std::invalid_argument("elementAt: 2 to 5 indexes");
  }
}

inline double elementAt(const DoubleTensor& t, const std::vector<int>& i)
{
  return elementAt(const_cast<DoubleTensor&>(t), i);
}

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_ROWMAJOR_H_
