// RtsPsiManager: compaction of the rows a final indicator vector selects,
// under the FL context, without decryption.

#include "psi/RtsPsiManager.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {

// Moves the rows chosen by an encrypted 0/1 vector to the top of an encrypted table without
// learning which rows they are. Every row i is handled alike: its indicator times partial-sum
// layer i selects an output position, and that selector times the row's encrypted features is
// added to the result. With indicators 1, 0, 1, row 0 goes to output 0, row 1 adds only zeros, row
// 2 goes to output 1 and output 2 stays zero. From layer 2 on, a layer is computed from the one
// before it, so the loop must run in row order.
void RtsPsiManager::compaction(CTileTensor& out,
                               const CTileTensor& finalIndicatorVector) const
{
  TimerSectionGuard timer("RtsPsiManager::compaction");
  const Verbosity v = static_cast<Verbosity>(verbosity);
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::compaction..." << std::endl;
  flHe.validateSameContext(out.getHeContext());
  flHe.validateSameContext(finalIndicatorVector.getHeContext());
  // One entry per row: a longer vector would slice beyond the data, a
  // shorter one would leave rows out. The other shape checks are the
  // layers' own.
  const TTShape& vecShape = finalIndicatorVector.getShape();
  // The number of dimensions is tested first, so that getDim(0) is not asked of a shape without
  // dimensions.
  if (vecShape.getNumDims() < 1 ||
      static_cast<std::uint64_t>(vecShape.getDim(0).getOriginalSize()) !=
          uids.size())
    throw std::runtime_error(
        "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
  const int n = vecShape.getDim(0).getOriginalSize();

  // The layer functions check the vector (two dimensions, interleaved, at
  // least two entries) before anything is encrypted.
  const TTFunctionEvaluator evaluator(flHe);
  CTileTensor layerOne(flHe);
  evaluator.partialSumsIndicatorsGetLayerOne(layerOne, finalIndicatorVector);
  CTileTensor vertical(flHe);
  evaluator.reshapeVectorHorizontalToVertical(vertical, finalIndicatorVector);

  const TTEncoder flEncoder(flHe);
  TTShape shape;
  shape.addDim(TTDim(-1, flHe.slotCount()));
  shape.addDim(TTDim(-1, 1));
  // Works on a copy, because transpose acts in place and the member keeps its rows-by-features
  // order.
  DoubleTensor transposed = data;
  transposed.transpose(0, 1);
  if (verbosity >= VERBOSITY_DETAILED)
    transposed.debugPrint("Transposed data DoubleTensor", v, std::cout);
  CTileTensor encryptedData(flHe);
  flEncoder.encodeEncrypt(encryptedData, shape, transposed, -1);

  TTShape zeroShape = shape;
  // The sum starts from one zero in each dimension, which add extends to the features and rows of
  // the summands.
  zeroShape.getDim(0) = TTDim(1, flHe.slotCount(), flHe.slotCount());
  zeroShape.getDim(1) = TTDim(1, 1);
  CTileTensor res(flHe);
  flEncoder.encodeEncrypt(res, zeroShape, 0.0, -1);
  if (verbosity >= VERBOSITY_DETAILED) {
    res.debugPrint("empty res", v, std::cout);
    encryptedData.debugPrint("transposedDataTensor", v, std::cout);
  }

  CTileTensor layer(flHe);
  for (int i = 0; i < n; ++i) {
    const std::string name = "LLayer #" + std::to_string(i);
    if (i == 0)
      evaluator.partialSumsIndicatorsGetLayerZero(layer, finalIndicatorVector);
    else if (i == 1)
      layer = layerOne;
    else {
      // The current layer is still an input here, so the result needs a tensor of its own;
      // layerOne stays unchanged for the later rows.
      CTileTensor next(flHe);
      evaluator.partialSumsIndicatorsGetLayer(next, layerOne, layer, i);
      layer = std::move(next);
    }
    CTileTensor t = vertical.getSlice(1, i, 1);
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(name + " after reshape", v, std::cout);
    const CTileTensor layerSlice = layer.getSlice(0, 0, 1);
    if (verbosity >= VERBOSITY_DETAILED)
      layerSlice.debugPrint("currLayer slice", v, std::cout);
    t.multiply(layerSlice);
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(name + " after multiply with currLayer slice", v,
                   std::cout);
    // Dimension 0 must now match that of encryptedData, which is not interleaved. The order of the
    // next steps matters: leftovers in the other slots are cleared before duplicateOverDim spreads
    // the one value over the dimension.
    t.setDimInterleaved(0, false);
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(name + " setting dim 0 to being not interleaved", v,
                   std::cout);
    t.clearUnknowns();
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(name + " after clear unknown over dim 0", v, std::cout);
    t.duplicateOverDim(0);
    if (verbosity >= VERBOSITY_DETAILED)
      t.debugPrint(name + " after duplicate over dim 0", v, std::cout);
    // After the transpose, slice i of dimension 1 holds the features of data row i.
    t.multiply(encryptedData.getSlice(1, i, 1));
    res.add(t);
    if (verbosity >= VERBOSITY_DETAILED)
      res.debugPrint("Current sorted data (transposed)", v, std::cout);
  }
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Final sorted data (transposed)", v, std::cout);
  // The sum was built as [features, rows]; swapping the dimensions gives the documented [rows,
  // features].
  res.reorderDims({1, 0});
  if (verbosity >= VERBOSITY_REGULAR)
    res.debugPrint("Output CTileTensor", v, std::cout);
  out = std::move(res);
}

} // namespace kestrova
