// Calls of one context given an output, a tile they change in place or an
// operand of another context, on the mockup: each refuses with the
// std::invalid_argument of HeContext::validateSameContext before it changes
// anything, so that no object is left bound to a context it was not made
// with. A list that a call fills again as a whole is not such an output.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/BitwiseEvaluator.h"
#include "math/CIBasedReducer.h"
#include "math/CTileRotationCache.h"
#include "math/CTileTensor.h"
#include "math/DeterminantCalculator.h"
#include "math/FunctionEvaluator.h"
#include "math/Indicator.h"
#include "math/LeveledCTileReducer.h"
#include "math/LinearEquationsSolver.h"
#include "math/MatrixEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/NativeFunctionEvaluator.h"
#include "math/PTileTensor.h"
#include "math/SimpleCTileReducer.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TTConvolution.h"
#include "math/TTShape.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "ArgmaxTestUtils.h"
#include "OutputsTestUtils.h"

namespace kestrova {
namespace {

using argmaxtest::ArgmaxFixture;
using argmaxtest::filled;
using argmaxtest::shapeOf;
using outputstest::indicatorVector;
using outputstest::Snapshot;

// Only the start of the message is compared, so a message may go on after this text.
const char* const OTHER_CONTEXT = "Objects of different HE contexts cannot be combined";

/// A call of the fixture's context given objects of the other context: what
/// those objects hold, and the call.
struct Case
{
  // Names the case in the message of a failed check.
  std::string name;
  // A function rather than a stored Snapshot, so that each invocation reads the captured objects
  // as they are at that moment. It should cover whatever the call could change, which is not
  // always the object of the other context.
  std::function<Snapshot()> arguments;
  // Has to throw. It captures by reference the same objects that arguments reads, otherwise a
  // change made by the call would go unseen.
  std::function<void()> call;
};

// The builders below take the context as a parameter, so objects of both contexts are made in the
// same way and differ in nothing but the context they belong to. A refusal can then be put down to
// the context and not to a shape or a value.
class OutputsOfAnotherContextTest : public ArgmaxFixture
{
protected:
  /// A context like the fixture's: equal parameters do not make one context.
  std::shared_ptr<MockupContext> other = mockuptest::makeMockup(16, DEPTH);
  // Bound to the fixture's context, like the evaluators fe and mm used by the tests, so objects of
  // the other context are foreign to it.
  TTFunctionEvaluator tfe{*he};

  /// A tile of context c holding base + slot / 64 in each slot.
  CTile tileOf(const HeContext& c, double base)
  {
    // Sized by the context passed in, not by the fixture's. The slots all differ, so a rotation or
    // a change of a single slot would show in a snapshot: with base 0.25, slot 4 holds 0.25 + 4 /
    // 64 = 0.3125.
    std::vector<double> v(c.slotCount());
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = base + static_cast<double>(i) / 64;
    CTile t(c);
    Encoder(c).encodeEncrypt(t, v);
    return t;
  }

  /// A tensor of context c of the given tile and original sizes, element k
  /// equal to base + k / 32.
  CTileTensor tensorOf(const HeContext& c,
                       double base,
                       const std::vector<int>& tiles = {4, 4},
                       const std::vector<int>& sizes = {4, 4})
  {
    // The tile sizes and the original sizes are separate, so a caller decides how many tiles the
    // tensor spans. The defaults put a 4 x 4 tensor into one tile, while tiles of 2 x 8 split the
    // same tensor into two. With base 0.25, element 8 holds 0.5.
    CTileTensor res(c);
    TTEncoder(c).encodeEncrypt(res, shapeOf(tiles, sizes),
                               filled(sizes, [&](int k) { return base + k / 32.0; }));
    return res;
  }

  void run(const std::vector<Case>& cases)
  {
    // The cases run one after another on the same captured objects. Each one relies on those
    // before it having left the objects unchanged, so a call that does alter something can also
    // disturb the cases after it.
    for (const Case& c : cases)
      outputstest::expectRefusedUnchanged(c.name, c.arguments, c.call, [&](const std::string& what) {
        // rfind with position 0 can match only at the start of the string, so the result is 0
        // exactly when the message begins with the expected text. Another std::invalid_argument,
        // for instance about a shape, fails here.
        EXPECT_EQ(what.rfind(OTHER_CONTEXT, 0), 0u) << c.name << ": " << what;
      });
  }
};

TEST_F(OutputsOfAnotherContextTest, FunctionEvaluatorRefusesThemBeforeAnyChange)
{
  // In all the tests, names starting with o belong to the other context, such as o, o2, oList and
  // ox, while t, u, x and list belong to the fixture's.
  CTile o = tileOf(*other, 0.25), o2 = tileOf(*other, -0.5), t = tileOf(*he, 0.5), u = tileOf(*he, -0.25);
  std::vector<CTile> oList = {tileOf(*other, 0.5), tileOf(*other, -0.25)};
  std::vector<CTile> list = {tileOf(*he, 0.5), tileOf(*he, -0.25)};
  // Stays empty throughout: it is an output list, and the refused calls must not fill it.
  std::vector<CTile> indicators;
  // Only element 1 is of the other context; its neighbours are empty tiles of the fixture's. A
  // check that looked at the first element alone would let this list through.
  std::vector<CTile> store = {CTile(*he), tileOf(*other, 0.5), CTile(*he)};
  std::vector<CTileTensor> tensors = {tensorOf(*he, 0.25), tensorOf(*he, 0.5)};
  CTileTensor oTensor = tensorOf(*other, 0.125);
  // Watched through its tile in the case that hands it to mm->min as the indicator, where one
  // operand is foreign.
  Indicator ind(*he);
  const std::vector<double> poly = {0.5, 1, 0.25, -0.125};
  const std::vector<std::complex<double>> roots = {0.5, -0.25, 1};
  // These capture by reference and build the snapshot when called, so the cases can share them.
  // Cases in which the foreign object is only an operand build their own snapshot of the output
  // instead.
  auto tile = [&] { return Snapshot().add(o); };
  auto tiles = [&] { return Snapshot().add(o).add(o2); };

  std::vector<Case> cases;
  // Each evaluation method is tried in three roles of the foreign tile: changed in place, written
  // as the output, and read as the input.
  for (EvalType type : {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY}) {
    // The method is captured by value because the loop variable is gone by the time run makes the
    // call. The other captures are locals of the test, which outlive it.
    cases.push_back({"polyEvalInPlace, method " + std::to_string(type), tile,
                     [&, type] { fe->polyEvalInPlace(o, poly, type); }});
    cases.push_back({"polyEval into the tile, method " + std::to_string(type), tile,
                     [&, type] { fe->polyEval(o, t, poly, type); }});
    // The foreign tile is only read here, so the snapshot is of t, the output that must keep its
    // old value.
    cases.push_back({"polyEval of the tile, method " + std::to_string(type), [&] { return Snapshot().add(t); },
                     [&, type] { fe->polyEval(t, o, poly, type); }});
  }
  // Some cases aim at calls that could finish early or by another route, such as the power 0 or a
  // scalar as tiny as 1e-9; the context has to be checked on those too. In "min of two tiles, its
  // indicator the tile", t is both output and operand, so the snapshot holds t and o together: a
  // minimum written before the indicator was refused would already have overwritten an input.
  const std::vector<Case> more = {
      {"compositePolynomialEvaluationInPlace", tile,
       [&] { fe->compositePolynomialEvaluationInPlace(o, {poly, poly}); }},
      {"compositePolynomialEvaluation into the tile", tile,
       [&] { fe->compositePolynomialEvaluation(o, t, {poly}); }},
      {"compositePolynomialEvaluation of the tile", [&] { return Snapshot().add(t); },
       [&] { fe->compositePolynomialEvaluation(t, o, {poly}); }},
      {"polyEvalByRootsInPlace", tile, [&] { fe->polyEvalByRootsInPlace(o, roots, 2); }},
      {"polyEvalByRoots into the tile", tile, [&] { fe->polyEvalByRoots(o, t, roots, 2); }},
      {"polyEvalInPlace with encrypted coefficients", tile, [&] { fe->polyEvalInPlace(o, list); }},
      {"polyEvalInPlace with encrypted coefficients of the other context",
       [&] { return Snapshot().add(t).add(oList); }, [&] { fe->polyEvalInPlace(t, oList, true); }},
      {"polyEvalInPlace with complex coefficients over powers of another context",
       [&] { return Snapshot().add(t); },
       [&] { FunctionEvaluator::polyEvalInPlace(t, std::vector<std::complex<double>>{1, 2}, store); }},
      {"computeMonomial over powers of another context", [&] { return Snapshot().add(store); },
       [&] { fe->computeMonomial(2, store, 1.0); }},
      {"numericallyStableComputeMonomial into the tile", tile,
       [&] { fe->numericallyStableComputeMonomial(o, 0.5, t, 3, false, false, 0); }},
      {"multiplyScalarOrMultiplyScalarRawIfNot1AndNot0 by a tiny value", tile,
       [&] { fe->multiplyScalarOrMultiplyScalarRawIfNot1AndNot0(o, 1e-9, false); }},
      {"powInPlace", tile, [&] { fe->powInPlace(o, 3); }},
      {"powInPlace to the power 0", tile, [&] { fe->powInPlace(o, 0); }},
      {"pow into the tile", tile, [&] { fe->pow(o, t, 3); }},
      {"pow of the tile", [&] { return Snapshot().add(t); }, [&] { fe->pow(t, o, 3); }},
      {"inverseWithoutScaling", tile, [&] { fe->inverseWithoutScaling(o, 2); }},
      {"inverse", tile, [&] { fe->inverse(o, 2, 2); }},
      {"inversePositiveWithoutScaling", tile, [&] { fe->inversePositiveWithoutScaling(o, 2); }},
      {"inversePositive", tile, [&] { fe->inversePositive(o, 0.1, 2, 2); }},
      {"sqrt", tile, [&] { fe->sqrt(o, 2); }},
      {"signBaby", tile, [&] { fe->signBaby(o, 3, false); }},
      {"signGiant", tile, [&] { fe->signGiant(o, 1, true); }},
      {"signInPlace", tile, [&] { fe->signInPlace(o, 1, 1, 2, false); }},
      {"compareInPlace", tile, [&] { fe->compareInPlace(o, o2, 1, 1, 2); }},
      {"compositeRemezDepth12SignInPlace", tile, [&] { fe->compositeRemezDepth12SignInPlace(o, 2); }},
      {"sigmoid3InPlace", tile, [&] { fe->sigmoid3InPlace(o); }},
      {"sigmoid7InPlace", tile, [&] { fe->sigmoid7InPlace(o); }},
      {"sigmoid9InPlace", tile, [&] { fe->sigmoid9InPlace(o); }},
      {"sigmoidInPlace", tile, [&] { fe->sigmoidInPlace(o, SIGMOID_DEGREE_3_POLYNOMIAL); }},
      {"sigmoid into the tile", tile, [&] { fe->sigmoid(o, t, SIGMOID_DEGREE_3_POLYNOMIAL); }},
      {"sigmoid of the tile", [&] { return Snapshot().add(t); },
       [&] { fe->sigmoid(t, o, SIGMOID_DEGREE_3_POLYNOMIAL); }},
      {"sigmoidBySignScaled", tile, [&] { fe->sigmoidBySignScaled(o, 2); }},
      {"geluBySigmoid", tile, [&] { fe->geluBySigmoid(o, 2); }},
      {"reluBySign15", tile, [&] { fe->reluBySign15(o, 2); }},
      {"oneHot of the tile", [&] { return Snapshot().add(list); },
       [&] { fe->oneHot(list, o, {0, 0.5, 1}); }},
      {"min of two tiles into the tile", tiles, [&] { fe->min(o, o2, t, u, 1, 1); }},
      {"min of two tiles, its indicator the tile", [&] { return Snapshot().add(t).add(o); },
       [&] { fe->min(t, o, t, u, 1, 1); }},
      {"min of the tile and another", [&] { return Snapshot().add(t).add(u); },
       [&] { fe->min(t, u, o, u, 1, 1); }},
      {"min of a list into the tile", [&] { return Snapshot().add(o).add(indicators); },
       [&] { fe->min(o, indicators, list, 1, 1); }},
      {"min of a list of the other context", [&] { return Snapshot().add(t).add(indicators); },
       [&] { fe->min(t, indicators, oList, 1, 1); }},
      {"min of the tile and another, its indicator kept aside", [&] { return Snapshot().add(t).add(ind.tile); },
       [&] { mm->min(t, ind, o, u, 2, false); }},
      {"multiplyMany of a range into the tensor", [&] { return Snapshot().add(oTensor); },
       [&] { FunctionEvaluator::multiplyMany(oTensor, tensors, 0, 2); }}};
  // Joined into one list so that the cases per method and the single ones go through the same
  // checks.
  cases.insert(cases.end(), more.begin(), more.end());
  run(cases);
}

TEST_F(OutputsOfAnotherContextTest, MinMaxEvaluatorRefusesThemBeforeAnyChange)
{
  CTile o = tileOf(*other, 0.25), o2 = tileOf(*other, -0.5), t = tileOf(*he, 0.5), u = tileOf(*he, -0.25);
  std::vector<CTile> list = {tileOf(*he, 0.5), tileOf(*he, -0.25)};
  std::vector<CTile> oList = {tileOf(*other, 0.5), tileOf(*other, -0.25)};
  // Two empty tiles of the fixture's context, handed to maxTreeRound beside the foreign list.
  std::vector<CTile> tree = {CTile(*he), CTile(*he)};
  // Tiles of 2 x 8 split the 4 x 4 tensor into two, which gives the index lists {0, 1} below two
  // tiles to refer to.
  const CTileTensor src = tensorOf(*he, 0.25, {2, 8});
  CTileTensor x = tensorOf(*he, 0.5), ind(*he);
  CTileTensor ox = tensorOf(*other, 0.5), oInd = tensorOf(*other, 0.75);
  std::vector<CTileTensor> candidates;
  // A plain number given to leagueRound and reduceCandidatesBy8. The snapshots do not cover it, so
  // it is compared after the run.
  int numCandidates = 16;
  auto tile = [&] { return Snapshot().add(o); };
  // Used whether ox is read or written: a refused call must leave it as it was in both roles.
  auto tensor = [&] { return Snapshot().add(ox); };

  // Where a function has separate input and output, the foreign object usually appears once in
  // each role, marked "of" and "into" in the names. One case of each would not stand in for the
  // other, since a check of the output says nothing about the operand. When the foreign object is
  // only read, as in "max of the tile", the snapshot is of the outputs t and u instead.
  const std::vector<Case> cases = {
      {"max into the tile", [&] { return Snapshot().add(o).add(o2); }, [&] { mm->max(o, o2, t, u, 2, false); }},
      {"max of the tile", [&] { return Snapshot().add(t).add(u); }, [&] { mm->max(t, u, o, u, 2, false); }},
      {"min into the tile", [&] { return Snapshot().add(o).add(u); }, [&] { mm->min(o, u, t, list[0], 2, true); }},
      {"min of a list of the other context", [&] { return Snapshot().add(t).add(list); },
       [&] { mm->min(t, list, oList, 2); }},
      {"maxOnListOfTiles into the tile", tile, [&] { mm->maxOnListOfTiles(o, x, src, {0, 1}, 4); }},
      {"maxOnListOfTiles into the tensor's tiles", tensor,
       [&] { mm->maxOnListOfTiles(t, ox, src, {0, 1}, 4); }},
      {"maxOnListOfTiles of the tensor", [&] { return Snapshot().add(t).add(x); },
       [&] { mm->maxOnListOfTiles(t, x, ox, {0, 1}, 4); }},
      {"maxTreeRound into the list", [&] { return Snapshot().add(oList); },
       [&] { mm->maxTreeRound(oList, tree, src, {0, 1}, 2, 4); }},
      {"computeMaxIndicators into the tensor", tensor,
       [&] { mm->computeMaxIndicators(ox, {0, 1}, list); }},
      {"maxOverDim of the tensor", tensor, [&] { mm->maxOverDim(ox, ind, 0, 4, -1); }},
      {"maxOverDim into the tensor", tensor, [&] { mm->maxOverDim(x, ox, 0, 4, -1); }},
      {"maxOverDuplicatedDim into the tensor", tensor, [&] { mm->maxOverDuplicatedDim(x, ox, 0); }},
      {"maxTilesOverDim of the tensor", tensor, [&] { mm->maxTilesOverDim(ox, ind, 0, 4); }},
      {"maxInTilesOverDim into the tensor", tensor, [&] { mm->maxInTilesOverDim(x, ox, 0, 4); }},
      {"tournamentMax of the tile", tile, [&] { mm->tournamentMax(o, t, 1, 4, 2); }},
      {"tournamentMax into the tile", tile, [&] { mm->tournamentMax(t, o, 1, 4, 2); }},
      {"tournamentOverDim into the tensor", tensor, [&] { mm->tournamentOverDim(x, ox, 0, 2); }},
      {"tournamentArgmax", tile, [&] { mm->tournamentArgmax(o, 2); }},
      {"approxArgmax", tile, [&] { mm->approxArgmax(o, 2, 2); }},
      {"argmax", tile, [&] { mm->argmax(o, 2, 2, 2); }},
      {"postProcessArgmaxIndicators", tensor, [&] { mm->postProcessArgmaxIndicators(ox, 0, 0.1); }},
      {"sumPrefixesOverDim", tensor, [&] { mm->sumPrefixesOverDim(ox, 0); }},
      {"zeroFirstISlotsOverDim", tensor, [&] { mm->zeroFirstISlotsOverDim(ox, 1, 0); }},
      {"hierarchicalArgmaxOverDim of the tensor", tensor,
       [&] { mm->hierarchicalArgmaxOverDim(ox, ind, 0, 1, 0); }},
      {"hierarchicalArgmaxOverDim into the tensor", tensor,
       [&] { mm->hierarchicalArgmaxOverDim(x, ox, 0, 1, 0); }},
      {"leagueOn4Vals into the tensor", tensor, [&] { mm->leagueOn4Vals(ox, x, 0); }},
      {"leagueRound into the tensor", tensor, [&] { mm->leagueRound(ox, x, numCandidates, 0, 1, 2); }},
      {"reduceCandidatesBy8 of the tensor", tensor,
       [&] { mm->reduceCandidatesBy8(candidates, ox, numCandidates, 0); }}};
  run(cases);
  // Neither call that receives the count may have altered it before refusing its tensor.
  EXPECT_EQ(numCandidates, 16);
}

TEST_F(OutputsOfAnotherContextTest, TileTensorFunctionsRefuseThemBeforeAnyChange)
{
  CTileTensor ox = tensorOf(*other, 0.25), x = tensorOf(*he, 0.5);
  // The same helper builds this vector for both contexts, so the foreign one is refused for its
  // context and not for its shape.
  CTileTensor oIndicators = indicatorVector(*other);
  const CTileTensor indicators = indicatorVector(*he);
  std::vector<CTileTensor> tensors = {tensorOf(*he, 0.25), tensorOf(*he, 0.5)};
  const std::vector<CTile> coefs = {tileOf(*he, 0.5), tileOf(*he, 0.25)};
  // Built without a context, so it can be used with tensors of either one, and the only foreign
  // object in the sorting case is the tensor.
  SortNetwork net;
  net.createBatcherSort(2);
  // tensor watches the foreign object, for the calls that would write it; mine watches the
  // fixture's own tensor, for the calls that would write it from a foreign operand.
  auto tensor = [&] { return Snapshot().add(ox); };
  auto mine = [&] { return Snapshot().add(x); };
  // Each operation takes its target as a parameter instead of capturing ox, so the table only says
  // what is done and the loop below supplies the foreign tensor. The targets are non-const
  // references, and all other arguments belong to the fixture's context or to none.
  const std::vector<std::pair<std::string, std::function<void(CTileTensor&)>>> inPlace = {
      {"polyEvalInPlace", [&](CTileTensor& t) { tfe.polyEvalInPlace(t, {0.5, 1, 0.25}); }},
      {"polyEvalInPlace with encrypted coefficients", [&](CTileTensor& t) { tfe.polyEvalInPlace(t, coefs); }},
      {"powInPlace", [&](CTileTensor& t) { tfe.powInPlace(t, 3); }},
      {"sqrt", [&](CTileTensor& t) { tfe.sqrt(t, 2); }},
      {"sigmoidInPlace", [&](CTileTensor& t) { tfe.sigmoidInPlace(t, SIGMOID_DEGREE_9_POLYNOMIAL); }},
      {"sigmoid3InPlace", [&](CTileTensor& t) { tfe.sigmoid3InPlace(t); }},
      {"sigmoid7InPlace", [&](CTileTensor& t) { tfe.sigmoid7InPlace(t); }},
      {"signInPlace", [&](CTileTensor& t) { tfe.signInPlace(t, 1, 1); }},
      {"signByGiantBabyCompositionInPlace",
       [&](CTileTensor& t) { tfe.signByGiantBabyCompositionInPlace(t, "g1_f3", true); }},
      {"sigmoidBySignScaled", [&](CTileTensor& t) { tfe.sigmoidBySignScaled(t, 2, "g3_g1_f3"); }},
      {"geluBySigmoid", [&](CTileTensor& t) { tfe.geluBySigmoid(t, 2, "g3_g1_f3"); }},
      {"relu", [&](CTileTensor& t) { tfe.relu(t, -10, 4); }},
      {"inverseWithoutScaling", [&](CTileTensor& t) { tfe.inverseWithoutScaling(t, 2); }},
      {"inverse", [&](CTileTensor& t) { tfe.inverse(t, 2, 2); }},
      {"inversePositive", [&](CTileTensor& t) { tfe.inversePositive(t, 0.1, 2, 2); }},
      {"powerNorm", [&](CTileTensor& t) { tfe.powerNorm(t, 1, 1, 2, 1e-3, 8); }},
      {"goldschmidtInverseSqrt", [&](CTileTensor& t) { tfe.goldschmidtInverseSqrt(t, 2, 2); }},
      {"sortAlongDim", [&](CTileTensor& t) { tfe.sortAlongDim(t, net, 0, 1, 1); }},
      {"multiplyAndBootstrapIfNeeded into the tensor",
       [&](CTileTensor& t) { tfe.multiplyAndBootstrapIfNeeded(t, tensors[0], 1); }},
      {"multiplyMany into the tensor", [&](CTileTensor& t) { tfe.multiplyMany(t, tensors); }},
      {"the layer zero of the partial sums into the tensor",
       [&](CTileTensor& t) { tfe.partialSumsIndicatorsGetLayerZero(t, indicators); }},
      {"the layer one of the partial sums into the tensor",
       [&](CTileTensor& t) { tfe.partialSumsIndicatorsGetLayerOne(t, indicators); }},
      {"a vertical vector into the tensor",
       [&](CTileTensor& t) { tfe.reshapeVectorHorizontalToVertical(t, indicators); }},
      {"a Lagrange basis into the tensor",
       [&](CTileTensor& t) { tfe.computeLagrangeBasis(t, indicators, {0, 0.5, 1}, 1); }}};
  std::vector<Case> cases;
  // The init-capture op = op is needed because C++17 does not let a lambda capture a structured
  // binding by name. It also gives each case its own copy of the operation.
  for (const auto& [name, op] : inPlace)
    cases.push_back({name, tensor, [&, op = op] { op(ox); }});
  // The reverse of the table above: x is the target and belongs to the fixture's context, while
  // the operand is foreign. The coefficients of the polynomial case are temporaries made inside
  // the call, so nothing but x is left to compare.
  const std::vector<Case> operands = {
      {"multiplyAndBootstrapIfNeeded by the tensor", mine,
       [&] { tfe.multiplyAndBootstrapIfNeeded(x, ox, 1); }},
      {"polyEvalInPlace with encrypted coefficients of the other context", mine,
       [&] { tfe.polyEvalInPlace(x, std::vector<CTile>{tileOf(*other, 0.5), tileOf(*other, 1)}); }},
      {"the layer zero of the partial sums of the tensor", mine,
       [&] { tfe.partialSumsIndicatorsGetLayerZero(x, oIndicators); }},
      {"a Lagrange basis of the tensor", mine,
       [&] { tfe.computeLagrangeBasis(x, oIndicators, {0, 0.5, 1}, 1); }}};
  cases.insert(cases.end(), operands.begin(), operands.end());
  run(cases);
}

TEST_F(OutputsOfAnotherContextTest, OtherMathCallsRefuseThemBeforeAnyChange)
{
  CTile o = tileOf(*other, 0.25), o2 = tileOf(*other, -0.5), t = tileOf(*he, 0.5), u = tileOf(*he, -0.25);
  CTileTensor ox = tensorOf(*other, 0.25), oComplex = tensorOf(*other, 0.5);
  // Packed by the matching concatenation along dimension 1, so that the call which takes it apart
  // gets a proper input and only the output is foreign.
  CTileTensor complex = tensorOf(*he, 0.5, {4, 1, 4}, {4, 1, 4});
  TTRemapOps::concatenateUsingComplexPacking(complex, tensorOf(*he, 0.25, {4, 1, 4}, {4, 1, 4}), 1);
  const CTileTensor matrix = tensorOf(*he, 0.5, {4, 4, 1}, {4, 4, 1});
  // One element per tile: the 2 x 2 matrix spans four tiles and the right-hand side below spans
  // two, which makes a system of matching sizes.
  const CTileTensor square = tensorOf(*he, 0.25, {1, 1, 16}, {2, 2, 1});
  const CTileTensor rhs = tensorOf(*he, 0.5, {1, 16}, {2, 1});
  // Uses the same 4 x 4 x 1 tile sizes as matrix, so the tensor cases differ from a valid call in
  // the output alone.
  MatrixEvaluator me(*he, std::vector<int>{4, 4, 1}, true);
  // This calculator and the solver below take their operands in the constructor. Building them
  // here, outside the cases, means that only the call with the foreign output is expected to
  // throw.
  DeterminantCalculator det(*he, square);
  LinearEquationsSolver solver(*he, square, rhs);
  // Made from a tile of the fixture's context, so the target of rotate is the only foreign object
  // in its case.
  CTileRotationCache rotations(t);
  // Bit arrays with a single position each, both of the fixture's context; the two output tiles
  // are what has to be refused.
  const std::vector<std::shared_ptr<CTile>> p = {std::make_shared<CTile>(tileOf(*he, 1))};
  const std::vector<std::shared_ptr<CTile>> q = {std::make_shared<CTile>(tileOf(*he, 0))};
  // A third context, since the bootstrapper is built from a bootstrap configuration. The tile o is
  // foreign to it as well, because it belongs to the other context and not to this one.
  auto bs = mockuptest::makeMockup(16, 6, 30, true);
  const BootstrapEvaluator bootstrapper(*bs, bs->getBootstrapConfig());
  auto tile = [&] { return Snapshot().add(o); };
  auto tensor = [&] { return Snapshot().add(ox); };

  // In nearly all of these the operands are proper and only the output is foreign; the two
  // bootstrap calls change the foreign tile itself. The case that takes the packed tensor apart
  // watches both tensors it is given, so a half-done split would show even though the second one
  // was refused. MatrixEvaluator is tried with whole tensors and with single tiles, which are
  // separate overloads.
  const std::vector<Case> cases = {
      {"MatrixEvaluator::mult into the tensor", tensor, [&] { me.mult(matrix, matrix, ox); }},
      {"MatrixEvaluator::transpose into the tensor", tensor, [&] { me.transpose(matrix, ox); }},
      {"MatrixEvaluator::mult of tiles into the tile", tile, [&] { me.mult(t, u, o); }},
      {"MatrixEvaluator::transpose of a tile into the tile", tile, [&] { me.transpose(t, o); }},
      {"MatrixEvaluator::linearTransformPhi into the tile", tile,
       [&] { me.linearTransformPhi(t, u, 1, o); }},
      {"DeterminantCalculator::calcDeterminant into the tile", tile, [&] { det.calcDeterminant(o); }},
      {"LinearEquationsSolver::solve into the tensor", tensor, [&] { solver.solve(ox); }},
      {"LinearEquationsSolver::replaceColumn into the tensor", tensor, [&] { solver.replaceColumn(ox, 0); }},
      {"BitwiseEvaluator::compareBitArrays into the tiles", [&] { return Snapshot().add(o).add(o2); },
       [&] { BitwiseEvaluator::compareBitArrays(p, q, o, o2); }},
      {"CTileRotationCache::rotate into the tile", tile, [&] { rotations.rotate(o, 3); }},
      {"TTRemapOps::deconcatenateUsingComplexPacking into the tensor",
       [&] { return Snapshot().add(complex).add(oComplex); },
       [&] { TTRemapOps::deconcatenateUsingComplexPacking(complex, oComplex, 1, true); }},
      {"BootstrapEvaluator::bootstrap", tile, [&] { bootstrapper.bootstrap(o); }},
      {"BootstrapEvaluator::bootstrapMockup", tile, [&] { bootstrapper.bootstrapMockup(o); }}};
  run(cases);
}

// A list of operands is held to the rule element by element: one element of
// another context refuses the whole call, also where the call has no context
// of its own but that of its first operand (the static products and
// combinations), and a call that only reads a tensor of another context (its
// chain index) refuses it as well.
TEST_F(OutputsOfAnotherContextTest, ListsOfOperandsRefuseAnElementOfAnotherContext)
{
  // result is the output of the native product and later the accumulator of the reducers, so it
  // must still hold its first value when the reducers run.
  CTile o = tileOf(*other, 0.25), t = tileOf(*he, 0.5), result = tileOf(*he, -0.25);
  CTileTensor x = tensorOf(*he, 0.5), ox = tensorOf(*other, 0.25), out = tensorOf(*he, 0.125);
  // The foreign tensor sits in the middle, so comparing only the first and last elements would
  // miss it.
  const std::vector<CTileTensor> mixed = {tensorOf(*he, 0.25), tensorOf(*other, 0.5), tensorOf(*he, 0.75)};
  // These agree with one another and differ only from the output, so checking the list against its
  // own first element is not enough when the call also has a target.
  const std::vector<CTileTensor> others = {tensorOf(*other, 0.25), tensorOf(*other, 0.5)};
  const std::vector<CTile> mixedTiles = {tileOf(*he, 0.5), tileOf(*other, 0.25)};
  const std::vector<CTile> otherTiles = {tileOf(*other, 0.5), tileOf(*other, 0.25)};
  // Plain tensors carry a context too, although nothing in them is encrypted, and are held to the
  // same rule.
  PTileTensor plain(*he), otherPlain(*other);
  TTEncoder(*he).encode(plain, shapeOf({4, 4}, {4, 4}), filled({4, 4}, [](int k) { return k / 16.0; }));
  TTEncoder(*other).encode(otherPlain, shapeOf({4, 4}, {4, 4}), filled({4, 4}, [](int k) { return k / 8.0; }));
  const std::vector<PTile> otherPlainTiles = {otherPlain.getTileByFlatIndex(0)};
  // A 3 x 3 image and 2 x 2 filters, with the spatial positions in separate tiles, so the sizes
  // fit and the context of the filters is what stands in the way.
  const CTileTensor image = tensorOf(*he, 0.5, {1, 1, 16}, {3, 3, 1});
  const CTileTensor otherFilters = tensorOf(*other, 0.25, {1, 1, 1, 16}, {2, 2, 1, 1});
  NativeFunctionEvaluator native(*he);
  auto mine = [&] { return Snapshot().add(x); };
  // Watches the operands, because the calls that use it return their result and have no output
  // argument to compare.
  auto lists = [&] { return Snapshot().add(mixed).add(others); };

  // Several of these have no output that could be left half written: polyEvalNeedBs only answers a
  // question, and the create and combine functions return a new object. They must refuse all the
  // same. Cases with an empty Snapshot check only that the call throws the expected message.
  const std::vector<Case> cases = {
      {"FunctionEvaluator::multiplyMany of tensors of two contexts", lists,
       [&] { FunctionEvaluator::multiplyMany(mixed); }},
      {"FunctionEvaluator::multiplyMany of a range of tensors of two contexts into the tensor",
       [&] { return Snapshot().add(out).add(mixed); },
       [&] { FunctionEvaluator::multiplyMany(out, mixed, 0, 3); }},
      {"FunctionEvaluator::multiplyMany of tensors of the other context into the tensor",
       [&] { return Snapshot().add(out).add(others); },
       [&] { FunctionEvaluator::multiplyMany(out, others, 0, 2); }},
      {"TTFunctionEvaluator::multiplyMany of tensors of two contexts", [&] { return Snapshot().add(out); },
       [&] { tfe.multiplyMany(out, mixed); }},
      {"NativeFunctionEvaluator::totalProduct of tiles of the other context",
       [&] { return Snapshot().add(result).add(otherTiles); }, [&] { native.totalProduct(result, otherTiles); }},
      {"FunctionEvaluator::polyEvalNeedBs of a tile of the other context", [&] { return Snapshot().add(o); },
       [&] { fe->polyEvalNeedBs(o, 3, false); }},
      {"FunctionEvaluator::polyEvalNeedBs of a tile of the other context, by method",
       [&] { return Snapshot().add(o); }, [&] { fe->polyEvalNeedBs(o, {0.5, 1, 0.25}, MIN_DEPTH); }},
      {"CTileTensor::createSingleTile of a tile of the other context", [&] { return Snapshot().add(o); },
       [&] { CTileTensor::createSingleTile(*he, shapeOf({16}, {16}), o); }},
      {"CTileTensor::internalCreateFromCTileVector of tiles of two contexts",
       [&] { return Snapshot().add(mixedTiles); },
       [&] { CTileTensor::internalCreateFromCTileVector(*he, shapeOf({16, 1}, {32, 1}), mixedTiles); }},
      {"PTileTensor::internalCreateFromPTileVector of tiles of the other context", [] { return Snapshot(); },
       [&] { PTileTensor::internalCreateFromPTileVector(*he, shapeOf({4, 4}, {4, 4}), otherPlainTiles); }},
      {"CTileTensor::combineAlongDim of tensors of two contexts", lists,
       [&] { CTileTensor::combineAlongDim(mixed, 0); }},
      {"CTileTensor::combine of tensors of two contexts", lists, [&] { CTileTensor::combine({{mixed}}); }},
      {"CTileTensor::setChainIndex to that of a tensor of the other context", mine,
       [&] { x.setChainIndex(ox); }},
      {"CTileTensor::getSetChainIndex to that of a tensor of the other context", mine,
       [&] { x.getSetChainIndex(ox); }},
      {"PTileTensor::setChainIndex to that of a tensor of the other context", [] { return Snapshot(); },
       [&] { plain.setChainIndex(otherPlain); }},
      {"TTConvolution::getConvolution by filters of the other context", [&] { return Snapshot().add(image); },
       [&] { TTConvolution::getConvolution(image, otherFilters, nullptr, 1, 1); }}};
  run(cases);
  // The case that would set this chain index has an empty snapshot, so the plain tensor is checked
  // here to be still at the top index.
  EXPECT_EQ(plain.getChainIndex(), he->getTopChainIndex());

  // A reducer's result tile is its output: the first tile pushed, or any
  // later one, of another context is refused before it is folded in.
  std::vector<Case> reducers;
  // Both the accumulator and the rejected tile have to come out unchanged.
  auto results = [&] { return Snapshot().add(result).add(o); };
  // make builds a reducer over the tile it is given, which lets one helper produce the same two
  // cases for each reducer type. The cases copy make, since the parameter is gone by the time run
  // calls them.
  auto reduceWith = [&](const std::string& name, auto make) {
    // The reducer works directly on result and the foreign tile comes first, so merely taking it
    // over as the starting value would already show as a change of result.
    reducers.push_back({name + ", a first tile of the other context", results, [&, make] {
                          auto r = make(result);
                          r->push(o);
                        }});
    // The first push is valid and may change the accumulator, so the reducer works on a copy.
    // result is assigned only if nothing threw: a refusal leaves it as it was, and a missing one
    // is reported. The flush is there for reducers that hold tiles back before combining them.
    reducers.push_back({name + ", a second tile of the other context", results, [&, make] {
                          CTile acc = result;
                          auto r = make(acc);
                          r->push(t);
                          r->push(o);
                          r->flush();
                          result = acc;
                        }});
  };
  // The factories take the tile by reference and pass it on, because the reducer writes its result
  // there; a by-value parameter would be gone once the factory returned.
  reduceWith("SimpleCTileReducer", [](CTile& r) { return std::make_unique<SimpleCTileReducer>(r, &CTile::add); });
  reduceWith("LeveledCTileReducer",
             [](CTile& r) { return std::make_unique<LeveledCTileReducer>(r, &CTile::multiply); });
  reduceWith("CIBasedReducer", [](CTile& r) { return std::make_unique<CIBasedReducer>(r, &CTile::multiply); });
  // Run apart from the cases above, and only here, because the list is complete once all three
  // reducers have been added.
  run(reducers);
}

} // namespace
} // namespace kestrova
