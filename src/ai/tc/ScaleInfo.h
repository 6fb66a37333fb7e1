#ifndef KESTROVA_AI_TC_SCALEINFO_H_
#define KESTROVA_AI_TC_SCALEINFO_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrova {

/// How a node type's output scale follows from its input scales, and
/// whether its scale changes are validated. A plain value record.
class ScaleInfo
{
public:
  enum FunctionType : int32_t
  {
    IDENTITY = 0,      ///< s, all inputs equal
    MULT_SCALAR = 1,   ///< s * multiplier
    INPUT_PRODUCT = 2, ///< s0 * s1, exactly two inputs
    POW = 3            ///< s^power * multiplier
  };

  ScaleInfo();

  /// The output scale for the given input scales. INPUT_PRODUCT needs
  /// exactly two (assertion); every other type needs equal scales
  /// (std::runtime_error otherwise) and at least one (std::out_of_range).
  double computeForward(const std::vector<double>& inScales) const;
  /// The single input scale that yields outScale; std::runtime_error for
  /// INPUT_PRODUCT.
  double computeBackward(double outScale) const;
  /// For a two-input node: the scale the other input must have.
  double computeOtherInputForBinaryNode(double outScale, double knownInputScale) const;

  bool validatesScaleChange = false;
  FunctionType functionType = IDENTITY;
  std::map<FunctionType, std::string> functionTypeNames;
  double power = 1.0;
  double multiplier = 1.0;
  bool requiresEqualInputScales = false;
  double reserved1 = -1.0;
  double reserved2 = -1.0;

private:
  const std::string& nameOf(FunctionType type) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_SCALEINFO_H_
