#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_FFTLAYER_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_FFTLAYER_H_

#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/PTile.h"

namespace kestrova {

class CTile;
class SealBootstrapUtils;

/// One sparse linear map of the homomorphic FFT of the SEAL bootstrap, held
/// in diagonal form: for the slot count n it maps x to y with
///
///   y[i] = sum over the layer's rotations r of c_r[i] * x[(i + r) mod n],
///
/// c_r being the diagonal of rotation r (n complex coefficients). Under
/// encryption it is one rotation, one plaintext product and one addition per
/// rotation.
///
/// A copyable value; copies share nothing (plaintexts are copied deeply). The
/// utilities must outlive the layer. A layer is built, merged, encoded, read
/// and written by one thread; its evaluation runs rotations in parallel and
/// only reads the layer.
class FFTLayer
{
public:
  /// Supplies the context, the slot count and the verbosity.
  const SealBootstrapUtils* utils;
  /// n.
  int32_t numSlots;
  /// The diagonals c_r; keys in [0, n).
  std::map<int32_t, std::vector<std::complex<double>>> coefs;
  /// The diagonals encoded as plaintexts (or read from a file).
  std::map<int32_t, PTile> encodedCoefs;
  /// Rotation plan: the rotation each rotation is derived from (0 for those
  /// taken directly from the input), the signed power-of-two step, and the
  /// number of steps from rotation 0.
  std::map<int32_t, int32_t> rotationSource;
  std::map<int32_t, int32_t> rotationStep;
  std::map<int32_t, int32_t> rotationLevel;
  /// The bootstrap configuration's verbosity; above 0 progress is printed.
  int32_t verbose;

  explicit FFTLayer(const SealBootstrapUtils& utils);

  /// The diagonal of rotation rot mod n, inserting n zeros when absent.
  /// References stay valid while other diagonals are inserted.
  std::vector<std::complex<double>>& getCoefsForRot(int rot);

  /// Sets the diagonals of result to those of the map that applies this
  /// layer first and other second. Only result's diagonals change; result may
  /// be this layer or other.
  void mergeWith(const FFTLayer& other, FFTLayer& result) const;

  /// Rebuilds encodedCoefs from coefs: every diagonal encoded at chainIndex
  /// with the given scale.
  void encodeLayer(int chainIndex, double scale);

  /// Writes the record of the encoded layer: int32 count, then count pairs
  /// of int32 rotation and saved plaintext, ascending.
  void storeEncodedLayerToFile(std::ostream& out) const;

  /// Reads one record into encodedCoefs. A count of 0 (or below) reads as an
  /// empty layer after exactly four bytes. A count above n or a rotation
  /// outside [0, n) fails with std::runtime_error; on any failure
  /// encodedCoefs is left unchanged. Returns the number of plaintexts read.
  /// The records live in bootstrap cache files, which read checks against
  /// the context's parameters: the plaintexts are read as their records
  /// (BootstrapCacheFile::readPlaintext), whichever context wrote them.
  int readEncodedLayer(std::istream& in);

  /// readEncodedLayer, discarding the count.
  void loadEncodedLayerFromFile(std::istream& in);

  /// "Layer <title> with <k> rotations"; with verbosity above 0 a line per
  /// encoded rotation, above 1 with its decoded coefficients.
  void debugPrint(const std::string& title, int verbosity, std::ostream& out) const;

  // ----- Rotation plan and evaluation -----

  /// Builds the breadth-first rotation plan over the encoded rotations once:
  /// each rotation from another one of the layer by a single step of +-2^k,
  /// smallest level first, then smallest step. Throws "expecting positive
  /// rotations and got <k>" for a negative key, and "unreachable rotations"
  /// (after printing "<m> unreachable rotations in layer out of <N>") when a
  /// pass reaches nothing new.
  void createRotationDependencyMap();

  /// "[t]: from <src> by <step>" per planned rotation, to standard output.
  void printDependencyDAG() const;

  /// results (n entries) receives ct rotated by t for each planned t.
  void getAllRotationsOf(const CTile& ct,
                         std::vector<std::shared_ptr<CTile>>& results) const;

  /// ct = the layer applied to ct, without rescaling. Throws "empty layer"
  /// without encoded diagonals.
  void processCiphertextByLayer(CTile& ct) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_FFTLAYER_H_
