// Saving and loading the encrypted ARIMA model and its encoder: forecasts after a round trip, the layout of
// the coefficient flags, and refusals that leave the target as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ModelIoEncoder.h"
#include "ai/ModelLoaders.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaFixtures.h"
#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/Encoder.h"
#include "support/SavedBytes.h"
#include "support/TextMatchers.h"

using namespace kestrova;
using namespace kestrova::arimafixtures;

namespace {

// The size of one saved coefficient tile of the model's context.
size_t savedTileSize(const HeContext& he, int chainIndex)
{
  CTile t(he);
  Encoder(he).encodeEncrypt(t, 0.25, chainIndex);
  return savedBytesOf(t).size();
}

// The offset of the body's p, d, q (int32 each) in a saved model that holds numTiles coefficient tiles
// (counted from the end: the tiles, the flags, numSamples and numValuesUsedForPrediction), checked against
// the orders found there.
size_t ordersAt(const std::string& bytes, int p, int d, int numTiles, size_t tileSize)
{
  const size_t flags = numTiles == 0 ? 1 : 2;
  const size_t at = bytes.size() - 8 - flags - numTiles * tileSize - 12;
  EXPECT_EQ(bytes.substr(at, 12), rawBytes<int32_t>(p) + rawBytes<int32_t>(d) + rawBytes<int32_t>(1));
  return at;
}

} // namespace

TEST(ArimaLoadTest, PredictModeModelForecastsTheSameAfterLoading)
{
  const auto he = arimaMockup();
  const auto window = last(*series("forecast_series_d1.csv"), 30);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "encoded");
    PlainModelHyperParams hp = predictParams(30, 1);
    hp.setVarw(0.5);
    const auto model = arimaModel(*he, *plainModel(hp), encrypted);
    const std::string bytes = savedBytesOf(*model);
    std::istringstream in(bytes);
    const auto loaded = std::dynamic_pointer_cast<Arima>(loadHeModel(*he, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getD(), 1);
    EXPECT_TRUE(loaded->hasVarw());
    EXPECT_NEAR(encryptedForecast(*loaded, window), encryptedForecast(*model, window), 1e-12);
    EXPECT_EQ(savedBytesOf(*loaded), bytes);
  }
}

TEST(ArimaLoadTest, CoefficientFlags)
{
  const auto he = arimaMockup();
  {
    // A fit-mode model before fit: only the flag byte 0 between q and numSamples.
    const std::string bytes = savedBytesOf(*arimaModel(*he, *plainModel(fitParams(40, 0, 3, 12))));
    const size_t at = ordersAt(bytes, 3, 0, 0, 0);
    EXPECT_EQ(bytes.substr(at + 12), std::string(1, '\0') + rawBytes<int32_t>(40) + rawBytes<int32_t>(12));
    Arima loaded(*he);
    std::istringstream in(bytes);
    loaded.load(in);
    EXPECT_FALSE(loaded.isCoefsComputed());
    EXPECT_EQ(loaded.getNumSamples(), 40);
  }
  {
    // An encrypted model without varw: the flag byte 0 right after theta1, then the two lengths.
    const std::string bytes = savedBytesOf(*arimaModel(*he, *plainModel(predictParams(30))));
    const std::string tail = std::string(1, '\0') + rawBytes<int32_t>(0) + rawBytes<int32_t>(30);
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
    const auto model = arimaModel(*he, *plainModel(predictParams(30)));
    EXPECT_EQ(bytes[ordersAt(bytes, 2, 0, 4, savedTileSize(*he, model->getBaseChainIndex())) + 12], '\1');
  }
}

TEST(ArimaLoadTest, RefusedLoadsLeaveTheModelUnchanged)
{
  const auto he = arimaMockup();
  const auto model = arimaModel(*he, *plainModel(predictParams(30)));
  const std::string bytes = savedBytesOf(*model);
  const size_t tileSize = savedTileSize(*he, model->getBaseChainIndex());
  const size_t at = ordersAt(bytes, 2, 0, 4, tileSize);
  auto patched = [&](size_t offset, const std::string& value) {
    std::string b = bytes;
    b.replace(offset, value.size(), value);
    return b;
  };
  const size_t lengths = bytes.size() - 8;
  struct Case
  {
    std::string bytes;
    std::string message;  // empty: any refusal
  };
  const std::vector<Case> cases = {
      {patched(at, rawBytes<int32_t>(11)), "Assertion failed: p > 0 && p <= 10"},
      {patched(at + 4, rawBytes<int32_t>(-1)), "Assertion failed: d >= 0"},
      {patched(at + 8, rawBytes<int32_t>(2)), "Assertion failed: q == 1"},
      {patched(lengths + 4, rawBytes<int32_t>(64)),
       "Arima::loadImpl - the saved numValuesUsedForPrediction (64) is outside the supported range [0, 63]"},
      {patched(lengths, rawBytes<int32_t>(-5)),
       "Arima::loadImpl - the saved numSamples (-5) is outside the supported range [0, 2147483647]"},
      // Coefficients said absent in a predict-mode model.
      {bytes.substr(0, at + 12) + std::string(1, '\0') + bytes.substr(lengths),
       "Arima::loadImpl - a model in predict mode is saved without coefficients"},
      // A plaintext tile where a ciphertext tile is expected: the encoded model's mu.
      {bytes.substr(0, at + 13) +
           [&] {
             // The encoded model's body after its flag: PTiles where CTiles are expected.
             const std::string encoded = savedBytesOf(*arimaModel(*he, *plainModel(predictParams(30)), false));
             const size_t plainBody = encoded.rfind(rawBytes<int32_t>(2) + rawBytes<int32_t>(0) +
                                                    rawBytes<int32_t>(1) + std::string(1, '\1'));
             return encoded.substr(plainBody + 13);
           }(),
       "Expected input to contain an object of type CTile. Instead found PTile"},
      {bytes.substr(0, bytes.size() - 3), ""},
      // The profile's circuit-optimization flag set: a circuit model is always saved with its circuit
      // IO encoder (and holds no coefficients of its own).
      {[&] {
         const std::string profileFlags = std::string("Default") + std::string(1, '\0') +
                                          rawBytes<int32_t>(-1) + std::string(1, '\1') + std::string(1, '\0');
         const size_t flags = bytes.find(profileFlags);
         EXPECT_NE(flags, std::string::npos);
         return patched(flags + profileFlags.size() - 1, std::string(1, '\1'));
       }(),
       "HeModel::loadImpl - a profile with circuit optimization is saved without its circuit IO encoder"},
  };
  for (const Case& c : cases) {
    Arima target(*he);
    std::istringstream in(c.bytes);
    const std::string message = errorOf([&] { target.load(in); });
    if (c.message.empty())
      EXPECT_FALSE(message.empty());
    else
      EXPECT_TRUE(endsWith(message, c.message)) << message;
    EXPECT_FALSE(target.isInitialized());
    EXPECT_FALSE(target.isCoefsComputed());
    std::istringstream good(bytes);
    target.load(good);
    EXPECT_TRUE(target.isCoefsComputed());
  }
}

TEST(ArimaLoadTest, EncoderSavedAndLoaded)
{
  const auto he = arimaMockup();
  const auto model = arimaModel(*he, *plainModel(predictParams(30)));
  const auto impl = model->createIoEncoderImpl();
  const std::string bytes = savedBytesOf(*impl);
  std::istringstream in(bytes);
  const auto loaded = std::dynamic_pointer_cast<ArimaIoEncoderImpl>(Saveable::load(*he, in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->getNumValuesUsedForPrediction(), 30);
  EXPECT_EQ(savedBytesOf(*loaded), bytes);

  // Refusals leave the encoder as it was.
  for (const std::string& bad :
       {bytes.substr(0, bytes.size() - 4) + rawBytes<int32_t>(-1),
        bytes.substr(0, bytes.size() - 4) + rawBytes<int32_t>(31), bytes.substr(0, bytes.size() - 2)}) {
    ArimaIoEncoderImpl target(*he);
    std::istringstream badIn(bad);
    EXPECT_THROW(target.load(badIn), std::exception);
    EXPECT_EQ(target.getNumValuesUsedForPrediction(), 0);
    EXPECT_TRUE(target.getInputsPlainTensorMetadata().empty());
  }
}
