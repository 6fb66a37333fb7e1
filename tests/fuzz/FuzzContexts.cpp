// Contexts of every backend that saves them (SEAL, Lattigo and OpenFHE without and with rotation keys, OpenFHE of a small
// insecure ring, mockup with its tracking base, a deep one with unset precisions, debug, OpenFHE BGV; the empty backend
// saves and loads no contexts), their secret keys and secret-key seeds. A context is loaded into a new,
// uninitialised context of its backend; a secret key into a context loaded from the saved context (which
// has no secret key yet), with the input's headers naming that context.

#include "FuzzSupport.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/PublicFunctions.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheBgvContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/seal/SealCkksContext.h"

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::require;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextIds;

namespace {

/// A context with the contexts it wraps (the debug backend compares two inner contexts).
struct Live
{
  std::shared_ptr<HeContext> first, second;
  std::shared_ptr<HeContext> he;

  /// The ids of the contexts whose secret keys a saved key holds, in the order it holds them.
  std::vector<int> keyContextIds() const
  {
    if (first)
      return {first->getContextId(), second->getContextId()};
    return {he->getContextId()};
  }
};

/// The public functions saved with a context: no rotation keys, so a saved SEAL context stays small.
const PublicFunctions& fewKeys()
{
  static const PublicFunctions pf = [] {
    PublicFunctions p;
    p.setRotate(NO_ROTATIONS);
    p.setConjugate(CONJUGATION_SUPPORT_FALSE);
    return p;
  }();
  return pf;
}

/// Two rotation keys, saved with the context.
const PublicFunctions& twoRotations()
{
  static const PublicFunctions pf = [] {
    PublicFunctions p;
    p.setRotate(CUSTOM_ROTATIONS);
    p.setRotationSteps({1, -2});
    p.setConjugate(CONJUGATION_SUPPORT_FALSE);
    return p;
  }();
  return pf;
}

/// One backend: how to make an uninitialised context of it, the requirement of the saved one and the public
/// functions it is saved with.
struct Backend
{
  const char* name;
  std::function<Live()> blank;
  HeConfigRequirement requirement;
  const PublicFunctions* saved = &fewKeys();
};

HeConfigRequirement withFunctions(HeConfigRequirement req, const PublicFunctions& pf)
{
  req.publicFunctions = pf;
  return req;
}

/// A BGV requirement: two rotation keys, plaintext modulus t (which the crypto-context record carries).
HeConfigRequirement withPlaintextModulus(HeConfigRequirement req, int t)
{
  req.publicFunctions = twoRotations();
  req.plaintextModulus = t;
  return req;
}

template <class C>
Live plain()
{
  return {nullptr, nullptr, std::make_shared<C>()};
}

Live debug()
{
  Live l{std::make_shared<MockupContext>(), std::make_shared<MockupContext>(), nullptr};
  l.he = std::make_shared<DebugContext>(*l.first, *l.second, 0, false);
  return l;
}

const std::vector<Backend>& backends()
{
  static const std::vector<Backend> all = {
      {"seal", plain<SealCkksContext>, HeConfigRequirement::insecure(1024, 2, 50, 10)},
      {"lattigo", plain<LattigoContext>, HeConfigRequirement::insecure(1024, 3, 40, 10)},
      {"lattigo-rotations", plain<LattigoContext>,
       withFunctions(HeConfigRequirement::insecure(1024, 3, 40, 10), twoRotations()), &twoRotations()},
      {"openfhe", plain<OpenFheCkksContext>, withFunctions(HeConfigRequirement::insecure(512, 2, 40, 10), fewKeys())},
      {"openfhe-rotations", plain<OpenFheCkksContext>,
       withFunctions(HeConfigRequirement::insecure(512, 2, 40, 10), twoRotations()), &twoRotations()},
      // Fewer slots than the backend supports: an insecure ring that its init makes and its load accepts.
      {"openfhe-small", plain<OpenFheCkksContext>, withFunctions(HeConfigRequirement::insecure(16, 1, 40, 10), fewKeys())},
      {"mockup", plain<MockupContext>, HeConfigRequirement::insecure(16, 4, 20, 30)},
      // A depth past the run statistics' chain indexes and unset precisions, which init accepts.
      {"mockup-deep", plain<MockupContext>, HeConfigRequirement::insecure(16, 150, -1, -1)},
      {"debug", debug, HeConfigRequirement::insecure(16, 4, 20, 30)},
      {"openfhe-bgv", plain<OpenFheBgvContext>, withPlaintextModulus(HeConfigRequirement::insecure(512, 2, 40, 10), 12289),
       &twoRotations()},
  };
  return all;
}

/// What a refused load must leave as it was: the state flags, and the public part when initialised.
void describe(const HeContext& he, std::ostream& out)
{
  out << he.isInitialized() << ' ' << he.hasSecretKey() << ' ' << he.getContextId() << '\n';
  if (!he.isInitialized())
    return;
  // A backend that saves its rotation keys all or none (OpenFHE) refuses the smaller set: then the
  // context's own public functions.
  try {
    std::ostringstream few;
    he.save(few, fewKeys());
    out << few.str();
  } catch (const std::invalid_argument&) {
    he.save(out, he.getHeConfigRequirement().publicFunctions);
  }
}

/// The saved context, secret key and seed of one backend (built once).
struct Saved
{
  std::string context, key, seed;
};

const Saved& savedOf(const Backend& b)
{
  static std::map<std::string, Saved> cache;
  auto it = cache.find(b.name);
  if (it != cache.end())
    return it->second;
  Live l = b.blank();
  l.he->init(b.requirement);
  Saved s;
  s.context = savedBytes([&](std::ostream& o) { l.he->save(o, *b.saved); });
  // A backend without secret keys (or seeds) refuses to save one: its seeds are then the context alone.
  try {
    s.key = savedBytes([&](std::ostream& o) { l.he->saveSecretKey(o); });
  } catch (const std::exception&) {
  }
  try {
    s.seed = savedBytes([&](std::ostream& o) { l.he->saveSecretKey(o, true); });
  } catch (const std::exception&) {
  }
  return cache.emplace(b.name, s).first->second;
}

/// A context of the backend loaded from its saved bytes.
Live loaded(const Backend& b)
{
  Live l = b.blank();
  std::istringstream in(savedOf(b).context);
  l.he->load(in);
  require(l.he->isInitialized() && !l.he->hasSecretKey(), "a saved context does not load as it should");
  return l;
}

/// The seed of a secret-key case: the saved key or seed it loads; a backend without seeds gets the key
/// instead (refused in the body for its form).
std::vector<std::string> keySeeds(const Backend& b, bool seedOnly)
{
  const Saved& s = savedOf(b);
  return {seedOnly && !s.seed.empty() ? s.seed : s.key};
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = [] {
    std::vector<FuzzCase> out;
    for (const Backend& b : backends()) {
      const Backend* bp = &b;
      out.push_back({std::string(b.name) + "-context", [bp] { return std::vector<std::string>{savedOf(*bp).context}; },
                     [bp](const std::string& body) {
                       Live l = bp->blank();
                       keepsTargetOnRefusal(
                           "context", body, [&](std::ostream& o) { describe(*l.he, o); },
                           [&](std::istream& in) { l.he->load(in); });
                     }});
      for (bool seedOnly : {false, true}) {
        out.push_back({std::string(b.name) + (seedOnly ? "-seed" : "-secretkey"),
                       [bp, seedOnly] { return keySeeds(*bp, seedOnly); },
                       [bp, seedOnly](const std::string& body) {
                         Live l = loaded(*bp);
                         keepsTargetOnRefusal(
                             "secret key", withContextIds(body, l.keyContextIds()), [&](std::ostream& o) { describe(*l.he, o); },
                             [&](std::istream& in) { l.he->loadSecretKey(in, seedOnly); });
                       }});
      }
    }
    return out;
  }();
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
