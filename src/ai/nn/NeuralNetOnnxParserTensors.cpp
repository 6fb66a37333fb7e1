// The ONNX reader's tensor contents: initializer and constant tensors decoded into DoubleTensor objects from
// their typed value fields, their raw bytes or an external-data file beside the model.
#include "ai/nn/NeuralNetOnnxParser.h"

#include <onnx/onnx.pb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"

namespace kestrova {

namespace {

/// The Part of the count message shared by every count mismatch.
std::string onnxCountMismatchText(int64_t declared, uint64_t found)
{
  return "Error when parsing tensor: tensor declares a shape with " + std::to_string(declared) +
         " values but the actual number of values found is " + std::to_string(found);
}

/// The refusal of a count beyond what a tensor can hold.
std::string onnxTooManyValuesText(int64_t declared)
{
  return "Error when parsing tensor: tensor declares a shape with " + std::to_string(declared) +
         " values, more than the supported " + std::to_string(INT_MAX);
}

/// Writes the count row-major values of a tensor of the given shape, value i being source(i), into target in
/// the tensor's storage order (dimension 0 fastest). From order 2 on this goes in tiles of ONNX_TILE_ROWS
/// positions of dimension 0 by ONNX_TILE_COLUMNS positions of the other dimensions: each position of
/// dimension 0 reads a short contiguous run of the source, and the tile writes as many contiguous runs of the
/// target, so that the lines read and written stay in cache (far quicker on large weights than a general
/// index iterator, or than square tiles whose strided lines share a cache set).
constexpr int64_t ONNX_TILE_ROWS = 128;
constexpr int64_t ONNX_TILE_COLUMNS = 8;
template <typename Source>
void onnxRowMajorToStorageOrder(const Source& source,
                                int64_t count,
                                const std::vector<int>& shape,
                                double* target)
{
  const std::size_t order = shape.size();
  if (order < 2) {
    // Orders 0 and 1: row-major is the storage order.
    for (int64_t i = 0; i < count; ++i)
      target[i] = source(i);
    return;
  }
  const int64_t d0 = shape[0];
  const int64_t rest = count / d0;
  // The other dimensions in storage order (dimension 1 fastest), with their row-major offset.
  std::vector<int64_t> rowStrides(order, 1);
  for (std::size_t j = order - 1; j > 0; --j)
    rowStrides[j - 1] = rowStrides[j] * shape[j];
  std::vector<int> index(order, 0);
  int64_t offsets[ONNX_TILE_COLUMNS];
  for (int64_t b0 = 0; b0 < d0; b0 += ONNX_TILE_ROWS) {
    const int64_t e0 = std::min(d0, b0 + ONNX_TILE_ROWS);
    std::fill(index.begin(), index.end(), 0);
    int64_t restRowOffset = 0;
    for (int64_t c = 0; c < rest; c += ONNX_TILE_COLUMNS) {
      const int64_t n = std::min(ONNX_TILE_COLUMNS, rest - c);
      for (int64_t k = 0; k < n; ++k) {
        offsets[k] = restRowOffset;
        for (std::size_t j = 1; j < order; ++j) {
          restRowOffset += rowStrides[j];
          if (++index[j] < shape[j])
            break;
          restRowOffset -= rowStrides[j] * shape[j];
          index[j] = 0;
        }
      }
      double* out = target + c * d0;
      if (n == ONNX_TILE_COLUMNS) {
        // A full tile: a fixed count the compiler unrolls.
        for (int64_t i0 = b0; i0 < e0; ++i0) {
          const int64_t rowOffset = i0 * rowStrides[0];
          for (int64_t k = 0; k < ONNX_TILE_COLUMNS; ++k)
            out[k * d0 + i0] = source(offsets[k] + rowOffset);
        }
        continue;
      }
      for (int64_t i0 = b0; i0 < e0; ++i0) {
        const int64_t rowOffset = i0 * rowStrides[0];
        for (int64_t k = 0; k < n; ++k)
          out[k * d0 + i0] = source(offsets[k] + rowOffset);
      }
    }
  }
}

/// The dims of tensor as a shape; the caller has checked them (getDeclaredValueCount).
std::vector<int> onnxShapeOf(const onnx::TensorProto& tensor)
{
  std::vector<int> shape;
  shape.reserve(tensor.dims_size());
  for (int64_t d : tensor.dims())
    shape.push_back(static_cast<int>(d));
  return shape;
}

/// Refuses a count of values found that differs from the declared count, or one no tensor can hold.
void onnxCheckValueCount(int64_t declared, uint64_t found)
{
  if (static_cast<uint64_t>(declared) != found)
    throw std::runtime_error(onnxCountMismatchText(declared, found));
  if (declared > INT_MAX)
    throw std::runtime_error(onnxTooManyValuesText(declared));
}

} // namespace

int64_t NeuralNetOnnxParser::getDeclaredValueCount(const onnx::TensorProto& tensor)
{
  int64_t count = 1;
  for (int64_t d : tensor.dims()) {
    if (d < 0 || d > INT_MAX)
      throw std::runtime_error("Error when parsing tensor: dimension " + std::to_string(d) +
                               " is outside the supported range");
    // Held at 2^62 so that the product cannot overflow; it stays exact for every count a file can hold.
    constexpr int64_t limit = int64_t(1) << 62;
    count = (d == 0 || count == 0) ? 0 : (count > limit / d ? limit : count * d);
  }
  return count;
}

void NeuralNetOnnxParser::parseTensorContent(const onnx::TensorProto& tensor,
                                             DoubleTensor& out) const
{
  const int64_t declared = getDeclaredValueCount(tensor);
  std::vector<double> values;
  parseTypeExplicitTensorContent(values, tensor);
  if (values.empty()) {
    parseRawDataTensorContent(out, tensor);
    return;
  }
  onnxCheckValueCount(declared, values.size());
  const std::vector<int> shape = onnxShapeOf(tensor);
  const double* v = values.data();
  out = DoubleTensor::fromElementWriter(shape, [&](double* target) {
    onnxRowMajorToStorageOrder([v](int64_t i) { return v[i]; }, declared, shape, target);
  });
}

void NeuralNetOnnxParser::parseTypeExplicitTensorContent(std::vector<double>& values,
                                                         const onnx::TensorProto& tensor)
{
  values.clear();
  switch (tensor.data_type()) {
  case onnx::TensorProto::FLOAT:
    values.assign(tensor.float_data().begin(), tensor.float_data().end());
    break;
  case onnx::TensorProto::INT32:
    values.assign(tensor.int32_data().begin(), tensor.int32_data().end());
    break;
  case onnx::TensorProto::INT64:
    values.reserve(tensor.int64_data_size());
    for (int64_t v : tensor.int64_data())
      values.push_back(static_cast<double>(v));
    break;
  case onnx::TensorProto::DOUBLE:
    values.assign(tensor.double_data().begin(), tensor.double_data().end());
    break;
  case onnx::TensorProto::UINT64:
    values.reserve(tensor.uint64_data_size());
    for (uint64_t v : tensor.uint64_data())
      values.push_back(static_cast<double>(v));
    break;
  default:
    break;
  }
}

void NeuralNetOnnxParser::parseRawDataTensorContent(DoubleTensor& out,
                                                    const onnx::TensorProto& tensor) const
{
  switch (tensor.data_type()) {
  case onnx::TensorProto::FLOAT:
    return rawDataToDoubleVector<float>(out, tensor);
  case onnx::TensorProto::UINT8:
    return rawDataToDoubleVector<unsigned char>(out, tensor);
  case onnx::TensorProto::INT8:
    return rawDataToDoubleVector<signed char>(out, tensor);
  case onnx::TensorProto::UINT16:
    return rawDataToDoubleVector<unsigned short>(out, tensor);
  case onnx::TensorProto::INT16:
    return rawDataToDoubleVector<short>(out, tensor);
  case onnx::TensorProto::INT32:
    return rawDataToDoubleVector<int>(out, tensor);
  case onnx::TensorProto::INT64:
    return rawDataToDoubleVector<int64_t>(out, tensor);
  case onnx::TensorProto::BOOL:
    // The byte's value as it is (a byte of 2 gives 2.0), not a C++ bool.
    return rawDataToDoubleVector<unsigned char>(out, tensor);
  case onnx::TensorProto::DOUBLE:
    return rawDataToDoubleVector<double>(out, tensor);
  case onnx::TensorProto::UINT32:
    return rawDataToDoubleVector<unsigned int>(out, tensor);
  case onnx::TensorProto::UINT64:
    return rawDataToDoubleVector<uint64_t>(out, tensor);
  default:
    throw std::runtime_error(
        "Bad data type " + std::to_string(tensor.data_type()) +
        " for a tensor. Expecting one of the following types: onnx::TensorProto::FLOAT (1), "
        "TensorProto::DOUBLE (11), TensorProto::BOOL (9), TensorProto::UINT8 (2), "
        "TensorProto::INT8 (3), TensorProto::UINT16 (4), TensorProto::INT16 (5), "
        "TensorProto::UINT32 (12), TensorProto::INT32 (6), TensorProto::UINT64 (13), "
        "TensorProto::INT64 (7)");
  }
}

std::string NeuralNetOnnxParser::readExternalData(const onnx::TensorProto& tensor,
                                                  const std::string& path,
                                                  int width) const
{
  const FileUtils::FileType type = FileUtils::fileType(path);
  if (type != FileUtils::FileType::NONE && type != FileUtils::FileType::REGULAR)
    throw std::runtime_error("External data file " + path + " of tensor " + tensor.name() +
                             " is not a regular file");
  std::ifstream in = FileUtils::openIfstream(path);
  in.seekg(0, std::ios_base::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  in.seekg(0, std::ios_base::beg);
  // The size must give exactly the declared count before anything is read.
  const int64_t declared = getDeclaredValueCount(tensor);
  const uint64_t found = size / static_cast<uint64_t>(width);
  if (static_cast<uint64_t>(declared) != found)
    throw std::runtime_error(onnxCountMismatchText(declared, found));
  if (declared > INT_MAX)
    throw std::runtime_error(onnxTooManyValuesText(declared));
  std::string bytes(found * static_cast<uint64_t>(width), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

template <typename T>
void NeuralNetOnnxParser::rawDataToDoubleVector(DoubleTensor& out, const onnx::TensorProto& tensor) const
{
  std::string external;
  const std::string* bytes = &tensor.raw_data();
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    always_assert(tensor.external_data_size() == 1);
    always_assert(!baseDirPath.empty());
    const std::string& filename = tensor.external_data(0).value();
    always_assert(filename == FileUtils::extractFilename(filename));
    external = readExternalData(tensor, baseDirPath + "/" + filename, sizeof(T));
    bytes = &external;
  }
  const int64_t declared = getDeclaredValueCount(tensor);
  onnxCheckValueCount(declared, bytes->size() / sizeof(T));
  const std::vector<int> shape = onnxShapeOf(tensor);
  const char* packed = bytes->data();
  // Each element converted as it is placed: no intermediate copy of the values.
  const auto element = [packed](int64_t i) {
    T value;
    std::memcpy(&value, packed + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
    return static_cast<double>(value);
  };
  out = DoubleTensor::fromElementWriter(
      shape, [&](double* target) { onnxRowMajorToStorageOrder(element, declared, shape, target); });
}

} // namespace kestrova
