/*
 * Turns a configuration requirement into a working CKKS context of the Lattigo module. Feasibility
 * checks and initialisation split requirements alike, into presets, insecure rings and
 * hierarchical key sets, so a change to one side needs its twin. An init method sets params,
 * generateKeys caches their figures and fills the key handles, and commonInit joins keys into the
 * evaluation key and marks the context ready. Hierarchical contexts then derive their remaining
 * keys through genRotKeysFromHierarchicalKeys. Saving and loading share one fixed order of fields
 * and length-prefixed blocks, while the secret key travels through separate calls.
 */
#include "hebase/lattigo/LattigoContext.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/HeBackendNames.h"
#include "hebase/HeUtils.h"
#include "hebase/PublicFunctions.h"
#include "hebase/impl/TimerSectionGuard.h"
#include "hebase/lattigo/LattigoBootstrapEvaluator.h"
#include "hebase/lattigo/LattigoCiphertext.h"
#include "hebase/lattigo/LattigoEncoder.h"
#include "hebase/lattigo/LattigoPlaintext.h"
#include "hebase/lattigo/LattigoUtils.h"
#include "hebase/latticpp/Latticpp.h"
#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/DirUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/bootstrap/BootstrapConfig.h"

namespace kestrova {

namespace {

// The nine presets, in selection order.
std::vector<LattigoPreset> makePresets()
{
  // Sets the index into the module's classical parameter sets and leaves the bootstrapping index
  // unassigned; initClassicContext dereferences the one set here.
  auto classical = [](const char* name, int index, int slots, int depth,
                      double scale, int integer) {
    LattigoPreset p;
    p.name = name;
    p.classicalParamsIndex = index;
    p.numSlots = slots;
    p.multiplicationDepth = depth;
    p.securityLevel = 128;
    // The scale is held as a number of bits, so 34.0 stands for a scale of 2^34. The same
    // convention holds for the context's scale field.
    p.scale = scale;
    p.integerPartPrecision = integer;
    return p;
  };
  // Sets the bootstrapping index instead of the classical one. That single index later selects
  // both the bootstrapping parameters and the matching scheme parameters in
  // initBootstrappableContext.
  auto bootstrappable = [](const char* name, int index, int slots, int depth,
                           double scale, int integer, int after) {
    LattigoPreset p;
    p.name = name;
    p.bootstrappingParamsIndex = index;
    p.numSlots = slots;
    p.multiplicationDepth = depth;
    p.securityLevel = 128;
    p.scale = scale;
    p.integerPartPrecision = integer;
    p.bootstrappable = true;
    p.chainIndexAfterBootstrapping = after;
    return p;
  };
  // The integer part of a preset is the room a value has above the scale at
  // chain index 0: the bits of q0 less the bits of the scale (values up to
  // half of q0 divided by the scale, as the other backends' first prime of
  // integer + fraction bits gives them).
  return {classical("PN12QP109", 0, 2048, 1, 32.0, 6),
          classical("PN13QP218", 1, 4096, 5, 30.0, 3),
          classical("PN14QP438", 2, 8192, 9, 34.0, 11),
          classical("PN15QP880", 3, 16384, 17, 40.0, 11),
          classical("PN16QP1761", 4, 32768, 33, 45.0, 11),
          bootstrappable("N16QP1767H32768H32", 0, 32768, 28, 40.0, 20, 13),
          bootstrappable("N16QP1788H32768H32", 1, 32768, 27, 45.0, 15, 9),
          bootstrappable("N16QP1793H32768H32", 2, 32768, 25, 30.0, 25, 12),
          // The module's N15QP880H16384H32 scales by 2^31, not 2^40: a
          // 40-bit fraction would select it for a precision it cannot give.
          bootstrappable("N15QP880H16384H32", 3, 16384, 15, 31.0, 9, 4)};
}

bool isInsecure(const HeConfigRequirement& req)
{
  // Has to stay in step with the dispatch in getInfeasibility and init: just what is left after
  // the hierarchical, bootstrappable and secured cases gets a ring made from bit sizes.
  return req.securityLevel <= 0 && !req.bootstrappable &&
         !req.publicFunctions.hierarchicalKeys();
}

// The bit sizes of a parameter set made from sizes.
struct LogModuli
{
  // Base-2 logarithm of the ring degree, which is twice the slot count.
  uint64_t logN = 0;
  // Bit sizes of the Q moduli, with q0 first and then one entry per level, and of the P moduli.
  std::vector<uint8_t> logQ, logP;
  uint8_t logScale = 0;
};

// The insecure parameter set of a requirement (slots a power of two, the
// precisions within their limits): a ring of degree twice the slots; q0 of
// integer + fraction bits, then one modulus of fraction bits per level; and
// one P modulus of q0's size, the largest Q modulus, so that the error a key
// switch leaves after its division by P stays below a fresh encryption's.
LogModuli insecureModuli(const HeConfigRequirement& req)
{
  LogModuli m;
  // The smallest power of two that reaches twice the slots: for 512 slots the loop stops at logN =
  // 10, as 2^10 = 1024 = 2 * 512.
  while ((1L << m.logN) < 2L * req.numSlots)
    ++m.logN;
  const auto f = static_cast<uint8_t>(req.fractionalPartPrecision);
  const auto q0 = static_cast<uint8_t>(req.integerPartPrecision +
                                       req.fractionalPartPrecision);
  // With 10 integer bits, 30 fractional bits and depth 2, q0 gets 40 bits, so Q becomes {40, 30,
  // 30}, P becomes {40} and the scale is 2^30. A depth of 0 leaves q0 alone.
  m.logQ.assign(1, q0);
  m.logQ.insert(m.logQ.end(), static_cast<size_t>(req.multiplicationDepth), f);
  m.logP.assign(1, q0);
  m.logScale = f;
  return m;
}

// The scale of every chain index of the primes q (see
// LattigoContext::getAccurateScale).
std::vector<double> levelScalesOf(const std::vector<uint64_t>& q,
                                  double defaultScale)
{
  // Entry 0 is written unconditionally, so q must hold at least one prime.
  std::vector<double> res(q.size());
  long double s = defaultScale;
  res[0] = defaultScale;
  for (size_t c = 1; c < q.size(); ++c) {
    // Squaring a value of scale s[c] and rescaling by q[c] has to land on s[c-1], hence s[c] =
    // sqrt(s[c-1] * q[c]). In small numbers, s[0] = 16 and q[1] = 25 give s[1] = 20, and 20 * 20 /
    // 25 is 16 again. The running value stays a long double so that rounding to double does not
    // build up along the chain.
    s = std::sqrt(s * static_cast<long double>(q[c]));
    res[c] = static_cast<double>(s);
  }
  return res;
}

// "40, 30, 30" for the sizes {40, 30, 30}.
std::string sizesText(const std::vector<uint8_t>& sizes)
{
  std::string res;
  for (size_t i = 0; i < sizes.size(); ++i)
    res += (i == 0 ? "" : ", ") + std::to_string(sizes[i]);
  return res;
}

// Length-prefixed blocks around the module's bytes.
void writeBlock(const std::string& bytes, std::ostream& out)
{
  // The length goes first because readBlock needs it to know where this block ends and the next
  // one starts.
  BinIoUtils::writeUint64(out, bytes.size());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Marshals into memory before anything reaches the output, since the size prefix can be known only
// once all the bytes exist. A marshal that throws therefore leaves no partial block behind, at the
// price of holding a second copy of the key bytes for a while.
template <typename F>
void saveBlock(std::ostream& out, F marshal)
{
  std::ostringstream s(std::ios::binary);
  marshal(s);
  writeBlock(s.str(), out);
}

// Reads one block; the length is trusted only as far as the stream really
// holds bytes (read in pieces, never allocated up front).
std::stringstream readBlock(std::istream& in)
{
  // Read as a signed number so that a length with its top bit set shows up as negative and is
  // refused before the cast to an unsigned size.
  long length = BinIoUtils::readInt64(in);
  if (length < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  return latticpp::readBytes(in, static_cast<uint64_t>(length),
                             "Lattigo context data");
}

const char* const NO_DECRYPTOR =
    "Can't create a decryptor as there is no secret key in the context.";

} // namespace

// Registers the prototype of "Lattigo_CKKS" when the library is loaded.
static const bool lattigoContextRegistered =
    HeContext::internalRegisterContext(new LattigoContext());

// Builds the table on the first call and returns the same one from then on. The initialisation of
// a local static is thread-safe, and references into the table stay valid while the program runs.
const std::vector<LattigoPreset>& LattigoContext::getPresets()
{
  static const std::vector<LattigoPreset> presets = makePresets();
  return presets;
}

// Sets capability flags only. Parameters and keys come from init or loadImpl, which lets a bare
// instance serve as the registered prototype.
LattigoContext::LattigoContext()
{
  traits.setBool("automaticallyMatchChainIndicesReduce", true);
  traits.setBool("supportsCKKSBootstrapping", true);
  traits.setBool("supportsExplicitChainIndices", true);
  traits.setBool("supportsExplicitRescale", true);
  traits.setBool("supportsValuesLimitation", true);
  traits.setBool("supportsBsValuesLimitation", true);
  traits.setBool("supportsHierarchicalRotationKeys", true);
  traits.setBool("supportsScaleReporting", true);
}

LattigoContext::~LattigoContext()
{
  clearLattigoState();
}

// Brings every Lattigo member back to its uninitialised value. It runs on destruction and when
// init or the final step of loadImpl fails. A new member that holds state has to be reset here
// too, or a failed attempt would leave it behind for the next one.
void LattigoContext::clearLattigoState()
{
  {
    // The lock covers only the evaluator map, as getEvaluator may fill it from several threads.
    // Clearing the map destroys the evaluators, so pointers handed out by getEvaluator are
    // dangling afterwards.
    std::lock_guard<std::mutex> lock(evaluatorsMutex);
    evaluators.clear();
  }
  evaluationKey = {};
  bootstrappingKey = {};
  bootstrapParameters = {};
  btsSwitchingKeyFirst = {};
  btsSwitchingKeySecond = {};
  btsLargeRotationKeys = {};
  btsSmallRotationKeys = {};
  largeRotationKeys = {};
  largeParams = {};
  rotationKeys = {};
  relinearizationKey = {};
  publicKey = {};
  secretKey = {};
  keyGenerator = {};
  encoder = {};
  // An empty params handle is what validateParams and loadImpl take as "not initialised".
  params = {};
  secretKeyPresent = false;
  rotationSteps.clear();
  securityLevel = 0;
  scale = 0;
  fractionalPartPrecision = 0;
  integerPartPrecision = 0;
  // Chain indices start at 0, so -1 marks both this figure and the top chain index as unset.
  chainIndexAfterBootstrapping = -1;
  paramsScaleValue = 0;
  numSlotsValue = 0;
  topChainIndexValue = -1;
  moduli.clear();
  levelScales.clear();
}

// Gives a fresh, uninitialised context; no parameters, keys or settings are carried over.
std::shared_ptr<HeContext> LattigoContext::clone() const
{
  return std::make_shared<LattigoContext>();
}

std::string LattigoContext::getLibraryName() const
{
  return HE_LIBRARY_LATTIGO;
}

std::string LattigoContext::getSchemeName() const
{
  return HE_SCHEME_CKKS;
}

// ---------------------------------------------------------------------------
// Presets and feasibility

std::optional<LattigoPreset> LattigoContext::getMostSuitablePreset(
    const HeConfigRequirement& req) const
{
  // Scans the whole table for the satisfying preset with the smallest depth. The comparison is
  // strict, so of two presets with equal depth the earlier row wins, which makes the table's order
  // part of the result. No match gives an empty optional.
  std::optional<LattigoPreset> best;
  for (const LattigoPreset& p : getPresets()) {
    if (!p.satisfiesRequirement(req))
      continue;
    if (!best || p.multiplicationDepth < best->multiplicationDepth)
      best = p;
  }
  return best;
}

bool LattigoContext::checkFeasibility(const HeConfigRequirement& req,
                                      std::string* reason) const
{
  // An empty text is the sign of feasibility in all the methods that explain a refusal. Each of
  // them must therefore return a non-empty reason whenever it refuses.
  std::string why = getInfeasibility(req);
  if (why.empty())
    return true;
  return refuse(reason, [&] { return std::move(why); });
}

std::string LattigoContext::getInfeasibility(
    const HeConfigRequirement& req) const
{
  // Hierarchical keys are looked at first because they use parameter sets of their own, outside
  // the preset table. Next come the requirements that a preset must serve, and what remains is an
  // insecure ring. The order matches the branches in init.
  const bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (hierarchical && !req.bootstrappable)
    return hierarchicalInfeasibility(req);
  if (hierarchical)
    return hierarchicalBootstrappableInfeasibility(req);
  if (req.bootstrappable || req.securityLevel > 0)
    return getMostSuitablePreset(req) ? "" : presetInfeasibility(req);
  return insecureInfeasibility(req);
}

std::string LattigoContext::presetInfeasibility(
    const HeConfigRequirement& req) const
{
  std::ostringstream text;
  text << "no Lattigo preset" << (req.bootstrappable ? " that bootstraps" : "")
       << " has " << req.numSlots << " slots, depth " << req.multiplicationDepth
       << ", " << req.fractionalPartPrecision << " fractional and "
       << req.integerPartPrecision << " integer bits and security level "
       << req.securityLevel << " (or more of each)";
  // The opening text serves as the first separator and turns into a comma after the first listed
  // preset. If no preset of this kind has the requested slot count, the introduction is not
  // printed either.
  std::string sep = "; the presets of that many slots are ";
  for (const LattigoPreset& p : getPresets()) {
    if (p.bootstrappable != req.bootstrappable || p.numSlots != req.numSlots)
      continue;
    text << sep << p.name << " (depth " << p.multiplicationDepth << ", "
         << static_cast<int>(p.scale) << " fractional and "
         << p.integerPartPrecision << " integer bits, security level "
         << p.securityLevel << ")";
    sep = ", ";
  }
  return text.str();
}

std::string LattigoContext::insecureInfeasibility(
    const HeConfigRequirement& req) const
{
  const int slots = req.numSlots;
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 768 & 767 is 512.
  // Zero would pass that test as well, hence the check for a positive count in front of it.
  const bool powerOfTwo = slots > 0 && (slots & (slots - 1)) == 0;
  if (!powerOfTwo || slots < getMinSupportedNumSlots() ||
      slots > getMaxSupportedNumSlots())
    return "the number of slots must be a power of two from " +
           std::to_string(getMinSupportedNumSlots()) + " to " +
           std::to_string(getMaxSupportedNumSlots()) + ", but is " +
           std::to_string(slots);
  // The range checks must precede insecureModuli, which casts without checking: a negative depth
  // would become an enormous element count, and a precision outside eight bits would be cut off.
  if (req.multiplicationDepth < 0 ||
      req.multiplicationDepth > insecureMaxMulDepth)
    return "the multiplication depth must be 0 to " +
           std::to_string(insecureMaxMulDepth) + ", but is " +
           std::to_string(req.multiplicationDepth);
  if (req.integerPartPrecision < 0)
    return "the integer part precision must not be negative, but is " +
           std::to_string(req.integerPartPrecision);
  if (req.fractionalPartPrecision < insecureMinFractionalPrecision)
    return "the fractional part precision must be at least " +
           std::to_string(insecureMinFractionalPrecision) + " bits, but is " +
           std::to_string(req.fractionalPartPrecision);
  // Added up as long, since two large int precisions could overflow before they are compared with
  // the limit.
  const long total =
      static_cast<long>(req.integerPartPrecision) + req.fractionalPartPrecision;
  if (total > insecureMaxTotalPrecision)
    return "the integer and fractional part precisions must add up to at "
           "most " +
           std::to_string(insecureMaxTotalPrecision) + " bits, but add up to " +
           std::to_string(total);
  // The module draws the primes: a ring may have too few NTT-friendly
  // primes of the fraction's size for the depth.
  const LogModuli m = insecureModuli(req);
  const std::string refusal =
      latticpp::logModuliRefusal(m.logN, m.logQ, m.logP, m.logScale);
  if (refusal.empty())
    return "";
  return "the Lattigo module cannot make its moduli (ring degree 2^" +
         std::to_string(m.logN) + ", Q moduli of " + sizesText(m.logQ) +
         " bits, P modulus of " + sizesText(m.logP) + " bits): " + refusal;
}

std::string LattigoContext::hierarchicalInfeasibility(
    const HeConfigRequirement& req) const
{
  // The set depends only on the slot count, so it is generated here to read its depth, scale and
  // integer room. An unsupported slot count arrives as std::invalid_argument, whose message
  // becomes the reason; other exceptions pass through.
  Params small, large;
  try {
    LattigoUtils::genHierarchicalKeysParams(req.numSlots, small, large);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return setInfeasibility("the hierarchical parameter set of " +
                              std::to_string(req.numSlots) + " slots",
                          req, static_cast<int>(latticpp::maxLevel(small)),
                          LattigoUtils::scaleBits(latticpp::paramsScale(small)),
                          LattigoUtils::integerRoom(small));
}

std::string LattigoContext::hierarchicalBootstrappableInfeasibility(
    const HeConfigRequirement& req) const
{
  // The requirement counts the ring degree, not the set's 32768 slots.
  if (req.numSlots != 65536)
    return "a bootstrappable context with hierarchical keys needs 65536 as "
           "the number of slots (the ring degree), but it is " +
           std::to_string(req.numSlots);
  if (req.securityLevel != 128)
    return "a bootstrappable context with hierarchical keys has security "
           "level 128, but " +
           std::to_string(req.securityLevel) + " is asked for";
  // This set is fixed, so its figures come from constants and no parameters need to be generated
  // for the check.
  return setInfeasibility(
      "the hierarchical bootstrappable parameter set", req,
      LattigoUtils::HIERARCHICAL_BTS_TOP_CHAIN_INDEX,
      LattigoUtils::HIERARCHICAL_BTS_SCALE_BITS,
      LattigoUtils::HIERARCHICAL_BTS_INTEGER_ROOM);
}

std::string LattigoContext::setInfeasibility(const std::string& set,
                                             const HeConfigRequirement& req,
                                             int depth,
                                             int fractional,
                                             int integer)
{
  // Reports the first figure that falls short, in the order depth, fraction, integer. Equality is
  // enough: a set of depth 9 serves a request for 9 but not for 10.
  if (req.multiplicationDepth > depth)
    return set + " has depth " + std::to_string(depth) + ", below " +
           std::to_string(req.multiplicationDepth);
  if (req.fractionalPartPrecision > fractional)
    return set + " has " + std::to_string(fractional) +
           " fractional bits, below " +
           std::to_string(req.fractionalPartPrecision);
  if (req.integerPartPrecision > integer)
    return set + " has " + std::to_string(integer) + " integer bits, below " +
           std::to_string(req.integerPartPrecision);
  return "";
}

std::string LattigoContext::notFeasibleText(
    const HeConfigRequirement& req) const
{
  return "Given configuration requirement is not feasible: " +
         getInfeasibility(req);
}

HeConfigRequirement LattigoContext::getActualConfigRequirement(
    const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("LattigoContext::getActualConfigRequirement: " +
                             notFeasibleText(req));
  // Hierarchical and insecure requirements come back unchanged. A preset requirement is replaced
  // by the chosen row's figures instead, as a preset cannot be tailored to a request.
  if (req.publicFunctions.hierarchicalKeys() || isInsecure(req))
    return req;
  LattigoPreset preset = *getMostSuitablePreset(req);
  HeConfigRequirement res = req;
  // When PN14QP438 is chosen, for instance, the result reports 8192 slots, depth 9, 34 fractional
  // bits, 11 integer bits and security level 128, even if less was asked for.
  res.numSlots = preset.numSlots;
  res.multiplicationDepth = preset.multiplicationDepth;
  res.securityLevel = preset.securityLevel;
  res.fractionalPartPrecision = static_cast<int32_t>(preset.scale);
  res.integerPartPrecision = preset.integerPartPrecision;
  // A bootstrap configuration accompanies bootstrappable results only; one that came with any
  // other requirement is dropped.
  if (req.bootstrappable)
    res.bootstrapConfig = getBootstrapChainIndexes(req);
  else
    res.bootstrapConfig.reset();
  return res;
}

BootstrapConfig LattigoContext::getBootstrapChainIndexes(
    const HeConfigRequirement& req) const
{
  std::optional<LattigoPreset> preset = getMostSuitablePreset(req);
  if (!preset)
    throw std::runtime_error("There is no suitable Lattigo preset.");
  BootstrapConfig config;
  config.chebyshevIndex = 14;
  config.supportComplexData = false;
  config.duplicateRealInput = false;
  // Only this field depends on the chosen preset, through the table row's figure. The other fields
  // are fixed choices that hold for every preset.
  config.targetChainIndex = preset->chainIndexAfterBootstrapping;
  config.minChainIndexForBootstrapping = 0;
  config.verbose = VERBOSITY_NONE;
  config.storeEncMatrices = true;
  config.loadEncMatrices = true;
  config.range = DEFAULT_RANGE;
  config.slot2coefViaFFT = true;
  config.coef2slotViaFFT = true;
  config.scaleBeforeMod = false;
  config.scaleViaMatrices = true;
  config.modViaMockSin = false;
  config.modViaMockMod = false;
  return config;
}

int LattigoContext::getBestFeasibleMulDepth(const HeConfigRequirement& req) const
{
  validateNotInit();
  // The slots and both precisions must be given, as the search is for the depth alone.
  always_assert(req.numSlots != -1);
  always_assert(req.fractionalPartPrecision != -1);
  always_assert(req.integerPartPrecision != -1);
  const bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (hierarchical || isInsecure(req)) {
    // The depth of the set init builds: the fixed hierarchical sets have
    // theirs, and an insecure ring the most levels the module finds primes
    // for (more levels never need fewer primes).
    HeConfigRequirement r = req;
    // The hierarchical sets have a fixed depth, so there is nothing to search: the depth is filled
    // in, and the check at the end decides whether the rest of the requirement fits.
    if (hierarchical && req.bootstrappable) {
      r.multiplicationDepth = LattigoUtils::HIERARCHICAL_BTS_TOP_CHAIN_INDEX;
    } else if (hierarchical) {
      Params small, large;
      try {
        LattigoUtils::genHierarchicalKeysParams(req.numSlots, small, large);
      } catch (const std::invalid_argument&) {
        return -1;
      }
      r.multiplicationDepth = static_cast<int>(latticpp::maxLevel(small));
    } else {
      // The requested depth is the lower bound. If even that is refused, for the depth or for any
      // other reason, more levels cannot help and the answer is -1.
      int low = req.multiplicationDepth, high = insecureMaxMulDepth;
      r.multiplicationDepth = low;
      if (low > high || !getInfeasibility(r).empty())
        return -1;
      // Binary search in which low is known to be feasible and everything above high is ruled out.
      // From low = 2 and high = 9 the probe is 6; if that is refused, high becomes 5 and the next
      // probe is 4.
      while (low < high) {
        // Rounding up is what ends the loop: with low = 4 and high = 5 the probe is 5, whereas
        // rounding down would probe 4 again and again without moving low.
        r.multiplicationDepth = (low + high + 1) / 2;
        if (getInfeasibility(r).empty())
          low = r.multiplicationDepth;
        else
          high = r.multiplicationDepth - 1;
      }
      r.multiplicationDepth = low;
    }
    // Guards the fixed sets, whose depth may lie below the request or whose precisions may not
    // suffice. For an insecure ring the search has already settled both conditions.
    if (r.multiplicationDepth < req.multiplicationDepth ||
        !getInfeasibility(r).empty())
      return -1;
    return r.multiplicationDepth;
  }
  // Unlike getMostSuitablePreset, which takes the shallowest match, this looks for the deepest
  // one. The result stays -1 if no preset satisfies the requirement.
  int best = -1;
  for (const LattigoPreset& p : getPresets()) {
    if (p.satisfiesRequirement(req))
      best = std::max(best, p.multiplicationDepth);
  }
  return best;
}

int LattigoContext::getBestFeasibleFractionalPartPrecision(
    const HeConfigRequirement& req) const
{
  if (!isConfigRequirementFeasible(req))
    return -1;
  if (isInsecure(req)) {
    // The largest fraction whose ring the module can make (the requirement's
    // own is one).
    HeConfigRequirement r = req;
    // Starts at the largest fraction that the total precision limit leaves beside the integer part
    // and goes down bit by bit. The loop stops at the requirement's own fraction without testing
    // it, since the feasibility check at the top has accepted that one.
    for (r.fractionalPartPrecision =
             insecureMaxTotalPrecision - req.integerPartPrecision;
         r.fractionalPartPrecision > req.fractionalPartPrecision;
         --r.fractionalPartPrecision)
      if (getInfeasibility(r).empty())
        break;
    return r.fractionalPartPrecision;
  }
  // For a preset this is the fraction of the shallowest suitable row, which need not be the
  // largest fraction in the table. A hierarchical requirement gets its own fraction back.
  return getActualConfigRequirement(req).fractionalPartPrecision;
}

int LattigoContext::getMinSupportedNumSlots() const
{
  return 512;
}

int LattigoContext::getMaxSupportedNumSlots() const
{
  return 32768;
}

bool LattigoContext::publicFunctionsSupported(
    const PublicFunctions& publicFunctions) const
{
  return publicFunctions.encrypt();
}

// ---------------------------------------------------------------------------
// Initialisation

void LattigoContext::init(const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::init");
  // Runs before any state changes, and the init methods rely on it: they dereference the result of
  // getMostSuitablePreset without checking it.
  validateFeasible(req, "Lattigo does not support the requested requirements. ");
  InitGuard guard(*this);
  // The base part has to come before the keys, because buildRotationSteps and other steps read the
  // requirement through getHeConfigRequirement.
  HeContext::init(req);
  // From here a failure (a module error included) leaves the context
  // uninitialised: the guard resets the base part, the handler the rest.
  try {
    bool hierarchical = req.publicFunctions.hierarchicalKeys();
    if (req.bootstrappable && hierarchical)
      initHierarchicalBootstrappableContext(req);
    else if (req.bootstrappable)
      initBootstrappableContext(req);
    else if (hierarchical)
      initHierarchicalContext(req);
    else if (req.securityLevel < 1)
      initInsecureContext(req);
    else
      initClassicContext(req);
    // Must follow whichever branch ran, as it combines the relinearization and rotation keys that
    // the branch generated.
    commonInit();
  } catch (...) {
    clearLattigoState();
    throw;
  }
}

void LattigoContext::initClassicContext(const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::initClassicContext");
  LattigoPreset preset = *getMostSuitablePreset(req);
  securityLevel = preset.securityLevel;
  scale = preset.scale;
  fractionalPartPrecision = static_cast<int32_t>(preset.scale);
  integerPartPrecision = preset.integerPartPrecision;
  // params must be set before generateKeys, which takes its figures, the encoder and the key
  // generator from it.
  params = latticpp::getDefaultClassicalParams(
      static_cast<uint8_t>(*preset.classicalParamsIndex));
  generateKeys(req);
}

void LattigoContext::initInsecureContext(const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::initInsecureContext");
  securityLevel = 0;
  int f = req.fractionalPartPrecision;
  int i = req.integerPartPrecision;
  fractionalPartPrecision = f;
  integerPartPrecision = i;
  scale = f;
  // Uses the same helper as insecureInfeasibility, so the moduli requested here are those the
  // feasibility check has already put to the module.
  const LogModuli m = insecureModuli(req);
  params = latticpp::newParametersFromLogModuli(m.logN, m.logQ, m.logP,
                                                m.logScale);
  generateKeys(req);
}

void LattigoContext::initBootstrappableContext(const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::initBootstrappableContext");
  LattigoPreset preset = *getMostSuitablePreset(req);
  securityLevel = preset.securityLevel;
  scale = preset.scale;
  fractionalPartPrecision = static_cast<int32_t>(preset.scale);
  integerPartPrecision = preset.integerPartPrecision;
  // One index picks the bootstrapping parameters and the scheme parameters; the two must belong
  // together, because the bootstrapping key is generated from both.
  uint8_t index = static_cast<uint8_t>(*preset.bootstrappingParamsIndex);
  bootstrapParameters = latticpp::getBootstrappingParams(index);
  // The module's figure: a set may give more levels than its preset row.
  chainIndexAfterBootstrapping = static_cast<int32_t>(
      latticpp::bootstrappingOutputLevel(bootstrapParameters));
  params = latticpp::params(index);
  generateKeys(req);
  // Comes after generateKeys because the bootstrapping key is made there.
  initBootstrap();
}

void LattigoContext::initHierarchicalContext(const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::initHierarchicalContext");
  // Fills both sets: params for ciphertexts and the small-step keys, largeParams for the
  // large-step keys from which further rotation keys are derived.
  LattigoUtils::genHierarchicalKeysParams(req.numSlots, params, largeParams);
  // The figures are taken from the generated set, not from the requirement, which may have asked
  // for less.
  initParamsConfig(params, req);
  generateKeys(req);
}

void LattigoContext::initHierarchicalBootstrappableContext(
    const HeConfigRequirement& req)
{
  TimerSectionGuard section(
      "LattigoContext::initHierarchicalBootstrappableContext");
  LattigoUtils::genHierarchicalKeysBtsParams(params, largeParams);
  initParamsConfig(params, req);
  chainIndexAfterBootstrapping = 9;
  generateKeys(req);
  // The bootstrapping key is made when the hierarchical keys are expanded.
}

void LattigoContext::initParamsConfig(const Params& parameterSet,
                                      const HeConfigRequirement& req)
{
  securityLevel = req.securityLevel;
  // Converts the module's actual scale into bits, the unit of the scale field. The unconverted
  // value is kept apart, in paramsScaleValue.
  scale = LattigoUtils::scaleBits(latticpp::paramsScale(parameterSet));
  fractionalPartPrecision = static_cast<int32_t>(scale);
  integerPartPrecision = LattigoUtils::integerRoom(parameterSet);
}

// Copies the figures of params that are needed again and again, both after generation and after
// loading. It has to run again whenever params changes, or slotCount, getModulus and
// getAccurateScale would answer for the old set.
void LattigoContext::cacheParamsFigures()
{
  // Slot count and top chain index are asked for by every tile operation:
  // read once.
  numSlotsValue = static_cast<int32_t>(latticpp::numSlots(params));
  topChainIndexValue = static_cast<int32_t>(latticpp::maxLevel(params));
  paramsScaleValue = latticpp::paramsScale(params);
  encoder = latticpp::newEncoder(params);
  moduli.clear();
  // Chain index c stands for a ciphertext with the moduli q0 to qc, so a top chain index of 9
  // means ten moduli.
  for (int c = 0; c <= topChainIndexValue; ++c)
    moduli.push_back(latticpp::getQi(params, static_cast<uint64_t>(c)));
  // Depends on the moduli and the scale read just above, so it stays last.
  levelScales = levelScalesOf(moduli, paramsScaleValue);
}

void LattigoContext::generateKeys(const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::generateKeys");
  // Comes first because buildRotationSteps asks for slotCount, which returns the cached value.
  cacheParamsFigures();
  keyGenerator = latticpp::newKeyGenerator(params);
  // Bootstrappable presets draw the main secret as their name says (ternary,
  // weight N/2, the chain's own distribution): the weight-32 sparse secret
  // exists only inside the bootstrapping keys.
  std::pair<latticpp::SecretKey, latticpp::PublicKey> pair =
      latticpp::genKeyPair(keyGenerator);
  secretKey = pair.first;
  publicKey = pair.second;
  secretKeyPresent = true;
  // Needed to bring a ciphertext product back to its normal size, so it is generated for every
  // kind of context.
  relinearizationKey = latticpp::genRelinearizationKey(keyGenerator, secretKey);
  // The steps must be settled before the flat rotation keys, which are generated for exactly these
  // steps.
  buildRotationSteps(req);
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  if (hierarchical)
    buildHierarchicalRotationKeys(req);
  else
    buildRotationKeys();
  if (req.bootstrappable) {
    // A flat context gets its complete bootstrapping key here. A hierarchical one gets only the
    // ingredients, and bootstrappingKey stays empty until genRotKeysFromHierarchicalKeys has run.
    if (hierarchical)
      buildHierarchicalBootstrappingKeys();
    else
      bootstrappingKey = latticpp::genBootstrappingKey(
          keyGenerator, params, bootstrapParameters, secretKey);
  }
}

void LattigoContext::buildHierarchicalRotationKeys(
    const HeConfigRequirement& req)
{
  TimerSectionGuard section("LattigoContext::buildHierarchicalRotationKeys");
  const PublicFunctions& pf = req.publicFunctions;
  // The small steps are used as given, even if the list is empty. Only an empty list of large
  // steps is replaced by defaults, computed from the slot count and the hierarchical ratio.
  std::vector<int> smallSteps = pf.getIntArray("hierarchicalSmallRotSteps");
  std::vector<int> largeSteps = pf.getIntArray("hierarchicalLargeRotSteps");
  if (largeSteps.empty())
    largeSteps = LattigoUtils::defaultLargeSteps(
        req.numSlots, pf.getDouble("hierarchicalRatio"));
  // The large keys live over largeParams, which has one Q modulus more than params, so the same
  // secret must first be expressed over that longer chain. A fresh secret would not fit the
  // ciphertexts.
  LattigoUtils::SecretKey expanded =
      LattigoUtils::expandSecretKey(secretKey, params, largeParams);
  // A key generator is bound to one parameter set, so the large keys need their own.
  latticpp::KeyGenerator largeKeyGenerator =
      latticpp::newKeyGenerator(largeParams);
  rotationKeys = latticpp::genRotationKeysForRotations(keyGenerator, secretKey,
                                                       smallSteps, false);
  largeRotationKeys = latticpp::genRotationKeysForRotations(
      largeKeyGenerator, expanded, largeSteps, false);
}

void LattigoContext::buildHierarchicalBootstrappingKeys()
{
  TimerSectionGuard section(
      "LattigoContext::buildHierarchicalBootstrappingKeys");
  // Same two-layer scheme as for the ordinary rotations, but with the fixed step lists of
  // bootstrapping: small steps under the secret over params, large steps under its expansion over
  // largeParams.
  btsSmallRotationKeys = latticpp::genRotationKeysForRotations(
      keyGenerator, secretKey, LattigoUtils::SMALL_BTS_ROT_STEPS, true);
  LattigoUtils::SecretKey expanded =
      LattigoUtils::expandSecretKey(secretKey, params, largeParams);
  latticpp::KeyGenerator largeKeyGenerator =
      latticpp::newKeyGenerator(largeParams);
  btsLargeRotationKeys = latticpp::genRotationKeysForRotations(
      largeKeyGenerator, expanded, LattigoUtils::LARGE_BTS_ROT_STEPS, false);
  bootstrapParameters = latticpp::getBootstrappingParams(4);
  // Bootstrapping also needs a pair of switching keys, and they require the secret key. They are
  // therefore made now and kept, so that the later expansion can do without the secret.
  std::pair<latticpp::SwitchingKey, latticpp::SwitchingKey> pair =
      latticpp::genBootstrapSwkPair(params, bootstrapParameters, secretKey);
  btsSwitchingKeyFirst = pair.first;
  btsSwitchingKeySecond = pair.second;
}

void LattigoContext::genRotKeysFromHierarchicalKeys()
{
  // Expands the hierarchical keys into one rotation key per step in rotationSteps. It works from
  // the stored keys alone, so a context loaded without a secret key can run it too.
  validateInit();
  if (!getHeConfigRequirement().publicFunctions.hierarchicalKeys())
    throw std::runtime_error(
        "LattigoContext::genRotKeysFromHierarchicalKeys - the context has no "
        "hierarchical keys");
  LattigoUtils::genHierarchicalRotKeys(rotationKeys, params, largeParams,
                                       largeRotationKeys, rotationSteps);
  // Checks that the expansion delivered a key for every step before the dependency mapper is told
  // that rotations may be composed from them.
  for (int rot : rotationSteps)
    always_assert(isRotationExist(rot));
  initRotateDependencyMapper(rotationSteps);
  if (getBootstrappable())
    genBootstrappingKeysFromHierarchicalKeys();
}

void LattigoContext::genBootstrappingKeysFromHierarchicalKeys()
{
  // Derives the keys for all bootstrapping steps from the small and large ones and puts them into
  // btsSmallRotationKeys, which then goes into the bootstrapping key.
  LattigoUtils::genHierarchicalRotKeys(btsSmallRotationKeys, params,
                                       largeParams, btsLargeRotationKeys,
                                       LattigoUtils::ROT_STEPS_BTS);
  // The two switching keys are passed in reverse order, the second before the first. Both have the
  // same type, so the compiler would not notice a swap.
  bootstrappingKey = latticpp::genBootstrappingKeyByParams(
      relinearizationKey, btsSmallRotationKeys, btsSwitchingKeySecond,
      btsSwitchingKeyFirst);
  initBootstrap();
}

void LattigoContext::buildRotationSteps(const HeConfigRequirement& req)
{
  const PublicFunctions& pf = getHeConfigRequirement().publicFunctions;
  int type = static_cast<int>(pf.rotate());
  switch (type) {
  case DEFAULT_ROTATIONS:
    // Power-of-two steps keep the number of keys logarithmic in the slot count; other rotations
    // are composed from them.
    rotationSteps = HeUtils::getPowerOf2Rotations(slotCount());
    break;
  case CUSTOM_ROTATIONS:
    rotationSteps = pf.rotationSteps();
    break;
  case NO_ROTATIONS:
    rotationSteps.clear();
    break;
  default:
    throw std::runtime_error("Unexpected rotate value in public functions " +
                             std::to_string(type));
  }
  // The mapper is set up for default steps and for hierarchical contexts. A flat context with
  // custom steps gets none.
  if (type == DEFAULT_ROTATIONS || pf.hierarchicalKeys())
    initRotateDependencyMapper(rotationSteps);
}

void LattigoContext::buildRotationKeys()
{
  TimerSectionGuard section("LattigoContext::buildRotationKeys");
  rotationKeys = latticpp::genRotationKeysForRotations(
      keyGenerator, secretKey, rotationSteps, false);
}

void LattigoContext::commonInit()
{
  TimerSectionGuard section("LattigoContext::commonInit");
  // Bundles the keys that evaluators need; getEvaluator passes this handle to each evaluator it
  // creates.
  evaluationKey = latticpp::makeEvaluationKey(relinearizationKey, rotationKeys);
  // This is the actual scale, for example 2^40, and not the bit count in the scale field.
  defaultScale = paramsScaleValue;
  // Set last, so the context does not count as initialised until everything above has succeeded.
  initialized = true;
}

// ---------------------------------------------------------------------------
// Queries

void LattigoContext::validateParams() const
{
  // Tests the parameter handle and not the initialized flag, because slotCount and its neighbours
  // are already used during key generation, before commonInit sets that flag.
  if (params.empty())
    throw std::runtime_error("HE context has not been initialized yet");
}

bool LattigoContext::hasSecretKey() const
{
  return secretKeyPresent;
}

int LattigoContext::slotCount() const
{
  validateParams();
  return numSlotsValue;
}

int LattigoContext::getTopChainIndex() const
{
  validateParams();
  return topChainIndexValue;
}

int LattigoContext::getSecurityLevel() const
{
  return securityLevel;
}

size_t LattigoContext::chainPosition(int chainIndex,
                                     const char* operation) const
{
  validateParams();
  // The range includes both ends, since a top chain index of 9 has ten entries. The check comes
  // before the cast, as a negative index would otherwise turn into a huge position.
  if (chainIndex < 0 || chainIndex > topChainIndexValue)
    throw std::out_of_range(std::string("LattigoContext::") + operation +
                            " - chain index " + std::to_string(chainIndex) +
                            " is outside 0 to " +
                            std::to_string(topChainIndexValue));
  return static_cast<size_t>(chainIndex);
}

double LattigoContext::getAccurateScale(int chainIndex) const
{
  return levelScales[chainPosition(chainIndex, "getAccurateScale")];
}

uint64_t LattigoContext::getModulus(int chainIndex) const
{
  return moduli[chainPosition(chainIndex, "getModulus")];
}

HeUtils::EncodingPlace LattigoContext::placeAt(int chainIndex, double scale) const
{
  // The declared magnitude: the least a tile of a chain index's own scale, or
  // a product not yet rescaled of two, holds over the chain.
  HeUtils::EncodingPlace place{
      {}, scale, chainIndex, getHeConfigRequirement().integerPartPrecision,
      slotCount(), HeUtils::declaredMagnitude(moduli, levelScales, slotCount())};
  // The place lists the moduli still present at this chain index, q0 up to and including the one
  // at chainIndex.
  for (int i = 0; i <= chainIndex; ++i)
    place.moduli.push_back(getModulus(i));
  return place;
}

int LattigoContext::getMinChainIndexForBootstrapping() const
{
  return 1;
}

int LattigoContext::getChainIndexAfterBootstrapping() const
{
  return chainIndexAfterBootstrapping;
}

bool LattigoContext::isRotationExist(int rotation) const
{
  validateParams();
  // Rotation keys are stored by Galois element, so the step is translated before the lookup.
  return latticpp::switchingKeyExist(
      rotationKeys,
      latticpp::galoisElementForColumnRotationBy(params, rotation));
}

std::vector<double> LattigoContext::getMaxAllowedValues() const
{
  validateInit();
  int top = getTopChainIndex();
  std::vector<double> res(static_cast<size_t>(top) + 1);
  // Works in bits: with 3 integer bits and a scale of 30, entry 0 is 2^33, entry 1 is 2^60 and
  // entry 5 is 2^180. Index 0 is special because q0 has the integer bits on top of the scale. With
  // a scale of 45, entries from chain index 22 on exceed the range of a double (23 * 45 = 1035)
  // and become infinity.
  res[0] = std::pow(2.0, integerPartPrecision + scale);
  for (int c = 1; c <= top; ++c)
    res[c] = std::pow(2.0, (c + 1) * scale);
  return res;
}

std::map<std::string, long> LattigoContext::getEstimatedMeasures() const
{
  TimerSectionGuard section("LattigoContext::getEstimatedMeasures");
  return HeUtils::readMeasuresFile("lattigo.json",
                                   "Lattigo's measures file not found at: ");
}

void LattigoContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // An uninitialised context prints only the base part, as getTopChainIndex and slotCount would
  // throw.
  if (!isInitialized())
    return;
  out << "security level: " << securityLevel << std::endl;
  out << "Top chain index: " << getTopChainIndex() << std::endl;
  out << "Number of slots: " << slotCount() << std::endl;
  out << "scale: " << scale << std::endl;
  out << "fractionalPartPrecision: " << fractionalPartPrecision << std::endl;
  out << "integerPartPrecision: " << integerPartPrecision << std::endl;
  out << "bootstrapable: " << (getBootstrappable() ? 1 : 0) << std::endl;
  if (getBootstrappable())
    out << "ciAfterBootstrapping: " << chainIndexAfterBootstrapping
        << std::endl;
}

// ---------------------------------------------------------------------------
// Factories and module objects

std::shared_ptr<AbstractCiphertext> LattigoContext::createAbstractCipher() const
{
  return std::make_shared<LattigoCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> LattigoContext::createAbstractPlain() const
{
  return std::make_shared<LattigoPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> LattigoContext::getEncoder() const
{
  TimerSectionGuard section("LattigoContext::getEncoder");
  return std::make_shared<LattigoEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
LattigoContext::createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const
{
  // Catches the hierarchical context whose keys have not been expanded yet, before an evaluator is
  // built on an empty key.
  if (bootstrappingKey.empty())
    throw std::runtime_error(
        "LattigoContext: the context has no bootstrapping key (a hierarchical "
        "context derives it in genRotKeysFromHierarchicalKeys)");
  return std::make_shared<LattigoBootstrapEvaluator>(*this, config);
}

LattigoContext::Params LattigoContext::getParameters() const
{
  return params;
}

latticpp::GoHandle<latticpp::GoType::SecretKey> LattigoContext::getSecretKey()
    const
{
  return secretKey;
}

latticpp::GoHandle<latticpp::GoType::PublicKey> LattigoContext::getPublicKey()
    const
{
  return publicKey;
}

latticpp::GoHandle<latticpp::GoType::RelinearizationKey>
LattigoContext::getRelinearizationKey() const
{
  return relinearizationKey;
}

latticpp::GoHandle<latticpp::GoType::RotationKeys>
LattigoContext::getRotationKeys() const
{
  return rotationKeys;
}

latticpp::GoHandle<latticpp::GoType::KeyGenerator>
LattigoContext::getKeyGenerator() const
{
  return keyGenerator;
}

latticpp::GoHandle<latticpp::GoType::BootstrappingParameters>
LattigoContext::getBootstrapParameters() const
{
  return bootstrapParameters;
}

latticpp::GoHandle<latticpp::GoType::BootstrappingKey>
LattigoContext::getBootstrappingKey() const
{
  return bootstrappingKey;
}

// Gives each thread its own evaluator, created on the thread's first call, so that threads running
// at the same time do not share one. The context owns the evaluators, and callers must not delete
// them. Entries outlive their threads; a later thread that receives a recycled id takes over the
// old evaluator.
const LattigoContext::EvaluatorHandle* LattigoContext::getEvaluator() const
{
  // Held through lookup and insertion, since an insertion by another thread may rehash or
  // rebalance the map while this one searches it.
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  std::thread::id me = std::this_thread::get_id();
  auto it = evaluators.find(me);
  if (it != evaluators.end())
    return it->second.get();
  validateParams();
  auto ev = std::make_unique<EvaluatorHandle>(
      latticpp::newEvaluator(params, evaluationKey));
  // The raw pointer is taken before ownership moves into the map. It stays valid as the map grows,
  // because the map stores a unique_ptr and not the evaluator itself.
  const EvaluatorHandle* res = ev.get();
  evaluators.emplace(me, std::move(ev));
  return res;
}

size_t LattigoContext::getNumEvaluators() const
{
  std::lock_guard<std::mutex> lock(evaluatorsMutex);
  return evaluators.size();
}

latticpp::GoHandle<latticpp::GoType::Encoder>
LattigoContext::getLattigoEncoder() const
{
  validateParams();
  return encoder;
}

latticpp::GoHandle<latticpp::GoType::Encryptor>
LattigoContext::getLattigoEncryptor() const
{
  validateParams();
  // Needs only the public key, so a context without a secret key can still encrypt. Each call
  // makes a new encryptor, whereas the encoder is a shared handle made once.
  return latticpp::newEncryptorFromPk(params, publicKey);
}

latticpp::GoHandle<latticpp::GoType::Decryptor>
LattigoContext::getLattigoDecryptor() const
{
  TimerSectionGuard section("LattigoContext::getLattigoDecryptor");
  // Checks the flag first, so a context loaded without its secret key fails with a clear message
  // and not inside the module.
  if (!secretKeyPresent)
    throw std::runtime_error(NO_DECRYPTOR);
  return latticpp::newDecryptor(params, secretKey);
}

// ---------------------------------------------------------------------------
// Persistence

void LattigoContext::checkSaveable(const PublicFunctions& publicFunctions) const
{
  const bool hierarchical =
      getHeConfigRequirement().publicFunctions.hierarchicalKeys();
  if (getBootstrappable() && !hierarchical)
    throw std::runtime_error(
        "Lattigo HeContext does not support save/load for BootstrappingKey");
  // The loader decides by the saved public functions which blocks follow:
  // they must agree with the keys this context writes.
  if (publicFunctions.hierarchicalKeys() != hierarchical)
    throw std::invalid_argument(
        std::string("LattigoContext::saveImpl - the public functions ") +
        (hierarchical ? "do not ask for" : "ask for") +
        " hierarchical keys, but the context " +
        (hierarchical ? "has them" : "does not have them"));
  HeContext::checkSaveable(publicFunctions);
}

void LattigoContext::saveImpl(std::ostream& out,
                              const PublicFunctions& publicFunctions) const
{
  TimerSectionGuard section("LattigoContext::saveImpl");
  // Every refusal comes before the first write, so a context that cannot be saved leaves the
  // stream untouched.
  checkSaveable(publicFunctions);
  const bool hierarchical =
      getHeConfigRequirement().publicFunctions.hierarchicalKeys();
  const bool bootstrappable = getBootstrappable();
  validateParams();
  HeContext::saveImpl(out, publicFunctions);
  // From here on, the order of writes is the file format: loadImpl reads the same sequence, and
  // any change must be made on both sides.
  BinIoUtils::writeInt32(out, securityLevel);
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeInt32(out, fractionalPartPrecision);
  BinIoUtils::writeInt32(out, integerPartPrecision);
  // The parameters precede the keys because the loader needs them to unmarshal each key.
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryParameters(params, s);
  });
  if (bootstrappable)
    saveBlock(out, [&](std::ostream& s) {
      latticpp::marshalBinaryBootstrapParameters(bootstrapParameters, s);
    });
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryPublicKey(publicKey, s);
  });
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryRelinearizationKey(relinearizationKey, s);
  });
  BinIoUtils::writeInt32Vector(out, rotationSteps);
  // With no rotation steps the key block is left out; the loader sees the empty step list and
  // creates an empty key set instead of reading one.
  if (!rotationSteps.empty())
    saveBlock(out, [&](std::ostream& s) {
      latticpp::marshalBinaryRotationKeys(rotationKeys, s);
    });
  if (!hierarchical)
    return;
  // The large parameters come before the keys that are defined over them, again because
  // unmarshalling needs them.
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryParameters(largeParams, s);
  });
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryRotationKeys(largeRotationKeys, s);
  });
  if (!bootstrappable)
    return;
  // The bootstrapping key itself is not written. These four blocks are its ingredients, and
  // genRotKeysFromHierarchicalKeys builds it again after loading.
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryRotationKeys(btsSmallRotationKeys, s);
  });
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinaryRotationKeys(btsLargeRotationKeys, s);
  });
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinarySwitchingKey(btsSwitchingKeyFirst, s);
  });
  saveBlock(out, [&](std::ostream& s) {
    latticpp::marshalBinarySwitchingKey(btsSwitchingKeySecond, s);
  });
}

void LattigoContext::loadImpl(std::istream& in)
{
  TimerSectionGuard section("LattigoContext::loadImpl");
  // Loading over existing keys is refused, so one context cannot end up with a mixture of two key
  // sets.
  if (!params.empty())
    throw std::runtime_error("HE context has already been initialized");
  InitGuard guard(*this);
  HeContext::loadImpl(in);
  const HeConfigRequirement& req = getHeConfigRequirement();
  bool hierarchical = req.publicFunctions.hierarchicalKeys();
  bool bootstrappable = req.bootstrappable;
  if (bootstrappable && !hierarchical)
    throw std::runtime_error(
        "Lattigo HeContext does not support save/load for BootstrappingKey");
  // Everything is read into locals and installed only at the end.
  int32_t level = BinIoUtils::readInt32(in);
  double scaleBits = BinIoUtils::readDouble(in);
  int32_t fractional = BinIoUtils::readInt32(in);
  int32_t integer = BinIoUtils::readInt32(in);
  // Written as a negated conjunction so that NaN is refused as well; it would slip through tests
  // such as scaleBits <= 0.
  if (!(std::isfinite(scaleBits) && scaleBits > 0 && scaleBits <= 120) ||
      level < 0 || fractional < 0 || integer < 0)
    throw std::runtime_error("Lattigo context data are invalid");
  std::stringstream block = readBlock(in);
  Params loadedParams = latticpp::unmarshalBinaryParameters(block);
  // The hierarchical bootstrappable requirement counts the ring degree.
  long slots = static_cast<long>(latticpp::numSlots(loadedParams));
  // A saved requirement of 65536 therefore matches a parameter set of 32768 slots.
  long expectedSlots =
      hierarchical && bootstrappable ? req.numSlots / 2 : req.numSlots;
  long top = static_cast<long>(latticpp::maxLevel(loadedParams));
  // A flat context must have exactly the depth its requirement records. A hierarchical set may
  // have more levels than were asked for, so there only a shortfall is an error.
  bool exactDepth = !hierarchical && !bootstrappable;
  if (slots != expectedSlots || top < req.multiplicationDepth ||
      (exactDepth && top != req.multiplicationDepth))
    throw std::runtime_error(
        "Lattigo context data are invalid: the parameter set does not match "
        "the saved requirement");
  // The integer room is the parameter set's, whatever the record says:
  // contexts saved by earlier versions claim the bits of q0.
  const int32_t room = LattigoUtils::integerRoom(loadedParams);
  if (room < 0)
    throw std::runtime_error(
        "Lattigo context data are invalid: the first modulus of the parameter "
        "set is smaller than its scale");
  latticpp::BootstrappingParameters btp;
  if (bootstrappable) {
    block = readBlock(in);
    btp = latticpp::unmarshalBinaryBootstrapParameters(block);
  }
  block = readBlock(in);
  latticpp::PublicKey pk = latticpp::unmarshalBinaryPublicKey(loadedParams, block);
  block = readBlock(in);
  latticpp::RelinearizationKey rlk =
      latticpp::unmarshalBinaryRelinearizationKey(loadedParams, block);
  std::vector<int> steps =
      BinIoUtils::readInt32Vector(in, BinIoUtils::DEFAULT_MAX_VECTOR_SIZE);
  latticpp::RotationKeys rks;
  if (steps.empty()) {
    rks = latticpp::newRotationKeySet();
  } else {
    block = readBlock(in);
    rks = latticpp::unmarshalBinaryRotationKeys(loadedParams, block);
  }
  Params large;
  latticpp::RotationKeys largeRks, btsSmall, btsLarge;
  latticpp::SwitchingKey first, second;
  if (hierarchical) {
    block = readBlock(in);
    large = latticpp::unmarshalBinaryParameters(block);
    // The large Q chain must be the small one with its single P modulus appended: Q = {q0, q1, q2}
    // and P = {p} require a large chain of {q0, q1, q2, p}. The counts are compared first, which
    // keeps the index lookups below within range.
    if (latticpp::numSlots(large) != latticpp::numSlots(loadedParams) ||
        latticpp::qiCount(large) != latticpp::qiCount(loadedParams) + 1 ||
        latticpp::piCount(loadedParams) != 1)
      throw std::runtime_error(
          "Lattigo context data are invalid: the large parameter set does not "
          "match the parameter set");
    for (uint64_t i = 0; i < latticpp::qiCount(loadedParams); ++i)
      if (latticpp::getQi(large, i) != latticpp::getQi(loadedParams, i))
        throw std::runtime_error(
            "Lattigo context data are invalid: the large parameter set does "
            "not match the parameter set");
    if (latticpp::getQi(large, latticpp::qiCount(loadedParams)) !=
        latticpp::getPi(loadedParams, 0))
      throw std::runtime_error(
          "Lattigo context data are invalid: the large parameter set does not "
          "match the parameter set");
    block = readBlock(in);
    largeRks = latticpp::unmarshalBinaryRotationKeys(large, block);
    if (bootstrappable) {
      block = readBlock(in);
      btsSmall = latticpp::unmarshalBinaryRotationKeys(loadedParams, block);
      block = readBlock(in);
      btsLarge = latticpp::unmarshalBinaryRotationKeys(large, block);
      block = readBlock(in);
      // The two switching keys are unmarshalled for different places in the chain: the first with
      // 0 and 0, the second with the top level and the last P index. Their order must therefore
      // match the order in which saveImpl writes them.
      first = latticpp::unmarshalBinarySwitchingKey(loadedParams, 0, 0, block);
      block = readBlock(in);
      second = latticpp::unmarshalBinarySwitchingKey(
          loadedParams, latticpp::maxLevel(loadedParams),
          latticpp::piCount(loadedParams) - 1, block);
    }
  }
  try {
    // Up to this point no Lattigo member has changed, so a damaged stream needs no cleanup of
    // them. From here on, a failure is handled by clearing all of them. The secret key is not part
    // of this data and has to be loaded separately.
    params = loadedParams;
    bootstrapParameters = btp;
    publicKey = pk;
    relinearizationKey = rlk;
    rotationKeys = rks;
    rotationSteps = steps;
    largeParams = large;
    largeRotationKeys = largeRks;
    btsSmallRotationKeys = btsSmall;
    btsLargeRotationKeys = btsLarge;
    btsSwitchingKeyFirst = first;
    btsSwitchingKeySecond = second;
    securityLevel = level;
    scale = scaleBits;
    fractionalPartPrecision = fractional;
    // The integer figure read from the stream was only checked for its sign; the value used is the
    // one computed from the moduli.
    integerPartPrecision = room;
    // The requirement is lowered to the actual room but never raised: a recorded 20 with a room of
    // 11 becomes 11, while a recorded 8 stays 8.
    heConfigRequirement.integerPartPrecision =
        std::min(heConfigRequirement.integerPartPrecision, room);
    if (bootstrappable)
      chainIndexAfterBootstrapping = static_cast<int32_t>(
          latticpp::bootstrappingOutputLevel(bootstrapParameters));
    // Has to follow the assignment of params and precede commonInit, which takes the default scale
    // from the cached figure.
    cacheParamsFigures();
    if (!steps.empty() &&
        (req.publicFunctions.rotate() == DEFAULT_ROTATIONS || hierarchical))
      initRotateDependencyMapper(rotationSteps);
    commonInit();
  } catch (...) {
    clearLattigoState();
    throw;
  }
}

void LattigoContext::saveSecretKey(std::ostream& out, bool seedOnly)
{
  TimerSectionGuard section("LattigoContext::saveSecretKey");
  if (!secretKeyPresent)
    throw std::runtime_error("this HeContext does not have a secret key");
  // The base part goes first and the key bytes follow without a length prefix. loadSecretKey reads
  // them in the same order.
  HeContext::saveSecretKey(out, seedOnly);
  latticpp::marshalBinarySecretKey(secretKey, out);
}

void LattigoContext::discardLoadedSecretKey()
{
  // Handle and flag change together, since other methods judge by the flag alone whether the
  // handle can be used.
  secretKey = latticpp::GoHandle<latticpp::GoType::SecretKey>();
  secretKeyPresent = false;
}

void LattigoContext::loadSecretKey(std::istream& in, bool seedOnly)
{
  TimerSectionGuard section("LattigoContext::loadSecretKey");
  // An existing key has to be discarded first; replacing it silently could leave a secret that
  // does not belong to the public and rotation keys.
  if (secretKeyPresent)
    throw std::runtime_error("this HeContext already has a secret key");
  HeContext::loadSecretKey(in, seedOnly);
  // Unmarshalled into a local, so that a failure leaves the context without a secret key and the
  // flag unset. It needs params, so the context must be loaded before its secret key.
  latticpp::SecretKey key = latticpp::unmarshalBinarySecretKey(params, in);
  secretKey = key;
  secretKeyPresent = true;
}

} // namespace kestrova
