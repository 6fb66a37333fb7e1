#ifndef KESTROVA_MATH_AES_IMPL_AESSTATE_H_
#define KESTROVA_MATH_AES_IMPL_AESSTATE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "hebase/CTile.h"
#include "math/aes/impl/AesElement.h"

namespace kestrova {

class AesBitwiseKey;

/// The 16-byte AES state under HE: a bit-sliced element (lsbFirst order)
/// carrying one block per slot through the rounds of the AES cipher
/// (encrypt true) or of the inverse cipher (false), with the round steps.
///
/// Every XOR of two encrypted bits is AesUtils::bitwiseXor, one
/// multiplication level. Depths for a state whose bits share one chain
/// index: addRoundKey 1, shiftRows 0, multByX 1, mixColumns 3 (inverse 6),
/// subBytes 3; every step except shift and xorAllBitsByOffsets starts by
/// checking that the 128 bits share one chain index, and leaves them sharing
/// one. A state lives in memory only: save and load refuse. Copies are deep
/// (the constant one tile is shared).
class AesState : public AesElement
{
public:
  AesState(const HeContext& he,
           bool encrypt,
           Verbosity verbosity = VERBOSITY_NONE,
           std::ostream& out = std::cout);
  AesState(const AesState& other) = default;
  ~AesState() override;

  /// Encrypts blocks of 16 bytes (one per slot) at chainIndex.
  void heEncrypt(const std::vector<std::vector<uint8_t>>& blocks,
                 int chainIndex);

  /// 16 bytes, then the element's checks.
  void validate(bool validateSameChainIndex) const override;

  /// 128 bit tiles, the zero tile and the one tile: 130.
  int getNumUsedTiles() const override;

  /// Refuse: a state is never persisted.
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  /// XORs a round key into the state. The key is only read.
  void addRoundKey(const AesBitwiseKey& key);

  /// ShiftRows, or InvShiftRows for the inverse cipher.
  void shiftRows();

  /// Rotates row or column index by one place: a row forward to the left,
  /// a column forward upwards. Moves tile pointers only.
  void shift(bool isRow, bool forward, int index);

  /// Multiplies every byte by x in GF(2^8).
  void multByX();

  /// XORs into every byte the bytes of other found offsets[0] and
  /// offsets[1] rows further down the same column (rows modulo 4). other
  /// must not share tiles with this state; it is only read.
  void xorAllBitsByOffsets(const AesState& other,
                           const std::vector<int>& offsets);

  /// MixColumns, or InvMixColumns for the inverse cipher.
  void mixColumns();

  /// SubBytes with the S-box, or the inverse S-box for the inverse cipher,
  /// evaluated by indicator polynomials: 4432 ciphertext multiplications.
  void subBytes();

  /// The 16 x 16 indicators of the low nibble values of all bytes (entry 0)
  /// and of their high nibble values (entry 1), made in one loop.
  std::array<std::vector<std::vector<std::shared_ptr<CTile>>>, 2>
  calcFourBitIndicators() const;

  /// The 16 monomials of one nibble's bits; literal j is the product of the
  /// bits set in j (literal 0 the constant one).
  std::vector<std::shared_ptr<CTile>> getLiterals(size_t byteIndex,
                                                  bool lowNibble) const;

  /// The coefficient (1, -1 or 0) of monomial literal in the indicator
  /// polynomial of value over numBits bits.
  static int getLiteralCoeffInIndicator(size_t literal,
                                        size_t value,
                                        size_t numBits);

  /// A new tile holding a times b.
  static std::shared_ptr<CTile> getMultiply(std::shared_ptr<CTile> a,
                                            std::shared_ptr<CTile> b);

  static uint8_t getBits0to3(uint8_t x) { return x & 0x0F; }
  static uint8_t getBits4to7(uint8_t x) { return x >> 4; }

  bool isEncrypt() const { return encrypt; }

private:
  int32_t numByteValues = 256;
  bool encrypt;
  CTile zeroTile;
  std::shared_ptr<CTile> oneTile;
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_IMPL_AESSTATE_H_
