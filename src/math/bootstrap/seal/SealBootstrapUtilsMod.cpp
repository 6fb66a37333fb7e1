// Modular reduction by sine approximation, and its accuracy sweep.

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "math/bootstrap/seal/PatersonStockmeyerChHe.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace kestrova {

namespace {

// The modular reduction ends with 2*sin, so the closing factor is q / (4*pi) rather than q /
// (2*pi).
const double FOUR_PI = 12.566370614359172;
const char* const CI_LINE = "           CI        : ";

std::string separator()
{
  return std::string(53, '=');
}

// An integer power of a complex number by repeated squaring; a negative
// power is the reciprocal of the positive one.
std::complex<double> complexPow(std::complex<double> base, int e)
{
  // The exponent is widened before it is negated, since negating the smallest int would overflow
  // an int. For e = 5, binary 101, r takes base, skips base^2 and takes base^4, giving base^5; e =
  // 0 gives 1.
  bool negative = e < 0;
  long k = negative ? -static_cast<long>(e) : e;
  std::complex<double> r(1, 0);
  while (k > 0) {
    if (k & 1)
      r *= base;
    base *= base;
    k >>= 1;
  }
  return negative ? std::complex<double>(1, 0) / r : r;
}

// Decrypted slot values of a tile (the debug trace reads slot 0).
std::vector<std::complex<double>> decryptAll(const HeContext& he,
                                             const CTile& t)
{
  Encoder enc(he);
  return enc.decryptDecodeComplex(t);
}

} // namespace

// Approximates t mod q by (q/2pi)*sin(2pi*t/q). The input is scaled by 2/(Rq), cos and sin of pi
// times that are combined into cos + i*sin, raised to the power R, and the doubled imaginary part
// is scaled by q/4pi. With q = 1, R = 128 and input 3.01, the scaled value is 0.04703, the angle
// after the power is 18.912, twice its sine is 0.12558, and the result is about 0.00999. The
// approximation is close when the residue is small compared with q.
void SealBootstrapUtils::modInPlace(CTile& t, double q, bool debug,
                                    int Rin) const
{
  TimerSectionGuard timer("modInPlace");
  // With Rin at -1 the members R, r1 and r2 apply, and q then reaches nothing but the debug trace.
  // Any other Rin derives both scalings from q and Rin.
  const int Rp = Rin == -1 ? R : Rin;
  const double r1p = Rin == -1 ? r1 : 2.0 / (Rp * q);
  const double r2p = Rin == -1 ? r2 : q / FOUR_PI;

  // The decrypted values the trace compares against (slot 0 is printed).
  std::vector<std::complex<double>> last;
  // Besides printing, this refreshes last with the decrypted slots of the tile. The range check,
  // s, decC and decS all read last right after such a call, so moving or dropping a call changes
  // what they see.
  auto printValue = [&](const char* actualLabel, const char* mockLabel,
                        const CTile& tile) {
    std::vector<std::complex<double>> mock = decryptDecodeComplexMockup(tile);
    last = decryptAll(he, tile);
    if (!mock.empty()) {
      std::cout << mockLabel << mock.at(0) << std::endl;
      std::cout << "           actual    : " << last.at(0) << std::endl;
    } else {
      std::cout << actualLabel << last.at(0) << std::endl;
    }
    std::cout << CI_LINE << tile.getChainIndex() << std::endl;
  };

  if (debug) {
    t.debugPrint("pre mod", VERBOSITY_REGULAR, std::cout);
    last = decryptAll(he, t);
    std::cout << "Computing " << last.at(0) << " mod " << q << std::endl;
    std::cout << "R=" << Rp << std::endl;
    std::cout << "q=" << q << std::endl;
    std::cout << "r1=2/qR =" << r1p << " encFactor=r1*scale =" << encodingFactor
              << std::endl;
    std::cout << "r2=q/2Pi=" << r2p << "  decFactor=r2/2scale=" << decodingFactor
              << std::endl;
    std::cout << "verbose slot = " << 0 << std::endl;
    std::cout << separator() << std::endl;
    std::cout << "1. input" << std::endl;
    printValue("1. C       actual    : ", "1. C       mock      : ", t);
    std::cout << std::endl;
  }

  // With scaleBeforeMod off, neither r1p nor r2p is applied here: the input must already carry the
  // first factor, and the method leaves 2*sin in t for the caller to scale.
  if (config.scaleBeforeMod) {
    int c = t.getChainIndex();
    // The plaintext scale is chosen for the step from chain index c to c - 2, and the rescale
    // after the multiplication belongs to that choice.
    PTile p = encode(r1p, c, getRequiredScaleOfMultipliedPTile(t.getScale(), c, c - 2));
    t.multiplyPlain(p);
    t.rescale();
    if (debug) {
      std::cout << "2. last*r1 (r1=" << r1p << ")" << std::endl;
      printValue("2. C       actual    : ", "2. C       mock      : ", t);
    }
  }

  if (debug) {
    // Checks all slots, not just the printed one, and in debug mode alone since it needs decrypted
    // values. The limit of 0.5 on 2x/(Rq) means |x| may be at most Rq/4: with R = 128 and q = 1,
    // 32 gives exactly 0.5 and passes, while 33 gives 0.515625 and throws.
    for (size_t i = 0; i < last.size(); ++i) {
      double v = std::fabs(last[i].real());
      if (v > 0.5) {
        std::cout << "s[" << i << "] = " << last[i] << std::endl;
        std::cout << "abs(s[" << i << "]) = " << v << std::endl;
        std::cout << "q = " << q << std::endl;
        std::cout << "R = " << Rp << std::endl;
        std::cout << "r1 = 2/qR = " << r1p << std::endl;
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%f", v);
        throw std::runtime_error(std::string("mod1 abs(cis input)>0.5: ") + buf);
      }
    }
  }
  // Without debug this is zero, and the expected values computed from it further down are not used
  // for the result.
  const std::complex<double> s = debug ? last.at(0) : std::complex<double>();
  const double pi = M_PI;

  CTile C(he), S(he);
  {
    TimerSectionGuard spt("spt_hx");
    PatersonStockmeyerChHe ps(he, *this);
    // One precomputation on t serves both evaluations, so it has to come before them. Its size is
    // taken from chebyshevCos.
    ps.precompute(static_cast<int>(chebyshevCos.size()), t);
    C = ps.eval(chebyshevCos);
    S = ps.eval(chebyshevSin);
  }
  std::vector<std::complex<double>> decC, decS;
  if (debug) {
    std::cout << "3. cos   : expected  : " << std::cos(pi * s.real()) << std::endl;
    printValue("           actual    : ", "           mock      : ", C);
    decC = last;
    std::cout << "   sin   : expected  : " << std::sin(pi * s.real()) << std::endl;
    printValue("           actual    : ", "           mock      : ", S);
    decS = last;
  }

  // Works on a copy, because S is still printed in the trace after the power step.
  CTile E(S);
  {
    // Multiplying sin by i and then adding cos gives cos + i*sin in one ciphertext. The unit is
    // moved to E's chain index first, as both operands must be at the same level.
    PTile iUnit = getScale1Encoding(std::complex<double>(0, 1), -1);
    iUnit.setChainIndex(E.getChainIndex());
    E.multiplyPlainRaw(iUnit);
  }
  E.add(C);
  std::complex<double> cisExpected(std::cos(pi * s.real()), std::sin(pi * s.real()));
  std::complex<double> cisDecrypted;
  if (debug) {
    // Built from the decrypted cos and sin, so the lines marked expected' already contain the
    // error of the polynomial step. The gap between them and the actual value shows what the later
    // steps add.
    cisDecrypted = std::complex<double>(decC.at(0).real(), decS.at(0).real());
    std::cout << "4. cis   : expected  : " << cisExpected << std::endl;
    std::cout << "           expected' : " << cisDecrypted << std::endl;
    printValue("           actual    : ", "           mock      : ", E);
  }

  {
    TimerSectionGuard pw("powInPlace");
    // Raising cos(a) + i*sin(a) to the power Rp multiplies the angle by Rp, which undoes the
    // division by R in the input scaling. The polynomials thus have to cover just a small range of
    // angles.
    powInPlace(E, Rp);
  }
  std::complex<double> powExpected, powDecrypted;
  if (debug) {
    E.debugPrint("ccis^R", VERBOSITY_REGULAR, std::cout);
    C.debugPrint("ccos128", VERBOSITY_REGULAR, std::cout);
    S.debugPrint("csin128", VERBOSITY_REGULAR, std::cout);
    powExpected = complexPow(cisExpected, Rp);
    powDecrypted = complexPow(cisDecrypted, Rp);
    std::cout << "5. c4^R(" << Rp << "):expected: " << powExpected << std::endl;
    std::cout << "           expected' : " << powDecrypted << std::endl;
    printValue("           actual    : ", "           mock      : ", E);
  }

  {
    // Multiplying by -i turns c + i*s into s - i*c, and adding the conjugate then leaves 2*s.
    // Without this step the sum would be 2*c, the cosine.
    PTile minusI = getScale1Encoding(std::complex<double>(0, -1), -1);
    minusI.setChainIndex(E.getChainIndex());
    E.multiplyPlainRaw(minusI);
  }
  E.add(E.getConjugate());
  t = std::move(E);
  if (debug) {
    t.debugPrint("img part", VERBOSITY_REGULAR, std::cout);
    std::cout << "6. 2*c5.imag expected : " << 2 * powExpected.imag() << std::endl;
    std::cout << "             expected':  " << 2 * powDecrypted.imag() << std::endl;
    printValue("           actual    : ", "           mock      : ", t);
  }

  if (config.scaleBeforeMod) {
    // Encoded at t's own scale and chain index. No rescale follows in this method, unlike after
    // the first scaling.
    PTile p = encode(r2p, t.getChainIndex(), t.getScale());
    t.multiplyPlain(p);
    if (debug) {
      std::cout << "7. last*r2 (r2=" << r2p << ")" << std::endl;
      printValue("7. C       actual    : ", "7. C       mock      : ", t);
    }
  }
}

// Passes R explicitly instead of relying on the default of -1, so the two scalings are computed
// from the q given here and not taken from r1 and r2.
void SealBootstrapUtils::modInPlaceForBootstrap(CTile& t, double q,
                                                bool debug) const
{
  TimerSectionGuard timer("modInPlaceForBootstrap");
  modInPlace(t, q, debug, R);
}

// Measures the error of modInPlace over the inputs x = y + m*q, for m from 0 to M and y from 0 to
// Z, where the ideal result is y. It writes a row for each try to the table at path and returns
// the largest absolute difference.
double SealBootstrapUtils::searchMods(double q, double Z, int M, int Rin,
                                      int numPoints, const std::string& path)
{
  // Never through a link at path; the table appears there once complete.
  SafeFileWriter file(path);
  file << "x, m, logq, y, diff, mean, std" << std::endl;
  // numPoints counts both ends of the range: Z = 0.01 with 5 points gives a step of 0.0025 and y =
  // 0, 0.0025, 0.005, 0.0075 and 0.01.
  const double step = Z / (numPoints - 1);
  double maxDiff = -1;
  double maxQ = -1, maxM = -1, maxY = -1;
  double sumAbs = 0, sumSq = 0;
  long count = 0;
  Encoder enc(he);
  const int n = he.slotCount();
  for (int m = 0; m <= M; ++m) {
    for (int k = 0;; ++k) {
      // Computed from k instead of by adding step repeatedly, so rounding errors do not build up
      // along the range.
      const double y = k * step;
      if (!(y <= Z))
        break;
      const double x = y + m * q;
      std::cout << "x=" << x << " m=" << m << " q=" << q << " y=" << y
                << " maxDiffBefore=" << maxDiff;
      file << x << ", " << m << ", " << q << ", " << y << ", ";
      // All slots carry the same x, so one try yields n error samples.
      std::vector<std::complex<double>> in(static_cast<size_t>(n),
                                           std::complex<double>(x, 0));
      CTile tile(he);
      enc.encodeEncrypt(tile, in);
      modInPlace(tile, q, false, Rin);
      std::vector<double> out = enc.decryptDecodeDouble(tile);
      double tryMax = 0;
      for (double v : out) {
        double e = std::fabs(v - y);
        tryMax = std::max(tryMax, e);
        sumAbs += e;
        sumSq += e * e;
        ++count;
      }
      // maxDiff starts at -1, so the first try is recorded even with zero error. On a tie the
      // earlier try is kept.
      if (tryMax > maxDiff) {
        maxDiff = tryMax;
        maxQ = q;
        maxM = m;
        maxY = y;
      }
      std::cout << " maxDiffOfTry=" << tryMax << std::endl;
      enc.printErrorStats(tile, std::vector<double>(out.size(), y), file, true);
      file << std::endl;
      // Z = 0 gives step NaN or a single point: one try only.
      if (!(step > 0))
        break;
    }
  }
  file.commit();
  std::cout << "For q=" << q << " Z=" << Z << " M=" << M << " R=" << Rin
            << std::endl;
  std::cout << "maximum diff is at q=" << maxQ << " m=" << maxM << " y=" << maxY
            << std::endl;
  // The value printed as std is the square root of the mean squared difference from y, without
  // subtracting the mean.
  std::cout << "diff max=" << maxDiff << " mean=" << sumAbs / count
            << " std=" << std::sqrt(sumSq / count) << std::endl;
  return maxDiff;
}

// Evaluates one fixed polynomial in place of the sine method and prints each stage beside its
// plain counterpart. It decrypts slot 0 along the way, so the context must be able to decrypt. The
// reduction is determined by K and the two constants; q appears only in the printed text.
void SealBootstrapUtils::modInPlaceViaPolyEstimate(CTile& t, double q) const
{
  // Power-basis coefficients of the experiment (index k multiplies x^k).
  static const std::vector<double> K = {
    3.8039698423301705e-10, 3.0720000020623788e+03, -3.5765607833320042e-03, -5.6419326987710967e+00,
    -4.6393866817021298e+01, -3.9988094363494436e+06, 1.7006656663007545e+03, 8.2605046089386329e+07,
    -2.3912379514041146e+04, -6.3599403167426169e+08, 1.5374265634237431e+05, 1.7658459267376971e+09,
    -3.5224308622877923e+05, 7.1239102918663990e+08, -6.4702839296624355e+05, -5.2326935411061792e+09,
    3.2691284316112110e+06, -1.0245393056885593e+10, 4.3252609088260187e+06, -2.4889504974556417e+09,
    -3.0276063328252073e+07, 3.1541345453872326e+10, 3.1393265620144237e+07, 9.4473781726324799e+10,
    -3.8224199815363966e+07, 1.4731473456560620e+11, 1.6108141761648062e+08, 5.5334523862938126e+10,
    -2.1252250274642162e+07, -4.6436040683739722e+11, -4.8946225656411886e+08, -1.7674445864379358e+12,
    7.9310702351726818e+08, -3.6514728717308115e+12, -2.7091946136364347e+08, -3.4048752125988623e+12,
    -6.3841691096945467e+09, 7.8856013972855098e+12, 6.2184332831559954e+09, 4.4884750479852922e+13,
    2.7123659233126328e+10, 8.3101956858725156e+13, -3.6610385852606873e+10, -2.1153811925396266e+14,
  };
  const double scaleDown = 3.104408582051595e-10; // 1 / (3 * 2^30)
  Encoder enc(he);
  auto slot0 = [&](const CTile& c) { return enc.decryptDecodeComplex(c).at(0); };
  std::complex<double> v = slot0(t);
  // Two reference values are followed: one starts from the rounded input, the other from the
  // decrypted one, so encryption noise can be told from later errors.
  const double expected = std::round(v.real());
  std::cout << "computing  " << expected << " % " << q << std::endl;
  std::cout << "1. C       actual  : " << v << std::endl;
  std::cout << "           expected: " << expected << std::endl;
  std::cout << "           level   : " << t.getChainIndex() << std::endl;

  // Brings the input into the range of the polynomial: 2^30 becomes 1/3 and 3 * 2^30 becomes 1.
  t.multiplyPlain(encode(scaleDown, t.getChainIndex(), he.getDefaultScale()));
  double e2 = expected * scaleDown;
  double d2 = v.real() * scaleDown;
  std::cout << "2: C/(q*(mm+1)): expected  : " << e2 << std::endl;
  std::cout << "           expected' : " << d2 << std::endl;
  std::complex<double> a2 = slot0(t);
  std::cout << "           actual    : " << a2 << std::endl;

  t = polyEvalCoefFirst(K, t);
  double e3 = polyEvalPlainHorner(K, e2);
  // Uses the decrypted input of this stage, so the difference from the actual value comes from the
  // encrypted evaluation itself.
  double d3 = polyEvalPlainHorner(K, a2.real());
  std::cout << "3. Poly    expected  : " << e3 << std::endl;
  std::cout << "           expected' : " << d3 << std::endl;
  std::complex<double> a3 = slot0(t);
  std::cout << "           actual    : " << a3 << std::endl;

  // 1048576 is 2^20, and together with the linear coefficient of about 3072 = 3 * 2^10 it cancels
  // the division by 3 * 2^30. A small input therefore passes through nearly unchanged: 1000
  // becomes about 3.1e-7, then 9.54e-4, then about 1000 again.
  t.multiplyPlain(encode(1048576.0, t.getChainIndex(), he.getDefaultScale()));
  std::cout << "4. c3*Z    expected  : " << e3 * 1048576.0 << std::endl;
  std::cout << "           expected' : " << a3.real() * 1048576.0 << std::endl;
  std::cout << "           actual    : " << slot0(t) << std::endl;
  std::cout << "           level    : " << t.getChainIndex() << std::endl;
}

} // namespace kestrova
