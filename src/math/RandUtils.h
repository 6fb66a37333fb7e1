#ifndef KESTROVA_MATH_RANDUTILS_H_
#define KESTROVA_MATH_RANDUTILS_H_

#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kestrova {

class DoubleTensor;

/// A 32-bit Mersenne-twister source of uniform doubles and integers, random
/// vectors and sparse random tensors. A seeded instance repeats the same
/// sequence on every run; the default instance is seeded from the system
/// random device.
///
/// Thread-safe: every draw and setSeed hold the object's own mutex for their
/// whole duration, so a fill takes one contiguous run of the sequence. Not
/// copyable.
class RandUtils
{
public:
  /// Seeded from one 32-bit value of the system random device.
  RandUtils();

  explicit RandUtils(int seed);

  RandUtils(const RandUtils&) = delete;
  RandUtils& operator=(const RandUtils&) = delete;

  /// Reseeds exactly as the seeded constructor does.
  void setSeed(int seed);

  /// No effect.
  void setSeedForTest(const std::string& name);

  /// A uniform double in [min, max): a canonical u in [0, 1) made of two
  /// 32-bit draws, then u * (max - min) + min. min > max is not checked.
  double randDouble(double min, double max);

  /// A uniform integer in [low, high], both ends included.
  /// Throws std::invalid_argument when low > high.
  int randInt(int low, int high);

  /// Overwrites every element, in index order, with randDouble(min, max).
  void fillRandDoubleVector(std::vector<double>& values, double min, double max);

  /// Overwrites every element, in index order, with randInt(min, max).
  /// Throws std::invalid_argument (drawing nothing) when min > max.
  void fillRandIntVector(std::vector<int>& values, int min, int max);

  /// Every element in flat order: with probability sparseRate 0 (one
  /// canonical draw u, zero when sparseRate > u), otherwise a second
  /// canonical draw w gives w * (max - min) + min. The assertions
  /// "sparseRate >= 0 && sparseRate <= 1" and "min <= max" fail before
  /// anything changes.
  void initRandom(DoubleTensor& tensor, double min, double max, double sparseRate);

  /// initRandom(tensor, -0.5, 0.5, 0).
  void initRandom(DoubleTensor& tensor);

private:
  /// One canonical double in [0, 1) from two draws; the caller holds mtx.
  double canonical();

  std::mt19937 gen;
  std::mutex mtx;
};

} // namespace kestrova

#endif // KESTROVA_MATH_RANDUTILS_H_
