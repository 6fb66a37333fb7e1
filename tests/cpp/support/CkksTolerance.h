#ifndef KESTROVA_TESTS_SUPPORT_CKKSTOLERANCE_H_
#define KESTROVA_TESTS_SUPPORT_CKKSTOLERANCE_H_

#include <algorithm>
#include <cmath>

namespace kestrova {

/// The largest error CKKS leaves in a slot of a ring of degree N, at f fractional bits, on values of
/// magnitude up to m. A fresh encryption's noise sums over the N coefficients of the ring: its error is
/// about 2^(log2(N) - f) whatever the values, a rotation's key switch adds a few bits, and a product by
/// values in [-1, 1] scales it by max(1, m). Over 503 walks on SEAL_CKKS and 630 on OpenFHE_CKKS (N = 8 to
/// 8192, 16 to 59 fractional bits; 470,000 checks), the worst errors, in bits above 2^(log2(N) - f), were:
/// encoded 1.4, multiplied 1.8, rotated 3.3, multiplied and rotated 3.5 (SEAL_CKKS at 20 fractional bits;
/// OpenFHE_CKKS's rotations reach 3.1 at 50 bits or more). From run to run a case's worst error spreads by a
/// quarter of a bit at N = 8192 and by up to a bit at N = 8. The tolerance, 4 bits and 5.5 after a rotation,
/// is two bits or more above each worst seen (four times the largest error: noise of that spread does not
/// reach it) and 3.4 to 7 bits above an average run: a fault that costs four bits of precision fails a
/// quarter of the checks, on both backends, one of six bits most of them, one of ten bits every one. At
/// N = 8, values of magnitude 256 or 58 fractional bits meet the double's own rounding, a few units of its
/// last place: m * 2^-48 covers it.
inline double toleranceOf(int ringDegree, int fractional, double magnitude, bool product, bool rotated)
{
  const double bits = std::log2(ringDegree) + (rotated ? 5.5 : 4);
  const double scale = product ? std::max(1.0, magnitude) : 1.0;
  return scale * std::exp2(bits - fractional) + std::max(1.0, magnitude) * std::ldexp(1.0, -48);
}

} // namespace kestrova

#endif // KESTROVA_TESTS_SUPPORT_CKKSTOLERANCE_H_
