#include "math/SortNetwork.h"

#include <algorithm>
#include <fstream>
#include <istream>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"

namespace kestrova {

const int SortNetworkStage::MAX_POSITION = 1 << 24;
const int SortNetwork::MAX_LOG_N = 24;

namespace {

/// A new [n, 1] tensor filled with v.
std::shared_ptr<DoubleTensor> column(int n, double v)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n, 1});
  t->init(std::vector<int>{n, 1}, v);
  return t;
}

} // namespace

SortNetworkStage::SortNetworkStage() = default;

int SortNetworkStage::computeLargestEntry() const
{
  always_assert(!entries.empty());
  return *std::max_element(entries.begin(), entries.end()) + dist;
}

void SortNetworkStage::computeMasks(int n)
{
  auto left = column(n, 0.0);
  auto right = column(n, 0.0);
  auto notTouched = column(n, 1.0);
  for (int j : entries) {
    const int lo = j - 1;
    const long hi = static_cast<long>(lo) + dist;
    if (lo < 0 || hi >= n)
      throw std::out_of_range("SortNetworkStage::computeMasks: the gate " + std::to_string(j) +
                              " with distance " + std::to_string(dist) +
                              " does not fit " + std::to_string(n) + " items");
    left->at(lo) = 1.0;
    right->at(static_cast<int>(hi)) = 1.0;
    notTouched->at(lo) = 0.0;
    notTouched->at(static_cast<int>(hi)) = 0.0;
  }
  leftEntriesMask = left;
  rightEntriesMask = right;
  notTouchedMask = notTouched;
}

DoubleTensor SortNetworkStage::maskFor(MaskKind kind, std::optional<int> size) const
{
  const std::shared_ptr<DoubleTensor>* stored = nullptr;
  switch (kind) {
  case LEFT:
    always_assert(leftEntriesMask != nullptr);
    stored = &leftEntriesMask;
    break;
  case RIGHT:
    always_assert(rightEntriesMask != nullptr);
    stored = &rightEntriesMask;
    break;
  default:
    always_assert(notTouchedMask != nullptr);
    stored = &notTouchedMask;
    break;
  }
  if (!size.has_value() || *size == (*stored)->size())
    return **stored;
  const int n = *size;
  if (n < 0)
    throw std::invalid_argument("SortNetworkStage: a mask size must not be negative. The given size is " +
                                std::to_string(n));
  std::shared_ptr<DoubleTensor> res = column(n, kind == NOT_TOUCHED ? 1.0 : 0.0);
  for (int j : entries) {
    const int lo = j - 1;
    const long hi = static_cast<long>(lo) + dist;
    if (hi >= n)
      continue;
    if (kind == LEFT) {
      res->at(lo) = 1.0;
    } else if (kind == RIGHT) {
      res->at(static_cast<int>(hi)) = 1.0;
    } else {
      res->at(lo) = 0.0;
      res->at(static_cast<int>(hi)) = 0.0;
    }
  }
  return *res;
}

DoubleTensor SortNetworkStage::getLeftEntriesMask(std::optional<int> size) const
{
  return maskFor(LEFT, size);
}

DoubleTensor SortNetworkStage::getRightEntriesMask(std::optional<int> size) const
{
  return maskFor(RIGHT, size);
}

DoubleTensor SortNetworkStage::getNotTouchedMask(std::optional<int> size) const
{
  return maskFor(NOT_TOUCHED, size);
}

bool SortNetworkStage::hasSharedPositions() const
{
  std::set<long> seen;
  for (int j : entries) {
    if (!seen.insert(j - 1).second || !seen.insert(static_cast<long>(j) - 1 + dist).second)
      return true;
  }
  return false;
}

bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, std::istream& in)
{
  std::vector<int> values;
  if (!TextIoUtils::parseCsvLine(values, in, ','))
    return false;
  if (values.size() < 2)
    throw std::runtime_error(
        "Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m.");
  const int d = values[0];
  // The masks are allocated from the largest position: a distance that
  // leaves no room for a gate is refused like a non-positive one.
  if (d < 1 || d >= MAX_POSITION)
    throw std::runtime_error(
        "Invalid format for SortNetworkStage. A positive distance is expected. The read distance is " +
        std::to_string(d) + ".");
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int v = values[i];
    if (v < 1 || static_cast<long>(v) + d > MAX_POSITION)
      throw std::runtime_error(
          "Invalid format for SortNetworkStage. All compare entries must be strictly positive, "
          "while the following entry has been read: " +
          std::to_string(v) + ".");
  }
  stage.dist = d;
  stage.entries.assign(values.begin() + 1, values.end());
  return true;
}

SortNetwork::SortNetwork() = default;

int SortNetwork::getNumGates() const
{
  int n = 0;
  for (const SortNetworkStage& s : stages)
    n += static_cast<int>(s.getEntries().size());
  return n;
}

void SortNetwork::computeAllMasks()
{
  for (SortNetworkStage& s : stages)
    s.computeMasks(largestEntry);
}

void SortNetwork::loadFromTxt(std::istream& in)
{
  SortNetworkStage stage;
  while (SortNetworkStage::loadFromTxt(stage, in)) {
    stages.push_back(stage);
    largestEntry = std::max(largestEntry, stage.computeLargestEntry());
  }
  computeAllMasks();
}

void SortNetwork::loadFromTxt(const std::string& fileName)
{
  std::ifstream in =
      FileUtils::openIfstream(fileName, std::ios_base::in, std::ios_base::iostate());
  loadFromTxt(in);
}

void SortNetwork::createBatcherSort(int logN)
{
  if (logN <= 0)
    throw std::invalid_argument("createBatcherSort requires logN to be positive. The given logN is " +
                                std::to_string(logN) + ". ");
  if (logN > MAX_LOG_N)
    throw std::invalid_argument("createBatcherSort supports logN up to " +
                                std::to_string(MAX_LOG_N) + ". The given logN is " +
                                std::to_string(logN) + ". ");
  largestEntry = 0;
  stages.clear();
  const int n = static_cast<int>(MathUtils::integerPow2(logN));
  for (int p = 1; p < n; p *= 2) {
    for (int k = p; k >= 1; k /= 2) {
      SortNetworkStage stage;
      stage.dist = k;
      for (int j = k % p; j < n - k; j += 2 * k) {
        const int count = std::min(k, n - j - k);
        for (int i = 0; i < count; ++i) {
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
            stage.entries.push_back(i + j + 1);
            largestEntry = std::max(largestEntry, i + j + k + 1);
          }
        }
      }
      if (!stage.entries.empty())
        stages.push_back(stage);
    }
  }
  computeAllMasks();
}

} // namespace kestrova
