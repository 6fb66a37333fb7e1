/*
 * Compares, saves, loads and prints the settings record of a tensor circuit. save and load are
 * mirror images: the fields go through BinIoUtils in one fixed order, which differs from the order
 * of declaration, and an optional value is preceded by a flag saying whether it is there. A field
 * added to the record therefore has to go into both at the same place, and into operator== as
 * well. load fills a separate record and assigns it in one step at the end.
 */
#include "ai/tc/TensorCircuitConfig.h"

#include <istream>
#include <ostream>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

TensorCircuitConfig::~TensorCircuitConfig() = default;

bool TensorCircuitConfig::operator==(const TensorCircuitConfig& o) const
{
  // Covers each field, spare ones and verbosity included, so two records that differ only in print
  // level are unequal. An empty optional equals another empty one but not one that holds false or
  // 0.
  return verbosity == o.verbosity && channelsLast == o.channelsLast &&
         spareFlag1 == o.spareFlag1 && fixedBatchSize == o.fixedBatchSize &&
         spareFlag2 == o.spareFlag2 &&
         spareOptionalFlag == o.spareOptionalFlag &&
         spareOptionalInt == o.spareOptionalInt &&
         plainPolyActivationCoeffsInEncryptedNn ==
             o.plainPolyActivationCoeffsInEncryptedNn &&
         plainBatchNormInEncryptedNn == o.plainBatchNormInEncryptedNn &&
         spareFlag3 == o.spareFlag3 && mode == o.mode &&
         isEncryptedMode == o.isEncryptedMode && spareFlag4 == o.spareFlag4 &&
         spareInt == o.spareInt;
}

std::streamoff TensorCircuitConfig::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, verbosity);
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, spareFlag1);
  BinIoUtils::writeBool(out, fixedBatchSize);
  BinIoUtils::writeBool(out, spareFlag2);
  BinIoUtils::writeBool(out, spareOptionalFlag.has_value());
  if (spareOptionalFlag.has_value())
    BinIoUtils::writeBool(out, *spareOptionalFlag);
  BinIoUtils::writeBool(out, spareOptionalInt.has_value());
  if (spareOptionalInt.has_value())
    BinIoUtils::writeInt32(out, *spareOptionalInt);
  BinIoUtils::writeBool(out, spareFlag3);
  // The length is not checked here; TensorCircuit::save compares it with MAX_MODE_LENGTH before it
  // calls this method.
  BinIoUtils::writeString(out, mode);
  BinIoUtils::writeBool(out, isEncryptedMode);
  BinIoUtils::writeBool(out, spareFlag4);
  BinIoUtils::writeBool(out, plainPolyActivationCoeffsInEncryptedNn);
  BinIoUtils::writeBool(out, plainBatchNormInEncryptedNn);
  BinIoUtils::writeInt32(out, spareInt);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff TensorCircuitConfig::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Read into a fresh record so that a refused read changes nothing.
  TensorCircuitConfig r;
  r.verbosity = BinIoUtils::readInt32(in);
  r.channelsLast = BinIoUtils::readBool(in);
  r.spareFlag1 = BinIoUtils::readBool(in);
  r.fixedBatchSize = BinIoUtils::readBool(in);
  r.spareFlag2 = BinIoUtils::readBool(in);
  // The first readBool is the presence flag and the second the value. When the flag is false the
  // optional stays empty, as r starts from the defaults, so an older value of this object does not
  // survive the load.
  if (BinIoUtils::readBool(in))
    r.spareOptionalFlag = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in))
    r.spareOptionalInt = BinIoUtils::readInt32(in);
  r.spareFlag3 = BinIoUtils::readBool(in);
  r.mode = BinIoUtils::readString(in, MAX_MODE_LENGTH + 1);
  r.isEncryptedMode = BinIoUtils::readBool(in);
  r.spareFlag4 = BinIoUtils::readBool(in);
  r.plainPolyActivationCoeffsInEncryptedNn = BinIoUtils::readBool(in);
  r.plainBatchNormInEncryptedNn = BinIoUtils::readBool(in);
  r.spareInt = BinIoUtils::readInt32(in);
  *this = r;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void TensorCircuitConfig::debugPrint(const std::string& title,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << ": ";
  // this-> picks the field, because the parameter of the same name hides it. The parameter decides
  // whether to print, the field is what gets printed.
  out << "TensorCircuitConfig verbosity=" << this->verbosity
      << " channelsLast=" << channelsLast
      << " fixedBatchSize=" << fixedBatchSize << " mode=" << mode
      << " isEncryptedMode=" << isEncryptedMode << std::endl;
}

} // namespace kestrova
