#ifndef KESTROVA_HEBASE_LATTIGO_LATTIGOUTILS_H_
#define KESTROVA_HEBASE_LATTIGO_LATTIGOUTILS_H_

#include <cstdint>
#include <vector>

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
  /// The integer bits a value has above the default scale at chain index 0:
  /// the bits of q0 less the bits of the scale (the largest magnitude held
  /// there is half of q0 divided by the scale).
  static int integerRoom(const Params& params);

  /// Figures of the small set of genHierarchicalKeysBtsParams: its top chain
  /// index, the bits of its default scale and its integerRoom.
  static constexpr int HIERARCHICAL_BTS_TOP_CHAIN_INDEX = 24;
  static constexpr int HIERARCHICAL_BTS_SCALE_BITS = 40;
  static constexpr int HIERARCHICAL_BTS_INTEGER_ROOM = 20;

  // ----- Hierarchical rotation keys -----
  // The small set's Q moduli are the large set's first Q moduli and its one
  // P modulus is the large set's next Q modulus, so a small QP polynomial
  // and a large Q polynomial hold the same residues.

  typedef latticpp::GoHandle<latticpp::GoType::SecretKey> SecretKey;
  typedef latticpp::GoHandle<latticpp::GoType::SwitchingKey> SwitchingKey;
  typedef latticpp::GoHandle<latticpp::GoType::RotationKeys> RotationKeys;
  typedef latticpp::GoHandle<latticpp::GoType::Ciphertext> Ciphertext;

  /// The rotations the bootstrapping circuit of the hierarchical
  /// bootstrappable set needs (conjugation aside).
  static const std::vector<int> ROT_STEPS_BTS;
  /// Steps of the small and the large bootstrapping keys of that set.
  static const std::vector<int> SMALL_BTS_ROT_STEPS;
  static const std::vector<int> LARGE_BTS_ROT_STEPS;

  /// The secret key of the small set lifted to the large set (secretKey is
  /// left as it was).
  static SecretKey expandSecretKey(const SecretKey& secretKey,
                                   const Params& params,
                                   const Params& largeParams);

  /// One large-set ciphertext per decomposition row of a small switching key.
  static std::vector<Ciphertext> smallRotKeyToLargeCtx(
      const SwitchingKey& switchingKey,
      const Params& params,
      const Params& largeParams);

  /// Turns lifted rows of the key of rotation e into rows of the key of
  /// rotation e + r, largeSwitchingKey being the large key of rotation r.
  static void rotateRotKeyInCtx(std::vector<Ciphertext>& rows,
                                int rotation,
                                const Params& largeParams,
                                const SwitchingKey& largeSwitchingKey);

  /// Fills the small switching key from lifted rows.
  static void largeCtxToSmallRotKey(SwitchingKey& switchingKey,
                                    const Params& params,
                                    const std::vector<Ciphertext>& rows);

  /// How one missing key is derived: from the known key of step start, by
  /// the large rotations parts (in the order applied), at a total cost (large
  /// rotations from a generated key).
  struct DerivationStep
  {
    int step;
    int start;
    std::vector<int> parts;
    int cost;
  };

  /// The derivations for the needed steps (reduced modulo numSlots) that are
  /// not known, in increasing order of step; each starts from the known step
  /// (derived ones included) of least total cost, then fewest large
  /// rotations, then smallest step. The plan stops before the first step
  /// that no known step reaches; unreachable receives it (-1 when none).
  static std::vector<DerivationStep> planHierarchicalRotKeys(
      int numSlots,
      const std::vector<int>& knownSteps,
      const std::vector<int>& largeSteps,
      const std::vector<int>& neededSteps,
      int& unreachable);

  /// The large steps of a hierarchical context when none are given: 2^e for
  /// e = 0, k, 2k, ... below log2(numSlots), k = round(1 / ratio).
  static std::vector<int> defaultLargeSteps(int numSlots, double ratio);

  /// Adds to rotationKeys a key for every needed step it lacks, each derived
  /// from the cheapest known key (derived keys included) with the large keys;
  /// std::runtime_error naming the step when none reaches it.
  static void genHierarchicalRotKeys(RotationKeys& rotationKeys,
                                     const Params& params,
                                     const Params& largeParams,
                                     const RotationKeys& largeRotationKeys,
                                     const std::vector<int>& neededSteps);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_LATTIGO_LATTIGOUTILS_H_
