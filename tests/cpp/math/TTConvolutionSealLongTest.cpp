// One convolution layer under real CKKS encryption (SEAL_CKKS, insecure,
// 4096 slots): interleaved 16 x 16 images, 3 channels, 4 filters of 3 x 3,
// "same" padding by masks, bias; and the image-to-column convolution;
// against DoubleTensor::calcConvolution within 1e-3.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/Padding2d.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolution.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/DeterministicValues.h"
#include "support/ShapeFixtures.h"

namespace kestrova {
namespace {

TEST(TTConvolutionSealLongTest, InterleavedLayerMatchesTheDenseConvolution)
{
  std::shared_ptr<HeContext> he = HeContext::create(
      "SEAL_CKKS", HeConfigRequirement::insecure(4096, 3, 40, 10));
  const int rows = 16, cols = 16, channels = 3, filters = 4, batch = 4;
  // The tile sizes multiply to 4 * 8 * 8 * 4 * 4 = 4096, the slot count, so one tile fills one
  // ciphertext. Dimension 0 repeats the image 4 times, one copy for each filter, and the result
  // holds the filters along that dimension.
  const TTShape shape = shapeOf({TTDim(1, 4, 4), TTDim(rows, 8, 1, false, true),
                                 TTDim(cols, 8, 1, false, true),
                                 TTDim(channels, 4), TTDim(batch, 4)});
  const Padding2d pad = Padding2d::same(rows, cols, 3, 3, 1, 1);
  const int top = he->getTopChainIndex();
  TTConvConfig config(*he, shape, filters, true);
  config.setDims(1, 2, 0, {3}).setFilterSizes(3, 3).setPadding(pad);
  // The input below is encrypted at top - 1, between the two indices given here, and the result
  // must come out at the lower one.
  config.setEncrypted(false).setChainIndices(top, top - 2);
  ASSERT_TRUE(config.needMasks(shape));

  const DoubleTensor image = valuesOf({rows, cols, channels, batch}, 1);
  const DoubleTensor w = valuesOf({3, 3, channels, filters}, 2);
  const DoubleTensor bias = valuesOf({filters}, 3);
  TTEncoder encoder(*he);
  auto input = std::make_shared<CTileTensor>(*he);
  // The packed shape has five dimensions, so the image gets a leading one of size 1. This leaves
  // the element order unchanged as long as both flattening flags agree.
  DoubleTensor image5;
  image5.init({1, rows, cols, channels, batch}, image.getFlattened(true), true);
  encoder.encodeEncrypt(*input, shape, image5, top - 1);

  TTConvFilters f(config, &w, &bias);
  const CTileTensor res = TTConvolutionInterleaved(input, f).getConvolution();
  EXPECT_EQ(res.getChainIndex(), top - 2);
  const DoubleTensor actual = encoder.decryptDecodeDouble(res);
  DoubleTensor expected;
  image.calcConvolution(expected, w, bias, 1, 1, pad, true);
  // Only the sizes can be compared, since the axes are ordered differently. With stride 1 and
  // "same" padding both hold 16 * 16 * 4 * 4 = 4096 values.
  ASSERT_EQ(actual.size(), expected.size());
  double maxDiff = 0;
  // The packed result is indexed [filter, row, column, 0, batch], its channels summed into one,
  // while the dense one is [row, column, filter, batch].
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      for (int k = 0; k < filters; ++k)
        for (int b = 0; b < batch; ++b)
          maxDiff = std::max(maxDiff, std::abs(actual.at(k, r, c, 0, b) -
                                               expected.at(r, c, k, b)));
  EXPECT_LT(maxDiff, 1e-3);
}

TEST(TTConvolutionSealLongTest, ImageToColumnMatchesTheReference)
{
  std::shared_ptr<HeContext> he = HeContext::create(
      "SEAL_CKKS", HeConfigRequirement::insecure(4096, 2, 40, 10));
  const int a = 5, b = 5, n = 1000, c = 3, d = 3, e = 2, s = 4096;
  TTEncoder encoder(*he);
  const int top = he->getTopChainIndex();
  // Every pixel gets a tile of its own, 5 * 5 = 25 in all, with the 1000 samples lying along its
  // slots.
  TTShape inShape({1, 1, s});
  inShape.setOriginalSizes({a, b, n});
  const DoubleTensor in = valuesOf({a, b, n}, 1);
  CTileTensor x(*he);
  encoder.encodeEncrypt(x, inShape, in, top);
  const DoubleTensor w = valuesOf({c, d, e, 1}, 2);
  PTileTensor filters(*he);
  // A weight is repeated over all 4096 slots, so one tile product scales a pixel for the whole
  // batch.
  encoder.encode(filters, shapeOf({TTDim(c, 1), TTDim(d, 1), TTDim(e, 1),
                                   TTDim(1, s, s)}),
                 w, top);
  const CTileTensor res = TTConvolution::getConvolution(x, filters, nullptr, 2, 2);
  EXPECT_EQ(res.getChainIndex(), top - 1);
  const DoubleTensor actual = encoder.decryptDecodeDouble(res);
  // Without padding, a kernel of 3 at stride 2 fits (5 - 3) / 2 + 1 = 2 times per axis, which
  // gives 2 * 2 * 2 * 1000 = 8000 values.
  const int outR = (a - c) / 2 + 1, outC = (b - d) / 2 + 1;
  ASSERT_EQ(actual.size(), outR * outC * e * n);
  double maxDiff = 0;
  for (int r = 0; r < outR; ++r)
    for (int q = 0; q < outC; ++q)
      for (int f = 0; f < e; ++f)
        for (int j = 0; j < n; ++j) {
          double sum = 0;
          for (int i = 0; i < c; ++i)
            for (int k = 0; k < d; ++k)
              sum += in.at(2 * r + i, 2 * q + k, j) * w.at(i, k, f, 0);
          // Position and filter share one axis, with the filter running fastest: row 1, column 0,
          // filter 1 is found at (1 * 2 + 0) * 2 + 1 = 5.
          maxDiff = std::max(
              maxDiff, std::abs(actual.at(0, (r * outC + q) * e + f, j) - sum));
        }
  EXPECT_LT(maxDiff, 1e-3);
}

} // namespace
} // namespace kestrova
