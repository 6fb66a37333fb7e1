#ifndef KESTROVA_HEBASE_ENCODER_H_
#define KESTROVA_HEBASE_ENCODER_H_

#include <complex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/Device.h"

namespace kestrova {

class HeContext;
class AbstractEncoder;
class Tile;
class CTile;
class PTile;
class MTile;

/// The per-context front end through which callers turn numbers into tiles
/// and tiles back into numbers: encode into a PTile, encrypt into a CTile, do
/// both in one step, decrypt and decode. It owns one backend encoder for life
/// and resolves every requested chain index once (validateChainIndex): -1
/// means the top of the chain on a backend with explicit chain indexes, and a
/// backend without them always receives -1.
///
/// Takes no lock; the settings are those of its backend encoder. The encoder
/// must not outlive its context.
class Encoder
{
  const HeContext& he;
  std::shared_ptr<AbstractEncoder> impl;

public:
  /// Takes a new backend encoder of the context and places its outputs on the
  /// context's default device.
  explicit Encoder(const HeContext& he);

  ~Encoder();

  /// A type outside DeviceType is refused (std::invalid_argument).
  void setDefaultDevice(DeviceType type, int deviceId = 0);
  Device getDefaultDevice() const;
  /// The scale of every later encoding: at least 1 (the smallest scale a CKKS
  /// context can encode with), or -1, the reset (as restoreDefaultScale()).
  /// std::invalid_argument for any other scale below 1, infinity or NaN.
  void setDefaultScale(double scale);
  void restoreDefaultScale();
  double getDefaultScale(int chainIndex = -1) const;
  void setDecryptAddedNoiseEnabled(bool enabled);
  bool getDecryptAddedNoiseEnabled() const;
  void setDecryptAddedNoisePrecision(int precision);
  int getDecryptAddedNoisePrecision() const;

  // ----- Encoding into a plaintext tile -----
  //
  // Every value must fit the context at the chain index. Under SEAL_CKKS,
  // OpenFHE_CKKS and Lattigo_CKKS the largest magnitude is the smaller of half the modulus of the chain index
  // divided by the scale (beyond it the encoding wraps) and, unless every
  // slot holds the same value, the larger of 2^integerPartPrecision and 2^33
  // (beyond it the encoder's double-precision rounding would cost the other
  // slots more than 2^-20; a vector shorter than the slot count is padded
  // with zeros); std::invalid_argument names the value and the limit. The mockup backend
  // accepts any value and only tracks the range.

  void encode(PTile& dst, long value, int chainIndex = -1) const;
  void encode(PTile& dst, int value, int chainIndex = -1) const;
  void encode(PTile& dst, double value, int chainIndex = -1) const;
  void encode(PTile& dst,
              const std::complex<double>& value,
              int chainIndex = -1) const;
  void encode(PTile& dst,
              const std::vector<int>& vals,
              int chainIndex = -1) const;
  void encode(PTile& dst,
              const std::vector<long>& vals,
              int chainIndex = -1) const;
  void encode(PTile& dst,
              const std::vector<double>& vals,
              int chainIndex = -1) const;
  void encode(PTile& dst,
              const std::vector<std::complex<double>>& vals,
              int chainIndex = -1) const;
  void encode(PTile& dst, const MTile& src, int chainIndex = -1) const;

  // ----- Encryption -----

  void encrypt(CTile& dst, const PTile& src) const;

  void encodeEncrypt(CTile& dst, long value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, int value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, double value, int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst,
                     const std::complex<double>& value,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst,
                     const std::vector<int>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst,
                     const std::vector<long>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst,
                     const std::vector<double>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& dst, const MTile& src, int chainIndex = -1) const;

  /// src a CTile: dst becomes an independent copy of it; src a PTile: its
  /// encryption; any other kind fails an internal assertion.
  void encryptTile(CTile& dst, const Tile& src) const;

  // ----- Decryption and decoding -----

  void decrypt(PTile& dst, const CTile& src) const;

  /// The integer forms round to the nearest integer; a value that is not
  /// finite or does not fit the type is an error (std::out_of_range).
  std::vector<int> decodeInt(const PTile& src) const;
  std::vector<long> decodeLong(const PTile& src) const;
  std::vector<double> decodeDouble(const PTile& src) const;
  std::vector<std::complex<double>> decodeComplex(const PTile& src) const;

  std::vector<int> decryptDecodeInt(const CTile& src) const;
  std::vector<long> decryptDecodeLong(const CTile& src) const;
  std::vector<double> decryptDecodeDouble(const CTile& src) const;
  std::vector<std::complex<double>> decryptDecodeComplex(
      const CTile& src) const;

  /// t a CTile: decryptDecodeDouble; a PTile: decodeDouble; any other kind
  /// fails an internal assertion.
  std::vector<double> decryptDecodeTileDouble(const Tile& t) const;

  // ----- Checks -----

  /// Decrypts c and compares its first slots with expected_vals (absolute
  /// difference, or relative with percent). Returns the largest absolute
  /// difference; on a mismatch prints a report to standard output and throws
  /// std::runtime_error "Assert Equals Failed".
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<int>& expected_vals,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<long>& expected_vals,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<double>& expected_vals,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<std::complex<double>>& expected_vals,
                      double eps = 1e-6,
                      bool percent = false) const;

  /// Prints error statistics of the decrypted tile against expected_z over
  /// the context's slot count: max, mean and standard deviation of the
  /// absolute and percent differences (or, with as_csv, one line
  /// "maxAbs, meanAbs, stdAbs" without a line end). expected_z must hold at
  /// least as many values as the context has slots (std::invalid_argument
  /// otherwise).
  void printErrorStats(CTile& actual_c,
                       std::vector<double> expected_z,
                       std::ostream& out = std::cout,
                       bool as_csv = false) const;

  /// The chain index a request resolves to: -1 on a backend without explicit
  /// chain indexes; otherwise the top chain index for -1, the index itself
  /// within [0, top], and std::invalid_argument "Illegal chain index value
  /// <ci> where max=<top>" outside.
  int validateChainIndex(int chainIndex) const;

  const HeContext& getHeContext() const { return he; }
  AbstractEncoder& getImpl() const { return *impl; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_ENCODER_H_
