// Roads of calls on tiles of a debug context over two backends, against the
// same roads on each backend alone: a road that both backends compute alone
// computes under the debug context, and each side holds what its backend
// alone holds; a call that the debug context refuses leaves the tile as it
// was (its saved form, both sides), and some backend refuses that road alone
// too. The pairs put each backend first and second, so that each side's view
// of chain indexes (OpenFHE_CKKS reports a product's chain index from before
// its deferred rescale; OpenFHE_CKKS and Lattigo_CKKS match chain indexes
// themselves, the mockup and SEAL_CKKS need them matched) meets the other.

#include <gtest/gtest.h>

#include "support/MaxDiff.h"
#include "support/SavedBytes.h"

#include <cctype>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/AbstractEncoder.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int FRACTION = 30;
const int TOP = 4;

HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, TOP, FRACTION, 10);
}

std::shared_ptr<HeContext> contextOf(const std::string& name, DeviceType device)
{
  std::shared_ptr<HeContext> he = HeContext::create(name, requirement());
  he->setDefaultDevice(device, 0);
  return he;
}

// The operands of a road, all of one context: the tile a that the road
// changes, tiles and plaintexts at the top and two levels below it.
struct Operands
{
  Encoder enc;
  CTile a, b, low;
  PTile p, pLow, zeros;
  std::vector<double> y;

  explicit Operands(const HeContext& he) : enc(he), a(he), b(he), low(he), p(he), pLow(he), zeros(he), y(SLOTS)
  {
    std::vector<double> x(SLOTS), z(SLOTS);
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.9 * std::sin(0.37 * i);
      y[i] = 0.5 * std::cos(0.19 * i) + 0.2;
      z[i] = 0.8 * std::sin(0.11 * i + 1);
    }
    enc.encodeEncrypt(a, x);
    enc.encodeEncrypt(b, y);
    enc.encodeEncrypt(low, z, TOP - 2);
    enc.encode(p, z, TOP);
    enc.encode(pLow, y, TOP - 2);
    enc.encode(zeros, std::vector<double>(SLOTS, 0.0), TOP);
  }

  CTile fresh() const
  {
    CTile c(a.getHeContext());
    enc.encodeEncrypt(c, y);
    return c;
  }
};

using Step = std::function<void(Operands&)>;

struct Road
{
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Road>& roads()
{
  static const std::vector<Road> all = {
      {"sums at two chain indexes", {[](Operands& o) { o.a.add(o.b); }, [](Operands& o) { o.a.sub(o.low); }}},
      {"a product", {[](Operands& o) { o.a.multiply(o.b); }}},
      {"a product with a lower tile", {[](Operands& o) { o.a.multiply(o.low); }}},
      {"a lowered tile times a tile above it",
       {[](Operands& o) { o.a.setChainIndex(TOP - 1); }, [](Operands& o) { o.a.multiply(o.b); }}},
      {"a tile times itself", {[](Operands& o) { o.a.multiply(o.a); }}},
      {"a raw product relinearized and rescaled",
       {[](Operands& o) { o.a.multiplyRaw(o.b); }, [](Operands& o) { o.a.relinearize(); },
        [](Operands& o) { o.a.rescale(); }}},
      {"a raw product", {[](Operands& o) { o.a.multiplyRaw(o.b); }}},
      {"a raw product plus a fresh tile",
       {[](Operands& o) { o.a.multiplyRaw(o.b); }, [](Operands& o) { o.a.add(o.fresh()); }}},
      {"two raw products in a row", {[](Operands& o) { o.a.multiplyRaw(o.b); }, [](Operands& o) { o.a.multiplyRaw(o.b); }}},
      {"two raw squares in a row", {[](Operands& o) { o.a.squareRaw(); }, [](Operands& o) { o.a.squareRaw(); }}},
      {"a raw product rotated", {[](Operands& o) { o.a.multiplyRaw(o.b); }, [](Operands& o) { o.a.rotate(1); }}},
      {"a square times a fresh tile", {[](Operands& o) { o.a.square(); }, [](Operands& o) { o.a.multiply(o.fresh()); }}},
      {"a product plus a fresh tile", {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.add(o.fresh()); }}},
      {"a fresh tile minus a product",
       {[](Operands& o) { o.b.multiply(o.low); }, [](Operands& o) { o.a.sub(o.b); }}},
      {"a product times a plaintext at the top",
       {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.multiplyPlain(o.p); }}},
      {"a product plus a plaintext at the top",
       {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.addPlain(o.p); }}},
      {"products of products",
       {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.multiply(o.b); },
        [](Operands& o) { o.a.multiply(o.low); }}},
      {"squares past the depth",
       {[](Operands& o) { o.a.square(); }, [](Operands& o) { o.a.square(); }, [](Operands& o) { o.a.square(); },
        [](Operands& o) { o.a.square(); }, [](Operands& o) { o.a.square(); }}},
      {"a plaintext product at a lower chain index", {[](Operands& o) { o.a.multiplyPlain(o.pLow); }}},
      {"a lowered tile times a plaintext at the top, raw",
       {[](Operands& o) { o.a.setChainIndex(TOP - 2); }, [](Operands& o) { o.a.multiplyPlainRaw(o.p); },
        [](Operands& o) { o.a.rescale(); }}},
      {"a negation minus a lower plaintext", {[](Operands& o) { o.a.negate(); }, [](Operands& o) { o.a.subPlain(o.pLow); }}},
      {"sums and products by constants",
       {[](Operands& o) { o.a.addScalar(0.25); }, [](Operands& o) { o.a.multiplyScalar(0.5); },
        [](Operands& o) { o.a.multiplyScalar(3L); }, [](Operands& o) { o.a.multiplyScalarRaw(2.0); },
        [](Operands& o) { o.a.rescale(); }}},
      {"a product times a constant", {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.multiplyScalar(0.5); }}},
      {"complex constants",
       {[](Operands& o) { o.a.multiplyScalar(std::complex<double>(0.5, 0.5)); },
        [](Operands& o) { o.a.addScalar(std::complex<double>(0.25, -1)); }}},
      {"the imaginary unit twice",
       {[](Operands& o) { o.a.multiplyImaginaryUnit(); }, [](Operands& o) { o.a.multiplyImaginaryUnit(); }}},
      {"the imaginary part nullified", {[](Operands& o) { o.a.nullifyImaginaryPart(); }}},
      {"a conjugate", {[](Operands& o) { o.a.conjugate(); }}},
      {"rotations", {[](Operands& o) { o.a.rotate(3); }, [](Operands& o) { o.a.rotate(-1); }}},
      {"a product rotated", {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.rotate(2); }}},
      {"an inner sum", {[](Operands& o) { o.a.innerSum(); }}},
      {"lowerings", {[](Operands& o) { o.a.setChainIndex(TOP - 1); }, [](Operands& o) { o.a.reduceChainIndex(); },
                     [](Operands& o) { o.a.add(o.b); }}},
      {"a product lowered, times a fresh tile",
       {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.reduceChainIndex(); },
        [](Operands& o) { o.a.multiply(o.fresh()); }}},
      {"a product set to the chain index it reports, plus a tile below it",
       {[](Operands& o) { o.a.multiply(o.b); }, [](Operands& o) { o.a.setChainIndex(o.a.getChainIndex()); },
        [](Operands& o) { o.a.add(o.low); }}},
      {"the last slots of a lowered tile cleared",
       {[](Operands& o) { o.a.setChainIndex(TOP - 1); }, [](Operands& o) { o.a.clearLastNSlots(5); }}},
      {"a scale change", {[](Operands& o) { o.a.multiplyByChangingScale(0.5); }}},
      // Exact zeros: SEAL_CKKS holds the difference of two ciphertexts with
      // the same random part as a transparent ciphertext, which the tile
      // layer encrypts again before it goes on (and before it saves: run
      // saves the tile before every step); then the zero is used.
      {"a tile minus a copy of itself", {[](Operands& o) { o.a.sub(CTile(o.a)); }, [](Operands& o) { o.a.add(o.b); }}},
      {"a tile minus itself", {[](Operands& o) { o.a.sub(o.a); }, [](Operands& o) { o.a.multiply(o.b); }}},
      {"a tile plus its negation",
       {[](Operands& o) {
          CTile n(o.a);
          n.negate();
          o.a.add(n);
        },
        [](Operands& o) { o.a.rotate(1); }}},
      {"a raw difference with a copy of itself, then a raw sum",
       {[](Operands& o) { o.a.subRaw(CTile(o.a)); }, [](Operands& o) { o.a.addRaw(o.b); }}},
      {"a product by the constant 0", {[](Operands& o) { o.a.multiplyScalar(0.0); }, [](Operands& o) { o.a.add(o.b); }}},
      {"a product by the whole number 0", {[](Operands& o) { o.a.multiplyScalar(0); }, [](Operands& o) { o.a.add(o.b); }}},
      {"a raw product by the constant 0", {[](Operands& o) { o.a.multiplyScalarRaw(0.0); }, [](Operands& o) { o.a.rescale(); }}},
      {"a product by a plaintext of zeros",
       {[](Operands& o) { o.a.multiplyPlain(o.zeros); }, [](Operands& o) { o.a.addPlain(o.pLow); }}},
      {"a raw product by a plaintext of zeros",
       {[](Operands& o) { o.a.multiplyPlainRaw(o.zeros); }, [](Operands& o) { o.a.rescale(); }}},
      {"constants that cancel",
       {[](Operands& o) { o.a.multiplyScalar(0.0); }, [](Operands& o) { o.a.addScalar(0.25); },
        [](Operands& o) { o.a.addScalar(-0.25); }, [](Operands& o) { o.a.multiply(o.b); }}},
      {"a plaintext of zeros added and taken away",
       {[](Operands& o) { o.a.subPlain(o.zeros); }, [](Operands& o) { o.a.addPlain(o.zeros); }}},
  };
  return all;
}

// The values a ciphertext of he holds, or, where its backend decrypts it only
// once relinearized (a raw product on Lattigo_CKKS), those of a relinearized
// copy.
std::vector<double> valuesOf(const HeContext& he, const AbstractCiphertext& c)
{
  std::shared_ptr<AbstractEncoder> enc = he.getEncoder();
  try {
    return enc->decryptDecodeDouble(c);
  } catch (const std::exception&) {
    std::shared_ptr<AbstractCiphertext> copy = c.doClone();
    copy->relinearize();
    return enc->decryptDecodeDouble(*copy);
  }
}

// What a road did on a context: computed, or refused at a step.
struct Outcome
{
  bool computed = false;
  size_t step = 0;
  std::string error;
  std::shared_ptr<Operands> operands;
};

// Runs road on he. A refused step must leave the tile it changes as it was.
Outcome run(const HeContext& he, const Road& road)
{
  Outcome out;
  out.operands = std::make_shared<Operands>(he);
  for (size_t i = 0; i < road.steps.size(); ++i) {
    const std::string before = saved(out.operands->a);
    try {
      road.steps[i](*out.operands);
    } catch (const std::exception& e) {
      EXPECT_EQ(saved(out.operands->a), before) << "step " << i << " was refused after changing the tile: " << e.what();
      out.step = i;
      out.error = e.what();
      return out;
    }
  }
  out.computed = true;
  return out;
}

std::string describe(const Outcome& o)
{
  return o.computed ? "computed" : "refused at step " + std::to_string(o.step) + ": " + o.error;
}

struct PairRow
{
  const char* first;
  const char* second;
  DeviceType device;
};

const PairRow PAIRS[] = {
    {"SEAL_CKKS", "Mockup_Mockup", DEVICE_CPU},     {"Mockup_Mockup", "SEAL_CKKS", DEVICE_CPU},
    {"OpenFHE_CKKS", "Mockup_Mockup", DEVICE_CPU},  {"Mockup_Mockup", "OpenFHE_CKKS", DEVICE_CPU},
    {"Lattigo_CKKS", "Mockup_Mockup", DEVICE_CPU},  {"Mockup_Mockup", "Lattigo_CKKS", DEVICE_CPU},
    {"SEAL_CKKS", "OpenFHE_CKKS", DEVICE_CPU},      {"OpenFHE_CKKS", "SEAL_CKKS", DEVICE_CPU},
    {"SEAL_CKKS", "Lattigo_CKKS", DEVICE_CPU},      {"Lattigo_CKKS", "SEAL_CKKS", DEVICE_CPU},
    {"Mockup_Mockup", "Mockup_Mockup", DEVICE_CPU}, {"Mockup_Mockup", "Mockup_Mockup", DEVICE_GPU},
};

// The largest difference between a side of the debug context's tile and the
// tile of its backend alone: two encryptions of the same road at 30
// fractional bits on a ring of 2048. Over 30 runs of the table (8,940
// comparisons) the worst was 3.7e-4 (2^-11.4, OpenFHE_CKKS's raw product
// decrypted before its rescale), then 2.8e-4 (SEAL_CKKS's inner sum of 1,024
// slots); every other road stayed below 7e-5. The tolerance, 2^-9, is 2.4
// bits above the worst; a side that computed something else (a lost rescale,
// another operand, a rotation) differs by about the size of the values (0.1 to 1).
const double TOLERANCE = std::ldexp(1.0, -9);

void checkPair(const PairRow& pair)
{
  std::shared_ptr<HeContext> alone1 = contextOf(pair.first, pair.device);
  std::shared_ptr<HeContext> alone2 = contextOf(pair.second, pair.device);
  std::shared_ptr<HeContext> h1 = contextOf(pair.first, pair.device);
  std::shared_ptr<HeContext> h2 = contextOf(pair.second, pair.device);
  DebugContext debug(*h1, *h2, 1e-3, false);
  debug.setDefaultDevice(pair.device, 0);
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    const Outcome one = run(*alone1, road);
    const Outcome two = run(*alone2, road);
    const Outcome both = run(debug, road);
    if (!both.computed) {
      EXPECT_FALSE(one.computed && two.computed)
          << "refused under the debug context, computed by each backend alone: " << describe(both);
      continue;
    }
    if (!one.computed || !two.computed)
      continue;
    const auto& tile = dynamic_cast<const DebugCiphertext&>(both.operands->a.getImpl());
    const double d1 = maxDiff(valuesOf(*h1, tile.getFirst()), valuesOf(*alone1, one.operands->a.getImpl()));
    const double d2 = maxDiff(valuesOf(*h2, tile.getSecond()), valuesOf(*alone2, two.operands->a.getImpl()));
    EXPECT_LT(d1, TOLERANCE);
    EXPECT_LT(d2, TOLERANCE);
  }
}

} // namespace

class DebugRoadsTest : public testing::TestWithParam<PairRow>
{
};

TEST_P(DebugRoadsTest, RoadsOfEachBackendAloneComputeUnderTheDebugContext)
{
  checkPair(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Pairs, DebugRoadsTest, testing::ValuesIn(PAIRS),
                         [](const testing::TestParamInfo<PairRow>& info) {
                           std::string name = std::string(info.param.first) + "_and_" + info.param.second +
                                              (info.param.device == DEVICE_GPU ? "_on_GPU" : "");
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return name;
                         });
