#include "hebase/mockup/TrackingCiphertext.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

TrackingCiphertext::TrackingCiphertext(const TrackingContext& context)
    : TrackingObject(context)
{
}

TrackingCiphertext::TrackingCiphertext(const TrackingCiphertext& src)
    : TrackingObject(src)
{
}

TrackingCiphertext::~TrackingCiphertext() = default;

void TrackingCiphertext::setChainIndex(int ci)
{
  setValidatedChainIndex(ci, chainIndex);
}

void TrackingCiphertext::increaseRotationCounter(int offset) const
{
  trackingContext.increaseRotationCounter(offset, getChainIndex(),
                                          getCurrentDevice().getType());
}

void TrackingCiphertext::validateAndMakeCompatible(
    const AbstractCiphertext& other)
{
  Device mine = getCurrentDevice();
  Device theirs = other.getCurrentDevice();
  if (mine != theirs) {
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is "
        "on " +
        mine.toString() + " while the other ciphertext is on " +
        theirs.toString());
  }
  int c = getChainIndex();
  int o = other.getChainIndex();
  if (c == o)
    return;
  if (he.getTraits().automaticallyMatchChainIndicesReduce()) {
    chainIndex = std::min(chainIndex, o);
    return;
  }
  throw std::invalid_argument(
      "TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(c) + ", other ciphertext: " + std::to_string(o));
}

std::shared_ptr<AbstractPlaintext> TrackingCiphertext::validateAndMakeCompatible(
    const AbstractPlaintext& other)
{
  Device mine = getCurrentDevice();
  Device theirs = other.getCurrentDevice();
  if (mine != theirs) {
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is "
        "on " +
        mine.toString() + " while the plaintext is on " + theirs.toString());
  }
  int c = getChainIndex();
  int p = other.getChainIndex();
  if (c == p)
    return nullptr;
  if (c > p && he.getTraits().automaticallyMatchChainIndicesIncreasePTile()) {
    std::shared_ptr<AbstractPlaintext> raised = he.createAbstractPlain();
    other.reencode(*raised, c);
    return raised;
  }
  if (c < p && he.getTraits().automaticallyMatchChainIndicesReduce()) {
    chainIndex = std::min(chainIndex, p);
    return nullptr;
  }
  throw std::invalid_argument(
      "TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(c) + ", other plaintext: " + std::to_string(p));
}

} // namespace kestrova
