#ifndef KESTROVA_MATH_AES_IMPL_AESBITWISEHTABLE_H_
#define KESTROVA_MATH_AES_IMPL_AESBITWISEHTABLE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "math/aes/impl/AesElement.h"

namespace kestrova {

/// A batch of GCM field elements under HE: a 16-byte bit-sliced element in
/// the bit order of GCM (lsbFirst false: flattened entry i is the
/// coefficient of x^i, bit 0 the most significant bit of byte 0), one
/// element per slot, with the GF(2^128) operations of GHASH acting slot by
/// slot. Its blocks are powers of the hash key or products with them, so
/// its prints never show the decrypted blocks. Every operation changes this
/// element only and may bootstrap it.
class AesBitwiseHTable : public AesElement
{
public:
  AesBitwiseHTable(const HeContext& he, Verbosity verbosity);
  AesBitwiseHTable(const AesBitwiseHTable& other) = default;
  ~AesBitwiseHTable() override;

  /// Slot j becomes blocks[j] * slot j in GF(2^128) (NIST SP 800-38D,
  /// Algorithm 1); slots without a block become 0.
  void gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks);

  /// Every slot becomes the XOR of all slots (power-of-two slot counts).
  void rotateAndXorInplace();

  /// XOR with another element, bit by bit and slot by slot.
  void xorInplace(const AesBitwiseHTable& other);

  /// XOR with 128 bit tiles in the order of the AES state (entry 8n + k is
  /// bit k of byte n, least significant first).
  void xorInplace(const std::vector<std::shared_ptr<CTile>>& bits);

  /// Every bit becomes 1 where it equals the bit of block, 0 elsewhere.
  void xnorInplace(const std::vector<uint8_t>& block);

private:
  /// Noise reduction and a bootstrap when the chain index is m + 2.
  void refreshIfLow();
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_IMPL_AESBITWISEHTABLE_H_
