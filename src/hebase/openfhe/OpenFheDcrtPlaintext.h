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
/// values, level and scaling factor). Clones share that plaintext; encoding, loading and changing the
/// chain index replace it. Every read of an empty plaintext throws std::runtime_error
/// "OpenFheDcrtPlaintext - plaintext is empty". Not thread-safe.
class OpenFheDcrtPlaintext : public AbstractPlaintext
{
public:
  explicit OpenFheDcrtPlaintext(const OpenFheContext& he);
  ~OpenFheDcrtPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// The level (int32) and the real parts of the slot values (a double vector).
  std::streamoff save(std::ostream& stream) const override;
  /// Refuses more values than the context has slots, and a level outside the chain, before anything
  /// changes.
  std::streamoff load(std::istream& stream) override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  /// BGV has no scale to set (its scale stays 1): the scale it has changes nothing; any other is refused
  /// (std::runtime_error) before anything changes.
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
