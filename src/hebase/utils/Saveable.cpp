/*
 * Writes and reads objects as a header, optional metadata and a body, over a stream, a file or a
 * bound Storage. A load reads the header and checks the stream before the class name is compared
 * or looked up; loads by name then pass the header to a registered factory, which builds the
 * object and reads the rest. File access runs inside traceLoad or traceSave, whose per-thread
 * state lets the outermost call add one line of context to an error. Binding to a Storage excludes
 * save and load on the same object, so the two ways of persisting never mix.
 */
#include "hebase/utils/Saveable.h"

#include <fstream>
#include <istream>
#include <ostream>
#include <typeinfo>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/Storage.h"

namespace kestrova {

namespace {

// A reader that hits the end of a stream without exceptions enabled leaves
// the stream failed instead of throwing; report that instead of returning a
// half-read object as a success.
void checkInputStream(const std::istream& in, const std::string& className)
{
  // fail() answers for failbit and badbit but not for eofbit alone, so an object whose last byte
  // is also the last of the stream passes.
  if (in.fail())
    throw std::runtime_error("Failed loading an object of class " + className +
                             ": the input stream ended early or could not be "
                             "read.");
}

// Stream error bits stay set until they are cleared, so one check after the last write also covers
// the writes before it.
void checkOutputStream(const std::ostream& out, const std::string& className)
{
  if (out.fail())
    throw std::runtime_error("Failed saving an object of class " + className +
                             ": the output stream could not be written.");
}

// The loads under way on this thread, for the message of a refused load.
struct LoadTrace
{
  // Loads entered and not left.
  int depth = 0;
  // Where the outermost load reads from ("file x", "a buffer"); empty for
  // a stream given by the caller.
  std::string source;
  // Class of the outermost object whose class is known.
  std::string outer;
  // The class the outermost caller asked for, named while no load has said
  // its class.
  std::string expected;
  // Class of the innermost object whose load failed.
  std::string failing;
};

LoadTrace& loadTrace()
{
  // One trace per thread, so loads running in parallel do not mix their names. Callers hold a
  // reference, and whatever they need after a reset must be copied first.
  thread_local LoadTrace trace;
  return trace;
}

// The line that a refused load adds to its error.
std::string describeLoad(const LoadTrace& t)
{
  // With source "file x", outer "A" and failing "B" the result is "\nWhile loading an object of
  // class A from file x, in its part of class B."; with outer, expected and failing all empty it
  // is "\nWhile loading a saved object from file x."
  const std::string& named = t.outer.empty() ? t.expected : t.outer;
  std::string s = "\nWhile loading ";
  s += named.empty() ? "a saved object" : "an object of class " + named;
  s += " from " + t.source;
  // When the outermost object itself failed, both names are equal and the part is left out.
  if (!t.failing.empty() && t.failing != t.outer)
    s += ", in its part of class " + t.failing;
  return s + ".";
}

// Rethrows the exception being handled with extra text after its message
// when it is exactly one of the standard types; otherwise unchanged.
template <class E>
bool rethrowIf(const std::exception& e, const std::string& extra)
{
  // typeid on the reference gives the dynamic type, so a derived exception does not match its
  // base. std::ios_base::failure, for example, is not taken for a runtime_error, which would lose
  // its type and error code.
  if (typeid(e) != typeid(E))
    return false;
  throw E(std::string(e.what()) + extra);
}

// Must be called from inside a catch handler: the bare throw below needs an exception being
// handled, and without one it ends the program.
[[noreturn]] void rethrowWithText(const std::string& extra)
{
  try {
    // Throwing again here gives access to the exception without a parameter. One that does not
    // derive from std::exception finds no handler below and leaves unchanged.
    throw;
  } catch (const std::exception& e) {
    // Each call either throws the extended copy or returns false, and since types must match
    // exactly, the order of these lines does not matter.
    rethrowIf<std::runtime_error>(e, extra);
    rethrowIf<std::invalid_argument>(e, extra);
    rethrowIf<std::out_of_range>(e, extra);
    rethrowIf<std::length_error>(e, extra);
    rethrowIf<std::logic_error>(e, extra);
    rethrowIf<std::domain_error>(e, extra);
    rethrowIf<std::range_error>(e, extra);
    rethrowIf<std::overflow_error>(e, extra);
    rethrowIf<std::underflow_error>(e, extra);
    // Reached when no listed type matched: the original object goes on, with its own type and
    // text.
    throw;
  }
}

} // namespace

Saveable::~Saveable() = default;

void Saveable::traceLoad(const std::string& className,
                         const std::string& source,
                         const std::function<void()>& load,
                         const std::string& expectedClass)
{
  LoadTrace& t = loadTrace();
  const bool outermost = t.depth == 0;
  if (outermost)
    t = LoadTrace();
  // The first source named wins. A buffer read during a file load does not replace the file, while
  // a load from a caller's stream, which names none, takes the source of a load inside it.
  if (t.source.empty())
    t.source = source;
  // Stays empty through loads that do not know their class yet, until a load inside them brings
  // the name.
  if (t.outer.empty())
    t.outer = className;
  if (t.expected.empty())
    t.expected = expectedClass;
  ++t.depth;
  try {
    load();
  } catch (...) {
    // The innermost handler runs first, so its class is kept while the error passes outwards. An
    // unnamed load stores an empty string and leaves the place to the next one out.
    if (t.failing.empty())
      t.failing = className;
    // Must happen on the failing path too; otherwise the next load on this thread would count as
    // nested and never add its line or clear the trace.
    --t.depth;
    if (!outermost)
      throw;
    // A stream's reader knows what it reads; files and buffers are named.
    const LoadTrace done = t;
    // Cleared before anything is thrown, so the thread's next load starts fresh; the message is
    // built from the copy.
    t = LoadTrace();
    if (done.source.empty())
      throw;
    rethrowWithText(describeLoad(done));
  }
  --t.depth;
  // A failure that an outer load caught and recovered from is forgotten.
  t.failing.clear();
  if (outermost)
    t = LoadTrace();
}

void Saveable::loadFile(const std::string& fileName,
                        const std::string& className,
                        const std::string& what,
                        const std::function<void(std::istream&)>& read)
{
  // Opened before the trace begins, so a failure to open gets no "While loading" line from this
  // call.
  std::ifstream in = openBinaryIfstream(fileName);
  // The class goes in as the expected one only, so the name found by a load inside wins: if the
  // caller asks for A and the file holds a B, the error speaks of B.
  traceLoad("", "file " + fileName, [&] {
    // Runs inside the trace, so that a stream failure is already turned into readingFile's error
    // when traceLoad sees it. A raw std::ios_base::failure would not match the types that get the
    // extra line.
    FileUtils::readingFile(fileName, what, [&] { read(in); });
  }, className);
  in.close();
}

void Saveable::traceSave(const std::string& className,
                         const std::string& target,
                         const std::function<void()>& save)
{
  // Saves under way on this thread: only the outermost adds its line.
  thread_local int depth = 0;
  // A nested save runs without a handler and its error travels to the outermost one. If A is saved
  // to a file and its part B to a buffer, the message names A and the file.
  if (depth > 0) {
    save();
    return;
  }
  ++depth;
  try {
    save();
  } catch (...) {
    // Restored before rethrowing, or later saves on this thread would be taken for nested ones and
    // lose their line.
    --depth;
    rethrowWithText("\nWhile saving an object of class " + className + " to " + target +
                    ".");
  }
  --depth;
}

std::streamoff Saveable::saveFile(const std::string& fileName,
                                  const std::string& className,
                                  const std::function<void(std::ostream&)>& write)
{
  // The header only declares FileSafeWriteOptions, so the default options are built here, where
  // the type is complete.
  return saveFile(fileName, className, write, FileSafeWriteOptions());
}

std::streamoff Saveable::saveFile(const std::string& fileName,
                                  const std::string& className,
                                  const std::function<void(std::ostream&)>& write,
                                  const FileSafeWriteOptions& options)
{
  std::streamoff res = 0;
  // The whole safe write is traced, so errors of creating or replacing the file get the line as
  // well as those of write.
  traceSave(className, "file " + fileName,
            [&] { res = FileUtils::writeFileSafely(fileName, write, options); });
  return res;
}

std::streamoff Saveable::save(std::ostream& out) const
{
  if (storage)
    throw std::runtime_error("Cannot save an object that is attached to a "
                             "Storage object. Flush to storage instead.");
  // The header's fields first (an object without its context is refused
  // as such), then the object's own refusals, all before the first byte.
  const SaveableHeader header(getClassNameImpl(), getContextId());
  validateSave();
  // Positions are taken relative to the start, so the record may begin anywhere in the stream:
  // from 100 to 356 the result is 256.
  const std::streampos start = out.tellp();
  header.save(out);
  if (allowsStorage())
    saveMetadata(out);
  saveImpl(out);
  // Comes before the final tellp, which gives -1 on a failed stream and would turn the byte count
  // into a meaningless negative number.
  checkOutputStream(out, getClassNameImpl());
  return out.tellp() - start;
}

std::streamoff Saveable::load(std::istream& in)
{
  if (storage)
    throw std::runtime_error("Cannot load an object that is attached to a "
                             "Storage object. Loading will be done "
                             "automatically.");
  const std::streampos start = in.tellg();
  traceLoad(getClassNameImpl(), "", [&] {
    SaveableHeader header(in);
    // Checked before the header is compared, so a header cut short is reported as an ended stream
    // and not as a wrong class or context.
    checkInputStream(in, getClassNameImpl());
    verifyHeader(header);
    loadMetadataAndBody(in);
  });
  return in.tellg() - start;
}

void Saveable::loadAfterLoadingHeader(std::istream& in,
                                      const SaveableHeader& header)
{
  if (storage)
    throw std::runtime_error("Cannot load an object that is attached to a "
                             "Storage object. Loading will be done "
                             "automatically.");
  // The stream must stand just behind the header. Naming the class here is what tells the trace of
  // a load by class name which object is being read.
  traceLoad(getClassNameImpl(), "", [&] {
    verifyHeader(header);
    loadMetadataAndBody(in);
  });
}

void Saveable::loadMetadataAndBody(std::istream& in)
{
  // Same condition and order as in save(); changing one without the other makes the body start at
  // the wrong byte.
  if (allowsStorage())
    loadMetadata(in);
  loadImpl(in);
  checkInputStream(in, getClassNameImpl());
  // Set last, so a load that throws does not mark the object as populated.
  populated = true;
}

void Saveable::validateSave() const {}

void Saveable::saveMetadata(std::ostream&) const
{
  always_assert(allowsStorage());
}

void Saveable::loadMetadata(std::istream&)
{
  always_assert(allowsStorage());
}

bool Saveable::allowsStorage() const
{
  return false;
}

std::unique_ptr<SafeFileWriter> Saveable::openBinaryOfstream(const std::string& path)
{
  return std::make_unique<SafeFileWriter>(path);
}

std::ifstream Saveable::openBinaryIfstream(const std::string& path)
{
  return FileUtils::openIfstream(path,
                                 std::ios_base::binary,
                                 std::ios_base::failbit | std::ios_base::badbit);
}

std::streamoff Saveable::saveToFile(const std::string& fileName) const
{
  // Through a temporary file: a save that fails half-way leaves the file
  // as it was.
  std::streamoff res = 0;
  // The returned count is the one save() measures, not the one saveFile returns.
  saveFile(fileName, getClassNameImpl(), [&](std::ostream& out) { res = save(out); });
  return res;
}

std::streamoff Saveable::loadFromFile(const std::string& fileName)
{
  std::streamoff res = 0;
  loadFile(fileName, getClassNameImpl(), "a saved object",
           [&](std::istream& in) { res = load(in); });
  return res;
}

void Saveable::saveHeader(std::ostream& out) const
{
  SaveableHeader(getClassNameImpl(), getContextId()).save(out);
}

void Saveable::verifyHeader(const SaveableHeader& header) const
{
  const std::string myClassName = getClassNameImpl();
  // The class is compared before the context id, so an object that differs in both is reported by
  // its class.
  if (myClassName != header.getClassName())
    header.reportClassNameError(myClassName);
  // Plaintext tiles too: a plaintext encoded under other parameters (or
  // another scheme) would decode into other values.
  if (header.getContextId() != getContextId())
    header.reportContextIdError(getContextId(), myClassName);
}

// ----- Storage binding -----

void Saveable::attachOutputStorage(const std::shared_ptr<Storage>& st)
{
  // All refusals come before the first assignment, so a refused call leaves the object's binding
  // as it was.
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage)
    throw std::runtime_error(
        "This object is already attached to a Storage object");
  if (populated)
    throw std::runtime_error(
        "This object is already fully or partially populated, can only "
        "attach a storage to a completely empty object");
  if (!st)
    throw std::invalid_argument("attachOutputStorage: storage is null");
  storage = st;
  storageIsInput = false;
  try {
    // Only the header is written now; metadata follows in flushToStorage(). save() could not be
    // used here, since it refuses an object with a storage bound.
    storage->writeBuffer("header", getClassNameImpl(),
                         [&](std::ostream& out) { saveHeader(out); });
  } catch (...) {
    storage.reset();
    throw;
  }
}

void Saveable::flushToStorage()
{
  if (!isOutputStorageAttached())
    throw std::runtime_error("This object is not attached to a Storage "
                             "object, cannot flush. Save the object instead.");
  // Runs before the buffer is opened for writing, so an object that cannot be saved does not touch
  // "metadata".
  validateSave();
  // The body is not written here, and the storage stays bound afterwards, so save() goes on
  // refusing this object.
  storage->writeBuffer("metadata", getClassNameImpl(),
                       [&](std::ostream& out) { saveMetadata(out); });
}

void Saveable::attachInputStorage(const std::shared_ptr<Storage>& st)
{
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage)
    throw std::runtime_error("This object is already attached to a storage");
  if (populated)
    throw std::runtime_error(
        "This object is already fully or partially populated, can only "
        "attach a storage to a completely empty object");
  if (!st)
    throw std::invalid_argument("attachInputStorage: storage is null");
  storage = st;
  storageIsInput = false;
  try {
    const std::string className = getClassNameImpl();
    storage->readBuffer("header", className, [&](std::istream& in) {
      SaveableHeader header(in);
      checkInputStream(in, className);
      verifyHeader(header);
    });
    // Set once the header is accepted and before the metadata is read, because getInputStorage()
    // asserts it and loadMetadata may need the storage.
    storageIsInput = true;
    storage->readBuffer("metadata", className, [&](std::istream& in) {
      loadMetadata(in);
      checkInputStream(in, className);
    });
  } catch (...) {
    // Leave the object unbound, so that it stays usable after a failure.
    storage.reset();
    storageIsInput = false;
    throw;
  }
}

bool Saveable::isInputStorageAttached() const
{
  // With no storage bound, this and isOutputStorageAttached() are both false; with one bound,
  // exactly one of them is true.
  return storage && storageIsInput;
}

bool Saveable::isOutputStorageAttached() const
{
  return storage && !storageIsInput;
}

std::shared_ptr<Storage> Saveable::getInputStorage() const
{
  always_assert(isInputStorageAttached());
  return storage;
}

std::shared_ptr<Storage> Saveable::getOutputStorage()
{
  always_assert(isOutputStorageAttached());
  return storage;
}

// ----- Loading by class name -----

Saveable::SaveableMap& Saveable::getRegisteredSaveableMap()
{
  // A function-local static exists from its first use, so registrations made by static
  // initialisers of other source files work in whatever order those run.
  static SaveableMap map;
  return map;
}

Saveable::SaveableNoContextMap& Saveable::getRegisteredSaveableNoContextMap()
{
  static SaveableNoContextMap map;
  return map;
}

bool Saveable::internalRegisterSaveable(const std::string& className,
                                        const SaveableFactory& factory)
{
  SaveableMap& map = getRegisteredSaveableMap();
  // emplace would silently keep the first factory, so a taken name is refused explicitly. Thrown
  // while a namespace-scope static is initialised, this error ends the program.
  if (map.count(className) > 0)
    throw std::runtime_error("Duplicate load function of object " + className);
  map.emplace(className, factory);
  return true;
}

bool Saveable::internalRegisterSaveableNoContext(
    const std::string& className,
    const SaveableNoContextFactory& factory)
{
  SaveableNoContextMap& map = getRegisteredSaveableNoContextMap();
  // Only this registry is searched, so a name may stand once in each of the two.
  if (map.count(className) > 0)
    throw std::runtime_error("Duplicate load function of object " + className);
  map.emplace(className, factory);
  return true;
}

std::shared_ptr<Saveable> Saveable::load(const HeContext& he, std::istream& in)
{
  std::shared_ptr<Saveable> res;
  // No class is named because it is known only after the header is read; the factory's own load
  // supplies it to the trace.
  traceLoad("", "", [&] {
    SaveableHeader header(in);
    checkInputStream(in, header.getClassName());
    const SaveableMap& map = getRegisteredSaveableMap();
    auto it = map.find(header.getClassName());
    if (it == map.end())
      throw std::runtime_error("File contains unrecognized Saveable object " +
                               header.getClassName());
    // The header is already consumed, so the factory receives it along with the stream and must
    // read only what follows.
    res = it->second(he, header, in);
  });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadWithoutContext(std::istream& in)
{
  std::shared_ptr<Saveable> res;
  traceLoad("", "", [&] {
    SaveableHeader header(in);
    checkInputStream(in, header.getClassName());
    // A class registered only with a context is not found here, even if its data is intact.
    const SaveableNoContextMap& map = getRegisteredSaveableNoContextMap();
    auto it = map.find(header.getClassName());
    if (it == map.end())
      throw std::runtime_error(
          "File contains unrecognized Saveable object (no context)" +
          header.getClassName());
    res = it->second(header, in);
  });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadFromFile(const HeContext& he,
                                                 const std::string& fileName)
{
  std::shared_ptr<Saveable> res;
  // No class is expected, so a failure before the header gives a name is described as "a saved
  // object".
  loadFile(fileName, "", "a saved object",
           [&](std::istream& in) { res = load(he, in); });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadFromFileWithoutContext(
    const std::string& fileName)
{
  std::shared_ptr<Saveable> res;
  loadFile(fileName, "", "a saved object",
           [&](std::istream& in) { res = loadWithoutContext(in); });
  return res;
}

void Saveable::throwWrongClass(const std::string& typeName,
                               const Saveable& found)
{
  throw std::runtime_error("Expected input to contain an object of type " +
                           typeName + ". Instead found " +
                           found.getClassNameImpl());
}

} // namespace kestrova
