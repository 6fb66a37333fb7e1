// Tile tensors of a mockup context (ciphertext and plaintext, packed and lazily encoded with their raw values,
// shapes and tile mappings), convolution configurations and filters, each loaded into a copy of a live object,
// sort networks read from text into a Batcher network, and the model framework's encrypted records: batches,
// data sets and training-set metadata (through the context registry and into an empty object), and data sets
// read batch by batch from a storage held in memory (the input holds the buffers "header", "metadata",
// "batch-0", ... in this order, each as its length in 4 bytes, little-endian, then its bytes); the encoders of
// encrypted models and their implementations (through their loader or the context registry, and into a
// filled one), and the test model ToyHe through the model loader and into an initialised one; and, on a
// second, bootstrappable mockup context, AES elements and AES keys in the bitwise form.

#include "FuzzSupport.h"

#include "ai/EncryptedBatch.h"
#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/ModelLoaders.h"
#include "ai/TrainingSetMetadata.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/Storage.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/Padding2d.h"
#include "math/SortNetwork.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTDim.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesElement.h"
#include "math/bootstrap/BootstrapConfig.h"
#include "support/ToyHe.h"
#include "support/ToyHeSetup.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <istream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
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

const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = fuzz::initialisedMockup(16, 4, 20, 30);
  return *he;
}

TTShape completeShape(const std::vector<int>& orig, const std::vector<int>& tiles)
{
  TTShape s(tiles);
  s.setOriginalSizes(orig);
  return s;
}

/// A tensor of the given sizes with distinct values.
DoubleTensor values(const std::vector<int>& sizes, double offset)
{
  DoubleTensor t;
  t.init(sizes, 0.0);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.25 * i - offset;
  return t;
}

/// Rows and columns of 4 interleaved in tiles of 4 x 4, one channel.
TTShape imageShape()
{
  TTShape s;
  s.addDim(TTDim(4, 4, 1, false, true));
  s.addDim(TTDim(4, 4, 1, false, true));
  s.addDim(TTDim(1, 1));
  return s;
}

/// A 3 x 3 convolution of one filter over imageShape(), with or without bias, encrypted or not.
TTConvConfig convConfig(bool withBias, bool encrypted, const Padding2d& padding)
{
  TTConvConfig c(mockup(), imageShape(), 1, withBias);
  c.setDims(0, 1, -1, {2}).setFilterSizes(3, 3).setPadding(padding);
  c.setEncrypted(encrypted).setChainIndices(3, 2);
  return c;
}

std::shared_ptr<TTConvFilters> convFilters(bool withBias, bool encrypted)
{
  DoubleTensor flt = values({3, 3, 1, 1}, 1);
  DoubleTensor bias = values({1}, 2);
  return std::make_shared<TTConvFilters>(convConfig(withBias, encrypted, Padding2d(1, 1, 1, 1)), &flt,
                                         withBias ? &bias : nullptr);
}

std::vector<CTileTensor> ctileTensors()
{
  TTEncoder enc(mockup());
  std::vector<CTileTensor> out;
  CTileTensor one(mockup());
  enc.encodeEncrypt(one, completeShape({2, 5}, {2, 8}), values({2, 5}, 1));
  out.push_back(one);
  CTileTensor four(mockup()); // 2 x 2 tiles, one level down
  enc.encodeEncrypt(four, completeShape({3, 12}, {2, 8}), values({3, 12}, 2), 2);
  out.push_back(four);
  CTileTensor interleaved(mockup());
  enc.encodeEncrypt(interleaved, imageShape(), values({4, 4, 1}, 3));
  out.push_back(interleaved);
  return out;
}

std::vector<PTileTensor> ptileTensors()
{
  TTEncoder enc(mockup());
  std::vector<PTileTensor> out;
  PTileTensor one(mockup());
  enc.encode(one, completeShape({2, 5}, {2, 8}), values({2, 5}, 1));
  out.push_back(one);
  PTileTensor four(mockup());
  enc.encode(four, completeShape({3, 12}, {2, 8}), values({3, 12}, 2), 2);
  out.push_back(four);
  // Lazily encoded: the raw values and, once loaded, the tile mapping of the shape.
  PTileTensor lazy(mockup(), completeShape({3, 12}, {2, 8}));
  lazy.setLazyMode(LAZY_ENCODING);
  lazy.setLazyChainIndex(3);
  lazy.setRawData(values({3, 12}, 4));
  out.push_back(lazy);
  PTileTensor lazyComplex(mockup(), completeShape({2, 16}, {2, 8}));
  lazyComplex.setLazyMode(LAZY_ENCODING);
  ComplexTensor c({2, 8});
  c.at(5) = std::complex<double>(-1, 4);
  lazyComplex.setRawDataComplex(c);
  lazyComplex.setRawDataComplexShape(completeShape({2, 8}, {2, 4}));
  lazyComplex.setRawDataIsComplex(true);
  out.push_back(lazyComplex);
  return out;
}

/// A case loading (with the live context id) into a copy of the first object; every object's save is a seed.
template <class T>
FuzzCase copyCase(const char* name, std::function<std::vector<T>()> objects)
{
  auto all = std::make_shared<std::vector<T>>();
  auto get = [all, objects]() -> const std::vector<T>& {
    if (all->empty())
      *all = objects();
    return *all;
  };
  return {name,
          [get] {
            std::vector<std::string> out;
            for (const T& obj : get())
              out.push_back(savedBytes([&](std::ostream& o) { obj.save(o); }));
            return out;
          },
          [name, get](const std::string& body) {
            T target = get().front();
            keepsTargetOnRefusal(
                name, withContextId(body, mockup().getContextId()), [&](std::ostream& o) { target.save(o); },
                [&](std::istream& in) { target.load(in); });
          }};
}

/// The stages of a network as its text form reads them: "dist, ind_1, ..., ind_m", one stage a line.
std::string networkText(const SortNetwork& network)
{
  std::ostringstream out;
  for (const SortNetworkStage& stage : network.getStages()) {
    out << stage.getDist();
    for (int e : stage.getEntries())
      out << ", " << e;
    out << '\n';
  }
  return out.str();
}

/// What a refused read must leave as it was: the size and every stage.
void describeNetwork(const SortNetwork& network, std::ostream& out)
{
  out << network.getLargestEntry() << ' ' << network.getNumStages() << '\n' << networkText(network);
}

SortNetwork batcher(int logN)
{
  SortNetwork n;
  n.createBatcherSort(logN);
  return n;
}

/// The batches of the seeds: two of two items each (items shared between them, as batches do).
std::vector<EncryptedBatch> batches()
{
  std::vector<std::shared_ptr<const CTileTensor>> items;
  for (const CTileTensor& t : ctileTensors())
    items.push_back(std::make_shared<CTileTensor>(t));
  std::vector<EncryptedBatch> out(2, EncryptedBatch(mockup()));
  out[0].addItems({items[0], items[1]});
  out[1].addItems({items[2], items[0]});
  return out;
}

std::vector<EncryptedBatch> encryptedBatches()
{
  std::vector<EncryptedBatch> out = batches();
  out.emplace_back(mockup()); // no item
  return out;
}

std::vector<EncryptedData> encryptedData()
{
  std::vector<EncryptedData> out;
  out.emplace_back(mockup());
  out.back().addBatch(batches()[0]);
  out.back().addBatch(batches()[1]);
  out.emplace_back(mockup()); // no batch
  return out;
}

/// Requires that data loaded in memory or attached to a storage gives each of its batches (a batch that
/// cannot be read from the storage is refused, as any load) with items of the data's context.
void readsEveryBatch(const EncryptedData& data)
{
  for (uint64_t i = 0; i < data.getNumBatches(); ++i) {
    const EncryptedBatch batch = data.getBatch(i);
    for (std::size_t k = 0; k < batch.getNumItems(); ++k)
      fuzz::require(batch.getItem(k)->getHeContext().getContextId() == mockup().getContextId(),
                    "an item of a loaded batch belongs to another context");
  }
}

void readsEveryBatch(const EncryptedBatch&) {}
void readsEveryBatch(const TrainingSetMetadata&) {}

/// A case for a class of the context registry: the input (with the live context id) is loaded through
/// Saveable::load, and into an empty object of the class, which must be left empty when the load is refused;
/// what loads must give what it holds and load back as saved. Every object's save is a seed.
template <class T>
FuzzCase registryCase(const char* name, std::function<std::vector<T>()> objects)
{
  return {name,
          [objects] {
            std::vector<std::string> out;
            for (const T& obj : objects())
              out.push_back(savedBytes([&](std::ostream& o) { obj.save(o); }));
            return out;
          },
          [name](const std::string& body) {
            const std::string input = withContextId(body, mockup().getContextId());
            {
              std::istringstream in(input);
              std::shared_ptr<Saveable> loaded;
              try {
                loaded = Saveable::load(mockup(), in);
                if (auto obj = std::dynamic_pointer_cast<T>(loaded))
                  readsEveryBatch(*obj);
              } catch (const std::exception&) {
                // Refused, here or when reading a batch: the load below is the one the seed check counts.
              }
            }
            T target(mockup());
            keepsTargetOnRefusal(
                name, input, [&](std::ostream& o) { target.save(o); },
                [&](std::istream& in) {
                  target.load(in);
                  readsEveryBatch(target);
                  std::string first, second;
                  try {
                    first = savedBytes([&](std::ostream& o) { target.save(o); });
                    T again(mockup());
                    std::istringstream saved(first);
                    again.load(saved);
                    second = savedBytes([&](std::ostream& o) { again.save(o); });
                  } catch (const std::exception&) {
                    fuzz::require(false, "a loaded object does not load back");
                  }
                  fuzz::require(second == first, "a loaded object does not load back as saved");
                });
          }};
}

/// Named buffers held in memory; reading a buffer that is not there is refused.
class MemoryStorage : public Storage
{
public:
  std::map<std::string, std::string> buffers;

  Buffer openForRead(const std::string& name) override
  {
    auto it = buffers.find(name);
    if (it == buffers.end())
      throw std::runtime_error("MemoryStorage - no buffer " + name);
    return Buffer(*this, name, std::make_shared<std::istringstream>(it->second));
  }

  Buffer openForWrite(const std::string& name) override
  {
    return Buffer(*this, name, std::make_shared<std::ostringstream>());
  }

  void onBufferClose(Buffer& buffer) override
  {
    if (auto out = std::dynamic_pointer_cast<std::ostringstream>(buffer.getOutputStream()))
      buffers[buffer.getName()] = out->str();
  }
};

/// The name of the k-th buffer of a data set in storage: "header", "metadata", then "batch-0", "batch-1", ...
std::string storageBufferName(std::size_t k)
{
  return k == 0 ? "header" : k == 1 ? "metadata" : "batch-" + std::to_string(k - 2);
}

/// A storage's buffers in the order of storageBufferName, each as its length (4 bytes, little-endian) and
/// its bytes.
std::string storageInput(const MemoryStorage& storage)
{
  std::string out;
  for (std::size_t k = 0;; ++k) {
    auto it = storage.buffers.find(storageBufferName(k));
    if (it == storage.buffers.end())
      return out;
    const auto n = static_cast<std::uint32_t>(it->second.size());
    for (int b = 0; b < 4; ++b)
      out.push_back(static_cast<char>((n >> (8 * b)) & 0xff));
    out += it->second;
  }
}

/// The storage that an input of storageInput's form describes; the last buffer may be short.
std::shared_ptr<MemoryStorage> storageFromInput(const std::string& input)
{
  auto storage = std::make_shared<MemoryStorage>();
  std::size_t at = 0;
  for (std::size_t k = 0; at + 4 <= input.size(); ++k) {
    std::uint32_t n = 0;
    for (int b = 0; b < 4; ++b)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(input[at + b])) << (8 * b);
    at += 4;
    const std::size_t take = std::min<std::size_t>(n, input.size() - at);
    storage->buffers[storageBufferName(k)] = input.substr(at, take);
    at += take;
  }
  return storage;
}

/// Data sets written to a storage (two batches, and none).
std::vector<std::string> storageSeeds()
{
  std::vector<std::string> out;
  for (std::size_t numBatches : {2, 0}) {
    auto storage = std::make_shared<MemoryStorage>();
    EncryptedData data(mockup());
    data.attachOutputStorage(storage);
    for (std::size_t i = 0; i < numBatches; ++i)
      data.addBatch(batches()[i]);
    data.flushToStorage();
    out.push_back(storageInput(*storage));
  }
  return out;
}

/// The test model initialised on mockup(): predicting with encrypted or encoded weights, or training (with
/// or without a fit batch size).
std::shared_ptr<ToyHe> toyModel(bool trainable, bool encrypted, std::optional<int> fitBatchSize = std::nullopt)
{
  auto model = std::make_shared<ToyHe>(mockup());
  const auto plain = toyhe::plain(trainable, fitBatchSize);
  if (encrypted)
    model->encodeEncrypt(*plain, toyhe::profile(mockup(), true));
  else
    model->encode(*plain, toyhe::profile(mockup(), false));
  return model;
}

/// Whether a model is usable, as a model of its own or through a circuit (a loaded profile asking for
/// circuit optimization without a circuit IO encoder makes a model of the second kind).
bool anyInit(const HeModel& model)
{
  try {
    model.validateAnyInit();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

/// The encoders of the test models: predicting, and training with and without a fit batch size.
const std::vector<ModelIoEncoder>& ioEncoders()
{
  static const std::vector<ModelIoEncoder> all = [] {
    std::vector<ModelIoEncoder> out;
    out.emplace_back(*toyModel(false, true));
    out.emplace_back(*toyModel(true, true, 4));
    out.emplace_back(*toyModel(true, true));
    return out;
  }();
  return all;
}

/// Loads input (with the live context id) through the context registry; an object of class T that loads
/// must load back as saved. A refusal is fine here (the load into a filled object that follows is the one
/// the seed check counts).
template <class T>
void loadsThroughContextRegistry(const char* what, const HeContext& he, const std::string& input,
                                 const std::function<std::shared_ptr<Saveable>(std::istream&)>& load)
{
  std::istringstream in(input);
  std::shared_ptr<Saveable> obj;
  try {
    obj = load(in);
  } catch (const std::exception&) {
    return;
  }
  fuzz::require(obj != nullptr, "the context registry returned no object");
  if (auto loaded = std::dynamic_pointer_cast<T>(obj)) {
    fuzz::require(&loaded->getHeContext() == &he, "an object loaded through the registry is on another context");
    loadsBackAsSaved<T>(what, *loaded, [&] { return std::make_shared<T>(he); });
  }
}

/// 16 slots, bootstrappable, deep enough for the chain index where AES keys meet the state.
const MockupContext& aesMockup()
{
  static const std::shared_ptr<MockupContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 20, 20, 30);
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    auto c = std::make_shared<MockupContext>();
    c->init(req);
    return c;
  }();
  return *he;
}

/// AES elements of blocks of 16 and of 32 bytes, bits in either order, at two chain indexes.
const std::vector<AesElement>& aesElements()
{
  static const std::vector<AesElement> all = [] {
    std::vector<AesElement> out;
    auto blocks = [](int count, int size) {
      std::vector<std::vector<uint8_t>> b(count, std::vector<uint8_t>(size));
      for (int i = 0; i < count; ++i)
        for (int n = 0; n < size; ++n)
          b[i][n] = static_cast<uint8_t>(37 * i + 11 * n + 5);
      return b;
    };
    out.emplace_back(aesMockup(), VERBOSITY_NONE, std::cout);
    out.back().heEncrypt(blocks(3, 16), -1, true);
    out.emplace_back(aesMockup(), VERBOSITY_NONE, std::cout);
    out.back().heEncrypt(blocks(16, 16), 5, false);
    out.emplace_back(aesMockup(), VERBOSITY_NONE, std::cout);
    out.back().heEncrypt(blocks(1, 32), -1, true);
    return out;
  }();
  return all;
}

/// AES keys of 128 and 256 bits in the bitwise form.
const std::vector<std::shared_ptr<AesKey>>& aesKeys()
{
  static const std::vector<std::shared_ptr<AesKey>> all = [] {
    std::vector<std::shared_ptr<AesKey>> out;
    for (int bytes : {16, 32}) {
      std::vector<uint8_t> key(bytes);
      for (int i = 0; i < bytes; ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
      out.push_back(std::make_shared<AesKey>(aesMockup(), VERBOSITY_NONE));
      out.back()->heEncrypt(key, false);
    }
    return out;
  }();
  return all;
}

/// GCM hash-key tables: one batch (the default size) and two (17 powers over 16 slots), and an empty one.
const std::vector<std::shared_ptr<AesHTable>>& aesHTables()
{
  static const std::vector<std::shared_ptr<AesHTable>> all = [] {
    std::vector<std::shared_ptr<AesHTable>> out;
    std::vector<uint8_t> key(16);
    for (int i = 0; i < 16; ++i)
      key[i] = static_cast<uint8_t>(i * 5 + 3);
    for (uint32_t size : {3u, 16u}) {
      out.push_back(std::make_shared<AesHTable>(aesMockup(), VERBOSITY_NONE));
      out.back()->heEncrypt(key, size);
    }
    out.push_back(std::make_shared<AesHTable>(aesMockup(), VERBOSITY_NONE));
    return out;
  }();
  return all;
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = {
      copyCase<CTileTensor>("ctiletensor", ctileTensors),
      copyCase<PTileTensor>("ptiletensor", ptileTensors),
      copyCase<TTConvConfig>("convconfig",
                             [] {
                               return std::vector<TTConvConfig>{convFilters(true, false)->getConfig(),
                                                                convFilters(false, true)->getConfig(),
                                                                convConfig(true, false, Padding2d())};
                             }),
      {"convfilters",
       [] {
         std::vector<std::string> out;
         for (bool withBias : {true, false})
           out.push_back(savedBytes([&](std::ostream& o) { convFilters(withBias, !withBias)->save(o); }));
         return out;
       },
       [](const std::string& body) {
         std::shared_ptr<TTConvFilters> target = convFilters(true, false);
         keepsTargetOnRefusal(
             "convolution filters", withContextId(body, mockup().getContextId()),
             [&](std::ostream& o) { target->save(o); }, [&](std::istream& in) { target->load(in); });
       }},
      {"sortnetwork", [] { return std::vector<std::string>{networkText(batcher(2)), networkText(batcher(3))}; },
       [](const std::string& body) {
         SortNetwork target = batcher(1);
         keepsTargetOnRefusal(
             "sort network", body, [&](std::ostream& o) { describeNetwork(target, o); },
             [&](std::istream& in) { target.loadFromTxt(in); });
       }},
      registryCase<EncryptedBatch>("encryptedbatch", encryptedBatches),
      registryCase<EncryptedData>("encrypteddata", encryptedData),
      registryCase<TrainingSetMetadata>("trainingsetmetadata",
                                        [] { return std::vector<TrainingSetMetadata>{TrainingSetMetadata(mockup())}; }),
      {"storeddata", storageSeeds,
       [](const std::string& body) {
         // Reading must leave the storage's buffers as they are.
         const std::shared_ptr<MemoryStorage> storage =
             storageFromInput(withContextId(body, mockup().getContextId()));
         keepsTargetOnRefusal(
             "encrypted data in storage", body,
             [&](std::ostream& o) {
               for (const auto& [name, bytes] : storage->buffers)
                 o << name.size() << ':' << name << bytes.size() << ':' << bytes;
             },
             [&](std::istream&) { readsEveryBatch(*loadEncryptedData(mockup(), storage)); });
       }},
      {"ioencoder",
       [] {
         std::vector<std::string> out;
         for (const ModelIoEncoder& io : ioEncoders())
           out.push_back(savedBytes([&](std::ostream& o) { io.save(o); }));
         return out;
       },
       [](const std::string& body) {
         const std::string input = withContextId(body, mockup().getContextId());
         loadsThroughContextRegistry<ModelIoEncoder>(
             "a model IO encoder from its loader does not load back as saved", mockup(), input,
             [](std::istream& in) { return loadIoEncoder(mockup(), in); });
         ModelIoEncoder target = ioEncoders().front();
         keepsTargetOnRefusal(
             "model IO encoder", input, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               fuzz::require(&target.getImpl()->getHeContext() == &mockup(),
                             "a loaded model IO encoder has its implementation on another context");
               loadsBackAsSaved<ModelIoEncoder>("a loaded model IO encoder does not load back as saved", target,
                                                [] { return std::make_shared<ModelIoEncoder>(mockup()); });
             });
       }},
      {"ioencoderimpl",
       [] {
         std::vector<std::string> out;
         for (const ModelIoEncoder& io : ioEncoders())
           out.push_back(savedBytes([&](std::ostream& o) { io.getImpl()->save(o); }));
         out.push_back(savedBytes([](std::ostream& o) { ModelIoEncoderImpl(mockup()).save(o); })); // no input: refused
         return out;
       },
       [](const std::string& body) {
         const std::string input = withContextId(body, mockup().getContextId());
         loadsThroughContextRegistry<ModelIoEncoderImpl>(
             "a model IO encoder implementation from the registry does not load back as saved", mockup(), input,
             [](std::istream& in) { return Saveable::load(mockup(), in); });
         ModelIoEncoderImpl target = *ioEncoders().front().getImpl();
         keepsTargetOnRefusal(
             "model IO encoder implementation", input, [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               // What the constructor from a model guarantees.
               fuzz::require(!target.getInputsHeTensorMetadata().empty(),
                             "a loaded model IO encoder implementation has no input");
               fuzz::require(!target.getFitMode() || target.getOutputsHeTensorMetadata().empty(),
                             "a loaded model IO encoder implementation has outputs in fit mode");
               fuzz::require(target.getFitBatchSize().value_or(1) >= 1,
                             "a loaded model IO encoder implementation has a fit batch size below 1");
               loadsBackAsSaved<ModelIoEncoderImpl>(
                   "a loaded model IO encoder implementation does not load back as saved", target,
                   [] { return std::make_shared<ModelIoEncoderImpl>(mockup()); });
             });
       }},
      {"hemodel",
       [] {
         std::vector<std::string> out;
         for (const auto& model : {toyModel(false, true), toyModel(false, false), toyModel(true, true, 4)})
           out.push_back(savedBytes([&](std::ostream& o) { model->save(o); }));
         return out;
       },
       [](const std::string& body) {
         const std::string input = withContextId(body, mockup().getContextId());
         {
           std::istringstream in(input);
           try {
             std::shared_ptr<HeModel> loaded = loadHeModel(mockup(), in);
             fuzz::require(anyInit(*loaded), "a model from the model loader is not initialised");
           } catch (const std::exception&) {
             // Refused: the load into an initialised model below is the one the seed check counts.
           }
         }
         // A model loads once: the target is a model to load, which a refused load leaves uninitialised.
         ToyHe target(mockup());
         keepsTargetOnRefusal(
             "encrypted model", input, [&](std::ostream& o) { o << anyInit(target); },
             [&](std::istream& in) {
               target.load(in);
               fuzz::require(anyInit(target), "a loaded model is not initialised");
               loadsBackAsSaved<ToyHe>("a loaded model does not load back as saved", target,
                                       [] { return std::make_shared<ToyHe>(mockup()); });
             });
       }},
      {"aeselement",
       [] {
         std::vector<std::string> out;
         for (const AesElement& e : aesElements())
           out.push_back(savedBytes([&](std::ostream& o) { e.save(o); }));
         return out;
       },
       [](const std::string& body) {
         AesElement target = aesElements().front();
         keepsTargetOnRefusal(
             "AES element", withContextId(body, aesMockup().getContextId()),
             [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               loadsBackAsSaved<AesElement>("a loaded AES element does not load back as saved", target, [] {
                 return std::make_shared<AesElement>(aesMockup(), VERBOSITY_NONE, std::cout);
               });
             });
       }},
      {"aeskey",
       [] {
         std::vector<std::string> out;
         for (const auto& key : aesKeys())
           out.push_back(savedBytes([&](std::ostream& o) { key->save(o); }));
         return out;
       },
       [](const std::string& body) {
         // A copy shares the round keys of the original, which a load replaces but never changes.
         AesKey target = *aesKeys().front();
         keepsTargetOnRefusal(
             "AES key", withContextId(body, aesMockup().getContextId()), [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               fuzz::require(!target.isCompressed(), "a loaded AES key is not in the bitwise form");
               loadsBackAsSaved<AesKey>("a loaded AES key does not load back as saved", target, [] {
                 return std::make_shared<AesKey>(aesMockup(), VERBOSITY_NONE);
               });
             });
       }},
      {"aeshtable",
       [] {
         std::vector<std::string> out;
         for (const auto& table : aesHTables())
           out.push_back(savedBytes([&](std::ostream& o) { table->save(o); }));
         return out;
       },
       [](const std::string& body) {
         // A copy shares the batches of the original, which a load replaces but never changes.
         AesHTable target = *aesHTables().front();
         keepsTargetOnRefusal(
             "AES hash-key table", withContextId(body, aesMockup().getContextId()),
             [&](std::ostream& o) { target.save(o); },
             [&](std::istream& in) {
               target.load(in);
               loadsBackAsSaved<AesHTable>("a loaded AES hash-key table does not load back as saved", target, [] {
                 return std::make_shared<AesHTable>(aesMockup(), VERBOSITY_NONE);
               });
             });
       }},
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
