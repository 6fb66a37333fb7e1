// The saved encrypted neural network (NeuralNet): a small dense network saved with encrypted and with
// encoded weights (and lazily encoded ones), loaded through the context registry and into a fresh network on
// a mockup context. A refused load leaves the network uninitialised with its empty circuit; one that loads
// must load back as saved.

#include "FuzzSupport.h"

#include "ai/HeProfile.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "math/PlainShape.h"
#include "math/TTShape.h"

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

// Saves one small random network in several forms as seed bytes, then checks any given body
// against NeuralNet. The check puts the shared context's id into the body, tries the registry
// load, and then loads the same bytes into a fresh target. If that load succeeds, the target is
// saved, reloaded into a second network and saved again, and both byte strings must match. Seeds
// and checks share the single context from mockup, so a change to its configuration reaches both.
const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(128, 20, 30, 10);
  return *he;
}

// input [-1, 8] -> dense 6 -> polynomial -> dense 3, random weights.
std::shared_ptr<NeuralNetPlain> denseNetwork()
{
  TensorCircuit arch{TensorCircuitConfig()};
  auto in = arch.addNode(INPUT_NODE, {});
  in->setInputShapes({PlainShape({-1, 8}, 0)});
  auto fc0 = std::make_shared<FcNode>();
  fc0->units = 6;
  arch.addNode(fc0, {in});
  auto poly = std::make_shared<PolyNode>();
  poly->activationType = PolyNode::polyActivation;
  poly->coefs = {0.1, 0.5, 0.25};
  arch.addNode(poly, {fc0});
  auto fc1 = std::make_shared<FcNode>();
  fc1->units = 3;
  arch.addNode(fc1, {poly});
  PlainModelHyperParams p;
  p.setInitRandomWeights(true);
  auto nn = std::make_shared<NeuralNetPlain>();
  nn->initFromArch(p, arch);
  return nn;
}

std::vector<std::string> networkSeeds()
{
  const MockupContext& he = mockup();
  const auto plain = denseNetwork();
  std::vector<std::string> out;
  for (LazyMode lazy : {NONE, LAZY_ENCODING})
    for (bool encrypted : {true, false}) {
      // Lazy encoding is paired only with unencrypted weights, so the two loops give three seeds:
      // NONE encrypted, NONE encoded and LAZY_ENCODING encoded.
      if (lazy == LAZY_ENCODING && encrypted)
        continue;
      const HeProfile profile =
          HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({8, 8, 2}), "regular_3D", 2,
                                   encrypted, false, lazy, he.getContextFileHeaderCode());
      NeuralNet m(he);
      // The same flag went into the profile above, so the profile and the call that fills the
      // network agree.
      if (encrypted)
        m.encodeEncrypt(*plain, profile);
      else
        m.encode(*plain, profile);
      out.push_back(savedBytes([&](std::ostream& o) { m.save(o); }));
    }
  return out;
}

std::vector<FuzzCase> cases()
{
  static const std::vector<FuzzCase> all = {
      {"NeuralNet", [] { return networkSeeds(); },
       [](const std::string& body) {
         const HeContext& he = mockup();
         const std::string input = withContextId(body, he.getContextId());
         {
           // This load has its own stream because reading consumes it; the second load starts
           // again from the input string.
           std::istringstream in(input);
           try {
             Saveable::load(he, in);
           } catch (const std::exception&) {
             // Refused: the load below is the one the seed check counts.
           }
         }
         NeuralNet target(he);
         keepsTargetOnRefusal(
             "NeuralNet", input,
             [&](std::ostream& o) {
               o << target.isInitialized() << ' ' << target.getTensorCircuit().getNumNodes();
             },
             [&](std::istream& in) {
               target.load(in);
               // Compares addresses, not contents: a circuit still pointing at some other network
               // would dangle once that network is destroyed.
               fuzz::require(&target.getTensorCircuit().getNeuralNet() == &target,
                             "a loaded network's circuit is not linked to it");
               std::string first, second;
               // An exception leaving this lambda would look like a refused load, so a failure to
               // save or reload an accepted network is turned into a failed requirement here.
               try {
                 first = savedBytes([&](std::ostream& o) { target.save(o); });
                 NeuralNet again(he);
                 std::istringstream back(first);
                 again.load(back);
                 second = savedBytes([&](std::ostream& o) { again.save(o); });
               } catch (const std::exception&) {
                 fuzz::require(false, "a loaded network does not load back as saved");
               }
               fuzz::require(first == second, "a loaded network does not load back as saved");
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
