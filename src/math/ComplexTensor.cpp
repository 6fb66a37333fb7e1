/*
 * Stores complex tensors and converts between a real tensor and a complex one of about half the
 * length along one dimension. Element storage and shape changes go through impl, whose flat order
 * has the first dimension fastest; last-dimension-fastest order is reached by flattening and
 * refilling. createPacked and unpack share one index formula and must be called with the same
 * packedDim and k to undo each other. Likewise save and load share one stream layout: the shape
 * first, then the elements in storage order.
 */
#include "math/ComplexTensor.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"
#include "math/MathUtils.h"
#include "math/TensorIterator.h"
#include "math/TensorUtils.h"

namespace kestrova {

namespace {

// Upper bound handed to the shape reader, so that a damaged stream cannot announce an arbitrary
// number of dimensions.
constexpr int MAX_SAVED_DIMS = 100000;

// Packed length of n reals: each full run of 2k gives k values, and a partial run of e gives
// min(k, e), since reals beyond the first k only fill imaginary parts. For n = 10 and k = 3, e is
// 4 and the result is 3 + 3 = 6.
int packedSize(int n, int k)
{
  const int e = n % (2 * k);
  return (n - e) / 2 + std::min(k, e);
}

} // namespace

// An empty tensor has one dimension of size 0, a shape that load accepts as well.
ComplexTensor::ComplexTensor() : impl(std::vector<int>{0}) {}

ComplexTensor::ComplexTensor(const std::vector<int>& shape) : impl(shape) {}

ComplexTensor::ComplexTensor(std::initializer_list<int> shape)
    : impl(std::vector<int>(shape))
{
}

void ComplexTensor::init(const std::vector<std::complex<double>>& vals,
                         bool storageOrder)
{
  if (!(size() == static_cast<int>(vals.size())))
    always_assert_fail("size() == vals.size()", __FILE__, __LINE__, __func__);
  impl.setFlattened(vals, storageOrder);
}

void ComplexTensor::init(const std::vector<int>& shape,
                         const std::vector<std::complex<double>>& vals,
                         bool storageOrder)
{
  // The old elements are about to be overwritten, so the reshape uses storage order and avoids the
  // reordering that the other mode performs.
  reshape(shape, true, true);
  init(vals, storageOrder);
}

std::vector<std::complex<double>> ComplexTensor::getFlattened(
    bool storageOrder) const
{
  return impl.getFlattened(storageOrder);
}

void ComplexTensor::reshape(const std::vector<int>& shape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  if (storageOrder)
    impl.reshape(shape, allowSizeChange);
  else
    reshapeLastOrder(shape, allowSizeChange);
}

void ComplexTensor::reshape(std::initializer_list<int> shape,
                            bool allowSizeChange,
                            bool storageOrder)
{
  reshape(std::vector<int>(shape), allowSizeChange, storageOrder);
}

// Keeps the sequence of elements as read with the last dimension fastest. The values must be taken
// out before impl changes shape: rows 1 2 3 and 4 5 6 become 1 2, 3 4 and 5 6 when {2, 3} turns
// into {3, 2}.
void ComplexTensor::reshapeLastOrder(const std::vector<int>& shape,
                                     bool allowSizeChange)
{
  std::vector<std::complex<double>> vals = getFlattened(false);
  impl.reshape(shape, allowSizeChange);
  init(vals, false);
}

ComplexTensor ComplexTensor::createPacked(const DoubleTensor& tensor,
                                          int packedDim,
                                          int k)
{
  if (k < 1)
    throw std::invalid_argument(
        "ComplexTensor::createPacked: the chunk length must be positive");
  std::vector<int> realShape = tensor.getShape();
  // The checked access rejects a packedDim outside the shape, which permits the plain indexing
  // further down.
  const int n = realShape.at(packedDim);
  std::vector<int> shape = realShape;
  shape[packedDim] = packedSize(n, k);
  ComplexTensor res(shape);
  // The loop below visits a position before testing for the end, so empty tensors must leave here.
  if (res.size() == 0)
    return res;
  TensorIterator packedIt(shape, true);
  TensorIterator realIt(realShape, true);
  packedIt.setTarget(realIt);
  do {
    // The position is noted because the set calls below move realIt along packedDim; it is put
    // back before packedIt.next() advances both iterators together.
    const int noted = realIt.getPos();
    const int j = packedIt.getIndexes()[packedDim];
    // Skips the imaginary half of each earlier run. With k = 3 and n = 10, j = 3 reads reals 6 and
    // 9, while j = 4 reads real 7 and has no partner at 10, so its imaginary part stays 0.
    const int realIndex = 2 * k * (j / k) + (j % k);
    realIt.set(packedDim, realIndex);
    const double re = tensor.at(realIt.getPos());
    double im = 0;
    if (realIndex + k < n) {
      realIt.set(packedDim, realIndex + k);
      im = tensor.at(realIt.getPos());
    }
    res.impl.at(packedIt.getPos()) = std::complex<double>(re, im);
    realIt.setPos(noted);
  } while (packedIt.next());
  return res;
}

// origSize has to be supplied because the packed length does not determine it: with k = 3,
// original lengths 9 to 12 all pack into 6 values.
DoubleTensor ComplexTensor::unpack(int packedDim, int k, int origSize) const
{
  if (k < 1)
    throw std::invalid_argument(
        "ComplexTensor::unpack: the chunk length must be positive");
  std::vector<int> shape = getShape();
  std::vector<int> newShape = shape;
  newShape.at(packedDim) = origSize;
  DoubleTensor res(newShape);
  if (size() == 0)
    return res;
  // Check every packed index first, so that a bad origSize fails before any
  // element is written.
  for (int j = 0; j < shape[packedDim]; ++j) {
    const int dstLogicalInd = 2 * k * (j / k) + (j % k);
    always_assert(dstLogicalInd < newShape.at(packedDim));
  }
  TensorIterator srcIt(shape, true);
  TensorIterator dstIt(newShape, true);
  srcIt.setTarget(dstIt);
  do {
    const int noted = dstIt.getPos();
    const int j = srcIt.getIndexes()[packedDim];
    const int dstLogicalInd = 2 * k * (j / k) + (j % k);
    const std::complex<double>& v = impl.at(srcIt.getPos());
    dstIt.set(packedDim, dstLogicalInd);
    always_assert(dstIt.getPos() < res.size());
    res.at(dstIt.getPos()) = v.real();
    // An imaginary part without a place in the original length is padding from packing and is
    // dropped.
    if (dstLogicalInd + k < origSize) {
      dstIt.set(packedDim, dstLogicalInd + k);
      always_assert(dstIt.getPos() < res.size());
      res.at(dstIt.getPos()) = v.imag();
    }
    dstIt.setPos(noted);
  } while (srcIt.next());
  return res;
}

std::streamoff ComplexTensor::save(std::ostream& out) const
{
  std::vector<int> shape = getShape();
  BinIoUtils::writeDimIntVector(out, shape);
  for (int i = 0; i < size(); ++i)
    BinIoUtils::writeComplex(out, impl.at(i));
  // The byte count is computed, not measured: a {2, 3} tensor gives 4 + 8 + 96 = 108. load uses
  // the same formula.
  return 4 + 4 * static_cast<std::streamoff>(shape.size()) +
         16 * static_cast<std::streamoff>(size());
}

// Everything is read and checked in local variables, and impl is replaced only at the end, so a
// failed load leaves the tensor's contents as they were.
std::streamoff ComplexTensor::load(std::istream& in)
{
  std::vector<int> shape = BinIoUtils::readDimIntVector(in, MAX_SAVED_DIMS);
  for (int s : shape)
    if (s < 0 || (shape.size() >= 2 && s == 0))
      throw std::runtime_error("ComplexTensor::load: illegal dimension size " +
                               std::to_string(s));
  // Elements are addressed by int, so the product of the sizes must fit in one. Negative sizes
  // were refused above.
  std::int64_t count = 1;
  if (MathUtils::checkedProduct(shape, std::numeric_limits<int>::max(),
                                count) >= 0)
    throw std::runtime_error(
        "ComplexTensor::load: the saved shape has too many elements");
  // The vector grows with the values actually read. A damaged shape claiming a huge count thus
  // fails at the end of the stream instead of first allocating room for all of it.
  std::vector<std::complex<double>> vals;
  for (long i = 0; i < count; ++i) {
    std::complex<double> v = BinIoUtils::readComplex(in);
    if (!in)
      throw std::runtime_error("ComplexTensor::load: unexpected end of stream");
    vals.push_back(v);
  }
  TensorImpl<std::complex<double>> res(shape);
  for (long i = 0; i < count; ++i)
    res.at(static_cast<int>(i)) = vals[i];
  impl = std::move(res);
  return 4 + 4 * static_cast<std::streamoff>(shape.size()) +
         16 * static_cast<std::streamoff>(count);
}

void ComplexTensor::debugPrint(const std::string& title,
                               int verbose,
                               std::ostream& out) const
{
  if (!title.empty())
    out << title << ":" << std::endl;
  out << "Tensor" << PrintUtils::toString(getShape(), false, false)
      << std::endl;
  if (verbose != 0 && order() != 0) {
    std::ios_base::fmtflags flags = out.flags();
    out.precision(getPrintOptions().precision);
    out << impl << std::endl;
    out.flags(flags);
  }
}

std::ostream& operator<<(std::ostream& out, const ComplexTensor& t)
{
  t.debugPrint("", 1, out);
  return out;
}

} // namespace kestrova
