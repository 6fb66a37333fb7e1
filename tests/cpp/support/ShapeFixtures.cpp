/*
 * Short builders that let tests state tile tensor shapes inline.
 */
#include "support/ShapeFixtures.h"

namespace kestrova {

TTShape completeShape(const std::vector<int>& orig,
                      const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(orig);
  return s;
}

TTDim interleavedDim(int orig, int tile)
{
  return TTDim(orig, tile, 1, false, true);
}

TTShape shapeOf(const std::vector<TTDim>& dims)
{
  // Dims are appended in list order; an empty list leaves the shape as default-constructed.
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

} // namespace kestrova
