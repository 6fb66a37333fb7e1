// Roads that left a ciphertext carrying a scale the modulus of its chain
// index cannot hold (a product not yet rescaled brought down to chain index
// 0 wraps around the modulus and decrypts to about 0, with no error), that
// rescaled away the scale a value needs, or that computed on a ciphertext of a
// degree the backend does not handle; scale changes by a factor below 1, which
// leave the integers a ciphertext holds as they were but divide the room of
// every later value, taken where the modulus has that room and refused where
// it has not, and what follows them; and roads that such rules refused where
// nothing could wrap: products of products not relinearized, which were refused only after they
// had changed the tile; and products of products not yet rescaled, which
// carried the cube of the scale and were refused with levels left, or of
// products not relinearized, refused where a relinearization of the operand
// lets them go on at full precision. On every CKKS backend, and on the mockup
// for the latter, each road gives the right values, or is refused before its
// operand changes, with the backend's exception type and words that say what
// would let it go on.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"
#include "support/TextMatchers.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/FunctionEvaluator.h"
#include "support/ShapeFixtures.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;

// A 10-bit integer part at 30 fractional bits, the same at 40 fractional
// bits, and an integer part that leaves 20 bits of room at chain index 0.
const HeConfigRequirement REQUIREMENTS[] = {
    HeConfigRequirement::insecure(SLOTS, 6, 30, 10),
    HeConfigRequirement::insecure(SLOTS, 4, 40, 10),
    HeConfigRequirement::insecure(SLOTS, 4, 30, 20),
};

// What a road ends in on one backend: the right values, or a refusal whose
// message holds says.
struct Outcome
{
  bool values;
  const char* says;
};

const Outcome VALUES{true, ""};
// The end of every refusal of a computation past the depth.
const Outcome PAST_DEPTH{false, "or use a requirement with more multiplication depth"};

// The operand of a road's last call, the values it then holds, and the call.
struct Road
{
  CTile operand;
  std::vector<double> expected;
  std::function<void(CTile&)> last;
};

class Roads;

struct RoadRow
{
  const char* name;
  // A backend may refuse to make the road (Lattigo_CKKS changes no scale;
  // OpenFHE_CKKS and Lattigo_CKKS form no product of a product not
  // relinearized): it then ends there, in the words of its outcome.
  std::function<Road(const Roads&)> make;
  Outcome seal, openFhe, lattigo;
  // The least depth the road needs.
  int minDepth;
  // The tolerance in units of toleranceOf for a product (the measured spread
  // of the road, below).
  double tolerances;
  // The road on the mockup, where it has one.
  std::optional<Outcome> mockup = std::nullopt;
  // Whether the last call rescales a product: on SEAL_CKKS and Lattigo_CKKS
  // the result then stands at the accurate scale of its chain index.
  bool landsOnScale = false;
};

// The operands' values: in [-0.8, 0.8], different in every slot.
class Roads
{
public:
  explicit Roads(const HeContext& he) : he(he), enc(he), x(SLOTS), y(SLOTS), z(SLOTS)
  {
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.5 * std::cos(0.7 * i) + 0.3;
      y[i] = 0.8 * std::sin(1.3 * i);
      z[i] = 0.6 * std::cos(0.11 * i);
    }
  }

  CTile fresh(const std::vector<double>& v, int chainIndex = -1) const
  {
    CTile c(he);
    enc.encodeEncrypt(c, v, chainIndex);
    return c;
  }

  PTile plain(const std::vector<double>& v, int chainIndex) const
  {
    PTile p(he);
    enc.encode(p, v, chainIndex);
    return p;
  }

  // x times y at chainIndex, relinearized and not yet rescaled.
  CTile rawProduct(int chainIndex) const { return rawProduct(x, y, chainIndex); }

  // a times b at chainIndex, relinearized and not yet rescaled.
  CTile rawProduct(const std::vector<double>& a, const std::vector<double>& b, int chainIndex) const
  {
    CTile p = fresh(a, chainIndex).getMultiplyRaw(fresh(b, chainIndex));
    p.relinearize();
    return p;
  }

  // x times the plaintext x of the chain index below the top, raw, at the top
  // chain index: the input of the polynomials below.
  CTile rawPlainProduct() const
  {
    const int top = he.getTopChainIndex();
    return fresh(x, top).getMultiplyPlainRaw(plain(x, top - 1));
  }

  std::vector<double> plus(const std::vector<double>& a, const std::vector<double>& b) const
  {
    return combine(a, b, [](double u, double v) { return u + v; });
  }

  std::vector<double> times(const std::vector<double>& a, const std::vector<double>& b) const
  {
    return combine(a, b, [](double u, double v) { return u * v; });
  }

  std::vector<double> scaled(const std::vector<double>& a, double f) const
  {
    return combine(a, a, [f](double u, double) { return f * u; });
  }

  // x times x times y at the top chain index, two raw products in a row: a
  // ciphertext of 4 polynomials.
  CTile productOfProducts() const
  {
    CTile c = fresh(x);
    c.squareRaw();
    c.multiplyRaw(fresh(y));
    return c;
  }

  // x with its scale changed by factor at chainIndex.
  CTile scaleChanged(int chainIndex, double factor) const
  {
    CTile c = fresh(x, chainIndex);
    c.multiplyByChangingScale(factor);
    return c;
  }

  // The degree-9 sigmoid polynomial of 3x, evaluated on the mockup.
  std::vector<double> sigmoidOf3x() const { return sigmoidOf(scaled(x, 3), SIGMOID_DEGREE_9_POLYNOMIAL); }

  // The sigmoid polynomial of type of the values, evaluated on the mockup.
  static std::vector<double> sigmoidOf(const std::vector<double>& values, SigmoidType type)
  {
    MockupContext mockup;
    mockup.init(HeConfigRequirement::insecure(SLOTS, 12, 40, 10));
    Encoder m(mockup);
    CTile in(mockup), out(mockup);
    m.encodeEncrypt(in, values);
    FunctionEvaluator(mockup).sigmoid(out, in, type);
    return m.decryptDecodeDouble(out);
  }

  // The polynomial of coefs at the values.
  static std::vector<double> polynomialOf(const std::vector<double>& values, const std::vector<double>& coefs)
  {
    std::vector<double> out(values.size(), 0.0);
    for (size_t i = 0; i < values.size(); ++i)
      for (size_t e = coefs.size(); e-- > 0;)
        out[i] = out[i] * values[i] + coefs[e];
    return out;
  }

  // A polynomial of degree 4, evaluated by type, of x times the plaintext x
  // (rawPlainProduct).
  Road polynomialRoad(EvalType type) const
  {
    const std::vector<double> coefs = {0.3, -0.5, 0.7, 0.2, -0.4};
    const Roads* roads = this;
    return Road{rawPlainProduct(), polynomialOf(times(x, x), coefs), [roads, coefs, type](CTile& c) {
                  CTile out(roads->he);
                  FunctionEvaluator(roads->he).polyEval(out, c, coefs, type);
                  c = out;
                }};
  }

  const HeContext& he;
  const Encoder enc;
  std::vector<double> x, y, z;
};

const Outcome RAW_TWICE{false, "multiplyRaw twice without linearization in between"};
const Outcome NO_SCALE_CHANGES{false, "setScale not implemented"};
const Outcome NO_COMPLEX{false, "does not support operations with complex numbers"};
// A product whose operand a scale change raised above the scale of its chain
// index: what lets it go on is the next road of the table.
const Outcome SCALE_BACK{false, "Multiply by the factor with multiply_scalar instead of changing the scale"};
// A scale change that would leave a tile on which a value of the declared
// magnitude wraps: a product by the factor, while a level is left, or more
// depth let it go on.
const Outcome RAISES_ABOVE{false, "to multiply the values by a factor below 1, multiply by it with multiply_scalar"};
const Outcome RAISES_AT_ZERO{false, "at chain index 0 no level is left for a product by the factor"};
// A rescale whose rounding, times powers of the secret key, would exceed the
// precision.
const Outcome PRODUCTS_OF_PRODUCTS{false, "relinearize each product before the next one"};

// The roads. Over 300 runs of the table on every backend, the worst error in
// units of toleranceOf for a product of values up to 1 (at the requirement's
// fractional bits, a ring of twice the slots) was 0.19 on every road but two: the degree-9 sigmoid, whose polynomial
// enlarges the error of its input, 1.05, and the sums and whole-number
// products of a tile whose scale a scale change raised, whose values reach
// 2.8, 0.37. Each tolerance is about two bits or more above its road's worst.
// A road that wraps a scale around the modulus, or rounds a factor away, errs
// by thousands of units or more.
const RoadRow ROWS[] = {
    {"a product not yet rescaled set to chain index 0",
     [](const Roads& r) {
       return Road{r.rawProduct(1), r.times(r.x, r.y), [](CTile& c) { c.setChainIndex(0); }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a product not yet rescaled reduced to chain index 0",
     [](const Roads& r) {
       return Road{r.rawProduct(1), r.times(r.x, r.y), [](CTile& c) { c.reduceChainIndex(); }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a product not yet rescaled at chain index 2 reduced twice",
     [](const Roads& r) {
       return Road{r.rawProduct(2), r.times(r.x, r.y), [](CTile& c) {
                     c.reduceChainIndex();
                     c.reduceChainIndex();
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1},
    {"a product by a constant not yet rescaled at chain index 2 reduced twice",
     [](const Roads& r) {
       CTile c = r.fresh(r.x, 2);
       c.multiplyScalarRaw(0.5);
       return Road{c, r.scaled(r.x, 0.5), [](CTile& t) {
                     t.reduceChainIndex();
                     t.reduceChainIndex();
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1},
    {"a product not yet rescaled at chain index 1 plus a tile at chain index 0",
     [](const Roads& r) {
       const CTile low = r.fresh(r.z, 0);
       return Road{r.rawProduct(1), combine(r.times(r.x, r.y), r.z, [](double u, double v) { return u + v; }),
                   [low](CTile& c) { c.add(low); }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a raw product by a plaintext at chain index 0",
     [](const Roads& r) {
       const PTile p = r.plain(r.y, 0);
       return Road{r.fresh(r.x, 0), r.x, [p](CTile& c) { c.multiplyPlainRaw(p); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"a raw product by a constant at chain index 0",
     [](const Roads& r) { return Road{r.fresh(r.x, 0), r.x, [](CTile& c) { c.multiplyScalarRaw(0.5); }}; },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"rescales of a fresh tile",
     [](const Roads& r) {
       return Road{r.fresh(r.x), r.x, [](CTile& c) {
                     const int top = c.getChainIndex();
                     c.rescale();
                     c.rescaleRaw();
                     if (c.getChainIndex() != top)
                       ADD_FAILURE() << "a rescale that is not needed took a chain index";
                   }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"rescales of a product already rescaled",
     [](const Roads& r) {
       CTile c = r.fresh(r.x);
       c.multiply(r.fresh(r.y));
       return Road{c, r.times(r.x, r.y), [](CTile& t) {
                     t.rescale();
                     t.rescaleRaw();
                   }};
     },
     VALUES, VALUES, VALUES, 1, 1},
    {"a raw square of a raw square",
     [](const Roads& r) {
       CTile c = r.fresh(r.x);
       c.squareRaw();
       return Road{c, r.times(r.times(r.x, r.x), r.times(r.x, r.x)), [](CTile& t) { t.squareRaw(); }};
     },
     VALUES, VALUES, RAW_TWICE, 2, 1},
    // A product not yet rescaled at chain index 1 stands at the edge of what
    // its modulus holds with the declared integer part: no scale change raises
    // it there. At chain index 2 it does, and the lowering lands on the scale
    // of chain index 0.
    {"a product at chain index 1 whose scale a scale change doubled",
     [](const Roads& r) {
       return Road{r.rawProduct(1), r.times(r.x, r.y), [](CTile& c) { c.multiplyByChangingScale(0.5); }};
     },
     RAISES_ABOVE, RAISES_ABOVE, NO_SCALE_CHANGES, 1, 1},
    {"a product at chain index 2 whose scale a scale change doubled, set to chain index 0",
     [](const Roads& r) {
       const std::vector<double> half = r.scaled(r.times(r.x, r.y), 0.5);
       return Road{r.rawProduct(2), half, [](CTile& c) {
                     c.multiplyByChangingScale(0.5);
                     c.setChainIndex(0);
                   }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 2, 1},
    {"the degree-9 sigmoid of a tile whose scale a scale change divided by 3",
     [](const Roads& r) {
       const Roads* roads = &r;
       return Road{r.fresh(r.x), r.sigmoidOf3x(), [roads](CTile& c) {
                     CTile in = c, out(roads->he);
                     in.multiplyByChangingScale(3);
                     FunctionEvaluator(roads->he).sigmoid(out, in, SIGMOID_DEGREE_9_POLYNOMIAL);
                     c = out;
                   }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 6, 4},
    {"two raw products by plaintexts at chain index 1",
     [](const Roads& r) {
       CTile c = r.fresh(r.x, 1);
       c.multiplyPlainRaw(r.plain(r.y, 1));
       const PTile p = r.plain(r.z, 1);
       return Road{c, r.times(r.x, r.y), [p](CTile& t) { t.multiplyPlainRaw(p); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a raw product by a plaintext at chain index 1, then a product",
     [](const Roads& r) {
       CTile c = r.fresh(r.x, 1);
       c.multiplyPlainRaw(r.plain(r.y, 1));
       const CTile other = r.fresh(r.z, 1);
       return Road{c, r.times(r.x, r.y), [other](CTile& t) { t = t.getMultiply(other); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a product not yet rescaled at chain index 2 times itself, raw",
     [](const Roads& r) {
       const std::vector<double> xy = r.times(r.x, r.y);
       return Road{r.rawProduct(2), r.times(xy, xy), [](CTile& c) {
                     const CTile self = c;
                     c.multiplyRaw(self);
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1},
    {"a square at chain index 0",
     [](const Roads& r) { return Road{r.fresh(r.x, 0), r.x, [](CTile& c) { c.square(); }}; },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"a product by a plaintext at chain index 0",
     [](const Roads& r) {
       const PTile p = r.plain(r.y, 0);
       return Road{r.fresh(r.x, 0), r.x, [p](CTile& c) { c.multiplyPlain(p); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    {"squares past the depth",
     [](const Roads& r) {
       // As many squares as the depth (OpenFHE_CKKS keeps the last one at
       // chain index 1, not yet rescaled), then one more.
       CTile c = r.fresh(r.x);
       std::vector<double> v = r.x;
       for (int i = 0; i < r.he.getTopChainIndex(); ++i) {
         c.square();
         v = r.times(v, v);
       }
       return Road{c, v, [](CTile& t) { t.square(); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 0, 1},
    // A scale change by a factor c at most 1 leaves the integers a ciphertext
    // holds and multiplies its values by c, but divides the room of every
    // later value by c: at chain index 0, where a fresh tile's scale is the
    // largest at which the modulus holds the declared integer part, a sum or
    // a constant within it would wrap. Above it the modulus has room.
    {"a scale change by a factor 0.25 at chain index 0",
     [](const Roads& r) {
       return Road{r.fresh(r.x, 0), r.scaled(r.x, 0.25), [](CTile& c) { c.multiplyByChangingScale(0.25); }};
     },
     RAISES_AT_ZERO, RAISES_AT_ZERO, NO_SCALE_CHANGES, 0, 1, VALUES},
    {"a scale change by a factor 0.25 at chain index 1",
     [](const Roads& r) {
       return Road{r.fresh(r.x, 1), r.scaled(r.x, 0.25), [](CTile& c) { c.multiplyByChangingScale(0.25); }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 1, 1, VALUES},
    {"sums, whole-number products, a rotation, a save and a load of a tile whose scale a scale change raised at "
     "chain index 1",
     [](const Roads& r) {
       std::vector<double> v = r.scaled(r.x, -0.25 * 2 * 7);
       std::rotate(v.begin(), v.begin() + 3, v.end());
       const Roads* roads = &r;
       return Road{r.scaleChanged(1, 0.25), v, [roads](CTile& c) {
                     c.add(CTile(c));
                     c.multiplyScalar(7);
                     c.negate();
                     c.rotate(3);
                     std::stringstream saved;
                     c.save(saved);
                     CTile loaded(roads->he);
                     loaded.load(saved);
                     c = loaded;
                   }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 1, 2, VALUES},
    {"a tile whose scale a scale change raised at chain index 1 plus a tile at chain index 0",
     [](const Roads& r) {
       const CTile low = r.fresh(r.z, 0);
       return Road{r.scaleChanged(1, 0.25), combine(r.scaled(r.x, 0.25), r.z, [](double u, double v) { return u + v; }),
                   [low](CTile& c) { c.add(low); }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 1, 1, VALUES},
    // Operands whose scales the modulus holds, but not the product of them: a
    // square of a tile with values up to 2^integerPartPrecision at twice the
    // scale of chain index 1 would wrap around its modulus. What lets it go on
    // is the next road.
    {"a square of a tile whose scale a scale change doubled at chain index 1",
     [](const Roads& r) {
       return Road{r.scaleChanged(1, 0.5), r.times(r.scaled(r.x, 0.5), r.scaled(r.x, 0.5)),
                   [](CTile& c) { c.square(); }};
     },
     SCALE_BACK, SCALE_BACK, NO_SCALE_CHANGES, 1, 1, VALUES},
    {"the same square with the scale set back first and the factor taken by a product, at chain index 2",
     [](const Roads& r) {
       return Road{r.scaleChanged(2, 0.5), r.times(r.scaled(r.x, 0.5), r.scaled(r.x, 0.5)), [](CTile& c) {
                     c.multiplyByChangingScale(2);
                     c.multiplyScalar(0.5);
                     c.square();
                   }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 2, 1, VALUES},
    // Products of products not relinearized (4 polynomials): a product by a
    // plaintext, rescaled right after it, keeps its precision.
    {"a product by a plaintext of a product of products not relinearized",
     [](const Roads& r) {
       const PTile p = r.plain(r.z, r.he.getTopChainIndex());
       return Road{r.productOfProducts(), r.times(r.times(r.times(r.x, r.x), r.y), r.z),
                   [p](CTile& c) { c.multiplyPlain(p); }};
     },
     VALUES, VALUES, RAW_TWICE, 1, 1, VALUES},
    {"a product by a constant of a product of products not relinearized",
     [](const Roads& r) {
       return Road{r.productOfProducts(), r.scaled(r.times(r.times(r.x, r.x), r.y), 0.7),
                   [](CTile& c) { c.multiplyScalar(0.7); }};
     },
     VALUES, VALUES, RAW_TWICE, 1, 1, VALUES},
    {"a product of products not relinearized times the imaginary unit, twice",
     [](const Roads& r) {
       return Road{r.productOfProducts(), r.scaled(r.times(r.times(r.x, r.x), r.y), -1), [](CTile& c) {
                     c.multiplyImaginaryUnit();
                     c.multiplyImaginaryUnit();
                   }};
     },
     VALUES, NO_COMPLEX, RAW_TWICE, 2, 1, VALUES},
    {"a product of products not relinearized with its last slots cleared",
     [](const Roads& r) {
       std::vector<double> v = r.times(r.times(r.x, r.x), r.y);
       std::fill(v.end() - 3, v.end(), 0.0);
       return Road{r.productOfProducts(), v, [](CTile& c) { c.clearLastNSlots(3); }};
     },
     VALUES, VALUES, RAW_TWICE, 1, 1, VALUES},
    {"a tile tensor's product by a constant of a product of products not relinearized",
     [](const Roads& r) {
       const Roads* roads = &r;
       return Road{r.productOfProducts(), r.scaled(r.times(r.times(r.x, r.x), r.y), 0.7), [roads](CTile& c) {
                     CTileTensor t =
                         CTileTensor::internalCreateFromCTileVector(roads->he, completeShape({1, SLOTS}, {1, SLOTS}), {c});
                     t.multiplyScalar(0.7);
                     c = t.getTileByFlatIndex(0);
                   }};
     },
     VALUES, VALUES, RAW_TWICE, 1, 1, VALUES},
    // Products of a product not yet rescaled (relinearized), with levels
    // left: the operand is rescaled first, so that the product starts from
    // the scale of its chain index and, rescaled, lands on the next one's (a
    // square of a raw product, formed at the cube of the scale, left a product
    // that the next one refused with levels left).
    {"a raw product squared twice",
     [](const Roads& r) {
       CTile p = r.rawProduct(r.he.getTopChainIndex());
       p.square();
       const std::vector<double> xy = r.times(r.x, r.y), v = r.times(xy, xy);
       return Road{p, r.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, 3, 1, VALUES, true},
    {"a raw product times a fresh tile, squared",
     [](const Roads& r) {
       const int top = r.he.getTopChainIndex();
       CTile p = r.rawProduct(top);
       p.multiply(r.fresh(r.z, top));
       const std::vector<double> v = r.times(r.times(r.x, r.y), r.z);
       return Road{p, r.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, 3, 1, VALUES, true},
    {"a raw product times a raw product",
     [](const Roads& r) {
       const int top = r.he.getTopChainIndex();
       const CTile q = r.rawProduct(r.z, r.x, top);
       return Road{r.rawProduct(top), r.times(r.times(r.x, r.y), r.times(r.z, r.x)),
                   [q](CTile& c) { c.multiply(q); }};
     },
     VALUES, VALUES, VALUES, 2, 1, VALUES, true},
    {"a fresh tile times a raw product, raw, relinearized and rescaled",
     [](const Roads& r) {
       const int top = r.he.getTopChainIndex();
       const CTile q = r.rawProduct(top);
       return Road{r.fresh(r.z, top), r.times(r.z, r.times(r.x, r.y)), [q](CTile& c) {
                     c.multiplyRaw(q);
                     c.relinearize();
                     c.rescale();
                   }};
     },
     VALUES, VALUES, VALUES, 2, 1, VALUES, true},
    {"a raw product by a plaintext, squared",
     [](const Roads& r) {
       const int top = r.he.getTopChainIndex();
       CTile p = r.rawProduct(top);
       p.multiplyPlain(r.plain(r.z, top));
       const std::vector<double> v = r.times(r.times(r.x, r.y), r.z);
       return Road{p, r.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, 3, 1, VALUES, true},
    {"a raw product by a constant, squared",
     [](const Roads& r) {
       CTile p = r.rawProduct(r.he.getTopChainIndex());
       p.multiplyScalar(0.5);
       const std::vector<double> v = r.scaled(r.times(r.x, r.y), 0.5);
       return Road{p, r.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, 3, 1, VALUES, true},
    {"a raw product by a constant, raw, then by a plaintext",
     [](const Roads& r) {
       const int top = r.he.getTopChainIndex();
       CTile p = r.rawProduct(top);
       p.multiplyScalarRaw(0.5);
       const PTile z = r.plain(r.z, top);
       return Road{p, r.times(r.scaled(r.times(r.x, r.y), 0.5), r.z), [z](CTile& c) { c.multiplyPlain(z); }};
     },
     VALUES, VALUES, VALUES, 3, 1, VALUES, true},
    {"a raw product plus itself, squared twice",
     [](const Roads& r) {
       CTile p = r.rawProduct(r.he.getTopChainIndex());
       p.add(CTile(p));
       p.square();
       const std::vector<double> s = r.scaled(r.times(r.x, r.y), 2), v = r.times(s, s);
       return Road{p, r.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, VALUES, 3, 2, VALUES, true},
    // A product not yet rescaled whose scale a scale change lowered is still
    // one: rescaled first, as its scale alone no longer says (a tile whose
    // scale a scale change raised is not, and is multiplied at its scale).
    // Its values reach 41 at a tenth of the scale: over 10 runs of the table
    // the worst error was 10.6 units.
    {"a raw product whose scale a scale change lowered by 10, squared",
     [](const Roads& r) {
       CTile p = r.rawProduct(r.he.getTopChainIndex());
       p.multiplyByChangingScale(10);
       const std::vector<double> v = r.scaled(r.times(r.x, r.y), 10);
       return Road{p, r.times(v, v), [](CTile& c) { c.square(); }};
     },
     VALUES, VALUES, NO_SCALE_CHANGES, 2, 40, VALUES},
    // The polynomials of a raw product by a plaintext, each kind.
    {"a polynomial of a raw product by a plaintext, Paterson-Stockmeyer",
     [](const Roads& r) { return r.polynomialRoad(PATERSONSTOCKMAYER); },
     VALUES, VALUES, VALUES, 6, 2, VALUES},
    {"a polynomial of a raw product by a plaintext, by its powers",
     [](const Roads& r) { return r.polynomialRoad(EFFICIENT_POWERS); },
     VALUES, VALUES, VALUES, 6, 2, VALUES},
    {"a polynomial of a raw product by a plaintext, at the least depth",
     [](const Roads& r) { return r.polynomialRoad(MIN_DEPTH); },
     VALUES, VALUES, VALUES, 6, 2, VALUES},
    {"a polynomial of a raw product by a plaintext, for numerical stability",
     [](const Roads& r) { return r.polynomialRoad(NUMERICAL_STABILITY); },
     VALUES, VALUES, VALUES, 6, 2, VALUES},
    {"the degree-7 sigmoid of a raw product by a plaintext",
     [](const Roads& r) {
       const Roads* roads = &r;
       return Road{r.rawPlainProduct(), Roads::sigmoidOf(r.times(r.x, r.x), SIGMOID_DEGREE_7_POLYNOMIAL),
                   [roads](CTile& c) {
                     CTile out(roads->he);
                     FunctionEvaluator(roads->he).sigmoid(out, c, SIGMOID_DEGREE_7_POLYNOMIAL);
                     c = out;
                   }};
     },
     VALUES, VALUES, VALUES, 6, 4, VALUES},
    // No level is left below the product of a product not yet rescaled at
    // chain index 1: its rescale takes it to chain index 0.
    {"a raw product at chain index 1 squared",
     [](const Roads& r) {
       const std::vector<double> xy = r.times(r.x, r.y);
       return Road{r.rawProduct(1), r.times(xy, xy), [](CTile& c) { c.square(); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a fresh tile at chain index 1 times a raw product there, raw",
     [](const Roads& r) {
       const CTile q = r.rawProduct(1);
       return Road{r.fresh(r.z, 1), r.times(r.z, r.times(r.x, r.y)), [q](CTile& c) { c.multiplyRaw(q); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a raw product at chain index 1 by a plaintext",
     [](const Roads& r) {
       const PTile z = r.plain(r.z, 1);
       return Road{r.rawProduct(1), r.times(r.times(r.x, r.y), r.z), [z](CTile& c) { c.multiplyPlain(z); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
    {"a raw product at chain index 1 by a constant, raw",
     [](const Roads& r) {
       return Road{r.rawProduct(1), r.scaled(r.times(r.x, r.y), 0.5), [](CTile& c) { c.multiplyScalarRaw(0.5); }};
     },
     PAST_DEPTH, PAST_DEPTH, PAST_DEPTH, 1, 1},
};

std::string savedBytes(const CTile& c)
{
  std::stringstream s;
  c.save(s);
  return s.str();
}

// The type of a refusal of each backend: SEAL_CKKS passes its evaluator's
// std::invalid_argument through, the others refuse a computation past the
// depth with std::runtime_error (the mockup with std::invalid_argument). A
// scale refused where it is set is std::invalid_argument on every backend.
bool isBackendRefusal(const std::string& backend, const std::exception& e, const Outcome& want)
{
  if (backend == "SEAL_CKKS" || backend == "Mockup_Mockup" || want.says == RAISES_ABOVE.says ||
      want.says == RAISES_AT_ZERO.says)
    return dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
  return dynamic_cast<const std::runtime_error*>(&e) != nullptr;
}

// Walks every road of the table on backend, with each requirement.
void walkRoads(const std::string& backend)
{
  const bool report = std::getenv("KESTROVA_REPORT_ERRORS") != nullptr;
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    SCOPED_TRACE("requirement of depth " + std::to_string(req.multiplicationDepth) + ", " +
                 std::to_string(req.fractionalPartPrecision) + " fractional bits, " +
                 std::to_string(req.integerPartPrecision) + " integer bits");
    std::shared_ptr<HeContext> he = HeContext::create(backend, req);
    const Roads roads(*he);
    const double unit =
        toleranceOf(2 * SLOTS, req.fractionalPartPrecision, 1, true, false);
    for (const RoadRow& row : ROWS) {
      if (req.multiplicationDepth < row.minDepth)
        continue;
      SCOPED_TRACE(row.name);
      const std::optional<Outcome> outcome = backend == "SEAL_CKKS"      ? row.seal
                                             : backend == "OpenFHE_CKKS" ? row.openFhe
                                             : backend == "Lattigo_CKKS" ? row.lattigo
                                                                         : row.mockup;
      if (!outcome)
        continue;
      const Outcome want = *outcome;
      std::optional<Road> made;
      try {
        made.emplace(row.make(roads));
      } catch (const std::exception& e) {
        EXPECT_FALSE(want.values) << e.what();
        EXPECT_TRUE(HasSubstr(e.what(), want.says)) << e.what();
        continue;
      }
      Road& road = *made;
      const std::string before = savedBytes(road.operand);
      std::string refusal;
      bool typed = true;
      try {
        road.last(road.operand);
      } catch (const std::exception& e) {
        refusal = e.what();
        typed = isBackendRefusal(backend, e, want);
      }
      if (want.values) {
        EXPECT_EQ(refusal, "");
        if (!refusal.empty())
          continue;
        // A ciphertext not relinearized is decrypted from a relinearized copy
        // (Lattigo decrypts degree 1 only).
        CTile c = road.operand;
        if (backend != "SEAL_CKKS")
          c.relinearize();
        const double error = maxDiff(roads.enc.decryptDecodeDouble(c), road.expected);
        EXPECT_LT(error, row.tolerances * unit);
        if (report)
          std::cout << "ERROR " << backend << " " << req.fractionalPartPrecision << "/"
                    << req.integerPartPrecision << " " << row.name << " " << error / unit << std::endl;
        if (row.landsOnScale && (backend == "SEAL_CKKS" || backend == "Lattigo_CKKS")) {
          const int ci = road.operand.getChainIndex();
          // Where a landing by one prime is not precise on Lattigo_CKKS (its
          // rounding, about one part in the scale, times a value of the
          // declared part, 2^(i - 1), is above half a fresh encryption's
          // error, the ring degree over the scale), an operand lowered by one
          // chain index keeps the scale its landing leaves, at most that
          // rounding below its target (one part in the scale, over primes
          // near it), and a product of it (a square: twice) as far below.
          const bool kept = backend == "Lattigo_CKKS" &&
                            std::ldexp(1.0, req.integerPartPrecision - 1) > 2 * SLOTS;
          EXPECT_NEAR(road.operand.getScale() / he->getAccurateScale(ci), 1.0,
                      kept ? 4 / he->getAccurateScale(ci) : 1e-9)
              << "a rescaled product left the scale of chain index " << ci;
        }
        continue;
      }
      EXPECT_TRUE(typed) << refusal;
      EXPECT_TRUE(HasSubstr(refusal, want.says)) << refusal;
      if (want.says == PAST_DEPTH.says) {
        EXPECT_TRUE(HasSubstr(refusal, "chain index"));
      }
      EXPECT_TRUE(savedBytes(road.operand) == before) << "the refused call changed its operand";
    }
  }
}

class ScalesTheModulusHoldsTest : public testing::TestWithParam<std::string>
{
};

TEST_P(ScalesTheModulusHoldsTest, EveryRoadGivesTheValuesOrIsRefusedBeforeItsOperandChanges)
{
  walkRoads(GetParam());
}

// The mockup computes on the exact values, with no scale to carry: the roads
// it has give their values.
TEST(ScalesTheModulusHoldsMockup, EveryRoadGivesTheValues)
{
  walkRoads("Mockup_Mockup");
}

// A constant is encoded at a scale too (a product's at the level's, a sum's
// at the ciphertext's): one that the modulus there cannot hold would wrap
// around it and leave values of about 1e22 with no error. Every backend
// refuses it as its encoder refuses such a value, before the tile changes;
// a product by a whole number (taken at scale 1) is exact.
TEST_P(ScalesTheModulusHoldsTest, ConstantsTheModulusCannotHoldAreRefusedBeforeTheTileChanges)
{
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    std::shared_ptr<HeContext> he = HeContext::create(GetParam(), req);
    const Roads roads(*he);
    for (int ci : {1, he->getTopChainIndex()}) {
      SCOPED_TRACE("chain index " + std::to_string(ci) + " of depth " + std::to_string(req.multiplicationDepth));
      const std::vector<std::pair<std::string, std::function<void(CTile&)>>> calls = {
          {"addScalar 1e300", [](CTile& t) { t.addScalar(1e300); }},
          {"addScalar nan", [](CTile& t) { t.addScalar(std::nan("")); }},
          {"multiplyScalar 1e300", [](CTile& t) { t.multiplyScalar(1e300); }},
          {"multiplyScalar inf", [](CTile& t) { t.multiplyScalar(HUGE_VAL); }},
          {"multiplyScalarRaw 1e300", [](CTile& t) { t.multiplyScalarRaw(1e300); }}};
      for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        CTile t = roads.fresh(roads.x, ci);
        const std::string before = savedBytes(t);
        EXPECT_THROW(call(t), std::invalid_argument);
        EXPECT_TRUE(savedBytes(t) == before) << "the refused call changed its tile";
      }
      CTile t = roads.fresh(roads.x, ci);
      t.multiplyScalar(1000);
      std::vector<double> expected = roads.x;
      for (double& v : expected)
        v *= 1000;
      EXPECT_LT(maxDiff(roads.enc.decryptDecodeDouble(t), expected), 1e-2);
    }
  }
}

// A product of products not relinearized (4 polynomials) arises on SEAL_CKKS
// where a product not relinearized was rescaled and then multiplied raw (a
// product not yet rescaled of 3 polynomials is relinearized and rescaled
// before a product of it). A rescale of it that would leave about the scale
// of its chain index would bring the rounding times the cube of the secret
// key into the values: refused, before the rescale or the product that would
// take it there. Rescaled right after a product by a plaintext, at a larger
// scale, it keeps its values.
TEST(ScalesTheModulusHoldsSeal, RescalesOfProductsOfProductsThatWouldLoseThePrecisionAreRefusedFirst)
{
  for (const HeConfigRequirement& req : REQUIREMENTS) {
    SCOPED_TRACE("requirement of " + std::to_string(req.fractionalPartPrecision) + " fractional bits");
    std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", req);
    const Roads r(*he);
    const int top = he->getTopChainIndex();
    const PTile z = r.plain(r.z, top);
    const auto productOfProducts = [&] {
      CTile c = r.fresh(r.x);
      c.squareRaw();
      c.rescale();
      c.multiplyRaw(r.fresh(r.y, c.getChainIndex()));
      EXPECT_EQ(c.getSize(), 4u);
      return c;
    };
    // Over 300 runs the worst error of the product by a plaintext was 3.4
    // units of toleranceOf for a product (the rescale of the square not
    // relinearized costs some bits): the bound, 12, is close to two bits
    // above it.
    CTile timesZ = productOfProducts();
    timesZ.multiplyPlain(z);
    const std::vector<double> xxyz = r.times(r.times(r.times(r.x, r.x), r.y), r.z);
    const double unit = toleranceOf(2 * SLOTS, req.fractionalPartPrecision, 1, true, false);
    const double error = maxDiff(r.enc.decryptDecodeDouble(timesZ), xxyz);
    if (std::getenv("KESTROVA_REPORT_ERRORS") != nullptr)
      std::cout << "ERROR SEAL_CKKS " << req.fractionalPartPrecision << " a product of products by a plaintext "
                << error / unit << std::endl;
    EXPECT_LT(error, 12 * unit);
    struct Refused
    {
      const char* name;
      std::function<CTile()> make;
      std::function<void(CTile&)> last;
    };
    const Refused roads[] = {
        {"rescaled down to about the scale of its chain index", [&] { return timesZ; },
         [](CTile& c) { c.rescale(); }},
        {"brought to the scale of its chain index, then multiplied by a plaintext",
         [&] {
           CTile c = productOfProducts();
           c.multiplyByChangingScale(c.getScale() / he->getAccurateScale(c.getChainIndex()));
           return c;
         },
         [&](CTile& c) { c.multiplyPlain(z); }}};
    for (const Refused& road : roads) {
      SCOPED_TRACE(road.name);
      CTile c = road.make();
      const std::string before = savedBytes(c);
      EXPECT_TRUE(HasSubstr(messageOf<std::invalid_argument>([&] { road.last(c); }), PRODUCTS_OF_PRODUCTS.says));
      EXPECT_TRUE(savedBytes(c) == before) << "the refused call changed its operand";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ScalesTheModulusHoldsTest,
                         testing::Values("SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(0, info.param.find('_'));
                         });

// SEAL_CKKS adds a plaintext of the ciphertext's scale only: every plaintext
// sum or difference of another scale is refused before the ciphertext
// changes, naming the operation, the chain index and both scales.
TEST(ScalesTheModulusHoldsSeal, PlaintextSumsOfAnotherScaleNameTheOperationAndBothScales)
{
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", REQUIREMENTS[0]);
  const Roads roads(*he);
  const CTile c = roads.fresh(roads.x, 3);
  Encoder other(*he);
  other.setDefaultScale(he->getAccurateScale(3) * 2);
  PTile p(*he);
  other.encode(p, roads.y, 3);
  const std::vector<std::pair<std::string, std::function<void(CTile&)>>> sums = {
      {"addPlain", [&](CTile& t) { t.addPlain(p); }},
      {"addPlain", [&](CTile& t) { t.addPlainRaw(p); }},
      {"subPlain", [&](CTile& t) { t.subPlain(p); }},
      {"subPlain", [&](CTile& t) { t.subPlainRaw(p); }}};
  for (const auto& entry : sums) {
    const std::string& name = entry.first;
    const std::function<void(CTile&)>& sum = entry.second;
    CTile t = c;
    std::ostringstream scales;
    scales.precision(17);
    scales << t.getScale() << " and " << p.getScale();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { sum(t); }),
              "scale mismatch: SealCkksCiphertext::" + name +
                  " - the ciphertext and the plaintext at chain index 3 have the scales " + scales.str() +
                  "; SEAL_CKKS adds and subtracts operands of one chain index at one scale only: encode the "
                  "plaintext at the ciphertext's scale (the encoder's set_default_scale)");
    EXPECT_TRUE(savedBytes(t) == savedBytes(c));
  }
}

} // namespace
