/*
 * Changes how an encrypted tensor is laid out in its tiles, by a method chosen through a string.
 * HE initialisation checks the method and records whatever is known in advance about the output
 * mapping; the forward pass then dispatches on the same string and does the work, mostly through
 * TTRemapOps. For valid-shape compression the mapping is settled only during the forward pass,
 * which writes it back into the node's metadata. Remapping can also absorb a change of scale
 * factor and has a shortcut for plain transposition.
 */
#include "ai/tc/nodes/RepackNode.h"

#include <climits>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/TensorCircuitUtils.h"
#include "ai/nn/NeuralNetConfig.h"
#include "hebase/InternalFlags.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/MathUtils.h"
#include "math/MatrixEvaluator.h"
#include "math/TTRemapOps.h"

namespace kestrova {

namespace {

// Bounds the name in both directions: save refuses a longer one, and load derives its read limit
// from this value.
constexpr long MAX_REPACK_METHOD_LENGTH = 10240;

/// The failure of a method name outside the six.
std::runtime_error repackUnsupportedMethod(const std::string& method)
{
  return std::runtime_error("Repack method " + method + " not supported yet");
}

/// The number of slots of one tile of shape (the product of its tile
/// sizes), formed in 64 bits; -1 when it passes the int range.
long repackSlotsPerTile(const TTShape& shape)
{
  long res = 1;
  for (int t : shape.getTileSizes()) {
    res *= t;
    // Testing after each factor keeps res within the int range before the next multiplication, so
    // with a 64-bit long the product cannot overflow. Tile sizes 65536 and 65536 give 4294967296
    // and thus -1.
    if (res > INT_MAX || res < 0)
      return -1;
  }
  return res;
}

} // namespace

const std::string RepackNode::REPACK_METHOD_MERGE_DIMS = "merge_dims";
const std::string RepackNode::REPACK_METHOD_REMAP = "remap";
const std::string RepackNode::REPACK_METHOD_COMPRESS = "compress";
const std::string RepackNode::REPACK_METHOD_COMPRESS_VALID_SHAPE = "compress valid shape";
const std::string RepackNode::REPACK_METHOD_COMPRESS_COMPLEX = "compress complex";
const std::string RepackNode::REPACK_METHOD_REINTERPRET = "reinterpret";

RepackNode::~RepackNode() = default;

std::streamoff RepackNode::save(std::ostream& out) const
{
  // Refused before anything is written, so the stream gets no record that load would reject.
  if (method.size() > static_cast<size_t>(MAX_REPACK_METHOD_LENGTH))
    throw std::runtime_error("Cannot save node " + getStringId() + ": " +
                             std::to_string(method.size()) +
                             " characters in the method, at most " +
                             std::to_string(MAX_REPACK_METHOD_LENGTH) + " can be loaded");
  const std::streamoff start = out.tellp();
  TcNode::save(out);
  // Field order is the record format; load reads the same sequence.
  BinIoUtils::writeString(out, method);
  BinIoUtils::writeBool(out, inverse);
  BinIoUtils::writeInt32(out, dim);
  BinIoUtils::writeInt32(out, dim2);
  targetMapping.save(out);
  targetShape.save(out);
  origShape.save(out);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff RepackNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    struct Fields
    {
      std::string method;
      bool inverse = false;
      int dim = 0, dim2 = 0;
      TensorDimensionMapping targetMapping;
      TTShape targetShape, origShape;
    };
    // The fields are collected outside the node, so a failed read changes none of its members.
    // Sharing them by pointer keeps the closure copyable and still lets it move the method string
    // out, which means it is meant to run once.
    auto f = std::make_shared<Fields>();
    f->method = BinIoUtils::readString(s, MAX_REPACK_METHOD_LENGTH + 1);
    f->inverse = BinIoUtils::readBool(s);
    f->dim = BinIoUtils::readInt32(s);
    f->dim2 = BinIoUtils::readInt32(s);
    f->targetMapping.load(s);
    f->targetShape.load(s);
    f->origShape.load(s);
    return std::function<void()>([this, f] {
      method = std::move(f->method);
      inverse = f->inverse;
      dim = f->dim;
      dim2 = f->dim2;
      targetMapping = f->targetMapping;
      targetShape = f->targetShape;
      origShape = f->origShape;
    });
  });
}

std::shared_ptr<TcNode> RepackNode::cloneWithoutWeights() const
{
  return std::make_shared<RepackNode>(*this);
}

void RepackNode::stepInitHe()
{
  AuxiliaryNode::stepInitHe();
  if (method == REPACK_METHOD_COMPRESS) {
    // The inverse restores origShape, which is known beforehand, whereas the compressed shape only
    // comes out of the forward pass.
    hasValidOutputShape = inverse;
  } else if (method == REPACK_METHOD_REMAP || method == REPACK_METHOD_REINTERPRET) {
    // Refused here, before any ciphertext work, because the forward code for these two methods
    // never looks at inverse.
    if (inverse)
      throw std::runtime_error("Repack method " + method + " does not support inverse");
    outputMetadata.mapping = targetMapping;
  } else if (method == REPACK_METHOD_COMPRESS_VALID_SHAPE ||
             method == REPACK_METHOD_COMPRESS_COMPLEX) {
    // The layout is decided by the forward pass.
  } else if (method == REPACK_METHOD_MERGE_DIMS) {
    // A fixed mapping that swaps dims 1 and 2 and keeps 0, whatever the input's mapping is.
    outputMetadata.mapping = TensorDimensionMapping(std::vector<std::optional<int>>{0, 2, 1});
  } else {
    throw repackUnsupportedMethod(method);
  }
}

std::shared_ptr<CTileTensor> RepackNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("RepackNode::forwardHe");
  if (isVerbose())
    std::cout << "   Repacking: method=" << method
              << ", inverse=" << (inverse ? "true" : "false") << std::endl;
  if (method == REPACK_METHOD_COMPRESS)
    return forwardHeCompress(inputs);
  if (method == REPACK_METHOD_COMPRESS_VALID_SHAPE)
    return forwardHeCompressValidShape(inputs);
  if (method == REPACK_METHOD_COMPRESS_COMPLEX)
    return forwardHeCompressByComplexPacking(inputs);
  if (method == REPACK_METHOD_REMAP)
    return forwardHeRemap(inputs);
  // Only the metadata changes; the ciphertexts keep their slots as they are. Tiles of 16 x 32 can
  // thus be read as 8 x 64, both 512 slots, but not as 16 x 16.
  if (method == REPACK_METHOD_REINTERPRET) {
    const CTileTensor& in = *inputs.at(0);
    const long targetSlots = repackSlotsPerTile(targetShape);
    const long inputSlots = repackSlotsPerTile(in.getShape());
    if (targetSlots != inputSlots)
      throw std::runtime_error("Repack method " + method + ": target shape " +
                               targetShape.toString(VERBOSITY_REGULAR) + " has tiles of " +
                               std::to_string(targetSlots) + " slots, the input's have " +
                               std::to_string(inputSlots));
    auto res = std::make_shared<CTileTensor>(in);
    res->internalChangeMetadata(targetShape);
    return res;
  }
  if (method == REPACK_METHOD_MERGE_DIMS) {
    auto res = std::make_shared<CTileTensor>(*inputs.at(0));
    // Always merges dims 0 and 1; the node's own dim fields play no part in this method.
    TTRemapOps::mergeLogicalDimensions(*res, 0, 1);
    return res;
  }
  throw repackUnsupportedMethod(method);
}

std::shared_ptr<CTileTensor> RepackNode::forwardHeCompress(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const CTileTensor& in = *inputs.at(0);
  // Uncompressing needs the original shape from the node, as it is passed in separately from the
  // compressed tensor.
  if (inverse)
    return std::make_shared<CTileTensor>(TTRemapOps::getUncompress(in, origShape));
  return std::make_shared<CTileTensor>(TTRemapOps::getCompress(in));
}

std::shared_ptr<CTileTensor> RepackNode::forwardHeCompressValidShape(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const CTileTensor& in = *inputs.at(0);
  auto res = std::make_shared<CTileTensor>(in);
  // The recorded output mapping follows the layout this pass produces; the
  // node itself is never const (circuits own their nodes).
  TensorDimensionMapping& mapping = const_cast<RepackNode*>(this)->outputMetadata.mapping;
  // Restarted from the producer's mapping on every pass, so a repeated run does not build on the
  // result of the previous one. Code that needs this node's final output mapping has to read it
  // after the pass.
  mapping = inputNodes.at(0)->getOutputMetadata().mapping;
  if (!inverse) {
    *res = TTRemapOps::getCompressWithValidShape(in, mapping);
  } else {
    const TensorDimensionMapping current = mapping;
    TTRemapOps::decompressWithValidShapeInPlace(*res, current, targetShape, targetMapping);
  }
  return res;
}

std::shared_ptr<CTileTensor> RepackNode::forwardHeCompressByComplexPacking(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  auto res = std::make_shared<CTileTensor>(*inputs.at(0));
  // Both directions act on the same dim, so a compressing node and its inverse must agree on it.
  if (inverse)
    TTRemapOps::uncompressComplexPackedDimension(*res, dim, false);
  else
    TTRemapOps::compressDimensionByComplexPacking(*res, dim, false);
  return res;
}

std::shared_ptr<CTileTensor> RepackNode::forwardHeRemap(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  const CTileTensor& in = *inputs.at(0);
  const TcNode& producer = *inputNodes.at(0);
  const double outScale = outputMetadata.scaleFactor;
  const double inScale = kestrovaInternalFlags().newScaleHandleAlgorithm()
                             ? producer.getOutputMetadata().scaleFactor
                             : inputScaleFactors.at(0);
  // The factor that takes values from the input scale to the output scale: from 2 to 6 it is 3. A
  // ratio of 1 means a pure change of layout.
  const double ratio = outScale / inScale;
  const TensorDimensionMapping& current = producer.getOutputMetadata().mapping;
  const TensorDimensionMapping& target = outputMetadata.mapping;
  if (!current.getIsGeneral() && !target.getIsGeneral()) {
    const std::vector<int> perm = target.computePackedDimsConvertingPermutation(current);
    // The shortcut applies when the first two packed dims trade places and the third stays. The
    // scale must be unchanged because transpose is given no ratio to apply, and the input's tile
    // sizes and interleaving must already equal the target's because it is given no target shape
    // either.
    if (perm == std::vector<int>{1, 0, 2} && MathUtils::isEqual(ratio, 1.0, 1e-10) &&
        MatrixEvaluator::applicableTtShape(in.getShape()) &&
        in.getShape().getIncompleteTileSizesAndInterleaved() ==
            targetShape.getIncompleteTileSizesAndInterleaved()) {
      const bool verbose = isVerbose();
      // The transpose has to read x rather than the original input, since x holds the refreshed
      // ciphertexts if a bootstrap took place.
      const std::shared_ptr<const CTileTensor> x =
          TensorCircuitUtils::bootstrapIfNeeded(inputs.at(0), 1, verbose);
      if (verbose)
        std::cout << "\tDiagonal transposing" << std::endl;
      MatrixEvaluator evaluator(getHeContext(), in.getShape().getTileSizes(), true);
      auto res = std::make_shared<CTileTensor>(getHeContext());
      evaluator.transpose(*x, *res);
      return res;
    }
  }
  // General route for everything else, including general mappings: mapping, shape and scale ratio
  // are all handled in one call.
  return std::make_shared<CTileTensor>(TTRemapOps::getModifyMappingAndShape(
      in, current, target, targetShape, false, ratio, getNeuralNetConfig().extraLowMemory));
}

} // namespace kestrova
