#ifndef KESTROVA_MATH_TTCOMPLEXPACKUTILS_H_
#define KESTROVA_MATH_TTCOMPLEXPACKUTILS_H_

#include <memory>

#include "math/TTDim.h"

namespace kestrova {

class ComplexTensor;
class DoubleTensor;
class Encoder;
class PTileTensor;
class TTShape;
class TTTileMapping;

/// Rules and operations of complex packing, where two real values share one
/// slot as the real and imaginary part of a complex number.
class TTComplexPackUtils
{
public:
  /// Throws std::invalid_argument when a complex-packed dim breaks a rule.
  static void validateDimValues(const TTDim& dim);

  /// Whether two dims may meet in an element-wise operator of the given kind
  /// as far as complex packing is concerned.
  static bool isCompatible(const TTDim& dim1, const TTDim& dim2, ActionType at);

  /// The ordinary shape in which the complex values of a complex-packed
  /// shape are laid out: the complex-packed dim loses its flag and takes its
  /// slot count as original size and half its duplicates. It has as many
  /// tiles as shape.
  static TTShape createPreprocessedShapeForComplexPacking(const TTShape& shape);

  /// The number of consecutive real values whose first half becomes the real
  /// parts and second half the imaginary parts of complex values along the
  /// complex-packed dim c: its tile size, or for a diagonalized shape packed
  /// along dim 0 the product of the tile sizes of the first two dims.
  static int getPackingBlockSize(const TTShape& shape, int c);

  /// Fills outShape with the preprocessed shape of shape and outData with
  /// tensor paired into complex values along the complex-packed dim, in
  /// blocks of getPackingBlockSize.
  static void complexPackingPreprocessing(const TTShape& shape,
                                          const DoubleTensor& tensor,
                                          TTShape& outShape,
                                          ComplexTensor& outData);

  /// Encodes data, laid out by the preprocessed shape, into the tiles of out
  /// (whose grid is already sized), one tile per iteration of a parallel
  /// loop. With fillValues false every tile is encoded from an empty list.
  static void encodeComplex(PTileTensor& out,
                            const TTShape& shape,
                            const Encoder& encoder,
                            const ComplexTensor& data,
                            int chainIndex,
                            const std::shared_ptr<const TTTileMapping>& mapping,
                            bool fillValues);

  /// Encodes tensor into out (complex-packed shape, grid already sized) by
  /// pairing neighbouring elements: the slot standing for element 2j holds
  /// element 2j as real part and element 2j + 1 as imaginary part.
  static void encode(PTileTensor& out,
                     const DoubleTensor& tensor,
                     const Encoder& encoder,
                     int chainIndex,
                     bool fillValues);

  /// The inverse of encode: writes the decoded values of in into out, which
  /// already has the original sizes.
  static void decode(DoubleTensor& out,
                     const PTileTensor& in,
                     const Encoder& encoder);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTCOMPLEXPACKUTILS_H_
