#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOPLAINTEXT_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOPLAINTEXT_H_

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "hebase/impl/AbstractPlaintext.h"
#include "hebase/latticpp/GoHandle.h"

namespace kestrova {

class LattigoContext;

/// The backend plaintext of LattigoContext: one module plaintext (shared by
/// copies: no operation changes a module plaintext in place) and its chain
/// index, the module level it was made at. Values are encoded at the scale
/// of their chain index (LattigoContext::getAccurateScale); a decryption
/// holds its ciphertext's scale. Saved as its decoded slot values.
class LattigoPlaintext : public AbstractPlaintext
{
public:
  typedef latticpp::GoHandle<latticpp::GoType::Plaintext> Handle;

  explicit LattigoPlaintext(const LattigoContext& he);
  LattigoPlaintext(const LattigoPlaintext& src);
  LattigoPlaintext& operator=(const LattigoPlaintext&) = delete;
  ~LattigoPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// Chain index (int32), then the decoded values (int32 count, doubles).
  std::streamoff save(std::ostream& stream) const override;
  /// Re-encodes the saved values; values the modulus at the saved chain
  /// index cannot hold are refused (std::invalid_argument, in the encoder's
  /// words). The plaintext is unchanged on failure.
  std::streamoff load(std::istream& stream) override;

  /// Re-encodes the held values at the new chain index (up or down); values
  /// the modulus there cannot hold are refused (std::invalid_argument)
  /// before anything changes.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  /// The bytes its polynomial holds (0 while empty).
  int64_t getEstimatedMemoryUsageBytes() const override;

  using AbstractPlaintext::setChainIndex;

  /// The held module plaintext (one more reference).
  Handle getPlaintext() const;

  /// Encodes values (exactly slotCount() of them) at chainIndex and holds the
  /// result.
  void encodeValues(const std::vector<double>& values, int chainIndex);
  /// The held values as a module plaintext at chainIndex and scale: the held
  /// one when it is there already, else reencodedAt.
  Handle getPlaintextAt(int chainIndex, double scale) const;
  /// The decoded values; throws for a never-filled plaintext.
  std::vector<double> decodeValues() const;
  /// Holds a plaintext made elsewhere (a decryption) at chainIndex.
  void hold(const Handle& plain, int chainIndex);

private:
  void validateFilled(const char* operation) const;
  /// A new module plaintext holding values at chainIndex and scale.
  Handle encodedAt(const std::vector<double>& values, int chainIndex,
                   double scale) const;
  /// The held values encoded again at chainIndex and scale, refused (as
  /// HeUtils::checkReencodableMagnitudes refuses them) where the modulus
  /// there cannot hold them.
  Handle reencodedAt(int chainIndex, double scale) const;

  const LattigoContext& lattigoContext;
  Handle plain;
  std::optional<int32_t> chainIndex;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOPLAINTEXT_H_
