#include "hebase/FileUtils.h"

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include <pwd.h>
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
  if (ec)
    return abs.lexically_normal();
  return r;
}

fs::path stripTrailingSeparator(fs::path p)
{
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  if (s.size() > 1 && s.size() >= 2 && s.substr(s.size() - 2) == "/.")
    s.resize(s.size() - 2);
  return fs::path(s.empty() ? "/" : s);
}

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

std::vector<std::string> homeDirectories()
{
  std::vector<std::string> homes;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0')
    homes.emplace_back(h);
  struct passwd pwd;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0')
    homes.emplace_back(result->pw_dir);
  return homes;
}

} // namespace

void FileUtils::checkSafeToRemove(const std::string& path)
{
  if (path.empty())
    throw std::runtime_error("Refusing to remove an empty path");

  std::vector<fs::path> protectedPaths;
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
  std::ifstream in(path, mode | std::ios_base::in);
  if (in.fail() || in.bad())
    throw std::runtime_error("Failed to open file " + path);
  in.exceptions(exceptionMask);
  return in;
}

void FileUtils::readingFile(const std::string& path,
                            const std::string& what,
                            const std::function<void()>& read)
{
  try {
    read();
  } catch (const std::ios_base::failure&) {
    throw std::runtime_error("Failed to load " + what + " from file " + path +
                             ": the file ends early or cannot be read (is it " +
                             what + " file?)");
  }
}

std::ofstream FileUtils::openOfstream(const std::string& path,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  std::ofstream out(path, mode | std::ios_base::out);
  if (out.fail() || out.bad())
    throw std::runtime_error("Failed to open file " + path);
  out.exceptions(exceptionMask);
  return out;
}

bool FileUtils::fileExists(const std::string& path)
{
  return fs::exists(fs::path(path));
}

void FileUtils::createDir(const std::string& path)
{
  fs::create_directory(fs::path(path));
}

void FileUtils::createDirRecursive(const std::string& path)
{
  fs::create_directories(fs::path(path));
}

std::string FileUtils::createUniqueTempDir()
{
  const std::string dir = getUniqueTempDir();
  createDirRecursive(dir);
  return dir;
}

void FileUtils::removeDir(const std::string& path)
{
  if (path.size() < 3)
    throw std::runtime_error("dirName must contain at least 3 characters");
  checkSafeToRemove(path);
  const fs::path p(path);
  boost::system::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st))
    return;
  fs::remove_all(p);
}

void FileUtils::createCleanDir(const std::string& path)
{
  const std::size_t slash = path.find('/');
  const std::size_t count = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  if (count <= 2)
    throw std::runtime_error("Cannot create a clean directory " + path + " with " +
                             std::to_string(count) +
                             " characters, name must contain at least 3 characters");
  removeDir(path);
  fs::create_directory(fs::path(path));
}

std::string FileUtils::extractExtension(const std::string& path)
{
  return fs::path(path).extension().string();
}

std::string FileUtils::extractFilename(const std::string& path)
{
  return fs::path(path).filename().string();
}

std::string FileUtils::extractDirectory(const std::string& path)
{
  return fs::path(path).parent_path().string();
}

bool FileUtils::pathHasSeparators(const std::string& s)
{
  return s.find_first_of("/\\") != std::string::npos;
}

void FileUtils::rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams)
{
  for (const auto& s : streams)
    s->seekg(0, std::ios_base::beg);
}

void FileUtils::reportFileSize(const std::string& path, const std::string& label)
{
  std::ifstream in = openIfstream(path, std::ios_base::binary | std::ios_base::ate,
                                  std::ios_base::failbit | std::ios_base::badbit);
  const auto size = static_cast<long long>(in.tellg());
  std::string unit;
  long long divisor = 1;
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
  always_assert(files.size() == streams.size() || streams.empty());
  if (files.size() < 2)
    return;
  const std::vector<std::string> exts = extractFileExtensions(files, validExtensions);
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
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
    streams.swap(sortedStreams);
  }
  files.swap(sortedFiles);
}

} // namespace kestrova
