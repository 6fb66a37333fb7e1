#ifndef KESTROVA_MATH_TENSORPROJECTOR_H_
#define KESTROVA_MATH_TENSORPROJECTOR_H_

#include <vector>

namespace kestrova {

/// Maps a flat (first-dim-fastest) position of a broadcast result onto the
/// flat positions of its two operands, whose dims are each 1 or the source
/// size.
class TensorProjector
{
public:
  TensorProjector(const std::vector<int>& srcShape,
                  const std::vector<int>& projShape1,
                  const std::vector<int>& projShape2);

  void project(int srcPos, int& pos1, int& pos2) const;

private:
  std::vector<int> srcShape;
  std::vector<int> projShape1;
  std::vector<int> projSteps1;
  std::vector<int> projShape2;
  std::vector<int> projSteps2;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TENSORPROJECTOR_H_
