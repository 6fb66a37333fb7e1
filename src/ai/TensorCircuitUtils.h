#ifndef KESTROVA_AI_TENSORCIRCUITUTILS_H_
#define KESTROVA_AI_TENSORCIRCUITUTILS_H_

#include <memory>
#include <vector>

namespace kestrova {

class TcNode;
class HeContext;
class TileTensor;
class CTileTensor;
class DoubleTensor;
class TTShape;
class TensorDimensionMapping;

/// Static operations on tensor circuits shared by nodes, steps and
/// diagnostics. No state; as thread-safe as the tile-tensor operations they
/// call.
class TensorCircuitUtils
{
public:
  TensorCircuitUtils() = delete;

  /// Prepares a node that a step has just inserted and connected: validates
  /// it and initialises its plain information, empties its output cache and
  /// sets one input scale factor 1.0 per input edge.
  static void prepareAddedNode(TcNode& node);

  // ---- Packed and logical forms ----

  /// Decodes tt (decrypting it first when encrypted; a diagnostic of the key
  /// holder), divides by scale (untouched when exactly 1.0) and reorders it
  /// to the original dimension order when the mapping's original order is
  /// above 0.
  static DoubleTensor extractLogicalTensor(const TileTensor& tt,
                                           const TensorDimensionMapping& mapping,
                                           double scale);

  /// Encrypts a copy of a logical tensor, converted to packed order for
  /// shape, into a new tile tensor of that shape at chainIndex.
  static std::shared_ptr<CTileTensor> packLogicalTensor(
      const HeContext& he,
      const DoubleTensor& logical,
      const TTShape& shape,
      const TensorDimensionMapping& mapping,
      int chainIndex);

  // ---- Bootstrap if needed ----

  /// Whether t must be bootstrapped before depth more levels are consumed.
  /// Always false with automatic bootstrapping off; with it on, throws
  /// std::invalid_argument when t is already below the context's minimum
  /// chain index for bootstrapping.
  static bool isBootstrapNeeded(const CTileTensor& t, int depth);
  static void bootstrapIfNeededInPlace(CTileTensor& t, int depth, bool verbose);
  /// The same pointer when no bootstrap is needed, or a bootstrapped copy
  /// (the caller's tensor unchanged).
  static std::shared_ptr<const CTileTensor> bootstrapIfNeeded(
      std::shared_ptr<const CTileTensor> t,
      int depth,
      bool verbose);

  // ---- Gradients and broadcasting ----

  /// Reduces t to shape: sums over the target's size-1 dimensions, multiplies
  /// once by the product of the source sizes where both sides have size 1,
  /// and duplicates where the target is fully duplicated and t is not.
  static void reduceSumToShape(CTileTensor& t,
                               const TTShape& shape,
                               const std::vector<int>& sourceSizes);

  /// Broadcasts x and y to one shape, in place.
  static void makeEqualShapes(DoubleTensor& x, DoubleTensor& y);

  // ---- Matrix product ----

  /// a x b. With b encrypted the matrix evaluator computes it on every
  /// context. With b plaintext the product is computed in the clear, which
  /// needs a decrypted; that is done only on a simulated context (mockup,
  /// tracking or the dry-run context), and refused with
  /// std::invalid_argument on any other before anything is decrypted.
  static std::shared_ptr<CTileTensor> matrixMultiplication(
      const CTileTensor& a,
      const TensorDimensionMapping& aMapping,
      const TileTensor& b,
      const TensorDimensionMapping& bMapping);
};

} // namespace kestrova

#endif // KESTROVA_AI_TENSORCIRCUITUTILS_H_
