/*
 * Checks the mapping between the dims of an original tensor and those of its packed form. It is
 * held both ways: a list of packed dims for each original dim, and an optional original dim for
 * each packed one. Edits to the mapping must keep the two directions in agreement, so tests often
 * change one and read the other. The later tests use a mapping to carry sizes, tile shapes and
 * tensor data between the layouts. General mappings may split an original dim over several packed
 * dims, which some calls refuse.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"
#include "math/TensorDimensionMapping.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using TDM = TensorDimensionMapping;

namespace {

// Reads the original-to-packed side as plain lists. An empty list is an original dim with no
// packed dim, and the order inside a list matters.
std::vector<std::vector<int>> lists(const TDM& m)
{
  std::vector<std::vector<int>> res;
  for (int o = 0; o < m.getOrigOrder(); ++o)
    res.push_back(m.origToPackedDims(o));
  return res;
}

} // namespace

TEST(TensorDimensionMappingTest, Construction)
{
  EXPECT_EQ(TDM::createTrivial(2).getOrder(), 2);
  // Two original dims in four packed ones: the first two map straight across and the rest stay
  // unmapped.
  TDM t24 = TDM::createTrivial(2, 4);
  EXPECT_FALSE(t24.packedToOrigDim(2).has_value());
  EXPECT_FALSE(t24.packedToOrigDim(3).has_value());
  EXPECT_THROW(TDM::createTrivial(3, 2), assert_error);

  // Entry p names the original dim held by packed dim p, and -1 leaves that packed dim unmapped.
  TDM p = TDM::createFromPerm({1, -1, 0});
  EXPECT_EQ(p.packedToOrigDim(0), 1);
  EXPECT_EQ(p.packedToOrigDim(2), 0);
  EXPECT_EQ(errorOf([] { TDM::createFromPerm({0, 0}); }),
            "Illegal map provided. Plain dimension 0 appears more than once");
  EXPECT_THROW(TDM::createFromPerm({1}), std::out_of_range);
  // Two entries are mapped, so the original dims can only be 0 and 1, and 2 is out of range.
  EXPECT_THROW(TDM({std::nullopt, 2, 0}), std::out_of_range);

  TDM g = TDM::createOriginalToPackedGeneral({{0, 1}, {2}}, 3);
  EXPECT_TRUE(g.getIsGeneral());
  // The one-to-one vectors cannot express a dim split over two packed dims, so both getters throw
  // for a general mapping.
  EXPECT_THROW(g.getOrigToPackedMapping(), std::runtime_error);
  EXPECT_THROW(g.getPackedToOrigMapping(), std::runtime_error);
  EXPECT_EQ(errorOf([] { TDM::createOriginalToPackedGeneral({{0}, {0}}, 2); }),
            "Duplicate dim");
  EXPECT_THROW(TDM::createOriginalToPackedGeneral({{3}}, 2), std::out_of_range);

  // Each mapped packed dim becomes an original dim of its own: {0, 1} turns into {0} and {1}, the
  // empty dim disappears, and packed dim 3 stays unmapped. The result is one-to-one, so it is no
  // longer general.
  TDM split = TDM::createWithSplitOrigDims(
      TDM::createOriginalToPackedGeneral({{0, 1}, {}, {2}}, 4));
  EXPECT_EQ(lists(split), (std::vector<std::vector<int>>{{0}, {1}, {2}}));
  EXPECT_FALSE(split.getIsGeneral());
  EXPECT_FALSE(split.packedToOrigDim(3).has_value());

  // Both directions are printed, with an underscore for a packed dim that has no origin.
  EXPECT_EQ(TDM::TENSOR_DIM_MAPPING_XB.toString(),
            "plainToPacked: [[2], [1]] (packedOrder=3) packedToPlain=_,1,0,");
  EXPECT_EQ(lists(TDM::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST),
            (std::vector<std::vector<int>>{{2}, {0}, {1}, {}}));
}

TEST(TensorDimensionMappingTest, QueriesAndEdits)
{
  TDM t = TDM::createTrivial(2, 3);
  EXPECT_EQ(t.toString(),
            "plainToPacked: [[0], [1]] (packedOrder=3) packedToPlain=0,1,_,");
  EXPECT_EQ(t.getFirstUnmappedPackedDim(), 2);
  EXPECT_EQ(t.getOrigToPackedMapping(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(errorOf([] { TDM::createTrivial(2).getFirstUnmappedPackedDim(); })
                  .rfind("No unmapped packed dims left", 0) == 0);
  TDM u = TDM::createFromPerm({0, -1});
  // A new packed dim at position 0 pushes the mapped one from 0 to 1.
  u.addUnmappedDim(0);
  EXPECT_EQ(lists(u), (std::vector<std::vector<int>>{{1}}));
  // An empty string from errorOf means that nothing was thrown: original dim 0 is found at packed
  // dim 1.
  EXPECT_EQ(errorOf([&] { TDM::createFromPerm({-1, 0}).origToPackedDim(0); }),
            "");
  TDM un(std::vector<std::optional<int>>{0, std::nullopt});
  // The original dim survives with an empty list, so asking for its single packed dim has to fail.
  un.unmapPackedDim(0);
  EXPECT_TRUE(errorOf([&] { un.origToPackedDim(0); }).find("is unmapped") !=
              std::string::npos);

  TDM a = TDM::createTrivial(2);
  a.addUnmappedDim(0);
  EXPECT_EQ(lists(a), (std::vector<std::vector<int>>{{1}, {2}}));
  EXPECT_EQ(a.getOrder(), 3);
  EXPECT_FALSE(a.packedToOrigDim(0).has_value());

  TDM r = TDM::createTrivial(3);
  // Packed dim 1 goes and packed dim 2 moves down to 1. The order stays 3, so the place freed at
  // the end becomes unmapped, and original dim 1 is left with an empty list.
  r.removeMergedPackedDims(1, 1);
  EXPECT_EQ(lists(r), (std::vector<std::vector<int>>{{0}, {}, {1}}));
  EXPECT_EQ(r.getOrder(), 3);
  EXPECT_FALSE(r.packedToOrigDim(2).has_value());

  TDM nm = TDM::createTrivial(2, 3);
  EXPECT_EQ(errorOf([&] { nm.unmapPackedDim(2); }),
            "Trying to unmap a dimension that has no origin");
  TDM g = TDM::createOriginalToPackedGeneral({{0}, {1, 2}}, 3);
  // Packed dim 1 shares its original dim with packed dim 2, and a general mapping does not allow
  // taking one of them away.
  EXPECT_EQ(errorOf([&] { g.unmapPackedDim(1); }),
            "unmapping a dimension but it is not a trivial mapping");
  TDM t3 = TDM::createTrivial(3);
  t3.unmapPackedDim(2);
  EXPECT_FALSE(t3.isOrigDimMapped(2));

  TDM ins = TDM::createTrivial(2, 3);
  // Puts the free packed dim 2 ahead of packed dim 0 in the same list. This does not set the
  // general flag, so the packed-to-original vector stays available although one list now has two
  // entries.
  ins.insertDimBefore(0, 2);
  EXPECT_EQ(lists(ins), (std::vector<std::vector<int>>{{2, 0}, {1}}));
  EXPECT_FALSE(ins.getIsGeneral());
  EXPECT_NO_THROW(ins.getPackedToOrigMapping());
  // Packed dim 1 already holds original dim 1; only an unmapped packed dim can be inserted.
  EXPECT_EQ(errorOf([&] { ins.insertDimAfter(0, 1); }),
            "compressing a dimension into a non-empty dimension");

  TDM sel = TDM::createTrivial(3);
  // New dim 0 takes old dim 2, and -1 creates a new dim that maps to nothing. Old dim 1 is not
  // selected, so its packed dim 1 loses its origin.
  sel.selectOriginalDims({2, -1, 0});
  EXPECT_EQ(lists(sel), (std::vector<std::vector<int>>{{2}, {}, {0}}));
  EXPECT_FALSE(sel.packedToOrigDim(1).has_value());
  TDM rep = TDM::createTrivial(3);
  EXPECT_EQ(errorOf([&] { rep.selectOriginalDims({0, 0}); }),
            "Dimension 0 repeats twice in dimension list");
  TDM sl = TDM::createTrivial(3);
  // The end of the range is exclusive, so an equal start and end keep no original dims.
  sl.sliceOriginalDims(1, 1);
  EXPECT_EQ(sl.getOrigOrder(), 0);
  EXPECT_THROW(sl.sliceOriginalDims(2, 1), assert_error);
  TDM rm = TDM::createTrivial(3);
  rm.removeDimsFromOrig({1});
  EXPECT_EQ(lists(rm), (std::vector<std::vector<int>>{{0}, {2}}));

  TTShape tiles({4, 8, 8, 2});
  TDM four = TDM::createTrivial(1, 4);
  // Packed dims 1, 2 and 3 are free, with tiles of 8, 8 and 2. The tie goes to the lower index.
  EXPECT_EQ(four.getUnmappedPackedDimWithLargestTile(tiles), 1);
  EXPECT_THROW(four.getUnmappedPackedDimWithLargestTile(TTShape({4})),
               std::runtime_error);

  TDM deg = TDM::createOriginalToPackedGeneral({{0, 1}, {2}}, 3);
  // Packed dims 0 and 2 both have size 1, but only 0 leaves its list. Original dim 1 keeps packed
  // dim 2, and the remaining packed dims are not renumbered.
  deg.removeDegenerateDims(completeShape({1, 4, 1}, {2, 4, 2}), {1});
  EXPECT_EQ(lists(deg), (std::vector<std::vector<int>>{{1}, {2}}));
}

TEST(TensorDimensionMappingTest, SaveLoad)
{
  TDM t = TDM::createTrivial(2, 3);
  std::stringstream ss;
  EXPECT_EQ(t.save(ss), 48);
  EXPECT_EQ(ss.str().size(), 48u);
  TDM back;
  EXPECT_EQ(back.load(ss), 48);
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.toString(), t.toString());

  // str() returns the whole buffer even after the load has read it, so these are the full 48
  // bytes.
  std::string bytes = ss.str();
  std::size_t n101 = 101;
  std::string bad = bytes;
  // Replaces the 8 bytes after the first one with 101, a value that does not match the two lists
  // written.
  bad.replace(1, 8, reinterpret_cast<const char*>(&n101), 8);
  std::stringstream s2(bad);
  EXPECT_THROW(back.load(s2), std::runtime_error);
  // An entry that disagrees with the lists is refused; the target stays.
  std::string inconsistent = bytes;
  inconsistent[inconsistent.size() - 1] = 1; // packed 2 claims to be mapped
  // An entry marked as mapped is followed by a 4-byte index, so four zero bytes are added. Without
  // them the load would run out of input before it could compare the entry with the lists.
  std::stringstream s3(inconsistent + std::string(4, '\0'));
  EXPECT_THROW(back.load(s3), std::runtime_error);
  EXPECT_EQ(back, t);
}

TEST(TensorDimensionMappingTest, ShapesBetweenLayouts)
{
  // Sizes in one list multiply, 4 * 3 = 12, and an empty list gives the empty product 1.
  TDM g = TDM::createOriginalToPackedGeneral({{0, 1}, {}, {2}}, 3);
  EXPECT_EQ(g.computeOriginalShape(std::vector<int>{4, 3, 5}),
            (std::vector<int>{12, 1, 5}));
  TDM g2 = TDM::createOriginalToPackedGeneral({{0, 1}, {2}}, 3);
  // The first packed dim of a split takes its full tile size and the last takes what remains: 12
  // becomes 4 and 12 / 4 = 3. A dim with a single packed dim passes its size through.
  EXPECT_EQ(g2.defaultSplitSizes({12, 5}, {4, 8, 16}),
            (std::vector<int>{4, 3, 5}));
  // 12 is not a multiple of the tile size 5, so the split would lose elements.
  EXPECT_THROW(g2.defaultSplitSizes({12, 5}, {5, 8, 16}), assert_error);
  TDM t = TDM::createTrivial(2);
  // A size of -1 marks the dynamic batch dim and passes through unchanged; at most one is allowed.
  EXPECT_EQ(t.defaultSplitSizes({-1, 5}, {4, 4}), (std::vector<int>{-1, 5}));
  EXPECT_EQ(errorOf([&] { t.defaultSplitSizes({-1, -1}, {4, 4}); }),
            "Duplicate dynamic batch dim: 0 and 1");
  TDM unm = TDM::createOriginalToPackedGeneral({{}, {0}}, 2);
  EXPECT_TRUE(errorOf([&] { unm.defaultSplitSizes({-1, 5}, {4, 4}); })
                  .find("must map a dynamic batch dimension 0") !=
              std::string::npos);
  // Size 1 can be dropped because no data is lost, and the unmapped packed dim 1 is given size 1.
  // A size of 2 would have nowhere to go, hence the refusal that follows.
  EXPECT_EQ(unm.defaultSplitSizes({1, 5}, {4, 4}), (std::vector<int>{5, 1}));
  EXPECT_TRUE(errorOf([&] { unm.defaultSplitSizes({2, 5}, {4, 4}); })
                  .find("unmapped original dimension 0 has a non-trivial size") !=
              std::string::npos);

  // Entries pair up packed dims that hold the same original dim: original dim 1 is at packed 0 in
  // one mapping and at packed 1 in the other. A packed dim with no origin gives -1.
  EXPECT_EQ(TDM::createFromPerm({1, 0, -1})
                .computePackedDimsConvertingPermutation(TDM::createTrivial(2, 3)),
            (std::vector<int>{1, 0, -1}));
  // The first mapping uses original dim 2, but the other one knows only 0 and 1.
  EXPECT_TRUE(errorOf([] {
                TDM::createFromPerm({2, 0, 1})
                    .computePackedDimsConvertingPermutation(
                        TDM::createTrivial(2, 3));
              }).find("out of range for source map") != std::string::npos);
  EXPECT_THROW(g.computePackedDimsConvertingPermutation(t),
               std::invalid_argument);

  TTShape simple = TDM::createTrivial(2, 3).buildSimpleTtShape(
      PlainShape({3, 5}, std::nullopt), TTShape({4, 8, 16}), true);
  EXPECT_EQ(simple.getOriginalSizes(), (std::vector<int>{3, 5, 1}));
  EXPECT_EQ(simple.getDim(2).getNumDuplicated(), 16);
  EXPECT_EQ(simple.toString(), "[3/4, 5/8, */16]");
  TTShape notDup = TDM::createTrivial(2, 3).buildSimpleTtShape(
      PlainShape({3, 5}, std::nullopt), TTShape({4, 8, 16}), false);
  EXPECT_EQ(notDup.getDim(2).getNumDuplicated(), 1);
  // The plain shape must have one size per original dim, and the tile shape below one entry per
  // packed dim.
  EXPECT_THROW(TDM::createTrivial(2, 3).buildSimpleTtShape(
                   PlainShape({3}, std::nullopt), TTShape({4, 8, 16}), true),
               std::runtime_error);
  EXPECT_THROW(TDM::createTrivial(2, 3).buildSimpleTtShape(
                   PlainShape({3, 5}, std::nullopt), TTShape({4, 8}), true),
               std::runtime_error);
}

TEST(TensorDimensionMappingTest, TensorConversions)
{
  DoubleTensor x;
  x.init({2, 3}, {1, 2, 3, 4, 5, 6}, false);
  DoubleTensor a = x;
  // The unmapped packed dim is added with size 1, so the order of the elements does not change.
  TDM::createTrivial(2, 3).convertTensorFromOrigToPacked(a);
  EXPECT_EQ(a.getShape(), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(a.getFlattened(true), x.getFlattened(true));

  TDM perm = TDM::createFromPerm({1, 0});
  DoubleTensor b = x;
  perm.convertTensorFromOrigToPacked(b);
  EXPECT_EQ(b.getShape(), (std::vector<int>{3, 2}));
  // Compares element by element, since matching shapes alone would not show whether the data was
  // transposed.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(b.at(j, i), x.at(i, j));
  perm.convertTensorFromPackedToOrig(b);
  EXPECT_EQ(b.getShape(), x.getShape());
  EXPECT_EQ(b.getFlattened(true), x.getFlattened(true));

  DoubleTensor v;
  v.init({6}, {0, 1, 2, 3, 4, 5}, false);
  TDM general = TDM::createOriginalToPackedGeneral({{0, 1}}, 2);
  TTShape layout({2, 8});
  // The layout decides the split: the first packed dim takes its tile size 2 and the second the
  // remaining 6 / 2 = 3. Element i lands at (i / 3, i % 3).
  general.convertTensorFromOrigToPacked(v, layout);
  EXPECT_EQ(v.getShape(), (std::vector<int>{2, 3}));
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(v.at(i / 3, i % 3), i);
  general.convertTensorFromPackedToOrig(v);
  EXPECT_EQ(v.getFlattened(false), (std::vector<double>{0, 1, 2, 3, 4, 5}));
  // Without a layout there are no tile sizes to tell how a general mapping should split the dim.
  EXPECT_THROW(general.convertTensorFromOrigToPacked(v), std::runtime_error);

  DoubleTensor big({2, 3, 4});
  // Packed dim 2 is unmapped but has size 4, so dropping it would discard data. The refusal comes
  // before the tensor is reshaped.
  EXPECT_THROW(TDM::createTrivial(2, 3).convertTensorFromPackedToOrig(big),
               std::runtime_error);
  EXPECT_EQ(big.getShape(), (std::vector<int>{2, 3, 4}));
  DoubleTensor wrong({2, 3, 4});
  EXPECT_THROW(TDM::createTrivial(2, 3).convertTensorFromOrigToPacked(wrong),
               std::runtime_error);
  DoubleTensor unmapped({2, 3});
  // Original dim 0 has size 2 and no packed dim to hold it.
  EXPECT_TRUE(errorOf([&] {
                TDM::createOriginalToPackedGeneral({{}, {0}}, 2)
                    .convertTensorFromOrigToPacked(unmapped);
              }).find("unmapped original dimension 0 must be of size 1") !=
              std::string::npos);
}

TEST(TensorDimensionMappingTest, MoreEditsAndQueries)
{
  TDM m = TDM::createOriginalToPackedGeneral({{}, {1}}, 3);
  m.addMapping(0, {2});
  EXPECT_EQ(lists(m), (std::vector<std::vector<int>>{{2}, {1}}));
  // Packed dim 0 is free, but original dim 0 already has a mapping, and addMapping does not extend
  // one.
  EXPECT_THROW(m.addMapping(0, {0}), assert_error);
  // The result is in ascending order, not in the order of the original dims, which would give 2
  // before 1.
  EXPECT_EQ(m.getMappedPackedDims(), (std::vector<int>{1, 2}));
  EXPECT_EQ(m.getMappedOrigDims(), (std::vector<int>{0, 1}));
  m.insertDimAfter(2, 0);
  EXPECT_EQ(lists(m), (std::vector<std::vector<int>>{{2, 0}, {1}}));
  EXPECT_EQ(m.packedToOrigDim(0), 0);
  m.setOrigToPackedDims(0, {0, 2});
  EXPECT_TRUE(m.getIsGeneral());
  // Sizes follow the order of the list just set, {0, 2}, so they are 2 and 3; their product 6 is
  // the original size below.
  EXPECT_EQ(m.extractOriginalSizes(completeShape({2, 5, 3}, {2, 8, 4}), 0),
            (std::vector<int>{2, 3}));
  EXPECT_EQ(m.computeOriginalShape(completeShape({2, 5, 3}, {2, 8, 4})),
            (std::vector<int>{6, 5}));
  // This shape has tile sizes only, so there are no original sizes to multiply.
  EXPECT_THROW(m.computeOriginalShape(TTShape({2, 8, 4})), assert_error);

  TDM r = TDM::createTrivial(3);
  // Entry i names the old dim that becomes new dim i. Unlike selectOriginalDims, it takes only a
  // full permutation, so a shorter list or a -1 asserts.
  r.reorderOriginalDims({2, 0, 1});
  EXPECT_EQ(lists(r), (std::vector<std::vector<int>>{{2}, {0}, {1}}));
  EXPECT_THROW(r.reorderOriginalDims({0, 1}), assert_error);
  EXPECT_THROW(r.reorderOriginalDims({0, -1, 1}), assert_error);
  EXPECT_NE(r, TDM::createTrivial(3));
  // The mapping has three packed dims and the shape only two.
  EXPECT_THROW(r.validateCompatible(completeShape({2, 2}, {2, 2})),
               assert_error);
}
