/*
 * Draws uniform doubles and integers from one mutex-guarded Mersenne twister. Public functions
 * take the lock and then use the generator directly or through canonical, which does not lock
 * itself. Results for a given seed depend on the order and number of draws.
 */
#include "math/RandUtils.h"

#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

std::mt19937::result_type seedFromDevice()
{
  std::random_device rd("default");
  return rd();
}

void checkRange(int low, int high)
{
  if (low > high)
    throw std::invalid_argument("randInt: empty range");
}

} // namespace

RandUtils::RandUtils() : gen(seedFromDevice()) {}

RandUtils::RandUtils(int seed) : gen(static_cast<std::mt19937::result_type>(seed)) {}

void RandUtils::setSeed(int seed)
{
  std::lock_guard<std::mutex> lock(mtx);
  gen.seed(static_cast<std::mt19937::result_type>(seed));
}

void RandUtils::setSeedForTest(const std::string&) {}

double RandUtils::canonical()
{
  // (first + second * 2^32) * 2^-64, kept below 1.
  const double first = static_cast<double>(gen());
  // A separate statement from the first draw, so the order of the two is fixed.
  const double second = static_cast<double>(gen());
  const double u = (first + second * 4294967296.0) * std::ldexp(1.0, -64);
  // Rounding to double can bring the largest draws up to 1.0; they become the next smaller double.
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

double RandUtils::randDouble(double min, double max)
{
  std::lock_guard<std::mutex> lock(mtx);
  return canonical() * (max - min) + min;
}

int RandUtils::randInt(int low, int high)
{
  checkRange(low, high);
  // Built anew for each call, so no distribution state carries over after a reseed.
  std::uniform_int_distribution<int> dist(low, high);
  std::lock_guard<std::mutex> lock(mtx);
  return dist(gen);
}

void RandUtils::fillRandDoubleVector(std::vector<double>& values, double min, double max)
{
  std::lock_guard<std::mutex> lock(mtx);
  for (double& v : values)
    v = canonical() * (max - min) + min;
}

void RandUtils::fillRandIntVector(std::vector<int>& values, int min, int max)
{
  checkRange(min, max);
  std::uniform_int_distribution<int> dist(min, max);
  std::lock_guard<std::mutex> lock(mtx);
  for (int& v : values)
    v = dist(gen);
}

void RandUtils::initRandom(DoubleTensor& tensor, double min, double max, double sparseRate)
{
  always_assert(sparseRate >= 0 && sparseRate <= 1);
  always_assert(min <= max);
  std::lock_guard<std::mutex> lock(mtx);
  const int n = tensor.size();
  for (int i = 0; i < n; ++i) {
    const double u = canonical();
    // The strict comparison makes rate 0 zero nothing and rate 1 zero everything, as u lies in [0,
    // 1). A zeroed element uses one canonical draw, others two.
    if (sparseRate > u) {
      tensor.at(i) = 0;
      continue;
    }
    tensor.at(i) = canonical() * (max - min) + min;
  }
}

void RandUtils::initRandom(DoubleTensor& tensor)
{
  // Takes no lock here: the called overload locks mtx, which is not recursive.
  initRandom(tensor, -0.5, 0.5, 0);
}

} // namespace kestrova
