/*
 * Simulates the bookkeeping of a ciphertext without its values: which chain index it is at and how
 * many polynomials it would hold. An operation first makes the operands compatible, which may
 * lower this ciphertext or yield a re-encoded plaintext, and then updates the polynomial count by
 * the rule for a product or a sum. Relinearizations implied along the way go through one virtual
 * hook, so that a subclass can decide how they are counted. Steps that can be refused run before
 * the state they guard is changed, or the state is put back.
 */
#include "hebase/mockup/TrackingCiphertext.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "hebase/HeContext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/BinIoUtils.h"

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
  // Returned, not thrown, so that the throw stands in the calling function and visibly ends it.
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
  // Checked before the relinearization is counted: a refused chain index
  // changes nothing.
  if (he.getTraits().supportsExplicitChainIndices()) {
    he.validateChainIndex(ci, chainIndex);
    // Index -1 means none was set yet, so moving from it is no lowering. The relinearization runs
    // before the new index is stored and is therefore counted at the old, higher one: going from 5
    // to 4 counts it at 5.
    if (chainIndex != -1 && ci < chainIndex)
      relinearizeInside();
  }
  setValidatedChainIndex(ci, chainIndex);
}

// Skips relinearizeInside on purpose: a product of 3 polynomials rescaled from index 5 to 4 still
// holds 3.
void TrackingCiphertext::setRescaledChainIndex(int ci)
{
  setValidatedChainIndex(ci, chainIndex);
}

void TrackingCiphertext::setFreshAtChainIndex(int ci)
{
  const int held = polynomials;
  // Set before the index changes: with a count of 3 left over from the old content, setChainIndex
  // would count a relinearization that an encryption does not make.
  polynomials = FRESH_POLYNOMIALS;
  try {
    setChainIndex(ci);
  } catch (...) {
    polynomials = held;
    throw;
  }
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

// Only this operand can change. At index 5 against 3 it is relinearized if needed and drops to 3;
// at 3 against 5 it stays at 3 and the other keeps its 5, which countSumPolynomials later takes
// into account.
void TrackingCiphertext::validateAndMakeCompatible(
    const AbstractCiphertext& other)
{
  he.validateSameContext(other.getHeContext());
  requireSameDevice(getCurrentDevice(), other.getCurrentDevice(),
                    "the other ciphertext");
  int c = getChainIndex();
  int o = other.getChainIndex();
  // Equal indexes need no trait, so this test precedes the trait checks.
  if (c == o)
    return;
  if (he.getTraits().automaticallyMatchChainIndicesReduce()) {
    // Lowered to the other's chain index, as the backend lowers it.
    if (o < chainIndex)
      relinearizeInside();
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
    // The operand is const, so the higher index goes to a new plaintext: for a ciphertext at 5 and
    // a plaintext at 3, the caller gets one encoded at 5.
    std::shared_ptr<AbstractPlaintext> raised = he.createAbstractPlain();
    other.reencode(*raised, c);
    return raised;
  }
  if (c < p && he.getTraits().automaticallyMatchChainIndicesReduce()) {
    // The ciphertext is already the lower side here, so the minimum keeps its index, and no
    // relinearization is due.
    chainIndex = std::min(chainIndex, p);
    return nullptr;
  }
  throw mismatchingChainIndexes(c, "other plaintext", p);
}

// The pointer form of dynamic_cast gives null for a ciphertext of another kind, which then counts
// as 2.
int TrackingCiphertext::polynomialCountOf(const AbstractCiphertext& c)
{
  const auto* tracking = dynamic_cast<const TrackingCiphertext*>(&c);
  return tracking != nullptr ? tracking->polynomials : FRESH_POLYNOMIALS;
}

std::streamoff TrackingCiphertext::save(std::ostream& out) const
{
  // The short form is 4 bytes. The long one is 12, with the mark first, because the reader must
  // tell the two apart from the first int32 alone.
  if (polynomials == FRESH_POLYNOMIALS)
    return saveChainIndex(out);
  BinIoUtils::writeInt32(out, SAVED_COUNT_MARK);
  const std::streamoff n = saveChainIndex(out);
  BinIoUtils::writeInt32(out, polynomials);
  return n + 8;
}

TrackingCiphertext::SavedHeader TrackingCiphertext::readSavedHeader(
    std::istream& in)
{
  SavedHeader header;
  header.chainIndex = readSavedChainIndex(in);
  // Anything but the mark is itself the chain index, and the default count of 2 applies.
  if (header.chainIndex != SAVED_COUNT_MARK)
    return header;
  header.chainIndex = readSavedChainIndex(in);
  header.polynomials = BinIoUtils::readInt32(in);
  if (header.polynomials < FRESH_POLYNOMIALS ||
      header.polynomials > MAX_POLYNOMIALS)
    throw std::runtime_error(
        "The saved simulated ciphertext holds " +
        std::to_string(header.polynomials) + " polynomials, where from " +
        std::to_string(FRESH_POLYNOMIALS) + " to " +
        std::to_string(MAX_POLYNOMIALS) + " are possible");
  // The range check above has already run, so this catches counts of 3 or more paired with index
  // -1.
  if (header.chainIndex == -1 && header.polynomials != FRESH_POLYNOMIALS)
    throw std::runtime_error(
        "The saved simulated ciphertext holds " +
        std::to_string(header.polynomials) +
        " polynomials at chain index -1: a ciphertext never encrypted holds "
        "no product");
  return header;
}

std::streamoff TrackingCiphertext::load(std::istream& in)
{
  const SavedHeader header = readSavedHeader(in);
  completeLoad(header);
  return header.polynomials == FRESH_POLYNOMIALS ? 4 : 12;
}

// The base step comes first: if it refuses the index, the count is still the old one.
void TrackingCiphertext::completeLoad(const SavedHeader& header)
{
  TrackingObject::completeLoad(header.chainIndex);
  polynomials = header.polynomials;
}

// For counts 3 and 2, this one is relinearized to 2 and the result is 2 + 2 - 1 = 3. Two operands
// of 4 are not relinearized and give 7. other is const, so its relinearization is counted but its
// own count stays.
void TrackingCiphertext::countProductPolynomials(const AbstractCiphertext& other)
{
  // other may be this very object (a square), relinearized once: its count
  // is read after.
  const bool square = &other == this;
  relinearizeInside();
  int theirs = square ? polynomials : polynomialCountOf(other);
  if (!square && theirs == RELINEARIZABLE_POLYNOMIALS) {
    countInnerRelinearization();
    theirs = FRESH_POLYNOMIALS;
  }
  // The count stops growing at a bound no backend reaches, so that no chain
  // of raw products overflows it.
  polynomials = std::min(polynomials + theirs - 1, MAX_POLYNOMIALS);
}

// Expects the chain indexes before any later change. If other holds 3 at index 5 and this holds 2
// at index 4, other counts as 2 and the sum holds 2; at equal indexes the sum holds 3.
void TrackingCiphertext::countSumPolynomials(const AbstractCiphertext& other)
{
  int theirs = polynomialCountOf(other);
  if (theirs == RELINEARIZABLE_POLYNOMIALS &&
      other.getChainIndex() > getChainIndex()) {
    countInnerRelinearization();
    theirs = FRESH_POLYNOMIALS;
  }
  polynomials = std::max(polynomials, theirs);
}

// Acts on exactly 3: 2 needs nothing, and 4 or more stay as they are.
void TrackingCiphertext::relinearizeInside()
{
  if (polynomials != RELINEARIZABLE_POLYNOMIALS)
    return;
  countInnerRelinearization();
  polynomials = FRESH_POLYNOMIALS;
}

void TrackingCiphertext::countInnerRelinearization() const
{
  increaseOpCounter(RunStats::RELINEARIZE);
}

} // namespace kestrova
