#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H_

#include <complex>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

class HeContext;
class CTile;
class PTile;
class Chebyshev;
class FFTUtils;
class FunctionalMatrix;

/// Everything the CKKS bootstrap over the SEAL backend needs apart from the
/// pipeline itself: the constants of the sine-based modular reduction, the
/// roots of unity, the chain indexes at which each stage runs, small encoding
/// helpers, and the power and polynomial operations on one ciphertext tile.
///
/// Throughout, n is the slot count of the context, N = 2n the ring degree,
/// M = 4n the cyclotomic order and q0 the first prime of the modulus chain.
///
/// The members form a record that the later stages read; it is complete after
/// construction and only read afterwards, so one object may serve several
/// threads. It is neither copied nor moved (later stages keep references to
/// it). The context must outlive it.
class SealBootstrapUtils
{
public:
  /// The SEAL context.
  const HeContext& he;
  /// Holder of the Chebyshev coefficient tables.
  std::shared_ptr<Chebyshev> chebyshev;
  /// M = 4n.
  int32_t cyclotomicOrder = 0;
  /// N = 2n.
  int32_t ringDegree = 0;
  /// M entries, entry k = exp(2 pi i k / M).
  std::vector<std::complex<double>> rootsOfUnity;
  /// Encoded diagonals of the dense encoding matrix (null until built).
  std::shared_ptr<std::vector<PTile>> encodingDiagonals;
  /// Complex data: encoded diagonals of the decoding matrix restricted to
  /// columns 0 to n - 1 (null until built).
  std::shared_ptr<std::vector<PTile>> decodingDiagonalsLow;
  /// Complex data: the same for columns n to 2n - 1 (null until built).
  std::shared_ptr<std::vector<PTile>> decodingDiagonalsHigh;
  /// Real data with a dense slot-to-coefficient step: encoded diagonals of
  /// the decoding-reals matrix (null until built).
  std::shared_ptr<std::vector<PTile>> decodingRealsDiagonals;
  /// Copy of the configuration, targetChainIndex resolved (never -1).
  BootstrapConfig config;
  /// Expected bootstrapping cost in chain indexes.
  int32_t cost = 0;
  /// n.
  int32_t numSlots = 0;
  /// Chebyshev coefficients of cos(pi x) for config.chebyshevIndex.
  std::vector<long double> chebyshevCos;
  /// Chebyshev coefficients of sin(pi x) for config.chebyshevIndex.
  std::vector<long double> chebyshevSin;
  /// Rotation plan of the linear stages (empty until built).
  std::vector<int32_t> rotationParents;
  std::vector<int32_t> rotationSteps;
  std::vector<int32_t> rotationLevels;
  /// FFT layer sets; present only when coef2slotViaFFT or slot2coefViaFFT is
  /// set.
  std::shared_ptr<FFTUtils> fftUtils;
  /// computeR(n): 72.
  int32_t R = 0;
  /// 2 / (q0 R).
  double r1 = 0;
  /// Factor folded into the encoding matrix (1.0 without scaleViaMatrices).
  double encodingFactor = 0;
  /// The context's accurate scale at chain index 0.
  double baseScale = 0;
  /// q0 / (4 pi).
  double r2 = 0;
  /// Factor folded into the decoding matrices (1.0 without
  /// scaleViaMatrices).
  double decodingFactor = 0;
  /// Chain index at which the coefficient-to-slot step starts:
  /// targetChainIndex + cost.
  int32_t encodingChainIndex = 0;
  /// Chain index at which the slot-to-coefficient step starts:
  /// targetChainIndex + 1, plus 1 with slot2coefViaFFT.
  int32_t decodingChainIndex = 0;
  /// (1 / N, 0).
  std::complex<double> inverseRingDegree;

  /// Target chain index used when the configuration says -1. Initially 4.
  static int32_t defaultTargetChainIndex;

  /// Builds the record for the context. firstModulus is q0; 0 takes the first
  /// prime of the context's modulus chain. Fails before anything is built
  /// with "Can't bootstrap. Need chain with at least <e> primes, but max chain
  /// depth was set to <top>" when the context's top chain index is below the
  /// encoding chain index e, and with "i too small" / "i too big" for a
  /// chebyshevIndex outside 13..50. Sets the precision of standard output to
  /// 16 digits for the rest of the process.
  SealBootstrapUtils(const HeContext& he,
                     const BootstrapConfig& config,
                     uint64_t firstModulus);

  /// Construction ends by building the rotation plan and building, or
  /// loading from the matrix cache, every matrix or FFT layer set the
  /// configuration needs (see setEncodingMatrices).
  ///
  /// The full constructor with a default configuration and firstModulus 0.
  explicit SealBootstrapUtils(const HeContext& he);

  SealBootstrapUtils(const SealBootstrapUtils&) = delete;
  SealBootstrapUtils& operator=(const SealBootstrapUtils&) = delete;
  ~SealBootstrapUtils();

  // ----- Cost -----

  /// The range parameter R of the modular reduction: 72, whatever the slot
  /// count.
  static int computeR(int numSlots);

  /// The number of chain indexes one bootstrap consumes:
  /// ceil(log2(computeR(numSlots))) + 7, plus 1 when coef2slotViaFFT is set
  /// and plus 1 when slot2coefViaFFT is set (14, 15 or 16; 16 for the default
  /// configuration). No other field of the configuration matters.
  static int getExpectedBSCost(const BootstrapConfig& config, int numSlots);

  /// getExpectedBSCost of a default configuration with slot count -1 (16).
  static int getDefaultExpectedBSCost();

  // ----- Roots of unity -----

  /// base^exponent mod modulus with 64-bit intermediate products. A base
  /// that is 0 modulo the modulus gives 0 whatever the exponent; otherwise an
  /// exponent <= 0 gives 1. The remainder keeps the sign of the base. The
  /// modulus must not be 0.
  static int powMod(int base, int exponent, int modulus);

  /// exp(2 pi i k 5^j / M), read from rootsOfUnity. zeta(j, 0) is exactly
  /// (1, 0).
  std::complex<double> zeta(int j, int k) const;

  /// Fills rootsOfUnity with M entries. Sets the precision of standard
  /// output to 16 digits (a lasting side effect).
  void setRootsOfUnity();

  // ----- Small encodings -----

  /// The value in every slot at the chain index (-1: top) and scale, by a
  /// fresh encoder.
  PTile encode(int64_t value, int chainIndex, double scale) const;
  PTile encode(int32_t value, int chainIndex, double scale) const;
  PTile encode(double value, int chainIndex, double scale) const;

  /// The value in every slot at the chain index, encoded at scale 1.0: a
  /// product with it (without rescaling) multiplies the slots by the value
  /// and keeps the ciphertext's scale.
  PTile getScale1Encoding(const std::complex<double>& value,
                          int chainIndex) const;

  /// The plaintext scale that brings a ciphertext of scale s at chain index
  /// c, multiplied (without rescaling) by the plaintext and rescaled twice,
  /// to exactly the accurate scale of chain index c - 2: A(c - 2) / s *
  /// q[c - 1] * q[c]. On a mockup context, the context's default scale. The
  /// third argument is not used (callers pass c - 2).
  double getRequiredScaleOfMultipliedPTile(double s, int c, double) const;

  /// Prints a description of the set-up: separator lines, R and the
  /// Chebyshev index to standard output; the context's description and
  /// "BS config: " to out.
  void printSignature(std::ostream& out) const;

  /// Debugging aid for the comparing debug context: the complex slot values
  /// of the reference (second) side of a DebugCiphertext, decoded on the
  /// reference context, which must be a MockupContext (std::bad_cast
  /// otherwise). Empty for an empty tile or another backend's ciphertext.
  std::vector<std::complex<double>> decryptDecodeComplexMockup(
      const CTile& c) const;

  // ----- Powers and polynomials in the power basis -----
  //
  // Coefficient vectors hold c_0 .. c_(m-1) of sum c_k x^k. A coefficient is
  // significant when |c_k| > 1 / (the context's default scale). "Encrypt"
  // below means an encryption at the top of the chain with the default
  // scale. Vectors shorter than an operation's minimum are refused with
  // std::invalid_argument before anything changes.

  /// p(x) as a new tile (at least two coefficients); see polyEvalInPlace.
  CTile polyEval(const std::vector<double>& coefs, const CTile& x) const;

  /// x = p(x) (at least two coefficients). The powers x^k are visited in
  /// pre-order of the tree k -> 2k, 2k + 1 rooted at 1, after 0; the first
  /// significant term is the only encrypted constant, every later term a
  /// plaintext product. Throws "Can't evaluate zero polynomial to Ctxt" when
  /// no coefficient is significant, leaving x unchanged.
  void polyEvalInPlace(const std::vector<double>& coefs, CTile& x) const;

  /// One step of polyEvalInPlace: adds the terms of exponent k and of its
  /// subtree to result. xk holds x^k (x itself for k = 0 and k = 1); first is
  /// true until the first significant term has been placed in result.
  void polyEvalDFS(CTile& result,
                   const std::vector<double>& coefs,
                   CTile& x,
                   int k,
                   CTile& xk,
                   bool& first) const;

  /// x = p(x) (at least one coefficient), every power computed by
  /// recursiveExp and multiplied by its coefficient as a scalar. Throws "Can't
  /// evaluate zero polynomial to Ctxt" when no coefficient is significant,
  /// leaving x unchanged.
  void polyEvalInPlace2(const std::vector<double>& coefs, CTile& x) const;

  /// out = x^d by splitting d into its integer halves, caching every power it
  /// computes in cache (which must have more than d entries).
  void recursiveExp(CTile& out,
                    const CTile& x,
                    int d,
                    std::vector<std::shared_ptr<CTile>>& cache) const;

  /// p(x) by Horner's rule with every coefficient encrypted (at least one
  /// coefficient).
  CTile polyEvalHorner(std::vector<double>& coefs, const CTile& x) const;

  /// p(x) with each coefficient multiplied into the lowest factor of its term
  /// first (at least two coefficients).
  CTile polyEvalCoefFirst(const std::vector<double>& coefs,
                          const CTile& x) const;

  /// p(x) in the clear by Horner's rule (at least one coefficient).
  static double polyEvalPlainHorner(std::vector<double> coefs, double x);

  /// x^d as a new tile; see powInPlace.
  CTile pow(const CTile& x, int d) const;

  /// x = x^d by binary exponentiation from the least significant bit; d = 1
  /// does nothing, d = 0 gives an encryption of 1 at the top of the chain.
  /// Throws "d must be >= 0" for a negative d.
  void powInPlace(CTile& x, int d) const;

  /// cosT = cos(nA), sinT = sin(nA) for cosT = cos A, sinT = sin A, by
  /// log2(n) angle doublings, each consuming one chain index. Throws "n must
  /// be >= 1" for n < 1 and "n must be power of 2" (after the doublings that
  /// precede the first odd halving, leaving the tiles changed) when n is not
  /// a power of two.
  void multiplyAngleInPlace(CTile& cosT, CTile& sinT, int n) const;

  // ----- Encoding and decoding matrices -----

  /// The encoded diagonal set of m: plaintext i holds row i of the window
  /// (multiplied by factor unless it is exactly 1.0; columns beyond n are
  /// dropped with a warning), encoded at chainIndex with scale (-1: the
  /// encoder's default). Rows are encoded in parallel.
  std::shared_ptr<std::vector<PTile>> getEncodedVectorsFromFunctionalMatrix(
      const FunctionalMatrix& m, int chainIndex, double factor, double scale) const;

  /// The matrix cache directory: the cache directory, "/" and the context's
  /// signature with every ':' replaced by '_'.
  std::string getMatrixCacheDir() const;

  /// Builds what the configuration needs (complex data: the dense encoding
  /// and the two decoding diagonal sets, never cached; real data:
  /// setEncodingRealsMatrices). Called by the constructor.
  void setEncodingMatrices();

  /// The real-data branch of setEncodingMatrices: FFT layer sets or dense
  /// diagonal sets for each direction, loaded from the matrix cache when
  /// loadEncMatrices is set and the file exists, else computed and, when
  /// storeEncMatrices is set, stored. A cache file written for other
  /// parameters or damaged is refused (std::runtime_error naming the file).
  void setEncodingRealsMatrices();

  // ----- Rotation plan and linear stages -----

  /// Builds the rotation plan of the dense products once: a breadth-first
  /// tree over all n rotations with edges of +-2^k.
  void createRotationDependencyMap();

  /// out (n tiles) receives tile rotated by r for every r, computed along
  /// the rotation plan by a pool of OpenMP workers. The first failure of a
  /// rotation stops the workers and is rethrown here.
  void getAllRotationsOf(const CTile& tile, std::vector<CTile>& out) const;

  /// Sum over i of tile rotated by i times diagonal i, without rescaling.
  /// The tile must be at the diagonals' chain index: otherwise two lines are
  /// printed and "Unexpected chain-index" is thrown. Above 32 diagonals the
  /// products run as 32 parallel jobs (the last also takes the remainder).
  CTile getMulCipherWithDiagonalizedMatrix(const CTile& tile,
                                           const std::vector<PTile>& diag) const;

  /// Dense coefficient-to-slot: the product, plus its conjugate (complex
  /// data: also the imaginary part), rescaled twice.
  std::pair<CTile, CTile> getMulCipherWithDiagonalizedEncodingMatrix(
      const CTile& tile, const std::vector<PTile>& diag) const;

  /// getMulCipherWithDiagonalizedMatrix in its own timer section.
  CTile getMulCipherWithDiagonalizedDecodingMatrix(
      const CTile& tile, const std::vector<PTile>& diag) const;

  /// Coefficient-to-slot stage (FFT or dense). The input must be at
  /// encodingChainIndex. The second tile is empty for real data.
  std::pair<CTile, CTile> coef2slot(const CTile& tile) const;

  /// FFT coefficient-to-slot (real data only): the layers, plus the
  /// conjugate, rescaled three times; on a real backend the scale is checked
  /// ("coef2slot out") and set to the accurate one.
  std::pair<CTile, CTile> coef2slotFFT(const CTile& tile) const;

  /// Slot-to-coefficient stage; b is used only for complex data. The input
  /// must be at decodingChainIndex.
  CTile slot2coef(const CTile& a, const CTile& b) const;

  /// FFT slot-to-coefficient: the plain and mirrored layers on two copies,
  /// added and rescaled twice, with the scale checked ("bootstrap out").
  CTile slot2coefFFT(const CTile& tile) const;

private:
  /// True when |c| exceeds 1 / (the context's default scale).
  bool isSignificant(double c) const;

  /// An encryption of the value in every slot at the top of the chain with
  /// the default scale.
  CTile encryptConstant(double value) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_SEALBOOTSTRAPUTILS_H_
