// Tests of the bootstrap matrix cache files: the checked header, the body
// checksum, bounds on what the body may hold, and atomic replacement.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Blake2bDigest.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "support/BootstrapLinearSupport.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Binary mode and the stream buffer iterator keep each byte, including whitespace and zeros. A
// file that cannot be opened gives an empty string.
std::string readAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file directly, without BootstrapCacheFile, so a test can place arbitrary bytes at
// the path. The stream is closed on return, and the bytes are then there for the next load.
void writeAll(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The one message that all refused contents must give. It includes the path, so the user knows
// which file to delete.
std::string damaged(const std::string& path)
{
  return "Bootstrap cache file " + path + " is damaged; delete it to rebuild";
}

// Each test gets its own scratch directory, context and key. Members are initialised in the order
// of declaration, and path is built from scratch, so scratch has to stay above it.
class BootstrapCacheFileTest : public ::testing::Test
{
protected:
  ScratchCacheDir scratch;
  MockupBootstrap mb{16, uncachedConfig()};
  // Besides the kind, the key carries the chain index 20 and the factor 0.25; the header test
  // finds both in the file.
  BootstrapCacheKey key{BootstrapCacheKind::FFT_COEF2SLOT, 20, 0.25};
  std::string path = scratch.path().string() + "/c2s.bin";

  FFTUtils& fft() { return *mb.utils->fftUtils; }

  // Writes a file of the key whose body is given.
  void writeBody(const std::function<void(std::ostream&)>& body, int32_t records)
  {
    // The callback writes the body and returns the record count for the header. Since the count is
    // given separately, a test can make header and body disagree while the checksum remains valid.
    BootstrapCacheFile::write(path, *mb.he, 16, key, [&](std::ostream& out) {
      body(out);
      return records;
    });
  }

  // Loads into an empty vector under the fixture's key and returns the error text, which is empty
  // when nothing was thrown.
  std::string load()
  {
    std::vector<FFTLayer> layers;
    return errorOf([&] { fft().loadEncodedLayersFromFile(layers, path, key); });
  }
};

} // namespace

TEST(Blake2bDigestTest, KnownDigests)
{
  // BLAKE2b-256 of "" and of "abc".
  auto hex = [](const Blake2bDigest::Digest& d) {
    std::ostringstream s;
    // Each byte is printed as two separate hex digits so that leading zeros stay: 0x0e gives "0e".
    // The shift and the mask yield int, so numbers are printed and not characters.
    for (uint8_t b : d)
      s << std::hex << (b >> 4) << (b & 15);
    return s.str();
  };
  EXPECT_EQ(hex(Blake2bDigest::of("", 0)),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(hex(Blake2bDigest::of("abc", 3)),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // Feeding "a" and then "bc" must give the digest of "abc": the result depends on the bytes and
  // not on how they are split over the calls.
  Blake2bDigest parts;
  parts.update("a", 1);
  parts.update("bc", 2);
  EXPECT_EQ(parts.digest(), Blake2bDigest::of("abc", 3));
  // digest() finishes the computation, so an object yields its result once and a second call
  // throws.
  EXPECT_THROW(parts.digest(), std::logic_error);
}

TEST_F(BootstrapCacheFileTest, HeaderNamesTheParameters)
{
  fft().storeEncodedLayersToFile(fft().coef2slotLayers, path, key);
  std::string bytes = readAll(path);
  // The assertion also protects the subtraction further down, which is unsigned and would wrap if
  // the file were shorter than its header.
  ASSERT_GT(bytes.size(), static_cast<size_t>(BootstrapCacheFile::HEADER_BYTES));
  // The reads below must follow the header's field order, as each one starts where the last ended.
  // Together they take 4 + 4 + 4 + 32 + 4 + 4 + 8 + 4 + 8 + 32 = 104 bytes.
  std::istringstream in(bytes);
  char magic[4];
  in.read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "KBSC");
  EXPECT_EQ(BinIoUtils::readInt32(in), BootstrapCacheFile::FORMAT_VERSION);
  EXPECT_EQ(BinIoUtils::readInt32(in), static_cast<int>(BootstrapCacheKind::FFT_COEF2SLOT));
  BootstrapCacheFile::ParamsId id;
  in.read(reinterpret_cast<char*>(id.data()), 32);
  EXPECT_EQ(id, BootstrapCacheFile::getParamsId(*mb.he));
  EXPECT_EQ(BinIoUtils::readInt32(in), 16);
  EXPECT_EQ(BinIoUtils::readInt32(in), 20);
  // Exact comparison is fine here, because 0.25 is a power of two and the double is stored as it
  // is.
  EXPECT_EQ(BinIoUtils::readDouble(in), 0.25);
  // The header has one record count for both layers together, so the sizes are added.
  int records = static_cast<int>(fft().coef2slotLayers[0].encodedCoefs.size() +
                                 fft().coef2slotLayers[1].encodedCoefs.size());
  EXPECT_EQ(BinIoUtils::readInt32(in), records);
  uint64_t length = BinIoUtils::readUint64(in);
  EXPECT_EQ(length, bytes.size() - BootstrapCacheFile::HEADER_BYTES);
  Blake2bDigest::Digest sum;
  in.read(reinterpret_cast<char*>(sum.data()), 32);
  // The checksum covers the body alone; the header fields are not part of it.
  EXPECT_EQ(sum, Blake2bDigest::of(bytes.data() + BootstrapCacheFile::HEADER_BYTES, length));

  // Contexts that differ in depth, slots or scale have different ids.
  std::shared_ptr<MockupContext> same = mockupContext(16), deeper = mockupContext(16, 21),
                                 wider = mockupContext(32);
  EXPECT_EQ(BootstrapCacheFile::getParamsId(*same), id);
  EXPECT_NE(BootstrapCacheFile::getParamsId(*deeper), id);
  EXPECT_NE(BootstrapCacheFile::getParamsId(*wider), id);
  // The scale is changed on a separate context and not on the fixture's, so the file still matches
  // mb and the load at the end succeeds.
  same->setDefaultScale(same->getDefaultScale() * 2);
  EXPECT_NE(BootstrapCacheFile::getParamsId(*same), id);
  EXPECT_EQ(load(), "");
}

TEST_F(BootstrapCacheFileTest, DamagedFilesAreRefusedBeforeParsing)
{
  fft().storeEncodedLayersToFile(fft().coef2slotLayers, path, key);
  const std::string good = readAll(path);
  const size_t body = BootstrapCacheFile::HEADER_BYTES;
  struct Case
  {
    const char* what;
    std::string bytes;
  };
  std::string flipped = good;
  // The index is body + (size - body) / 2, give or take rounding, which is the middle of the body,
  // far from the header and from the end of the file.
  flipped[body + good.size() / 2 - body / 2] ^= 1;
  std::string badSum = good;
  // The checksum is the last header field, so the byte just before the body belongs to it.
  badSum[body - 1] ^= 1;
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string badVersion = good;
  // The version follows the 4-byte tag, and offset 4 is its lowest byte.
  badVersion[4] = 9;
  // A shorter or longer body contradicts the length in the header. The cut at 50 bytes falls
  // inside the chain index at offsets 48 to 51, so the header itself cannot be read in full.
  std::vector<Case> cases = {
      {"a flipped body byte", flipped},
      {"a wrong checksum", badSum},
      {"a truncated body", good.substr(0, good.size() - 7)},
      {"a longer body", good + "x"},
      {"a truncated header", good.substr(0, 50)},
      {"an empty file", ""},
      {"another magic tag", badMagic},
      {"another format version", badVersion},
  };
  for (const Case& c : cases) {
    writeAll(path, c.bytes);
    EXPECT_EQ(load(), damaged(path)) << c.what;
  }

  // Bodies with a valid checksum that break the record bounds.
  PTile p = fft().coef2slotLayers[0].encodedCoefs.begin()->second;
  // Writes one layer: the count, then for each entry its rotation and a saved plaintext. Rotations
  // run upwards from the given start, so record(o, 2, 0) writes rotations 0 and 1. A complete body
  // needs two such calls.
  auto record = [&](std::ostream& out, int count, int rotation) {
    BinIoUtils::writeInt32(out, count);
    for (int k = 0; k < count; ++k) {
      BinIoUtils::writeInt32(out, rotation + k);
      p.save(out);
    }
  };
  struct Body
  {
    const char* what;
    std::function<void(std::ostream&)> write;
    int32_t records;
  };
  // With n = 16 a layer may hold up to 16 entries, rotations run from 0 to 15 and the header count
  // may reach 32, so 17, 16 and 33 are each just past a limit. These bodies are written with a
  // correct checksum, so the refusal has to come from the parsing.
  std::vector<Body> bodies = {
      {"a count above n", [&](std::ostream& o) { record(o, 17, 0); record(o, 0, 0); }, 17},
      {"a rotation n", [&](std::ostream& o) { record(o, 1, 16); record(o, 0, 0); }, 1},
      {"a negative rotation", [&](std::ostream& o) { record(o, 1, -1); record(o, 0, 0); }, 1},
      {"a header count above 2n", [&](std::ostream& o) { record(o, 1, 0); record(o, 0, 0); }, 33},
      {"a header count that differs", [&](std::ostream& o) { record(o, 1, 0); record(o, 1, 1); }, 3},
      {"one layer only", [&](std::ostream& o) { record(o, 1, 0); }, 1},
      {"bytes after the layers", [&](std::ostream& o) { record(o, 1, 0); record(o, 0, 0); o << "!"; }, 1},
      {"a record that is no plaintext",
       [&](std::ostream& o) { BinIoUtils::writeInt32(o, 1); BinIoUtils::writeInt32(o, 0); o << "garbage"; }, 1},
  };
  for (const Body& b : bodies) {
    writeBody(b.write, b.records);
    // The target already holds good layers, which shows that a refused load leaves the caller's
    // vector alone even if the first layer was readable.
    std::vector<FFTLayer> keep = fft().slot2coefLayers;
    EXPECT_EQ(errorOf([&] { fft().loadEncodedLayersFromFile(keep, path, key); }), damaged(path))
        << b.what;
    // The size is asserted first because the next line indexes the vector.
    ASSERT_EQ(keep.size(), 2u);
    EXPECT_EQ(keep[0].encodedCoefs.size(), fft().slot2coefLayers[0].encodedCoefs.size());
  }
  // Two well-formed layers in a hand-made body load.
  writeBody([&](std::ostream& o) { record(o, 2, 0); record(o, 1, 5); }, 3);
  std::vector<FFTLayer> two;
  // The header count 3 matches 2 + 1 entries, and the load returns true. Layers come back in the
  // order in which they were written.
  EXPECT_TRUE(fft().loadEncodedLayersFromFile(two, path, key));
  EXPECT_EQ(two[0].encodedCoefs.size(), 2u);
  EXPECT_EQ(two[1].encodedCoefs.count(5), 1u);
}

TEST_F(BootstrapCacheFileTest, FailedWritesKeepTheExistingFile)
{
  fft().storeEncodedLayersToFile(fft().coef2slotLayers, path, key);
  const std::string before = readAll(path);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              writeBody([](std::ostream& out) {
                // Some bytes are written before the failure, so a writer that worked directly on
                // the target path would already have destroyed the existing file.
                out << "partial";
                throw std::runtime_error("disk full");
              }, 0);
            }),
            "disk full");
  EXPECT_EQ(readAll(path), before);
  // The temporary file is gone (the matrix cache directory of the set-up
  // is the only other entry).
  int files = 0;
  // The bool adds 0 for a directory and 1 for a regular file, so a total of 1 means that only the
  // cache file is left.
  for (const auto& e : std::filesystem::directory_iterator(scratch.path()))
    files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  // A directory that does not exist cannot take the temporary file.
  std::string missing = scratch.path().string() + "/none/c2s.bin";
  {
    std::string msg = errorOf([&] {
      fft().storeEncodedLayersToFile(fft().coef2slotLayers, missing, key);
    });
    // The last part is the system's own text for a missing path, and the message names the
    // requested file and not the temporary one.
    EXPECT_EQ(msg, "Failed to open file " + missing + ": No such file or directory");
  }
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A successful write replaces the file as a whole.
  BootstrapCacheKey other = key;
  // The chain index is part of the header, so the new key alone already makes the file differ. The
  // key keeps its kind although the other layers are stored under it, and store and load both
  // accept that; what matters is that the same key is used for both.
  other.chainIndex = 19;
  fft().storeEncodedLayersToFile(fft().slot2coefLayers, path, other);
  EXPECT_NE(readAll(path), before);
  std::vector<FFTLayer> layers;
  EXPECT_TRUE(fft().loadEncodedLayersFromFile(layers, path, other));
  EXPECT_EQ(layers[0].encodedCoefs.size(), fft().slot2coefLayers[0].encodedCoefs.size());
}
