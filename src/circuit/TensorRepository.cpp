/*
 * Keeps tensors with their shapes under integer ids and cuts single tiles out of them on request,
 * so that tiles can refer to a shared tensor by id and flat index. An entry holds either a real or
 * a complex tensor, and which one is filled decides which extractTileValues overload works on it.
 * The public add, lookup and removal calls lock the map briefly, while the tile extraction itself
 * runs after the lock is released. A saved repository leaves out the tile mappings, which loading
 * attaches again.
 */
#include "circuit/TensorRepository.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "hebase/InternalFlags.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/TTEncoder.h"
#include "math/TTTileMapping.h"
#include "math/TTTileMappingRepository.h"

namespace kestrova {

namespace {

// Most entries a saved repository may hold.
constexpr size_t MAX_ENTRIES = 100000;

} // namespace

TensorRepository::TensorRepository() = default;

TensorRepository::~TensorRepository() = default;

// Needs entry.shape to be set already, because the mapping is looked up by shape. With the flag
// off, tileMapping keeps its initial value.
void TensorRepository::attachTileMapping(TensorRepositoryEntry& entry)
{
  if (kestrovaInternalFlags().useTTTileMappingRepository())
    entry.tileMapping = TTTileMappingRepository::get().getTileMapping(entry.shape);
}

void TensorRepository::add(int id,
                           const DoubleTensor& tensor,
                           const TTShape& shape)
{
  addEntry(id, tensor, shape);
}

void TensorRepository::add(int id,
                           const ComplexTensor& tensor,
                           const TTShape& shape)
{
  addEntry(id, tensor, shape);
}

template <class T>
void TensorRepository::addEntry(int id, const T& tensor, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  // The first tensor stored under an id wins: the tiles of one tensor all
  // add it, and only the first copy is kept.
  if (entries.count(id) > 0)
    return;
  // The entry is completed before it goes into the map, still under the lock, so another thread
  // cannot find it half filled.
  TensorRepositoryEntry e;
  if constexpr (std::is_same_v<T, DoubleTensor>)
    e.doubleTensor = tensor;
  else
    e.complexTensor = tensor;
  e.shape = shape;
  attachTileMapping(e);
  entries.emplace(id, std::move(e));
}

void TensorRepository::remove(int id)
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  // Erasing an id that is not stored does nothing.
  entries.erase(id);
}

bool TensorRepository::contains(int id) const
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  return entries.count(id) > 0;
}

size_t TensorRepository::size() const
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  return entries.size();
}

// The reference outlives the lock. Adding other ids leaves it valid, because std::map does not
// move its elements, but removing this id or loading the repository ends its life. The mutex is
// not recursive, so a caller must not hold it here.
const TensorRepositoryEntry& TensorRepository::getEntry(int id) const
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  auto it = entries.find(id);
  if (it == entries.end()) {
    throw std::runtime_error("Tensor " + std::to_string(id) +
                             " does not exist in repository");
  }
  return it->second;
}

bool TensorRepository::isComplex(int id) const
{
  // The kind is not stored separately: a non-empty complex tensor marks a complex entry.
  return getEntry(id).complexTensor.size() > 0;
}

template <class T>
void TensorRepository::extractEntryTile(std::vector<T>& out,
                                        int id,
                                        int tileFlatIndex) const
{
  const TensorRepositoryEntry& data = getEntry(id);
  // The element type of out must match the stored kind: asking for doubles from a complex entry
  // fails the assertion instead of dropping the imaginary parts.
  if constexpr (std::is_same_v<T, double>) {
    always_assert(data.complexTensor.size() == 0);
    TTEncoder::extractTileValues(out, data.doubleTensor, data.shape,
                                 tileFlatIndex, data.tileMapping);
  } else {
    always_assert(data.doubleTensor.size() == 0);
    TTEncoder::extractTileValues(out, data.complexTensor, data.shape,
                                 tileFlatIndex, data.tileMapping);
  }
}

void TensorRepository::extractTileValues(std::vector<double>& out,
                                         int id,
                                         int tileFlatIndex) const
{
  extractEntryTile(out, id, tileFlatIndex);
}

void TensorRepository::extractTileValues(
    std::vector<std::complex<double>>& out,
    int id,
    int tileFlatIndex) const
{
  extractEntryTile(out, id, tileFlatIndex);
}

std::vector<int> TensorRepository::getIds() const
{
  std::lock_guard<std::mutex> lock(repositoryMutex);
  std::vector<int> ids;
  // The map is ordered by key, so the ids come out ascending.
  for (const auto& e : entries)
    ids.push_back(e.first);
  return ids;
}

std::streamoff TensorRepository::save(std::ostream& out) const
{
  // The result is the distance between two stream positions. On a stream that cannot report its
  // position both are -1, and the result is 0.
  std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, nextTensorId.load());
  BinIoUtils::writeSizeT(out, entries.size());
  for (const auto& e : entries) {
    BinIoUtils::writeInt32(out, e.first);
    e.second.doubleTensor.save(out);
    e.second.complexTensor.save(out);
    e.second.shape.save(out);
  }
  return out.tellp() - start;
}

std::streamoff TensorRepository::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  int next = BinIoUtils::readInt32(in);
  size_t n = BinIoUtils::readSizeTChecked(in, MAX_ENTRIES);
  // Entries are collected in a local map, so a failed read or assertion leaves the repository
  // unchanged.
  std::map<int, TensorRepositoryEntry> loaded;
  for (size_t i = 0; i < n; ++i) {
    int id = BinIoUtils::readInt32(in);
    TensorRepositoryEntry e;
    e.doubleTensor.load(in);
    e.complexTensor.load(in);
    e.shape.load(in);
    const ComplexTensor& complexTensor = e.complexTensor;
    // Exactly one of the two tensors must hold values; an entry with both or neither is refused.
    if (e.doubleTensor.size() > 0)
      always_assert(complexTensor.size() == 0);
    else
      always_assert(complexTensor.size() > 0);
    // As with add: a repeated id keeps its first tensor.
    if (loaded.count(id) == 0) {
      attachTileMapping(e);
      loaded.emplace(id, std::move(e));
    }
  }
  // The lock covers only the swap and the counter, not the reading. The old entries, now in
  // loaded, are destroyed after the lock is released, since locals are destroyed in reverse order.
  std::lock_guard<std::mutex> lock(repositoryMutex);
  entries.swap(loaded);
  nextTensorId.store(next);
  return in.tellg() - start;
}

} // namespace kestrova
