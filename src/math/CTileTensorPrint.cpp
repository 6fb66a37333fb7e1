// Debug printing and the integrity check of ciphertext tile tensors. Both
// decrypt into a plaintext tile tensor and use its printing and check.

#include "math/CTileTensor.h"

#include <cmath>
#include <ios>
#include <iostream>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

// Prints a tensor in stages set by verbosity, and checks its integrity, by decrypting into a
// temporary plaintext tensor. The header needs no key; the content needs a mockup context or a
// secret key. Both methods leave the ciphertexts unchanged, and printing requires a packed tensor
// whereas the check accepts an unpacked one.
void CTileTensor::debugPrint(const std::string& title,
                             Verbosity verbosity,
                             std::ostream& out) const
{
  validatePacked();
  if (verbosity == VERBOSITY_NONE)
    return;
  const HeTraits& traits = he->getTraits();
  PrintUtils::printTitle(out, "CTileTensor", title);
  out << " " << shape.toString(VERBOSITY_REGULAR);
  printLazyInfo(out);
  out << " packed=" << isPacked;
  if (traits.supportsExplicitChainIndices())
    out << " CI=" << getChainIndex();
  if (traits.supportsScaledEncoding())
    out << " logscale=" << std::log(getScale()) / std::log(2.0) << " ";
  out << " tiles=" << getNumUsedTiles();
  {
    // Fixed notation and precision stay set on a stream, so the caller's format is saved and put
    // back. A usage of 1610612736 bytes prints as 1.500 GB.
    std::ios state(nullptr);
    state.copyfmt(out);
    out << " memory=" << std::fixed;
    out.precision(3);
    out << getEstimatedMemoryUsageBytes() / 1073741824.0 << " GB"
        << std::endl;
    out.copyfmt(state);
  }
  if (verbosity == VERBOSITY_LOW)
    return;

  const auto printContent = [&] {
    PTileTensor plain(*he);
    TTEncoder(*he, NONE).decrypt(plain, *this);
    plain.debugPrintContent(out);
  };
  if (traits.isMockup()) {
    out << "(MOCKUP)" << std::endl;
    printContent();
  } else if (he->isMultiParty()) {
    // Tested before hasSecretKey, so a multi-party context hides the content even if it holds a
    // secret key.
    out << "MULTI KEY - content hidden" << std::endl;
  } else if (he->hasSecretKey()) {
    printContent();
  } else {
    out << "NO SECRET KEY - content hidden" << std::endl;
  }
  if (verbosity < VERBOSITY_DETAILED)
    return;

  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  printTiles(out, verbosity == VERBOSITY_EXTRA_DETAILED
                      ? VERBOSITY_EXTRA_DETAILED
                      : VERBOSITY_REGULAR);
}

double CTileTensor::assertIntegrity(double epsilon) const
{
  // Nothing is checked for an unpacked tensor; 1.0 is returned.
  if (!isPacked)
    return 1.0;
  shape.validate();
  std::vector<int> extents(tiles.getExtents().begin(),
                           tiles.getExtents().end());
  if (extents != shape.getExternalSizes())
    throw std::runtime_error("External tensor extents " +
                             PrintUtils::toString(extents) +
                             " mismatch shape " +
                             shape.toString(VERBOSITY_REGULAR));
  TTEncoder ttEncoder(*he, NONE);
  // Noise added at decryption would count as deviation in the comparison against epsilon.
  ttEncoder.getEncoder().setDecryptAddedNoiseEnabled(false);
  PTileTensor plain(*he);
  ttEncoder.decrypt(plain, *this);
  return plain.assertIntegrity(epsilon);
}

} // namespace kestrova
