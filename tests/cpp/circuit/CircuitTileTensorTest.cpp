// Tile tensors under a circuit-recording context: labelling a whole tensor,
// the all-ones placeholder tensor, and the ids that plaintext raw data takes
// from the circuit's tensor repository.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "circuit/TensorRepository.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;

namespace {

// [8/4, 6/2]: a grid of 2 x 3 tiles of 8 slots.
TTShape gridShape()
{
  return completeShape({8, 6}, {4, 2});
}

DoubleTensor counting(const std::vector<int>& sizes)
{
  DoubleTensor t;
  t.init(sizes, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i + 1;
  return t;
}

} // namespace

TEST(CircuitTileTensorTest, LabellingATensorNamesEveryTileFromOne)
{
  CircuitContext he;
  he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  TTEncoder enc(he);
  CTileTensor t(he);
  enc.encodeEncrypt(t, gridShape(), counting({8, 6}));
  ASSERT_EQ(t.getShape().getNumUsedTiles(), 6);

  he.labelCtxt(t, "output");
  he.flush();

  std::set<std::string> labels;
  for (const auto& [label, id] : he.circuit.getLabels())
    labels.insert(label);
  const std::set<std::string> expected = {
      "output-tensor-1", "output-tensor-2", "output-tensor-3",
      "output-tensor-4", "output-tensor-5", "output-tensor-6"};
  EXPECT_EQ(labels, expected);
  // Each label names the input node of its own tile.
  std::set<uint64_t> ids;
  for (const auto& [label, id] : he.circuit.getLabels())
    ids.insert(id);
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(he.circuit.getTensorMetadataShape("output").getOriginalSizes(),
            (std::vector<int>{8, 6}));
}

TEST(CircuitTileTensorTest, LabellingATensorOfAnotherContextIsRefused)
{
  CircuitContext he, other;
  he.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  other.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  CTileTensor t(other);
  TTEncoder(other).encodeEncrypt(t, gridShape(), counting({8, 6}));
  EXPECT_THROW(he.labelCtxt(t, "x"), std::runtime_error);
  EXPECT_TRUE(he.circuit.getLabels().empty());
}

TEST(CircuitTileTensorTest, ImitateEncryptsOnesLaidOutLikeTheSource)
{
  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(8, 3, 40, 20));
  CTileTensor src(mock);
  TTEncoder mockEnc(mock);
  mockEnc.encodeEncrypt(src, gridShape(), counting({8, 6}), 1);

  // In a plain context: ones at the top chain index, the source's shape.
  CTileTensor dst(mock);
  CircuitContext::imitate(dst, src);
  EXPECT_EQ(dst.getShape().getOriginalSizes(), (std::vector<int>{8, 6}));
  EXPECT_EQ(dst.getShape().getNumUsedTiles(), 6);
  EXPECT_EQ(dst.getChainIndex(), mock.getTopChainIndex());
  DoubleTensor ones = mockEnc.decryptDecodeDouble(dst);
  ASSERT_EQ(ones.size(), 48);
  for (int i = 0; i < ones.size(); ++i)
    EXPECT_EQ(ones.at(i), 1.0) << i;

  // In a recording context the encryption is recorded: one input per tile.
  CircuitContext rec;
  rec.imitate(mock);
  CTileTensor recorded(rec);
  CircuitContext::imitate(recorded, src);
  rec.labelCtxt(recorded, "w");
  rec.flush();
  EXPECT_EQ(rec.circuit.getLabels().size(), 6u);
}

TEST(CircuitTileTensorTest, RawDataTakesRepositoryIdsOnlyWhileRecording)
{
  CircuitContext rec;
  rec.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  const int first = rec.circuit.getTensorRepository()->getNextTensorId();

  PTileTensor a(rec), b(rec);
  a.setRawData(counting({2, 2}));
  b.setRawDataComplex(ComplexTensor({2, 2}));
  EXPECT_EQ(a.getRawDataId(), first);
  EXPECT_EQ(b.getRawDataId(), first + 1);
  // New data, new id; a copy carries its source's id.
  a.clearRawData();
  EXPECT_EQ(a.getRawDataId(), -1);
  a.setRawData(counting({2, 2}));
  EXPECT_EQ(a.getRawDataId(), first + 2);
  PTileTensor copy(a);
  EXPECT_EQ(copy.getRawDataId(), first + 2);
  EXPECT_EQ(rec.circuit.getTensorRepository()->getNextTensorId(), first + 3);

  MockupContext mock;
  mock.init(HeConfigRequirement::insecure(8, 2, 40, 20));
  PTileTensor plain(mock);
  plain.setRawData(counting({2, 2}));
  EXPECT_EQ(plain.getRawDataId(), -1);
}
