#ifndef KESTROVA_MATH_PATERSONSTOCKMEYERHE_H_
#define KESTROVA_MATH_PATERSONSTOCKMEYERHE_H_

#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/FunctionEvaluator.h"

namespace kestrova {

class HeContext;

/// Paterson-Stockmeyer evaluation of one real polynomial on a ciphertext
/// tile: baby steps x^1 .. x^k and giant steps x^(k 2^j) are built once, and
/// the polynomial is divided recursively by the giant steps so that only
/// cached powers, the two recursive results and scalars are multiplied.
///
/// One object per evaluation, used by one thread; the input tile is only
/// read. sp0 must run before sp1 (sp does both).
class PatersonStockmeyerHe
{
public:
  explicit PatersonStockmeyerHe(const HeContext& he);
  ~PatersonStockmeyerHe();

  PatersonStockmeyerHe(const PatersonStockmeyerHe&) = delete;
  PatersonStockmeyerHe& operator=(const PatersonStockmeyerHe&) = delete;

  /// p(src): linear leaves for at most two coefficients, otherwise the
  /// preparation and the recursion.
  CTile sp(const CTile& src, const std::vector<double>& coefs);

  /// Chooses k = round(sqrt(n div 2)) and the least m with k(2^m - 1) >= n,
  /// and builds the powers. When the degree is exactly k(2^m - 1) and
  /// topCoef is within 1e-4 of a negative integer in [-m, -1], the
  /// recursion would divide by zero or by a divisor that swamps the result,
  /// so m grows by one and the polynomial is padded instead.
  /// Returns m.
  int sp0(const CTile& src, int n, double topCoef = 0);

  /// p(src) for a polynomial of degree at most k(2^m - 1).
  CTile sp1(const CTile& src, const std::vector<double>& coefs, int m) const;

  /// c0 + c1 x for one or two coefficients (c1 ignored when |c1| <= 1e-10,
  /// then an encryption of c0 at src's chain index); the zero-polynomial
  /// error when all are at most 1e-10.
  CTile evalLinearPoly(const CTile& src, const std::vector<double>& coefs) const;

  /// Every |c| <= 1e-10.
  static bool isZeroPolynomial(const std::vector<double>& coefs);

  /// p(src) by Horner's rule (offered for comparisons; not used by sp).
  CTile horner(const CTile& src, const std::vector<double>& coefs);

  /// Decrypts a and compares b with it within 1e-6 (Encoder::assertEquals).
  double psAssertEquals(const CTile& a, const CTile& b, const std::string& title) const;

  int getK() const { return k; }

private:
  const HeContext& he;
  Encoder encoder;
  FunctionEvaluator evaluator;
  int k = 0;
  std::vector<CTile> babySteps;
  std::vector<CTile> giantSteps;
  std::vector<CTile> giantProducts;
};

} // namespace kestrova

#endif // KESTROVA_MATH_PATERSONSTOCKMEYERHE_H_
