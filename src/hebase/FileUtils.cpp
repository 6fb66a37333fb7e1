/*
 * Wraps POSIX and Boost file operations so that a finished file appears at its path in one step
 * and deletions refuse the root, home and working directories. A SafeFileWriter streams through a
 * DescriptorBuffer into a temporary file beside the target; commit() flushes and closes it, then
 * renames or links it to its final name, while destruction without commit() removes it.
 * writeFileSafely runs a callback on such a writer and commits when the callback returns.
 * removeDir, and createCleanDir through it, ask checkSafeToRemove before deleting. Functions that
 * take a path pass it through checkedPath before the system sees it.
 */
#include "hebase/FileUtils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace fs = boost::filesystem;

namespace kestrova {

namespace {

// The path as an absolute path with symbolic links, "." and ".." resolved as
// far as it exists; empty when it cannot be determined.
fs::path resolved(const fs::path& p)
{
  boost::system::error_code ec;
  fs::path abs = fs::absolute(p);
  fs::path r = fs::weakly_canonical(abs, ec);
  // On an error the result is only tidied as text: "." and ".." are folded, but links stay
  // unresolved.
  if (ec)
    return abs.lexically_normal();
  return r;
}

// Paths are compared element by element, so "/home/u/" and "/home/u" would count as different.
// This brings both to one form: "/home/u/" and "/home/u/." become "/home/u". The root survives:
// "//" stops at one character, and "/." is cut to nothing and then turned back into "/".
fs::path stripTrailingSeparator(fs::path p)
{
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  if (s.size() > 1 && s.size() >= 2 && s.substr(s.size() - 2) == "/.")
    s.resize(s.size() - 2);
  return fs::path(s.empty() ? "/" : s);
}

// Appends the path and each parent up to the root: "/home/u/w" adds "/home/u/w", "/home/u",
// "/home" and "/". A relative path ends the loop when its parent is empty.
void addWithAncestors(std::vector<fs::path>& out, fs::path p)
{
  p = stripTrailingSeparator(p);
  while (!p.empty()) {
    out.push_back(p);
    if (p == p.root_path())
      break;
    fs::path parent = p.parent_path();
    if (parent == p)
      break;
    p = parent;
  }
}

// Both sources are asked because HOME can be unset or differ from the user database. The result
// has none, one or two entries, and equal entries do no harm to the caller, which only compares
// against them.
std::vector<std::string> homeDirectories()
{
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    homes.emplace_back(h);
  struct passwd pwd;
  struct passwd* result = nullptr;
  // getpwuid_r stores the strings of the entry in this buffer, so pw_dir is valid only while the
  // buffer lives; it is copied into homes before the return.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0')
    homes.emplace_back(result->pw_dir);
  return homes;
}

// An output buffer over a file descriptor it does not own. A failing write
// makes the stream bad and keeps the system's error number.
class DescriptorBuffer : public std::streambuf
{
public:
  explicit DescriptorBuffer(int fd) : fd(fd), buffer(1 << 16)
  {
    setp(buffer.data(), buffer.data() + buffer.size());
  }

  // The buffer may have held secrets: it is cleared before it is freed.
  ~DescriptorBuffer() override
  {
    // The writes go through a volatile pointer because the compiler could otherwise drop stores to
    // memory that is about to be freed. Bytes still waiting here are wiped, not written out, so a
    // flush must come first if they matter.
    volatile char* p = buffer.data();
    for (size_t i = 0; i < buffer.size(); ++i)
      p[i] = 0;
  }

  int error() const { return err; }

protected:
  // Called when the put area is full. Once drain() has emptied it there is room for ch; an eof
  // argument means that there is no character to store, just the flush. not_eof() keeps the result
  // for that case from looking like a failure.
  int_type overflow(int_type ch) override
  {
    if (!drain())
      return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return drain() ? 0 : -1; }

  // The current output position (the bytes written so far), or a move to
  // a position from the start, after which writing overwrites the bytes
  // there (a header written again once the body is known).
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override
  {
    if ((which & std::ios_base::out) == 0)
      return pos_type(off_type(-1));
    // This is what tellp() asks for: bytes already written plus those still buffered. With 65536
    // flushed and 10 waiting, the answer is 65546.
    if (dir == std::ios_base::cur && off == 0)
      return pos_type(static_cast<off_type>(flushed + (pptr() - pbase())));
    if (dir != std::ios_base::beg)
      return pos_type(off_type(-1));
    return seekpos(pos_type(off), which);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    const off_type to = static_cast<off_type>(pos);
    // The buffered bytes belong at the old offset, so they must be written before the descriptor
    // moves.
    if ((which & std::ios_base::out) == 0 || to < 0 || !drain())
      return pos_type(off_type(-1));
    if (::lseek(fd, static_cast<off_t>(to), SEEK_SET) < 0) {
      err = errno;
      return pos_type(off_type(-1));
    }
    // From here on flushed is an offset, not a total. After 100 bytes, a seek to 0 and 8 more
    // bytes, it stands at 8 while the file still holds 100; commit() therefore takes the size from
    // fstat().
    flushed = to;
    return pos;
  }

private:
  // Writes out what the buffer holds; false (with err set) on failure.
  bool drain()
  {
    const char* p = pbase();
    const char* end = pptr();
    // write() may accept fewer bytes than offered, so the loop goes on from where the last call
    // stopped. A call interrupted by a signal before it wrote anything is repeated.
    while (p < end) {
      const ssize_t n = ::write(fd, p, static_cast<size_t>(end - p));
      if (n < 0) {
        if (errno == EINTR)
          continue;
        err = errno;
        return false;
      }
      p += n;
      flushed += n;
    }
    // Makes the whole buffer free again; this is reached only when all of its bytes have been
    // written.
    setp(buffer.data(), buffer.data() + buffer.size());
    return true;
  }

  int fd;
  std::vector<char> buffer;
  // Bytes written to the descriptor.
  long long flushed = 0;
  // Stays 0 until a write or seek fails. translateStreamFailure() uses it to tell a system error
  // from a stream failure of another kind.
  int err = 0;
};

// A name for a temporary file next to fileName that no other writer of this
// or another process picks: a dot file with the process id, a counter and a
// random part.
std::string temporaryName(const fs::path& dir, const std::string& fileName)
{
  // The counter is shared by all threads and so is atomic, while each thread has its own generator
  // and needs no lock. Uniqueness does not rest on the name alone: the caller opens it with O_EXCL
  // and tries another name if it is taken.
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::ostringstream name;
  name << "." << fileName << ".tmp." << ::getpid() << "." << counter++ << "."
       << std::hex << random();
  // The name stays in the target's directory because rename() and link() work only within one file
  // system.
  return (dir / name.str()).string();
}

// Closes a descriptor and removes a temporary file unless released.
struct TemporaryFile
{
  // An empty path means that there is nothing to unlink, and fd -1 that there is nothing to close.
  // commit() sets each of them so as soon as the destructor must no longer act on it.
  std::string path;
  int fd = -1;

  ~TemporaryFile()
  {
    if (fd >= 0)
      ::close(fd);
    if (!path.empty())
      ::unlink(path.c_str());
  }
};

std::string reasonOf(int err)
{
  return std::strerror(err);
}

// The path, unless it holds a NUL byte (see the class comment). Every
// function here that reaches the file system or takes a path apart passes
// its path through this first, so nothing is read, created or removed for
// such a path, and no part of the cut path is taken for a part of it.
const std::string& checkedPath(const std::string& path)
{
  // Returns the argument itself, not a copy, so the result lives only as long as the caller's
  // string.
  if (path.find('\0') == std::string::npos)
    return path;
  std::string shown;
  // The NUL is spelled out because what() returns a C string, and a raw NUL would cut the message
  // short there.
  for (const char c : path)
    shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
  throw std::invalid_argument("embedded null byte in path " + shown);
}

[[noreturn]] void failToOpen(const std::string& path, const std::string& reason)
{
  throw std::runtime_error("Failed to open file " + path + ": " + reason);
}

[[noreturn]] void failToWrite(const std::string& path, const std::string& reason)
{
  throw std::runtime_error("Failed to write file " + path + ": " + reason);
}

} // namespace

void FileUtils::checkSafeToRemove(const std::string& path)
{
  checkedPath(path);
  if (path.empty())
    throw std::runtime_error("Refusing to remove an empty path");

  std::vector<fs::path> protectedPaths;
  // The root is listed on its own, so it is protected even when neither the working directory nor
  // a home can be found.
  protectedPaths.emplace_back("/");
  boost::system::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    addWithAncestors(protectedPaths, cwd);
    addWithAncestors(protectedPaths, resolved(cwd));
  }
  for (const auto& home : homeDirectories()) {
    addWithAncestors(protectedPaths, fs::path(home));
    addWithAncestors(protectedPaths, resolved(fs::path(home)));
  }

  const fs::path p(path);
  // Compare both the lexical form and the form with symbolic links resolved,
  // so that neither "a/.." nor a link to a protected directory gets through.
  const fs::path candidates[] = {stripTrailingSeparator(fs::absolute(p).lexically_normal()),
                                 stripTrailingSeparator(resolved(p))};
  // Only an exact match is refused, so directories below a protected one can be removed. With the
  // working directory "/home/u/w", the paths "/home/u" and "a/.." are refused, while
  // "/home/u/w/out" passes.
  for (const auto& c : candidates)
    for (const auto& prot : protectedPaths)
      if (c == prot)
        throw std::runtime_error("Refusing to remove " + path +
                                 ": it is the root, home or working directory or one of "
                                 "their ancestors");
}

std::ifstream FileUtils::openIfstream(const std::string& path,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  std::ifstream in(checkedPath(path), mode | std::ios_base::in);
  if (in.fail() || in.bad())
    throw std::runtime_error("Failed to open file " + path);
  // The mask is set only after the check above; set earlier, a failed open would raise the
  // stream's own exception instead of the message with the path.
  in.exceptions(exceptionMask);
  return in;
}

void FileUtils::readingFile(const std::string& path,
                            const std::string& what,
                            const std::function<void()>& read)
{
  // Only stream failures are reworded. Other exceptions from read(), such as a format error, reach
  // the caller unchanged.
  try {
    read();
  } catch (const std::ios_base::failure&) {
    throw readFailure(path, what);
  }
}

std::runtime_error FileUtils::readFailure(const std::string& path, const std::string& what)
{
  return std::runtime_error("Failed to load " + what + " from file " + path +
                            ": the file ends early or cannot be read (is it " + what +
                            " file?)");
}

std::ofstream FileUtils::openOfstream(const std::string& path,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  // With out alone, an existing file is emptied as it is opened; a caller that wants to keep the
  // content passes app or in as well.
  std::ofstream out(checkedPath(path), mode | std::ios_base::out);
  if (out.fail() || out.bad())
    throw std::runtime_error("Failed to open file " + path);
  out.exceptions(exceptionMask);
  return out;
}

namespace {

// What is at path now: a link is refused, and so is anything when nothing may
// be replaced; a regular file lends its permissions (when permissions is
// given).
void checkSafeWriteTarget(const std::string& path,
                          const FileSafeWriteOptions& options,
                          mode_t* permissions)
{
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means that the name is free. Another error, such as a directory that may not be
    // searched, leaves the state of the path unknown and ends the write.
    if (errno != ENOENT)
      failToOpen(path, reasonOf(errno));
    return;
  }
  if (S_ISLNK(st.st_mode))
    failToOpen(path, "it is a symbolic link, which is not followed");
  if (!options.replace)
    failToOpen(path, "a file of that name exists already");
  if (!S_ISREG(st.st_mode))
    failToOpen(path, "it is not a regular file");
  // The mask keeps the read, write and execute bits and drops set-user-ID, set-group-ID and
  // sticky. When nothing is at the path, *permissions is not touched, so the caller must set it
  // beforehand.
  if (permissions != nullptr)
    *permissions = st.st_mode & 0777;
}

} // namespace

struct SafeFileWriter::Impl
{
  FileSafeWriteOptions options;
  // Declared before the buffer so that it is destroyed after it: the buffer uses this descriptor
  // but does not own it.
  TemporaryFile tmp;
  std::unique_ptr<DescriptorBuffer> buffer;
  bool committed = false;
};

SafeFileWriter::SafeFileWriter(const std::string& path, const FileSafeWriteOptions& options)
    : std::ostream(nullptr), path(checkedPath(path)), impl(std::make_unique<Impl>())
{
  impl->options = options;
  const fs::path target(path);
  const std::string fileName = target.filename().string();
  // Catches paths such as "dir/", whose last element is empty or "." depending on how Boost splits
  // them.
  if (fileName.empty() || fileName == "." || fileName == "..")
    failToOpen(path, "the path does not name a file");
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  mode_t permissions = 0;
  checkSafeWriteTarget(path, options, &permissions);

  // The umask still reduces 0666, as for an ordinary new file.
  const mode_t createMode = options.ownerOnly ? (S_IRUSR | S_IWUSR) : 0666;
  // If a later step of the constructor throws, the destructor of SafeFileWriter does not run, but
  // impl is already complete, so its TemporaryFile still closes and removes the temporary.
  TemporaryFile& tmp = impl->tmp;
  // Only a name that is already taken leads to another try, and the 101st such clash (attempt 100)
  // gives up. Other errors fail at once, since a new name would not help.
  for (int attempt = 0; tmp.fd < 0; ++attempt) {
    const std::string name = temporaryName(dir, fileName);
    const int fd = ::open(name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          createMode);
    if (fd >= 0) {
      tmp.fd = fd;
      // Set only after open() has succeeded, so cleanup never unlinks a file that this writer did
      // not create.
      tmp.path = name;
    } else if (errno != EEXIST || attempt >= 100) {
      failToOpen(path, reasonOf(errno));
    }
  }
  // fchmod() is not subject to the umask, so the mode comes out exactly as given. ownerOnly wins
  // over the permissions of the file being replaced; if neither applies, the mode from open()
  // stays.
  if (options.ownerOnly) {
    if (::fchmod(tmp.fd, S_IRUSR | S_IWUSR) != 0)
      failToWrite(path, reasonOf(errno));
  } else if (permissions != 0 && ::fchmod(tmp.fd, permissions) != 0) {
    failToWrite(path, reasonOf(errno));
  }
  impl->buffer = std::make_unique<DescriptorBuffer>(tmp.fd);
  // The base was built without a buffer and so started out bad; rdbuf() clears that state. The
  // exception mask must come after it, because turning exceptions on for a bad stream throws at
  // once.
  rdbuf(impl->buffer.get());
  exceptions(std::ios_base::failbit | std::ios_base::badbit);
}

// Without a commit, buffered bytes are discarded and the temporary goes away with impl. After a
// commit, its descriptor and path are already reset, so nothing is left to close or remove.
SafeFileWriter::~SafeFileWriter()
{
  // The buffer goes before the temporary is closed and removed (without a
  // buffer the stream is bad: no exception for that here).
  exceptions(std::ios_base::goodbit);
  rdbuf(nullptr);
  impl->buffer.reset();
}

void SafeFileWriter::translateStreamFailure() const
{
  if (impl->buffer && impl->buffer->error() != 0)
    failToWrite(path, reasonOf(impl->buffer->error()));
}

std::streamoff SafeFileWriter::commit()
{
  // The missing buffer also stops a second attempt after a commit that failed once the buffer had
  // been released.
  if (impl->committed || !impl->buffer)
    throw std::logic_error("SafeFileWriter: " + path + " was committed already");
  try {
    flush();
  } catch (const std::ios_base::failure&) {
    translateStreamFailure();
    throw;
  }
  TemporaryFile& tmp = impl->tmp;
  struct stat info;
  if (::fstat(tmp.fd, &info) != 0)
    failToWrite(path, reasonOf(errno));
  const std::streamoff written = static_cast<std::streamoff>(info.st_size);
  // Done before the rename or link, so that the final name does not appear before the content has
  // reached the device.
  if (impl->options.sync && ::fsync(tmp.fd) != 0)
    failToWrite(path, reasonOf(errno));
  // The stream is done: without its buffer it stays bad.
  exceptions(std::ios_base::goodbit);
  rdbuf(nullptr);
  impl->buffer.reset();
  // The descriptor is given up before close(), even if that fails. Otherwise the destructor would
  // close the same number again, which another thread may have been handed by then.
  const int fd = tmp.fd;
  tmp.fd = -1;
  // Some file systems report a failed write only here. Nothing is at the final name yet, so
  // throwing leaves the path as it was and the temporary is removed.
  if (::close(fd) != 0)
    failToWrite(path, reasonOf(errno));

  // Looked at again: something may have been put at path meanwhile.
  checkSafeWriteTarget(path, impl->options, nullptr);
  if (impl->options.replace) {
    if (::rename(tmp.path.c_str(), path.c_str()) != 0)
      failToWrite(path, reasonOf(errno));
  } else {
    // link() never replaces: it fails when anything has taken the name.
    if (::link(tmp.path.c_str(), path.c_str()) != 0)
      failToWrite(path, errno == EEXIST ? std::string("a file of that name exists already")
                                        : reasonOf(errno));
    ::unlink(tmp.path.c_str());
  }
  // The temporary name is gone by now, renamed or unlinked. A throw before this point keeps the
  // path set, so the destructor still cleans up.
  tmp.path.clear();
  impl->committed = true;
  return written;
}

std::streamoff FileUtils::writeFileSafely(const std::string& path,
                                          const std::function<void(std::ostream&)>& write,
                                          const SafeWriteOptions& options)
{
  // When write() throws, commit() is never reached and the destructor of file removes the
  // temporary. A stream failure with a recorded system error becomes a runtime_error with its
  // reason; without one, the original exception goes on.
  SafeFileWriter file(path, options);
  try {
    write(file);
  } catch (const std::ios_base::failure&) {
    file.translateStreamFailure();
    throw;
  }
  return file.commit();
}

bool FileUtils::fileExists(const std::string& path)
{
  // A dangling symbolic link counts as missing here, whereas pathTaken() reports it as present.
  return fs::exists(fs::path(checkedPath(path)));
}

FileUtils::FileType FileUtils::fileType(const std::string& path, bool followLinks)
{
  // Points into the caller's string, which outlives the call, because checkedPath returns its
  // argument by reference.
  const char* p = checkedPath(path).c_str();
  struct stat st;
  if ((followLinks ? ::stat(p, &st) : ::lstat(p, &st)) != 0)
    return FileType::NONE;
  if (S_ISREG(st.st_mode))
    return FileType::REGULAR;
  if (S_ISDIR(st.st_mode))
    return FileType::DIRECTORY;
  if (S_ISLNK(st.st_mode))
    return FileType::SYMLINK;
  return FileType::OTHER;
}

bool FileUtils::pathTaken(const std::string& path)
{
  struct stat st;
  // When in doubt the name counts as taken: an error other than ENOENT, such as a denied search
  // permission, gives true, where fileType() would answer NONE.
  return ::lstat(checkedPath(path).c_str(), &st) == 0 || errno != ENOENT;
}

void FileUtils::createDir(const std::string& path)
{
  fs::create_directory(fs::path(checkedPath(path)));
}

void FileUtils::createDirRecursive(const std::string& path)
{
  fs::create_directories(fs::path(checkedPath(path)));
}

std::string FileUtils::createUniqueTempDir()
{
  const std::string dir = getUniqueTempDir();
  writeIntoTempDir(getBaseTempDir(), [&dir] { createDir(dir); });
  return dir;
}

void FileUtils::removeUniqueTempDir(const std::string& path)
{
  // The order matters: the parent can be empty only once this directory is gone.
  removeDir(path);
  removeTempDirIfEmpty(extractDirectory(path));
}

void FileUtils::removeDir(const std::string& path)
{
  checkedPath(path);
  // Counts the whole path, slashes included: "/ab" passes with three characters, "ab" does not.
  if (path.size() < 3)
    throw std::runtime_error("dirName must contain at least 3 characters");
  checkSafeToRemove(path);
  const fs::path p(path);
  boost::system::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  // A missing path is not an error. The status follows links, so a dangling link counts as missing
  // too and is left in place.
  if (ec || !fs::exists(st))
    return;
  fs::remove_all(p);
}

void FileUtils::createCleanDir(const std::string& path)
{
  checkedPath(path);
  const std::size_t slash = path.find('/');
  // Counts what follows the first slash, or the whole path when there is none. "/ab" gives 3 - 0 -
  // 1 = 2 and is refused, "/abc" gives 3 and passes, and "out/x" gives 1 and is refused although
  // the path has five characters.
  const std::size_t count = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  if (count <= 2)
    throw std::runtime_error("Cannot create a clean directory " + path + " with " +
                             std::to_string(count) +
                             " characters, name must contain at least 3 characters");
  removeDir(path);
  // Creates one level only, so a missing parent directory raises the file-system error.
  fs::create_directory(fs::path(path));
}

std::string FileUtils::extractExtension(const std::string& path)
{
  // Only the last suffix counts: "a.tar.gz" gives ".gz".
  return fs::path(checkedPath(path)).extension().string();
}

std::string FileUtils::extractFilename(const std::string& path)
{
  return fs::path(checkedPath(path)).filename().string();
}

std::string FileUtils::extractDirectory(const std::string& path)
{
  return fs::path(checkedPath(path)).parent_path().string();
}

bool FileUtils::pathHasSeparators(const std::string& s)
{
  return s.find_first_of("/\\") != std::string::npos;
}

void FileUtils::rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams)
{
  // seekg() clears the end-of-file flag but not a failure, so a stream that has already failed is
  // not moved.
  for (const auto& s : streams)
    s->seekg(0, std::ios_base::beg);
}

void FileUtils::reportFileSize(const std::string& path, const std::string& label)
{
  // Opening at the end (ate) makes the first tellg() return the file size without reading the
  // content.
  std::ifstream in = openIfstream(path, std::ios_base::binary | std::ios_base::ate,
                                  std::ios_base::failbit | std::ios_base::badbit);
  const auto size = static_cast<long long>(in.tellg());
  std::string unit;
  long long divisor = 1;
  // Each limit is one below the unit, so 1024 bytes already print as "1.00 KB" and 1536 as "1.50
  // KB". Below that the divisor stays 1 and the unit empty, yet two decimals are still printed.
  if (size > 1073741823LL) {
    unit = "GB";
    divisor = 1073741824LL;
  } else if (size > 1048575LL) {
    unit = "MB";
    divisor = 1048576LL;
  } else if (size > 1023LL) {
    unit = "KB";
    divisor = 1024LL;
  }
  const float value = static_cast<float>(static_cast<double>(size) / static_cast<double>(divisor));
  std::ostringstream line;
  line << "Size of " << (label.empty() ? path : label) << ": " << std::fixed
       << std::setprecision(2) << value << " " << unit << "\n";
  std::cout << line.str();
}

std::vector<std::string> FileUtils::extractFileExtensions(
    const std::vector<std::string>& files,
    const std::set<std::string>& validExtensions)
{
  std::vector<std::string> res;
  res.reserve(files.size());
  for (const auto& name : files) {
    std::string ext = extractExtension(name);
    // The extension is compared with its dot and in its exact case, so the set must hold entries
    // such as ".bin". The first name that does not match ends the call.
    if (!validExtensions.empty() && validExtensions.count(ext) == 0)
      throw std::invalid_argument(
          "The provided file named " + name +
          " has a name with invalid file extension. The valid extensions are: " +
          PrintUtils::containerToString(validExtensions) + ".");
    res.push_back(std::move(ext));
  }
  return res;
}

void FileUtils::sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                                std::vector<std::string>& files,
                                const std::set<std::string>& validExtensions)
{
  // Streams and names belong together by index, so the counts must agree; an empty streams vector
  // means that only names are sorted.
  always_assert(files.size() == streams.size() || streams.empty());
  // With fewer than two names there is nothing to order, and the extension is not checked either.
  if (files.size() < 2)
    return;
  // Runs before anything is moved, so an invalid extension leaves both vectors as they were.
  const std::vector<std::string> exts = extractFileExtensions(files, validExtensions);
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices rather than the names, so that one order serves both vectors. For "b.txt",
  // "a.bin", "c.bin" it becomes 1, 2, 0, giving "a.bin", "c.bin", "b.txt"; the two ".bin" names
  // keep their relative order.
  std::stable_sort(order.begin(), order.end(),
                   [&exts](std::size_t a, std::size_t b) { return exts[a] < exts[b]; });
  std::vector<std::string> sortedFiles;
  sortedFiles.reserve(files.size());
  for (std::size_t i : order)
    sortedFiles.push_back(files[i]);
  if (!streams.empty()) {
    std::vector<std::shared_ptr<std::istream>> sortedStreams;
    sortedStreams.reserve(streams.size());
    for (std::size_t i : order)
      sortedStreams.push_back(streams[i]);
    // Swapped in only when both sorted copies are complete, so running out of memory while copying
    // cannot leave names and streams out of step.
    streams.swap(sortedStreams);
  }
  files.swap(sortedFiles);
}

} // namespace kestrova
