// HDF5 weight files: the stream reader on the input bytes, then readData of a few fixed paths and
// objectExists of a few more. Any std::exception is a refusal; a refused read must leave its tensor as it was.
// The seeds are small weight files written here with the HDF5 C interface (the library writes no HDF5
// files), in the newest file format (checksummed metadata) and in the oldest, with datasets in the compact,
// contiguous and chunked layouts (chunks plain, deflated, and shuffled, deflated and checksummed), and the
// crafted files of the reader's tests: one dataset "w" in each layout as written, with a stored size that
// does not fit its values, and with values in an external file or behind filters the reader does not read
// (all refused before HDF5 reads them).

#include "FuzzSupport.h"

#include <hdf5.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ai/nn/H5Parser.h"
#include "math/DoubleTensor.h"
#include "support/H5CraftedFiles.h"

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::require;

namespace {

const char* const READ_PATHS[] = {"dense/dense/kernel:0", "dense/dense/bias:0", "ints", "scalar", "strings",
                                  "chunked", "dense", "compact", "filtered", "w"};
const char* const PROBED_PATHS[] = {"dense", "dense/dense", "nope", "dense/dense/kernel:0/x", "/", "."};

/// Writes a dataset of type fileType and the given dims from values (native doubles); rank 0 is a scalar.
void writeDataset(hid_t loc, const char* name, hid_t fileType, const std::vector<hsize_t>& dims,
                  const std::vector<double>& values, hid_t dcpl = H5P_DEFAULT)
{
  const hid_t space = dims.empty() ? H5Screate(H5S_SCALAR)
                                   : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t set = H5Dcreate2(loc, name, fileType, space, lcpl, dcpl, H5P_DEFAULT);
  require(set >= 0, "HDF5 seed: cannot create a dataset");
  require(H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0,
          "HDF5 seed: cannot write a dataset");
  H5Dclose(set);
  H5Pclose(lcpl);
  H5Sclose(space);
}

std::vector<double> ramp(int n, double scale)
{
  std::vector<double> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<std::size_t>(i)] = scale * (i - n / 2);
  return v;
}

/// The bytes of a small weights file in memory, in the oldest or the newest file format.
std::string seedFile(bool newest, bool chunked)
{
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_fapl_core(fapl, 4096, 0);
  if (newest)
    H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  else
    H5Pset_libver_bounds(fapl, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate("seed.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
  require(file >= 0, "HDF5 seed: cannot create a file in memory");
  writeDataset(file, "dense/dense/kernel:0", H5T_IEEE_F32LE, {4, 3}, ramp(12, 0.25));
  writeDataset(file, "dense/dense/bias:0", H5T_IEEE_F32LE, {3}, ramp(3, 1.5));
  writeDataset(file, "ints", H5T_STD_I32LE, {2, 2}, {1, -2, 30000, -40000});
  writeDataset(file, "scalar", H5T_IEEE_F64LE, {}, {-2.5});
  const hid_t str = H5Tcopy(H5T_C_S1);
  H5Tset_size(str, 4);
  const hid_t space = H5Screate_simple(1, std::vector<hsize_t>{2}.data(), nullptr);
  const hid_t strings = H5Dcreate2(file, "strings", str, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(strings, str, H5S_ALL, H5S_ALL, H5P_DEFAULT, "relusoft");
  H5Dclose(strings);
  H5Sclose(space);
  H5Tclose(str);
  if (chunked) {
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk[2] = {4, 4};
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_deflate(dcpl, 6);
    writeDataset(file, "chunked", H5T_IEEE_F32LE, {6, 5}, ramp(30, 0.5), dcpl);
    H5Pclose(dcpl);
    const hid_t filtered = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk1[1] = {8};
    H5Pset_chunk(filtered, 1, chunk1);
    H5Pset_shuffle(filtered);
    H5Pset_deflate(filtered, 6);
    H5Pset_fletcher32(filtered);
    writeDataset(file, "filtered", H5T_IEEE_F64LE, {20}, ramp(20, 0.125), filtered);
    H5Pclose(filtered);
  } else {
    const hid_t compact = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_layout(compact, H5D_COMPACT);
    writeDataset(file, "compact", H5T_IEEE_F64LE, {2, 2}, ramp(4, 2.0), compact);
    H5Pclose(compact);
  }
  require(H5Fflush(file, H5F_SCOPE_GLOBAL) >= 0, "HDF5 seed: cannot flush");
  const ssize_t size = H5Fget_file_image(file, nullptr, 0);
  require(size > 0, "HDF5 seed: no file image");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  require(H5Fget_file_image(file, bytes.data(), bytes.size()) == size, "HDF5 seed: short file image");
  H5Fclose(file);
  H5Pclose(fapl);
  return bytes;
}

/// Datasets the reader accepts may hold up to 2^28 values (2 GiB as doubles): reading one that large is the
/// bound working as meant, but would exceed the fuzzer's memory limit. Above this many values, and up to the
/// reader's bound, a path is not read.
constexpr hssize_t LARGEST_READ = hssize_t(1) << 22;

/// The number of values each of READ_PATHS declares in the file image body (-1 where HDF5 cannot tell), found
/// with the HDF5 C interface.
std::vector<hssize_t> declaredValues(const std::string& body)
{
  std::vector<hssize_t> counts(std::size(READ_PATHS), -1);
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_fapl_core(fapl, 4096, 0);
  H5Pset_file_image(fapl, const_cast<char*>(body.data()), body.size());
  const hid_t file = H5Fopen("image.h5", H5F_ACC_RDONLY, fapl);
  if (file >= 0) {
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (H5Lexists(file, READ_PATHS[i], H5P_DEFAULT) <= 0)
        continue;
      const hid_t set = H5Dopen2(file, READ_PATHS[i], H5P_DEFAULT);
      if (set < 0)
        continue;
      const hid_t space = H5Dget_space(set);
      if (space >= 0) {
        counts[i] = H5Sget_simple_extent_npoints(space);
        H5Sclose(space);
      }
      H5Dclose(set);
    }
    H5Fclose(file);
  }
  H5Pclose(fapl);
  return counts;
}

DoubleTensor sentinel()
{
  DoubleTensor t;
  t.init({2}, {1.5, -3}, true);
  return t;
}

void loadWeights(const std::string& body)
{
  std::unique_ptr<H5Parser> parser;
  keepsTargetOnRefusal(
      "HDF5 file", body, [](std::ostream&) {},
      [&](std::istream& in) { parser = std::make_unique<H5Parser>(in); });
  if (!parser)
    return;
  for (const char* path : PROBED_PATHS)
    parser->objectExists(path);
  const std::vector<hssize_t> declared = declaredValues(body);
  for (std::size_t i = 0; i < std::size(READ_PATHS); ++i) {
    const char* path = READ_PATHS[i];
    if (declared[i] > LARGEST_READ && declared[i] <= static_cast<hssize_t>(H5Parser::MAX_DATASET_VALUES))
      continue;
    DoubleTensor target = sentinel();
    keepsTargetOnRefusal(
        "HDF5 dataset", body, [&](std::ostream& out) { target.save(out); },
        [&](std::istream&) { parser->readData(path, target); });
  }
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all{
      {"hdf5",
       [] {
         using h5craft::Storage;
         std::vector<std::string> seeds{seedFile(true, false), seedFile(false, false), seedFile(true, true),
                                        seedFile(false, true)};
         const std::vector<std::pair<Storage, std::vector<std::uint64_t>>> layouts{
             {Storage::compact, {1}}, {Storage::contiguous, {}}, {Storage::chunked, {4}}, {Storage::deflated, {4}}};
         for (const auto& [storage, dims] : layouts) {
           const h5craft::Image image = h5craft::weightsImage(storage, dims);
           seeds.push_back(image.bytes);
           // No value stored, half of them, and more than the file holds.
           for (std::uint64_t size : {std::uint64_t(0), std::uint64_t(4), std::uint64_t(0xffff)})
             seeds.push_back(h5craft::withField(image.bytes, image.sizeField, image.sizeWidth, size));
         }
         seeds.push_back(h5craft::deflatedChunkImage({4}, std::string(4096, 'x')));
         // Values where the reader does not read them (but in other files, which a mutation could name).
         for (h5craft::Elsewhere kind : {h5craft::Elsewhere::externalFile, h5craft::Elsewhere::nbitFilter,
                                         h5craft::Elsewhere::shuffleAfterDeflate})
           seeds.push_back(h5craft::elsewhereImage(kind));
         return seeds;
       },
       loadWeights},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)

/// libhdf5 asks malloc for whatever size a damaged file's metadata declares and handles a null answer as an
/// error; AddressSanitizer's default is to stop the process on a size it cannot serve. Returning null, as
/// the system allocator does, lets HDF5 refuse the file. Kestrova's own allocations go through operator new,
/// which still reports such a size as a finding.
extern "C" const char* __asan_default_options()
{
  return "allocator_may_return_null=1";
}
