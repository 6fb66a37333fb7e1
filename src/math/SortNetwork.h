#ifndef KESTROVA_MATH_SORTNETWORK_H_
#define KESTROVA_MATH_SORTNETWORK_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

class DoubleTensor;

/// One stage of a sorting network: compare-and-exchange gates that all have
/// the same distance. The gate with entry j (1-based) compares the elements
/// at 0-based positions j-1 and j-1+dist. The three masks are [n, 1] column
/// vectors: 1 at the lower position of every gate (left), 1 at the upper
/// position (right), and 1 at the positions no gate touches (not touched).
/// Copies share the mask tensors.
class SortNetworkStage
{
public:
  SortNetworkStage();

  int getDist() const { return dist; }
  const std::vector<int>& getEntries() const { return entries; }

  /// max(entries) + dist: the number of items this stage needs.
  int computeLargestEntry() const;

  /// Replaces the three masks by new [n, 1] tensors. A gate beyond n:
  /// std::out_of_range.
  void computeMasks(int n);

  /// The mask for size items: a copy of the stored mask when size is empty
  /// or equals its length; otherwise a new mask where only the gates that
  /// fit size take part (a longer vector keeps its extra positions). A
  /// stage whose masks were not computed fails an assertion.
  DoubleTensor getLeftEntriesMask(std::optional<int> size = std::nullopt) const;
  DoubleTensor getRightEntriesMask(std::optional<int> size = std::nullopt) const;
  DoubleTensor getNotTouchedMask(std::optional<int> size = std::nullopt) const;

  /// Whether some position is touched by two gates of this stage.
  bool hasSharedPositions() const;

  /// Reads one stage from one line "dist, ind_1, ..., ind_m" into stage;
  /// false (stage unchanged) when no line is left. A malformed line (a cell
  /// that is not a whole int, an empty cell as in "1,1,") or a position
  /// beyond MAX_POSITION: std::runtime_error with the format message. A line
  /// of more than 8 * MAX_POSITION bytes (room for every position) is
  /// refused with the line reader's error (TextIoUtils::readLine). The masks
  /// are not touched.
  static bool loadFromTxt(SortNetworkStage& stage, std::istream& in);

  /// The largest position (ind + dist) a stage may reach: the masks are
  /// allocated from it. 65536, the slot count of the largest context.
  static const int MAX_POSITION;

private:
  friend class SortNetwork;

  enum MaskKind
  {
    LEFT,
    RIGHT,
    NOT_TOUCHED
  };

  DoubleTensor maskFor(MaskKind kind, std::optional<int> size) const;

  std::vector<int> entries;
  int dist = 1;
  std::shared_ptr<DoubleTensor> leftEntriesMask;
  std::shared_ptr<DoubleTensor> rightEntriesMask;
  std::shared_ptr<DoubleTensor> notTouchedMask;
};

/// A data-independent sorting network: stages of compare-and-exchange gates
/// applied in order, each stage with its three plaintext masks. Built as a
/// Batcher odd-even merge sort for 2^logN items or read from a text file of
/// stages, one per line.
class SortNetwork
{
public:
  SortNetwork();

  /// The number of items the network sorts (0 for a new network).
  int getLargestEntry() const { return largestEntry; }
  const std::vector<SortNetworkStage>& getStages() const { return stages; }
  int getNumStages() const { return static_cast<int>(stages.size()); }
  /// The number of gates over all stages.
  int getNumGates() const;

  /// Appends the stages read from in (until its end) and computes the masks
  /// of every stage for largestEntry. On a format error (a malformed line, a
  /// position beyond SortNetworkStage::MAX_POSITION, more mask entries than
  /// MAX_MASK_ENTRIES) or a read error the network is left as it was.
  void loadFromTxt(std::istream& in);
  /// The same from a file; a file that cannot be opened, or a directory:
  /// std::runtime_error "Failed to open file " + the path.
  void loadFromTxt(const std::string& fileName);

  /// Replaces this network by Batcher's odd-even merge sort of 2^logN items
  /// (logN(logN+1)/2 stages). logN <= 0: std::invalid_argument; logN above
  /// MAX_LOG_N: std::invalid_argument.
  void createBatcherSort(int logN);

  static const int MAX_LOG_N;

  /// The most mask entries a network may hold per kind (its number of
  /// stages times its number of items); larger networks are refused
  /// (std::runtime_error) before their masks are allocated.
  static const long MAX_MASK_ENTRIES;

private:
  /// Refuses numStages stages of masks over numItems items above
  /// MAX_MASK_ENTRIES.
  static void checkMaskSize(std::size_t numStages, int numItems);
  void computeAllMasks();

  int largestEntry = 0;
  std::vector<SortNetworkStage> stages;
};

} // namespace kestrova

#endif // KESTROVA_MATH_SORTNETWORK_H_
