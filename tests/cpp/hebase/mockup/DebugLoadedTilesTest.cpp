// Tiles, plaintexts and tile tensors of a debug context saved and loaded
// back take part in every operation that the objects they were saved from
// take part in, as either operand: the two sides of a loaded object stand on
// the device of the sides of a fresh one (the context's default device),
// over a real backend and the mockup, two mockups, and on a default device
// other than the CPU. Loaded objects of the simulated contexts themselves
// stand there too, whatever loads them.

#include <gtest/gtest.h>

#include "support/CkksTolerance.h"
#include "support/MaxDiff.h"

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/DebugPlaintext.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"

using namespace kestrova;

namespace {

const int SLOTS = 1024;
const int FRACTION = 30;

HeConfigRequirement requirement()
{
  return HeConfigRequirement::insecure(SLOTS, 6, FRACTION, 10);
}

template <class T>
std::string savedBytes(const T& object)
{
  std::stringstream s;
  object.save(s);
  return s.str();
}

template <class T>
T loaded(const HeContext& he, const T& object)
{
  std::stringstream s(savedBytes(object));
  T back(he);
  back.load(s);
  return back;
}

// A debug context over two contexts of the registered backends named, on the
// default device given.
struct DebugPair
{
  std::shared_ptr<HeContext> first;
  std::shared_ptr<HeContext> second;
  std::shared_ptr<DebugContext> he;

  DebugPair(const std::string& firstName, const std::string& secondName, DeviceType device)
      : first(HeContext::create(firstName, requirement())),
        second(HeContext::create(secondName, requirement())),
        he(std::make_shared<DebugContext>(*first, *second, 1e-3, false))
  {
    he->setDefaultDevice(device, 0);
  }
};

// The values of the operands: x in a loaded tile, y in fresh tiles and
// plaintexts.
struct Values
{
  std::vector<double> x, y;
  Values() : x(SLOTS), y(SLOTS)
  {
    for (int i = 0; i < SLOTS; ++i) {
      x[i] = 0.9 * std::sin(0.37 * i);
      y[i] = 0.5 * std::cos(0.19 * i) + 0.2;
    }
  }
};

// The operands one case uses: a tile loaded back (with load_ctile's road,
// Saveable::load into a new tile), a fresh tile, a fresh plaintext and a
// plaintext loaded back, all at the top chain index.
struct Operands
{
  Operands(const HeContext& he, const Values& v) : enc(he), loadedTile(he), fresh(he), plain(he), loadedPlain(he)
  {
    CTile original(he);
    enc.encodeEncrypt(original, v.x);
    loadedTile = loaded(he, original);
    enc.encodeEncrypt(fresh, v.y);
    enc.encode(plain, v.y, he.getTopChainIndex());
    loadedPlain = loaded(he, plain);
  }

  Encoder enc;
  CTile loadedTile, fresh;
  PTile plain, loadedPlain;
};

// c after f.
template <class F>
CTile after(CTile c, F f)
{
  f(c);
  return c;
}

std::vector<double> zip(const std::vector<double>& a, const std::vector<double>& b, double (*f)(double, double))
{
  return combine(a, b, f);
}

struct OperationRow
{
  const char* name;
  // The result of the operation on the operands, and the values it holds.
  std::function<std::pair<CTile, std::vector<double>>(const HeContext&, Operands&, const Values&)> run;
};

const OperationRow OPERATIONS[] = {
    {"the loaded tile plus a fresh tile",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(after(o.loadedTile, [&](CTile& c) { c.add(o.fresh); }), zip(v.x, v.y, [](double a, double b) { return a + b; }));
     }},
    {"the loaded tile minus a fresh tile",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(after(o.loadedTile, [&](CTile& c) { c.sub(o.fresh); }), zip(v.x, v.y, [](double a, double b) { return a - b; }));
     }},
    {"the loaded tile times a fresh tile",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(o.loadedTile.getMultiply(o.fresh),
                             zip(v.x, v.y, [](double a, double b) { return a * b; }));
     }},
    {"a fresh tile plus the loaded tile",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(after(o.fresh, [&](CTile& c) { c.add(o.loadedTile); }), zip(v.x, v.y, [](double a, double b) { return a + b; }));
     }},
    {"a fresh tile times the loaded tile",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(o.fresh.getMultiply(o.loadedTile),
                             zip(v.x, v.y, [](double a, double b) { return a * b; }));
     }},
    {"the loaded tile squared",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(after(o.loadedTile, [](CTile& c) { c.square(); }), zip(v.x, v.x, [](double a, double b) { return a * b; }));
     }},
    {"the loaded tile plus a fresh plaintext",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(after(o.loadedTile, [&](CTile& c) { c.addPlain(o.plain); }),
                             zip(v.x, v.y, [](double a, double b) { return a + b; }));
     }},
    {"the loaded tile minus a loaded plaintext",
     [](const HeContext&, Operands& o, const Values& v) {
       CTile r = o.loadedTile;
       r.subPlain(o.loadedPlain);
       return std::make_pair(r, zip(v.x, v.y, [](double a, double b) { return a - b; }));
     }},
    {"the loaded tile times a fresh plaintext",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(o.loadedTile.getMultiplyPlain(o.plain),
                             zip(v.x, v.y, [](double a, double b) { return a * b; }));
     }},
    {"a fresh tile times a loaded plaintext",
     [](const HeContext&, Operands& o, const Values& v) {
       return std::make_pair(o.fresh.getMultiplyPlain(o.loadedPlain),
                             zip(v.y, v.y, [](double a, double b) { return a * b; }));
     }},
    {"the loaded tile plus and times constants",
     [](const HeContext&, Operands& o, const Values& v) {
       CTile r = o.loadedTile;
       r.addScalar(0.25);
       r.multiplyScalar(0.5);
       r.multiplyScalar(3L);
       return std::make_pair(r, zip(v.x, v.x, [](double a, double) { return 1.5 * (a + 0.25); }));
     }},
    {"the loaded tile rotated, plus a fresh tile",
     [](const HeContext&, Operands& o, const Values& v) {
       CTile r = o.loadedTile;
       r.rotate(3);
       r.add(o.fresh);
       std::vector<double> expected(SLOTS);
       for (int i = 0; i < SLOTS; ++i)
         expected[i] = v.x[(i + 3) % SLOTS] + v.y[i];
       return std::make_pair(r, expected);
     }},
    {"the loaded tile saved and loaded again into an existing tile, plus a fresh tile",
     [](const HeContext& he, Operands& o, const Values& v) {
       CTile again = loaded(he, o.loadedTile);
       CTile existing = o.fresh;
       std::stringstream s(savedBytes(again));
       existing.load(s);
       existing.add(o.fresh);
       return std::make_pair(existing, zip(v.x, v.y, [](double a, double b) { return a + b; }));
     }},
    {"a loaded product plus another",
     [](const HeContext& he, Operands& o, const Values& v) {
       CTile product = loaded(he, o.loadedTile.getMultiply(o.fresh));
       product.add(loaded(he, o.fresh.getMultiply(o.loadedTile)));
       return std::make_pair(product, zip(v.x, v.y, [](double a, double b) { return 2 * a * b; }));
     }},
};

struct PairRow
{
  const char* first;
  const char* second;
  DeviceType device;
};

const PairRow PAIRS[] = {
    {"SEAL_CKKS", "Mockup_Mockup", DEVICE_CPU},
    {"Mockup_Mockup", "SEAL_CKKS", DEVICE_CPU},
    {"OpenFHE_CKKS", "Mockup_Mockup", DEVICE_CPU},
    {"Lattigo_CKKS", "Mockup_Mockup", DEVICE_CPU},
    {"Mockup_Mockup", "Mockup_Mockup", DEVICE_CPU},
    {"Mockup_Mockup", "Mockup_Mockup", DEVICE_GPU},
};

std::string nameOf(const PairRow& p)
{
  return std::string(p.first) + " and " + p.second + (p.device == DEVICE_GPU ? " on GPU0" : " on CPU0");
}

// The tolerance: a product and a rotation at 30 fractional bits on a ring of
// 2048 (toleranceOf). Over 100 runs of the table the worst error was 0.03
// units (SEAL_CKKS); a tile whose sides were apart fails the debug
// comparison at 1e-3, 14 units.
const double TOLERANCE = toleranceOf(2 * SLOTS, FRACTION, 1.5, true, true);

TEST(DebugLoadedTilesTest, LoadedTilesAndPlaintextsTakePartInEveryOperation)
{
  const Values v;
  for (const PairRow& pair : PAIRS) {
    SCOPED_TRACE(nameOf(pair));
    const DebugPair d(pair.first, pair.second, pair.device);
    const HeContext& he = *d.he;
    for (const OperationRow& op : OPERATIONS) {
      SCOPED_TRACE(op.name);
      Operands o(he, v);
      try {
        auto [result, expected] = op.run(he, o, v);
        EXPECT_LT(maxDiff(o.enc.decryptDecodeDouble(result), expected), TOLERANCE);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    // Both sides of a loaded tile and plaintext stand where those of a fresh
    // one stand.
    Operands o(he, v);
    const auto& fresh = dynamic_cast<const DebugCiphertext&>(o.fresh.getImpl());
    const auto& tile = dynamic_cast<const DebugCiphertext&>(o.loadedTile.getImpl());
    const auto& plain = dynamic_cast<const DebugPlaintext&>(o.loadedPlain.getImpl());
    for (const Device& d2 : {tile.getFirst().getCurrentDevice(), tile.getSecond().getCurrentDevice(),
                             plain.getFirst().getCurrentDevice(), plain.getSecond().getCurrentDevice()}) {
      EXPECT_EQ(d2, fresh.getSecond().getCurrentDevice());
    }
  }
}

TEST(DebugLoadedTilesTest, LoadedTileTensorsTakePartInSumsAndProducts)
{
  for (const PairRow& pair : PAIRS) {
    SCOPED_TRACE(nameOf(pair));
    const DebugPair d(pair.first, pair.second, pair.device);
    const HeContext& he = *d.he;
    const TTEncoder enc(he);
    DoubleTensor a({4, 3}), b({4, 3});
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j) {
        a.at(i, j) = 0.1 * (i - j);
        b.at(i, j) = 0.05 * (i + j) - 0.2;
      }
    const TTShape shape({4, SLOTS / 4});
    CTileTensor ca(he), cb(he);
    enc.encodeEncrypt(ca, shape, a);
    enc.encodeEncrypt(cb, shape, b);
    std::stringstream saved(savedBytes(ca));
    std::shared_ptr<CTileTensor> back = loadCTileTensor(he, saved);
    back->add(cb);
    back->multiply(cb);
    const DoubleTensor got = enc.decryptDecodeDouble(*back);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(got.at(i, j), (a.at(i, j) + b.at(i, j)) * b.at(i, j), TOLERANCE) << i << "," << j;
  }
}

// Whatever loads an object of a simulated context (a tile, a side of a debug
// ciphertext, a caller of the backend object itself), it stands on the
// context's default device, where the context's encoders put a fresh one.
TEST(DebugLoadedTilesTest, LoadedSimulatedObjectsStandOnTheDefaultDevice)
{
  for (const char* backend : {"Mockup", "Empty"}) {
    for (DeviceType device : {DEVICE_CPU, DEVICE_GPU}) {
      SCOPED_TRACE(std::string(backend) + (device == DEVICE_GPU ? " on GPU0" : " on CPU0"));
      std::shared_ptr<HeContext> he = std::string(backend) == "Mockup"
                                          ? HeContext::create("Mockup_Mockup", requirement())
                                          : std::make_shared<EmptyContext>();
      if (std::string(backend) == "Empty")
        he->init(requirement());
      he->setDefaultDevice(device, 0);
      const Encoder enc(*he);
      CTile c(*he);
      enc.encodeEncrypt(c, std::vector<double>{1, 2, 3});
      PTile p(*he);
      enc.encode(p, std::vector<double>{1, 2, 3}, he->getTopChainIndex());

      std::stringstream cs, ps;
      c.getImpl().save(cs);
      p.getImpl().save(ps);
      std::shared_ptr<AbstractCiphertext> cipher = he->createAbstractCipher();
      std::shared_ptr<AbstractPlaintext> plain = he->createAbstractPlain();
      cipher->load(cs);
      plain->load(ps);
      EXPECT_EQ(cipher->getCurrentDevice(), Device(device, 0));
      EXPECT_EQ(plain->getCurrentDevice(), Device(device, 0));
      cipher->add(c.getImpl());
      cipher->addPlain(*plain);
      cipher->multiplyPlain(p.getImpl());
    }
  }
}

} // namespace
