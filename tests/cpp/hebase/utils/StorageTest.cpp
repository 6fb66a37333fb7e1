/*
 * Checks how buffers, storages and storage-bound objects work together, with an in-memory storage
 * in place of a real one. A buffer tells its storage once when it closes, and only then does
 * written data become visible in the map. Binding an object for output writes its header at once
 * and its metadata on flushing; binding for input reads both back. Failures on closing and on
 * binding are forced to see who reports them and what state remains.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "hebase/Buffer.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/Storage.h"
#include "support/CerrCapture.h"
#include "support/StoredTestObject.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// An in-memory storage that records its calls and can be told to fail when
// a buffer is closed.
class MemoryStorage : public Storage
{
public:
  // The stream works on a copy of the stored bytes, so a later write under this name does not
  // change a buffer already open.
  Buffer openForRead(const std::string& name) override
  {
    auto it = buffers.find(name);
    if (it == buffers.end())
      throw std::runtime_error("no buffer " + name);
    return Buffer(*this, name,
                  std::shared_ptr<std::istream>(
                      std::make_shared<std::istringstream>(it->second)));
  }

  // Nothing is entered in the map here: the name appears in buffers only after a successful close.
  Buffer openForWrite(const std::string& name) override
  {
    return Buffer(*this, name,
                  std::shared_ptr<std::ostream>(
                      std::make_shared<std::ostringstream>()));
  }

  // The call is counted before the forced failure, so failed closes count too, but they store
  // nothing. The cast relies on openForWrite() creating no other kind of output stream.
  void onBufferClose(Buffer& buffer) override
  {
    ++closeCalls;
    if (failOnClose)
      throw std::runtime_error("close failed: " + buffer.getName());
    if (buffer.getMode() == Buffer::OPEN_OUT)
      buffers[buffer.getName()] =
          static_cast<std::ostringstream&>(*buffer.getOutputStream()).str();
  }

  std::map<std::string, std::string> buffers;
  int closeCalls = 0;
  bool failOnClose = false;
};

class StorageObject : public StoredTestObject
{
public:
  StorageObject() : StoredTestObject("StorageObject", 3) {}
};

} // namespace

TEST(StorageTest, bufferClosesOnceExplicitlyOrOnDestruction)
{
  MemoryStorage st;
  {
    Buffer b = st.openForWrite("a");
    b.out() << "xy";
    b.close();
    b.close();
    EXPECT_EQ(Buffer::CLOSED, b.getMode());
  }
  EXPECT_EQ(1, st.closeCalls);
  EXPECT_EQ("xy", st.buffers["a"]);
  {
    Buffer b = st.openForWrite("b");
    b.out() << "z";
    // Both objects end with this scope, but only the new owner reports: closeCalls goes from 1 to
    // 2, not to 3.
    Buffer moved(std::move(b)); // the moved-from buffer is closed, not told
  }
  EXPECT_EQ(2, st.closeCalls);
  EXPECT_EQ("z", st.buffers["b"]);
}

TEST(StorageTest, bufferStreamsFollowTheMode)
{
  MemoryStorage st;
  st.buffers["r"] = "data";
  Buffer in = st.openForRead("r");
  Buffer out = st.openForWrite("w");
  // Using the stream of the other direction is an assertion error, and so is using either one
  // after closing.
  EXPECT_THROW(in.out(), assert_error);
  EXPECT_THROW(out.in(), assert_error);
  std::string s;
  in.in() >> s;
  EXPECT_EQ("data", s);
  in.close();
  EXPECT_THROW(in.in(), assert_error);
}

TEST(StorageTest, closeFailureReachesExplicitCloseAndIsReportedOnDestruction)
{
  MemoryStorage st;
  st.failOnClose = true;
  {
    Buffer b = st.openForWrite("h");
    expectMessage([&] { b.close(); }, "close failed: h");
    // Closed even though the storage failed: it is told exactly once.
    EXPECT_EQ(Buffer::CLOSED, b.getMode());
  }
  EXPECT_EQ(1, st.closeCalls);

  // A destructor cannot let the exception out, so the failure of the buffer below has to show up
  // on the error stream.
  CerrCapture cap;
  {
    Buffer b = st.openForWrite("d");
  }
  EXPECT_EQ(2, st.closeCalls);
  EXPECT_NE(std::string::npos, cap.str().find("close failed: d"));
}

TEST(StorageTest, storageSaveClosesExplicitly)
{
  MemoryStorage st;
  StorageObject obj; // not bound: saved like to any stream
  obj.body = 42;
  // Saving to a plain stream gives the reference: the storage must receive the same bytes and
  // return the same count.
  std::ostringstream direct;
  const std::streamoff n = obj.save(direct);
  EXPECT_EQ(n, st.save(obj, "obj"));
  EXPECT_EQ(direct.str(), st.buffers["obj"]);

  // The object itself is written without trouble and only the close fails. The error reaches the
  // caller because save() closes the buffer explicitly instead of leaving it to the destructor.
  st.failOnClose = true;
  expectMessage([&] { st.save(obj, "obj2"); },
                "close failed: obj2\nWhile saving an object of class StorageObject to storage "
                "buffer obj2.");
}

TEST(StorageTest, outputAndInputBinding)
{
  auto st = std::make_shared<MemoryStorage>();
  StorageObject out;
  out.metadata = 11;
  out.attachOutputStorage(st);
  EXPECT_TRUE(out.isOutputStorageAttached());
  EXPECT_EQ(st, out.getOutputStorage());
  ASSERT_EQ(1u, st->buffers.count("header"));
  std::ostringstream header;
  out.saveHeader(header);
  EXPECT_EQ(header.str(), st->buffers["header"]);
  out.flushToStorage();
  EXPECT_EQ(1u, st->buffers.count("metadata"));

  // A bound object is not saved or loaded through streams.
  std::ostringstream os;
  expectMessage([&] { out.save(os); },
                "Cannot save an object that is attached to a Storage object. "
                "Flush to storage instead.");
  std::istringstream is;
  expectMessage([&] { out.load(is); },
                "Cannot load an object that is attached to a Storage object. "
                "Loading will be done automatically.");
  expectMessage([&] { out.attachOutputStorage(st); },
                "This object is already attached to a Storage object");

  StorageObject in;
  // Attaching reads the header and the metadata immediately, so the value 11 is there without a
  // call to load().
  in.attachInputStorage(st);
  EXPECT_TRUE(in.isInputStorageAttached());
  EXPECT_FALSE(in.isOutputStorageAttached());
  EXPECT_EQ(11, in.metadata);
  expectMessage([&] { in.attachInputStorage(st); },
                "This object is already attached to a storage");

  // Marking the object populated is enough to have it refused, even though nothing was loaded into
  // it.
  StorageObject populated;
  populated.markPopulated();
  expectMessage([&] { populated.attachOutputStorage(st); },
                "This object is already fully or partially populated, can "
                "only attach a storage to a completely empty object");
}

TEST(StorageTest, failedInputBindingLeavesTheObjectUnbound)
{
  auto st = std::make_shared<MemoryStorage>();
  StorageObject obj;
  // The storage is still empty, so opening the header buffer throws.
  EXPECT_THROW(obj.attachInputStorage(st), std::runtime_error); // no header
  EXPECT_FALSE(obj.isInputStorageAttached());
  EXPECT_FALSE(obj.isOutputStorageAttached());

  // A header of the right class but no metadata buffer.
  StorageObject writer;
  // Attaching writes the header only; without a flush there is no metadata buffer. The same obj is
  // then tried again, which works as a test only because the first failure left it unbound.
  writer.attachOutputStorage(st);
  EXPECT_THROW(obj.attachInputStorage(st), std::runtime_error);
  EXPECT_FALSE(obj.isInputStorageAttached());
}
