/*
 * Holds one sparse linear map as diagonals and applies it to a ciphertext. Diagonals are gathered
 * through getCoefsForRot, may be composed with mergeWith, and are then turned into plaintexts by
 * encodeLayer or replaced by ones read from a cache file. createRotationDependencyMap plans from
 * the encoded rotations how each is reached by power-of-two steps, so it has to run after encoding
 * or loading. processCiphertextByLayer then follows that plan to get the rotated inputs,
 * multiplies them by their plaintexts and adds the products.
 */
#include "math/bootstrap/seal/FFTLayer.h"
#include "hebase/utils/PrintUtils.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/BootstrapCacheFile.h"
#include "math/bootstrap/seal/RotationJobs.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

using cplx = std::complex<double>;

FFTLayer::FFTLayer(const SealBootstrapUtils& utils)
    : utils(&utils), numSlots(utils.numSlots),
      verbose(static_cast<int32_t>(utils.config.verbose))
{
}

std::vector<cplx>& FFTLayer::getCoefsForRot(int rot)
{
  // Wraps the key into [0, n), so with n = 8 a rotation by -3 and one by 5 share a diagonal.
  int r = MathUtils::mod(rot, numSlots);
  auto it = coefs.find(r);
  if (it == coefs.end())
    it = coefs.emplace(r, std::vector<cplx>(static_cast<size_t>(numSlots)))
             .first;
  return it->second;
}

void FFTLayer::mergeWith(const FFTLayer& other, FFTLayer& result) const
{
  // Built apart, so that result may be this layer or other.
  FFTLayer merged(*utils);
  const int n = numSlots;
  for (const auto& [k1, a] : coefs) {
    for (const auto& [k2, b] : other.coefs) {
      // With y[j] = a[j] x[j + k1] and z[i] = b[i] y[i + k2], the product takes a at i + k2 and
      // belongs to rotation k1 + k2. Several pairs can land on one rotation, as 1 + 4 and 2 + 3
      // do, so they are summed.
      std::vector<cplx>& t = merged.getCoefsForRot(k1 + k2);
      for (int i = 0; i < n; ++i)
        t[i] += b[i] * a[(i + k2) % n];
    }
  }
  result.coefs = std::move(merged.coefs);
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  Encoder enc(utils->he);
  enc.setDefaultScale(scale);
  // A flat list lets the parallel loop address diagonals by index; map nodes do not move, so the
  // pointers hold, and each task writes its own element of encoded.
  std::vector<const std::pair<const int32_t, std::vector<cplx>>*> entries;
  for (const auto& e : coefs)
    entries.push_back(&e);
  std::vector<PTile> encoded(entries.size(), PTile(utils->he));
  ParallelUtils::parallelFor(static_cast<long>(entries.size()), [&](long i) {
    enc.encode(encoded[i], entries[i]->second, chainIndex);
  });
  encodedCoefs.clear();
  for (size_t i = 0; i < entries.size(); ++i)
    encodedCoefs.emplace(entries[i]->first, std::move(encoded[i]));
}

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int>(encodedCoefs.size()));
  for (const auto& [r, p] : encodedCoefs) {
    BinIoUtils::writeInt32(out, r);
    p.save(out);
  }
}

int FFTLayer::readEncodedLayer(std::istream& in)
{
  int count = BinIoUtils::readInt32(in);
  std::map<int32_t, PTile> read;
  // Checked before a plaintext is read, so an oversized count fails at once; a negative count
  // passes and skips the loop.
  if (count > numSlots)
    throw std::runtime_error("FFT layer record holds " + std::to_string(count) +
                             " rotations, more than the " +
                             std::to_string(numSlots) + " slots");
  for (int k = 0; k < count; ++k) {
    int r = BinIoUtils::readInt32(in);
    if (r < 0 || r >= numSlots)
      throw std::runtime_error("FFT layer record holds rotation " +
                               std::to_string(r) + " outside [0, " +
                               std::to_string(numSlots) + ")");
    PTile p(utils->he);
    BootstrapCacheFile::readPlaintext(in, p);
    read.emplace(r, std::move(p));
  }
  encodedCoefs = std::move(read);
  return count < 0 ? 0 : count;
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in)
{
  readEncodedLayer(in);
}

void FFTLayer::debugPrint(const std::string& title,
                          int verbosity,
                          std::ostream& out) const
{
  out << "Layer " << title << " with " << encodedCoefs.size() << " rotations"
      << std::endl;
  if (verbosity == 0)
    return;
  Encoder enc(utils->he);
  for (const auto& [r, p] : encodedCoefs) {
    out << "rotation " << r;
    if (verbosity > 1) {
      out << " coefs = ";
      std::vector<cplx> vals = enc.decodeComplex(p);
      for (size_t i = 0; i < vals.size(); ++i)
        out << (i == 0 ? "" : ", ") << vals[i];
    }
    out << std::endl;
  }
}

// ---------------------------------------------------------------------------
// Rotation plan and evaluation

void FFTLayer::createRotationDependencyMap()
{
  TimerSectionGuard timer("createRotationDependencyMap");
  if (verbose > 0)
    PrintUtils::printLine(std::cout, "creating dependency DAG");
  // A second call keeps the existing plan, even when encodedCoefs has changed in between.
  if (!rotationSource.empty())
    return;
  for (const auto& e : encodedCoefs)
    if (e.first < 0)
      throw std::runtime_error("expecting positive rotations and got " +
                               std::to_string(e.first));
  // Here -1 means not yet reached; rotation 0, the input itself, joins the plan as its root even
  // when the layer has no such diagonal.
  for (const auto& e : encodedCoefs) {
    rotationSource[e.first] = -1;
    rotationStep[e.first] = -1;
    rotationLevel[e.first] = -1;
  }
  rotationSource[0] = 0;
  rotationStep[0] = 0;
  rotationLevel[0] = 0;

  const int n = numSlots;
  // Every planned rotation must be reached, rotation 0 included.
  const int total = static_cast<int>(rotationSource.size());
  int reached = 1;
  int level = 0;

  // Gives t the source r and step s when t is unreached, or when it was
  // reached at the next level by a larger step.
  auto offer = [&](int t, int r, int s) {
    auto it = rotationSource.find(t);
    if (it == rotationSource.end())
      return;
    if (it->second == -1) {
      ++reached;
    } else if (!(std::abs(s) < std::abs(rotationStep[t]) &&
                 rotationLevel[t] == level + 1)) {
      return;
    }
    it->second = r;
    rotationStep[t] = s;
    rotationLevel[t] = level + 1;
  };

  // Each pass expands the rotations at the current level by steps of 1, 2, 4 and so on below n,
  // both ways. For n = 8 and rotations 0, 1 and 3, the first pass reaches 1 from 0 and the second
  // reaches 3 from 1 by 2.
  while (reached < total) {
    int start = reached;
    // offer changes only values of existing keys, so the iteration stays valid, and what it
    // reaches gets level + 1 and waits for the next pass.
    for (const auto& [r, lv] : rotationLevel) {
      if (lv != level || reached >= total || n <= 1)
        continue;
      for (int s = 1;; s *= 2) {
        offer((r + s) % n, r, s);
        offer(MathUtils::mod(r - s, n), r, -s);
        if (!(reached < total && 2L * s < n))
          break;
      }
    }
    // A pass without a new rotation leaves nothing for the next level to expand, so going on would
    // never end.
    if (reached < total && reached == start) {
      std::cout << (total - reached) << " unreachable rotations in layer out of "
                << total << std::endl;
      throw std::runtime_error("unreachable rotations");
    }
    ++level;
  }
  if (verbose > 0)
    PrintUtils::printLine(std::cout, "done creating dependency DAG");
}

void FFTLayer::printDependencyDAG() const
{
  for (const auto& [t, src] : rotationSource)
    std::cout << "[" << t << "]: from " << src << " by "
              << rotationStep.at(t) << std::endl;
}

void FFTLayer::getAllRotationsOf(const CTile& ct,
                                 std::vector<std::shared_ptr<CTile>>& results) const
{
  TimerSectionGuard timer("getAllRotationsOf");
  if (verbose > 0)
    std::cout << "getAllRotationsOf:" << std::endl;
  if (rotationSource.empty())
    throw std::runtime_error(
        "FFTLayer::getAllRotationsOf - the rotation plan has not been built");
  // Turns the maps into tables with one entry per slot, where -1 stays for rotations outside the
  // plan.
  std::vector<int> source(static_cast<size_t>(numSlots), -1);
  std::vector<int> step(static_cast<size_t>(numSlots), 0);
  for (const auto& [t, src] : rotationSource) {
    source[t] = src;
    step[t] = rotationStep.at(t);
  }
  RotationJobs(source, step, verbose).run(ct, results);
  if (verbose > 0)
    std::cout << "done creating rotations" << std::endl;
}

void FFTLayer::processCiphertextByLayer(CTile& ct) const
{
  TimerSectionGuard timer("processCiphertextByLayer");
  if (encodedCoefs.empty())
    throw std::runtime_error("empty layer");
  std::vector<std::shared_ptr<CTile>> results(static_cast<size_t>(numSlots));
  getAllRotationsOf(ct, results);
  CTile sum(ct.getHeContext());
  bool first = true;
  for (const auto& [r, p] : encodedCoefs) {
    if (r != 0 && !results[r])
      throw std::runtime_error("FFTLayer - rotation " + std::to_string(r) +
                               " is not in the rotation plan");
    // The product is formed in place, so each term works on a copy; ct has to stay intact until
    // the loop ends because rotation 0 reads it.
    CTile term(r == 0 ? ct : *results[r]);
    term.multiplyPlainRaw(p);
    if (first)
      sum = std::move(term);
    else
      sum.add(term);
    first = false;
  }
  ct = std::move(sum);
}

} // namespace kestrova
