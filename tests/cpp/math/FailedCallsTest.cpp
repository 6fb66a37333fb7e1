// A call that fails leaves every argument as it was: tile and tensor
// arithmetic whose operands meet with no level left, evaluators given a tile
// or a tensor with fewer levels than they consume, a count they cannot reach
// or a composition string they do not know, each compared byte for byte
// (values, chain index and scale) before and after; on the mockup and on
// SEAL_CKKS (1024 slots, insecure parameters for speed). Then the device ids
// and sorting parameters that are refused where they enter.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/FunctionEvaluator.h"
#include "math/MinMaxEvaluator.h"
#include "math/SortNetwork.h"
#include "math/TTEncoder.h"
#include "math/TTFunctionEvaluator.h"
#include "math/TTShape.h"

namespace kestrova {
namespace {

/// What an argument holds: its saved form (every value, the chain index and
/// the scale), and the chain index and scale again for the report.
struct Held
{
  std::string saved;
  int chainIndex = 0;
  double scale = 0;
};

Held heldBy(const CTile& t)
{
  std::ostringstream out;
  t.save(out);
  return {out.str(), t.getChainIndex(), t.getScale()};
}

Held heldBy(const CTileTensor& t)
{
  std::ostringstream out;
  t.save(out);
  return {out.str(), t.getChainIndex(), t.getTileByFlatIndex(0).getScale()};
}

/// The arguments of one call, registered by the case that makes them.
class Arguments
{
public:
  template <class T>
  void add(const T& x)
  {
    readers.push_back([&x] { return heldBy(x); });
  }

  std::vector<Held> held() const
  {
    std::vector<Held> res;
    for (const auto& r : readers)
      res.push_back(r());
    return res;
  }

private:
  std::vector<std::function<Held()>> readers;
};

/// The context of one backend and what the cases make on it.
struct Env
{
  std::shared_ptr<HeContext> he;
  int slots = 0;
  std::unique_ptr<Encoder> enc;
  std::unique_ptr<TTEncoder> tte;
  std::unique_ptr<FunctionEvaluator> fe;
  std::unique_ptr<TTFunctionEvaluator> tfe;
  std::unique_ptr<MinMaxEvaluator> mm;

  explicit Env(const std::string& backend)
  {
    // The mockup's integer part is wide: the refused calls pass values far
    // beyond their convergence intervals before they fail.
    const bool seal = backend == "SEAL_CKKS";
    he = HeContext::create(backend,
                           HeConfigRequirement::insecure(seal ? 1024 : 16, 4, 40, seal ? 10 : 30));
    slots = he->slotCount();
    enc = std::make_unique<Encoder>(*he);
    tte = std::make_unique<TTEncoder>(*he);
    fe = std::make_unique<FunctionEvaluator>(*he);
    tfe = std::make_unique<TTFunctionEvaluator>(*he);
    mm = std::make_unique<MinMaxEvaluator>(*he, *fe);
  }

  /// A tile of values in [-0.5, 0.5] at the chain index (-1: the top).
  std::shared_ptr<CTile> tile(int chainIndex, double shift = 0) const
  {
    std::vector<double> v(slots);
    for (int i = 0; i < slots; ++i)
      v[i] = 0.4 * std::sin(0.7 * i + 1 + shift);
    auto t = std::make_shared<CTile>(*he);
    enc->encodeEncrypt(*t, v, chainIndex);
    return t;
  }

  /// A tensor of the given tile sizes (their product the slot count) and
  /// original sizes, values in (0.1, 0.9), at the chain index.
  std::shared_ptr<CTileTensor> tensor(int chainIndex,
                                      const std::vector<int>& tileSizes,
                                      const std::vector<int>& sizes) const
  {
    TTShape shape(tileSizes);
    shape.setOriginalSizes(sizes);
    DoubleTensor v(sizes);
    for (int k = 0; k < v.size(); ++k)
      v.at(k) = 0.1 + 0.8 * ((k * 7) % 11) / 11.0;
    auto t = std::make_shared<CTileTensor>(*he);
    tte->encodeEncrypt(*t, shape, v, chainIndex);
    return t;
  }

  /// A two-dimensional tensor of one tile: 2 rows of 8 elements.
  std::shared_ptr<CTileTensor> tensor(int chainIndex) const
  {
    return tensor(chainIndex, {2, slots / 2}, {2, 8});
  }
};

using Call = std::function<void()>;

/// A call that fails, the case registering its arguments; the backends that
/// refuse it (some take what others refuse).
struct Case
{
  std::string name;
  std::function<Call(const Env&, Arguments&)> make;
  bool onMockup = true;
};

SortNetwork batcher(int logN)
{
  SortNetwork net;
  net.createBatcherSort(logN);
  return net;
}

/// A case of one object made by make at the chain index and changed by f.
template <class T>
Case oneObject(std::string name,
               std::shared_ptr<T> (*make)(const Env&, int),
               int chainIndex,
               std::function<void(const Env&, T&)> f,
               bool onMockup = true)
{
  return {std::move(name),
          [=](const Env& e, Arguments& a) -> Call {
            std::shared_ptr<T> x = make(e, chainIndex);
            a.add(*x);
            return [&e, x, f] { f(e, *x); };
          },
          onMockup};
}

/// A case of two objects, the first changed by f with the second.
template <class T>
Case twoObjects(std::string name,
                std::shared_ptr<T> (*make)(const Env&, int),
                int chainIndex,
                int otherChainIndex,
                std::function<void(const Env&, T&, T&)> f,
                bool onMockup = true)
{
  return {std::move(name),
          [=](const Env& e, Arguments& a) -> Call {
            std::shared_ptr<T> x = make(e, chainIndex), y = make(e, otherChainIndex);
            a.add(*x);
            a.add(*y);
            return [&e, x, y, f] { f(e, *x, *y); };
          },
          onMockup};
}

std::shared_ptr<CTile> tileAt(const Env& e, int chainIndex)
{
  return e.tile(chainIndex);
}

std::shared_ptr<CTileTensor> tensorAt(const Env& e, int chainIndex)
{
  return e.tensor(chainIndex);
}

/// A count that no computation of these contexts can reach.
constexpr int BIG_COUNT = 1000000;

using TileFn = std::function<void(const Env&, CTile&)>;
using TensorFn = std::function<void(const Env&, CTileTensor&)>;
using TilesFn = std::function<void(const Env&, CTile&, CTile&)>;
using TensorsFn = std::function<void(const Env&, CTileTensor&, CTileTensor&)>;

std::vector<Case> cases()
{
  const int top = -1;
  return {
      // ----- Arithmetic with no level left -----
      twoObjects("CTile::multiply, the operand at chain index 0", tileAt, top, 0,
                 TilesFn([](const Env&, CTile& x, CTile& y) { x.multiply(y); })),
      twoObjects("CTile::multiplyTile, the operand at chain index 0", tileAt, 1, 0,
                 TilesFn([](const Env&, CTile& x, CTile& y) { x.multiplyTile(y); })),
      // The mockup takes a raw product at chain index 0.
      twoObjects("CTile::multiplyRaw, the operand at chain index 0", tileAt, 1, 0,
                 TilesFn([](const Env&, CTile& x, CTile& y) { x.multiplyRaw(y); }), false),
      oneObject("CTile::nullifyImaginaryPart at chain index 0", tileAt, 0,
                TileFn([](const Env&, CTile& x) { x.nullifyImaginaryPart(); })),
      oneObject("CTile::multiplySlots at chain index 1", tileAt, 1,
                TileFn([](const Env&, CTile& x) { x.multiplySlots(); })),
      twoObjects("CTileTensor::multiply, the operand at chain index 0", tensorAt, top, 0,
                 TensorsFn([](const Env&, CTileTensor& x, CTileTensor& y) { x.multiply(y); })),
      twoObjects("CTileTensor::multiplyRaw, the operand at chain index 0", tensorAt, 1, 0,
                 TensorsFn([](const Env&, CTileTensor& x, CTileTensor& y) { x.multiplyRaw(y); }),
                 false),
      twoObjects("CTileTensor::multiplyAndSum, the operand at chain index 0", tensorAt, top, 0,
                 TensorsFn([](const Env&, CTileTensor& x, CTileTensor& y) {
                   x.multiplyAndSum(y, 1);
                 })),
      twoObjects("CTileTensor::multiplyAndSumTo, this at chain index 0", tensorAt, 0, top,
                 TensorsFn([](const Env&, CTileTensor& x, CTileTensor& res) {
                   x.multiplyAndSumTo(res, 1);
                 })),
      oneObject("CTileTensor::multiplyOverDim at chain index 1", tensorAt, 1,
                TensorFn([](const Env&, CTileTensor& x) { x.multiplyOverDim(1); })),
      {"CTileTensor::rotateAlongDim at chain index 0 (its mask)",
       [](const Env& e, Arguments& a) -> Call {
         std::shared_ptr<CTileTensor> x = e.tensor(0, {e.slots / 2, 2}, {e.slots, 2});
         a.add(*x);
         return [=] { x->rotateAlongDim(0, 1); };
       }},
      oneObject("CTileTensor::nullifyImaginaryPart at chain index 0", tensorAt, 0,
                TensorFn([](const Env&, CTileTensor& x) { x.nullifyImaginaryPart(); })),
      oneObject("CTileTensor::adjustChainIndex to a chain index the context has not", tensorAt, 1,
                TensorFn([](const Env&, CTileTensor& x) { x.adjustChainIndex(BIG_COUNT); })),
      // ----- Tile evaluators: too few levels, a count they cannot reach -----
      oneObject("FunctionEvaluator::signInPlace at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.fe->signInPlace(x, 1, 1); })),
      twoObjects("FunctionEvaluator::compareInPlace at chain index 1", tileAt, 1, top,
                 TilesFn([](const Env& e, CTile& x, CTile& y) { e.fe->compareInPlace(x, y, 1, 1, 1); })),
      oneObject("FunctionEvaluator::geluBySigmoid at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.fe->geluBySigmoid(x, 1); })),
      oneObject("FunctionEvaluator::reluBySign15 at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.fe->reluBySign15(x, 1); })),
      oneObject("FunctionEvaluator::sigmoidInPlace of degree 9 at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) {
                  e.fe->sigmoidInPlace(x, SIGMOID_DEGREE_9_POLYNOMIAL);
                })),
      oneObject("FunctionEvaluator::powInPlace to the power 10^6", tileAt, top,
                TileFn([](const Env& e, CTile& x) { e.fe->powInPlace(x, BIG_COUNT); })),
      oneObject("FunctionEvaluator::sqrt at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.fe->sqrt(x, 1); })),
      oneObject("FunctionEvaluator::inverse at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.fe->inverse(x, 1, 3); })),
      oneObject("FunctionEvaluator::compositeRemezDepth12SignInPlace at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.fe->compositeRemezDepth12SignInPlace(x, 2); })),
      oneObject("MinMaxEvaluator::tournamentArgmax at chain index 1", tileAt, 1,
                TileFn([](const Env& e, CTile& x) { e.mm->tournamentArgmax(x, 1); })),
      // ----- Tensor evaluators -----
      oneObject("TTFunctionEvaluator::geluBySigmoid with an unknown composition", tensorAt, top,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->geluBySigmoid(x, 1, "abc"); })),
      oneObject("TTFunctionEvaluator::sigmoidBySignScaled with an unknown composition", tensorAt,
                top, TensorFn([](const Env& e, CTileTensor& x) {
                  e.tfe->sigmoidBySignScaled(x, 2, "g3_x1");
                })),
      oneObject("TTFunctionEvaluator::relu at chain index 1", tensorAt, 1,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->relu(x, -1, 1); })),
      oneObject("TTFunctionEvaluator::signInPlace at chain index 1", tensorAt, 1,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->signInPlace(x, 1, 1, 2); })),
      oneObject("TTFunctionEvaluator::sqrt at chain index 1", tensorAt, 1,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->sqrt(x, 1); })),
      oneObject("TTFunctionEvaluator::powInPlace to the power 10^6", tensorAt, top,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->powInPlace(x, BIG_COUNT); })),
      oneObject("TTFunctionEvaluator::goldschmidtInverseSqrt at chain index 1", tensorAt, 1,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->goldschmidtInverseSqrt(x, 2, 2); })),
      oneObject("TTFunctionEvaluator::inversePositive at chain index 1", tensorAt, 1,
                TensorFn([](const Env& e, CTileTensor& x) { e.tfe->inversePositive(x, 0.1, 1, 3); })),
      oneObject("TTFunctionEvaluator::sortAlongDim at chain index 1", tensorAt, 1,
                TensorFn([](const Env& e, CTileTensor& x) {
                  e.tfe->sortAlongDim(x, batcher(1), 0, 1, 1, 2);
                })),
  };
}

class FailedCallsTest : public testing::TestWithParam<std::string>
{
};

TEST_P(FailedCallsTest, LeaveEveryArgumentAsItWas)
{
  const Env env(GetParam());
  for (const Case& c : cases()) {
    if (!c.onMockup && GetParam() == "Mockup_Mockup")
      continue;
    SCOPED_TRACE(c.name);
    Arguments args;
    const Call call = c.make(env, args);
    const std::vector<Held> before = args.held();
    EXPECT_ANY_THROW(call()) << c.name << ": not refused";
    const std::vector<Held> after = args.held();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].chainIndex, before[i].chainIndex) << c.name << ", argument " << i;
      EXPECT_EQ(after[i].scale, before[i].scale) << c.name << ", argument " << i;
      EXPECT_TRUE(after[i].saved == before[i].saved)
          << c.name << ", argument " << i << ": its values changed";
    }
  }
}

TEST_P(FailedCallsTest, BadDevicesAndSortBoundsAreRefusedWhereTheyEnter)
{
  const Env env(GetParam());
  const Device before = env.he->getDefaultDevice();
  for (int id : {1000000, 1000, -1}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(env.he->setDefaultDevice(DEVICE_CPU, id, false), std::invalid_argument);
    EXPECT_EQ(env.he->getDefaultDevice(), before);
    Encoder enc(*env.he);
    EXPECT_THROW(enc.setDefaultDevice(DEVICE_GPU, id), std::invalid_argument);
    EXPECT_EQ(enc.getDefaultDevice(), before);
    const std::shared_ptr<CTile> t = env.tile(-1);
    const Held held = heldBy(*t);
    try {
      t->toDevice(DEVICE_CPU, id);
      ADD_FAILURE() << "toDevice took the device id";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), ("CTile::toDevice: the device id " + std::to_string(id) +
                              " is out of range (expected 0 to 999)")
                                 .c_str());
    }
    EXPECT_TRUE(heldBy(*t).saved == held.saved);
  }
  // The last device of the range is a device.
  env.he->setDefaultDevice(DEVICE_CPU, 999, false);
  EXPECT_EQ(env.he->getDefaultDevice(), Device(DEVICE_CPU, 999));
  env.he->setDefaultDevice(before.getType(), before.getId(), false);

  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double bound : {inf, -inf, nan, 0.0, -1.0, 1e-320}) {
    SCOPED_TRACE(bound);
    const std::shared_ptr<CTileTensor> x = env.tensor(-1);
    const Held held = heldBy(*x);
    try {
      env.tfe->sortAlongDim(*x, batcher(1), 0, 1, 1, bound);
      ADD_FAILURE() << "sortAlongDim took the bound";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("maxPossibleAbsOfDiff must be a positive finite"),
                std::string::npos)
          << e.what();
    }
    EXPECT_TRUE(heldBy(*x).saved == held.saved);
  }
  for (const std::vector<int>& reps : {std::vector<int>{0, 0}, {-1, 2}, {2, -1}}) {
    const std::shared_ptr<CTileTensor> x = env.tensor(-1);
    const Held held = heldBy(*x);
    EXPECT_THROW(env.tfe->sortAlongDim(*x, batcher(1), 0, reps[0], reps[1], 1),
                 std::invalid_argument);
    EXPECT_TRUE(heldBy(*x).saved == held.saved);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends,
                         FailedCallsTest,
                         testing::Values("Mockup_Mockup", "SEAL_CKKS"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           return p.param == "Mockup_Mockup" ? std::string("Mockup")
                                                      : std::string("SealCkks");
                         });

} // namespace
} // namespace kestrova
