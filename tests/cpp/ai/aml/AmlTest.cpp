// The encrypted anti-money-laundering model: the propagation of two parties' risks under HE against the
// plain model (and so numpy), the slot layout, the edge cases of the parties and epochs, saving and
// loading with the bounds of the loader, the refusals, and SEAL CKKS.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlFixtures.h"
#include "ai/aml/AmlModelSetup.h"
#include "ai/aml/AmlPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::amlfixtures;

// Each k sends the same risks through an encrypted fit and a plain one. The encrypted model is
// built from the plain model before plain->fit runs, so it starts from the unfitted model and
// can't carry over a finished plain result.
TEST(AmlTest, PropagatedRisksEqualThePlainModel)
{
  const auto he = amlMockup();
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("iterations " + std::to_string(k));
    const auto plain = amlPlain(k);
    const auto model = initModel(*he, *plain);
    fitParties(*model, amlfixtures::risks());
    const auto result = decrypted(*model);
    plain->fit({amlfixtures::risks()});
    // The shapes must match before the loop below reads the risks by flat index.
    ASSERT_EQ(result->getRisks().getShape(), plain->getRisks().getShape());
    EXPECT_NO_THROW(plain->compareWeights(*result, false, 1e-9));
    // These values come from the fixture and not from AmlPlain, so a mistake shared by both models
    // would still show up here.
    const DoubleTensor expected = amlfixtures::expected(k);
    for (int a = 0; a < 20; ++a)
      EXPECT_NEAR(result->getRisks().at(a), expected.at(a, 0), 1e-9);
    EXPECT_EQ(result->getTransactions(), plain->getTransactions());
    EXPECT_TRUE(result->isFitMode());
  }
}

TEST(AmlTest, SlotLayout)
{
  const auto he = amlMockup();
  const Aml model(*he);
  struct Case
  {
    int slots, floor, ceil;
  };
  // Both sides are powers of two around the square root, and their product is the slot count. The
  // root of 8192 is about 90.5, so the sides are 64 and 128; 16384 is 128 squared, so floor and
  // ceil coincide.
  for (const Case& c : std::vector<Case>{{8192, 64, 128}, {16384, 128, 128}, {32768, 128, 256}, {64, 8, 8}}) {
    EXPECT_EQ(model.squareRootNumSlotsFloor(c.slots), c.floor) << c.slots;
    EXPECT_EQ(model.squareRootNumSlotsCeil(c.slots), c.ceil) << c.slots;
  }
  // With -1 in place of a slot count, both sides come out as 8, the same as for 64 slots above.
  EXPECT_EQ(model.squareRootNumSlotsFloor(-1), 8);
  EXPECT_EQ(model.squareRootNumSlotsCeil(-1), 8);
  const auto modes = model.getModelModes(*amlPlain(1));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "Default");
  EXPECT_EQ(modes[0].tileDims, 3);
  // Tile dimension 2, the last of the three, is both the batch dimension of the inputs and the one
  // degenerate dimension.
  EXPECT_EQ(modes[0].inputsBatchDim, 2);
  EXPECT_FALSE(modes[0].outputsBatchDim.has_value());
  EXPECT_EQ(modes[0].degenerateDims, std::vector<int>{2});
}

TEST(AmlTest, WithoutTransfersEachIterationOnlyScales)
{
  const auto he = amlMockup();
  const auto input = amlfixtures::risks();
  // Zero iterations is the base case: the factor is 1, and the risks must be just the sum of the
  // two parties' inputs.
  for (int k : {0, 1, 2}) {
    const auto model = initModel(*he, *amlPlain(k, false));
    fitParties(*model, input);
    const auto result = decrypted(*model);
    // With no transfers nothing flows between accounts, so an iteration only multiplies each risk
    // by 1 - DELTA; two iterations give its square.
    const double factor = std::pow(1 - amlfixtures::DELTA, k);
    for (int a = 0; a < 20; ++a)
      EXPECT_NEAR(result->getRisks().at(a), factor * (input->at(0, a, 0) + input->at(0, a, 1)), 1e-9);
  }
}

TEST(AmlTest, EveryEpochAddsEveryContributionWhileThePlainModelStartsAgain)
{
  // The encrypted fit adds each party's risks once per epoch and propagates once at the end; the plain fit
  // starts again from its inputs in every epoch. The propagation is linear, so after e epochs the
  // decrypted risks are e times the plain ones, whose risks do not depend on e.
  const auto he = amlMockup();
  const auto reference = amlPlain(2);
  reference->fit({amlfixtures::risks()});
  for (int epochs : {1, 2, 3}) {
    SCOPED_TRACE("epochs " + std::to_string(epochs));
    const auto plain = amlPlain(2, true, epochs);
    const auto model = initModel(*he, *plain);
    fitParties(*model, amlfixtures::risks());
    plain->fit({amlfixtures::risks()});
    // Confirms the premise of the scaling check below: the plain risks stay the same whatever the
    // number of epochs.
    EXPECT_NO_THROW(reference->compareWeights(*plain, false, 1e-12));
    const DoubleTensor encrypted = decrypted(*model)->getRisks();
    ASSERT_EQ(encrypted.getShape(), plain->getRisks().getShape());
    // If an account's plain risk is 0.4, three epochs must decrypt to 1.2. With one epoch the two
    // models agree directly.
    for (int a = 0; a < amlfixtures::ACCOUNTS; ++a)
      EXPECT_NEAR(encrypted.at(a), epochs * plain->getRisks().at(a), 1e-9) << "account " << a;
  }
}

TEST(AmlTest, BlocksWithoutTransfersAndVerbosePrints)
{
  // Transfers only into accounts 0 to 7: of the blocks of 8 accounts, the second and third receive
  // nothing in even iterations and stand as encrypted zero blocks.
  const auto he = amlMockup();
  for (int k : {1, 2, 3}) {
    SCOPED_TRACE("iterations " + std::to_string(k));
    PlainModelHyperParams hp = amlfixtures::hyperParams(k, 2);
    // Only the run with three iterations is verbose; the other two check that the fit stays
    // silent.
    hp.setVerbose(k == 3);
    auto plain = std::make_shared<AmlPlain>();
    // The second column is the receiving account, and its values 0, 1, 7, 7 and 3 all lie in the
    // first block of 8. The first column also names accounts 12 and 19, so the other two blocks
    // send but never receive. The row 7,7,2 is a transfer from an account to itself.
    plain->init(hp, {std::make_shared<std::istringstream>("3,0,10\n12,1,5\n19,7,8\n7,7,2\n0,3,4\n")},
                {"t.csv"});
    const auto model = initModel(*he, *plain);
    // The capture surrounds the encrypted fit alone and ends before plain->fit, so output from the
    // plain model can't affect the checks on the printed text.
    testing::internal::CaptureStdout();
    fitParties(*model, amlfixtures::risks());
    const std::string printed = testing::internal::GetCapturedStdout();
    plain->fit({amlfixtures::risks()});
    EXPECT_NO_THROW(plain->compareWeights(*decrypted(*model), false, 1e-9));
    if (k == 3) {
      EXPECT_TRUE(HasSubstr(printed, "Aml::fitImpl\n"));
      EXPECT_TRUE(HasSubstr(printed, "Executing AML iteration #2\n"));
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(AmlTest, Refusals)
{
  const auto he = amlMockup();
  const auto model = initModel(*he, *amlPlain(1));
  // The model is initialized but has had no fit, and the four calls below that need its risks must
  // refuse with this same text.
  const std::string noInput = "Aml: no risks were given to the model (fit received no input)";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->decryptDecode(); }), noInput);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->fitEnd(); }), noInput);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->getUsedTiles(); }), noInput);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->getEncryptedInternals(); }), noInput);

  // From here on the model holds risks, so the refusals below can't be caused by the missing input
  // tested above.
  fitParties(*model, amlfixtures::risks());
  // The same tensor is passed twice, and then none at all: the number of tensors has to match the
  // single batch of internals that the model exposes further down.
  const auto d = std::make_shared<DoubleTensor>(std::vector<int>{20, 1, 1});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->getPlainModelFromDecodedInternals({d, d}); }),
            "Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->getPlainModelFromDecodedInternals({}); }),
            "Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  // Calling predictImpl directly reaches the model's own refusal, which the public predict below
  // does not get to.
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->predictImpl({}); }),
            "Aml::predictImpl - predict is not supported.");
  // The framework's predict-mode check speaks first.
  const std::string predict = errorOf([&] {
    EncryptedData in(*he), out(*he);
    // The input is properly encoded for the model, so that the refusal concerns the predict call
    // and not a malformed input.
    ModelIoEncoder(*model).encodeEncrypt(in, {amlfixtures::risks()});
    model->predict(out, in);
  });
  EXPECT_FALSE(predict.empty());
  EXPECT_NE(predict, "Aml::predictImpl - predict is not supported.");

  const EncryptedData internals = model->getEncryptedInternals();
  ASSERT_EQ(internals.getNumBatches(), 1u);
  EXPECT_EQ(model->getUsedTiles().begin()->second, 3);  // 20 accounts in tiles of 8
  // Even after a fit, getPlainModel returns an AmlPlain that is not initialized, so callers must
  // not read fitted risks from it.
  EXPECT_EQ(std::dynamic_pointer_cast<AmlPlain>(model->getPlainModel())->isInitialized(), false);
}

TEST(AmlTest, SealCkksWithinPrecision)
{
  auto he = std::make_shared<SealCkksContext>();
  // The context has 4096 slots, which the 64 x 64 x 1 tile of the profile below fills exactly. A
  // change to the slot count needs a matching change to that shape.
  he->init(HeConfigRequirement::insecure(4096, 4, 40, 20));
  const auto plain = amlPlain(2);
  auto model = std::make_shared<Aml>(*he);
  model->encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({64, 64, 1}),
                                                        "Default", 2, true, false, NONE,
                                                        he->getContextFileHeaderCode()));
  fitParties(*model, amlfixtures::risks());
  plain->fit({amlfixtures::risks()});
  // CKKS arithmetic is approximate, so the tolerance is 1e-3 here, against 1e-9 on the mockup
  // context.
  EXPECT_NO_THROW(plain->compareWeights(*decrypted(*model), false, 1e-3));
}
