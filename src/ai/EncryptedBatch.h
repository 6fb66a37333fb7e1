#ifndef KESTROVA_AI_ENCRYPTEDBATCH_H_
#define KESTROVA_AI_ENCRYPTEDBATCH_H_

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class CTileTensor;
class HeContext;

/// The ciphertext tile tensors of one batch of samples: one item per model
/// input (or output), in the model's order. Items are shared, never copied:
/// copying a batch copies the pointers.
///
/// Bound to an HE context, which must outlive the batch; every item belongs
/// to that context. Saved under the class name "EncryptedBatch" with the
/// context's id: the item count (uint64, at most MAX_ITEMS on loading), then
/// each item as a complete saved CTileTensor.
///
/// Concurrent reads are safe while nobody adds items or loads.
class EncryptedBatch : public Saveable
{
public:
  /// Most items a loaded batch may hold.
  static constexpr size_t MAX_ITEMS = 100000;

  /// An empty batch bound to he.
  explicit EncryptedBatch(const HeContext& he);
  EncryptedBatch(const EncryptedBatch&);
  EncryptedBatch& operator=(const EncryptedBatch&);
  ~EncryptedBatch() override;

  const HeContext& getHeContext() const { return *he; }

  size_t getNumItems() const { return items.size(); }

  /// Item i; std::out_of_range unless i < getNumItems().
  std::shared_ptr<const CTileTensor> getItem(size_t i) const;

  std::vector<std::shared_ptr<const CTileTensor>> getItems() const { return items; }

  /// Appends item, which must be non-null and belong to this batch's context.
  void addItem(const std::shared_ptr<const CTileTensor>& item);

  /// Appends the items in order; checks them all before appending any.
  void addItems(const std::vector<std::shared_ptr<const CTileTensor>>& newItems);

  /// Nothing at VERBOSITY_NONE; otherwise the title, the item count and each
  /// item titled "item 1", "item 2", ...
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "EncryptedBatch"; }

  void saveImpl(std::ostream& out) const override;

  /// Requires an empty batch (assertion "items.empty()"). On failure no
  /// item stays.
  void loadImpl(std::istream& in) override;

private:
  const HeContext* he;
  std::vector<std::shared_ptr<const CTileTensor>> items;

  // Refuses a null item or one of another context.
  void checkItem(const std::shared_ptr<const CTileTensor>& item) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_ENCRYPTEDBATCH_H_
