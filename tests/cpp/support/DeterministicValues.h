#ifndef KESTROVA_TESTS_SUPPORT_DETERMINISTICVALUES_H_
#define KESTROVA_TESTS_SUPPORT_DETERMINISTICVALUES_H_

#include <vector>

#include "math/DoubleTensor.h"

namespace kestrova {

/// A dense tensor of the given shape holding deterministic values in
/// [-1, 1), different for each seed.
inline DoubleTensor valuesOf(const std::vector<int>& shape, int seed)
{
  DoubleTensor t;
  t.init(shape, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = ((i * 37 + seed * 101) % 97) / 48.5 - 1.0;
  return t;
}

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_DETERMINISTICVALUES_H_
