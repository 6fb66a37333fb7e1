/*
 * Exercises FileStorage on real directories: opening with and without the create flag, refusing
 * unfit paths and buffer names, and writing each buffer once. The fixture gives every test its own
 * base directory and the path of a store inside it that doesn't exist yet. Later tests put a
 * saveable object on top, saving it directly or attaching the storage to it, and compare files
 * with the bytes the object writes to a stream. Closing checks cover failed saves and loads.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"
#include "support/StoredTestObject.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

class StoredObject : public StoredTestObject
{
public:
  StoredObject() : StoredTestObject("StoredObject", 4) {}
};

// An object whose save fails half-way through its body.
class HalfSaved : public StoredObject
{
public:
  // Fails after four bytes have been written, so there is partial output to discard. The class
  // name passed to the base constructor is inherited, hence error messages say StoredObject.
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeInt32(out, 1);
    throw std::invalid_argument("body refused");
  }
};

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string, not an
// error.
std::string readAll(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class FileStorageTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The test's name makes the directory unique within the suite, and clearing it first removes
    // what an aborted run may have left. The store path is only computed, so tests decide how it
    // is created.
    base = fs::absolute("FileStorageTest_" +
                        std::string(::testing::UnitTest::GetInstance()
                                        ->current_test_info()
                                        ->name()))
               .string();
    fs::remove_all(base);
    fs::create_directories(base);
    dir = base + "/store";
  }
  void TearDown() override { fs::remove_all(base); }

  // Compares the whole text but accepts any type derived from std::exception; tests that care
  // about the type use EXPECT_THROW.
  template <class F>
  void expectMessage(F f, const std::string& what)
  {
    try {
      f();
      ADD_FAILURE() << "expected: " << what;
    } catch (const std::exception& e) {
      EXPECT_EQ(what, e.what());
    }
  }

  std::string base;
  std::string dir;
};

} // namespace

TEST_F(FileStorageTest, createFlag)
{
  try {
    FileStorage st(dir, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ("Cannot open FileStorage with path " + dir +
                  ": path doesn't exist. Create it or turn on the 'create' "
                  "flag.",
              e.what());
  }
  FileStorage created(dir, true);
  EXPECT_TRUE(fs::is_directory(dir));

  // An existing directory with files is emptied.
  { std::ofstream(dir + "/old") << "x"; }
  fs::create_directory(dir + "/sub");
  FileStorage again(dir, true);
  EXPECT_TRUE(fs::is_empty(dir));

  FileStorage existing(dir, false);
  EXPECT_EQ(dir, existing.getRootPath());

  // A regular file is not a storage directory.
  { std::ofstream(base + "/plain") << "x"; }
  EXPECT_THROW(FileStorage(base + "/plain", false), std::invalid_argument);
}

TEST_F(FileStorageTest, dangerousDirectoriesAreNotCleaned)
{
  const fs::path cwd = fs::current_path();
  // Creating a storage empties an existing directory, so these paths have to be refused before
  // anything is removed.
  for (const std::string& p : {std::string(""), std::string("/"),
                               std::string("."), std::string(".."),
                               cwd.string()}) {
    EXPECT_ANY_THROW(FileStorage(p, true)) << "path '" << p << "'";
  }
  // A symbolic link to the working directory is refused too.
  const std::string link = base + "/link_to_cwd";
  fs::create_directory_symlink(cwd, link);
  EXPECT_ANY_THROW(FileStorage(link, true));
  EXPECT_TRUE(fs::exists(cwd));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(FileStorageTest, bufferNames)
{
  FileStorage st(dir, true);
  for (const std::string& name : {std::string("a/b"), std::string("a\\b")}) {
    const std::string msg =
        "Illegal buffer name: " + name +
        ": FileStorage currently doesn't support buffer names with path "
        "seperators, slashes or backslashes.";
    expectMessage([&] { st.openForRead(name); }, msg);
    expectMessage([&] { st.openForWrite(name); }, msg);
  }
  // The explicit length 3 keeps the zero byte inside the name; a C string call would see only "a".
  for (const std::string& name :
       {std::string(""), std::string("."), std::string(".."),
        std::string("a\0b", 3)}) {
    EXPECT_THROW(st.openForWrite(name), std::invalid_argument);
    EXPECT_THROW(st.openForRead(name), std::invalid_argument);
  }
}

TEST_F(FileStorageTest, buffersAreWrittenOnceAndReadBack)
{
  FileStorage st(dir, true);
  {
    Buffer b = st.openForWrite("header");
    b.out() << "hello";
    b.close();
  }
  EXPECT_EQ("hello", readAll(dir + "/header"));
  expectMessage([&] { st.openForWrite("header"); },
                "FileStorage at path " + dir +
                    "/header trying to write to file header but file already "
                    "exists.");
  {
    Buffer b = st.openForRead("header");
    std::string s;
    b.in() >> s;
    EXPECT_EQ("hello", s);
    b.close();
  }
  expectMessage([&] { st.openForRead("missing"); },
                "FileStorage at path " + dir +
                    "/missing failed to open file missing for reading.");
  // A directory is not a readable buffer.
  fs::create_directory(dir + "/subdir");
  EXPECT_THROW(st.openForRead("subdir"), std::runtime_error);

  // A read buffer is bounded by its file: reading past the end throws.
  Buffer b = st.openForRead("header");
  // The file holds the 5 bytes of "hello", while the read needs 8.
  EXPECT_ANY_THROW(BinIoUtils::readInt64(b.in()));
}

TEST_F(FileStorageTest, danglingSymlinkIsNotWrittenThrough)
{
  FileStorage st(dir, true);
  const std::string target = base + "/outside";
  // The link's target doesn't exist, so a check that follows links would take the name for free,
  // and writing would then create a file outside the store.
  fs::create_symlink(target, dir + "/evil");
  EXPECT_THROW(st.openForWrite("evil"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileStorageTest, saveThroughStorageWritesTheSavedBytes)
{
  FileStorage st(dir, true);
  StoredObject obj;
  obj.metadata = 1;
  obj.body = 99;
  std::ostringstream direct;
  obj.save(direct);
  EXPECT_EQ(static_cast<std::streamoff>(direct.str().size()),
            st.save(obj, "obj"));
  EXPECT_EQ(direct.str(), readAll(dir + "/obj"));
}

TEST_F(FileStorageTest, bindingWritesHeaderAndMetadataFiles)
{
  auto st = std::make_shared<FileStorage>(dir, true);
  StoredObject out;
  out.metadata = 17;
  out.attachOutputStorage(st);
  std::ostringstream header;
  out.saveHeader(header);
  EXPECT_EQ(header.str(), readAll(dir + "/header"));
  out.flushToStorage();
  // A second flush would overwrite "metadata": refused.
  EXPECT_THROW(out.flushToStorage(), std::invalid_argument);

  StoredObject in;
  // The storage is opened with create off, since turning it on would empty the directory and lose
  // the metadata file just written.
  in.attachInputStorage(std::make_shared<FileStorage>(dir, false));
  EXPECT_EQ(17, in.metadata);
}

// A refused save puts nothing in place, so the name stays free, and says
// which object and which file; a bound object's cut buffer is refused naming
// them too.
TEST_F(FileStorageTest, refusalsNameTheObjectAndTheFileAndLeaveNoBuffer)
{
  auto st = std::make_shared<FileStorage>(dir, true);
  HalfSaved half;
  // The original text stays first, and the save adds the class and the file path on a second line.
  expectMessage([&] { st->save(half, "obj"); },
                "body refused\nWhile saving an object of class StoredObject to file " + dir +
                    "/obj.");
  EXPECT_TRUE(fs::is_empty(dir));
  StoredObject obj;
  obj.body = 5;
  // Reusing the name "obj" works because the failed save left no file; writing to an existing name
  // would be refused.
  st->save(obj, "obj");
  EXPECT_EQ(readAll(dir + "/obj"), [&] {
    std::ostringstream s;
    obj.save(s);
    return s.str();
  }());

  StoredObject out;
  out.metadata = 17;
  out.attachOutputStorage(st);
  out.flushToStorage();
  // Two bytes are too few for the saved metadata, so attaching the input fails while reading it.
  fs::resize_file(dir + "/metadata", 2);
  StoredObject in;
  expectMessage([&] { in.attachInputStorage(st); },
                "Failed to load a saved object from file " + dir +
                    "/metadata: the file ends early or cannot be read (is it a saved object "
                    "file?)\nWhile loading an object of class StoredObject from file " + dir +
                    "/metadata.");
  // A failed attach leaves the object unbound, with its metadata still 0.
  EXPECT_FALSE(in.isInputStorageAttached());
  EXPECT_EQ(in.metadata, 0);
}
