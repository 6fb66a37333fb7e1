// Every reader of numeric arrays in JSON documents (model files, Keras
// architectures, hyper-parameters, public functions, HE profiles) reads each
// element or refuses the document naming the element's position: an element
// that is not a finite number (or, in an integer array, not a 32-bit integer)
// is never skipped.
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/HeProfile.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/decision_tree/DTree.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/tc/TensorCircuit.h"
#include "environment/TestEnvironment.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/mockup/MockupContext.h"
#include "math/TTShape.h"
#include "support/TextMatchers.h"

namespace kestrova {
namespace {

std::shared_ptr<std::istream> streamOf(const std::string& text)
{
  return std::make_shared<std::istringstream>(text);
}

/// The document with its one "@" replaced by the element.
std::string withElement(std::string doc, const std::string& element)
{
  const size_t at = doc.find('@');
  EXPECT_NE(at, std::string::npos) << doc;
  EXPECT_EQ(doc.find('@', at + 1), std::string::npos) << doc;
  return doc.replace(at, 1, element);
}

/// Hyper-parameters read from the model line of a JSON document.
PlainModelHyperParams hyperParams(const std::string& doc)
{
  PlainModelHyperParams hp;
  std::istringstream in("\n" + doc + "\n");
  hp.load(in);
  return hp;
}

/// A scikit-learn tree on 2 features: a root splitting feature 0 at the
/// threshold and two leaves; the second weight of the first leaf is given.
std::string sklearnTreeDoc(const std::string& threshold, const std::string& leafWeight)
{
  return R"({"n_features_": 2, "tree_": {"node_count": 3, "max_depth": 1, "nodes": [[1, 2, 0, )" + threshold +
         R"(, 0.9, 4, 4.0], [-1, -1, -2, -2.0, 0.0, 2, 2.0], [-1, -1, -2, -2.0, 0.0, 2, 2.0]],)"
         R"( "values": [[[2.0, 2.0]], [[2.0, )" +
         leafWeight + "]], [[0.0, 2.0]]]}}";
}

/// An XGBoost model of one stump; the arguments are the texts of tree_info's
/// entry, the stump's second left child and its second split condition.
std::string xgboostDoc(const std::string& classIndex, const std::string& left1,
                       const std::string& condition1)
{
  return R"({"learner": {"gradient_booster": {"model": {"tree_info": [)" + classIndex +
         R"(], "trees": [{"left_children": [1, )" + left1 +
         R"(, -1], "right_children": [2, -1, -1], "split_indices": [0, 0, 0], "split_conditions": [0.5, )" +
         condition1 + R"(, 1.0], "tree_param": {"num_feature": "2", "size_leaf_vector": "1"}}]}}}})";
}

/// A Sequential Keras model: an input layer of the shape, then one layer of
/// the class with the config members (with a leading comma).
std::string kerasDoc(const std::string& inputShape, const std::string& layerClass,
                     const std::string& config)
{
  return R"({"class_name": "Sequential", "config": {"name": "m", "layers": [)"
         R"({"class_name": "InputLayer", "config": {"name": "in", "batch_input_shape": )" +
         inputShape + R"(}}, {"class_name": ")" + layerClass + R"(", "config": {"name": "l")" + config +
         "}}]}}";
}

/// The text of an HE profile whose multi-party configuration lists the key
/// owners as the JSON array given.
std::string profileDoc(const std::string& keyOwners)
{
  HeProfile p = HeProfile::createForTest(HeConfigRequirement::insecure(1024, 4, 30, 10),
                                         TTShape({16, 64}), "m", -1, true, true, NONE, "SEAL_CKKS");
  MultiPartyConfig mp;
  mp.keyOwnersIds = {1, 2};
  p.setMultiPartyConfig(mp);
  std::string text = p.toString();
  const std::string written = R"("key_owners_ids":{"0":"1","1":"2"})";
  const size_t at = text.find(written);
  EXPECT_NE(at, std::string::npos) << text;
  return text.replace(at, written.size(), "\"key_owners_ids\":" + keyOwners);
}

struct Reader
{
  std::string name;
  std::string doc;      // the document, "@" where the element goes
  std::string good;     // an element with which the document is read
  std::string position; // the element's position, as the refusal names it
  bool integer;         // the array holds integers
  bool nlohmann;        // parsed by nlohmann json, which itself refuses 1e999
  std::function<void(const std::string&)> read;
};

std::vector<Reader> readers()
{
  const auto logistic = [](const std::string& doc) {
    LogisticRegressionPlain model;
    model.init(PlainModelHyperParams(), {streamOf(doc)}, {"w.json"});
  };
  const auto sklearnTree = [](const std::string& doc) {
    DTreePlain tree;
    tree.init(PlainModelHyperParams(), {streamOf(doc)}, {"t.json"});
  };
  const auto xgboost = [](const std::string& doc) {
    XGBoostPlain model;
    model.init(PlainModelHyperParams(), {streamOf(doc)}, {"m.json"});
  };
  const auto keras = [](const std::string& doc) {
    TensorCircuit tc{TensorCircuitConfig()};
    NeuralNetJsonParser::loadArchFromString(doc, tc);
  };
  const std::string conv = R"(, "filters": 4, "kernel_size": [3, @], "strides": [1, 1], "padding": "valid", )"
                           R"("data_format": "channels_last", "use_bias": true)";
  const std::string profile = profileDoc("[1, @]");
  return {
      {"logistic regression coef_ rows", R"({"coef_": [[1.0, @, 3.0]], "intercept_": [0.5]})", "2.0",
       "coef_[0][1]", false, false, logistic},
      {"linear regression flat coef_", R"({"coef_": [1.0, @], "intercept_": 0.5})", "2.0", "coef_[1]", false,
       false, logistic},
      {"logistic regression intercept_", R"({"coef_": [1.0, 2.0], "intercept_": [@, 0.5]})", "0.5",
       "intercept_[0]", false, false, logistic},
      {"scikit-learn tree threshold", sklearnTreeDoc("@", "0.0"), "0.5", "tree_.nodes[0][3]", false, false,
       sklearnTree},
      {"scikit-learn tree leaf weights", sklearnTreeDoc("0.5", "@"), "0.0", "tree_.values[1][0][1]", false, false,
       sklearnTree},
      {"encrypted tree file",
       R"({"tree_": {"node_count": 3, "nodes": [[1, 2, 0, @], [-1, -1, -2, -2], [-1, -1, -2, -2]]}})", "0.5",
       "tree_.nodes[0][3]", false, false,
       [](const std::string& doc) {
         auto he = std::make_shared<MockupContext>();
         he->init(HeConfigRequirement::insecure(64, 60, 30, 20));
         const std::string path = testenv::tempDir() + "/json-number-arrays-tree.json";
         std::ofstream(path) << doc;
         DTree tree(*he);
         tree.initFromJsonFile(path);
       }},
      {"XGBoost split conditions", xgboostDoc("0", "-1", "@"), "-1.0",
       "learner.gradient_booster.model.trees[0].split_conditions[1]", false, false, xgboost},
      {"XGBoost children", xgboostDoc("0", "@", "-1.0"), "-1",
       "learner.gradient_booster.model.trees[0].left_children[1]", true, false, xgboost},
      {"XGBoost tree_info", xgboostDoc("@", "-1", "-1.0"), "0", "learner.gradient_booster.model.tree_info[0]", true,
       false, xgboost},
      {"Keras input shape", kerasDoc("[null, 8, @, 3]", "Flatten", ""), "8",
       "config.layers[0].config.batch_input_shape[2]", true, false, keras},
      {"Keras kernel size", kerasDoc("[null, 8, 8, 3]", "Conv2D", conv), "3", "config.layers[1].config.kernel_size[1]",
       true, false, keras},
      {"Keras batch normalisation axis",
       kerasDoc("[null, 8, 8, 3]", "BatchNormalization", R"(, "axis": [@], "epsilon": 0.25)"), "3",
       "config.layers[1].config.axis[0]", true, false, keras},
      {"Keras polynomial coefficients", kerasDoc("[null, 6]", "PolyActivation", R"(, "coefs": [1, @, 3])"), "2",
       "config.layers[1].config.coefs[1]", false, false, keras},
      {"HE profile key owners", profile, "2", "multi_party_config.key_owners_ids[1]", true, false,
       [](const std::string& doc) {
         HeProfile p;
         p.fromString(doc);
       }},
      {"ARIMA phi",
       R"({"p": 2, "d": 0, "q": 1, "numValuesUsedForPrediction": 4, "mu": 0.1, "theta1": 0.2, "varw": 1.0,)"
       R"( "phi": [0.5, @]})",
       "0.25", "phi[1]", false, true,
       [](const std::string& doc) {
         ArimaPlain model;
         model.init(hyperParams(doc), {}, {});
       }},
      {"tree feature ranges", R"({"featureRanges": [[0, 1], [-2, @]]})", "5", "featureRanges[1][1]", false, true,
       [](const std::string& doc) {
         DTreePlain tree;
         tree.init(hyperParams(doc), {streamOf(sklearnTreeDoc("0.5", "0.0"))}, {"t.json"});
       }},
      {"public functions rotation steps", R"({"rotationSteps": [1, @]})", "2", "rotationSteps[1]", true, true,
       [](const std::string& doc) {
         PublicFunctions pf;
         std::istringstream in(doc + "\n");
         pf.load(in);
         pf.rotationSteps();
       }},
  };
}

TEST(JsonNumberArraysTest, EveryReaderRefusesAnElementThatIsNotANumberNamingItsPosition)
{
  // Elements that no numeric array holds; 1e999 is beyond the range of
  // double; a text is no number, also one that spells the good element.
  // Integer arrays also refuse fractions and numbers beyond 32 bits.
  const std::vector<std::string> notNumbers{"1e999", "-1e999", "null", "\"x\"", "[7]", "{}", "true"};
  const std::vector<std::string> notIntegers{"1.5", "1099511627776"};
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.name);
    // With a good element the document is read: only the element is wrong.
    EXPECT_EQ(errorOf([&] { r.read(withElement(r.doc, r.good)); }), "");
    std::vector<std::string> bad = notNumbers;
    bad.push_back("\"" + r.good + "\"");
    bad.push_back("\"\"");
    if (r.integer)
      bad.insert(bad.end(), notIntegers.begin(), notIntegers.end());
    for (const std::string& element : bad) {
      SCOPED_TRACE(element);
      const std::string message = errorOf([&] { r.read(withElement(r.doc, element)); });
      if (r.nlohmann && element.find("e999") != std::string::npos)
        EXPECT_TRUE(HasSubstr(message, "number overflow parsing '" + element + "'"));
      else
        EXPECT_TRUE(HasSubstr(message, r.position + (r.integer ? " is not a 32-bit integer"
                                                                 : " is not a finite number")));
    }
  }
}

} // namespace
} // namespace kestrova
