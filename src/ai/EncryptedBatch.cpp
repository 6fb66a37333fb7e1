/*
 * Keeps shared pointers to the ciphertext tensors of one batch and streams them to and from binary
 * form. Both ways of adding go through checkItem, so what enters there is non-null and of the
 * batch's context, while loading builds each tensor on that context itself. Saving writes the
 * count ahead of the items, and loading relies on that order.
 */
#include "ai/EncryptedBatch.h"

#include <iostream>
#include <stdexcept>

#include "hebase/HeContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/CTileTensor.h"

namespace kestrova {

namespace {

// Loader for saved batches, registered while the library loads.
[[maybe_unused]] const bool encryptedBatchRegistered =
    Saveable::internalRegisterSaveable("EncryptedBatch",
                                       Saveable::makeFactory<EncryptedBatch>());

} // namespace

EncryptedBatch::EncryptedBatch(const HeContext& he) : he(&he) {}

EncryptedBatch::EncryptedBatch(const EncryptedBatch&) = default;

// Assignment replaces the context pointer together with the items, so the target is afterwards
// bound to the source's context.
EncryptedBatch& EncryptedBatch::operator=(const EncryptedBatch&) = default;

EncryptedBatch::~EncryptedBatch() = default;

int EncryptedBatch::getContextId() const
{
  return he->getContextId();
}

std::shared_ptr<const CTileTensor> EncryptedBatch::getItem(size_t i) const
{
  // The index is unsigned, so a negative argument converts to a huge value and is refused here
  // too.
  if (i >= items.size())
    throw std::out_of_range("EncryptedBatch::getItem - item " +
                            std::to_string(i) + " does not exist, the batch "
                            "holds " + std::to_string(items.size()) + " items");
  return items[i];
}

void EncryptedBatch::checkItem(
    const std::shared_ptr<const CTileTensor>& item) const
{
  // The null test has to come first, since the context check dereferences the item.
  if (!item)
    throw std::invalid_argument("EncryptedBatch: cannot add a null item");
  he->validateSameContext(item->getHeContext());
}

void EncryptedBatch::addItem(const std::shared_ptr<const CTileTensor>& item)
{
  checkItem(item);
  items.push_back(item);
}

void EncryptedBatch::addItems(
    const std::vector<std::shared_ptr<const CTileTensor>>& newItems)
{
  // A separate pass before the insert: if the third of three items is refused, the first two have
  // not been appended either.
  for (const auto& item : newItems)
    checkItem(item);
  items.insert(items.end(), newItems.begin(), newItems.end());
}

void EncryptedBatch::debugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "EncryptedBatch", title);
  out << std::endl;
  out << "Number of items: " << items.size() << std::endl;
  // Titles count from 1 while getItem counts from 0, so "item 1" is getItem(0).
  for (size_t i = 0; i < items.size(); ++i)
    items[i]->debugPrint("item " + std::to_string(i + 1), verbosity, out);
}

void EncryptedBatch::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeSizeT(out, items.size());
  for (const auto& item : items)
    item->save(out);
}

void EncryptedBatch::loadImpl(std::istream& in)
{
  always_assert(items.empty());
  const size_t count = BinIoUtils::readSizeTChecked(in, MAX_ITEMS);
  // Collected apart and committed at the end: a failure keeps no item.
  std::vector<std::shared_ptr<const CTileTensor>> loaded;
  for (size_t i = 0; i < count; ++i) {
    // Created non-const because load modifies it; it becomes a pointer to const when moved into
    // the list.
    auto item = std::make_shared<CTileTensor>(*he);
    item->load(in);
    loaded.push_back(std::move(item));
  }
  items = std::move(loaded);
}

} // namespace kestrova
