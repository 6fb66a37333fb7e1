#ifndef SRC_HEBASE_RUNSTATS_H_
#define SRC_HEBASE_RUNSTATS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/RotateDependencyMapper.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

/// Thread-safe tally of the HE work a context performed while tracking was
/// on: operation counts by device type, operation type and chain index, the
/// rotation offsets used, and the lowest and highest chain index touched.
///
/// Combined with a caller-supplied map of measured costs (keys built by
/// getTimeKey and getSizeKey), it estimates the total time of a run.
/// Every member operation except the static ones takes one mutex for its whole
/// duration, so counting from many threads at once is safe.
class RunStats : private Printable
{
public:
  enum OperationType
  {
    ENCODE = 0,
    ENCRYPT = 1,
    DECODE_DOUBLE = 2,
    DECRYPT = 3,
    C_COPY = 4,
    ADD_RAW = 5,
    SUB_RAW = 6,
    ADD_PLAIN_RAW = 7,
    SUB_PLAIN_RAW = 8,
    NEGATE = 9,
    RELINEARIZE = 10,
    ROTATE = 11,
    MULTIPLY_RAW = 12,
    MULTIPLY_PLAIN_RAW = 13,
    SQUARE_RAW = 14,
    RESCALE_RAW = 15,
    BOOTSTRAP = 16,
    BOOTSTRAP_REAL = 17,
    CONJUGATE = 18,
    MULTIPLY_IMAGINARY_UNIT = 19,
    C_SAVE = 20,
    C_LOAD = 21,
    P_SAVE = 22,
    P_LOAD = 23,
    TO_DEVICE = 24
  };

  enum ObjectType
  {
    CONTEXT = 0,
    CONTEXT_BS = 1,
    CONTEXT_BS_DEFAULT_ROT = 2,
    ROTATION_KEY = 3,
    ROTATION_KEY_BS = 4,
    CTILE = 5,
    PTILE = 6
  };

  /// The highest chain index counted (so 101 counters per operation type and
  /// device type).
  static const int MAX_CHAIN_INDEX = 100;

  static const int NUM_OPERATION_TYPES = 25;
  static const int NUM_OBJECT_TYPES = 7;
  static const int NUM_DEVICE_TYPES = 2;

  /// A measured cost or size that a table of measures lacks: the message
  /// names the key (key()), and a caller may add where the table came from.
  class MissingMeasure : public std::runtime_error
  {
  public:
    MissingMeasure(const std::string& key, const std::string& message)
        : std::runtime_error(message), missingKey(key)
    {
    }
    const std::string& key() const { return missingKey; }

  private:
    std::string missingKey;
  };

  /// Printed names of the operation types, in enum order.
  static const std::vector<std::string> operationTypeStrs;

  /// Printed names of the object types, in enum order.
  static const std::vector<std::string> objectTypeStrs;

  /// Builds the rotation mapper from the slot count and the available
  /// rotation offsets (its failures propagate), then resets all counters.
  RunStats(int numSlots, const std::vector<int>& rotations);

  ~RunStats() override;

  /// Zeroes every counter, empties the rotation set and unsets both
  /// chain-index bounds. The rotation mapper and slot count stay.
  void resetAll();

  /// Adds count to the counter of the device type, operation type and chain
  /// index. Out-of-range indexes throw std::out_of_range and count nothing.
  void increaseOpCounter(OperationType op,
                         int chainIndex,
                         DeviceType device,
                         int count = 1);

  /// Counts a rotation by offset as the number of available rotations that
  /// compose it, and records the offset.
  void increaseRotationCounter(int offset, int chainIndex, DeviceType device);

  /// Widens the recorded chain-index bounds to include chainIndex.
  void addChainIndex(int chainIndex);

  /// The lowest chain index recorded by addChainIndex, or -1.
  int getMinChainIndex() const;

  /// The highest chain index recorded by addChainIndex, or -1.
  int getMaxChainIndex() const;

  /// The count at one chain index, summed over both device types.
  int getOperationCount(OperationType op, int chainIndex) const;

  /// The count over all chain indexes and both device types.
  int getOperationCount(OperationType op) const;

  /// The distinct rotation offsets counted, ascending.
  std::vector<int> getRotations() const;

  int getNumSlots() const { return numSlots; }

  /// "time" (CPU) or "time_gpu" (GPU), ".", operation name, ".", slot count,
  /// ".", chain index; e.g. time.multiplyRaw.16384.3.
  static std::string getTimeKey(OperationType op,
                                int chainIndex,
                                int numSlots,
                                DeviceType device);

  /// "size.", object name, ".", slot count, ".", chain index; e.g.
  /// size.ctile.16384.3.
  static std::string getSizeKey(ObjectType obj, int chainIndex, int numSlots);

  /// The map's value for the size key; std::out_of_range when missing.
  static int64_t getObjectSize(const std::map<std::string, int64_t>& measures,
                               ObjectType obj,
                               int chainIndex,
                               int numSlots);

  /// The map's value for the time key; MissingMeasure ("RunStats::
  /// getOperationTime - key doesn't exists. Key: " and the key) when missing.
  static int64_t getOperationTime(const std::map<std::string, int64_t>& measures,
                                  OperationType op,
                                  int chainIndex,
                                  int numSlots,
                                  DeviceType device);

  /// Estimated total time of all counted operations of one type, each looked
  /// up at its chain index minus chainIndexOffset. Returns -1 when only the
  /// chain index is beyond the measured ones (the cost at chain index 1
  /// exists); MissingMeasure ("Error retrieving time for key " and the key)
  /// when the table has no cost for the operation at that slot count, or for
  /// a bootstrap at that chain index.
  int64_t getOperationTotalCpuTime(
      const std::map<std::string, int64_t>& measures,
      OperationType op,
      int chainIndexOffset) const;

  /// Sum of getOperationTotalCpuTime over all operation types; -1 as soon as
  /// one of them is -1.
  int64_t getTotalCpuTime(const std::map<std::string, int64_t>& measures,
                          int chainIndexOffset) const;

  /// "Run stats [title:]" and one line per operation type with a non-zero
  /// count. Prints nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  // Counter access with index verification (std::out_of_range); the caller
  // holds the mutex.
  int& counterRef(int device, int op, int chainIndex);
  int counterValue(int device, int op, int chainIndex) const;

  RotateDependencyMapper rotateMapper;
  int numSlots;
  std::vector<std::vector<std::vector<int>>> opCounters;
  mutable std::mutex mutex;
  std::set<int> rotations;
  int minChainIndex = -1;
  int maxChainIndex = -1;
};

} // namespace kestrova

#endif /* SRC_HEBASE_RUNSTATS_H_ */
