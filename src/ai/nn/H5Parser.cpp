#include "ai/nn/H5Parser.h"

#include <H5Cpp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hebase/FileUtils.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

/// The lock held around every call into HDF5 (its serial build is not
/// thread-safe), by every reader of the process.
std::mutex& h5ParserLock()
{
  static std::mutex lock;
  return lock;
}

/// Initialises HDF5, checks that the library matches the headers the reader
/// was compiled with (a mismatch would abort the process in any HDF5 call),
/// and turns off HDF5's printing of its error stack, so that refused input
/// writes nothing to the error stream. Called with h5ParserLock held.
void h5ParserInitLibrary()
{
  if (H5open() < 0 || H5check() < 0)
    throw std::runtime_error("HDF5 library initialization failed");
  H5::Exception::dontPrint();
}

/// The text of an HDF5 exception: the failing function and its message.
std::string h5ParserErrorText(const H5::Exception& e)
{
  std::string text = e.getFuncName();
  const std::string detail = e.getDetailMsg();
  if (!detail.empty())
    text += (text.empty() ? "" : ": ") + detail;
  return text;
}

/// The start of every refusal of the dataset under path.
std::string h5ParserRefusal(const std::string& path)
{
  return "Reading HDF5 data failed, dataset " + path;
}

/// Shape of a dataset with dimensions dims (HDF5 order), bounded: throws
/// std::runtime_error, naming path, when it holds more than
/// H5Parser::MAX_DATASET_VALUES values, when a dimension does not fit an int,
/// and when it holds no value. Sets count to the number of values.
std::vector<int> h5ParserShape(const std::string& path,
                               const std::vector<hsize_t>& dims,
                               std::int64_t& count)
{
  const std::string prefix = h5ParserRefusal(path);
  // The product in 64 bits; a dimension of 0 makes it 0 whatever follows.
  std::uint64_t n = 1;
  bool overflow = false;
  for (hsize_t d : dims) {
    if (d == 0) {
      n = 0;
      overflow = false;
      break;
    }
    if (!overflow && __builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n))
      overflow = true;
  }
  if (overflow || n > static_cast<std::uint64_t>(H5Parser::MAX_DATASET_VALUES))
    throw std::runtime_error(prefix + " holds " +
                             (overflow ? "more than " + std::to_string(
                                                            std::numeric_limits<std::uint64_t>::max())
                                       : std::to_string(n)) +
                             " values, more than the supported " +
                             std::to_string(H5Parser::MAX_DATASET_VALUES));
  std::vector<int> shape;
  for (hsize_t d : dims) {
    if (d > static_cast<hsize_t>(std::numeric_limits<std::int32_t>::max()))
      throw std::runtime_error(prefix + " has a dimension of " + std::to_string(d) +
                               ", beyond the supported range");
    shape.push_back(static_cast<int>(d));
  }
  // A tensor of order 2 or more cannot have a dimension of size 0.
  if (n == 0)
    throw std::runtime_error(prefix + " has a dimension of 0 and holds no value");
  if (shape.size() == 1)
    shape.push_back(1);
  count = static_cast<std::int64_t>(n);
  return shape;
}

/// Throws std::runtime_error, naming path, for an element type HDF5 cannot
/// convert within its bounds: elements of more than
/// H5Parser::MAX_ELEMENT_BYTES bytes (HDF5 converts them through a buffer of
/// at least one element), and integer or floating-point types whose bit
/// fields do not lie apart within their bytes (HDF5 converts bit by bit
/// where they say). Returns the size of an element. Called with
/// h5ParserLock held.
std::uint64_t h5ParserCheckType(const std::string& path, const H5::DataType& type, H5T_class_t typeClass)
{
  const std::uint64_t elementBytes = type.getSize();
  if (elementBytes > static_cast<std::uint64_t>(H5Parser::MAX_ELEMENT_BYTES))
    throw std::runtime_error(h5ParserRefusal(path) + " has elements of " + std::to_string(elementBytes) +
                             " bytes, more than the supported " +
                             std::to_string(H5Parser::MAX_ELEMENT_BYTES));
  const hid_t id = type.getId();
  const std::uint64_t bits = elementBytes * 8;
  const std::uint64_t precision = H5Tget_precision(id);
  const int offset = H5Tget_offset(id);
  // A field [pos, pos + size) of the used bits [offset, offset + precision).
  const auto within = [&](std::uint64_t pos, std::uint64_t size) {
    return size > 0 && pos >= static_cast<std::uint64_t>(offset) && pos + size <= offset + precision;
  };
  bool fits = elementBytes > 0 && precision > 0 && offset >= 0 && offset + precision <= bits;
  if (fits && typeClass == H5T_FLOAT) {
    std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    fits = H5Tget_fields(id, &spos, &epos, &esize, &mpos, &msize) >= 0 && within(spos, 1) &&
           within(epos, esize) && within(mpos, msize) && (spos < epos || spos >= epos + esize) &&
           (spos < mpos || spos >= mpos + msize) && (epos >= mpos + msize || mpos >= epos + esize);
  }
  if (!fits)
    throw std::runtime_error(h5ParserRefusal(path) + " has an element type whose bit fields do not fit its " +
                             std::to_string(elementBytes) + " bytes");
  return elementBytes;
}

/// Where each filter the reader reads sits in a chunked dataset's filter
/// pipeline (-1 when absent).
struct H5ParserFilters
{
  int shuffle = -1;
  int deflate = -1;
  int fletcher32 = -1;
  int count = 0;
};

/// The filters of the dataset under path with creation properties dcpl.
/// Throws std::runtime_error, naming path, for any filter other than
/// shuffle, deflate and fletcher32 (another decoder could allocate what the
/// chunk claims, or is not there), and for a pipeline that holds one of them
/// twice or out of the order writers put them in (only there can the size
/// of each step's output be checked before HDF5 decodes a chunk). Called
/// with h5ParserLock held.
H5ParserFilters h5ParserFilters(const std::string& path, hid_t dcpl)
{
  H5ParserFilters filters;
  filters.count = H5Pget_nfilters(dcpl);
  if (filters.count < 0)
    throw std::runtime_error(h5ParserRefusal(path) + " has a filter pipeline HDF5 cannot read");
  int last = -1;
  for (int i = 0; i < filters.count; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t values = 0;
    char name[1] = {0};
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &values, nullptr, sizeof name, name, &config);
    int* const slot = id == H5Z_FILTER_SHUFFLE     ? &filters.shuffle
                      : id == H5Z_FILTER_DEFLATE   ? &filters.deflate
                      : id == H5Z_FILTER_FLETCHER32 ? &filters.fletcher32
                                                    : nullptr;
    if (slot == nullptr)
      throw std::runtime_error(h5ParserRefusal(path) + " uses the filter " + std::to_string(id) +
                               "; only shuffle (2), deflate (1) and fletcher32 (3) are read");
    const int rank = slot == &filters.shuffle ? 0 : slot == &filters.deflate ? 1 : 2;
    if (rank <= last)
      throw std::runtime_error(h5ParserRefusal(path) +
                               " applies its filters in an order that is not read: shuffle, deflate and "
                               "fletcher32 each at most once, in this order");
    last = rank;
    *slot = i;
  }
  return filters;
}

/// The number of bytes that the zlib stream at the start of data (size
/// bytes) inflates to, counted up to limit + 1 (a longer stream stops
/// there), or -1 when the stream is damaged or ends before its end mark.
std::int64_t h5ParserInflatedBytes(const unsigned char* data, std::uint64_t size, std::uint64_t limit)
{
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK)
    throw std::runtime_error("Reading HDF5 data failed: zlib cannot start inflating");
  std::vector<unsigned char> window(std::size_t(1) << 16);
  std::uint64_t fed = 0, out = 0;
  int status = Z_OK;
  while (status == Z_OK && out <= limit) {
    if (stream.avail_in == 0 && fed < size) {
      const std::uint64_t piece = std::min<std::uint64_t>(size - fed, std::uint64_t(1) << 30);
      stream.next_in = const_cast<unsigned char*>(data + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    stream.next_out = window.data();
    stream.avail_out = static_cast<uInt>(window.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out += window.size() - stream.avail_out;
  }
  inflateEnd(&stream);
  if (out > limit)
    return static_cast<std::int64_t>(limit + 1);
  return status == Z_STREAM_END ? static_cast<std::int64_t>(out) : -1;
}

/// Throws std::runtime_error, naming path, when a chunked dataset claims
/// what its read would not fit: chunks of another rank than the dataspace's
/// dims, of more than H5Parser::MAX_CHUNK_BYTES bytes or more than
/// H5Parser::MAX_CHUNKS of them (HDF5 reads a chunk whole), a stored chunk
/// larger than the file (fileBytes bytes), or one whose filters would not
/// give back exactly one chunk (the deflate stream is inflated here, into a
/// window of fixed size, to count its bytes). Called with h5ParserLock held.
void h5ParserCheckChunks(const std::string& path, hid_t set, hid_t dcpl, const std::vector<hsize_t>& dims,
                         std::uint64_t elementBytes, std::uint64_t fileBytes)
{
  const std::string prefix = h5ParserRefusal(path);
  std::vector<hsize_t> chunk(H5S_MAX_RANK + 1, 0);
  const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK + 1, chunk.data());
  if (rank < 0 || static_cast<std::size_t>(rank) != dims.size())
    throw std::runtime_error(prefix + " has chunks of rank " + std::to_string(rank) +
                             " for values of rank " + std::to_string(dims.size()));
  std::uint64_t bytes = elementBytes;
  bool overflow = false;
  for (int i = 0; i < rank; ++i)
    overflow = overflow || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(chunk[i]), &bytes);
  if (overflow || bytes > static_cast<std::uint64_t>(H5Parser::MAX_CHUNK_BYTES))
    throw std::runtime_error(prefix + " has chunks of " +
                             (overflow ? "more than " + std::to_string(
                                                            std::numeric_limits<std::uint64_t>::max())
                                       : std::to_string(bytes)) +
                             " bytes, more than the supported " +
                             std::to_string(H5Parser::MAX_CHUNK_BYTES));
  if (bytes == 0)
    throw std::runtime_error(prefix + " has chunks of 0 bytes");
  // The grid of chunks over the dims; each dim holds at least one value.
  // The dataspace's rank is at most H5S_MAX_RANK, as is the chunks' rank here.
  std::array<hsize_t, H5S_MAX_RANK + 1> across{}, index{}, offset{};
  std::uint64_t chunks = 1;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    across[i] = (dims[i] + chunk[i] - 1) / chunk[i];
    chunks *= across[i]; // at most the dataset's values
  }
  if (chunks > static_cast<std::uint64_t>(H5Parser::MAX_CHUNKS))
    throw std::runtime_error(prefix + " has " + std::to_string(chunks) + " chunks, more than the supported " +
                             std::to_string(H5Parser::MAX_CHUNKS));
  const H5ParserFilters filters = h5ParserFilters(path, dcpl);
  std::vector<unsigned char> raw;
  for (std::uint64_t n = 0; n < chunks; ++n) {
    for (std::size_t i = 0; i < dims.size(); ++i)
      offset[i] = index[i] * chunk[i];
    // The chunk as the read will find it: the same index lookup (a damaged index can hold another entry for
    // it, which a walk over the index would find instead). No answer: the read finds no chunk there and gives
    // the fill value, or fails.
    hsize_t stored = 0;
    if (H5Dget_chunk_storage_size(set, offset.data(), &stored) >= 0 && stored > 0) {
      const std::string where = prefix + " has a chunk of " + std::to_string(stored) + " bytes";
      if (stored > fileBytes)
        throw std::runtime_error(where + ", more than the file's " + std::to_string(fileBytes));
      std::int64_t decoded = static_cast<std::int64_t>(stored);
      if (filters.count > 0) {
        // The stored bytes, for the filter mask of the chunk and the deflate stream's length.
        raw.assign(static_cast<std::size_t>(stored), 0);
        std::uint32_t mask = 0;
        if (H5Dread_chunk(set, H5P_DEFAULT, offset.data(), &mask, raw.data()) < 0)
          throw std::runtime_error(where + " that HDF5 cannot read");
        // The size of the chunk after each filter, undone last to first.
        const auto active = [mask](int at) { return at >= 0 && at < 32 && (mask & (1u << at)) == 0; };
        if (active(filters.fletcher32)) {
          if (decoded < 4)
            throw std::runtime_error(where + ", shorter than its checksum");
          decoded -= 4;
        }
        if (active(filters.deflate)) {
          decoded = h5ParserInflatedBytes(raw.data(), static_cast<std::uint64_t>(decoded), bytes);
          if (decoded < 0)
            throw std::runtime_error(where + " whose deflate stream is damaged or cut short");
        }
      }
      if (decoded != static_cast<std::int64_t>(bytes))
        throw std::runtime_error(where + " that decodes to " +
                                 (decoded > static_cast<std::int64_t>(bytes) ? "more than " + std::to_string(bytes)
                                                                             : std::to_string(decoded)) +
                                 " bytes where a chunk holds " + std::to_string(bytes));
    }
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (++index[i] < across[i])
        break;
      index[i] = 0;
    }
  }
}

/// Throws std::runtime_error, naming path, when the dataset's storage does
/// not hold what reading its count values of elementBytes bytes (dims in
/// HDF5 order) needs, before HDF5 reads any of it: values kept in external
/// files or in a layout other than compact, contiguous and chunked, a
/// compact or contiguous dataset whose stored size is not count times
/// elementBytes, contiguous values beyond the end of the file (fileBytes),
/// and the chunks h5ParserCheckChunks refuses. Called with h5ParserLock held.
void h5ParserCheckStorage(const std::string& path, const H5::DataSet& dataset, const std::vector<hsize_t>& dims,
                          std::int64_t count, std::uint64_t elementBytes, std::uint64_t fileBytes)
{
  const std::string prefix = h5ParserRefusal(path);
  const hid_t set = dataset.getId();
  const H5::DSetCreatPropList plist = dataset.getCreatePlist();
  const hid_t dcpl = plist.getId();
  if (H5Pget_external_count(dcpl) != 0)
    throw std::runtime_error(prefix + " keeps its values in external files, which are not read");
  const H5D_layout_t layout = H5Pget_layout(dcpl);
  if (layout == H5D_CHUNKED) {
    h5ParserCheckChunks(path, set, dcpl, dims, elementBytes, fileBytes);
    return;
  }
  if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS)
    throw std::runtime_error(prefix + " has the storage layout " + std::to_string(static_cast<int>(layout)) +
                             "; only compact (0), contiguous (1) and chunked (2) datasets are read");
  H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
  if (H5Dget_space_status(set, &status) < 0)
    throw std::runtime_error(prefix + " has a storage HDF5 cannot describe");
  // Contiguous values never written: HDF5 gives the fill value without reading the file.
  if (layout == H5D_CONTIGUOUS && status == H5D_SPACE_STATUS_NOT_ALLOCATED)
    return;
  const std::uint64_t needed = static_cast<std::uint64_t>(count) * elementBytes;
  const std::uint64_t stored = H5Dget_storage_size(set);
  const char* const name = layout == H5D_COMPACT ? "compact" : "contiguous";
  if (stored != needed)
    throw std::runtime_error(prefix + " stores " + std::to_string(stored) + " bytes in the " + name +
                             " layout where its " + std::to_string(count) + " values of " +
                             std::to_string(elementBytes) + " bytes need " + std::to_string(needed));
  if (layout == H5D_CONTIGUOUS) {
    const haddr_t address = H5Dget_offset(set);
    if (address == HADDR_UNDEF || address > fileBytes || stored > fileBytes - address)
      throw std::runtime_error(prefix + " stores its values at byte " +
                               (address == HADDR_UNDEF ? std::string("(undefined)") : std::to_string(address)) +
                               " of a file of " + std::to_string(fileBytes) + " bytes, beyond its end");
  }
}

/// Writes values, the elements of a tensor of shape in row-major order, into
/// out (already of that shape) in its storage order (first dim fastest), as
/// doubles. The first and last dims are transposed in tiles for every index
/// of the dims between them, so that reads and writes both stay in cache.
template <typename T>
void h5ParserToStorageOrder(const std::vector<int>& shape, const T* values, DoubleTensor& out)
{
  const int k = static_cast<int>(shape.size());
  if (k < 2) {
    for (int i = 0; i < out.size(); ++i)
      out.at(i) = values[i];
    return;
  }
  // Strides of each dim in the row-major source and in the storage target.
  std::vector<std::int64_t> srcStride(k, 1), dstStride(k, 1);
  for (int i = k - 2; i >= 0; --i)
    srcStride[i] = srcStride[i + 1] * shape[i + 1];
  for (int i = 1; i < k; ++i)
    dstStride[i] = dstStride[i - 1] * shape[i - 1];
  const int rows = shape[0], cols = shape[k - 1];
  if (out.size() == 0)
    return;
  // Orders 2 and above keep their elements in one contiguous block.
  double* const target = &out.at(0);
  constexpr int TILE = 32;
  std::vector<int> mid(k, 0); // the odometer over dims 1 .. k-2
  while (true) {
    std::int64_t srcBase = 0, dstBase = 0;
    for (int d = 1; d < k - 1; ++d) {
      srcBase += mid[d] * srcStride[d];
      dstBase += mid[d] * dstStride[d];
    }
    for (int r0 = 0; r0 < rows; r0 += TILE)
      for (int c0 = 0; c0 < cols; c0 += TILE) {
        const int r1 = std::min(rows, r0 + TILE), c1 = std::min(cols, c0 + TILE);
        for (int c = c0; c < c1; ++c) {
          double* dst = target + dstBase + c * dstStride[k - 1];
          const T* src = values + srcBase + c;
          for (int r = r0; r < r1; ++r)
            dst[r] = src[r * srcStride[0]];
        }
      }
    int d = k - 2;
    while (d >= 1 && ++mid[d] == shape[d])
      mid[d--] = 0;
    if (d < 1)
      return;
  }
}

/// Refuses to follow an external link: a weights file names no object in
/// another file.
herr_t h5ParserRefuseExternalLink(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*)
{
  return -1;
}

} // namespace

struct H5Parser::Impl
{
  H5::H5File file;
  /// The size of the open file in bytes: no stored value lies beyond it.
  std::uint64_t fileBytes = 0;
  /// How objects are reached and datasets read: links to other files are
  /// not followed, and chunks are not cached.
  H5::DSetAccPropList access;

  /// The file at path, opened read only after HDF5 is initialised. Takes
  /// h5ParserLock, under which a failed open is also released.
  static std::unique_ptr<Impl> open(const std::string& path)
  {
    std::lock_guard<std::mutex> lock(h5ParserLock());
    h5ParserInitLibrary();
    auto opened = std::make_unique<Impl>();
    // No chunk cache: HDF5 then reads an unfiltered chunk straight into the reader's buffer at the chunk's
    // size, where through its cache it would allocate what the chunk index records for the chunk (and read
    // past that allocation when the index says less). A filtered chunk is decoded and used at once.
    if (H5Pset_elink_cb(opened->access.getId(), h5ParserRefuseExternalLink, nullptr) < 0 ||
        H5Pset_chunk_cache(opened->access.getId(), 1, 0, H5D_CHUNK_CACHE_W0_DEFAULT) < 0)
      throw std::runtime_error("HDF5 refuses the dataset access properties");
    opened->file.openFile(path, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
    // The size of the file HDF5 holds open (the default driver keeps a descriptor).
    void* handle = nullptr;
    opened->file.getVFDHandle(&handle);
    struct stat status;
    if (handle == nullptr || fstat(*static_cast<int*>(handle), &status) != 0)
      throw std::runtime_error("cannot tell the size of the open file");
    opened->fileBytes = static_cast<std::uint64_t>(status.st_size);
    return opened;
  }
};


H5Parser::H5Parser(const std::string& path)
{
  // Proves that the file exists and can be read, before HDF5 is touched.
  FileUtils::openIfstream(path);
  try {
    impl = Impl::open(path);
  } catch (const std::exception& e) {
    std::throw_with_nested(
        std::runtime_error("Reading HDF5 from input file failed: " + std::string(e.what())));
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input file failed: unknown exception");
  }
}

H5Parser::H5Parser(std::istream& in)
{
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string tmpPath = dir + "/tmp.h5";
  // The directory goes whatever happens below (and the base temporary
  // directory when it was made for it); an open HDF5 file stays readable
  // through its handle.
  struct RemoveDir
  {
    const std::string& dir;
    ~RemoveDir()
    {
      try {
        FileUtils::removeUniqueTempDir(dir);
      } catch (...) {
        // Nothing to report it to from a destructor; the directory is the
        // library's own, under the temporary directory.
      }
    }
  } removeDir{dir};

  // A new owner-only file, never through a link; one stream-buffer copy.
  FileSafeWriteOptions options;
  options.ownerOnly = true;
  options.replace = false;
  FileUtils::writeFileSafely(
      tmpPath,
      [&in](std::ostream& out) {
        std::streambuf* src = in.rdbuf();
        // Inserting an empty buffer would fail the output stream.
        if (src != nullptr && src->sgetc() != std::char_traits<char>::eof())
          out << src;
      },
      options);

  try {
    impl = Impl::open(tmpPath);
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error("Reading HDF5 from input stream failed: " +
                                              std::string(e.what()) +
                                              " (loaded from temporary file " + tmpPath + ")"));
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input stream failed (loaded from temporary file " +
                             tmpPath + ")");
  }
}

H5Parser::~H5Parser()
{
  std::lock_guard<std::mutex> lock(h5ParserLock());
  try {
    impl->file.close();
  } catch (...) {
    // A failed close leaves nothing to do: the object releases its handle.
  }
  impl.reset();
}

namespace {

/// True when file has an object under path, reached with the access
/// properties access (links to other files are not followed). Called with
/// h5ParserLock held.
bool h5ParserExists(const H5::H5File& file, const H5::DSetAccPropList& access, const std::string& path)
{
  H5::Exception::dontPrint();
  // HDF5 takes the path as a C string: one with a NUL in it names no object.
  if (path.find('\0') != std::string::npos)
    return false;
  try {
    H5O_info_t info;
    file.getObjinfo(path.c_str(), info, H5O_INFO_BASIC, access);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

} // namespace

bool H5Parser::objectExists(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(h5ParserLock());
  return h5ParserExists(impl->file, impl->access, path);
}

void H5Parser::readData(const std::string& path, DoubleTensor& out) const
{
  std::vector<int> shape;
  std::vector<double> values;
  // Single-precision data (most weight files) is read as it is stored and
  // widened while it is reordered: exact, and half the buffer.
  std::vector<float> floats;
  {
    std::lock_guard<std::mutex> lock(h5ParserLock());
    if (!h5ParserExists(impl->file, impl->access, path))
      throw std::invalid_argument("Reading HDF5 data failed, missing object under path: " + path);
    try {
      const H5::DataSet dataset = impl->file.openDataSet(path, impl->access);
      const H5::DataType type = dataset.getDataType();
      const H5T_class_t typeClass = type.getClass();
      if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
        throw std::runtime_error("Reading HDF5 data failed, unsupported data type: " +
                                 std::to_string(static_cast<unsigned>(typeClass)) +
                                 ". Expecting H5T_INTEGER (" + std::to_string(H5T_INTEGER) +
                                 ") or H5T_FLOAT (" + std::to_string(H5T_FLOAT) + ")");
      const std::uint64_t elementBytes = h5ParserCheckType(path, type, typeClass);
      const H5::DataSpace space = dataset.getSpace();
      if (space.getSimpleExtentType() == H5S_NULL)
        throw std::runtime_error(h5ParserRefusal(path) + " has a null dataspace and holds no value");
      const int rank = space.getSimpleExtentNdims();
      std::vector<hsize_t> dims(static_cast<std::size_t>(rank < 0 ? 0 : rank));
      if (rank > 0)
        space.getSimpleExtentDims(dims.data());
      std::int64_t count = 0;
      shape = h5ParserShape(path, dims, count);
      // What the file claims of its storage, against what the read needs.
      h5ParserCheckStorage(path, dataset, dims, count, elementBytes, impl->fileBytes);
      // One buffer of exactly the dataset's size, zero-filled, read in one call.
      if (typeClass == H5T_FLOAT && type == H5::PredType::NATIVE_FLOAT) {
        floats.assign(static_cast<std::size_t>(count), 0.0f);
        dataset.read(floats.data(), H5::PredType::NATIVE_FLOAT, H5::DataSpace::ALL, H5::DataSpace::ALL,
                     H5::DSetMemXferPropList::DEFAULT);
      } else {
        values.assign(static_cast<std::size_t>(count), 0.0);
        dataset.read(values.data(), H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL,
                     H5::DSetMemXferPropList::DEFAULT);
      }
    } catch (const H5::Exception& e) {
      // Not a std::exception: callers and the Python layer get a clear error.
      throw std::runtime_error("Reading HDF5 data failed, cannot read a dataset under path: " + path +
                               " (" + h5ParserErrorText(e) + ")");
    }
  }
  // The dataset is read; from here nothing fails but the reshape, which
  // leaves out as it was when it refuses.
  out.reshape(shape, true, true);
  if (!floats.empty())
    h5ParserToStorageOrder(shape, floats.data(), out);
  else
    h5ParserToStorageOrder(shape, values.data(), out);
}

void H5Parser::parseFC(const std::string& layerPath, DoubleTensor& out) const
{
  readData(layerPath + "/kernel:0", out);
}

void H5Parser::parseFilters(const std::string& layerPath, DoubleTensor& out) const
{
  readData(layerPath + "/kernel:0", out);
}

void H5Parser::parseBias(const std::string& layerPath, DoubleTensor& out) const
{
  readData(layerPath + "/bias:0", out);
}

} // namespace kestrova
