#ifndef KESTROVA_CIRCUIT_TENSORREPOSITORY_H_
#define KESTROVA_CIRCUIT_TENSORREPOSITORY_H_

#include <atomic>
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

  /// Whether the tensor of the id is stored as complex; std::runtime_error
  /// "Tensor <id> does not exist in repository" when there is none.
  bool isComplex(int id) const;

  /// Overwrites out with the values of tile tileFlatIndex of the real tensor
  /// of the id, laid out by its shape (unused slots hold 0). Fails with
  /// "Tensor <id> does not exist in repository" for an absent id, an
  /// assertion for a tensor stored as complex, and the shape's report for a
  /// tile index outside its grid. Takes no lock beyond the look-up: it runs
  /// from many threads while no entry is added or removed.
  void extractTileValues(std::vector<double>& out,
                         int id,
                         int tileFlatIndex) const;

  /// The same for a tensor stored as complex (an assertion for a real one).
  void extractTileValues(std::vector<std::complex<double>>& out,
                         int id,
                         int tileFlatIndex) const;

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

  /// extractTileValues of the real (T double) or complex form.
  template <class T>
  void extractEntryTile(std::vector<T>& out, int id, int tileFlatIndex) const;

  /// Gives the entry the mapping of its shape when the internal flag asks
  /// for it.
  static void attachTileMapping(TensorRepositoryEntry& entry);

  std::map<int, TensorRepositoryEntry> entries;
  std::atomic<int32_t> nextTensorId{1};
  mutable std::mutex repositoryMutex;
};

} // namespace kestrova

#endif // KESTROVA_CIRCUIT_TENSORREPOSITORY_H_
