#ifndef KESTROVA_TESTS_SUPPORT_SHAPEFIXTURES_H_
#define KESTROVA_TESTS_SUPPORT_SHAPEFIXTURES_H_

#include <vector>

#include "math/TTShape.h"

namespace kestrova {

/// A complete tile tensor shape: the given tile sizes with the given
/// original sizes.
TTShape completeShape(const std::vector<int>& orig,
                      const std::vector<int>& tiles);

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_SHAPEFIXTURES_H_
