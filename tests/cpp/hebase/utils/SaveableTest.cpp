/*
 * Pins down the saved form of an object and the errors of saving and loading it. A save writes a
 * header (magic number, version, class name, context id) and then the body from saveImpl(); a load
 * checks the header before loadImpl() reads the body, and only a completed load marks the object
 * populated. Small classes with a chosen name, context id and body provoke one refusal at a time,
 * and the messages are compared word for word. The registry tests add entries to process-wide
 * maps, so the names they use must be unique.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <typeinfo>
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
  // The name and id go into the header on saving and are what a loaded header is compared with, so
  // a test gets a mismatch by giving source and target different values.
  TestSaveable(std::string name = "TestSaveable", int contextId = 7)
      : name(std::move(name)), contextId(contextId)
  {
  }

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return name; }
  void saveImpl(std::ostream& out) const override
  {
    // Written as a count followed by the elements, 4 bytes each: two values take 12 bytes.
    BinIoUtils::writeInt32Vector(out, values);
  }
  void loadImpl(std::istream& in) override
  {
    // A count outside 0 to 1000 throws, and then values keeps its old content because the
    // assignment is not reached.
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
  // The name must equal the registered one, since the loader finds the factory by the class name
  // in the header.
  NoContextSaveable() : TestSaveable("KestrovaTestNoContextSaveable", 0) {}
};

// Runs during static initialization, before any test body; keeping the result lets a test check
// that the registration took place.
const bool registeredNoContext = Saveable::internalRegisterSaveableNoContext(
    "KestrovaTestNoContextSaveable",
    Saveable::makeNoContextFactory<NoContextSaveable>());

// Runs f, expects a std::runtime_error with exactly the given text and
// returns what was printed to the error stream meanwhile.
template <class F>
std::string expectRuntimeError(F f, const std::string& what)
{
  // Captures the error stream until this function returns. Exceptions of types not derived from
  // std::runtime_error, such as std::out_of_range, are not caught here and fail the calling test.
  // A missing exception is recorded with ADD_FAILURE() because FAIL() cannot be used in a function
  // that returns a value.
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
  // Opened at its end, so tellg() gives the file size; binary mode keeps the count free of newline
  // translation.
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
  // The version word is invalid too, so this text appears only if the magic number is checked
  // first. The exception carries one line, while the error stream gets the longer form.
  const std::string err = expectRuntimeError(
      [&] { obj.load(in); },
      "Input file is corrupt, or not an Kestrova file. Its first 4 bytes are 0, "
      "where a saved object starts with 4b535452.");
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
    // One byte per version part, the first part in the highest byte: 0x01050503 is 1.5.5.3.
    unsigned int packed;
    std::string printed;
  };
  // An older last part, a newer first part and a newer last part: the version must match exactly,
  // in both directions.
  for (const Case& c : {Case{0x01050503, "kestrova 1.5.5.3"},
                        Case{0x02050504, "kestrova 2.5.5.4"},
                        Case{0x01050505, "kestrova 1.5.5.5"}}) {
    // The header is written by hand because save() puts in the library's own version. No body
    // follows, as the load must stop at the version.
    std::ostringstream out;
    BinIoUtils::writeUint32(out, SaveableHeader::MAGIC_NUMBER);
    BinIoUtils::writeUint32(out, c.packed);
    BinIoUtils::writeString(out, "TestSaveable");
    BinIoUtils::writeInt32(out, 7);
    std::istringstream in(out.str());
    TestSaveable obj;
    const std::string err = expectRuntimeError(
        [&] { obj.load(in); },
        "Failed loading object from file: unsupported version. The input was "
        "saved by " +
            c.printed +
            "; this library, kestrova 1.5.5.4, loads only its own version.");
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

  // Neither a CTile nor a PTile of context 5 loads into an object of context
  // 9.
  for (const TestSaveable* source : {&ctile, &ptile}) {
    const std::string cls = source->getClassNameImpl();
    std::istringstream in(saved(*source));
    // The target takes the class name of the source, so the context id is the only difference and
    // the class check cannot be what fails.
    TestSaveable target(cls, 9);
    const std::string err = expectRuntimeError(
        [&] { target.load(in); },
        "loading failed due to mismatching contexts. The input of class " + cls +
            " belongs to the context with id 5, but the " + cls +
            " in memory belongs to the context with id 9.");
    EXPECT_EQ("Loading failed due to mismatching contexts.\n"
              "The input file belongs to context with id 5,\n"
              "while the context in memory has id 9.\n",
              err);
    EXPECT_FALSE(target.isPopulated());
  }
  // A saved PTile loaded into a CTile object names both classes.
  {
    std::istringstream in(saved(ptile));
    // Here the context ids agree and only the class differs. The message gives the class of the
    // target first, then that of the input.
    TestSaveable target("CTile", 5);
    const std::string err = expectRuntimeError(
        [&] { target.load(in); },
        "loading failed due to a mismatching class name field. Expecting: "
        "CTile. Received: PTile.");
    EXPECT_EQ("Loading failed due to a mismatching class name field. "
              "Expecting: CTile. Received: PTile.",
              err);
  }
}

TEST(SaveableTest, classNameLongerThanTheLimitIsCorrupt)
{
  // The stored length includes the closing zero: 99 characters make 100 and still load, 100
  // characters make 101 and are refused. Saving accepts both; the limit is applied on loading.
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
        // Position 0 means that the message starts with this text; what follows is left open.
        EXPECT_EQ(0, std::string(e.what()).find("Input stream is corrupt."));
      }
    }
  }
}

TEST(SaveableTest, truncatedStreamIsAnError)
{
  TestSaveable obj;
  obj.values = {1, 2, 3};
  // The header takes 4 + 4 + 4 + 13 + 4 = 29 bytes and the body 4 + 12, 45 in all. The prefixes
  // below end before the first byte, in the magic number, in the name length (10), in the name
  // (21) and in the last element (44).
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
    // The inner scope closes the file, so its bytes are on disk before the load opens it.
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
  // A stream in this state drops writes without throwing by default, so save() has to look at the
  // stream state to notice the loss.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(obj.save(out), std::runtime_error);
}

TEST(SaveableTest, missingFilesFailToOpen)
{
  TestSaveable obj;
  try {
    // The directory is missing, so the file can be neither opened for reading nor created by the
    // save below.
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
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and the braced list needs a single one. The storage passed is null, so the refusal has
  // to come from the object type alone.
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
  // Asking for a storage that is not attached is an assertion error rather than a runtime_error,
  // so callers test isInputStorageAttached() first.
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
  // The class name in the header selects the factory, and the result comes back as the base type;
  // the cast below proves that the registered class was built.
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
  // CTile is registered by the library for loading with a context; the context-free lookup does
  // not find it there.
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
  // The name was already registered during static initialization, so this attempt is the second
  // one.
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
  // This factory is never called: the test is about the registration only, so a null result does
  // no harm.
  Saveable::SaveableFactory withCtx =
      [](const HeContext&, const SaveableHeader&,
         std::istream&) -> std::shared_ptr<Saveable> { return nullptr; };
  // The entry stays in the registry after the test, so no other code may register this name.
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
  // An empty title drops the title line, VERBOSITY_NONE prints nothing at all, and VERBOSITY_LOW
  // with a title prints both the title line and the text.
  std::ostringstream a, b, c;
  basic.debugPrint("", VERBOSITY_REGULAR, a);
  EXPECT_EQ("Object (detailed printing not implemented yet)", a.str());
  basic.debugPrint("t", VERBOSITY_NONE, b);
  EXPECT_EQ("", b.str());
  basic.debugPrint("t", VERBOSITY_LOW, c);
  EXPECT_EQ("SaveableBasic t:\nObject (detailed printing not implemented yet)",
            c.str());
}

namespace {

// A saveable whose body is another saveable (loaded with its own header).
class OuterSaveable : public TestSaveable
{
public:
  // The saved form is the outer header, then the complete inner object with a header of its own.
  // Loading therefore nests one load() in another, which is how an error comes to name both the
  // object and its part.
  OuterSaveable() : TestSaveable("OuterSaveable", 7) {}
  void saveImpl(std::ostream& out) const override { inner.save(out); }
  void loadImpl(std::istream& in) override { inner.load(in); }
  TestSaveable inner{"InnerSaveable", 7};
};

// A saveable whose body fails to save after some bytes.
class FailingSaveable : public TestSaveable
{
public:
  // Throws after 4 bytes of the body have been written, so the save breaks off with partial output
  // rather than before it starts.
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeInt32(out, 1);
    throw std::invalid_argument("body refused");
  }
};

// Runs f and returns the text of its exception, which must be exactly of type E. The catch would
// also accept classes derived from E, so the typeid comparison rules those out. Other types pass
// through and fail the test; no exception at all records a failure and returns an empty text.
template <class E, class F>
std::string messageOf(F f)
{
  try {
    f();
  } catch (const E& e) {
    EXPECT_EQ(typeid(e), typeid(E));
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

} // namespace

// A refused load names the object, the failing part of it and the source,
// after the error's own text; the error keeps its type.
TEST(SaveableTest, refusedLoadsNameTheObjectAndTheSource)
{
  // Keeps the lines that the refused loads print out of the test output.
  CerrCapture quiet;
  const std::string badMagic = std::string(4, '\0') + bytesOf({0xff, 0xff, 0xff, 0xff});
  const std::string magicText =
      "Input file is corrupt, or not an Kestrova file. Its first 4 bytes are 0, "
      "where a saved object starts with 4b535452.\n";

  // From a buffer, by class name without a context too; a stream given by
  // the caller gets no line.
  TestSaveable obj;
  // traceLoad() is given no class name here; the line names TestSaveable because the object being
  // loaded is known.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::istringstream in(badMagic);
              Saveable::traceLoad("", "a buffer", [&] { obj.load(in); });
            }),
            magicText + "While loading an object of class TestSaveable from a buffer.");
  // The load fails at the magic number, before any class name has been read, so the line can only
  // speak of a saved object.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::istringstream in(badMagic);
              Saveable::traceLoad("", "a buffer", [&] { Saveable::loadWithoutContext(in); });
            }),
            magicText + "While loading a saved object from a buffer.");
  // No traceLoad() around this one: the text ends without the added line, hence without the
  // newline that ends magicText.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::istringstream in(badMagic);
              Saveable::loadWithoutContext(in);
            }),
            magicText.substr(0, magicText.size() - 1));

  // From a file.
  const std::string file = "SaveableTest_badMagic.bin";
  {
    std::ofstream f(file, std::ios::binary);
    f << badMagic;
  }
  // The file functions add the line by themselves, with the file name as the source.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { obj.loadFromFile(file); }),
            magicText + "While loading an object of class TestSaveable from file " + file + ".");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { Saveable::loadFromFileWithoutContext(file); }),
            magicText + "While loading a saved object from file " + file + ".");
  std::remove(file.c_str());

  // A part of an object fails: the outer object and the part are named, and
  // an out_of_range stays one.
  OuterSaveable outer;
  outer.inner.values = {1, 2};
  // This local variable hides the helper of the same name, which is why the helper is called with
  // its full qualification in this test.
  std::string saved = ::kestrova::saved(outer);
  // The inner body: count 2, then 1 and 2. It is the last thing written, so the search runs from
  // the end.
  const size_t at = saved.rfind(bytesOf({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_NE(at, std::string::npos);
  saved.replace(at, 4, bytesOf({0xe9, 0x03, 0, 0})); // 1001, above the reader's limit
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::istringstream in(saved);
              OuterSaveable target;
              Saveable::traceLoad("", "a buffer", [&] { target.load(in); });
            }),
            "BinIoUtils::readInt32Checked() failed: The loaded value (1001) doesn't fall in "
            "the specified valid range ([0, 1000]).\n"
            "While loading an object of class OuterSaveable from a buffer, in its part "
            "of class InnerSaveable.");
  std::string zeroName = ::kestrova::saved(outer);
  const size_t innerName = zeroName.find("InnerSaveable");
  ASSERT_NE(innerName, std::string::npos);
  // The 4 bytes before the name hold its length, 14 for 13 letters and the closing zero. Even an
  // empty name would store 1, so 0 cannot be a valid length.
  zeroName.replace(innerName - 4, 4, std::string(4, '\0')); // length 0
  EXPECT_EQ(messageOf<std::out_of_range>([&] {
              std::istringstream in(zeroName);
              OuterSaveable target;
              Saveable::traceLoad("", "a buffer", [&] { target.load(in); });
            }),
            "Input stream is corrupt.\nA stored string length of 0 is invalid\n"
            "While loading an object of class OuterSaveable from a buffer, in its part "
            "of class InnerSaveable.");

  // An object of no context, loaded from an input of a context.
  TestSaveable withContext("Schedule", 5);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              std::istringstream in(::kestrova::saved(withContext));
              // An id of -1 stands for no context, and the message says so instead of naming a
              // second context.
              TestSaveable noContext("Schedule", -1);
              noContext.load(in);
            }),
            "loading failed due to mismatching contexts. The input of class Schedule belongs "
            "to the context with id 5, but the Schedule in memory belongs to no context (its "
            "saved objects have context id -1).");

  // Errors of other types pass unchanged, and a load after a failure starts
  // afresh.
  std::istringstream good(::kestrova::saved(outer));
  // The earlier failures broke off inside nested loads; this nested load must not be affected by
  // them.
  OuterSaveable target;
  EXPECT_NO_THROW(target.load(good));
  // A class name and a source are given, yet an assert_error keeps its bare text.
  EXPECT_EQ(messageOf<assert_error>([&] {
              Saveable::traceLoad("X", "a buffer", [] { throw assert_error("kept"); });
            }),
            "kept");
}

// A save that fails half-way leaves the file as it was, or no file.
TEST(SaveableTest, failedSavesToFilesLeaveNothingBehind)
{
  const std::string file = "SaveableTest_failedSave.bin";
  // Removes what an earlier run may have left, so that the missing file below is the result of the
  // failed save.
  std::remove(file.c_str());
  FailingSaveable failing;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { failing.saveToFile(file); }),
            "body refused\nWhile saving an object of class " + failing.getClassNameImpl() +
                " to file " + file + ".");
  EXPECT_FALSE(std::ifstream(file).good());

  TestSaveable obj;
  obj.values = {3};
  const std::streamoff n = obj.saveToFile(file);
  // The target exists now. The size and the content checked below are those of the earlier save,
  // which would be gone if the failing save had written straight over the file.
  EXPECT_THROW(failing.saveToFile(file), std::invalid_argument);
  std::ifstream f(file, std::ios::binary | std::ios::ate);
  EXPECT_EQ(n, static_cast<std::streamoff>(f.tellg()));
  TestSaveable loaded;
  loaded.loadFromFile(file);
  EXPECT_EQ(loaded.values, obj.values);
  std::remove(file.c_str());
}
