// Tiles (CTile, PTile) of a live context of the mockup, SEAL, Lattigo and OpenFHE backends, loaded into a copy of a tile
// of that context.

#include "FuzzSupport.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "hebase/seal/SealCkksContext.h"

#include <complex>
#include <istream>
#include <memory>
#include <ostream>

using namespace kestrova;
using kestrova::fuzz::FuzzCase;
using kestrova::fuzz::keepsTargetOnRefusal;
using kestrova::fuzz::savedBytes;
using kestrova::fuzz::withContextId;

namespace {

/// A live context with a few tiles of it.
struct Tiles
{
  std::shared_ptr<HeContext> he;
  std::vector<CTile> ctiles;
  std::vector<PTile> ptiles;

  explicit Tiles(std::shared_ptr<HeContext> context) : he(std::move(context))
  {
    Encoder enc(*he);
    CTile c(*he);
    enc.encodeEncrypt(c, std::vector<double>{1.5, -2, 3});
    ctiles.push_back(c);
    CTile product = c;
    product.multiplyRaw(c); // three parts, not rescaled
    ctiles.push_back(product);
    CTile lower = c;
    lower.multiply(c); // relinearised and rescaled: one level down
    ctiles.push_back(lower);
    PTile p(*he);
    if (he->getTraits().supportsComplexNumbers())
      enc.encode(p, std::vector<std::complex<double>>{{1, 2}, {-3, 0.5}});
    else
      enc.encode(p, std::vector<double>{1, -3, 0.5});
    ptiles.push_back(p);
    PTile q(*he);
    enc.encode(q, 7.0, 1);
    ptiles.push_back(q);
  }
};

template <class C>
std::shared_ptr<HeContext> initialised(const HeConfigRequirement& req)
{
  auto he = std::make_shared<C>();
  he->init(req);
  return he;
}

const Tiles& mockupTiles()
{
  static const Tiles t(initialised<MockupContext>(HeConfigRequirement::insecure(16, 4, 20, 30)));
  return t;
}

const Tiles& sealTiles()
{
  static const Tiles t(initialised<SealCkksContext>(HeConfigRequirement::insecure(1024, 2, 50, 10)));
  return t;
}

/// Loads into a copy of the first tile of the list, with the input's header naming that tile's context;
/// every tile of the list is a seed.
template <class T>
FuzzCase tileCase(std::string name, const std::vector<T>* tiles)
{
  return {name,
          [tiles] {
            std::vector<std::string> out;
            for (const T& t : *tiles)
              out.push_back(savedBytes([&](std::ostream& o) { t.save(o); }));
            return out;
          },
          [tiles](const std::string& body) {
            T target = tiles->front();
            keepsTargetOnRefusal(
                "tile", withContextId(body, target.getContextId()), [&](std::ostream& o) { target.save(o); }, [&](std::istream& in) { target.load(in); });
          }};
}

const Tiles& lattigoTiles()
{
  static const Tiles t(initialised<LattigoContext>(HeConfigRequirement::insecure(1024, 3, 40, 10)));
  return t;
}

const Tiles& openFheTiles()
{
  static const Tiles t(initialised<OpenFheCkksContext>(HeConfigRequirement::insecure(512, 2, 40, 10)));
  return t;
}

const std::vector<FuzzCase>& cases()
{
  static const std::vector<FuzzCase> all = [] {
    std::vector<FuzzCase> out;
    for (auto [name, tiles] : {std::pair<std::string, const Tiles*>{"mockup", &mockupTiles()},
                               std::pair<std::string, const Tiles*>{"seal", &sealTiles()},
                               std::pair<std::string, const Tiles*>{"lattigo", &lattigoTiles()},
                               std::pair<std::string, const Tiles*>{"openfhe", &openFheTiles()}}) {
      out.push_back(tileCase(name + "-ctile", &tiles->ctiles));
      out.push_back(tileCase(name + "-ptile", &tiles->ptiles));
    }
    return out;
  }();
  return all;
}

} // namespace

KESTROVA_FUZZ_TARGET(cases)
