#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTPLAINTEXT_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTPLAINTEXT_H_

#include <memory>

#include "hebase/impl/AbstractPlaintext.h"

namespace kestrova {

namespace rlwe::fhe {
class PlaintextImpl;
class CryptoContextImpl;
} // namespace rlwe::fhe

class OpenFheContext;
class OpenFheDcrtEncoder;

/// The backend plaintext of the OpenFHE contexts: one packed plaintext of the crypto context (its slot
/// values, level and scaling factor). Clones share that plaintext; encoding, loading, changing the chain
/// index and setting the scale replace it, so that no change reaches a clone. Every read of an empty plaintext throws std::runtime_error
/// "OpenFheDcrtPlaintext - plaintext is empty". Not thread-safe.
class OpenFheDcrtPlaintext : public AbstractPlaintext
{
public:
  explicit OpenFheDcrtPlaintext(const OpenFheContext& he);
  ~OpenFheDcrtPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// The level (int32) and the real parts of the slot values (a double vector): the values the plaintext holds
  /// at its scale, not the scale itself.
  std::streamoff save(std::ostream& stream) const override;
  /// The values encoded at the level, at the scale the encoder gives there. Refuses more values than the
  /// context has slots, a level outside the chain, and values the modulus there cannot hold, before anything
  /// changes.
  std::streamoff load(std::istream& stream) override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  /// CKKS: the encoding stays and the values are read at the new scale (the old values times the old scale
  /// over the new one) by every road, encryption, decoding, saving, sums, products and chain-index changes
  /// alike; a scale below 1 is refused. Clones keep the scale they had. BGV has no scale to set (its scale stays 1): the scale it has changes
  /// nothing; any other is refused (std::runtime_error) before anything changes.
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  /// The bytes its encoding and values hold (0 while empty).
  int64_t getEstimatedMemoryUsageBytes() const override;

  std::shared_ptr<OpenFheDcrtEncoder> getEncoder() const;
  const std::shared_ptr<rlwe::fhe::PlaintextImpl>& getPlaintext() const;
  void setPlaintext(const std::shared_ptr<rlwe::fhe::PlaintextImpl>& pt) { this->pt = pt; }
  bool isEmpty() const { return pt == nullptr; }

private:
  const OpenFheContext& he;
  std::shared_ptr<rlwe::fhe::PlaintextImpl> pt;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHEDCRTPLAINTEXT_H_
