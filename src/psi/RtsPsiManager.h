#ifndef KESTROVA_PSI_RTSPSIMANAGER_H_
#define KESTROVA_PSI_RTSPSIMANAGER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/Verbosity.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

namespace kestrova {

class BitwiseEvaluator;
class CTileTensor;
class HeContext;
class TTShape;

/// One client (RTS) of private set intersection for federated learning.
///
/// The clients share a secret of two 64-bit words that the aggregator does
/// not know. A client with n UIDs places them in a table of B = 2n bins: each
/// UID has two candidate bins, hash(uid, 0, B) and hash(uid, 1, B), passed
/// through the secret permutation of its client id, and ends in one of them,
/// no two UIDs in one bin. The UIDs are placed together (assignCandidateBins),
/// not one after another, so that as many as possible find a bin: a UID is
/// left out (listed by getUninsertedUids, mapping entry 0, never written into
/// a table) only where a connected part of the candidate graph has more UIDs
/// than bins. With n UIDs in 2n bins that happens in a few runs only, to one
/// to three UIDs at n = 1000. The placement is the same for the same UIDs,
/// id and secret.
/// Permutations and one-time pads are regenerated from the secret, a client
/// id and a purpose number (1: hash table, 2: indicator vector) at every use;
/// they are never stored, printed or sent.
///
/// The table is a [B, uidBits] tensor of bits (element (b, j) is bit j of the
/// UID in bin b, least significant first; an empty bin is all zeros) laid
/// out as a tile tensor over the PSI context: bins interleaved with the PSI
/// slot count as tile size, bits with tile size 1.
///
/// The permutation is the shuffle that never draws the index it stands at,
/// so it is always one cycle through all bins. Every party computes it
/// independently and all must agree, so it is kept as it is.
///
/// Both contexts are held by reference and must outlive the manager. One
/// thread at a time; the tile-tensor operations it calls run parallel loops
/// of their own.
class RtsPsiManager
{
public:
  /// Validates, copies and places the UIDs in bins. Checks, in this order:
  /// data rows against the number of UIDs (std::runtime_error "Number of
  /// UIDs doesn't match number of samples."), uidBits above 64
  /// (std::invalid_argument "Invalid uidBits"), a secret of other than two
  /// words (std::invalid_argument "clientsSecret should be comprised of two
  /// 64 bit integers"), more than 2^30 - 1 UIDs and UID 0
  /// (std::invalid_argument). A UID not below 2^uidBits is refused only when
  /// it is written into a table.
  RtsPsiManager(const HeContext& psiHe,
                const HeContext& flHe,
                std::uint8_t rtsId,
                const std::vector<std::uint64_t>& uids,
                const DoubleTensor& data,
                const std::vector<std::uint64_t>& clientsSecret,
                std::uint8_t uidBits);
  ~RtsPsiManager();
  RtsPsiManager(const RtsPsiManager&) = delete;
  RtsPsiManager& operator=(const RtsPsiManager&) = delete;

  /// Encrypts this client's hash table, every bit XOR-ed with its own
  /// purpose-1 pad, into out (a tensor of the PSI context) at the top of the
  /// chain. A client without UIDs is refused (std::invalid_argument).
  void insertToHash(CTileTensor& out) const;

  /// One bin per UID, in row order; 0 for a UID left out.
  const std::vector<std::uint64_t>& getUidsMapping() const
  {
    return uidsMapping;
  }
  /// The UIDs that found no bin, in row order.
  const std::vector<std::uint64_t>& getUninsertedUids() const
  {
    return uninsertedUids;
  }

  const HeContext& getPsiContext() const { return psiHe; }
  const HeContext& getFlContext() const { return flHe; }

  void setVerbosity(Verbosity v) { verbosity = static_cast<int>(v); }
  Verbosity getVerbosity() const { return static_cast<Verbosity>(verbosity); }

  // ----- Matching (run by a client other than the source) -----

  /// Matches this client's UIDs against the masked hash table of client
  /// sourceRtsId (a tensor of the PSI context, as insertToHash writes it)
  /// and writes into out (PSI context) one entry per bin of that table: 1
  /// where the bin holds a UID this client also holds, 0 where it holds
  /// another UID (entries of empty bins mean nothing), every entry XOR-ed
  /// with this client's purpose-2 pad. The UIDs are matched in layers, each
  /// layer holding UIDs whose candidate bins do not meet; the layers run in
  /// parallel. A table that is not [bins, uidBits] with the bins interleaved
  /// and the bits of tile size 1 is refused (std::invalid_argument) before
  /// any work.
  void generateIndicatorVector(std::uint8_t sourceRtsId,
                               CTileTensor& out,
                               const CTileTensor& maskedHashTable) const;

  // ----- The source's side: the final vector and the compacted rows -----

  /// Removes from each rearranged vector (FL context, one entry per UID of
  /// this client) the pad of the client that produced it (rtssIds[k] for
  /// vector k) and multiplies the unmasked vectors in a balanced tree, into
  /// out (FL context): 1 for each row whose UID every client holds. Rows
  /// whose UID was left out of this client's table are 0 (one plaintext
  /// product, only when there are such rows). Refused before any work
  /// (std::invalid_argument): no vector, fewer ids than vectors; a vector
  /// that fails validateIndicatorVectorShape(shape, true) with its message.
  void multiplyIndicatorVectors(
      CTileTensor& out,
      const std::vector<std::uint8_t>& rtssIds,
      const std::vector<CTileTensor>& maskedIndicatorVectors) const;

  /// Throws std::runtime_error "RtsPsiManager::validateIndicatorVectorShape -
  /// shape is not valid" unless shape has two dimensions, the first
  /// interleaved, the second of original size 1 and tile size 1, and (with
  /// checkSize) the first of one entry per UID of this client.
  void validateIndicatorVectorShape(const TTShape& shape, bool checkSize) const;

  /// Whether shape is that of an indicator vector, whatever its length: two
  /// dimensions, the first interleaved, the second of original size 1 and
  /// tile size 1 (the aggregator checks the vectors it receives with it).
  static bool isIndicatorVectorShape(const TTShape& shape);

  /// The original sizes of shape, "i" after an interleaved one: "[12i, 16]".
  static std::string shapeText(const TTShape& shape);

  /// Writes into out (FL context) the data rows selected by the final
  /// indicator vector (FL context, 0/1 per row of this client), in row
  /// order, on top of rows of zeros: [rows, features], rows of tile size 1,
  /// features with the FL slot count as tile size. Nothing is decrypted.
  /// Each row costs one layer deeper than the one before, so the FL context
  /// needs about rows + 6 levels. A vector whose length is not this client's
  /// number of rows is refused with the message of
  /// validateIndicatorVectorShape; out changes only on success.
  void compaction(CTileTensor& out,
                  const CTileTensor& finalIndicatorVector) const;

  // ----- The protocol's derivations -----

  /// Writes the uidBits bits of uid into row idx of dest, a [bins, uidBits]
  /// tensor (assert_error when dest has another width, idx is outside it or
  /// uid does not fit uidBits bits).
  void uidToBin(DoubleTensor& dest, std::size_t idx, std::uint64_t uid) const;

  /// Candidate number j of uid in a table of numBins bins, before the
  /// permutation: the four words (uid bits 0-31, bits 31-62, bits 62-63, j)
  /// seed std::seed_seq and std::mt19937, and one value in [0, numBins - 1]
  /// is drawn by rejection (the same on every standard library). numBins
  /// must be between 1 and 2^31 - 1 (std::invalid_argument otherwise).
  static std::uint64_t hash(std::uint64_t uid,
                            std::uint64_t j,
                            std::uint64_t numBins);

  /// The bin of each row, given the two candidate bins of each row
  /// (candidates[row], each below numBins): -1 for a row left out, and
  /// otherwise one of its candidates, no bin given twice. As many rows are
  /// placed as any such assignment can place: in each connected part of the
  /// graph whose vertices are the bins and whose edges are the rows, all of
  /// its rows when they are no more than its bins, else as many as its bins.
  /// Deterministic: rows are taken in row order, and a row is left out when
  /// its part would otherwise hold more rows than bins. std::invalid_argument
  /// for a candidate not below numBins.
  static std::vector<std::int64_t> assignCandidateBins(
      const std::vector<std::array<std::uint32_t, 2>>& candidates,
      std::uint32_t numBins);

  /// The secret permutation of client id over n bins (identity for n < 2).
  void generateRandomPerm(std::vector<std::uint64_t>& perm,
                          std::size_t n,
                          std::uint8_t id) const;

  /// Fills dest (shape set by the caller) with the pad of client id for
  /// purpose: element t in storage order is bit t mod 8 of byte t / 8 of the
  /// generator seeded (s0, s1, id, purpose).
  void generateOtp(DoubleTensor& dest,
                   std::uint8_t id,
                   std::uint8_t purpose) const;

  /// XORs ct (a packed tensor of the PSI context holding bits) in place with
  /// the pad of client id for purpose, shaped like ct's original sizes:
  /// through the bitwise evaluator when the PSI context supports bitwise
  /// operations, else as (ct - pad)^2.
  void xorWithOtp(CTileTensor& ct, std::uint8_t id, std::uint8_t purpose) const;

private:
  /// The largest number of UIDs: the table's 2n bins must be a positive
  /// 32-bit integer.
  static constexpr std::uint64_t MAX_NUM_UIDS = (1ULL << 30) - 1;

  /// The tile-tensor shape of a table of numBins bins and width bits.
  TTShape tableShape(int numBins, int width) const;

  /// Places the UIDs in bins (construction only).
  void placeUids();

  const HeContext& psiHe;
  const HeContext& flHe;
  std::uint8_t rtsId;
  TTEncoder encoder;
  std::shared_ptr<BitwiseEvaluator> bitwiseEvaluator;
  std::vector<std::uint64_t> uids;
  DoubleTensor data;
  static constexpr int NUM_SECRET_WORDS = 2;
  std::vector<std::uint64_t> clientsSecret;
  std::uint8_t uidBits;
  int numHashFunctions = 2;
  int verbosity = VERBOSITY_NONE;
  std::vector<std::uint64_t> uidsMapping;
  std::vector<std::uint64_t> uninsertedUids;
  /// Per row: whether its UID has a bin (a left-out UID is never written).
  std::vector<bool> placed;
};

} // namespace kestrova

#endif // KESTROVA_PSI_RTSPSIMANAGER_H_
