#ifndef KESTROVA_MATH_TTCONVFILTERS_H_
#define KESTROVA_MATH_TTCONVFILTERS_H_

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/TTConvConfig.h"

namespace kestrova {

class DoubleTensor;
class HeContext;
class Tile;
class TileTensor;
class TensorIterator;
class TTInterleavedTileMask;

/// The weights of one convolution in the form the interleaved convolution
/// consumes: the filters and the bias of a TTConvConfig, each encoded into a
/// plaintext or encrypted into a ciphertext tile tensor, and the means to
/// hand out one filter tile at a time already multiplied by a padding mask.
///
/// The filters tile tensor has the configuration's filterShape: two kernel
/// dimensions, then the input's dimensions (input dimension d is filter
/// dimension d + 2). The bias has biasShape split for internal strides, the
/// layout of the convolution output.
///
/// Read-only after construction apart from the filter-tile cache (used in
/// encode-on-the-fly mode, guarded by its own mutex) and the lazy state of
/// the two tile tensors. getMaskedFilterTile may be called from many threads
/// at once; initCache, clearCache, sleep and wakeup from one.
class TTConvFilters : public Saveable
{
public:
  /// The number of filter-tile indexes that may be cached.
  static constexpr int CACHE_SIZE = 1000;

  /// Copies and finalises config, then encodes or encrypts the filters
  /// (rows, columns, input channel, filter) and the bias (one per filter).
  /// Each must be given exactly when the configuration has a filter or bias
  /// shape. Filters encoded on the fly need lazy-encoding mode: lazy loading
  /// with encode-on-the-fly filters is refused (std::invalid_argument).
  TTConvFilters(const TTConvConfig& config,
                const DoubleTensor* plainFilters,
                const DoubleTensor* plainBiases);

  /// The loader's form: a default configuration, no filters, no bias.
  explicit TTConvFilters(const HeContext& he);

  TTConvFilters(const TTConvFilters&) = delete;
  TTConvFilters& operator=(const TTConvFilters&) = delete;
  ~TTConvFilters() override;

  /// Nothing at VERBOSITY_NONE; otherwise a title line, then the filters
  /// ("Filters") or "No filters", then the bias ("Biases") or "No Biases".
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override;
  /// The configuration, then a presence flag and the filters as a complete
  /// saved object, then a presence flag and the bias likewise.
  void saveImpl(std::ostream& out) const override;
  /// Reads the whole record before anything changes; the nested objects
  /// must be tile tensors, present exactly when the configuration has the
  /// matching shape.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "TTConvFilters"; }

  /// Encodes (or encrypts) vals laid out by shape at chainIndex, with the
  /// configuration's lazy mode and the given lazy-load file.
  std::shared_ptr<TileTensor> encodeConditionalEncrypt(
      bool encrypt,
      const TTShape& shape,
      const DoubleTensor& vals,
      int chainIndex,
      const std::string& lazyLoadFile) const;

  /// As encodeConditionalEncrypt, after moving the element of vals at
  /// index (i0, i1, ...) to the destination index whose dimensions listed
  /// in remap[j] hold ij (other destination dimensions 0).
  std::shared_ptr<TileTensor> encodeMappedConditionalEncrypt(
      bool encrypt,
      const TTShape& shape,
      const DoubleTensor& vals,
      const std::vector<std::vector<int>>& remap,
      int chainIndex,
      const std::string& lazyLoadFile) const;

  /// The filters (rows, columns, input channel, filter) that built this
  /// object, decrypted and decoded back from their layout; shape is their
  /// shape. Needs the secret key when encrypted; std::runtime_error when no
  /// filters are held.
  DoubleTensor decryptDecodeFilters(const std::vector<int>& shape) const;
  /// The count biases that built this object, likewise.
  DoubleTensor decryptDecodeBiases(int count) const;

  /// An iterator over the filter tiles that meet the input tile at which
  /// inputTileIt stands; its positions 0 and 1 are the kernel offsets.
  TensorIterator getFiltersExternalIterator(
      const TensorIterator& inputTileIt) const;

  /// The filter tile of a contribution, multiplied by its padding mask when
  /// needMask is set. Null with allZero set when the mask is all zeroes;
  /// null without filters and masks. When owned comes back set the caller
  /// deletes the tile; a tile not owned belongs to the filters (stored or
  /// cached) and is only read.
  Tile* getMaskedFilterTile(bool& allZero,
                            bool& owned,
                            int chainIndex,
                            int filterIndex,
                            const TTInterleavedTileMask& masks,
                            int rowShift,
                            int colShift,
                            bool needMask,
                            int outputTileIndex) const;

  /// Multiplies a filter tile by a 0/1 mask, in place; the tile ends one
  /// chain index lower.
  void multiplyFilterWithMask(Tile& tile, const std::vector<int>& mask) const;

  /// Masks are needed for an input of this shape, or filters are present.
  bool requiresMultiplication(const TTShape& inputShape) const;

  /// Every entry is 0 (true for an empty vector).
  static bool allZeroes(const std::vector<int>& v);

  void wakeup();
  void sleep();

  /// Prepare and empty the filter-tile cache around one convolution
  /// (encode-on-the-fly mode only).
  void initCache() const;
  void clearCache() const;

  const TTConvConfig& getConfig() const { return config; }
  const std::shared_ptr<TileTensor>& getFilters() const { return filters; }
  const std::shared_ptr<TileTensor>& getBiases() const { return biases; }
  int getCacheSize() const { return cacheSize; }
  /// The number of filter tiles the cache holds now.
  int getNumCachedTiles() const;
  const std::vector<int>& getAllOnesMask() const { return allOnesMask; }

private:
  const HeContext& he;
  TTConvConfig config;
  int cacheSize = CACHE_SIZE;
  mutable std::mutex cacheMutex;
  mutable std::vector<std::unique_ptr<Tile>> cache;
  std::shared_ptr<TileTensor> filters;
  std::shared_ptr<TileTensor> biases;
  std::vector<int> allOnesMask;

  /// The encode-on-the-fly form of getMaskedFilterTile.
  Tile* getFilterTileOnTheFly(bool& allZero,
                              bool& owned,
                              int filterIndex,
                              const TTInterleavedTileMask& masks,
                              int rowShift,
                              int colShift,
                              bool needMask,
                              int outputTileIndex) const;

  /// Refuses encode-on-the-fly filters in lazy-loading mode.
  static void checkOnTheFlyMode(const TTConvConfig& cfg);
  /// Where the filter and bias values go in their layouts: for value
  /// dimension j, the layout dimensions that take its index.
  std::vector<std::vector<int>> filtersRemap() const;
  /// split: the bias shape, split for internal strides on return.
  std::vector<std::vector<int>> biasesRemap(TTShape& split) const;
  /// Copies values into a layout (toLayout) or back out of it, following
  /// remap; the dimensions of the layout that no value dimension maps to
  /// are at index 0.
  static void copyMapped(const DoubleTensor& from,
                         const std::vector<std::vector<int>>& remap,
                         DoubleTensor& to,
                         bool toLayout);
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTCONVFILTERS_H_
