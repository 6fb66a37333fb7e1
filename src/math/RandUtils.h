#ifndef KESTROVA_MATH_RANDUTILS_H_
#define KESTROVA_MATH_RANDUTILS_H_

#include <mutex>
#include <random>

namespace kestrova {

/// A seeded 32-bit Mersenne-twister source of uniform integers. Thread-safe:
/// every draw takes the object's own mutex. Not copyable.
class RandUtils
{
public:
  explicit RandUtils(int seed);

  RandUtils(const RandUtils&) = delete;
  RandUtils& operator=(const RandUtils&) = delete;

  /// A uniform integer in [low, high], both ends included.
  /// Throws std::invalid_argument when low > high.
  int randInt(int low, int high);

private:
  std::mt19937 gen;
  std::mutex mtx;
};

} // namespace kestrova

#endif // KESTROVA_MATH_RANDUTILS_H_
