#ifndef KESTROVA_AI_NN_EMBEDDINGMATRIXGENERATOR_H_
#define KESTROVA_AI_NN_EMBEDDINGMATRIXGENERATOR_H_

#include <cstdint>
#include <vector>

#include "math/DoubleTensor.h"

namespace kestrova {

/// Plain constant matrices of the transformer support: the cosine and sine
/// tables of rotary position encoding and the lower-triangular causal mask of
/// attention. Every result is an order-3 DoubleTensor. The constructor
/// validates nothing; the generating operations refuse negative sizes.
class EmbeddingMatrixGenerator
{
public:
  EmbeddingMatrixGenerator(int32_t sequenceLength,
                           int32_t base,
                           int32_t embeddingDim);

  /// Replaces cosOut and sinOut by tables of shape [L, 1, 2 * ceil(D / 2)]
  /// whose column k and column k + ceil(D / 2) hold the cosine (sine) of the
  /// angle p / base^(2k / D) of position p.
  void generateWeights(DoubleTensor& cosOut, DoubleTensor& sinOut) const;

  /// Replaces out by a [1, L, L] tensor whose element (0, j, i) is 1 when
  /// i <= j and 0 otherwise.
  void generateMaskMatrix(DoubleTensor& out) const;

  /// start, start + step, ... below stop; empty when stop <= start. A step
  /// that is not positive is refused when the range is not empty.
  static std::vector<double> arange(float start, float stop, float step);

  /// Element k is 1 / base^(x[k] / divisor).
  static std::vector<double> powerInverse(const std::vector<double>& x,
                                          double base,
                                          double divisor);

  /// Tensor of shape [size of a, 1, size of b] holding a[i] * b[j].
  static DoubleTensor outerProduct(const std::vector<double>& a,
                                   const std::vector<double>& b);

  int32_t getSequenceLength() const { return sequenceLength; }
  int32_t getBase() const { return base; }
  int32_t getEmbeddingDim() const { return embeddingDim; }

private:
  int32_t sequenceLength;
  int32_t base;
  int32_t embeddingDim;
  // Reserved; no operation uses it.
  DoubleTensor unused;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_EMBEDDINGMATRIXGENERATOR_H_
