// The lazy modes of the tile-tensor encoder: keeping the raw tensor for
// encoding later, putting encoded or encrypted tensors to sleep in their
// lazy-load files, and encoding single tiles on demand.

#include "math/TTEncoder.h"

#include <stdexcept>
#include <utility>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/mockup/CircuitEncoder.h"
#include "hebase/utils/Assertions.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTComplexPackUtils.h"
#include "math/TTShape.h"
#include "math/impl/TTSlotWalk.h"

namespace kestrova {

namespace {

// Refuses a tile index outside the shape's grid.
void checkTileIndex(const TTShape& shape, int tileIndex)
{
  if (tileIndex < 0 || tileIndex >= shape.getNumUsedTiles())
    shape.reportError("Accessing tensor by an illegal flat index " +
                          std::to_string(tileIndex),
                      -1);
}

// The slot values of tile tileIndex of vals laid out by shape.
template <typename T, typename Tensor>
void extractInto(std::vector<T>& out,
                 const Tensor& vals,
                 const TTShape& shape,
                 int tileIndex,
                 const std::shared_ptr<const TTTileMapping>& mapping)
{
  checkTileIndex(shape, tileIndex);
  out.clear();
  TTSlotWalk::fillTile(out, vals, shape, tileIndex, mapping.get());
}

// The slot values of one tile for single-tile encoding: none in a context
// that holds no data, otherwise the tile's values with the first ones
// scaled by the mask.
template <typename T, typename Tensor>
std::vector<T> maskedTileValues(const HeContext& he,
                                const TTShape& shape,
                                const Tensor& vals,
                                int tileIndex,
                                const std::vector<int>& mask,
                                const std::shared_ptr<const TTTileMapping>& m)
{
  checkTileIndex(shape, tileIndex);
  if (mask.size() > static_cast<std::size_t>(shape.getNumSlotsInTile()))
    throw std::invalid_argument("Mask has " + std::to_string(mask.size()) +
                                " entries, more than the " +
                                std::to_string(shape.getNumSlotsInTile()) +
                                " slots of a tile");
  std::vector<T> values;
  if (he.getTraits().isDebugEmpty())
    return values;
  extractInto(values, vals, shape, tileIndex, m);
  for (std::size_t i = 0; i < mask.size(); ++i)
    values[i] *= static_cast<double>(mask[i]);
  return values;
}

// Whether single tiles of a recording context are recorded as repository
// tiles (EXTRACT_MTILE and ENCODE nodes) instead of being computed.
bool recordsMTiles(const HeContext& he)
{
  return he.getTraits().isCircuit() &&
         kestrovaInternalFlags().useCircuitMTileNodes();
}

// Records tile tileIndex of the registered tensor valsId as res through the
// recording context's encoder. The mask plays no part here.
template <typename Tensor>
void recordMTile(const Encoder& encoder,
                 PTile& res,
                 const TTShape& shape,
                 const Tensor& vals,
                 int valsId,
                 int tileIndex,
                 int chainIndex)
{
  always_assert(valsId != -1);
  checkTileIndex(shape, tileIndex);
  const auto& circuitEncoder =
      dynamic_cast<const CircuitEncoder&>(encoder.getImpl());
  circuitEncoder.encodeWithMTile(res.getImpl(), valsId, vals, shape, tileIndex,
                                 encoder.validateChainIndex(chainIndex));
}

} // namespace

void TTEncoder::encodeLazily(PTileTensor& res,
                             TTShape&& shape,
                             const DoubleTensor& vals,
                             int lazyChainIndex,
                             bool debugEmpty) const
{
  const bool complex = shape.getNumComplexPackedDims() > 0;
  TTShape preprocessed;
  ComplexTensor paired;
  if (complex)
    TTComplexPackUtils::complexPackingPreprocessing(shape, vals, preprocessed,
                                                    paired);
  std::shared_ptr<const TTTileMapping> mapping =
      mappingFor(complex ? preprocessed : shape, debugEmpty);

  res.clearRawData();
  if (complex) {
    res.rawDataComplexShape = std::move(preprocessed);
    res.setRawDataComplex(paired);
  } else {
    res.setRawData(vals);
  }
  res.tiles.clear();
  res.tileMapping = std::move(mapping);
  res.rawDataIsComplex = complex;
  res.shape = std::move(shape);
  res.setLazyChainIndex(lazyChainIndex);
  res.setLazyMode(LAZY_ENCODING);
  res.isPacked = false;
}

void TTEncoder::sleepInLazyLoadFile(TileTensor& res, int lazyChainIndex)
{
  res.setLazyChainIndex(lazyChainIndex);
  res.setLazyMode(LAZY_LOADING);
  res.sleep(true);
}

void TTEncoder::encodeOneTile(
    PTile& res,
    const TTShape& shape,
    const DoubleTensor& vals,
    int valsId,
    int tileIndex,
    const std::vector<int>& mask,
    int chainIndex,
    const std::shared_ptr<const TTTileMapping>& mapping) const
{
  TimerSectionGuard timer("TTEncoder::encodeOneTile(DoubleTensor)");
  he.validateSameContext(res.getHeContext());
  if (recordsMTiles(he)) {
    recordMTile(*encoder, res, shape, vals, valsId, tileIndex, chainIndex);
    return;
  }
  encoder->encode(res,
                  maskedTileValues<double>(he, shape, vals, tileIndex, mask,
                                           mapping),
                  chainIndex);
}

void TTEncoder::encodeOneTile(
    PTile& res,
    const TTShape& shape,
    const ComplexTensor& vals,
    int valsId,
    int tileIndex,
    const std::vector<int>& mask,
    int chainIndex,
    const std::shared_ptr<const TTTileMapping>& mapping) const
{
  TimerSectionGuard timer("TTEncoder::encodeOneTile(ComplexTensor)");
  he.validateSameContext(res.getHeContext());
  if (recordsMTiles(he)) {
    recordMTile(*encoder, res, shape, vals, valsId, tileIndex, chainIndex);
    return;
  }
  encoder->encode(res,
                  maskedTileValues<std::complex<double>>(
                      he, shape, vals, tileIndex, mask, mapping),
                  chainIndex);
}

void TTEncoder::extractTileValues(
    std::vector<double>& out,
    const DoubleTensor& vals,
    const TTShape& shape,
    int tileIndex,
    const std::shared_ptr<const TTTileMapping>& mapping)
{
  extractInto(out, vals, shape, tileIndex, mapping);
}

void TTEncoder::extractTileValues(
    std::vector<std::complex<double>>& out,
    const ComplexTensor& vals,
    const TTShape& shape,
    int tileIndex,
    const std::shared_ptr<const TTTileMapping>& mapping)
{
  extractInto(out, vals, shape, tileIndex, mapping);
}

} // namespace kestrova
