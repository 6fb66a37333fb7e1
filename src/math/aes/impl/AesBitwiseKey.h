#ifndef KESTROVA_MATH_AES_IMPL_AESBITWISEKEY_H_
#define KESTROVA_MATH_AES_IMPL_AESBITWISEKEY_H_

#include <cstdint>
#include <vector>

#include "math/aes/impl/AesElement.h"

namespace kestrova {

/// One AES round key under HE: a 16-byte bit-sliced element whose tile
/// [n][k] holds bit k of byte n of the round key ((x >> k) & 1) in every
/// slot. Holds key material: its prints never show the decrypted bytes.
class AesBitwiseKey : public AesElement
{
public:
  AesBitwiseKey(const HeContext& he, Verbosity verbosity);
  ~AesBitwiseKey() override;

  /// Encrypts one 16-byte round key into every slot at chainIndex.
  void heEncrypt(const std::vector<uint8_t>& roundKey, int chainIndex);

  /// 16 bytes, valid with one chain index, equal to chainIndex.
  void validateRoundKey(int chainIndex) const;

  /// keySize (bits) must be 128, 192 or 256: std::runtime_error
  /// "Unsupported AES key size: <keySize>-bit" otherwise.
  static void validateMasterKeySize(int keySize);

  /// An element holding a whole master key of 16, 24 or 32 bytes.
  void validateMasterKey() const;

  /// Fills the element with keySize bits taken from slots startIndex onward
  /// of keyBits (one bit per slot), at chainIndex: each bit is masked out by
  /// a plaintext multiplication and summed into every slot; when that lands
  /// below chainIndex the element is bootstrapped.
  void initFromCompressed(const CTile& keyBits,
                          int keySize,
                          int startIndex,
                          int chainIndex);
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_IMPL_AESBITWISEKEY_H_
