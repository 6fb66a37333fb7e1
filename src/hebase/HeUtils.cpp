#include "hebase/HeUtils.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/JsonWrapper.h"

namespace kestrova {

std::vector<int> HeUtils::getPowerOf2Rotations(int slotCount)
{
  std::vector<int> res;
  // long long: doubling p must not overflow for slot counts near INT_MAX.
  for (long long p = 1; p < slotCount; p *= 2) {
    res.push_back(static_cast<int>(p));
    if (p != slotCount - p)
      res.push_back(static_cast<int>(-p));
  }
  return res;
}

namespace {

// Whether a scale can be a tile's: finite and positive.
bool isValidScale(double scale)
{
  return std::isfinite(scale) && scale > 0;
}

// The refusal of an invalid scale; a non-empty context (how the scale came
// about) follows the text in parentheses.
[[noreturn]] void refuseScale(double scale, const std::string& context)
{
  std::ostringstream text;
  text << "Invalid scale " << scale
       << ": a scale must be a finite number greater than zero";
  if (!context.empty())
    text << " (" << context << ")";
  throw std::invalid_argument(text.str());
}

// The number of significant digits (6 at least) at which a and b print
// apart, so that a refusal that compares them shows the difference (a scale
// 1e-12 above the largest one held, a constant just beyond the limit).
int digitsApart(double a, double b)
{
  for (int digits = 6; digits < 17; ++digits) {
    std::ostringstream x, y;
    x.precision(digits);
    y.precision(digits);
    x << a;
    y << b;
    if (x.str() != y.str())
      return digits;
  }
  return 17;
}

} // namespace

void HeUtils::validateScale(double scale)
{
  if (!isValidScale(scale))
    refuseScale(scale, "");
}

double HeUtils::scaleDividedByFactor(double scale, double factor)
{
  const double result = scale / factor;
  if (!isValidScale(result)) {
    std::ostringstream context;
    context << "the scale " << scale << " divided by the factor " << factor;
    refuseScale(result, context.str());
  }
  return result;
}

void HeUtils::refuseUnencodableScale(double scale, const std::string& refusal)
{
  std::ostringstream text;
  text << refusal << " " << scale
       << ": the smallest scale this context can encode with is "
       << MIN_ENCODABLE_SCALE
       << " (values times the scale are rounded to integer coefficients)";
  throw std::invalid_argument(text.str());
}

namespace {

// Whether every slot gets the same value once values are padded with zeros
// to slotCount.
template <class T>
bool fillsEverySlotAlike(const std::vector<T>& values, int slotCount)
{
  if (values.empty())
    return true;
  if (std::adjacent_find(values.begin(), values.end(),
                         [](const T& a, const T& b) { return a != b; }) !=
      values.end())
    return false;
  return static_cast<long>(values.size()) >= slotCount || values[0] == T(0);
}

double computableMagnitude(const HeUtils::EncodingPlace& place);

template <class T>
void checkMagnitudes(const std::vector<T>& values, bool constant,
                     const HeUtils::EncodingPlace& place)
{
  // Finite whatever the modulus: NaN and the infinities fail the comparison.
  const double limit = HeUtils::encodableMagnitude(place, constant);
  for (const T& v : values) {
    const double m = std::abs(v);
    if (m <= limit)
      continue;
    std::ostringstream text;
    text.precision(digitsApart(m, limit));
    text << "Cannot encode the value of magnitude " << m << " at chain index "
         << place.chainIndex << " and scale " << place.scale
         << ": the largest magnitude this context can hold there is " << limit
         << " (the smaller of half the modulus of the chain index, less the "
            "noise an encryption adds, divided by the scale, and the larger "
            "of 2^integerPartPrecision and 2^33";
    if (limit == computableMagnitude(place))
      text << "; here the largest double over the scale, beyond which the "
              "value times the scale overflows the doubles the encoders and "
              "the decryption compute in, however large the modulus";
    text << ")";
    throw std::invalid_argument(text.str());
  }
}

} // namespace

double HeUtils::noiseMargin(const EncodingPlace& place)
{
  // A coefficient of the noise of a fresh encryption or of a rescale is a sum
  // of about the ring degree of products of small errors (of standard
  // deviation 3.2) and ternary key coefficients: its standard deviation is
  // about 3.2 * sqrt(2 N / 3), and 2^7 * sqrt(N) is some 35 of them.
  const double ringDegree = 2.0 * std::max(place.slotCount, 1);
  return std::ldexp(std::sqrt(ringDegree), 7);
}

namespace {

// The relative room left below the room the modulus gives (roomAt): it covers
// the rounding of the room itself (a product of the primes in long double,
// 2^-58 at most over 60 primes), of the double it is handed on as, and of the
// values times the scale in the encoders (the transform of a vector rounds by
// some log2(slots) * 2^-53 of its largest value), so that a value the encoders
// take never reaches the noise margin, however large the modulus: a room
// summed in logarithms errs by 2^-46 at 2^90, which is 2^44 in modulus units,
// far more than the margin. It costs 2^-44 of the values a tile holds.
constexpr long double ROOM_GUARD = 0x1p-44L;

// Half the modulus of place's chain index, less the noise margin, over the
// scale, in long double: the product of the primes may be far beyond the
// range of a double, not of a long double, and a sum of their logarithms in
// double loses the margin beyond a modulus of some 2^60.
long double roomAt(const HeUtils::EncodingPlace& place)
{
  long double half = 0.5L;
  for (std::uint64_t q : place.moduli)
    half *= static_cast<long double>(q);
  return (half - static_cast<long double>(HeUtils::noiseMargin(place))) /
         static_cast<long double>(place.scale);
}

// The largest magnitude whose product with place's scale the encoders and the
// decryption compute in doubles: a value times the scale (and, below a scale
// of twice the slot count, a transform's sum over the slots) beyond the
// largest double overflows to infinity, and encodes or decrypts to noise,
// however large the modulus. The guard covers the rounding of both and the
// noise a decryption adds.
double computableMagnitude(const HeUtils::EncodingPlace& place)
{
  const double growth =
      std::max(place.scale, 2.0 * std::max(place.slotCount, 1));
  return std::numeric_limits<double>::max() / growth *
         static_cast<double>(1.0L - ROOM_GUARD);
}

// The largest magnitude the modulus of place holds at its scale, noise margin
// and rounding included, and at most computableMagnitude: a finite double
// however large the modulus (a room beyond the range of a double would be
// handed on as infinity, which every value passes). 0 where the scale is not
// a finite positive number.
double heldMagnitude(const HeUtils::EncodingPlace& place)
{
  if (!(std::isfinite(place.scale) && place.scale > 0))
    return 0;
  const long double room = roomAt(place) * (1.0L - ROOM_GUARD);
  if (!(room > 0))
    return 0;
  return static_cast<double>(
      std::min(room, static_cast<long double>(computableMagnitude(place))));
}

} // namespace

double HeUtils::encodableMagnitude(const EncodingPlace& place, bool constant)
{
  // Half the modulus, less the noise of an encryption and of the rescales
  // that reach the chain index, so that a value at the edge does not wrap on
  // the noise added to it, over the scale.
  const double room = heldMagnitude(place);
  if (constant)
    return room;
  const double precision =
      std::ldexp(1.0, std::max(place.integerPartPrecision, 33));
  return std::min(room, precision);
}

void HeUtils::checkEncodableMagnitudes(const std::vector<double>& values,
                                       const EncodingPlace& place)
{
  checkMagnitudes(values, fillsEverySlotAlike(values, place.slotCount), place);
}

void HeUtils::checkEncodableMagnitudes(
    const std::vector<std::complex<double>>& values,
    const EncodingPlace& place)
{
  checkMagnitudes(values, fillsEverySlotAlike(values, place.slotCount), place);
}

void HeUtils::checkEncodableMagnitude(double value, const EncodingPlace& place)
{
  checkMagnitudes(std::vector<double>{value}, true, place);
}

namespace {

// The largest magnitude of values, NaN when one of them is not a number.
template <class T>
double largestMagnitude(const std::vector<T>& values)
{
  double largest = 0;
  for (const T& v : values) {
    const double m = std::abs(v);
    if (std::isnan(m))
      return m;
    largest = std::max(largest, m);
  }
  return largest;
}

} // namespace

void HeUtils::checkReencodableMagnitudes(const std::vector<double>& values,
                                         const EncodingPlace& place)
{
  // Their spread was checked where they were first encoded: only the
  // modulus bounds them here, as it bounds a constant.
  checkEncodableMagnitude(largestMagnitude(values), place);
}

void HeUtils::checkReencodableMagnitudes(
    const std::vector<std::complex<double>>& values,
    const EncodingPlace& place)
{
  checkEncodableMagnitude(largestMagnitude(values), place);
}

namespace {

// log2 of the product of the moduli of place: summed in logarithms, as the
// product may be far beyond the range of a double.
double log2Modulus(const HeUtils::EncodingPlace& place)
{
  double bits = 0;
  for (std::uint64_t q : place.moduli)
    bits += std::log2(static_cast<double>(q));
  return bits;
}

} // namespace

double HeUtils::declaredMagnitude(const std::vector<std::uint64_t>& moduli,
                                  const std::vector<double>& scales,
                                  int slotCount)
{
  // The least room over the places the context's own scales stand at, each
  // as heldMagnitude computes it, the half modulus grown one prime at a time.
  const size_t top = std::min(moduli.size(), scales.size());
  EncodingPlace place{{}, 1, 0, 0, slotCount, 0};
  const long double margin = static_cast<long double>(noiseMargin(place));
  long double half = 0.5L;
  long double least = HUGE_VALL;
  for (size_t c = 0; c < top; ++c) {
    half *= static_cast<long double>(moduli[c]);
    const long double s = static_cast<long double>(scales[c]);
    if (!(std::isfinite(scales[c]) && scales[c] > 0))
      return 0;
    least = std::min(least, (half - margin) / s);
    if (c > 0)
      least = std::min(least, (half - margin) / (s * s));
  }
  if (!(least > 0) || top == 0)
    return 0;
  return static_cast<double>(least * (1.0L - ROOM_GUARD) *
                             (1.0L - static_cast<long double>(SCALE_HEADROOM)));
}

namespace {

// How far below the declared magnitude the magnitude a place holds may stand
// and the place still hold it: the rounding of a few doubles, whatever the
// order a scale and its room were computed in (the declared magnitude leaves
// SCALE_HEADROOM below the room of the context's own scales for the scales the
// library computes). The room's own guard (ROOM_GUARD) is far larger: a value
// of the declared magnitude at such a place still leaves the noise margin.
constexpr double DOUBLE_ROUNDING = 0x1p-52;

} // namespace

bool HeUtils::holdsScale(const EncodingPlace& place)
{
  return unheldBits(place) <= 0;
}

double HeUtils::unheldBits(const EncodingPlace& place)
{
  // A context that declares no magnitude holds nothing: no place is taken on
  // trust.
  const double held = heldMagnitude(place);
  if (!(held > 0) || !(place.declaredMagnitude > 0))
    return HUGE_VAL;
  const double bits = std::log2(place.declaredMagnitude) - std::log2(held);
  // Within the rounding of the doubles: held.
  if (place.declaredMagnitude * (1 - DOUBLE_ROUNDING) <= held)
    return std::min(bits, 0.0);
  return std::max(bits, std::numeric_limits<double>::min());
}

double HeUtils::largestHeldScale(const EncodingPlace& place)
{
  // The room at a scale of 1, over the declared magnitude.
  EncodingPlace atOne = place;
  atOne.scale = 1;
  return static_cast<double>(roomAt(atOne) * (1.0L - ROOM_GUARD) /
                             static_cast<long double>(place.declaredMagnitude) *
                             (1.0L - 4 * DOUBLE_ROUNDING));
}

namespace {

// "the modulus there (2^y) ... values of the declared integer part (I bits:
// magnitudes up to M)" and the largest scale held, for refusals; the scale of
// place and that largest one (and their logarithms) printed with as many
// digits as tell them apart.
std::string unheldWhy(const HeUtils::EncodingPlace& place)
{
  const double largest = HeUtils::largestHeldScale(place);
  std::ostringstream text;
  text.precision(6);
  text << "values of the declared integer part (" << place.integerPartPrecision
       << " bits: magnitudes up to " << place.declaredMagnitude
       << ") times that scale would wrap around the modulus there (2^"
       << log2Modulus(place) << "), which holds scales up to ";
  text.precision(digitsApart(place.scale, largest));
  text << largest << " (2^";
  text.precision(digitsApart(std::log2(place.scale), std::log2(largest)));
  text << std::log2(largest) << ")";
  return text.str();
}

// "S (2^x)": the scale of place, with as many digits as tell it apart from
// the largest scale held there.
std::string unheldScale(const HeUtils::EncodingPlace& place)
{
  const double largest = HeUtils::largestHeldScale(place);
  std::ostringstream text;
  text.precision(digitsApart(place.scale, largest));
  text << place.scale << " (2^";
  text.precision(digitsApart(std::log2(place.scale), std::log2(largest)));
  text << std::log2(place.scale) << ")";
  return text.str();
}

} // namespace

void HeUtils::refuseUnheldScale(const EncodingPlace& place,
                                const std::string& refusal)
{
  std::ostringstream text;
  text << refusal << " at chain index " << place.chainIndex << " to "
       << unheldScale(place) << ": " << unheldWhy(place) << "; ";
  if (place.chainIndex > 0)
    text << "to multiply the values by a factor below 1, multiply by it with "
            "multiply_scalar, which takes a level; or use a requirement with "
            "more multiplication depth or a smaller integer part";
  else
    text << "at chain index 0 no level is left for a product by the factor: "
            "multiply by it before the last level, bootstrap the ciphertext "
            "first, or use a requirement with more multiplication depth or a "
            "smaller integer part";
  throw std::invalid_argument(text.str());
}

std::string HeUtils::unheldScaleText(const std::string& operation,
                                     const EncodingPlace& place,
                                     const std::string& whatToDo)
{
  std::ostringstream text;
  text.precision(6);
  text << operation << ": the result at chain index " << place.chainIndex
       << " would carry the scale " << unheldScale(place) << ", and "
       << unheldWhy(place);
  if (!whatToDo.empty())
    text << "; " << whatToDo;
  return text.str();
}

void HeUtils::checkEncryptable(const EncodingPlace& place,
                               const std::string& operation)
{
  if (holdsScale(place))
    return;
  throw std::invalid_argument(unheldScaleText(
      operation + " - cannot encrypt a plaintext", place,
      "encode the values at the encoder's default scale for the chain index "
      "(restore_default_scale), or at a higher chain index; to multiply them "
      "by a factor, encode them times the factor, or multiply the ciphertext "
      "by it (multiply_scalar)"));
}

const char* const HeUtils::PAST_DEPTH_REMEDY =
    "bootstrap the ciphertext first, or use a requirement with more "
    "multiplication depth";

const char* const HeUtils::UNHELD_RESULT_REMEDY =
    "bootstrap the operands first, or use a requirement with more "
    "multiplication depth (a product not yet rescaled among them has been "
    "rescaled first where a level was left)";

std::string HeUtils::raisedScaleRemedy(double ownScale)
{
  std::ostringstream text;
  text.precision(6);
  text << "an operand stands above the scale of its kind at its chain index ("
       << ownScale << ", 2^" << std::log2(ownScale)
       << "), where a scale change by a factor below 1 or a larger scale set "
          "or encoded took it, and no rescale brings it back: the product, "
          "rescaled, would stand above what the chain index below holds. "
          "Multiply by the factor with multiply_scalar instead of changing the "
          "scale (it takes a level); or "
       << UNHELD_RESULT_REMEDY;
  return text.str();
}

const char* const HeUtils::SAVED_UNHELD_SCALE =
    "such a record comes from an earlier version, which let a tile stand "
    "above the scale its chain index holds (a scale change by a factor below "
    "1, a larger scale set or encoded, or an encryption at such a scale): "
    "decrypt it with a version that loads it and encrypt its values again";

std::string HeUtils::pastDepthRefusal(const std::string& operation,
                                      int chainIndex)
{
  return operation + " at chain index " + std::to_string(chainIndex) +
         ": no level is left below it for the rescale it needs; " +
         PAST_DEPTH_REMEDY;
}

std::string HeUtils::pastDepthText(const std::string& operation,
                                   int chainIndex)
{
  return " (" + pastDepthRefusal(operation, chainIndex) + ")";
}

bool HeUtils::isRescaleNeeded(double scale, double prime, double scaleBelow)
{
  return scale / prime >= std::sqrt(scaleBelow);
}

HeUtils::Landing HeUtils::landing(double scale, double target,
                                  const std::vector<std::uint64_t>& divisors)
{
  if (!(isValidScale(scale) && isValidScale(target)))
    return {1, scale, HUGE_VAL};
  long double divisor = 1.0L;
  for (std::uint64_t q : divisors)
    divisor *= static_cast<long double>(q);
  const long double wanted = static_cast<long double>(target) * divisor /
                             static_cast<long double>(scale);
  const long double nearest = std::max(1.0L, std::round(wanted));
  // A whole number beyond a double's range cannot be encoded: no landing.
  if (!(nearest < static_cast<long double>(std::numeric_limits<double>::max())))
    return {1, scale, HUGE_VAL};
  // The whole number as the double it is handed on as (beyond 2^53 a double
  // holds fewer whole numbers), so that the scale and error are its own.
  const long double whole = static_cast<double>(nearest);
  const long double exact =
      static_cast<long double>(scale) * whole / divisor;
  const double error = static_cast<double>(
      std::fabs(exact - static_cast<long double>(target)) /
      static_cast<long double>(target));
  return {static_cast<double>(whole), exact, error};
}

bool HeUtils::isPreciseLanding(const Landing& landing,
                               const EncodingPlace& place)
{
  const double ringDegree = 2.0 * std::max(place.slotCount, 1);
  return landing.error * place.declaredMagnitude <=
         ringDegree / (2 * place.scale);
}

std::vector<double> HeUtils::maxAllowedValues(int e0, int step, int top)
{
  std::vector<double> res;
  for (int c = 0; c <= top; ++c) {
    long long e = static_cast<long long>(e0) + static_cast<long long>(c) * step;
    if (e < 0) {
      std::ostringstream text;
      text << "No value fits at chain index " << c
           << " of this context: its largest allowed value would be 2^" << e
           << " - 1 (the exponent is below 0)";
      throw std::runtime_error(text.str());
    }
    // Above 2^1023 the value is larger than any double: infinity.
    res.push_back(std::ldexp(1.0, static_cast<int>(std::min(e, 2048LL))) - 1.0);
  }
  return res;
}

static_assert(sizeof(long) == sizeof(int64_t), "measures are 64-bit");

std::map<std::string, long> HeUtils::readMeasuresFile(
    const std::string& fileName,
    const std::string& missingText)
{
  std::string path = getResourcesDir() + "/optimizer/" + fileName;
  if (!FileUtils::fileExists(path))
    throw std::runtime_error(missingText + path);
  std::ifstream in = FileUtils::openIfstream(
      path, std::ios_base::binary,
      std::ios_base::failbit | std::ios_base::badbit);
  JsonWrapper jw;
  jw.load(in);
  // Every value is kept as a 64-bit integer (a key set of a large ring is
  // several gigabytes); a value that is not an integer is refused.
  std::map<std::string, int64_t> values = jw.getAsInt64Map();
  return std::map<std::string, long>(values.begin(), values.end());
}

std::string HeUtils::measuresFileOf(const std::string& headerCode)
{
  if (headerCode == "SEAL_CKKS")
    return "optimizer/seal.json";
  if (headerCode == "Lattigo_CKKS")
    return "optimizer/lattigo.json";
  if (headerCode == "OpenFHE_CKKS")
    return "optimizer/openfhe-ckks.json";
  return "the measures of " + headerCode;
}

} // namespace kestrova
