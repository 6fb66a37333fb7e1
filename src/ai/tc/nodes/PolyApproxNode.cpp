/*
 * Applies one of five non-polynomial functions through a polynomial approximation, in plain or
 * under HE, choosing the evaluator by comparing the strings function and method. Both passes work
 * on a copy of the input and check the method inside the branch of the function. The HE pass may
 * first split a packed dim and then compress; it undoes these in reverse order, which is why
 * stepInitHe can declare the producer's mapping unchanged. save and load apply the same limits, so
 * a record that save accepts is not refused by those checks on loading.
 */
#include "ai/tc/nodes/PolyApproxNode.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "ai/ModelMode.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/PlainPolyApprox.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

// Shared by save and load for function, method and composition; raising it on one side only would
// let save write strings that load refuses.
constexpr long MAX_STRING_LENGTH = 10240;
// Iterations and repetitions each cost multiplications: a record may ask for
// at most this many.
constexpr int MAX_REPETITIONS = 1000;

/// value truncated toward zero; std::invalid_argument naming the parameter
/// when it is not a number or leaves the int range.
int approxIntParameter(double value, const std::string& name)
{
  // The bounds lie one outside the int range because the fraction is dropped afterwards:
  // -2147483648.5 passes and becomes -2147483648, while 2147483648.0 is refused. The test is
  // written as a negation so that NaN, for which both comparisons are false, is refused too.
  // Without it the cast below would be undefined for such values.
  if (!(value > -2147483649.0 && value < 2147483648.0))
    throw std::invalid_argument("PolyApprox: " + name + " " + std::to_string(value) +
                                " is not a number within the int range");
  // The fraction is cut off, not rounded: 2.9 gives 2 and -0.5 gives 0.
  return static_cast<int>(value);
}

/// Refuses a repetition count of a record outside 0 .. MAX_REPETITIONS.
void approxCheckRepetitions(int value, const std::string& name)
{
  // Both ends are accepted, so 0 and 1000 pass while -1 and 1001 throw. save calls this as well as
  // load, so the message about a record can also appear while saving.
  if (value < 0 || value > MAX_REPETITIONS)
    throw std::runtime_error("PolyApprox record: " + name + " " + std::to_string(value) +
                             " is outside 0 to " + std::to_string(MAX_REPETITIONS));
}

/// The refusal of a method that is not the plain function's.
std::invalid_argument approxPlainMethodError(const std::string& method)
{
  return std::invalid_argument("PolyApproxPlainLayer::forward() failed: Unsupported "
                               "approximation method " +
                               method + " is specified in the TcNode object");
}

/// The refusal of a method that is not the HE function's.
std::invalid_argument approxHeMethodError(const std::string& label, const std::string& method)
{
  return std::invalid_argument("PolyApproxLayer forward failed: the given TcNode specifies an "
                               "unsupported approximation method for " +
                               label + ": " + method);
}

/// Refuses a string the reader would refuse, before anything is written.
void approxCheckSaveLength(const TcNode& node, const std::string& value, const std::string& what)
{
  // The length counts bytes, not characters of a multi-byte encoding; exactly 10240 still passes.
  if (static_cast<long>(value.size()) > MAX_STRING_LENGTH)
    throw std::runtime_error("Cannot save node " + node.getStringId() + ": " +
                             std::to_string(value.size()) + " characters in the " + what +
                             ", at most " + std::to_string(MAX_STRING_LENGTH) +
                             " can be loaded");
}

} // namespace

// These texts are both the keys the forward passes compare with and what a saved record contains.
// Changing one would make records written earlier fail in the forward pass, although they would
// still load.
const std::string PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT = "1/sqrt";
const std::string PolyApproxNode::FUNCTION_RELU = "relu";
const std::string PolyApproxNode::FUNCTION_GELU = "gelu";
const std::string PolyApproxNode::FUNCTION_POWER_NORM = "powerNorm";
const std::string PolyApproxNode::FUNCTION_ARGMAX = "argmax";
// The methods pair with the functions above in the same order: goldschmidt serves 1/sqrt,
// reluByRoots serves relu, and so on to tournament for argmax.
const std::string PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT = "goldschmidt";
const std::string PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS = "reluByRoots";
const std::string PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID = "geluBySigmoid";
const std::string PolyApproxNode::APPROXIMATION_METHOD_POWER_NORM = "powerNormByGoldschmidt";
const std::string PolyApproxNode::APPROXIMATION_METHOD_TOURNAMENT = "tournament";

PolyApproxNode::PolyApproxNode() = default;

PolyApproxNode::~PolyApproxNode() = default;

std::shared_ptr<TcNode> PolyApproxNode::cloneWithoutWeights() const
{
  // The copy constructor takes over all settings of the node.
  return std::make_shared<PolyApproxNode>(*this);
}

std::streamoff PolyApproxNode::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  // All checks come before the first write, so a node that load would refuse for these fields
  // leaves nothing of its record in the stream.
  approxCheckSaveLength(*this, function, "function");
  approxCheckSaveLength(*this, method, "method");
  approxCheckSaveLength(*this, composition, "composition");
  approxCheckRepetitions(numIterations, "numIterations");
  approxCheckRepetitions(gRep, "gRep");
  approxCheckRepetitions(fRep, "fRep");
  // Only the range check matters here and the converted int is dropped; the record keeps dim and
  // power as doubles, fraction included.
  approxIntParameter(dim, "dim");
  approxIntParameter(power, "power");
  TcNode::save(out);
  BinIoUtils::writeString(out, function);
  BinIoUtils::writeString(out, method);
  BinIoUtils::writeInt32(out, numIterations);
  // The order of this list is the record's layout and has to match the list of pointers in load. A
  // swap on one side would go unnoticed, since all seven values are doubles.
  for (double v : {scale, minInput, maxInput, epsilon, maxDenominator, dim, power})
    BinIoUtils::writeDouble(out, v);
  BinIoUtils::writeString(out, composition);
  BinIoUtils::writeDouble(out, maxDiff);
  BinIoUtils::writeInt32(out, gRep);
  BinIoUtils::writeInt32(out, fRep);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff PolyApproxNode::load(std::istream& in)
{
  return loadWithOwnFields(in, [this](std::istream& s) {
    // The fields are read into a scratch node, so an exception during reading or checking leaves
    // this node's own fields alone. The scratch node is held by shared_ptr because std::function
    // needs a copyable callable and the returned lambda keeps it alive.
    auto read = std::make_shared<PolyApproxNode>();
    read->function = BinIoUtils::readString(s, MAX_STRING_LENGTH);
    read->method = BinIoUtils::readString(s, MAX_STRING_LENGTH);
    read->numIterations = BinIoUtils::readInt32(s);
    for (double* v : {&read->scale, &read->minInput, &read->maxInput, &read->epsilon,
                      &read->maxDenominator, &read->dim, &read->power})
      *v = BinIoUtils::readDouble(s);
    read->composition = BinIoUtils::readString(s, MAX_STRING_LENGTH);
    read->maxDiff = BinIoUtils::readDouble(s);
    read->gRep = BinIoUtils::readInt32(s);
    read->fRep = BinIoUtils::readInt32(s);
    // The limits are tested before the commit function is handed back; once that function runs,
    // nothing in it checks values any more.
    approxCheckRepetitions(read->numIterations, "numIterations");
    approxCheckRepetitions(read->gRep, "gRep");
    approxCheckRepetitions(read->fRep, "fRep");
    approxIntParameter(read->dim, "dim");
    approxIntParameter(read->power, "power");
    // Commit step: it only moves strings and copies numbers from the scratch node. A field added
    // to the record must also be assigned here, or it would be read and then lost.
    return std::function<void()>([this, read] {
      function = std::move(read->function);
      method = std::move(read->method);
      numIterations = read->numIterations;
      scale = read->scale;
      minInput = read->minInput;
      maxInput = read->maxInput;
      epsilon = read->epsilon;
      maxDenominator = read->maxDenominator;
      dim = read->dim;
      power = read->power;
      composition = std::move(read->composition);
      maxDiff = read->maxDiff;
      gRep = read->gRep;
      fRep = read->fRep;
    });
  });
}

void PolyApproxNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The output is declared with the input's shape for all functions, also for those that work
  // along a dim.
  outputShape = inputShapes.at(0);
}

void PolyApproxNode::stepInitHe()
{
  TcNode::stepInitHe();
  // Only the mapping is copied from the producer here. It stays valid because forwardHe merges a
  // split dim and decompresses before it returns.
  outputMetadata.mapping = inputNodes.at(0)->getOutputMetadata().mapping;
}

bool PolyApproxNode::getRequiresCompress(const TTShape& shape) const
{
  // Without automatic bootstrapping the answer is false whatever the layout. forwardHe adds
  // conditions of its own, so true here does not yet mean that compression takes place.
  return getHeContext().getAutomaticBootstrapping() && TTRemapOps::requiresCompress(shape);
}

DoubleTensor PolyApproxNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  TimerSectionGuard guard("PolyApproxNode::tcComputeForwardPlain");
  // The approximations below work in place, so they get a copy and the caller's input stays as it
  // was.
  DoubleTensor r(inputs.at(0));
  if (function == FUNCTION_INVERSE_SQUARE_ROOT) {
    if (method != APPROXIMATION_METHOD_GOLDSCHMIDT)
      throw approxPlainMethodError(method);
    PlainPolyApprox::goldschmidtInverseSqrt(r, numIterations, scale);
  } else if (function == FUNCTION_RELU) {
    if (method != APPROXIMATION_METHOD_RELU_BY_ROOTS)
      throw approxPlainMethodError(method);
    // The approximation takes one symmetric range, so the bound with the larger magnitude decides:
    // minInput -10 and maxInput 6 give 10.
    PlainPolyApprox::reluBySign15(r, std::max(std::fabs(minInput), std::fabs(maxInput)));
  } else if (function == FUNCTION_GELU) {
    if (method != APPROXIMATION_METHOD_GELU_BY_SIGMOID)
      throw approxPlainMethodError(method);
    PlainPolyApprox::geluBySigmoid(r, scale, composition);
  } else if (function == FUNCTION_POWER_NORM) {
    if (method != APPROXIMATION_METHOD_POWER_NORM)
      throw approxPlainMethodError(method);
    // dim is used here as an original dimension; the HE pass translates the same number to a
    // packed one first.
    PlainPolyApprox::powerNorm(r, approxIntParameter(dim, "dim"), approxIntParameter(power, "power"),
                               numIterations, epsilon, maxDenominator);
  } else if (function == FUNCTION_ARGMAX) {
    if (method != APPROXIMATION_METHOD_TOURNAMENT)
      throw approxPlainMethodError(method);
    // The call delivers the maxima as a second result; the node drops them and returns r.
    DoubleTensor maxima;
    PlainPolyApprox::argmax(r, maxima, approxIntParameter(dim, "dim"), gRep, fRep, maxDiff);
  } else {
    throw std::invalid_argument("PolyApproxPlainLayer::forward() failed: Unsupported function " +
                                function + " is specified in the TcNode object");
  }
  return r;
}

std::shared_ptr<CTileTensor> PolyApproxNode::forwardHe(
    const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const
{
  TimerSectionGuard guard("PolyApproxNode::forwardHe");
  const bool verbose = isVerbose();
  // The steps below change the tensor in place or replace it, so the work starts from a copy and
  // the shared input is left untouched.
  auto t = std::make_shared<CTileTensor>(*inputs.at(0));
  // These two functions work along one packed dim looked up in the producer's mapping. They are
  // kept out of the split and the compression, which would change the layout that mapping
  // describes.
  const bool alongDim = function == FUNCTION_ARGMAX || function == FUNCTION_POWER_NORM;
  bool split = false;
  const TTShape& s = t->getShape();
  // The split applies when dim 1 spreads over several external tiles while dim 2 holds a single
  // value in a tile with room for more. An example is external size 4 in dim 1, with original size
  // 1 and tile size 16 in dim 2. The excess of dim 1 then goes to dim 2.
  if (getMode() == ModelMode::TRANSFORMER_MODE && s.getNumDims() == 3 &&
      s.getDim(1).getExternalSize() > 1 && s.getDim(2).getOriginalSize() == 1 &&
      s.getDim(2).getTileSize() > 1 && !alongDim) {
    TimerSectionGuard preprocessing("preprocessing");
    t->clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(*t, 1, 2);
    if (verbose)
      t->printInfo("   Preprocessing: splitting dim ", std::cout);
    // Remembered in a flag because the shape has changed by now, so the condition above could not
    // be evaluated again at the end.
    split = true;
  }
  bool compressed = false;
  // The shape that decompression restores: the input's, or the split one.
  const TTShape beforeCompression = t->getShape();
  // Of the five functions, only ReLU and GELU can reach the compression. The test looks at the
  // current shape, so after a split it judges the split layout.
  if (getRequiresCompress(t->getShape()) && !alongDim && function != FUNCTION_INVERSE_SQUARE_ROOT) {
    TimerSectionGuard preprocessing("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    t = std::make_shared<CTileTensor>(TTRemapOps::getCompress(*t));
    if (verbose)
      t->printInfo("      Result", std::cout);
    compressed = true;
  }
  const HeContext& he = getHeContext();
  const TTFunctionEvaluator fe(he);
  if (function == FUNCTION_INVERSE_SQUARE_ROOT) {
    if (method != APPROXIMATION_METHOD_GOLDSCHMIDT)
      throw approxHeMethodError("1/sqrt", method);
    if (verbose)
      std::cout << "    Applying goldschmidt 1/sqrt approximation" << std::endl;
    // Both scale factors are passed, so the evaluator can take the input's scale into account and
    // deliver the result at this node's output scale.
    fe.goldschmidtInverseSqrt(*t, numIterations, scale, getInputScaleFactor(0),
                              outputMetadata.scaleFactor);
  } else if (function == FUNCTION_RELU) {
    if (method != APPROXIMATION_METHOD_RELU_BY_ROOTS)
      throw approxHeMethodError("ReLU", method);
    if (verbose)
      std::cout << "    Applying ReLU by roots approximation" << std::endl;
    fe.relu(*t, std::max(std::fabs(minInput), std::fabs(maxInput)), 8.0);
  } else if (function == FUNCTION_GELU) {
    if (method != APPROXIMATION_METHOD_GELU_BY_SIGMOID)
      throw approxHeMethodError("GELU", method);
    if (verbose)
      std::cout << "    Applying GELU by Sigmoid approximation" << std::endl;
    // The tile values carry the producer's scale factor, so the range parameter has to grow or
    // shrink with them: scale 10 with a factor of 0.5 is passed as 5. The plain pass works on
    // unscaled values and passes scale alone.
    fe.geluBySigmoid(*t, scale * inputNodes.at(0)->getOutputMetadata().scaleFactor, composition);
  } else if (function == FUNCTION_POWER_NORM) {
    if (method != APPROXIMATION_METHOD_POWER_NORM)
      throw approxHeMethodError("Power-Norm", method);
    if (verbose)
      std::cout << "    Applying Power-Norm" << std::endl;
    // The evaluator counts packed dims, so the original dim is truncated to an int and then
    // translated through the producer's mapping.
    const int p =
        inputNodes.at(0)->getOutputMetadata().mapping.origToPackedDim(approxIntParameter(dim, "dim"));
    fe.powerNorm(*t, p, approxIntParameter(power, "power"), numIterations, epsilon, maxDenominator);
  } else if (function == FUNCTION_ARGMAX) {
    if (method != APPROXIMATION_METHOD_TOURNAMENT)
      throw approxHeMethodError("Argmax", method);
    const int p =
        inputNodes.at(0)->getOutputMetadata().mapping.origToPackedDim(approxIntParameter(dim, "dim"));
    if (verbose)
      std::cout << "    Applying Argmax on dim=" << dim << " packedDim=" << p << std::endl;
    t->clearUnknowns();
    // Declared before the min/max evaluator that receives it, and therefore destroyed after it.
    const FunctionEvaluator plainFe(he);
    MinMaxEvaluator mme(he, plainFe, VERBOSITY_NONE);
    // The same gRep and fRep go to the plain twin, so one setting steers the sign approximation in
    // both passes.
    mme.setSignParameters(gRep, fRep);
    auto out = std::make_shared<CTileTensor>(he);
    mme.maxOverDim(*t, *out, p, maxDiff, 0.0);
    t = out;
  } else {
    throw std::invalid_argument(
        "PolyApproxLayer forward failed: the given TcNode specifies an unsupported function" +
        function);
  }
  // Decompression must precede the merge: when both preparations ran, beforeCompression is the
  // split shape, and the merge expects exactly that layout.
  if (compressed) {
    if (verbose) {
      std::cout << "   decompressing." << std::endl;
      t->printInfo("      before decompressing", std::cout);
    }
    t = std::make_shared<CTileTensor>(TTRemapOps::getUncompress(*t, beforeCompression));
  }
  if (split) {
    TimerSectionGuard postprocessing("postprocessing");
    if (verbose)
      t->printInfo("   Postprocessing: before merging dims", std::cout);
    // Folds dim 2 back into dim 1, the reverse of the split, so the result fits the mapping
    // stepInitHe declared.
    TTRemapOps::mergeLogicalDimensions(*t, 2, 1);
  }
  return t;
}

} // namespace kestrova
