#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/KestrovaVersion.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "support/CerrCapture.h"
#include "support/SavedBytes.h"

using namespace kestrova;

namespace {

// A small saveable object whose class name and context id are chosen by the
// test; its body is a vector of ints.
class TestSaveable : public Saveable
{
public:
  TestSaveable(std::string name = "TestSaveable", int contextId = 7)
      : name(std::move(name)), contextId(contextId)
  {
  }

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return name; }
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeInt32Vector(out, values);
  }
  void loadImpl(std::istream& in) override
  {
    values = BinIoUtils::readInt32Vector(in, 1000);
  }

  std::string name;
  int contextId;
  std::vector<int> values;
};

// Registered in the context-free registry under its class name.
class NoContextSaveable : public TestSaveable
{
public:
  NoContextSaveable() : TestSaveable("KestrovaTestNoContextSaveable", 0) {}
};

const bool registeredNoContext = Saveable::internalRegisterSaveableNoContext(
    "KestrovaTestNoContextSaveable",
    Saveable::makeNoContextFactory<NoContextSaveable>());

// Runs f, expects a std::runtime_error with exactly the given text and
// returns what was printed to the error stream meanwhile.
template <class F>
std::string expectRuntimeError(F f, const std::string& what)
{
  CerrCapture cap;
  try {
    f();
    ADD_FAILURE() << "expected an exception: " << what;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(what, e.what());
  }
  return cap.str();
}

} // namespace

TEST(SaveableTest, headerIsByteExact)
{
  TestSaveable obj("CTile", 7);
  obj.values = {1, 2};
  const std::string s = saved(obj);
  const std::string header = bytesOf({0x52, 0x54, 0x53, 0x4B, 0x04, 0x05, 0x05,
                                      0x01, 0x06, 0x00, 0x00, 0x00, 0x43, 0x54,
                                      0x69, 0x6C, 0x65, 0x00, 0x07, 0x00, 0x00,
                                      0x00});
  ASSERT_GE(s.size(), header.size());
  EXPECT_EQ(header, s.substr(0, header.size()));
  // Body: count 2, then 1 and 2.
  EXPECT_EQ(header.size() + 12, s.size());
}

TEST(SaveableTest, saveReturnsByteCountAndFileRoundTrips)
{
  TestSaveable obj("TestSaveable", 3);
  obj.values = {5, -6, 7};
  std::ostringstream prefix;
  prefix << "xyz"; // the count is relative to the starting position
  EXPECT_EQ(static_cast<std::streamoff>(saved(obj).size()), obj.save(prefix));

  const std::string file = "SaveableTest_roundtrip.bin";
  const std::streamoff n = obj.saveToFile(file);
  std::ifstream f(file, std::ios::binary | std::ios::ate);
  EXPECT_EQ(n, static_cast<std::streamoff>(f.tellg()));

  TestSaveable loaded("TestSaveable", 3);
  EXPECT_FALSE(loaded.isPopulated());
  EXPECT_EQ(n, loaded.loadFromFile(file));
  EXPECT_EQ(obj.values, loaded.values);
  EXPECT_TRUE(loaded.isPopulated());
  std::remove(file.c_str());
}

TEST(SaveableTest, badMagicFailsBeforeAnythingElse)
{
  // Zero magic followed by garbage that is not a valid version or name.
  std::istringstream in(std::string(4, '\0') + bytesOf({0xff, 0xff, 0xff, 0xff}));
  TestSaveable obj;
  const std::string err = expectRuntimeError(
      [&] { obj.load(in); }, "Input file is corrupt, or not an Kestrova file.");
  EXPECT_EQ("Input file is corrupt, or not an Kestrova file.\n"
            "First 4 bytes are 0.\n"
            "Kestrova files start with 4b535452.\n",
            err);
  EXPECT_FALSE(obj.isPopulated());
}

TEST(SaveableTest, otherVersionsAreRefused)
{
  struct Case
  {
    unsigned int packed;
    std::string printed;
  };
  for (const Case& c : {Case{0x01050503, "kestrova 1.5.5.3"},
                        Case{0x02050504, "kestrova 2.5.5.4"},
                        Case{0x01050505, "kestrova 1.5.5.5"}}) {
    std::ostringstream out;
    BinIoUtils::writeUint32(out, SaveableHeader::MAGIC_NUMBER);
    BinIoUtils::writeUint32(out, c.packed);
    BinIoUtils::writeString(out, "TestSaveable");
    BinIoUtils::writeInt32(out, 7);
    std::istringstream in(out.str());
    TestSaveable obj;
    const std::string err = expectRuntimeError(
        [&] { obj.load(in); },
        "Failed loading object from file: unsupported version.");
    EXPECT_EQ("Failed loading object from file: unsupported version.\n"
              "Input file version: " +
                  c.printed +
                  ".\n"
                  "Current version: kestrova 1.5.5.4.\n",
              err);
  }
}

TEST(SaveableTest, classNameAndContextChecks)
{
  TestSaveable ptile("PTile", 5);
  TestSaveable ctile("CTile", 5);

  // A PTile of context 5 loads into a PTile object of context 9.
  {
    std::istringstream in(saved(ptile));
    TestSaveable target("PTile", 9);
    EXPECT_NO_THROW(target.load(in));
  }
  // A CTile does not.
  {
    std::istringstream in(saved(ctile));
    TestSaveable target("CTile", 9);
    const std::string err = expectRuntimeError(
        [&] { target.load(in); },
        "loading failed due to mismatching contexts.");
    EXPECT_EQ("Loading failed due to mismatching contexts.\n"
              "The input file belongs to context with id 5,\n"
              "while the context in memory has id 9.\n",
              err);
    EXPECT_FALSE(target.isPopulated());
  }
  // A saved PTile loaded into a CTile object names both classes.
  {
    std::istringstream in(saved(ptile));
    TestSaveable target("CTile", 5);
    const std::string err = expectRuntimeError(
        [&] { target.load(in); },
        "loading failed due to a mismatching class name field");
    EXPECT_EQ("Loading failed due to a mismatching class name field. "
              "Expecting: CTile. Received: PTile.",
              err);
  }
}

TEST(SaveableTest, classNameLongerThanTheLimitIsCorrupt)
{
  for (size_t len : {99u, 100u}) {
    TestSaveable obj(std::string(len, 'a'), 1);
    std::istringstream in(saved(obj));
    TestSaveable target(std::string(len, 'a'), 1);
    if (len == 99) {
      EXPECT_NO_THROW(target.load(in));
    } else {
      try {
        target.load(in);
        FAIL() << "class name of 100 characters accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(0, std::string(e.what()).find("Input stream is corrupt."));
      }
    }
  }
}

TEST(SaveableTest, truncatedStreamIsAnError)
{
  TestSaveable obj;
  obj.values = {1, 2, 3};
  const std::string s = saved(obj);
  // Every proper prefix fails, whether or not the stream throws by itself.
  for (size_t n : {size_t(0), size_t(3), size_t(10), size_t(21), s.size() - 1}) {
    std::istringstream in(s.substr(0, n));
    TestSaveable target;
    EXPECT_ANY_THROW(target.load(in)) << "prefix of " << n << " bytes";
    EXPECT_FALSE(target.isPopulated());
  }
  const std::string file = "SaveableTest_truncated.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f << s.substr(0, s.size() - 2);
  }
  TestSaveable target;
  EXPECT_ANY_THROW(target.loadFromFile(file));
  std::remove(file.c_str());
}

TEST(SaveableTest, failedWriteIsAnError)
{
  TestSaveable obj;
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_THROW(obj.save(out), std::runtime_error);
}

TEST(SaveableTest, missingFilesFailToOpen)
{
  TestSaveable obj;
  try {
    obj.loadFromFile("no_such_dir_kestrova/x.bin");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Failed to open file no_such_dir_kestrova/x.bin"),
              e.what());
  }
  EXPECT_THROW(obj.saveToFile("no_such_dir_kestrova/x.bin"), std::runtime_error);
}

TEST(SaveableTest, storageIsRefusedByDefault)
{
  TestSaveable obj;
  EXPECT_FALSE(obj.allowsStorage());
  std::shared_ptr<Storage> none;
  for (auto f : {+[](TestSaveable& o, std::shared_ptr<Storage> s) {
                   o.attachOutputStorage(s);
                 },
                 +[](TestSaveable& o, std::shared_ptr<Storage> s) {
                   o.attachInputStorage(s);
                 }}) {
    try {
      f(obj, none);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string("This object type doesn't support Storage"),
                e.what());
    }
  }
  try {
    obj.flushToStorage();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("This object is not attached to a Storage object, "
                          "cannot flush. Save the object instead."),
              e.what());
  }
  EXPECT_FALSE(obj.isInputStorageAttached());
  EXPECT_FALSE(obj.isOutputStorageAttached());
  EXPECT_THROW(obj.getInputStorage(), assert_error);
  // The base metadata operations are for storage classes only.
  std::ostringstream out;
  EXPECT_THROW(obj.saveMetadata(out), assert_error);
}

TEST(SaveableTest, loadWithoutContextUsesTheRegistry)
{
  EXPECT_TRUE(registeredNoContext);
  NoContextSaveable obj;
  obj.values = {4, 5};
  std::istringstream in(saved(obj));
  std::shared_ptr<Saveable> loaded = Saveable::loadWithoutContext(in);
  auto typed = std::dynamic_pointer_cast<NoContextSaveable>(loaded);
  ASSERT_TRUE(typed);
  EXPECT_EQ(obj.values, typed->values);
  EXPECT_TRUE(typed->isPopulated());

  const std::string file = "SaveableTest_registry.bin";
  obj.saveToFile(file);
  loaded = Saveable::loadFromFileWithoutContext(file);
  EXPECT_EQ("KestrovaTestNoContextSaveable", loaded->getClassNameImpl());
  std::remove(file.c_str());
}

TEST(SaveableTest, unknownClassNamesAreRefused)
{
  TestSaveable ctile("CTile", 1);
  std::istringstream in(saved(ctile));
  try {
    Saveable::loadWithoutContext(in);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        std::string("File contains unrecognized Saveable object (no context)CTile"),
        e.what());
  }
  // The registry lookups find nothing under an unregistered name.
  EXPECT_EQ(0u, Saveable::getRegisteredSaveableMap().count("CTile_unregistered"));
}

TEST(SaveableTest, duplicateRegistrationsFail)
{
  auto noCtx = Saveable::makeNoContextFactory<NoContextSaveable>();
  try {
    Saveable::internalRegisterSaveableNoContext("KestrovaTestNoContextSaveable",
                                                noCtx);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string("Duplicate load function of object "
                          "KestrovaTestNoContextSaveable"),
              e.what());
  }
  Saveable::SaveableFactory withCtx =
      [](const HeContext&, const SaveableHeader&,
         std::istream&) -> std::shared_ptr<Saveable> { return nullptr; };
  const std::string name = "KestrovaTestDuplicateWithContext";
  EXPECT_TRUE(Saveable::internalRegisterSaveable(name, withCtx));
  try {
    Saveable::internalRegisterSaveable(name, withCtx);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Duplicate load function of object " + name, e.what());
  }
  EXPECT_EQ(1u, Saveable::getRegisteredSaveableMap().count(name));
}

TEST(SaveableTest, saveableBasicDebugPrint)
{
  TestSaveable obj;
  const SaveableBasic& basic = obj;
  std::ostringstream a, b, c;
  basic.debugPrint("", VERBOSITY_REGULAR, a);
  EXPECT_EQ("Object (detailed printing not implemented yet)", a.str());
  basic.debugPrint("t", VERBOSITY_NONE, b);
  EXPECT_EQ("", b.str());
  basic.debugPrint("t", VERBOSITY_LOW, c);
  EXPECT_EQ("SaveableBasic t:\nObject (detailed printing not implemented yet)",
            c.str());
}
