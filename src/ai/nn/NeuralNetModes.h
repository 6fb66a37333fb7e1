#ifndef KESTROVA_AI_NN_NEURALNETMODES_H_
#define KESTROVA_AI_NN_NEURALNETMODES_H_

#include <string>

namespace kestrova {

/// The names of the neural-network modes: a base name per mode family, a
/// builder that appends the tile order ("regular" and order 4 give
/// "regular_4D"; order -1 gives the base name itself) and a predicate that
/// tests the prefix, so that "regular" and "regular_4D" both satisfy
/// isRegular. Every conv_internal_stride_flattening name also satisfies
/// isConvInternalStride: callers that must tell them apart test
/// isConvInternalStrideFlattening first. Static members only.
class NeuralNetModes
{
public:
  NeuralNetModes() = delete;

  static const std::string regular;
  static const std::string convInterExtSizePlan;
  static const std::string convInternalStride;
  static const std::string convInternalStrideFlattening;
  /// Used as it is, without an order suffix; compared for equality.
  static const std::string convImageToCol;

  static std::string getRegularName(int order);
  static std::string getConvInterExtSizePlanName(int order);
  static std::string getConvInternalStrideName(int order);
  static std::string getConvInternalStrideFlatteningName(int order);

  static bool isRegular(const std::string& name);
  static bool isConvInterExtSizePlan(const std::string& name);
  static bool isConvInternalStride(const std::string& name);
  static bool isConvInternalStrideFlattening(const std::string& name);
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_NEURALNETMODES_H_
