#include "ai/nn/H5Parser.h"

#include <H5Cpp.h>

#include <algorithm>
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

/// Shape of a dataset with dimensions dims (HDF5 order), bounded: throws
/// std::runtime_error, naming path, when it holds more than
/// H5Parser::MAX_DATASET_VALUES values, when a dimension does not fit an int,
/// and when it holds no value. Sets count to the number of values.
std::vector<int> h5ParserShape(const std::string& path,
                               const std::vector<hsize_t>& dims,
                               std::int64_t& count)
{
  const std::string prefix = "Reading HDF5 data failed, dataset " + path;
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

/// Throws std::runtime_error, naming path, when HDF5 would allocate more for
/// the dataset than its values need: elements of more than
/// H5Parser::MAX_ELEMENT_BYTES bytes (HDF5 converts them through a buffer of
/// at least one element), or chunks of more than H5Parser::MAX_CHUNK_BYTES
/// bytes (HDF5 reads a chunk whole). Both are declared by the file and need
/// not match the data it holds. Called with h5ParserLock held.
void h5ParserCheckStorage(const std::string& path, const H5::DataSet& dataset)
{
  const std::string prefix = "Reading HDF5 data failed, dataset " + path;
  const std::uint64_t elementBytes = dataset.getDataType().getSize();
  if (elementBytes > static_cast<std::uint64_t>(H5Parser::MAX_ELEMENT_BYTES))
    throw std::runtime_error(prefix + " has elements of " + std::to_string(elementBytes) +
                             " bytes, more than the supported " +
                             std::to_string(H5Parser::MAX_ELEMENT_BYTES));
  const H5::DSetCreatPropList plist = dataset.getCreatePlist();
  if (plist.getLayout() != H5D_CHUNKED)
    return;
  std::vector<hsize_t> chunk(H5S_MAX_RANK + 1, 0);
  const int rank = plist.getChunk(H5S_MAX_RANK + 1, chunk.data());
  std::uint64_t bytes = elementBytes;
  bool overflow = false;
  for (int i = 0; i < rank && i <= H5S_MAX_RANK; ++i)
    overflow = overflow || __builtin_mul_overflow(bytes, static_cast<std::uint64_t>(chunk[i]), &bytes);
  if (overflow || bytes > static_cast<std::uint64_t>(H5Parser::MAX_CHUNK_BYTES))
    throw std::runtime_error(prefix + " has chunks of " +
                             (overflow ? "more than " + std::to_string(
                                                            std::numeric_limits<std::uint64_t>::max())
                                       : std::to_string(bytes)) +
                             " bytes, more than the supported " +
                             std::to_string(H5Parser::MAX_CHUNK_BYTES));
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

} // namespace

struct H5Parser::Impl
{
  H5::H5File file;

  /// The file at path, opened read only after HDF5 is initialised. Takes
  /// h5ParserLock, under which a failed open is also released.
  static std::unique_ptr<Impl> open(const std::string& path)
  {
    std::lock_guard<std::mutex> lock(h5ParserLock());
    auto opened = std::make_unique<Impl>();
    h5ParserInitLibrary();
    opened->file.openFile(path, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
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
  // The directory goes whatever happens below; an open HDF5 file stays
  // readable through its handle.
  struct RemoveDir
  {
    const std::string& dir;
    ~RemoveDir()
    {
      try {
        FileUtils::removeDir(dir);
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

/// True when file has an object under path. Called with h5ParserLock held.
bool h5ParserExists(const H5::H5File& file, const std::string& path)
{
  H5::Exception::dontPrint();
  // HDF5 takes the path as a C string: one with a NUL in it names no object.
  if (path.find('\0') != std::string::npos)
    return false;
  try {
    H5O_info_t info;
    file.getObjinfo(path.c_str(), info);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

} // namespace

bool H5Parser::objectExists(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(h5ParserLock());
  return h5ParserExists(impl->file, path);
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
    if (!h5ParserExists(impl->file, path))
      throw std::invalid_argument("Reading HDF5 data failed, missing object under path: " + path);
    try {
      const H5::DataSet dataset = impl->file.openDataSet(path, H5::DSetAccPropList::DEFAULT);
      const H5T_class_t typeClass = dataset.getDataType().getClass();
      if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
        throw std::runtime_error("Reading HDF5 data failed, unsupported data type: " +
                                 std::to_string(static_cast<unsigned>(typeClass)) +
                                 ". Expecting H5T_INTEGER (" + std::to_string(H5T_INTEGER) +
                                 ") or H5T_FLOAT (" + std::to_string(H5T_FLOAT) + ")");
      h5ParserCheckStorage(path, dataset);
      const H5::DataSpace space = dataset.getSpace();
      if (space.getSimpleExtentType() == H5S_NULL)
        throw std::runtime_error("Reading HDF5 data failed, dataset " + path +
                                 " has a null dataspace and holds no value");
      const int rank = space.getSimpleExtentNdims();
      std::vector<hsize_t> dims(static_cast<std::size_t>(rank < 0 ? 0 : rank));
      if (rank > 0)
        space.getSimpleExtentDims(dims.data());
      std::int64_t count = 0;
      shape = h5ParserShape(path, dims, count);
      // One buffer of exactly the dataset's size, zero-filled, read in one call.
      if (typeClass == H5T_FLOAT && dataset.getDataType() == H5::PredType::NATIVE_FLOAT) {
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
