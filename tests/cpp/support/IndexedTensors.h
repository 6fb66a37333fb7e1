// Dense tensors addressed by index tuples, for references computed in a
// test independently of the tile-tensor code: fill by a function of the
// index, read and write by index, and the cyclic roll of numpy.

#ifndef KESTROVA_TESTS_SUPPORT_INDEXEDTENSORS_H_
#define KESTROVA_TESTS_SUPPORT_INDEXEDTENSORS_H_

#include <functional>
#include <vector>

#include "math/DoubleTensor.h"

namespace kestrova {

using Index = std::vector<int>;

/// Calls f for every index tuple of the given sizes (last index fastest).
void forEachIndex(const std::vector<int>& sizes,
                  const std::function<void(const Index&)>& f);

/// The element at an index tuple of a tensor of order 2 to 5.
double valueAt(const DoubleTensor& t, const Index& i);
void setValueAt(DoubleTensor& t, const Index& i, double v);

/// A tensor of the given sizes whose element at i is f(i).
DoubleTensor indexedTensor(const std::vector<int>& sizes,
                           const std::function<double(const Index&)>& f);

/// A tensor whose element at i is distinct for every i of sizes below 100.
DoubleTensor distinctTensor(const std::vector<int>& sizes);

/// numpy.roll(t, -rot, dim): position L along dim holds the element from
/// (L + rot) mod size.
DoubleTensor rolled(const DoubleTensor& t, int dim, int rot);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_INDEXEDTENSORS_H_
