#ifndef KESTROVA_HEBASE_UTILS_FILESTORAGE_H_
#define KESTROVA_HEBASE_UTILS_FILESTORAGE_H_

#include <string>

#include "hebase/utils/Storage.h"

namespace kestrova {

/// A Storage that keeps each buffer as one file in a directory: the buffer
/// named N lives in the file root + "/" + N. A buffer file is never
/// overwritten, so every name can be written once per directory; it is
/// written through a temporary file that closing the buffer links into place
/// (FileUtils' SafeFileWriter), so a link is never followed and the file
/// appears complete. Takes no lock; buffers of different names may be open at
/// once.
class FileStorage : public Storage
{
public:
  /// A storage rooted at path. With create true the directory is created, or
  /// emptied when it exists (dangerous paths such as "/", "." or the home
  /// directory are refused). With create false the directory must exist.
  FileStorage(const std::string& path, bool create);

  ~FileStorage() override;

  Buffer openForRead(const std::string& name) override;
  Buffer openForWrite(const std::string& name) override;

  /// Closes the buffer's file and puts it into place; a failing close raises
  /// the stream failure or the file system's error.
  void onBufferClose(Buffer& buffer) override;

  /// Refuses buffer names that are not a single plain file name: names with a
  /// '/' or '\' separator, the empty name, "." and "..", and names holding a
  /// NUL character.
  void validateBufferName(const std::string& name) const;

  /// "file <root>/<name>": messages name the buffer's file.
  std::string describeBuffer(const std::string& name) const override;

  const std::string& getRootPath() const { return rootPath; }

protected:
  /// A read buffer: the file ends early or cannot be read
  /// (FileUtils::readFailure); a write buffer: the file system's reason
  /// (SafeFileWriter::translateStreamFailure).
  void explainStreamFailure(const Buffer& buffer) const override;

private:
  std::string rootPath;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_FILESTORAGE_H_
