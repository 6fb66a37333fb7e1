#ifndef KESTROVA_MATH_AES_AESCONVERTER_H_
#define KESTROVA_MATH_AES_AESCONVERTER_H_

namespace kestrova {

/// The transciphering engine: runs AES under HE on AES-encrypted blocks.
/// For now it holds the chain-index rule that the AES key follows.
class AesConverter
{
public:
  AesConverter() = delete;

  /// The chain index at which AddRoundKey meets the round keys, given the
  /// gap between the chain index after bootstrapping and the minimum chain
  /// index for bootstrapping minBsCi: minBsCi + gap for gaps up to 4 and from
  /// 14; minBsCi + 4 for 5 to 7 and 9 to 11; minBsCi + 8 for 8; minBsCi + 10
  /// for 12 and 13.
  static int getChainIndexAtAddRoundKey(int gap, int minBsCi);
};

} // namespace kestrova

#endif // KESTROVA_MATH_AES_AESCONVERTER_H_
