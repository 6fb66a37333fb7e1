#ifndef KESTROVA_TESTS_SUPPORT_H5CRAFTEDFILES_H_
#define KESTROVA_TESTS_SUPPORT_H5CRAFTEDFILES_H_

// Small HDF5 weight files built in memory with the HDF5 C interface, and the
// same files with what they claim of their storage changed, for the tests of
// the HDF5 reader and the seeds of its fuzz target. Independent of GoogleTest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {
namespace h5craft {

/// How a crafted file stores its dataset.
enum class Storage
{
  compact,
  contiguous,
  chunked,
  /// Chunked, each chunk compressed by deflate.
  deflated,
};

/// The bytes of a file holding one float64 dataset of dims (empty: a
/// scalar) under path (groups made on the way), values 1234.5, 1235.5, ...,
/// stored as storage (chunked datasets
/// in one chunk of the whole dims). Written in the oldest file format, whose
/// object headers and chunk index carry no checksum, so that a field can be
/// changed in place.
struct Image
{
  std::string bytes;
  /// Where the stored size of the data starts in bytes, little-endian: the
  /// compact layout's 2-byte size, the contiguous layout's 8-byte size
  /// (its 8-byte address just before it), or the 4-byte size of the chunk
  /// in the chunk index.
  std::size_t sizeField = 0;
  /// The width of that field in bytes.
  int sizeWidth = 0;
  /// The address of the contiguous data or of the chunk in the file.
  std::uint64_t dataAddress = 0;
};
Image weightsImage(Storage storage, const std::vector<std::uint64_t>& dims, const std::string& path = "w");

/// bytes with the little-endian unsigned field of width bytes at offset set
/// to value.
std::string withField(std::string bytes, std::size_t offset, int width, std::uint64_t value);

/// The bytes of a file holding a float64 dataset "w" of dims with deflate in
/// its filters and a single chunk of the whole dims, whose stored bytes are
/// the zlib stream of rawChunk (what the chunk decodes to, of any length).
std::string deflatedChunkImage(const std::vector<std::uint64_t>& dims, const std::string& rawChunk);

/// Ways a crafted file's dataset "w" (float64, [4]) keeps its values where
/// the reader does not read them.
enum class Elsewhere
{
  /// Contiguous values in an external file "values.bin" (never written).
  externalFile,
  /// "w" is a link to the dataset target of the HDF5 file at the path file.
  externalLink,
  /// A virtual dataset mapping the dataset target of the file at file.
  virtualLayout,
  /// Chunks packed by the n-bit filter.
  nbitFilter,
  /// Chunks deflated, then shuffled (the reverse of the order writers use).
  shuffleAfterDeflate,
};
std::string elsewhereImage(Elsewhere kind, const std::string& file = "", const std::string& target = "");

} // namespace h5craft
} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_H5CRAFTEDFILES_H_
