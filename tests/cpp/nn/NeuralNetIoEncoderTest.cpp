// The input encoder of neural networks: the image-to-column rewriting against
// a numpy unfold, preprocessing, and the saved record with its refusals.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/impl/RecordIo.h"
#include "ai/nn/NeuralNetIoEncoderImpl.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/DoubleTensor.h"
#include "math/HeTensorMetadata.h"
#include "math/TTConvFilters.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/NnTestNetworks.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

// The first convolution of the image-to-column test network (5 x 5, stride 2,
// 8 filters on 28 x 28), with its plain weights.
const ConvolutionNode& im2colConv(const NeuralNetPlain& nn)
{
  // The cast to a reference throws std::bad_cast if node 1 is not a convolution. The result points
  // into nn, so nn must outlive it.
  return dynamic_cast<const ConvolutionNode&>(nn.getTensorCircuit().getNode(1));
}

// The record of an encoder with one input of the given tile layout and
// mapping (the generic encoder's record), then channelsLast and, when conv is
// given, the image-to-column details.
std::string encoderRecord(const TTShape& layout,
                          const TensorDimensionMapping& mapping,
                          bool channelsLast,
                          const ConvolutionNode* conv)
{
  // The writes below follow the order in which loadImpl reads them; moving or dropping one shifts
  // every field after it.
  std::ostringstream out;
  BinIoUtils::writeBool(out, false); // fitMode
  BinIoUtils::writeBool(out, false); // no fit batch size
  HeTensorMetadata in;
  in.ttShape = layout;
  in.mapping = mapping;
  // The -1 leaves the batch size open, so the record fits any number of samples.
  in.plainShape = PlainShape({-1, 1, 28, 28}, 0);
  if (layout.getNumDims() == mapping.getOrder())
    in.fillOrigSizesFromPlain();
  recordio::writeRecords(out, std::vector<HeTensorMetadata>{in});
  recordio::writeRecords(out, std::vector<HeTensorMetadata>{});
  recordio::writeRecords(out, std::vector<PlainShape>{in.plainShape});
  BinIoUtils::writeBool(out, channelsLast);
  // This flag tells the reader whether a convolution node follows, so it is written even when
  // there is none.
  BinIoUtils::writeBool(out, conv != nullptr);
  if (conv != nullptr)
    conv->save(out);
  return out.str();
}

// An encoder with its input metadata loaded but image-to-column still off, which a test turns on
// with setImageToColDetails. The context is declared before the encoder because members are
// initialised in declaration order and enc is built from *he.
struct EncoderSetup
{
  std::shared_ptr<MockupContext> he = toyhe::mockup();
  std::shared_ptr<NeuralNetPlain> nn = nntest::makePlainNetwork("im2col");
  NeuralNetIoEncoderImpl enc{*he};

  explicit EncoderSetup(const TTShape& layout = TTShape({32, 64, 4}))
  {
    std::istringstream in(encoderRecord(layout, TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C,
                                        false, nullptr));
    enc.loadImpl(in);
  }
};

// Flattens the unfolded image so that the results of two encoders, or of one encoder at two
// moments, compare with ==. The convolution details must be set first, otherwise imageToCol
// throws.
std::vector<double> columns(const NeuralNetIoEncoderImpl& enc, const DoubleTensor& rcb)
{
  return enc.imageToCol(std::make_shared<const DoubleTensor>(rcb))->getFlattened(false);
}

} // namespace

TEST(NeuralNetIoEncoderTest, ImageToColMatchesNumpyUnfold)
{
  EncoderSetup s;
  EXPECT_FALSE(s.enc.isImageToColEnabled());
  s.enc.setImageToColDetails(im2colConv(*s.nn));
  EXPECT_TRUE(s.enc.isImageToColEnabled());
  const DoubleTensor rcb = nntest::readNnFixture("im2col_rcb");
  const auto cols = s.enc.imageToCol(std::make_shared<const DoubleTensor>(rcb));
  // 25 rows are the 5 x 5 filter positions. Each image side has (28 - 5) / 2 + 1 = 12 windows in
  // integer division, so 12 x 12 windows x 8 filters give 1152 columns; 4 is the batch.
  EXPECT_EQ((std::vector<int>{25, 1152, 4}), cols->getShape());
  EXPECT_EQ(nntest::readNnFixture("im2col_cols").getFlattened(false), cols->getFlattened(false));
  // Row 7 of the first window (i = 1, j = 2), repeated for the 8 filters.
  for (int b = 0; b < 4; ++b)
    for (int f = 0; f < 8; ++f)
      EXPECT_EQ(rcb.at(1, 2, b), cols->at(7, f, b));
}

TEST(NeuralNetIoEncoderTest, WindowsAreNumberedRowsOuter)
{
  // A 3 x 3 filter of stride 1 on a 4 x 4 image: windows at (0,0), (0,1),
  // (1,0), (1,1).
  EncoderSetup s;
  // The architecture is edited before initFromArch builds the network, so that the convolution
  // passed to the encoder has shapes that agree with the new sizes.
  auto arch = nntest::buildArch("im2col");
  auto& conv = dynamic_cast<ConvolutionNode&>(arch->getNode(1));
  conv.filterRows = conv.filterCols = 3;
  conv.strideRows = conv.strideCols = 1;
  conv.numFilters = 1;
  arch->getNode(0).setInputShapes({PlainShape({-1, 1, 4, 4}, 0)});
  PlainModelHyperParams p;
  // Random weights are enough here, because the unfolding depends on the geometry of the
  // convolution and not on its weights.
  p.setInitRandomWeights(true);
  NeuralNetPlain nn;
  nn.initFromArch(p, *arch);
  s.enc.setImageToColDetails(im2colConv(nn));
  DoubleTensor img({4, 4, 1});
  // Each pixel's value spells its position: 21 is row 2, column 1.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      img.at(r, c, 0) = 10 * r + c;
  // The encoder's loaded metadata still describes 28 x 28 images, so this call relies on the
  // expected image size coming from the convolution.
  const auto cols = s.enc.imageToCol(std::make_shared<const DoubleTensor>(img));
  ASSERT_EQ((std::vector<int>{9, 4, 1}), cols->getShape());
  const std::vector<double> firstEntries{cols->at(0, 0, 0), cols->at(0, 1, 0), cols->at(0, 2, 0),
                                         cols->at(0, 3, 0)};
  // Row 0 of the columns is the top left pixel of each window, so these four values show the
  // windows' order; columns-first numbering would give 0, 10, 1, 11.
  EXPECT_EQ((std::vector<double>{0, 1, 10, 11}), firstEntries);
  // Row 8 is the last filter position, (2, 2), and in the first window that is pixel 10 * 2 + 2 =
  // 22.
  EXPECT_EQ(22, cols->at(8, 0, 0));
}

TEST(NeuralNetIoEncoderTest, UnitTilesKeepTheImage)
{
  EncoderSetup s(TTShape({1, 1, 1024}));
  s.enc.setImageToColDetails(im2colConv(*s.nn));
  const auto rcb = std::make_shared<const DoubleTensor>(nntest::readNnFixture("im2col_rcb"));
  // Comparing the pointers shows that the very same tensor comes back, neither unfolded nor
  // copied, although the details are set.
  EXPECT_EQ(rcb.get(), s.enc.imageToCol(rcb).get());
}

TEST(NeuralNetIoEncoderTest, WrongInputShapeAndMissingDetailsAreRefused)
{
  EncoderSetup s;
  const auto rcb = std::make_shared<const DoubleTensor>(nntest::readNnFixture("im2col_rcb"));
  // This has to run before setImageToColDetails, as it checks the refusal of an encoder without a
  // convolution.
  EXPECT_THROW(s.enc.imageToCol(rcb), std::logic_error);
  s.enc.setImageToColDetails(im2colConv(*s.nn));
  const auto wrong = std::make_shared<const DoubleTensor>(std::vector<int>{28, 27, 4});
  EXPECT_EQ("Expecting shape ", errorOf([&] { s.enc.imageToCol(wrong); }).substr(0, 16));
  // An encoder without input metadata (channels last, as constructed).
  NeuralNetIoEncoderImpl empty(*s.he);
  // The temporary network is gone after this statement, so the encoder must keep its own copy of
  // the node.
  empty.setImageToColDetails(im2colConv(*nntest::makePlainNetwork("im2col", PlainModelHyperParams(), true)));
  // std::out_of_range derives from std::logic_error, so this check is narrower than the first one:
  // here the details are present and the input metadata is what is lacking.
  EXPECT_THROW(empty.imageToCol(rcb), std::out_of_range);
}

TEST(NeuralNetIoEncoderTest, PreprocessRewritesTheBatch)
{
  EncoderSetup s;
  const auto x = std::make_shared<const DoubleTensor>(nntest::readNnFixture("im2col_x"));
  const auto plain = s.enc.preprocess({x}, false);
  ASSERT_EQ(1u, plain.size());
  // Without details the batch is only rearranged to rows x columns x batch, the layout that
  // imageToCol takes; with them the same call also unfolds it.
  EXPECT_EQ((std::vector<int>{28, 28, 4}), plain[0]->getShape());
  s.enc.setImageToColDetails(im2colConv(*s.nn));
  const auto cols = s.enc.preprocess({x}, false);
  ASSERT_EQ(1u, cols.size());
  EXPECT_EQ(nntest::readNnFixture("im2col_cols").getFlattened(false), cols[0]->getFlattened(false));
  // The record was written with fitMode false, so exactly one input is accepted and a second one
  // trips the assertion.
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] { s.enc.preprocess({x, x}, false); }),
                        "originals.size() == (isFitMode() ? 2 : 1)"));
}

TEST(NeuralNetIoEncoderSavingTest, WithoutDetailsTwoBytesFollowTheBaseRecord)
{
  EncoderSetup s;
  std::ostringstream base, full;
  // The qualified name bypasses the override and writes the base part alone.
  s.enc.ModelIoEncoderImpl::saveImpl(base);
  s.enc.saveImpl(full);
  // The two bytes are channelsLast and the flag for a convolution, both false. The explicit length
  // 2 is needed because a string built from the literal alone would end at its first zero byte.
  EXPECT_EQ(base.str() + std::string("\x00\x00", 2), full.str());

  std::istringstream in(full.str());
  NeuralNetIoEncoderImpl loaded(*s.he);
  loaded.loadImpl(in);
  EXPECT_FALSE(loaded.isImageToColEnabled());
  EXPECT_EQ(nullptr, loaded.getConvNode());
  EXPECT_FALSE(loaded.getChannelsLast());
  EXPECT_EQ(1u, loaded.getInputsHeTensorMetadata().size());
}

TEST(NeuralNetIoEncoderSavingTest, SavedAndLoadedGivesTheSameColumns)
{
  EncoderSetup s;
  s.enc.setImageToColDetails(im2colConv(*s.nn));
  std::stringstream saved;
  s.enc.save(saved);
  // Saveable::load picks the class from the stream, so the cast gives null if the record is
  // restored as another type.
  const auto loaded =
      std::dynamic_pointer_cast<NeuralNetIoEncoderImpl>(Saveable::load(*s.he, saved));
  ASSERT_NE(nullptr, loaded);
  EXPECT_TRUE(loaded->isImageToColEnabled());
  const DoubleTensor rcb = nntest::readNnFixture("im2col_rcb");
  EXPECT_EQ(columns(s.enc, rcb), columns(*loaded, rcb));
  // The client's copy holds the geometry of the convolution, not its weights.
  for (const DoubleTensor& w : loaded->getConvNode()->getPlainWeights())
    EXPECT_EQ(0, w.size());
  EXPECT_EQ(nullptr, loaded->getConvNode()->filters);
}

TEST(NeuralNetIoEncoderSavingTest, NetworkFiltersNeverTravelWithTheEncoder)
{
  EncoderSetup s;
  // A copy, so that setting filters leaves the network's own node untouched.
  ConvolutionNode conv(im2colConv(*s.nn));
  // Stands for the encoded filters an initialised encrypted network holds.
  conv.filters = std::make_shared<TTConvFilters>(*s.he);
  s.enc.setImageToColDetails(conv);
  EXPECT_EQ(nullptr, s.enc.getConvNode()->filters);
}

TEST(NeuralNetIoEncoderSavingTest, RefusedRecordsLeaveTheEncoderUnchanged)
{
  EncoderSetup s;
  s.enc.setImageToColDetails(im2colConv(*s.nn));
  const DoubleTensor rcb = nntest::readNnFixture("im2col_rcb");
  // Taken before any refused load, as the reference that each case is compared with.
  const std::vector<double> before = columns(s.enc, rcb);

  // Records of another layout: a refused one must not reach the encoder.
  const TTShape layout({16, 64, 4});
  const auto& good = im2colConv(*s.nn);
  struct Case
  {
    std::string label;
    std::string record;
    std::string message; // start of the message, "" for any
  };
  std::vector<Case> cases;
  const std::string full =
      encoderRecord(layout, TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C, false, &good);
  // The cuts lose the last byte, the last 40 bytes and half of the record; the cut at 3 keeps the
  // two leading flags and a single byte of the metadata list. Where reading fails depends on the
  // cut, so no message is expected.
  for (size_t cut : {full.size() - 1, full.size() - 40, full.size() / 2, size_t(3)})
    cases.push_back({"truncated at " + std::to_string(cut), full.substr(0, cut), ""});
  ConvolutionNode zeroStride(good);
  // The number of windows is found by dividing by the stride, so 0 has to be refused before that.
  zeroStride.strideRows = 0;
  cases.push_back({"stride 0",
                   encoderRecord(layout, TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C, false, &zeroStride),
                   "NeuralNetIoEncoderImpl: the convolution's strideRows is 0, it must be at least 1"});
  ConvolutionNode moreWindows(good);
  // Only the stride changes, so the node still records 12 x 12 outputs while its columns now give
  // (28 - 5) / 1 + 1 = 24 windows.
  moreWindows.strideCols = 1;
  cases.push_back({"more windows than outputs",
                   encoderRecord(layout, TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C, false, &moreWindows),
                   "NeuralNetIoEncoderImpl: the convolution's output of 12 x 12 positions differs from "
                   "its 12 x 24 windows"});
  ConvolutionNode huge(good);
  // 25 positions x 144 windows x 2^30 filters is far above the limit of 268435456 values. The
  // expected text stops before the count.
  huge.numFilters = 1 << 30;
  cases.push_back({"too many filters",
                   encoderRecord(layout, TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C, false, &huge),
                   "NeuralNetIoEncoderImpl: the convolution's columns hold "});
  // Sizes whose product is 2^64: in plain 64-bit arithmetic it wraps to 0.
  ConvolutionNode wraps(good);
  wraps.filterRows = wraps.filterCols = 1 << 16;
  wraps.strideRows = wraps.strideCols = 1;
  wraps.numFilters = 1;
  // Each side gives (2^17 - 1) - 2^16 + 1 = 2^16 windows, matching the output shape set below, so
  // the window check passes. The columns then hold 2^32 filter positions x 2^32 windows = 2^64
  // values.
  wraps.setInputShapes({PlainShape({-1, 1, (1 << 17) - 1, (1 << 17) - 1}, 0)});
  wraps.setOutputShape(PlainShape({-1, 1, 1 << 16, 1 << 16}, 0));
  cases.push_back({"columns of 2^64 values",
                   encoderRecord(layout, TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C, false, &wraps),
                   "NeuralNetIoEncoderImpl: the convolution's columns hold more than 268435456 values per "
                   "sample, the most supported"});
  // All cases load into the same encoder, so a change left by one refused record would also show
  // in the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::istringstream in(c.record);
    const std::string msg = errorOf([&] { s.enc.loadImpl(in); });
    EXPECT_FALSE(msg.empty());
    // An empty expected message matches anything here, which leaves the check above to prove that
    // the load failed.
    EXPECT_EQ(c.message, msg.substr(0, c.message.size()));
    // The refused records carry tiles of 16, 64, 4, so a first size of 16 would mean that their
    // metadata had reached the encoder.
    EXPECT_EQ((std::vector<int>{32, 64, 4}), s.enc.getInputsHeTensorMetadata().at(0).ttShape.getTileSizes());
    // Equal columns show that the convolution details survived as well as the metadata.
    EXPECT_EQ(before, columns(s.enc, rcb));
  }
}
