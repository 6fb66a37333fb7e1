#ifndef KESTROVA_ER_MINHASH_H_
#define KESTROVA_ER_MINHASH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "er/Encryptor.h"
#include "er/RecordLinkageConfig.h"
#include "hebase/utils/Verbosity.h"

namespace kestrova {
namespace er {

/// Turns the weighted shingle list of one record into a weighted min-hash
/// signature of numBands * sizeBands values and one SHA-256 digest per band.
/// Both parties must get identical digests for identical shingle lists, so
/// every step, including the floating-point precision of each operation, is
/// fixed (this file is compiled without contraction of floating-point
/// operations, so no compiler fuses the single-precision steps).
///
/// The configuration is held by reference and must outlive the object. Every
/// operation only reads, so any number of threads may use one MinHash.
class MinHash
{
public:
  /// Throws std::runtime_error "RecordLinkageConfig is not fully initialized"
  /// for an incomplete configuration.
  explicit MinHash(const RecordLinkageConfig& config);

  /// The first four bytes of the SHA-256 of s, read as a big-endian signed
  /// 32-bit integer and sign-extended to 64 bits.
  uint64_t Sha256Hash32(const std::string& s) const;

  /// The signature: value i is the smallest weighted value, over the
  /// shingles, of ((h * minHashA[i] + minHashB[i]) mod 2^64 mod (2^61 - 1))
  /// & (2^32 - 1), where h is the shingle's Sha256Hash32 and its weight the
  /// shingle's first character (a digit 1 to 9; any other first character
  /// throws std::invalid_argument). The coefficient vectors must hold
  /// numBands * sizeBands values (an assertion otherwise). An empty list
  /// gives 2^32 - 1 everywhere.
  std::vector<uint64_t> genMinHashes(const std::vector<std::string>& shingles) const;

  /// One digest per band: the SHA-256 of the band's sizeBands signature
  /// values, each as 8 bytes little-endian.
  std::vector<Hash256> genBandHashes(const std::vector<std::string>& shingles) const;

  /// Prints "minHashes = ", a line end, "{", the values separated by ", ",
  /// "}" and a line end to standard output.
  void printAllMinHashes(const std::vector<uint64_t>& values) const;
  /// Prints "bandHashes = ", a line end, "{'", the digests as 64 lower-case
  /// hexadecimal digits separated by "','", "'}" and a line end to standard
  /// output.
  void printAllBandHashes(const std::vector<Hash256>& digests) const;

private:
  const RecordLinkageConfig& config;
  Verbosity verbosity;
  const uint64_t prime = 0x1fffffffffffffffULL;
  const uint64_t maxHashValue = 0xffffffffULL;
};

} // namespace er
} // namespace kestrova

#endif // KESTROVA_ER_MINHASH_H_
