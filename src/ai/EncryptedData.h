#ifndef KESTROVA_AI_ENCRYPTEDDATA_H_
#define KESTROVA_AI_ENCRYPTEDDATA_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

class CTileTensor;
class HeContext;
class Storage;

/// The ordered batches of one encrypted data set (model inputs or outputs),
/// bound to an HE context that must outlive it.
///
/// The batches are held in memory, or, for data sets too large for that,
/// streamed one by one to or from a Storage of named buffers: "header",
/// "metadata" (the batch count) and "batch-0", "batch-1", ... (one saved
/// EncryptedBatch each). The state is fixed by first use: filled in memory
/// (addBatch, load), writing to an output storage, or reading from an input
/// storage (loadEncryptedData).
///
/// Saved under the class name "EncryptedData": the metadata (numBatches,
/// uint64), the batch count (uint64, equal to it) and each batch as a
/// complete saved EncryptedBatch; both counts are at most MAX_BATCHES on
/// loading. A failed load keeps no batch.
///
/// Takes no lock: concurrent getBatch calls are safe while nobody modifies
/// the object (a storage-backed one reads its storage on every call).
class EncryptedData : public Saveable
{
public:
  /// Most batches a loaded data set may hold.
  static constexpr size_t MAX_BATCHES = 100000;

  /// Empty, with no storage.
  explicit EncryptedData(const HeContext& he);
  ~EncryptedData() override;

  const HeContext& getHeContext() const { return *he; }

  uint64_t getNumBatches() const { return numBatches; }

  /// Batch i (a copy sharing its items): read from the input storage when
  /// one is attached, else taken from memory. Assertion "i < numBatches".
  EncryptedBatch getBatch(size_t i) const;

  /// Item 0 of batch 0.
  std::shared_ptr<const CTileTensor> getFirstItem() const;

  /// Appends a batch of this object's context: written to the buffer
  /// "batch-<index>" when an output storage is attached, else kept in
  /// memory. Marks the object populated. When writing fails, the count is
  /// not increased.
  void addBatch(const EncryptedBatch& batch);

  /// Appends the batches in order. A batch of another context is refused
  /// before any is appended. With an output storage attached, a batch whose
  /// buffer cannot be written is not counted, and those written before it
  /// stay (as the storage holds them).
  void addBatches(const std::vector<EncryptedBatch>& newBatches);
  /// Appends every batch of other (read through getBatch, so a storage-backed
  /// source works too), in order.
  void addEncryptedData(const EncryptedData& other);

  /// Nothing at VERBOSITY_NONE; otherwise the title line (when given), then
  /// per batch "Batch #<b>" and its items titled "item #1", "item #2", ...
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedData"; }
  bool allowsStorage() const override { return true; }

  /// numBatches as uint64.
  void saveMetadata(std::ostream& out) const override;

  /// Reads numBatches (at most MAX_BATCHES) into an object that holds no
  /// batch in memory (assertion "batches.empty()").
  void loadMetadata(std::istream& in) override;

  /// Requires no storage and every batch in memory.
  void saveImpl(std::ostream& out) const override;

  /// Requires no storage and no batch in memory; the body's count must equal
  /// the metadata's (assertion "numElementsToLoad == numBatches"). On
  /// failure the object is empty again.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<EncryptedBatch> batches;
  uint64_t numBatches = 0;
};

/// Opens a data set kept in storage: an empty EncryptedData bound to he with
/// storage attached as its input storage (its "header" and "metadata" read
/// and checked).
std::shared_ptr<EncryptedData> loadEncryptedData(
    const HeContext& he,
    const std::shared_ptr<Storage>& storage);

} // namespace kestrova

#endif // KESTROVA_AI_ENCRYPTEDDATA_H_
