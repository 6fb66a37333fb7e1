#include "support/ClearTestPlaintext.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support/ClearTestContext.h"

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
  if (!in || in.gcount() != static_cast<std::streamsize>(sizeof(T)))
    throw std::runtime_error("ClearTest: truncated stream");
  return v;
}

} // namespace

ClearTestPlaintext::ClearTestPlaintext(const ClearTestContext& he)
    : AbstractPlaintext(he)
{
}

ClearTestPlaintext::~ClearTestPlaintext() = default;

const ClearTestContext& ClearTestPlaintext::ctx() const
{
  return static_cast<const ClearTestContext&>(he);
}

std::vector<std::complex<double>> ClearTestPlaintext::values() const
{
  std::vector<std::complex<double>> res(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i)
    res[i] = encoded[i] / scale;
  return res;
}

std::shared_ptr<AbstractPlaintext> ClearTestPlaintext::doClone() const
{
  return std::make_shared<ClearTestPlaintext>(*this);
}

std::streamoff ClearTestPlaintext::save(std::ostream& stream) const
{
  const auto start = stream.tellp();
  writePod<int32_t>(stream, static_cast<int32_t>(encoded.size()));
  writePod<int32_t>(stream, chainIndex);
  writePod<double>(stream, scale);
  for (const auto& v : encoded) {
    writePod<double>(stream, v.real());
    writePod<double>(stream, v.imag());
  }
  return stream.tellp() - start;
}

std::streamoff ClearTestPlaintext::load(std::istream& stream)
{
  const auto start = stream.tellg();
  const int32_t n = readPod<int32_t>(stream);
  if (n < 0 || n > slotCount())
    throw std::runtime_error("ClearTest: bad value count " + std::to_string(n));
  const int32_t ci = readPod<int32_t>(stream);
  const double s = readPod<double>(stream);
  std::vector<std::complex<double>> vals(n);
  for (auto& v : vals) {
    const double re = readPod<double>(stream);
    const double im = readPod<double>(stream);
    v = std::complex<double>(re, im);
  }
  encoded = vals;
  chainIndex = ci;
  scale = s;
  return stream.tellg() - start;
}

void ClearTestPlaintext::setChainIndex(int ci)
{
  if (ci > chainIndex)
    throw std::runtime_error("ClearTest: cannot raise plaintext chain index from " +
                             std::to_string(chainIndex) + " to " +
                             std::to_string(ci));
  if (ci < 0)
    throw std::runtime_error("ClearTest: negative chain index " +
                             std::to_string(ci));
  chainIndex = ci;
  ctx().record("pt.setChainIndex(" + std::to_string(ci) + ")");
}

int ClearTestPlaintext::getChainIndex() const
{
  return chainIndex;
}

void ClearTestPlaintext::setScale(double s)
{
  scale = s;
}

double ClearTestPlaintext::getScale() const
{
  return scale;
}

int ClearTestPlaintext::slotCount() const
{
  return ctx().slotCount();
}

// ----- Extended variant -----

ClearTestPlaintextExt::ClearTestPlaintextExt(const ClearTestContext& he)
    : ClearTestPlaintext(he)
{
}

std::shared_ptr<AbstractPlaintext> ClearTestPlaintextExt::doClone() const
{
  return std::make_shared<ClearTestPlaintextExt>(*this);
}

void ClearTestPlaintextExt::toDevice(DeviceType type, int id)
{
  device = Device(type, id);
  ctx().record("pt.toDevice(" + device.toString() + ")");
}

Device ClearTestPlaintextExt::getCurrentDevice() const
{
  return device;
}

void ClearTestPlaintextExt::add(const AbstractPlaintext& other)
{
  const auto& o = dynamic_cast<const ClearTestPlaintext&>(other);
  std::vector<std::complex<double>> a = values();
  const std::vector<std::complex<double>> b = o.values();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    encoded[i] = (a[i] + b[i]) * scale;
  ctx().record("pt.add");
}

void ClearTestPlaintextExt::multiplyPlain(const AbstractPlaintext& other)
{
  const auto& o = dynamic_cast<const ClearTestPlaintext&>(other);
  std::vector<std::complex<double>> a = values();
  const std::vector<std::complex<double>> b = o.values();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    encoded[i] = (a[i] * b[i]) * scale;
  ctx().record("pt.multiplyPlain");
}

void ClearTestPlaintextExt::rotate(int n)
{
  const int64_t s = static_cast<int64_t>(encoded.size());
  std::vector<std::complex<double>> res(encoded.size());
  for (int64_t i = 0; i < s; ++i)
    res[i] = encoded[(((i + n) % s) + s) % s];
  encoded = res;
  ctx().record("pt.rotate(" + std::to_string(n) + ")");
}

bool ClearTestPlaintextExt::isAllZeroes() const
{
  for (const auto& v : encoded)
    if (v != std::complex<double>(0, 0))
      return false;
  return true;
}

} // namespace kestrova
