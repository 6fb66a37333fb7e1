/*
 * Builds small HDF5 files in memory and, for the plain weight files, also reports where the stored
 * data size lies so that a test can overwrite it. The image builders fill a dataset creation
 * property list and pass it to inMemoryFile, which creates the file, runs the caller's fill step
 * on the open dataset, flushes and copies out the image. weightsImage then finds the size field by
 * searching the finished bytes for the exact header or index pattern it expects. withField patches
 * a copy of such bytes.
 */
#include "support/H5CraftedFiles.h"

#include <hdf5.h>
#include <zlib.h>

#include <stdexcept>

namespace kestrova {
namespace h5craft {

namespace {

// Both C interfaces used here report failure by return value, so the results that matter are
// passed through this to become exceptions.
void check(bool ok, const char* what)
{
  if (!ok)
    throw std::runtime_error(std::string("Crafting an HDF5 file failed: ") + what);
}

// Puts the low byte first and drops bits beyond width bytes: 0x1234 in 2 bytes gives 34 12. width
// may be at most 8, since a longer shift of a 64-bit value is undefined.
std::string littleEndian(std::uint64_t value, int width)
{
  std::string bytes;
  for (int i = 0; i < width; ++i)
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return bytes;
}

/// The one offset of pattern in bytes.
std::size_t findOnce(const std::string& bytes, const std::string& pattern, const char* what)
{
  // The second search starts one byte after the first hit, so overlapping repeats count too. An
  // ambiguous pattern is refused because a test would otherwise patch some other part of the file.
  const std::size_t at = bytes.find(pattern);
  check(at != std::string::npos && bytes.find(pattern, at + 1) == std::string::npos, what);
  return at;
}

/// A file in memory in the oldest format, the dataset of dims under path in
/// it (created with dcpl), handed to fill, then the file's bytes.
template <class Fill>
std::string inMemoryFile(const std::string& path, const std::vector<std::uint64_t>& dims, hid_t dcpl, Fill fill)
{
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  // The core driver keeps the file in memory, growing by 4096 bytes at a time. The zero turns off
  // the backing store, so the name given to H5Fcreate never reaches the disk.
  H5Pset_fapl_core(fapl, 4096, 0);
  // The low bound selects the oldest structures that can hold the dataset; the byte patterns in
  // weightsImage match only those.
  H5Pset_libver_bounds(fapl, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate("crafted.h5", H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
  check(file >= 0, "cannot create a file in memory");
  const std::vector<hsize_t> hdims(dims.begin(), dims.end());
  const hid_t space = hdims.empty() ? H5Screate(H5S_SCALAR)
                                    : H5Screate_simple(static_cast<int>(hdims.size()), hdims.data(), nullptr);
  const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
  // Lets a path such as "a/b/w" work without creating its groups first.
  H5Pset_create_intermediate_group(lcpl, 1);
  const hid_t set = H5Dcreate2(file, path.c_str(), H5T_IEEE_F64LE, space, lcpl, dcpl, H5P_DEFAULT);
  H5Pclose(lcpl);
  std::string bytes;
  // HDF5 handles have no destructors, so the failure path has to close the same four handles as
  // the normal one before it rethrows.
  try {
    check(set >= 0, "cannot create the dataset");
    fill(set);
    // Data and metadata may still sit in the library's caches; without the flush the image could
    // lack them.
    check(H5Fflush(file, H5F_SCOPE_GLOBAL) >= 0, "cannot flush");
    // With a null buffer the call only returns the size; the second call copies the bytes and must
    // report the same size.
    const ssize_t size = H5Fget_file_image(file, nullptr, 0);
    check(size > 0, "no file image");
    bytes.assign(static_cast<std::size_t>(size), '\0');
    check(H5Fget_file_image(file, bytes.data(), bytes.size()) == size, "short file image");
  } catch (...) {
    H5Dclose(set);
    H5Sclose(space);
    H5Fclose(file);
    H5Pclose(fapl);
    throw;
  }
  H5Dclose(set);
  H5Sclose(space);
  H5Fclose(file);
  H5Pclose(fapl);
  return bytes;
}

} // namespace

Image weightsImage(Storage storage, const std::vector<std::uint64_t>& dims, const std::string& path)
{
  // Starting at 1 gives a scalar its single value. Dims 2 and 3 give 6 values, 1234.5 to 1239.5,
  // and 48 data bytes.
  std::uint64_t count = 1;
  for (std::uint64_t d : dims)
    count *= d;
  std::vector<double> values(count);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = 1234.5 + static_cast<double>(i);
  const std::uint64_t dataBytes = count * sizeof(double);
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  if (storage == Storage::compact)
    H5Pset_layout(dcpl, H5D_COMPACT);
  if (storage == Storage::chunked || storage == Storage::deflated) {
    // The chunk is as large as the dataset, so there is exactly one chunk and one index key to
    // find. A scalar has no dims to make a chunk from and is refused.
    const std::vector<hsize_t> chunk(dims.begin(), dims.end());
    check(!chunk.empty(), "a chunked dataset has dims");
    H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
    if (storage == Storage::deflated)
      H5Pset_deflate(dcpl, 6);
  }
  Image image;
  // The addresses are read inside the callback because they need the open dataset handle, which
  // inMemoryFile closes before it returns.
  image.bytes = inMemoryFile(path, dims, dcpl, [&](hid_t set) {
    check(H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0, "cannot write");
    // Contiguous space is allocated at the first write by default, so the address can be asked for
    // only after H5Dwrite.
    if (storage == Storage::contiguous)
      image.dataAddress = H5Dget_offset(set);
    if (storage == Storage::chunked || storage == Storage::deflated) {
      unsigned mask = 0;
      haddr_t address = 0;
      hsize_t size = 0;
      // The chunk reaches the index when the dataset is flushed.
      check(H5Dflush(set) >= 0, "cannot flush the dataset");
      // The single chunk starts at coordinate zero in each dim. For deflated storage the size
      // returned is the compressed one, which is also what the index key holds.
      const std::vector<hsize_t> origin(dims.size(), 0);
      check(H5Dget_chunk_info_by_coord(set, origin.data(), &mask, &address, &size) >= 0 && size > 0,
            "no chunk");
      image.dataAddress = address;
      image.sizeWidth = static_cast<int>(size); // kept here until the bytes are known
    }
  });
  H5Pclose(dcpl);
  std::string valueBytes(reinterpret_cast<const char*>(values.data()), dataBytes);
  switch (storage) {
  // For dims of 4 the pattern is 03 00 20 00 followed by 32 value bytes; adding 2 steps over
  // version and class to the size.
  case Storage::compact:
    // Layout message version 3, class 0 (compact), 2-byte size, then the values.
    image.sizeField = findOnce(image.bytes, std::string("\3\0", 2) + littleEndian(dataBytes, 2) + valueBytes,
                               "no compact layout") + 2;
    image.sizeWidth = 2;
    break;
  // Adding 10 steps over the version, the class and the 8-byte address.
  case Storage::contiguous:
    // Layout message version 3, class 1 (contiguous), 8-byte address, 8-byte size.
    image.sizeField = findOnce(image.bytes, std::string("\3\1", 2) + littleEndian(image.dataAddress, 8) +
                                                littleEndian(dataBytes, 8),
                               "no contiguous layout") + 10;
    image.sizeWidth = 8;
    break;
  case Storage::chunked:
  case Storage::deflated: {
    // The chunk's key in the index: 4-byte size, 4-byte filter mask, an 8-byte offset per dim and one more,
    // then the chunk's address.
    const std::uint64_t stored = static_cast<std::uint64_t>(image.sizeWidth);
    // The size is the first part of the key, so nothing is added to the offset. With two dims the
    // pattern has 4 + 4 + 24 + 8 = 40 bytes. The zero mask means that no filter was skipped.
    image.sizeField = findOnce(image.bytes, littleEndian(stored, 4) + littleEndian(0, 4) +
                                                std::string(8 * (dims.size() + 1), '\0') +
                                                littleEndian(image.dataAddress, 8),
                               "no chunk key");
    image.sizeWidth = 4;
    break;
  }
  }
  return image;
}

std::string withField(std::string bytes, std::size_t offset, int width, std::uint64_t value)
{
  // A field that ends exactly at the last byte is accepted. bytes is a copy, so the caller's image
  // stays unchanged.
  check(offset + static_cast<std::size_t>(width) <= bytes.size(), "field beyond the bytes");
  bytes.replace(offset, static_cast<std::size_t>(width), littleEndian(value, width));
  return bytes;
}

std::string deflatedChunkImage(const std::vector<std::uint64_t>& dims, const std::string& rawChunk)
{
  // compressBound gives the worst-case length; compress2 then sets size to the length really used,
  // and the resize cuts off the rest.
  uLongf size = compressBound(rawChunk.size());
  std::string stream(size, '\0');
  check(compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(rawChunk.data()),
                  rawChunk.size(), 6) == Z_OK,
        "cannot compress");
  stream.resize(size);
  const std::vector<hsize_t> chunk(dims.begin(), dims.end());
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data());
  H5Pset_deflate(dcpl, 6);
  const std::string bytes = inMemoryFile("w", dims, dcpl, [&](hid_t set) {
    const std::vector<hsize_t> origin(dims.size(), 0);
    // Writes the stream past the filter pipeline. Mask 0 marks every filter as applied, so a
    // reader inflates the chunk, and nothing here compares the length of rawChunk with dims.
    check(H5Dwrite_chunk(set, H5P_DEFAULT, 0, origin.data(), stream.size(), stream.data()) >= 0,
          "cannot write the chunk");
  });
  H5Pclose(dcpl);
  return bytes;
}

// file and target matter only for the virtual dataset and the external link. The other kinds
// ignore them.
std::string elsewhereImage(Elsewhere kind, const std::string& file, const std::string& target)
{
  const std::vector<std::uint64_t> dims{4};
  const std::vector<hsize_t> hdims{4};
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  const hsize_t chunk[1] = {4};
  const hid_t sourceSpace = H5Screate_simple(1, hdims.data(), nullptr);
  switch (kind) {
  case Elsewhere::externalFile:
    H5Pset_external(dcpl, "values.bin", 0, 4 * sizeof(double));
    break;
  case Elsewhere::virtualLayout: {
    const hid_t space = H5Screate_simple(1, hdims.data(), nullptr);
    // Both spaces are whole extents of 4 elements, so the mapping covers all of "w".
    check(H5Pset_virtual(dcpl, space, file.c_str(), target.c_str(), sourceSpace) >= 0, "no virtual mapping");
    H5Sclose(space);
    break;
  }
  case Elsewhere::nbitFilter: {
    H5Pset_chunk(dcpl, 1, chunk);
    H5Pset_nbit(dcpl);
    break;
  }
  case Elsewhere::shuffleAfterDeflate:
    H5Pset_chunk(dcpl, 1, chunk);
    // Filters run on writing in the order they are added, so this order alone makes the shuffle
    // act on compressed bytes.
    H5Pset_deflate(dcpl, 6);
    H5Pset_shuffle(dcpl);
    break;
  case Elsewhere::externalLink:
    break;
  }
  std::string bytes;
  if (kind == Elsewhere::externalLink) {
    // A file with a dataset "x" only, and the link "w" to the other file.
    bytes = inMemoryFile("x", dims, dcpl, [&](hid_t set) {
      const hid_t here = H5Iget_file_id(set);
      const herr_t made = H5Lcreate_external(file.c_str(), target.c_str(), here, "w", H5P_DEFAULT, H5P_DEFAULT);
      // H5Iget_file_id returned a new reference to the file; it is released before the check so
      // that a throw does not leak it.
      H5Fclose(here);
      check(made >= 0, "no external link");
    });
  } else {
    // No values are written: creating the dataset already records its layout and filters in the
    // header.
    bytes = inMemoryFile("w", dims, dcpl, [](hid_t) {});
  }
  H5Sclose(sourceSpace);
  H5Pclose(dcpl);
  return bytes;
}

} // namespace h5craft
} // namespace kestrova
