// The model IO encoder on its own (saving, loading on another context,
// refused records, single output), the loaders of saved models, encoders and
// data, saving in debug mode, and the memory estimate of a model.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/ModelLoaders.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/RunStats.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "support/ScratchDir.h"
#include "support/ToyHe.h"
#include "support/TextMatchers.h"
#include "support/ToyHeSetup.h"

using namespace kestrova;

namespace {

void expectSameMetadata(const std::vector<HeTensorMetadata>& a,
                        const std::vector<HeTensorMetadata>& b)
{
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].plainShape, b[i].plainShape);
    EXPECT_EQ(a[i].ttShape, b[i].ttShape);
    EXPECT_EQ(a[i].chainIndex, b[i].chainIndex);
    EXPECT_EQ(a[i].scaleFactor, b[i].scaleFactor);
  }
}

} // namespace

// An encoder saved and loaded on another context is bound to it and keeps
// every saved member; the fixed batch size is not saved.
TEST(ModelIoEncoderTest, SavedAndLoadedOnAnotherContext)
{
  auto he = toyhe::mockup();
  // The client's copy of the context: loaded from its saved form, with its id.
  auto other = std::make_shared<MockupContext>();
  {
    std::stringstream ctx;
    he->save(ctx);
    other->load(ctx);
  }
  ASSERT_NE(other.get(), he.get());
  for (bool trainable : {false, true}) {
    SCOPED_TRACE(trainable ? "fit mode" : "predict mode");
    ToyHe model(*he);
    model.encodeEncrypt(*toyhe::plain(trainable, trainable ? std::optional<int>(4)
                                                           : std::nullopt),
                        toyhe::profile(*he));
    ModelIoEncoder io(model);
    std::stringstream buf;
    io.save(buf);
    std::shared_ptr<ModelIoEncoder> loaded = loadIoEncoder(*other, buf);
    EXPECT_EQ(&loaded->getHeContext(), other.get());
    const ModelIoEncoderImpl& a = *io.getImpl();
    const ModelIoEncoderImpl& b = *loaded->getImpl();
    EXPECT_EQ(&b.getHeContext(), other.get());
    EXPECT_EQ(b.getFitMode(), a.getFitMode());
    EXPECT_EQ(b.getFitBatchSize(), a.getFitBatchSize());
    EXPECT_EQ(b.getInputsPlainTensorMetadata(), a.getInputsPlainTensorMetadata());
    expectSameMetadata(b.getInputsHeTensorMetadata(), a.getInputsHeTensorMetadata());
    expectSameMetadata(b.getOutputsHeTensorMetadata(),
                       a.getOutputsHeTensorMetadata());
    EXPECT_FALSE(b.getRequirementForFixedBatchSize().has_value());
    // The loaded encoder encrypts on its own context.
    EncryptedData data(*other);
    loaded->encodeEncrypt(data, trainable ? ModelIoEncoder::Tensors{toyhe::samples(6), toyhe::samples(6)}
                                          : ModelIoEncoder::Tensors{toyhe::samples(6)});
    EXPECT_EQ(data.getNumBatches(), 2u);
  }
}

// A record whose nested object is not an implementation is refused, naming
// the encoder, and the encoder keeps its implementation.
TEST(ModelIoEncoderTest, RefusedRecordLeavesTheEncoderUnchanged)
{
  auto he = toyhe::mockup();
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  ModelIoEncoder io(model);
  const auto impl = io.getImpl();
  CTileTensor t(*he);
  TTEncoder(*he).encodeEncrypt(t, TTShape({4, 2, 64}), *toyhe::samples(2));
  std::stringstream buf;
  io.saveHeader(buf);
  t.save(buf);
  EXPECT_EQ(errorOf([&] { io.load(buf); }),
            "Expected input to contain an object of type ModelIoEncoder. Instead "
            "found CTileTensor");
  EXPECT_EQ(io.getImpl(), impl);

  std::stringstream truncated;
  io.save(truncated);
  std::string bytes = truncated.str();
  std::stringstream cut(bytes.substr(0, bytes.size() - 5));
  EXPECT_THROW(io.load(cut), std::exception);
  EXPECT_EQ(io.getImpl(), impl);
}

// A saved implementation is checked as the constructor checks one built
// from a model, and records are allocated as they are read: each crafted
// body is refused and the target keeps what it held.
TEST(ModelIoEncoderTest, LoadedImplementationPassesTheConstructorsChecks)
{
  auto he = toyhe::mockup();
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  const ModelIoEncoder io(model);
  const auto impl = io.getImpl();
  const ModelIoEncoderImpl& real = *impl;
  ASSERT_FALSE(real.getOutputsHeTensorMetadata().empty());
  const HeTensorMetadata& input = real.getInputsHeTensorMetadata().at(0);
  // A body: fit mode, the fit batch size, then counts and records.
  const auto body = [&](bool fit, std::optional<int> batch, uint64_t numInputs, int inputsWritten,
                        uint64_t numOutputs) {
    std::stringstream out;
    real.saveHeader(out);
    BinIoUtils::writeBool(out, fit);
    BinIoUtils::writeBool(out, batch.has_value());
    if (batch)
      BinIoUtils::writeInt32(out, *batch);
    BinIoUtils::writeUint64(out, numInputs);
    for (int i = 0; i < inputsWritten; ++i)
      input.save(out);
    BinIoUtils::writeUint64(out, numOutputs);
    for (uint64_t i = 0; i < numOutputs; ++i)
      input.save(out);
    BinIoUtils::writeUint64(out, 0);
    return out.str();
  };
  struct Case
  {
    const char* what;
    std::string bytes;
    std::string message; // a prefix; empty: accepted
  };
  const std::vector<Case> cases = {
      {"predict mode", body(false, std::nullopt, 1, 1, 1), ""},
      {"fit mode, a batch size", body(true, 4, 1, 1, 0), ""},
      {"no input", body(false, std::nullopt, 0, 0, 1),
       "ModelIoEncoderImpl: inputsHeTensorMetadata must be non-empty()"},
      {"outputs in fit mode", body(true, std::nullopt, 1, 1, 2),
       "ModelIoEncoderImpl: No outputs should exist in fit mode, 2 outputs are given"},
      {"a batch size of 0", body(true, 0, 1, 1, 0),
       "ModelIoEncoderImpl::loadImpl - the fit batch size 0 is below 1"},
      {"a negative batch size", body(true, -3, 1, 1, 0),
       "ModelIoEncoderImpl::loadImpl - the fit batch size -3 is below 1"},
      // The most records a record may claim, of which the stream holds one.
      {"more inputs claimed than held", body(false, std::nullopt, ModelIoEncoderImpl::MAX_ITEMS, 1, 0),
       "Input stream is corrupt."},
      {"over the bound", body(false, std::nullopt, ModelIoEncoderImpl::MAX_ITEMS + 1, 0, 0),
       "BinIoUtils::readSizeTChecked() failed: the loaded value (100001) is larger than the specified maximum "
       "(100000). (ModelIoEncoderImpl::loadImpl: the number of input metadata)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModelIoEncoderImpl target(real);
    std::stringstream before;
    target.save(before);
    std::istringstream in(c.bytes);
    const std::string error = errorOf([&] { target.load(in); });
    if (c.message.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    std::stringstream after;
    target.save(after);
    EXPECT_EQ(after.str(), before.str());
  }
}

// A fixed batch size needs a batch dimension in the first input (a model
// whose input metadata lost it).
TEST(ModelIoEncoderTest, FixedBatchSizeWithoutBatchDimension)
{
  auto he = toyhe::mockup();
  auto plain = std::make_shared<WeightedSquarePlain>();
  plain->declaredShapes = std::vector<PlainShape>{PlainShape({4, 2, 3}, 0)};
  PlainModelHyperParams hp = toyhe::plain()->getHyperParams();
  hp.setModelSpecifiedFixedBatchSize(true);
  plain->init(hp, {}, {});
  ToyHe model(*he);
  model.dropInputBatchDim = true;
  model.encodeEncrypt(*plain, toyhe::profile(*he));
  ASSERT_EQ(model.getRequirementForFixedBatchSize(), 4);
  ModelIoEncoder io(model);
  EncryptedData data(*he);
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{4, 2, 3});
  EXPECT_EQ(errorOf([&] { io.encodeEncrypt(data, {x}); }),
            "ModelIoEncoder: a fixed batch size requires a batch dimension in "
            "the first input");
  EXPECT_EQ(data.getNumBatches(), 0u);
}

// decryptDecodeOutput of a model with two outputs.
TEST(ModelIoEncoderTest, SingleOutputOfTwo)
{
  auto he = toyhe::mockup();
  ToyHe model(*he);
  model.twoOutputs = true;
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  ModelIoEncoder io(model);
  EncryptedBatch batch(*he);
  for (int i = 0; i < 2; ++i) {
    auto t = std::make_shared<CTileTensor>(*he);
    TTEncoder(*he).encodeEncrypt(
        *t, model.getOutputsHeTensorMetadata().at(i).ttShape, *toyhe::samples(3));
    batch.addItem(t);
  }
  EncryptedData out(*he);
  out.addBatch(batch);
  EXPECT_EQ(io.decryptDecodeOutputs(out).size(), 2u);
  EXPECT_EQ(errorOf([&] { io.decryptDecodeOutput(out); }),
            "Decrypt decode of a single output failed: the decrypted result "
            "contains2 outputs. Use decryptDecodeOutputs() instead");
}

// A saved model comes back through loadHeModel (stream and file) and
// predicts the same; other classes are refused with both names.
TEST(ModelLoadersTest, LoadsModelsAndRefusesOtherClasses)
{
  auto he = toyhe::mockup();
  auto x = toyhe::samples(6);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted weights" : "encoded weights");
    ToyHe model(*he);
    if (encrypted)
      model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he, true));
    else
      model.encode(*toyhe::plain(), toyhe::profile(*he, false));
    const auto before = toyhe::roundTrip(model, x);
    std::stringstream buf;
    model.save(buf);
    std::shared_ptr<HeModel> loaded = loadHeModel(*he, buf);
    ASSERT_NE(std::dynamic_pointer_cast<ToyHe>(loaded), nullptr);
    EXPECT_TRUE(loaded->isInitialized());
    EXPECT_EQ(loaded->getProfile(), model.getProfile());
    EXPECT_FALSE(loaded->getRequirementForFixedBatchSize().has_value());
    EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(*loaded, x), *before), 1e-9);

    const std::string path = (uniqueScratch("toyhe") / "model.bin").string();
    model.saveToFile(path);
    EXPECT_LT(toyhe::maxDiff(*toyhe::roundTrip(*loadHeModelFromFile(*he, path), x), *before),
              1e-9);
  }

  CTileTensor t(*he);
  TTEncoder(*he).encodeEncrypt(t, TTShape({4, 2, 64}), *toyhe::samples(2));
  std::stringstream tbuf;
  t.save(tbuf);
  EXPECT_EQ(errorOf([&] { loadHeModel(*he, tbuf); }),
            "Expected input to contain an object of type HeModel. Instead found "
            "CTileTensor");
  EncryptedBatch batch(*he);
  std::stringstream bbuf;
  batch.save(bbuf);
  EXPECT_EQ(errorOf([&] { loadEncryptedData(*he, bbuf); }),
            "Expected input to contain an object of type EncryptedData. Instead "
            "found EncryptedBatch");
  EXPECT_NE(errorOf([&] { loadIoEncoderFromFile(*he, "/nonexistent/encoder"); })
                .find("/nonexistent/encoder"),
            std::string::npos);
}

// A model in debug mode refuses to save, writing no body.
TEST(ModelLoadersTest, DebugModeRefusesToSave)
{
  auto he = toyhe::mockup();
  PlainModelHyperParams hp = toyhe::plain()->getHyperParams();
  hp.setBool("debugMode", true);
  auto plain = std::make_shared<WeightedSquarePlain>();
  plain->init(hp, {}, {});
  ToyHe model(*he);
  model.encodeEncrypt(*plain, toyhe::profile(*he));
  std::stringstream body;
  EXPECT_EQ(errorOf([&] { model.saveImpl(body); }),
            "HeModel::saveImpl - cannot save a model in debug mode.");
  EXPECT_TRUE(body.str().empty());
}

// A record refused anywhere, its last context check included, leaves the
// model uninitialised and loadable.
TEST(ModelLoadersTest, RefusedLoadLeavesTheModelUnchanged)
{
  auto he = toyhe::mockup();
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  std::stringstream buf;
  model.save(buf);
  const std::string bytes = buf.str();

  // The same record on a context of another depth fails the context check.
  auto deeper = toyhe::mockup(512, 3);
  ToyHe elsewhere(*deeper);
  std::string rebound = bytes;
  {
    // Rewrite every context id of the record (the model's header and those
    // of its nested objects) to the other context's.
    std::stringstream hdr;
    model.saveHeader(hdr);
    std::stringstream hdr2;
    elsewhere.saveHeader(hdr2);
    const std::string a = hdr.str();
    const std::string b = hdr2.str();
    ASSERT_EQ(a.size(), b.size());
    size_t first = 0;
    while (first < a.size() && a[first] == b[first])
      ++first;
    size_t last = a.size();
    while (last > first && a[last - 1] == b[last - 1])
      --last;
    ASSERT_LT(first, last);
    const std::string from = a.substr(first, last - first);
    const std::string to = b.substr(first, last - first);
    for (size_t pos = rebound.find(from); pos != std::string::npos;
         pos = rebound.find(from, pos + to.size()))
      rebound.replace(pos, from.size(), to);
  }
  std::stringstream in1(rebound);
  const std::string e = errorOf([&] { elsewhere.load(in1); });
  EXPECT_NE(e.find("expecting top chain index of 2, given 3"), std::string::npos)
      << e;
  EXPECT_FALSE(elsewhere.isInitialized());
  EXPECT_THROW(elsewhere.getProfile(), std::runtime_error);

  for (size_t cut : {bytes.size() - 3, bytes.size() / 2, size_t(40)}) {
    SCOPED_TRACE(cut);
    ToyHe target(*he);
    std::stringstream in(bytes.substr(0, cut));
    EXPECT_THROW(target.load(in), std::exception);
    EXPECT_FALSE(target.isInitialized());
    std::stringstream whole(bytes);
    EXPECT_NO_THROW(target.load(whole));
    EXPECT_TRUE(target.isInitialized());
  }
}

// The memory estimate sums the measured tile sizes at the chain indexes
// lowered by the context's offset; only the data-less context can answer.
TEST(ModelLoadersTest, EstimatedMemoryUsage)
{
  EmptyContext empty;
  empty.init(HeConfigRequirement::insecure(512, 4, 30, 10));
  empty.setChainIndexOffset(1);
  std::map<std::string, long> measures;
  for (int ci = 0; ci <= 4; ++ci) {
    measures[RunStats::getSizeKey(RunStats::CTILE, ci, 512)] = 1000 + ci;
    measures[RunStats::getSizeKey(RunStats::PTILE, ci, 512)] = 100 + ci;
  }
  empty.setEstimatedMeasures(measures);
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted weights" : "encoded weights");
    ToyHe model(empty);
    if (encrypted)
      model.encodeEncrypt(*toyhe::plain(), toyhe::profile(empty, true));
    else
      model.encode(*toyhe::plain(), toyhe::profile(empty, false));
    // One tile of w at chain index 3 and one of b at 2, measured at 2 and 1.
    ASSERT_EQ(model.getUsedTiles(), (std::map<int, int>{{2, 1}, {3, 1}}));
    const long base = encrypted ? 1000 : 100;
    EXPECT_EQ(model.getEstimatedModelMemoryUsageBytes(), (base + 2) + (base + 1));
  }
  auto he = toyhe::mockup();
  ToyHe model(*he);
  model.encodeEncrypt(*toyhe::plain(), toyhe::profile(*he));
  EXPECT_THROW(model.getEstimatedModelMemoryUsageBytes(), std::bad_cast);
}
