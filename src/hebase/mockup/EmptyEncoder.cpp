/*
 * Does an encoder's bookkeeping without any arithmetic: an operation counts itself in the context
 * first, then stamps its target. Both encode overloads go through encodeImpl, which puts the
 * plaintext on the default device, while encrypt and decrypt copy chain index and device from
 * source to target. An index given at encoding therefore travels through to decryption. The
 * context is held by reference and must outlive the encoder.
 */
#include "hebase/mockup/EmptyEncoder.h"

#include "hebase/RunStats.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/TrackingCiphertext.h"

namespace kestrova {

EmptyEncoder::EmptyEncoder(const EmptyContext& context) : emptyContext(context)
{
}

EmptyEncoder::~EmptyEncoder() = default;

void EmptyEncoder::setDefaultScale(double scale)
{
  defaultScale = scale;
}

double EmptyEncoder::getDefaultScale(int) const
{
  return defaultScale;
}

void EmptyEncoder::restoreDefaultScale()
{
  defaultScale = 1.0;
}

void EmptyEncoder::encodeImpl(AbstractPlaintext& p, int chainIndex) const
{
  // Counted at the requested index, before p changes, so the count stands even if setChainIndex
  // then throws.
  emptyContext.increaseOpCounter(RunStats::ENCODE, chainIndex,
                                 defaultDevice.getType());
  p.setChainIndex(chainIndex);
  p.toDevice(defaultDevice.getType(), defaultDevice.getId());
}

void EmptyEncoder::encode(AbstractPlaintext& p,
                          const std::vector<double>&,
                          int chainIndex) const
{
  encodeImpl(p, chainIndex);
}

void EmptyEncoder::encode(AbstractPlaintext& p,
                          const std::vector<std::complex<double>>&,
                          int chainIndex) const
{
  encodeImpl(p, chainIndex);
}

std::vector<double> EmptyEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  emptyContext.increaseOpCounter(RunStats::DECODE_DOUBLE, p.getChainIndex(),
                                 p.getCurrentDevice().getType());
  // The length comes from the context, not from what was encoded: with 8 slots, encoding 3 values
  // still decodes to 8 zeros.
  return std::vector<double>(emptyContext.slotCount(), 0.0);
}

std::vector<std::complex<double>> EmptyEncoder::decodeComplex(
    const AbstractPlaintext& p) const
{
  emptyContext.increaseOpCounter(RunStats::DECODE_DOUBLE, p.getChainIndex(),
                                 p.getCurrentDevice().getType());
  return std::vector<std::complex<double>>(emptyContext.slotCount(), 0.0);
}

void EmptyEncoder::encrypt(AbstractCiphertext& c,
                           const AbstractPlaintext& p) const
{
  Device d = p.getCurrentDevice();
  emptyContext.increaseOpCounter(RunStats::ENCRYPT, p.getChainIndex(),
                                 d.getType());
  // The pointer form of dynamic_cast gives null instead of throwing, so a ciphertext of another
  // type falls back to receiving the chain index alone.
  if (auto* tracking = dynamic_cast<TrackingCiphertext*>(&c))
    tracking->setFreshAtChainIndex(p.getChainIndex());
  else
    c.setChainIndex(p.getChainIndex());
  c.toDevice(d.getType(), d.getId());
}

void EmptyEncoder::decrypt(AbstractPlaintext& p,
                           const AbstractCiphertext& c) const
{
  Device d = c.getCurrentDevice();
  emptyContext.increaseOpCounter(RunStats::DECRYPT, c.getChainIndex(),
                                 d.getType());
  p.setChainIndex(c.getChainIndex());
  p.toDevice(d.getType(), d.getId());
}

const HeContext& EmptyEncoder::getHeContext() const
{
  return emptyContext;
}

} // namespace kestrova
