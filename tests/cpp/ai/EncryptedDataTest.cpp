/*
 * Checks that batches of encrypted tensors keep their order, values and context when they are held
 * in memory, saved to a stream or written to a file storage. A fixture encrypts small tensors with
 * predictable values on a mockup context and decrypts them again for comparison. Stream tests
 * compare or load records put together by hand from headers and counts. Storage tests attach a
 * storage, add batches and flush, then open the same directory through a second object. Tests of
 * refused input look at the state left behind as well as at the error.
 */
#include "ai/EncryptedData.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "ai/EncryptedBatch.h"
#include "ai/TrainingSetMetadata.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/FileStorage.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/SavedBytes.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

// Each call makes a separate context with the same configuration. Tests use a second one as a
// foreign context, so a refusal there comes from the context's identity and not from different
// parameters.
std::shared_ptr<MockupContext> makeContext()
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(16, 2, 20, 10));
  return he;
}

// Encrypted data on the mockup: items are 2 x 4 tensors whose elements are
// base, base + 1, ..., so that every item of a fixture is told apart by its
// first value.
class EncryptedDataTest : public ::testing::Test
{
protected:
  // Must stay declared before encoder, which is initialised from *he: members are constructed in
  // the order of declaration.
  std::shared_ptr<MockupContext> he = makeContext();
  TTEncoder encoder{*he};
  int savedThreads = 1;

  // One thread: the tensors are a tile or two, and waking a team for each of
  // them costs more than the work on a busy machine.
  void SetUp() override
  {
    // Kept so that TearDown can give later tests in the same process their thread count back.
    savedThreads = omp_get_max_threads();
    omp_set_num_threads(1);
  }
  void TearDown() override { omp_set_num_threads(savedThreads); }

  std::shared_ptr<const CTileTensor> item(double base) const
  {
    DoubleTensor values({2, 4});
    // With base 100 the elements are 100 to 107 in flat order, so element 7, the last, is base +
    // 7.
    for (int i = 0; i < values.size(); ++i)
      values.at(i) = base + i;
    auto res = std::make_shared<CTileTensor>(*he);
    encoder.encodeEncrypt(*res, TTShape({2, 8}), values);
    return res;
  }

  // A batch of count items, the first valued base, the next base + 10, ...
  EncryptedBatch batch(double base, int count = 3) const
  {
    EncryptedBatch b(*he);
    // Bases are 10 apart while an item spans 8 consecutive values, so two items of a batch share
    // no value. batch(100) holds items starting at 100, 110 and 120.
    for (int i = 0; i < count; ++i)
      b.addItem(item(base + 10 * i));
    return b;
  }

  // The first decrypted value of every item of b.
  std::vector<double> firstValues(const EncryptedBatch& b) const
  {
    std::vector<double> res;
    for (size_t i = 0; i < b.getNumItems(); ++i)
      res.push_back(encoder.decryptDecodeDouble(*b.getItem(i)).at(0));
    return res;
  }

  std::vector<double> firstValues(const EncryptedData& d) const
  {
    // Flattens the batches in index order, which makes one list show both the order of batches and
    // the order inside them. It reads through getBatch, so it also works on data that is backed by
    // a storage.
    std::vector<double> res;
    for (uint64_t i = 0; i < d.getNumBatches(); ++i)
      for (double v : firstValues(d.getBatch(i)))
        res.push_back(v);
    return res;
  }

  // The two-batches-of-three-items fixture.
  EncryptedData twoBatches() const
  {
    EncryptedData d(*he);
    d.addBatch(batch(100));
    d.addBatch(batch(200));
    return d;
  }

  // The header depends on the class name and on the context's id, so records built by hand with it
  // belong to the fixture's context.
  std::string headerOf(const std::string& className) const
  {
    return savedHeader(className, he->getContextId());
  }
};

TEST_F(EncryptedDataTest, EmptyDataSavesHeaderAndTwoZeroCounts)
{
  const EncryptedData d(*he);
  EXPECT_EQ(d.getNumBatches(), 0u);
  const std::string bytes = saved(d);
  // Two counts follow the header, one from the metadata and one from the body. Both are written
  // even when there is no batch.
  EXPECT_EQ(bytes, headerOf("EncryptedData") + rawBytes<uint64_t>(0) + rawBytes<uint64_t>(0));
  EncryptedData loaded(*he);
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_EQ(loaded.getNumBatches(), 0u);
}

TEST_F(EncryptedDataTest, TwoBatchesOfThreeItemsSaveAndLoad)
{
  const EncryptedData d = twoBatches();
  std::istringstream in(saved(d));
  // The static load creates the object from the stream and returns it as a Saveable, so the cast
  // also checks that the right class was made.
  auto loaded = std::dynamic_pointer_cast<EncryptedData>(Saveable::load(*he, in));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->getNumBatches(), 2u);
  for (uint64_t b = 0; b < 2; ++b) {
    // This local hides the helper function saved() for the rest of the loop body.
    const EncryptedBatch saved = d.getBatch(b);
    const EncryptedBatch back = loaded->getBatch(b);
    ASSERT_EQ(back.getNumItems(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // A new tile tensor with equal content.
      EXPECT_NE(back.getItem(i), saved.getItem(i));
      EXPECT_EQ(encoder.decryptDecodeDouble(*back.getItem(i)).getShape(),
                (std::vector<int>{2, 4}));
      // Compares the last of the 8 elements; the first ones are compared for all items after the
      // loop.
      EXPECT_EQ(encoder.decryptDecodeDouble(*back.getItem(i)).at(7),
                encoder.decryptDecodeDouble(*saved.getItem(i)).at(7));
    }
  }
  EXPECT_EQ(firstValues(*loaded),
            (std::vector<double>{100, 110, 120, 200, 210, 220}));
}

TEST_F(EncryptedDataTest, BatchRecordLayout)
{
  const EncryptedBatch b = batch(1, 2);
  std::string expected = headerOf("EncryptedBatch") + rawBytes<uint64_t>(2);
  // The items' own records follow the count directly, with nothing between or after them. A change
  // to this layout would make existing records unreadable.
  for (size_t i = 0; i < 2; ++i)
    expected += saved(*b.getItem(i));
  EXPECT_EQ(saved(b), expected);
}

TEST_F(EncryptedDataTest, RefusedRecordsKeepNoBatch)
{
  const std::string good = saved(twoBatches());
  const std::string head = headerOf("EncryptedData");
  const std::string batchBytes = saved(batch(5));
  struct Case
  {
    const char* name;
    std::string bytes;
    std::string message; // empty: any message
  };
  // The limit is 100000, so 100001 is the smallest count refused. Those records end right after
  // the count, so the count has to be checked before anything more is read. The first row carries
  // three complete batches, leaving the disagreement between 2 and 3 as its only fault. The
  // truncated row loses its last 20 bytes, so loading fails after the first batch has already been
  // read.
  const std::vector<Case> cases = {
      {"metadata 2, body 3",
       head + rawBytes<uint64_t>(2) + rawBytes<uint64_t>(3) + batchBytes + batchBytes +
           batchBytes,
       "numElementsToLoad == numBatches"},
      {"100001 batches in the metadata", head + rawBytes<uint64_t>(100001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is "
       "larger than the specified maximum (100000)."},
      {"100001 batches in the body",
       head + rawBytes<uint64_t>(2) + rawBytes<uint64_t>(100001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is "
       "larger than the specified maximum (100000)."},
      {"100001 items in a batch",
       head + rawBytes<uint64_t>(1) + rawBytes<uint64_t>(1) + headerOf("EncryptedBatch") +
           rawBytes<uint64_t>(100001),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is "
       "larger than the specified maximum (100000)."},
      {"truncated in the second batch", good.substr(0, good.size() - 20), ""},
      {"a batch under another class name",
       head + rawBytes<uint64_t>(1) + rawBytes<uint64_t>(1) + headerOf("CTileTensor"), ""},
  };
  for (const Case& c : cases) {
    EncryptedData d(*he);
    std::istringstream in(c.bytes);
    const std::string message = errorOf([&] { d.load(in); });
    // An empty message means that load did not throw.
    EXPECT_FALSE(message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(HasSubstr(message, c.message)) << c.name;
    }
    // Whatever was read before the failure must be dropped. Since load requires an empty object, a
    // leftover batch would also make the second load below fail.
    EXPECT_EQ(d.getNumBatches(), 0u) << c.name;
    // Still empty: a good record loads into it.
    std::istringstream goodIn(good);
    d.load(goodIn);
    EXPECT_EQ(d.getNumBatches(), 2u) << c.name;
  }
}

TEST_F(EncryptedDataTest, RefusedBatchKeepsNoItem)
{
  const std::string good = saved(batch(7));
  EncryptedBatch b(*he);
  // The cut is at the very end of the record, so the failure comes late in the load, and items
  // read by then must not stay in b.
  std::istringstream in(good.substr(0, good.size() - 10));
  EXPECT_FALSE(errorOf([&] { b.load(in); }).empty());
  EXPECT_EQ(b.getNumItems(), 0u);
  std::istringstream goodIn(good);
  b.load(goodIn);
  EXPECT_EQ(firstValues(b), (std::vector<double>{7, 17, 27}));
}

TEST_F(EncryptedDataTest, LoadRequiresAnEmptyObject)
{
  EncryptedData d = twoBatches();
  std::istringstream in(saved(twoBatches()));
  // Loading neither replaces nor appends to batches already held: it is refused by an assertion,
  // and the checks below show that the old batches are untouched.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { d.load(in); }),
                        "batches.empty()"));
  EXPECT_EQ(d.getNumBatches(), 2u);
  EXPECT_EQ(firstValues(d), (std::vector<double>{100, 110, 120, 200, 210, 220}));
}

TEST_F(EncryptedDataTest, StorageHoldsOneBufferPerBatch)
{
  const std::filesystem::path dir = uniqueScratch("encdata");
  const std::string root = (dir / "store").string();
  {
    // The enclosing block destroys the writer and its storage before the directory is listed and
    // opened for loading.
    auto storage = std::make_shared<FileStorage>(root, true);
    EncryptedData d(*he);
    d.attachOutputStorage(storage);
    // Eleven batches bring in a two-digit index, batch-10, which sorts differently as text than as
    // a number.
    for (int b = 0; b < 11; ++b)
      d.addBatch(batch(100 * b, 1));
    EXPECT_EQ(d.getNumBatches(), 11u);
    d.flushToStorage();
    // Flushing does not detach the storage, so saving to a stream is still refused afterwards.
    EXPECT_TRUE(HasSubstr(messageOf<std::runtime_error>([&] { saved(d); }),
                          "Cannot save an object that is attached to a Storage "
                          "object. Flush to storage instead."));
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    files.push_back(entry.path().filename().string());
  // Directory iteration has no defined order. Sorting as text puts batch-10 before batch-2, which
  // explains the order of the expected list.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"batch-0", "batch-1", "batch-10",
                                             "batch-2", "batch-3", "batch-4",
                                             "batch-5", "batch-6", "batch-7",
                                             "batch-8", "batch-9", "header",
                                             "metadata"}));

  auto loaded = loadEncryptedData(*he, std::make_shared<FileStorage>(root, false));
  EXPECT_EQ(loaded->getNumBatches(), 11u);
  // Batches are found by number and not by sorted position: batch 10 was made with base 100 * 10 =
  // 1000 and batch 2 with 200.
  EXPECT_EQ(firstValues(loaded->getBatch(10)), (std::vector<double>{1000}));
  EXPECT_EQ(firstValues(loaded->getBatch(2)), (std::vector<double>{200}));
  EXPECT_EQ(encoder.decryptDecodeDouble(*loaded->getFirstItem()).at(0), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(EncryptedDataTest, StoredDataOfAnotherContextIsRefused)
{
  const std::filesystem::path dir = uniqueScratch("encdata");
  const std::string root = (dir / "store").string();
  {
    EncryptedData d(*he);
    d.attachOutputStorage(std::make_shared<FileStorage>(root, true));
    d.addBatch(batch(1, 1));
    d.flushToStorage();
  }
  auto other = makeContext();
  // Parameters are equal in both contexts, so matching configurations are not enough to load
  // stored data.
  EXPECT_FALSE(errorOf([&] {
                 loadEncryptedData(*other, std::make_shared<FileStorage>(root, false));
               }).empty());
  std::filesystem::remove_all(dir);
}

TEST_F(EncryptedDataTest, GetBatchBeyondTheCountInEveryState)
{
  const std::filesystem::path dir = uniqueScratch("encdata");
  const std::string root = (dir / "store").string();
  // Covers three states: held in memory, attached to an output storage and flushed, and loaded
  // from a storage. The index asked for below equals the count in each case, 2 for the first and 1
  // for the others, which is the first invalid one.
  EncryptedData memory = twoBatches();
  EncryptedData writing(*he);
  writing.attachOutputStorage(std::make_shared<FileStorage>(root, true));
  writing.addBatch(batch(1));
  writing.flushToStorage();
  auto reading = loadEncryptedData(*he, std::make_shared<FileStorage>(root, false));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { memory.getBatch(2); }),
                        "i < numBatches"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { writing.getBatch(1); }),
                        "i < numBatches"));
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { reading->getBatch(1); }),
                        "i < numBatches"));
  // Without batches, getFirstItem fails on the batch index.
  EncryptedData empty(*he);
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { empty.getFirstItem(); }),
                        "i < numBatches"));
  // An empty batch passes the check of the batch index, so the failure comes from the item lookup
  // and has another exception type, std::out_of_range.
  EncryptedData emptyBatch(*he);
  emptyBatch.addBatch(EncryptedBatch(*he));
  EXPECT_THROW(emptyBatch.getFirstItem(), std::out_of_range);
  std::filesystem::remove_all(dir);
}

TEST_F(EncryptedDataTest, AddEncryptedDataAppendsInOrder)
{
  EncryptedData d(*he);
  d.addBatch(batch(1, 1));
  d.addEncryptedData(twoBatches());
  EXPECT_EQ(d.getNumBatches(), 3u);
  EXPECT_EQ(firstValues(d), (std::vector<double>{1, 100, 110, 120, 200, 210, 220}));
  // Onto itself: the batches it held when the call began.
  d.addEncryptedData(d);
  // Three batches become six. The count must be taken before appending, since a loop up to the
  // growing count would not end.
  EXPECT_EQ(d.getNumBatches(), 6u);

  // From a storage-backed source.
  const std::filesystem::path dir = uniqueScratch("encdata");
  const std::string root = (dir / "store").string();
  {
    EncryptedData stored(*he);
    stored.attachOutputStorage(std::make_shared<FileStorage>(root, true));
    stored.addBatch(batch(300, 1));
    stored.addBatch(batch(400, 1));
    stored.flushToStorage();
  }
  auto source = loadEncryptedData(*he, std::make_shared<FileStorage>(root, false));
  // The target has no storage of its own, so the batches are read from the source's storage and
  // kept in memory.
  EncryptedData target(*he);
  target.addEncryptedData(*source);
  EXPECT_EQ(firstValues(target), (std::vector<double>{300, 400}));
  std::filesystem::remove_all(dir);
}

TEST_F(EncryptedDataTest, ObjectsOfAnotherContextAreRefused)
{
  auto other = makeContext();
  EncryptedData d = twoBatches();
  // The foreign batch and the foreign data are both empty, so the check has to look at the
  // container's own context and not just at its items.
  EXPECT_THROW(d.addBatch(EncryptedBatch(*other)), std::invalid_argument);
  EXPECT_THROW(d.addEncryptedData(EncryptedData(*other)), std::invalid_argument);
  EXPECT_EQ(d.getNumBatches(), 2u);

  EncryptedBatch b(*he);
  auto foreign = std::make_shared<CTileTensor>(*other);
  EXPECT_THROW(b.addItem(foreign), std::invalid_argument);
  // The valid item comes first and still must not be added: addItems takes all of its items or
  // none, as the count of 0 below confirms.
  EXPECT_THROW(b.addItems({item(1), foreign}), std::invalid_argument);
  EXPECT_THROW(b.addItem(nullptr), std::invalid_argument);
  EXPECT_EQ(b.getNumItems(), 0u);
  b.addItems({item(1), item(2)});
  EXPECT_EQ(firstValues(b), (std::vector<double>{1, 2}));
  // An item index beyond the end gives std::out_of_range, while a batch index beyond the end of
  // EncryptedData gives an assert_error.
  EXPECT_THROW(b.getItem(2), std::out_of_range);
}

// A file storage that refuses to open one buffer for writing.
class RefusingStorage : public FileStorage
{
public:
  // In the initialiser the inner name is the parameter, which is moved into the member of the same
  // name.
  RefusingStorage(const std::string& root, std::string refused)
      : FileStorage(root, true), refused(std::move(refused))
  {
  }
  // Throws before the base class is called, so the base class never opens a buffer of the refused
  // name. Other names are written as usual.
  Buffer openForWrite(const std::string& name) override
  {
    if (name == refused)
      throw std::runtime_error("cannot write " + name);
    return FileStorage::openForWrite(name);
  }

private:
  std::string refused;
};

TEST_F(EncryptedDataTest, AddBatchesAppendsAllOrNone)
{
  auto other = makeContext();
  EncryptedData d = twoBatches();
  // A batch of another context at the end: refused before anything is appended.
  EXPECT_THROW(d.addBatches({batch(300), EncryptedBatch(*other)}), std::invalid_argument);
  // The valid batch 300 stood before the foreign one, so its absence shows that contexts are
  // checked for the whole list before appending starts.
  EXPECT_EQ(firstValues(d), (std::vector<double>{100, 110, 120, 200, 210, 220}));
  d.addBatches({batch(300, 1), batch(400, 1)});
  EXPECT_EQ(firstValues(d), (std::vector<double>{100, 110, 120, 200, 210, 220, 300, 400}));

  // Writing the second of three new batches fails: the first stays, counted, as the storage holds it.
  const std::filesystem::path dir = uniqueScratch("encdata");
  const std::string root = (dir / "store").string();
  {
    // Batch names count from 0 over the whole data. The batch added first is batch-0, so the three
    // new ones would be batch-1, batch-2 and batch-3, and the refused name is the second of them.
    auto storage = std::make_shared<RefusingStorage>(root, "batch-2");
    EncryptedData stored(*he);
    stored.attachOutputStorage(storage);
    stored.addBatch(batch(0, 1));
    // The exception comes out of addBatches itself, so batches are written as they are added and
    // not held back until the flush.
    EXPECT_THROW(stored.addBatches({batch(100, 1), batch(200, 1), batch(300, 1)}), std::runtime_error);
    // One earlier batch plus the one written before the failure. The count must match what the
    // storage holds, because the flush below and the later load rely on it.
    EXPECT_EQ(stored.getNumBatches(), 2u);
    stored.flushToStorage();
  }
  auto loaded = loadEncryptedData(*he, std::make_shared<FileStorage>(root, false));
  // The data stays loadable after the failed write. Neither the refused batch 200 nor batch 300
  // after it appears.
  EXPECT_EQ(firstValues(*loaded), (std::vector<double>{0, 100}));
  std::filesystem::remove_all(dir);
}

TEST_F(EncryptedDataTest, DebugPrint)
{
  EncryptedData d(*he);
  d.addBatch(batch(1, 2));
  // At VERBOSITY_NONE not even the title may be printed.
  std::ostringstream none;
  d.debugPrint("data", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");

  const EncryptedBatch b = d.getBatch(0);
  std::ostringstream items;
  // The expected text is built with the items' own debugPrint, so this test fixes only the titles
  // and numbering around them. Items are numbered from 1, with a # sign when printed through
  // EncryptedData.
  b.getItem(0)->debugPrint("item #1", VERBOSITY_LOW, items);
  b.getItem(1)->debugPrint("item #2", VERBOSITY_LOW, items);
  std::ostringstream out;
  d.debugPrint("data", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "data\nBatch #1\n" + items.str());

  std::ostringstream batchItems;
  // A batch printed on its own titles its items without the # sign and adds a line with their
  // number.
  b.getItem(0)->debugPrint("item 1", VERBOSITY_LOW, batchItems);
  b.getItem(1)->debugPrint("item 2", VERBOSITY_LOW, batchItems);
  std::ostringstream batchOut;
  b.debugPrint("b", VERBOSITY_LOW, batchOut);
  EXPECT_EQ(batchOut.str(),
            "EncryptedBatch b:\nNumber of items: 2\n" + batchItems.str());
  std::ostringstream batchNone;
  b.debugPrint("b", VERBOSITY_NONE, batchNone);
  EXPECT_EQ(batchNone.str(), "");
}

TEST_F(EncryptedDataTest, TrainingSetMetadataIsItsHeaderAlone)
{
  const TrainingSetMetadata m(*he);
  EXPECT_EQ(m.getContextId(), he->getContextId());
  // Nothing follows the header, so a loader has only the class name and the context to check.
  EXPECT_EQ(saved(m), headerOf("TrainingSetMetadata"));
  std::istringstream in(saved(m));
  const std::shared_ptr<Saveable> loaded = Saveable::load(*he, in);
  ASSERT_TRUE(std::dynamic_pointer_cast<TrainingSetMetadata>(loaded));
  EXPECT_EQ(loaded->getClassNameImpl(), "TrainingSetMetadata");
  EXPECT_EQ(loaded->getContextId(), he->getContextId());

  auto other = makeContext();
  // A fresh stream is needed because the load above has consumed the first one. The same bytes are
  // refused under another context.
  std::istringstream again(saved(m));
  EXPECT_FALSE(errorOf([&] { Saveable::load(*other, again); }).empty());
}

} // namespace
} // namespace kestrova
