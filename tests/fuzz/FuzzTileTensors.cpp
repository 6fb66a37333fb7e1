// Tile tensors of a mockup context (ciphertext and plaintext, packed and lazily encoded with their raw values,
// shapes and tile mappings), convolution configurations and filters, each loaded into a copy of a live object,
// and sort networks read from text into a Batcher network.

#include "FuzzSupport.h"

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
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

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

const MockupContext& mockup()
{
  static const std::shared_ptr<MockupContext> he = [] {
    auto c = std::make_shared<MockupContext>();
    c->init(HeConfigRequirement::insecure(16, 4, 20, 30));
    return c;
  }();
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
  };
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
