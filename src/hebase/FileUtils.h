#ifndef KESTROVA_HEBASE_FILEUTILS_H_
#define KESTROVA_HEBASE_FILEUTILS_H_

#include <fstream>
#include <functional>
#include <ios>
#include <istream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova {

/// How FileUtils::writeFileSafely creates and installs a file.
struct FileSafeWriteOptions
{
  /// Create the file with mode 0600 (the owner reads and writes, nobody
  /// else anything), whatever the umask; for files that hold secrets.
  bool ownerOnly = false;
  /// Replace what is at the path (a regular file); when false, the write
  /// fails if anything at all is at the path, a dangling link included.
  bool replace = true;
  /// Flush the file to its device before it is put into place.
  bool sync = false;
};

/// A file being written the way FileUtils::writeFileSafely writes one, for
/// writers that keep the stream open across calls: the bytes go to a
/// temporary file created next to the path with O_CREAT | O_EXCL |
/// O_NOFOLLOW, and commit() puts it into place (see writeFileSafely for what
/// is at the path then). Destroyed without commit(), it removes the
/// temporary and leaves the path as it was. The stream has exceptions on for
/// the fail and bad states.
class SafeFileWriter : public std::ostream
{
public:
  /// Creates the temporary; what is at path is checked first. Fails as
  /// writeFileSafely does.
  explicit SafeFileWriter(const std::string& path,
                          const FileSafeWriteOptions& options = FileSafeWriteOptions());
  ~SafeFileWriter() override;
  SafeFileWriter(const SafeFileWriter&) = delete;
  SafeFileWriter& operator=(const SafeFileWriter&) = delete;

  /// Writes out what is buffered, closes the temporary and puts it at the
  /// path. Returns the number of bytes written. A second call fails.
  std::streamoff commit();

  /// A failure of the stream with the system's reason, as
  /// std::runtime_error "Failed to write file <path>: <reason>", when the
  /// file system caused it; otherwise returns (the caller rethrows).
  void translateStreamFailure() const;

  const std::string& getPath() const { return path; }

private:
  struct Impl;
  std::string path;
  std::unique_ptr<Impl> impl;
};

/// The library's file-system operations. All static; no state.
///
/// The library reaches the file system through these functions only, and
/// each of them, like each that takes a path apart (extractExtension...),
/// refuses a path that holds a NUL byte before it does anything, with
/// std::invalid_argument "embedded null byte in path <path>" (the NUL shown
/// as \x00), as Python's own open() refuses one: the system calls take C
/// strings, which end at the first NUL, so such a path would name another
/// file (the part before the NUL), and Boost takes such a path apart as that
/// other one.
///
/// Everything that deletes (removeDir, createCleanDir) refuses paths whose
/// removal would destroy more than a working directory of the library: the
/// empty path, the file-system root, ".", "..", the home directory and its
/// ancestors, the working directory and its ancestors, and any path (symbolic
/// links included) that resolves to one of them.
class FileUtils
{
public:
  FileUtils() = delete;

  /// Opens path with mode | in; throws std::runtime_error
  /// "Failed to open file <path>" on failure; then sets the exception mask.
  static std::ifstream openIfstream(const std::string& path,
                                    std::ios_base::openmode mode = std::ios_base::binary,
                                    std::ios_base::iostate exceptionMask =
                                        std::ios_base::failbit | std::ios_base::badbit);

  /// Opens path with mode | out; failure and exception mask as openIfstream.
  /// A plain open that follows links: the library's own writers use
  /// writeFileSafely or SafeFileWriter instead.
  static std::ofstream openOfstream(const std::string& path,
                                    std::ios_base::openmode mode = std::ios_base::binary,
                                    std::ios_base::iostate exceptionMask =
                                        std::ios_base::failbit | std::ios_base::badbit);

  /// How writeFileSafely creates and installs a file.
  using SafeWriteOptions = FileSafeWriteOptions;

  /// Writes the file at path, and nothing else: write() fills a temporary
  /// file created in the same directory with O_CREAT | O_EXCL | O_NOFOLLOW,
  /// which is renamed into place only once it is complete (with
  /// options.replace false it is linked into place, which fails when the
  /// name is taken). So a failed write leaves path as it was and no
  /// temporary behind, a symbolic link is never followed (one at path is
  /// refused), and a hard link at path is replaced, its other names keeping
  /// their content. A new file that replaces a regular file keeps that
  /// file's permissions, unless options.ownerOnly asks for 0600.
  ///
  /// The stream given to write() has exceptions on for the fail and bad
  /// states. Errors of write() pass unchanged; a failure of the file system
  /// is std::runtime_error "Failed to open file <path>: <reason>" when the
  /// file cannot be created, else "Failed to write file <path>: <reason>".
  /// Returns the number of bytes written.
  static std::streamoff writeFileSafely(const std::string& path,
                                        const std::function<void(std::ostream&)>& write,
                                        const SafeWriteOptions& options = SafeWriteOptions());

  /// Runs read, which reads from the file at path; a stream failure (the file
  /// ends early or cannot be read) becomes std::runtime_error "Failed to load
  /// <what> from file <path>: the file ends early or cannot be read (is it
  /// <what> file?)" instead of the stream's own "basic_ios::clear" message.
  static void readingFile(const std::string& path,
                          const std::string& what,
                          const std::function<void()>& read);

  /// The error that readingFile raises for a failure of the stream while
  /// what was read from the file at path.
  static std::runtime_error readFailure(const std::string& path, const std::string& what);

  /// True when path exists as any kind of file (symbolic links followed).
  static bool fileExists(const std::string& path);

  /// What is at a path (fileType).
  enum class FileType
  {
    NONE, ///< nothing, or nothing that can be looked at (no permission)
    REGULAR,
    DIRECTORY,
    SYMLINK, ///< only when links are not followed
    OTHER
  };

  /// What is at path; with followLinks false a symbolic link itself is
  /// looked at (a dangling one included), never followed.
  static FileType fileType(const std::string& path, bool followLinks = true);

  /// True when anything is at path, a symbolic link (dangling or not)
  /// included: the link itself is looked at, never followed.
  static bool pathTaken(const std::string& path);

  /// Creates one directory; an existing directory is left unchanged. A missing
  /// parent fails with the file-system error.
  static void createDir(const std::string& path);

  /// Creates the directory and all missing parents.
  static void createDirRecursive(const std::string& path);

  /// Creates a fresh directory named by getUniqueTempDir and returns its
  /// path; the base temporary directory is created for it when missing
  /// (writeIntoTempDir). Remove it with removeUniqueTempDir.
  static std::string createUniqueTempDir();

  /// Removes a directory of createUniqueTempDir and everything below it,
  /// then the base temporary directory when it was created for it and
  /// nothing else is left in it (removeTempDirIfEmpty). Fails as removeDir.
  static void removeUniqueTempDir(const std::string& path);

  /// Removes path and everything below it when it exists. Fails with
  /// std::runtime_error for names shorter than 3 characters and for protected
  /// paths (see the class comment).
  static void removeDir(const std::string& path);

  /// Removes path if it exists and creates it again, empty (one level).
  /// Fails for names with fewer than 3 characters after the first '/' and for
  /// protected paths.
  static void createCleanDir(const std::string& path);

  /// Extension of the last path element with its dot ("" when none).
  static std::string extractExtension(const std::string& path);

  /// The last path element.
  static std::string extractFilename(const std::string& path);

  /// The path without its last element.
  static std::string extractDirectory(const std::string& path);

  /// True when s contains '/' or '\'.
  static bool pathHasSeparators(const std::string& s);

  /// Moves every stream to absolute position 0.
  static void rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams);

  /// Prints "Size of <label or path>: <value> <unit>" to standard output.
  static void reportFileSize(const std::string& path, const std::string& label = "");

  /// The extension of each name, in order; each must be in validExtensions
  /// unless that set is empty (std::invalid_argument otherwise).
  static std::vector<std::string> extractFileExtensions(
      const std::vector<std::string>& files,
      const std::set<std::string>& validExtensions);

  /// Orders files, and streams with them (when streams is not empty), by
  /// extension; stable for equal extensions.
  static void sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                              std::vector<std::string>& files,
                              const std::set<std::string>& validExtensions);

  /// Throws std::runtime_error when removing path would remove a protected
  /// directory (see the class comment). Used by every deleting operation.
  static void checkSafeToRemove(const std::string& path);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_FILEUTILS_H_
