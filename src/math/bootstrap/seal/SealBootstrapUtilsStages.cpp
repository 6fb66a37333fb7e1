// Rotation plan, diagonalised matrix products and the coefficient-to-slot and
// slot-to-coefficient stages of SealBootstrapUtils.

#include <complex>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/HeTraits.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/ParallelUtils.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/RotationJobs.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

namespace {

// The relative distance from the accurate scale beyond which a stage's scale
// is reported. The products and rescales of a stage leave it a few units in
// the last place off (relative differences near 1e-16), which is rounding,
// not a wrong scale; the stage sets the accurate scale afterwards anyway.
constexpr double SCALE_WARN_TOLERANCE = 1e-12;

} // namespace

// Breadth-first search from rotation 0 in which one move adds or subtracts a power of two modulo
// the slot count. The level of a rotation is thus the least number of such moves that reaches it.
// With 8 slots, 1, 2, 4, 6 and 7 are at level 1, while 3 is at level 2 with parent 1 and step 2.
void SealBootstrapUtils::createRotationDependencyMap()
{
  TimerSectionGuard timer("createRotationDependencyMap");
  // The tables are filled once; a second call finds the parents present and returns.
  if (!rotationParents.empty())
    return;
  const int n = numSlots;
  std::vector<int32_t> parents(static_cast<size_t>(n), -1);
  std::vector<int32_t> steps(static_cast<size_t>(n), -1);
  std::vector<int32_t> levels(static_cast<size_t>(n), -1);
  // Rotation 0 is the root: its own parent, with step 0.
  parents[0] = steps[0] = levels[0] = 0;
  int reached = 1;
  int level = 0;
  // Gives t the parent r and step l when t is unreached, or when it was
  // reached at the next level by a larger step.
  auto offer = [&](int t, int r, int l) {
    if (levels[t] == -1) {
      ++reached;
    } else if (!(levels[t] == level + 1 && std::abs(steps[t]) > std::abs(l))) {
      return;
    }
    parents[t] = r;
    steps[t] = l;
    levels[t] = level + 1;
  };
  while (reached < n) {
    for (int r = 0; r < n && reached < n; ++r) {
      // Rotations found in this pass carry level + 1 and wait for the next one. Expanding them now
      // would give some rotations a longer chain than they need.
      if (levels[r] != level)
        continue;
      for (long l = 1; l < n && reached < n; l *= 2) {
        // Unsigned wrap-around then the modulo: exact, n is a power of two.
        offer(static_cast<int>((static_cast<uint64_t>(r) + l) % n), r,
              static_cast<int>(l));
        offer(static_cast<int>((static_cast<uint64_t>(r) - l) % n), r,
              -static_cast<int>(l));
      }
    }
    ++level;
  }
  // The members are set only after the search has finished, so a failure during it leaves
  // rotationParents empty and the next call starts over.
  rotationParents = std::move(parents);
  rotationSteps = std::move(steps);
  rotationLevels = std::move(levels);
}

// Fills out with one tile per rotation, out[r] taken from result r. The jobs follow the parent and
// step tables, so createRotationDependencyMap must have run before.
void SealBootstrapUtils::getAllRotationsOf(const CTile& tile,
                                           std::vector<CTile>& out) const
{
  TimerSectionGuard timer("getAllRotationsOf");
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose)
    std::cout << "getAllRotationsOf:" << std::endl;
  if (out.size() != static_cast<size_t>(numSlots))
    throw std::invalid_argument(
        "getAllRotationsOf - the output needs one tile per slot");
  std::vector<std::shared_ptr<CTile>> results(out.size());
  RotationJobs(rotationParents, rotationSteps, config.verbose).run(tile, results);
  // The tiles are moved out of the results, which are dropped when the method returns.
  for (size_t r = 0; r < out.size(); ++r)
    out[r] = std::move(*results[r]);
  if (verbose)
    std::cout << std::endl << "done creating rotations" << std::endl;
}

// Multiplies a matrix given by its diagonals with the tile: the sum over x of the tile rotated by
// x times diag[x]. The sum is returned without a rescale, so that callers can add further products
// first and rescale once. The chain index is compared with the first diagonal only, so the
// diagonals are expected to share one.
CTile SealBootstrapUtils::getMulCipherWithDiagonalizedMatrix(
    const CTile& tile, const std::vector<PTile>& diag) const
{
  TimerSectionGuard timer("getMulCipherWithDiagonalizedMatrix");
  const bool verbose = config.verbose > VERBOSITY_NONE;
  const int d = static_cast<int>(diag.size());
  if (d < 1 || d > numSlots)
    throw std::invalid_argument(
        "getMulCipherWithDiagonalizedMatrix - needs between 1 and " +
        std::to_string(numSlots) + " diagonals, but got " + std::to_string(d));
  // The chain index is checked before any rotation is spent.
  const int ci = tile.getChainIndex();
  if (verbose)
    std::cout << "chainIndex = " << ci << std::endl;
  {
    TimerSectionGuard check("setChainIndex");
    if (ci != diag[0].getChainIndex()) {
      std::cout << "Expecting chain-index = " << diag[0].getChainIndex()
                << " and got " << ci << "." << std::endl;
      std::cout << "May need to fix default enc/decodingChainIndex indices in "
                   "setEncodingMatrices()."
                << std::endl;
      throw std::runtime_error("Unexpected chain-index");
    }
  }
  // One tile per slot is needed even for fewer diagonals, because getAllRotationsOf insists on
  // that size.
  std::vector<CTile> rots(static_cast<size_t>(numSlots), CTile(he));
  getAllRotationsOf(tile, rots);

  // Above 32 diagonals the work is cut into 32 jobs. For 100 diagonals jobSize is 3, and the last
  // job takes 100 - 31*3 = 7.
  const int jobs = d > 32 ? 32 : 1;
  const int jobSize = d / jobs;
  if (verbose)
    std::cout << d << ": jobs=" << jobs << ", jobSize=" << jobSize << " : "
              << std::endl;
  // Each job writes only its own entry, so the jobs need no lock; the entries are added up after
  // the loop has ended.
  std::vector<CTile> partials(static_cast<size_t>(jobs), CTile(he));
  ParallelUtils::parallelFor(jobs, [&](long k) {
    // The last job also takes the diagonals left over by the division.
    const int size = k == jobs - 1 ? d - (jobs - 1) * jobSize : jobSize;
    for (int i = 0; i < size; ++i) {
      const int x = static_cast<int>(k) * jobSize + i;
      if (k == 0 && verbose && i % 25 == 0)
        std::cout << " " << i << std::flush;
      // The rotation is copied because the product overwrites its left operand.
      CTile term(rots[x]);
      term.multiplyPlainRaw(diag[x]);
      if (i == 0)
        partials[k] = std::move(term);
      else
        partials[k].add(term);
    }
    if (k == 0 && verbose)
      std::cout << std::endl;
  });
  CTile res(partials[0]);
  for (int k = 1; k < jobs; ++k)
    res.add(partials[k]);
  return res;
}

void SealBootstrapUtils::fixCoef2slotScale(CTile& t) const
{
  // The reduction's polynomial evaluation needs the accurate scale of the
  // chain index; the rounding of the products leaves it a hair off.
  if (!he.getTraits().isMockup())
    t.assertCorrectScale("coef2slot out", SCALE_WARN_TOLERANCE, 1e-10, true,
                         -1);
}

// Splits the product into real and imaginary parts by means of conjugates: t plus its conjugate is
// twice the real part, and -i*t plus its conjugate is twice the imaginary part. A slot of 3+4i
// gives 6 and 8. Without complex data only the first tile is computed and the second is returned
// empty.
std::pair<CTile, CTile> SealBootstrapUtils::getMulCipherWithDiagonalizedEncodingMatrix(
    const CTile& tile, const std::vector<PTile>& diag) const
{
  TimerSectionGuard timer("getMulCipherWithDiagonalizedEncodingMatrix");
  CTile t = getMulCipherWithDiagonalizedMatrix(tile, diag);
  CTile c = t.getConjugate();
  if (config.supportComplexData) {
    PTile p = getScale1Encoding(std::complex<double>(0, -1), -1);
    // The plaintext is brought to the chain index of the product it is about to multiply.
    p.setChainIndex(t.getChainIndex());
    CTile u = t.getMultiplyPlainRaw(p);
    CTile v = u.getConjugate();
    // t may change only now, since u was derived from the unsplit product. Both tiles then get the
    // same two rescales, each after its addition, so no summand is rescaled separately.
    t.add(c);
    u.add(v);
    t.rescaleRaw();
    t.rescaleRaw();
    u.rescaleRaw();
    u.rescaleRaw();
    fixCoef2slotScale(t);
    fixCoef2slotScale(u);
    return {std::move(t), std::move(u)};
  }
  t.add(c);
  t.rescaleRaw();
  t.rescaleRaw();
  fixCoef2slotScale(t);
  return {std::move(t), CTile(he)};
}

// The product is returned unrescaled, which lets slot2coef add two of them before a single
// rescale.
CTile SealBootstrapUtils::getMulCipherWithDiagonalizedDecodingMatrix(
    const CTile& tile, const std::vector<PTile>& diag) const
{
  TimerSectionGuard timer("getMulCipherWithDiagonalizedDecodingMatrix");
  return getMulCipherWithDiagonalizedMatrix(tile, diag);
}

namespace {

// The diagonal set, or a clear error when the configuration did not build it.
const std::vector<PTile>& built(const std::shared_ptr<std::vector<PTile>>& diags,
                                const char* what)
{
  if (!diags)
    throw std::runtime_error(std::string("SealBootstrapUtils - the ") + what +
                             " diagonals were not built for this configuration");
  // The caller gets a reference into the shared vector, valid only while a shared pointer still
  // holds it.
  return *diags;
}

} // namespace

std::pair<CTile, CTile> SealBootstrapUtils::coef2slot(const CTile& tile) const
{
  TimerSectionGuard timer("coef2slot");
  if (config.coef2slotViaFFT)
    return coef2slotFFT(tile);
  return getMulCipherWithDiagonalizedEncodingMatrix(
      tile, built(encodingDiagonals, "encoding"));
}

// Applies the matrix as a chain of layers instead of one full set of diagonals. Adding the
// conjugate leaves twice the real part. The second tile is empty, which suits slot2coef when
// supportComplexData is off, as it then ignores its second argument.
std::pair<CTile, CTile> SealBootstrapUtils::coef2slotFFT(const CTile& tile) const
{
  if (config.verbose > VERBOSITY_NONE)
    std::cout << "coef2slotFFT" << std::endl;
  CTile t(tile);
  fftUtils->processCiphertextByLayers(fftUtils->coef2slotLayers, t);
  t.add(t.getConjugate());
  // Three rescales are due after the layers, one more than on the path through the full matrix,
  // and they come before the scale is checked.
  t.rescaleRaw();
  t.rescaleRaw();
  t.rescaleRaw();
  fixCoef2slotScale(t);
  return {std::move(t), CTile(he)};
}

// Complex data is tested first, so slot2coefViaFFT takes effect only for real data. In the complex
// case a goes through the low diagonals and b through the high ones, and the sum is the result;
// otherwise b is not read.
CTile SealBootstrapUtils::slot2coef(const CTile& a, const CTile& b) const
{
  TimerSectionGuard timer("slot2coef");
  if (config.supportComplexData) {
    CTile x = getMulCipherWithDiagonalizedDecodingMatrix(
        a, built(decodingDiagonalsLow, "decoding"));
    CTile y = getMulCipherWithDiagonalizedDecodingMatrix(
        b, built(decodingDiagonalsHigh, "decoding"));
    // Both products are still unrescaled and were checked against their diagonals' chain index, so
    // one rescale serves the sum.
    x.add(y);
    x.rescaleRaw();
    return x;
  }
  if (config.slot2coefViaFFT)
    return slot2coefFFT(a);
  CTile x = getMulCipherWithDiagonalizedDecodingMatrix(
      a, built(decodingRealsDiagonals, "decoding"));
  x.rescaleRaw();
  return x;
}

// Runs the tile through two chains of layers, plain and mirrored, and adds the outcomes. Each
// chain works in place, hence the two copies. The rescales wait until after the addition, so they
// are paid once and not per chain.
CTile SealBootstrapUtils::slot2coefFFT(const CTile& tile) const
{
  const bool verbose = config.verbose > VERBOSITY_NONE;
  if (verbose)
    std::cout << "slot2coefFFT" << std::endl;
  CTile a(tile);
  CTile b(tile);
  fftUtils->processCiphertextByLayers(fftUtils->slot2coefLayers, a);
  fftUtils->processCiphertextByLayers(fftUtils->slot2coefMirrorLayers, b);
  if (verbose) {
    a.debugPrint("FFT1", config.verbose, std::cout);
    b.debugPrint("FFT2", config.verbose, std::cout);
  }
  a.add(b);
  if (verbose)
    a.debugPrint("FFT1+FFT2", config.verbose, std::cout);
  a.rescaleRaw();
  a.rescaleRaw();
  a.assertCorrectScale("bootstrap out", SCALE_WARN_TOLERANCE, 1e-10, true,
                       -1);
  return a;
}

} // namespace kestrova
