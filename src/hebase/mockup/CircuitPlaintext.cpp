#include "hebase/mockup/CircuitPlaintext.h"

#include <iostream>

#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitEncoder.h"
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
      mtileNodeId(src.mtileNodeId),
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
  mtileNodeId = 0;
  id = circuitContext.circuit.getNewNodeId();
  return in.tellg() - start;
}

void CircuitPlaintext::reencode(AbstractPlaintext& target, int chainIndex) const
{
  if (!encodedFromMTile) {
    AbstractPlaintext::reencode(target, chainIndex);
    return;
  }
  // Decoding would give the zeros this plaintext holds in place of the
  // tile: record the tile's encoding at the new chain index instead.
  CircuitEncoder(circuitContext).reencodeMTile(target, *this, chainIndex);
}

void CircuitPlaintext::setScale(double) {}

} // namespace kestrova
