/*
 * Runs the path, directory and file-writing helpers against the real file system and judges them
 * by what is left on disk. The FileUtilsTest fixture gives each test its own scratch directory,
 * and at() turns a plain name into a path below it. Where the wording of a failure matters,
 * errorOf fetches the message and the whole text is compared. The free helpers further down read
 * back content, names and permission bits with the standard library and stat, so the checks on
 * written files do not rest on FileUtils itself. Two tests change the working directory, which
 * belongs to the whole process, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <tuple>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "support/CutPaths.h"
#include "support/ScratchDir.h"
#include "support/TextMatchers.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// A fresh scratch directory per test, removed afterwards.
class FileUtilsTest : public ::testing::Test
{
protected:
  // The directory has to exist before a test body starts, because writeBytes and the streams
  // create files but not their parent directories.
  void SetUp() override
  {
    root = uniqueScratch("kestrova_fileutils_");
    fs::create_directories(root);
  }
  void TearDown() override
  {
    // The overload taking an error_code does not throw for a failed removal; the error is dropped,
    // so cleaning up cannot turn a passed test into a failed one.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Only joins the names and creates nothing, so it also serves for paths that are meant to be
  // missing.
  std::string at(const std::string& name) const { return (root / name).string(); }

  // Binary mode makes the size on disk exactly n, and n == 0 still creates an empty file. The
  // stream is closed on return, so callers see the full size.
  void writeBytes(const std::string& path, std::size_t n) const
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(n, 'x');
  }

  // The report goes to standard output and is not returned, so it is caught there and handed back
  // as a string, line end included.
  std::string captureReport(const std::string& path, const std::string& label) const
  {
    testing::internal::CaptureStdout();
    FileUtils::reportFileSize(path, label);
    return testing::internal::GetCapturedStdout();
  }

  fs::path root;
};

} // namespace

TEST_F(FileUtilsTest, OpenStreamsFailWithPathAndSetMask)
{
  // The parent directories are missing too. That is what makes the output case fail: an ofstream
  // would create a missing file, but not the directories above it.
  const std::string missing = at("no/such/file");
  EXPECT_EQ(errorOf([&] { FileUtils::openIfstream(missing); }), "Failed to open file " + missing);
  EXPECT_EQ(errorOf([&] { FileUtils::openOfstream(missing); }), "Failed to open file " + missing);

  const std::string f = at("data.bin");
  {
    // The end of this scope closes the stream and flushes the three bytes before they are read
    // back.
    std::ofstream out = FileUtils::openOfstream(f);
    EXPECT_EQ(out.exceptions(), std::ios::failbit | std::ios::badbit);
    out << "abc";
  }
  std::ifstream in = FileUtils::openIfstream(f);
  char buf[4];
  in.read(buf, 3);
  // buf gets no terminating NUL from read(), so the length is passed explicitly.
  EXPECT_EQ(std::string(buf, 3), "abc");
  // All three bytes are used up. A read that comes up short sets failbit along with eofbit, and a
  // mask with failbit in it turns that into an exception.
  EXPECT_THROW(in.read(buf, 1), std::ios_base::failure); // reading past the end raises
}

TEST_F(FileUtilsTest, PathHelpers)
{
  EXPECT_EQ(FileUtils::extractExtension("model.onnx"), ".onnx");
  // The extension runs from the last dot and keeps it, so only ".gz" is left of ".tar.gz". A dot
  // in a directory name does not count, as the dir.d case shows.
  EXPECT_EQ(FileUtils::extractExtension("archive.tar.gz"), ".gz");
  EXPECT_EQ(FileUtils::extractExtension("README"), "");
  EXPECT_EQ(FileUtils::extractExtension("dir.d/README"), "");
  EXPECT_EQ(FileUtils::extractFilename("a/b/c.txt"), "c.txt");
  EXPECT_EQ(FileUtils::extractDirectory("a/b/c.txt"), "a/b");
  // A bare name has an empty directory part, not ".".
  EXPECT_EQ(FileUtils::extractDirectory("c.txt"), "");
  // A backslash counts as a separator as well, whatever the platform.
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_TRUE(FileUtils::pathHasSeparators("a/b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("ab"));
}

TEST_F(FileUtilsTest, CreateAndRemoveDirectories)
{
  const std::string d = at("one");
  FileUtils::createDir(d);
  FileUtils::createDir(d); // existing: unchanged
  EXPECT_TRUE(FileUtils::fileExists(d));
  // createDir makes one level only and throws here because x/y is missing; createDirRecursive then
  // makes all three levels.
  EXPECT_THROW(FileUtils::createDir(at("x/y/z")), std::runtime_error);
  FileUtils::createDirRecursive(at("x/y/z"));
  EXPECT_TRUE(FileUtils::fileExists(at("x/y/z")));

  writeBytes(at("x/y/z/file"), 3);
  // At this point x holds x/y/z/file, so the call has to take away a whole tree and not just an
  // empty directory.
  FileUtils::removeDir(at("x"));
  EXPECT_FALSE(FileUtils::fileExists(at("x")));
  FileUtils::removeDir(at("missing")); // nothing, no error
  EXPECT_EQ(errorOf([] { FileUtils::removeDir("ab"); }),
            "dirName must contain at least 3 characters");

  // createCleanDir empties an existing directory.
  const std::string c = at("clean");
  FileUtils::createDir(c);
  writeBytes(c + "/old", 1);
  FileUtils::createCleanDir(c);
  EXPECT_TRUE(fs::is_directory(c));
  EXPECT_TRUE(fs::is_empty(c));
}

TEST_F(FileUtilsTest, CreateCleanDirCountsAfterFirstSlash)
{
  EXPECT_EQ(errorOf([] { FileUtils::createCleanDir("ab"); }),
            "Cannot create a clean directory ab with 2 characters, name must contain at "
            "least 3 characters");
  // The number in the message counts the characters after the slash, or the whole name if there is
  // none: "ab" gives 2, "./x" gives 1, and "ab/c" gives 1 although it is four characters long.
  EXPECT_EQ(errorOf([] { FileUtils::createCleanDir("./x"); }),
            "Cannot create a clean directory ./x with 1 characters, name must contain at "
            "least 3 characters");
  EXPECT_EQ(errorOf([] { FileUtils::createCleanDir("ab/c"); }),
            "Cannot create a clean directory ab/c with 1 characters, name must contain at "
            "least 3 characters");
  // The empty name is counted as 0 and also printed as nothing, which explains the two spaces in a
  // row in the message.
  EXPECT_EQ(errorOf([] { FileUtils::createCleanDir(""); }),
            "Cannot create a clean directory  with 0 characters, name must contain at least "
            "3 characters");

  // A relative name of three characters is accepted.
  const std::string cwd = fs::current_path().string();
  // The name under test is relative, so the working directory moves into the scratch directory
  // first. Otherwise abc would be created, or emptied, wherever the tests were started.
  fs::current_path(root);
  EXPECT_NO_THROW(FileUtils::createCleanDir("abc"));
  EXPECT_TRUE(fs::is_directory(root / "abc"));
  // Has to happen before TearDown, which deletes root and would leave the process in a directory
  // that is gone.
  fs::current_path(cwd);
}

TEST_F(FileUtilsTest, DeletingRefusesProtectedDirectories)
{
  // Work inside a nested working directory so that its ancestors are ours.
  const std::string cwd = fs::current_path().string();
  fs::create_directories(root / "work" / "inner");
  fs::current_path(root / "work" / "inner");
  // Neither link lies on the way to the working directory, but their targets do. They are refused
  // only if the check resolves the link first.
  fs::create_symlink(root / "work", root / "linkToWork");
  fs::create_symlink(root / "work" / "inner", root / "linkToCwd");
  // getenv returns null when HOME is unset, and a null pointer must not reach the std::string
  // constructor.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";

  // Several spellings of a few places: the file system root, the working directory and its
  // ancestors, the home directory and its parent. A plain string comparison would miss those with
  // extra slashes, dots or links. With root/work/inner as the working directory, ".." is root/work
  // and "../.." is root.
  const std::vector<std::string> refused = {
      "/",
      "//",
      "/.",
      "/..",
      ".",
      "..",
      "./",
      "../",
      "../..",
      fs::current_path().string(),
      fs::current_path().string() + "/",
      (root / "work").string(),
      root.string(),
      (root / "work" / "inner" / "..").string(),
      (root / "linkToWork").string(),
      (root / "linkToCwd").string(),
      home,
      home + "/",
      home + "/.",
      fs::path(home).parent_path().string(),
  };
  for (const auto& p : refused) {
    // Only the exception type is compared, so for names under three characters, such as "." or
    // "/", this does not tell a refusal for length from one for the place.
    EXPECT_THROW(FileUtils::removeDir(p), std::runtime_error) << p;
    EXPECT_THROW(FileUtils::createCleanDir(p), std::runtime_error) << p;
    EXPECT_THROW(FileUtils::checkSafeToRemove(p), std::runtime_error) << p;
  }
  EXPECT_THROW(FileUtils::checkSafeToRemove(""), std::runtime_error);
  // Sees to it that none of the refused calls deleted anything before throwing.
  EXPECT_TRUE(fs::is_directory(root / "work" / "inner"));

  // A sibling directory and a link to one are still removable.
  fs::create_directories(root / "other" / "sub");
  fs::create_symlink(root / "other", root / "linkToOther");
  EXPECT_NO_THROW(FileUtils::removeDir((root / "linkToOther").string()));
  EXPECT_TRUE(fs::is_directory(root / "other" / "sub")); // only the link went away
  // The sub directory outlived the removal of the link, so it is this call that has to empty the
  // directory.
  EXPECT_NO_THROW(FileUtils::createCleanDir((root / "other").string()));
  EXPECT_TRUE(fs::is_empty(root / "other"));
  fs::current_path(cwd);
}

TEST_F(FileUtilsTest, ReportFileSizeUnits)
{
  // Units change at powers of 1024 and values have two decimals: 1536 / 1024 is 1.50 KB, while
  // 1023 is still given in bytes. Bytes have no unit name, but the space before it stays, hence
  // the trailing blank. 1048576 + 524288 is one and a half times 1024 * 1024.
  const std::vector<std::tuple<std::size_t, std::string>> cases = {
      {1536, "1.50 KB"},
      {1024, "1.00 KB"},
      {1023, "1023.00 "},
      {0, "0.00 "},
      {1048576 + 524288, "1.50 MB"},
  };
  for (const auto& [n, text] : cases) {
    const std::string f = at("f" + std::to_string(n));
    writeBytes(f, n);
    EXPECT_EQ(captureReport(f, "lbl"), "Size of lbl: " + text + "\n") << n;
  }
  // With an empty label the path takes its place in the report. The file was written by the 1024
  // round of the loop above.
  const std::string f = at("f1024");
  EXPECT_EQ(captureReport(f, ""), "Size of " + f + ": 1.00 KB\n");
  // Called directly and not through captureReport, which an exception would leave before the
  // capture of standard output is ended.
  EXPECT_THROW(FileUtils::reportFileSize(at("missing"), ""), std::runtime_error);
}

TEST_F(FileUtilsTest, ExtensionsAndSorting)
{
  const std::set<std::string> valid = {".onnx", ".json", ".h5", ".csv"};
  std::vector<std::string> names = {"b.onnx", "a.json", "c.h5", "d.csv"};
  std::vector<std::shared_ptr<std::istream>> streams;
  // Each stream holds the name it belongs to, so reading it later shows whether it moved together
  // with that name.
  for (const auto& n : names)
    streams.push_back(std::make_shared<std::istringstream>(n));
  FileUtils::sortByExtension(streams, names, valid);
  // Sorted by extension and not by name: d.csv comes first because .csv sorts before .h5, .json
  // and .onnx.
  EXPECT_EQ(names, (std::vector<std::string>{"d.csv", "c.h5", "a.json", "b.onnx"}));
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string content;
    *streams[i] >> content;
    EXPECT_EQ(content, names[i]);
  }
  // The loop above read each stream to its end. Another read works only once the position is back
  // at the start and the end-of-file state is cleared.
  FileUtils::rewindStreams(streams);
  std::string again;
  *streams[0] >> again;
  EXPECT_EQ(again, "d.csv");

  // Ties keep their order; without streams only names move.
  std::vector<std::shared_ptr<std::istream>> none;
  std::vector<std::string> ties = {"z.json", "a.csv", "y.json", "b.csv"};
  // The empty set turns the extension check off. z.json stays ahead of y.json, which shows that
  // the names themselves are not compared.
  FileUtils::sortByExtension(none, ties, {});
  EXPECT_EQ(ties, (std::vector<std::string>{"a.csv", "b.csv", "z.json", "y.json"}));

  // One invalid name alone is left unchecked; two fail on the first invalid one.
  std::vector<std::string> one = {"x.txt"};
  FileUtils::sortByExtension(none, one, valid);
  EXPECT_EQ(one, std::vector<std::string>{"x.txt"});
  std::vector<std::string> two = {"a.json", "x.txt", "y.bin"};
  // y.bin is invalid too, but x.txt comes first and is the one named. The extensions are listed in
  // the order of the std::set, not in the order they were written above.
  EXPECT_EQ(errorOf([&] { FileUtils::sortByExtension(none, two, valid); }),
            "The provided file named x.txt has a name with invalid file extension. The "
            "valid extensions are: [.csv,.h5,.json,.onnx].");
  // A name without an extension gives an empty entry and is not dropped, so the result lines up
  // with the names by index.
  EXPECT_EQ(FileUtils::extractFileExtensions({"README", "m.onnx"}, {}),
            (std::vector<std::string>{"", ".onnx"}));

  // One stream for two names. An empty list of streams is accepted, as above, but otherwise the
  // counts have to agree.
  std::vector<std::shared_ptr<std::istream>> wrongCount(1);
  std::vector<std::string> names2 = {"a.csv", "b.csv"};
  EXPECT_THROW(FileUtils::sortByExtension(wrongCount, names2, {}), assert_error);
}

namespace {

// A file that cannot be opened reads as an empty string, so this alone does not tell a missing
// file from an empty one.
std::string contentOf(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lists one level and includes links whose target is missing. The set makes the comparison
// independent of the order of directory_iterator, which is unspecified.
std::set<std::string> namesIn(const fs::path& dir)
{
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// The text is captured by value, because the returned function outlives the argument it was made
// from.
std::function<void(std::ostream&)> writing(const std::string& text)
{
  return [text](std::ostream& out) { out << text; };
}

// stat follows links, so for a link this is the mode of its target. The mask keeps the nine read,
// write and execute bits and drops the file type.
unsigned modeOf(const fs::path& p)
{
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

} // namespace

TEST_F(FileUtilsTest, WriteFileSafelyWritesOnlyThePathGiven)
{
  const fs::path dir = root / "out";
  fs::create_directories(dir);
  const fs::path outside = root / "outside.txt";
  const fs::path file = dir / "a.bin";

  // A new file, then a replacement that keeps the old file's permissions.
  EXPECT_EQ(FileUtils::writeFileSafely(file.string(), writing("12345")), 5);
  EXPECT_EQ(contentOf(file), "12345");
  // These bits add up to 0640. A new file under the common umask 022 would get 0644, so finding
  // 0640 after the replacement shows that the mode was carried over.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The result is the number of bytes written. The text is shorter than the old one, so any
  // remainder of "12345" would show.
  EXPECT_EQ(FileUtils::writeFileSafely(file.string(), writing("xy")), 2);
  EXPECT_EQ(contentOf(file), "xy");
  EXPECT_EQ(modeOf(file), 0640u);

  // Owner-only whatever the umask, also when replacing a wider file.
  FileUtils::SafeWriteOptions ownerOnly;
  ownerOnly.ownerOnly = true;
  ownerOnly.sync = true;
  // With a umask of 0 nothing is masked off, so the 0600 found below has to come from the write
  // itself. The umask belongs to the process and is put back right after the two calls.
  const mode_t oldMask = ::umask(0);
  FileUtils::writeFileSafely(file.string(), writing("secret"), ownerOnly);
  FileUtils::writeFileSafely((dir / "new.key").string(), writing("secret"), ownerOnly);
  ::umask(oldMask);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(dir / "new.key"), 0600u);

  // A hard link at the path is replaced: the other name keeps its content.
  std::ofstream(outside) << "keep me";
  const fs::path hard = dir / "hard.bin";
  // Now both names lead to the same inode, with a link count of 2. Writing in place would change
  // outside.txt as well; putting a new file at the path leaves it alone and brings its count back
  // to 1.
  fs::create_hard_link(outside, hard);
  FileUtils::writeFileSafely(hard.string(), writing("new"), ownerOnly);
  EXPECT_EQ(contentOf(hard), "new");
  EXPECT_EQ(contentOf(outside), "keep me");
  EXPECT_EQ(fs::hard_link_count(outside), 1u);

  // A symbolic link at the path, to a file or to nowhere, is refused and
  // never followed.
  const fs::path link = dir / "link.bin";
  const fs::path dangling = dir / "dangling.bin";
  const fs::path nowhere = root / "nowhere.txt";
  fs::create_symlink(outside, link);
  fs::create_symlink(nowhere, dangling);
  // The refusal has to come with the same message whether replacing is allowed or not.
  for (bool replace : {true, false}) {
    FileUtils::SafeWriteOptions options;
    options.replace = replace;
    for (const fs::path& p : {link, dangling}) {
      SCOPED_TRACE(p.string() + (replace ? " replace" : " no replace"));
      const std::string err =
          errorOf([&] { FileUtils::writeFileSafely(p.string(), writing("bad"), options); });
      EXPECT_EQ(err, "Failed to open file " + p.string() +
                         ": it is a symbolic link, which is not followed");
      EXPECT_TRUE(fs::is_symlink(p));
    }
  }
  EXPECT_EQ(contentOf(outside), "keep me");
  // Opening the dangling link to create a file would have made its target appear here.
  EXPECT_FALSE(fs::exists(nowhere));

  // Without replace, an existing file is refused and kept.
  FileUtils::SafeWriteOptions noReplace;
  noReplace.replace = false;
  EXPECT_EQ(errorOf([&] { FileUtils::writeFileSafely(file.string(), writing("bad"), noReplace); }),
            "Failed to open file " + file.string() + ": a file of that name exists already");
  // With nothing at the path, replace = false writes as usual.
  FileUtils::writeFileSafely((dir / "fresh.bin").string(), writing("ok"), noReplace);
  EXPECT_EQ(contentOf(dir / "fresh.bin"), "ok");

  // A failing writer leaves the file as it was and no temporary behind.
  EXPECT_EQ(errorOf([&] {
              // The writer throws after it has produced output, and its own exception has to reach
              // the caller with the message unchanged.
              FileUtils::writeFileSafely(file.string(), [](std::ostream& out) {
                out << "partial";
                throw std::runtime_error("writer failed");
              });
            }),
            "writer failed");
  // This is still the text of the owner-only write, so it covers the call refused without replace
  // as well as the failed writer.
  EXPECT_EQ(contentOf(file), "secret");
  EXPECT_EQ(errorOf([&] {
              FileUtils::writeFileSafely((dir / "never.bin").string(), [](std::ostream& out) {
                out << "partial";
                throw std::runtime_error("writer failed");
              });
            }),
            "writer failed");
  // Comparing the whole listing catches a leftover temporary under any name, and also never.bin,
  // whose writer failed.
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"a.bin", "new.key", "hard.bin", "link.bin",
                                                  "dangling.bin", "fresh.bin"}));

  // A directory that does not exist, and a path that names no file.
  const std::string missing = at("no/such/dir/x.bin");
  EXPECT_EQ(errorOf([&] { FileUtils::writeFileSafely(missing, writing("x")); }),
            "Failed to open file " + missing + ": No such file or directory");
  // A trailing slash leaves no file name at all. That is reported differently from the next case,
  // where the name is there but belongs to a directory.
  EXPECT_EQ(errorOf([&] { FileUtils::writeFileSafely(dir.string() + "/", writing("x")); }),
            "Failed to open file " + dir.string() + "/: the path does not name a file");
  EXPECT_EQ(errorOf([&] { FileUtils::writeFileSafely(root.string(), writing("x")); }),
            "Failed to open file " + root.string() + ": it is not a regular file");
}

// The stream form of writeFileSafely, for writers that keep a file open:
// nothing is at the path before commit(), a writer released without it
// leaves nothing, and a move back to the start rewrites the bytes there (a
// header filled in once the body is known).
TEST_F(FileUtilsTest, SafeFileWriterPutsTheFileInPlaceOnlyOnCommit)
{
  const fs::path file = root / "header.bin";
  {
    SafeFileWriter out(file.string());
    out << "HEAD" << "body of the file";
    // Four bytes of header and sixteen of body.
    EXPECT_EQ(out.tellp(), std::streampos(20));
    out.seekp(0);
    out << "head";
    EXPECT_FALSE(fs::exists(file));
    // After the rewrite the stream stands at 4, yet the result is 20: commit() reports the length
    // of the file, not the position.
    EXPECT_EQ(out.commit(), 20);
    EXPECT_THROW(out.commit(), std::logic_error);
  }
  EXPECT_EQ(contentOf(file), "headbody of the file");
  {
    // Goes out of scope without commit(). The listing at the end shows that neither the file nor a
    // temporary remains.
    SafeFileWriter out((root / "dropped.bin").string());
    out << std::string(100000, 'x');
  }
  {
    // The same over an existing file, whose committed content has to stay.
    SafeFileWriter out(file.string());
    out << "never committed";
  }
  EXPECT_EQ(contentOf(file), "headbody of the file");
  EXPECT_EQ(namesIn(root), (std::set<std::string>{"header.bin"}));
}

TEST_F(FileUtilsTest, PathTakenLooksAtLinksThemselves)
{
  const fs::path dangling = root / "dangling";
  fs::create_symlink(root / "nowhere", dangling);
  // fileExists follows the link and finds nothing behind it, while pathTaken sees the link and
  // reports the name as in use.
  EXPECT_FALSE(FileUtils::fileExists(dangling.string()));
  EXPECT_TRUE(FileUtils::pathTaken(dangling.string()));
  EXPECT_TRUE(FileUtils::pathTaken(root.string()));
  EXPECT_FALSE(FileUtils::pathTaken((root / "free").string()));
}

TEST_F(FileUtilsTest, FileTypeLooksAtLinksOnlyWhenAsked)
{
  using T = FileUtils::FileType;
  writeBytes(at("file"), 1);
  fs::create_directory(root / "dir");
  // Stops the test if the fifo cannot be made, since its row in the table would then mean nothing.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  fs::create_symlink(root / "file", root / "to_file");
  fs::create_symlink(root / "dir", root / "to_dir");
  fs::create_symlink(root / "nowhere", root / "dangling");
  // The columns differ only in the rows for links: followed is the expected type of the target,
  // itself that of the entry at the path. "file/below" goes through a regular file as if it were a
  // directory, and that counts as NONE, not as an error.
  const struct
  {
    const char* name;
    T followed;
    T itself;
  } cases[] = {
      {"file", T::REGULAR, T::REGULAR},   {"dir", T::DIRECTORY, T::DIRECTORY},
      {"fifo", T::OTHER, T::OTHER},       {"to_file", T::REGULAR, T::SYMLINK},
      {"to_dir", T::DIRECTORY, T::SYMLINK}, {"dangling", T::NONE, T::SYMLINK},
      {"missing", T::NONE, T::NONE},      {"file/below", T::NONE, T::NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileUtils::fileType(at(c.name)), c.followed);
    EXPECT_EQ(FileUtils::fileType(at(c.name), false), c.itself);
  }
}

// The system calls take C strings, which end at the first NUL: every
// operation refuses a path that holds one before it does anything, whatever
// is at the path before the NUL, so that "dir/key\0/elsewhere/sk" never
// reads, writes, creates or removes dir/key.
TEST_F(FileUtilsTest, EveryOperationRefusesAPathHoldingANul)
{
  // Set by any writer that gets to run and never reset, so a single such call fails the check from
  // then on.
  bool wrote = false;
  const auto write = [&wrote](std::ostream&) { wrote = true; };
  FileUtils::SafeWriteOptions noReplace;
  noReplace.replace = false;
  // Wraps each operation to take just a path, so that one loop can drive them all. Results are
  // dropped because only the exception matters.
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> operations = {
      {"openIfstream", [](const std::string& p) { FileUtils::openIfstream(p); }},
      {"openOfstream", [](const std::string& p) { FileUtils::openOfstream(p); }},
      {"writeFileSafely", [&](const std::string& p) { FileUtils::writeFileSafely(p, write); }},
      {"writeFileSafely, never replacing",
       [&](const std::string& p) { FileUtils::writeFileSafely(p, write, noReplace); }},
      {"SafeFileWriter", [](const std::string& p) { SafeFileWriter out(p); }},
      {"fileExists", [](const std::string& p) { FileUtils::fileExists(p); }},
      {"fileType", [](const std::string& p) { FileUtils::fileType(p); }},
      {"fileType of the link", [](const std::string& p) { FileUtils::fileType(p, false); }},
      {"pathTaken", [](const std::string& p) { FileUtils::pathTaken(p); }},
      {"createDir", [](const std::string& p) { FileUtils::createDir(p); }},
      {"createDirRecursive", [](const std::string& p) { FileUtils::createDirRecursive(p); }},
      {"removeDir", [](const std::string& p) { FileUtils::removeDir(p); }},
      {"createCleanDir", [](const std::string& p) { FileUtils::createCleanDir(p); }},
      {"checkSafeToRemove", [](const std::string& p) { FileUtils::checkSafeToRemove(p); }},
      {"reportFileSize", [](const std::string& p) { FileUtils::reportFileSize(p); }},
      {"extractExtension", [](const std::string& p) { FileUtils::extractExtension(p); }},
      {"extractFilename", [](const std::string& p) { FileUtils::extractFilename(p); }},
      {"extractDirectory", [](const std::string& p) { FileUtils::extractDirectory(p); }},
      {"extractFileExtensions",
       [](const std::string& p) { FileUtils::extractFileExtensions({"a.json", p}, {}); }},
  };
  for (const auto& [opName, op] : operations)
    for (const CutPathPlant& plant : cutPathPlants())
      for (const char* tail : {".enc", "/elsewhere/sk", ""}) {
        SCOPED_TRACE(std::string(opName) + ", " + plant.name + " at the cut path, tail \"" +
                     std::string(tail) + "\"");
        // Made and removed in every round, so that no round sees what an earlier one planted.
        const fs::path dir = root / "d";
        fs::create_directory(dir);
        plant.plant(dir / "cut");
        // Taken after planting, so the comparison below covers only what the operation itself did.
        const auto before = treeOf(dir);
        // The NUL is added as a one-character std::string, because a C string literal holding it
        // would be cut off there when converted. An empty tail makes the NUL the last character of
        // the path.
        const std::string path = (dir / "cut").string() + std::string(1, '\0') + std::string(tail);
        // C++17 does not let a lambda capture a structured binding, so op gets an ordinary name
        // first.
        const std::function<void(const std::string&)>& operation = op;
        // The NUL is printed as the four characters \x00 and the tail follows, so the message
        // shows the path in full.
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { operation(path); }),
                  "embedded null byte in path " + (dir / "cut").string() + "\\x00" +
                      std::string(tail));
        EXPECT_EQ(treeOf(dir), before);
        EXPECT_FALSE(wrote);
        fs::remove_all(dir);
      }
}
