/*
 * Implements what the nodes of a tensor circuit have in common: creation by type, binary save and
 * load, weight slots, scale bookkeeping, checks of shapes and packing, and the wrappers that run a
 * node. Derived types plug in through virtual methods, whose versions here are neutral defaults or
 * throw. In an HE run, forwardHeWrapper takes tensors from the input nodes with consumeOutput,
 * calls the virtual forwardHe and caches the result for the nodes that follow; resetOutputCache
 * must have set the consumer counts before that. Configuration, HE context and verbosity come from
 * the owning circuit, so methods that need them require an attached node.
 */
#include "ai/tc/nodes/TcNode.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "ai/HeModel.h"
#include "ai/TensorCircuitUtils.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingBinaryNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/InputNode.h"
#include "ai/tc/nodes/MatMulBinaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/MoveDeviceNode.h"
#include "ai/tc/nodes/OutputNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/RepackNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/RotaryEncodingNode.h"
#include "ai/tc/nodes/ScaleNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/SqueezeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "ai/tc/nodes/UnsqueezeNode.h"
#include "circuit/EraInfo.h"
#include "circuit/SchedulerHints.h"
#include "hebase/HeContext.h"
#include "hebase/InternalFlags.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"

namespace kestrova {

namespace {

/// The sizes of shape in square brackets, separated by ", ".
std::string bracketedShape(const std::vector<int>& shape)
{
  // An empty shape gives "[]" and {2, 3} gives "[2, 3]": the separator goes before each size but
  // the first.
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < shape.size(); ++i)
    out << (i == 0 ? "" : ", ") << shape[i];
  out << "]";
  return out.str();
}

/// Whether a context's traits mark it as the data-less debugging context.
bool isDebugEmptyContext(const TcNode& node)
{
  // Goes through getHeContext, so it throws for a node that has no circuit yet.
  return node.getHeContext().getTraits().isDebugEmpty();
}

} // namespace

TcNode::TcNode() = default;

// Gives each name a slot of the same index in plainWeightShapes and plainWeights. The setters use
// at(), so the slots must exist before a shape or weight is set: two names allow indices 0 and 1,
// and index 2 throws.
TcNode::TcNode(const std::vector<std::string>& weightNames)
    : weightNames(weightNames),
      plainWeightShapes(weightNames.size()),
      plainWeights(weightNames.size())
{
}

// Copies the description of the node but no weight values: plainWeights only gets as many empty
// slots as there are names. Packed weights, HE weights, weight metadata, links to other nodes and
// the owning circuit are not taken over either. cloneWithWeights adds the weights afterwards. A
// new descriptive field has to be added to this list, or copies silently lose it.
TcNode::TcNode(const TcNode& other)
    : SaveableBasic(other),
      name(other.name),
      prePackingIndex(other.prePackingIndex),
      tags(other.tags),
      inputShapes(other.inputShapes),
      outputShape(other.outputShape),
      outputMetadata(other.outputMetadata),
      hasValidOutputShape(other.hasValidOutputShape),
      inputScaleFactors(other.inputScaleFactors),
      perFeatureScalesPropagation(other.perFeatureScalesPropagation),
      inputPerFeatureScaleFactors(other.inputPerFeatureScaleFactors),
      outputPerFeatureScaleFactors(other.outputPerFeatureScaleFactors),
      weightNames(other.weightNames),
      plainWeightShapes(other.plainWeightShapes),
      plainWeights(other.weightNames.size()),
      index(other.index)
{
}

TcNode::~TcNode() = default;

// ----- Factory -----

std::shared_ptr<TcNode> TcNode::constructByType(const NodeType& type)
{
  // Returns a default-constructed node, which still has to be filled, for instance by load. A new
  // node type needs a case here; without one it falls to the default branch and throws.
  switch (type) {
  case INPUT_NODE:
    return std::make_shared<InputNode>();
  case OUTPUT_NODE:
    return std::make_shared<OutputNode>();
  case ADD_BINARY_NODE:
    return std::make_shared<AddBinaryNode>();
  case ADD_UNARY_NODE:
    return std::make_shared<AddUnaryNode>();
  case SUB_BINARY_NODE:
    return std::make_shared<SubBinaryNode>();
  case SUB_UNARY_NODE:
    return std::make_shared<SubUnaryNode>();
  case MUL_BINARY_NODE:
    return std::make_shared<MulBinaryNode>();
  case MUL_UNARY_NODE:
    return std::make_shared<MulUnaryNode>();
  case CONCAT_NODE:
    return std::make_shared<ConcatNode>();
  case RESHAPE_NODE:
    return std::make_shared<ReshapeNode>();
  case FLATTEN_NODE:
    return std::make_shared<FlattenNode>();
  case TRANSPOSE_NODE:
    return std::make_shared<TransposeNode>();
  case SQUEEZE_NODE:
    return std::make_shared<SqueezeNode>();
  case UNSQUEEZE_NODE:
    return std::make_shared<UnsqueezeNode>();
  case CONV_2D_NODE:
    return std::make_shared<ConvolutionNode>();
  case FULLY_CONNECTED_NODE:
    return std::make_shared<FcNode>();
  case MATMUL_BINARY_NODE:
    return std::make_shared<MatMulBinaryNode>();
  case MATMUL_UNARY_NODE:
    return std::make_shared<MatMulUnaryNode>();
  case POLY_NODE:
    return std::make_shared<PolyNode>();
  case POLY_APPROX_NODE:
    return std::make_shared<PolyApproxNode>();
  case SLICE_NODE:
    return std::make_shared<SliceNode>();
  case BATCH_NORM_NODE:
    return std::make_shared<BatchNormNode>();
  case SCALE_NODE:
    return std::make_shared<ScaleNode>();
  case REPACK_NODE:
    return std::make_shared<RepackNode>();
  case MOVE_DEVICE_NODE:
    return std::make_shared<MoveDeviceNode>();
  case ROTARY_ENCODING_NODE:
    return std::make_shared<RotaryEncodingNode>();
  case REDUCE_SUM_NODE:
    return std::make_shared<ReduceSumNode>();
  case REDUCE_MEAN_NODE:
    return std::make_shared<ReduceMeanNode>();
  case AVERAGE_POOLING_NODE:
    return std::make_shared<AveragePoolingNode>();
  default:
    throw std::runtime_error("Unknown or unsupported node type " +
                             std::to_string(static_cast<int32_t>(type)));
  }
}

std::string TcNode::convertTypeToString(NodeType type)
{
  // Builds a temporary node just to ask for its name, so a type that constructByType does not know
  // throws here too.
  return constructByType(type)->getTypeAsString();
}

// ----- Virtual operations -----

void TcNode::debugPrint(const std::string&,
                        Verbosity verbosity,
                        std::ostream& out) const
{
  // VERBOSITY_NONE is the one level that suppresses the output; the other levels all print the
  // same text.
  if (verbosity == VERBOSITY_NONE)
    return;
  out << getStringId() << " outScale=" << outputMetadata.scaleFactor
      << std::endl;
  out << "\tInputs:";
  for (const TcNode* in : inputNodes)
    out << " [" << in->index << "]";
  out << std::endl;
  // Without HE weights the listing ends after the inputs, so no empty "Weights:" heading appears.
  if (heWeights.empty())
    return;
  out << "\tWeights:" << std::endl;
  for (const std::shared_ptr<TileTensor>& w : heWeights) {
    // A slot may be null, which save also allows for, so it is skipped before being dereferenced.
    if (!w)
      continue;
    out << "\t\t" << w->getShape().toString(VERBOSITY_REGULAR) << " "
        << (w->isEncrypted() ? "(Encrypted)" : "(Encoded)");
    // Only encoded weights can be counted for zero tiles, as the cast gives null for other tile
    // tensors. With 16 used tiles of which 3 are all zero, the line ends in "(3/16 tiles pruned)";
    // with none, nothing is added.
    const auto* plain = dynamic_cast<const PTileTensor*>(w.get());
    if (plain != nullptr && kestrovaInternalFlags().pruneZeroPTiles()) {
      const int used = plain->getNumUsedTiles();
      int zeros = 0;
      for (int i = 0; i < used; ++i)
        if (plain->getTileByFlatIndex(i).isAllZeroes())
          ++zeros;
      if (zeros > 0)
        out << " (" << zeros << "/" << used << " tiles pruned)";
    }
    out << "\n" << std::flush;
  }
}

namespace {

// Load limits of the node base record.
constexpr long MAX_NAME_LENGTH = 10240;
// These limits serve both directions: checkSaveLimits tests them before writing and
// loadWithOwnFields passes them to the readers. Lowering one makes existing records that exceed
// the new value unloadable.
constexpr size_t MAX_INPUT_SHAPES = 100;
constexpr int MAX_SCALE_FACTORS = 100000;
constexpr size_t MAX_TAGS = 100;
constexpr long MAX_TAG_LENGTH = 10240;
constexpr long MAX_WEIGHT_NAMES = 100000;
constexpr long MAX_WEIGHT_NAME_LENGTH = 1024;
constexpr size_t MAX_WEIGHT_SHAPES = 100;
constexpr int MAX_WEIGHT_SHAPE_SIZES = 100000;
constexpr size_t MAX_PLAIN_WEIGHTS = 100;
constexpr size_t MAX_HE_WEIGHTS = 10;
constexpr size_t MAX_WEIGHT_METADATA = 10;

/// Throws unless count is within the load limit of what, so that a record
/// that load would refuse is never written.
void checkSaveLimit(const TcNode& node,
                    size_t count,
                    size_t limit,
                    const std::string& what)
{
  // The limit itself is still allowed: 100 tags pass, 101 throw.
  if (count > limit)
    throw std::runtime_error("Cannot save node " + node.getStringId() + ": " +
                             std::to_string(count) + " " + what + ", at most " +
                             std::to_string(limit) + " can be loaded");
}

} // namespace

// Has to cover each limited list and string that loadWithOwnFields reads. A field added to the
// record with a load limit but no check here could be written and then refused on reading.
void TcNode::checkSaveLimits() const
{
  checkSaveLimit(*this, name.size(), MAX_NAME_LENGTH, "characters in the name");
  checkSaveLimit(*this, inputShapes.size(), MAX_INPUT_SHAPES, "input shapes");
  checkSaveLimit(*this, inputScaleFactors.size(), MAX_SCALE_FACTORS,
                 "input scale factors");
  checkSaveLimit(*this, inputPerFeatureScaleFactors.size(), MAX_SCALE_FACTORS,
                 "input per-feature scale factors");
  checkSaveLimit(*this, outputPerFeatureScaleFactors.size(), MAX_SCALE_FACTORS,
                 "output per-feature scale factors");
  checkSaveLimit(*this, tags.size(), MAX_TAGS, "tags");
  for (const std::string& tag : tags)
    checkSaveLimit(*this, tag.size(), MAX_TAG_LENGTH, "characters in a tag");
  checkSaveLimit(*this, weightNames.size(), MAX_WEIGHT_NAMES, "weight names");
  for (const std::string& w : weightNames)
    checkSaveLimit(*this, w.size(), MAX_WEIGHT_NAME_LENGTH,
                   "characters in a weight name");
  checkSaveLimit(*this, plainWeightShapes.size(), MAX_WEIGHT_SHAPES,
                 "declared weight shapes");
  for (const std::vector<int>& s : plainWeightShapes)
    checkSaveLimit(*this, s.size(), MAX_WEIGHT_SHAPE_SIZES,
                   "sizes in a declared weight shape");
  checkSaveLimit(*this, plainWeights.size(), MAX_PLAIN_WEIGHTS, "plain weights");
  checkSaveLimit(*this, packedPlainWeights.size(), MAX_PLAIN_WEIGHTS,
                 "packed plain weights");
  checkSaveLimit(*this, heWeights.size(), MAX_HE_WEIGHTS, "HE weights");
  checkSaveLimit(*this, weightMetadata.size(), MAX_WEIGHT_METADATA,
                 "weight metadata entries");
}

std::streamoff TcNode::save(std::ostream& out) const
{
  // Runs before the first byte is written, so a node over a limit leaves the stream untouched.
  checkSaveLimits();
  // The return value is the distance between two stream positions, so it is meaningful only for a
  // stream that can report its position.
  const std::streamoff start = out.tellp();
  // The record has no field tags, so order and types must match loadWithOwnFields exactly. A field
  // inserted or moved on one side alone makes the reader interpret the bytes that follow as
  // something else.
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, prePackingIndex);
  BinIoUtils::writeSizeT(out, inputShapes.size());
  for (const PlainShape& s : inputShapes)
    s.save(out);
  outputShape.save(out);
  outputMetadata.save(out);
  BinIoUtils::writeBool(out, hasValidOutputShape);
  BinIoUtils::writeDoubleVector(out, inputScaleFactors);
  BinIoUtils::writeInt32(out, static_cast<int>(perFeatureScalesPropagation));
  BinIoUtils::writeDoubleVector(out, inputPerFeatureScaleFactors);
  BinIoUtils::writeDoubleVector(out, outputPerFeatureScaleFactors);
  BinIoUtils::writeSizeT(out, tags.size());
  for (const std::string& tag : tags)
    BinIoUtils::writeString(out, tag);
  BinIoUtils::writeStringVector(out, weightNames);
  BinIoUtils::writeSizeT(out, plainWeightShapes.size());
  for (const std::vector<int>& s : plainWeightShapes)
    BinIoUtils::writeInt32Vector(out, s);
  BinIoUtils::writeSizeT(out, plainWeights.size());
  for (const DoubleTensor& w : plainWeights)
    w.save(out);
  BinIoUtils::writeSizeT(out, packedPlainWeights.size());
  for (const DoubleTensor& w : packedPlainWeights)
    w.save(out);
  BinIoUtils::writeSizeT(out, heWeights.size());
  for (const std::shared_ptr<TileTensor>& w : heWeights) {
    // The flag keeps null slots in place: for weights {A, null, B} it writes true, A, false, true,
    // B, and load restores the same three positions.
    BinIoUtils::writeBool(out, w != nullptr);
    if (w)
      w->save(out);
  }
  BinIoUtils::writeSizeT(out, weightMetadata.size());
  for (const HeTensorMetadata& m : weightMetadata)
    m.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

// Suits nodes without fields of their own; a null reader means that only the base record is read
// and committed.
std::streamoff TcNode::load(std::istream& in) { return loadWithOwnFields(in, nullptr); }

// Lets a derived node load its own fields in the same all-or-nothing way. readOwnFields reads them
// into its own temporaries, right after the base record, and returns a function that stores them.
// That function runs only once all reading has succeeded. If reading throws, the node is unchanged
// but the stream is not moved back.
std::streamoff TcNode::loadWithOwnFields(
    std::istream& in,
    const std::function<std::function<void()>(std::istream&)>& readOwnFields)
{
  const std::streamoff start = in.tellg();
  // Everything is read into locals and committed at the end, so that a
  // refused record leaves the node as it was.
  const std::string newName = BinIoUtils::readString(in, MAX_NAME_LENGTH + 1);
  const int newPrePackingIndex = BinIoUtils::readInt32(in);
  std::vector<PlainShape> newInputShapes(
      BinIoUtils::readSizeTChecked(in, MAX_INPUT_SHAPES));
  for (PlainShape& s : newInputShapes)
    s.load(in);
  PlainShape newOutputShape;
  newOutputShape.load(in);
  HeTensorMetadata newOutputMetadata;
  newOutputMetadata.load(in);
  const bool newHasValidOutputShape = BinIoUtils::readBool(in);
  std::vector<double> newInputScaleFactors =
      BinIoUtils::readDoubleVector(in, MAX_SCALE_FACTORS);
  // The range check comes before the cast to the enum at commit time, so no number outside these
  // two bounds is stored. An enumerator added outside the bounds would be refused on load.
  const int propagation =
      BinIoUtils::readInt32Checked(in, FORWARD_PROPAGATION, NO_PROPAGATION);
  std::vector<double> newInputPerFeature =
      BinIoUtils::readDoubleVector(in, MAX_SCALE_FACTORS);
  std::vector<double> newOutputPerFeature =
      BinIoUtils::readDoubleVector(in, MAX_SCALE_FACTORS);
  std::set<std::string> newTags;
  const size_t numTags = BinIoUtils::readSizeTChecked(in, MAX_TAGS);
  // Tags go into a set, so a record that repeats a tag yields it once.
  for (size_t i = 0; i < numTags; ++i)
    newTags.insert(BinIoUtils::readString(in, MAX_TAG_LENGTH + 1));
  std::vector<std::string> newWeightNames = BinIoUtils::readStringVector(
      in, MAX_WEIGHT_NAMES, MAX_WEIGHT_NAME_LENGTH + 1);
  std::vector<std::vector<int>> newShapes(
      BinIoUtils::readSizeTChecked(in, MAX_WEIGHT_SHAPES));
  for (std::vector<int>& s : newShapes)
    s = BinIoUtils::readInt32Vector(in, MAX_WEIGHT_SHAPE_SIZES);
  std::vector<DoubleTensor> newPlainWeights(
      BinIoUtils::readSizeTChecked(in, MAX_PLAIN_WEIGHTS));
  for (DoubleTensor& w : newPlainWeights)
    w.load(in);
  std::vector<DoubleTensor> newPackedPlainWeights(
      BinIoUtils::readSizeTChecked(in, MAX_PLAIN_WEIGHTS));
  for (DoubleTensor& w : newPackedPlainWeights)
    w.load(in);
  std::vector<std::shared_ptr<TileTensor>> newHeWeights(
      BinIoUtils::readSizeTChecked(in, MAX_HE_WEIGHTS));
  // The circuit is asked for only when a weight is present. A record with HE weights therefore
  // needs a node already attached to a circuit with a HE context, while one whose slots are all
  // null does not use the circuit here.
  for (std::shared_ptr<TileTensor>& w : newHeWeights)
    if (BinIoUtils::readBool(in))
      w = Saveable::loadAndVerifyClass<TileTensor>(
          getTensorCircuit().getHeContext(), in, "TileTensor");
  std::vector<HeTensorMetadata> newWeightMetadata(
      BinIoUtils::readSizeTChecked(in, MAX_WEIGHT_METADATA));
  for (HeTensorMetadata& m : newWeightMetadata)
    m.load(in);
  // The last step that reads from the stream. It must stay ahead of the assignments below, since a
  // refusal in the derived part would otherwise leave a half-updated node.
  const std::function<void()> commitOwnFields = readOwnFields ? readOwnFields(in) : nullptr;

  // From here on the node changes. Its index, its links to other nodes and its circuit are not
  // part of the record and keep their values.
  name = newName;
  prePackingIndex = newPrePackingIndex;
  inputShapes = std::move(newInputShapes);
  outputShape = newOutputShape;
  outputMetadata = newOutputMetadata;
  hasValidOutputShape = newHasValidOutputShape;
  inputScaleFactors = std::move(newInputScaleFactors);
  perFeatureScalesPropagation = static_cast<PerFeatureScalesPropagation>(propagation);
  inputPerFeatureScaleFactors = std::move(newInputPerFeature);
  outputPerFeatureScaleFactors = std::move(newOutputPerFeature);
  tags = std::move(newTags);
  weightNames = std::move(newWeightNames);
  plainWeightShapes = std::move(newShapes);
  plainWeights = std::move(newPlainWeights);
  packedPlainWeights = std::move(newPackedPlainWeights);
  heWeights = std::move(newHeWeights);
  weightMetadata = std::move(newWeightMetadata);
  // The base fields are already replaced at this point, so the returned function should do no more
  // than assign; an exception from it would leave new base fields beside old derived ones.
  if (commitOwnFields)
    commitOwnFields();
  return static_cast<std::streamoff>(in.tellg()) - start;
}

std::shared_ptr<TcNode> TcNode::cloneWithWeights() const
{
  // The derived type makes the bare node and the weights are added on top, so a node type has to
  // implement only cloneWithoutWeights.
  std::shared_ptr<TcNode> c = cloneWithoutWeights();
  c->plainWeights = plainWeights;
  c->packedPlainWeights = packedPlainWeights;
  // Cleared first so that the pushes below give exactly the positions of this node, whatever the
  // bare clone held. Null slots stay null, and present weights are cloned through cloneSharedPtr
  // instead of sharing the pointer.
  c->heWeights.clear();
  for (const std::shared_ptr<TileTensor>& w : heWeights)
    c->heWeights.push_back(w ? w->cloneSharedPtr() : nullptr);
  c->weightMetadata = weightMetadata;
  return c;
}

// Removes the slots as well as the values: setPlainWeight throws for any index afterwards, until
// the list is given a size again, for example by load. Weight names and declared shapes remain.
void TcNode::clearPlainWeights()
{
  plainWeights.clear();
  packedPlainWeights.clear();
}

int TcNode::getNumParameters() const { return 0; }

void TcNode::stepValidateAndInitPlainInfo()
{
  // A node without inputs keeps the inputShapes it already has, for instance those set by a
  // derived type or by load.
  if (inputNodes.empty())
    return;
  // Rebuilt from the input nodes, so running the step again does not append duplicates. The output
  // shapes of the inputs must be final by now, which means visiting nodes in order from the
  // circuit's input onwards.
  inputShapes.clear();
  for (const TcNode* in : inputNodes)
    inputShapes.push_back(in->outputShape);
}

void TcNode::stepInitHe()
{
  // Only a node that initiates per-feature scales may carry a propagation direction.
  if (!initiatesPerFeatureScales())
    always_assert(perFeatureScalesPropagation == NO_PROPAGATION);
  // A node that takes no part in per-feature scaling must not hold such factors; non-empty lists
  // here mean that they were set on the wrong node.
  if (!initiatesPerFeatureScales() && !propagatesPerFeatureScales() &&
      !absorbsPerFeatureScales()) {
    always_assert(inputPerFeatureScaleFactors.empty());
    always_assert(outputPerFeatureScaleFactors.empty());
  }
  // A chain index of -1 marks output metadata that has not been filled in, so the inputs must have
  // gone through their own HE initialisation before this node.
  for (const TcNode* in : inputNodes)
    if (in->outputMetadata.chainIndex == -1)
      throw std::runtime_error("In node " + getStringId() + ", input from node " +
                               in->getStringId() + ": Uninitialized chain index");
}

void TcNode::stepClearConfidentialInfo() {}

DoubleTensor TcNode::tcComputeForwardPlain(const std::vector<DoubleTensor>&) const
{
  throw std::runtime_error("not implemented");
}

std::vector<DoubleTensor> TcNode::tcComputeBackwardPlain(
    const DoubleTensor&,
    const std::vector<DoubleTensor>&) const
{
  throw std::runtime_error("not implemented");
}

// The default ties the output scale to the single input scale, and the two setters below then keep
// both equal. A node with several inputs has to return true, or setInputScaleFactor fails its
// assertions.
bool TcNode::isOutputScaleIndependentOfInputScale() const { return false; }

void TcNode::updatePerFeatureScaleFactors(const std::vector<double>&, bool)
{
  throw std::runtime_error("Setting per-feature scales is not supported for " +
                           getTypeAsString() + " layer");
}

ScaleInfo TcNode::getScaleInfo() const { return ScaleInfo(); }

bool TcNode::isValidScaleChange(double minRatio, double maxRatio) const
{
  // Node types whose scale info does not ask for this test accept any change.
  if (!getScaleInfo().validatesScaleChange)
    return true;
  if (inputNodes.size() != 1)
    throw std::runtime_error("Defalt scale change test applies only to nodes with one input");
  // The sign is dropped and both bounds are exclusive. An output scale of 8 over an input scale of
  // -2 gives 4, which passes for bounds 0.5 and 5 but not for 0.5 and 4. An input scale of 0 gives
  // infinity or NaN, and both comparisons cannot then hold, so the change is refused.
  const double ratio =
      std::fabs(outputMetadata.scaleFactor / inputNodes[0]->outputMetadata.scaleFactor);
  return minRatio < ratio && ratio < maxRatio;
}

void TcNode::initScaleHandlingMembers()
{
  // The list must have its full size first, because setInputScaleFactor writes through at(). Each
  // call may also set the output scale of this node, so the input nodes need their final scales
  // before this runs.
  inputScaleFactors.resize(inputNodes.size(), 0.0);
  for (size_t i = 0; i < inputNodes.size(); ++i)
    setInputScaleFactor(inputNodes[i]->outputMetadata.scaleFactor, static_cast<int>(i));
}

void TcNode::setInputScaleFactor(double scale, int inputIndex)
{
  // With a dependent output scale the value is passed on to the output: setting 1024 on input 0
  // also makes the output scale 1024. Otherwise only this entry changes.
  inputScaleFactors.at(inputIndex) = scale;
  if (isOutputScaleIndependentOfInputScale())
    return;
  always_assert(inputNodes.size() == 1);
  always_assert(inputScaleFactors.size() == 1);
  outputMetadata.scaleFactor = scale;
}

void TcNode::setOutputScaleFactor(double scale)
{
  outputMetadata.scaleFactor = scale;
  if (isOutputScaleIndependentOfInputScale())
    return;
  // The input node has no input nodes, yet it keeps one stored input scale; other nodes with a
  // dependent scale need exactly one of each.
  if (getType() == INPUT_NODE) {
    always_assert(inputNodes.size() == 0);
    always_assert(inputScaleFactors.size() == 1);
  } else {
    always_assert(inputNodes.size() == 1);
    always_assert(inputScaleFactors.size() == 1);
  }
  // The mirror of setInputScaleFactor: the new output scale is carried back so that both sides
  // stay equal. The metadata of the node feeding this one is not touched.
  inputScaleFactors[0] = scale;
}

double TcNode::getInputScaleFactor(int inputIndex) const
{
  // The flag selects the source: the live output scales of the input nodes, or the copies kept in
  // inputScaleFactors. The copies go stale when an input node changes its scale without a new call
  // to setInputScaleFactor.
  const bool fromInputNodes = kestrovaInternalFlags().newScaleHandleAlgorithm();
  // The input node has nothing feeding it, so its own output scale stands in, whatever index is
  // given.
  if (fromInputNodes && getType() == INPUT_NODE)
    return outputMetadata.scaleFactor;
  const std::size_t known = fromInputNodes ? inputNodes.size() : inputScaleFactors.size();
  // The negative test comes first because the cast would turn -1 into a huge unsigned number.
  if (inputIndex < 0 || static_cast<std::size_t>(inputIndex) >= known)
    throw std::runtime_error("Node " + getTypeAndNameAsString() + " has no scale factor for its input #" +
                             std::to_string(inputIndex) + " (it knows " + std::to_string(known) +
                             "): its scales were never set");
  if (!fromInputNodes)
    return inputScaleFactors[inputIndex];
  return inputNodes[inputIndex]->outputMetadata.scaleFactor;
}

std::vector<double> TcNode::getInputScaleFactors() const
{
  if (!kestrovaInternalFlags().newScaleHandleAlgorithm())
    return inputScaleFactors;
  // The length still comes from the stored list, and only the values are read from the input
  // nodes.
  std::vector<double> res(inputScaleFactors.size());
  for (size_t i = 0; i < res.size(); ++i)
    res[i] = getInputScaleFactor(static_cast<int>(i));
  return res;
}

// These answers steer the assertions in stepInitHe. A type that takes part in per-feature scaling
// overrides the matching one, and otherwise must keep its factor lists empty.
bool TcNode::initiatesPerFeatureScales() const { return false; }
bool TcNode::absorbsPerFeatureScales() const { return false; }
bool TcNode::propagatesPerFeatureScales() const { return false; }
bool TcNode::isMultiplicativeBinaryOp() const { return false; }
int TcNode::getExpectedNumInputs() const { return 1; }

bool TcNode::isEncryptedParameters() const
{
  // The setting belongs to the whole circuit, so by default the nodes in one circuit give the same
  // answer.
  return getTensorCircuitConfig().isEncryptedMode;
}

int TcNode::getMinApplicableTileOrder() const { return outputShape.getOrder(); }

void TcNode::clearHeContext()
{
  // Drops the stored HE weights and gradients; the plain weights and the metadata stay.
  heWeights.clear();
  gradients.clear();
}

std::shared_ptr<CTileTensor> TcNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>&) const
{
  throw std::runtime_error("Not implemented");
}

void TcNode::backwardHe(const CTileTensor&,
                        const std::vector<std::shared_ptr<const CTileTensor>>&,
                        std::vector<std::shared_ptr<CTileTensor>>&)
{
  throw std::runtime_error("Node " + getStringId() +
                           ": backwardHe method not implemented");
}

// ----- Reaching the owning circuit -----

TensorCircuit& TcNode::getTensorCircuit() const
{
  // The checked way to the owner: the accessors built on it report the node by its id when it is
  // not attached.
  if (tensorCircuit == nullptr)
    throw std::runtime_error("In node " + getStringId() +
                             ": no tensor circuit object set");
  return *tensorCircuit;
}

const TensorCircuitConfig& TcNode::getTensorCircuitConfig() const
{
  return getTensorCircuit().getConfig();
}

const TensorCircuitConfig& TcNode::getConfig() const
{
  return tensorCircuit->getConfig();
}

const HeContext& TcNode::getHeContext() const
{
  return getTensorCircuit().getHeContext();
}

const NeuralNetConfig& TcNode::getNeuralNetConfig() const
{
  return getTensorCircuit().getNeuralNetConfig();
}

const HeModel& TcNode::getNeuralNet() const
{
  return getTensorCircuit().getNeuralNet();
}

int TcNode::getVerbosity() const { return getTensorCircuitConfig().verbosity; }

const std::string& TcNode::getMode() const
{
  return getTensorCircuitConfig().mode;
}

// ----- Identity and weights by name -----

std::string TcNode::getTypeAndNameAsString() const
{
  if (name.empty())
    return getTypeAsString();
  return getTypeAsString() + " (" + name + ")";
}

std::string TcNode::getStringId() const
{
  return "[" + std::to_string(index) + "] " + getTypeAndNameAsString();
}

int TcNode::getWeightIndexByName(const std::string& weightName) const
{
  // The comparison is exact, and with repeated names the first one wins. The index returned is the
  // one setPlainWeight and setPlainWeightShape take.
  for (size_t i = 0; i < weightNames.size(); ++i)
    if (weightNames[i] == weightName)
      return static_cast<int>(i);
  throw std::invalid_argument("Node " + getTypeAndNameAsString() +
                              " has no weight named '" + weightName + "'");
}

void TcNode::setPlainWeightShape(int i, const std::vector<int>& shape)
{
  plainWeightShapes.at(i) = shape;
}

void TcNode::setPlainWeight(int i, const DoubleTensor& tensor)
{
  plainWeights.at(i) = tensor;
}

void TcNode::setPlainWeight(int i, DoubleTensor&& tensor)
{
  // Takes over the contents of the tensor, which avoids a copy for large weights; the caller
  // should not rely on its value afterwards.
  plainWeights.at(i) = std::move(tensor);
}

// ----- Verbosity and printing -----

bool TcNode::isVerbose() const
{
  // Verbosity is tested first, so a silent run never asks for the HE context here. Levels 1 and up
  // print node sections, above 2 counts as extra verbose, and above 3 the plain tensor values are
  // printed too.
  if (getVerbosity() <= 0)
    return false;
  return !isDebugEmptyContext(*this);
}

bool TcNode::isExtraVerbose() const
{
  if (getVerbosity() <= 2)
    return false;
  return !isDebugEmptyContext(*this);
}

void TcNode::printNodeStartSection(const std::string& action) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl;
  std::cout << "=== [" << action << "] Starting node " << index << ": "
            << getTypeAndNameAsString() << std::endl;
}

void TcNode::printPlainTensorsInfo(const std::string& kind,
                                   const std::vector<DoubleTensor>& tensors) const
{
  if (!isVerbose())
    return;
  std::cout << tensors.size() << " " << kind << "s:" << std::endl;
  for (size_t i = 0; i < tensors.size(); ++i) {
    std::cout << "   " << kind << " #" << i
              << " shape: " << bracketedShape(tensors[i].getShape()) << std::endl;
    if (getVerbosity() > 3)
      std::cout << tensors[i].toString(VERBOSITY_REGULAR) << std::endl;
  }
}

// ----- Validation -----

int TcNode::validateAxis(int axis) const
{
  // The order of the first input alone sets the range, and at() throws if the input shapes have
  // not been initialised.
  const int r = inputShapes.at(0).getOrder();
  if (axis < -r || axis >= r) {
    std::string msg = "Illegal axis " + std::to_string(axis) + " for " +
                      getTypeAsString() + " with input(s):";
    for (const PlainShape& s : inputShapes)
      msg += "\n" + s.toString(VERBOSITY_REGULAR);
    throw std::runtime_error(msg);
  }
  // Negative axes count from the end: for order 4, -1 becomes 3 and -4 becomes 0. This has to
  // happen before the batch test below, or -4 would slip past it.
  if (axis < 0)
    axis += r;
  if (axis == 0 && !getTensorCircuitConfig().fixedBatchSize)
    throw std::runtime_error(
        "Illegal axis for " + getTypeAsString() +
        ", operation cannot be applied along a batch dimension (0) unless a "
        "model-specified fixed batch size is effective.");
  return axis;
}

void TcNode::validateOutputMetadata()
{
  const HeTensorMetadata& md = outputMetadata;
  const TensorDimensionMapping& mapping = md.mapping;
  // The loops below index the tile tensor shape by packed dim, which makes sense only if mapping
  // and shape have equally many dims.
  always_assert(md.mapping.getOrder() == md.ttShape.getNumDims());
  // The plain shape in the metadata takes precedence when it has any dims; the output shape of the
  // node is the fallback.
  const std::vector<int> origShape = md.plainShape.getOrder() > 0
                                         ? md.plainShape.getShape()
                                         : outputShape.getShape();
  // Also guarantees that origShape.at(d) below is in range whenever sizes are compared.
  if (hasValidOutputShape && mapping.getOrigOrder() != static_cast<int>(origShape.size()))
    throw std::runtime_error("At node " + getStringId() + ": Tensor dimension mapping " +
                             mapping.toString(VERBOSITY_REGULAR) +
                             " has a different order than the original shape " +
                             PrintUtils::toString(origShape, false, true));
  const bool fixedBatch = getTensorCircuitConfig().fixedBatchSize;
  // Records which packed dims some original dim refers to, so that the last loop can find the ones
  // left over.
  std::vector<bool> mapped(mapping.getOrder(), false);
  for (int d = 0; d < mapping.getOrigOrder(); ++d) {
    const std::vector<int>& dims = mapping.origToPackedDims(d);
    // Without a fixed batch size the batch dim has no known size to compare, so only its form is
    // checked: exactly one packed dim, with no duplication.
    if (d == 0 && !fixedBatch) {
      always_assert(dims.size() == 1);
      always_assert(md.ttShape.getDim(dims[0]).getNumDuplicated() == 1);
      mapped.at(dims[0]) = true;
      continue;
    }
    // An original dim may be spread over several packed dims whose sizes must multiply to its own:
    // 12 may be split into 3 and 4. Starting at 1 means that a dim mapped to nothing is accepted
    // only if its size is 1.
    long product = 1;
    for (int p : dims) {
      md.ttShape.validateDimExists(p);
      product *= md.ttShape.getDim(p).getOriginalSize();
      mapped.at(p) = true;
    }
    if (hasValidOutputShape && product != origShape.at(d))
      md.ttShape.reportError("At node " + getStringId() +
                                 ": shape mismatches original tensor." +
                                 " Original shape=" +
                                 PrintUtils::toString(origShape, false, true) +
                                 ", mapping=" + mapping.toString(VERBOSITY_REGULAR),
                             d);
  }
  for (int p = 0; p < mapping.getOrder(); ++p) {
    md.ttShape.validateDimExists(p);
    const TTDim& ttDim = md.ttShape.getDim(p);
    // Partial duplication is not accepted: a dim holds a single copy or is duplicated in full.
    always_assert(ttDim.getNumDuplicated() == 1 || ttDim.isFullyDuplicated());
    // A packed dim that no original dim refers to may only have size 1, as a larger one would hold
    // data that the mapping loses.
    if (hasValidOutputShape && !mapped[p] && ttDim.getOriginalSize() != 1)
      md.ttShape.reportError("At node " + getStringId() + ", mapping " +
                                 mapping.toString(VERBOSITY_REGULAR) +
                                 " discards a non-trivial dimension.",
                             p);
  }
}

// ----- Execution wrappers and the output cache -----

void TcNode::forwardHeWrapper() const
{
  printNodeStartSection("forward");
  std::vector<std::shared_ptr<const CTileTensor>> inputs;
  inputs.reserve(inputNodes.size());
  // Each call uses up one consumption of the input node, which may then release its cache. The
  // local vector keeps the tensors alive until forwardHe is done. Running this wrapper twice
  // without resetting the input nodes in between runs out of consumptions and throws.
  for (const TcNode* in : inputNodes)
    inputs.push_back(in->consumeOutput());
  const bool verbose = isVerbose();
  TensorCircuitUtils::printNodeInputsInfo(*this, inputs, false);
  TensorCircuitUtils::printNodeWeightsInfo(*this);
  if (verbose)
    std::cout << "Actions:" << std::endl;
  // The context may be absent, in which case no scheduler era is started. When present, the era
  // must begin before forwardHe so that the node's operations fall into it.
  const HeContext* he = getTensorCircuit().getHeContextPtr();
  if (he != nullptr)
    circuit::SchedulerHints::startEra(*he, circuit::EraInfo(name, getTypeAsString()));
  // A null result is stored as it is; the printing below skips it, and a later consumeOutput
  // throws.
  cachedOutput = forwardHe(inputs);
  forwardEndTime = std::chrono::system_clock::now();
  if (cachedOutput)
    TensorCircuitUtils::printOutputInfo(*this, *cachedOutput, false);
  // Measured from the circuit's start time to the end of this node, so it spans the whole run up
  // to the output node and not just this step.
  if (verbose && getType() == OUTPUT_NODE) {
    const int64_t micros =
        std::chrono::duration_cast<std::chrono::microseconds>(
            forwardEndTime - getTensorCircuit().getStartTime())
            .count();
    std::cout << "Elapsed time since circuit start: "
              << KestrovaTimer::getDurationAsString(micros, true) << std::endl;
  }
}

std::shared_ptr<const CTileTensor> TcNode::consumeOutput() const
{
  // The count starts at the number of output nodes. A node with none, or one whose outputs have
  // all been taken, cannot be consumed.
  if (numRemainingConsumers <= 0)
    throw std::runtime_error(
        "Can not consume the output of TcNode " + getStringId() +
        " because the number of remaining consumers is not positive.");
  if (!cachedOutput)
    throw std::runtime_error("Can not consume the output of TcNode " +
                             getStringId() +
                             " because it does not have a cached output.");
  // Done only after both checks, so a refused call does not use up a consumption.
  --numRemainingConsumers;
  // This reference must be taken before the cache is dropped, or the last consumer would get null.
  // With two consumers the count goes 2, 1, 0, and the second call releases the cache if the
  // circuit asks for it, leaving the caller's reference to keep the tensor alive.
  std::shared_ptr<const CTileTensor> res = cachedOutput;
  if (numRemainingConsumers == 0 && getTensorCircuit().getReleaseConsumedOutputs())
    cachedOutput.reset();
  return res;
}

void TcNode::resetOutputCache() const
{
  // Prepares the node for a new run, so it has to come before forwardHeWrapper; called after it,
  // the fresh result would be lost. The links to the output nodes must be complete, since their
  // number becomes the count.
  cachedOutput.reset();
  numRemainingConsumers = static_cast<int>(outputNodes.size());
}

DoubleTensor TcNode::tcComputeForwardPlainWrapper(
    const std::vector<DoubleTensor>& inputs) const
{
  printNodeStartSection("forward");
  printPlainTensorsInfo("input", inputs);
  printPlainTensorsInfo("weight", plainWeights);
  const bool verbose = isVerbose();
  if (verbose)
    std::cout << "   Actions:" << std::endl;
  // Count and shapes are compared with inputShapes, so stepValidateAndInitPlainInfo or load must
  // have filled them. Checking here spares each node type from doing it in tcComputeForwardPlain.
  if (inputs.size() != inputShapes.size())
    throw std::invalid_argument("Tensor circuit node " + getTypeAndNameAsString() +
                                " expects " + std::to_string(inputShapes.size()) +
                                " input(s), " + std::to_string(inputs.size()) +
                                " given");
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i].assertShapeEquals(inputShapes[i].getShape());
  // Unlike the HE path, the result goes straight to the caller and is not cached in the node.
  DoubleTensor res = tcComputeForwardPlain(inputs);
  if (verbose) {
    std::cout << "   Output shape: " << PrintUtils::toString(res.getShape())
              << std::endl;
    if (getVerbosity() > 3)
      std::cout << res.toString(VERBOSITY_REGULAR) << std::endl;
  }
  return res;
}

bool TcNode::isFirstNode() const
{
  // True for the input node itself and for the nodes it feeds directly; nodes further on give
  // false.
  const TensorCircuit& tc = getTensorCircuit();
  if (index == tc.getInputNodeIndex())
    return true;
  for (int i : tc.getNodesFedByInput())
    if (i == index)
      return true;
  return false;
}

void TcNode::setCachedExpectedOnnxOutput(
    const std::shared_ptr<DoubleTensor>& tensor) const
{
  // Keeps a reference to the caller's tensor and not a copy, so later changes to that tensor show
  // here as well.
  cachedExpectedOnnxOutput = tensor;
}

void TcNode::resetCachedExpectedOnnxOutput() const
{
  cachedExpectedOnnxOutput.reset();
}

} // namespace kestrova
