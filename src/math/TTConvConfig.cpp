/*
 * Holds the settings of a two-dimensional convolution over tile tensors and derives from them the
 * output sizes and the shapes of filters and bias. Setters fill plain public fields, then finalize
 * checks them against inputShape and writes splitOutputSize, outputSize, rotateOffset, filterShape
 * and biasShape. validateInputShape, computeOutputDimensions and splitShapeDueToInternalStrides
 * read those derived fields, so they give meaningful answers only after finalize or after loading
 * a finalized configuration. save and load carry settings and derived fields alike in one fixed
 * field order, and load does not run finalize again.
 */
#include "math/TTConvConfig.h"

#include <algorithm>
#include <iterator>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "hebase/FileUtils.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/DirUtils.h"

namespace fs = boost::filesystem;

namespace kestrova {

namespace {

// The most channel dimensions a saved configuration may list.
const int MAX_CHANNEL_DIMS = 100000;

// Indexed like imageDims, entry 0 for rows and 1 for columns; used in error texts only.
const char* const IMAGE_DIM_NAMES[2] = {"rows", "columns"};

// The output size of a window along one dimension:
// (paddedSize - filter) / stride + 1, computed in 64 bits. paddedSize and
// stride fit an int (see paddedSizeOf and combinedStrideOf), so the result
// does too; paddings and filter sizes are validated later by finalize.
int outputSizeOf(long long paddedSize, int filter, long long stride)
{
  // Padded size 30, filter 3 and stride 2 give 27 / 2 + 1 = 14. Division truncates toward zero, so
  // a filter slightly too large can still yield a plausible size: padded 3, filter 5, stride 4
  // gives 0 + 1 = 1. That is why validatePadding compares filter and image sizes directly instead
  // of testing this result.
  return static_cast<int>((paddedSize - filter) / stride + 1);
}

// before + size + after of image dimension n, refused when no int holds it.
long long paddedSizeOf(int n, int size, int before, int after)
{
  // The cast comes before the first addition, so the whole sum is formed in 64 bits and cannot
  // overflow before it is compared with the limit.
  const long long res = static_cast<long long>(before) + size + after;
  // Only the upper bound is tested here; negative paddings are refused by validatePadding.
  if (res > std::numeric_limits<int>::max())
    throw std::invalid_argument(
        std::string("Padded size of the ") + IMAGE_DIM_NAMES[n] +
        " dimension (padding " + std::to_string(before) + " + size " +
        std::to_string(size) + " + padding " + std::to_string(after) +
        " = " + std::to_string(res) + ") exceeds the limit " +
        std::to_string(std::numeric_limits<int>::max()));
  return res;
}

// stride * internalStride of image dimension n (the stride of the split
// output), refused when no int holds it.
long long combinedStrideOf(int n, const TTConvConfig::ImageDimInfo& e)
{
  // The fields are public: a stride set without the setters is checked here.
  if (e.stride < 1 || e.internalStride < 1)
    throw std::invalid_argument(
        std::string("Invalid strides of the ") + IMAGE_DIM_NAMES[n] +
        " dimension: stride " + std::to_string(e.stride) +
        ", internal stride " + std::to_string(e.internalStride) +
        "; both must be at least 1");
  // Two ints of at least 1 multiplied in 64 bits cannot overflow, so the test below sees the true
  // product.
  const long long res = static_cast<long long>(e.stride) * e.internalStride;
  if (res > std::numeric_limits<int>::max())
    throw std::invalid_argument(
        std::string("Stride of the ") + IMAGE_DIM_NAMES[n] + " dimension " +
        std::to_string(e.stride) + " times its internal stride " +
        std::to_string(e.internalStride) + " is " + std::to_string(res) +
        ", more than the limit " +
        std::to_string(std::numeric_limits<int>::max()));
  return res;
}

// A dimension of original size 1 over tile size t, every slot a duplicate.
TTDim fullyDuplicatedDim(int t)
{
  return TTDim(1, t, t);
}

// Makes d interleaved with a single tile along it.
void makeInterleavedSingleTile(TTDim& d)
{
  d.setInterleaved(true);
  d.setInterleavedExternalSize(1);
}

// Strides and internal strides are divisors: both must be at least 1.
void checkStrides(int rowStride, int colStride)
{
  // Shared by the setters and by load, so a loaded record meets the same lower bound as a value
  // set in code.
  if (rowStride < 1 || colStride < 1)
    throw std::invalid_argument("Invalid strides " + std::to_string(rowStride) +
                                "," + std::to_string(colStride));
}

// The fields go out without tags or a version, so readImageDim must read the same seven in the
// same order; change both together. The derived sizes are written too, which lets a finalized
// entry come back ready for use.
void writeImageDim(std::ostream& out, const TTConvConfig::ImageDimInfo& d)
{
  BinIoUtils::writeDimInt(out, d.dim);
  BinIoUtils::writeInt32(out, d.stride);
  BinIoUtils::writeInt32(out, d.internalStride);
  BinIoUtils::writeInt32(out, d.rotateOffset);
  BinIoUtils::writeInt32(out, d.filterSize);
  BinIoUtils::writeInt32(out, d.splitOutputSize);
  BinIoUtils::writeInt32(out, d.outputSize);
}

// Mirror of writeImageDim. It judges no values: load checks the strides once the whole record has
// been read.
TTConvConfig::ImageDimInfo readImageDim(std::istream& in)
{
  TTConvConfig::ImageDimInfo d;
  d.dim = BinIoUtils::readDimInt(in);
  d.stride = BinIoUtils::readInt32(in);
  d.internalStride = BinIoUtils::readInt32(in);
  d.rotateOffset = BinIoUtils::readInt32(in);
  d.filterSize = BinIoUtils::readInt32(in);
  d.splitOutputSize = BinIoUtils::readInt32(in);
  d.outputSize = BinIoUtils::readInt32(in);
  return d;
}

// A presence flag comes first, and the shape follows only when there is one, so an absent shape
// costs just the flag. readOptionalShape relies on this layout.
void writeOptionalShape(std::ostream& out, const std::optional<TTShape>& s)
{
  BinIoUtils::writeBool(out, s.has_value());
  if (s)
    s->save(out);
}

std::optional<TTShape> readOptionalShape(std::istream& in)
{
  if (!BinIoUtils::readBool(in))
    return std::nullopt;
  TTShape s;
  s.load(in);
  return s;
}

// The part of the absolute path p below dir, when p lies strictly inside
// dir (compared component by component, after removing "." components).
std::optional<fs::path> pathBelow(const fs::path& p, const fs::path& dir)
{
  // Normalising is purely textual: nothing is looked up on disk and links are not resolved, so the
  // caller has to try each spelling of dir it wants to accept.
  const fs::path pn = p.lexically_normal();
  const fs::path dn = dir.lexically_normal();
  auto di = dn.begin();
  auto pi = pn.begin();
  // Both paths are walked in step. With dir /t/x, the path /t/x/a/b leaves a/b, while /t/xy/a
  // fails at the second name although it shares the leading characters, which a plain string
  // prefix test would let through.
  for (; di != dn.end(); ++di, ++pi) {
    // A trailing separator of dir is an empty or "." last component.
    if ((di->empty() || *di == ".") && std::next(di) == dn.end())
      break;
    if (pi == pn.end() || *pi != *di)
      return std::nullopt;
  }
  fs::path rest;
  for (; pi != pn.end(); ++pi)
    if (!pi->empty() && *pi != ".")
      rest /= *pi;
  // Nothing left means p is dir itself, which does not count as lying inside it.
  if (rest.empty())
    return std::nullopt;
  return rest;
}

} // namespace

// Derived sizes take part as well, so an entry before finalize normally differs from the same
// entry after it.
bool TTConvConfig::ImageDimInfo::operator==(const ImageDimInfo& o) const
{
  return dim == o.dim && stride == o.stride &&
         internalStride == o.internalStride && rotateOffset == o.rotateOffset &&
         filterSize == o.filterSize && splitOutputSize == o.splitOutputSize &&
         outputSize == o.outputSize;
}

// The context is kept as a plain pointer and is not owned, so it has to outlive this object and
// its copies.
TTConvConfig::TTConvConfig(const HeContext& he)
    : he(&he), numFilters(-1), sumOverChannels(true), hasBias(false)
{
}

// sumOverChannels starts from the filter count: with filters the channels are summed, with
// numFilters 0 they stay separate. setSumOverChannels can override this afterwards.
TTConvConfig::TTConvConfig(const HeContext& he,
                           const TTShape& inputShape,
                           int numFilters,
                           bool hasBias)
    : he(&he),
      inputShape(inputShape),
      numFilters(numFilters),
      sumOverChannels(numFilters > 0),
      hasBias(hasBias)
{
}

TTConvConfig::~TTConvConfig() = default;

// ----- Setters -----

TTConvConfig& TTConvConfig::setChainIndices(int filtersCI, int biasCI)
{
  filtersChainIndex = filtersCI;
  biasChainIndex = biasCI;
  return *this;
}

// Call before finalize: the flag decides whether channel dimensions are mandatory and which
// dimension of biasShape carries the bias values.
TTConvConfig& TTConvConfig::setSumOverChannels(bool val)
{
  sumOverChannels = val;
  return *this;
}

// Values are stored as given; sign and size against the filter are checked in finalize, so padding
// and filter sizes may be set in either order.
TTConvConfig& TTConvConfig::setPadding(const Padding2d& p)
{
  padding.set(p.left, p.right, p.up, p.down);
  return *this;
}

// Nothing is checked here. finalize refuses unset image dimensions, a filters dimension past the
// end of inputShape and an index used in two roles. A negative filtersDimIndex means there is no
// filters dimension.
TTConvConfig& TTConvConfig::setDims(int rowsDim,
                                    int colsDim,
                                    int filtersDimIndex,
                                    const std::vector<int>& channels)
{
  channelDims = channels;
  imageDims[0].dim = rowsDim;
  imageDims[1].dim = colsDim;
  filtersDim = filtersDimIndex;
  return *this;
}

TTConvConfig& TTConvConfig::setDefaultDims(bool channelsFirst)
{
  if (channelsFirst)
    return setDims(1, 2, 3, {0});
  return setDims(1, 2, 0, {3});
}

TTConvConfig& TTConvConfig::setStrides(int rowStride, int colStride)
{
  // Checked before either assignment, so a refused pair leaves both old strides in place.
  checkStrides(rowStride, colStride);
  imageDims[0].stride = rowStride;
  imageDims[1].stride = colStride;
  return *this;
}

TTConvConfig& TTConvConfig::setInternalStrides(int rowStride, int colStride)
{
  // The product with the ordinary stride must also fit an int, but that is tested in finalize,
  // since the two setters may come in any order.
  checkStrides(rowStride, colStride);
  imageDims[0].internalStride = rowStride;
  imageDims[1].internalStride = colStride;
  return *this;
}

// Takes effect when finalize builds the filter and bias shapes, and again on the inner dimensions
// made by splitShapeDueToInternalStrides.
TTConvConfig& TTConvConfig::setAllInterleaved(bool val)
{
  allInterleaved = val;
  return *this;
}

TTConvConfig& TTConvConfig::setEncrypted(bool val)
{
  encrypted = val;
  return *this;
}

TTConvConfig& TTConvConfig::setEncodeOnTheFly(bool val)
{
  encodeOnTheFly = val;
  return *this;
}

TTConvConfig& TTConvConfig::setLazyMode(LazyMode mode,
                                        const std::string& filtersFile,
                                        const std::string& biasFile)
{
  // The mode is checked first, so a refused mode leaves the file names untouched. The names are
  // not checked here; save refuses those that load would not accept.
  lazyMode = LAZY_MODE_RANGE.check(mode, "TTConvConfig::setLazyMode");
  filtersLazyLoadFile = filtersFile;
  biasLazyLoadFile = biasFile;
  return *this;
}

// Must be called before finalize: with the default size of -1 even a padding of 0 counts as too
// large in validatePadding.
TTConvConfig& TTConvConfig::setFilterSizes(int rows, int cols)
{
  imageDims[0].filterSize = rows;
  imageDims[1].filterSize = cols;
  return *this;
}

// ----- Queries -----

bool TTConvConfig::isImageDim(int d) const
{
  return d == imageDims[0].dim || d == imageDims[1].dim;
}

bool TTConvConfig::isChannelDim(int d) const
{
  return std::find(channelDims.begin(), channelDims.end(), d) !=
         channelDims.end();
}

// A batch dimension is whatever has no other role. When filtersDim is -1 the last test excludes no
// valid index.
bool TTConvConfig::isBatchDim(int d) const
{
  return !isImageDim(d) && !isChannelDim(d) && d != filtersDim;
}

// ----- finalize -----

void TTConvConfig::finalize()
{
  // Order matters. Input dimensions are checked and the output sizes derived first; roles must be
  // distinct before buildFilterShape, whose if-chain gives each dimension a single role; and
  // validatePadding relies on the int limit tested in this first step.
  initAndValidateInputDims();
  validateNoDimUsedTwice();
  // With numFilters of 0 or less filterShape stays empty, the form for a window without filters.
  if (numFilters > 0)
    buildFilterShape();
  validatePadding();
  // Has to follow buildFilterShape, because buildBiasShape refuses to run without a filterShape.
  if (hasBias)
    buildBiasShape();
  if (encodeOnTheFly && lazyMode == NONE)
    throw std::invalid_argument(
        "Cannot encode-on-the fly when lazy-mode is off");
  // Tiles encoded on the fly are plaintext tiles: encrypted filters cannot
  // be produced one tile at a time.
  if (encodeOnTheFly && numFilters > 0 && encrypted)
    throw std::invalid_argument("Cannot encode-on-the-fly encrypted filters");
}

void TTConvConfig::initAndValidateInputDims()
{
  for (int n = 0; n < 2; ++n) {
    ImageDimInfo& e = imageDims[n];
    if (e.dim < 0)
      throw std::invalid_argument("Input image dimensions not set");
    e.rotateOffset = inputShape.getRotateOffsetOfDim(e.dim);
    const int size = inputShape.getDim(e.dim).getOriginalSize();
    // The padded size is computed once and shared by both output sizes below.
    const long long padded = paddedSizeOf(n, size, padding.getPadding(n, 0),
                                          padding.getPadding(n, 1));
    // With padded size 28, filter 5, stride 2 and internal stride 2, the split size is 23 / 4 + 1
    // = 6, while the outputSize below is 23 / 2 + 1 = 12. combinedStrideOf also refuses a stride
    // below 1, so this statement must stay ahead of the plain division by e.stride.
    e.splitOutputSize =
        outputSizeOf(padded, e.filterSize, combinedStrideOf(n, e));
    e.outputSize = outputSizeOf(padded, e.filterSize, e.stride);
  }
  // A negative filtersDim passes: it stands for no filters dimension, and the other uses of it
  // test for that.
  if (filtersDim >= 0 && filtersDim >= inputShape.getNumDims())
    inputShape.reportError("Filters dimension " + std::to_string(filtersDim) +
                               " is out of range for this shape",
                           -1);
  if (sumOverChannels && channelDims.empty())
    throw std::invalid_argument(
        "sumOverChannels is true, but no channel dimensions specified");
  // buildFilterShape copies these dimensions unchanged into the filter shape, so their condition
  // here carries over to the filters.
  for (int c : channelDims) {
    const TTDim& d = inputShape.getDim(c);
    if (d.isIncomplete())
      inputShape.reportError(
          "Channel dimensions provided to TTConvConfig can't be incomplete", c);
    if (d.getNumDuplicated() > 1)
      inputShape.reportError("Channel dimensions can't be duplicated", c);
  }
  if (imageDims[0].internalStride == 1 && imageDims[1].internalStride == 1)
    return;
  // splitShapeDueToInternalStrides divides the tile size by the internal stride, which has to
  // leave no remainder: 16 by 4 gives 4, whereas 16 by 6 is refused.
  for (const ImageDimInfo& e : imageDims)
    if (inputShape.getDim(e.dim).getTileSize() % e.internalStride != 0)
      inputShape.reportError(
          "Internal stride " + std::to_string(e.internalStride) +
              " must divide tile size, or be larger than the tile size",
          e.dim);
}

void TTConvConfig::validateNoDimUsedTwice() const
{
  // Works on a copy, since sorting must not disturb the configured order of channelDims. Once
  // sorted, equal indexes are neighbours: channels {3}, filters 0 and image 1, 2 become 0, 1, 2, 3
  // and pass, while filters 1 would give 1, 1, 2, 3 and be refused.
  std::vector<int> used = channelDims;
  if (filtersDim >= 0)
    used.push_back(filtersDim);
  used.push_back(imageDims[0].dim);
  used.push_back(imageDims[1].dim);
  std::sort(used.begin(), used.end());
  for (std::size_t i = 1; i < used.size(); ++i)
    if (used[i] == used[i - 1])
      throw std::invalid_argument(
          "In the configured dimensions this dimension appears more than "
          "once: " +
          std::to_string(used[i]));
}

void TTConvConfig::validatePadding() const
{
  if (padding.left < 0 || padding.right < 0 || padding.up < 0 ||
      padding.down < 0)
    throw std::runtime_error("Illegal negative padding sizes");
  // A padding as large as the filter would give a window made of padding alone. With filter size
  // 3, each side may have at most 2.
  for (int n = 0; n < 2; ++n)
    for (int side = 0; side < 2; ++side)
      if (padding.getPadding(n, side) >= imageDims[n].filterSize)
        throw std::runtime_error(
            "Padding is larger or equal the filter size. Padding=" +
            padding.toString(VERBOSITY_REGULAR) + ", Filter: [" +
            std::to_string(imageDims[0].filterSize) + "," +
            std::to_string(imageDims[1].filterSize) + "]");
  // A window that does not fit in the padded image has no output position
  // (or, with a stride, one that reads past the image).
  for (int n = 0; n < 2; ++n) {
    // The sum below is formed in int. That holds because paddedSizeOf has already refused totals
    // beyond an int and the test above has excluded negative paddings.
    const int size = inputShape.getDim(imageDims[n].dim).getOriginalSize();
    if (padding.getPadding(n, 0) + size + padding.getPadding(n, 1) <
        imageDims[n].filterSize)
      throw std::invalid_argument("Filters are larger than the input image");
  }
}

void TTConvConfig::buildFilterShape()
{
  TTShape s;
  // Two leading dimensions of tile size 1 run over the filter's own rows and columns, so input
  // dimension i lands at i + 2. With filters 0, image 1 and 2 and channels {3}, the filters sit at
  // 2, the image dimensions at 3 and 4, and the channels at 5. computeOutputDimensions depends on
  // the same offset.
  s.addDim(TTDim(imageDims[0].filterSize, 1, 1));
  s.addDim(TTDim(imageDims[1].filterSize, 1, 1));
  for (int i = 0; i < inputShape.getNumDims(); ++i) {
    // The input's tile sizes are kept so that filter tiles line up with input tiles. The filters
    // dimension holds one entry per filter, channels mirror the input, and image and batch
    // dimensions repeat one value across the tile.
    const int t = inputShape.getDim(i).getTileSize();
    if (i == filtersDim)
      s.addDim(TTDim(numFilters, t, 1));
    else if (isChannelDim(i))
      s.addDim(inputShape.getDim(i));
    else
      s.addDim(fullyDuplicatedDim(t));
    if (isImageDim(i))
      makeInterleavedSingleTile(s.getDim(i + 2));
  }
  if (allInterleaved)
    s.setAllInterleaved();
  s.clearUnknowns();
  filterShape = s;
}

void TTConvConfig::buildBiasShape()
{
  // Also reached when hasBias is set with numFilters 0, since no filterShape is built then.
  if (!filterShape)
    throw std::invalid_argument("Can't supply bias without filters");
  TTShape s;
  // Unlike the filter shape there are no leading dimensions, so indexes equal those of the input
  // and of the output the bias is added to.
  for (int i = 0; i < inputShape.getNumDims(); ++i) {
    // When channels are summed there is one bias value per filter, along filtersDim; otherwise one
    // per channel, along the channel dimensions. Elsewhere the value is repeated across the tile.
    const int t = inputShape.getDim(i).getTileSize();
    if (sumOverChannels && i == filtersDim)
      s.addDim(TTDim(numFilters, t, 1));
    else if (!sumOverChannels && isChannelDim(i))
      s.addDim(inputShape.getDim(i));
    else
      s.addDim(fullyDuplicatedDim(t));
    if (isImageDim(i))
      makeInterleavedSingleTile(s.getDim(i));
  }
  if (allInterleaved)
    s.setAllInterleaved();
  s.clearUnknowns();
  biasShape = s;
}

// ----- Input rules and output shape -----

bool TTConvConfig::dimMatchesStride(const TTDim& dim, int stride)
{
  // Original size 28 with external size 8 accepts stride 2 but not 3, as 8 % 3 is 2. Original size
  // 6 with external size 8 accepts every valid stride.
  return dim.getOriginalSize() <= dim.getExternalSize() ||
         dim.getExternalSize() % stride == 0;
}

void TTConvConfig::validateInputShape(const TTShape& shape) const
{
  // Tested first, so that the indexes checked against inputShape in finalize are also valid for
  // shape in the steps below.
  if (shape.getNumDims() != inputShape.getNumDims())
    shape.reportError("Expecting convolution input shape with " +
                          std::to_string(inputShape.getNumDims()) +
                          " dimensions",
                      -1);
  for (int i = 0; i < shape.getNumDims(); ++i)
    if (shape.getDim(i).getTileSize() != inputShape.getDim(i).getTileSize())
      shape.reportError(
          "Tile sizes of input shape mismatches the input shape supplied to "
          "config: " +
              inputShape.toString(VERBOSITY_REGULAR),
          i);
  for (const ImageDimInfo& e : imageDims) {
    const TTDim& d = shape.getDim(e.dim);
    // The output sizes and the kernel loops derive from the configured
    // image sizes: an input of other sizes would be read past its end.
    const int configured = inputShape.getDim(e.dim).getOriginalSize();
    if (d.getOriginalSize() != configured)
      shape.reportError("Convolution input image size " +
                            std::to_string(d.getOriginalSize()) +
                            " differs from the configured size " +
                            std::to_string(configured),
                        e.dim);
    // A single output position never steps by the stride, so divisibility does not matter then.
    if (e.outputSize > 1 && !dimMatchesStride(d, e.stride))
      shape.reportError("Interleaved convolution: stride " +
                            std::to_string(e.stride) +
                            " must divide the external size of the dimension. " +
                            std::to_string(e.splitOutputSize),
                        e.dim);
    if (e.internalStride > 1) {
      // With tile size 1 only a single output is accepted. Otherwise the external size divided by
      // the stride has to be 1, such as 2 by 2; external size 4 with stride 2 gives 2 and is
      // refused.
      const bool ok = d.getTileSize() == 1
                          ? e.outputSize == 1
                          : d.getExternalSize() / e.stride == 1;
      if (!ok)
        shape.reportError("The external size " +
                              std::to_string(d.getExternalSize()) +
                              " divided by the stride " +
                              std::to_string(e.stride) +
                              " must be 1 because there are internal strides " +
                              std::to_string(e.internalStride),
                          e.dim);
    }
    if (!d.isInterleaved())
      shape.reportError("Row and col dimensions must be interleaved", e.dim);
  }
  // Unknown marks are cleared on copies of both shapes, so the comparison below covers the channel
  // layout and not whether unused slots are known. The caller's shape stays as it was.
  TTShape given = shape;
  given.clearUnknowns();
  TTShape expected = inputShape;
  expected.clearUnknowns();
  // Without filters there is no multiplication to zero the unused slots, so unknown values in them
  // would end up in the channel sum.
  for (int c : channelDims) {
    if (sumOverChannels && numFilters == 0 &&
        shape.getDim(c).getAreUnusedSlotsUnknown())
      shape.reportError("Channel dimension must be cleared of unknowns if no "
                        "filers, and summing over channels",
                        c);
    if (given.getDim(c) != expected.getDim(c))
      shape.reportError(
          "Channel dimensions must be equal to those supplied in configuration.",
          c);
  }
  if (filtersDim >= 0) {
    // The output takes its filters dimension from filterShape, so the input may hold only one
    // value there, repeated across the tile when several filters are to meet it.
    const TTDim& d = shape.getDim(filtersDim);
    if (d.getOriginalSize() > 1)
      shape.reportError("Filter dimension of input image must have original "
                        "size of 1.",
                        filtersDim);
    if (numFilters > 1 && !d.isFullyDuplicated())
      shape.reportError(
          "Filter dimension must be fully duplicated to handle multiple "
          "filters",
          filtersDim);
  }
}

TTShape TTConvConfig::computeOutputDimensions(const TTShape& shape) const
{
  validateInputShape(shape);
  // Taken from the input shape before any dimension is changed; the loop uses it to mark unused
  // slots.
  const bool masks = needMasks(shape);
  TTShape res = shape;
  for (const ImageDimInfo& e : imageDims) {
    TTDim& d = res.getDim(e.dim);
    const int size = d.getOriginalSize();
    // Size 5 with padding 2 on both sides, filter 3 and stride 1 would give 7 and is refused.
    if (e.outputSize > size)
      throw std::invalid_argument(
          "Padding " + padding.toString(VERBOSITY_REGULAR) +
          " for convolution on dim " + std::to_string(e.dim) +
          " is causing image size to increase from " + std::to_string(size) +
          " to " + std::to_string(e.outputSize) +
          ". Increasing size in convolution is currently not supported");
    int external = e.outputSize;
    // An input spread over fewer external positions than its size shrinks by the stride: size 28,
    // external size 8, stride 2 and output 14 give min(14, 4) = 4. In the other cases the external
    // size equals the output size.
    if (d.getExternalSize() != size && e.outputSize != 1)
      external = std::min(e.outputSize, d.getExternalSize() / e.stride);
    d.reduceOriginalSize(e.outputSize, external);
    // Masks zero the slots beyond the output, so those are known; without masks they may hold
    // leftovers and are marked unknown.
    if (d.getNumUnusedSlots() > 0)
      d.setAreUnusedSlotsUnknown(!masks);
  }
  // The + 2 skips the two leading filter dimensions added by buildFilterShape.
  if (filterShape && filtersDim >= 0)
    res.getDim(filtersDim) = filterShape->getDim(filtersDim + 2);
  // A summed channel dimension takes the input's used slots per tile as its size, not 1. If
  // channels are not summed, multiplying by filters cleared of unknowns makes the unused slots
  // known.
  for (int c : channelDims) {
    if (sumOverChannels)
      res.getDim(c).setOriginalSize(
          inputShape.getDim(c).getMaxUsedSlotsInTile(), false);
    else if (filterShape)
      res.getDim(c).setAreUnusedSlotsUnknown(false);
  }
  return res;
}

bool TTConvConfig::needMasks(const TTShape& shape) const
{
  // Internal strides call for masks whatever the padding, so this test comes before the shortcut
  // for zero padding.
  if (imageDims[0].internalStride != 1 || imageDims[1].internalStride != 1)
    return true;
  if (padding.allZero())
    return false;
  return !supportsPhysicalPadding(shape, padding, imageDims[0].dim,
                                  imageDims[1].dim);
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape,
                                           const Padding2d& padding,
                                           int rowsDim,
                                           int colsDim,
                                           bool verbose,
                                           std::string& reason)
{
  // Without padding the answer is yes even for an input with unknowns, so this has to precede the
  // next test.
  if (padding.allZero())
    return true;
  if (shape.containsUnknownUnusedSlots()) {
    if (verbose)
      reason = "Cannot rely on padding if input has unknowns. Input shape is " +
               shape.toString(VERBOSITY_REGULAR);
    return false;
  }
  const int dims[2] = {rowsDim, colsDim};
  // The larger of the two sides is required, not their sum, as the same unused slots serve both:
  // padding 1 above and 2 below needs 2. Rows use up and down, columns left and right, matching
  // the order of dims.
  const int required[2] = {padding.getMaxUpDown(), padding.getMaxLeftRight()};
  const char* names[2] = {"X", "Y"};
  for (int n = 0; n < 2; ++n) {
    const TTDim& d = shape.getDim(dims[n]);
    const int available = d.getNumUnusedSlots();
    if (available < required[n]) {
      if (verbose)
        reason = std::string("In dimension ") + names[n] + " : " +
                 "Filter requires padding of " + std::to_string(required[n]) +
                 " while input supports only padding of " +
                 std::to_string(available) +
                 ". inputShape=" + shape.toString(VERBOSITY_REGULAR) +
                 ", padding=" + padding.toString(VERBOSITY_REGULAR);
      return false;
    }
  }
  return true;
}

bool TTConvConfig::supportsPhysicalPadding(const TTShape& shape,
                                           const Padding2d& padding,
                                           int rowsDim,
                                           int colsDim)
{
  // Passed only to fit the other overload; with verbose false it is never written.
  std::string unused;
  return supportsPhysicalPadding(shape, padding, rowsDim, colsDim, false,
                                 unused);
}

std::map<int, int> TTConvConfig::splitShapeDueToInternalStrides(
    TTShape& shape) const
{
  std::map<int, int> map;
  // Nothing to split: the shape stays as it is and each dimension maps to itself.
  if (imageDims[0].internalStride == 1 && imageDims[1].internalStride == 1) {
    for (int i = 0; i < shape.getNumDims(); ++i)
      map[i] = i;
    return map;
  }
  // Each image dimension takes two places. With four dimensions and image 1 and 2, the map is 0 to
  // 0, 1 to 1, 2 to 3 and 3 to 5, the new inner dimensions being at 2 and 4. Both are split even
  // if just one has an internal stride above 1; the other gets an inner dimension of tile size 1.
  int running = 0;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    map[i] = running;
    running += isImageDim(i) ? 2 : 1;
  }
  // The work is done on a copy, so an exception on the way leaves the caller's shape unchanged.
  TTShape res = shape;
  for (int n = 0; n < 2; ++n) {
    const ImageDimInfo& e = imageDims[n];
    int pos = e.dim;
    // Splitting the rows has already inserted a dimension, which shifts the columns by one only if
    // they come after the rows.
    if (n == 1 && e.dim > imageDims[0].dim)
      pos += 1;
    const int s = e.internalStride;
    TTDim& dim = res.getDim(pos);
    if (s > 1) {
      if (dim.isFullyDuplicated()) {
        // Duplicate count and tile size shrink by the same factor, so the dimension remains fully
        // duplicated: 16 over 16 with internal stride 4 becomes 4 over 4.
        dim.setNumDuplicated(dim.getNumDuplicated() / s);
        dim.setTileSize(dim.getTileSize() / s);
      } else {
        always_assert(dim.getNumDuplicated() == 1);
        // The size first: the smaller tile may not hold the old one.
        dim.setOriginalSize(e.splitOutputSize);
        dim.setTileSize(dim.getTileSize() / s);
        // The split output has to fit a single reduced tile: tile size 16 with internal stride 4
        // leaves room for a splitOutputSize of at most 4.
        always_assert(dim.getOriginalSize() <= dim.getTileSize());
      }
    }
    // The inner tile size s makes up for the division above, 4 * 4 = 16, so the slots per tile
    // stay the same in number.
    TTDim inner(1, s, 1);
    if (allInterleaved)
      makeInterleavedSingleTile(inner);
    res.insertDimAt(inner, pos + 1);
  }
  shape = res;
  return map;
}

// ----- Lazy-load file names from saved data -----

void TTConvConfig::validateLazyLoadFileName(const std::string& name)
{
  if (name.empty())
    return;
  // The raw components are examined, before any normalising: pathBelow would fold a name such as
  // a/../b into b and hide the "..".
  const fs::path p(name);
  for (const fs::path& part : p)
    if (part == "..")
      throw std::runtime_error("Refusing the lazy-load file name " + name +
                               ": it holds a \"..\" component");
  // The components checked for links start below the temporary directory
  // for an absolute name (the directory is the library's own; it may be
  // named through a link or by its resolved path), and at the working
  // directory for a relative one.
  fs::path start;
  // For a relative name start stays empty and the whole name is walked, which makes the lookups
  // relative to the working directory.
  fs::path rest = p;
  if (p.is_absolute()) {
    const fs::path base(getBaseTempDir());
    boost::system::error_code ec;
    std::optional<fs::path> below = pathBelow(p, fs::absolute(base));
    if (!below) {
      // Tried only when the name does not lie below the directory as configured. If resolving
      // fails, below remains empty and the name is refused.
      const fs::path resolved = fs::weakly_canonical(fs::absolute(base), ec);
      if (!ec)
        below = pathBelow(p, resolved);
      start = resolved;
    } else {
      start = fs::absolute(base);
    }
    if (!below)
      throw std::runtime_error(
          "Refusing the lazy-load file name " + name +
          ": an absolute name must lie inside the library's temporary "
          "directory " +
          getBaseTempDir());
    rest = *below;
  }
  fs::path current = start;
  for (const fs::path& part : rest) {
    if (part.empty() || part == ".")
      continue;
    // The path grows one component at a time, so a/b/c is looked up as a, a/b and a/b/c: a link in
    // the middle redirects a file just as one at the end does.
    current /= part;
    if (FileUtils::fileType(current.string(), false) == FileUtils::FileType::SYMLINK)
      throw std::runtime_error("Refusing the lazy-load file name " + name +
                               ": its component " + current.string() +
                               " is a symbolic link");
  }
}

// ----- Comparison and persistence -----

bool TTConvConfig::operator==(const TTConvConfig& o) const
{
  // The context pointer is left out, so configurations of different contexts can be equal. Derived
  // shapes and sizes count, so finalized and unfinalized ones normally differ.
  return inputShape == o.inputShape && filterShape == o.filterShape &&
         biasShape == o.biasShape && imageDims == o.imageDims &&
         channelDims == o.channelDims && filtersDim == o.filtersDim &&
         numFilters == o.numFilters && padding == o.padding &&
         sumOverChannels == o.sumOverChannels && hasBias == o.hasBias &&
         filtersChainIndex == o.filtersChainIndex &&
         biasChainIndex == o.biasChainIndex &&
         allInterleaved == o.allInterleaved && encrypted == o.encrypted &&
         lazyMode == o.lazyMode &&
         filtersLazyLoadFile == o.filtersLazyLoadFile &&
         biasLazyLoadFile == o.biasLazyLoadFile &&
         encodeOnTheFly == o.encodeOnTheFly;
}

std::streamoff TTConvConfig::save(std::ostream& out) const
{
  // A saved name must load back: refused here by the rule of load.
  validateLazyLoadFileName(filtersLazyLoadFile);
  // Both names are checked before the first byte is written, so a refusal leaves the stream
  // untouched.
  validateLazyLoadFileName(biasLazyLoadFile);
  const std::streampos start = out.tellp();
  // From here the order of writes is the format: nothing is tagged, so each change needs its
  // counterpart in load.
  inputShape.save(out);
  writeOptionalShape(out, filterShape);
  writeOptionalShape(out, biasShape);
  writeImageDim(out, imageDims[0]);
  writeImageDim(out, imageDims[1]);
  BinIoUtils::writeInt32Vector(out, channelDims);
  BinIoUtils::writeInt32(out, filtersDim);
  BinIoUtils::writeInt32(out, numFilters);
  padding.save(out);
  BinIoUtils::writeBool(out, sumOverChannels);
  BinIoUtils::writeBool(out, hasBias);
  BinIoUtils::writeInt32(out, filtersChainIndex);
  BinIoUtils::writeInt32(out, biasChainIndex);
  BinIoUtils::writeBool(out, allInterleaved);
  BinIoUtils::writeBool(out, encrypted);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeString(out, filtersLazyLoadFile);
  BinIoUtils::writeString(out, biasLazyLoadFile);
  BinIoUtils::writeBool(out, encodeOnTheFly);
  return out.tellp() - start;
}

std::streamoff TTConvConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Everything is read into a temporary that shares the current context, and this object is
  // assigned only after the last check. A failure therefore leaves it unchanged, though the stream
  // has moved on.
  TTConvConfig r(*he);
  r.inputShape.load(in);
  r.filterShape = readOptionalShape(in);
  r.biasShape = readOptionalShape(in);
  r.imageDims[0] = readImageDim(in);
  r.imageDims[1] = readImageDim(in);
  // The limit bounds how long a list a damaged count can request.
  r.channelDims = BinIoUtils::readInt32Vector(in, MAX_CHANNEL_DIMS);
  r.filtersDim = BinIoUtils::readInt32(in);
  r.numFilters = BinIoUtils::readInt32(in);
  r.padding.load(in);
  r.sumOverChannels = BinIoUtils::readBool(in);
  r.hasBias = BinIoUtils::readBool(in);
  r.filtersChainIndex = BinIoUtils::readInt32(in);
  r.biasChainIndex = BinIoUtils::readInt32(in);
  r.allInterleaved = BinIoUtils::readBool(in);
  r.encrypted = BinIoUtils::readBool(in);
  // The integer is tested against the range before the cast, so no value outside it becomes a
  // LazyMode.
  r.lazyMode = static_cast<LazyMode>(BinIoUtils::readInt32Checked(
      in, LAZY_MODE_RANGE.first(), LAZY_MODE_RANGE.last()));
  r.filtersLazyLoadFile =
      BinIoUtils::readString(in, BinIoUtils::DEFAULT_MAX_STRING_LENGTH + 1);
  r.biasLazyLoadFile =
      BinIoUtils::readString(in, BinIoUtils::DEFAULT_MAX_STRING_LENGTH + 1);
  r.encodeOnTheFly = BinIoUtils::readBool(in);
  // Saved strides are divided by later: refuse what the setters refuse.
  checkStrides(r.imageDims[0].stride, r.imageDims[1].stride);
  checkStrides(r.imageDims[0].internalStride, r.imageDims[1].internalStride);
  // Called for its check alone: strides that are valid one by one may still have a product beyond
  // an int.
  for (int n = 0; n < 2; ++n)
    combinedStrideOf(n, r.imageDims[n]);
  validateLazyLoadFileName(r.filtersLazyLoadFile);
  validateLazyLoadFileName(r.biasLazyLoadFile);
  *this = std::move(r);
  return in.tellg() - start;
}

} // namespace kestrova
