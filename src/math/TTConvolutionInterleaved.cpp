/*
 * Convolves an encrypted, interleaved image by first turning the work into a plan per input tile:
 * which output tile it reaches, which filter tile multiplies it and how far it is rotated. Chain
 * indexes are settled before planning, since a bootstrap may replace the input. The plans then run
 * in parallel, by input tile or, for a small batch, by single contribution, and add raw terms into
 * output tiles guarded by one mutex per tile. Afterwards the sums are relinearised and rescaled,
 * untouched tiles become encrypted zeros, channels are summed, the shape is split and biases are
 * added, in that order.
 */
#include "math/TTConvolutionInterleaved.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/Tile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/CTileRotationCache.h"
#include "math/MathUtils.h"
#include "math/TTConvFilters.h"
#include "math/TTInterleavedTileMask.h"
#include "math/TensorIterator.h"

namespace kestrova {

namespace {

// Empties the filters' cache when the convolution loop ends, by any exit.
class CacheScope
{
public:
  explicit CacheScope(const TTConvFilters& f) : filters(f) { filters.initCache(); }
  ~CacheScope() { filters.clearCache(); }
  // A copy would clear the filters' cache a second time, possibly while the loop still reads it.
  CacheScope(const CacheScope&) = delete;
  CacheScope& operator=(const CacheScope&) = delete;

private:
  const TTConvFilters& filters;
};

// floor(a / b) for b > 0.
int floorDiv(int a, int b)
{
  // Integer division rounds toward zero, so the non-negative remainder is taken off first: for a =
  // -1 and b = 4 the remainder is 3 and (-1 - 3) / 4 is -1, where -1 / 4 would be 0.
  return (a - MathUtils::mod(a, b)) / b;
}

} // namespace

// The members are initialised in the order of their declaration: he is read through in before in
// is moved from, and outputShape is computed from config and input, which are both ready by then.
TTConvolutionInterleaved::TTConvolutionInterleaved(
    std::shared_ptr<const CTileTensor> in,
    const TTConvFilters& f)
    : he(in->getHeContext()),
      input(std::move(in)),
      filters(f),
      config(f.getConfig()),
      outputShape(config.computeOutputDimensions(input->getShape()))
{
}

CTileTensor TTConvolutionInterleaved::getConvolution()
{
  TimerSectionGuard timer("TTConvolutionInterleaved::getConvolution");
  input->validatePacked();
  // Must come before anything reads the input's chain index, because it may put a bootstrapped
  // copy in place of input.
  checkAndValidateChainIndexes();
  CTileTensor res(he, outputShape);
  const int numOutputTiles = outputShape.getNumUsedTiles();
  // A mutex can't be moved, so the vector gets its final size at once.
  std::vector<std::mutex> mutexes(numOutputTiles);
  const bool needMasks = config.needMasks(input->getShape());
  // When this is false the terms are plain rotated tiles, and the relinearise and rescale step
  // below is left out.
  const bool multiply = filters.requiresMultiplication(input->getShape());
  const std::shared_ptr<TileTensor>& filterTensor = filters.getFilters();
  {
    TimerSectionGuard loop("interconv:loop1-main");
    TTInterleavedTileMask masks(config);
    masks.init(outputShape);
    const int numInputTiles = input->getNumUsedTiles();
    std::vector<std::vector<Contribution>> plans(numInputTiles);
    // Plans are made before any thread starts and stay unchanged afterwards; the job list below
    // keeps pointers into them.
    for (int i = 0; i < numInputTiles; ++i)
      plans[i] = planInputTile(i, filterTensor != nullptr);
    CacheScope cacheScope(filters);
    // With fewer input tiles than threads (a small batch) the threads share
    // the contributions instead: first the rotations every input tile needs,
    // in waves, then every contribution on its own. The tiles and the sums
    // are those of the loop over input tiles (additions are exact), and at
    // most one rotation cache per thread is alive either way.
    if (input->getCurrentDevice().getType() != DEVICE_GPU && numInputTiles > 0 &&
        numInputTiles < ParallelUtils::getThreadsHere()) {
      const bool debugEmpty = he.getTraits().isDebugEmpty();
      // A contribution whose mask is all zero adds nothing and is not rotated
      // (getMaskedFilterTile reports it the same way).
      auto maskedOut = [&](const Contribution& c) {
        if (!needMasks || debugEmpty)
          return false;
        std::vector<int> mask;
        const bool made = masks.genMask(mask, c.rowShift, c.colShift, c.outputTile);
        // Without filters the mask alone decides. With filters, an all-zero mask counts only if
        // genMask reported that it made one; otherwise the contribution is kept and judged later
        // by getMaskedFilterTile.
        return (made || !filterTensor) && TTConvFilters::allZeroes(mask);
      };
      std::vector<CTileRotationCache> caches;
      caches.reserve(numInputTiles);
      std::vector<std::vector<int>> amounts(numInputTiles);
      std::vector<const Contribution*> jobs;
      // Runs in step with jobs: entry q is the input tile whose cache job q reads.
      std::vector<int> jobTile;
      for (int i = 0; i < numInputTiles; ++i) {
        caches.emplace_back(input->getTileByFlatIndex(i));
        for (const Contribution& c : plans[i]) {
          if (maskedOut(c))
            continue;
          amounts[i].push_back(c.rotation);
          jobs.push_back(&c);
          jobTile.push_back(i);
        }
      }
      // The rotations are complete before the next loop starts, so jobs that share an input tile
      // just fetch finished tiles from its cache.
      CTileRotationCache::rotateAll(caches, amounts, true);
      ParallelUtils::parallelForDynamic(static_cast<long>(jobs.size()), jobs.size() > 1, [&](long q) {
        const Contribution& c = *jobs[q];
        bool allZero = false;
        bool owned = false;
        const Tile* filter =
            filters.getMaskedFilterTile(allZero, owned, input->getChainIndex(), c.filterIndex, masks,
                                        c.rowShift, c.colShift, needMasks, c.outputTile);
        // Takes ownership before the allZero test, so an owned tile is also released on the early
        // return.
        std::unique_ptr<const Tile> ownedFilter(owned ? filter : nullptr);
        if (allZero)
          return;
        addRotatedToOutputTile(res.getTileByFlatIndexImpl(c.outputTile), mutexes.at(c.outputTile),
                               caches[jobTile[q]].get(c.rotation), filter);
      });
    } else {
      // Input tiles differ widely in cost (a tile at the edge of the image may
      // need a chain of rotations where an inner tile needs none), so threads
      // take them one at a time, the costliest first.
      const std::vector<int> order = orderByCost(plans);
      ParallelUtils::parallelForDynamic(
          numInputTiles, input->shouldParallelize(), [&](long k) {
            const int i = order[k];
            // The cache belongs to this one iteration, so no other thread touches it, and its
            // rotated tiles are freed as soon as the input tile is done.
            CTileRotationCache cache(input->getTileByFlatIndex(i));
            for (const Contribution& c : plans[i]) {
              bool allZero = false;
              bool owned = false;
              const Tile* filter = filters.getMaskedFilterTile(
                  allZero, owned, input->getChainIndex(), c.filterIndex, masks,
                  c.rowShift, c.colShift, needMasks, c.outputTile);
              std::unique_ptr<const Tile> ownedFilter(owned ? filter : nullptr);
              if (allZero)
                continue;
              addContributionToOutputTile(res.getTileByFlatIndexImpl(c.outputTile),
                                          mutexes.at(c.outputTile), cache, filter,
                                          c.rotation);
            }
          });
    }
  }
  {
    TimerSectionGuard relin("interconv:loop2-relin-rescale");
    // The sums are complete here, so each task has its output tile to itself and takes no lock. A
    // tile that gathered nine products is relinearised and rescaled once, not nine times.
    if (multiply)
      ParallelUtils::parallelFor(numOutputTiles, input->shouldParallelize(),
                                 [&](long i) {
                                   CTile& t = res.getTileByFlatIndexImpl(
                                       static_cast<int>(i));
                                   // A tile that no contribution reached holds no ciphertext to
                                   // work on; it is filled below.
                                   if (t.isEmpty())
                                     return;
                                   t.relinearize();
                                   t.rescale();
                                 });
    // The chain index passed here matters when all the output tiles are empty. With the input at 5
    // it is 4 after a multiplication, to match the rescale, and 5 without one.
    fillEmptyOutputTiles(res, input->getChainIndex() - (multiply ? 1 : 0));
    res.internalSetPacked();
  }
  if (config.sumOverChannels) {
    TimerSectionGuard sum("interconv:sum-over-dim-channel");
    for (int c : config.channelDims)
      res.sumOverDim(c);
  }
  if (config.imageDims[0].internalStride != 1 ||
      config.imageDims[1].internalStride != 1) {
    // Changes the shape's description and leaves the tiles alone. It comes before the biases,
    // which are therefore matched against the split shape.
    TTShape split = res.getShape();
    config.splitShapeDueToInternalStrides(split);
    res.internalChangeMetadata(split);
  }
  if (filters.getBiases()) {
    TimerSectionGuard bias("interconv:add-biases");
    res.addTileTensor(*filters.getBiases());
  }
  return res;
}

// Walks the kernel positions and filter tiles for one input tile and keeps those that reach an
// output tile. Indexes of batch-like dimensions are set once on outIt, while image and filter
// indexes are set anew for each kept position.
std::vector<TTConvolutionInterleaved::Contribution>
TTConvolutionInterleaved::planInputTile(int i, bool withFilters) const
{
  const TTShape& inShape = input->getShape();
  const int rowsDim = config.imageDims[0].dim;
  const int colsDim = config.imageDims[1].dim;
  // The input tile's position in the input tile grid.
  TensorIterator inTileIt(inShape.getExternalSizes(), true);
  inTileIt.setPos(i);
  TensorIterator outIt(outputShape.getExternalSizes(), true);
  // Batch dimensions, and channel dimensions that are not summed, keep the
  // input tile's index. Channels that are summed have one tile in the output:
  // every channel tile of the input adds into it.
  for (int d = 0; d < inShape.getNumDims(); ++d)
    if (inShape.getDim(d).getExternalSize() != 1 && d != rowsDim &&
        d != colsDim && d != config.filtersDim &&
        !(config.sumOverChannels && config.isChannelDim(d)))
      outIt.set(d, inTileIt.getIndex(d));
  ImageDimRunInfo rec[2];
  for (int n = 0; n < 2; ++n) {
    rec[n].info = &config.imageDims[n];
    rec[n].inputTileIndex = inTileIt.getIndex(config.imageDims[n].dim);
  }
  std::vector<Contribution> plan;
  TensorIterator filterIt = filters.getFiltersExternalIterator(inTileIt);
  // In a do-while loop, continue jumps to the condition, so a rejected position still advances
  // filterIt.
  do {
    if (!findOutputIndexAndInputRotation(0, rec[0], filterIt) ||
        !findOutputIndexAndInputRotation(1, rec[1], filterIt))
      continue;
    outIt.set(rowsDim, rec[0].outputTileIndex);
    outIt.set(colsDim, rec[1].outputTileIndex);
    Contribution c;
    if (withFilters) {
      // The filters' iterator has the kernel row and column as its first two dimensions, so
      // dimension d of the tile tensor is d + 2 there.
      if (config.filtersDim >= 0)
        outIt.set(config.filtersDim, filterIt.getIndex(config.filtersDim + 2));
      c.filterIndex = filterIt.getPos();
    }
    c.outputTile = outIt.getPos();
    c.rowShift = rec[0].shift;
    c.colShift = rec[1].shift;
    // Both image dimensions are merged into a single slot rotation. With rotate offsets 16 and 1
    // and steps of 1 and -1, the tile is rotated by 15.
    c.rotation = config.imageDims[0].rotateOffset * rec[0].rotation +
                 config.imageDims[1].rotateOffset * rec[1].rotation;
    plan.push_back(c);
  } while (filterIt.next());
  return plan;
}

// Estimates the work from the plans alone, before any ciphertext is touched. Starting the
// expensive tiles first keeps one of them from being left to a single thread at the end.
std::vector<int> TTConvolutionInterleaved::orderByCost(
    const std::vector<std::vector<Contribution>>& plans) const
{
  // A rotation costs about as much as four raw products with their copies
  // and additions.
  const int slots = he.slotCount();
  std::vector<long> cost(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    std::vector<int> amounts;
    for (const Contribution& c : plans[i])
      amounts.push_back(c.rotation);
    // Three rotations and five contributions cost 4 * 3 + 5 = 17, so that tile goes ahead of one
    // with sixteen contributions and no rotation.
    cost[i] = 4L * CTileRotationCache::countRotations(amounts, slots) +
              static_cast<long>(plans[i].size());
  }
  std::vector<int> order(plans.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return cost[a] > cost[b]; });
  return order;
}

void TTConvolutionInterleaved::fillEmptyOutputTiles(
    CTileTensor& res,
    int chainIndexIfAllEmpty) const
{
  const int n = res.getShape().getNumUsedTiles();
  const CTile* ref = nullptr;
  // One filled tile is enough as a model: its chain index and scale are given to all the zeros, so
  // the result is uniform. This relies on relinearising and rescaling having been done already.
  for (int i = 0; i < n && ref == nullptr; ++i)
    if (!res.getTileByFlatIndexImpl(i).isEmpty())
      ref = &res.getTileByFlatIndexImpl(i);
  const Encoder encoder(he);
  for (int i = 0; i < n; ++i) {
    CTile& t = res.getTileByFlatIndexImpl(i);
    if (!t.isEmpty())
      continue;
    encoder.encodeEncrypt(t, 0.0,
                          ref ? ref->getChainIndex() : chainIndexIfAllEmpty);
    // The encoder picks its own scale, which may differ from that of a computed tile; it is
    // overwritten where the context supports that.
    if (ref && he.getTraits().supportsSetScale() &&
        t.getScale() != ref->getScale())
      t.setScale(ref->getScale());
  }
}

void TTConvolutionInterleaved::checkAndValidateChainIndexes()
{
  {
    TimerSectionGuard timer("interconv:bootstrap");
    if (he.getAutomaticBootstrapping() &&
        input->getChainIndex() == he.getMinChainIndexForBootstrapping() &&
        filters.requiresMultiplication(input->getShape())) {
      // The input is shared and const, so the bootstrap works on a copy and the caller's tensor
      // keeps its chain index.
      auto copy = std::make_shared<CTileTensor>(*input);
      copy->bootstrap();
      input = copy;
    }
  }
  if (he.getTraits().automaticallyMatchChainIndicesReduce())
    return;
  if (!filters.getFilters())
    return;
  const int fc = filters.getFilters()->getChainIndex();
  const int ic = input->getChainIndex();
  const std::string pad = config.padding.toString(VERBOSITY_REGULAR);
  // Masked filter tiles are requested at the input's chain index, one below the filters' own: an
  // input at 5 needs filters at 6. The exception is a context whose top index is one above the
  // bootstrapping minimum, where both may sit at the top.
  if (config.needMasks(input->getShape())) {
    const bool bootstrapCase = he.getAutomaticBootstrapping() && fc == ic &&
                               fc == he.getTopChainIndex() &&
                               fc == he.getMinChainIndexForBootstrapping() + 1;
    if (fc != ic + 1 && !bootstrapCase)
      input->getShape().reportError(
          "Interleaved convolution: padding " + pad +
              " requires masks, but filter.chainIndex != input.chainIndex+1, "
              "where filter.chainIndex is " +
              std::to_string(fc) + " and input.chainIndex+1 is " +
              std::to_string(ic + 1),
          -1);
  } else if (fc != ic) {
    input->getShape().reportError(
        "Interleaved convolution: filter.chainIndex != input.chainIndex, "
        "where padding=" +
            pad + " does not require masks",
        -1);
  }
}

// Interleaving puts image index p in tile p mod ext at slot p / ext, so a shift moves whole tiles
// and, on wrapping, slots. With ext 4, stride 1 and padding 1, kernel position 0 gives shift -1:
// input tile 3 has diff 4, so it goes to output tile 0 with rotation -1. Position 2 gives shift 1:
// input tile 0 has diff -1, so it goes to tile 3 with rotation 1.
bool TTConvolutionInterleaved::findOutputIndexAndInputRotation(
    int k,
    ImageDimRunInfo& rec,
    const TensorIterator& filterIt) const
{
  const TTConvConfig::ImageDimInfo& e = *rec.info;
  rec.shift = filterIt.getIndex(k) - config.padding.getPadding(k, 0);
  const int diff = rec.inputTileIndex - rec.shift;
  const int ext = input->getShape().getDim(e.dim).getExternalSize();
  // With a single output position, just the input tile that lands on index 0 after the shift
  // contributes.
  if (e.outputSize == 1) {
    if (MathUtils::mod(diff, ext) != 0)
      return false;
  } else if (MathUtils::mod(diff, e.stride) != 0) {
    return false;
  }
  rec.outputTileIndex = MathUtils::mod(diff, ext) / e.stride;
  // Positions past the last output tile come from windows that the output doesn't contain.
  if (rec.outputTileIndex >= outputShape.getDim(e.dim).getExternalSize())
    return false;
  rec.rotation = -floorDiv(diff, ext);
  return true;
}

void TTConvolutionInterleaved::addRotatedToOutputTile(CTile& out,
                                                      std::mutex& outMutex,
                                                      const CTile& rotated,
                                                      const Tile* filter) const
{
  validateOwnContext(he, out, rotated);
  {
    std::lock_guard<std::mutex> lock(outMutex);
    // The first contribution becomes the sum itself. The lock is held through the multiplication,
    // because another thread must not add its product to a tile that is rotated but not yet
    // multiplied.
    if (out.isEmpty()) {
      out = rotated;
      if (filter != nullptr)
        out.multiplyTileRaw(*filter);
      return;
    }
  }
  // Later terms are copied and multiplied outside the lock, so threads wait for each other only
  // during the addition. An output tile that is filled never becomes empty again in the loop.
  CTile term(rotated);
  if (filter != nullptr)
    term.multiplyTileRaw(*filter);
  std::lock_guard<std::mutex> lock(outMutex);
  out.addRaw(term);
}

void TTConvolutionInterleaved::addContributionToOutputTile(
    CTile& out,
    std::mutex& outMutex,
    CTileRotationCache& cache,
    const Tile* filter,
    int rotation) const
{
  validateOwnContext(he, out);
  {
    std::lock_guard<std::mutex> lock(outMutex);
    if (out.isEmpty()) {
      // Rotates straight into the output tile, which spares the first contribution a temporary and
      // an addition.
      cache.rotate(out, rotation);
      if (filter != nullptr)
        out.multiplyTileRaw(*filter);
      return;
    }
  }
  CTile term(he);
  cache.rotate(term, rotation);
  if (filter != nullptr)
    term.multiplyTileRaw(*filter);
  std::lock_guard<std::mutex> lock(outMutex);
  out.addRaw(term);
}

} // namespace kestrova
