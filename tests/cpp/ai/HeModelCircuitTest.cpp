// Encrypted models in circuit mode, through the test model ToyHe on the
// mockup: every scheduling strategy predicts what regular mode predicts,
// the model saves and loads with its runner, single-batch and fit-mode
// refusals, the cached circuit file, the multi-GPU path, and a circuit model
// on every encrypting backend. Every model kind compiled in circuit mode
// saves what its load needs or refuses before it writes anything.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedData.h"
#include "circuit/Circuit.h"
#include "circuit/MultiGpuUtils.h"
#include "ai/HeModel.h"
#include "ai/HeRunRequirements.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/PlainModel.h"
#include "ai/arima/ArimaFixtures.h"
#include "ai/decision_tree/TreeTestSupport.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/nn/NeuralNetPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/InternalFlags.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/NnTestNetworks.h"
#include "support/ScopedInternalFlag.h"
#include "support/ScratchDir.h"
#include "support/ToyHe.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

// A mockup of 1024 slots with the measured SEAL costs, which HEFT reads.
std::shared_ptr<MockupContext> mockupWithCosts()
{
  static const std::map<std::string, long> costs =
      SealCkksContext().getEstimatedMeasures();
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(1024, 2, 30, 10));
  he->setEstimatedMeasures(costs);
  return he;
}

// The plain twin's prediction.
std::shared_ptr<DoubleTensor> expected(const std::shared_ptr<DoubleTensor>& x)
{
  return toyhe::plain()->predict({x}).at(0);
}

// Sets the string flag for the lifetime of the object.
class ScopedStringFlag
{
public:
  ScopedStringFlag(const std::string& name, const std::string& value)
      : name(name), saved(kestrovaInternalFlags().getString(name))
  {
    kestrovaInternalFlags().setString(name, value);
  }
  ~ScopedStringFlag() { kestrovaInternalFlags().setString(name, saved); }

private:
  std::string name;
  std::string saved;
};

// A model kind compiled in circuit mode: its plain model and, for a kind
// that saves in circuit mode, a batch of its inputs.
struct CircuitModelKind
{
  std::string name;
  std::function<std::shared_ptr<PlainModel>()> plain;
  std::shared_ptr<DoubleTensor> input;
};

std::shared_ptr<DoubleTensor> uniformSamples(int rows, int cols)
{
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-1, 1);
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{rows, cols});
  for (int i = 0; i < t->size(); ++i)
    t->at(i) = dist(gen);
  return t;
}

std::vector<CircuitModelKind> circuitModelKinds()
{
  return {
      {"NeuralNet",
       [] {
         PlainModelHyperParams hp;
         hp.setInitRandomWeights(true);
         auto plain = std::make_shared<NeuralNetPlain>();
         plain->initFromArch(hp, *nntest::buildArch("dense"));
         return plain;
       },
       uniformSamples(4, 8)},
      {"LogisticRegression",
       [] {
         auto weights = std::make_shared<std::istringstream>(R"({"coef_":[[1.0,-2.0]],"intercept_":[0.5]})");
         return PlainModel::create(PlainModelHyperParams(), {weights}, {"weights.json"});
       },
       nullptr},
      {"XGBoost",
       [] { return treetest::xgboost(treetest::xgbJson({treetest::stump(0, 0.5, -0.5, 0.5)}, {0})); },
       nullptr},
      {"DTree",
       [] {
         return treetest::plainTree(
             treetest::treeJson(2, {{1, 2, 0, 0.5}, {-1, -1, -2, -2, 3, 1}, {-1, -1, -2, -2, 1, 3}}, 1));
       },
       nullptr},
      {"KMeans",
       [] {
         auto plain = std::make_shared<KMeansPlain>();
         DoubleTensor centroids(std::vector<int>{2, 3});
         for (int i = 0; i < 3; ++i)
           centroids.at(3 + i) = 10;
         plain->setCentroids(centroids);
         return plain;
       },
       nullptr},
      {"Arima", [] { return arimafixtures::plainModel(arimafixtures::predictParams(6)); }, nullptr},
  };
}

} // namespace

// Every model kind compiled in circuit mode through the public road (run
// requirements for SEAL_CKKS, the chosen profile on the mockup): a neural
// network saves what its load needs, and the loaded network predicts what
// the original predicts and saves the same bytes again; every other kind
// holds no fields of its own in circuit mode and refuses to save before it
// writes anything: a stream keeps what it held, and no file is made.
TEST(HeModelCircuitTest, EveryKindSavesWhatItsLoadNeedsOrRefusesBeforeWriting)
{
  const std::filesystem::path dir = uniqueScratch("circuit-model-saves");
  for (const CircuitModelKind& kind : circuitModelKinds()) {
    SCOPED_TRACE(kind.name);
    const std::shared_ptr<PlainModel> plain = kind.plain();
    HeRunRequirements req;
    req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
    req.setNotSecure();
    if (kind.input)
      req.optimizeForBatchSize(kind.input->getShape().at(0));
    req.setCircuitOptimization(true, "", 1);
    std::optional<HeProfile> profile = HeModel::compile(*plain, req);
    ASSERT_TRUE(profile.has_value());
    profile->setNotSecureMockup();
    const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
    const std::shared_ptr<HeModel> model = plain->getEmptyHeModel(*he);
    model->encodeEncrypt(*plain, *profile);
    ASSERT_TRUE(model->getIsCircuitOptimization());
    ASSERT_EQ(model->getClassNameImpl(), kind.name);
    const std::string path = (dir / (kind.name + ".bin")).string();

    if (kind.input) {
      const auto before = toyhe::roundTrip(*model, kind.input);
      EXPECT_LT(toyhe::maxDiff(*before, *plain->predict({kind.input}).at(0)), 1e-6);
      std::stringstream buf;
      model->save(buf);
      const std::shared_ptr<HeModel> loaded = loadHeModel(*he, buf);
      EXPECT_EQ(loaded->getClassNameImpl(), kind.name);
      EXPECT_TRUE(loaded->getIsCircuitOptimization());
      EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(*loaded, kind.input), *before), 1e-9);
      std::ostringstream again;
      loaded->save(again);
      EXPECT_TRUE(again.str() == buf.str());
      model->saveToFile(path);
      EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(*loadHeModelFromFile(*he, path), kind.input), *before), 1e-9);
      continue;
    }
    const std::string refusal = "An operation not yet supported when applying circuit optimization was invoked for " +
                                kind.name +
                                ". Consider either avoiding the operation, or avoid setting a circuit "
                                "optimization requirement in the HE run requirements.";
    std::ostringstream out;
    out << "held";
    EXPECT_EQ(errorOf([&] { model->save(out); }), refusal);
    EXPECT_EQ(out.str(), "held");
    EXPECT_TRUE(StartsWith(errorOf([&] { model->saveToFile(path); }), refusal));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Every strategy on 1 to 4 CPU workers predicts what regular mode predicts;
// the model reports itself not (regularly) initialised while its profile
// is readable.
TEST(HeModelCircuitTest, StrategiesPredictAsRegularMode)
{
  auto he = mockupWithCosts();
  auto x = toyhe::samples(3);
  ToyHe regular(*he);
  regular.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  const auto reference = toyhe::roundTrip(regular, x);
  ASSERT_LT(toyhe::maxDiff(*reference, *expected(x)), 1e-9);

  for (const std::string strategy : {"", "dev_pres", "emb", "heft"})
    for (int threads = 1; threads <= 4; ++threads) {
      SCOPED_TRACE("strategy '" + strategy + "', " + std::to_string(threads) +
                   " workers");
      ToyHe model(*he);
      model.encodeEncrypt(*toyhe::plain(),
                          toyhe::withCircuit(toyhe::profile(*he), strategy, threads));
      EXPECT_FALSE(model.isInitialized());
      EXPECT_TRUE(model.getProfile().getCircuitOptimization());
      EXPECT_EQ(model.getProfile().getCircuitSchedulingStrategy(), strategy);
      EXPECT_GT(model.getCircuit().getNumNodes(), 0);
      EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(model, x), *reference), 1e-9);
    }
}

// A saved circuit model loads (with its runner rebuilt) and predicts the
// same; a regular-only operation names circuit optimization.
TEST(HeModelCircuitTest, SavesLoadsAndPredictsTheSame)
{
  auto he = mockupWithCosts();
  auto x = toyhe::samples(4);
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(),
                      toyhe::withCircuit(toyhe::profile(*he), "emb", 2));
  const auto before = toyhe::roundTrip(model, x);
  std::stringstream buf;
  model.save(buf);
  std::shared_ptr<HeModel> loaded = loadHeModel(*he, buf);
  EXPECT_FALSE(loaded->isInitialized());
  EXPECT_TRUE(loaded->getIsCircuitOptimization());
  EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(*loaded, x), *before), 1e-9);
  EXPECT_LT(toyhe::maxDiff(*before, *expected(x)), 1e-9);
  EXPECT_EQ(errorOf([&] { loaded->getEstimatedModelMemoryUsageBytes(); }),
            "An operation not yet supported when applying circuit optimization "
            "was invoked for ToyHe. Consider either avoiding the operation, or "
            "avoid setting a circuit optimization requirement in the HE run "
            "requirements.");
}

// Two batches are refused before anything is computed.
TEST(HeModelCircuitTest, RefusesTwoBatches)
{
  auto he = mockupWithCosts();
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(),
                      toyhe::withCircuit(toyhe::profile(*he), "", 1));
  ModelIoEncoder io(model);
  EncryptedData in(*he);
  io.encodeEncrypt(in, {toyhe::samples(6)});
  ASSERT_EQ(in.getNumBatches(), 2u);
  EncryptedData out(*he);
  EXPECT_EQ(errorOf([&] { model.predict(out, in); }),
            "Predict with circuit optimization can be done with a single batch "
            "only");
  EXPECT_EQ(out.getNumBatches(), 0u);
}

// Failures of circuit initialisation are wrapped with the class name and
// leave the model uninitialised.
TEST(HeModelCircuitTest, InitialisationFailuresAreWrapped)
{
  auto he = mockupWithCosts();
  const std::string prefix =
      "Initializing ToyHe with circuit optimization failed: ";
  struct Case
  {
    std::string name;
    bool trainable;
    std::string strategy;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"fit mode", true, "", "Fit is not yet supported for a model with circuit optimization"},
      {"unknown strategy", false, "bogus",
       "HeModel::initCircuit - unrecognized circuit scheduling strategy. Given "
       "strategy: bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToyHe model(*he);
    auto plain = c.trainable ? toyhe::plain(true, 4, 1, 1) : toyhe::plain();
    EXPECT_EQ(errorOf([&] {
                model.encodeEncrypt(
                    *plain, toyhe::withCircuit(toyhe::profile(*he), c.strategy, 1));
              }),
              prefix + c.cause);
    EXPECT_EQ(errorOf([&] { model.getProfile(); }),
              "ToyHe has not been initialized yet. Initialization is done by "
              "calling encode or encodeEncrypt methods.");
  }
}

// "cachedCircuitSave" writes the recorded circuit (owner-only; a planted link
// is refused, never followed); "cachedCircuitLoad" takes it instead of
// recording: a model of other weights then computes with the saved ones.
TEST(HeModelCircuitTest, CachedCircuitSaveThenLoad)
{
  auto he = mockupWithCosts();
  const std::filesystem::path dir = uniqueScratch("cached-circuit");
  const std::filesystem::path path = dir / "toy.circuit";
  const std::filesystem::path victim = dir / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, path);
  ScopedStringFlag pathFlag("cachedCircuitPath", path.string());
  auto x = toyhe::samples(4);

  std::shared_ptr<const DoubleTensor> saved;
  {
    ScopedInternalFlag save("cachedCircuitSave", true);
    ToyHe linked(*he);
    testing::internal::CaptureStdout();
    EXPECT_NE(errorOf([&] {
                linked.encodeEncrypt(*toyhe::plain(),
                                     toyhe::withCircuit(toyhe::profile(*he), "", 1));
              }).find("it is a symbolic link, which is not followed"),
              std::string::npos);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(linked.isInitialized());
    std::string untouched;
    std::ifstream(victim) >> untouched;
    EXPECT_EQ(untouched, "keep");
    std::filesystem::remove(path);

    ToyHe model(*he);
    testing::internal::CaptureStdout();
    model.encodeEncrypt(*toyhe::plain(),
                        toyhe::withCircuit(toyhe::profile(*he), "", 1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Saving circuit to file '" + path.string() + "' . . .\n");
    saved = toyhe::roundTrip(model, x);
  }
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string kept;
  std::ifstream(victim) >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            2);

  ScopedInternalFlag load("cachedCircuitLoad", true);
  auto other = std::make_shared<WeightedSquarePlain>();
  PlainModelHyperParams hp;
  hp.setPhi(std::vector<double>(2 * toyhe::ROWS * toyhe::COLS, 3.0));
  other->init(hp, {}, {});
  ToyHe model(*he);
  testing::internal::CaptureStdout();
  model.encodeEncrypt(*other, toyhe::withCircuit(toyhe::profile(*he), "", 1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading circuit from file '" + path.string() + "' . . .\n");
  EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(model, x), *saved), 1e-9);
  EXPECT_LT(toyhe::maxDiff(*saved, *expected(x)), 1e-9);
}

// Two GPU workers need the real context; with it, initialisation forks a
// child that finds no context file, and fails cleanly with no process left.
TEST(HeModelCircuitTest, MultiGpuInitialisationFailsCleanly)
{
  auto he = mockupWithCosts();
  const std::string prefix =
      "Initializing ToyHe with circuit optimization failed: ";
  {
    ToyHe model(*he);
    const std::string e = errorOf([&] {
      model.encodeEncrypt(*toyhe::plain(),
                          toyhe::withCircuit(toyhe::profile(*he), "", 1, 2));
    });
    EXPECT_EQ(e.rfind(prefix, 0), 0u) << e;
    EXPECT_NE(e.find("Assertion failed: nonMockupContext != nullptr"),
              std::string::npos)
        << e;
  }
  ToyHe model(*he);
  std::shared_ptr<HeContext> real = he->clone();
  real->init(he->getHeConfigRequirement());
  model.setNonMockupContext(real);
  EXPECT_EQ(errorOf([&] {
              model.encodeEncrypt(*toyhe::plain(),
                                  toyhe::withCircuit(toyhe::profile(*he), "", 1, 2));
            }),
            prefix +
                "Error in child process: the process that encrypts the constants of the GPU "
                "workers failed: Failed to open file " +
                circuit::MultiGpuUtils::getContextFileName(he->getContextId()));
  EXPECT_FALSE(model.getNonMockupContext() == nullptr);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// An input whose batch dimension spans two tiles is refused by the run,
// wrapped with the class name; a regular model writes no circuit statistics.
TEST(HeModelCircuitTest, RefusesAnInputOfTwoBatchTiles)
{
  auto he = mockupWithCosts();
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(),
                      toyhe::withCircuit(toyhe::profile(*he), "", 1));
  auto in = std::make_shared<CTileTensor>(*he);
  TTEncoder(*he).encodeEncrypt(*in, toyhe::layout(he->slotCount()),
                               *toyhe::samples(6));
  ASSERT_EQ(in->getShape().getDim(0).getExternalSize(), 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf([&] { model.predict({in}); }),
            "Running ToyHe with circuit optimization failed: Circuit "
            "optimization can be used only with number of elements not "
            "exceeding the batch size");
  testing::internal::GetCapturedStderr();

  ToyHe regular(*he);
  regular.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  std::ostringstream stats;
  testing::internal::CaptureStdout();
  regular.outputCircuitTimeStatsPerLayer(stats);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(stats.str(), "");
}

// A circuit model runs on every encrypting backend: its caches count the
// memory of the backend's tiles, which each backend estimates.
TEST(HeModelCircuitTest, RunsOnEveryEncryptingBackend)
{
  auto x = toyhe::samples(3);
  for (const std::string name : {"SEAL_CKKS", "OpenFHE_CKKS", "Lattigo_CKKS"}) {
    SCOPED_TRACE(name);
    auto he = HeContext::create(name, HeConfigRequirement::insecure(1024, 2, 40, 10));
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, std::vector<double>{1.0});
    const int64_t top = c.getEstimatedMemoryUsageBytes();
    c.reduceChainIndex();
    EXPECT_GT(c.getEstimatedMemoryUsageBytes(), 0);
    EXPECT_LT(c.getEstimatedMemoryUsageBytes(), top);
    PTile p(*he);
    Encoder(*he).encode(p, std::vector<double>{1.0});
    EXPECT_GT(p.getEstimatedMemoryUsageBytes(), 0);

    for (const std::string strategy : {"", "dev_pres"}) {
      SCOPED_TRACE("strategy '" + strategy + "'");
      ToyHe model(*he);
      model.encodeEncrypt(*toyhe::plain(),
                          toyhe::withCircuit(toyhe::profile(*he), strategy, 2));
      EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(model, x), *expected(x)), 1e-4);
    }
  }
}
