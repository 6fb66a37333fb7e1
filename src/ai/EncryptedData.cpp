/*
 * Manages an ordered list of encrypted batches that lives either in memory or in a storage with
 * one buffer per batch. numBatches is the logical length in both cases, whereas the batches vector
 * is filled only by in-memory adding and by loadImpl. Adding funnels into addBatches, which
 * chooses between memory and output storage, and reading goes through getBatch, which chooses
 * between input storage and memory. In a full load the metadata sets the count first, and the body
 * must then agree with it.
 */
#include "ai/EncryptedData.h"

#include <cstddef>
#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Storage.h"
#include "math/CTileTensor.h"

namespace kestrova {

namespace {

// Loader for saved data sets, registered while the library loads.
[[maybe_unused]] const bool encryptedDataRegistered =
    Saveable::internalRegisterSaveable("EncryptedData",
                                       Saveable::makeFactory<EncryptedData>());

// The storage buffer of batch i.
std::string batchBufferName(uint64_t i)
{
  // Writing and reading both build the name here, which keeps them in step. Indices start at 0 and
  // are not padded: batch 12 is "batch-12".
  return "batch-" + std::to_string(i);
}

} // namespace

EncryptedData::EncryptedData(const HeContext& he) : he(&he) {}

EncryptedData::~EncryptedData() = default;

int EncryptedData::getContextId() const
{
  return he->getContextId();
}

EncryptedBatch EncryptedData::getBatch(size_t i) const
{
  always_assert(i < numBatches);
  if (isInputStorageAttached()) {
    // The batch is bound to the context before its content is read. Nothing is cached, so each
    // call reads and decodes the buffer again.
    EncryptedBatch batch(*he);
    getInputStorage()->readBuffer(batchBufferName(i), batch.getClassNameImpl(),
                                  [&](std::istream& in) { batch.load(in); });
    return batch;
  }
  // The count can exceed what memory holds: batches written to an output storage raise numBatches
  // but are not kept in the vector.
  if (i >= batches.size())
    throw std::out_of_range("EncryptedData::getBatch - batch " +
                            std::to_string(i) + " is not held in memory (" +
                            std::to_string(batches.size()) + " batches are)");
  return batches[i];
}

std::shared_ptr<const CTileTensor> EncryptedData::getFirstItem() const
{
  return getBatch(0).getItem(0);
}

void EncryptedData::addBatch(const EncryptedBatch& batch)
{
  addBatches({batch});
}

void EncryptedData::addBatches(const std::vector<EncryptedBatch>& newBatches)
{
  for (const EncryptedBatch& batch : newBatches)
    he->validateSameContext(batch.getHeContext());
  // An empty list returns before markPopulated, so adding nothing does not mark the object
  // populated.
  if (newBatches.empty())
    return;
  markPopulated();
  if (!isOutputStorageAttached()) {
    batches.insert(batches.end(), newBatches.begin(), newBatches.end());
    numBatches += newBatches.size();
    return;
  }
  // A storage keeps what it wrote: each batch is counted once its buffer is.
  for (const EncryptedBatch& batch : newBatches) {
    // The current count serves as the index of the new buffer: with three batches counted, the
    // next goes to "batch-3". If the write throws, the increment is skipped and the count still
    // covers only finished batches.
    getOutputStorage()->writeBuffer(batchBufferName(numBatches), batch.getClassNameImpl(),
                                    [&](std::ostream& out) { batch.save(out); });
    ++numBatches;
  }
}

void EncryptedData::addEncryptedData(const EncryptedData& other)
{
  he->validateSameContext(other.getHeContext());
  // Counted first, so that appending an object to itself ends.
  const uint64_t count = other.getNumBatches();
  // Batches pass through one at a time, so a storage-backed source is never held in memory whole.
  // A failure midway leaves the batches already appended in place.
  for (uint64_t i = 0; i < count; ++i)
    addBatch(other.getBatch(i));
}

void EncryptedData::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << std::endl;
  for (uint64_t b = 0; b < numBatches; ++b) {
    out << "Batch #" << b + 1 << std::endl;
    // Fetched once per batch and not once per item, because with an input storage every getBatch
    // call reads the whole batch.
    const EncryptedBatch batch = getBatch(b);
    for (size_t i = 0; i < batch.getNumItems(); ++i)
      batch.getItem(i)->debugPrint("item #" + std::to_string(i + 1), verbosity,
                                   out);
  }
}

void EncryptedData::saveMetadata(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, numBatches);
}

void EncryptedData::loadMetadata(std::istream& in)
{
  always_assert(batches.empty());
  // From here on the object may report batches that memory does not hold; they come from loadImpl
  // or, with an input storage, from getBatch.
  numBatches = BinIoUtils::readSizeTChecked(in, MAX_BATCHES);
}

void EncryptedData::saveImpl(std::ostream& out) const
{
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  // Guards against writing a body whose count contradicts the metadata, which loadImpl would
  // refuse.
  always_assert(batches.size() == numBatches);
  BinIoUtils::writeSizeT(out, batches.size());
  for (const EncryptedBatch& batch : batches)
    batch.save(out);
}

void EncryptedData::loadImpl(std::istream& in)
{
  // These checks stand outside the try block, so refusing an object that already holds batches
  // does not reset its count.
  always_assert(!isInputStorageAttached());
  always_assert(!isOutputStorageAttached());
  always_assert(batches.empty());
  // Collected apart and committed at the end; on failure the count that the
  // metadata set is undone, so that no batch of a failed load stays.
  std::vector<EncryptedBatch> loaded;
  try {
    const size_t numElementsToLoad =
        BinIoUtils::readSizeTChecked(in, MAX_BATCHES);
    // The count is stored twice and must match: metadata saying 3 and a body saying 2 fails here,
    // and the handler sets numBatches back to 0.
    always_assert(numElementsToLoad == numBatches);
    for (size_t i = 0; i < numElementsToLoad; ++i) {
      EncryptedBatch batch(*he);
      batch.load(in);
      loaded.push_back(std::move(batch));
    }
  } catch (...) {
    numBatches = 0;
    throw;
  }
  batches = std::move(loaded);
}

std::shared_ptr<EncryptedData> loadEncryptedData(
    const HeContext& he,
    const std::shared_ptr<Storage>& storage)
{
  auto data = std::make_shared<EncryptedData>(he);
  // Attaching decodes no batch; each one is read when getBatch asks for it.
  data->attachInputStorage(storage);
  return data;
}

} // namespace kestrova
