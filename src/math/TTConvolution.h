#ifndef KESTROVA_MATH_TTCONVOLUTION_H_
#define KESTROVA_MATH_TTCONVOLUTION_H_

#include <vector>

namespace kestrova {

class CTile;
class CTileTensor;
class TileTensor;

/// Two-dimensional convolution without padding for the image-to-column
/// layout: every tile of the input holds one image position, the n values
/// of a tile are processed together slot-wise.
///
///   input   [a/1, b/1, n/s] with n <= s (a rows, b columns);
///   filters [c/1, d/1, e/1, *f/s] with f >= n (a c x d kernel, e filters);
///   bias    [1/1, 1/1, e/1, *g/s] with g >= n (optional);
///   output  [1/1, N/1, n/s], N = outRows * outCols * e, output tile
///           (r * outCols + q) * e + f for output row r, column q, filter f.
///
/// Each output tile is a sum of raw products, relinearised and rescaled
/// once (one chain index below the input), plus its bias. One task per
/// output tile; any thread may run any task. All static.
class TTConvolution
{
public:
  TTConvolution() = delete;

  static CTileTensor getConvolution(const CTileTensor& input,
                                    const TileTensor& filters,
                                    const TileTensor* biases,
                                    int strideRows,
                                    int strideCols);

  /// Throws when the arguments do not fit (filters or biases of another
  /// context than input, shapes, strides, chain indexes, a kernel larger
  /// than the image); changes nothing.
  static void validateConvolution(const CTileTensor& input,
                                  const TileTensor& filters,
                                  const TileTensor* biases,
                                  int strideRows,
                                  int strideCols);

  /// The output tensor [1/1, N/1, n/s] holding the given tiles.
  static CTileTensor buildConvolutionOutput(const CTileTensor& input,
                                            const std::vector<CTile>& outputs,
                                            const TileTensor& filters);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTCONVOLUTION_H_
