// RtsPsiManager: matching a source's table into a masked indicator vector,
// and the source's unmasked product of the rearranged vectors.

#include "psi/RtsPsiManager.h"

#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/BitwiseEvaluator.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

/// The number of bins of a table this client can match: the table is
/// two-dimensional, its bins interleaved, its bits dimension uidBits wide
/// with tile size 1; otherwise std::invalid_argument naming the shape.
int checkedNumBins(const TTShape& shape, int uidBits)
{
  // The test for two dimensions comes first, since the later ones read dimensions 0 and 1.
  // Requiring at least one bin also keeps the count within what hash accepts.
  const bool valid = shape.getNumDims() == 2 &&
                     shape.getDim(0).isInterleaved() &&
                     shape.getDim(0).getOriginalSize() >= 1 &&
                     shape.getDim(1).getOriginalSize() == uidBits &&
                     shape.getDim(1).getTileSize() == 1;
  if (!valid)
    throw std::invalid_argument(
        "RtsPsiManager::generateIndicatorVector - the masked hash table has "
        "the shape " +
        RtsPsiManager::shapeText(shape) + ", expected bins × " + std::to_string(uidBits));
  return shape.getDim(0).getOriginalSize();
}

} // namespace

// Compares this client's UIDs with the source's encrypted table, bin by bin and bit by bit. The
// pad put on by insertToHash is taken off under encryption, the UIDs are written into plain tables
// (layers) at the bins where the source could have put them, and each layer is encrypted and
// compared with the whole table. The per-layer results are merged into one entry per bin and
// masked with this client's own pad, which multiplyIndicatorVectors later regenerates from the
// client id.
void RtsPsiManager::generateIndicatorVector(
    std::uint8_t sourceRtsId,
    CTileTensor& out,
    const CTileTensor& maskedHashTable) const
{
  TimerSectionGuard timer("RtsPsiManager::generateIndicatorVector");
  const Verbosity v = static_cast<Verbosity>(verbosity);
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::generateIndicatorVector..."
              << std::endl;
  psiHe.validateSameContext(maskedHashTable.getHeContext());
  psiHe.validateSameContext(out.getHeContext());
  const TTShape& tableShape = maskedHashTable.getShape();
  const int numBins = checkedNumBins(tableShape, uidBits);
  // Every UID must fit the table's width before any work.
  for (std::uint64_t uid : uids)
    if (uidBits != 64 && uid >= (1ULL << uidBits)) {
      // The probe exists only for the refusal: uidToBin raises its usual assert_error for a UID
      // that is too wide. The test for 64 above avoids a shift by the full word width, which is
      // undefined in C++.
      DoubleTensor probe({1, static_cast<int>(uidBits)});
      uidToBin(probe, 0, uid);
    }
  if (verbosity >= VERBOSITY_REGULAR)
    maskedHashTable.debugPrint("Given masked hash table", v, std::cout);

  CTileTensor table = maskedHashTable;
  // XOR with the same pad a second time restores the bits. The source's id and purpose 1 must be
  // those used by insertToHash; the table stays encrypted.
  xorWithOtp(table, sourceRtsId, 1);
  if (verbosity >= VERBOSITY_REGULAR)
    table.debugPrint("Unmasked hash table", v, std::cout);

  TTShape resShape = tableShape;
  // Same bins and tiles as the table but one entry wide, the shape a layer has after the product
  // over its bits. Zero is the neutral start for both the OR and the sum below.
  resShape.getDim(1) = TTDim(1, 1);
  CTileTensor res(psiHe);
  encoder.encodeEncrypt(res, resShape, DoubleTensor({numBins, 1}), -1);
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Indicators vector after init", v, std::cout);

  // Layers: each UID written into all its candidate bins of the source's
  // table, no two UIDs of one layer sharing a bin. The layers and the
  // permutation follow from the secret and are never printed.
  std::vector<std::uint64_t> perm;
  // Uses the source's id and the bin count of its table, not this client's own 2n, because the
  // UIDs must be looked for where the source would have placed them.
  generateRandomPerm(perm, static_cast<std::size_t>(numBins), sourceRtsId);
  // The set drops repeated UIDs and fixes an ascending order, so the layers do not depend on the
  // row order.
  std::set<std::uint64_t> remaining(uids.begin(), uids.end());
  std::vector<DoubleTensor> layers;
  // The first UID of each pass meets an unoccupied layer and is always taken, so the loop ends
  // after at most as many layers as there are distinct UIDs. If A has bins 3 and 7, B has 7 and 9
  // and C has 1 and 9, the first layer takes A, skips B and takes C; the second takes B.
  while (!remaining.empty()) {
    DoubleTensor layer({numBins, static_cast<int>(uidBits)});
    std::vector<bool> occupied(static_cast<std::size_t>(numBins), false);
    for (auto it = remaining.begin(); it != remaining.end();) {
      std::uint64_t candidates[2];
      bool free = true;
      for (int j = 0; j < numHashFunctions; ++j) {
        candidates[j] = perm[hash(*it, j, numBins)];
        // Bins are marked only after both candidates were tested, so a UID whose two candidates
        // coincide does not block itself. A skipped UID marks nothing.
        free = free && !occupied[candidates[j]];
      }
      if (!free) {
        ++it;
        continue;
      }
      for (int j = 0; j < numHashFunctions; ++j) {
        occupied[candidates[j]] = true;
        // Written into both candidates because this client cannot know which one the source chose.
        // A shared UID therefore matches an occupied bin in exactly one layer; a row left zero
        // cannot match an occupied bin, since UID 0 is refused.
        uidToBin(layer, candidates[j], *it);
      }
      it = remaining.erase(it);
    }
    layers.push_back(std::move(layer));
  }

  std::mutex accumulation;
  ParallelUtils::parallelFor(
      static_cast<long>(layers.size()), [&](long i) {
        CTileTensor tmp(psiHe);
        encoder.encodeEncrypt(tmp, tableShape, layers[i], -1);
        if (verbosity >= VERBOSITY_DETAILED)
          tmp.debugPrint("tmp hash table", v, std::cout);
        if (bitwiseEvaluator) {
          tmp.applyBitwiseMethod(table, *bitwiseEvaluator,
                                 &BitwiseEvaluator::bitwiseXnor,
                                 OTHER_ACTION_TYPE);
        } else {
          // 1 - (x - t)^2: 1 where the bits agree, 0 where they differ.
          tmp.sub(table);
          // For x = 1 and t = 0 the steps give 1, 1, 0, 0; for equal bits they give 0, 0, -1, 1.
          tmp.square();
          tmp.addScalar(-1.0, false);
          tmp.multiplyScalar(-1);
        }
        if (verbosity >= VERBOSITY_DETAILED)
          tmp.debugPrint("XNORed hash tables", v, std::cout);
        // The product over the bits is 1 only if all uidBits comparisons gave 1, so one differing
        // bit turns the bin's entry to 0.
        tmp.multiplyOverDim(1);
        if (verbosity >= VERBOSITY_DETAILED)
          tmp.debugPrint("After multiply over dim", v, std::cout);
        // Only res is shared for writing, so encryption and comparison run unlocked and the lock
        // covers just the merge. The order in which layers arrive does not matter for an OR or a
        // sum.
        std::lock_guard<std::mutex> lock(accumulation);
        if (bitwiseEvaluator)
          res.applyBitwiseMethod(tmp, *bitwiseEvaluator,
                                 &BitwiseEvaluator::bitwiseOr,
                                 OTHER_ACTION_TYPE);
        else
          res.add(tmp);
        if (verbosity >= VERBOSITY_DETAILED)
          res.debugPrint("Current indicators vector", v, std::cout);
      });
  if (verbosity >= VERBOSITY_DETAILED)
    res.debugPrint("Final indicators vector", v, std::cout);

  // Clears what the products left in slots outside the entries, before the vector is masked and
  // handed out.
  res.clearUnknowns();
  xorWithOtp(res, rtsId, 2);
  if (verbosity >= VERBOSITY_REGULAR)
    res.debugPrint("Output masked indicators vector", v, std::cout);
  out = std::move(res);
}

std::string RtsPsiManager::shapeText(const TTShape& shape)
{
  std::string s = "[";
  for (int i = 0; i < shape.getNumDims(); ++i) {
    if (i > 0)
      s += ", ";
    s += std::to_string(shape.getDim(i).getOriginalSize());
    if (shape.getDim(i).isInterleaved())
      s += "i";
  }
  return s + "]";
}

bool RtsPsiManager::isIndicatorVectorShape(const TTShape& shape)
{
  return shape.getNumDims() == 2 && shape.getDim(1).getOriginalSize() == 1 &&
         shape.getDim(1).getTileSize() == 1 && shape.getDim(0).isInterleaved();
}

void RtsPsiManager::validateIndicatorVectorShape(const TTShape& shape,
                                                 bool checkSize) const
{
  // The shape test runs first, so dimension 0 is known to exist when its size is read.
  const bool valid =
      isIndicatorVectorShape(shape) &&
      (!checkSize || static_cast<std::uint64_t>(
                         shape.getDim(0).getOriginalSize()) == uids.size());
  if (!valid)
    throw std::runtime_error(
        "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
}

void RtsPsiManager::multiplyIndicatorVectors(
    CTileTensor& out,
    const std::vector<std::uint8_t>& rtssIds,
    const std::vector<CTileTensor>& maskedIndicatorVectors) const
{
  TimerSectionGuard timer("RtsPsiManager::multiplyIndicatorVectors");
  const Verbosity v = static_cast<Verbosity>(verbosity);
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::multiplyIndicatorVectors..."
              << std::endl;
  const std::size_t k = maskedIndicatorVectors.size();
  if (k == 0)
    throw std::invalid_argument("RtsPsiManager::multiplyIndicatorVectors - no "
                                "indicator vector was given");
  // More ids than vectors are accepted; only the first k are read, by position.
  if (rtssIds.size() < k)
    throw std::invalid_argument("RtsPsiManager::multiplyIndicatorVectors - " +
                                std::to_string(k) + " vectors but " +
                                std::to_string(rtssIds.size()) + " ids");
  flHe.validateSameContext(out.getHeContext());
  for (const CTileTensor& vec : maskedIndicatorVectors) {
    flHe.validateSameContext(vec.getHeContext());
    validateIndicatorVectorShape(vec.getShape(), true);
  }

  const TTEncoder flEncoder(flHe);
  const int n = static_cast<int>(uids.size());
  // Each iteration writes only its own element, so the parallel loop needs no lock, and the
  // caller's masked vectors stay unchanged.
  std::vector<CTileTensor> work(k, CTileTensor(flHe));
  ParallelUtils::parallelFor(static_cast<long>(k), [&](long i) {
    const CTileTensor& vec = maskedIndicatorVectors[i];
    if (verbosity >= VERBOSITY_DETAILED)
      vec.debugPrint("#" + std::to_string(i + 1) +
                         " given masked indicators vector",
                     v, std::cout);
    work[i] = vec;
    // The pad client rtssIds[i] laid over this client's bins, read in row
    // order as the aggregator read the vector.
    DoubleTensor pad({2 * n, 1});
    generateOtp(pad, rtssIds[i], 2);
    // If rows 0 and 1 sit in bins 5 and 2, rowsPad starts with pad entries 5 and 2. Reading the
    // pad in bin order would remove the wrong bits.
    DoubleTensor rowsPad(vec.getShape().getOriginalSizes());
    for (int l = 0; l < n; ++l)
      rowsPad.at(l) = pad.at(static_cast<int>(uidsMapping[l]));
    PTileTensor encodedPad(flHe);
    flEncoder.encode(encodedPad, vec.getShape(), rowsPad, -1);
    // Subtracting and squaring undoes the XOR on bits: masked 1 with pad 1 gives 0, while 0 with 1
    // and 1 with 0 both give 1.
    work[i].subPlain(encodedPad);
    work[i].square();
    if (verbosity >= VERBOSITY_DETAILED)
      work[i].debugPrint("Unmasked indicators vector", v, std::cout);
  });

  // Each round multiplies element i by element i + b, for i in steps of 2b. With k = 5 the rounds
  // are (0,1) and (2,3), then (0,2), then (0,4): three levels instead of four in a chain. Pairs of
  // one round share no element, so they can run in parallel. With k = 1 nothing is multiplied.
  for (std::size_t b = 1; b < k; b *= 2) {
    const long pairs = static_cast<long>((k - b + 2 * b - 1) / (2 * b));
    ParallelUtils::parallelFor(pairs, [&](long p) {
      const std::size_t i = static_cast<std::size_t>(p) * 2 * b;
      work[i].multiply(work[i + b]);
    });
  }

  // A row whose UID has no bin read bin 0's entry: it is cleared, so that
  // it never selects its data.
  if (!uninsertedUids.empty()) {
    DoubleTensor mask(work[0].getShape().getOriginalSizes());
    for (int l = 0; l < n; ++l)
      mask.at(l) = placed[l] ? 1.0 : 0.0;
    PTileTensor encodedMask(flHe);
    // Encoded at the chain index the product has reached, so that the plaintext matches the
    // ciphertext it multiplies.
    flEncoder.encode(encodedMask, work[0].getShape(), mask,
                     work[0].getChainIndex());
    work[0].multiplyPlain(encodedMask);
  }
  if (verbosity >= VERBOSITY_REGULAR)
    work[0].debugPrint("res", v, std::cout);
  out = std::move(work[0]);
}

} // namespace kestrova
