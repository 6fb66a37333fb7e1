/*
 * Fills, reads and rolls tensors through one loop over index tuples, forEachIndex, on which the
 * other builders rest.
 */
#include "support/IndexedTensors.h"

#include "support/RowMajor.h"

namespace kestrova {

void forEachIndex(const std::vector<int>& sizes,
                  const std::function<void(const Index&)>& f)
{
  Index i(sizes.size(), 0);
  for (int s : sizes)
    if (s <= 0)
      return;
  while (true) {
    f(i);
    int d = static_cast<int>(sizes.size()) - 1;
    // Counts like an odometer: with sizes 2 and 3, index (0, 2) resets its last place and carries
    // to (1, 0). When the carry passes the first place, all tuples are done. Empty sizes give one
    // call with an empty index.
    while (d >= 0 && ++i[d] == sizes[d])
      i[d--] = 0;
    if (d < 0)
      return;
  }
}

double valueAt(const DoubleTensor& t, const Index& i)
{
  return elementAt(t, i);
}

void setValueAt(DoubleTensor& t, const Index& i, double v)
{
  elementAt(t, i) = v;
}

DoubleTensor indexedTensor(const std::vector<int>& sizes,
                           const std::function<double(const Index&)>& f)
{
  DoubleTensor t(sizes);
  forEachIndex(sizes, [&](const Index& i) { setValueAt(t, i, f(i)); });
  return t;
}

DoubleTensor distinctTensor(const std::vector<int>& sizes)
{
  return indexedTensor(sizes, [](const Index& i) {
    double v = 0;
    // Each index acts as a base-100 digit: (1, 2) gives 102 and the element 2.59375.
    for (int x : i)
      v = 100 * v + x;
    return 1 + v / 64;
  });
}

DoubleTensor rolled(const DoubleTensor& t, int dim, int rot)
{
  const std::vector<int> sizes = t.getShape();
  const int n = sizes[dim];
  return indexedTensor(sizes, [&](const Index& i) {
    Index src = i;
    // The second modulo handles negative rotations: with n 5, position 1 and rot -3, -2 becomes 3.
    src[dim] = ((i[dim] + rot) % n + n) % n;
    return valueAt(t, src);
  });
}

} // namespace kestrova
