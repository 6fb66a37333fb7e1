// The image-to-column convolution (TTConvolution and
// CTileTensor::getConvolution) on the mockup, against sums computed here.

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/RunStats.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTConvolution.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/DeterministicValues.h"
#include "support/CerrCapture.h"
#include "support/ClearTestContext.h"
#include "support/MockupTileTensorFixture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// [c/1, d/1, e/1, *f/s]: weights duplicated over dup slots of s.
TTShape filterShape(int c, int d, int e, int dup, int s)
{
  // Tile size 1 on the first three dimensions puts each weight in a tile of its own. With c = d =
  // 1 the same shape serves for the biases, one tile per filter.
  return shapeOf({TTDim(c, 1), TTDim(d, 1), TTDim(e, 1), TTDim(1, s, dup)});
}

// Inputs are packed one pixel per ciphertext with the samples along the slots, so the convolution
// needs only products and sums of whole tiles. The context and encoder come from the base fixture.
class TTConvolutionTest : public MockupTileTensorFixture
{
protected:
  const int slots = 16;
  // Chain index of inputs and filters. A convolution consumes one level, so results and biases
  // belong at ci - 1.
  const int ci = 4;

  void SetUp() override
  {
    MockupTileTensorFixture::SetUp();
    useContext(slots, 6);
  }

  // Encrypts a * b tiles of 16 slots with n samples in each, so n must not exceed 16. The content
  // is valuesOf({a, b, n}, 1); a caller that needs the clear values calls valuesOf again with the
  // same arguments.
  CTileTensor input(int a, int b, int n, int chainIndex)
  {
    CTileTensor res(*he);
    encoder->encodeEncrypt(res, completeShape({a, b, n}, {1, 1, slots}),
                           valuesOf({a, b, n}, 1), chainIndex);
    return res;
  }
};

// out[(r * outCols + q) * e + f][j] = sum over the kernel of
// in[r * sr + i][q * sc + k][j] * w[i][k][f] + bias[f].
DoubleTensor reference(const DoubleTensor& in,
                       const DoubleTensor& w,
                       const DoubleTensor* bias,
                       int sr,
                       int sc)
{
  const int a = in.getDimSize(0), b = in.getDimSize(1), n = in.getDimSize(2);
  const int c = w.getDimSize(0), d = w.getDimSize(1), e = w.getDimSize(2);
  // The division drops rows and columns that a full kernel step can't reach: 3 rows with a kernel
  // of 2 and stride 2 give (3 - 2) / 2 + 1 = 1, and the last row is never read.
  const int outRows = (a - c) / sr + 1, outCols = (b - d) / sc + 1;
  DoubleTensor out(std::vector<int>{1, outRows * outCols * e, n});
  for (int r = 0; r < outRows; ++r)
    for (int q = 0; q < outCols; ++q)
      for (int f = 0; f < e; ++f)
        for (int j = 0; j < n; ++j) {
          // The bias enters once per output value, before the kernel sum, and not once per
          // product.
          double s = bias ? bias->at(f) : 0.0;
          for (int i = 0; i < c; ++i)
            for (int k = 0; k < d; ++k)
              s += in.at(r * sr + i, q * sc + k, j) * w.at(i, k, f, 0);
          out.at(0, (r * outCols + q) * e + f, j) = s;
        }
  return out;
}

// Each case runs the packed convolution and checks its cost and metadata before its values: tile
// count, chain index, relinearizations, rescales and the unknown-slots flag.
TEST_F(TTConvolutionTest, MatchesTheReference)
{
  struct Case
  {
    int a, b, n, c, d, e, sr, sc;
    bool bias, encrypted;
  };
  // Output tiles per case are rows * columns * e: 2 * 3 * 2 = 12, 1 * 1 * 3 = 3, 3 * 2 * 2 = 12
  // and 2 * 3 * 1 = 6. Unequal strides and kernel sides would expose swapped axes.
  const std::vector<Case> cases = {
      {2, 3, 5, 1, 1, 2, 1, 1, false, false}, // 6 x e outputs
      {3, 3, 16, 2, 2, 3, 2, 2, true, false}, // one position per filter
      {5, 4, 7, 3, 2, 2, 1, 2, true, true},
      {4, 4, 3, 2, 2, 1, 2, 1, false, true},
  };
  for (const Case& k : cases) {
    const std::string what = std::to_string(k.a) + "x" + std::to_string(k.b) +
                             " kernel " + std::to_string(k.c) + "x" +
                             std::to_string(k.d) + " e=" + std::to_string(k.e);
    const DoubleTensor in = valuesOf({k.a, k.b, k.n}, 1);
    const DoubleTensor w = valuesOf({k.c, k.d, k.e, 1}, 2);
    const DoubleTensor bias = valuesOf({k.e}, 3);
    const CTileTensor x = input(k.a, k.b, k.n, ci);
    const TTShape fs = filterShape(k.c, k.d, k.e, slots, slots);
    const TTShape bs = filterShape(1, 1, k.e, slots, slots);
    // Held through the base class so that one call below serves encrypted and plaintext filters
    // alike.
    std::shared_ptr<TileTensor> filters, biases;
    if (k.encrypted) {
      auto cf = std::make_shared<CTileTensor>(*he);
      encoder->encodeEncrypt(*cf, fs, w, ci);
      filters = cf;
      auto cb = std::make_shared<CTileTensor>(*he);
      // The biases are added after the products have been rescaled, hence the lower index. These
      // values must equal those of the flat bias tensor above, which the reference reads.
      encoder->encodeEncrypt(*cb, bs, valuesOf({1, 1, k.e, 1}, 3), ci - 1);
      biases = cb;
    } else {
      auto pf = std::make_shared<PTileTensor>(*he);
      encoder->encode(*pf, fs, w, ci);
      filters = pf;
      auto pb = std::make_shared<PTileTensor>(*he);
      encoder->encode(*pb, bs, valuesOf({1, 1, k.e, 1}, 3), ci - 1);
      biases = pb;
    }
    // Counting spans the convolution alone, so that encryption and decryption add nothing to the
    // totals.
    he->startOperationCountTrack();
    const CTileTensor res = TTConvolution::getConvolution(
        x, *filters, k.bias ? biases.get() : nullptr, k.sr, k.sc);
    he->stopOperationCountTrack();
    const DoubleTensor expected =
        reference(in, w, k.bias ? &bias : nullptr, k.sr, k.sc);
    // Here n is the number of output tiles, not the batch size k.n: the expected tensor is [1,
    // positions * e, k.n] and each entry of its middle axis is a tile.
    const int n = expected.getDimSize(1);
    EXPECT_EQ(res.getNumUsedTiles(), n) << what;
    EXPECT_EQ(res.getChainIndex(), ci - 1) << what;
    // Products by plaintext filters hold 2 polynomials: nothing to
    // relinearize, as on the real backends.
    EXPECT_EQ(count(RunStats::RELINEARIZE), k.encrypted ? n : 0) << what;
    // One rescale per output means that the products are summed first. In the third case an output
    // sums 3 * 2 = 6 products, so rescaling each product would cost 72 instead of 12.
    EXPECT_EQ(count(RunStats::RESCALE_RAW), n) << what;
    // Filters duplicated over all 16 slots: the unused slots are unknown.
    EXPECT_EQ(res.getShape().getDim(2).getAreUnusedSlotsUnknown(), k.n < slots)
        << what;
    const DoubleTensor actual = encoder->decryptDecodeDouble(res);
    // Comparing shapes first keeps the flat index in the loop below meaningful for both tensors.
    ASSERT_EQ(actual.getShape(), expected.getShape()) << what;
    for (int i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(actual.at(i), expected.at(i), 1e-9) << what << " at " << i;
  }
}

TEST_F(TTConvolutionTest, ExactDuplicationKeepsUnusedSlotsKnown)
{
  // Filters duplicated over exactly the 3 used slots.
  const CTileTensor x = input(2, 2, 3, ci);
  // With 3 copies for 3 samples, the 13 other slots are unused in the input and in the filter
  // alike, so the product needn't mark them unknown.
  CTileTensor cw(*he);
  encoder->encodeEncrypt(cw, filterShape(1, 1, 1, 3, slots),
                         valuesOf({1, 1, 1, 1}, 2), ci);
  const CTileTensor r2 = x.getConvolution(cw, nullptr, 1, 1);
  EXPECT_FALSE(r2.getShape().getDim(2).getAreUnusedSlotsUnknown());
  expectContent(r2,
                reference(valuesOf({2, 2, 3}, 1), valuesOf({1, 1, 1, 1}, 2),
                          nullptr, 1, 1),
                "1x1 kernel");
}

// Most operands below break a single condition, so that each call reaches the check whose message
// it expects; x, w and bias are the valid set.
TEST_F(TTConvolutionTest, Refusals)
{
  const CTileTensor x = input(3, 3, 4, ci);
  CTileTensor w(*he);
  encoder->encodeEncrypt(w, filterShape(2, 2, 2, slots, slots),
                         valuesOf({2, 2, 2, 1}, 2), ci);
  CTileTensor bias(*he);
  encoder->encodeEncrypt(bias, filterShape(1, 1, 2, slots, slots),
                         valuesOf({1, 1, 2, 1}, 3), ci - 1);
  CTileTensor biasSame(*he);
  encoder->encodeEncrypt(biasSame, filterShape(1, 1, 2, slots, slots),
                         valuesOf({1, 1, 2, 1}, 3), ci);
  CTileTensor wLower(w);
  wLower.reduceChainIndex();
  // A kernel of 4 rows can't fit an image of 3.
  CTileTensor big(*he);
  encoder->encodeEncrypt(big, filterShape(4, 2, 2, slots, slots),
                         valuesOf({4, 2, 2, 1}, 2), ci);
  // Two copies of each weight would leave the last two of the 4 samples without a factor.
  CTileTensor fewDup(*he);
  encoder->encodeEncrypt(fewDup, filterShape(2, 2, 2, 2, slots),
                         valuesOf({2, 2, 2, 1}, 2), ci);
  // The tiles still hold 2 * 1 * 8 = 16 slots, but two rows share a tile, which the
  // one-pixel-per-tile layout forbids.
  CTileTensor wrongInput(*he);
  encoder->encodeEncrypt(wrongInput, completeShape({3, 3, 4}, {2, 1, 8}),
                         valuesOf({3, 3, 4}, 1), ci);
  CTileTensor unpacked(*he);

  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(w, nullptr, 0, 1); }),
            "Strides must be positive numbers");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(w, nullptr, 1, -2); }),
            "Strides must be positive numbers");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(wLower, nullptr, 1, 1); }),
            "Filters must have the same chain index as this");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(w, &biasSame, 1, 1); }),
            "Biases must have chain index lower than this by 1");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(big, nullptr, 1, 1); }),
            "Filters are larger than the input image");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(fewDup, nullptr, 1, 1); }),
            "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape "
            "[c/1,d/1,e/1,*f/s], where f>=n");
  // The filters double as a wrong bias here: their first two dimensions are 2 where a bias needs
  // 1.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(w, &w, 1, 1); }),
            "Biases for Tile Tensor of shape [a/1,b/1,n/s] with filters of "
            "shape [c/1,d/1,e/1,*f/s] must be of shape [1/1,1/1,e/1,*g/s], "
            "where g>=n");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { wrongInput.getConvolution(w, nullptr, 1, 1); }),
            "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              TTConvolution::getConvolution(unpacked, w, nullptr, 1, 1);
            }),
            "Tile Tensor must be of shape [a/1,b/1,n/s], where n<=s");
  // The shape checks come before the stride check.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { x.getConvolution(fewDup, nullptr, 0, 0); }),
            "Filters for Tile Tensor of shape [a/1,b/1,n/s] must be of shape "
            "[c/1,d/1,e/1,*f/s], where f>=n");
  // The valid set passes, which shows that the refusals above come from the changed argument.
  EXPECT_NO_THROW(x.getConvolution(w, &bias, 1, 1));

  // A diagonalized tensor is refused first.
  TTShape diag = completeShape({4, 4, 1}, {4, 4, 1});
  diag.setDiagonalized(true);
  CTileTensor d(*he);
  encoder->encodeEncrypt(d, diag, valuesOf({4, 4, 1}, 1), ci);
  CerrCapture quiet;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { d.getConvolution(w, nullptr, 1, 1); }),
            "This convolution method currently doesn't work with a diagonal "
            "shape");
}

// Filters one level below the input and biases level with it would both be refused in the Refusals
// test. With matchReduce set the call has to go through.
TEST(TTConvolutionMatchReduceTest, NoChainIndexCheckWhenTheBackendMatches)
{
  ClearTestOptions opts;
  opts.slots = 8;
  opts.matchReduce = true;
  // The thread count is global to the process, so it is saved here and put back at the end for the
  // tests that follow.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  auto he = ClearTestContext::create(opts);
  TTEncoder enc(*he);
  CTileTensor x(*he);
  enc.encodeEncrypt(x, completeShape({2, 2, 4}, {1, 1, 8}), valuesOf({2, 2, 4}, 1), 4);
  CTileTensor w(*he);
  enc.encodeEncrypt(w, filterShape(1, 1, 1, 8, 8), valuesOf({1, 1, 1, 1}, 2), 3);
  CTileTensor b(*he);
  enc.encodeEncrypt(b, filterShape(1, 1, 1, 8, 8), valuesOf({1, 1, 1, 1}, 3), 4);
  const CTileTensor res = x.getConvolution(w, &b, 1, 1);
  // A 1 x 1 kernel with one filter gives one output tile per pixel, 2 * 2 = 4.
  EXPECT_EQ(res.getNumUsedTiles(), 4);
  omp_set_num_threads(saved);
}

} // namespace
