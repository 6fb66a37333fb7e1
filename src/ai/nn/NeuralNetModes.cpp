/*
 * Builds and recognises mode names from a fixed base string per family. The builders append an
 * order suffix through one helper and the predicates compare only the start of a name through
 * another, so a name made by a builder satisfies the predicate of its family.
 */
#include "ai/nn/NeuralNetModes.h"

namespace kestrova {

namespace {

/// base for order -1, else base + "_" + order + "D".
std::string modeNameWithOrder(const std::string& base, int order)
{
  // Only -1 means no suffix; other values are appended unchecked, so 0 gives "regular_0D".
  if (order == -1)
    return base;
  return base + "_" + std::to_string(order) + "D";
}

/// Whether name begins with prefix.
bool modeNameHasPrefix(const std::string& name, const std::string& prefix)
{
  // A name shorter than the prefix simply compares unequal; position 0 is valid even for an empty
  // name.
  return name.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

const std::string NeuralNetModes::regular = "regular";
const std::string NeuralNetModes::convInterExtSizePlan = "conv_inter_ext_size_plan";
const std::string NeuralNetModes::convInternalStride = "conv_internal_stride";
const std::string NeuralNetModes::convInternalStrideFlattening =
    "conv_internal_stride_flattening";
// None of the prefix predicates accepts this name: it departs from the other conv names right
// after "conv_i".
const std::string NeuralNetModes::convImageToCol = "conv_image_to_col";

std::string NeuralNetModes::getRegularName(int order) { return modeNameWithOrder(regular, order); }

std::string NeuralNetModes::getConvInterExtSizePlanName(int order)
{
  return modeNameWithOrder(convInterExtSizePlan, order);
}

std::string NeuralNetModes::getConvInternalStrideName(int order)
{
  return modeNameWithOrder(convInternalStride, order);
}

std::string NeuralNetModes::getConvInternalStrideFlatteningName(int order)
{
  return modeNameWithOrder(convInternalStrideFlattening, order);
}

bool NeuralNetModes::isRegular(const std::string& name) { return modeNameHasPrefix(name, regular); }

bool NeuralNetModes::isConvInterExtSizePlan(const std::string& name)
{
  return modeNameHasPrefix(name, convInterExtSizePlan);
}

bool NeuralNetModes::isConvInternalStride(const std::string& name)
{
  return modeNameHasPrefix(name, convInternalStride);
}

bool NeuralNetModes::isConvInternalStrideFlattening(const std::string& name)
{
  return modeNameHasPrefix(name, convInternalStrideFlattening);
}

} // namespace kestrova
