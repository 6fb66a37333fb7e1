// Models made without a context: each refuses what needs the context with one message naming its class, and
// starts with the same members as a model made on a context.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/HeModel.h"
#include "ai/aml/Aml.h"
#include "ai/arima/Arima.h"
#include "ai/kmeans/KMeans.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Checks models constructed without a context against the same classes constructed on one. Each
// table row pairs two factories with a printer that casts the base reference back to the concrete
// class, and one loop puts the rows through the same refusals before comparing the printed
// members. A default that differs between the two constructors therefore shows up as two different
// strings.
struct Case
{
  std::string name;
  std::function<std::shared_ptr<HeModel>()> empty;
  std::function<std::shared_ptr<HeModel>(const HeContext&)> onContext;
  // The model's own members, printed, for comparing the two constructors.
  std::function<std::string(const HeModel&)> members;
};

} // namespace

TEST(HeModelWithoutContextTest, RefusesTheContextAndSavingAndStartsWithTheDefaults)
{
  MockupContext he;
  he.init(HeConfigRequirement::insecure(64, 4, 40, 20));
  const std::vector<Case> cases{
      {"KMeans", [] { return std::make_shared<KMeans>(); },
       [](const HeContext& c) { return std::make_shared<KMeans>(c); },
       [](const HeModel& m) {
         // The reference form of dynamic_cast throws std::bad_cast on a wrong class, so a row
         // whose factory and printer disagree fails instead of comparing the wrong members.
         const auto& k = dynamic_cast<const KMeans&>(m);
         return std::to_string(k.getNumberOfFeatures()) + " " + std::to_string(k.getNumCenters()) + " " +
                std::to_string(k.getCentroids() == nullptr);
       }},
      {"Arima", [] { return std::make_shared<Arima>(); },
       [](const HeContext& c) { return std::make_shared<Arima>(c); },
       [](const HeModel& m) {
         const auto& a = dynamic_cast<const Arima&>(m);
         return std::to_string(a.getP()) + " " + std::to_string(a.getD()) + " " + std::to_string(a.getQ()) + " " +
                std::to_string(a.getNumSamples()) + " " + std::to_string(a.getNumValuesUsedForPrediction());
       }},
      {"Aml", [] { return std::make_shared<Aml>(); }, [](const HeContext& c) { return std::make_shared<Aml>(c); },
       [](const HeModel& m) { return std::to_string(dynamic_cast<const Aml&>(m).getDelta()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = c.empty();
    // The expected text is built from the row's name, so that name must match what the model calls
    // itself in the message.
    const std::string noContext =
        c.name + " has no HE context; make it on a context, or initialise it from model files or streams";
    EXPECT_FALSE(model->hasHeContext());
    EXPECT_EQ(noContext, messageOf<std::runtime_error>([&] { model->getHeContext(); }));
    std::ostringstream out;
    EXPECT_EQ(noContext, messageOf<std::runtime_error>([&] { model->save(out); }));
    // The refusal has to come before the first byte is written, or a failed save would leave a
    // partial model in the stream.
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(model->isInitialized());
    EXPECT_EQ(c.members(*c.onContext(he)), c.members(*model));
  }
}
