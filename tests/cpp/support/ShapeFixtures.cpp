#include "support/ShapeFixtures.h"

namespace kestrova {

TTShape completeShape(const std::vector<int>& orig,
                      const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(orig);
  return s;
}

} // namespace kestrova
