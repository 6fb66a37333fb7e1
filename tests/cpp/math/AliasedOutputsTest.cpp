// Calls that write to one argument and read or write another, given one
// object twice or an element of a list together with the list, on the
// mockup: each either gives what the same call gives on separate copies, or
// refuses with std::invalid_argument and leaves every argument as it was.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "math/BitwiseEvaluator.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/Indicator.h"
#include "math/MinMaxEvaluator.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTRemapOps.h"
#include "math/TTShape.h"
#include "ArgmaxTestUtils.h"
#include "OutputsTestUtils.h"

namespace kestrova {
namespace {

using argmaxtest::ArgmaxFixture;
using argmaxtest::filled;
using argmaxtest::shapeOf;
using outputstest::expectSame;
using outputstest::Snapshot;

/// A call made on aliased arguments and the same call on separate copies,
/// each returning the arguments it wrote.
struct SoundCase
{
  std::string name;
  // Each of the two functions builds its own arguments, because they are called in unspecified
  // order within one expression and must share nothing that the call writes.
  std::function<Snapshot()> aliased;
  std::function<Snapshot()> onCopies;
};

/// A call made on aliased arguments that must be refused with message.
struct RefusedCase
{
  std::string name;
  std::string message;
  // Snapshots the call's arguments, so it has to list the tiles and tensors that a partly run call
  // could have changed.
  std::function<Snapshot()> arguments;
  std::function<void()> call;
};

class AliasedOutputsTest : public ArgmaxFixture
{
protected:
  Encoder enc{*he};
  TTFunctionEvaluator tfe{*he};

  /// A tile holding base + slot / 64 in each slot.
  CTile tileOf(double base)
  {
    // Each slot gets its own value, so a result that mixes up slots or reads an overwritten tile
    // would show: with base 0.25, slot 4 holds 0.3125.
    std::vector<double> v(he->slotCount());
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = base + static_cast<double>(i) / 64;
    CTile t(*he);
    enc.encodeEncrypt(t, v);
    return t;
  }

  std::vector<CTile> tilesOf(const std::vector<double>& bases)
  {
    std::vector<CTile> res;
    for (double b : bases)
      res.push_back(tileOf(b));
    return res;
  }

  /// A [4, 4] tensor in tiles of [tile0, 16 / tile0], element k equal to
  /// base + k / 32.
  CTileTensor tensorOf(double base, int tile0 = 4)
  {
    // The two tile sizes multiply to 16. With tile0 = 4 the tensor is one tile; with tile0 = 2 the
    // tiles are [2, 8] and it takes two, which the cases on tile indices 0 and 1 need.
    return encrypt(shapeOf({tile0, 16 / tile0}, {4, 4}),
                   filled({4, 4}, [&](int k) { return base + k / 32.0; }));
  }

  std::vector<CTileTensor> tensorsOf(const std::vector<double>& bases)
  {
    std::vector<CTileTensor> res;
    for (double b : bases)
      res.push_back(tensorOf(b));
    return res;
  }

  CTileTensor indicatorVector() { return outputstest::indicatorVector(*he); }

  // A sound aliased call must not throw, so an exception counts as a failure; catching it here
  // lets the remaining cases run.
  void runSound(const std::vector<SoundCase>& cases)
  {
    for (const SoundCase& c : cases) {
      SCOPED_TRACE(c.name);
      try {
        expectSame(c.aliased(), c.onCopies(), c.name);
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.name << ": " << e.what();
      }
    }
  }

  // The message is compared whole, so rewording a refusal in the library means changing its case
  // too.
  void runRefused(const std::vector<RefusedCase>& cases)
  {
    for (const RefusedCase& c : cases)
      outputstest::expectRefusedUnchanged(c.name, c.arguments, c.call,
                                          [&](const std::string& what) { EXPECT_EQ(what, c.message); });
  }
};

using TileOp = std::function<void(CTile&, CTile&, const CTile&, const CTile&)>;

TEST_F(AliasedOutputsTest, ExtremesOfTwoTilesReadTheirOperandsBeforeWriting)
{
  std::vector<SoundCase> cases;
  // The three operations are brought to one signature of result, indicator, a and b, so that the
  // index pairs below apply to each of them.
  const std::vector<std::pair<std::string, TileOp>> ops = {
      {"max", [&](CTile& r, CTile& i, const CTile& a, const CTile& b) { mm->max(r, i, a, b, 2, false); }},
      {"min", [&](CTile& r, CTile& i, const CTile& a, const CTile& b) { mm->min(r, i, a, b, 2, true); }},
      {"FunctionEvaluator::min",
       [&](CTile& r, CTile& i, const CTile& a, const CTile& b) { fe->min(r, i, a, b, 3, 2, 2, false); }}};
  // Which argument stands in for which: 0 result, 1 indicator, 2 a, 3 b.
  const std::vector<std::pair<std::string, std::pair<int, int>>> aliases = {
      {"the result is a", {0, 2}},    {"the result is b", {0, 3}}, {"the indicator is a", {1, 2}},
      {"the indicator is b", {1, 3}}, {"a is b", {3, 2}}};
  // The cases run after these loops end, so the lambdas copy op, from and to; references to the
  // loop variables would dangle.
  for (const auto& [opName, op] : ops) {
    for (const auto& [aliasName, pair] : aliases) {
      const auto [from, to] = pair;
      cases.push_back(
          {opName + ": " + aliasName,
           [&, op = op, from = from, to = to] {
             CTile r(*he), i(*he), a = tileOf(0.25), b = tileOf(-0.5);
             CTile* args[] = {&r, &i, &a, &b};
             // Redirects one argument to the other's object. For {0, 2} this gives op(a, i, a, b),
             // and the result is then read from a; for {3, 2} it gives op(r, i, a, a).
             args[from] = args[to];
             op(*args[0], *args[1], *args[2], *args[3]);
             return Snapshot().add(*args[0]).add(*args[1]);
           },
           [&, op = op, from = from] {
             CTile r(*he), i(*he), a = tileOf(0.25), b = tileOf(-0.5);
             // Aliasing an output changes no input value, so plain separate tiles serve for those
             // pairs. When b stands for a, the inputs themselves differ, and b must hold a's
             // values here too.
             if (from == 3)
               b = a; // a separate copy
             op(r, i, a, b);
             return Snapshot().add(r).add(i);
           }});
    }
  }
  runSound(cases);
}

TEST_F(AliasedOutputsTest, ListsAndTheirElementsAsOutputsAndInputs)
{
  const std::vector<double> bases = {0.5, -0.25, 0.125};
  std::vector<SoundCase> cases = {
      {"min of a list into one of its values",
       [&] {
         // The result overwrites cs[1], one of the values being compared. The whole list goes into
         // the snapshot to show that cs[0] and cs[2] stay as they were.
         std::vector<CTile> cs = tilesOf(bases), ind;
         fe->min(cs[1], ind, cs, 3, 2, 2);
         return Snapshot().add(cs).add(ind);
       },
       [&] {
         std::vector<CTile> cs = tilesOf(bases), ind;
         CTile r(*he);
         fe->min(r, ind, cs, 3, 2, 2);
         cs[1] = r;
         return Snapshot().add(cs).add(ind);
       }},
      {"min of a list whose indicators replace the values",
       [&] {
         // One list is both the source and the indicators, so the call must finish reading the
         // values before it replaces them. The source values are gone afterwards, so only r and
         // the indicators are compared.
         std::vector<CTile> cs = tilesOf(bases);
         CTile r(*he);
         fe->min(r, cs, cs, 3, 2, 2);
         return Snapshot().add(r).add(cs);
       },
       [&] {
         std::vector<CTile> cs = tilesOf(bases), ind;
         CTile r(*he);
         fe->min(r, ind, cs, 3, 2, 2);
         return Snapshot().add(r).add(ind);
       }},
      {"min of one tile whose indicator replaces it",
       [&] {
         // With a single value there is nothing to compare, and the indicator still has to take
         // the place of its source.
         std::vector<CTile> cs = tilesOf({0.5});
         CTile r(*he);
         fe->min(r, cs, cs, 3, 2, 2);
         return Snapshot().add(r).add(cs);
       },
       [&] {
         std::vector<CTile> cs = tilesOf({0.5}), ind;
         CTile r(*he);
         fe->min(r, ind, cs, 3, 2, 2);
         return Snapshot().add(r).add(ind);
       }},
      {"one-hot of an element of the list it replaces",
       [&] {
         // The list grows from one tile to three, one for each value, so a reference to res[0]
         // might not survive unless the call first keeps a copy of its own.
         std::vector<CTile> res = tilesOf({0.5});
         fe->oneHot(res, res[0], {0, 0.5, 1});
         return Snapshot().add(res);
       },
       [&] {
         std::vector<CTile> res;
         fe->oneHot(res, tileOf(0.5), {0, 0.5, 1});
         return Snapshot().add(res);
       }},
      {"product of a range of tensors into one of them",
       [&] {
         // ts[1] is both the target and the second factor of the range 0 to 3, so writing a
         // partial product into it early would spoil the rest.
         std::vector<CTileTensor> ts = tensorsOf(bases);
         FunctionEvaluator::multiplyMany(ts[1], ts, 0, 3);
         return Snapshot().add(ts);
       },
       [&] {
         std::vector<CTileTensor> ts = tensorsOf(bases);
         CTileTensor out(*he);
         FunctionEvaluator::multiplyMany(out, ts, 0, 3);
         ts[1] = out;
         return Snapshot().add(ts);
       }},
      {"product of tensors by chain index into one of them",
       [&] {
         std::vector<CTileTensor> ts = tensorsOf(bases);
         tfe.multiplyMany(ts[2], ts);
         return Snapshot().add(ts);
       },
       [&] {
         std::vector<CTileTensor> ts = tensorsOf(bases);
         CTileTensor out(*he);
         tfe.multiplyMany(out, ts);
         ts[2] = out;
         return Snapshot().add(ts);
       }}};
  // A polynomial with encrypted coefficients evaluated on one of them.
  for (int n : {1, 3}) {
    // Covers each position at both lengths, (1 + 3) * 2 = 8 cases in all; for n = 1 the argument
    // is the polynomial's only coefficient.
    for (int i = 0; i < n; ++i) {
      for (bool normalized : {false, true}) {
        const std::string name = "polynomial of " + std::to_string(n) + " coefficients on number " +
                                 std::to_string(i) + (normalized ? ", normalized" : "");
        cases.push_back({name,
                         [&, n, i, normalized] {
                           std::vector<CTile> coefs = tilesOf({0.5, -0.25, 0.125});
                           coefs.erase(coefs.begin() + n, coefs.end());
                           std::vector<int> cis;
                           fe->polyEvalInPlace(coefs[i], coefs, cis, normalized, false);
                           return Snapshot().add(coefs);
                         },
                         [&, n, i, normalized] {
                           std::vector<CTile> coefs = tilesOf({0.5, -0.25, 0.125});
                           coefs.erase(coefs.begin() + n, coefs.end());
                           // The argument is copied before the call and the result stored back
                           // afterwards, which is the state the aliased run must reach with the
                           // other coefficients unchanged.
                           CTile x = coefs[i];
                           std::vector<int> cis;
                           fe->polyEvalInPlace(x, coefs, cis, normalized, false);
                           coefs[i] = x;
                           return Snapshot().add(coefs);
                         }});
      }
    }
  }
  runSound(cases);
}

TEST_F(AliasedOutputsTest, TensorResultsThatAreTheirOperand)
{
  const std::vector<std::pair<std::string, std::function<void(CTileTensor&, const CTileTensor&)>>>
      ops = {{"layer zero",
              [&](CTileTensor& r, const CTileTensor& x) { tfe.partialSumsIndicatorsGetLayerZero(r, x); }},
             {"layer one",
              [&](CTileTensor& r, const CTileTensor& x) { tfe.partialSumsIndicatorsGetLayerOne(r, x); }},
             {"layer two of layer one",
              [&](CTileTensor& r, const CTileTensor& x) {
                // Layer two is computed from layer one, so layer one is first built in a tensor of
                // its own, and the aliasing under test is only in the second call.
                CTileTensor one(*he);
                tfe.partialSumsIndicatorsGetLayerOne(one, x);
                // The addresses tell the two runs apart. With separate objects, layer one is
                // passed twice and r is fresh; in the aliased run r first takes layer one and then
                // serves as the result and both operands.
                if (&r != &x) {
                  tfe.partialSumsIndicatorsGetLayer(r, one, one, 2);
                  return;
                }
                r = one;
                tfe.partialSumsIndicatorsGetLayer(r, r, r, 2);
              }},
             {"vertical vector",
              [&](CTileTensor& r, const CTileTensor& x) { tfe.reshapeVectorHorizontalToVertical(r, x); }},
             {"Lagrange basis",
              [&](CTileTensor& r, const CTileTensor& x) { tfe.computeLagrangeBasis(r, x, {0, 0.5, 1}, 1); }},
             {"complex packing of a tensor with itself",
              [&](CTileTensor& r, const CTileTensor& x) {
                // In the aliased run this is a self-assignment, and the tensor is then packed with
                // itself; otherwise r is a copy of x packed with x, so both runs work on the same
                // values.
                r = x;
                TTRemapOps::concatenateUsingComplexPacking(r, x, 1);
              }}};
  std::vector<SoundCase> cases;
  for (const auto& [name, op] : ops)
    cases.push_back({name,
                     [&, op = op] {
                       CTileTensor x = indicatorVector();
                       op(x, x);
                       return Snapshot().add(x);
                     },
                     [&, op = op] {
                       const CTileTensor x = indicatorVector();
                       CTileTensor r(*he);
                       op(r, x);
                       return Snapshot().add(r);
                     }});

  // A product scaled down before it is bootstrapped, of a tensor by itself.
  auto bs = mockuptest::makeMockup(16, 6, 30, true);
  // The setting is made on a backend of its own, so the cases above that run on he are not
  // affected by it.
  bs->setAutomaticBootstrapping(true);
  const int low = bs->getMinChainIndexForBootstrapping();
  const TTFunctionEvaluator bsTfe(*bs);
  auto square = [&](bool aliased) {
    CTileTensor a(*bs);
    // The operand starts at low + 2, two above the lowest chain index that bootstrapping accepts,
    // and the multiplication is given low + 1, so little depth is left and bootstrapping comes
    // into play.
    TTEncoder(*bs).encodeEncrypt(a, shapeOf({4, 4}, {4, 4}),
                                 filled({4, 4}, [](int k) { return k / 16.0; }), low + 2);
    if (aliased) {
      bsTfe.multiplyAndBootstrapIfNeeded(a, a, low + 1);
    } else {
      const CTileTensor b = a;
      bsTfe.multiplyAndBootstrapIfNeeded(a, b, low + 1);
    }
    return Snapshot().add(a);
  };
  cases.push_back({"square bootstrapped on the way", [&] { return square(true); },
                   [&] { return square(false); }});
  runSound(cases);
}

TEST_F(AliasedOutputsTest, TwoOutputsOnOneObjectOrAnOutputInAListTheCallReplaces)
{
  // Texts that more than one case expects; these three name the class but not the method that
  // refused.
  const std::string twoTiles = "MinMaxEvaluator: the result and the indicator must be different tiles";
  const std::string sourceIndicators =
      "MinMaxEvaluator: the source and the indicators must be different objects";
  const std::string resultSource = "MinMaxEvaluator: the result and the source must be different objects";
  // Tiles of [2, 8] split this tensor into two, so both tile indices in {0, 1} exist for the calls
  // that take a list of them.
  const CTileTensor src = tensorOf(0.25, 2);
  // The cases below share these objects. That works only because a refused call changes nothing; a
  // call that did write would also disturb the cases after it.
  CTile t = tileOf(0.5), u = tileOf(-0.5);
  std::vector<CTile> one = tilesOf({0.25}), two = tilesOf({0.5, -0.5}), three = tilesOf({0.5, -0.5, 0});
  CTileTensor x = tensorOf(0.25), y = tensorOf(0.5, 2);
  std::vector<CTileTensor> candidates = {tensorOf(0.125)};
  Indicator ind(*he);
  // This tile is later passed as the result along with the Indicator that contains it, so the
  // overlap sits inside an argument, and comparing the addresses of the arguments alone would not
  // find it.
  ind.tile = tileOf(0.75);
  ind.isOne = false;
  // Passed to leagueRound and reduceCandidatesBy8 and, being no part of a snapshot, checked on its
  // own after the cases.
  int numCandidates = 16;
  // One-element arrays are enough, since the call must refuse its two equal outputs whatever the
  // bits are.
  const std::vector<std::shared_ptr<CTile>> p = {std::make_shared<CTile>(tileOf(1))};
  const std::vector<std::shared_ptr<CTile>> q = {std::make_shared<CTile>(tileOf(0))};

  // Two results cannot share one tile: the second written would destroy the first, and no order of
  // steps helps. The same goes for a result kept inside a list that the call replaces. Such calls
  // must refuse before their first write, where the earlier tests demand the right result.
  const std::vector<RefusedCase> cases = {
      {"min of a list into one of the indicators, which it replaces",
       "MinMaxEvaluator::min: the result must not be an element of the indicators, which this call "
       "replaces",
       [&] { return Snapshot().add(one).add(two); }, [&] { fe->min(one[0], one, two, 3, 2, 2); }},
      {"min of a list into one of its values, which the indicators replace",
       "MinMaxEvaluator::min: the result must not be an element of the indicators, which this call "
       "replaces",
       [&] { return Snapshot().add(three); }, [&] { fe->min(three[0], three, three, 3, 2, 2); }},
      {"min of two tiles, the result and the indicator one tile", twoTiles,
       [&] { return Snapshot().add(t).add(u); }, [&] { fe->min(t, t, u, t, 3, 2, 2, false); }},
      {"max of two tiles, the result and the indicator one tile", twoTiles,
       [&] { return Snapshot().add(t).add(u); }, [&] { mm->max(t, t, t, u, 2, false); }},
      {"min into the tile of its own indicator", twoTiles, [&] { return Snapshot().add(ind.tile).add(u); },
       [&] { mm->min(ind.tile, ind, u, ind.tile, 2, false); }},
      {"max of tiles into a tile of the indicators",
       "MinMaxEvaluator::maxOnListOfTiles: the result must not be a tile of the indicators",
       [&] { return Snapshot().add(y).add(src); },
       [&] { mm->maxOnListOfTiles(y.getTileByFlatIndexImpl(1), y, src, {0, 1}, 4); }},
      {"tree round with one list for the maxima and the indicators",
       "MinMaxEvaluator::maxTreeRound: the maxima and the tree indicators must be different lists",
       [&] { return Snapshot().add(two); }, [&] { mm->maxTreeRound(two, two, src, {0, 1}, 2, 4); }},
      {"maxOverDim", sourceIndicators, [&] { return Snapshot().add(x); },
       [&] { mm->maxOverDim(x, x, 0, 4, -1); }},
      {"maxOverDuplicatedDim", sourceIndicators, [&] { return Snapshot().add(x); },
       [&] { mm->maxOverDuplicatedDim(x, x, 0); }},
      {"maxTilesOverDim", sourceIndicators, [&] { return Snapshot().add(x); },
       [&] { mm->maxTilesOverDim(x, x, 0, 4); }},
      {"maxInTilesOverDim", sourceIndicators, [&] { return Snapshot().add(x); },
       [&] { mm->maxInTilesOverDim(x, x, 0, 4); }},
      {"tournamentOverDim", sourceIndicators, [&] { return Snapshot().add(x); },
       [&] { mm->tournamentOverDim(x, x, 0, 2); }},
      {"tournamentMax", sourceIndicators, [&] { return Snapshot().add(t); },
       [&] { mm->tournamentMax(t, t, 1, 4, 2); }},
      {"hierarchicalArgmaxOverDim", sourceIndicators, [&] { return Snapshot().add(x); },
       [&] { mm->hierarchicalArgmaxOverDim(x, x, 0, 1, 0); }},
      {"leagueOn4Vals", resultSource, [&] { return Snapshot().add(x); },
       [&] { mm->leagueOn4Vals(x, x, 0); }},
      {"leagueRound", resultSource, [&] { return Snapshot().add(x); },
       [&] { mm->leagueRound(x, x, numCandidates, 0, 1, 2); }},
      {"reduceCandidatesBy8 of one of the candidates, which it replaces",
       "MinMaxEvaluator::reduceCandidatesBy8: the source must not be one of the candidates, which "
       "this call replaces",
       [&] { return Snapshot().add(candidates); },
       [&] { mm->reduceCandidatesBy8(candidates, candidates[0], numCandidates, 0); }},
      {"compareBitArrays into one tile", "compareBitArrays: isEqualOut and isLessOut must be different tiles",
       [&] { return Snapshot().add(t); }, [&] { BitwiseEvaluator::compareBitArrays(p, q, t, t); }},
      {"deconcatenateUsingComplexPacking into one tensor",
       "deconcatenateUsingComplexPacking() failed: ctt1 and ctt2 must be different tile tensors",
       [&] { return Snapshot().add(x); },
       [&] { TTRemapOps::deconcatenateUsingComplexPacking(x, x, 1, true); }}};
  runRefused(cases);
  EXPECT_EQ(numCandidates, 16);
}

} // namespace
} // namespace kestrova
