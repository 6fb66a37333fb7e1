/*
 * Keeps one packed engine plaintext behind a shared pointer and answers for its level, scale and
 * size. A change never edits that object: setScale copies it, while setChainIndex and load have
 * the encoder build another, and then the pointer is swapped. That is what lets clones share it at
 * no cost. Reads go through getPlaintext, which throws while nothing is held, so a fresh object
 * must first be encoded, loaded or given a plaintext.
 */
#include "hebase/openfhe/OpenFheDcrtPlaintext.h"

#include <complex>
#include <stdexcept>

#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheContext.h"
#include "hebase/openfhe/OpenFheFields.h"
#include "rlwe/CryptoContext.h"
#include "hebase/openfhe/OpenFheDcrtEncoder.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

OpenFheDcrtPlaintext::OpenFheDcrtPlaintext(const OpenFheContext& he) : AbstractPlaintext(he), he(he) {}

OpenFheDcrtPlaintext::~OpenFheDcrtPlaintext() = default;

const rlwe::fhe::Plaintext& OpenFheDcrtPlaintext::getPlaintext() const
{
  if (!pt)
    throw std::runtime_error("OpenFheDcrtPlaintext - plaintext is empty");
  return pt;
}

std::shared_ptr<AbstractPlaintext> OpenFheDcrtPlaintext::doClone() const
{
  auto res = std::make_shared<OpenFheDcrtPlaintext>(he);
  // Only the pointer is copied, so both objects hold the same plaintext until one of them swaps
  // its own.
  res->pt = pt;
  return res;
}

std::shared_ptr<OpenFheDcrtEncoder> OpenFheDcrtPlaintext::getEncoder() const
{
  return std::dynamic_pointer_cast<OpenFheDcrtEncoder>(he.getEncoder());
}

int OpenFheDcrtPlaintext::slotCount() const
{
  return he.slotCount();
}

int64_t OpenFheDcrtPlaintext::getEstimatedMemoryUsageBytes() const
{
  if (isEmpty())
    return 0;
  // For example, 8192 coefficients and 4096 complex values with no integers give 8192 * 8 + 4096 *
  // 16 = 131072 bytes. Each clone reports the shared plaintext in full.
  return static_cast<int64_t>(pt->encoded.coeff_count() * sizeof(uint64_t) +
                              pt->values.size() * sizeof(std::complex<double>) +
                              pt->packedValues.size() * sizeof(int64_t));
}

int OpenFheDcrtPlaintext::getChainIndex() const
{
  return he.openFheLevelToChainIndex(getPlaintext()->GetLevel());
}

double OpenFheDcrtPlaintext::getScale() const
{
  return getPlaintext()->GetScalingFactor();
}

void OpenFheDcrtPlaintext::setScale(double scale)
{
  if (he.getSchemeName() == HE_SCHEME_BGV) {
    OpenFheBgvContext::checkScaleUnchanged("OpenFheDcrtPlaintext::setScale", "plaintext", getScale(), scale,
                                           "Encode the values multiplied by the factor instead");
    return;
  }
  if (he.getSchemeName() == HE_SCHEME_CKKS && !HeUtils::isEncodableScale(scale))
    HeUtils::refuseUnencodableScale(scale,
                                    "Cannot set the scale of a plaintext to");
  // Into a new engine plaintext, as every other change: a clone (a copy of the tile, or the copy a debug
  // plaintext keeps to put back when its other side refuses) keeps its scale and values.
  auto changed = std::make_shared<rlwe::fhe::PlaintextImpl>(*getPlaintext());
  // The encoding is untouched, so a value 3 at scale 2^40 reads as 1.5 once the scale is 2^41.
  changed->SetScalingFactor(scale);
  pt = std::move(changed);
}

void OpenFheDcrtPlaintext::setChainIndex(int chainIndex)
{
  // Without this return, an unchanged index would still encode again and lose a scale set by
  // setScale.
  if (getChainIndex() == chainIndex)
    return;
  std::shared_ptr<OpenFheDcrtEncoder> enc = getEncoder();
  // Decoded before encode replaces the plaintext; as the values are packed afresh, the index may
  // go up as well as down.
  std::vector<double> values = enc->decodeDouble(*this);
  enc->encode(*this, values, chainIndex);
}

std::streamoff OpenFheDcrtPlaintext::save(std::ostream& stream) const
{
  const rlwe::fhe::Plaintext& p = getPlaintext();
  // The record has no field for the noise degree, so only degree 1 may be written.
  always_assert(p->GetNoiseScaleDeg() == 1);
  std::streamoff start = stream.tellp();
  BinIoUtils::writeInt32(stream, static_cast<int>(p->GetLevel()));
  BinIoUtils::writeDoubleVector(stream, p->GetRealPackedValue());
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff OpenFheDcrtPlaintext::load(std::istream& stream)
{
  std::streamoff start = stream.tellg();
  // The record holds the engine's level, not the chain index; it is converted below before
  // encoding.
  const int level = BinIoUtils::readInt32Checked(stream, 0, he.getTopChainIndex());
  // A BGV plaintext holds two rows of slotCount() values (a decrypted one all of them).
  const int rows = he.getSchemeName() == HE_SCHEME_CKKS ? 1 : 2;
  std::vector<double> values = BinIoUtils::readDoubleVector(stream, std::min(100000, rows * he.slotCount()));
  // Encoded into a fresh plaintext first: a refused encoding leaves this one unchanged.
  OpenFheDcrtPlaintext fresh(he);
  getEncoder()->encode(fresh, values, he.openFheLevelToChainIndex(static_cast<uint32_t>(level)));
  pt = fresh.pt;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace kestrova
