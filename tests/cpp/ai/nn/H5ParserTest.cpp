// The HDF5 weight reader against files written by h5py (the values the
// generator wrote are the oracle): shapes and values of every supported
// element type, refused files and datasets (the exact errors, nothing printed
// by HDF5, nothing left in the temporary directory, the output untouched),
// files crafted to claim a storage their values do not fit, streams, and
// readers on two threads.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "math/DoubleTensor.h"
#include "support/H5CraftedFiles.h"
#include "support/H5Fixtures.h"
#include "support/ScratchDir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Same shape and bit-identical values (HDF5 and numpy convert float32 and
// integers to double exactly).
void expectSameTensor(const DoubleTensor& expected, const DoubleTensor& actual)
{
  ASSERT_EQ(expected.getShape(), actual.getShape());
  ASSERT_EQ(expected.getOrder(), actual.getOrder());
  EXPECT_EQ(expected.getFlattened(false), actual.getFlattened(false));
}

std::string fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A tensor that a refused read must leave as it is.
DoubleTensor sentinel()
{
  DoubleTensor t;
  t.init({2, 2}, {1, 2, 3, 4}, false);
  return t;
}

// KESTROVA_TEMP_DIR pointed at a private empty directory while it lives, so
// that what a reader leaves behind shows (other test processes share the
// usual one).
class PrivateTempDir
{
public:
  PrivateTempDir() : dir(uniqueScratch("h5parser"))
  {
    // The test environment always sets it (to build/test-work/tmp).
    const char* value = std::getenv("KESTROVA_TEMP_DIR");
    old = value ? value : "";
    setenv("KESTROVA_TEMP_DIR", dir.c_str(), 1);
  }
  ~PrivateTempDir()
  {
    if (old.empty())
      unsetenv("KESTROVA_TEMP_DIR");
    else
      setenv("KESTROVA_TEMP_DIR", old.c_str(), 1);
  }
  std::vector<std::string> entries() const
  {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    return names;
  }

private:
  fs::path dir;
  std::string old;
};

TEST(H5ParserTest, DenseLayerKernelAndBias)
{
  const H5Parser parser(h5test::path("weights.h5"));
  const DoubleTensor kernel = h5test::oracle("dense_kernel");
  ASSERT_EQ(kernel.getShape(), (std::vector<int>{784, 10}));
  DoubleTensor t;
  parser.parseFC("dense/dense", t);
  expectSameTensor(kernel, t);
  EXPECT_EQ(t.at(783, 9), kernel.at(783, 9));
  EXPECT_EQ(t.at(1, 0), kernel.at(1, 0));
  DoubleTensor filters;
  parser.parseFilters("dense/dense", filters);
  expectSameTensor(kernel, filters);
  DoubleTensor bias;
  parser.parseBias("dense/dense", bias);
  EXPECT_EQ(bias.getShape(), (std::vector<int>{10, 1}));
  EXPECT_EQ(bias.getFlattened(false), h5test::oracle("dense_bias").getFlattened(false));
}

TEST(H5ParserTest, ElementTypesAndRanksReadAsDoubles)
{
  const H5Parser parser(h5test::path("weights.h5"));
  struct Case
  {
    const char* path;
    const char* oracle;
    std::vector<int> shape;
  };
  for (const Case& c : {Case{"int32", "int32", {3, 4}}, Case{"int64", "int64", {5, 1}},
                        Case{"uint8", "uint8", {2, 2}}, Case{"float64", "float64", {2, 3, 4}},
                        Case{"float32be", "float32be", {3, 5, 2}},
                        Case{"/chunked", "chunked", {40, 30}}, Case{"bn/bn/gamma:0", "bn_gamma", {3, 1}}}) {
    SCOPED_TRACE(c.path);
    DoubleTensor t = sentinel();
    parser.readData(c.path, t);
    EXPECT_EQ(t.getShape(), c.shape);
    EXPECT_EQ(t.getFlattened(false), h5test::oracle(c.oracle).getFlattened(false));
  }
  // A scalar dataset: an order-0 tensor holding its value.
  DoubleTensor scalar = sentinel();
  parser.readData("scalar", scalar);
  EXPECT_EQ(scalar.getOrder(), 0);
  EXPECT_EQ(scalar.size(), 1);
  EXPECT_EQ(scalar.at(0), -2.5);
}

TEST(H5ParserTest, ObjectExistsForGroupsAndDatasetsOnly)
{
  const H5Parser parser(h5test::path("weights.h5"));
  for (const char* present : {"dense", "dense/dense", "dense/dense/kernel:0", "dense/dense/bias:0", "/dense",
                              "bn/bn/moving_variance:0", "strings", "big"})
    EXPECT_TRUE(parser.objectExists(present)) << present;
  for (const std::string& absent : {std::string("nope"), std::string("dense/nope"),
                                    std::string("dense/dense/kernel:1"), std::string("nope/kernel:0"),
                                    std::string("dense/dense/kernel:0/x"), std::string("dense\0/dense", 12)})
    EXPECT_FALSE(parser.objectExists(absent)) << absent;
}

TEST(H5ParserTest, MissingObjectIsRefusedSilently)
{
  const H5Parser parser(h5test::path("weights.h5"));
  DoubleTensor t = sentinel();
  h5test::StderrFdCapture err;
  try {
    parser.readData("nope/kernel:0", t);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Reading HDF5 data failed, missing object under path: nope/kernel:0");
  }
  EXPECT_THROW(parser.parseBias("nope", t), std::invalid_argument);
  EXPECT_EQ(err.str(), "");
  expectSameTensor(sentinel(), t);
}

TEST(H5ParserTest, UnsupportedAndUnboundedDatasetsAreRefusedBeforeReading)
{
  const H5Parser parser(h5test::path("weights.h5"));
  struct Case
  {
    const char* path;
    std::string message;
  };
  const std::string refused = "Reading HDF5 data failed, ";
  for (const Case& c : {
           Case{"strings", refused + "unsupported data type: 3. Expecting H5T_INTEGER (0) or H5T_FLOAT (1)"},
           Case{"compound", refused + "unsupported data type: 6. Expecting H5T_INTEGER (0) or H5T_FLOAT (1)"},
           // 2^32 declared values in a file of a few KB: refused before anything is allocated.
           Case{"big", refused + "dataset big holds 4294967296 values, more than the supported 268435456"},
           Case{"wide", refused + "dataset wide has a dimension of 2147483648, beyond the supported range"},
           Case{"null", refused + "dataset null has a null dataspace and holds no value"},
           // What HDF5 would allocate to convert or read: one element, one whole chunk.
           Case{"int256", refused + "dataset int256 has elements of 32 bytes, more than the supported 16"},
           Case{"bigchunk", refused + "dataset bigchunk has chunks of 2147614720 bytes, more than the supported "
                                      "2147483648"},
           // A tensor of order 2 cannot have a dimension of size 0.
           Case{"zero", refused + "dataset zero has a dimension of 0 and holds no value"},
           // A group passes the existence test; HDF5 refuses to open it as a dataset.
           Case{"dense/dense", refused + "cannot read a dataset under path: dense/dense ("},
       }) {
    SCOPED_TRACE(c.path);
    DoubleTensor t = sentinel();
    h5test::StderrFdCapture err;
    try {
      parser.readData(c.path, t);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
      if (c.message.back() != '(') {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    EXPECT_EQ(err.str(), "");
    expectSameTensor(sentinel(), t);
  }
}

// The crafted files' dataset "w" in each storage layout reads as written
// (1234.5, 1235.5, ...), through a path and through a stream: the checks
// below refuse only what was changed. So does an unfiltered chunk whose
// index records 8 bytes for its 32: it is read at a chunk's size (through
// HDF5's chunk cache, a buffer of the recorded size would be read past).
TEST(H5ParserTest, CraftedLayoutsReadAsWritten)
{
  using h5craft::Storage;
  struct Case
  {
    Storage storage;
    std::vector<std::uint64_t> dims;
    std::vector<int> shape;
    // The chunk size the index records, when changed.
    std::uint64_t recorded;
  };
  const fs::path dir = uniqueScratch("h5crafted");
  for (const Case& c : {Case{Storage::compact, {1}, {1, 1}, 0}, Case{Storage::compact, {2, 3}, {2, 3}, 0},
                        Case{Storage::contiguous, {}, {}, 0}, Case{Storage::contiguous, {5}, {5, 1}, 0},
                        Case{Storage::chunked, {4}, {4, 1}, 0}, Case{Storage::deflated, {3, 2}, {3, 2}, 0},
                        Case{Storage::chunked, {4}, {4, 1}, 8}}) {
    SCOPED_TRACE(static_cast<int>(c.storage));
    SCOPED_TRACE(c.shape.size());
    SCOPED_TRACE(c.recorded);
    const h5craft::Image image = h5craft::weightsImage(c.storage, c.dims);
    const std::string bytes =
        c.recorded == 0 ? image.bytes : h5craft::withField(image.bytes, image.sizeField, image.sizeWidth, c.recorded);
    const std::string file = (dir / "w.h5").string();
    std::ofstream(file, std::ios::binary) << bytes;
    std::istringstream in(bytes);
    const H5Parser fromPath(file), fromStream(in);
    for (const H5Parser* parser : {&fromPath, &fromStream}) {
      DoubleTensor t = sentinel();
      parser->readData("w", t);
      EXPECT_EQ(t.getShape(), c.shape);
      std::vector<double> expected(static_cast<std::size_t>(t.size()));
      for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = 1234.5 + static_cast<double>(i);
      EXPECT_EQ(t.getFlattened(false), expected);
    }
  }
}

// Files whose dataset claims a storage that does not hold what its read
// needs (HDF5 would copy from a null or short buffer, read past the file or
// allocate what a chunk claims), each refused before HDF5 reads a value,
// through a path and through a stream, with the output untouched and
// nothing printed.
TEST(H5ParserTest, StorageThatDoesNotFitTheValuesIsRefusedBeforeReading)
{
  using h5craft::Storage;
  const h5craft::Image compact1 = h5craft::weightsImage(Storage::compact, {1});
  const h5craft::Image compact2 = h5craft::weightsImage(Storage::compact, {2});
  const h5craft::Image scalar = h5craft::weightsImage(Storage::contiguous, {});
  const h5craft::Image deflated = h5craft::weightsImage(Storage::deflated, {4});
  const auto withSize = [](const h5craft::Image& image, std::uint64_t size) {
    return h5craft::withField(image.bytes, image.sizeField, image.sizeWidth, size);
  };
  const std::string refused = "Reading HDF5 data failed, dataset w ";
  const std::string scalarEnd = std::to_string(scalar.bytes.size());
  struct Case
  {
    const char* name;
    std::string bytes;
    // The message starts with head and ends with tail.
    std::string head, tail;
  };
  for (const Case& c : {
           Case{"compact, stored size 0 for one double", withSize(compact1, 0),
                refused + "stores 0 bytes in the compact layout where its 1 values of 8 bytes need 8", ""},
           Case{"compact, stored size of one of two doubles", withSize(compact2, 8),
                refused + "stores 8 bytes in the compact layout where its 2 values of 8 bytes need 16", ""},
           Case{"contiguous scalar, short stored size", withSize(scalar, 4),
                refused + "stores 4 bytes in the contiguous layout where its 1 values of 8 bytes need 8", ""},
           Case{"contiguous scalar, stored size of 1 TiB", withSize(scalar, std::uint64_t(1) << 40),
                refused + "stores 1099511627776 bytes in the contiguous layout where its 1 values of 8 bytes "
                          "need 8",
                ""},
           Case{"contiguous scalar, values across the end of the file",
                h5craft::withField(scalar.bytes, scalar.sizeField - 8, 8, scalar.bytes.size() - 4),
                refused + "stores its values at byte " + std::to_string(scalar.bytes.size() - 4) +
                    " of a file of " + scalarEnd + " bytes, beyond its end",
                ""},
           Case{"deflated chunk of 2 GiB", withSize(deflated, 0x7fffffff),
                refused + "has a chunk of 2147483647 bytes, more than the file's " +
                    std::to_string(deflated.bytes.size()),
                ""},
           Case{"deflated chunk cut short", withSize(deflated, 6),
                refused + "has a chunk of 6 bytes whose deflate stream is damaged or cut short", ""},
           Case{"deflated chunk that inflates to 1 MiB", h5craft::deflatedChunkImage({4}, std::string(1 << 20, 'x')),
                refused + "has a chunk of ", " bytes that decodes to more than 32 bytes where a chunk holds 32"},
           Case{"deflated chunk that inflates to half a chunk", h5craft::deflatedChunkImage({4}, std::string(16, 'x')),
                refused + "has a chunk of ", " bytes that decodes to 16 bytes where a chunk holds 32"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path dir = uniqueScratch("h5crafted");
    const std::string file = (dir / "w.h5").string();
    std::ofstream(file, std::ios::binary) << c.bytes;
    std::istringstream in(c.bytes);
    const H5Parser fromPath(file), fromStream(in);
    for (const H5Parser* parser : {&fromPath, &fromStream}) {
      DoubleTensor t = sentinel();
      h5test::StderrFdCapture err;
      try {
        parser->readData("w", t);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (c.tail.empty()) {
          EXPECT_EQ(what, c.head);
        } else {
          EXPECT_EQ(what.substr(0, c.head.size()), c.head);
          ASSERT_GE(what.size(), c.tail.size());
          EXPECT_EQ(what.substr(what.size() - c.tail.size()), c.tail);
        }
      }
      EXPECT_EQ(err.str(), "");
      expectSameTensor(sentinel(), t);
    }
  }
}

// Values kept where the reader does not read them: another file (through
// external storage, a virtual dataset or a link; here, a real weights file
// HDF5 would read) or a filter whose decoded size cannot be checked before
// HDF5 decodes a chunk.
TEST(H5ParserTest, ValuesKeptElsewhereAreNotRead)
{
  using h5craft::Elsewhere;
  const std::string other = h5test::path("weights.h5");
  const std::string kernel = "dense/dense/kernel:0";
  const std::string refused = "Reading HDF5 data failed, dataset w ";
  struct Case
  {
    const char* name;
    std::string bytes;
    std::string message;
  };
  for (const Case& c : {
           Case{"external storage", h5craft::elsewhereImage(Elsewhere::externalFile),
                refused + "keeps its values in external files, which are not read"},
           Case{"external link", h5craft::elsewhereImage(Elsewhere::externalLink, other, kernel),
                "Reading HDF5 data failed, missing object under path: w"},
           Case{"virtual dataset", h5craft::elsewhereImage(Elsewhere::virtualLayout, other, kernel),
                refused + "has the storage layout 3; only compact (0), contiguous (1) and chunked (2) datasets "
                          "are read"},
           Case{"n-bit filter", h5craft::elsewhereImage(Elsewhere::nbitFilter),
                refused + "uses the filter 5; only shuffle (2), deflate (1) and fletcher32 (3) are read"},
           Case{"shuffle after deflate", h5craft::elsewhereImage(Elsewhere::shuffleAfterDeflate),
                refused + "applies its filters in an order that is not read: shuffle, deflate and fletcher32 each "
                          "at most once, in this order"},
       }) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    const H5Parser parser(in);
    DoubleTensor t = sentinel();
    h5test::StderrFdCapture err;
    try {
      parser.readData("w", t);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(err.str(), "");
    expectSameTensor(sentinel(), t);
  }
}

TEST(H5ParserTest, FilesThatAreNotHdf5)
{
  const std::string text = h5test::path("notes.txt");
  {
    h5test::StderrFdCapture err;
    try {
      H5Parser parser(text);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Reading HDF5 from input file failed: unknown exception");
    }
    EXPECT_EQ(err.str(), "");
  }
  const std::string missing = h5test::path("no-such-file.h5");
  try {
    H5Parser parser(missing);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file " + missing);
  }
}

TEST(H5ParserTest, OldestFileFormat)
{
  const H5Parser parser(h5test::path("bn_only.h5"));
  DoubleTensor t;
  parser.readData("bn/bn/moving_mean:0", t);
  EXPECT_EQ(t.getFlattened(false), h5test::oracle("bn_moving_mean").getFlattened(false));
  EXPECT_FALSE(parser.objectExists("dense"));
}

TEST(H5ParserTest, StreamReadsFromItsPositionAndLeavesNothingBehind)
{
  PrivateTempDir tmp;
  std::istringstream in("not part of it" + fileBytes(h5test::path("weights.h5")));
  in.seekg(14);
  {
    const H5Parser parser(in);
    EXPECT_EQ(tmp.entries(), std::vector<std::string>());
    DoubleTensor kernel, bias;
    parser.parseFC("dense/dense", kernel);
    parser.parseBias("dense/dense", bias);
    expectSameTensor(h5test::oracle("dense_kernel"), kernel);
    EXPECT_EQ(bias.getFlattened(false), h5test::oracle("dense_bias").getFlattened(false));
  }
  EXPECT_EQ(tmp.entries(), std::vector<std::string>());
}

TEST(H5ParserTest, StreamsThatAreNotHdf5LeaveNothingBehind)
{
  PrivateTempDir tmp;
  for (const std::string& bytes : {fileBytes(h5test::path("notes.txt")), std::string(),
                                   fileBytes(h5test::path("weights.h5")).substr(0, 2000)}) {
    SCOPED_TRACE(bytes.size());
    std::istringstream in(bytes);
    h5test::StderrFdCapture err;
    try {
      H5Parser parser(in);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Reading HDF5 from input stream failed", 0), 0u) << what;
      EXPECT_NE(what.find("(loaded from temporary file "), std::string::npos) << what;
      EXPECT_NE(what.find("/tmp.h5)"), std::string::npos) << what;
    }
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(tmp.entries(), std::vector<std::string>());
  }
}

// A stream buffer that gives a few bytes, then fails.
class FailingBuffer : public std::streambuf
{
public:
  FailingBuffer() { setg(bytes, bytes, bytes + sizeof bytes); }

protected:
  int_type underflow() override { throw std::runtime_error("the source went away"); }

private:
  char bytes[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
};

TEST(H5ParserTest, StreamThatFailsWhileCopiedLeavesNothingBehind)
{
  PrivateTempDir tmp;
  FailingBuffer buffer;
  std::istream in(&buffer);
  try {
    H5Parser parser(in);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the source went away");
  }
  EXPECT_EQ(tmp.entries(), std::vector<std::string>());
}

TEST(H5ParserTest, ReadersOnTwoThreads)
{
  // A smoke test of the process-wide lock: each thread opens and reads its
  // own file again and again.
  struct Job
  {
    std::string file;
    DoubleTensor kernel, bias;
    int good = 0;
    std::string error;
  };
  std::vector<Job> jobs(2);
  jobs[0].file = "weights.h5";
  jobs[0].kernel = h5test::oracle("dense_kernel");
  jobs[0].bias = h5test::oracle("dense_bias");
  jobs[1].file = "other.h5";
  jobs[1].kernel = h5test::oracle("other_kernel");
  jobs[1].bias = h5test::oracle("other_bias");
  ASSERT_NE(jobs[0].kernel.getFlattened(false), jobs[1].kernel.getFlattened(false));
  std::vector<std::thread> threads;
  for (Job& job : jobs)
    threads.emplace_back([&job] {
      try {
        for (int i = 0; i < 50; ++i) {
          const H5Parser parser(h5test::path(job.file));
          DoubleTensor kernel, bias;
          parser.parseFC("dense/dense", kernel);
          parser.parseBias("dense/dense", bias);
          job.good += kernel.getFlattened(false) == job.kernel.getFlattened(false) &&
                      bias.getFlattened(false) == job.bias.getFlattened(false) &&
                      parser.objectExists("dense/dense") && !parser.objectExists("nope");
        }
      } catch (const std::exception& e) {
        job.error = e.what();
      }
    });
  for (std::thread& t : threads)
    t.join();
  for (const Job& job : jobs) {
    EXPECT_EQ(job.error, "") << job.file;
    EXPECT_EQ(job.good, 50) << job.file;
  }
}

} // namespace
} // namespace kestrova
