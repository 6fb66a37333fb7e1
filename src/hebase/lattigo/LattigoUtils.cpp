#include "hebase/lattigo/LattigoUtils.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/latticpp/Latticpp.h"

namespace kestrova {

namespace {

std::vector<uint8_t> sizes(std::initializer_list<std::pair<int, int>> runs)
{
  std::vector<uint8_t> res;
  for (const auto& r : runs)
    res.insert(res.end(), r.second, static_cast<uint8_t>(r.first));
  return res;
}

// Small set: q (then p); large set: q followed by p, then largeP.
void makePair(int logN,
              const std::vector<uint8_t>& q,
              uint8_t p,
              uint8_t smallScale,
              uint8_t largeP,
              uint8_t largeScale,
              LattigoUtils::Params& params,
              LattigoUtils::Params& largeParams)
{
  std::vector<uint8_t> largeQ = q;
  largeQ.push_back(p);
  LattigoUtils::Params small =
      latticpp::newParametersFromLogModuli(logN, q, {p}, smallScale);
  LattigoUtils::Params large =
      latticpp::newParametersFromLogModuli(logN, largeQ, {largeP}, largeScale);
  params = small;
  largeParams = large;
}

} // namespace

int LattigoUtils::bitSize(uint64_t value)
{
  return scaleBits(static_cast<double>(value));
}

int LattigoUtils::scaleBits(double scale)
{
  return static_cast<int>(std::lround(std::log2(scale)));
}

void LattigoUtils::genParamsN13(Params& params, Params& largeParams)
{
  makePair(13, sizes({{33, 1}, {30, 3}}), 35, 30, 40, 34, params, largeParams);
}

void LattigoUtils::genParamsN14(Params& params, Params& largeParams)
{
  makePair(14, sizes({{45, 1}, {34, 7}}), 43, 34, 50, 34, params, largeParams);
}

void LattigoUtils::genParamsN15(Params& params, Params& largeParams)
{
  makePair(15, sizes({{50, 1}, {40, 14}}), 55, 40, 60, 40, params, largeParams);
}

void LattigoUtils::genParamsN16(Params& params, Params& largeParams)
{
  makePair(16, sizes({{50, 1}, {45, 25}}), 50, 45, 60, 45, params, largeParams);
}

void LattigoUtils::genHierarchicalKeysBtsParams(Params& params,
                                                Params& largeParams)
{
  makePair(16, sizes({{60, 1}, {40, 9}, {39, 3}, {60, 8}, {56, 4}}), 60, 40,
           60, 40, params, largeParams);
}

void LattigoUtils::genHierarchicalKeysParams(int32_t numSlots,
                                             Params& params,
                                             Params& largeParams)
{
  switch (numSlots) {
  case 4096:
    genParamsN13(params, largeParams);
    return;
  case 8192:
    genParamsN14(params, largeParams);
    return;
  case 16384:
    genParamsN15(params, largeParams);
    return;
  case 32768:
    genParamsN16(params, largeParams);
    return;
  default:
    throw std::invalid_argument(
        "LattigoUtils::genHierarchicalKeysParams - unsupported number of "
        "slots. Given number of slots: " +
        std::to_string(numSlots) + ". Supported options: 2^12, 2^13, 2^14, 2^15.");
  }
}

} // namespace kestrova
