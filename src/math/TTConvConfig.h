#ifndef KESTROVA_MATH_TTCONVCONFIG_H_
#define KESTROVA_MATH_TTCONVCONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/SaveableBasic.h"
#include "math/LazyMode.h"
#include "math/Padding2d.h"
#include "math/TTShape.h"

namespace kestrova {

class HeContext;

/// Configuration of one two-dimensional convolution (or pooling window) over
/// tile tensors: which dimensions of the input shape are the image rows and
/// columns, the input channels and the filters (output channels); filter
/// sizes, strides, internal strides and padding; whether filters and bias
/// are encrypted, at which chain indexes and how lazily they are held.
/// finalize() derives, once, the output sizes and the tile-tensor shapes of
/// the filters and of the bias.
///
/// A value type (the copy refers to the same context). Saved without a
/// header, embedded in the convolution filters and the circuit nodes.
class TTConvConfig : public SaveableBasic
{
public:
  /// One image dimension (entry 0: rows, entry 1: columns).
  struct ImageDimInfo
  {
    int dim = -1;
    int stride = 1;
    int internalStride = 1;
    int rotateOffset = -1;
    int filterSize = -1;
    int splitOutputSize = -1;
    int outputSize = -1;

    bool operator==(const ImageDimInfo& o) const;
    bool operator!=(const ImageDimInfo& o) const { return !(*this == o); }
  };

  /// The form built before load: empty input shape, numFilters -1.
  explicit TTConvConfig(const HeContext& he);
  TTConvConfig(const HeContext& he,
               const TTShape& inputShape,
               int numFilters,
               bool hasBias);
  TTConvConfig(const TTConvConfig&) = default;
  TTConvConfig& operator=(const TTConvConfig&) = default;
  ~TTConvConfig() override;

  // ----- Setters (each returns this configuration) -----

  TTConvConfig& setChainIndices(int filtersCI, int biasCI);
  TTConvConfig& setSumOverChannels(bool val);
  TTConvConfig& setPadding(const Padding2d& p);
  TTConvConfig& setDims(int rowsDim,
                        int colsDim,
                        int filtersDimIndex,
                        const std::vector<int>& channels);
  /// Channels first: rows 1, columns 2, filters 3, channels {0}; otherwise
  /// rows 1, columns 2, filters 0, channels {3}.
  TTConvConfig& setDefaultDims(bool channelsFirst);
  /// Both at least 1, else std::invalid_argument "Invalid strides r,c".
  TTConvConfig& setStrides(int rowStride, int colStride);
  TTConvConfig& setInternalStrides(int rowStride, int colStride);
  TTConvConfig& setAllInterleaved(bool val);
  TTConvConfig& setEncrypted(bool val);
  TTConvConfig& setEncodeOnTheFly(bool val);
  /// A mode outside LazyMode is refused (std::invalid_argument).
  TTConvConfig& setLazyMode(LazyMode mode,
                            const std::string& filtersFile,
                            const std::string& biasFile);
  /// Writes the filter (window) sizes into the two image entries.
  TTConvConfig& setFilterSizes(int rows, int cols);

  // ----- Queries -----

  bool isImageDim(int d) const;
  bool isChannelDim(int d) const;
  bool isBatchDim(int d) const;
  const HeContext& getHeContext() const { return *he; }

  /// Validates the configuration and derives the output sizes, rotate
  /// offsets, filterShape and biasShape. Called once, after the setters.
  /// Among its refusals, a filter larger than the padded image
  /// fails with std::invalid_argument "Filters are larger than the input
  /// image".
  void finalize();

  // ----- Input rules and output shape -----

  /// Throws std::invalid_argument (after the shape's report) when shape
  /// does not suit this configuration.
  void validateInputShape(const TTShape& shape) const;
  /// The original size is at most the external size, or the external size
  /// is divisible by stride.
  static bool dimMatchesStride(const TTDim& dim, int stride);
  /// Validates shape and returns the convolution output's shape (before any
  /// split for internal strides).
  TTShape computeOutputDimensions(const TTShape& shape) const;
  /// Whether filter tiles must be multiplied by padding masks for an input
  /// of this shape.
  bool needMasks(const TTShape& shape) const;
  /// Whether the unused slots of the image dimensions of shape can hold the
  /// padding; with verbose set, a negative answer writes its reason.
  static bool supportsPhysicalPadding(const TTShape& shape,
                                      const Padding2d& padding,
                                      int rowsDim,
                                      int colsDim,
                                      bool verbose,
                                      std::string& reason);
  static bool supportsPhysicalPadding(const TTShape& shape,
                                      const Padding2d& padding,
                                      int rowsDim,
                                      int colsDim);
  /// Splits each image dimension with an internal stride above 1 into two
  /// adjacent dimensions, in place; returns where every original dimension
  /// went.
  std::map<int, int> splitShapeDueToInternalStrides(TTShape& shape) const;

  /// Refuses a lazy-load file name that saved data may not choose: one with
  /// a ".." component, a symbolic link, or an absolute name outside the
  /// library's temporary directory (std::runtime_error). Empty names pass.
  static void validateLazyLoadFileName(const std::string& name);

  bool operator==(const TTConvConfig& o) const;
  bool operator!=(const TTConvConfig& o) const { return !(*this == o); }

  std::streamoff save(std::ostream& out) const override;
  /// Reads the whole record before changing this configuration; refuses
  /// strides and internal strides below 1 (as the setters do) and lazy-load
  /// file names that validateLazyLoadFileName refuses.
  std::streamoff load(std::istream& in) override;

  // ----- Fields -----
  const HeContext* he;
  TTShape inputShape;
  std::optional<TTShape> filterShape;
  std::optional<TTShape> biasShape;
  std::vector<ImageDimInfo> imageDims{ImageDimInfo(), ImageDimInfo()};
  std::vector<int> channelDims;
  int filtersDim = -1;
  int numFilters;
  Padding2d padding;
  bool sumOverChannels;
  bool hasBias;
  int filtersChainIndex = -1;
  int biasChainIndex = -1;
  bool allInterleaved = false;
  bool encrypted = true;
  LazyMode lazyMode = NONE;
  std::string filtersLazyLoadFile;
  std::string biasLazyLoadFile;
  bool encodeOnTheFly = false;

private:
  void initAndValidateInputDims();
  void validateNoDimUsedTwice() const;
  void validatePadding() const;
  void buildFilterShape();
  void buildBiasShape();
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTCONVCONFIG_H_
