#ifndef KESTROVA_HEBASE_OPENFHE_OPENFHETYPESMAIN_H_
#define KESTROVA_HEBASE_OPENFHE_OPENFHETYPESMAIN_H_

namespace kestrova::rlwe::fhe {
enum SecurityLevel : int;
} // namespace kestrova::rlwe::fhe

namespace kestrova {

/// Conversions shared by the OpenFHE contexts.
class OpenFheTypesMain
{
public:
  /// 0: not set; up to 128 (negative values included): 128-bit classic; up to 192: 192-bit; up to 256:
  /// 256-bit; above: std::runtime_error "Security level above 256 not supported".
  static rlwe::fhe::SecurityLevel intSecurityToOpenFheSecurity(int securityLevel);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_OPENFHE_OPENFHETYPESMAIN_H_
