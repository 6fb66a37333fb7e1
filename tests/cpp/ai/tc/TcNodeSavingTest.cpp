// The node base record (byte layout, round trips, HE weights through the
// circuit's context, the load limits and the save-side checks) and the two
// polymorphic copies of a node.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupTestUtils.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

/// A node whose protected fields the test fills; it appends one int32 of
/// its own to the base record.
class RecordNode : public TcNode
{
public:
  // Written by save after the base record. baseRecord leaves it out and baseLoad does not restore
  // it, because both call the TcNode versions directly.
  int own = 0;
  RecordNode() = default;
  explicit RecordNode(const std::vector<std::string>& names) : TcNode(names) {}
  RecordNode(const RecordNode& other) = default;
  // Runs the defaulted copy constructor, so TcNode's own copy constructor decides which weight
  // fields are dropped.
  std::shared_ptr<TcNode> cloneWithoutWeights() const override
  {
    return std::make_shared<RecordNode>(*this);
  }
  NodeType getType() const override { return FULLY_CONNECTED_NODE; }
  std::string getTypeAsString() const override { return "Fully_Connected"; }
  // Returns the bytes written by this call, base part included, as the difference of two stream
  // positions. A stream that already holds data therefore does not inflate the count.
  std::streamoff save(std::ostream& out) const override
  {
    const std::streamoff start = out.tellp();
    TcNode::save(out);
    out.write(reinterpret_cast<const char*>(&own), sizeof own);
    return static_cast<std::streamoff>(out.tellp()) - start;
  }

  // Replaces the protected list directly. Null entries are allowed, and a list of nulls lets a
  // test reach the count limits without encrypting anything.
  void setHeWeights(const std::vector<std::shared_ptr<TileTensor>>& w) { heWeights = w; }
  void setPackedPlainWeights(const std::vector<DoubleTensor>& w) { packedPlainWeights = w; }
  // Fills the list with n default entries. The count is independent of the number of HE weights,
  // so each limit can be tested on its own.
  void setWeightMetadataCount(int n) { weightMetadata.assign(n, HeTensorMetadata()); }
  // Besides the two lists it sets fixed values for two more fields. FilledNodeRoundTrip compares
  // them after loading, so changing them here means changing that test.
  void setScaleLists(const std::vector<double>& in, const std::vector<double>& out)
  {
    inputPerFeatureScaleFactors = in;
    outputPerFeatureScaleFactors = out;
    inputScaleFactors = {2.5, 0.5};
    perFeatureScalesPropagation = BACKWARD_PROPAGATION;
  }
};

/// The bytes a node's base save writes.
std::string baseRecord(const TcNode& node)
{
  std::ostringstream out;
  // The qualified call bypasses virtual dispatch. A plain save call would reach RecordNode::save
  // and append the four bytes of own, which would shift the offsets that tests count from the end
  // of the record.
  node.TcNode::save(out);
  return out.str();
}

/// A node loaded from bytes by its base load.
void baseLoad(TcNode& node, const std::string& bytes)
{
  std::istringstream in(bytes);
  // Qualified for the same reason as in baseRecord, so that exactly the base part is read.
  node.TcNode::load(in);
}

/// A size (uint64, little-endian) as bytes.
std::string sizeBytes(uint64_t v)
{
  std::string res;
  // The lowest byte goes first whatever the host's byte order: 11 gives the byte 11 and seven
  // zeros, and 1 << 40 gives five zeros, a 1 and two zeros.
  for (int i = 0; i < 8; ++i)
    res.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return res;
}

// Fills the tensor with 1, 2, 3 and so on in flat index order. The values are distinct and
// nonzero, so a lost or swapped element shows up in a comparison.
DoubleTensor ramp(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = i + 1;
  return t;
}

/// A node of the test class filled in every field of the base record.
std::shared_ptr<RecordNode> filledNode()
{
  // Two names give the node two plain weight slots, which the calls for indexes 0 and 1 below rely
  // on.
  auto n = std::make_shared<RecordNode>(std::vector<std::string>{"w", "b"});
  n->setName("fc");
  n->setPrePackingIndex(7);
  // One shape has its optional second argument set and the other has none, so the record covers
  // both forms.
  n->setInputShapes({PlainShape({2, 3}, 0), PlainShape({4}, std::nullopt)});
  n->setOutputShape(PlainShape({5, 6}, 0));
  n->getOutputMetadata().chainIndex = 3;
  n->getOutputMetadata().scaleFactor = 1.5;
  n->setHasValidOutputShape(false);
  n->setScaleLists({1, 2}, {3});
  // Added out of alphabetical order, while the tags are kept as a sorted set.
  n->addTag("zeta");
  n->addTag("alpha");
  n->setPlainWeightShape(0, {2, 2});
  n->setPlainWeightShape(1, {2});
  n->setPlainWeight(0, ramp({2, 2}));
  n->setPlainWeight(1, ramp({2}));
  n->setPackedPlainWeights({ramp({3})});
  // A null weight needs no HE context, so this node can be saved and loaded outside a circuit.
  n->setHeWeights({nullptr});
  // Two entries against one HE weight: the two counts are stored separately and need not agree
  // here.
  n->setWeightMetadataCount(2);
  return n;
}

} // namespace

// Pins the byte layout at both ends of the record. The front is 17 bytes: 4 for the name length, 1
// for the NUL, 4 for prePackingIndex and 8 for the count of input shapes.
TEST(TcNodeRecordTest, EmptyNodeLayout)
{
  RecordNode node;
  const std::string bytes = baseRecord(node);
  // The empty name (length field 1 and a NUL), prePackingIndex -1, no input
  // shapes.
  EXPECT_EQ(bytesOf({1, 0, 0, 0, 0, 255, 255, 255, 255}) + sizeBytes(0),
            bytes.substr(0, 17));
  // The record ends with the counts of HE weights and weight metadata.
  EXPECT_EQ(sizeBytes(0) + sizeBytes(0), bytes.substr(bytes.size() - 16));
  RecordNode loaded;
  // A name set beforehand shows that loading an empty name overwrites the old one instead of
  // skipping it.
  loaded.setName("old");
  baseLoad(loaded, bytes);
  EXPECT_EQ("", loaded.getName());
  EXPECT_EQ(-1, loaded.getPrePackingIndex());
  EXPECT_EQ(bytes, baseRecord(loaded));
}

// Saving the loaded node again and comparing bytes covers the fields that have no check of their
// own below. The separate checks guard against an error that save and load share.
TEST(TcNodeRecordTest, FilledNodeRoundTrip)
{
  auto node = filledNode();
  const std::string bytes = baseRecord(*node);
  RecordNode loaded;
  baseLoad(loaded, bytes);
  EXPECT_EQ(bytes, baseRecord(loaded));
  EXPECT_EQ("fc", loaded.getName());
  EXPECT_EQ(7, loaded.getPrePackingIndex());
  ASSERT_EQ(2u, loaded.getInputShapes().size());
  EXPECT_EQ(std::vector<int>({4}), loaded.getInputShapes()[1].getShape());
  EXPECT_FALSE(loaded.getHasValidOutputShape());
  EXPECT_EQ(std::vector<double>({2.5, 0.5}), loaded.getInputScaleFactors());
  EXPECT_EQ(BACKWARD_PROPAGATION, loaded.getPerFeatureScalesPropagation());
  EXPECT_EQ(std::set<std::string>({"alpha", "zeta"}), loaded.getTags());
  EXPECT_EQ(std::vector<std::string>({"w", "b"}), loaded.getWeightNames());
  EXPECT_EQ(ramp({2, 2}).getFlattened(true), loaded.getPlainWeights().at(0).getFlattened(true));
  ASSERT_EQ(1u, loaded.getPackedPlainWeights().size());
  ASSERT_EQ(1u, loaded.getHeWeights().size());
  EXPECT_EQ(nullptr, loaded.getHeWeights()[0]);
  EXPECT_EQ(2u, loaded.getWeightMetadata().size());
  EXPECT_EQ(3, loaded.getOutputMetadata().chainIndex);
}

TEST(TcNodeRecordTest, NullHeWeightIsOneFalseByte)
{
  RecordNode node;
  node.setHeWeights({nullptr});
  const std::string bytes = baseRecord(node);
  // The tail is 17 bytes: the count 1 in eight bytes, the flag byte 0 for the null weight with no
  // data after it, and the metadata count 0 in eight bytes.
  EXPECT_EQ(sizeBytes(1) + bytesOf({0}) + sizeBytes(0), bytes.substr(bytes.size() - 17));
}

TEST(TcNodeRecordTest, DerivedSaveCountsBaseAndOwnBytes)
{
  RecordNode node;
  node.own = 42;
  std::ostringstream out;
  // Six characters ahead of the record, so a save that returned the end position instead of the
  // difference would be off by 6.
  out << "prefix";
  const std::streamoff n = node.save(out);
  // The 4 is the size of own, which baseRecord does not contain.
  EXPECT_EQ(static_cast<std::streamoff>(baseRecord(node).size() + 4), n);
  EXPECT_EQ(static_cast<std::streamoff>(out.str().size() - 6), n);
}

TEST(TcNodeRecordTest, DuplicateTagsCollapse)
{
  RecordNode node;
  node.addTag("a");
  node.addTag("b");
  std::string bytes = baseRecord(node);
  // The two tags are written in order: "a" then "b"; make the second "a".
  const std::string b = bytesOf({2, 0, 0, 0}) + "b" + bytesOf({0});
  // The pattern is one stored tag: the length 2, which counts the NUL, then the letter and the NUL
  // itself.
  const size_t at = bytes.find(b);
  ASSERT_NE(std::string::npos, at);
  // Offset 4 skips the length field and lands on the letter. The stored tag count stays 2, so load
  // meets "a" twice and has to accept the repeat.
  bytes[at + 4] = 'a';
  RecordNode loaded;
  baseLoad(loaded, bytes);
  EXPECT_EQ(std::set<std::string>({"a"}), loaded.getTags());
}

TEST(TcNodeRecordTest, CountsAboveTheLimitAreRefusedAndLeaveTheNode)
{
  // The last two fields of an empty node's record are the counts of HE
  // weights and of weight metadata.
  const std::string empty = baseRecord(RecordNode());
  struct Case
  {
    // Counted back from the end of the record: 16 is the start of the HE weight count and 8 the
    // start of the metadata count, each eight bytes long.
    size_t offsetFromEnd;
    uint64_t value;
    std::string message;
  };
  // 11 is the first value above the limit of 10. The low 32 bits of 1 << 40 are zero, so a reader
  // that narrowed the count before checking it would take it for an empty list.
  const std::vector<Case> cases = {
      {16, 11,
       "BinIoUtils::readSizeTChecked() failed: the loaded value (11) is larger than "
       "the specified maximum (10)."},
      {8, 11,
       "BinIoUtils::readSizeTChecked() failed: the loaded value (11) is larger than "
       "the specified maximum (10)."},
      {8, uint64_t(1) << 40,
       "BinIoUtils::readSizeTChecked() failed: the loaded value (1099511627776) is "
       "larger than the specified maximum (10)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetFromEnd);
    std::string bytes = empty;
    // Overwrites eight bytes with eight, so the record keeps its length and the count is its
    // single change.
    bytes.replace(bytes.size() - c.offsetFromEnd, 8, sizeBytes(c.value));
    RecordNode node;
    node.setName("keep");
    expectMessage([&] { baseLoad(node, bytes); }, c.message);
    // The name stands first in the record and has been read by the time the count fails. Finding
    // the old one shows that load changes the node after the reading has succeeded, not field by
    // field.
    EXPECT_EQ("keep", node.getName());
  }
  // A truncated record fails too, and the node is kept.
  auto filled = filledNode();
  const std::string whole = baseRecord(*filled);
  RecordNode node;
  node.setName("keep");
  // Three bytes short, so the failure comes at the very end, after the other fields have been
  // read.
  EXPECT_THROW(baseLoad(node, whole.substr(0, whole.size() - 3)), std::exception);
  EXPECT_EQ("keep", node.getName());
}

// Each case goes one past a limit that load enforces, so that a record which could not be read
// back is never written. The index in the messages is -1 because the node belongs to no circuit.
TEST(TcNodeRecordTest, SaveRefusesWhatLoadWouldRefuse)
{
  struct Case
  {
    std::function<void(RecordNode&)> fill;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](RecordNode& n) { n.setHeWeights(std::vector<std::shared_ptr<TileTensor>>(11)); },
       "Cannot save node [-1] Fully_Connected (big): 11 HE weights, at most 10 can be loaded"},
      {[](RecordNode& n) { n.setWeightMetadataCount(11); },
       "Cannot save node [-1] Fully_Connected (big): 11 weight metadata entries, at most "
       "10 can be loaded"},
      {[](RecordNode& n) { n.setInputShapes(std::vector<PlainShape>(101)); },
       "Cannot save node [-1] Fully_Connected (big): 101 input shapes, at most 100 can "
       "be loaded"},
      {[](RecordNode& n) {
         // The tags must differ, since equal ones would collapse in the set and leave a count of
         // 1.
         for (int i = 0; i < 101; ++i)
           n.addTag("t" + std::to_string(i));
       },
       "Cannot save node [-1] Fully_Connected (big): 101 tags, at most 100 can be loaded"},
      {[](RecordNode& n) { n.addTag(std::string(10241, 'x')); },
       "Cannot save node [-1] Fully_Connected (big): 10241 characters in a tag, at most "
       "10240 can be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RecordNode node;
    node.setName("big");
    c.fill(node);
    std::ostringstream out;
    expectMessage([&] { node.save(out); }, c.message);
    // Nothing may reach the stream, not even the name, so the checks have to run before the first
    // write.
    EXPECT_EQ("", out.str());
  }
  // At the limit the record is written and read back.
  RecordNode node;
  // Ten is the largest count that load accepts, so this guards against a check that refuses the
  // limit itself.
  node.setHeWeights(std::vector<std::shared_ptr<TileTensor>>(10));
  node.setWeightMetadataCount(10);
  const std::string bytes = baseRecord(node);
  RecordNode loaded;
  baseLoad(loaded, bytes);
  EXPECT_EQ(10u, loaded.getHeWeights().size());
}

TEST(TcNodeRecordTest, HeWeightRoundTripsThroughTheCircuitContext)
{
  auto he = mockuptest::makeMockup(16, 4);
  TTEncoder enc(*he);
  auto c = std::make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*c, TTShape({4, 4}), ramp({4, 4}));

  TensorCircuit src{TensorCircuitConfig()};
  src.setHeContext(*he);
  auto node = std::make_shared<RecordNode>();
  // A null next to an encrypted weight checks that the null flag is read per entry and that
  // positions in the list are kept.
  node->setHeWeights({nullptr, c});
  src.addNode(node, {});
  const std::string bytes = baseRecord(*node);

  TensorCircuit dst{TensorCircuitConfig()};
  dst.setHeContext(*he);
  auto loaded = std::make_shared<RecordNode>();
  // The node has to join a circuit that has a context before it is loaded, because load gets the
  // context for encrypted weights from there.
  dst.addNode(loaded, {});
  baseLoad(*loaded, bytes);
  ASSERT_EQ(2u, loaded->getHeWeights().size());
  EXPECT_EQ(nullptr, loaded->getHeWeights()[0]);
  auto back = std::dynamic_pointer_cast<CTileTensor>(loaded->getHeWeights()[1]);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(ramp({4, 4}).getFlattened(true), enc.decryptDecodeDouble(*back).getFlattened(true));

  // A node of no circuit, and a circuit without a context, cannot read it.
  RecordNode orphan;
  // The bytes are the ones that loaded above, so the failure comes from the missing circuit and
  // not from the record.
  expectMessage([&] { baseLoad(orphan, bytes); },
                "In node [-1] Fully_Connected: no tensor circuit object set");
  TensorCircuit bare{TensorCircuitConfig()};
  auto other = std::make_shared<RecordNode>();
  bare.addNode(other, {});
  expectMessage([&] { baseLoad(*other, bytes); }, "Tensor circuit has uninitialized HE");
  EXPECT_TRUE(other->getHeWeights().empty());
}

TEST(TcNodeCloneTest, WithWeightsIsIndependent)
{
  auto he = mockuptest::makeMockup(16, 4);
  TTEncoder enc(*he);
  auto c = std::make_shared<CTileTensor>(*he);
  enc.encodeEncrypt(*c, TTShape({4, 4}), ramp({4, 4}));
  TensorCircuit tc{TensorCircuitConfig()};
  tc.setHeContext(*he);
  // Takes index 0, so the node under test gets index 1, which the copy is expected to keep.
  tc.addNode(INPUT_NODE, {});
  auto node = filledNode();
  node->setHeWeights({c, nullptr});
  tc.addNode(node, {});

  std::shared_ptr<TcNode> copy = node->cloneWithWeights();
  // The copy counts as deleted and has no input nodes although it keeps its index, so that index
  // does not make it part of the circuit.
  EXPECT_TRUE(copy->isDeleted());
  EXPECT_EQ(1, copy->getIndexId());
  EXPECT_TRUE(copy->getInputNodes().empty());
  ASSERT_EQ(2u, copy->getHeWeights().size());
  EXPECT_EQ(nullptr, copy->getHeWeights()[1]);
  auto copied = std::dynamic_pointer_cast<CTileTensor>(copy->getHeWeights()[0]);
  ASSERT_NE(nullptr, copied);
  EXPECT_NE(c.get(), copied.get());
  // Changes the copy in place. Had the clone shared the tensor, the original would decrypt to
  // doubled values as well.
  copied->multiplyScalar(2);
  EXPECT_EQ(ramp({4, 4}).getFlattened(true), enc.decryptDecodeDouble(*c).getFlattened(true));
  EXPECT_EQ(2 * ramp({4, 4}).getFlattened(true)[3],
            enc.decryptDecodeDouble(*copied).getFlattened(true)[3]);
  EXPECT_EQ(ramp({2, 2}).getFlattened(true), copy->getPlainWeights()[0].getFlattened(true));
  EXPECT_EQ(1u, copy->getPackedPlainWeights().size());
  EXPECT_EQ(2u, copy->getWeightMetadata().size());
}

// The plain weights are emptied, not removed, so an index still matches its weight name, and the
// shapes survive. The HE weights, packed weights and metadata lose their entries altogether.
TEST(TcNodeCloneTest, WithoutWeightsKeepsOneEmptyWeightPerName)
{
  auto node = filledNode();
  std::shared_ptr<TcNode> copy = node->cloneWithoutWeights();
  ASSERT_EQ(2u, copy->getPlainWeights().size());
  EXPECT_EQ(0, copy->getPlainWeights()[0].size());
  EXPECT_EQ(0, copy->getPlainWeights()[1].size());
  EXPECT_EQ(node->getPlainWeightShapes(), copy->getPlainWeightShapes());
  EXPECT_TRUE(copy->getHeWeights().empty());
  EXPECT_TRUE(copy->getPackedPlainWeights().empty());
  EXPECT_TRUE(copy->getWeightMetadata().empty());
  EXPECT_EQ("fc", copy->getName());
}
