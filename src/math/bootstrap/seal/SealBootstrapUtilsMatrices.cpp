// Encoding and decoding matrices of SealBootstrapUtils and their cache files.

#include <omp.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/Encoder.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/DecodingMatrix.h"
#include "math/bootstrap/seal/DecodingRealsMatrix.h"
#include "math/bootstrap/seal/EncodingMatrix.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

using cplx = std::complex<double>;

// Turns a cropped functional matrix into encoded plaintexts, one PTile for each row index, where
// slot j holds m.get(i, j) times factor. Both indices start at zero whatever rowBegin and colBegin
// are, so a matrix cropped to columns n to 2n-1 is still read with j from 0 to n-1. The dense
// branches of setEncodingMatrices and setEncodingRealsMatrices build their results here.
std::shared_ptr<std::vector<PTile>>
SealBootstrapUtils::getEncodedVectorsFromFunctionalMatrix(const FunctionalMatrix& m,
                                                          int chainIndex,
                                                          double factor,
                                                          double scale) const
{
  TimerSectionGuard timer("getEncodedVectorsFromFunctionalMatrix");
  Encoder enc(he);
  // A scale of -1 means that the encoder keeps the default scale it was built with; the decoding
  // matrices are encoded that way.
  if (scale != -1)
    enc.setDefaultScale(scale);
  const int n = numSlots;
  // The row and column bounds are inclusive, hence the + 1: bounds 0 and n - 1 give n rows.
  const int rows = m.rowEnd - m.rowBegin + 1;
  const int cols = m.colEnd - m.colBegin + 1;
  // Columns from n on are dropped after this warning, because a plaintext is filled from n values.
  // With fewer than n columns the remaining slots stay zero, since vals starts out zeroed.
  if (cols > n)
    std::cout << "WARNING: Functional matrix is wider than number of slots. "
                 "Ignoring finals matrix row entries.";
  // The vector gets its full size before the loop, so parallel iterations assign to separate
  // existing elements and need no lock around the result.
  auto res = std::make_shared<std::vector<PTile>>(static_cast<size_t>(rows), PTile(he));
  ParallelUtils::parallelFor(rows, [&](long i) {
    std::vector<cplx> vals(static_cast<size_t>(n));
    for (int j = 0; j < std::min(cols, n); ++j) {
      vals[j] = m.get(static_cast<int>(i), j);
      if (factor != 1.0)
        vals[j] *= factor;
    }
    // Progress appears for larger matrices: 512 rows print 0 and 256, while 256 rows print
    // nothing. Rows are processed in parallel, so the numbers may come out of order; the critical
    // section keeps two threads from writing at once.
    if (rows > 256 && i % 256 == 0) {
#pragma omp critical(kestrovaBootstrapProgress)
      std::cout << i << " " << std::flush;
    }
    enc.encode((*res)[i], vals, chainIndex);
  });
  if (rows > 256)
    std::cout << std::endl;
  return res;
}

// Builds the path from the context signature, so matrices encoded under contexts with different
// signatures land in different directories. It passes false to getCacheDir, whereas
// setEncodingRealsMatrices makes its own call with true before using the path.
std::string SealBootstrapUtils::getMatrixCacheDir() const
{
  std::string sig = he.getSignature();
  // A colon is not allowed in file names on some platforms.
  std::replace(sig.begin(), sig.end(), ':', '_');
  return getCacheDir(false) + "/" + sig;
}

// Prepares the dense matrices for complex data, or hands over to setEncodingRealsMatrices when
// complex data is not supported. The complex case uses no cache files: it computes the encoding
// matrix and the two halves of the decoding matrix in memory.
void SealBootstrapUtils::setEncodingMatrices()
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose)
    std::cout << "setEncodingMatrices" << std::endl;
  if (!config.supportComplexData) {
    setEncodingRealsMatrices();
    return;
  }
  // A second call does no work once the encoding diagonals exist. They are assigned together with
  // both decoding halves at the end, so this one pointer stands for all three.
  if (encodingDiagonals)
    return;
  TimerSectionGuard timer("setEncodingMatrices");
  const int n = numSlots;
  EncodingMatrix e(*this);
  e.crop(0, 0, n - 1, n - 1);
  e.diagonalized = true;
  // The encoding matrix gets an explicit scale derived from the chain index pair
  // encodingChainIndex and encodingChainIndex - 2, for example 10 and 8. The dense branch of
  // setEncodingRealsMatrices uses the same expression, so keep the two in step.
  double encodingScale = getRequiredScaleOfMultipliedPTile(
      he.getAccurateScale(0), encodingChainIndex, encodingChainIndex - 2);
  if (verbose) {
    std::cout << "EncodingFactor=" << encodingFactor << std::endl;
    std::cout << "EncodingScale =" << encodingScale << std::endl;
    std::cout << "DecodingFactor=" << decodingFactor << std::endl;
  }
  // The decoding matrix is 2n columns wide and a plaintext is filled with n values, so it is split
  // into columns 0 to n-1 here and n to 2n-1 in high.
  DecodingMatrix low(*this);
  low.crop(0, 0, n - 1, n - 1);
  low.diagonalized = true;
  DecodingMatrix high(*this);
  high.crop(0, n, n - 1, 2 * n - 1);
  high.diagonalized = true;

  // Each task writes its own local pointer, and the members are assigned after parallelTasks
  // returns, so no task touches shared members.
  std::shared_ptr<std::vector<PTile>> enc, dl, dh;
  const std::function<void()> sections[] = {
      [&] {
          enc = getEncodedVectorsFromFunctionalMatrix(e, encodingChainIndex,
                                                      encodingFactor, encodingScale);
        },
      [&] {
          dl = getEncodedVectorsFromFunctionalMatrix(low, decodingChainIndex,
                                                     decodingFactor, -1);
        },
      [&] {
          dh = getEncodedVectorsFromFunctionalMatrix(high, decodingChainIndex,
                                                     decodingFactor, -1);
        }};
  ParallelUtils::parallelTasks(std::size(sections), [&](long i) { sections[i](); });
  encodingDiagonals = enc;
  decodingDiagonalsLow = dl;
  decodingDiagonalsHigh = dh;
}

namespace {

// Writes n plaintexts as the records of a dense cache file, printing
// progress every 256 records (from the first when progressFromZero).
void storeDense(const SealBootstrapUtils& u,
                const std::string& path,
                const BootstrapCacheKey& key,
                const std::vector<PTile>& diags,
                bool progressFromZero)
{
  // The callback returns the number of records it wrote, and loadDense later compares the count it
  // is given with n.
  BootstrapCacheFile::write(path, u.he, u.numSlots, key, [&](std::ostream& out) {
    for (size_t k = 0; k < diags.size(); ++k) {
      if (k % 256 == 0 && (k != 0 || progressFromZero))
        std::cout << k << " " << std::flush;
      diags[k].save(out);
    }
    std::cout << std::endl;
    return static_cast<int32_t>(diags.size());
  });
}

// Reads the n plaintexts of a dense cache file, printing progress every 256
// records when withProgress.
std::shared_ptr<std::vector<PTile>> loadDense(const SealBootstrapUtils& u,
                                              const std::string& path,
                                              const BootstrapCacheKey& key,
                                              bool withProgress)
{
  const int n = u.numSlots;
  auto res = std::make_shared<std::vector<PTile>>(static_cast<size_t>(n), PTile(u.he));
  // A count other than n throws before any record is read. The result is still local at that
  // point, so the caller's pointer stays as it was.
  BootstrapCacheFile::read(path, u.he, n, key, n, [&](std::istream& in, int32_t count) {
    if (count != n)
      throw std::runtime_error("dense matrix file without n records");
    // Counting from 1 makes the printed number the records already read. The last record is left
    // out: n = 512 prints 256 but not 512.
    for (int k = 1; k <= n; ++k) {
      BootstrapCacheFile::readPlaintext(in, (*res)[k - 1]);
      if (withProgress && k < n && k % 256 == 0)
        std::cout << k << " " << std::flush;
    }
  });
  if (withProgress)
    std::cout << std::endl;
  return res;
}

} // namespace

// Prepares both directions for real data. Each direction is either a set of FFT layers or a dense
// matrix, and each can be loaded from or stored to a cache file.
void SealBootstrapUtils::setEncodingRealsMatrices()
{
  // The decoding side alone tells whether the work was done before. In the dense case
  // decodingRealsDiagonals is assigned last, after encodingDiagonals, so finding it set means that
  // the encoding side was handled too.
  if (config.slot2coefViaFFT) {
    if (fftUtils && !fftUtils->slot2coefLayers.empty())
      return;
  } else if (decodingRealsDiagonals) {
    return;
  }
  TimerSectionGuard timer("setEncodingRealsMatrices");
  const bool verbose = config.verbose > VERBOSITY_NONE;
  const int n = numSlots;
  EncodingMatrix e(*this);
  e.crop(0, 0, n - 1, n - 1);
  e.diagonalized = true;
  if (verbose) {
    std::cout << "EncodingFactor=" << encodingFactor << std::endl;
    std::cout << "DecodingFactor=" << decodingFactor << std::endl;
  }
  DecodingRealsMatrix d(*this);
  d.diagonalized = true;
  // With coef2slot done by FFT, the dense decoding matrix has to be the bit-reversed variant. The
  // same flag selects the cache kind in the decoding task below, which keeps the two variants
  // apart; change both together.
  d.bitReversed = config.coef2slotViaFFT;

  const std::string dir = getMatrixCacheDir();
  // The returned paths are ignored, so these two calls are made for their effect. They come before
  // createSafeDir because dir lies under the cache directory, and all three precede the tasks that
  // read and write files there.
  getOutputDir(true);
  getCacheDir(true);
  createSafeDir(dir);

  // One FFT transform: loaded, or computed, joined, encoded and stored; then
  // planned.
  auto fftTransform = [&](std::vector<FFTLayer>& layers,
                          const BootstrapCacheKey& key,
                          const char* computing,
                          const char* encoding,
                          auto calculate,
                          bool scaleFirstTwo) {
    std::string path = dir + BootstrapCacheFile::getFileName(key);
    // A failed load returns false and falls through to computing the layers, so loading is an
    // optional shortcut here.
    bool loaded = config.loadEncMatrices &&
                  fftUtils->loadEncodedLayersFromFile(layers, path, key);
    if (!loaded) {
      if (verbose)
        PrintUtils::printLine(std::cout, std::string(computing) + "\ncalculating layers");
      // The factor goes into the layer values and the chain index into the encoding. Layers are
      // joined before encodeLayers, so what gets encoded and stored is the joined form.
      calculate(layers, key.factor);
      if (verbose)
        PrintUtils::printLine(std::cout, "joining layers");
      fftUtils->joinLayers(layers);
      if (verbose)
        PrintUtils::printLine(std::cout, encoding + std::to_string(key.chainIndex));
      fftUtils->encodeLayers(layers, key.chainIndex, scaleFirstTwo);
      if (config.storeEncMatrices)
        fftUtils->storeEncodedLayersToFile(layers, path, key);
    }
    // Runs for loaded layers as well as computed ones.
    fftUtils->createRotationDependencyMaps(layers);
  };
  FFTUtils* fft = fftUtils.get();

  std::shared_ptr<std::vector<PTile>> enc, dec;
  // Two of the four tasks do work: coef2slotViaFFT chooses between the first and third,
  // slot2coefViaFFT between the second and fourth. The others return at once.
  const std::function<void()> sections[] = {
      [&] {
          if (!config.coef2slotViaFFT)
            return;
          fftTransform(
              fft->coef2slotLayers,
              {BootstrapCacheKind::FFT_COEF2SLOT, encodingChainIndex, encodingFactor},
              "computing encoding FFT layers", "encoding coef2slot layers at ",
              [&](std::vector<FFTLayer>& l, double f) { fft->calculateLayersCoef2Slot(l, f); },
              true);
        },
      [&] {
          if (!config.slot2coefViaFFT)
            return;
          fftTransform(
              fft->slot2coefLayers,
              {BootstrapCacheKind::FFT_SLOT2COEF, decodingChainIndex, decodingFactor},
              "computing decoding FFT slot2coef layers", "encoding slot2coef layers at ",
              [&](std::vector<FFTLayer>& l, double f) { fft->calculateLayersSlot2Coef(l, f); },
              false);
          // The mirror layers follow in the same task, so they are handled after the plain
          // slot2coef layers and not beside them.
          fftTransform(
              fft->slot2coefMirrorLayers,
              {BootstrapCacheKind::FFT_SLOT2COEF_MIRROR, decodingChainIndex, decodingFactor},
              "computing decoding FFT slot2coef mirror layers",
              "encoding slot2coefMirror layers at ",
              [&](std::vector<FFTLayer>& l, double f) {
                fft->calculateLayersSlot2CoefMirror(l, f);
              },
              false);
        },
      [&] {
          if (config.coef2slotViaFFT)
            return;
          BootstrapCacheKey key{BootstrapCacheKind::DENSE_ENCODING, encodingChainIndex,
                                encodingFactor};
          std::string path = dir + BootstrapCacheFile::getFileName(key);
          // Unlike the FFT branch, an existing file is taken as the source: if loadDense throws on
          // it, the matrix is not recomputed.
          if (config.loadEncMatrices && FileUtils::fileExists(path)) {
            if (verbose)
              std::cout << "loading encoding matrix from " << path << std::endl;
            enc = loadDense(*this, path, key, true);
            return;
          }
          double encodingScale = getRequiredScaleOfMultipliedPTile(
              he.getAccurateScale(0), encodingChainIndex, encodingChainIndex - 2);
          if (verbose)
            std::cout << "EncodingScale =" << encodingScale << std::endl
                      << "computing encoding matrix" << std::endl;
          enc = getEncodedVectorsFromFunctionalMatrix(e, encodingChainIndex,
                                                      encodingFactor, encodingScale);
          if (config.storeEncMatrices) {
            if (verbose)
              std::cout << "storing encoding matrix in " << path << std::endl;
            storeDense(*this, path, key, *enc, false);
            std::cout << "encoding matrix stored" << std::endl;
          }
        },
      [&] {
          if (config.slot2coefViaFFT)
            return;
          BootstrapCacheKey key{config.coef2slotViaFFT
                                    ? BootstrapCacheKind::DENSE_DECODING_BIT_REVERSED
                                    : BootstrapCacheKind::DENSE_DECODING,
                                decodingChainIndex, decodingFactor};
          std::string path = dir + BootstrapCacheFile::getFileName(key);
          if (config.loadEncMatrices && FileUtils::fileExists(path)) {
            TimerSectionGuard load("load decoding matrix");
            if (verbose)
              std::cout << "loading decoding matrix from " << path << std::endl;
            dec = loadDense(*this, path, key, false);
            return;
          }
          std::cout << "computing decoding matrix" << std::endl;
          dec = getEncodedVectorsFromFunctionalMatrix(d, decodingChainIndex,
                                                      decodingFactor, -1);
          if (config.storeEncMatrices) {
            if (verbose)
              std::cout << "storing decoding matrix in " << path << std::endl;
            storeDense(*this, path, key, *dec, true);
            std::cout << "decoding matrix stored" << std::endl;
          }
        }};
  ParallelUtils::parallelTasks(std::size(sections), [&](long i) { sections[i](); });
  // enc and dec stay null when the FFT handles that direction, and the member then keeps its
  // value.
  if (enc)
    encodingDiagonals = enc;
  if (dec)
    decodingRealsDiagonals = dec;
}

} // namespace kestrova
