/*
 * Checks how PlainModel picks a model type for given hyper-parameters and files. createHelper()
 * gets a list of uninitialised prototypes, tries to initialise them and returns the single one
 * that succeeds; none or several lead to an exception that lists the types with their reasons or
 * just their names. The prototypes are WeightedSquarePlain objects of different sizes, so the
 * number of phi values decides which of them accept. An accepting prototype is initialised by the
 * attempt and can't be initialised again, which is why the tests build new ones.
 */
#include "ai/PlainModel.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hebase/utils/Assertions.h"
#include "support/CerrCapture.h"
#include "support/TextMatchers.h"
#include "support/WeightedSquarePlain.h"

namespace kestrova {
namespace {

using Prototypes = std::vector<std::shared_ptr<PlainModel>>;

const std::string NONE_VALID =
    "The provided parameters are not a valid representation of any supported "
    "model type. Printing each supported model type and the reason for which "
    "the provided parameters are not valid for it.";
const std::string CONFLICT =
    "Conflict: the provided parameters are a valid representation of more "
    "than one supported model type. Printing each model type found to be "
    "valid.";

std::shared_ptr<WeightedSquarePlain> model(const std::string& name,
                                           int rows,
                                           int cols)
{
  // A model of rows x cols takes as many biases as weights, that is 2 * rows * cols values: 12 for
  // 2 x 3, 4 for 1 x 2 and 2 for 1 x 1.
  return std::make_shared<WeightedSquarePlain>(name, rows, cols);
}

PlainModelHyperParams withPhi(size_t count, bool verbose = false)
{
  PlainModelHyperParams p;
  p.setPhi(std::vector<double>(count, 1.0));
  p.setVerbose(verbose);
  return p;
}

std::string phiReason(const std::string& name, int wanted, int found)
{
  return name + " expects " + std::to_string(wanted) +
         " values in phi or a .csv file, found " + std::to_string(found) +
         " values";
}

TEST(PlainModelFactoryTest, TheOneAcceptingTypeIsReturned)
{
  auto a = model("A", 2, 3);
  auto b = model("B", 1, 2);
  std::shared_ptr<PlainModel> created;
  {
    CoutCapture out;
    created = PlainModel::createHelper({a, b}, withPhi(4), {}, {});
    EXPECT_EQ(out.str(), "");
  }
  // Pointers are compared: the result is the prototype itself and no copy.
  EXPECT_EQ(created, b);
  EXPECT_TRUE(created->isInitialized());
  EXPECT_EQ(b->calls, (std::vector<std::string>{"doInitFromFiles", "doInit"}));
  EXPECT_FALSE(a->isInitialized());
}

TEST(PlainModelFactoryTest, VerboseAcceptancePrintsTheOtherReasons)
{
  auto a = model("A", 2, 3);
  auto b = model("B", 1, 2);
  auto c = model("C", 1, 1);
  CoutCapture out;
  // Twelve values fit A alone. The reasons of B and C are no error in this case; they go to the
  // standard output because verbose is set.
  const auto created =
      PlainModel::createHelper({a, b, c}, withPhi(12, true), {}, {});
  EXPECT_EQ(created, a);
  EXPECT_EQ(out.str(),
            "The provided parameters are a valid representation of A model. "
            "Printing each other supported model type and the reason for "
            "which the provided parameters are not valid for it.\n*** B ***\n" +
                phiReason("B", 4, 12) + "\n*** C ***\n" +
                phiReason("C", 2, 12) + "\n");
}

TEST(PlainModelFactoryTest, RefusalsAreListedWithTheirReasons)
{
  auto a = model("A", 2, 3);
  auto odd = model("Odd", 2, 3);
  odd->throwNonStandard = true;
  auto b = model("B", 1, 2);
  PlainModelHyperParams p = withPhi(5);
  // trainable is not set, so two epochs break a rule that is checked ahead of the type's own step.
  // Hence even Odd gives the ordinary text here, not having come to the point where it throws.
  p.fitHyperParams.setNumberOfEpochs(2);
  // The base's training-key check comes first for every type.
  const std::string epochs =
      " cannot be set with a number of epochs (other than 1) in non-fit mode "
      "(the \"numberOfEpochs\" field it set to 2, while the \"trainable\" "
      "flag is set to \"false\" in the PlainModelHyperParams object)";
  EXPECT_EQ(messageOf<std::runtime_error>(
                [&] { PlainModel::createHelper({a, odd, b}, p, {}, {}); }),
            NONE_VALID + "\n*** A ***\nA" + epochs + "\n*** Odd ***\nOdd" +
                epochs + "\n*** B ***\nB" + epochs);

  // These prototypes get valid training keys and five values, so the refusals now come from the
  // types themselves. What Odd throws yields no text to quote, and the list shows "Unknown reason"
  // for it.
  a = model("A", 2, 3);
  odd = model("Odd", 2, 3);
  odd->throwNonStandard = true;
  b = model("B", 1, 2);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              PlainModel::createHelper({a, odd, b}, withPhi(5), {}, {});
            }),
            NONE_VALID + "\n*** A ***\n" + phiReason("A", 12, 5) +
                "\n*** Odd ***\nUnknown reason\n*** B ***\n" +
                phiReason("B", 4, 5));
}

TEST(PlainModelFactoryTest, SeveralAcceptingTypesConflict)
{
  auto a = model("A", 2, 3);
  auto b = model("B", 1, 2);
  auto a2 = model("A2", 2, 3);
  CoutCapture out;
  // A and A2 both take 12 values. B refused, and it is not mentioned; the verbose flag prints
  // nothing, as no type was chosen.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              PlainModel::createHelper({a, b, a2}, withPhi(12, true), {}, {});
            }),
            CONFLICT + "\n*** A ***\n*** A2 ***");
  EXPECT_EQ(out.str(), "");
}

TEST(PlainModelFactoryTest, StreamsAreRewoundForEveryType)
{
  // Both types read the whole stream to its end; the second can only accept
  // if the stream was moved back to its start (and its state cleared).
  const std::string csv = "1,2,3\n4,5,6\n0,0,0\n1,1,1\n";
  auto stream = std::make_shared<std::istringstream>(csv);
  std::string skipped;
  // Reading to the end leaves eofbit and failbit set, and with failbit set a seek does nothing, so
  // the state has to be cleared before the rewind.
  while (std::getline(*stream, skipped)) {
  } // the caller left it at its end
  auto a = model("A", 2, 3);
  auto a2 = model("A2", 2, 3);
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              PlainModel::createHelper({a, a2}, PlainModelHyperParams(),
                                       {"w.csv"}, {stream});
            }),
            CONFLICT + "\n*** A ***\n*** A2 ***");
  // The prototypes stay initialised after the conflict, so their weights can be looked at: the
  // second CSV row is 4,5,6 and ends in 6.
  EXPECT_EQ(a2->getWeights().at(1, 2), 6.0);
  EXPECT_EQ(a2->receivedStreams, 1);

  // The same stream serves once more. B comes first and refuses the 4 x 3 matrix, which must not
  // keep A from reading it from the start.
  auto b = model("B", 1, 2);
  auto created = PlainModel::createHelper({b, model("A", 2, 3)},
                                          PlainModelHyperParams(), {"w.csv"},
                                          {stream});
  EXPECT_EQ(created->getClassName(), "A");
}

TEST(PlainModelFactoryTest, InvalidExtensionIsQuotedAsPassed)
{
  const std::string name = "../some dir/Model.TXT";
  const std::string reason = "The provided file named " + name +
                             " has a name with invalid file extension. "
                             "Extension must either be .onnx or .json or .csv "
                             "or .h5";
  // Twelve values would suit A, yet the file name alone makes both types refuse.
  EXPECT_EQ(messageOf<std::runtime_error>([&] {
              PlainModel::createHelper({model("A", 2, 3), model("B", 1, 2)},
                                       withPhi(12), {name}, {});
            }),
            NONE_VALID + "\n*** A ***\n" + reason + "\n*** B ***\n" + reason);
}

TEST(PlainModelFactoryTest, LibraryFormsUseTheLibraryTypes)
{
  // Default hyper-parameters and no file, or a file no type reads: every
  // library type refuses, and the message names each of them in order.
  const auto types = PlainModel::getAllModelTypes();
  for (const auto& t : types)
    EXPECT_FALSE(t->isInitialized());
  for (const std::string& message :
       {messageOf<std::runtime_error>([] { PlainModel::create(PlainModelHyperParams()); }),
        messageOf<std::runtime_error>(
            [] { PlainModel::create(PlainModelHyperParams(), {"m.onnx"}); })}) {
    EXPECT_EQ(message.substr(0, NONE_VALID.size()), NONE_VALID);
    size_t from = NONE_VALID.size();
    for (const auto& t : types) {
      // The search starts behind the previous name, so a type listed too early is not found. After
      // a miss the start stays put, which lets the remaining types still be checked.
      const size_t at = message.find("\n*** " + t->getClassName() + " ***\n", from);
      EXPECT_NE(at, std::string::npos) << t->getClassName();
      from = at == std::string::npos ? from : at + 1;
    }
  }
}

TEST(PlainModelFactoryTest, MismatchReasonsText)
{
  const Prototypes models{model("A", 1, 1), model("B", 1, 1)};
  // Reasons belong to models by position, which is why lists of unequal length are refused.
  EXPECT_EQ(PlainModel::getModelMismatchReasons(models, {"r1", "r2"}),
            "\n*** A ***\nr1\n*** B ***\nr2");
  EXPECT_EQ(PlainModel::getModelMismatchReasons({}, {}), "");
  EXPECT_TRUE(HasSubstr(messageOf<assert_error>([&] {
                          PlainModel::getModelMismatchReasons(models, {"r1"});
                        }),
                        "Assertion failed: models.size() == "
                        "errorMessages.size()"));
}

TEST(PlainModelFactoryTest, NonBooleanVerboseFailsAfterAcceptance)
{
  PlainModelHyperParams p = withPhi(12);
  p.setInt("verbose", 1);
  auto a = model("A", 2, 3);
  // The flag is read once a type has been accepted, so the error comes out with the prototype
  // already initialised.
  EXPECT_TRUE(HasSubstr(errorOf([&] { PlainModel::createHelper({a}, p, {}, {}); }),
                        "type must be boolean, but is number"));
  EXPECT_TRUE(a->isInitialized());
}

} // namespace
} // namespace kestrova
