/*
 * Counts executed operations by device, operation type and chain index, and prices them with a map
 * of measurements that the caller supplies. A rotation passes through the mapper first, so it
 * counts as the number of available steps it takes. One mutex guards the counters, the set of
 * requested offsets and the chain index bounds; counterRef and counterValue do not lock and rely
 * on their callers holding it. The map is searched with text keys built from the name tables
 * below.
 */
#include "hebase/RunStats.h"

#include <iomanip>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/PrintUtils.h"

namespace kestrova {

// Indexed by OperationType, so the order must follow that enumeration. The names are also part of
// the time keys: renaming one makes existing measurements for it impossible to find.
const std::vector<std::string> RunStats::operationTypeStrs = {
    "encode",       "encrypt",          "decodeDouble",
    "decrypt",      "cCopy",            "addRaw",
    "subRaw",       "addPlainRaw",      "subPlainRaw",
    "negate",       "relinearize",      "rotate",
    "multiplyRaw",  "multiplyPlainRaw", "squareRaw",
    "rescaleRaw",   "bootstrap",        "bootstrapReal",
    "conjugate",    "multiplyImaginaryUnit", "cSave",
    "cLoad",        "pSave",            "pLoad",
    "toDevice"};

// Indexed by ObjectType in the same way, and part of the size keys.
const std::vector<std::string> RunStats::objectTypeStrs = {
    "context",     "contextBs", "contextBsDefaultRot", "rotationKey",
    "rotationKeyBs", "ctile",   "ptile"};

RunStats::RunStats(int numSlots, const std::vector<int>& rotations)
    : numSlots(numSlots)
{
  // The parameter rotations is the list of available steps, while the member of that name collects
  // the offsets requested later. init throws for a slot count below 1 or a list it refuses, and
  // then no object is created.
  rotateMapper.init(numSlots, rotations);
  resetAll();
}

RunStats::~RunStats() = default;

void RunStats::resetAll()
{
  std::lock_guard<std::mutex> lock(mutex);
  // The last dimension has one extra element because MAX_CHAIN_INDEX is itself a usable index.
  opCounters.assign(
      NUM_DEVICE_TYPES,
      std::vector<std::vector<int>>(NUM_OPERATION_TYPES,
                                    std::vector<int>(MAX_CHAIN_INDEX + 1, 0)));
  rotations.clear();
  // -1 means that no chain index has been recorded yet; addChainIndex tests for it.
  minChainIndex = -1;
  maxChainIndex = -1;
}

// The caller must hold the mutex. Negative indexes are refused here and too large ones by at(),
// both with std::out_of_range, so a bad index never changes a counter.
int& RunStats::counterRef(int device, int op, int chainIndex)
{
  if (device < 0 || op < 0 || chainIndex < 0)
    throw std::out_of_range("RunStats: counter index out of range");
  return opCounters.at(device).at(op).at(chainIndex);
}

int RunStats::counterValue(int device, int op, int chainIndex) const
{
  if (device < 0 || op < 0 || chainIndex < 0)
    throw std::out_of_range("RunStats: counter index out of range");
  return opCounters.at(device).at(op).at(chainIndex);
}

void RunStats::increaseOpCounter(OperationType op,
                                 int chainIndex,
                                 DeviceType device,
                                 int count)
{
  std::lock_guard<std::mutex> lock(mutex);
  counterRef(device, op, chainIndex) += count;
}

void RunStats::increaseRotationCounter(int offset,
                                       int chainIndex,
                                       DeviceType device)
{
  // The mapper is not changed after construction, so it is read unlocked.
  int n = rotateMapper.getNumComposedRotations(offset);
  std::lock_guard<std::mutex> lock(mutex);
  // With 8 slots and available steps {1, 2}, offset 3 adds 2 to the counter, but enters the set
  // below once, as 3.
  counterRef(device, ROTATE, chainIndex) += n;
  // The offset is kept as requested, not reduced: with 8 slots, 3 and -5 are separate entries.
  rotations.insert(offset);
}

// Widens the recorded range: after 5, 3 and 9 the minimum is 3 and the maximum 9.
void RunStats::addChainIndex(int chainIndex)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (minChainIndex == -1 || minChainIndex > chainIndex)
    minChainIndex = chainIndex;
  if (maxChainIndex == -1 || maxChainIndex < chainIndex)
    maxChainIndex = chainIndex;
}

int RunStats::getMinChainIndex() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return minChainIndex;
}

int RunStats::getMaxChainIndex() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return maxChainIndex;
}

int RunStats::getOperationCount(OperationType op, int chainIndex) const
{
  std::lock_guard<std::mutex> lock(mutex);
  int res = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    res += counterValue(d, op, chainIndex);
  return res;
}

// Reads the counters directly instead of calling the other overload, which would lock the
// non-recursive mutex again. Holding it throughout also makes the sum one consistent snapshot.
int RunStats::getOperationCount(OperationType op) const
{
  std::lock_guard<std::mutex> lock(mutex);
  int res = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d)
    for (int ci = 0; ci <= MAX_CHAIN_INDEX; ++ci)
      res += counterValue(d, op, ci);
  return res;
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// counting.
std::vector<int> RunStats::getRotations() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return std::vector<int>(rotations.begin(), rotations.end());
}

// The slot count comes before the chain index in the key, the reverse of the parameter order:
// ROTATE at chain index 3 with 8192 slots on the GPU gives "time_gpu.rotate.8192.3".
std::string RunStats::getTimeKey(OperationType op,
                                 int chainIndex,
                                 int numSlots,
                                 DeviceType device)
{
  return std::string(device == DEVICE_GPU ? "time_gpu" : "time") + "." +
         operationTypeStrs.at(op) + "." + std::to_string(numSlots) + "." +
         std::to_string(chainIndex);
}

std::string RunStats::getSizeKey(ObjectType obj, int chainIndex, int numSlots)
{
  return "size." + objectTypeStrs.at(obj) + "." + std::to_string(numSlots) +
         "." + std::to_string(chainIndex);
}

// A missing size surfaces as std::out_of_range from at(), whereas getOperationTime throws
// MissingMeasure with the key.
int64_t RunStats::getObjectSize(const std::map<std::string, int64_t>& measures,
                                ObjectType obj,
                                int chainIndex,
                                int numSlots)
{
  return measures.at(getSizeKey(obj, chainIndex, numSlots));
}

int64_t RunStats::getOperationTime(
    const std::map<std::string, int64_t>& measures,
    OperationType op,
    int chainIndex,
    int numSlots,
    DeviceType device)
{
  std::string key = getTimeKey(op, chainIndex, numSlots, device);
  auto it = measures.find(key);
  if (it == measures.end()) {
    throw MissingMeasure(
        key, "RunStats::getOperationTime - key doesn't exists. Key: " + key);
  }
  return it->second;
}

// Sums count times measured time over all devices, GPU counts being priced with their own
// "time_gpu" keys. Returns -1 when a used chain index has no measurement but chain index 1 does,
// and throws MissingMeasure when that one is absent too.
int64_t RunStats::getOperationTotalCpuTime(
    const std::map<std::string, int64_t>& measures,
    OperationType op,
    int chainIndexOffset) const
{
  std::lock_guard<std::mutex> lock(mutex);
  int64_t total = 0;
  for (int d = 0; d < NUM_DEVICE_TYPES; ++d) {
    DeviceType device = static_cast<DeviceType>(d);
    for (int c = 0; c <= MAX_CHAIN_INDEX; ++c) {
      int n = counterValue(d, op, c);
      if (n <= 0)
        continue;
      // The offset shifts recorded indexes onto those of the measurements: with offset 2,
      // operations counted at chain index 7 are priced as index 5.
      int ci = c - chainIndexOffset;
      if (ci < 0) {
        throw std::runtime_error(
            "The given chain index offset " + std::to_string(chainIndexOffset) +
            " is too large. Some operations have been executed with a chain "
            "index " +
            std::to_string(c) +
            " which is smaller than this chain index offset.");
      }
      std::string key = getTimeKey(op, ci, numSlots, device);
      auto it = measures.find(key);
      if (it != measures.end()) {
        // Widened before multiplying, so the product is computed in 64 bits.
        total += static_cast<int64_t>(n) * it->second;
        continue;
      }
      // Bootstrapping gets no fallback: a missing measurement is an error even if one exists at
      // chain index 1.
      if (op == BOOTSTRAP || op == BOOTSTRAP_REAL)
        throw MissingMeasure(key, "Error retrieving time for key " + key);
      // Looks up chain index 1 to tell an operation that was never measured, which throws, from
      // one measured only at other indexes.
      auto it1 = measures.find(getTimeKey(op, 1, numSlots, device));
      if (it1 == measures.end())
        throw MissingMeasure(key, "Error retrieving time for key " + key);
      if (op == MULTIPLY_PLAIN_RAW && ci == 0) {
        // A plaintext multiplication at chain index 0 costs about what it
        // costs at chain index 1; count it with that measurement.
        total += static_cast<int64_t>(n) * it1->second;
        continue;
      }
      // Only a neighbouring measurement exists: no cost is available.
      return -1;
    }
  }
  return total;
}

int64_t RunStats::getTotalCpuTime(const std::map<std::string, int64_t>& measures,
                                  int chainIndexOffset) const
{
  int64_t total = 0;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    int64_t t = getOperationTotalCpuTime(
        measures, static_cast<OperationType>(op), chainIndexOffset);
    // One operation without a cost makes the whole total unknown, so -1 is passed on instead of
    // being added to the sum.
    if (t == -1)
      return -1;
    total += t;
  }
  return total;
}

void RunStats::debugPrint(const std::string& title,
                          Verbosity verbosity,
                          std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Run stats", title);
  out << std::endl;
  for (int op = 0; op < NUM_OPERATION_TYPES; ++op) {
    // getOperationCount takes the mutex itself, so this method must not hold it.
    int count = getOperationCount(static_cast<OperationType>(op));
    if (count == 0)
      continue;
    // Names are shortened for display only: "multiplyPlainRaw" prints as "multiplyPlain". The size
    // test keeps size() - 3 from wrapping around on shorter names.
    std::string name = operationTypeStrs[op];
    if (name == "cCopy")
      name = "copy";
    else if (name.size() > 2 && name.compare(name.size() - 3, 3, "Raw") == 0)
      name = name.substr(0, name.size() - 3);
    // setw applies to the next field only, but left and right persist on the stream, so the
    // alignment is switched back before the count.
    out << std::left << std::setw(15) << name << std::right << ": "
        << std::setw(4) << count << std::endl;
  }
}

} // namespace kestrova
