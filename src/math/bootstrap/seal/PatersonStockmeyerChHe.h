#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "hebase/CTile.h"

namespace kestrova {

class HeContext;
class PTile;
class SealBootstrapUtils;

/// Coefficient arithmetic of PatersonStockmeyerChHe is done in long double
/// (80-bit extended precision); coefficients become double only when they
/// are encoded. This function does nothing; it marks that choice.
void IMPORTANT_NOTE_ABOUT_PRECISION1();

/// Evaluates a polynomial given in the Chebyshev basis, p(x) = sum c_i T_i(x),
/// on a ciphertext tile with a number of ciphertext products that grows with
/// the square root of the degree (the recursive Paterson-Stockmeyer scheme
/// for the Chebyshev basis).
///
/// precompute() computes the baby steps T_0 .. T_k and the giant steps
/// T_k, T_2k, ..., T_(k 2^m) of one input once; eval() then evaluates any
/// number of coefficient sets of the declared size on them. A series is a
/// vector of long double, entry i the coefficient of T_i; its size, not its
/// true degree, fixes the step sizes.
///
/// The context and the utilities are referenced, not owned, and must outlive
/// this object. One object must not be precomputed and evaluated from
/// different threads at the same time; eval() itself only reads the steps.
class PatersonStockmeyerChHe
{
public:
  /// T_0 .. T_k of the input: entry 0 an encryption of 1, entry 1 the input.
  std::vector<CTile> babySteps;
  /// T_k, T_2k, T_4k, ..., T_(k 2^m) (m + 1 entries).
  std::vector<CTile> giantSteps;
  /// Entry j is T_((2^j - 1) k): 1, T_k (one chain index lower), T_3k, T_7k,
  /// ... (m + 1 entries).
  std::vector<CTile> correctionSteps;
  const HeContext& he;
  const SealBootstrapUtils& utils;
  /// Baby-step count.
  int32_t k = 1;
  /// Giant-step levels of the last precompute.
  int32_t m = 0;
  /// Coefficient count declared by the last precompute.
  int32_t numCoefs = 0;
  /// Chain index and scale of the input of the last precomputation.
  int32_t inputChainIndex = -1;
  double inputScale = 0;

  PatersonStockmeyerChHe(const HeContext& he, const SealBootstrapUtils& utils);
  ~PatersonStockmeyerChHe();

  /// Computes the steps for series of numCoefs coefficients (at least 1) on
  /// x and declares that count for eval(coefs).
  void precompute(int numCoefs, const CTile& x);

  /// p(x) on the precomputed steps. A series whose size differs from the
  /// declared count fails with "number of coefficients is different from the
  /// value declared in precompute method."; a one-coefficient series fails
  /// with the constant-polynomial message of sp1.
  CTile eval(const std::vector<long double>& coefs) const;

  /// Precomputes for the size of coefs and evaluates it on x, without
  /// declaring the count for eval(coefs). The steps of an earlier precompute
  /// are replaced; a later eval(coefs) whose series no longer fits them is
  /// refused with std::invalid_argument.
  CTile eval(const std::vector<long double>& coefs, const CTile& x);

  /// Long division of the Chebyshev series a by b: (quotient, remainder),
  /// with size(a) - size(b) + 1 and size(b) - 1 entries. b must not be empty.
  static std::pair<std::vector<long double>, std::vector<long double>> t_div(
      const std::vector<long double>& a, const std::vector<long double>& b);

  /// A copy of a with v added to coefficient i; padded with zeros when i is
  /// beyond the end. i must not be negative.
  static std::vector<long double> add_coef(const std::vector<long double>& a,
                                           int i,
                                           long double v);

  /// Step sizes and steps for degree d on x; returns m.
  int sp0(int d, const CTile& x);

  /// babySteps = T_0 .. T_k of x, by T_(a+b) = 2 T_a T_b - T_|a-b|.
  void calculateBs(const CTile& x, int k, const CTile& one);

  /// giantSteps and correctionSteps for m levels from one and babySteps[k];
  /// x and tk are not read.
  void calculateGs(int m, const CTile& x, const CTile& one, const CTile& tk);

  /// p(x) for a series of more than one coefficient that fits m levels.
  CTile sp1(const std::vector<long double>& coefs, int m) const;

  /// The single coefficient of c in every slot at the chain index and scale.
  PTile sp1_deg0(const std::vector<long double>& c,
                 int chainIndex,
                 double scale) const;

  /// Sum of c_i T_i over the baby steps into acc (skipping |c_i| <= 1e-15).
  /// When acc is still empty as c_0 comes up, c_0 is encoded into constant
  /// (at the chain index and scale of giantSteps[m - 1]) and constantDone is
  /// false until it is added; on return false means the caller must add it.
  void sp1_eval(const std::vector<long double>& c,
                int m,
                CTile& acc,
                PTile& constant,
                bool& constantDone) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_PATERSONSTOCKMEYERCHHE_H_
