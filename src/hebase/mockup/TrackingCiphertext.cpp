#include "hebase/mockup/TrackingCiphertext.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/TrackingContext.h"

namespace kestrova {

namespace {

// The first check of every two-operand operation: both operands on the same
// device. otherName names the operand in the message ("the plaintext").
void requireSameDevice(const Device& mine,
                       const Device& theirs,
                       const std::string& otherName)
{
  if (mine != theirs) {
    throw std::runtime_error(
        "Operands are not in the same device (CPU / GPU). This ciphertext is "
        "on " +
        mine.toString() + " while " + otherName + " is on " +
        theirs.toString());
  }
}

// The error for operands at chain indexes that the traits do not let match.
std::invalid_argument mismatchingChainIndexes(int mine,
                                              const std::string& otherName,
                                              int theirs)
{
  return std::invalid_argument(
      "TrackingCiphertext: mismatching chain indexes. This ciphertext: " +
      std::to_string(mine) + ", " + otherName + ": " + std::to_string(theirs));
}

} // namespace

TrackingCiphertext::TrackingCiphertext(const TrackingContext& context)
    : TrackingObject(context)
{
}

TrackingCiphertext::TrackingCiphertext(const TrackingCiphertext& src)
    : TrackingObject(src), polynomials(src.polynomials)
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

bool TrackingCiphertext::refusesAlike(const AbstractCiphertext& other) const
{
  // The fields themselves, without the queries' trait lookups: a tile
  // tensor asks this of every tile before most operations.
  if (typeid(*this) != typeid(other))
    return false;
  const auto& o = static_cast<const TrackingCiphertext&>(other);
  return chainIndex == o.chainIndex && device == o.device &&
         isEmpty() == o.isEmpty() && getScale() == o.getScale();
}

void TrackingCiphertext::validateAndMakeCompatible(
    const AbstractCiphertext& other)
{
  he.validateSameContext(other.getHeContext());
  requireSameDevice(getCurrentDevice(), other.getCurrentDevice(),
                    "the other ciphertext");
  int c = getChainIndex();
  int o = other.getChainIndex();
  if (c == o)
    return;
  if (he.getTraits().automaticallyMatchChainIndicesReduce()) {
    chainIndex = std::min(chainIndex, o);
    return;
  }
  throw mismatchingChainIndexes(c, "other ciphertext", o);
}

std::shared_ptr<AbstractPlaintext> TrackingCiphertext::validateAndMakeCompatible(
    const AbstractPlaintext& other)
{
  he.validateSameContext(other.getHeContext());
  requireSameDevice(getCurrentDevice(), other.getCurrentDevice(),
                    "the plaintext");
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
  throw mismatchingChainIndexes(c, "other plaintext", p);
}

int TrackingCiphertext::polynomialCountOf(const AbstractCiphertext& c)
{
  const auto* tracking = dynamic_cast<const TrackingCiphertext*>(&c);
  return tracking != nullptr ? tracking->polynomials : FRESH_POLYNOMIALS;
}

void TrackingCiphertext::completeLoad(int loadedChainIndex)
{
  TrackingObject::completeLoad(loadedChainIndex);
  polynomials = FRESH_POLYNOMIALS;
}

void TrackingCiphertext::countProductPolynomials(const AbstractCiphertext& other)
{
  // other may be this very object (a square): read before it is written.
  // Only "more than 2" matters: the count stops growing at a bound no
  // backend reaches, so that no chain of raw products overflows it.
  polynomials = std::min(polynomials + polynomialCountOf(other) - 1, MAX_POLYNOMIALS);
}

void TrackingCiphertext::countSumPolynomials(const AbstractCiphertext& other)
{
  polynomials = std::max(polynomials, polynomialCountOf(other));
}

} // namespace kestrova
