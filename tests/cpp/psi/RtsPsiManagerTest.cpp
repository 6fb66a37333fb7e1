// The client side of private set intersection: construction checks, the
// candidate bins against an independent reference, the permutation and the
// pads against implementations written from their definitions over the
// seeded generator, the masked hash table (mockup and SEAL), the XOR under
// encryption on both paths, and the progress line.

#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/PseudoRandomGenerator.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "psi/RtsPsiManager.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "support/PsiTestSetup.h"

using namespace kestrova;

namespace {

using u64 = std::uint64_t;

const std::vector<u64> SECRET = psiTestSecret();
const std::vector<u64> OTHER_SECRET = {0x0123456789abcdefULL, 0xfedcba9876543211ULL};

// Data of n rows (the values do not matter here); no rows is the empty
// tensor.
DoubleTensor dataOf(int n)
{
  return n == 0 ? DoubleTensor() : DoubleTensor({n, 2});
}

// The permutation written from its definition: the generator seeded
// (s0, s1, s0, s1, id, id); for i from n-1 down to 1, ceil(ceil(log2 i)/8)
// bytes at a time, one request per draw, low ceil(log2 i) bits, until below
// i; swap.
std::vector<u64> referencePerm(const std::vector<u64>& s, u64 n, std::uint8_t id)
{
  // Six seed words, with the id given twice, where padBytes seeds with four. A new generator per
  // call means the result depends on the secret, n and id alone, not on what was drawn before.
  PseudoRandomGenerator prng({s[0], s[1], s[0], s[1], id, id});
  std::vector<u64> perm(n);
  for (u64 i = 0; i < n; ++i)
    perm[i] = i;
  // The test n > 1 is needed because i is unsigned: for n = 0 the start value n - 1 wraps to the
  // largest u64, and the body would index an empty vector. The loop stops after i = 1, before i
  // could wrap.
  for (u64 i = n - 1; n > 1 && i >= 1; --i) {
    // k is the number of bits a draw keeps. For i = 39, log2 is about 5.29, so k = 6, one byte is
    // requested and the mask is 63; values 39 to 63 are drawn again. For i = 1, k is 0, no byte is
    // requested and e stays 0, so the last swap is fixed.
    const int k = i == 1 ? 0 : static_cast<int>(std::ceil(std::log2(static_cast<double>(i))));
    const int numBytes = (k + 7) / 8;
    u64 e = 0;
    // Every retry requests fresh bytes and drops the unused high bits, so the number of requests
    // is part of the definition. Drawing strictly below i, never i itself, moves every element and
    // makes the permutation one single cycle.
    do {
      std::uint8_t buf[8] = {};
      if (numBytes > 0)
        prng.generate(buf, numBytes);
      e = 0;
      // The first byte is the lowest, so the value does not depend on the byte order of the
      // machine.
      for (int b = 0; b < numBytes; ++b)
        e |= static_cast<u64>(buf[b]) << (8 * b);
      e &= (u64{1} << k) - 1;
    } while (e >= i);
    std::swap(perm[i], perm[e]);
  }
  return perm;
}

// The bytes the pad of (secret, id, purpose) is drawn from.
std::vector<std::uint8_t> padBytes(const std::vector<u64>& s,
                                   std::uint8_t id,
                                   std::uint8_t purpose,
                                   int count)
{
  // The purpose is the last seed word, so the same client id gets unrelated pads for different
  // purposes.
  PseudoRandomGenerator prng({s[0], s[1], id, purpose});
  std::vector<std::uint8_t> bytes(count);
  prng.generate(bytes.data(), bytes.size());
  return bytes;
}

// The length of the cycle of perm through 0.
u64 cycleLength(const std::vector<u64>& perm)
{
  // The walk ends only if it comes back to 0, so perm must be a non-empty permutation. The
  // identity gives 1; a permutation of n elements in a single cycle gives n.
  u64 len = 1;
  for (u64 x = perm[0]; x != 0; x = perm[x])
    ++len;
  return len;
}

// Distinct UIDs below 2^16, none 0.
std::vector<u64> someUids(int n)
{
  // 7919 shares no factor with 65000, so the values repeat only after 65000 of them. The sequence
  // starts 14, 7933 and stays within 1 to 65000, which fits the default width of 16 bits.
  std::vector<u64> res;
  for (int i = 0; i < n; ++i)
    res.push_back(1 + (static_cast<u64>(i) * 7919 + 13) % 65000);
  return res;
}

// The decrypted table XOR-ed with pad (both of bits).
DoubleTensor unmask(const DoubleTensor& table, const DoubleTensor& pad)
{
  // For bits, XOR is the same as "differs": equal gives 0, unequal gives 1. Rounding first absorbs
  // the small error of decryption, so callers that care about its size must check it themselves.
  DoubleTensor res = table;
  for (int t = 0; t < res.size(); ++t)
    res.at(t) = std::round(table.at(t)) == pad.at(t) ? 0.0 : 1.0;
  return res;
}

// The value of row b of a table of bits.
u64 rowValue(const DoubleTensor& table, int b)
{
  // Column j is bit j, lowest first: a row 1, 0, 1, 0 reads as 1 + 4 = 5. An empty bin reads as 0.
  u64 v = 0;
  for (int j = 0; j < table.getDimSize(1); ++j)
    if (std::round(table.at(b, j)) == 1.0)
      v |= u64{1} << j;
  return v;
}

// Builds clients that share a secret by default and checks the tables they encrypt. The masked
// table is decrypted, unmasked with a regenerated pad and read back row by row, so the check needs
// only the client's public accessors and the UIDs it was built from.
class RtsPsiManagerTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(512, 2);
  std::shared_ptr<MockupContext> fl = mockuptest::makeMockup(64, 2);

  std::unique_ptr<RtsPsiManager> client(std::uint8_t id,
                                        const std::vector<u64>& uids,
                                        const std::vector<u64>& secret = SECRET,
                                        std::uint8_t uidBits = 16)
  {
    // The data gets as many rows as there are UIDs, which the constructor demands. An empty UID
    // list goes with the empty tensor.
    return std::make_unique<RtsPsiManager>(*he, *fl, id, uids,
                                           dataOf(static_cast<int>(uids.size())),
                                           secret, uidBits);
  }

  // Checks the masked table of c (encrypted in out) against its UIDs and
  // mapping: unmasked with the client's own purpose-1 pad, every placed UID
  // lies in its bin, left-out UIDs are in no bin, every other bin is empty.
  void expectTable(const RtsPsiManager& c,
                   const HeContext& ctx,
                   const CTileTensor& out,
                   const std::vector<u64>& uids,
                   std::uint8_t id,
                   double eps)
  {
    // The table has two bins per UID: 202 UIDs make 404 rows of 16 bits. The width is fixed here,
    // so only clients with the default uidBits can be checked.
    const int numBins = static_cast<int>(2 * uids.size());
    EXPECT_EQ(out.getShape().getDim(0).getOriginalSize(), numBins);
    EXPECT_EQ(out.getShape().getDim(0).getTileSize(), ctx.slotCount());
    EXPECT_TRUE(out.getShape().getDim(0).isInterleaved());
    EXPECT_EQ(out.getShape().getDim(1).getOriginalSize(), 16);
    EXPECT_EQ(out.getShape().getDim(1).getTileSize(), 1);
    const DoubleTensor decrypted = TTEncoder(ctx).decryptDecodeDouble(out);
    // Done before unmask, which rounds and would hide a value such as 0.4. A failed ASSERT leaves
    // only this helper, not the test that called it.
    for (int t = 0; t < decrypted.size(); ++t)
      ASSERT_NEAR(decrypted.at(t), std::round(decrypted.at(t)), eps) << t;
    DoubleTensor pad({numBins, 16});
    // Pads are a function of secret, id and purpose, so asking again yields the very bits used for
    // masking.
    c.generateOtp(pad, id, 1);
    const DoubleTensor table = unmask(decrypted, pad);

    const std::set<u64> left(c.getUninsertedUids().begin(), c.getUninsertedUids().end());
    std::set<u64> usedBins;
    for (size_t r = 0; r < uids.size(); ++r) {
      // Mapping 0 is ambiguous: it stands for bin 0 and also for "left out". Only the list of
      // uninserted UIDs tells the two apart, so it is consulted first.
      if (left.count(uids[r])) {
        EXPECT_EQ(c.getUidsMapping()[r], 0u) << "left-out row " << r;
        continue;
      }
      const u64 bin = c.getUidsMapping()[r];
      EXPECT_EQ(rowValue(table, static_cast<int>(bin)), uids[r]) << "row " << r;
      usedBins.insert(bin);
    }
    // The set drops repeats, so two rows mapped to one bin would make it smaller than the number
    // of placed rows.
    EXPECT_EQ(usedBins.size(), uids.size() - left.size()) << "one UID per bin";
    // With bin 0 occupied, a left-out row's mapping points at another row's UID, which is the case
    // worth covering.
    EXPECT_TRUE(usedBins.count(0)) << "the fixture places a UID in bin 0";
    for (int b = 0; b < numBins; ++b) {
      if (!usedBins.count(b)) {
        EXPECT_EQ(rowValue(table, b), 0u) << "empty bin " << b;
      }
      EXPECT_FALSE(left.count(rowValue(table, b))) << "left-out UID in bin " << b;
    }
  }
};

// Several cases break more than one rule, and the expected message is that of the rule checked
// first: row count, then uidBits, then the secret's length, then UID 0. "rows before bits", for
// instance, also has 65 bits and a secret of one word.
TEST_F(RtsPsiManagerTest, ConstructionChecksInOrder)
{
  struct Case
  {
    std::string what;
    int rows;
    int numUids;
    int uidBits;
    std::vector<u64> secret;
    std::vector<u64> firstUids;
    std::string message;
  };
  const std::string rowsMsg = "Number of UIDs doesn't match number of samples.";
  const std::string bitsMsg = "Invalid uidBits";
  const std::string secretMsg = "clientsSecret should be comprised of two 64 bit integers";
  const std::string zeroMsg = "RtsPsiManager: UID 0 is not supported, it reads as an empty bin";
  const std::vector<Case> cases = {
      {"rows", 10, 9, 16, SECRET, {}, rowsMsg},
      {"rows before bits", 10, 9, 65, {1}, {}, rowsMsg},
      {"bits", 9, 9, 65, {1}, {}, bitsMsg},
      {"one word", 9, 9, 16, {1}, {}, secretMsg},
      {"three words", 9, 9, 64, {1, 2, 3}, {0}, secretMsg},
      {"UID 0", 9, 9, 64, SECRET, {5, 0}, zeroMsg},
  };
  for (const Case& c : cases) {
    std::vector<u64> uids = someUids(c.numUids);
    // Overwrites the leading UIDs only. {5, 0} puts the zero in second place, so a check of the
    // first UID alone would not pass.
    for (size_t i = 0; i < c.firstUids.size(); ++i)
      uids[i] = c.firstUids[i];
    // std::invalid_argument derives from std::logic_error, so the two handlers never compete. The
    // row mismatch must arrive as a runtime_error and every other refusal as an invalid_argument.
    try {
      RtsPsiManager m(*he, *fl, 1, uids, dataOf(c.rows), c.secret,
                      static_cast<std::uint8_t>(c.uidBits));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.message, rowsMsg) << c.what << ": runtime_error " << e.what();
      EXPECT_EQ(e.what(), c.message) << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(c.message, rowsMsg) << c.what << ": invalid_argument " << e.what();
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
}

// The UIDs reach past 31, 62 and 63 bits, so a hash that cut them to a shorter integer would show.
// 2147483647 is 2^31 - 1, the largest bin count the test expects to be accepted; 0 and 2^31 are
// refused.
TEST_F(RtsPsiManagerTest, HashMatchesTheReference)
{
  // Reference values from an independent implementation of the seed
  // expansion, the twister and the rejection draw.
  struct Case
  {
    u64 uid, j, numBins, expected;
  };
  const std::vector<Case> cases = {
      {1, 0, 16, 12},
      {1, 1, 16, 1},
      {2, 0, 16, 2},
      {123456789, 0, 1000, 809},
      {(1ULL << 31) + 5, 1, 16, 7},
      {(1ULL << 62) + 7, 0, 16, 15},
      {~0ULL, 1, 1000, 781},
      {(1ULL << 63) + 1, 0, 16, 3},
      {1, 0, 2147483647, 1740426326},
      {123456789, 1, 2147483647, 1279839292},
      {(1ULL << 63) + 1, 1, 2147483647, 1202115424},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RtsPsiManager::hash(c.uid, c.j, c.numBins), c.expected)
        << "hash(" << c.uid << ", " << c.j << ", " << c.numBins << ")";
  // With a single bin, 0 is the only index in range.
  EXPECT_EQ(RtsPsiManager::hash(99, 0, 1), 0u);
  EXPECT_THROW(RtsPsiManager::hash(1, 0, 0), std::invalid_argument);
  EXPECT_THROW(RtsPsiManager::hash(1, 0, 1ULL << 31), std::invalid_argument);
}

TEST_F(RtsPsiManagerTest, PermutationsFollowTheSecretAndId)
{
  const auto a = client(1, someUids(3));
  const auto b = client(2, someUids(5));
  const auto other = client(1, someUids(3), OTHER_SECRET);
  // Starts with three stale entries to show that the call sets both size and contents. For n = 2
  // the only step is i = 1 with the fixed draw 0, so the result is {1, 0} under any secret.
  std::vector<u64> perm = {7, 7, 7};
  a->generateRandomPerm(perm, 2, 1);
  EXPECT_EQ(perm, (std::vector<u64>{1, 0}));
  a->generateRandomPerm(perm, 1, 1);
  EXPECT_EQ(perm, (std::vector<u64>{0}));
  a->generateRandomPerm(perm, 0, 1);
  EXPECT_TRUE(perm.empty());

  std::vector<u64> pa, pb, pOther, pOtherId;
  a->generateRandomPerm(pa, 40, 1);
  b->generateRandomPerm(pb, 40, 1);
  other->generateRandomPerm(pOther, 40, 1);
  a->generateRandomPerm(pOtherId, 40, 2);
  EXPECT_EQ(pa, referencePerm(SECRET, 40, 1));
  // A length of 40 means no element stays in place and there are no shorter cycles. Drawing up to
  // and including i would usually fail this.
  EXPECT_EQ(cycleLength(pa), 40u);
  // The clients differ in their own id and in their UIDs; the id passed to the call is what
  // counts.
  EXPECT_EQ(pa, pb) << "another client with the same secret";
  EXPECT_NE(pa, pOther) << "another secret";
  EXPECT_NE(pa, pOtherId) << "another id";
  EXPECT_EQ(pOther, referencePerm(OTHER_SECRET, 40, 1));
  EXPECT_EQ(pOtherId, referencePerm(SECRET, 40, 2));

  // Draws of two and three bytes (i above 256 and 65536).
  std::vector<u64> big;
  // A draw needs two bytes from i = 257 (k = 9) and three from i = 65537 (k = 17), so 70000
  // elements cross both limits.
  a->generateRandomPerm(big, 70000, 9);
  EXPECT_EQ(big, referencePerm(SECRET, 70000, 9));
}

TEST_F(RtsPsiManagerTest, PadsAreTheBitsOfTheGeneratorBytes)
{
  const auto a = client(1, someUids(3));
  const auto b = client(4, someUids(2));
  const auto other = client(1, someUids(3), OTHER_SECRET);

  // Eight bits use up exactly the first byte: row t must hold bit t, lowest first. The second byte
  // fetched for comparison is not used.
  DoubleTensor column({8, 1});
  a->generateOtp(column, 3, 1);
  const std::vector<std::uint8_t> bytes8 = padBytes(SECRET, 3, 1, 2);
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(column.at(t, 0), (bytes8[0] >> t) & 1) << t;

  DoubleTensor grid({3, 5}), gridB({3, 5}), gridOther({3, 5}), gridPurpose({3, 5});
  a->generateOtp(grid, 3, 2);
  b->generateOtp(gridB, 3, 2);
  other->generateOtp(gridOther, 3, 2);
  a->generateOtp(gridPurpose, 3, 1);
  const std::vector<std::uint8_t> bytes = padBytes(SECRET, 3, 2, 2);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c) {
      // Bits fill the tensor column by column, the row index running fastest. Cell (2, 4) is bit 2
      // + 3 * 4 = 14, that is bit 6 of the second byte; the 15 cells need two bytes.
      const int t = r + 3 * c;
      EXPECT_EQ(grid.at(r, c), (bytes[t / 8] >> (t % 8)) & 1) << r << "," << c;
    }
  EXPECT_EQ(grid.getFlattened(true), gridB.getFlattened(true));
  EXPECT_NE(grid.getFlattened(true), gridOther.getFlattened(true));
  EXPECT_NE(grid.getFlattened(true), gridPurpose.getFlattened(true));
}

TEST_F(RtsPsiManagerTest, MaskedTableHoldsThePlacedUids)
{
  omp_set_num_threads(2);
  // 20408 and 37850 have the same two candidates as the first UID in 404
  // bins (whatever the permutation): three UIDs on two bins, so one is left
  // out however they are placed. Client 5 places a UID in bin 0, where the
  // left-out rows point.
  std::vector<u64> uids = someUids(200);
  // The shared candidates hold for 404 bins only. Changing the number of UIDs changes the bin
  // count and with it the hashes, so these two values would have to be found anew.
  uids.push_back(20408);
  uids.push_back(37850);
  const auto c = client(5, uids);
  ASSERT_FALSE(c->getUninsertedUids().empty()) << "the fixture leaves UIDs out";
  CTileTensor out(*he);
  c->insertToHash(out);
  expectTable(*c, *he, out, uids, 5, 1e-6);

  // Repeating the step gives the same table.
  CTileTensor again(*he);
  // Compares decrypted values, not ciphertexts, because only the contents are required to repeat.
  c->insertToHash(again);
  EXPECT_EQ(TTEncoder(*he).decryptDecodeDouble(again).getFlattened(true),
            TTEncoder(*he).decryptDecodeDouble(out).getFlattened(true));
}

// The least number of rows any placement must leave out, computed apart
// from the placement: over the connected parts of the graph of bins
// (vertices) and rows (edges), the rows minus the bins where positive.
int leastLeftOut(const std::vector<std::array<std::uint32_t, 2>>& candidates, std::uint32_t numBins)
{
  // part[b] is the label of the connected part that bin b belongs to. Labels only go down, and at
  // the end each is the lowest bin of its part.
  std::vector<std::uint32_t> part(numBins);
  for (std::uint32_t b = 0; b < numBins; ++b)
    part[b] = b;
  // Relabel until stable: slow, and plainly right.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& c : candidates) {
      const std::uint32_t low = std::min(part[c[0]], part[c[1]]);
      for (std::uint32_t b : {c[0], c[1]})
        if (part[b] != low) {
          // part[b] is the value being compared against, so it must keep its old label until the
          // scan is over. Changing it in passing would leave later bins of the same part with the
          // old label.
          for (std::uint32_t& p : part)
            if (p == part[b] && &p != &part[b])
              p = low;
          part[b] = low;
          changed = true;
        }
    }
  }
  std::vector<int> bins(numBins, 0), rows(numBins, 0);
  for (std::uint32_t b = 0; b < numBins; ++b)
    ++bins[part[b]];
  // Both candidates of a row carry the same label by now, so looking at the first is enough.
  for (const auto& c : candidates)
    ++rows[part[c[0]]];
  int res = 0;
  // Each part is clamped on its own, since spare bins in one part cannot help another. In "two
  // parts, one over" there are 6 rows and 6 bins: bins 0 and 1 get three rows, one too many, while
  // bins 2 to 5 get three rows and have one spare. The answer is 1, not 0.
  for (std::uint32_t b = 0; b < numBins; ++b)
    res += std::max(0, rows[b] - bins[b]);
  return res;
}

// Checks an assignment: -1 or one of the row's candidates, no bin twice,
// and as few rows left out as any placement allows.
void expectFullAssignment(const std::vector<std::array<std::uint32_t, 2>>& candidates,
                          std::uint32_t numBins,
                          const std::vector<std::int64_t>& bins)
{
  ASSERT_EQ(bins.size(), candidates.size());
  std::set<std::int64_t> used;
  int left = 0;
  for (std::size_t r = 0; r < bins.size(); ++r) {
    if (bins[r] < 0) {
      ++left;
      continue;
    }
    EXPECT_TRUE(bins[r] == candidates[r][0] || bins[r] == candidates[r][1]) << "row " << r;
    // insert reports false in second if the bin was already there.
    EXPECT_TRUE(used.insert(bins[r]).second) << "bin " << bins[r] << " given twice";
  }
  EXPECT_EQ(left, leastLeftOut(candidates, numBins));
}

TEST_F(RtsPsiManagerTest, AssignmentPlacesAsManyAsTheGraphAllows)
{
  using Cands = std::vector<std::array<std::uint32_t, 2>>;
  struct Case
  {
    std::string what;
    std::uint32_t numBins;
    Cands candidates;
    int leftOut;
  };
  // The numbers of rows left out are written by hand, so these cases also check leastLeftOut. "Two
  // cycles joined" has 6 rows on 5 bins, which leaves one out; "a cycle with a tail" has 5 rows on
  // 5 bins and fits in full.
  const std::vector<Case> cases = {
      // One after another, the third row would find 0 and 1 taken.
      {"one-by-one fails, a full placement exists", 3, {{0, 1}, {1, 2}, {0, 1}}, 0},
      {"three rows on two bins", 2, {{0, 1}, {1, 0}, {0, 1}}, 1},
      {"a row whose candidates agree", 2, {{1, 1}, {0, 1}}, 0},
      {"two rows on one bin", 3, {{2, 2}, {2, 2}, {0, 1}}, 1},
      {"a cycle with a tail", 5, {{3, 4}, {0, 1}, {1, 2}, {2, 0}, {2, 3}}, 0},
      {"two cycles joined", 5, {{0, 1}, {1, 2}, {2, 0}, {0, 3}, {3, 4}, {4, 0}}, 1},
      {"two parts, one over", 6, {{0, 1}, {0, 1}, {0, 1}, {2, 3}, {3, 4}, {4, 5}}, 1},
      {"nothing", 4, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::int64_t> bins = RtsPsiManager::assignCandidateBins(c.candidates, c.numBins);
    expectFullAssignment(c.candidates, c.numBins, bins);
    EXPECT_EQ(std::count(bins.begin(), bins.end(), -1), c.leftOut);
  }
  // With two bins the valid indices are 0 and 1, so 2 is the first one refused.
  EXPECT_THROW(RtsPsiManager::assignCandidateBins({{0, 2}}, 2), std::invalid_argument);

  // Random graphs at the load of the protocol (n rows, 2n bins) and above.
  std::mt19937 rng(5);
  // n rows in n bins is twice the protocol's load, so parts with more rows than bins become
  // common. Both candidates of a row may turn out equal, which is allowed.
  for (int n : {10, 100, 1000})
    for (std::uint32_t numBins : {static_cast<std::uint32_t>(2 * n), static_cast<std::uint32_t>(n)}) {
      Cands cands(n);
      for (auto& c : cands)
        c = {static_cast<std::uint32_t>(rng() % numBins), static_cast<std::uint32_t>(rng() % numBins)};
      SCOPED_TRACE(std::to_string(n) + " rows in " + std::to_string(numBins) + " bins");
      expectFullAssignment(cands, numBins, RtsPsiManager::assignCandidateBins(cands, numBins));
    }
}

TEST_F(RtsPsiManagerTest, PlacementFollowsTheCandidates)
{
  // Every UID in one of its candidates, one per bin, as few left out as the
  // graph allows, the left-out ones listed in row order with mapping 0; the
  // same placement for the same UIDs, id and secret.
  std::vector<u64> crowded = someUids(200);
  // The colliding UIDs work for id 7 too: the permutation sends equal hashes to equal bins, so
  // they still compete for the same two.
  crowded.push_back(20408);
  crowded.push_back(37850);
  for (const auto& [id, uids] : {std::pair<std::uint8_t, std::vector<u64>>{3, someUids(50)},
                                 std::pair<std::uint8_t, std::vector<u64>>{7, crowded}}) {
    const auto c = client(id, uids);
    const std::uint32_t numBins = static_cast<std::uint32_t>(2 * uids.size());
    std::vector<u64> perm;
    c->generateRandomPerm(perm, numBins, id);
    std::vector<std::array<std::uint32_t, 2>> cands;
    std::vector<std::int64_t> bins;
    std::vector<u64> left;
    for (size_t r = 0; r < uids.size(); ++r) {
      // Rebuilds the candidates from the public pieces: hash j of the UID, for j = 0 and 1, sent
      // through the permutation of the client's id.
      cands.push_back({static_cast<std::uint32_t>(perm[RtsPsiManager::hash(uids[r], 0, numBins)]),
                       static_cast<std::uint32_t>(perm[RtsPsiManager::hash(uids[r], 1, numBins)])});
      const bool isLeft = std::count(c->getUninsertedUids().begin(), c->getUninsertedUids().end(), uids[r]) > 0;
      if (isLeft) {
        EXPECT_EQ(c->getUidsMapping()[r], 0u);
        left.push_back(uids[r]);
      }
      // Turns the ambiguous mapping 0 of a left-out row into the -1 that expectFullAssignment
      // understands.
      bins.push_back(isLeft ? -1 : static_cast<std::int64_t>(c->getUidsMapping()[r]));
    }
    expectFullAssignment(cands, numBins, bins);
    EXPECT_EQ(c->getUninsertedUids(), left);
    EXPECT_EQ(client(id, uids)->getUidsMapping(), c->getUidsMapping());
  }
}

TEST_F(RtsPsiManagerTest, UidWidthIsCheckedWhenWritten)
{
  // Eight bits hold 0 to 255, so 256 is the first value too wide. The constructor accepts it; the
  // refusal comes when the table is written.
  const auto narrow = client(1, {256, 5}, SECRET, 8);
  CTileTensor out(*he);
  try {
    narrow->insertToHash(out);
    ADD_FAILURE() << "UID 256 accepted with 8 bits";
  } catch (const assert_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Assertion failed: uidBits == 64 || uid < (1ULL << uidBits)"),
              std::string::npos)
        << e.what();
  }

  // Shifting a 64-bit one by 64 is undefined, which is why the assertion tests for width 64 first.
  // These UIDs use all bits, the top bit alone and the lowest alone.
  const auto wide = client(1, {~0ULL, 1ULL << 63, 1}, SECRET, 64);
  CTileTensor table(*he);
  wide->insertToHash(table);
  EXPECT_EQ(table.getShape().getDim(1).getOriginalSize(), 64);

  DoubleTensor wrongWidth({4, 9});
  EXPECT_THROW(narrow->uidToBin(wrongWidth, 0, 5), assert_error);
  DoubleTensor dest({4, 8});
  EXPECT_THROW(narrow->uidToBin(dest, 4, 5), assert_error);
  // A stale bit in column 7 is worth 128: if it survived, the row would read 133 instead of 5.
  dest.at(2, 7) = 1;
  narrow->uidToBin(dest, 2, 5);
  EXPECT_EQ(rowValue(dest, 2), 5u) << "earlier contents are overwritten";
}

TEST_F(RtsPsiManagerTest, ClientWithoutUids)
{
  // Having no UIDs is fine for construction; only writing the table is refused.
  const auto empty = client(1, {});
  EXPECT_TRUE(empty->getUidsMapping().empty());
  EXPECT_TRUE(empty->getUninsertedUids().empty());
  CTileTensor out(*he);
  try {
    empty->insertToHash(out);
    ADD_FAILURE() << "empty table accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "RtsPsiManager::insertToHash - the client holds no UIDs");
  }
}

TEST_F(RtsPsiManagerTest, AnotherClientRemovesTheMaskUnderEncryption)
{
  const std::vector<u64> uids = someUids(20);
  const auto source = client(5, uids);
  const auto peer = client(9, someUids(3));
  CTileTensor out(*he);
  source->insertToHash(out);
  // The pad is chosen by the source's id 5 and purpose 1, not by the peer's own id 9. XOR-ing the
  // same pad twice cancels it, leaving the plain UIDs.
  peer->xorWithOtp(out, 5, 1);
  const DoubleTensor plain = TTEncoder(*he).decryptDecodeDouble(out);
  const std::set<u64> left(source->getUninsertedUids().begin(),
                           source->getUninsertedUids().end());
  for (size_t r = 0; r < uids.size(); ++r)
    if (!left.count(uids[r])) {
      EXPECT_EQ(rowValue(plain, static_cast<int>(source->getUidsMapping()[r])), uids[r]);
    }

  // Another secret does not unmask it.
  const auto stranger = client(9, someUids(3), OTHER_SECRET);
  CTileTensor out2(*he);
  source->insertToHash(out2);
  stranger->xorWithOtp(out2, 5, 1);
  int wrong = 0;
  const DoubleTensor garbled = TTEncoder(*he).decryptDecodeDouble(out2);
  for (size_t r = 0; r < uids.size(); ++r)
    if (!left.count(uids[r]))
      wrong += rowValue(garbled, static_cast<int>(source->getUidsMapping()[r])) != uids[r];
  // One misread row is enough; a wrong pad may still agree in some bits.
  EXPECT_GT(wrong, 0);
}

TEST_F(RtsPsiManagerTest, ProgressLineByVerbosity)
{
  const auto c = client(1, someUids(4));
  EXPECT_EQ(c->getVerbosity(), VERBOSITY_NONE);
  CTileTensor out(*he);
  testing::internal::CaptureStdout();
  c->insertToHash(out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  c->setVerbosity(VERBOSITY_LOW);
  EXPECT_EQ(c->getVerbosity(), VERBOSITY_LOW);
  testing::internal::CaptureStdout();
  c->insertToHash(out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Running RtsPsiManager::insertToHash...\n\n");
  c->setVerbosity(VERBOSITY_REGULAR);
  testing::internal::CaptureStdout();
  c->insertToHash(out);
  const std::string regular = testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(regular.rfind("Running RtsPsiManager::insertToHash...\n\n", 0), 0u);
  EXPECT_NE(regular.find("Output CTileTensor"), std::string::npos);

  // The bins and the pads follow from the secret: never printed.
  c->setVerbosity(VERBOSITY_EXTRA_DETAILED);
  testing::internal::CaptureStdout();
  c->insertToHash(out);
  c->xorWithOtp(out, 1, 1);
  const std::string detailed = testing::internal::GetCapturedStdout();
  // These two lines must appear, which shows that detailed printing was on when the absence of the
  // others is checked below.
  EXPECT_NE(detailed.find("UIDs after XORing with OTP"), std::string::npos);
  EXPECT_NE(detailed.find(": xorWithOtp - source CTileTensor"), std::string::npos);
  EXPECT_EQ(detailed.find("Generated OTP"), std::string::npos);
  EXPECT_EQ(detailed.find("UIDs after binning"), std::string::npos);
}

// A backend whose bitwiseXor returns the sum of its operands, recording
// every call; every other operation fails the test.
class XorRecordingEvaluator : public UnexpectedBitwiseEvaluator
{
public:
  // The XOR is a const operation and may be called from several threads at once, so the counter is
  // guarded and both members are mutable.
  mutable std::mutex mutex;
  mutable int xorCalls = 0;

  CiphertextPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++xorCalls;
    // A sum gives 2 for 1 and 1 where XOR gives 0, so the result reveals that this evaluator was
    // used and not the arithmetic path.
    CiphertextPtr res = a.doClone();
    res->add(b);
    return res;
  }
};

using XorTestContext = BitwiseMockupContext<XorRecordingEvaluator>;

TEST_F(RtsPsiManagerTest, BitwiseContextsXorThroughTheEvaluator)
{
  auto ctx = std::make_shared<XorTestContext>();
  ctx->init(mockuptest::mockupRequirement(8, 2));
  ctx->enableBitwise();
  const std::vector<u64> uids = someUids(6);
  RtsPsiManager c(*ctx, *fl, 2, uids, dataOf(6), SECRET, 16);
  CTileTensor table(*ctx);
  c.insertToHash(table);
  EXPECT_EQ(ctx->backend->xorCalls, 0) << "the source masks in the clear";
  const DoubleTensor before = TTEncoder(*ctx).decryptDecodeDouble(table);

  c.xorWithOtp(table, 4, 2);
  EXPECT_EQ(ctx->backend->xorCalls, table.getShape().getNumUsedTiles());
  // Six UIDs make 12 bins of 16 bits.
  DoubleTensor pad({12, 16});
  c.generateOtp(pad, 4, 2);
  const DoubleTensor after = TTEncoder(*ctx).decryptDecodeDouble(table);
  for (int t = 0; t < after.size(); ++t)
    EXPECT_NEAR(after.at(t), before.at(t) + pad.at(t), 1e-9) << t;
}

TEST(RtsPsiManagerSealTest, MaskedTableOnSeal)
{
  auto seal = std::make_shared<SealCkksContext>();
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 2, 30, 10);
  // With no rotations and no conjugation available, masking and unmasking have to manage with
  // slot-by-slot operations.
  req.publicFunctions.setRotate(NO_ROTATIONS);
  req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  seal->init(req);
  auto fl = mockuptest::makeMockup(64, 2);
  const std::vector<u64> uids = someUids(200);
  RtsPsiManager c(*seal, *fl, 7, uids, dataOf(200), SECRET, 16);
  CTileTensor out(*seal);
  c.insertToHash(out);
  const DoubleTensor decrypted = TTEncoder(*seal).decryptDecodeDouble(out);
  DoubleTensor pad({400, 16});
  c.generateOtp(pad, 7, 1);
  const DoubleTensor table = unmask(decrypted, pad);
  // The tolerance is wider than the 1e-6 used with the mockup, since CKKS encryption adds noise.
  for (int t = 0; t < decrypted.size(); ++t)
    ASSERT_NEAR(decrypted.at(t), std::round(decrypted.at(t)), 1e-3) << t;
  const std::set<u64> left(c.getUninsertedUids().begin(), c.getUninsertedUids().end());
  for (size_t r = 0; r < uids.size(); ++r)
    if (!left.count(uids[r])) {
      EXPECT_EQ(rowValue(table, static_cast<int>(c.getUidsMapping()[r])), uids[r]) << r;
    }

  // Unmasking under encryption: one subtraction and one squaring.
  c.xorWithOtp(out, 7, 1);
  // On bits the square of the difference is the XOR: 1 - 1 gives 0, and 0 - 1 gives -1, squared 1.
  // rowValue rounds away the remaining noise.
  const DoubleTensor plain = TTEncoder(*seal).decryptDecodeDouble(out);
  for (size_t r = 0; r < uids.size(); ++r)
    if (!left.count(uids[r])) {
      EXPECT_EQ(rowValue(plain, static_cast<int>(c.getUidsMapping()[r])), uids[r]) << r;
    }
}

} // namespace
