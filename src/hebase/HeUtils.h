#ifndef KESTROVA_HEBASE_HEUTILS_H_
#define KESTROVA_HEBASE_HEUTILS_H_

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrova {

/// Static helpers about HE parameters.
class HeUtils
{
public:
  HeUtils() = delete;

  /// The rotation offsets 1, -1, 2, -2, 4, -4, ... below slotCount; a power
  /// equal to half the slot count is listed once, positive. Empty for
  /// slotCount <= 1.
  static std::vector<int> getPowerOf2Rotations(int slotCount);

  /// Refuses a scale that no encoding can have: NaN, infinite, zero or
  /// negative (std::invalid_argument naming the value).
  static void validateScale(double scale);

  /// The scale that multiplying by factor through the scale gives (scale
  /// divided by factor), refused as validateScale refuses it, with the scale
  /// and the factor after the text: so a factor of 0, a negative or NaN
  /// factor, or one that takes the scale out of the finite positive numbers.
  static double scaleDividedByFactor(double scale, double factor);

  /// The smallest scale a CKKS context can encode with, and so the smallest
  /// scale a ciphertext or plaintext of one may carry: values times the scale
  /// are rounded to integer coefficients, so below 1 every integer rounds
  /// away, and the decryption noise, divided by the scale, grows without
  /// bound (a scale near the smallest double decrypts to NaN).
  static constexpr double MIN_ENCODABLE_SCALE = 1.0;

  /// Whether scale is at least MIN_ENCODABLE_SCALE (false for NaN).
  static bool isEncodableScale(double scale)
  {
    return scale >= MIN_ENCODABLE_SCALE;
  }

  /// Throws std::invalid_argument for a scale that is not encodable: refusal
  /// (what was refused, e.g. "Cannot encode at chain index 3 with scale"),
  /// the scale, then ": the smallest scale this context can encode with is 1"
  /// and why.
  [[noreturn]] static void refuseUnencodableScale(double scale,
                                                  const std::string& refusal);

  /// Where values are encoded: the moduli of the chain index (the primes
  /// whose product is its modulus), the scale, and the context's
  /// integerPartPrecision and slot count.
  struct EncodingPlace
  {
    std::vector<std::uint64_t> moduli;
    double scale;
    int chainIndex;
    int integerPartPrecision;
    int slotCount;
    /// The context's declared magnitude (declaredMagnitude): the largest
    /// magnitude a fresh tile holds at chain index 0.
    double declaredMagnitude;
  };

  /// How much of the room the declared magnitude leaves to the library's own
  /// rounding: scales that a landing or a lowering computes in another order
  /// than the context's own (the rounding of a few doubles, some 2^-50 of
  /// them) stand within it, as do the scales a landing takes as its target
  /// (isPreciseLanding). Values of the declared magnitude still leave the
  /// noise margin there; it costs 2^-40 of the declared part.
  static constexpr double SCALE_HEADROOM = 0x1p-40;

  /// The declared magnitude of a CKKS context, the largest magnitude every
  /// tile of its own scales holds: the smallest, over its chain indexes c, of
  /// what the modulus of c holds at scales[c] (the scale of a fresh tile
  /// there) and, above chain index 0, at scales[c] squared (a product not yet
  /// rescaled there), each less the noise margin and the rounding guard of
  /// encodableMagnitude, and less SCALE_HEADROOM of it. moduli holds the
  /// primes of the top chain index, first prime first. With accurate scales
  /// the least is the one of a fresh tile at chain index 0, the largest the
  /// encoders take there (512.03 for 10 integer bits over a first prime of 40
  /// bits and a scale of about 2^30); with nominal scales over primes below
  /// them, that of a product not yet rescaled at chain index 1, smaller by
  /// the ratio of the second prime to the scale. The integer part of the
  /// requirement promises values up to it on every tile.
  static double declaredMagnitude(const std::vector<std::uint64_t>& moduli,
                                  const std::vector<double>& scales,
                                  int slotCount);

  /// A bound on a coefficient of the noise a ciphertext at place carries from
  /// its encryption and the rescales that reach its chain index, in units of
  /// the modulus: 2^7 times the square root of the ring degree (twice the
  /// slot count), some 35 standard deviations of it.
  static double noiseMargin(const EncodingPlace& place);

  /// The largest magnitude a value encoded at place can have:
  /// - half the modulus of the chain index, less the noise margin
  ///   (noiseMargin), divided by the scale, beyond which the encoding, with
  ///   the noise added to it, wraps around the modulus; computed in long
  ///   double (the product of the primes, not a sum of their logarithms,
  ///   which loses the margin beyond some 2^60) and less 2^-44 of it, which
  ///   covers the rounding of the encoders' values times the scale; at most
  ///   the largest double over the scale (or over twice the slot count, if
  ///   larger), beyond which the encoders and the decryption, which compute
  ///   the values times the scale in doubles, overflow, however large the
  ///   modulus: the bound is always finite; and
  /// - unless every slot holds the same value, the larger of
  ///   2^integerPartPrecision (the range the context was set up for) and
  ///   2^33: the encoders compute in double precision, rounding every slot by
  ///   about 2^-53 times the largest magnitude encoded, and beyond 2^33 that
  ///   rounding would exceed 2^-20 in the other slots. Values between the
  ///   context's range and 2^33 are legitimate where the modulus has room for
  ///   them (a bootstrap's modular reduction encodes such values).
  /// A constant has no other slot to wreck: only the modulus bounds it.
  static double encodableMagnitude(const EncodingPlace& place, bool constant);

  /// Refuses, before anything is encoded, values of which one has a larger
  /// magnitude than encodableMagnitude (std::invalid_argument "Cannot encode
  /// the value of magnitude M at chain index C and scale S: the largest
  /// magnitude this context can hold there is L" and how L is found). A
  /// single value fills every slot; a vector shorter than the slot count is
  /// padded with zeros.
  static void checkEncodableMagnitudes(const std::vector<double>& values,
                                       const EncodingPlace& place);
  static void checkEncodableMagnitudes(
      const std::vector<std::complex<double>>& values,
      const EncodingPlace& place);
  static void checkEncodableMagnitude(double value, const EncodingPlace& place);
  /// Refuses, with the text of checkEncodableMagnitudes, values that were
  /// encoded once and are to be encoded again at place (a plaintext taken to
  /// a ciphertext's chain index and scale): one whose magnitude is more than
  /// half the modulus there divided by the scale, beyond which the encoding
  /// would wrap around the modulus, or that is not a finite number.
  static void checkReencodableMagnitudes(const std::vector<double>& values,
                                         const EncodingPlace& place);
  static void checkReencodableMagnitudes(
      const std::vector<std::complex<double>>& values,
      const EncodingPlace& place);

  /// How far, in bits, the scale a rescale leaves may stand below the scale
  /// of the chain index it reaches and still be a product's (the rounding of
  /// the accurate scales: they stand within a thousandth of a bit of one
  /// another). Not part of holdsScale, which allows the rounding of doubles
  /// only.
  static constexpr double SCALE_ROUNDING_BITS = 0.01;

  /// The rule every CKKS backend holds its ciphertexts to, whatever call made
  /// them, encryption and loading included: the modulus of place's chain
  /// index holds a value of the declared magnitude at place's scale with the
  /// noise margin left (encodableMagnitude of a constant there is at least
  /// declaredMagnitude, up to the rounding of a few doubles; false for a
  /// scale that is not a finite positive number). A fresh tile at chain index
  /// 0 stands exactly at that bound. No public call hands back a ciphertext
  /// elsewhere: there a sum, a constant or a product by a whole number that
  /// stays within the declared magnitude would wrap around the modulus and
  /// decrypt to noise. A scale change by a factor below 1 leaves the integers
  /// a ciphertext holds as they were, but divides the room of every later
  /// value by the factor: it is held to the rule at the chain index it is
  /// made at.
  static bool holdsScale(const EncodingPlace& place);

  /// How many bits place stands beyond what holdsScale allows:
  /// log2(declaredMagnitude) - log2(the magnitude the place holds); 0 or less
  /// where the modulus holds the scale (infinite for a scale that is not a
  /// finite positive number, or a modulus that holds nothing at it).
  static double unheldBits(const EncodingPlace& place);

  /// The largest scale the modulus of place's chain index holds by
  /// holdsScale.
  static double largestHeldScale(const EncodingPlace& place);

  /// The refusal of an operation whose result would stand at place and not
  /// hold its scale: operation, then ": the result at chain index C would
  /// carry the scale S (2^x), and values of the declared integer part (I
  /// bits: magnitudes up to M) times that scale would wrap around the modulus
  /// there (2^y), which holds scales up to L (2^z)", then "; " and what to do.
  static std::string unheldScaleText(const std::string& operation,
                                     const EncodingPlace& place,
                                     const std::string& whatToDo);

  /// Throws std::invalid_argument for a scale set on a ciphertext at place (a
  /// scale change, a scale set) that the modulus there does not hold
  /// (holdsScale): refusal (what was refused, e.g. "Cannot set the scale of a
  /// ciphertext"), " at chain index C to S (2^x): values of the declared
  /// integer part (magnitudes up to M) times that scale would wrap around the
  /// modulus there (2^y), which holds scales up to L", then what works: a
  /// product by the factor (multiply_scalar) while a level is left, a
  /// bootstrap, or a requirement with more depth or a smaller integer part.
  [[noreturn]] static void refuseUnheldScale(const EncodingPlace& place,
                                             const std::string& refusal);

  /// Refuses (std::invalid_argument) the encryption of a plaintext at place
  /// (its chain index and scale) that does not hold its scale (holdsScale),
  /// before anything is encrypted: the tile would be born where values of the
  /// declared integer part wrap around the modulus, and no release could
  /// load it. The text is unheldScaleText of operation, " - cannot encrypt a
  /// plaintext", and what works: the encoder's default scale for the chain
  /// index, a higher chain index, or a product by the factor in place of the
  /// scale set.
  static void checkEncryptable(const EncodingPlace& place,
                               const std::string& operation);

  /// What lets a computation go on that needs a level below chainIndex,
  /// for the end of a refusal: "bootstrap the ciphertext first, or use a
  /// requirement with more multiplication depth".
  static const char* const PAST_DEPTH_REMEDY;
  /// What lets a product go on whose result would not hold its scale above
  /// chain index 0, its operands at the scales of their chain index: a
  /// product not yet rescaled among them has been rescaled first where a
  /// level was left, so only a bootstrap or more depth lets it go on.
  static const char* const UNHELD_RESULT_REMEDY;
  /// What lets a product go on whose result would not hold its scale because
  /// an operand stands above the scale of its kind at its chain index (a
  /// scale change by a factor below 1, or a larger scale set or encoded; no
  /// rescale brings it back, and the product, rescaled, would stand above what
  /// the chain index below holds): "an operand stands above the scale of its
  /// kind at its chain index (S, 2^x) ...: multiply by the factor with
  /// multiply_scalar instead of changing the scale ...; or "
  /// UNHELD_RESULT_REMEDY.
  static std::string raisedScaleRemedy(double ownScale);
  /// What a refusal of a saved ciphertext whose scale the modulus does not
  /// hold adds: how such a record came about (an earlier version let a tile
  /// stand above the scale its chain index holds) and what works (decrypt it
  /// with a version that loads it and encrypt its values again).
  static const char* const SAVED_UNHELD_SCALE;

  /// The refusal of a computation past the depth: "operation at chain index
  /// C: no level is left below it for the rescale it needs; "
  /// PAST_DEPTH_REMEDY.
  static std::string pastDepthRefusal(const std::string& operation,
                                      int chainIndex);
  /// The same as the context that a refusal in other words adds after its
  /// own text: " (" pastDepthRefusal ")".
  static std::string pastDepthText(const std::string& operation,
                                   int chainIndex);

  /// Whether rescaling a ciphertext of scale by prime keeps the scale its
  /// values need, and so is to be done: the scale left is at least the
  /// square root of scaleBelow, the scale of the chain index below. A
  /// product not yet rescaled (about scaleBelow times the prime) leaves
  /// about scaleBelow; a fresh or rescaled ciphertext (about the prime)
  /// would leave about 1, its values divided away by the prime.
  static bool isRescaleNeeded(double scale, double prime, double scaleBelow);

  /// A landing of a ciphertext of scale `scale` on the scale `target`: it is
  /// multiplied by the whole number `factor`, then divided by the primes
  /// `divisors` (the rescales that follow), which leaves the scale
  /// `exactScale`, computed on the primes as integers in long double; `error`
  /// is how far that stands from target, relative to it. A landing that takes
  /// target as the scale it leaves moves every value by that error.
  struct Landing
  {
    double factor;
    long double exactScale;
    double error;
  };

  /// The landing of scale on target through the primes divisors: the factor
  /// is target times their product over scale, rounded to a whole number (at
  /// least 1: a landing never divides). An invalid scale or target gives an
  /// infinite error.
  static Landing landing(double scale, double target,
                         const std::vector<std::uint64_t>& divisors);

  /// Whether a landing at place (the chain index it reaches and target as the
  /// scale) may take target as the scale it leaves: its error moves a value of
  /// the declared magnitude by at most half what a fresh encryption there
  /// errs by (the ring degree over the scale), so that the road keeps the
  /// precision of the ordinary one within a bit. Elsewhere a road keeps the
  /// exact scale the landing leaves, or does not land.
  static bool isPreciseLanding(const Landing& landing,
                               const EncodingPlace& place);

  /// The largest values of a chain, entry c = 2^(e0 + c * step) - 1 for c = 0
  /// to top, computed in double (the "- 1" vanishes above 2^53, and above
  /// 2^1023 an entry is infinite).
  /// std::runtime_error naming the chain index when an exponent is negative:
  /// no value fits there.
  static std::vector<double> maxAllowedValues(int e0, int step, int top);

  /// The measures file of a backend (resources directory, then
  /// "/optimizer/" and fileName) as a map from dotted key to value;
  /// std::runtime_error missingText followed by the path when it is absent.
  /// Every value is kept as a 64-bit integer; a value that is not an integer
  /// fails with the message of JsonWrapper::getAsInt64Map naming its key.
  static std::map<std::string, long> readMeasuresFile(
      const std::string& fileName,
      const std::string& missingText);

  /// Where the measured costs of a backend come from, for messages, by its
  /// context header code: its measures file relative to the resources
  /// directory ("optimizer/seal.json" for "SEAL_CKKS"), or "the measures of "
  /// and the code for a backend without one.
  static std::string measuresFileOf(const std::string& headerCode);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_HEUTILS_H_
