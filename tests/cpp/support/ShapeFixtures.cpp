#include "support/ShapeFixtures.h"

namespace kestrova {

TTShape completeShape(const std::vector<int>& orig,
                      const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(orig);
  return s;
}

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

} // namespace kestrova
