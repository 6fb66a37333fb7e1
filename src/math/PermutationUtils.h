#ifndef KESTROVA_MATH_PERMUTATIONUTILS_H_
#define KESTROVA_MATH_PERMUTATIONUTILS_H_

#include <vector>

#include "math/FlatIndexDetails.h"

namespace kestrova {

/// Static helpers that build, invert and compose slot permutations (see
/// TTPermutator) and turn coordinates into flat indexes.
class PermutationUtils
{
public:
  PermutationUtils() = delete;

  /// The coordinate map that maps every coordinate list within dims (each
  /// entry below its size) to itself.
  static CoordinatePermutation getIdentityPermutation(
      const std::vector<int>& dims);

  /// The slot list with every pair's two members swapped, in the same
  /// order.
  static SlotPermutation getReversedPermutation(
      const SlotPermutation& permutation);

  /// The slot list of applying first and then second: for every pair
  /// (d, s) of second, in order, whose source s is the destination of some
  /// pair of first, the pair (d, the source of that pair); when first names
  /// a destination twice the later pair counts. Pairs of second whose
  /// source first does not produce are dropped. An empty first gives a copy
  /// of second.
  static SlotPermutation composePermutations(const SlotPermutation& first,
                                             const SlotPermutation& second);

  /// The flat index of cords over dimSizes: column-major (the first
  /// dimension fastest) or row-major (the last fastest); 0 for empty sizes.
  /// Every coordinate must lie in [0, its size) (an assertion). Column-major
  /// requires as many coordinates as sizes and row-major at least as many
  /// (std::out_of_range); row-major ignores the extra ones.
  static int cordsToFlat(const std::vector<int>& dimSizes,
                         const std::vector<int>& cords,
                         bool columnMajor);
};

} // namespace kestrova

#endif // KESTROVA_MATH_PERMUTATIONUTILS_H_
