#ifndef KESTROVA_CIRCUIT_TENSORREPOSITORY_H_
#define KESTROVA_CIRCUIT_TENSORREPOSITORY_H_

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>

#include "hebase/utils/SaveableBasic.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace kestrova {

class TTTileMapping;

/// One tensor of a TensorRepository: exactly one of the two tensors is
/// non-empty, and shape is the tile-tensor shape it is packed into.
/// tileMapping is the slot mapping of the shape, shared with the process-wide
/// TTTileMappingRepository (empty when the internal flag
/// useTTTileMappingRepository is off).
struct TensorRepositoryEntry
{
  DoubleTensor doubleTensor;
  ComplexTensor complexTensor;
  TTShape shape;
  std::shared_ptr<const TTTileMapping> tileMapping;
};

/// The plaintext tensors of a recorded circuit, each stored once under its
/// tensor id with the tile-tensor shape it is packed into; the circuit's
/// EXTRACT_MTILE nodes name a tensor id and a tile. Shared by a circuit and
/// its copies. Saved as a bare record inside the circuit's record.
///
/// add and remove may be called from several recording threads at once (a
/// mutex guards the entries); takeNextTensorId is atomic. save and load run
/// while no other thread uses the repository.
class TensorRepository : public SaveableBasic
{
public:
  TensorRepository();
  TensorRepository(const TensorRepository&) = delete;
  TensorRepository& operator=(const TensorRepository&) = delete;
  ~TensorRepository() override;

  /// Stores a real tensor and its shape under the id. An id that is present
  /// keeps its first tensor; the call is then ignored without an error. With
  /// the internal flag useTTTileMappingRepository on, the entry also takes
  /// the shape's mapping from the process-wide TTTileMappingRepository (so
  /// the shape must be complete).
  void add(int id, const DoubleTensor& tensor, const TTShape& shape);

  /// The same for a complex tensor.
  void add(int id, const ComplexTensor& tensor, const TTShape& shape);

  /// Erases the entry of the id; nothing happens when there is none.
  void remove(int id);

  /// The current next id, incremented by one in the same atomic step.
  int takeNextTensorId() { return nextTensorId.fetch_add(1); }

  int getNextTensorId() const { return nextTensorId.load(); }

  /// Whether an entry of the id exists.
  bool contains(int id) const;

  /// Number of stored tensors.
  size_t size() const;

  /// The entry of the id; std::runtime_error "Tensor <id> does not exist in
  /// repository" when there is none.
  const TensorRepositoryEntry& getEntry(int id) const;

  /// Ids of the stored tensors in increasing order.
  std::vector<int> getIds() const;

  /// The next id (int32), the number of entries (size_t), then per entry in
  /// id order: the id (int32), the real tensor, the complex tensor and the
  /// shape records. Returns the bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Replaces the contents by a saved record (at most 100000 entries, each
  /// with exactly one non-empty tensor); entries take their mappings as add
  /// gives them. On failure the repository is left as it was. Returns the
  /// bytes read.
  std::streamoff load(std::istream& in) override;

private:
  /// Copies a real or complex tensor into a new entry unless the id is
  /// present.
  template <class T>
  void addEntry(int id, const T& tensor, const TTShape& shape);

  /// Gives the entry the mapping of its shape when the internal flag asks
  /// for it.
  static void attachTileMapping(TensorRepositoryEntry& entry);

  std::map<int, TensorRepositoryEntry> entries;
  std::atomic<int32_t> nextTensorId{1};
  mutable std::mutex repositoryMutex;
};

} // namespace kestrova

#endif // KESTROVA_CIRCUIT_TENSORREPOSITORY_H_
