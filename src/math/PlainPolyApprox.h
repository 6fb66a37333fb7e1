#ifndef KESTROVA_MATH_PLAINPOLYAPPROX_H_
#define KESTROVA_MATH_PLAINPOLYAPPROX_H_

#include <string>
#include <vector>

namespace kestrova {

class DoubleTensor;

/// The approximations of the encrypted function evaluators evaluated on
/// doubles and dense tensors, so that a plain twin of a model matches the
/// encrypted model up to the encryption noise. All static and stateless.
class PlainPolyApprox
{
public:
  PlainPolyApprox() = delete;

  /// ReLU tables: A is the expansion of the product of sign15Apolys, B
  /// twice the expansion of the product of sign15Bpolys.
  static const std::vector<double> reluA;
  static const std::vector<double> reluB;

  static double inversePositiveWithoutScaling(double x, int bitResolution);
  static double inversePositive(double x, double lowerBound, double upperBound, int bitResolution);
  static void goldschmidtInversePositive(DoubleTensor& t,
                                         double lowerBound,
                                         double upperBound,
                                         int bitResolution);
  static double goldschmidtInverseSqrt(double x, int iterations, double maxAbsVal);
  static void goldschmidtInverseSqrt(DoubleTensor& t, int iterations, double maxAbsVal);
  static void polyEvalPlainInPlace(DoubleTensor& t, const std::vector<double>& coefs);
  static void reluBySign15(DoubleTensor& t, double maxAbsVal);
  /// power must be a power of 2 (std::runtime_error otherwise).
  static void powerNorm(DoubleTensor& t,
                        int dim,
                        int power,
                        int numOfIterations,
                        double epsilon,
                        double maxDenominator);
  static double signBaby(double x, int index);
  static double signGiant(double x, int index);
  static double approxSign(double x, int gRep, int fRep, bool binaryRes);
  static void approxMax(double& maxOut, double& signOut, double a, double b, int gRep, int fRep);
  static void signByGiantBabyComposition(DoubleTensor& t,
                                         const std::string& composition,
                                         bool binaryRes);
  static void geluBySigmoid(DoubleTensor& t, double scale, const std::string& composition);
  /// t becomes the argmax indicators along dim (padded to a power of two
  /// for the tournament), maxOut the maxima (size 1 along dim) of t/maxDiff.
  static void argmax(DoubleTensor& t,
                     DoubleTensor& maxOut,
                     int dim,
                     int gRep,
                     int fRep,
                     double maxDiff);
};

} // namespace kestrova

#endif // KESTROVA_MATH_PLAINPOLYAPPROX_H_
