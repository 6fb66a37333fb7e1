// Argmax indicators of all the slots of one ciphertext tile: a rotation
// tournament, an encrypted binary search for a threshold, and repeated
// normalisation and squaring.

#include "math/MinMaxEvaluator.h"

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/FunctionEvaluator.h"

namespace kestrova {

// Dividing by maxDiff brings differences of up to maxDiff down to at most 1. Only the indicators
// survive: the final move overwrites the values in src.
void MinMaxEvaluator::tournamentArgmax(CTile& src, double maxDiff) const
{
  validateOwnContext(he, src);
  const RestoreOnFailure<CTile> keep(src);
  if (maxDiff != 1)
    src.multiplyScalar(1 / maxDiff);
  CTile ind(he);
  tournamentMax(src, ind, 1, he.slotCount(), 1.0);
  src = std::move(ind);
}

// Bisects the range 0 to 1, where the scaled maximum has to lie, halving the step on each pass.
// For a maximum of 0.6 and numIterations 1 the threshold goes from 0.5 to 0.75, and the correction
// after the loop returns it to 0.5.
void MinMaxEvaluator::approxArgmax(CTile& src, int numIterations, double maxDiff) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("MinMaxEvaluator::approxArgmax");
  const RestoreOnFailure<CTile> keep(src);
  const int n = he.slotCount();
  if (maxDiff != 1)
    src.multiplyScalar(1 / maxDiff);
  Encoder encoder(he);
  CTile threshold(he);
  encoder.encodeEncrypt(threshold, std::vector<double>(n, 0.5), -1);
  CTile tmp = src;
  for (int it = 0; it <= numIterations; ++it) {
    threshold.debugPrint("threshold", verbosity, std::cout);
    tmp.sub(threshold);
    tmp.debugPrint("tmp-threshold", verbosity, std::cout);
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    tmp.debugPrint("sign(tmp-threshold)", verbosity, std::cout);
    // With k slots above the threshold, the signs 1 and -1 become 2 - 1/n and -1/n, so the sum is
    // 2k - 1: -1 for k = 0, otherwise at least 1. Dividing by 2n - 1 keeps the next sign input
    // within [-1, 1].
    tmp.addScalar(1 - 1.0 / n);
    tmp.debugPrint("tmp after offsetting range", verbosity, std::cout);
    tmp.innerSum(1, n, false);
    tmp.debugPrint("tmp inner sum", verbosity, std::cout);
    tmp.multiplyScalar(1.0 / (2.0 * n - 1));
    tmp.debugPrint("c0 * (1/(2M-1))", verbosity, std::cout);
    fe.signInPlace(tmp, gRep, fRep, 1.0, false);
    tmp.debugPrint("sign(tmp * (1/(2M-1)))", verbosity, std::cout);
    if (it == numIterations)
      break;
    tmp.multiplyScalar(std::pow(0.5, it + 2));
    tmp.debugPrint("sign(tmp * (1/(2M-1))) * 0.5^{" + std::to_string(it) + "+2}", verbosity,
                   std::cout);
    threshold.add(tmp);
    tmp = src;
    if (verbosity > VERBOSITY_LOW)
      std::cout << std::endl;
  }
  // Subtracts one last step only if no slot was above the threshold. This puts the threshold below
  // the maximum, but other slots within 0.5^(numIterations + 1) of the maximum can be marked too.
  tmp.addScalar(-1);
  tmp.multiplyScalar(std::pow(0.5, numIterations + 2));
  tmp.debugPrint("(final tmp - 1) * 0.5^{" + std::to_string(numIterations) + "+2}", verbosity,
                 std::cout);
  threshold.add(tmp);
  threshold.debugPrint("threshold", verbosity, std::cout);
  src.sub(threshold);
  src.debugPrint("src-threshold", verbosity, std::cout);
  fe.signInPlace(src, gRep, fRep, 1.0, true);
  src.debugPrint("sign(src-threshold)", verbosity, std::cout);
}

void MinMaxEvaluator::argmax(CTile& src, int bitResolution, int numIterations, double maxDiff) const
{
  validateOwnContext(he, src);
  KestrovaTimer timer("MinMaxEvaluator::argmax");
  const RestoreOnFailure<CTile> keep(src);
  const int n = he.slotCount();
  if (verbosity > VERBOSITY_LOW)
    std::cout << "Starting MinMaxEvaluator::argmax" << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  // Inputs from -maxDiff/2 to maxDiff/2 land in [0, 1/n], so the first sum passed to the inverse
  // is at most 1.
  src.multiplyScalar(1 / (n * maxDiff));
  src.addScalar(0.5 / n);
  CTile inv = src;
  for (int i = 0; i < numIterations; ++i) {
    const std::string num = std::to_string(i);
    src.debugPrint("src at start of iteration #" + num, verbosity, std::cout);
    inv.innerSum(1, n, false);
    inv.debugPrint("inv after inner sum iteration #" + num, verbosity, std::cout);
    fe.inversePositiveWithoutScaling(inv, bitResolution);
    inv.debugPrint("inv after inverse iteration #" + num, verbosity, std::cout);
    src.multiply(inv);
    src.debugPrint("src end of iteration #" + num, verbosity, std::cout);
    if (verbosity > VERBOSITY_NONE)
      std::cout << std::endl;
    src.square();
    inv = src;
  }
  src.debugPrint("result", verbosity, std::cout);
}

} // namespace kestrova
