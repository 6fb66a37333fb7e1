#include "math/SortNetwork.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <istream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/TextIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"

namespace kestrova {

// 65536 items: the slot count of the largest context the backends offer
// (ring degree 2^17), so every network a caller can sort with is allowed.
const int SortNetworkStage::MAX_POSITION = 1 << 16;
const int SortNetwork::MAX_LOG_N = 16;
// Every stage keeps three masks of largestEntry doubles: this bounds the
// masks of a network at 3 * 8 * 2^24 bytes (384 MiB). The Batcher network of
// 2^MAX_LOG_N items (136 stages of 65536 positions) fits.
const long SortNetwork::MAX_MASK_ENTRIES = 1L << 24;

namespace {

// The longest stage line read, in bytes: every position of the largest
// network written as five digits, a comma and a blank fits.
const int64_t MAX_STAGE_LINE_LENGTH = 8 * int64_t{SortNetworkStage::MAX_POSITION};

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

namespace {

const std::string FORMAT_MESSAGE =
    "Invalid format for SortNetworkStage. Expected format is: dist, ind_1, ..., ind_m.";

// The cell without surrounding blanks and one pair of surrounding quotes.
std::string trimCell(const std::string& cell)
{
  const char* blanks = " \t\r\n";
  const std::size_t first = cell.find_first_not_of(blanks);
  if (first == std::string::npos)
    return "";
  std::string res = cell.substr(first, cell.find_last_not_of(blanks) - first + 1);
  if (res.size() >= 2 && res.front() == '"' && res.back() == '"')
    res = res.substr(1, res.size() - 2);
  return res;
}

// The integers of one line "dist, ind_1, ..., ind_m": every comma-separated
// cell must be a whole decimal int (an empty cell, as in "1,1,", is refused).
std::vector<int> parseStageLine(const std::string& line)
{
  std::vector<int> values;
  std::size_t start = 0;
  for (int index = 1;; ++index) {
    const std::size_t comma = line.find(',', start);
    const std::string cell =
        trimCell(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // A blank line holds no cell at all.
    if (cell.empty() && index == 1 && comma == std::string::npos)
      return values;
    long long v = 0;
    std::size_t used = 0;
    bool ok = !cell.empty();
    if (ok) {
      try {
        v = std::stoll(cell, &used);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok || used != cell.size() || v < std::numeric_limits<int>::min() ||
        v > std::numeric_limits<int>::max())
      throw std::runtime_error(FORMAT_MESSAGE + " Entry " + std::to_string(index) + " of the line \"" +
                               line + "\" is not an int: \"" + cell + "\".");
    values.push_back(static_cast<int>(v));
    if (comma == std::string::npos)
      return values;
    start = comma + 1;
  }
}

} // namespace

bool SortNetworkStage::loadFromTxt(SortNetworkStage& stage, std::istream& in)
{
  std::string line;
  if (!TextIoUtils::readLine(in, line, MAX_STAGE_LINE_LENGTH))
    return false;
  const std::vector<int> values = parseStageLine(line);
  if (values.size() < 2)
    throw std::runtime_error(FORMAT_MESSAGE);
  const int d = values[0];
  if (d < 1)
    throw std::runtime_error(
        "Invalid format for SortNetworkStage. A positive distance is expected. The read distance is " +
        std::to_string(d) + ".");
  // The masks are allocated from the largest position: a distance that
  // leaves no room for a gate is refused.
  if (d >= MAX_POSITION)
    throw std::runtime_error(
        "Invalid format for SortNetworkStage. A positive distance is expected. The read distance is " +
        std::to_string(d) + ". A distance must be below " + std::to_string(MAX_POSITION) +
        ", the most items a network sorts.");
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int v = values[i];
    const std::string prefix =
        "Invalid format for SortNetworkStage. All compare entries must be strictly positive, "
        "while the following entry has been read: " +
        std::to_string(v) + ".";
    if (v < 1)
      throw std::runtime_error(prefix);
    if (static_cast<long>(v) + d > MAX_POSITION)
      throw std::runtime_error(prefix + " An entry plus the distance " + std::to_string(d) +
                               " must not exceed " + std::to_string(MAX_POSITION) +
                               ", the most items a network sorts.");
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

void SortNetwork::checkMaskSize(std::size_t numStages, int numItems)
{
  const long entries = static_cast<long>(numStages) * numItems;
  if (entries > MAX_MASK_ENTRIES)
    throw std::runtime_error("Sort network too large: " + std::to_string(numStages) +
                             " stages of masks over " + std::to_string(numItems) + " items need " +
                             std::to_string(entries) + " entries each, more than the limit " +
                             std::to_string(MAX_MASK_ENTRIES) + ".");
}

void SortNetwork::computeAllMasks()
{
  checkMaskSize(stages.size(), largestEntry);
  for (SortNetworkStage& s : stages)
    s.computeMasks(largestEntry);
}

void SortNetwork::loadFromTxt(std::istream& in)
{
  // Built apart and kept only when the whole stream was read, so a refused
  // stream leaves this network as it was.
  SortNetwork result(*this);
  SortNetworkStage stage;
  while (SortNetworkStage::loadFromTxt(stage, in)) {
    // Refused before the stage is kept, as a malformed line is.
    const int largest = std::max(result.largestEntry, stage.computeLargestEntry());
    checkMaskSize(result.stages.size() + 1, largest);
    result.stages.push_back(stage);
    result.largestEntry = largest;
  }
  // The end of the data, not a failed read (a directory, an I/O error).
  if (in.bad())
    throw std::runtime_error("Failed reading a sort network: the stream reported a read error");
  result.computeAllMasks();
  *this = std::move(result);
}

void SortNetwork::loadFromTxt(const std::string& fileName)
{
  if (FileUtils::fileType(fileName) == FileUtils::FileType::DIRECTORY)
    throw std::runtime_error("Failed to open file " + fileName + ": it is a directory");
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
