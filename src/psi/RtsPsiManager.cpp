#include "psi/RtsPsiManager.h"

#include <array>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "hebase/HeContext.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PseudoRandomGenerator.h"
#include "math/BitwiseEvaluator.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTShape.h"

namespace kestrova {

namespace {

const char* const CLASS_NAME = "RtsPsiManager";

/// An internal assertion whose reported condition text is given apart from
/// the expression (so that the expression may cast without changing it).
#define PSI_ASSERT_AS(condition, text)                                         \
  do {                                                                         \
    if (!(condition))                                                          \
      ::kestrova::always_assert_fail(text, __FILE__, __LINE__, __func__);      \
  } while (0)

/// Bytes of one generator stream, read ahead in blocks; the stream is one
/// sequence whatever the block size, so the bytes handed out are the same
/// as with one request per draw.
class ByteStream
{
public:
  explicit ByteStream(const std::vector<std::uint64_t>& seed) : prng(seed) {}

  /// The next count bytes (count <= 8) as a little-endian integer.
  std::uint64_t next(int count)
  {
    std::uint64_t res = 0;
    for (int b = 0; b < count; ++b) {
      if (pos == buffer.size()) {
        prng.generate(buffer.data(), buffer.size());
        pos = 0;
      }
      res |= static_cast<std::uint64_t>(buffer[pos++]) << (8 * b);
    }
    return res;
  }

private:
  PseudoRandomGenerator prng;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096);
  std::size_t pos = buffer.size();
};

/// ceil(log2 i) for i >= 1 (0 for i = 1).
int ceilLog2(std::uint64_t i)
{
  int k = 0;
  while ((std::uint64_t{1} << k) < i)
    ++k;
  return k;
}

} // namespace

RtsPsiManager::RtsPsiManager(const HeContext& psiHe,
                             const HeContext& flHe,
                             std::uint8_t rtsId,
                             const std::vector<std::uint64_t>& uids,
                             const DoubleTensor& data,
                             const std::vector<std::uint64_t>& clientsSecret,
                             std::uint8_t uidBits)
    : psiHe(psiHe), flHe(flHe), rtsId(rtsId), encoder(psiHe), uids(uids),
      data(data), clientsSecret(clientsSecret), uidBits(uidBits)
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::RtsPsiManager");
  if (static_cast<std::int64_t>(data.getDimSize(0)) !=
      static_cast<std::int64_t>(uids.size()))
    throw std::runtime_error("Number of UIDs doesn't match number of samples.");
  if (uidBits > 64)
    throw std::invalid_argument("Invalid uidBits");
  if (clientsSecret.size() != NUM_SECRET_WORDS)
    throw std::invalid_argument(
        "clientsSecret should be comprised of two 64 bit integers");
  if (uids.size() > MAX_NUM_UIDS)
    throw std::invalid_argument(
        "RtsPsiManager: " + std::to_string(uids.size()) +
        " UIDs are more than the limit of " + std::to_string(MAX_NUM_UIDS) +
        " (the table's bins must be a positive 32-bit integer)");
  for (std::uint64_t uid : uids)
    if (uid == 0)
      throw std::invalid_argument(
          "RtsPsiManager: UID 0 is not supported, it reads as an empty bin");
  if (psiHe.getTraits().supportsBitwiseOperations())
    bitwiseEvaluator = std::make_shared<BitwiseEvaluator>(psiHe);
  placeUids();
}

RtsPsiManager::~RtsPsiManager() = default;

void RtsPsiManager::placeUids()
{
  const std::size_t n = uids.size();
  const std::uint64_t numBins = 2 * static_cast<std::uint64_t>(n);
  std::vector<std::uint64_t> perm;
  generateRandomPerm(perm, numBins, rtsId);
  std::vector<std::array<std::uint32_t, 2>> candidates(n);
  for (std::size_t row = 0; row < n; ++row)
    for (int j = 0; j < numHashFunctions; ++j)
      candidates[row][j] =
          static_cast<std::uint32_t>(perm[hash(uids[row], j, numBins)]);
  const std::vector<std::int64_t> bins =
      assignCandidateBins(candidates, static_cast<std::uint32_t>(numBins));
  uidsMapping.assign(n, 0);
  placed.assign(n, false);
  uninsertedUids.clear();
  for (std::size_t row = 0; row < n; ++row) {
    if (bins[row] < 0) {
      uninsertedUids.push_back(uids[row]);
      continue;
    }
    uidsMapping[row] = static_cast<std::uint64_t>(bins[row]);
    placed[row] = true;
  }
}

std::vector<std::int64_t> RtsPsiManager::assignCandidateBins(
    const std::vector<std::array<std::uint32_t, 2>>& candidates,
    std::uint32_t numBins)
{
  const std::size_t numEdges = candidates.size();
  for (const auto& c : candidates)
    if (c[0] >= numBins || c[1] >= numBins)
      throw std::invalid_argument("RtsPsiManager::assignCandidateBins - a "
                                  "candidate bin is not below " +
                                  std::to_string(numBins));

  // 1. Keep, in row order, every row that leaves each connected part of the
  // kept rows with at most one cycle (at most as many rows as bins). Such
  // sets are the independent sets of a matroid, so this greedy pass keeps
  // as many rows as any placement can: in each part, all its rows when they
  // are no more than its bins, else as many as its bins.
  std::vector<std::uint32_t> parent(numBins);
  std::vector<char> hasCycle(numBins, 0);
  for (std::uint32_t b = 0; b < numBins; ++b)
    parent[b] = b;
  const auto find = [&parent](std::uint32_t b) {
    while (parent[b] != b) {
      parent[b] = parent[parent[b]];
      b = parent[b];
    }
    return b;
  };
  std::vector<char> kept(numEdges, 0);
  for (std::size_t e = 0; e < numEdges; ++e) {
    const std::uint32_t a = find(candidates[e][0]), b = find(candidates[e][1]);
    if (a != b) {
      if (hasCycle[a] && hasCycle[b])
        continue;
      parent[a] = b;
      hasCycle[b] = static_cast<char>(hasCycle[a] || hasCycle[b]);
    } else {
      if (hasCycle[a])
        continue;
      hasCycle[a] = 1;
    }
    kept[e] = 1;
  }

  // 2. Give each kept row its own bin: the bins of each kept row, listed
  // per bin (a row whose two candidates agree is listed twice there).
  std::vector<std::uint64_t> start(static_cast<std::size_t>(numBins) + 1, 0);
  for (std::size_t e = 0; e < numEdges; ++e)
    if (kept[e])
      for (int j = 0; j < 2; ++j)
        ++start[candidates[e][j] + 1];
  for (std::uint32_t b = 0; b < numBins; ++b)
    start[b + 1] += start[b];
  std::vector<std::uint32_t> incident(start[numBins]);
  {
    std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
    for (std::size_t e = 0; e < numEdges; ++e)
      if (kept[e])
        for (int j = 0; j < 2; ++j)
          incident[fill[candidates[e][j]]++] = static_cast<std::uint32_t>(e);
  }
  std::vector<std::int64_t> res(numEdges, -1);
  // Rows not yet given a bin, counted per bin (twice for a row whose two
  // candidates agree).
  std::vector<std::uint32_t> degree(numBins);
  for (std::uint32_t b = 0; b < numBins; ++b)
    degree[b] = static_cast<std::uint32_t>(start[b + 1] - start[b]);
  std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
  // The next row of bin b that has no bin yet (none: numEdges).
  const auto openRow = [&](std::uint32_t b) -> std::size_t {
    while (next[b] < start[b + 1] && res[incident[next[b]]] >= 0)
      ++next[b];
    return next[b] < start[b + 1] ? incident[next[b]] : numEdges;
  };
  const auto give = [&](std::size_t e, std::uint32_t b) {
    res[e] = b;
    --degree[candidates[e][0]];
    --degree[candidates[e][1]];
  };
  // Trees hanging off a cycle, and whole trees, from their leaves: a bin
  // with one open row takes it.
  std::vector<std::uint32_t> leaves;
  for (std::uint32_t b = 0; b < numBins; ++b)
    if (degree[b] == 1)
      leaves.push_back(b);
  while (!leaves.empty()) {
    const std::uint32_t b = leaves.back();
    leaves.pop_back();
    if (degree[b] != 1)
      continue;
    const std::size_t e = openRow(b);
    const std::uint32_t other =
        candidates[e][0] == b ? candidates[e][1] : candidates[e][0];
    give(e, b);
    if (degree[other] == 1)
      leaves.push_back(other);
  }
  // What remains are cycles (every bin on them has two open rows): each
  // row goes to the next bin along its cycle.
  for (std::uint32_t b = 0; b < numBins; ++b) {
    std::uint32_t at = b;
    for (std::size_t e = openRow(at); e != numEdges; e = openRow(at)) {
      const std::uint32_t other =
          candidates[e][0] == at ? candidates[e][1] : candidates[e][0];
      give(e, other);
      at = other;
    }
  }
  return res;
}

std::uint64_t RtsPsiManager::hash(std::uint64_t uid,
                                  std::uint64_t j,
                                  std::uint64_t numBins)
{
  constexpr std::uint64_t maxBins = 0x7fffffffULL;
  if (numBins < 1 || numBins > maxBins)
    throw std::invalid_argument("RtsPsiManager::hash - numBins is " +
                                std::to_string(numBins) + ", outside [1, " +
                                std::to_string(maxBins) + "]");
  const std::uint32_t words[4] = {
      static_cast<std::uint32_t>(uid), static_cast<std::uint32_t>(uid >> 31),
      static_cast<std::uint32_t>(uid >> 62), static_cast<std::uint32_t>(j)};
  std::seed_seq seq(std::begin(words), std::end(words));
  std::mt19937 engine(seq);
  // The draw is coded here rather than left to a standard distribution,
  // whose algorithm each library chooses: every client must get the same
  // bins whatever library it was built with.
  const std::uint32_t range = static_cast<std::uint32_t>(numBins);
  const std::uint32_t scaling = 0xffffffffU / range;
  const std::uint32_t limit = range * scaling;
  std::uint32_t value;
  do
    value = static_cast<std::uint32_t>(engine());
  while (value >= limit);
  return value / scaling;
}

void RtsPsiManager::generateRandomPerm(std::vector<std::uint64_t>& perm,
                                       std::size_t n,
                                       std::uint8_t id) const
{
  const std::uint64_t s0 = clientsSecret.at(0), s1 = clientsSecret.at(1);
  ByteStream stream({s0, s1, s0, s1, id, id});
  std::vector<std::uint64_t> res(n);
  for (std::size_t i = 0; i < n; ++i)
    res[i] = i;
  for (std::size_t i = n > 0 ? n - 1 : 0; i >= 1; --i) {
    const int k = ceilLog2(i);
    const int numBytes = (k + 7) / 8;
    const std::uint64_t mask = k == 64 ? ~0ULL : (std::uint64_t{1} << k) - 1;
    std::uint64_t e;
    do
      e = stream.next(numBytes) & mask;
    while (e >= i);
    std::swap(res[i], res[e]);
  }
  perm.swap(res);
}

void RtsPsiManager::generateOtp(DoubleTensor& dest,
                                std::uint8_t id,
                                std::uint8_t purpose) const
{
  PseudoRandomGenerator prng(
      {clientsSecret.at(0), clientsSecret.at(1), id, purpose});
  const std::size_t numElements = static_cast<std::size_t>(dest.size());
  std::vector<std::uint8_t> bytes(numElements / 8 + 1);
  prng.generate(bytes.data(), bytes.size());
  for (std::size_t t = 0; t < numElements; ++t)
    dest.at(static_cast<int>(t)) = (bytes[t / 8] >> (t % 8)) & 1;
}

void RtsPsiManager::uidToBin(DoubleTensor& dest,
                             std::size_t idx,
                             std::uint64_t uid) const
{
  always_assert(dest.getDimSize(1) == uidBits);
  PSI_ASSERT_AS(idx < static_cast<std::size_t>(dest.getDimSize(0)),
                "idx < dest.getDimSize(0)");
  always_assert(uidBits == 64 || uid < (1ULL << uidBits));
  const int row = static_cast<int>(idx);
  for (int j = 0; j < uidBits; ++j)
    dest.at(row, j) = static_cast<double>((uid >> j) & 1);
}

TTShape RtsPsiManager::tableShape(int numBins, int width) const
{
  TTShape shape;
  shape.addDim(TTDim(numBins, psiHe.slotCount(), 1, false, true));
  shape.addDim(TTDim(width, 1));
  return shape;
}

void RtsPsiManager::insertToHash(CTileTensor& out) const
{
  TimerSectionGuard timer(std::string(CLASS_NAME) + "::insertToHash");
  if (verbosity >= VERBOSITY_LOW)
    std::cout << "Running RtsPsiManager::insertToHash..." << std::endl
              << std::endl;
  if (uids.empty())
    throw std::invalid_argument(
        "RtsPsiManager::insertToHash - the client holds no UIDs");
  const int numBins = static_cast<int>(2 * uids.size());
  const TTShape shape = tableShape(numBins, uidBits);
  DoubleTensor table({numBins, static_cast<int>(uidBits)});
  for (std::size_t row = 0; row < uids.size(); ++row)
    if (placed[row])
      uidToBin(table, uidsMapping[row], uids[row]);
  DoubleTensor pad({numBins, static_cast<int>(uidBits)});
  generateOtp(pad, rtsId, 1);
  for (int t = 0; t < table.size(); ++t) {
    const double d = table.at(t) - pad.at(t);
    table.at(t) = d * d;
  }
  // The bins and the pad follow from the secret, so neither is printed;
  // the masked table is what the aggregator receives.
  if (verbosity >= VERBOSITY_DETAILED)
    table.debugPrint("UIDs after XORing with OTP",
                     static_cast<Verbosity>(verbosity), std::cout);
  encoder.encodeEncrypt(out, shape, table, -1);
  if (verbosity >= VERBOSITY_REGULAR)
    out.debugPrint("Output CTileTensor", static_cast<Verbosity>(verbosity),
                   std::cout);
}

void RtsPsiManager::xorWithOtp(CTileTensor& ct,
                               std::uint8_t id,
                               std::uint8_t purpose) const
{
  const TTShape shape = ct.getShape();
  DoubleTensor pad(shape.getOriginalSizes());
  generateOtp(pad, id, purpose);
  if (verbosity >= VERBOSITY_DETAILED)
    ct.debugPrint(": xorWithOtp - source CTileTensor",
                  static_cast<Verbosity>(verbosity), std::cout);
  PTileTensor encodedPad(psiHe);
  encoder.encode(encodedPad, shape, pad, -1);
  if (bitwiseEvaluator) {
    CTileTensor encryptedPad(psiHe);
    encoder.encrypt(encryptedPad, encodedPad);
    ct.applyBitwiseMethod(encryptedPad, *bitwiseEvaluator,
                          &BitwiseEvaluator::bitwiseXor, OTHER_ACTION_TYPE);
  } else {
    ct.subPlain(encodedPad);
    ct.square();
  }
}

} // namespace kestrova
