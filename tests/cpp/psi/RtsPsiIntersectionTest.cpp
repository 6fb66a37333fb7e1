// Private set intersection from the source's table to its compacted rows:
// whole runs through saved bytes (the source, its clients and the
// aggregator) against the intersection computed here from the UID lists,
// the unmasked product of the vectors, the shape checks and the compaction
// of chosen patterns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/AbstractBitwiseEvaluator.h"
#include "hebase/impl/AbstractCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Assertions.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "psi/AggregatorPsiManager.h"
#include "psi/RtsPsiManager.h"
#include "support/PsiTestSetup.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"
#include "hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

using u64 = std::uint64_t;
using UidList = std::vector<u64>;

const std::vector<u64> SECRET = psiTestSecret();
const int UID_BITS = 16;
const std::uint8_t SOURCE_ID = 1;
// Eight source UIDs of which 105 finds no bin however they are placed: 211
// and 224 have the same two candidates as 105 in 16 bins (whatever the
// permutation), and three UIDs cannot share two bins. 105 comes third of
// them in row order, so it is the one left out.
const UidList EIGHT = {211, 102, 103, 224, 105, 106, 107, 108};

// The oracle: 1 for a source row whose UID has a bin and is held by every
// client.
std::vector<double> expectedFinal(const UidList& source,
                                  const UidList& leftOut,
                                  const std::vector<UidList>& clients)
{
  std::vector<double> res;
  for (u64 uid : source) {
    bool all = std::find(leftOut.begin(), leftOut.end(), uid) == leftOut.end();
    for (const UidList& c : clients)
      all = all && std::find(c.begin(), c.end(), uid) != c.end();
    res.push_back(all ? 1.0 : 0.0);
  }
  return res;
}

// The selected rows of data on top, zeros below.
DoubleTensor expectedCompaction(const DoubleTensor& data,
                                const std::vector<double>& selected)
{
  DoubleTensor res({data.getDimSize(0), data.getDimSize(1)});
  int k = 0;
  for (int i = 0; i < data.getDimSize(0); ++i)
    if (selected[i] == 1.0) {
      for (int j = 0; j < data.getDimSize(1); ++j)
        res.at(k, j) = data.at(i, j);
      ++k;
    }
  return res;
}

class RtsPsiIntersectionTest : public ::testing::Test
{
protected:
  std::shared_ptr<MockupContext> psi = mockuptest::makeMockup(64, 12);
  std::shared_ptr<MockupContext> fl = mockuptest::makeMockup(16, 30);

  struct Run
  {
    std::vector<double> finalVector;
    DoubleTensor compacted;
    UidList leftOut;
  };

  // One whole run: the source's table to each client, each masked vector
  // to the aggregator, the rearranged vectors back to the source, each
  // passing as saved bytes; without compaction the compacted rows stay
  // empty (compaction costs a level per row).
  Run run(const UidList& sourceUids, const std::vector<UidList>& clients, bool compact = true)
  {
    const DoubleTensor data = psiRowsOf(static_cast<int>(sourceUids.size()));
    RtsPsiManager source(*psi, *fl, SOURCE_ID, sourceUids, data, SECRET, UID_BITS);
    CTileTensor table(*psi);
    source.insertToHash(table);
    const std::string tableBytes = saved(table);
    const AggregatorPsiManager aggregator(*psi, *fl);
    std::vector<CTileTensor> rearranged;
    std::vector<std::uint8_t> ids;
    for (std::size_t c = 0; c < clients.size(); ++c) {
      const std::uint8_t id = static_cast<std::uint8_t>(2 + c);
      RtsPsiManager client(*psi, *fl, id, clients[c],
                           psiRowsOf(static_cast<int>(clients[c].size())), SECRET,
                           UID_BITS);
      CTileTensor masked(*psi);
      client.generateIndicatorVector(SOURCE_ID, masked, loadedOn(*psi, tableBytes));
      CTileTensor moved(*fl);
      aggregator.rearrangeIndicatorVector(moved, loadedOn(*psi, saved(masked)),
                                          source.getUidsMapping());
      rearranged.push_back(loadedOn(*fl, saved(moved)));
      ids.push_back(id);
    }
    CTileTensor finalVector(*fl);
    source.multiplyIndicatorVectors(finalVector, ids, rearranged);
    const TTEncoder enc(*fl);
    DoubleTensor compactedRows;
    if (compact) {
      CTileTensor compacted(*fl);
      source.compaction(compacted, finalVector);
      compactedRows = enc.decryptDecodeDouble(compacted);
    }
    return {enc.decryptDecodeDouble(finalVector).getFlattened(true), compactedRows,
            source.getUninsertedUids()};
  }

  // A manager of the given UIDs for calls that need no run.
  std::unique_ptr<RtsPsiManager> manager(const UidList& uids, std::uint8_t id = SOURCE_ID)
  {
    return std::make_unique<RtsPsiManager>(*psi, *fl, id, uids,
                                           psiRowsOf(static_cast<int>(uids.size())),
                                           SECRET, UID_BITS);
  }

  // An FL vector of the given entries: n interleaved by 1.
  CTileTensor flVector(const std::vector<double>& entries, int chainIndex = -1)
  {
    const int n = static_cast<int>(entries.size());
    DoubleTensor vals({n, 1});
    for (int i = 0; i < n; ++i)
      vals.at(i) = entries[i];
    CTileTensor res(*fl);
    TTEncoder(*fl).encodeEncrypt(res, vectorShape(n, fl->slotCount()), vals, chainIndex);
    return res;
  }

  static TTShape vectorShape(int n, int tileSize)
  {
    TTShape shape;
    shape.addDim(TTDim(n, tileSize, 1, false, true));
    shape.addDim(TTDim(1, 1));
    return shape;
  }
};

// The UIDs 1 .. n.
UidList oneTo(u64 n)
{
  UidList res;
  for (u64 u = 1; u <= n; ++u)
    res.push_back(u);
  return res;
}

// The two candidate bins of uid among numBins bins under the permutation.
std::array<u64, 2> candidatesOf(const std::vector<u64>& perm, u64 uid, u64 numBins)
{
  return {perm[RtsPsiManager::hash(uid, 0, numBins)], perm[RtsPsiManager::hash(uid, 1, numBins)]};
}

void expectCompacted(const DoubleTensor& got, const DoubleTensor& expected, double tol)
{
  ASSERT_EQ(got.getShape(), expected.getShape());
  for (int i = 0; i < expected.getDimSize(0); ++i)
    for (int j = 0; j < expected.getDimSize(1); ++j)
      EXPECT_NEAR(got.at(i, j), expected.at(i, j), tol) << "row " << i << " feature " << j;
}

TEST_F(RtsPsiIntersectionTest, TwoClientsWithALeftOutUid)
{
  const std::vector<UidList> clients = {{101, 102, 103, 105, 107, 999},
                                        {102, 103, 105, 106, 107, 108, 555, 102}};
  const Run r = run(EIGHT, clients);
  // 105 finds no bin: every client holds it, yet it selects nothing.
  ASSERT_EQ(r.leftOut, UidList{105});
  const std::vector<double> expected = {0, 1, 1, 0, 0, 0, 1, 0};
  ASSERT_EQ(r.finalVector.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(r.finalVector[i], expected[i], 1e-9) << "row " << i;
  DoubleTensor want({8, 3});
  const int rows[] = {1, 2, 6};
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j)
      want.at(k, j) = 10.0 * rows[k] + j;
  expectCompacted(r.compacted, want, 1e-9);
}

TEST_F(RtsPsiIntersectionTest, IntersectionsMatchTheUidLists)
{
  const UidList small = {11, 22, 33, 44, 66};
  const UidList& eight = EIGHT;
  struct Case
  {
    std::string name;
    UidList source;
    std::vector<UidList> clients;
  };
  const std::vector<Case> cases = {
      {"no shared UID", small, {{1, 2, 3, 4}}},
      {"every UID", small, {{66, 44, 33, 22, 11}}},
      {"every UID, one left out", eight, {eight}},
      {"duplicates", small, {{22, 22, 44, 22, 7}}},
      {"no UID", small, {{}}},
      {"no UID among others", small, {{11, 22, 33}, {}}},
      {"three clients", eight, {{101, 102, 104, 106, 108}, {102, 104, 106, 9}, {104, 106, 108, 102}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Run r = run(k.source, k.clients);
    const std::vector<double> want = expectedFinal(k.source, r.leftOut, k.clients);
    ASSERT_EQ(r.finalVector.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(r.finalVector[i], want[i], 1e-9) << "row " << i;
    expectCompacted(r.compacted,
                    expectedCompaction(psiRowsOf(static_cast<int>(k.source.size())), want), 1e-9);
  }
  // The duplicates case gives what one copy gives.
  EXPECT_EQ(run(small, {{22, 22, 44, 22, 7}}).finalVector, run(small, {{22, 44, 7}}).finalVector);
  // With no UID left out, a client holding every UID selects every row.
  const Run all = run(small, {small});
  ASSERT_TRUE(all.leftOut.empty());
  EXPECT_EQ(all.finalVector, std::vector<double>(small.size(), 1.0));
}

TEST_F(RtsPsiIntersectionTest, UidsThatOneByOnePlacementLeavesOutAreAllFound)
{
  // 300 source UIDs whose candidate graph has no part with more UIDs than
  // bins, while placing them one after another (each in its first free
  // candidate) leaves some out: every one of them finds a bin, and a client
  // holding every other one of them finds exactly those.
  const UidList source = oneTo(300);
  const auto src = manager(source);
  std::vector<u64> perm;
  src->generateRandomPerm(perm, 600, SOURCE_ID);
  std::vector<bool> taken(600, false);
  int oneByOneLeftOut = 0;
  for (u64 u : source) {
    const std::array<u64, 2> c = candidatesOf(perm, u, 600);
    const int free = !taken[c[0]] ? 0 : !taken[c[1]] ? 1 : -1;
    if (free < 0)
      ++oneByOneLeftOut;
    else
      taken[c[free]] = true;
  }
  ASSERT_GT(oneByOneLeftOut, 0) << "the fixture must defeat one-by-one placement";
  EXPECT_TRUE(src->getUninsertedUids().empty());

  UidList client;
  for (std::size_t i = 0; i < source.size(); i += 2)
    client.push_back(source[i]);
  for (u64 u = 40000; u < 40150; ++u)
    client.push_back(u);
  const Run r = run(source, {client}, false);
  ASSERT_TRUE(r.leftOut.empty());
  for (std::size_t i = 0; i < source.size(); ++i)
    EXPECT_NEAR(r.finalVector[i], i % 2 == 0 ? 1.0 : 0.0, 1e-9) << "row " << i;
}

TEST_F(RtsPsiIntersectionTest, UidsSharingACandidateBinAreBothFound)
{
  // Source UIDs 1 .. 16 in 32 bins: find two whose candidate bins (under
  // the source's permutation) meet, so that a client holding both matches
  // them from different layers.
  const UidList source = oneTo(16);
  const auto src = manager(source);
  std::vector<u64> perm;
  src->generateRandomPerm(perm, 32, SOURCE_ID);
  const std::set<u64> leftOut(src->getUninsertedUids().begin(), src->getUninsertedUids().end());
  UidList pair;
  for (u64 a = 1; a <= 16 && pair.empty(); ++a)
    for (u64 b = a + 1; b <= 16 && pair.empty(); ++b) {
      if (leftOut.count(a) || leftOut.count(b))
        continue;
      const std::array<u64, 2> ca = candidatesOf(perm, a, 32), cb = candidatesOf(perm, b, 32);
      if (ca[0] == cb[0] || ca[0] == cb[1] || ca[1] == cb[0] || ca[1] == cb[1])
        pair = {a, b};
    }
  ASSERT_EQ(pair.size(), 2u);
  const Run r = run(source, {pair});
  for (u64 uid : pair)
    EXPECT_NEAR(r.finalVector[uid - 1], 1.0, 1e-9) << uid;
  const std::vector<double> want = expectedFinal(source, r.leftOut, {pair});
  EXPECT_EQ(r.finalVector, want);
}

TEST_F(RtsPsiIntersectionTest, RawVectorUnmaskedByItsPad)
{
  // The masked vector XOR the client's pad is 1 exactly at the bins of the
  // source's UIDs that the client holds.
  const UidList source = {11, 22, 33, 44, 66};
  const auto src = manager(source);
  CTileTensor table(*psi);
  src->insertToHash(table);
  const auto client = manager({22, 66, 77}, 4);
  CTileTensor masked(*psi);
  client->generateIndicatorVector(SOURCE_ID, masked, table);
  const DoubleTensor got = TTEncoder(*psi).decryptDecodeDouble(masked);
  ASSERT_EQ(got.getShape(), (std::vector<int>{10, 1}));
  DoubleTensor pad({10, 1});
  client->generateOtp(pad, 4, 2);
  for (std::size_t r = 0; r < source.size(); ++r) {
    const int bin = static_cast<int>(src->getUidsMapping()[r]);
    const double unmasked = std::round(got.at(bin)) == pad.at(bin) ? 0.0 : 1.0;
    EXPECT_EQ(unmasked, source[r] == 22 || source[r] == 66 ? 1.0 : 0.0) << source[r];
  }
}

TEST_F(RtsPsiIntersectionTest, TableShapeAndUidWidthRefused)
{
  const auto client = manager({22, 55});
  CTileTensor out(*psi);
  struct Case
  {
    std::string name;
    TTShape shape;
    std::string shapeText;
  };
  TTShape notInterleaved;
  notInterleaved.addDim(TTDim(8, 64));
  notInterleaved.addDim(TTDim(UID_BITS, 1));
  TTShape otherWidth;
  otherWidth.addDim(TTDim(8, 64, 1, false, true));
  otherWidth.addDim(TTDim(8, 1));
  TTShape threeDims = otherWidth;
  threeDims.getDim(1) = TTDim(UID_BITS, 1);
  threeDims.addDim(TTDim(1, 1));
  const std::vector<Case> cases = {
      {"bins not interleaved", notInterleaved, "[8, 16]"},
      {"other width", otherWidth, "[8i, 8]"},
      {"three dimensions", threeDims, "[8i, 16, 1]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The shape is refused before any tile is read.
    const CTileTensor table(*psi, k.shape);
    try {
      client->generateIndicatorVector(SOURCE_ID, out, table);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "RtsPsiManager::generateIndicatorVector - the masked hash table has the shape " +
                    k.shapeText + ", expected bins × 16");
    }
    EXPECT_EQ(out.getShape().getNumDims(), 0) << "out changed";
  }

  // A UID wider than uidBits fails the assertion before any work.
  const auto source = manager({22, 55});
  CTileTensor table(*psi);
  source->insertToHash(table);
  const auto wide = manager({22, 1u << 16});
  EXPECT_THAT(errorOf([&] { wide->generateIndicatorVector(SOURCE_ID, out, table); }),
              ::testing::HasSubstr("uidBits == 64 || uid < (1ULL << uidBits)"));
}

TEST_F(RtsPsiIntersectionTest, ProductDepthAndRefusals)
{
  // Source UIDs with every UID placed: the product is the square of each
  // unmasked vector, then a tree of ceil(log2 k) products.
  const UidList source = {11, 22, 33, 44, 66};
  const auto src = manager(source);
  ASSERT_TRUE(src->getUninsertedUids().empty());
  // Vectors masked with the pads of clients 2, 3, 4 as the aggregator
  // rearranges them: entry l is the pad of the bin of row l, XOR a chosen
  // indicator.
  const std::vector<std::vector<double>> indicators = {
      {1, 1, 0, 1, 1}, {1, 0, 1, 1, 1}, {1, 1, 1, 1, 0}};
  std::vector<CTileTensor> vectors;
  for (int c = 0; c < 3; ++c) {
    DoubleTensor pad({10, 1});
    src->generateOtp(pad, static_cast<std::uint8_t>(2 + c), 2);
    std::vector<double> masked;
    for (int l = 0; l < 5; ++l)
      masked.push_back(indicators[c][l] == pad.at(static_cast<int>(src->getUidsMapping()[l])) ? 0 : 1);
    vectors.push_back(flVector(masked));
  }
  const int top = vectors[0].getChainIndex();
  struct Case
  {
    int k;
    int depth;
    std::vector<double> product;
  };
  const std::vector<Case> cases = {
      {1, 1, {1, 1, 0, 1, 1}}, {2, 2, {1, 0, 0, 1, 1}}, {3, 3, {1, 0, 0, 1, 0}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.k);
    CTileTensor out(*fl);
    src->multiplyIndicatorVectors(out, {2, 3, 4, 9},
                                  std::vector<CTileTensor>(vectors.begin(), vectors.begin() + k.k));
    EXPECT_EQ(out.getChainIndex(), top - k.depth);
    const std::vector<double> got = TTEncoder(*fl).decryptDecodeDouble(out).getFlattened(true);
    EXPECT_EQ(got, k.product);
  }

  CTileTensor out(*fl);
  EXPECT_EQ(errorOf([&] { src->multiplyIndicatorVectors(out, {2}, {}); }),
            "RtsPsiManager::multiplyIndicatorVectors - no indicator vector was given");
  EXPECT_EQ(errorOf([&] { src->multiplyIndicatorVectors(out, {2, 3}, vectors); }),
            "RtsPsiManager::multiplyIndicatorVectors - 3 vectors but 2 ids");
  EXPECT_THROW(src->multiplyIndicatorVectors(out, {2, 3}, vectors), std::invalid_argument);
  EXPECT_EQ(errorOf([&] { src->multiplyIndicatorVectors(out, {2, 3}, {vectors[0], flVector({1, 1, 1, 1, 1, 1})}); }),
            "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
  EXPECT_EQ(errorOf([&] { src->multiplyIndicatorVectors(out, {2}, {flVector({1, 1, 1, 1})}); }),
            "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
  EXPECT_EQ(out.getShape().getNumDims(), 0) << "out changed";

  // An error inside the parallel loop (a vector of a valid shape without
  // tiles) reaches the caller.
  const CTileTensor hollow(*fl, vectorShape(5, fl->slotCount()));
  EXPECT_THROW(src->multiplyIndicatorVectors(out, {2, 3}, {vectors[0], hollow}), std::exception);
  EXPECT_EQ(out.getShape().getNumDims(), 0) << "out changed";
}

TEST_F(RtsPsiIntersectionTest, LeftOutRowsAreMaskedWithOnePlainProduct)
{
  const auto src = manager(EIGHT);
  ASSERT_EQ(src->getUninsertedUids(), UidList{105});
  // Entry l unmasks to 1 for every row, the left-out row included (it read
  // bin 0's entry).
  DoubleTensor pad({16, 1});
  src->generateOtp(pad, 2, 2);
  std::vector<double> masked;
  for (int l = 0; l < 8; ++l)
    masked.push_back(1 - pad.at(static_cast<int>(src->getUidsMapping()[l])));
  const CTileTensor v = flVector(masked);
  CTileTensor out(*fl);
  src->multiplyIndicatorVectors(out, {2}, {v});
  EXPECT_EQ(out.getChainIndex(), v.getChainIndex() - 2);
  EXPECT_EQ(TTEncoder(*fl).decryptDecodeDouble(out).getFlattened(true),
            (std::vector<double>{1, 1, 1, 1, 0, 1, 1, 1}));
}

TEST_F(RtsPsiIntersectionTest, IndicatorVectorShapes)
{
  const auto src = manager({11, 22, 33, 44});
  const int slots = fl->slotCount();
  TTShape notInterleaved;
  notInterleaved.addDim(TTDim(4, slots));
  notInterleaved.addDim(TTDim(1, 1));
  TTShape wide = vectorShape(4, slots);
  wide.getDim(1) = TTDim(2, 1);
  TTShape tiled = vectorShape(4, slots / 2);
  tiled.getDim(1) = TTDim(1, 2);
  TTShape threeDims = vectorShape(4, slots);
  threeDims.addDim(TTDim(1, 1));
  struct Case
  {
    std::string name;
    TTShape shape;
    bool valid;
    bool validWithSize;
  };
  const std::vector<Case> cases = {
      {"n entries", vectorShape(4, slots), true, true},
      {"tile size 1", vectorShape(4, 1), true, true},
      {"n + 1 entries", vectorShape(5, slots), true, false},
      {"n - 1 entries", vectorShape(3, slots), true, false},
      {"not interleaved", notInterleaved, false, false},
      {"two columns", wide, false, false},
      {"column tile size 2", tiled, false, false},
      {"three dimensions", threeDims, false, false},
      {"no dimension", TTShape(), false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (bool checkSize : {false, true}) {
      const bool valid = checkSize ? k.validWithSize : k.valid;
      const std::string msg = errorOf([&] { src->validateIndicatorVectorShape(k.shape, checkSize); });
      EXPECT_EQ(msg, valid ? "" : "RtsPsiManager::validateIndicatorVectorShape - shape is not valid")
          << "checkSize " << checkSize;
    }
  }
}

TEST_F(RtsPsiIntersectionTest, CompactionPatterns)
{
  // Four rows of two features.
  DoubleTensor data({4, 2});
  for (int i = 0; i < 4; ++i) {
    data.at(i, 0) = 1.5 + i;
    data.at(i, 1) = -2.0 * i - 0.25;
  }
  RtsPsiManager src(*psi, *fl, SOURCE_ID, {11, 22, 33, 44}, data, SECRET, UID_BITS);
  const std::vector<std::vector<double>> patterns = {
      {0, 1, 0, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 0}};
  for (const std::vector<double>& p : patterns) {
    SCOPED_TRACE(::testing::PrintToString(p));
    CTileTensor out(*fl);
    src.compaction(out, flVector(p));
    const TTShape& shape = out.getShape();
    ASSERT_EQ(shape.getNumDims(), 2);
    EXPECT_EQ(shape.getOriginalSizes(), (std::vector<int>{4, 2}));
    EXPECT_EQ(shape.getTileSizes(), (std::vector<int>{1, fl->slotCount()}));
    expectCompacted(TTEncoder(*fl).decryptDecodeDouble(out), expectedCompaction(data, p), 1e-9);
  }

  CTileTensor out(*fl);
  EXPECT_EQ(errorOf([&] { src.compaction(out, flVector({1, 0, 1, 0, 1})); }),
            "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
  EXPECT_EQ(errorOf([&] { src.compaction(out, flVector({1, 0, 1})); }),
            "RtsPsiManager::validateIndicatorVectorShape - shape is not valid");
  EXPECT_EQ(out.getShape().getNumDims(), 0) << "out changed";

  // One row: the layers need two entries.
  DoubleTensor one({1, 2});
  RtsPsiManager single(*psi, *fl, SOURCE_ID, {11}, one, SECRET, UID_BITS);
  EXPECT_EQ(errorOf([&] { single.compaction(out, flVector({1})); }),
            "partialSumsIndicators: src must contain at least 2 entries");
}

TEST_F(RtsPsiIntersectionTest, ProgressLinesAndDiagnosticsByVerbosity)
{
  const UidList source = {11, 22, 33, 44, 66};
  const auto src = manager(source);
  CTileTensor table(*psi);
  src->insertToHash(table);
  const auto client = manager({22, 66, 77}, 2);
  DoubleTensor pad({10, 1});
  src->generateOtp(pad, 2, 2);
  std::vector<double> masked;
  for (int l = 0; l < 5; ++l)
    masked.push_back(pad.at(static_cast<int>(src->getUidsMapping()[l])));
  const CTileTensor v = flVector(masked);
  const auto runAll = [&] {
    testing::internal::CaptureStdout();
    CTileTensor out(*psi);
    client->generateIndicatorVector(SOURCE_ID, out, table);
    CTileTensor product(*fl);
    src->multiplyIndicatorVectors(product, {2}, {v});
    CTileTensor rows(*fl);
    src->compaction(rows, product);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(runAll(), "");
  client->setVerbosity(VERBOSITY_LOW);
  src->setVerbosity(VERBOSITY_LOW);
  EXPECT_EQ(runAll(), "Running RtsPsiManager::generateIndicatorVector...\n"
                      "Running RtsPsiManager::multiplyIndicatorVectors...\n"
                      "Running RtsPsiManager::compaction...\n");
  client->setVerbosity(VERBOSITY_DETAILED);
  src->setVerbosity(VERBOSITY_DETAILED);
  const std::string detailed = runAll();
  for (const char* title :
       {"Given masked hash table", "Unmasked hash table", "Indicators vector after init",
        "tmp hash table", "XNORed hash tables", "After multiply over dim",
        "Current indicators vector", "Final indicators vector", "Output masked indicators vector",
        "#1 given masked indicators vector", "Unmasked indicators vector", "res",
        "Transposed data DoubleTensor", "empty res", "transposedDataTensor",
        "LLayer #0 after reshape", "currLayer slice", "LLayer #4 after multiply with currLayer slice",
        "LLayer #2 setting dim 0 to being not interleaved", "LLayer #1 after clear unknown over dim 0",
        "LLayer #3 after duplicate over dim 0", "Current sorted data (transposed)",
        "Final sorted data (transposed)", "Output CTileTensor"})
    EXPECT_NE(detailed.find(title), std::string::npos) << title;
}

// A bitwise backend over 0/1 values: XOR as (a - b)^2, XNOR as
// 1 - (a - b)^2, OR as a + b - ab, counting its calls; every other
// operation fails the test.
class BitsEvaluator : public UnexpectedBitwiseEvaluator
{
public:
  mutable std::mutex mutex;
  mutable int xorCalls = 0, xnorCalls = 0, orCalls = 0;

  CiphertextPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    count(xorCalls);
    return difference(a, b);
  }
  CiphertextPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    count(xnorCalls);
    CiphertextPtr res = difference(a, b);
    res->negate();
    res->addScalar(1);
    return res;
  }
  CiphertextPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) const override
  {
    count(orCalls);
    CiphertextPtr x = a.doClone(), y = b.doClone();
    align(*x, *y);
    CiphertextPtr both = x->doClone();
    both->multiply(*y);
    x->add(*y);
    align(*x, *both);
    x->sub(*both);
    return x;
  }

private:
  void count(int& calls) const
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++calls;
  }
  // Both at the lower of their chain indexes, as a backend would set them.
  static void align(AbstractCiphertext& x, AbstractCiphertext& y)
  {
    const int lower = std::min(x.getChainIndex(), y.getChainIndex());
    x.setChainIndex(lower);
    y.setChainIndex(lower);
  }
  static CiphertextPtr difference(const AbstractCiphertext& a, const AbstractCiphertext& b)
  {
    CiphertextPtr res = a.doClone(), other = b.doClone();
    align(*res, *other);
    res->sub(*other);
    res->square();
    return res;
  }
};

using BitsContext = BitwiseMockupContext<BitsEvaluator>;

TEST_F(RtsPsiIntersectionTest, BitwiseContextsMatchThroughTheEvaluator)
{
  auto ctx = std::make_shared<BitsContext>();
  ctx->init(mockuptest::mockupRequirement(64, 12));
  ctx->enableBitwise();
  const UidList source = {11, 22, 33, 44, 66};
  RtsPsiManager src(*ctx, *fl, SOURCE_ID, source, psiRowsOf(5), SECRET, UID_BITS);
  CTileTensor table(*ctx);
  src.insertToHash(table);
  const UidList held = {22, 66, 77, 33, 5};
  RtsPsiManager client(*ctx, *fl, 3, held, psiRowsOf(5), SECRET, UID_BITS);
  CTileTensor masked(*ctx);
  client.generateIndicatorVector(SOURCE_ID, masked, table);
  const BitsEvaluator& calls = *ctx->backend;
  // Each layer: one XNOR per bit column (one tile each), one OR.
  EXPECT_GE(calls.orCalls, 1);
  EXPECT_EQ(calls.xnorCalls, calls.orCalls * UID_BITS);
  EXPECT_EQ(calls.xorCalls, UID_BITS + 1) << "the table's pad, then the vector's";

  const DoubleTensor got = TTEncoder(*ctx).decryptDecodeDouble(masked);
  DoubleTensor pad({10, 1});
  client.generateOtp(pad, 3, 2);
  for (std::size_t r = 0; r < source.size(); ++r) {
    const int bin = static_cast<int>(src.getUidsMapping()[r]);
    const double unmasked = std::round(got.at(bin)) == pad.at(bin) ? 0.0 : 1.0;
    const bool shared = std::find(held.begin(), held.end(), source[r]) != held.end();
    EXPECT_EQ(unmasked, shared ? 1.0 : 0.0) << source[r];
  }

  // A client without UIDs builds no layer: no XNOR, no OR, zeros after
  // unmasking.
  const int xnorBefore = calls.xnorCalls, orBefore = calls.orCalls;
  RtsPsiManager empty(*ctx, *fl, 4, {}, DoubleTensor(), SECRET, UID_BITS);
  empty.generateIndicatorVector(SOURCE_ID, masked, table);
  EXPECT_EQ(calls.xnorCalls, xnorBefore);
  EXPECT_EQ(calls.orCalls, orBefore);
  const DoubleTensor none = TTEncoder(*ctx).decryptDecodeDouble(masked);
  empty.generateOtp(pad, 4, 2);
  for (int b = 0; b < 10; ++b)
    EXPECT_EQ(std::round(none.at(b)), pad.at(b)) << "bin " << b;
}

} // namespace
