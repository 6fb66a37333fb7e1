// The completely random forests' saved objects: the encrypted forest "Crf" on a mockup context and the plain
// forest "CrfPlain", each through the context registry and into an object that a refused load must leave as
// it was (as its saved bytes show). Seeds are the library's own saves of small forests, fitted and not, and
// of their plain forests. What loads must work on: an encrypted forest loads back as saved and decrypts when
// it is fitted; a plain forest loads back as saved and predicts on one-hot samples of its columns.
#include "FuzzSupport.h"

#include "ai/random_forest/Crf.h"
#include "ai/random_forest/CrfPlain.h"
#include "ai/random_forest/PredictorDescription.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"

#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 8, 30, 10));
    return c;
  }();
  return *he;
}

std::vector<PredictorDescription> forestPredictors()
{
  return {PredictorDescription(0, {0, 1, 2}), PredictorDescription(1, {3, 4, 5})};
}

// One-hot samples of the predictors above and their labels.
void forestData(DoubleTensor& x, DoubleTensor& y)
{
  const int n = 6;
  x = DoubleTensor(std::vector<int>{n, 6});
  y = DoubleTensor(std::vector<int>{n, 1});
  for (int s = 0; s < n; ++s) {
    x.at(s, s % 3) = 1;
    x.at(s, 3 + (s * 2) % 3) = 1;
    y.at(s, 0) = s % 2;
  }
}

std::shared_ptr<Crf> forest(int numTrees, int depth, bool fitted)
{
  auto crf = std::make_shared<Crf>(mockup());
  crf->setHyperParams(numTrees, depth, forestPredictors(), 11);
  if (fitted) {
    DoubleTensor x, y;
    forestData(x, y);
    CTileTensor cx(mockup()), cy(mockup());
    crf->encodeEncryptInput(cx, cy, x, y);
    crf->fit(cx, cy);
  }
  return crf;
}

// A small forest's saved bytes as the state of a refusal check; an unconfigured forest cannot be saved.
void crfState(const Crf& crf, std::ostream& out)
{
  if (crf.areHyperParamsSet())
    crf.save(out);
  else
    out << "unconfigured";
}

// A loaded plain forest predicts on samples of its own width, one-hot per predictor where it can.
void plainPredicts(const CrfPlain& plain)
{
  const int cols = plain.getNumInputCols();
  if (cols == 0 || cols > 64 || plain.getTrees().size() * (plain.getTrees().empty() ? 0 : plain.getTrees()[0].size()) > 4096)
    return;
  DoubleTensor x(std::vector<int>{2, cols});
  for (const auto& p : plain.getPredictors())
    if (!p.getColumns().empty())
      x.at(0, *p.getColumns().begin()) = 1;
  DoubleTensor out;
  try {
    plain.predictProba(out, x);
    plain.predict(out, x);
    if (!plain.getTrees().empty())
      plain.predictCountAllTrees(out, x);
  } catch (const std::invalid_argument&) {
    // Overlapping predictors make a sample that is not one-hot: refused, as it should be.
  } catch (const std::exception&) {
    fuzz::require(false, "a loaded plain forest fails to predict");
  }
}

std::vector<FuzzCase> cases()
{
  static const std::vector<FuzzCase> all = {
      {"Crf",
       [] {
         std::vector<std::string> out;
         for (const auto& [trees, depth, fitted] :
              std::vector<std::tuple<int, int, bool>>{{2, 2, true}, {1, 1, true}, {2, 3, false}}) {
           const auto crf = forest(trees, depth, fitted);
           out.push_back(savedBytes([&](std::ostream& o) { crf->save(o); }));
         }
         return out;
       },
       [](const std::string& body) {
         const std::string input = withContextId(body, mockup().getContextId());
         {
           std::istringstream in(input);
           try {
             Saveable::load(mockup(), in);
           } catch (const std::exception&) {
             // Refused: the load below is the one the seed check counts.
           }
         }
         auto target = forest(1, 1, true);
         keepsTargetOnRefusal(
             "Crf", input, [&](std::ostream& o) { crfState(*target, o); },
             [&](std::istream& in) {
               target->load(in);
               std::string first, second;
               try {
                 first = savedBytes([&](std::ostream& o) { target->save(o); });
                 Crf again(mockup());
                 std::istringstream back(first);
                 again.load(back);
                 second = savedBytes([&](std::ostream& o) { again.save(o); });
               } catch (const std::exception&) {
                 fuzz::require(false, "a loaded forest does not save and load back");
               }
               fuzz::require(second == first, "a loaded forest does not load back as saved");
               if (target->getIsFit()) {
                 try {
                   target->decryptDecode();
                 } catch (const std::exception&) {
                   // Counters that do not add up, trees not fitted or counters whose tile tensors the encoder
                   // cannot decode are reported by an exception, as they should be.
                 }
               }
             });
       }},
      {"CrfPlain",
       [] {
         std::vector<std::string> out;
         for (const auto& [trees, depth] : std::vector<std::pair<int, int>>{{2, 2}, {1, 1}}) {
           const CrfPlain plain = forest(trees, depth, true)->decryptDecode();
           out.push_back(savedBytes([&](std::ostream& o) { plain.save(o); }));
         }
         out.push_back(savedBytes([&](std::ostream& o) { CrfPlain().save(o); }));
         return out;
       },
       [](const std::string& body) {
         {
           std::istringstream in(body);
           try {
             Saveable::load(mockup(), in);
           } catch (const std::exception&) {
             // Refused: the load below is the one the seed check counts.
           }
         }
         CrfPlain target = forest(1, 1, true)->decryptDecode();
         keepsTargetOnRefusal(
             "CrfPlain", body, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               const std::string first = savedBytes([&](std::ostream& o) { target.save(o); });
               CrfPlain again;
               std::istringstream back(first);
               again.load(back);
               fuzz::require(savedBytes([&](std::ostream& o) { again.save(o); }) == first,
                             "a loaded plain forest does not load back as saved");
               plainPredicts(target);
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
