/*
 * Compares, writes and reads a network's options, and guards access to the circuit and network
 * linked to them. Saving and loading must visit the fields in the same order, since the record
 * carries no field names. A context passes both calls on to its config, so its links have to be
 * set again after loading.
 */
#include "ai/nn/NeuralNetConfig.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

int32_t NeuralNetConfig::verbosity = 0;

// Two unset optionals are equal, and an unset one differs from any set value. The static verbosity
// belongs to no single config and is neither compared nor saved.
bool NeuralNetConfig::operator==(const NeuralNetConfig& o) const
{
  return channelsLast == o.channelsLast &&
         clearForPhysicalPadding == o.clearForPhysicalPadding &&
         normalizePolyActivation == o.normalizePolyActivation &&
         polyActivationEvalType == o.polyActivationEvalType &&
         allowConvInternalStride == o.allowConvInternalStride &&
         extraLowMemory == o.extraLowMemory && fitMode == o.fitMode;
}

std::streamoff NeuralNetConfig::save(std::ostream& out) const
{
  const std::streamoff start = out.tellp();
  BinIoUtils::writeBool(out, channelsLast);
  BinIoUtils::writeBool(out, clearForPhysicalPadding);
  BinIoUtils::writeBool(out, normalizePolyActivation.has_value());
  if (normalizePolyActivation.has_value())
    BinIoUtils::writeBool(out, *normalizePolyActivation);
  BinIoUtils::writeBool(out, polyActivationEvalType.has_value());
  if (polyActivationEvalType.has_value())
    BinIoUtils::writeInt32(out, *polyActivationEvalType);
  BinIoUtils::writeBool(out, allowConvInternalStride);
  BinIoUtils::writeBool(out, extraLowMemory);
  BinIoUtils::writeBool(out, fitMode);
  // The count comes from stream positions, so the stream must report them. A record takes 7 bytes
  // with both optionals unset and 12 with both set.
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff NeuralNetConfig::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // Read into a copy so that a refused read changes nothing.
  NeuralNetConfig r = *this;
  r.channelsLast = BinIoUtils::readBool(in);
  r.clearForPhysicalPadding = BinIoUtils::readBool(in);
  // The value byte exists only after a present byte of 1; reading it regardless would shift every
  // later field.
  if (BinIoUtils::readBool(in))
    r.normalizePolyActivation = BinIoUtils::readBool(in);
  if (BinIoUtils::readBool(in)) {
    const int32_t type = BinIoUtils::readInt32(in);
    // The range is checked on the raw integer, before the cast, so no value outside the
    // enumerators reaches the field.
    if (type < PATERSONSTOCKMAYER || type > NUMERICAL_STABILITY)
      throw std::runtime_error("NeuralNetConfig: polyActivationEvalType " +
                               std::to_string(type) +
                               " is not an evaluation type (0 to 3)");
    r.polyActivationEvalType = static_cast<EvalType>(type);
  }
  r.allowConvInternalStride = BinIoUtils::readBool(in);
  r.extraLowMemory = BinIoUtils::readBool(in);
  r.fitMode = BinIoUtils::readBool(in);
  *this = r;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// The links are not owned, so destroying a context leaves the circuit and the network alive.
NeuralNetContext::~NeuralNetContext() = default;

TensorCircuit& NeuralNetContext::getTensorCircuit() const
{
  always_assert(tensorCircuit != NULL);
  return *tensorCircuit;
}

const HeModel& NeuralNetContext::getNeuralNet() const
{
  always_assert(neuralNet != NULL);
  return *neuralNet;
}

std::streamoff NeuralNetContext::save(std::ostream& out) const
{
  return config.save(out);
}

std::streamoff NeuralNetContext::load(std::istream& in)
{
  return config.load(in);
}

} // namespace kestrova
