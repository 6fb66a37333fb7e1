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
#include "ai/aml/AmlPlain.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;

namespace {

std::shared_ptr<MockupContext> amlMockup(int slots = 64)
{
  auto he = std::make_shared<MockupContext>();
  he->init(HeConfigRequirement::insecure(slots, 8, 40, 20));
  return he;
}

HeProfile amlProfile(const HeContext& he)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({8, 8, 1}), "Default", 2, true,
                                  false, NONE, he.getContextFileHeaderCode());
}

// The plain model in fit mode of two parties (two batches of one sample), with or without the fixture's
// transfers.
std::shared_ptr<AmlPlain> amlPlain(int iterations, bool withTransfers = true, int epochs = 1)
{
  auto plain = std::make_shared<AmlPlain>();
  if (withTransfers)
    plain->init(amlfixtures::hyperParams(iterations, 2, epochs), {amlfixtures::stream("transactions.csv")},
                {"transactions.csv"});
  else
    plain->init(amlfixtures::hyperParams(iterations, 2, epochs), {}, {});
  return plain;
}

std::shared_ptr<Aml> initModel(const HeContext& he, const AmlPlain& plain)
{
  auto model = std::make_shared<Aml>(he);
  model->encodeEncrypt(plain, amlProfile(he));
  return model;
}

// Encrypts the two parties' risks, one batch each, and fits the model.
void fitParties(Aml& model, const std::shared_ptr<DoubleTensor>& risks)
{
  ModelIoEncoder io(model);
  EncryptedData data(model.getHeContext());
  io.encodeEncrypt(data, {risks});
  ASSERT_EQ(data.getNumBatches(), 2u);
  model.fit(data, nullptr);
}

std::shared_ptr<AmlPlain> decrypted(const Aml& model)
{
  auto res = std::dynamic_pointer_cast<AmlPlain>(model.decryptDecode());
  EXPECT_NE(res, nullptr);
  return res;
}

std::string savedAml(const Aml& model)
{
  std::ostringstream out;
  model.save(out);
  return out.str();
}

} // namespace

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
    ASSERT_EQ(result->getRisks().getShape(), plain->getRisks().getShape());
    EXPECT_NO_THROW(plain->compareWeights(*result, false, 1e-9));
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
  for (const Case& c : std::vector<Case>{{8192, 64, 128}, {16384, 128, 128}, {32768, 128, 256}, {64, 8, 8}}) {
    EXPECT_EQ(model.squareRootNumSlotsFloor(c.slots), c.floor) << c.slots;
    EXPECT_EQ(model.squareRootNumSlotsCeil(c.slots), c.ceil) << c.slots;
  }
  EXPECT_EQ(model.squareRootNumSlotsFloor(-1), 8);
  EXPECT_EQ(model.squareRootNumSlotsCeil(-1), 8);
  const auto modes = model.getModelModes(*amlPlain(1));
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "Default");
  EXPECT_EQ(modes[0].tileDims, 3);
  EXPECT_EQ(modes[0].inputsBatchDim, 2);
  EXPECT_FALSE(modes[0].outputsBatchDim.has_value());
  EXPECT_EQ(modes[0].degenerateDims, std::vector<int>{2});
}

TEST(AmlTest, WithoutTransfersEachIterationOnlyScales)
{
  const auto he = amlMockup();
  const auto input = amlfixtures::risks();
  for (int k : {0, 1, 2}) {
    const auto model = initModel(*he, *amlPlain(k, false));
    fitParties(*model, input);
    const auto result = decrypted(*model);
    const double factor = std::pow(1 - amlfixtures::DELTA, k);
    for (int a = 0; a < 20; ++a)
      EXPECT_NEAR(result->getRisks().at(a), factor * (input->at(0, a, 0) + input->at(0, a, 1)), 1e-9);
  }
}

TEST(AmlTest, EveryEpochAddsEveryContribution)
{
  const auto he = amlMockup();
  const auto once = initModel(*he, *amlPlain(2, true, 1));
  const auto twice = initModel(*he, *amlPlain(2, true, 2));
  fitParties(*once, amlfixtures::risks());
  fitParties(*twice, amlfixtures::risks());
  const DoubleTensor r1 = decrypted(*once)->getRisks();
  const DoubleTensor r2 = decrypted(*twice)->getRisks();
  for (int a = 0; a < 20; ++a)
    EXPECT_NEAR(r2.at(a), 2 * r1.at(a), 1e-9);
}

TEST(AmlTest, SavedAndLoaded)
{
  const auto he = amlMockup();
  const auto plain = amlPlain(3);
  const auto model = initModel(*he, *plain);
  {
    // Before fitting: no risks.
    std::istringstream in(savedAml(*model));
    const auto loaded = std::dynamic_pointer_cast<Aml>(loadHeModel(*he, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(loaded->isFitted());
    EXPECT_EQ(loaded->getTransactions(), plain->getTransactions());
    EXPECT_EQ(loaded->getNumAccounts(), 20);
    // It fits as the original would.
    fitParties(*loaded, amlfixtures::risks());
    plain->fit({amlfixtures::risks()});
    EXPECT_NO_THROW(plain->compareWeights(*decrypted(*loaded), false, 1e-9));
  }
  fitParties(*model, amlfixtures::risks());
  const std::string bytes = savedAml(*model);
  Aml loaded(*he);
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_TRUE(loaded.isFitted());
  EXPECT_NO_THROW(plain->compareWeights(*decrypted(loaded), false, 1e-9));
  EXPECT_EQ(savedAml(loaded), bytes);
}

TEST(AmlTest, LoaderBoundsItsCountsAndLeavesTheModelUnchanged)
{
  const auto he = amlMockup();
  const auto model = initModel(*he, *amlPlain(1));
  const std::string bytes = savedAml(*model);
  // The body starts with delta 0.3, 1 iteration and 20 accounts (the hyper-parameters of the base record
  // hold the same three values before it).
  const std::string start =
      rawBytes<double>(amlfixtures::DELTA) + rawBytes<int32_t>(1) + rawBytes<int32_t>(20);
  const size_t at = bytes.rfind(start);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(bytes.find(start), at);
  auto patched = [&](size_t offset, const std::string& value) {
    std::string b = bytes;
    b.replace(at + offset, value.size(), value);
    return b;
  };
  struct Case
  {
    std::string bytes;
    std::string message;  // empty: any refusal
  };
  const std::vector<Case> cases = {
      {patched(12, rawBytes<int32_t>(0)),
       "Aml::loadImpl - the saved numAccounts (0) is outside the supported range [1, 1000000]"},
      {patched(12, rawBytes<int32_t>(1000001)),
       "Aml::loadImpl - the saved numAccounts (1000001) is outside the supported range [1, 1000000]"},
      {patched(16, rawBytes<int32_t>(21)),
       "Aml::loadImpl - the saved number of source accounts (21) is outside the supported range "
       "[-2147483648, 20]"},
      {patched(24, rawBytes<int32_t>(2000000000)),
       "Aml::loadImpl - the saved number of destination accounts (2000000000) is outside the supported "
       "range [-2147483648, 20]"},
      {patched(20, rawBytes<int32_t>(20)),
       "AmlPlain::readTransactions - invalid transaction data. Source account ID: 20. Destination "
       "account ID: " +
           std::to_string(model->getTransactions().begin()->second.begin()->first) + ". Amount: " +
           std::to_string(model->getTransactions().begin()->second.begin()->second)},
      {patched(0, rawBytes<double>(1.5)), "Aml::loadImpl - the saved delta (1.500000) is outside the supported range [0, 1]"},
      {patched(12, rawBytes<int32_t>(19)), ""},  // then a transfer or a shape of 20 accounts is refused
      {bytes.substr(0, bytes.size() - 3), ""},
  };
  for (const Case& c : cases) {
    Aml target(*he);
    std::istringstream in(c.bytes);
    const std::string message = errorOf([&] { target.load(in); });
    if (c.message.empty())
      EXPECT_FALSE(message.empty());
    else
      EXPECT_EQ(message, c.message);
    EXPECT_FALSE(target.isInitialized());
    EXPECT_EQ(target.getNumAccounts(), 0);
    EXPECT_TRUE(target.getTransactions().empty());
    std::istringstream good(bytes);
    target.load(good);
    EXPECT_EQ(target.getNumAccounts(), 20);
  }
}

TEST(AmlTest, Refusals)
{
  const auto he = amlMockup();
  const auto model = initModel(*he, *amlPlain(1));
  const std::string noInput = "Aml: no risks were given to the model (fit received no input)";
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->decryptDecode(); }), noInput);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->fitEnd(); }), noInput);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->getUsedTiles(); }), noInput);
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->getEncryptedInternals(); }), noInput);

  fitParties(*model, amlfixtures::risks());
  const auto d = std::make_shared<DoubleTensor>(std::vector<int>{20, 1, 1});
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->getPlainModelFromDecodedInternals({d, d}); }),
            "Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  EXPECT_EQ(messageOf<std::invalid_argument>([&] { model->getPlainModelFromDecodedInternals({}); }),
            "Aml::getPlainModelFromDecodedInternals - decoded internals are invalid.");
  EXPECT_EQ(messageOf<std::runtime_error>([&] { model->predictImpl({}); }),
            "Aml::predictImpl - predict is not supported.");
  // The framework's predict-mode check speaks first.
  const std::string predict = errorOf([&] {
    EncryptedData in(*he), out(*he);
    ModelIoEncoder(*model).encodeEncrypt(in, {amlfixtures::risks()});
    model->predict(out, in);
  });
  EXPECT_FALSE(predict.empty());
  EXPECT_NE(predict, "Aml::predictImpl - predict is not supported.");

  const EncryptedData internals = model->getEncryptedInternals();
  ASSERT_EQ(internals.getNumBatches(), 1u);
  EXPECT_EQ(model->getUsedTiles().begin()->second, 3);  // 20 accounts in tiles of 8
  EXPECT_EQ(std::dynamic_pointer_cast<AmlPlain>(model->getPlainModel())->isInitialized(), false);
}

TEST(AmlTest, SealCkksWithinPrecision)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(HeConfigRequirement::insecure(4096, 4, 40, 20));
  const auto plain = amlPlain(2);
  auto model = std::make_shared<Aml>(*he);
  model->encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({64, 64, 1}),
                                                        "Default", 2, true, false, NONE,
                                                        he->getContextFileHeaderCode()));
  fitParties(*model, amlfixtures::risks());
  plain->fit({amlfixtures::risks()});
  EXPECT_NO_THROW(plain->compareWeights(*decrypted(*model), false, 1e-3));
}
