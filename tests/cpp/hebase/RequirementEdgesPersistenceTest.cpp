// Requirements at the edges of what each backend's init accepts (the smallest and largest slot counts,
// slot counts that are not powers of two, depth 0 and the deepest chains, the precisions at their bounds,
// security levels, a small bootstrappable context): every one is either refused where the context is
// created, with a message that says what is wrong, or makes a context that saves and loads back with its
// secret key into one that saves the same bytes, and under which the created context's tiles (one of them
// without a random part) decrypt to the same values, as its own tiles do under the created one. (The
// requirement's own bounds, which every backend applies first, are walked in InputChecksTest.)

#include <gtest/gtest.h>

#include "support/TextMatchers.h"

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"

using namespace kestrova;

namespace {

// A new context of the backend initialised with a requirement, and one loaded from a saved context.
struct Backend
{
  std::function<std::shared_ptr<HeContext>(const HeConfigRequirement&)> create;
  std::function<std::shared_ptr<HeContext>(std::istream&)> load;
  bool integers = false; // BGV: integer slot values
  bool values = true;    // the circuit recorder holds no values and no keys of its own
};

// A registered backend, created and loaded through the registry.
Backend registered(const std::string& name)
{
  return {[name](const HeConfigRequirement& req) { return HeContext::create(name, req); },
          [](std::istream& in) { return loadHeContext(in); }};
}

// A backend constructed directly.
template <class C>
Backend direct()
{
  return {[](const HeConfigRequirement& req) {
            auto he = std::make_shared<C>();
            he->init(req);
            return std::shared_ptr<HeContext>(he);
          },
          [](std::istream& in) {
            auto he = std::make_shared<C>();
            he->load(in);
            return std::shared_ptr<HeContext>(he);
          }};
}

// A debug context over two mockup contexts, which it owns.
class OwningDebugContext : public DebugContext
{
public:
  OwningDebugContext(std::shared_ptr<MockupContext> a, std::shared_ptr<MockupContext> b)
      : DebugContext(*a, *b, 1e-6, false), first(std::move(a)), second(std::move(b))
  {
  }

private:
  std::shared_ptr<MockupContext> first, second;
};

Backend debugOverMockups()
{
  auto make = [] {
    return std::make_shared<OwningDebugContext>(std::make_shared<MockupContext>(), std::make_shared<MockupContext>());
  };
  return {[make](const HeConfigRequirement& req) {
            auto he = make();
            he->init(req);
            return std::shared_ptr<HeContext>(he);
          },
          [make](std::istream& in) {
            auto he = make();
            he->load(in);
            return std::shared_ptr<HeContext>(he);
          }};
}

Backend backendOf(const std::string& name)
{
  if (name == "OpenFHE_BGV") {
    Backend b = direct<OpenFheBgvContext>();
    b.integers = true;
    return b;
  }
  if (name == "Circuit") {
    Backend b = direct<CircuitContext>();
    b.values = false;
    return b;
  }
  if (name == "Debug")
    return debugOverMockups();
  return registered(name);
}

struct Edge
{
  const char* backend;
  int slots, depth, fractional, integer;
  // What the refusal at creation says; empty when the context must round-trip.
  std::string refusal;
  // Large rings and deep chains keep only the public key (no relinearisation, rotation or
  // conjugation keys) to stay fast.
  bool fewKeys = false;
  int securityLevel = 0;
  bool bootstrappable = false;
};

std::string describe(const Edge& e)
{
  return std::string(e.backend) + ": " + std::to_string(e.slots) + " slots, depth " + std::to_string(e.depth) +
         ", precision " + std::to_string(e.fractional) + "+" + std::to_string(e.integer) + ", security " +
         std::to_string(e.securityLevel) + (e.bootstrappable ? ", bootstrappable" : "");
}

HeConfigRequirement requirementOf(const Edge& e)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(e.slots, e.depth, e.fractional, e.integer);
  req.securityLevel = e.securityLevel;
  req.bootstrappable = e.bootstrappable;
  // A configuration of its own, so that the context's own checks are reached (a backend without a default
  // configuration would refuse for want of one).
  if (e.bootstrappable && std::string(e.backend) == "OpenFHE_BGV") {
    BootstrapConfig config;
    config.targetChainIndex = 1;
    req.bootstrapConfig = config;
  }
  req.plaintextModulus = 65537;
  if (e.fewKeys) {
    req.publicFunctions.setRelinearize(false);
    req.publicFunctions.setRotate(NO_ROTATIONS);
    req.publicFunctions.setConjugate(CONJUGATION_SUPPORT_FALSE);
  }
  return req;
}

const std::string infeasible = "Given configuration requirement is not feasible";
const std::string lattigoInfeasible = "Lattigo does not support the requested requirements.";

std::vector<Edge> edges()
{
  return {
      // SEAL: any ring the engine builds (from degree 2), depth up to what its primes allow; i + f at most 60,
      // and an integer part that leaves the values room at chain index 0.
      {"SEAL_CKKS", 1, 0, 40, 10, ""},
      {"SEAL_CKKS", 2, 1, 40, 10, ""},
      {"SEAL_CKKS", 16, 0, 40, 10, ""},
      {"SEAL_CKKS", 512, 2, 40, 10, ""},
      {"SEAL_CKKS", 65536, 0, 40, 10, "", true},
      {"SEAL_CKKS", 600, 0, 40, 10, "poly_modulus_degree is invalid"},
      {"SEAL_CKKS", 131072, 0, 40, 10, "poly_modulus_degree is invalid"},
      {"SEAL_CKKS", 1024, 50, 40, 10, "", true},
      {"SEAL_CKKS", 1024, 100, 40, 10, "bit_sizes is invalid"},
      {"SEAL_CKKS", 1024, 2, 20, 1, ""},
      {"SEAL_CKKS", 1024, 2, 20, 0, "an integer part of 0 bits leaves the values no room at chain index 0"},
      {"SEAL_CKKS", 1024, 2, 50, 10, ""},
      {"SEAL_CKKS", 1024, 2, 51, 10, infeasible},
      {"SEAL_CKKS", 8192, 2, 40, 10, "", false, 256},
      {"SEAL_CKKS", 8192, 2, 40, 10, "Security level above 256 not supported", false, 257},
      // OpenFHE CKKS: rings of 8 to 131072 at security level 0, fewer slots than the 512 it supports
      // among them; primes of 28 to 60 bits; depths up to 49; an integer part of at least 2 bits.
      {"OpenFHE_CKKS", 4, 1, 40, 10, ""},
      {"OpenFHE_CKKS", 256, 2, 40, 10, ""},
      {"OpenFHE_CKKS", 65536, 1, 40, 10, "", true},
      {"OpenFHE_CKKS", 2, 0, 40, 10, "the number of slots must be a power of two from 4 to 65536, but is 2"},
      {"OpenFHE_CKKS", 600, 0, 40, 10, "the number of slots must be a power of two from 4 to 65536, but is 600"},
      {"OpenFHE_CKKS", 131072, 0, 40, 10,
       "the number of slots must be a power of two from 4 to 65536, but is 131072"},
      {"OpenFHE_CKKS", 512, 30, 40, 10, "", true},
      {"OpenFHE_CKKS", 512, 49, 40, 10, "", true},
      {"OpenFHE_CKKS", 512, 50, 40, 10, infeasible},
      {"OpenFHE_CKKS", 512, 2, 28, 2, ""},
      {"OpenFHE_CKKS", 512, 2, 28, 1, "an integer part of 1 bit leaves the values no room at chain index 0"},
      {"OpenFHE_CKKS", 512, 2, 27, 10, infeasible},
      {"OpenFHE_CKKS", 512, 2, 50, 10, ""},
      {"OpenFHE_CKKS", 512, 2, 51, 10, infeasible},
      {"OpenFHE_CKKS", 8192, 2, 40, 10, "", false, 256},
      {"OpenFHE_CKKS", 256, 2, 40, 10, infeasible, false, 128},
      {"OpenFHE_CKKS", 8192, 2, 40, 10, "Security level above 256 not supported", false, 257},
      {"OpenFHE_CKKS", 64, 20, 40, 10, "", false, 0, true},
      // OpenFHE BGV: the rings of CKKS that pack t = 65537, depths up to 49.
      {"OpenFHE_BGV", 4, 0, 40, 10, ""},
      {"OpenFHE_BGV", 256, 2, 40, 10, ""},
      {"OpenFHE_BGV", 16384, 0, 40, 10, "", true},
      {"OpenFHE_BGV", 32768, 0, 40, 10, "The plaintext modulus 65537 does not support packing"},
      {"OpenFHE_BGV", 2, 0, 40, 10, "the ring dimension 4 is not a power of two in [8, 131072]"},
      {"OpenFHE_BGV", 600, 0, 40, 10, "the ring dimension 1200 is not a power of two in [8, 131072]"},
      {"OpenFHE_BGV", 512, 49, 40, 10, "", true},
      {"OpenFHE_BGV", 512, 50, 40, 10, "the multiplicative depth 50 is above 49"},
      {"OpenFHE_BGV", 512, 2, -1, -1, ""},
      {"OpenFHE_BGV", 512, 2, 40, 10, "OpenFheBgvContext does not support bootstrapping", false, 0, true},
      // Lattigo: its supported slot range at security level 0, depth up to 33, 16 to 60 bits.
      {"Lattigo_CKKS", 512, 0, 40, 10, ""},
      {"Lattigo_CKKS", 32768, 0, 40, 10, "", true},
      {"Lattigo_CKKS", 256, 0, 40, 10, lattigoInfeasible},
      {"Lattigo_CKKS", 600, 0, 40, 10, lattigoInfeasible},
      {"Lattigo_CKKS", 65536, 0, 40, 10, lattigoInfeasible},
      {"Lattigo_CKKS", 1024, 33, 40, 10, "", true},
      {"Lattigo_CKKS", 1024, 34, 40, 10, lattigoInfeasible},
      {"Lattigo_CKKS", 1024, 2, 20, 0, ""},
      {"Lattigo_CKKS", 1024, 2, 50, 10, ""},
      {"Lattigo_CKKS", 1024, 2, 51, 10, lattigoInfeasible},
      {"Lattigo_CKKS", 1024, 2, 15, 0, lattigoInfeasible},
      {"Lattigo_CKKS", 1024, 2, -1, 10,
       lattigoInfeasible + " Given configuration requirement is not feasible: the fractional part precision must be "
                           "at least 16 bits, but is -1"},
      // The mockup: any slot count, depth and precision of the requirement, unset precisions included.
      {"Mockup_Mockup", 1, 0, 40, 10, ""},
      {"Mockup_Mockup", 600, 2, 40, 10, ""},
      {"Mockup_Mockup", 65536, 0, 40, 10, ""},
      {"Mockup_Mockup", 512, 101, 40, 10, ""},
      {"Mockup_Mockup", 512, 10000, 40, 10, ""},
      {"Mockup_Mockup", 512, 2, -1, -1, ""},
      {"Mockup_Mockup", 512, 2, 1000, 0, ""},
      {"Mockup_Mockup", 512, 2, 0, 1000, ""},
      {"Mockup_Mockup", 512, 2, 40, 10, infeasible, false, 128},
      // The circuit recorder and the debug context over two mockups.
      {"Circuit", 1, 0, -1, -1, ""},
      {"Circuit", 600, 10000, 1000, 1000, ""},
      {"Debug", 600, 10000, -1, -1, ""},
  };
}

// The first slot values of a tile: small enough for every chain (an integer part of 1 bit holds values
// below 1), integers for BGV.
std::vector<double> valuesFor(const HeContext& he, bool integers)
{
  std::vector<double> v(static_cast<size_t>(std::min(he.slotCount(), 8)));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = integers ? static_cast<double>(i) - 3 : 0.25 * std::cos(static_cast<double>(i));
  return v;
}

// Saves the context, its secret key and tiles, loads them into a new context of the backend and expects
// the same context and values back; a tile encrypted by the loaded context decrypts under the created one.
void expectRoundTrip(const Backend& backend, HeContext& he, int fractional)
{
  std::stringstream context, key, tile, bare;
  he.save(context);
  std::vector<double> values{1.0};
  if (backend.values) {
    he.saveSecretKey(key);
    values = valuesFor(he, backend.integers);
  }
  CTile t(he);
  Encoder(he).encodeEncrypt(t, values, -1);
  t.save(tile);
  // t - (t - p) has no random part left, as a fresh encryption of the smallest rings now and then has:
  // where the backend refreshes such a ciphertext (when it is computed and when it is saved), it must
  // keep p.
  const bool refreshes = backend.values && he.getTraits().supportsHandleTransparentCiphertexts();
  if (refreshes) {
    PTile p(he);
    Encoder(he).encode(p, values, -1);
    CTile zeros = t;
    zeros.subPlain(p);
    CTile same = t;
    same.sub(zeros);
    same.save(bare);
  }

  std::shared_ptr<HeContext> loaded = backend.load(context);
  EXPECT_EQ(loaded->getContextId(), he.getContextId());
  EXPECT_EQ(loaded->slotCount(), he.slotCount());
  EXPECT_EQ(loaded->getTopChainIndex(), he.getTopChainIndex());
  EXPECT_TRUE(loaded->getHeConfigRequirement() == he.getHeConfigRequirement());
  std::stringstream again;
  loaded->save(again);
  EXPECT_TRUE(again.str() == context.str());
  CTile back(*loaded);
  back.load(tile);
  EXPECT_EQ(back.getChainIndex(), t.getChainIndex());
  if (!backend.values)
    return;
  loaded->loadSecretKey(key);
  // CKKS keeps about the fractional precision less a few bits.
  const double tolerance = backend.integers ? 0 : (fractional > 0 && fractional < 30 ? std::ldexp(1.0, 12 - fractional) : 1e-3);
  auto expectValues = [&](const HeContext& owner, const CTile& c, const char* what) {
    SCOPED_TRACE(what);
    const std::vector<double> got = Encoder(owner).decryptDecodeDouble(c);
    ASSERT_GE(got.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
      EXPECT_NEAR(got[i], values[i], tolerance) << i;
  };
  expectValues(*loaded, back, "a tile of the created context");
  if (refreshes) {
    CTile bareBack(*loaded);
    bareBack.load(bare);
    expectValues(*loaded, bareBack, "a tile without a random part");
  }

  std::stringstream reverse;
  CTile u(*loaded);
  Encoder(*loaded).encodeEncrypt(u, values, -1);
  u.save(reverse);
  CTile forth(he);
  forth.load(reverse);
  expectValues(he, forth, "a tile of the loaded context");
}

} // namespace

TEST(RequirementEdgesPersistenceTest, EveryCreatedContextLoadsBackAndEveryOtherIsRefusedAtCreation)
{
  for (const Edge& e : edges()) {
    SCOPED_TRACE(describe(e));
    const Backend backend = backendOf(e.backend);
    const HeConfigRequirement req = requirementOf(e);
    std::shared_ptr<HeContext> he;
    const std::string err = errorOf([&] { he = backend.create(req); });
    if (!e.refusal.empty()) {
      EXPECT_TRUE(HasSubstr(err, e.refusal));
      EXPECT_EQ(he, nullptr);
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(errorOf([&] { expectRoundTrip(backend, *he, e.fractional); }), "");
  }
}

// The data-less context of dry runs is never saved, whatever its requirement: nothing it makes could
// fail to load.
TEST(RequirementEdgesPersistenceTest, TheEmptyContextIsNeverSaved)
{
  EmptyContext he;
  he.init(HeConfigRequirement::insecure(600, 10000, -1, -1));
  std::stringstream s;
  EXPECT_EQ(errorOf([&] { he.save(s); }), "Not implemented");
}
