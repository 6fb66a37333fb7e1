#include "hebase/mockup/CircuitPlaintext.h"

#include <iostream>

#include "hebase/mockup/CircuitContext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

CircuitPlaintext::CircuitPlaintext(const CircuitContext& context)
    : TrackingPlaintext(context),
      id(context.circuit.getNewNodeId()),
      circuitContext(context)
{
}

CircuitPlaintext::CircuitPlaintext(const CircuitPlaintext& src)
    : TrackingPlaintext(src),
      rawVals(src.rawVals),
      id(src.id),
      encodedFromMTile(src.encodedFromMTile),
      circuitContext(src.circuitContext)
{
}

CircuitPlaintext::~CircuitPlaintext() = default;

std::shared_ptr<AbstractPlaintext> CircuitPlaintext::doClone() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

std::streamoff CircuitPlaintext::save(std::ostream& out) const
{
  std::streamoff start = out.tellp();
  TrackingPlaintext::save(out);
  BinIoUtils::writeComplexVector(out, rawVals);
  BinIoUtils::writeBool(out, encodedFromMTile);
  return out.tellp() - start;
}

std::streamoff CircuitPlaintext::load(std::istream& in)
{
  std::streamoff start = in.tellg();
  int ci = readSavedChainIndex(in);
  std::vector<std::complex<double>> vals =
      BinIoUtils::readComplexVector(in, slotCount());
  // The saved flag is read and dropped: the node that a message-tile
  // plaintext stood for is not part of the saved data.
  BinIoUtils::readBool(in);
  completeLoad(ci);
  rawVals.swap(vals);
  encodedFromMTile = false;
  id = circuitContext.circuit.getNewNodeId();
  return in.tellg() - start;
}

void CircuitPlaintext::setScale(double) {}

} // namespace kestrova
