/*
 * Checks arithmetic on encrypted tile tensors by doing the same computation on plain double
 * tensors and comparing the decrypted result. The main test crosses a table of operand layouts
 * with a table of operations, and the later ones cover refusals, scalars, failures inside parallel
 * loops, bootstrapping and complex packing. Besides values, the tests follow two pieces of state
 * that operations change: the chain index, which a rescaled product lowers by one, and the flags
 * that mark unused slots as unknown. The OpenMP thread count is process-wide, so the fixture saves
 * it before each test and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "support/CerrCapture.h"
#include "support/EncodableLayouts.h"
#include "support/ShapeFixtures.h"
#include "support/TextMatchers.h"
#include "../hebase/mockup/MockupTestUtils.h"

using namespace kestrova;

namespace {

// A 2-D tensor of the given sizes whose element (i, j) is
// offset + 10 i + j (no element is 0, the value of an unused slot).
DoubleTensor grid2d(int rows, int cols, double offset)
{
  // The smallest element equals offset, so offset must be positive to keep zeros out. With more
  // than 10 columns values repeat: (0, 10) and (1, 0) are both offset + 10.
  DoubleTensor t(std::vector<int>{rows, cols});
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      t.at(i, j) = offset + 10 * i + j;
  return t;
}

// The element-wise result of f on a and b with numpy's broadcasting rule
// for two dimensions (a size of 1 is repeated along the other's size).
DoubleTensor broadcast(const DoubleTensor& a,
                       const DoubleTensor& b,
                       const std::function<double(double, double)>& f)
{
  // In each dimension the two sizes must be equal or one of them must be 1. Other sizes are not
  // detected here and would read outside the smaller tensor.
  const int rows = std::max(a.getDimSize(0), b.getDimSize(0));
  const int cols = std::max(a.getDimSize(1), b.getDimSize(1));
  DoubleTensor res(std::vector<int>{rows, cols});
  // For sizes (1, 20) and (4, 1) the result is 4 by 20, and its element (2, 5) is f(a(0, 5), b(2,
  // 0)).
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      res.at(i, j) = f(a.at(a.getDimSize(0) == 1 ? 0 : i,
                            a.getDimSize(1) == 1 ? 0 : j),
                       b.at(b.getDimSize(0) == 1 ? 0 : i,
                            b.getDimSize(1) == 1 ? 0 : j));
  return res;
}

// A shape of the given tile sizes whose listed dimensions are fully
// duplicated and the others left for the encoder to complete.
TTShape layout(const std::vector<int>& tiles, const std::vector<int>& dups)
{
  return TTShape(tiles).getWithDuplicatedDims(dups);
}

// One case of the broadcasting table: the two operands' layouts and sizes,
// and the unknown-unused-slots flags of the result of an additive
// operation (a multiplicative one clears them all here, since no operand
// has unknown slots).
struct BroadcastCase
{
  std::string name;
  TTShape thisShape;
  std::vector<int> thisSizes;
  TTShape otherShape;
  std::vector<int> otherSizes;
  // One flag per dimension, in the order of the dimensions.
  std::vector<bool> additiveUnknown;
};

std::vector<BroadcastCase> broadcastCases()
{
  // The pairs in the names are external sizes, that is, tiles per dimension: 4 rows in tiles of 2
  // give 2, and 20 columns in tiles of 8 give 3. A flag turns true where a duplicated operand adds
  // its values into slots the other leaves unused. With 6 rows in tiles of 4, the last two rows of
  // the second tile receive such values, whereas 4 rows in tiles of 2 leave no row unused.
  return {
      {"equal shapes with several tiles and unused slots", layout({2, 8}, {}),
       {3, 12}, layout({2, 8}, {}), {3, 12}, {false, false}},
      {"other duplicated along dim 0, in place (2, 3) + (1, 3)",
       layout({2, 8}, {}), {4, 20}, layout({2, 8}, {0}), {1, 20},
       {false, false}},
      {"this duplicated along dim 0, growing grid (1, 3) + (2, 3)",
       layout({2, 8}, {0}), {1, 20}, layout({2, 8}, {}), {4, 20},
       {false, false}},
      {"other duplicated, unused slots differ", layout({4, 4}, {}), {6, 2},
       layout({4, 4}, {0}), {1, 2}, {true, false}},
      {"both sides broadcast, (1, 3) + (2, 1)", layout({2, 8}, {0}), {1, 20},
       layout({2, 8}, {1}), {4, 1}, {false, true}},
  };
}

// The numeric values 0, 1 and 2 are what failure messages print as the form.
enum class Form
{
  DIRECT,
  TILE_TENSOR,
  // The result of the copying method is assigned back to the target, so that the same checks serve
  // all three forms.
  COPY
};

// One binary operation in every form: on a ciphertext or a plaintext
// operand, in place, through the TileTensor dispatch or as a copying twin.
struct Operation
{
  std::string name;
  // Decides two expectations: a multiplicative operation ends with no unknown flags, and its
  // non-raw form lowers the chain index by one.
  bool multiplicative;
  // For raw operations the test does not check the chain index, only values, shape and flags.
  bool raw;
  // The same operation on clear numbers, from which the expected tensor is computed.
  std::function<double(double, double)> f;
  std::function<void(CTileTensor&, const CTileTensor&, Form)> withCipher;
  std::function<void(CTileTensor&, const PTileTensor&, Form)> withPlain;
};

std::vector<Operation> operations()
{
  const auto plus = [](double x, double y) { return x + y; };
  const auto minus = [](double x, double y) { return x - y; };
  const auto times = [](double x, double y) { return x * y; };
  // Each entry holds two functions, for a ciphertext and for a plaintext operand, and each of them
  // covers the three forms. All leave their result in c and take the operand as const.
  return {
      {"add", false, false, plus,
       [](CTileTensor& c, const CTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.add(o);
         else if (f == Form::TILE_TENSOR)
           c.addTileTensor(o);
         else
           c = c.getAdd(o);
       },
       [](CTileTensor& c, const PTileTensor& o, Form f) {
         // The TileTensor form uses the same method name for both kinds of operand, so the choice
         // between ciphertext and plaintext is left to the dispatch, while the direct form names
         // it.
         if (f == Form::DIRECT)
           c.addPlain(o);
         else if (f == Form::TILE_TENSOR)
           c.addTileTensor(o);
         else
           c = c.getAddPlain(o);
       }},
      {"addRaw", false, true, plus,
       [](CTileTensor& c, const CTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.addRaw(o);
         else if (f == Form::TILE_TENSOR)
           c.addTileTensorRaw(o);
         else
           c = c.getAddRaw(o);
       },
       [](CTileTensor& c, const PTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.addPlainRaw(o);
         else if (f == Form::TILE_TENSOR)
           c.addTileTensorRaw(o);
         else
           c = c.getAddPlainRaw(o);
       }},
      {"sub", false, false, minus,
       [](CTileTensor& c, const CTileTensor& o, Form f) {
         // The order matters here: the target is the minuend in every form, which is what minus
         // computes from its first argument.
         if (f == Form::DIRECT)
           c.sub(o);
         else if (f == Form::TILE_TENSOR)
           c.subTileTensor(o);
         else
           c = c.getSub(o);
       },
       [](CTileTensor& c, const PTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.subPlain(o);
         else if (f == Form::TILE_TENSOR)
           c.subTileTensor(o);
         else
           c = c.getSubPlain(o);
       }},
      {"subRaw", false, true, minus,
       [](CTileTensor& c, const CTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.subRaw(o);
         else if (f == Form::TILE_TENSOR)
           c.subTileTensorRaw(o);
         else
           c = c.getSubRaw(o);
       },
       [](CTileTensor& c, const PTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.subPlainRaw(o);
         else if (f == Form::TILE_TENSOR)
           c.subTileTensorRaw(o);
         else
           c = c.getSubPlainRaw(o);
       }},
      {"multiply", true, false, times,
       [](CTileTensor& c, const CTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.multiply(o);
         else if (f == Form::TILE_TENSOR)
           c.multiplyTileTensor(o);
         else
           c = c.getMultiply(o);
       },
       [](CTileTensor& c, const PTileTensor& o, Form f) {
         // Unlike the sums and differences, the copying product is called on the plaintext
         // operand. Its factors may be swapped, so the expected values stay the same.
         if (f == Form::DIRECT)
           c.multiplyPlain(o);
         else if (f == Form::TILE_TENSOR)
           c.multiplyTileTensor(o);
         else
           c = o.getMultiply(c);
       }},
      {"multiplyRaw", true, true, times,
       [](CTileTensor& c, const CTileTensor& o, Form f) {
         // No rescale follows, so the decrypted content has to match even while the product is
         // still raw.
         if (f == Form::DIRECT)
           c.multiplyRaw(o);
         else if (f == Form::TILE_TENSOR)
           c.multiplyTileTensorRaw(o);
         else
           c = c.getMultiplyRaw(o);
       },
       [](CTileTensor& c, const PTileTensor& o, Form f) {
         if (f == Form::DIRECT)
           c.multiplyPlainRaw(o);
         else if (f == Form::TILE_TENSOR)
           c.multiplyTileTensorRaw(o);
         else
           c = o.getMultiplyRaw(c);
       }},
  };
}

// The tables run their per-tile loops on one thread (the results do not
// depend on the team); the loop-failure test uses a team of several.
class CTileTensorArithmeticTest : public ::testing::Test
{
protected:
  // Each ciphertext has 16 slots, so the tile sizes of a shape used with this context multiply to
  // 16, as {2, 8} and {4, 4} do.
  std::shared_ptr<MockupContext> he = mockuptest::makeMockup(16, 4);
  // Must be declared after he, since members are initialised in order of declaration and this one
  // dereferences it.
  TTEncoder encoder{*he};
  int savedThreads = 1;

  void SetUp() override
  {
    // Read before the count is changed, or the restored value would be 1.
    savedThreads = omp_get_max_threads();
    omp_set_num_threads(1);
  }

  // GoogleTest runs this even after a fatal assertion in the test body, so a test that raises the
  // thread count does not affect those that follow.
  void TearDown() override { omp_set_num_threads(savedThreads); }

  CTileTensor encrypt(const TTShape& shape, const DoubleTensor& vals)
  {
    // The tensor starts out empty and receives its shape from the encoder. Callers that need a
    // particular chain index call the encoder themselves.
    CTileTensor res(*he);
    encoder.encodeEncrypt(res, shape, vals);
    return res;
  }

  PTileTensor encode(const TTShape& shape, const DoubleTensor& vals)
  {
    PTileTensor res(*he);
    encoder.encode(res, shape, vals);
    return res;
  }

  // Checks the decrypted content of c against expected element by element.
  void expectContent(const CTileTensor& c,
                     const DoubleTensor& expected,
                     const std::string& what)
  {
    const DoubleTensor actual = encoder.decryptDecodeDouble(c);
    // A fatal failure leaves this helper only, not the calling test. It has to come first, because
    // the loop below indexes both tensors by the size of the expected one.
    ASSERT_EQ(actual.getShape(), expected.getShape()) << what;
    for (int i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(actual.at(i), expected.at(i), 1e-6) << what << " at " << i;
  }
};

} // namespace

TEST_F(CTileTensorArithmeticTest, BinaryOperationsBroadcastLikeNumpy)
{
  // The loops make 5 layouts x 6 operations x 3 forms x 2 kinds of operand, 180 runs in all, and
  // the text built for each run tells them apart on failure.
  for (const BroadcastCase& bc : broadcastCases()) {
    const DoubleTensor a = grid2d(bc.thisSizes[0], bc.thisSizes[1], 1);
    // The other offset gives the operands different values, so using one of them twice would be
    // noticed.
    const DoubleTensor b = grid2d(bc.otherSizes[0], bc.otherSizes[1], 0.5);
    const CTileTensor ca = encrypt(bc.thisShape, a);
    const CTileTensor cb = encrypt(bc.otherShape, b);
    const PTileTensor pb = encode(bc.otherShape, b);
    const int ci = ca.getChainIndex();
    for (const Operation& op : operations()) {
      const DoubleTensor expected = broadcast(a, b, op.f);
      for (Form form : {Form::DIRECT, Form::TILE_TENSOR, Form::COPY}) {
        for (bool plain : {false, true}) {
          const std::string what = bc.name + ", " + op.name +
                                   (plain ? " plain" : " cipher") +
                                   ", form " +
                                   std::to_string(static_cast<int>(form));
          // The operations work in place, so each run starts from its own copy and ca stays valid
          // for the next.
          CTileTensor c(ca);
          // Taken before the operation, as the reference for the shape comparison at the end of
          // the run.
          const CTileTensor cbBefore(cb);
          if (plain)
            op.withPlain(c, pb, form);
          else
            op.withCipher(c, cb, form);
          expectContent(c, expected, what);
          const TTShape& s = c.getShape();
          // A duplicated dimension of one tile grows to the size of the other operand, so (1, 3)
          // with (2, 1) gives (2, 3). For equal sizes the maximum changes nothing.
          EXPECT_EQ(s.getExternalSizes(),
                    std::vector<int>({std::max(ca.getShape().getDim(0)
                                                   .getExternalSize(),
                                               cb.getShape().getDim(0)
                                                   .getExternalSize()),
                                      std::max(ca.getShape().getDim(1)
                                                   .getExternalSize(),
                                               cb.getShape().getDim(1)
                                                   .getExternalSize())}))
              << what;
          // The tile count kept by the tensor must agree with its shape, above all after the grid
          // has grown.
          EXPECT_EQ(c.getNumUsedTiles(), s.getNumUsedTiles()) << what;
          for (int d = 0; d < 2; ++d)
            EXPECT_EQ(s.getDim(d).getAreUnusedSlotsUnknown(),
                      !op.multiplicative && bc.additiveUnknown[d])
                << what << " dim " << d;
          // A sum stays at the operand's chain index and a rescaled product drops one below it.
          if (!op.raw) {
            EXPECT_EQ(c.getChainIndex(), ci - (op.multiplicative ? 1 : 0))
                << what;
          }
          // The operand never changes.
          expectContent(cb, b, what + " (operand)");
          // Content was compared just before. This also covers sizes and flags, which decrypted
          // values would not reveal.
          EXPECT_EQ(cb.getShape(), cbBefore.getShape());
        }
      }
    }
  }
}

TEST_F(CTileTensorArithmeticTest, CopyingTwinsLeaveThisTensorUnchanged)
{
  const DoubleTensor a = grid2d(3, 12, 1);
  const DoubleTensor b = grid2d(3, 12, 2);
  const TTShape shape = layout({2, 8}, {});
  const CTileTensor ca = encrypt(shape, a);
  const CTileTensor cb = encrypt(shape, b);
  const PTileTensor pb = encode(shape, b);
  // A mix of ciphertext, plaintext and scalar operands. Two entries start from the plaintext
  // tensor and take ca as the argument, which must also remain unchanged.
  const std::vector<std::function<CTileTensor()>> twins = {
      [&] { return ca.getAdd(cb); },
      [&] { return ca.getMultiply(cb); },
      [&] { return ca.getSubPlain(pb); },
      [&] { return ca.getMultiplyTileTensor(pb); },
      [&] { return ca.getSquare(); },
      [&] { return ca.getMultiplyScalar(3.0); },
      [&] { return ca.getAddScalar(1.0); },
      [&] { return ca.getConjugate(); },
      [&] { return pb.getAdd(ca); },
      [&] { return pb.getMultiplyRaw(ca); },
  };
  for (std::size_t k = 0; k < twins.size(); ++k) {
    // The result is dropped on purpose, as only the effect on ca matters in this loop.
    twins[k]();
    expectContent(ca, a, "twin " + std::to_string(k));
    EXPECT_EQ(ca.getChainIndex(), he->getTopChainIndex());
    EXPECT_FALSE(ca.getShape().containsUnknownUnusedSlots());
  }
  expectContent(ca.getSquare(), broadcast(a, a, [](double x, double y) {
                  return x * y;
                }),
                "square");
  // negate works in place, so it is given a copy.
  CTileTensor negated(ca);
  negated.negate();
  expectContent(negated, broadcast(a, a, [](double x, double) { return -x; }),
                "negate");
  // The dispatch through a plaintext operand: target minus this.
  CTileTensor c(ca);
  // Every element of b is one more than that of a, so the right order gives -1 throughout and the
  // reverse would give +1.
  pb.subFrom(c);
  expectContent(c, broadcast(a, b, [](double x, double y) { return x - y; }),
                "subFrom");
}

TEST_F(CTileTensorArithmeticTest, RefusedOperandsLeaveThisTensorUnchanged)
{
  const DoubleTensor a = grid2d(3, 12, 1);
  CTileTensor c = encrypt(layout({2, 8}, {}), a);
  // Same elements but other tile sizes. The next operand has equal tile sizes but 2 rows instead
  // of 3, and since it is not duplicated along that dimension it cannot be broadcast.
  const CTileTensor other = encrypt(layout({4, 4}, {}), grid2d(3, 12, 1));
  const CTileTensor sameTiles = encrypt(layout({2, 8}, {}), grid2d(2, 12, 1));
  for (const CTileTensor* o : {&other, &sameTiles}) {
    // A new capture for each operand, so the text checked below cannot come from the round before.
    CerrCapture err;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.add(*o); }),
              "Attempting action with an incompatible shape: " +
                  o->getShape().toString(VERBOSITY_REGULAR));
    EXPECT_TRUE(HasSubstr(err.str(), "TT shape error:"));
  }
  // Has a shape that fits but no values yet, so the refusal cannot be blamed on the shape.
  PTileTensor unpacked(*he, c.getShape());
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { c.multiplyPlain(unpacked); }),
            "Other has not been encoded yet");
  // Here the target is the empty one. This is reported as a runtime error, unlike the refused
  // operands, which are invalid arguments.
  CTileTensor emptyCipher(*he);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { emptyCipher.add(c); }),
            "This tile tensor has not been packed");
  // Created with the same parameters, and the foreign tensor reuses c's shape, so the context is
  // the only difference.
  auto otherContext = mockuptest::makeMockup(16, 4);
  const TTEncoder otherEncoder(*otherContext);
  CTileTensor foreign(*otherContext);
  otherEncoder.encodeEncrypt(foreign, c.getShape(), a);
  EXPECT_THROW(c.add(foreign), std::invalid_argument);
  // One check at the end covers all the refusals above that had c as target. Any of them that had
  // changed some tiles before throwing would show here.
  expectContent(c, a, "after refusals");
  EXPECT_EQ(c.getChainIndex(), he->getTopChainIndex());

  // The internal checks of the shared body.
  const CTileTensor::TileFunction f = [](CTile&, const Tile&) {};
  // The shared body takes a member pointer or a free function, exactly one of the two. Passing
  // both and passing neither are refused with different messages.
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              c.binaryOperation(c, ADDITIVE_ACTION_TYPE, &CTile::addTile, f);
            }),
            "Internal error: Both method pointer and function pointer were "
            "supplied.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] {
              c.binaryOperation(c, ADDITIVE_ACTION_TYPE, nullptr);
            }),
            "Internal error: No operator supplied. Either the method pointer "
            "or function pointer must be supplied.");
}

TEST_F(CTileTensorArithmeticTest, ScalarsFollowTheUnusedSlots)
{
  // [3/2, 12/8]: unused slots along both dimensions.
  const DoubleTensor a = grid2d(3, 12, 1);
  // 3 rows in tiles of 2 leave one unused row, and 12 columns in tiles of 8 leave four unused
  // columns.
  const TTShape shape = layout({2, 8}, {});
  const CTileTensor ca = encrypt(shape, a);
  const int top = he->getTopChainIndex();
  const auto scaled = [&](double k) {
    return broadcast(a, a, [k](double x, double) { return k * x; });
  };

  // The integer product multiplies every slot and keeps the unknown flags.
  CTileTensor c(ca);
  // Without the mask the scalar goes into every slot, so unused slots now hold 1 instead of 0 and
  // both dimensions become unknown.
  c.addScalar(1.0, false);
  EXPECT_TRUE(c.getShape().getDim(0).getAreUnusedSlotsUnknown());
  EXPECT_TRUE(c.getShape().getDim(1).getAreUnusedSlotsUnknown());
  // An int argument selects the integer product, which needs no rescale. An element x becomes 2(x
  // + 1) = 2x + 2.
  c.multiplyScalar(2);
  EXPECT_TRUE(c.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(c.getChainIndex(), top);
  expectContent(c, broadcast(a, a, [](double x, double) { return 2 * x + 2; }),
                "int product");
  // Every unused slot holds 2 (1 added, then doubled).
  PTileTensor p(*he);
  // Decrypted without decoding to a tensor, because decoding returns only the elements and the
  // slot of interest is an unused one.
  encoder.decrypt(p, c);
  const Encoder enc(*he);
  // Slot 15 is the second row of a tile whose first row is row 2. That would be row 3, beyond the
  // tensor's three rows.
  EXPECT_EQ(enc.decodeDouble(p.getTileByFlatIndex(1))[15], 2.0);

  // The long argument takes the integer path as well, so the chain index stays at the top.
  c.multiplyScalar(2L);
  EXPECT_EQ(c.getChainIndex(), top);
  // clearUnknowns zeroes them at the cost of one chain index.
  c.clearUnknowns();
  EXPECT_FALSE(c.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(c.getChainIndex(), top - 1);
  EXPECT_LE(c.assertIntegrity(1e-9), 1e-9);
  // And costs nothing when nothing is unknown.
  c.clearUnknowns();
  EXPECT_EQ(c.getChainIndex(), top - 1);

  // The floating product zeroes unused slots and consumes one chain index.
  CTileTensor d(ca);
  // The raw product leaves the rescale to the caller, hence the explicit call on the next line.
  d.multiplyScalarRaw(3.0);
  d.rescale();
  expectContent(d, scaled(3), "raw scalar");
  CTileTensor e(ca);
  e.addScalar(5.0, false);
  // The same factor as above but as a double. This overload goes through a mask, so the 5 left in
  // unused slots is wiped and the flags are cleared, at the price of one chain index. An element
  // becomes 2(x + 5) = 2x + 10.
  e.multiplyScalar(2.0);
  EXPECT_FALSE(e.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(e.getChainIndex(), top - 1);
  expectContent(e, broadcast(a, a, [](double x, double) { return 2 * x + 10; }),
                "double product");
  EXPECT_LE(e.assertIntegrity(1e-9), 1e-9);

  // Adding through the mask keeps the flags and the unused slots.
  CTileTensor m(ca);
  // With true the scalar reaches used slots only. Unused ones keep their 0, so no flag has to be
  // raised.
  m.addScalar(1.5, true);
  EXPECT_FALSE(m.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(m.getChainIndex(), top);
  expectContent(m, broadcast(a, a, [](double x, double) { return x + 1.5; }),
                "masked sum");
  EXPECT_LE(m.assertIntegrity(1e-9), 1e-9);

  // The mask itself: v in used slots, 0 in unused ones, unknown flags
  // cleared, at this tensor's chain index.
  CTileTensor u(ca);
  u.addScalar(1.0, false);
  // Lowered so that a mask built at the top index, and not at this tensor's own, would fail the
  // check below.
  u.setChainIndex(top - 2);
  const PTileTensor mask = u.getPlainScalarMask(4.0);
  EXPECT_FALSE(mask.getShape().containsUnknownUnusedSlots());
  EXPECT_EQ(mask.getChainIndex(), top - 2);
  const std::vector<double> tile1 = enc.decodeDouble(mask.getTileByFlatIndex(1));
  // Tile 1 (dim 0 tile 1) holds row 2 only: slots 0 to 7 used, 8 to 15 not.
  EXPECT_EQ(std::count(tile1.begin(), tile1.end(), 4.0), 8);
  EXPECT_EQ(std::count(tile1.begin(), tile1.end(), 0.0), 8);
}

TEST_F(CTileTensorArithmeticTest, FailuresInsidePerTileLoopsReachTheCaller)
{
  // Eight tiles at chain index 0, four threads: squaring fails in the
  // loop's bodies.
  omp_set_num_threads(4);
  // 8 rows in tiles of 2 and 16 columns in tiles of 8 give 4 x 2 = 8 tiles.
  CTileTensor c = encrypt(layout({2, 8}, {}), grid2d(8, 16, 1));
  // A precondition of the test: if the loop ran serially, an exception would reach the caller
  // anyway and nothing would be proved.
  ASSERT_TRUE(c.shouldParallelize());
  c.setChainIndex(0);
  // OpenMP does not let an exception leave a parallel region and the program would be terminated.
  // The failure has to be caught inside the loop and thrown again after it for this to pass.
  EXPECT_THROW(c.square(), std::invalid_argument);
  EXPECT_THROW(c.multiply(c), std::invalid_argument);
  // The process carries on and the tensor can still be used.
  c.negate();
  EXPECT_EQ(c.getChainIndex(), 0);
}

TEST_F(CTileTensorArithmeticTest, SpreadingOneTileMasksEveryPosition)
{
  // External sizes (2, 3): [3/2, 20/8].
  const CTileTensor c = encrypt(layout({2, 8}, {}), grid2d(3, 20, 1));
  // The unknown flags are set on a copy, while c keeps clean ones and later supplies the reference
  // mask.
  CTileTensor withUnknowns(c);
  withUnknowns.addScalar(1.0, false);
  CTile tile(*he);
  // Starting at 1 makes every slot non-zero, so a slot cleared by the mask differs from one that
  // was kept.
  std::vector<double> vals(16);
  for (int s = 0; s < 16; ++s)
    vals[s] = s + 1;
  const Encoder enc(*he);
  enc.encodeEncrypt(tile, vals);
  // Only the layout comes from the tensor. The content of every position is the given tile times
  // the mask of that position, so the tensor's own values do not matter.
  const CTileTensor spread = withUnknowns.internalDuplicateAndMaskTile(tile);
  EXPECT_EQ(spread.getShape().getExternalSizes(), std::vector<int>({2, 3}));
  EXPECT_FALSE(spread.getShape().containsUnknownUnusedSlots());
  // The mask costs one multiplication, however many positions are filled.
  EXPECT_EQ(spread.getChainIndex(), he->getTopChainIndex() - 1);
  const PTileTensor mask = c.getPlainScalarMask(1.0);
  for (int k = 0; k < 6; ++k) {
    const std::vector<double> got =
        enc.decryptDecodeDouble(spread.getTileByFlatIndex(k));
    const std::vector<double> m = enc.decodeDouble(mask.getTileByFlatIndex(k));
    // Exact equality is asked for, in used and unused slots alike: a used slot s holds s + 1 and
    // an unused one 0.
    for (int s = 0; s < 16; ++s)
      EXPECT_EQ(got[s], vals[s] * m[s]) << "tile " << k << " slot " << s;
  }
  EXPECT_LE(spread.assertIntegrity(0), 0);
}

TEST_F(CTileTensorArithmeticTest, MultiplicationsBootstrapOperandsAtTheMinimum)
{
  auto bs = mockuptest::makeMockup(16, 6, 30, true);
  bs->setAutomaticBootstrapping(true);
  const int minimum = bs->getMinChainIndexForBootstrapping();
  // The fixture's encoder belongs to another context, so this test needs its own and cannot use
  // the helpers encrypt and expectContent.
  const TTEncoder bsEncoder(*bs);
  const DoubleTensor a = grid2d(3, 12, 1);
  const DoubleTensor b = grid2d(3, 12, 2);
  const TTShape shape = layout({2, 8}, {});
  CTileTensor low(*bs);
  // One operand sits exactly at the minimum and the other two above it, which tells apart the
  // cases where the target or the argument needs bootstrapping. The tests below work on copies and
  // reuse both.
  bsEncoder.encodeEncrypt(low, shape, a, minimum);
  CTileTensor high(*bs);
  bsEncoder.encodeEncrypt(high, shape, b, minimum + 2);
  const auto product = broadcast(a, b, [](double x, double y) { return x * y; });

  // This tensor at the minimum is bootstrapped first.
  CTileTensor x(low);
  x.multiply(high);
  // A product taken at the minimum would end below it, so a higher index shows that bootstrapping
  // came first.
  EXPECT_GT(x.getChainIndex(), minimum);
  const DoubleTensor got = bsEncoder.decryptDecodeDouble(x);
  for (int i = 0; i < product.size(); ++i)
    EXPECT_NEAR(got.at(i), product.at(i), 1e-6);

  // The other at the minimum: a bootstrapped copy is used, the other object
  // stays as it was.
  CTileTensor y(high);
  y.multiply(low);
  EXPECT_EQ(low.getChainIndex(), minimum);
  // The target started at minimum + 2 and pays one for the product. Had the low operand been used
  // as it was, the result would have been pulled down to its level.
  EXPECT_EQ(y.getChainIndex(), minimum + 1);
  const DoubleTensor got2 = bsEncoder.decryptDecodeDouble(y);
  for (int i = 0; i < product.size(); ++i)
    EXPECT_NEAR(got2.at(i), product.at(i), 1e-6);

  // Squaring and the plaintext product bootstrap this tensor only.
  CTileTensor z(low);
  z.square();
  EXPECT_GT(z.getChainIndex(), minimum);
  PTileTensor p(*bs);
  // The plaintext is encoded at the minimum too, yet the product must end above it once the
  // ciphertext has been bootstrapped.
  bsEncoder.encode(p, shape, b, minimum);
  CTileTensor w(low);
  w.multiplyPlain(p);
  EXPECT_GT(w.getChainIndex(), minimum);
}

TEST_F(CTileTensorArithmeticTest, ComplexPackedShapesScaleEverySlot)
{
  // [5/4, 8~/4]: dim 1 complex packed (two elements in each slot), unused
  // slots along dim 0.
  TTShape shape({4, 4});
  // Set before encryption, since the encoder lays out the elements by it. The 8 columns then fit
  // into 4 slots, one tile wide, while 5 rows in tiles of 4 need two tiles and leave three rows
  // unused.
  shape.getDim(1).setIsComplexPacked(true);
  const DoubleTensor a = grid2d(5, 8, 1);
  CTileTensor c = encrypt(shape, a);
  EXPECT_LE(c.assertIntegrity(1e-9), 1e-9);
  const int ci = c.getChainIndex();
  c.addScalar(1.0, false);
  // A copy, so that it can be compared with the shape after the operations that follow.
  const TTShape withUnknowns = c.getShape();
  EXPECT_TRUE(withUnknowns.containsUnknownUnusedSlots());
  // Tile by tile: the shape, unknown flags included, stays.
  c.multiplyScalar(2.0);
  // This differs from the ordinary case, where the double product goes through a mask and clears
  // the flags.
  EXPECT_EQ(c.getShape(), withUnknowns);
  c.clearUnknowns();
  // clearUnknowns leaves the shape as it is here, flags included, again unlike the ordinary case.
  EXPECT_EQ(c.getShape(), withUnknowns);
  EXPECT_LE(c.assertIntegrity(1e-9), 1e-9);
  // The scalar has to reach both elements that share a slot, so each x becomes 2(x + 1) = 2x + 2.
  expectContent(c, broadcast(a, a, [](double x, double) { return 2 * x + 2; }),
                "complex packed");
  // Binary operations keep the packing.
  const CTileTensor d = encrypt(shape, a);
  CTileTensor e(d);
  e.add(d);
  EXPECT_EQ(e.getShape().getComplexPackedDim(), 1);
  // The sum costs no chain index, so it stays where a fresh encryption of this shape starts.
  EXPECT_EQ(e.getChainIndex(), ci);
  expectContent(e, broadcast(a, a, [](double x, double y) { return x + y; }),
                "complex packed sum");
}
