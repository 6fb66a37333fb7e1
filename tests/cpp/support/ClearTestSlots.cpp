/*
 * Provides the slot arithmetic and binary input and output that the cleartext test objects share,
 * without keeping any state. Every typed write or read passes through one of two templates that
 * copy an object's raw bytes, so each reader must mirror its writer in type and order. Failures
 * are reported as std::runtime_error.
 */
#include "support/ClearTestSlots.h"

#include <istream>
#include <ostream>
#include <stdexcept>

namespace kestrova {

namespace {

template <typename T>
void writePod(std::ostream& out, const T& v)
{
  out.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

template <typename T>
T readPod(std::istream& in)
{
  T v{};
  in.read(reinterpret_cast<char*>(&v), sizeof(T));
  // A short read sets the stream's fail state, so a partly filled value is never returned.
  if (!in || in.gcount() != static_cast<std::streamsize>(sizeof(T)))
    throw std::runtime_error("ClearTest: truncated stream");
  return v;
}

} // namespace

ClearTestSlots::Slots ClearTestSlots::unscaled(const Slots& encoded,
                                               double scale)
{
  Slots res(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i)
    res[i] = encoded[i] / scale;
  return res;
}

ClearTestSlots::Slots ClearTestSlots::rotated(const Slots& encoded, int n)
{
  const int64_t s = static_cast<int64_t>(encoded.size());
  Slots res(encoded.size());
  // The second modulo brings negative remainders back into range: with 4 slots, n = -1 and i = 0,
  // -1 becomes 3. The 64-bit index keeps i + n from overflowing, and with no slots the body never
  // divides by zero.
  for (int64_t i = 0; i < s; ++i)
    res[i] = encoded[(((i + n) % s) + s) % s];
  return res;
}

void ClearTestSlots::writeCount(std::ostream& out, const Slots& encoded)
{
  writeInt32(out, static_cast<int32_t>(encoded.size()));
}

int32_t ClearTestSlots::readCount(std::istream& in, int slotCount)
{
  const int32_t n = readInt32(in);
  // Checked before the caller sizes a vector with the count, so a corrupt stream can't request a
  // negative or huge allocation.
  if (n < 0 || n > slotCount)
    throw std::runtime_error("ClearTest: bad value count " + std::to_string(n));
  return n;
}

void ClearTestSlots::writeValues(std::ostream& out, const Slots& encoded)
{
  for (const auto& v : encoded) {
    writeDouble(out, v.real());
    writeDouble(out, v.imag());
  }
}

ClearTestSlots::Slots ClearTestSlots::readValues(std::istream& in,
                                                 int32_t count)
{
  Slots vals(count);
  for (auto& v : vals) {
    // Two separate statements fix the read order; as constructor arguments the two reads could run
    // in either order.
    const double re = readDouble(in);
    const double im = readDouble(in);
    v = std::complex<double>(re, im);
  }
  return vals;
}

void ClearTestSlots::writeInt32(std::ostream& out, int32_t v)
{
  writePod(out, v);
}

void ClearTestSlots::writeDouble(std::ostream& out, double v)
{
  writePod(out, v);
}

void ClearTestSlots::writeByte(std::ostream& out, uint8_t v)
{
  writePod(out, v);
}

int32_t ClearTestSlots::readInt32(std::istream& in)
{
  return readPod<int32_t>(in);
}

double ClearTestSlots::readDouble(std::istream& in)
{
  return readPod<double>(in);
}

uint8_t ClearTestSlots::readByte(std::istream& in)
{
  return readPod<uint8_t>(in);
}

void ClearTestSlots::checkLowerChainIndex(int current,
                                          int chainIndex,
                                          const std::string& what)
{
  // Staying at the same index is allowed. From 3, the indexes 3 down to 0 pass, 4 is refused as a
  // raise and -1 as negative.
  if (chainIndex > current)
    throw std::runtime_error("ClearTest: cannot raise " + what + " from " +
                             std::to_string(current) + " to " +
                             std::to_string(chainIndex));
  if (chainIndex < 0)
    throw std::runtime_error("ClearTest: negative chain index " +
                             std::to_string(chainIndex));
}

} // namespace kestrova
