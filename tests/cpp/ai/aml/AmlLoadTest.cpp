// Saving and loading the encrypted AML model: before and after fitting, and the loader's bounds on its
// counts, transfers and shapes, each refusal leaving the model as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ModelLoaders.h"
#include "ai/aml/Aml.h"
#include "ai/aml/AmlFixtures.h"
#include "ai/aml/AmlModelSetup.h"
#include "ai/aml/AmlPlain.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::amlfixtures;

// Builds a small encrypted model on the mockup, saves it to a string, and reads that string back,
// whole or altered. The first test compares a reloaded model with the plain twin, decrypting the
// risks to do so. The second overwrites single numbers inside the saved bytes and expects each
// load to fail, then loads the intact bytes into the same object to show that the failure left
// nothing behind.
TEST(AmlLoadTest, SavedAndLoaded)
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
    // The plain twin is fitted here, after its transfers were compared, and the check on the
    // second loaded model further down relies on these risks too.
    plain->fit({amlfixtures::risks()});
    EXPECT_NO_THROW(plain->compareWeights(*decrypted(*loaded), false, 1e-9));
  }
  fitParties(*model, amlfixtures::risks());
  const std::string bytes = savedAml(*model);
  // This model gets nothing but the context, so its transfers, counts and encrypted risks must all
  // come from the stream.
  Aml loaded(*he);
  std::istringstream in(bytes);
  loaded.load(in);
  EXPECT_TRUE(loaded.isFitted());
  EXPECT_NO_THROW(plain->compareWeights(*decrypted(loaded), false, 1e-9));
  // Saving again must give the same bytes, which also covers fields that the risk comparison would
  // not notice.
  EXPECT_EQ(savedAml(loaded), bytes);
}

TEST(AmlLoadTest, LoaderBoundsItsCountsAndLeavesTheModelUnchanged)
{
  const auto he = amlMockup();
  const auto model = initModel(*he, *amlPlain(1));
  const std::string bytes = savedAml(*model);
  // The body starts with delta 0.3, 1 iteration and 20 accounts (the hyper-parameters of the base record
  // hold the same three values before it).
  const std::string start =
      rawBytes<double>(amlfixtures::DELTA) + rawBytes<int32_t>(1) + rawBytes<int32_t>(20);
  // The last match is the copy in the body; the check below that an earlier match exists confirms
  // that the two copies were told apart.
  const size_t at = bytes.rfind(start);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(bytes.find(start), at);
  // Overwrites as many bytes as the value holds, so the length stays the same and later offsets
  // remain valid.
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
  // Offsets count from delta: 8 bytes of delta and 4 of iterations put numAccounts at 12, the
  // number of sources at 16, the first source ID at 20 and the number of its destinations at 24.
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
    // The refused object is reused on purpose: leftovers of the failed load would show up here.
    std::istringstream good(bytes);
    target.load(good);
    EXPECT_EQ(target.getNumAccounts(), 20);
  }
}

