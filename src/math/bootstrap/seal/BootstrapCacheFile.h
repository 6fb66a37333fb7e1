#ifndef KESTROVA_MATH_BOOTSTRAP_SEAL_BOOTSTRAPCACHEFILE_H_
#define KESTROVA_MATH_BOOTSTRAP_SEAL_BOOTSTRAPCACHEFILE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace kestrova {

class HeContext;
class PTile;

/// What a bootstrap matrix cache file holds.
enum class BootstrapCacheKind : int32_t
{
  /// Dense encoding (coefficient-to-slot) diagonals.
  DENSE_ENCODING = 1,
  /// Dense decoding-reals diagonals, natural column order.
  DENSE_DECODING = 2,
  /// Dense decoding-reals diagonals with bit-reversed columns (after an FFT
  /// coefficient-to-slot step).
  DENSE_DECODING_BIT_REVERSED = 3,
  /// The two joined coefficient-to-slot FFT layers.
  FFT_COEF2SLOT = 4,
  /// The two joined slot-to-coefficient FFT layers.
  FFT_SLOT2COEF = 5,
  /// The two joined mirrored slot-to-coefficient FFT layers.
  FFT_SLOT2COEF_MIRROR = 6
};

/// Identity of one cache file's contents within a context: what it holds,
/// the chain index its plaintexts are encoded at and the exact factor folded
/// into them.
struct BootstrapCacheKey
{
  BootstrapCacheKind kind;
  int chainIndex;
  double factor;
};

/// The files of the bootstrap matrix cache.
///
/// A file is a fixed header followed by a body of records that the callers
/// write and parse. The header holds a magic tag and a format version, the
/// kind, an id of the context's parameters (for a SEAL context the engine's
/// parameter id of the top data level; otherwise BLAKE2b-256 of the context's
/// signature, its modulus chain when it has one and its default scale), the
/// slot count, the chain index, the exact factor, the record count, the body
/// length and a BLAKE2b-256 checksum of the body.
///
/// A reader checks the header and the checksum before it parses anything and
/// refuses a file written for other parameters or a damaged one with
/// std::runtime_error; nothing of a refused file is used. A writer writes a
/// temporary file in the same directory and renames it over the target after
/// a successful close; a failed write removes the temporary file and leaves
/// an existing file untouched.
class BootstrapCacheFile
{
public:
  BootstrapCacheFile() = delete;

  static constexpr int32_t FORMAT_VERSION = 1;
  /// Bytes of the header.
  static constexpr int HEADER_BYTES = 104;

  using ParamsId = std::array<uint8_t, 32>;

  /// The file name of a key, starting with "/": "/ENC_CI<e>_F<code>.bin",
  /// "/DEC_CI<d>.bin", "/DEC_FFT_CI<d>.bin", "/ENC_FFT_CI<e>_F<code>.bin",
  /// "/DEC_FFT_CI<d>_F<code>.bin" or "/DEC_FFT_CI_MIRROR<d>_F<code>.bin".
  static std::string getFileName(const BootstrapCacheKey& key);

  /// The integer part of ln(factor) * -1000 (1 gives 0, 0.5 gives 693).
  static int getFactorCode(double factor);

  /// The id of the context's parameters written into every header.
  static ParamsId getParamsId(const HeContext& he);

  /// Writes header and body to path. writeBody writes the records and
  /// returns their number.
  static void write(const std::string& path,
                    const HeContext& he,
                    int numSlots,
                    const BootstrapCacheKey& key,
                    const std::function<int32_t(std::ostream&)>& writeBody);

  /// Checks the file at path against the context, slot count and key, and a
  /// record count of at most maxRecords, then calls readBody with the stream
  /// at the start of the body and the record count. readBody must consume the
  /// body exactly. Fails with "Bootstrap cache file <path> was written for
  /// other parameters; delete it to rebuild" or "Bootstrap cache file <path>
  /// is damaged; delete it to rebuild" (also when readBody throws).
  static void read(const std::string& path,
                   const HeContext& he,
                   int numSlots,
                   const BootstrapCacheKey& key,
                   int32_t maxRecords,
                   const std::function<void(std::istream&, int32_t)>& readBody);

  /// Reads one plaintext of a body (a saved PTile) into tile, for readBody.
  /// The file may come from another process: the plaintext's saved context
  /// id is that of the context that wrote the file, which read has already
  /// matched to tile's context by its parameters, so it is not compared;
  /// everything else is checked as PTile::load checks it.
  static void readPlaintext(std::istream& in, PTile& tile);
};

} // namespace kestrova

#endif // KESTROVA_MATH_BOOTSTRAP_SEAL_BOOTSTRAPCACHEFILE_H_
