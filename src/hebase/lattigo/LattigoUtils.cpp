/*
 * Builds matched small and large parameter sets and uses them to derive missing rotation keys from
 * a few existing ones. Derivation is first planned on plain integers (which known key to start
 * from, which large rotations to apply) and then carried out. To carry it out, the rows of a small
 * key are lifted to large-set ciphertexts, moved from step to step by key switches with the large
 * keys, and written back as a small key. The lift and the way back work because a small QP
 * polynomial and a large Q polynomial list their residues in the same order, which makePair sets
 * up.
 */
#include "hebase/lattigo/LattigoUtils.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "hebase/RotateDependencyMapper.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/Assertions.h"
#include "math/MathUtils.h"

namespace kestrova {

namespace {

// Expands (bits, count) runs into one entry per modulus: {{33, 1}, {30, 3}} gives 33, 30, 30, 30.
// Each bit size must fit in a byte.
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
  // The P size has to come last. With four Q moduli it lands at index 4, the position where
  // expandSecretKey and smallRotKeyToLargeCtx put the residue of the small P.
  std::vector<uint8_t> largeQ = q;
  largeQ.push_back(p);
  LattigoUtils::Params small =
      latticpp::newParametersFromLogModuli(logN, q, {p}, smallScale);
  LattigoUtils::Params large =
      latticpp::newParametersFromLogModuli(logN, largeQ, {largeP}, largeScale);
  // Assigned once both sets exist, so an exception from either construction leaves the caller's
  // handles as they were.
  params = small;
  largeParams = large;
}

} // namespace

int LattigoUtils::bitSize(uint64_t value)
{
  // The conversion can round values above 2^53, by far too little to matter for a modulus near a
  // power of two.
  return scaleBits(static_cast<double>(value));
}

int LattigoUtils::scaleBits(double scale)
{
  // The scale must be positive: the logarithm of 0 is minus infinity, which lround cannot
  // represent.
  return static_cast<int>(std::lround(std::log2(scale)));
}

int LattigoUtils::integerRoom(const Params& params)
{
  // For the 13 set this is 33 - 30 = 3 bits; for the bootstrapping set 60 - 40 = 20, the value of
  // HIERARCHICAL_BTS_INTEGER_ROOM.
  return bitSize(latticpp::getQi(params, 0)) -
         scaleBits(latticpp::paramsScale(params));
}

void LattigoUtils::genParamsN13(Params& params, Params& largeParams)
{
  // Four Q moduli, so the top chain index is 3. This is the one pair whose two scales differ, 30
  // bits small and 34 large.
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
  // The runs add up to 1 + 9 + 3 + 8 + 4 = 25 Q moduli, hence top chain index 24.
  // HIERARCHICAL_BTS_TOP_CHAIN_INDEX and its companion constants repeat these figures by hand and
  // must change with them.
  makePair(16, sizes({{60, 1}, {40, 9}, {39, 3}, {60, 8}, {56, 4}}), 60, 40,
           60, 40, params, largeParams);
}

void LattigoUtils::genHierarchicalKeysParams(int32_t numSlots,
                                             Params& params,
                                             Params& largeParams)
{
  // The slot count is half the ring degree: 4096 slots mean degree 2^13, so the 13 set. Other
  // counts throw before either output is touched.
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

const std::vector<int> LattigoUtils::ROT_STEPS_BTS = {
    1,     2,     3,     4,     5,     6,     7,     8,     16,    24,
    32,    64,    96,    128,   160,   192,   224,   256,   384,   512,
    768,   1024,  1536,  2048,  3072,  4096,  6144,  8192,  12288, 16384,
    20480, 24576, 28672, 30720, 31232, 31744, 32000, 32256, 32512, 32640,
    32672, 32704, 32736, 32744, 32752, 32760, 32764};

// Small keys are starting points and large keys are the hops between them: step 3, for instance,
// is one large rotation by 1 away from the small key of step 2. Removing an entry from either list
// can make a step of ROT_STEPS_BTS unreachable.
const std::vector<int> LattigoUtils::SMALL_BTS_ROT_STEPS = {
    1, 16384, 2, 6, 24, 128, 256, 1024, 4096, 20480, 31232, 32512, 32736,
    32764};

const std::vector<int> LattigoUtils::LARGE_BTS_ROT_STEPS = {
    1, 4, 8, 32, 128, 256, 1024, 2048, 4096, 8192};

// Works on coefficients: the key leaves NTT and Montgomery form, its residues are copied into the
// large Q basis, the large P residues are computed from those, and both keys go back to the form
// they are used in.
LattigoUtils::SecretKey LattigoUtils::expandSecretKey(
    const SecretKey& secretKey,
    const Params& params,
    const Params& largeParams)
{
  SecretKey result = latticpp::newSecretKey(largeParams);
  // s and r are views of the two keys' own polynomials. Writing r fills result, and transforming s
  // changes the caller's key until it is transformed back below.
  latticpp::PolyQP s = latticpp::polyQPSecretKey(secretKey);
  latticpp::PolyQP r = latticpp::polyQPSecretKey(result);
  uint64_t qL = latticpp::qiCount(params) - 1;
  uint64_t pL = latticpp::piCount(params) - 1;
  uint64_t bigQL = latticpp::qiCount(largeParams) - 1;
  uint64_t bigPL = latticpp::piCount(largeParams) - 1;
  latticpp::RingQP smallRing = latticpp::ringQP(params);
  latticpp::invNTTLvlRingQP(smallRing, qL, pL, s, s);
  latticpp::invMFormLvlRingQP(smallRing, qL, pL, s, s);
  latticpp::Poly sQ = latticpp::polyQ(s), sP = latticpp::polyP(s);
  latticpp::Poly rQ = latticpp::polyQ(r), rP = latticpp::polyP(r);
  latticpp::copyLvl(qL, sQ, rQ);
  // The residue of the small P becomes the last large Q residue. In the 13 set, Q residues 0 to 3
  // were copied just above and this one goes to index 4.
  latticpp::copyLvlToOtherLvl(0, bigQL, sP, rQ);
  latticpp::BasisExtender extender = latticpp::newBasisExtender(
      latticpp::ringQ(largeParams), latticpp::ringP(largeParams));
  // The basis extension reads the residues of rQ up to bigQL, so both copies must come before it.
  latticpp::modUpQtoP(extender, bigQL, bigPL, rQ, rP);
  // Undoes the two inverse transforms on the caller's key, which is shared with s.
  latticpp::nttLvlRingQP(smallRing, qL, pL, s, s);
  latticpp::mFormLvlRingQP(smallRing, qL, pL, s, s);
  latticpp::RingQP largeRing = latticpp::ringQP(largeParams);
  latticpp::nttLvlRingQP(largeRing, bigQL, bigPL, r, r);
  latticpp::mFormLvlRingQP(largeRing, bigQL, bigPL, r, r);
  return result;
}

// Reinterprets the rows without any arithmetic: the residues are copied as they are, which is
// right because both sets use the same moduli in the same order.
std::vector<LattigoUtils::Ciphertext> LattigoUtils::smallRotKeyToLargeCtx(
    const SwitchingKey& switchingKey,
    const Params& params,
    const Params& largeParams)
{
  uint64_t n = latticpp::qiCount(params);
  uint64_t d = latticpp::numOfDecomp(switchingKey);
  int64_t top = static_cast<int64_t>(latticpp::maxLevel(largeParams));
  std::vector<Ciphertext> res;
  res.reserve(d);
  for (uint64_t i = 0; i < d; ++i) {
    latticpp::CiphertextQP q = latticpp::getCiphertextQP(switchingKey, i, 0);
    // Every row gets a ciphertext of its own at the top level, so rotateRotKeyInCtx can work in
    // place without changing the source key.
    Ciphertext c = latticpp::newCiphertext(largeParams, 1, top);
    // The row's form (NTT, Montgomery) goes with its polynomials.
    latticpp::setCiphertextMetaData(c, latticpp::getCiphertextQPMetaData(q));
    for (uint64_t j = 0; j < 2; ++j) {
      latticpp::PolyQP from = latticpp::getCiphertextPolyQP(q, j);
      latticpp::Poly to = latticpp::getCiphertextPoly(c, j);
      // The Q polynomial supplies residues 0 to n - 1 and the P polynomial residue n.
      latticpp::copyPoly(to, latticpp::polyQ(from));
      latticpp::copyLvlToOtherLvl(0, n, latticpp::polyP(from), to);
    }
    res.push_back(c);
  }
  return res;
}

// The rotation argument is the step e the rows currently stand for, not the amount r being added;
// r is implied by the switching key. Rotating by e before the switch and by -e after it makes the
// result a key for e + r.
void LattigoUtils::rotateRotKeyInCtx(std::vector<Ciphertext>& rows,
                                     int rotation,
                                     const Params& largeParams,
                                     const SwitchingKey& largeSwitchingKey)
{
  latticpp::Ring ring = latticpp::ringQ(largeParams);
  uint64_t level = latticpp::qiCount(largeParams) - 1;
  // The evaluator can do without keys of its own because switchKeys is handed the large key
  // directly.
  latticpp::Evaluator evaluator = latticpp::newEvaluator(
      largeParams, latticpp::makeEmptyEvaluationKey());
  std::vector<uint64_t> forward, backward;
  // At step 0 both permutations would be the identity and are skipped. A negative step would be
  // skipped as well, so the caller has to pass it reduced modulo the slot count.
  if (rotation > 0) {
    forward = latticpp::permuteNTTIndex(
        ring, latticpp::galoisElementForColumnRotationBy(largeParams, rotation));
    backward = latticpp::permuteNTTIndex(
        ring,
        latticpp::galoisElementForColumnRotationBy(largeParams, -rotation));
  }
  auto permute = [&](const Ciphertext& c, const std::vector<uint64_t>& index) {
    // The permutation reads positions it may already have overwritten, so it takes its input from
    // a copy.
    Ciphertext copy = latticpp::copyNew(c);
    for (uint64_t j = 0; j < 2; ++j)
      latticpp::permuteNTTWithIndexLvl(ring, level,
                                       latticpp::getCiphertextPoly(copy, j),
                                       index, latticpp::getCiphertextPoly(c, j));
  };
  for (Ciphertext& c : rows) {
    latticpp::Poly p0 = latticpp::getCiphertextPoly(c, 0);
    latticpp::Poly p1 = latticpp::getCiphertextPoly(c, 1);
    // Key switching expects ordinary residues, while key rows are kept in Montgomery form. The
    // factor is taken out here and put back after the last permutation. p0 and p1 are views of c,
    // so they see the switched result.
    latticpp::invMFormLvlRing(ring, level, p0, p0);
    latticpp::invMFormLvlRing(ring, level, p1, p1);
    if (rotation > 0)
      permute(c, forward);
    latticpp::switchKeys(evaluator, c, largeSwitchingKey, c);
    if (rotation > 0)
      permute(c, backward);
    latticpp::mFormLvlRing(ring, level, p0, p0);
    latticpp::mFormLvlRing(ring, level, p1, p1);
  }
}

// The inverse of smallRotKeyToLargeCtx: the first n residues go back to Q and residue n to P. The
// key must already be allocated with as many decomposition rows as there are ciphertexts.
void LattigoUtils::largeCtxToSmallRotKey(SwitchingKey& switchingKey,
                                         const Params& params,
                                         const std::vector<Ciphertext>& rows)
{
  uint64_t numDec = latticpp::numOfDecomp(switchingKey);
  const std::vector<Ciphertext>& ctx = rows;
  always_assert(ctx.size() == numDec);
  uint64_t n = latticpp::qiCount(params);
  for (uint64_t i = 0; i < numDec; ++i) {
    latticpp::CiphertextQP q = latticpp::getCiphertextQP(switchingKey, i, 0);
    // A row must come back in the form a switching key holds.
    latticpp::setCiphertextQPMetaData(q, latticpp::getCiphertextMetaData(rows[i]));
    for (uint64_t j = 0; j < 2; ++j) {
      latticpp::Poly from = latticpp::getCiphertextPoly(rows[i], j);
      latticpp::PolyQP to = latticpp::getCiphertextPolyQP(q, j);
      latticpp::copyPoly(latticpp::polyQ(to), from);
      latticpp::copyLvlToOtherLvl(n, 0, from, latticpp::polyP(to));
    }
  }
}

std::vector<int> LattigoUtils::defaultLargeSteps(int numSlots, double ratio)
{
  // Single precision, halves away from zero.
  long k = std::lround(1.0f / static_cast<float>(ratio));
  // A ratio above 2 rounds to 0, and a stride of 0 would keep the loop below from advancing.
  if (k < 1)
    k = 1;
  double logSlots = std::log2(static_cast<double>(numSlots));
  std::vector<int> res;
  // With 4096 slots and ratio 0.5, k is 2 and the steps are 1, 4, 16, 64, 256, 1024. The bound of
  // 31 keeps the shift within int.
  for (long e = 0; e < logSlots && e < 31; e += k)
    res.push_back(1 << e);
  return res;
}

// A greedy pass over the missing steps: each takes the cheapest start known at that moment and
// then becomes a possible start itself. It handles integers only, so a plan can be examined
// without any keys.
std::vector<LattigoUtils::DerivationStep> LattigoUtils::planHierarchicalRotKeys(
    int numSlots,
    const std::vector<int>& knownSteps,
    const std::vector<int>& largeSteps,
    const std::vector<int>& neededSteps,
    int& unreachable)
{
  unreachable = -1;
  RotateDependencyMapper mapper;
  mapper.init(numSlots, largeSteps);
  std::map<int, int> known; // step -> cost
  for (int s : knownSteps)
    known[MathUtils::mod(s, numSlots)] = 0;
  // The set removes duplicates and fixes the order; with 4096 slots, -1 and 4095 are the same
  // request.
  std::set<int> wanted;
  for (int step : neededSteps) {
    int d = MathUtils::mod(step, numSlots);
    if (known.count(d) == 0)
      wanted.insert(d);
  }
  std::vector<DerivationStep> plan;
  for (int d : wanted) {
    int bestStart = -1, bestTotal = 0, bestHops = 0;
    for (const auto& [s, cost] : known) {
      int rest = MathUtils::mod(d - s, numSlots);
      if (!mapper.canComposeRotate(rest))
        continue;
      int hops = mapper.getNumComposedRotations(rest);
      int total = cost + hops;
      // With known step 1, large step 2 and needed steps 3 and 5, step 3 costs 1. Step 5 then
      // costs 2 from either 1 (two hops) or 3 (cost 1 plus one hop), and the fewer hops pick 3.
      // Remaining ties keep the smallest step, since the map is walked upward and the comparisons
      // are strict.
      if (bestStart < 0 || total < bestTotal ||
          (total == bestTotal && hops < bestHops)) {
        bestStart = s;
        bestTotal = total;
        bestHops = hops;
      }
    }
    if (bestStart < 0) {
      unreachable = d;
      break;
    }
    std::vector<int> parts;
    // Cannot fail for a chosen start: canComposeRotate accepted this same remainder in the search.
    bool rotatePossible =
        mapper.composeRotate(MathUtils::mod(d - bestStart, numSlots), parts);
    always_assert(rotatePossible);
    plan.push_back({d, bestStart, parts, bestTotal});
    known[d] = bestTotal;
  }
  return plan;
}

namespace {

// The rotation steps of the keys of a set, the conjugation key left out.
std::vector<int> stepsOf(const LattigoUtils::RotationKeys& keys,
                         const LattigoUtils::Params& params,
                         int slots)
{
  // Conjugation is not a rotation, so its Galois element has no step to report.
  uint64_t conjugation = latticpp::galoisElementForConjugation(params);
  std::vector<int> res;
  for (uint64_t g : latticpp::getGaloisElementsOfRotationKeys(keys))
    if (g != conjugation)
      res.push_back(MathUtils::mod(
          static_cast<int>(latticpp::rotationFromGaloisElement(params, g)),
          slots));
  return res;
}

} // namespace

void LattigoUtils::genHierarchicalRotKeys(RotationKeys& rotationKeys,
                                          const Params& params,
                                          const Params& largeParams,
                                          const RotationKeys& largeRotationKeys,
                                          const std::vector<int>& neededSteps)
{
  int slots = static_cast<int>(latticpp::numSlots(params));
  uint64_t qL = latticpp::qiCount(params) - 1;
  uint64_t pL = latticpp::piCount(params) - 1;
  // Planned all at once, derived one after the other: keys derived before
  // an unreachable step stay in the set.
  int unreachable = -1;
  std::vector<DerivationStep> plan = planHierarchicalRotKeys(
      slots, stepsOf(rotationKeys, params, slots),
      stepsOf(largeRotationKeys, largeParams, slots), neededSteps,
      unreachable);
  // Plan order matters: a later step may start from a key that an earlier pass stored in
  // rotationKeys.
  for (const DerivationStep& step : plan) {
    std::vector<Ciphertext> rows = smallRotKeyToLargeCtx(
        latticpp::getSwitchingKey(
            rotationKeys,
            latticpp::galoisElementForColumnRotationBy(params, step.start)),
        params, largeParams);
    // e follows the step the rows stand for. Starting at 1 with parts 2 and 2, the two calls
    // receive 1 and 3, and the rows end as step 5.
    int e = step.start;
    for (int r : step.parts) {
      rotateRotKeyInCtx(
          rows, e, largeParams,
          latticpp::getSwitchingKey(
              largeRotationKeys,
              latticpp::galoisElementForColumnRotationBy(largeParams, r)));
      e = MathUtils::mod(e + r, slots);
    }
    SwitchingKey key = latticpp::newSwitchingKey(params, qL, pL);
    largeCtxToSmallRotKey(key, params, rows);
    latticpp::setSwitchingKey(
        rotationKeys, key,
        latticpp::galoisElementForColumnRotationBy(params, step.step));
  }
  // Reported after the loop, so the keys planned before the unreachable step have been added by
  // then.
  if (unreachable >= 0)
    throw std::runtime_error(
        "LattigoUtils::genHierarchicalRotKeys - Unable to generate needed "
        "rotation key. Needed rotation: " +
        std::to_string(unreachable));
}

} // namespace kestrova
