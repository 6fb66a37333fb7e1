/*
 * Moves a record of bootstrapping options between memory and three outside forms: JSON for the
 * chain indexes, a fixed binary record and a text signature. Both readers collect the new values
 * apart from the object and assign them only once the reads have succeeded, so a throw leaves the
 * old options in place. save and load must keep the same field order, because the record carries
 * no tags to tell fields apart. Equality and the signature also cover scaleViaMatrices, which the
 * binary record omits.
 */
#include "math/bootstrap/BootstrapConfig.h"

#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace kestrova {

// JSON form: only the two chain indexes, under the caller's prefix (a
// configuration requirement passes "bootstrap_config."). Every other field
// stays out of the JSON form and keeps its value in fromJson.
//
// The JSON operations come first in this file so that the source lines named
// by their initialisation checks stay fixed.
void BootstrapConfig::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "target_chain_index", targetChainIndex);
  jw.setInt(prefix + "min_chain_index_for_bootstrapping",
            minChainIndexForBootstrapping);
}

// Reads what toJson writes; a missing or mistyped key fails in the getter.
void BootstrapConfig::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Both values go into locals first: if the second getter throws, the first member has not been
  // overwritten yet.
  const int target = jw.getInt(prefix + "target_chain_index");
  const int minCi = jw.getInt(prefix + "min_chain_index_for_bootstrapping");
  targetChainIndex = target;
  minChainIndexForBootstrapping = minCi;
}

BootstrapConfig::~BootstrapConfig() = default;

std::streamoff BootstrapConfig::save(std::ostream& out) const
{
  // The record may sit in the middle of a larger stream, so the result is a difference of
  // positions: five 4-byte integers and nine one-byte flags give 20 + 9 = 29.
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, chebyshevIndex);
  BinIoUtils::writeBool(out, supportComplexData);
  BinIoUtils::writeBool(out, duplicateRealInput);
  BinIoUtils::writeInt32(out, targetChainIndex);
  BinIoUtils::writeInt32(out, minChainIndexForBootstrapping);
  BinIoUtils::writeInt32(out, static_cast<int>(verbose));
  // This pair is written in the opposite order to its declaration in the class. load reads it in
  // this same order, so the two methods must change together.
  BinIoUtils::writeBool(out, loadEncMatrices);
  BinIoUtils::writeBool(out, storeEncMatrices);
  BinIoUtils::writeBool(out, slot2coefViaFFT);
  BinIoUtils::writeBool(out, coef2slotViaFFT);
  BinIoUtils::writeBool(out, scaleBeforeMod);
  BinIoUtils::writeBool(out, modViaMockSin);
  BinIoUtils::writeBool(out, modViaMockMod);
  BinIoUtils::writeInt32(out, static_cast<int>(range));
  return out.tellp() - start;
}

std::streamoff BootstrapConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // The copy starts from the current values, not from the defaults, so scaleViaMatrices, which is
  // not in the record, survives the final assignment.
  BootstrapConfig c(*this);
  c.chebyshevIndex = BinIoUtils::readInt32(in);
  c.supportComplexData = BinIoUtils::readBool(in);
  c.duplicateRealInput = BinIoUtils::readBool(in);
  c.targetChainIndex = BinIoUtils::readInt32(in);
  c.minChainIndexForBootstrapping = BinIoUtils::readInt32(in);
  c.verbose = static_cast<Verbosity>(BinIoUtils::readInt32(in));
  c.loadEncMatrices = BinIoUtils::readBool(in);
  c.storeEncMatrices = BinIoUtils::readBool(in);
  c.slot2coefViaFFT = BinIoUtils::readBool(in);
  c.coef2slotViaFFT = BinIoUtils::readBool(in);
  c.scaleBeforeMod = BinIoUtils::readBool(in);
  c.modViaMockSin = BinIoUtils::readBool(in);
  c.modViaMockMod = BinIoUtils::readBool(in);
  c.range = static_cast<BootstrapRange>(BinIoUtils::readInt32(in));
  // One check after the last read is enough, because a stream's fail state persists once set. It
  // must come before the assignment, or half-read values would reach this object.
  if (in.fail())
    throw std::runtime_error(
        "Failed loading BootstrapConfig: the input stream ended early");
  *this = c;
  return in.tellg() - start;
}

namespace {

const char* verbosityName(Verbosity v)
{
  switch (v) {
  case VERBOSITY_NONE:
    return "VERBOSITY_NONE";
  case VERBOSITY_LOW:
    return "VERBOSITY_LOW";
  case VERBOSITY_REGULAR:
    return "VERBOSITY_REGULAR";
  case VERBOSITY_DETAILED:
    return "VERBOSITY_DETAILED";
  case VERBOSITY_EXTRA_DETAILED:
    return "VERBOSITY_EXTRA_DETAILED";
  }
  // Reached when the value matches no case above. getSignature then throws as well, so no
  // signature without a verbosity name is produced.
  throw std::runtime_error("");
}

} // namespace

// Concatenates the fields without separators; flags print as 0 or 1. A default record gives
// "1400-1-1VERBOSITY_NONE111101000" and a newline: 14, two flags, two indexes of -1, the verbosity
// name, then eight flags and the range. Changing the order or the names changes the signature of
// equal records.
std::string BootstrapConfig::getSignature() const
{
  std::ostringstream s;
  s << chebyshevIndex << supportComplexData << duplicateRealInput
    << targetChainIndex << minChainIndexForBootstrapping
    << verbosityName(verbose) << loadEncMatrices << storeEncMatrices
    << slot2coefViaFFT << coef2slotViaFFT << scaleBeforeMod << scaleViaMatrices
    << modViaMockSin << modViaMockMod << static_cast<int>(range) << "\n";
  return s.str();
}

// Fields are compared as stored. A targetChainIndex of -1 therefore differs from the explicit
// index an evaluator would resolve it to, for example -1 against 9.
bool operator==(const BootstrapConfig& a, const BootstrapConfig& b)
{
  return a.chebyshevIndex == b.chebyshevIndex &&
         a.supportComplexData == b.supportComplexData &&
         a.duplicateRealInput == b.duplicateRealInput &&
         a.targetChainIndex == b.targetChainIndex &&
         a.minChainIndexForBootstrapping == b.minChainIndexForBootstrapping &&
         a.verbose == b.verbose && a.storeEncMatrices == b.storeEncMatrices &&
         a.loadEncMatrices == b.loadEncMatrices && a.range == b.range &&
         a.slot2coefViaFFT == b.slot2coefViaFFT &&
         a.coef2slotViaFFT == b.coef2slotViaFFT &&
         a.scaleBeforeMod == b.scaleBeforeMod &&
         a.scaleViaMatrices == b.scaleViaMatrices &&
         a.modViaMockSin == b.modViaMockSin &&
         a.modViaMockMod == b.modViaMockMod;
}

bool operator!=(const BootstrapConfig& a, const BootstrapConfig& b)
{
  return !(a == b);
}

} // namespace kestrova
