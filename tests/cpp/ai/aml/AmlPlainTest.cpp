// The anti-money-laundering model in the clear: the risk propagation against numpy's, the transactions
// CSV (truncation, replacement, refusals), the hyper-parameter checks and the factory.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/aml/AmlFixtures.h"
#include "ai/aml/AmlPlain.h"
#include "ai/kmeans/KMeansPlain.h"
#include "hebase/utils/Assertions.h"
#include "math/DoubleTensor.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

// Runs the plain model on the fixture and on short CSV texts, and compares risks, stored transfers
// and exact error texts. Models are set up by init, which takes the hyper-parameters and at most
// one stream of transfers with its file name, and then fitted on a tensor shaped [1, accounts,
// parties]. The fit leaves one risk per account, in a shape that depends on whether the number of
// iterations is odd. The class below makes predictImpl callable, so that its refusal can be tested
// directly.
class AmlPlainProbe : public AmlPlain
{
public:
  using AmlPlain::predictImpl;
};

// Wraps literal rows as the stream that init expects, so a test can show its transfers inline
// instead of using a fixture file.
std::shared_ptr<std::istream> text(const std::string& s)
{
  return std::make_shared<std::istringstream>(s);
}

// A model of the fixture's transfers with the given iterations.
std::shared_ptr<AmlPlain> fixtureModel(int iterations, int epochs = 1)
{
  auto model = std::make_shared<AmlPlain>();
  // The name passed beside the stream matters although no file is opened through it: init judges
  // the file type by its extension.
  model->init(amlfixtures::hyperParams(iterations, 1, epochs), {amlfixtures::stream("transactions.csv")},
              {"transactions.csv"});
  return model;
}

} // namespace

TEST(AmlPlainTest, PropagationEqualsNumpy)
{
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("iterations " + std::to_string(k));
    const auto model = fixtureModel(k);
    model->fit({amlfixtures::risks()});
    const DoubleTensor& risks = model->getRisks();
    // The vector of risks changes orientation with each iteration: a column of 20 after an odd
    // count, a row of 20 after an even one. Flat indexing below reads both alike.
    const std::vector<int> shape = k % 2 == 1 ? std::vector<int>{20, 1, 1} : std::vector<int>{1, 20, 1};
    ASSERT_EQ(risks.getShape(), shape);
    const DoubleTensor expected = amlfixtures::expected(k);
    for (int a = 0; a < 20; ++a)
      EXPECT_NEAR(risks.at(a), expected.at(a, 0), 1e-12) << "account " << a;
  }
}

TEST(AmlPlainTest, WithoutTransfersEachIterationOnlyScales)
{
  const auto input = amlfixtures::risks();
  // Counts below one act as zero iterations, so -1 must give the plain sum of both parties' risks.
  // In C++ -1 % 2 is -1, not 1, so the shape expected for it is the even one.
  for (int k : {-1, 0, 1, 2, 3}) {
    AmlPlain model;
    model.init(amlfixtures::hyperParams(k), {}, {});
    model.fit({input});
    // Each iteration keeps 1 - 0.3 of the risk and no transfer adds any back: three iterations
    // leave 0.7 * 0.7 * 0.7 = 0.343 of the two parties' sum.
    const double factor = std::pow(1 - amlfixtures::DELTA, std::max(k, 0));
    const std::vector<int> shape = k % 2 == 1 ? std::vector<int>{20, 1, 1} : std::vector<int>{1, 20, 1};
    ASSERT_EQ(model.getRisks().getShape(), shape);
    for (int a = 0; a < 20; ++a)
      EXPECT_NEAR(model.getRisks().at(a), factor * (input->at(0, a, 0) + input->at(0, a, 1)), 1e-15);
  }
}

TEST(AmlPlainTest, EpochsStartAgainFromTheInputs)
{
  const auto one = fixtureModel(2, 1);
  const auto two = fixtureModel(2, 2);
  one->fit({amlfixtures::risks()});
  two->fit({amlfixtures::risks()});
  // Equality is exact here, and the tolerance below is 0: a second epoch that carried on from the
  // first one's risks would run four iterations in effect instead of two.
  EXPECT_EQ(one->getRisks().getFlattened(true), two->getRisks().getFlattened(true));
  EXPECT_NO_THROW(one->compareWeights(*two, false, 0));
}

TEST(AmlPlainTest, TransactionsAreTruncatedAndLaterRowsReplace)
{
  AmlPlain model;
  // Truncation goes toward zero, so 2.9,0.5,-0.7 is stored as 2 to 0 with amount 0, and the -0.7
  // is not refused as negative. The second row from 1 to 3 replaces the 10 by 4 rather than adding
  // up to 14.
  model.init(amlfixtures::hyperParams(1), {text("2.9,0.5,-0.7\n1,3,10\n1,3,4\n4,4,7\n")}, {"t.csv"});
  const AmlPlain::Transactions expected = {{1, {{3, 4}}}, {2, {{0, 0}}}, {4, {{4, 7}}}};
  EXPECT_EQ(model.getTransactions(), expected);

  // An account whose only transfer is to itself keeps its risk.
  auto input = std::make_shared<DoubleTensor>(std::vector<int>{1, 20, 1});
  input->at(0, 4, 0) = 0.25;
  model.fit({input});
  // The account keeps 0.7 * 0.25 = 0.175 and receives its whole outgoing share back, 0.3 * 0.25 =
  // 0.075, which makes 0.25 again. No other row touches account 4, so nothing else enters the sum.
  EXPECT_NEAR(model.getRisks().at(4), 0.25, 1e-15);
}

TEST(AmlPlainTest, InitializationRefusals)
{
  // Each faulty set differs from the valid one in a single value, so the message can only come
  // from that value.
  PlainModelHyperParams badDelta = amlfixtures::hyperParams(1);
  badDelta.setAmlDelta(1.5);
  PlainModelHyperParams noAccounts = amlfixtures::hyperParams(1);
  noAccounts.setNumAccounts(0);
  const std::string threeColumns =
      "AmlPlain::readTransactions - invalid transaction CSV file. Expecting file with 3 columns (source "
      "account ID, destination account ID, amount).";
  struct Case
  {
    PlainModelHyperParams hp;
    std::vector<std::string> rows;  // one stream per entry
    std::vector<std::string> names;
    std::string message;
  };
  const PlainModelHyperParams good = amlfixtures::hyperParams(1);
  // With 20 accounts the valid IDs are 0 to 19, so 20 is the smallest one refused, as source and
  // as destination. The extension check is case-sensitive, hence the .CSV case. The value 1e20 is
  // caught before its conversion to int, which could not represent it.
  const std::vector<Case> cases = {
      {badDelta, {}, {},
       "AmlPlain::doInit - Invalid delta. Supported range is [0,1]. Given delta: 1.500000"},
      {noAccounts, {}, {}, "AmlPlain::doInit - Invalid numAccounts. Given numAccounts: 0"},
      {good, {"20,0,3\n"}, {"t.csv"},
       "AmlPlain::readTransactions - invalid transaction data. Source account ID: 20. Destination "
       "account ID: 0. Amount: 3"},
      {good, {"0,20,3\n"}, {"t.csv"},
       "AmlPlain::readTransactions - invalid transaction data. Source account ID: 0. Destination "
       "account ID: 20. Amount: 3"},
      {good, {"1,2,-3\n"}, {"t.csv"},
       "AmlPlain::readTransactions - invalid transaction data. Source account ID: 1. Destination "
       "account ID: 2. Amount: -3"},
      {good, {"1,2\n"}, {"t.csv"}, threeColumns},
      {good, {"1,2,3,4\n"}, {"t.csv"}, threeColumns},
      {good, {"1,2,3\n"}, {"data.json"},
       "AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: .json"},
      {good, {"1,2,3\n"}, {"data.CSV"},
       "AmlPlain::doInit - a non CSV file was given. This is not supported. Given file type: .CSV"},
      {good, {"1,2,3\n", "1,2,3\n"}, {"a.csv", "b.csv"},
       "AmlPlain::doInit - more than 1 file was given. This is not supported."},
      {good, {"1e20,2,3\n"}, {"t.csv"},
       "AmlPlain::readTransactions - invalid transaction data. The value 100000000000000000000.000000 in "
       "row 0, column 0 is not a 32-bit integer."},
  };
  for (const Case& c : cases) {
    AmlPlain model;
    std::vector<std::shared_ptr<std::istream>> streams;
    for (const std::string& r : c.rows)
      streams.push_back(text(r));
    // Both the exception type and the full text are compared, so rewording a message in the model
    // means changing it here as well.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { model.init(c.hp, streams, c.names); }), c.message);
    EXPECT_FALSE(model.isInitialized());
  }
}

TEST(AmlPlainTest, FailedInitializationKeepsNoRowsForTheNextOne)
{
  AmlPlain model;
  EXPECT_FALSE(errorOf([&] {
                 // The first row is valid and the second names account 30, so the failure comes
                 // after one transfer has already been read; that transfer must be gone
                 // afterwards.
                 model.init(amlfixtures::hyperParams(1), {text("1,2,5\n3,30,1\n")}, {"t.csv"});
               }).empty());
  EXPECT_TRUE(model.getTransactions().empty());
  EXPECT_EQ(model.getNumAccounts(), 0);
  model.init(amlfixtures::hyperParams(1), {text("4,5,6\n")}, {"t.csv"});
  // Only the new row may appear: a 1 to 2 entry here would be left over from the failed attempt.
  const AmlPlain::Transactions expected = {{4, {{5, 6}}}};
  EXPECT_EQ(model.getTransactions(), expected);

  // Read directly, the rows before a refused one stay.
  std::istringstream more("7,8,9\n1,20,1\n");
  // A direct call adds to the transfers already held, so 4 to 5 survives and 7 to 8 joins it
  // before the row with account 20 is refused.
  EXPECT_FALSE(errorOf([&] { model.readTransactions(more); }).empty());
  const AmlPlain::Transactions after = {{4, {{5, 6}}}, {7, {{8, 9}}}};
  EXPECT_EQ(model.getTransactions(), after);
}

TEST(AmlPlainTest, PredictIsRefusedAndInputsAreChecked)
{
  AmlPlainProbe model;
  model.init(amlfixtures::hyperParams(1), {}, {});
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model.predictImpl({amlfixtures::risks()}); }),
            "AmlPlain::predictImpl - predict is not supported.");
  // The -1 marks the number of parties as open, and the batch dimension is that same last one, so
  // each party is one sample.
  EXPECT_EQ(model.getInputsPlainTensorMetadata().at(0).getShape(), (std::vector<int>{1, 20, -1}));
  EXPECT_EQ(model.getInputsPlainTensorMetadata().at(0).getBatchDim(), 2);
  // One account short. Passed to fit it is refused by the check against the expected shape; passed
  // straight to preprocess it meets that method's own assertion.
  const auto wrong = std::make_shared<DoubleTensor>(std::vector<int>{1, 19, 2});
  EXPECT_TRUE(HasSubstr(errorOf([&] { model.fit({wrong}); }), "Expecting shape "));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { model.preprocess({wrong}); }),
                       "Assertion failed: allRisks.getShape().at(1) == numAccounts"));
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { model.preprocess({}); }),
                       "Assertion failed: inputs.size() == 1"));

  AmlPlain predictMode;
  // Unlike the fixture's hyper-parameters these never call setTrainable, so the model is not in
  // fit mode and has no inputs to describe.
  PlainModelHyperParams hp;
  hp.setNumAccounts(20);
  predictMode.init(hp, {}, {});
  EXPECT_TRUE(endsWith(messageOf<assert_error>([&] { predictMode.getInputsPlainTensorMetadata(); }),
                       "Assertion failed: isFitMode()"));
}

TEST(AmlPlainTest, CompareWeights)
{
  const auto a = fixtureModel(2);
  const auto b = fixtureModel(2);
  a->fit({amlfixtures::risks()});
  auto shifted = std::make_shared<DoubleTensor>(*amlfixtures::risks());
  // One party's risk of account 3 moves by 0.001. Two iterations keep at least 0.49 of that, about
  // 0.0005, which lies between the two tolerances used below: 0.01 accepts it and 0.000001 does
  // not.
  shifted->at(0, 3, 1) += 1e-3;
  b->fit({shifted});
  EXPECT_NO_THROW(a->compareWeights(*b, false, 1e-2));
  EXPECT_EQ(messageOf<std::runtime_error>([&] { a->compareWeights(*b, false, 1e-6); }),
            "Assert Equals Failed");
  // No absolute difference can be within -1, so passing here shows that with the flag set
  // differing risks do not raise an error.
  EXPECT_NO_THROW(a->compareWeights(*b, true, -1));
}

TEST(AmlPlainTest, FactoryDeclinesWithoutAccounts)
{
  // With 20 accounts and a transactions file the AML model accepts.
  const auto model = PlainModel::create(amlfixtures::hyperParams(1),
                                        {amlfixtures::stream("transactions.csv")}, {"transactions.csv"});
  // The factory returns the base type, so the cast is what reveals which model accepted the input.
  EXPECT_NE(std::dynamic_pointer_cast<AmlPlain>(model), nullptr);
  // Without accounts it declines, and the same file is one k-means centroid.
  const auto other = PlainModel::create(PlainModelHyperParams(), {text("1,2,3\n")}, {"t.csv"});
  EXPECT_NE(std::dynamic_pointer_cast<KMeansPlain>(other), nullptr);
}

TEST(AmlPlainTest, DebugPrintListsTheTransfers)
{
  AmlPlain model;
  model.init(amlfixtures::hyperParams(1), {text("1,3,10\n0,2,5\n")}, {"t.csv"});
  std::ostringstream none;
  model.debugPrint("x", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  model.debugPrint("x", VERBOSITY_REGULAR, out);
  // The rows were given with source 1 first, yet the listing runs by ascending source, so the
  // output does not depend on the order in the CSV.
  EXPECT_TRUE(HasSubstr(out.str(), "Delta: 0.3\nTransactions data:\nSource\t\tDestination\t\tAmount\n"
                                   "0\t\t2\t\t5\n1\t\t3\t\t10\n"));
}
