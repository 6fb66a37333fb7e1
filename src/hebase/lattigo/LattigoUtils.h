#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOUTILS_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOUTILS_H_

#include <cstdint>

#include "hebase/latticpp/GoHandle.h"

namespace kestrova {

/// The fixed parameter pairs of contexts with hierarchical rotation keys: a
/// small set the context computes in and a large set whose Q moduli are the
/// small set's Q moduli followed by one of the size of its P modulus.
class LattigoUtils
{
public:
  typedef latticpp::GoHandle<latticpp::GoType::Parameters> Params;

  /// By slot count: 4096, 8192, 16384 or 32768; otherwise
  /// std::invalid_argument.
  static void genHierarchicalKeysParams(int32_t numSlots,
                                        Params& params,
                                        Params& largeParams);
  static void genHierarchicalKeysBtsParams(Params& params, Params& largeParams);

  static void genParamsN13(Params& params, Params& largeParams);
  static void genParamsN14(Params& params, Params& largeParams);
  static void genParamsN15(Params& params, Params& largeParams);
  static void genParamsN16(Params& params, Params& largeParams);

  /// Bit size of a modulus or a scale: log2 rounded to the nearest integer
  /// (the module's primes of "b bits" lie near 2^b, on either side).
  static int bitSize(uint64_t value);
  static int scaleBits(double scale);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOUTILS_H_
