#include "hebase/utils/FileStorage.h"

#include <fstream>
#include <stdexcept>

#include "hebase/FileUtils.h"

namespace kestrova {

FileStorage::FileStorage(const std::string& path, bool create) : rootPath(path)
{
  if (create) {
    // createCleanDir refuses to clean dangerous directories (the file-system
    // root, the home and working directories, their ancestors, links to them).
    FileUtils::createCleanDir(path);
    return;
  }
  if (!FileUtils::fileExists(path))
    throw std::invalid_argument(
        "Cannot open FileStorage with path " + path +
        ": path doesn't exist. Create it or turn on the 'create' flag.");
  if (FileUtils::fileType(path) != FileUtils::FileType::DIRECTORY)
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": path is not a directory.");
}

FileStorage::~FileStorage() = default;

void FileStorage::validateBufferName(const std::string& name) const
{
  if (FileUtils::pathHasSeparators(name))
    throw std::invalid_argument(
        "Illegal buffer name: " + name +
        ": FileStorage currently doesn't support buffer names with path "
        "seperators, slashes or backslashes.");
  if (name.empty() || name == "." || name == ".." ||
      name.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal buffer name: " + name +
                                ": FileStorage requires a buffer name that is "
                                "a plain file name.");
}

Buffer FileStorage::openForRead(const std::string& name)
{
  validateBufferName(name);
  const std::string filePath = rootPath + "/" + name;
  const std::string failed = "FileStorage at path " + filePath +
                             " failed to open file " + name + " for reading.";
  // Only regular files are buffers (a directory would open and then fail on
  // the first read with an unhelpful message).
  if (FileUtils::fileType(filePath) != FileUtils::FileType::REGULAR)
    throw std::runtime_error(failed);
  std::shared_ptr<std::ifstream> in;
  try {
    in = std::make_shared<std::ifstream>(FileUtils::openIfstream(filePath));
  } catch (const std::runtime_error&) {
    throw std::runtime_error(failed);
  }
  return Buffer(*this, name, std::shared_ptr<std::istream>(in));
}

Buffer FileStorage::openForWrite(const std::string& name)
{
  validateBufferName(name);
  const std::string filePath = rootPath + "/" + name;
  // A buffer file is never overwritten. A link is looked at itself, so a
  // dangling one, through which writing would create a file elsewhere, counts.
  if (FileUtils::fileType(filePath, false) != FileUtils::FileType::NONE)
    throw std::invalid_argument("FileStorage at path " + filePath +
                                " trying to write to file " + name +
                                " but file already exists.");
  // Written to a temporary file (never through a link) that closing the
  // buffer links into place; linking fails when the name was taken
  // meanwhile, so nothing is ever overwritten.
  FileSafeWriteOptions options;
  options.replace = false;
  std::shared_ptr<SafeFileWriter> out;
  try {
    out = std::make_shared<SafeFileWriter>(filePath, options);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("FileStorage at path " + filePath +
                             " failed to open file " + name + " for writing. " +
                             e.what());
  }
  return Buffer(*this, name, std::shared_ptr<std::ostream>(out));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  if (buffer.getMode() == Buffer::OPEN_IN) {
    auto in = std::dynamic_pointer_cast<std::ifstream>(buffer.getInputStream());
    if (!in)
      throw std::runtime_error("FileStorage::onBufferClose - buffer " +
                               buffer.getName() +
                               " was not opened by a FileStorage");
    in->close();
  } else {
    auto out =
        std::dynamic_pointer_cast<SafeFileWriter>(buffer.getOutputStream());
    if (!out)
      throw std::runtime_error("FileStorage::onBufferClose - buffer " +
                               buffer.getName() +
                               " was not opened by a FileStorage");
    // The file is put into place only now, once complete.
    out->commit();
  }
}

std::string FileStorage::describeBuffer(const std::string& name) const
{
  return "file " + rootPath + "/" + name;
}

void FileStorage::explainStreamFailure(const Buffer& buffer) const
{
  if (buffer.getMode() == Buffer::OPEN_IN)
    throw FileUtils::readFailure(rootPath + "/" + buffer.getName(), "a saved object");
  if (auto out = std::dynamic_pointer_cast<SafeFileWriter>(buffer.getOutputStream()))
    out->translateStreamFailure();
}

} // namespace kestrova
