// A tile-tensor operation that one tile refuses leaves every tile as it was,
// whatever makes that tile refuse: a debug context whose two sides disagree on
// the second tile of three (SEAL_CKKS first and the mockup first), a tensor
// whose second tile was lowered on its own (the mockup and SEAL_CKKS), and a
// plaintext tensor whose second tile holds a value that the modulus at a lower
// chain index cannot hold (SEAL_CKKS and OpenFHE_CKKS). One table of every
// operation that works tile by tile, on the faulty tensor and with it as the
// operand, raw and copying forms included; each call either succeeds or raises
// with every tensor's saved bytes and every tile's chain index and scale as
// they were. Last, a product that bootstraps its tensor first (automatic
// bootstrapping) and is then refused leaves it where it stood.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

namespace kestrova {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const int SLOTS = 1024;

/// With conjugation keys where the backend has them (OpenFHE_CKKS has none).
HeConfigRequirement requirement(bool conjugation)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 4, 30, 20);
  if (conjugation)
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_TRUE);
  return req;
}

/// Three tiles of [2, 512]: rows 0-1, 2-3 and 4-5 of a [6, 400] tensor (the
/// columns leave unused slots).
TTShape shape()
{
  TTShape s({2, SLOTS / 2});
  s.setOriginalSizes({6, 400});
  return s;
}

/// Values in [-0.5, 0.5] from a fixed seed; rows 2-3 (the second tile) hold
/// large where it is not zero.
DoubleTensor values(unsigned seed, double large = 0)
{
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  DoubleTensor v({6, 400});
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 400; ++j)
      v.at(i, j) = large != 0 && (i == 2 || i == 3) ? large : u(gen);
  return v;
}

/// What a tensor holds: its saved bytes, and each tile's chain index and
/// scale for the report.
struct Held
{
  std::string saved;
  std::vector<int> chainIndexes;
  std::vector<double> scales;

  bool operator==(const Held& o) const
  {
    return saved == o.saved && chainIndexes == o.chainIndexes && scales == o.scales;
  }
};

template <class T>
Held heldBy(const T& t)
{
  Held h;
  std::ostringstream out;
  t.save(out);
  h.saved = out.str();
  for (int i = 0; i < t.getNumUsedTiles(); ++i) {
    h.chainIndexes.push_back(t.getTileByFlatIndex(i).getChainIndex());
    h.scales.push_back(t.getTileByFlatIndex(i).getScale());
  }
  return h;
}

void PrintTo(const Held& h, std::ostream* os)
{
  *os << h.saved.size() << " saved bytes, chain indexes";
  for (int c : h.chainIndexes)
    *os << " " << c;
  *os << ", scales";
  for (double s : h.scales)
    *os << " " << s;
}

/// The objects of one call: t, the tensor with the faulty tile; o, a
/// ciphertext tensor of the same shape; p, a plaintext tensor of the same
/// shape (faulty in the plaintext scenario).
struct Objects
{
  CTileTensor t, o;
  PTileTensor p;
};

struct Row
{
  const char* name;
  std::function<void(Objects&)> run;
  /// Whether the call may succeed on a debug pair whose sides disagree on
  /// t's second tile: it does not touch that tile, or it leaves the real
  /// parts (what the sides compare) alike.
  bool mayPassOnDebug = false;
};

// Every operation of a tile tensor that works tile by tile.
const std::vector<Row>& rows()
{
  static const std::vector<Row> all = {
      // Unary, on t.
      {"negate", [](Objects& x) { x.t.negate(); }},
      {"conjugate", [](Objects& x) { x.t.conjugate(); }},
      {"relinearize", [](Objects& x) { x.t.relinearize(); }},
      {"rescale", [](Objects& x) { x.t.rescale(); }},
      {"relinearizeAndRescale", [](Objects& x) { x.t.relinearizeAndRescale(); }},
      {"multiplyImaginaryUnit", [](Objects& x) { x.t.multiplyImaginaryUnit(); }, true},
      {"nullifyImaginaryPart", [](Objects& x) { x.t.nullifyImaginaryPart(); }},
      {"square", [](Objects& x) { x.t.square(); }},
      {"squareRaw", [](Objects& x) { x.t.squareRaw(); }},
      {"multiplyScalar(int)", [](Objects& x) { x.t.multiplyScalar(3); }},
      {"multiplyScalar(long)", [](Objects& x) { x.t.multiplyScalar(3L); }},
      {"multiplyScalarRaw", [](Objects& x) { x.t.multiplyScalarRaw(0.5); }},
      {"multiplyScalar(double)", [](Objects& x) { x.t.multiplyScalar(0.5); }},
      {"addScalar", [](Objects& x) { x.t.addScalar(0.25, false); }},
      {"addScalar through the mask", [](Objects& x) { x.t.addScalar(0.25, true); }},
      {"clearUnknowns", [](Objects& x) { x.t.clearUnknowns(); }, true},
      {"fillUnusedSlotsWithVal", [](Objects& x) { x.t.fillUnusedSlotsWithVal(1, 0.5); }},
      {"setChainIndex", [](Objects& x) { x.t.setChainIndex(x.t.getChainIndex() - 1); }},
      {"reduceChainIndex", [](Objects& x) { x.t.reduceChainIndex(); }},
      {"adjustChainIndex", [](Objects& x) { x.t.adjustChainIndex(x.t.getChainIndex() - 1); }},
      {"internalAlignChainIndexes", [](Objects& x) { x.t.internalAlignChainIndexes(); }, true},
      {"reEncrypt", [](Objects& x) { x.t.reEncrypt(); }, true},
      // Rotations: slots of every tile, tiles crossing with a mask, whole tiles.
      {"rotateTilesAlongDim", [](Objects& x) { x.t.rotateTilesAlongDim(1, 1); }},
      {"pseudoRotateAlongDim", [](Objects& x) { x.t.pseudoRotateAlongDim(1, 1); }},
      {"rotateAlongDim with a mask", [](Objects& x) { x.t.rotateAlongDim(0, 1); }},
      {"rotateAlongDim by whole tiles", [](Objects& x) { x.t.rotateAlongDim(0, 2); }, true},
      // Sums inside tiles.
      {"sumInTilesOverDim", [](Objects& x) { x.t.sumInTilesOverDim(1); }},
      {"sumOverDim", [](Objects& x) { x.t.sumOverDim(1); }},
      {"sumTilesOverDim", [](Objects& x) { x.t.sumTilesOverDim(0); }},
      {"multiplyOverDim", [](Objects& x) { x.t.multiplyOverDim(0); }},
      // Binary, t with o.
      {"add", [](Objects& x) { x.t.add(x.o); }},
      {"addRaw", [](Objects& x) { x.t.addRaw(x.o); }},
      {"sub", [](Objects& x) { x.t.sub(x.o); }},
      {"subRaw", [](Objects& x) { x.t.subRaw(x.o); }},
      {"multiply", [](Objects& x) { x.t.multiply(x.o); }},
      {"multiplyRaw", [](Objects& x) { x.t.multiplyRaw(x.o); }},
      {"add itself", [](Objects& x) { x.t.add(x.t); }},
      {"multiply by itself", [](Objects& x) { x.t.multiply(x.t); }},
      {"addTileTensor", [](Objects& x) { x.t.addTileTensor(x.o); }},
      {"subTileTensorRaw", [](Objects& x) { x.t.subTileTensorRaw(x.o); }},
      {"multiplyTileTensor", [](Objects& x) { x.t.multiplyTileTensor(x.o); }},
      {"multiplyAndSum", [](Objects& x) { x.t.multiplyAndSum(x.o, 1); }},
      // Binary, o with t as the operand.
      {"o.add(t)", [](Objects& x) { x.o.add(x.t); }},
      {"o.addRaw(t)", [](Objects& x) { x.o.addRaw(x.t); }},
      {"o.sub(t)", [](Objects& x) { x.o.sub(x.t); }},
      {"o.subRaw(t)", [](Objects& x) { x.o.subRaw(x.t); }},
      {"o.multiply(t)", [](Objects& x) { x.o.multiply(x.t); }},
      {"o.multiplyRaw(t)", [](Objects& x) { x.o.multiplyRaw(x.t); }},
      {"o.multiplyTileTensorRaw(t)", [](Objects& x) { x.o.multiplyTileTensorRaw(x.t); }},
      {"t.addTo(o)", [](Objects& x) { x.t.addTo(x.o); }},
      {"t.subFrom(o)", [](Objects& x) { x.t.subFrom(x.o); }},
      {"t.multiplyToRaw(o)", [](Objects& x) { x.t.multiplyToRaw(x.o); }},
      // Binary, t with p.
      {"addPlain", [](Objects& x) { x.t.addPlain(x.p); }},
      {"addPlainRaw", [](Objects& x) { x.t.addPlainRaw(x.p); }},
      {"subPlain", [](Objects& x) { x.t.subPlain(x.p); }},
      {"subPlainRaw", [](Objects& x) { x.t.subPlainRaw(x.p); }},
      {"multiplyPlain", [](Objects& x) { x.t.multiplyPlain(x.p); }},
      {"multiplyPlainRaw", [](Objects& x) { x.t.multiplyPlainRaw(x.p); }},
      {"addTileTensor(p)", [](Objects& x) { x.t.addTileTensor(x.p); }},
      {"subTileTensor(p)", [](Objects& x) { x.t.subTileTensor(x.p); }},
      {"multiplyTileTensorRaw(p)", [](Objects& x) { x.t.multiplyTileTensorRaw(x.p); }},
      {"p.addToRaw(t)", [](Objects& x) { x.p.addToRaw(x.t); }},
      {"p.multiplyTo(t)", [](Objects& x) { x.p.multiplyTo(x.t); }},
      {"multiplyPlainAndSum", [](Objects& x) { x.t.multiplyPlainAndSum(x.p, 1); }},
      // Copying forms: t and its operands stay as they were.
      {"getSquare", [](Objects& x) { (void)x.t.getSquare(); }},
      {"getRescale", [](Objects& x) { (void)x.t.getRescale(); }},
      {"getMultiplyScalar", [](Objects& x) { (void)x.t.getMultiplyScalar(0.5); }},
      {"getAddScalar", [](Objects& x) { (void)x.t.getAddScalar(0.5); }},
      {"getAdd", [](Objects& x) { (void)x.t.getAdd(x.o); }},
      {"getMultiplyRaw", [](Objects& x) { (void)x.o.getMultiplyRaw(x.t); }},
      {"getSubPlainRaw", [](Objects& x) { (void)x.t.getSubPlainRaw(x.p); }},
      {"getMultiplyTileTensor(p)", [](Objects& x) { (void)x.t.getMultiplyTileTensor(x.p); }},
      {"p.getMultiply(t)", [](Objects& x) { (void)x.p.getMultiply(x.t); }},
      {"getRotateAlongDim", [](Objects& x) { (void)x.t.getRotateAlongDim(0, 1); }},
      {"getSetChainIndex", [](Objects& x) { (void)x.t.getSetChainIndex(x.t.getChainIndex() - 1); }},
      // The plaintext tensor's own per-tile operations.
      {"p.setChainIndex", [](Objects& x) { x.p.setChainIndex(x.t.getChainIndex()); }, true},
      {"p.reduceChainIndex", [](Objects& x) { x.p.reduceChainIndex(); }, true},
      {"p.rotateTilesAlongDim", [](Objects& x) { x.p.rotateTilesAlongDim(1, 1); }, true},
  };
  return all;
}

/// Calls every row on fresh copies of the objects; a call that raises must
/// leave each of them as it was. Returns the names of the rows that raised.
std::vector<std::string> callEveryRow(const Objects& made)
{
  std::vector<std::string> raised;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Objects x{made.t, made.o, made.p};
    const Held t = heldBy(x.t), o = heldBy(x.o), p = heldBy(x.p);
    try {
      // A debug context prints what it compared when the sides disagree.
      CaptureStdout();
      row.run(x);
      GetCapturedStdout();
      continue;
    } catch (const std::exception&) {
      GetCapturedStdout();
    }
    raised.push_back(row.name);
    EXPECT_EQ(heldBy(x.t), t) << row.name << " raised and changed t";
    EXPECT_EQ(heldBy(x.o), o) << row.name << " raised and changed o";
    EXPECT_EQ(heldBy(x.p), p) << row.name << " raised and changed p";
  }
  return raised;
}

/// t, o and p of one backend: t and o at chainIndex, p at plainChainIndex
/// with large in its second tile where large is not zero.
Objects makeObjects(const HeContext& he, unsigned seed, int chainIndex, int plainChainIndex, double large = 0)
{
  const TTEncoder enc(he);
  Objects made{CTileTensor(he), CTileTensor(he), PTileTensor(he)};
  enc.encodeEncrypt(made.t, shape(), values(seed), chainIndex);
  enc.encodeEncrypt(made.o, shape(), values(seed + 1), chainIndex);
  enc.encode(made.p, shape(), values(seed + 2, large), plainChainIndex);
  return made;
}

/// Each of names is among the rows that raised.
void expectRefused(const std::vector<std::string>& raised, const std::vector<const char*>& names)
{
  for (const char* name : names)
    EXPECT_NE(std::find(raised.begin(), raised.end(), name), raised.end()) << name << " was not refused";
}

/// The test name of a backend: its registry key without underscores.
std::string backendName(const testing::TestParamInfo<std::string>& p)
{
  std::string name = p.param;
  name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
  return name;
}

/// A SEAL_CKKS context and a mockup one of the same requirement behind a
/// debug context, SEAL_CKKS first or second.
struct DebugPair
{
  std::shared_ptr<HeContext> seal, mockup;
  std::shared_ptr<DebugContext> he;

  explicit DebugPair(bool sealFirst)
      : seal(HeContext::create("SEAL_CKKS", requirement(true))),
        mockup(HeContext::create("Mockup_Mockup", requirement(true)))
  {
    he = sealFirst ? std::make_shared<DebugContext>(*seal, *mockup, 0.01, false)
                   : std::make_shared<DebugContext>(*mockup, *seal, 0.01, false);
  }
};

class FailedCallsOnOneTileDebugTest : public testing::TestWithParam<bool>
{
};

// The sides of t's second tile disagree (the second side holds other values):
// every operation on that tile fails the comparison after the first tile has
// been computed.
TEST_P(FailedCallsOnOneTileDebugTest, EveryTileStaysAsItWas)
{
  const DebugPair pair(GetParam());
  const int top = pair.he->getTopChainIndex();
  Objects made = makeObjects(*pair.he, 1, top, top);

  // The second side of t's second tile: the same tile of another tensor.
  const HeContext& second = GetParam() ? *pair.mockup : *pair.seal;
  CTileTensor other(second);
  TTEncoder(second).encodeEncrypt(other, shape(), values(4), top);
  auto& tile = dynamic_cast<DebugCiphertext&>(made.t.getTileByFlatIndexImpl(1).getImpl());
  tile.replaceSides(tile.getFirst().doClone(), other.getTileByFlatIndex(1).getImpl().doClone());

  const std::vector<std::string> raised = callEveryRow(made);
  for (const Row& row : rows()) {
    if (!row.mayPassOnDebug) {
      EXPECT_NE(std::find(raised.begin(), raised.end(), row.name), raised.end())
          << row.name << " passed the comparison of a tile whose sides disagree";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders,
                         FailedCallsOnOneTileDebugTest,
                         testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("SealFirst") : std::string("MockupFirst");
                         });

class FailedCallsOnOneTileTest : public testing::TestWithParam<std::string>
{
};

// t's second tile was lowered on its own, one chain index below the others:
// a product or a lowering has no level left there.
TEST_P(FailedCallsOnOneTileTest, ATileLoweredAloneRefusesAndTheOthersStay)
{
  const std::shared_ptr<HeContext> he = HeContext::create(GetParam(), requirement(GetParam() != "OpenFHE_CKKS"));
  Objects made = makeObjects(*he, 5, 1, 1);
  made.t.getTileByFlatIndexImpl(1).setChainIndex(0);
  expectRefused(callEveryRow(made),
                {"square", "reduceChainIndex", "o.multiply(t)", "multiplyPlain", "multiplyScalar(double)"});
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         FailedCallsOnOneTileTest,
                         testing::Values("Mockup_Mockup", "SEAL_CKKS", "OpenFHE_CKKS"),
                         backendName);

// What the put-back costs: nothing where the tiles refuse alike (tiles of one
// state on the mockup, which refuses for the state alone), a copy of every
// tile where they may not. Counted by the mockup's copies of ciphertexts.
TEST(FailedCallsOnOneTileCostTest, TilesOfOneStateAreNotCopied)
{
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(SLOTS, 4);
  const Objects uniform = makeObjects(*he, 12, 2, 2);
  Objects lowered = makeObjects(*he, 12, 2, 2);
  lowered.t.getTileByFlatIndexImpl(1).setChainIndex(1);
  he->startOperationCountTrack();
  const std::vector<std::string> names = {"negate", "relinearize", "square", "squareRaw", "multiplyScalar(int)",
                                          "addScalar", "setChainIndex", "reduceChainIndex", "rotateTilesAlongDim",
                                          "add", "subRaw", "multiply", "o.multiplyRaw(t)", "addPlain",
                                          "multiplyPlainRaw", "multiplyScalar(double)"};
  for (const Row& row : rows()) {
    if (std::find(names.begin(), names.end(), row.name) == names.end())
      continue;
    SCOPED_TRACE(row.name);
    Objects x{uniform.t, uniform.o, uniform.p};
    he->getRunStats()->resetAll();
    row.run(x);
    EXPECT_EQ(mockuptest::countOf(*he, RunStats::C_COPY), 0) << row.name << " copied tiles of one state";
  }
  Objects x{lowered.t, lowered.o, lowered.p};
  he->getRunStats()->resetAll();
  x.t.negate();
  EXPECT_EQ(mockuptest::countOf(*he, RunStats::C_COPY), 3) << "tiles of two chain indexes were not kept";
}

// The mockup holds any value at any chain index: only the CKKS backends
// refuse a plaintext's values.
class FailedCallsOnOnePlaintextTileTest : public testing::TestWithParam<std::string>
{
};

// p's second tile holds a value that chain index 0 cannot hold; t stands there.
TEST_P(FailedCallsOnOnePlaintextTileTest, APlaintextTileRefusedForItsValuesLeavesEveryTile)
{
  const std::shared_ptr<HeContext> he = HeContext::create(GetParam(), requirement(GetParam() != "OpenFHE_CKKS"));
  const Objects made = makeObjects(*he, 8, 0, he->getTopChainIndex(), 6e5);
  expectRefused(callEveryRow(made), {"addPlain", "subPlainRaw", "addTileTensor(p)", "p.addToRaw(t)", "p.setChainIndex"});
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         FailedCallsOnOnePlaintextTileTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS"),
                         backendName);

// A product bootstraps a tensor at the minimum chain index first, with
// automatic bootstrapping on; an operand it then refuses leaves the tensor
// at the minimum, not bootstrapped.
TEST(FailedCallsAfterAnAutomaticBootstrapTest, LeaveTheTensorWhereItStood)
{
  const std::shared_ptr<MockupContext> he = mockuptest::makeMockup(SLOTS, 6, 30, true);
  he->setAutomaticBootstrapping(true);
  const TTEncoder enc(*he);
  CTileTensor t(*he);
  enc.encodeEncrypt(t, shape(), values(11), he->getMinChainIndexForBootstrapping());
  TTShape narrower({2, SLOTS / 2});
  narrower.setOriginalSizes({6, 300});
  DoubleTensor v({6, 300});
  CTileTensor o(*he);
  enc.encodeEncrypt(o, narrower, v, he->getTopChainIndex());
  PTileTensor p(*he);
  enc.encode(p, narrower, v, he->getTopChainIndex());
  const std::vector<std::pair<const char*, std::function<void(CTileTensor&)>>> calls = {
      {"multiply", [&](CTileTensor& x) { x.multiply(o); }},
      {"multiplyRaw", [&](CTileTensor& x) { x.multiplyRaw(o); }},
      {"multiplyPlain", [&](CTileTensor& x) { x.multiplyPlain(p); }},
      {"multiplyPlainRaw", [&](CTileTensor& x) { x.multiplyPlainRaw(p); }},
      {"multiplyTileTensor(p)", [&](CTileTensor& x) { x.multiplyTileTensor(p); }},
  };
  for (const auto& [name, call] : calls) {
    CTileTensor x(t);
    const Held before = heldBy(x);
    EXPECT_ANY_THROW(call(x)) << name;
    EXPECT_EQ(heldBy(x), before) << name << " left the tensor bootstrapped";
  }
}

} // namespace
} // namespace kestrova
