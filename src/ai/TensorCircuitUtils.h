#ifndef KESTROVA_AI_TENSORCIRCUITUTILS_H_
#define KESTROVA_AI_TENSORCIRCUITUTILS_H_

#include <memory>
#include <string>
#include <vector>

namespace kestrova {

class TcNode;
class HeContext;
class TileTensor;
class CTileTensor;
class DoubleTensor;
class TTShape;
class TensorDimensionMapping;
class AccuracyMetrics;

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

  // ---- Accuracy against expected results (decrypts: key holder only) ----

  /// Measures actual (its logical tensor under mapping and scale) against
  /// expected, after broadcasting both to one shape; prints a report when
  /// verbose; throws std::runtime_error when both the relative and the
  /// absolute limits of the internal flags are passed (metrics unchanged),
  /// else aggregates the measurement into metrics.
  static void compareWithExpected(AccuracyMetrics& metrics,
                                  const CTileTensor& actual,
                                  const TensorDimensionMapping& mapping,
                                  double scale,
                                  const DoubleTensor& expected,
                                  bool verbose,
                                  const std::string& title);

  /// Appends to metrics the rank, among the expected logits sorted from the
  /// largest, of the position the encrypted argmax selected.
  static void compareArgmaxWithExpected(AccuracyMetrics& metrics,
                                        const DoubleTensor& plainActual,
                                        const DoubleTensor& inputLogits,
                                        bool verbose,
                                        const std::string& title);

  // ---- Diagnostics printing (standard output) ----

  /// One line: title, mapping (null: "unknown") with the logical shape, and
  /// scale ("unknown" when not positive).
  static void printTensorMetadata(const std::string& title,
                                  const TensorDimensionMapping* mapping,
                                  const TTShape& shape,
                                  double scale);
  /// The tensor on one line: whole up to 8 elements, else flat and
  /// shortened.
  static void printTensor(const DoubleTensor& t);

  /// The node printers print only for a verbose node, and values only at
  /// VERBOSITY_EXTRA_DETAILED or higher.
  static void printNodeInputsInfo(
      const TcNode& node,
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
      bool gradients);
  static void printNodeWeightsInfo(const TcNode& node);
  static void printOutputInfo(const TcNode& node,
                              const CTileTensor& output,
                              bool gradient);
  static void printWeightsGradientsInfo(const TcNode& node);
};

} // namespace kestrova

#endif // KESTROVA_AI_TENSORCIRCUITUTILS_H_
