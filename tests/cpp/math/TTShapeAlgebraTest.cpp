/*
 * Checks the rules of tile tensor shapes on the shape objects alone, with no encryption involved.
 * Two shapes are tested for compatibility per kind of action, and single shapes are derived, cut,
 * edited, split and diagonalized. Results are mostly compared through the printed form, where "*"
 * stands for full duplication, "?" for unknown unused slots, "~" for interleaving, "(c)" for
 * complex packing and "(d)" for a diagonalized shape. Refusals are checked by exception type and
 * message, often with the report on the error stream, and edits that fail are checked to leave the
 * shape alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// The one value is repeated over all 4 slots of the tile, which makes the dim fit a dim of another
// size.
const TTDim fullDup4 = TTDim(1, 4, 4);         // */4
const TTDim complex8 = TTDim(8, 4, 1, false, false, true); // 8(c)/4

TTShape diagShape(const std::vector<int>& orig, const std::vector<int>& tiles)
{
  // Original sizes are filled in before the switch, because the block size of a diagonalized shape
  // is computed from them. The switch concerns the first two dims, so at least two are needed.
  TTShape s = completeShape(orig, tiles);
  s.setDiagonalized(true);
  return s;
}

// Runs f, which must throw E, and returns its message together with what
// went to the error stream meanwhile.
template <class E, class F>
std::pair<std::string, std::string> failureOf(F f)
{
  // The capture has to start before f runs, and it ends with this function, so its text is copied
  // into the result.
  CerrCapture cerr;
  std::string msg = messageOf<E>(f);
  return {msg, cerr.str()};
}

} // namespace

TEST(TTShapeAlgebraTest, CompatibilityTable)
{
  // The three flags are the expected answers for adding, multiplying and other actions, in that
  // order.
  struct Case
  {
    TTShape a, b;
    bool additive, multiplicative, other;
  };
  const TTShape diag = diagShape({16, 6}, {4, 4});
  // Two complex-packed dims may be added but not multiplied, while a complex one times a
  // duplicated one is allowed in either order. A diagonalized shape does not even match itself,
  // and two shapes without dims match for each action.
  const std::vector<Case> cases = {
      {shapeOf({TTDim(8, 4), fullDup4}), shapeOf({TTDim(8, 4), TTDim(3, 4)}),
       true, true, true},
      {shapeOf({TTDim(8, 4)}), shapeOf({TTDim(8, 2)}), false, false, false},
      {shapeOf({TTDim(8, 4)}), shapeOf({TTDim(6, 4)}), false, false, false},
      {shapeOf({TTDim(8, 4)}), shapeOf({TTDim(8, 4, 1, false, true)}), false,
       false, false},
      {shapeOf({complex8}), shapeOf({complex8}), true, false, false},
      {shapeOf({complex8}), shapeOf({fullDup4}), false, true, false},
      {shapeOf({fullDup4}), shapeOf({complex8}), false, true, false},
      {shapeOf({TTDim(8, 4)}), shapeOf({TTDim(8, 4), TTDim(2, 2)}), false,
       false, false},
      {diag, diag, false, false, false},
      {TTShape(), TTShape(), true, true, true},
      // Incomplete dims never meet.
      {TTShape({4}), TTShape({4}), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.toString() + " with " + c.b.toString());
    EXPECT_EQ(c.a.isCompatible(c.b, ADDITIVE_ACTION_TYPE), c.additive);
    EXPECT_EQ(c.a.isCompatible(c.b, MULTIPLICATIVE_ACTION_TYPE),
              c.multiplicative);
    EXPECT_EQ(c.a.isCompatible(c.b, OTHER_ACTION_TYPE), c.other);
    // Without an action type the answer must be the one for other actions.
    EXPECT_EQ(c.a.isCompatible(c.b), c.other);
    // assertCompatible agrees with isCompatible and prints only on failure.
    for (ActionType at :
         {ADDITIVE_ACTION_TYPE, MULTIPLICATIVE_ACTION_TYPE, OTHER_ACTION_TYPE}) {
      // A new capture per action keeps the output of one failure from being counted against the
      // next call.
      CerrCapture cerr;
      bool threw = false;
      try {
        c.a.assertCompatible(c.b, at, "");
      } catch (const std::invalid_argument&) {
        threw = true;
      }
      // Both directions are checked: it throws exactly when isCompatible says no, and stays silent
      // exactly when it does not throw.
      EXPECT_EQ(threw, !c.a.isCompatible(c.b, at));
      EXPECT_EQ(cerr.str().empty(), !threw);
    }
  }
}

TEST(TTShapeAlgebraTest, AssertCompatibleReports)
{
  const TTShape diag = diagShape({16, 6}, {4, 4});
  // Both sides are the same shape, so the sizes in the message agree; the diagonalized dim is the
  // reason for the mismatch.
  auto [msg, err] = failureOf<std::invalid_argument>(
      [&] { diag.assertCompatible(diag, OTHER_ACTION_TYPE, "my title"); });
  EXPECT_EQ(msg, "Dimension 0 mismatches: 16/4 vs. 16/4");
  // The report gives both shapes, then the title, then the line that is also the exception
  // message.
  EXPECT_EQ(err, "Mismatching tile tensor shapes: \n"
                 "First: [ (d)16/4, 6/4]\n"
                 "Second: [ (d)16/4, 6/4]\n"
                 "my title\n"
                 "Dimension 0 mismatches: 16/4 vs. 16/4\n");

  auto [msg2, err2] = failureOf<std::invalid_argument>([] {
    shapeOf({TTDim(8, 4)}).assertCompatible(
        shapeOf({TTDim(8, 4), TTDim(2, 2)}), OTHER_ACTION_TYPE, "");
  });
  // The number of dims is compared before the dims themselves, which here agree in dim 0.
  EXPECT_EQ(msg2, "Mismatching order: 1 vs 2");
  // An empty title leaves no blank line in the report.
  EXPECT_EQ(err2, "Mismatching tile tensor shapes: \nFirst: [8/4]\n"
                  "Second: [8/4, 2/2]\nMismatching order: 1 vs 2\n");

  // Dim 0 matches, so the message has to name dim 1. Action type and title are left to their
  // defaults.
  auto [msg3, err3] = failureOf<std::invalid_argument>([] {
    shapeOf({TTDim(8, 4), TTDim(3, 2)})
        .assertCompatible(shapeOf({TTDim(8, 4), TTDim(5, 2)}));
  });
  EXPECT_EQ(msg3, "Dimension 1 mismatches: 3/2 vs. 5/2");
}

// When a duplicated dim meets a real one, the result takes the real size 3. In a product the
// fourth slot becomes zero because the other factor is zero there; in a sum the duplicated value
// stays in it, so it is marked unknown.
TEST(TTShapeAlgebraTest, CompatibilityAdjustments)
{
  const TTShape other = shapeOf({TTDim(8, 4), TTDim(3, 4)});
  struct Case
  {
    ActionType at;
    std::string result;
  };
  for (const Case& c : std::vector<Case>{{MULTIPLICATIVE_ACTION_TYPE, "[8/4, 3/4]"},
                                         {ADDITIVE_ACTION_TYPE, "[8/4, 3?/4]"},
                                         {OTHER_ACTION_TYPE, "[8/4, 3?/4]"}}) {
    // Built anew for each action because the adjustment changes it in place.
    TTShape s = shapeOf({TTDim(8, 4), fullDup4});
    ASSERT_TRUE(s.isCompatible(other, c.at));
    s.applyCompatibilityAdjustments(other, c.at);
    EXPECT_EQ(s.toString(), c.result);
    EXPECT_EQ(other.toString(), "[8/4, 3/4]");
  }
  // The other shape must have at least as many dims.
  TTShape two = shapeOf({TTDim(8, 4), TTDim(3, 4)});
  // The dims are walked by this shape's count, so a shorter partner runs out of range.
  EXPECT_THROW(two.applyCompatibilityAdjustments(shapeOf({TTDim(8, 4)}),
                                                 ADDITIVE_ACTION_TYPE),
               std::out_of_range);
  // A diagonalized dim makes the per-dim step refuse.
  TTShape diag = diagShape({16, 6}, {4, 4});
  EXPECT_THROW(diag.applyCompatibilityAdjustments(diag, ADDITIVE_ACTION_TYPE),
               std::runtime_error);
}

TEST(TTShapeAlgebraTest, DerivedShapes)
{
  const TTShape s = shapeOf({TTDim(1, 8), TTDim(3, 2)});
  // Both forms return a changed copy; the original is checked right after to be still
  // unduplicated.
  EXPECT_EQ(s.getWithDuplicatedDims({0}).toString(), "[*/8, 3/2]");
  EXPECT_EQ(s.getWithDuplicatedDim(0).toString(), "[*/8, 3/2]");
  EXPECT_EQ(s.toString(), "[1/8, 3/2]");
  EXPECT_THROW(s.getWithDuplicatedDims(std::vector<int>{2}), std::out_of_range);
  EXPECT_THROW(s.getWithDuplicatedDim(-1), std::out_of_range);
  // Duplication repeats a single value over the tile, which size 3 does not have.
  EXPECT_EQ(errorOf([&] { s.getWithDuplicatedDim(1); }),
            "Dimension has size larger than 1 and cannot be duplicated");
  // A complex-packed dim is duplicated over twice its tile size.
  const TTShape c = shapeOf({TTDim(1, 4, 2, false, false, true)});
  EXPECT_EQ(errorOf([&] { c.getWithDuplicatedDim(0); }),
            "Dimension already duplicated");

  TTDim inter(10, 4, 1, false, true);
  // The dim needs only 3 tiles for 10 elements; 5 is set explicitly so that it shows in the
  // printed form and can be followed.
  inter.setInterleavedExternalSize(5);
  const TTShape withInter = shapeOf({inter, TTDim(3, 2), TTDim(10, 4, 1, false, true)});
  const TTShape incomplete = withInter.getIncompleteTileSizesAndInterleaved();
  // Original sizes become -1 while tile sizes, the interleaved mark and an explicit tile count
  // survive. The last dim had no explicit count and prints a bare "~".
  EXPECT_EQ(incomplete.toString(), "[-1~5/4, -1/2, -1~/4]");
  EXPECT_TRUE(incomplete.areAllDimsIncomplete());
  const TTShape d = diagShape({16, 6}, {4, 4});
  // Diagonalization depends on the original sizes, so it is dropped together with them.
  EXPECT_FALSE(d.getIncompleteTileSizesAndInterleaved().isDiagonalized());
}

TEST(TTShapeAlgebraTest, SubShapes)
{
  TTShape d = completeShape({16, 6, 3}, {4, 4, 2});
  d.setDiagonalized(true);
  struct Case
  {
    // The range includes first and excludes last, so {0, 2} takes dims 0 and 1.
    int first, last;
    std::string result; // printed shape, or the error message
  };
  // The first two dims may be taken only together: a range holds both or neither. Empty ranges and
  // bounds outside 0 .. 3 are refused too.
  const std::vector<Case> cases = {
      {0, 2, "[ (d)16/4, 6/4]"},
      {0, 3, "[ (d)16/4, 6/4, 3/2]"},
      {2, 3, "[3/2]"},
      {1, 3,
       "Cannot return a subshape of a diagonalized shape with just one of the "
       "two diagonalized dimensions. first=1 last=3"},
      {0, 1,
       "Cannot return a subshape of a diagonalized shape with just one of the "
       "two diagonalized dimensions. first=0 last=1"},
      {2, 2, "Can't return an empty sub shape"},
      {-1, 2, "Sub shape start -1 is below 0"},
      {2, 4, "Sub shape end 4 is past the number of dims 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    CerrCapture cerr;
    std::string got;
    // Valid and refused ranges share one path: got ends up as either the printed shape or the
    // error message, and is compared once at the end.
    try {
      got = d.getSubShape(c.first, c.last).toString();
      EXPECT_TRUE(cerr.str().empty());
    } catch (const std::invalid_argument& e) {
      got = e.what();
      // The report repeats the message and then shows the whole shape, not the range asked for.
      EXPECT_EQ(cerr.str(), "TT shape error:\n" + got +
                                "\nIn this shape: [ (d)16/4, 6/4, 3/2]\n");
    }
    EXPECT_EQ(got, c.result);
  }
  // The diagonalized sub shape carries the block size again.
  const TTShape sub = d.getSubShape(0, 2);
  EXPECT_EQ(sub, d.getSubShape(0, 2));
  // Printing would not show these values, so they are read from the dim itself: it still belongs
  // to a block of 16 and knows it is the second of the pair.
  EXPECT_EQ(sub.getDim(1).getDiagonalizedBlockSize(), 16);
  EXPECT_EQ(sub.getDim(1).getDiagonalizedDimIndex(), 1);
  // Dim 2 lies outside the pair, so a shape made of it alone is an ordinary one.
  EXPECT_FALSE(d.getSubShape(2, 3).getDim(0).isDiagonalized());
}

TEST(TTShapeAlgebraTest, AddRemoveAndReorder)
{
  const TTDim extra(5, 2);
  TTShape s = completeShape({8, 3}, {4, 2});
  s.addDim(extra);
  EXPECT_EQ(s.toString(), "[8/4, 3/2, 5/2]");
  // The position is the index the new dim will have, so 0 puts it in front and shifts the others.
  s.addDim(TTDim(7, 1), 0);
  EXPECT_EQ(s.toString(), "[7, 8/4, 3/2, 5/2]");
  // The shape has 4 dims, so position 7 is past the end; addDim then appends instead of refusing.
  s.addDim(TTDim(9, 1), 7);
  EXPECT_EQ(s.toString(), "[7, 8/4, 3/2, 5/2, 9]");
  // An index equal to the number of dims is still allowed here and appends; the table below shows
  // that one more is refused.
  s.insertDimAt(TTDim(6, 8), 5);
  EXPECT_EQ(s.toString(), "[7, 8/4, 3/2, 5/2, 9, 6/8]");
  s.removeDim(0);
  // The first removal moved the dims down by one, so index 4 now means 6/8.
  s.removeDim(4);
  EXPECT_EQ(s.toString(), "[8/4, 3/2, 5/2, 9]");
  // Entry k names the old dim that comes to position k: old dim 2, which is 5/2, goes first, then
  // 8/4, 9 and 3/2.
  s.reorderDims({2, 0, 3, 1});
  EXPECT_EQ(s.toString(), "[5/2, 8/4, 9, 3/2]");

  TTShape d = completeShape({16, 6}, {4, 4});
  d.setDiagonalized(true);
  TTShape two = completeShape({8, 3}, {4, 2});
  TTShape three = completeShape({8, 3, 2}, {4, 2, 1});
  // A copy that still carries its diagonalized marks, to be offered to an ordinary shape.
  TTDim diagDim = d.getDim(0);
  struct Case
  {
    // The operations hold the shapes by reference and run on the same three objects, so the checks
    // after the loop cover all the failed edits together.
    std::function<void()> op;
    std::string message;
    bool invalidArgument; // else std::runtime_error without a report
  };
  // An order must name each of the shape's dims once: too few entries, an unknown dim and a
  // repeated dim are refused separately. Removal needs at least 3 dims, so the two-dim shape fails
  // on its count before the index matters.
  const std::vector<Case> cases = {
      {[&] { d.addDim(extra, 1); },
       "Can't add dimensions in the first or second positions of a "
       "diagonalized shape.",
       true},
      {[&] { two.addDim(diagDim); },
       "Can't add a diagonalized dim. To specify diagonalization, first add "
       "ordinary dims, then use TTShape::setDiagonalized().",
       true},
      {[&] { two.removeDim(0); }, "Number of dims is less than 3", false},
      {[&] { three.removeDim(5); }, "Given dim doesn't exists", false},
      {[&] { three.removeDim(-1); }, "Given dim doesn't exists", false},
      {[&] { d.removeDim(1); },
       "Cannot remove any of the first two dims of a diagonalized shape", true},
      {[&] { d.reorderDims({1, 0}); }, "Cannot reorder a diagonalized shape",
       true},
      {[&] { three.reorderDims({0, 1}); },
       "reorderDims: the order has 2 entries instead of 3", true},
      {[&] { three.reorderDims({0, 3, 1}); },
       "reorderDims: dim 3 in the order does not exist", true},
      {[&] { three.reorderDims({0, -1, 1}); },
       "reorderDims: dim -1 in the order does not exist", true},
      {[&] { three.reorderDims({1, 0, 1}); },
       "reorderDims: dim 1 appears more than once in the order", true},
      {[&] { two.insertDimAt(extra, 3); },
       "Dimension 3 does not exist for this shape", true},
      {[&] { two.insertDimAt(extra, -1); },
       "Dimension -1 does not exist for this shape", true},
  };
  for (const Case& c : cases) {
    CerrCapture cerr;
    // Two styles of refusal exist: an invalid argument is also reported on the error stream, while
    // the runtime errors leave it empty.
    if (c.invalidArgument) {
      EXPECT_EQ(messageOf<std::invalid_argument>(c.op), c.message);
      EXPECT_TRUE(HasSubstr(cerr.str(), "TT shape error:\n" + c.message));
    } else {
      EXPECT_EQ(messageOf<std::runtime_error>(c.op), c.message);
      EXPECT_EQ(cerr.str(), "");
    }
  }
  // Failed edits leave the shapes as they were.
  EXPECT_EQ(d.toString(), "[ (d)16/4, 6/4]");
  EXPECT_EQ(two.toString(), "[8/4, 3/2]");
  EXPECT_EQ(three.toString(), "[8/4, 3/2, 2]");
  d.addDim(extra);
  // Position 2 is the first one behind the diagonalized pair, so an insertion there is allowed.
  d.addDim(extra, 2);
  EXPECT_EQ(d.toString(), "[ (d)16/4, 6/4, 5/2, 5/2]");
  // Dims behind the pair can be removed as long as enough remain.
  d.removeDim(3);
  EXPECT_EQ(d.toString(), "[ (d)16/4, 6/4, 5/2]");
}

TEST(TTShapeAlgebraTest, SplitDimTile)
{
  TTShape s = completeShape({5}, {16});
  // 2 * 8 makes up the old tile of 16, and the 5 elements fit into the inner 8, so the outer dim
  // gets size 1.
  s.splitDimTile(0, 2, 8);
  EXPECT_EQ(s.toString(), "[1/2, 5/8]");
  struct Case
  {
    TTShape shape;
    int t1, t2;
    std::string message;
  };
  // In the first row the tiles multiply to 16, but 5 elements do not fit an inner tile of 2. In
  // the second they do not fit either, yet 4 * 2 = 8 is reported, so the product is checked first.
  const std::vector<Case> cases = {
      {completeShape({5}, {16}), 8, 2,
       "Original size is too big to be splitted"},
      {completeShape({5}, {16}), 4, 2,
       "Tile sizes do not match when splitting dimension"},
  };
  for (const Case& c : cases) {
    TTShape copy = c.shape;
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { copy.splitDimTile(0, c.t1, c.t2); }),
              c.message);
    EXPECT_EQ(copy, c.shape);
  }
  // The properties of a dim are checked ahead of its sizes: some of these dims would also be too
  // big for an inner tile of 4, but the message names the property.
  struct Guarded
  {
    TTDim dim;
    std::string property;
  };
  const std::vector<Guarded> guarded = {
      {TTDim(5, 16, 1, false, true), "interleaved tiling"},
      {TTDim(1, 16, 16), "fully duplicated dimension"},
      {TTDim(1, 16, 4), "custom duplicated dimension"},
      {TTDim(6, 16, 1, false, false, true), "complex packed dimension"},
      {TTDim(5, 16, 1, true), "a dimension with unknown values in unused slots"},
  };
  for (const Guarded& g : guarded) {
    TTShape p = shapeOf({g.dim});
    auto [msg, err] =
        failureOf<std::invalid_argument>([&] { p.splitDimTile(0, 4, 4); });
    EXPECT_EQ(msg, "Operation splitDimTile is not applicable to " + g.property);
    EXPECT_TRUE(HasSubstr(err, "In dimension 0: "));
  }
  TTShape d = completeShape({16, 6}, {4, 4});
  d.setDiagonalized(true);
  // Dim 1 is used to show that the second dim of the pair is protected just as the first is.
  EXPECT_EQ(failureOf<std::invalid_argument>([&] { d.splitDimTile(1, 2, 2); })
                .first,
            "Operation splitDimTile is not applicable to diagonalized dimension");
}

TEST(TTShapeAlgebraTest, Diagonalize)
{
  TTShape s = completeShape({16, 6}, {4, 4});
  s.setDiagonalized(true);
  EXPECT_EQ(s.toString(), "[ (d)16/4, 6/4]");
  for (int i = 0; i < 2; ++i) {
    // Both dims carry the same block size and differ only in their index within the pair.
    EXPECT_EQ(s.getDim(i).getDiagonalizedBlockSize(), 16);
    EXPECT_EQ(s.getDim(i).getDiagonalizedDimIndex(), i);
  }
  // Dim 0 spans whole blocks: 16 rounded up to 16, over 4 slots per tile.
  EXPECT_EQ(s.getExternalSizes(), (std::vector<int>{4, 2}));
  s.setDiagonalized(false);
  // Switching back must clear the block size and index as well, since whole shapes are compared.
  EXPECT_EQ(s, completeShape({16, 6}, {4, 4}));

  TTShape one({4});
  auto [msg, err] =
      failureOf<std::invalid_argument>([&] { one.setDiagonalized(true); });
  EXPECT_EQ(msg,
            "To turn on diagonlization at least two dimensions must be present");
  EXPECT_TRUE(one.isDiagonalized());

  // A duplicated dim 0 spreads over a whole block of tiles once
  // diagonalized, which its own validation refuses.
  TTShape dup = shapeOf({TTDim(1, 4, 2), TTDim(6, 4)});
  EXPECT_EQ(failureOf<std::invalid_argument>([&] { dup.setDiagonalized(true); })
                .first,
            "Cannot have duplicated values when external size is greater "
            "than 1 (duplicated 2, external size 4)");
}

TEST(TTShapeAlgebraTest, OriginalSizesAndBlanketChanges)
{
  const TTShape s = completeShape({8, 3}, {4, 2});
  // A 0 in the list means that the size of this dim is not checked.
  EXPECT_NO_THROW(s.assertOriginalSizes({0, 3}));
  EXPECT_NO_THROW(s.assertOriginalSizes({8, 0}));
  auto [msg, err] =
      failureOf<std::invalid_argument>([&] { s.assertOriginalSizes({8, 4}); });
  EXPECT_EQ(msg, "expected shape with original size of 4");
  // The report adds the shape and the dim that failed to the plain message.
  EXPECT_EQ(err, "TT shape error:\nexpected shape with original size of 4\n"
                 "In this shape: [8/4, 3/2]\nIn dimension 1: 3/2\n");
  // The list must have one entry per dim, even for dims that are not to be checked.
  EXPECT_EQ(
      failureOf<std::invalid_argument>([&] { s.assertOriginalSizes({8}); }).first,
      "expected shape with 1 dims");

  TTShape u = completeShape({8, 3}, {4, 4});
  u.setAllUnusedSlotsUnknown();
  // 8/4 fills its tiles and has no unused slots, so only dim 1 gets the mark.
  EXPECT_EQ(u.toString(), "[8/4, 3?/4]");
  EXPECT_TRUE(u.containsUnknownUnusedSlots());
  u.clearUnknowns();
  EXPECT_EQ(u.toString(), "[8/4, 3/4]");

  TTDim inter(10, 4, 1, false, true);
  inter.setInterleavedExternalSize(5);
  TTShape i = shapeOf({TTDim(10, 4), inter});
  // The second dim is already interleaved, and its explicit count of 5 must survive.
  i.setAllInterleaved();
  EXPECT_EQ(i.toString(), "[10~/4, 10~5/4]");

  TTShape dup = shapeOf({fullDup4, TTDim(1, 8, 2), TTDim(3, 4)});
  // Full and partial duplication are both undone; the dims keep size 1 and their tile sizes.
  dup.removeDuplications();
  EXPECT_EQ(dup.toString(), "[1/4, 1/8, 3/4]");

  TTShape o = TTShape({4, 2});
  // The shape started with tile sizes only, and this call completes it.
  o.setOriginalSizes({10, 3});
  EXPECT_EQ(o.toString(), "[10/4, 3/2]");
  // Index -1 stands for the step over all dims: 4 * 2 = 8 slots. It is the only negative index
  // accepted, as the refusal of -2 shows.
  EXPECT_EQ(o.getRotateOffsetOfDim(-1), 8);
  CerrCapture cerr;
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { o.getRotateOffsetOfDim(-2); }),
            "Dimension -2 does not exist for this shape");
}
