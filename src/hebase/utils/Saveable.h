#ifndef KESTROVA_HEBASE_UTILS_SAVEABLE_H_
#define KESTROVA_HEBASE_UTILS_SAVEABLE_H_

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "hebase/utils/SaveableBasic.h"

namespace kestrova {

struct FileSafeWriteOptions;
class HeContext;
class SafeFileWriter;
class SaveableHeader;
class Storage;

/// Abstract base of every library object that is saved as a stand-alone
/// record. A saved object is a SaveableHeader (magic, version, class name,
/// context id), then the metadata of classes that allow storage, then the
/// class's own body.
///
/// An object may instead be bound to a named-buffer Storage: its header and
/// metadata then live in the buffers "header" and "metadata" and the class
/// moves further parts in and out of the storage on demand. Only classes whose
/// allowsStorage() answers true may be bound.
///
/// Loading by class name goes through two process-wide registries: one for
/// classes built with an HE context and one for classes built without one.
/// Every persistable class registers its factory while the library loads:
///
///   static bool registered = Saveable::internalRegisterSaveable(
///       "CTile", Saveable::makeFactory<CTile>());
///
/// Not thread-safe: one object is not loaded or bound from two threads at once.
class Saveable : public SaveableBasic
{
public:
  /// Builds an object of a class of the context registry from an already read
  /// header and the rest of the stream.
  using SaveableFactory = std::function<std::shared_ptr<Saveable>(
      const HeContext&, const SaveableHeader&, std::istream&)>;

  /// Builds an object of a class of the context-free registry.
  using SaveableNoContextFactory = std::function<std::shared_ptr<Saveable>(
      const SaveableHeader&, std::istream&)>;

  using SaveableMap = std::map<std::string, SaveableFactory>;
  using SaveableNoContextMap = std::map<std::string, SaveableNoContextFactory>;

  ~Saveable() override;

  /// Writes the whole saved object: header, metadata (when the class allows
  /// storage) and body. Returns the number of bytes written. Fails when a
  /// storage is bound or when the stream ends up in a failed state; an
  /// object that validateSave refuses writes nothing.
  std::streamoff save(std::ostream& out) const final;

  /// Refuses, before save or flushToStorage writes anything (the header
  /// included), an object that cannot be saved as it is, with the error its
  /// saving would raise. The base accepts every object; a class whose body
  /// cannot be written in some states (not initialised, a mode it does not
  /// save) refuses them here, so that a refused save leaves the stream as it
  /// was.
  virtual void validateSave() const;

  /// Reads a whole saved object into this object, checking magic, version,
  /// class name and context id. Returns the number of bytes read.
  /// Loads from a file or a buffer name the object on failure (see
  /// traceLoad).
  std::streamoff load(std::istream& in) final;

  /// The id written into the header and compared on load.
  virtual int getContextId() const = 0;

  /// Writes the metadata of a class that allows storage. The base writes
  /// nothing and asserts allowsStorage().
  virtual void saveMetadata(std::ostream& out) const;

  /// Reads the metadata of a class that allows storage. The base reads nothing
  /// and asserts allowsStorage().
  virtual void loadMetadata(std::istream& in);

  /// Writes the class's own body.
  virtual void saveImpl(std::ostream& out) const = 0;

  /// Reads the class's own body.
  virtual void loadImpl(std::istream& in) = 0;

  /// The class name written into the header and used as the registry key.
  virtual std::string getClassNameImpl() const = 0;

  /// Whether objects of this class may be bound to a Storage. False here.
  virtual bool allowsStorage() const;

  /// Saves this object into the file fileName through a temporary file that
  /// is renamed into place once the whole record is written
  /// (FileUtils::writeFileSafely): a failed save leaves no file behind and an
  /// existing file unchanged, and a symbolic link at fileName is refused
  /// (saveFile: a refusal names the class and the file).
  std::streamoff saveToFile(const std::string& fileName) const;

  /// Loads this object from the file fileName (loadFile: a refusal names
  /// the class and the file).
  std::streamoff loadFromFile(const std::string& fileName);

  /// Runs load, which reads an object of class className (empty when not
  /// known yet) from source ("file <path>", "a buffer"; empty for a stream
  /// given by the caller, who knows what it reads). Loads run inside one
  /// another (an object and its parts) are traced together, per thread. When
  /// the outermost one fails and a source was named, an error of one of the
  /// standard exception types (exactly runtime_error, invalid_argument,
  /// out_of_range, length_error, logic_error, domain_error, range_error,
  /// overflow_error or underflow_error) is rethrown with its type, its text
  /// and the line "\nWhile loading an object of class <outermost class>
  /// from <source>" + (", in its part of class <innermost failing class>"
  /// when that is another) + "."; the outermost class is the first that a
  /// load names, else expectedClass (the class the caller asked for, named
  /// when the input fails before it says its own), else "a saved object"
  /// stands for it. Any other error passes unchanged. Every loader of a file
  /// (loadFile), of a storage buffer (Storage::readBuffer) and the Python
  /// loaders from bytes name their source.
  static void traceLoad(const std::string& className,
                        const std::string& source,
                        const std::function<void()>& load,
                        const std::string& expectedClass = "");

  /// The one road of every load from a file: opens fileName
  /// (openBinaryIfstream: "Failed to open file <path>" when it cannot be
  /// opened) and runs read on the stream, so that a refusal names the class
  /// and the file with its cause, whichever entry the caller used: a failure
  /// of the stream (the file ends early or cannot be read) becomes
  /// FileUtils::readingFile's error about what ("a saved object", "an HE
  /// context"...), and every refusal gets traceLoad's line with the source
  /// "file <fileName>" (className as traceLoad's expectedClass).
  static void loadFile(const std::string& fileName,
                       const std::string& className,
                       const std::string& what,
                       const std::function<void(std::istream&)>& read);

  /// Runs save, which writes an object of class className to target ("file
  /// <path>", "storage buffer <name>"). When it fails, an error of one of
  /// the standard exception types that traceLoad lists is rethrown with its
  /// type, its text and the line "\nWhile saving an object of class
  /// <className> to <target>."; any other error passes unchanged. Saves run
  /// inside one another add the line once, for the outermost.
  static void traceSave(const std::string& className,
                        const std::string& target,
                        const std::function<void()>& save);

  /// The one road of every save to a file: writes fileName through
  /// FileUtils::writeFileSafely with options (a failed save leaves no file
  /// behind and an existing file unchanged; the file system's reason is the
  /// cause of a failed write) inside traceSave with the target "file
  /// <fileName>". Returns the number of bytes written.
  static std::streamoff saveFile(const std::string& fileName,
                                 const std::string& className,
                                 const std::function<void(std::ostream&)>& write);
  static std::streamoff saveFile(const std::string& fileName,
                                 const std::string& className,
                                 const std::function<void(std::ostream&)>& write,
                                 const FileSafeWriteOptions& options);

  /// A new file at path for binary output, with exceptions on the fail and
  /// bad states, written as saveToFile writes one (FileUtils::
  /// writeFileSafely): never through a link at path, and in place only once
  /// commit() is called (released without it, nothing is written).
  static std::unique_ptr<SafeFileWriter> openBinaryOfstream(const std::string& path);

  /// Opens path for binary input with exceptions on the fail and bad states.
  static std::ifstream openBinaryIfstream(const std::string& path);

  /// Writes a header made of getClassNameImpl() and getContextId().
  void saveHeader(std::ostream& out) const;

  /// Checks the stored class name and context id against this object: an
  /// object of another class or of another context is refused.
  void verifyHeader(const SaveableHeader& header) const;

  /// The rest of load() for a header the caller has already read: verify the
  /// header, read metadata and body, mark the object populated.
  void loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header);

  /// Binds this (empty) object to an input storage and reads its header and
  /// metadata from the buffers "header" and "metadata". On failure the storage
  /// is unbound again.
  void attachInputStorage(const std::shared_ptr<Storage>& storage);

  /// Binds this (empty) object to an output storage and writes its header into
  /// the buffer "header". On failure the storage is unbound again.
  void attachOutputStorage(const std::shared_ptr<Storage>& storage);

  /// Writes the metadata into the buffer "metadata" of the bound output storage.
  void flushToStorage();

  bool isInputStorageAttached() const;
  bool isOutputStorageAttached() const;

  /// The bound input storage; asserts isInputStorageAttached().
  std::shared_ptr<Storage> getInputStorage() const;

  /// The bound output storage; asserts isOutputStorageAttached().
  std::shared_ptr<Storage> getOutputStorage();

  /// Marks the object as (partly) filled; classes call it when they start
  /// filling an object by other means than load().
  void markPopulated() { populated = true; }

  bool isPopulated() const { return populated; }

  // ----- Loading by class name -----

  /// The registry of classes built with an HE context (built on first use).
  static SaveableMap& getRegisteredSaveableMap();

  /// The registry of classes built without an HE context (built on first use).
  static SaveableNoContextMap& getRegisteredSaveableNoContextMap();

  /// Registers a factory of the context registry. Fails with
  /// "Duplicate load function of object <className>" when the name is taken.
  static bool internalRegisterSaveable(const std::string& className,
                                       const SaveableFactory& factory);

  /// Registers a factory of the context-free registry (same rule).
  static bool internalRegisterSaveableNoContext(
      const std::string& className,
      const SaveableNoContextFactory& factory);

  /// Loads any object of the context registry from in.
  static std::shared_ptr<Saveable> load(const HeContext& he, std::istream& in);

  /// Loads any object of the context-free registry from in.
  static std::shared_ptr<Saveable> loadWithoutContext(std::istream& in);

  /// Loads any object of the context registry from the file fileName
  /// (loadFile).
  static std::shared_ptr<Saveable> loadFromFile(const HeContext& he,
                                                const std::string& fileName);

  /// Loads any object of the context-free registry from the file fileName.
  static std::shared_ptr<Saveable> loadFromFileWithoutContext(
      const std::string& fileName);

  /// Loads an object of the context registry and requires it to be a T.
  template <class T>
  static std::shared_ptr<T> loadAndVerifyClass(const HeContext& he,
                                               std::istream& in,
                                               const std::string& typeName)
  {
    std::shared_ptr<Saveable> obj = load(he, in);
    std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
    if (!res)
      throwWrongClass(typeName, *obj);
    return res;
  }

  /// Loads an object of the context registry from the file fileName and
  /// requires it to be a T (loadAndVerifyClass through loadFile): a refusal,
  /// the class check's included, names the class and the file, the class
  /// being typeName while the file has not said its own.
  template <class T>
  static std::shared_ptr<T> loadAndVerifyClassFromFile(const HeContext& he,
                                                       const std::string& fileName,
                                                       const std::string& typeName)
  {
    std::shared_ptr<T> res;
    loadFile(fileName, typeName, "a saved object",
             [&](std::istream& in) { res = loadAndVerifyClass<T>(he, in, typeName); });
    return res;
  }

  /// The usual factory of the context registry: constructs a T from the
  /// context and loads it after the already read header.
  template <class T>
  static SaveableFactory makeFactory()
  {
    return [](const HeContext& he, const SaveableHeader& header,
              std::istream& in) -> std::shared_ptr<Saveable> {
      std::shared_ptr<T> obj = std::make_shared<T>(he);
      obj->loadAfterLoadingHeader(in, header);
      return obj;
    };
  }

  /// The usual factory of the context-free registry: default-constructs a T
  /// and loads it after the already read header.
  template <class T>
  static SaveableNoContextFactory makeNoContextFactory()
  {
    return [](const SaveableHeader& header,
              std::istream& in) -> std::shared_ptr<Saveable> {
      std::shared_ptr<T> obj = std::make_shared<T>();
      obj->loadAfterLoadingHeader(in, header);
      return obj;
    };
  }

protected:
  Saveable() = default;
  Saveable(const Saveable&) = default;
  Saveable& operator=(const Saveable&) = default;

private:
  [[noreturn]] static void throwWrongClass(const std::string& typeName,
                                           const Saveable& found);

  void loadMetadataAndBody(std::istream& in);

  /// The bound storage; empty when none is bound.
  std::shared_ptr<Storage> storage;
  /// True when the bound storage is an input storage.
  bool storageIsInput = false;
  /// Set once the object has been (fully or partly) filled.
  bool populated = false;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_SAVEABLE_H_
