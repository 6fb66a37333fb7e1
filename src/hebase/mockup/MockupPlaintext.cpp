/*
 * Holds clear complex values in place of an encoded polynomial and applies plaintext operations to
 * them directly. Loading and changing the chain index both report the values to the mockup
 * context, at the chain index then in force. Saving and loading mirror each other field by field:
 * base header, scale, values.
 */
#include "hebase/mockup/MockupPlaintext.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "hebase/impl/BackendCast.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupEncoder.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

MockupPlaintext::MockupPlaintext(const MockupContext& context)
    : TrackingPlaintext(context), mockupContext(context)
{
}

// mockupContext is a reference, so a copy shares the source's context, which must outlive both;
// the values themselves are copied.
MockupPlaintext::MockupPlaintext(const MockupPlaintext& src)
    : TrackingPlaintext(src),
      rawVals(src.rawVals),
      scale(src.scale),
      allZeroes(src.allZeroes),
      mockupContext(src.mockupContext)
{
}

MockupPlaintext::~MockupPlaintext() = default;

std::shared_ptr<AbstractPlaintext> MockupPlaintext::doClone() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::streamoff MockupPlaintext::save(std::ostream& out) const
{
  std::streamoff n = TrackingPlaintext::save(out);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeComplexLongDoubleVector(out, rawVals);
  // n covers the base header; the rest is 8 bytes of scale, 4 of count and 16 per value, so 3
  // values add 60 bytes to n.
  return n + 8 + 4 + 16 * static_cast<std::streamoff>(rawVals.size());
}

std::streamoff MockupPlaintext::load(std::istream& in)
{
  // Everything is read before anything changes.
  int ci = readSavedChainIndex(in);
  double s = BinIoUtils::readDouble(in);
  // A negative slot count becomes a limit of 0.
  std::vector<std::complex<long double>> vals =
      BinIoUtils::readComplexLongDoubleVector(in, std::max(0, slotCount()));
  validateLoadedValues(ci, s, vals.size(), "plaintext");
  const int previousChainIndex = getRawChainIndex();
  completeLoad(ci);
  try {
    // Runs after completeLoad because the record is made at the new chain index, and before scale
    // and values are replaced, so a throw leaves those two untouched.
    mockupContext.updateSeenValues(vals, getChainIndex());
  } catch (...) {
    // A loaded chain index outside the tracked range: the plaintext keeps
    // what it held before the load.
    setRawChainIndex(previousChainIndex);
    throw;
  }
  scale = s;
  rawVals.swap(vals);
  // The mark describes the values held: a stale mark would let zero-pruning
  // skip real data.
  allZeroes = MockupEncoder::isAllZeros(rawVals);
  return 4 + 8 + 4 + 16 * static_cast<std::streamoff>(rawVals.size());
}

void MockupPlaintext::add(const AbstractPlaintext& other)
{
  KestrovaTimer timer("MockupPlaintext::add");
  const MockupPlaintext& o = backendCast<MockupPlaintext>(other, he, "a plaintext");
  // A longer operand is accepted and its extra slots are ignored; a shorter one is refused before
  // any slot changes, since the loop would read past its end.
  if (o.rawVals.size() < rawVals.size()) {
    throw std::invalid_argument(
        "MockupPlaintext::add - the operand holds " +
        std::to_string(o.rawVals.size()) + " values while this plaintext holds " +
        std::to_string(rawVals.size()));
  }
  for (size_t i = 0; i < rawVals.size(); ++i)
    rawVals[i] += o.rawVals[i];
}

void MockupPlaintext::setChainIndex(int ci)
{
  TrackingPlaintext::setChainIndex(ci);
  // The base call comes first, and the index is read back instead of using ci, so the record is
  // made at the index the plaintext really holds.
  mockupContext.updateSeenValues(rawVals, getChainIndex());
}

void MockupPlaintext::setScale(double s)
{
  scale = s;
}

double MockupPlaintext::getScale() const
{
  return scale;
}

bool MockupPlaintext::isAllZeroes() const
{
  return allZeroes;
}

// With n = 1 the slots a, b, c, d become b, c, d, a; with n = -1 they become d, a, b, c.
void MockupPlaintext::rotate(int n)
{
  KestrovaTimer timer("MockupPlaintext::rotate");
  MockupEncoder::rotateSlots(rawVals, n);
}

} // namespace kestrova
