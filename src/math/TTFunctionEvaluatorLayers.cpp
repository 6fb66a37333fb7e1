// Tile-by-tile constructions of TTFunctionEvaluator: the partial-sum
// indicator layers, the horizontal-to-vertical vector reshape and the
// Lagrange basis polynomial.

#include "math/TTFunctionEvaluator.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

/// An encryption at the top of the chain of value in every slot.
CTile constantTile(const HeContext& he, int value)
{
  Encoder enc(he);
  CTile t(he);
  enc.encodeEncrypt(t, std::vector<int>(he.slotCount(), value), -1);
  return t;
}

/// The checks shared by layers 0 and 1, before anything changes; returns n.
int checkIndicators(const CTileTensor& indicators)
{
  indicators.validatePacked();
  const TTShape& s = indicators.getShape();
  if (s.getNumDims() != 2)
    throw std::runtime_error("partialSumsIndicators: src must be of 2 dimension");
  if (!s.getDim(0).isInterleaved())
    throw std::runtime_error("partialSumsIndicators: src must be interleaved.");
  const int n = s.getDim(0).getOriginalSize();
  if (n < 2)
    throw std::runtime_error("partialSumsIndicators: src must contain at least 2 entries");
  // The layers read element k at slot floor(k / E) of tile k mod E: the
  // vector must fill whole tiles along dimension 0, one tile along
  // dimension 1.
  const TTDim& d1 = s.getDim(1);
  if (d1.getTileSize() != 1 || d1.getExternalSize() != 1)
    throw std::runtime_error(
        "partialSumsIndicators: dimension 1 of src must have tile size 1 and one tile");
  return n;
}

/// The layer shape: dimension 0 of the indicators, then n columns of tile
/// size 1.
TTShape layerShape(const TTShape& indicatorsShape, int n)
{
  TTShape shape = indicatorsShape;
  shape.getDim(1) = TTDim(n, 1);
  // The ones tile of layer 0 and the 1 - x column of layer 1 fill the
  // unused slots of dimension 0 too.
  if (shape.getDim(0).getNumUnusedSlots() > 0)
    shape.getDim(0).setAreUnusedSlotsUnknown(true);
  return shape;
}

/// A new tensor of shape whose tiles (i, j), i < rows, j < cols, are
/// encryptions of zero, set in one parallel region.
CTileTensor zeroLayer(const HeContext& he, const TTShape& shape, int rows, int cols)
{
  CTileTensor res(he, shape);
  const CTile zero = constantTile(he, 0);
  ParallelUtils::parallelFor(static_cast<long>(rows) * cols, [&](long k) {
    const int i = static_cast<int>(k % rows), j = static_cast<int>(k / rows);
    res.getTileAt({i, j}) = zero;
  });
  return res;
}

/// The checks of layers 0 and 1, then their zero layer over the tiles of
/// the indicators.
CTileTensor zeroLayerOf(const CTileTensor& res, const CTileTensor& indicators)
{
  const int n = checkIndicators(indicators);
  return zeroLayer(res.getHeContext(), layerShape(indicators.getShape(), n),
                   indicators.getNumUsedTiles(), n);
}

} // namespace

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerZero(CTileTensor& res,
                                                            const CTileTensor& indicators) const
{
  validateOwnContext(he, res, indicators);
  CTileTensor out = zeroLayerOf(res, indicators);
  out.getTileAt({0, 0}) = constantTile(he, 1);
  out.internalSetPacked();
  res = std::move(out);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayerOne(CTileTensor& res,
                                                           const CTileTensor& indicators) const
{
  validateOwnContext(he, res, indicators);
  CTileTensor out = zeroLayerOf(res, indicators);
  ParallelUtils::parallelFor(indicators.getNumUsedTiles(), [&](long k) {
    const int i = static_cast<int>(k);
    const CTile& x = indicators.getTileByFlatIndex(i);
    out.getTileAt({i, 1}) = x;
    CTile complement = x;
    complement.addScalar(-1);
    complement.multiplyScalar(-1);
    out.getTileAt({i, 0}) = std::move(complement);
  });
  out.internalSetPacked();
  res = std::move(out);
}

void TTFunctionEvaluator::partialSumsIndicatorsGetLayer(CTileTensor& res,
                                                        const CTileTensor& layerOne,
                                                        const CTileTensor& prevLayer,
                                                        int len) const
{
  validateOwnContext(he, res, layerOne, prevLayer);
  layerOne.validatePacked();
  prevLayer.validatePacked();
  const TTShape& shape = layerOne.getShape();
  const int n = shape.getDim(0).getOriginalSize();
  // Layer len has the columns 0 .. len: more than the n columns of the layer
  // shape would be written outside the tensor.
  if (len < 2 || len >= n)
    throw std::invalid_argument("partialSumsIndicatorsGetLayer: len must be in the range [2, " +
                                std::to_string(n - 1) + "], but " + std::to_string(len) +
                                " is given.");
  const int t = MathUtils::integerDivisionCeil(n, he.slotCount());
  CTileTensor out = zeroLayer(res.getHeContext(), shape, t, n);
  ParallelUtils::parallelFor(static_cast<long>(len + 1) * t, [&](long k) {
    const int l = static_cast<int>(k % t), j = static_cast<int>(k / t);
    const int s = (l + len - 1) % t, r = (l + len - 1) / t;
    CTile sum(he);
    if (j > 0) {
      CTile g = layerOne.getTileByFlatIndex(layerOne.tileIndsToFlatInd({s, 1}));
      g.rotate(r);
      g.multiply(prevLayer.getTileByFlatIndex(prevLayer.tileIndsToFlatInd({l, j - 1})));
      sum = std::move(g);
    }
    if (j < len) {
      CTile h = layerOne.getTileByFlatIndex(layerOne.tileIndsToFlatInd({s, 0}));
      h.rotate(r);
      h.multiply(prevLayer.getTileByFlatIndex(prevLayer.tileIndsToFlatInd({l, j})));
      if (sum.isEmpty())
        sum = std::move(h);
      else
        sum.add(h);
    }
    out.getTileAt({l, j}) = std::move(sum);
  });
  out.internalSetPacked();
  res = std::move(out);
}

void TTFunctionEvaluator::reshapeVectorHorizontalToVertical(CTileTensor& res,
                                                            const CTileTensor& src) const
{
  KestrovaTimer timer("TTFunctionEvaluator::reshapeVectorHorizontalToVertical");
  validateOwnContext(he, res, src);
  src.validatePacked();
  const TTShape& srcShape = src.getShape();
  if (srcShape.getNumDims() != 2)
    throw std::runtime_error("reshapeVector: src must be of 2 dimension");
  // Element i sits at slot floor(i / E) (interleaved) or i mod S: dimension
  // 1 must not spread the slots of dimension 0.
  if (srcShape.getDim(1).getTileSize() != 1)
    throw std::runtime_error("reshapeVector: dimension 1 of src must have tile size 1");
  const int n = srcShape.getDim(0).getOriginalSize();
  const bool interleaved = srcShape.getDim(0).isInterleaved();
  const HeContext& ctx = res.getHeContext();
  const int slots = ctx.slotCount();
  TTShape shape({slots, 1});
  shape.getDim(0) = TTDim(1, slots, 1, true, interleaved);
  shape.getDim(1) = TTDim(n, 1);
  CTileTensor out(ctx, shape);
  const int e = srcShape.getDim(0).getExternalSize();
  ParallelUtils::parallelFor(n, [&](long k) {
    const int i = static_cast<int>(k);
    CTile t = src.getTileByFlatIndex(src.tileIndsToFlatInd({interleaved ? i % e : i / slots, 0}));
    t.rotate(interleaved ? i / e : i % slots);
    out.getTileAt({0, i}) = std::move(t);
  });
  out.internalSetPacked();
  res = std::move(out);
}

void TTFunctionEvaluator::computeLagrangeBasis(CTileTensor& res,
                                               const CTileTensor& src,
                                               const std::vector<double>& data,
                                               int index) const
{
  validateOwnContext(he, res, src);
  const std::size_t m = data.empty() ? 0 : data.size() - 1;
  if (!MathUtils::isPowerOf2(m))
    throw std::runtime_error("we don't support non powers of 2 right now");
  if (index < 0 || index > static_cast<int>(m))
    throw std::out_of_range("computeLagrangeBasis: index " + std::to_string(index) +
                            " is outside the " + std::to_string(data.size()) + " points");
  // Two equal points make a zero denominator: the scale would be infinite.
  for (std::size_t i = 0; i < data.size(); ++i)
    for (std::size_t j = i + 1; j < data.size(); ++j)
      if (data[i] == data[j])
        throw std::invalid_argument("computeLagrangeBasis requires distinct points");
  std::vector<CTileTensor> factors;
  std::vector<double> denominators;
  factors.reserve(m);
  for (std::size_t i = 0; i <= m; ++i) {
    if (static_cast<int>(i) == index)
      continue;
    factors.push_back(src.getAddScalar(-data[i]));
    denominators.push_back(data[index] - data[i]);
  }
  for (std::size_t c = m; c > 1; c /= 2) {
    for (std::size_t j = 0; j < c / 2; ++j) {
      factors[j].multiply(factors[c - 1 - j]);
      denominators[j] *= denominators[c - 1 - j];
    }
  }
  factors[0].multiplyScalar(1 / denominators[0]);
  res = std::move(factors[0]);
}

} // namespace kestrova
