#ifndef KESTROVA_MATH_TTENCODER_H_
#define KESTROVA_MATH_TTENCODER_H_

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "math/GenericPackingConfig.h"
#include "math/LazyMode.h"

namespace kestrova {

class HeContext;
class Encoder;
class CTileTensor;
class PTileTensor;
class ComplexTensor;
class DoubleTensor;
class PTile;
class TileTensor;
class TTShape;
class TTTileMapping;

/// Moves data between dense tensors and tile tensors for one HE context:
/// encodes a DoubleTensor (or one value) into a PTileTensor laid out by a
/// TTShape, encrypts it into a CTileTensor, decrypts back and decodes into a
/// DoubleTensor of the original sizes.
///
/// The slot iterator (or the shared tile mapping of the shape) tells which
/// element every slot holds; each tile is encoded, encrypted, decrypted and
/// decoded by the context's tile encoder in a parallel loop over the tiles
/// (the first failure reaches the caller after the loop). An element held
/// by several slots (duplication) is decoded from the first tile in flat
/// order that holds it, within that tile from the last such slot.
///
/// The lazy mode decides what encoding leaves: packed tiles (NONE); the raw
/// tensor, kept for encoding tiles on demand (LAZY_ENCODING); or tiles saved
/// to the result's lazy-load file and dropped (LAZY_LOADING, also for
/// encryption; the caller names the file first).
///
/// Every tile tensor passed in, the results included, must belong to the
/// encoder's context: one of another context is refused (by
/// HeContext::validateSameContext) before anything changes.
///
/// Immutable after construction; copies share the tile encoder. The context
/// must outlive the encoder and everything it produces.
class TTEncoder
{
public:
  /// A lazyMode outside LazyMode is refused with std::invalid_argument
  /// "TTEncoder: <value> is not a LazyMode (expected 0 to 2)".
  explicit TTEncoder(const HeContext& he, LazyMode lazyMode = NONE);
  ~TTEncoder();

  /// The tile encoder, shared by copies of this encoder.
  Encoder& getEncoder() const { return *encoder; }
  const HeContext& getHeContext() const { return he; }
  LazyMode getLazyMode() const { return lazyMode; }

  /// Encodes vals into res laid out by shape (a copy of which is completed
  /// from the sizes of vals) at chainIndex (-1: the top of the chain).
  void encode(PTileTensor& res,
              const TTShape& shape,
              const DoubleTensor& vals,
              int chainIndex = -1) const;
  /// Encodes one value, as a tensor of size 1 in every dimension of shape.
  void encode(PTileTensor& res,
              const TTShape& shape,
              double val,
              int chainIndex = -1) const;

  /// Encrypts every tile of src into res.
  void encrypt(CTileTensor& res, const PTileTensor& src) const;

  void encodeEncrypt(CTileTensor& res,
                     const TTShape& shape,
                     const DoubleTensor& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTileTensor& res,
                     const TTShape& shape,
                     double val,
                     int chainIndex = -1) const;

  /// Shape and chain index chosen by the generic-packing rules.
  void encodeEncryptGenericPacking(
      CTileTensor& res,
      const DoubleTensor& vals,
      const GenericPackingConfig& config = GenericPackingConfig()) const;

  /// Decrypts every tile of src into res.
  void decrypt(PTileTensor& res, const CTileTensor& src) const;

  /// The dense tensor of the original sizes of src's shape.
  DoubleTensor decodeDouble(const PTileTensor& src) const;
  DoubleTensor decryptDecodeDouble(const CTileTensor& src) const;

  /// Decrypts src and compares it with expected element by element
  /// (absolute difference, or relative with percent); returns the largest
  /// absolute difference, or prints a report and throws "Assert Equals
  /// Failed".
  double assertEquals(const CTileTensor& src,
                      const std::string& title,
                      const DoubleTensor& expected,
                      double eps = 1e-6,
                      bool percent = false) const;

  /// The mean squared error of the decrypted src against expected (see
  /// DoubleTensor::testMse).
  double testMse(const CTileTensor& src,
                 const DoubleTensor& expected,
                 const std::string& title,
                 double eps) const;

  /// Encodes the single tile tileIndex of vals laid out by shape into res,
  /// its first slots multiplied by the mask entries (one per slot; a mask
  /// longer than the tile is refused). mapping may be null. valsId is the
  /// raw tensor's id in a circuit-recording context.
  void encodeOneTile(PTile& res,
                     const TTShape& shape,
                     const DoubleTensor& vals,
                     int valsId,
                     int tileIndex,
                     const std::vector<int>& mask,
                     int chainIndex,
                     const std::shared_ptr<const TTTileMapping>& mapping) const;
  /// The same for complex values laid out by a preprocessed complex-packing
  /// shape.
  void encodeOneTile(PTile& res,
                     const TTShape& shape,
                     const ComplexTensor& vals,
                     int valsId,
                     int tileIndex,
                     const std::vector<int>& mask,
                     int chainIndex,
                     const std::shared_ptr<const TTTileMapping>& mapping) const;

  /// Overwrites out with the slot values of tile tileIndex of vals laid out
  /// by shape (through the mapping when not null); unused slots hold 0.
  static void extractTileValues(
      std::vector<double>& out,
      const DoubleTensor& vals,
      const TTShape& shape,
      int tileIndex,
      const std::shared_ptr<const TTTileMapping>& mapping);
  static void extractTileValues(
      std::vector<std::complex<double>>& out,
      const ComplexTensor& vals,
      const TTShape& shape,
      int tileIndex,
      const std::shared_ptr<const TTTileMapping>& mapping);

private:
  /// The LAZY_ENCODING form of encode: res keeps the raw tensor (paired into
  /// complex values for a complex-packed shape) and no tiles.
  void encodeLazily(PTileTensor& res,
                    TTShape&& shape,
                    const DoubleTensor& vals,
                    int lazyChainIndex,
                    bool debugEmpty) const;

  /// Marks res lazily loaded at lazyChainIndex and puts it to sleep, saving
  /// it to its lazy-load file.
  static void sleepInLazyLoadFile(TileTensor& res, int lazyChainIndex);

  /// The repository's tile mapping of shape, or null when the repository is
  /// off or the context holds no data.
  static std::shared_ptr<const TTTileMapping> mappingFor(const TTShape& shape,
                                                         bool debugEmpty);

  const HeContext& he;
  std::shared_ptr<Encoder> encoder;
  LazyMode lazyMode;
};

} // namespace kestrova

#endif // KESTROVA_MATH_TTENCODER_H_
