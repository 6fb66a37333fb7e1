// Convolution, pooling, batch normalisation and matrix products of
// DoubleTensor.
#include <cmath>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/DoubleTensor.h"
#include "math/Padding2d.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

// Sets every element of a [rows, cols, depth, batch] output in storage order
// (o) to pixel(r, c, d, b), the elements computed in parallel.
template <typename Pixel>
void fillOutputPixels(double* o,
                      int rows,
                      int cols,
                      int depth,
                      int batch,
                      const Pixel& pixel)
{
  // Casting the first factor makes the whole product a long, so the element count of a large
  // output is not multiplied out in int.
  const long total = static_cast<long>(batch) * depth * rows * cols;
  ParallelUtils::parallelFor(total, [&](long i) {
    // Takes the loop index apart with the column varying fastest, then row, depth and batch. With
    // rows=2, cols=3, depth=1 and batch=1, i=4 gives c=1 and r=1.
    long rest = i;
    const int c = static_cast<int>(rest % cols);
    rest /= cols;
    const int r = static_cast<int>(rest % rows);
    rest /= rows;
    const int d = static_cast<int>(rest % depth);
    const int b = static_cast<int>(rest / depth);
    // Storage has the row varying fastest, unlike the loop index, so the offset is rebuilt from
    // the four coordinates: r=1, c=1 with rows=2 lands in o[3]. Each i reaches its own offset, so
    // parallel calls never write the same element.
    o[r + rows * (c + cols * (d + static_cast<long>(depth) * b))] =
        pixel(r, c, d, b);
  });
}

} // namespace

// Slides the filters over a [rows, cols, channels, batch] image and writes a [outRows, outCols,
// numFilters, batch] result. With sumOverChannels each filter combines all channels into one
// output channel; without it, the single allowed filter treats each channel separately and the
// output keeps the channel count. Each output element is an independent call of
// calcConvolutionForPixel plus an optional bias, which lets fillOutputPixels run them in parallel.
// The filters are applied as stored, without being flipped.
void DoubleTensor::calcConvolution(DoubleTensor& out,
                                   const DoubleTensor& filters,
                                   const std::optional<DoubleTensor>& biases,
                                   int strideRows,
                                   int strideCols,
                                   const Padding2d& padding,
                                   bool sumOverChannels) const
{
  if (&out == this || &out == &filters ||
      (biases.has_value() && &out == &*biases)) {
    // The output is reshaped before the inputs are read: compute aside.
    DoubleTensor tmp;
    // The recursion is one level deep, because the fresh tmp cannot be the image, the filters or
    // the biases.
    calcConvolution(tmp, filters, biases, strideRows, strideCols, padding,
                    sumOverChannels);
    out = std::move(tmp);
    return;
  }
  always_assert(order() == 4);
  always_assert(filters.order() == 4);
  // Required in both modes: the per-pixel loops use one channel index, or one channel count, for
  // the image and the filters alike.
  always_assert_msg(filters.getDimSize(2) == getDimSize(2),
                    "Expecting number of channels equal in filters and image");
  const int outRows = MathUtils::getConvolutionOutputSize(
      getDimSize(0), filters.getDimSize(0), strideRows, padding.up,
      padding.down);
  const int outCols = MathUtils::getConvolutionOutputSize(
      getDimSize(1), filters.getDimSize(1), strideCols, padding.left,
      padding.right);
  int numFilters = filters.getDimSize(3);
  // In the per-channel mode the third output dimension counts image channels, so from here on
  // numFilters holds that number and the index f selects a channel.
  if (!sumOverChannels) {
    if (numFilters != 1)
      throw std::invalid_argument(
          "When sumOverChannels=false only one filter is allowed. Supplied " +
          std::to_string(numFilters));
    numFilters = getDimSize(2);
  }
  // Only a shortage is rejected. Biases are read by flat index f, so values beyond numFilters are
  // ignored.
  if (biases.has_value() && biases->size() < numFilters)
    throw std::invalid_argument("Expecting one bias per filter. Supplied " +
                                std::to_string(biases->size()));
  const int batch = getDimSize(3);
  if (outRows < 1 || outCols < 1)
    throw std::invalid_argument(
        "The filters do not fit the padded image: output size " +
        std::to_string(outRows) + "x" + std::to_string(outCols));
  // The argument checks all come before this reshape, so a rejected call leaves out as it was.
  out.reshape(std::vector<int>{outRows, outCols, numFilters, batch}, true,
              true);
  fillOutputPixels(
      out.impl.data(), outRows, outCols, numFilters, batch,
      [&](int r, int c, int f, int b) {
        // The start position is passed in coordinates of the padded image; the callee subtracts
        // the padding itself. calcPoolingForPixel, by contrast, receives starts that are already
        // shifted.
        double v = calcConvolutionForPixel(filters, r * strideRows,
                                           c * strideCols, b, f, padding.left,
                                           padding.up, sumOverChannels);
        if (biases.has_value())
          v += biases->at(f);
        return v;
      });
}

// Computes one output element as the sum of products of the filter with the image patch under it,
// without the bias. Padding is never stored: filter cells that fall outside the image are skipped,
// which equals multiplying them by zero. filterIndex selects the filter when sumOverChannels is
// set, and otherwise the channel of both image and filter.
double DoubleTensor::calcConvolutionForPixel(const DoubleTensor& filters,
                                             int rowStart,
                                             int colStart,
                                             int batchIndex,
                                             int filterIndex,
                                             int padLeft,
                                             int padUp,
                                             bool sumOverChannels) const
{
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const int kRows = filters.getDimSize(0);
  const int kCols = filters.getDimSize(1);
  const int channels = filters.getDimSize(2);
  // Strides are used directly to avoid an index computation through at() for each product. The row
  // index is added unscaled below, which relies on the first dimension being contiguous.
  const std::vector<int>& is = impl.getStrides();
  const std::vector<int>& fs = filters.impl.getStrides();
  const double* img = impl.data();
  const double* flt = filters.impl.data();
  double sum = 0;
  for (int kr = 0; kr < kRows; ++kr) {
    // Maps a filter row to an image row. With padUp=1, rowStart=0 gives y=-1 for kr=0, which is
    // skipped, while rowStart=2 gives y=1, the second image row.
    const int y = rowStart - padUp + kr;
    if (y < 0 || y >= rows)
      continue;
    for (int kc = 0; kc < kCols; ++kc) {
      const int x = colStart - padLeft + kc;
      if (x < 0 || x >= cols)
        continue;
      if (sumOverChannels) {
        // The offsets of this cell in channel 0 are fixed once, so the channel loop only has to
        // add its own stride on each side.
        const long ib = y + static_cast<long>(x) * is[1] +
                        static_cast<long>(batchIndex) * is[3];
        const long fb = kr + static_cast<long>(kc) * fs[1] +
                        static_cast<long>(filterIndex) * fs[3];
        for (int ch = 0; ch < channels; ++ch)
          sum += img[ib + static_cast<long>(ch) * is[2]] *
                 flt[fb + static_cast<long>(ch) * fs[2]];
      } else {
        // Here filterIndex is a channel number. The filter's fourth dimension needs no term
        // because calcConvolution admits only one filter in this mode.
        sum += img[y + static_cast<long>(x) * is[1] +
                   static_cast<long>(filterIndex) * is[2] +
                   static_cast<long>(batchIndex) * is[3]] *
               flt[kr + static_cast<long>(kc) * fs[1] +
                   static_cast<long>(filterIndex) * fs[2]];
      }
    }
  }
  return sum;
}

// Common core of sum and average pooling. Channels and batch entries are pooled independently, so
// only the row and column sizes change. The output size comes from the same helper as for
// convolution, with the window in place of the filter.
void DoubleTensor::calcPooling(DoubleTensor& out,
                               bool average,
                               int windowRows,
                               int windowCols,
                               int strideRows,
                               int strideCols,
                               const Padding2d& padding) const
{
  if (&out == this) {
    // The output is reshaped before the image is read: compute aside.
    DoubleTensor tmp;
    calcPooling(tmp, average, windowRows, windowCols, strideRows, strideCols,
                padding);
    out = std::move(tmp);
    return;
  }
  always_assert(order() == 4);
  const int outRows = MathUtils::getConvolutionOutputSize(
      getDimSize(0), windowRows, strideRows, padding.up, padding.down);
  const int outCols = MathUtils::getConvolutionOutputSize(
      getDimSize(1), windowCols, strideCols, padding.left, padding.right);
  if (outRows < 1 || outCols < 1)
    throw std::invalid_argument(
        "The window does not fit the padded image: output size " +
        std::to_string(outRows) + "x" + std::to_string(outCols));
  const int channels = getDimSize(2);
  const int batch = getDimSize(3);
  out.reshape(std::vector<int>{outRows, outCols, channels, batch}, true, true);
  fillOutputPixels(out.impl.data(), outRows, outCols, channels, batch,
                   [&](int r, int c, int ch, int b) {
                     // Subtracting the padding here turns the start into image coordinates, which
                     // are negative when the window begins in the padding.
                     return calcPoolingForPixel(
                         average, windowRows, windowCols,
                         r * strideRows - padding.up,
                         c * strideCols - padding.left, ch, b);
                   });
}

void DoubleTensor::calcSumPooling(DoubleTensor& out,
                                  int windowRows,
                                  int windowCols,
                                  int strideRows,
                                  int strideCols,
                                  const Padding2d& padding) const
{
  calcPooling(out, false, windowRows, windowCols, strideRows, strideCols,
              padding);
}

void DoubleTensor::calcAveragePooling(DoubleTensor& out,
                                      int windowRows,
                                      int windowCols,
                                      int strideRows,
                                      int strideCols,
                                      const Padding2d& padding) const
{
  calcPooling(out, true, windowRows, windowCols, strideRows, strideCols,
              padding);
}

// Sums the image cells covered by one window, where rowStart and colStart may be negative or the
// window may run past the far edge. Cells outside the image add nothing to the sum or to the
// count.
double DoubleTensor::calcPoolingForPixel(bool average,
                                         int windowRows,
                                         int windowCols,
                                         int rowStart,
                                         int colStart,
                                         int channel,
                                         int batchIndex) const
{
  const int rows = getDimSize(0);
  const int cols = getDimSize(1);
  const std::vector<int>& is = impl.getStrides();
  const double* img = impl.data();
  // Channel and batch stay fixed for the whole window, so their part of the offset is computed
  // once.
  const long base = static_cast<long>(channel) * is[2] +
                    static_cast<long>(batchIndex) * is[3];
  double sum = 0;
  int count = 0;
  for (int y = rowStart; y < rowStart + windowRows; ++y) {
    if (y < 0 || y >= rows)
      continue;
    for (int x = colStart; x < colStart + windowCols; ++x) {
      if (x < 0 || x >= cols)
        continue;
      sum += img[base + y + static_cast<long>(x) * is[1]];
      ++count;
    }
  }
  // The divisor is the number of cells inside the image, not the window area. A 3x3 window
  // starting at row -1 and column -1 of a 4x4 image covers 4 cells, so its sum is divided by 4
  // rather than 9.
  return average ? sum / count : sum;
}

// Normalises the tensor in place, where dim is the feature dimension and each vector holds one
// entry per index along it. An element x becomes scale * (x - mean) / sqrt(var + epsilon) + bias:
// with scale 2, x 5, mean 1, var 4, epsilon 0 and bias 3 the result is 7. The statistics are
// supplied by the caller and not computed from the data.
void DoubleTensor::batchNorm(int dim,
                             const std::vector<double>& means,
                             const std::vector<double>& vars,
                             const std::vector<double>& scales,
                             const std::vector<double>& biases,
                             double epsilon)
{
  if (dim < 0 || dim >= order())
    always_assert_fail("order() > dim", __FILE__, __LINE__, __func__);
  const std::size_t numFeatures = getDimSize(dim);
  always_assert(means.size() == numFeatures);
  always_assert(vars.size() == numFeatures);
  always_assert(scales.size() == numFeatures);
  always_assert(biases.size() == numFeatures);
  const int stride = impl.getStrides()[dim];
  double* d = impl.data();
  for (int p = 0; p < size(); ++p) {
    // Recovers the index along dim from the flat storage position. For shape [2, 3] and dim 1 the
    // stride is 2, so p=5 gives 5 / 2 = 2 and feature 2; the modulo drops the contribution of
    // later dimensions.
    const int f = (p / stride) % static_cast<int>(numFeatures);
    d[p] = scales[f] * (d[p] - means[f]) / std::sqrt(vars[f] + epsilon) +
           biases[f];
  }
}

// Computes this * other for two matrices, or for batches of matrices stacked along the third
// dimension. When either side has order 3 the work goes to getMatrixMultiplyBatch, and a plain
// matrix on the other side is used for every batch entry. Other orders fail the assertions.
void DoubleTensor::getMatrixMultiply(const DoubleTensor& other,
                                     DoubleTensor& out) const
{
  if (order() == 3) {
    getMatrixMultiplyBatch(other, out);
    return;
  }
  always_assert(order() == 2);
  if (other.order() == 3) {
    // The repetition is done on a copy because this method is const and the left operand must keep
    // its order of 2.
    DoubleTensor copy(*this);
    copy.addDim(2, other.getDimSize(2));
    copy.duplicateOverDim(2);
    copy.getMatrixMultiplyBatch(other, out);
    return;
  }
  always_assert(other.order() == 2);
  always_assert(getDimSize(1) == other.getDimSize(0));
  const int n = getDimSize(0);
  const int m = other.getDimSize(1);
  const int inner = getDimSize(1);
  // Compute aside so that out may alias an operand.
  TensorImpl<double> res(std::vector<int>{n, m});
  const double* a = impl.data();
  const double* b = other.impl.data();
  double* r = res.data();
  // Column-major stores: a(i,k) = a[i + k*n], b(k,j) = b[k + j*inner].
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0;
      // Column j of b is contiguous, so the inner loop walks it with plain k while stepping
      // through row i of a in strides of n.
      const double* bj = b + static_cast<long>(j) * inner;
      for (int k = 0; k < inner; ++k)
        s += a[i + static_cast<long>(k) * n] * bj[k];
      r[i + static_cast<long>(j) * n] = s;
    }
  // The operands are no longer needed at this point, so replacing the storage of out is harmless
  // even if it is one of them.
  out.impl = std::move(res);
}

// Multiplies slice b of this by slice b of other for each b, giving [n, m, batch]. This side must
// have order 3; the case of an order 2 left operand is handled by getMatrixMultiply before it gets
// here.
void DoubleTensor::getMatrixMultiplyBatch(const DoubleTensor& other,
                                          DoubleTensor& out) const
{
  always_assert(order() == 3);
  if (other.order() == 2) {
    // Repeats the single right-hand matrix along the batch dimension, then calls again with two
    // operands of order 3, so the branch is taken at most once.
    DoubleTensor copy(other);
    copy.addDim(2, getDimSize(2));
    copy.duplicateOverDim(2);
    getMatrixMultiplyBatch(copy, out);
    return;
  }
  always_assert(other.order() <= 3);
  always_assert(getDimSize(1) == other.getDimSize(0));
  // There is no broadcasting at this level: a batch size of 1 against a larger one is rejected.
  always_assert(getDimSize(2) == other.getDimSize(2));
  const int n = getDimSize(0);
  const int m = other.getDimSize(1);
  const int inner = getDimSize(1);
  const int batch = getDimSize(2);
  TensorImpl<double> res(std::vector<int>{n, m, batch});
  for (int b = 0; b < batch; ++b)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < m; ++j) {
        double s = 0;
        for (int k = 0; k < inner; ++k)
          s += at(i, k, b) * other.at(k, j, b);
        res.at(i, j, b) = s;
      }
  out.impl = std::move(res);
}

// Replaces this with this * other. The product goes to a temporary first, so other may be this
// same tensor, and a failed assertion that throws leaves the old value in place.
void DoubleTensor::matrixMultiply(const DoubleTensor& other)
{
  DoubleTensor tmp;
  getMatrixMultiply(other, tmp);
  impl = std::move(tmp.impl);
}

// Replaces this with other * this. The operand order matters, since matrix products do not
// commute: here the columns of other must match the rows of this.
void DoubleTensor::matrixMultiplyLeft(const DoubleTensor& other)
{
  DoubleTensor tmp;
  other.getMatrixMultiply(*this, tmp);
  impl = std::move(tmp.impl);
}

} // namespace kestrova
