// The tree models' loaders of outside data: decision-tree JSON read into a plain tree ("dtree-json"), XGBoost
// JSON models read into a plain XGBoost model ("xgboost-json", the bytes named "m.json"), the features
// manager's record ("features-manager", into a filled manager), and the saved encrypted tree, the tree
// models' IO encoder and the XGBoost training-set metadata on a mockup context ("DTree",
// "XGBoostIoEncoderImpl", "XGBTrainingSetMetadata": through the context registry, and into an object that
// a refused load must leave as it was), and the encrypted XGBoost model with its trees and comparison cache
// and the XGBoost training model ("XGBoost", "TrainableXGBoost", the same way). What reads must also work:
// plain trees and models predict, plain trees become encoded trees, loaded objects load back as saved.
#include "FuzzSupport.h"

#include "ai/HeProfile.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeDefaultEvaluator.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/DTreePlainHist.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/trainable_xgboost/TrainableXGBoost.h"
#include "ai/trainable_xgboost/XGBTrainingSetMetadata.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::loadsBackAsSaved;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

// Gives the one mockup context that the trees, encoders, models and targets in this document are
// built on. It is created on the first call and lives until the program exits, so references to it
// stay valid between inputs.
const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(64, 30, 30, 20);
  return *he;
}

// The requirement and the header code both come from mockup(), so the profile matches the context
// the models are created on. The tile shape {64, 1} multiplies to 64, the first number given to
// initialisedMockup; change the two together.
HeProfile treeProfile(bool encrypted)
{
  return HeProfile::createForTest(mockup().getHeConfigRequirement(), TTShape({64, 1}), "DEFAULT", 0, encrypted,
                                  false, NONE, mockup().getContextFileHeaderCode());
}

std::string readAll(std::istream& in)
{
  // A stream-buffer iterator does not skip white space, so the bytes arrive unchanged, line breaks
  // and zeros included. The default-made second iterator means end of stream; an empty stream
  // gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ----- Documents -----

/// Decision-tree documents: a depth-2 tree, a tree whose root is a leaf, a tree on features 3 and 7 of 8.
std::vector<std::string> treeDocuments()
{
  // A node row starts with left child, right child, feature and threshold. A leaf has -1 for both
  // children and -2 in place of a feature and a threshold.
  const std::string leaf = "[-1, -1, -2, -2.0, 0.0, 5, 5.0]";
  // In the first document node 0 has children 1 and 4 and node 1 has children 2 and 3, which
  // leaves 2, 3 and 4 as leaves: five nodes, depth 2. The values follow node order, and a parent's
  // are the sum of its children's: [3, 1] + [0, 2] = [3, 3], and with [2, 2] that makes [5, 5].
  // trees() and encoders() use this document by its index 0, so it must stay first.
  return {
      "{\"n_features_\": 2, \"tree_\": {\"node_count\": 5, \"max_depth\": 2, \"nodes\": [[1, 4, 0, 2.5, 0.5, 10, "
      "10.0], [2, 3, 1, 1.5, 0.4, 6, 6.0], " + leaf + ", " + leaf + ", " + leaf +
          "], \"values\": [[[5.0, 5.0]], [[3.0, 3.0]], [[3.0, 1.0]], [[0.0, 2.0]], [[2.0, 2.0]]]}}",
      "{\"n_features_\": 3, \"tree_\": {\"node_count\": 1, \"max_depth\": 0, \"nodes\": [" + leaf +
          "], \"values\": [[[1.0, 3.0]]]}}",
      "{\"n_features_\": 8, \"tree_\": {\"node_count\": 3, \"max_depth\": 1, \"nodes\": [[1, 2, 7, 0.25, 0.5, 4, "
      "4.0], " + leaf + ", " + leaf + "], \"values\": [[[2.0, 2.0]], [[2.0, 0.0]], [[0.0, 2.0]]]}}",
  };
}

/// XGBoost documents as XGBoost writes them: three classes of stumps and a deeper tree, and one class.
std::vector<std::string> xgboostDocuments()
{
  // The arguments are comma-separated lists with one entry per node, and a node's index is its
  // position in them. A child of -1 marks a leaf.
  const auto tree = [](const std::string& left, const std::string& right, const std::string& split,
                       const std::string& cond) {
    return "{\"left_children\": [" + left + "], \"right_children\": [" + right + "], \"split_indices\": [" + split +
           "], \"split_conditions\": [" + cond +
           "], \"split_type\": [0, 0, 0], \"tree_param\": {\"num_feature\": \"3\", \"size_leaf_vector\": \"1\"}}";
  };
  // Node 0 compares feature 0 with 1.5 and leads to leaves 1 and 2. For a leaf XGBoost keeps the
  // output value in split_conditions, here -0.25 and 0.5; writing the latter as 0.5E0 makes the
  // reader meet an exponent.
  const std::string stump = tree("1, -1, -1", "2, -1, -1", "0, 0, 0", "1.5, -0.25, 0.5E0");
  // The root tests feature 2 at 0.5, and its left child, node 1, tests feature 1 at 2.5. Node 2 is
  // a leaf worth 1E-1, and nodes 3 and 4 are leaves worth 2 and 3.
  const std::string deeper = tree("1, 3, -1, -1, -1", "2, 4, -1, -1, -1", "2, 1, 0, 0, 0", "0.5, 2.5, 1E-1, 2, 3");
  const auto doc = [](const std::string& trees, const std::string& info) {
    return "{\"learner\": {\"gradient_booster\": {\"model\": {\"tree_info\": [" + info + "], \"trees\": [" + trees +
           "]}}}}";
  };
  // The second argument is tree_info, the class of each tree in order. With "0, 1, 2, 0" class 0
  // owns the first and the last stump, class 1 the deeper tree and class 2 the third tree, so four
  // trees give three classes.
  return {doc(stump + ", " + deeper + ", " + stump + ", " + stump, "0, 1, 2, 0"), doc(deeper, "0")};
}

// ----- Objects -----

std::shared_ptr<DTreePlain> plainTree(const std::string& json, const PlainModelHyperParams& hp)
{
  auto tree = std::make_shared<DTreePlain>();
  // Streams and names are parallel lists, with one entry each here. The tree takes its
  // hyperparameters at this point, so they must be complete before the call.
  tree->init(hp, {std::make_shared<std::istringstream>(json)}, {"t.json"});
  return tree;
}

// Selects a hyperparameter variant: 1 stores thresholds, 2 sets feature ranges, and any other
// number, such as 0, leaves the defaults.
PlainModelHyperParams mode(int which)
{
  PlainModelHyperParams hp;
  if (which == 1)
    hp.setStoreThresholds(true);
  // There is one range for each of the two features of the first tree document, whose thresholds
  // 2.5 and 1.5 both lie within 0 to 4. A document with more features would need more ranges.
  if (which == 2)
    hp.setFeatureRanges({{0, 4}, {0, 4}});
  return hp;
}

/// Encrypted trees: encrypted, encoded, and with a node whose comparison lives in a cache.
std::vector<std::shared_ptr<DTree>> trees()
{
  std::vector<std::shared_ptr<DTree>> out;
  for (bool encrypted : {true, false}) {
    const auto plain = plainTree(treeDocuments()[0], mode(encrypted ? 1 : 2));
    // getEmptyHeModel returns a general model pointer. The cast result is used without a check, so
    // the plain tree's model must really be a DTree.
    auto tree = std::dynamic_pointer_cast<DTree>(plain->getEmptyHeModel(mockup()));
    if (encrypted)
      tree->encodeEncrypt(*plain, treeProfile(true));
    else
      tree->encode(*plain, treeProfile(false));
    out.push_back(tree);
  }
  // The third tree is put together by hand, because the cache has to be handed to the DTree
  // constructor. Both additions to the histogram come before calcTop(1), so the choice of the top
  // entry takes both into account.
  const auto plain = plainTree(treeDocuments()[0], PlainModelHyperParams());
  auto hist = std::make_shared<DTreePlainHist>();
  plain->addPlainHistogram(hist);
  plain->addPlainHistogram(hist);
  hist->calcTop(1);
  auto cache = std::make_shared<DTreeCache>(mockup(), std::make_shared<DTreeDefaultEvaluator>(mockup(), 10, 3, 1));
  auto coded = std::make_shared<DTree>(mockup(), cache);
  coded->encodeEncrypt(*plain, treeProfile(true));
  out.push_back(coded);
  return out;
}

// Returns one encoder for each mode, in the order 0, 1, 2. The "XGBoostIoEncoderImpl" case picks
// the one with stored thresholds by its index 1, so the order matters.
std::vector<std::shared_ptr<ModelIoEncoderImpl>> encoders()
{
  std::vector<std::shared_ptr<ModelIoEncoderImpl>> out;
  for (int which : {0, 1, 2}) {
    const auto plain = plainTree(treeDocuments()[0], mode(which));
    auto tree = plain->getEmptyHeModel(mockup());
    tree->encodeEncrypt(*plain, treeProfile(true));
    // The encoder is requested only after encodeEncrypt, when the tree has content for it to
    // describe.
    out.push_back(tree->createIoEncoderImpl());
  }
  return out;
}

/// Encrypted XGBoost models of the three-class document: encrypted with two cached codes, and encoded.
std::vector<std::shared_ptr<XGBoost>> xgboostModels()
{
  std::vector<std::shared_ptr<XGBoost>> out;
  for (bool encrypted : {true, false}) {
    PlainModelHyperParams hp;
    // The cache size has to be set before init, which receives the hyperparameters. The encrypted
    // model asks for 2 cached nodes and the encoded one for 0, so the seeds cover models with and
    // without cached nodes.
    hp.setNumberOfCachedNodes(encrypted ? 2 : 0);
    XGBoostPlain plain;
    plain.init(hp, {std::make_shared<std::istringstream>(xgboostDocuments()[0])}, {"m.json"});
    auto model = std::dynamic_pointer_cast<XGBoost>(plain.getEmptyHeModel(mockup()));
    if (encrypted)
      model->encodeEncrypt(plain, treeProfile(true));
    else
      model->encode(plain, treeProfile(false));
    out.push_back(model);
  }
  return out;
}

// The first manager doubles as the target of the "features-manager" case, so it must stay filled.
// Its thresholds are listed per feature: two for feature 0, none for feature 1 and one for feature
// 2.
std::vector<DTreeFeaturesManager> managers()
{
  // The last stored thresholds are decimals of float32 values, as XGBoost writes them: they read back as
  // those float32 values.
  return {DTreeFeaturesManager(mode(1), {{1.0, 2.5}, {}, {0.5}}), DTreeFeaturesManager(mode(2), {}),
          DTreeFeaturesManager(), DTreeFeaturesManager(mode(1), {{0.1, 888.3}})};
}

/// Whether a model is usable.
bool isInit(const HeModel& model)
{
  // Turns the exception of validateInit into a plain false, so that the state of an unusable model
  // can be written to a stream while a target is being observed.
  try {
    model.validateInit();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

/// Loads input through the context registry; an object of class T must load back as saved.
template <class T>
void loadsThroughRegistry(const char* what, const std::string& input)
{
  std::istringstream in(input);
  std::shared_ptr<Saveable> obj;
  // The try block covers the load alone. A refused input ends the check quietly, while a failure
  // of the later load-back comparison is not swallowed here.
  try {
    obj = Saveable::load(mockup(), in);
  } catch (const std::exception&) {
    return;
  }
  // The input decides which class comes back, so a valid object of another class is possible. The
  // cast then gives null and the object is ignored.
  if (auto loaded = std::dynamic_pointer_cast<T>(obj))
    loadsBackAsSaved<T>(what, *loaded, [] { return std::make_shared<T>(mockup()); });
}

std::shared_ptr<DoubleTensor> zeros(int n, int m)
{
  auto t = std::make_shared<DoubleTensor>();
  t->init({n, m}, 0.0);
  // The tensor does not stay at zero: elements get their flat index modulo 5. For zeros(2, 3) that
  // is 0, 1, 2, 3, 4, 0, so a prediction sees differing inputs.
  for (int i = 0; i < t->size(); ++i)
    t->at(i) = i % 5;
  return t;
}

const std::vector<FuzzCase>& cases()
{
  // The table is built once, on the first call. An entry holds a name, a function that makes the
  // seeds and a function that runs one input; the seeds are not made while the table is built.
  static const std::vector<FuzzCase> all = [] {
    return std::vector<FuzzCase>{
        {"dtree-json", treeDocuments,
         [](const std::string& body) {
           DTreePlain target;
           // The first callback writes the state to be compared and the second does the load. Only
           // the initialised flag is watched here: the target is new, so a refused document must
           // leave it uninitialised.
           keepsTargetOnRefusal(
               "decision-tree JSON", body, [&](std::ostream& o) { o << target.isInitialized(); },
               [&](std::istream& in) {
                 // init wants a shared stream of its own, so the remaining bytes of the given one
                 // are copied into a new string stream.
                 target.init({}, {std::make_shared<std::istringstream>(readAll(in))}, {"t.json"});
                 // The batch has 3 rows and as many columns as the tree has features, and the
                 // result must again have 3 in its first dimension.
                 const auto out = target.predict({zeros(3, target.getNumFeatures())});
                 fuzz::require(out.at(0)->getDimSize(0) == 3, "a plain tree predicts another batch");
                 // Trees of more than 64 nodes are checked by prediction alone; encoding, the
                 // costlier step, is left out for them.
                 if (target.getNumNodes() <= 64) {
                   auto tree = target.getEmptyHeModel(mockup());
                   try {
                     tree->encode(target, treeProfile(false));
                   } catch (const std::exception&) {
                     // A tree testing no feature has no input.
                     fuzz::require(target.getUsedFeatures().empty(), "an encrypted tree refuses a valid tree");
                   }
                 }
               });
         }},
        {"xgboost-json", xgboostDocuments,
         [](const std::string& body) {
           XGBoostPlain target;
           keepsTargetOnRefusal(
               "XGBoost JSON", body, [&](std::ostream& o) { o << target.isInitialized(); },
               [&](std::istream& in) {
                 target.init({}, {std::make_shared<std::istringstream>(readAll(in))}, {"m.json"});
                 // Trees are grouped by class. Both levels must be non-empty before the first tree
                 // of the first class can supply the feature count for the batch.
                 if (!target.getTrees().empty() && !target.getTrees()[0].empty()) {
                   const int m = target.getTrees()[0][0]->getNumFeatures();
                   const auto out = target.predict({zeros(2, m)});
                   // The second dimension of the result counts classes, not trees: the first seed
                   // has four trees but must give 3.
                   fuzz::require(out.at(0)->getDimSize(1) == static_cast<int>(target.getTrees().size()),
                                 "an XGBoost model predicts another number of classes");
                 }
               });
         }},
        {"features-manager",
         [] {
           std::vector<std::string> out;
           for (const DTreeFeaturesManager& m : managers())
             out.push_back(savedBytes([&](std::ostream& o) { m.save(o); }));
           return out;
         },
         [](const std::string& body) {
           // Starting from a filled manager gives a refused load something to damage, and
           // comparing the whole saved form shows any change that saving records.
           DTreeFeaturesManager target = managers().front();
           keepsTargetOnRefusal(
               "features manager", body, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) {
                 target.load(in);
                 loadsBackAsSaved<DTreeFeaturesManager>("a loaded features manager does not load back as saved",
                                                        target,
                                                        [] { return std::make_shared<DTreeFeaturesManager>(); });
               });
         }},
        {"DTree",
         [] {
           std::vector<std::string> out;
           for (const auto& tree : trees())
             out.push_back(savedBytes([&](std::ostream& o) { tree->save(o); }));
           return out;
         },
         [](const std::string& body) {
           // The header is made to name the live mockup context first, and the same bytes then go
           // through both the registry and a direct load.
           const std::string input = withContextId(body, mockup().getContextId());
           loadsThroughRegistry<DTree>("an encrypted tree from the registry does not load back as saved", input);
           DTree target(mockup());
           keepsTargetOnRefusal(
               "encrypted tree", input,
               [&](std::ostream& o) { o << isInit(target) << (target.getRoot() != nullptr); },
               [&](std::istream& in) {
                 target.load(in);
                 // The result is dropped; the call is there to make the loaded tree go through its
                 // tiles.
                 target.getUsedTiles();
                 loadsBackAsSaved<DTree>("a loaded encrypted tree does not load back as saved", target,
                                         [] { return std::make_shared<DTree>(mockup()); });
               });
         }},
        {"XGBoostIoEncoderImpl",
         [] {
           std::vector<std::string> out;
           for (const auto& e : encoders())
             out.push_back(savedBytes([&](std::ostream& o) { e->save(o); }));
           return out;
         },
         [](const std::string& body) {
           const std::string input = withContextId(body, mockup().getContextId());
           loadsThroughRegistry<XGBoostIoEncoderImpl>(
               "a tree IO encoder from the registry does not load back as saved", input);
           // Built on the first input and kept, since encoders() encrypts three trees each time.
           // Inputs load into a new copy, so that each starts from a filled encoder.
           static const std::shared_ptr<ModelIoEncoderImpl> filled = encoders().at(1);
           // A cast to a reference throws std::bad_cast if the encoder is of another class, where
           // a pointer cast would give null.
           XGBoostIoEncoderImpl target = dynamic_cast<const XGBoostIoEncoderImpl&>(*filled);
           keepsTargetOnRefusal(
               "tree IO encoder", input, [&](std::ostream& o) { target.save(o); },
               [&](std::istream& in) {
                 target.load(in);
                 loadsBackAsSaved<XGBoostIoEncoderImpl>(
                     "a loaded tree IO encoder does not load back as saved", target,
                     [] { return std::make_shared<XGBoostIoEncoderImpl>(mockup()); });
               });
         }},
        {"XGBTrainingSetMetadata",
         [] {
           XGBTrainingSetMetadata md(mockup());
           std::vector<std::shared_ptr<const DoubleTensor>> outputs;
           auto labels = std::make_shared<DoubleTensor>();
           labels->init({5}, 1.0);
           // Inputs and labels must agree on the number of samples: 5 rows of 2 features and 5
           // labels. The outputs are required by the call but not used; what is saved is the
           // metadata it fills in.
           md.preprocessInputAndInit(outputs, {zeros(5, 2), labels});
           return std::vector<std::string>{savedBytes([&](std::ostream& o) { md.save(o); })};
         },
         [](const std::string& body) {
           const std::string input = withContextId(body, mockup().getContextId());
           loadsThroughRegistry<XGBTrainingSetMetadata>(
               "a training-set metadata from the registry does not load back as saved", input);
           XGBTrainingSetMetadata target(mockup());
           // The observer saves a target that has been given no data, so save has to cope with
           // that state too.
           keepsTargetOnRefusal("training-set metadata", input, [&](std::ostream& o) { target.save(o); },
                                [&](std::istream& in) { target.load(in); });
         }},
        {"XGBoost",
         [] {
           std::vector<std::string> out;
           for (const auto& model : xgboostModels())
             out.push_back(savedBytes([&](std::ostream& o) { model->save(o); }));
           return out;
         },
         [](const std::string& body) {
           const std::string input = withContextId(body, mockup().getContextId());
           loadsThroughRegistry<XGBoost>("an encrypted XGBoost model from the registry does not load back as saved",
                                         input);
           XGBoost target(mockup());
           keepsTargetOnRefusal(
               "encrypted XGBoost model", input,
               [&](std::ostream& o) {
                 // The counts show parts left behind by a refused load, such as tree names added
                 // before the failure, which the usability flag alone would miss. These getters
                 // are also called on the empty model.
                 o << isInit(target) << target.getNumClasses() << target.getTrees().size()
                   << target.getUsedFeatures().size() << target.getTreeNames().size() << (target.getCache() != nullptr)
                   << (target.getEvaluator() != nullptr);
               },
               [&](std::istream& in) {
                 target.load(in);
                 target.getUsedTiles();
                 loadsBackAsSaved<XGBoost>("a loaded encrypted XGBoost model does not load back as saved", target,
                                           [] { return std::make_shared<XGBoost>(mockup()); });
               });
         }},
        {"TrainableXGBoost",
         [] {
           // The seed is a model saved straight after construction, with no training data, so
           // larger states are reached only by changing its bytes.
           TrainableXGBoost model(mockup());
           return std::vector<std::string>{savedBytes([&](std::ostream& o) { model.save(o); })};
         },
         [](const std::string& body) {
           const std::string input = withContextId(body, mockup().getContextId());
           loadsThroughRegistry<TrainableXGBoost>(
               "an XGBoost training model from the registry does not load back as saved", input);
           TrainableXGBoost target(mockup());
           keepsTargetOnRefusal(
               "XGBoost training model", input,
               [&](std::ostream& o) { o << isInit(target) << target.getNumSamples(); },
               [&](std::istream& in) { target.load(in); });
         }},
    };
  }();
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
