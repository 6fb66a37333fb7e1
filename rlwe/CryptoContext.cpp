#include "rlwe/CryptoContext.h"

#include "rlwe/BatchEncoder.h"
#include "rlwe/CKKSBootstrap.h"
#include "rlwe/GaloisTool.h"
#include "rlwe/KeyGenerator.h"
#include "rlwe/Modulus.h"
#include "rlwe/Parallel.h"
#include "rlwe/RnsTool.h"
#include "rlwe/Scratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace kestrova::rlwe::fhe {

namespace {

constexpr std::uint32_t kMagic = 0x4B464843; // record family of this layer
constexpr std::uint32_t kVersion = 1;
enum RecordType : std::uint32_t
{
  kContextRecord = 1,
  kPublicKeyRecord = 2,
  kSecretKeyRecord = 3,
  kMultKeyRecord = 4,
  kAutomorphismKeyRecord = 5,
  kCiphertextRecord = 6,
  kBgvContextRecord = 7,
  kBootstrapSetupRecord = 8,
  kBootstrapKeyRecord = 9,
  // A BGV ciphertext with its noise estimate (one saved before the estimate was kept is a kCiphertextRecord).
  kBgvCiphertextRecord = 10
};
constexpr std::uint32_t kMaxDepth = 49;
// The most primes of an engine context, data and special primes together.
constexpr std::uint32_t kMaxPrimes = static_cast<std::uint32_t>(CoeffModulus::MaxCount);
constexpr std::size_t kTagLength = 32;

void writeU32(std::ostream& out, std::uint32_t v)
{
  unsigned char b[4];
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<unsigned char>(v >> (8 * i));
  out.write(reinterpret_cast<const char*>(b), 4);
}

void writeU64(std::ostream& out, std::uint64_t v)
{
  unsigned char b[8];
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<unsigned char>(v >> (8 * i));
  out.write(reinterpret_cast<const char*>(b), 8);
}

std::uint32_t readU32(std::istream& in, const char* what)
{
  unsigned char b[4];
  if (!in.read(reinterpret_cast<char*>(b), 4))
    throw std::runtime_error(std::string("CKKS record is truncated at ") + what);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return v;
}

std::uint64_t readU64(std::istream& in, const char* what)
{
  unsigned char b[8];
  if (!in.read(reinterpret_cast<char*>(b), 8))
    throw std::runtime_error(std::string("CKKS record is truncated at ") + what);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

// A field read from a record, refused outside [lo, hi] with its name, value and range.
std::uint32_t readBounded(std::istream& in, const char* what, std::uint32_t lo, std::uint32_t hi)
{
  std::uint32_t v = readU32(in, what);
  if (v < lo || v > hi)
    throw std::runtime_error(std::string("CKKS record: ") + what + " " + std::to_string(v) + " is outside [" +
                             std::to_string(lo) + ", " + std::to_string(hi) + "]");
  return v;
}

void writeHeader(std::ostream& out, RecordType type)
{
  writeU32(out, kMagic);
  writeU32(out, kVersion);
  writeU32(out, type);
}

void readHeader(std::istream& in, RecordType type)
{
  if (readU32(in, "magic") != kMagic)
    throw std::runtime_error("CKKS record: not a record of this library");
  std::uint32_t version = readU32(in, "version");
  if (version != kVersion)
    throw std::runtime_error("CKKS record: version " + std::to_string(version) + " is not supported (expected " +
                             std::to_string(kVersion) + ")");
  std::uint32_t t = readU32(in, "record type");
  if (t != type)
    throw std::runtime_error("CKKS record: record type " + std::to_string(t) + " where " + std::to_string(type) +
                             " was expected");
}

// The header of a record of one of two types; returns the type read.
std::uint32_t readHeaderOf(std::istream& in, RecordType first, RecordType second)
{
  if (readU32(in, "magic") != kMagic)
    throw std::runtime_error("CKKS record: not a record of this library");
  std::uint32_t version = readU32(in, "version");
  if (version != kVersion)
    throw std::runtime_error("CKKS record: version " + std::to_string(version) + " is not supported (expected " +
                             std::to_string(kVersion) + ")");
  std::uint32_t t = readU32(in, "record type");
  if (t != first && t != second)
    throw std::runtime_error("CKKS record: record type " + std::to_string(t) + " where " + std::to_string(first) +
                             " or " + std::to_string(second) + " was expected");
  return t;
}

// The header of a crypto-context record: CKKS or BGV; returns the record type.
std::uint32_t readContextHeader(std::istream& in)
{
  return readHeaderOf(in, kContextRecord, kBgvContextRecord);
}

void writeTag(std::ostream& out, const std::string& tag)
{
  writeU32(out, static_cast<std::uint32_t>(tag.size()));
  out.write(tag.data(), static_cast<std::streamsize>(tag.size()));
}

bool isHexTag(const std::string& tag)
{
  return tag.size() == kTagLength &&
         std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string readTag(std::istream& in)
{
  std::uint32_t len = readBounded(in, "key tag length", kTagLength, kTagLength);
  std::string tag(len, '\0');
  if (!in.read(&tag[0], len))
    throw std::runtime_error("CKKS record is truncated at key tag");
  if (!isHexTag(tag))
    throw std::runtime_error("CKKS record: the key tag is not 32 hexadecimal characters");
  return tag;
}

// A key record: header, key tag, then the engine key.
template <class KeyPtr>
void saveTaggedKey(std::ostream& out, const KeyPtr& key, RecordType record)
{
  if (!key)
    throw std::invalid_argument("Key is nullptr");
  writeHeader(out, record);
  writeTag(out, key->keyTag);
  key->key.save(out);
}

// An evaluation-key record (header, the map's key tag, the keys); false when
// the map holds no keys under the tag.
template <class KeysPtr>
bool saveTaggedEvalKeys(std::ostream& out, const KeysPtr& keys, RecordType record, const std::string& tag)
{
  if (!keys)
    return false;
  writeHeader(out, record);
  writeTag(out, tag);
  keys->save(out);
  return true;
}

template <class KeyImpl>
std::shared_ptr<KeyImpl> loadTaggedKey(std::istream& in, RecordType record, const Context& context)
{
  readHeader(in, record);
  auto k = std::make_shared<KeyImpl>();
  k->keyTag = readTag(in);
  k->key.load(context, in);
  return k;
}

std::string newKeyTag()
{
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string tag;
  for (std::size_t i = 0; i < kTagLength / 8; ++i) {
    std::uint32_t r = rd();
    for (int k = 0; k < 8; ++k)
      tag.push_back(hex[(r >> (4 * k)) & 15]);
  }
  return tag;
}

// The prime congruent to 1 mod m nearest to target from below (or above), not in used; 0 when none fits
// in [2^(minBits-1), 2^60). The primes a chain already took are passed over before any primality test: a chain
// of many primes of one size would otherwise test each of them again for every later one.
std::uint64_t primeNear(double target, std::uint64_t m, bool above, const std::set<std::uint64_t>& used)
{
  const double maxValue = 1152921504606846976.0; // 2^60
  if (target >= maxValue)
    target = maxValue - 1;
  std::uint64_t base = static_cast<std::uint64_t>(target);
  std::uint64_t c = base - (base % m) + 1; // congruent to 1, at most base + 1
  if (above) {
    if (c <= base)
      c += m;
    for (; static_cast<double>(c) < maxValue; c += m) {
      if (!used.count(c) && isPrime(c))
        return c;
    }
    return 0;
  }
  if (c > base)
    c -= m;
  for (; c > m; c -= m) {
    if (!used.count(c) && isPrime(c))
      return c;
  }
  return 0;
}

int productBits(const std::vector<std::uint64_t>& primes, std::size_t b, std::size_t e)
{
  double bits = 0;
  for (std::size_t i = b; i < e; ++i)
    bits += std::log2(static_cast<double>(primes[i]));
  return static_cast<int>(std::floor(bits)) + 1;
}

} // namespace

int StdMaxLogQ(SecurityLevel level, std::uint32_t ringDim)
{
  if (level == HEStd_NotSet)
    return std::numeric_limits<int>::max();
  struct Row
  {
    std::uint32_t n;
    int b128, b192, b256;
  };
  // The homomorphic-encryption security standard (ternary secrets, classic attacks) for 1024 to 32768;
  // 65536 and 131072 carry the figures of OpenFHE 1.2's table.
  static const Row table[] = {{1024, 27, 19, 14},       {2048, 54, 37, 29},       {4096, 109, 75, 58},
                              {8192, 218, 152, 118},    {16384, 438, 305, 237},   {32768, 881, 611, 476},
                              {65536, 1747, 1224, 956}, {131072, 3523, 2464, 1924}};
  for (const Row& r : table) {
    if (r.n == ringDim) {
      switch (level) {
      case HEStd_128_classic:
        return r.b128;
      case HEStd_192_classic:
        return r.b192;
      case HEStd_256_classic:
        return r.b256;
      default:
        return 0;
      }
    }
  }
  return 0;
}

double EstimateLogP(std::uint32_t numPartQ, double firstModSize, double dcrtBits, double extraModSize,
                    std::uint32_t numPrimes, std::uint32_t auxBits)
{
  if (numPartQ == 0 || numPrimes == 0 || auxBits == 0)
    return 0;
  const std::uint32_t alpha = (numPrimes + numPartQ - 1) / numPartQ;
  double largest = 0;
  for (std::uint32_t b = 0; b < numPrimes; b += alpha) {
    const std::uint32_t e = std::min(numPrimes, b + alpha);
    double bits = 0;
    for (std::uint32_t i = b; i < e; ++i)
      bits += i == 0 ? firstModSize + extraModSize : dcrtBits;
    largest = std::max(largest, bits);
  }
  return std::ceil(largest / auxBits) * auxBits;
}

// ----- Key maps and registry -----

std::mutex& EvalKeyMaps::mutex()
{
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<const rlwe::RelinKeys>>& EvalKeyMaps::multKeys()
{
  static std::map<std::string, std::shared_ptr<const rlwe::RelinKeys>> m;
  return m;
}
std::map<std::string, std::shared_ptr<const rlwe::GaloisKeys>>& EvalKeyMaps::automorphismKeys()
{
  static std::map<std::string, std::shared_ptr<const rlwe::GaloisKeys>> m;
  return m;
}
void EvalKeyMaps::InsertEvalMultKey(const std::string& tag, std::shared_ptr<const rlwe::RelinKeys> key)
{
  std::lock_guard<std::mutex> lock(mutex());
  multKeys()[tag] = std::move(key);
}
void EvalKeyMaps::InsertEvalAutomorphismKey(const std::string& tag, const rlwe::GaloisKeys& keys)
{
  std::lock_guard<std::mutex> lock(mutex());
  auto merged = std::make_shared<rlwe::GaloisKeys>();
  auto it = automorphismKeys().find(tag);
  if (it != automorphismKeys().end())
    *merged = *it->second;
  else
    merged->parms_id() = keys.parms_id();
  auto& dst = merged->data();
  const auto& src = keys.data();
  if (dst.size() < src.size())
    dst.resize(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (!src[i].empty())
      dst[i] = src[i];
  }
  automorphismKeys()[tag] = merged;
}
std::shared_ptr<const rlwe::RelinKeys> EvalKeyMaps::GetEvalMultKey(const std::string& tag)
{
  std::lock_guard<std::mutex> lock(mutex());
  auto it = multKeys().find(tag);
  return it == multKeys().end() ? nullptr : it->second;
}
std::shared_ptr<const rlwe::GaloisKeys> EvalKeyMaps::GetEvalAutomorphismKeys(const std::string& tag)
{
  std::lock_guard<std::mutex> lock(mutex());
  auto it = automorphismKeys().find(tag);
  return it == automorphismKeys().end() ? nullptr : it->second;
}
void EvalKeyMaps::ClearEvalMultKeys()
{
  std::lock_guard<std::mutex> lock(mutex());
  multKeys().clear();
}
void EvalKeyMaps::ClearEvalAutomorphismKeys()
{
  std::lock_guard<std::mutex> lock(mutex());
  automorphismKeys().clear();
}

void EvalKeyMaps::EraseKeys(const std::string& tag)
{
  std::lock_guard<std::mutex> lock(mutex());
  multKeys().erase(tag);
  automorphismKeys().erase(tag);
}

std::mutex& CryptoContextFactory::mutex()
{
  static std::mutex m;
  return m;
}
std::vector<CryptoContext>& CryptoContextFactory::contexts()
{
  static std::vector<CryptoContext> c;
  return c;
}
CryptoContext CryptoContextFactory::AddContext(const CryptoContext& cc)
{
  if (!cc)
    throw std::invalid_argument("CryptoContextFactory::AddContext: no crypto context");
  std::lock_guard<std::mutex> lock(mutex());
  for (const CryptoContext& registered : contexts()) {
    if (registered == cc || registered->SameParameters(*cc))
      return registered;
  }
  contexts().push_back(cc);
  return cc;
}
void CryptoContextFactory::RemoveContext(const CryptoContext& cc)
{
  std::lock_guard<std::mutex> lock(mutex());
  auto& c = contexts();
  c.erase(std::remove(c.begin(), c.end(), cc), c.end());
}
std::vector<CryptoContext> CryptoContextFactory::AllContexts()
{
  std::lock_guard<std::mutex> lock(mutex());
  return contexts();
}
std::size_t CryptoContextFactory::GetContextCount()
{
  std::lock_guard<std::mutex> lock(mutex());
  return contexts().size();
}
void CryptoContextFactory::ReleaseAllContexts()
{
  std::lock_guard<std::mutex> lock(mutex());
  contexts().clear();
}

void PlaintextImpl::SetScalingFactor(double s)
{
  const auto refuse = [s](const std::string& why) {
    std::ostringstream text;
    text.precision(17);
    text << "SetScalingFactor: the scale " << s << why;
    throw std::invalid_argument(text.str());
  };
  if (!(s > 0 && std::isfinite(s)))
    refuse(" is not a finite positive number");
  if (!packed) {
    // The words hold the values times the old scale: at s they hold them times the old scale over s.
    const double ratio = encoded.scale() / s;
    std::vector<std::complex<double>> rescaled(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      rescaled[i] = values[i] * ratio;
      if (!std::isfinite(rescaled[i].real()) || !std::isfinite(rescaled[i].imag()))
        refuse(" would take the value in slot " + std::to_string(i) + " beyond what a double holds");
    }
    values = std::move(rescaled);
  }
  encoded.scale() = s;
}

std::vector<double> PlaintextImpl::GetRealPackedValue() const
{
  if (packed)
    return std::vector<double>(packedValues.begin(), packedValues.end());
  std::vector<double> r(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    r[i] = values[i].real();
  return r;
}

// ----- Parameters -----

namespace {

struct Chain
{
  std::vector<std::uint64_t> q, p;
  std::uint32_t digits = 1;
};

// The digit count of key switching asked for: the parameters' own, or the default (3 above depth 3, 2 for
// depths 1 to 3, 1 at depth 0).
std::uint32_t requestedDigits(const CCParams& params)
{
  if (params.numLargeDigits != 0)
    return params.numLargeDigits;
  const std::uint32_t d = params.multiplicativeDepth;
  return d > 3 ? 3 : (d >= 1 ? 2 : 1);
}

// The bit count of the largest digit when the data primes are split into digits of alpha consecutive
// primes.
int largestDigitBits(const std::vector<std::uint64_t>& q, std::uint32_t alpha)
{
  const std::uint32_t count = static_cast<std::uint32_t>(q.size());
  int largest = 0;
  for (std::uint32_t b = 0; b < count; b += alpha)
    largest = std::max(largest, productBits(q, b, std::min(count, b + alpha)));
  return largest;
}

// Refuses a chain of more primes than an engine context holds.
void checkPrimeCount(const char* scheme, std::uint32_t dataPrimes, std::uint32_t specialPrimes)
{
  if (dataPrimes + specialPrimes > kMaxPrimes)
    throw std::invalid_argument(std::string(scheme) + " parameters: " + std::to_string(dataPrimes) +
                                " data primes and " + std::to_string(specialPrimes) +
                                " special primes are more than the " + std::to_string(kMaxPrimes) +
                                " primes of a crypto context");
}

Chain buildChain(const CCParams& params)
{
  const std::uint32_t N = params.ringDim;
  if (N < 8 || N > 131072 || (N & (N - 1)) != 0)
    throw std::invalid_argument("CKKS parameters: the ring dimension " + std::to_string(N) +
                                " is not a power of two in [8, 131072]");
  if (params.multiplicativeDepth > kMaxDepth)
    throw std::invalid_argument("CKKS parameters: the multiplicative depth " +
                                std::to_string(params.multiplicativeDepth) + " is above " + std::to_string(kMaxDepth));
  if (params.scalingModSize < 20 || params.scalingModSize > 60 || params.firstModSize < 20 ||
      params.firstModSize > 60)
    throw std::invalid_argument("CKKS parameters: the prime sizes " + std::to_string(params.firstModSize) + " and " +
                                std::to_string(params.scalingModSize) + " must lie in [20, 60]");
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(N);
  const std::uint32_t d = params.multiplicativeDepth;
  Chain chain;
  std::set<std::uint64_t> used;
  auto take = [&](std::uint64_t prime) {
    if (prime == 0)
      throw std::invalid_argument("CKKS parameters: not enough primes congruent to 1 mod " + std::to_string(m));
    used.insert(prime);
    return prime;
  };
  const std::uint64_t q0 = take(primeNear(std::ldexp(1.0, static_cast<int>(params.firstModSize)) - 1, m, false, used));
  // Scaling primes from the top down: q_d just below 2^f, then each next to the running factor.
  std::vector<std::uint64_t> scaling(d);
  if (d > 0) {
    const double top = std::ldexp(1.0, static_cast<int>(params.scalingModSize)) - 1;
    scaling[d - 1] = take(primeNear(top, m, false, used));
    double sf = static_cast<double>(scaling[d - 1]);
    for (std::uint32_t k = 1; k < d; ++k) {
      bool above = k % 2 == 0;
      std::uint64_t prime = primeNear(sf, m, above, used);
      if (prime == 0)
        prime = primeNear(sf, m, !above, used);
      scaling[d - 1 - k] = take(prime);
      sf = sf * sf / static_cast<double>(scaling[d - 1 - k]);
    }
  }
  chain.q.push_back(q0);
  chain.q.insert(chain.q.end(), scaling.begin(), scaling.end());
  const std::uint32_t count = d + 1;
  std::uint32_t digits = std::min(requestedDigits(params), count);
  // 60-bit special primes that cover the largest digit; more digits where they would take the chain
  // beyond the primes a context holds.
  std::uint32_t alpha = 0, K = 0;
  for (;; ++digits) {
    alpha = (count + digits - 1) / digits;
    K = static_cast<std::uint32_t>((largestDigitBits(chain.q, alpha) + 59) / 60);
    if (count + K <= kMaxPrimes || digits >= count)
      break;
  }
  checkPrimeCount("CKKS", count, K);
  chain.digits = (count + alpha - 1) / alpha;
  double next = std::ldexp(1.0, 60) - 1;
  for (std::uint32_t k = 0; k < K; ++k) {
    std::uint64_t prime = take(primeNear(next, m, false, used));
    chain.p.push_back(prime);
    next = static_cast<double>(prime) - 1;
  }
  std::vector<std::uint64_t> all = chain.q;
  all.insert(all.end(), chain.p.begin(), chain.p.end());
  const int bits = productBits(all, 0, all.size());
  const int maxBits = StdMaxLogQ(params.securityLevel, N);
  if (bits > maxBits)
    throw std::invalid_argument("CKKS parameters: the modulus of " + std::to_string(bits) +
                                " bits exceeds the " + std::to_string(maxBits) + " bits that ring dimension " +
                                std::to_string(N) + " allows at the requested security level");
  return chain;
}

// The prime of about bits bits congruent to 1 mod m, not in used: the largest below 2^bits when it has
// bits bits, else the smallest above 2^bits; 0 when none fits below 2^60.
std::uint64_t bgvPrime(std::uint32_t bits, std::uint64_t m, const std::set<std::uint64_t>& used)
{
  const double top = std::ldexp(1.0, static_cast<int>(bits));
  std::uint64_t p = primeNear(top - 1, m, false, used);
  if (p != 0 && static_cast<double>(p) >= top / 2)
    return p;
  return primeNear(top, m, true, used);
}

// The smallest ring dimension of the standard's table that allows bits at the level (0 when none).
std::uint32_t smallestCompliantRing(SecurityLevel level, int bits)
{
  for (std::uint32_t n = 1024; n <= 131072; n *= 2) {
    if (StdMaxLogQ(level, n) >= bits)
      return n;
  }
  return 0;
}

// BGV: the data primes congruent to 1 mod 2N t (so that a modulus switch leaves the packed values as they
// are), of the sizes bgvPrimeSizes gives (with givenSizes, those of params: a saved context's); P at least
// 2^bgvSpecialMarginBits times the largest digit, in primes of at most 59 bits congruent to 1 mod 2N.
Chain buildBgvChain(CCParams& params, bool givenSizes)
{
  const std::uint32_t N = params.ringDim;
  if (N < 8 || N > 131072 || (N & (N - 1)) != 0)
    throw std::invalid_argument("BGV parameters: the ring dimension " + std::to_string(N) +
                                " is not a power of two in [8, 131072]");
  if (params.multiplicativeDepth > kMaxDepth)
    throw std::invalid_argument("BGV parameters: the multiplicative depth " +
                                std::to_string(params.multiplicativeDepth) + " is above " + std::to_string(kMaxDepth));
  const std::uint64_t t = params.plaintextModulus;
  if (!bgvSupportsPacking(t, N))
    throw std::invalid_argument("The plaintext modulus " + std::to_string(t) +
                                " does not support packing for ring dimension " + std::to_string(N));
  const std::uint32_t d = params.multiplicativeDepth;
  const std::uint32_t count = d + 1;
  std::uint32_t digits = std::min(requestedDigits(params), count);
  const std::uint64_t m = 2 * static_cast<std::uint64_t>(N);
  Chain chain;
  std::set<std::uint64_t> used;
  auto take = [&](std::uint64_t prime) {
    if (prime == 0)
      throw std::invalid_argument("BGV parameters: not enough primes congruent to 1 mod " + std::to_string(m * t));
    used.insert(prime);
    return prime;
  };
  // The data primes depend on the digit count (its key-switching noise); special primes of at most 59 bits
  // cover the largest digit with a margin, and more digits are used where they would take the chain beyond
  // the primes a context holds.
  std::uint32_t alpha = 0, K = 0;
  int pBits = 0;
  for (;; ++digits) {
    alpha = (count + digits - 1) / digits;
    if (!givenSizes) {
      const BgvPrimeSizes sizes = bgvPrimeSizes(N, t, (count + alpha - 1) / alpha);
      if (sizes.firstBits > 60 || sizes.scalingBits > 60)
        throw std::invalid_argument("BGV parameters: the plaintext modulus " + std::to_string(t) +
                                    " needs primes of " + std::to_string(std::max(sizes.firstBits, sizes.scalingBits)) +
                                    " bits at ring dimension " + std::to_string(N) + ", above 60");
      params.firstModSize = std::max<std::uint32_t>(sizes.firstBits, 20);
      params.scalingModSize = std::max<std::uint32_t>(sizes.scalingBits, 20);
    }
    used.clear();
    chain.q.clear();
    chain.q.push_back(take(bgvPrime(params.firstModSize, m * t, used)));
    for (std::uint32_t k = 0; k < d; ++k)
      chain.q.push_back(take(bgvPrime(params.scalingModSize, m * t, used)));
    pBits = largestDigitBits(chain.q, alpha) + bgvSpecialMarginBits;
    K = static_cast<std::uint32_t>((pBits + 58) / 59);
    if (count + K <= kMaxPrimes || digits >= count)
      break;
  }
  checkPrimeCount("BGV", count, K);
  chain.digits = (count + alpha - 1) / alpha;
  const std::uint32_t each = static_cast<std::uint32_t>((pBits + static_cast<int>(K) - 1) / static_cast<int>(K));
  for (std::uint32_t k = 0; k < K; ++k)
    chain.p.push_back(take(primeNear(std::ldexp(1.0, static_cast<int>(each)), m, true, used)));
  std::vector<std::uint64_t> all = chain.q;
  all.insert(all.end(), chain.p.begin(), chain.p.end());
  const int bits = productBits(all, 0, all.size());
  if (bits > StdMaxLogQ(params.securityLevel, N))
    throw std::invalid_argument("The specified ring dimension (" + std::to_string(N) +
                                ") does not comply with HE standards recommendation (" +
                                std::to_string(smallestCompliantRing(params.securityLevel, bits)) + ").");
  return chain;
}

rlwe::Context engineContext(const CCParams& params, const Chain& chain)
{
  EncryptionParameters parms(scheme_type::ckks);
  parms.set_poly_modulus_degree(params.ringDim);
  std::vector<Modulus> mods;
  for (std::uint64_t q : chain.q)
    mods.emplace_back(q);
  for (std::uint64_t p : chain.p)
    mods.emplace_back(p);
  parms.set_coeff_modulus(mods);
  return rlwe::Context(parms, sec_level_type::none, chain.p.size(), chain.digits);
}

} // namespace

namespace {
Chain checkedChain(CCParams& params, bool givenBgvSizes = false)
{
  if (params.secretKeyDist != UNIFORM_TERNARY && params.secretKeyDist != SPARSE_TERNARY)
    throw std::invalid_argument("CKKS parameters: only ternary secret keys are supported");
  if (params.scheme == BGVRNS_SCHEME)
    return buildBgvChain(params, givenBgvSizes);
  if (params.scheme != CKKSRNS_SCHEME)
    throw std::invalid_argument("unknown scheme " + std::to_string(static_cast<int>(params.scheme)));
  return buildChain(params);
}
} // namespace

CryptoContextImpl::CryptoContextImpl(const CCParams& params) : CryptoContextImpl(params, false) {}

CryptoContextImpl::CryptoContextImpl(const CCParams& params, bool givenBgvSizes)
  : params_(params), context_(engineContext(params_, checkedChain(params_, givenBgvSizes))), encoder_(context_),
    evaluator_(context_, params_.scheme == BGVRNS_SCHEME ? params_.plaintextModulus : 0)
{
  if (params_.scheme == BGVRNS_SCHEME)
    batchEncoder_ = std::make_shared<const BatchEncoder>(context_, params_.plaintextModulus);
  else
    params_.plaintextModulus = 0;
  auto cd = context_.first_context_data();
  for (const Modulus& q : cd->coeff_modulus())
    moduliQ_.push_back(q.value());
  auto kd = context_.key_context_data();
  for (std::size_t i = moduliQ_.size(); i < kd->coeff_modulus_size(); ++i)
    moduliP_.push_back(kd->coeff_modulus()[i].value());
  params_.numLargeDigits = static_cast<std::uint32_t>(context_.digit_ranges().size());
  const std::uint32_t d = params.multiplicativeDepth;
  for (const ContextData* c = cd.get(); c; c = c->next_context_data())
    levelParms_.push_back(c->parms_id());
  scalingFactors_.resize(d + 1);
  // Without scaling primes (depth 0) nothing is rescaled: the scale 2^scalingModSize leaves the first prime's
  // other bits to the values.
  scalingFactors_[0] =
      d > 0 ? static_cast<double>(moduliQ_[d]) : std::ldexp(1.0, static_cast<int>(params.scalingModSize));
  for (std::uint32_t l = 1; l <= d; ++l)
    scalingFactors_[l] = scalingFactors_[l - 1] * scalingFactors_[l - 1] / static_cast<double>(moduliQ_[d - l + 1]);
  if (IsBGV())
    std::fill(scalingFactors_.begin(), scalingFactors_.end(), 1.0);
  if (!IsBGV()) {
    // The least room over the levels' own scales (a ciphertext at a level's factor and, above the lowest level,
    // a product not yet rescaled there), each over the primes left at that level and less the noise margin, the
    // half modulus grown one prime at a time in long double: the arithmetic of HeUtils::declaredMagnitude.
    const long double margin =
        static_cast<long double>(std::ldexp(std::sqrt(static_cast<double>(params_.ringDim)), 7));
    long double half = 0.5L;
    long double least = HUGE_VALL;
    for (std::uint32_t c = 0; c <= d; ++c) {
      half *= static_cast<long double>(moduliQ_[c]);
      const long double sf = static_cast<long double>(scalingFactors_[d - c]);
      least = std::min(least, (half - margin) / sf);
      if (c > 0)
        least = std::min(least, (half - margin) / (sf * sf));
    }
    declaredMagnitude_ = least > 0 ? static_cast<double>(least * (1.0L - 0x1p-44L) * (1.0L - 0x1p-40L)) : 0.0;
  }
  logQ_.assign(d + 1, 0.0);
  for (std::uint32_t l = 0; l <= d; ++l) {
    for (std::uint32_t i = 0; i + l <= d; ++i)
      logQ_[l] += std::log2(static_cast<double>(moduliQ_[i]));
  }
}

void CryptoContextImpl::CheckParameters(const CCParams& params)
{
  CCParams copy = params;
  checkedChain(copy);
}

bool CryptoContextImpl::SameParameters(const CryptoContextImpl& other) const
{
  const CCParams& a = params_;
  const CCParams& b = other.params_;
  if (a.ringDim != b.ringDim || a.multiplicativeDepth != b.multiplicativeDepth ||
      a.scalingModSize != b.scalingModSize || a.firstModSize != b.firstModSize ||
      a.numLargeDigits != b.numLargeDigits || a.securityLevel != b.securityLevel ||
      a.secretKeyDist != b.secretKeyDist || a.scheme != b.scheme || a.plaintextModulus != b.plaintextModulus)
    return false;
  if (moduliQ_ != other.moduliQ_ || moduliP_ != other.moduliP_ || features_ != other.features_)
    return false;
  if (!bootstrap_ || !other.bootstrap_)
    return !bootstrap_ && !other.bootstrap_;
  return bootstrap_->levelBudget == other.bootstrap_->levelBudget && bootstrap_->dim1 == other.bootstrap_->dim1 &&
         bootstrap_->slots == other.bootstrap_->slots;
}

PublicKey CryptoContextImpl::AdoptPublicKey(const PublicKeyImpl& key) const
{
  auto k = std::make_shared<PublicKeyImpl>();
  k->key = key.key;
  k->keyTag = key.keyTag;
  k->encryptor = std::make_shared<const Encryptor>(context_, k->key);
  return k;
}

PrivateKey CryptoContextImpl::AdoptSecretKey(const PrivateKeyImpl& key) const
{
  auto k = std::make_shared<PrivateKeyImpl>();
  k->key = key.key;
  k->keyTag = key.keyTag;
  k->decryptor = std::make_shared<const Decryptor>(context_, k->key);
  return k;
}

std::vector<std::uint64_t> CryptoContextImpl::GetModuliQ() const
{
  return moduliQ_;
}

std::vector<std::uint64_t> CryptoContextImpl::GetModuliP() const
{
  return moduliP_;
}

double CryptoContextImpl::GetScalingFactorReal(std::uint32_t level) const
{
  if (level >= scalingFactors_.size())
    throw std::invalid_argument("level " + std::to_string(level) + " is beyond the multiplicative depth " +
                                std::to_string(params_.multiplicativeDepth));
  return scalingFactors_[level];
}

const parms_id_type& CryptoContextImpl::parmsOfLevel(std::uint32_t level) const
{
  if (level >= levelParms_.size())
    throw std::invalid_argument("level " + std::to_string(level) + " is beyond the multiplicative depth " +
                                std::to_string(params_.multiplicativeDepth));
  return levelParms_[level];
}

std::uint32_t CryptoContextImpl::GetLevel(const CiphertextImpl& c) const
{
  auto cd = context_.get_data_context_data(c.ct.parms_id());
  if (!cd)
    throw std::invalid_argument("ciphertext is not valid for this crypto context");
  return static_cast<std::uint32_t>(context_.first_context_data()->chain_index() - cd->chain_index());
}

// ----- Keys -----

KeyPair CryptoContextImpl::KeyGen() const
{
  KeyGenerator keygen(context_);
  KeyPair kp;
  kp.publicKey = std::make_shared<PublicKeyImpl>();
  kp.secretKey = std::make_shared<PrivateKeyImpl>();
  keygen.create_public_key(kp.publicKey->key);
  kp.secretKey->key = keygen.secret_key();
  const std::string tag = newKeyTag();
  kp.publicKey->keyTag = tag;
  kp.secretKey->keyTag = tag;
  kp.publicKey->encryptor = std::make_shared<const Encryptor>(context_, kp.publicKey->key);
  kp.secretKey->decryptor = std::make_shared<const Decryptor>(context_, kp.secretKey->key);
  return kp;
}

void CryptoContextImpl::EvalMultKeyGen(const PrivateKey& secretKey) const
{
  if (!secretKey)
    throw std::invalid_argument("Key is nullptr");
  KeyGenerator keygen(context_, secretKey->key);
  auto rk = std::make_shared<RelinKeys>();
  keygen.create_relin_keys(*rk);
  if (IsBGV())
    bgvScaleSwitchKeys(context_, *rk, params_.plaintextModulus);
  EvalKeyMaps::InsertEvalMultKey(secretKey->keyTag, rk);
}

std::vector<std::uint32_t> CryptoContextImpl::GetAutomorphismElements(const std::vector<int>& indices) const
{
  const std::size_t N = params_.ringDim;
  const long slots = static_cast<long>(N / 2);
  std::set<std::uint32_t> elts;
  for (int index : indices) {
    const long k = ((static_cast<long>(index) % slots) + slots) % slots;
    if (k != 0)
      elts.insert(GaloisTool::get_elt_from_step(static_cast<int>(k), N));
  }
  return {elts.begin(), elts.end()};
}

void CryptoContextImpl::EvalAtIndexKeyGen(const PrivateKey& secretKey, const std::vector<int>& indices) const
{
  if (!secretKey)
    throw std::invalid_argument("Key is nullptr");
  KeyGenerator keygen(context_, secretKey->key);
  GaloisKeys gk;
  keygen.create_galois_keys(GetAutomorphismElements(indices), gk);
  if (IsBGV())
    bgvScaleSwitchKeys(context_, gk, params_.plaintextModulus);
  EvalKeyMaps::InsertEvalAutomorphismKey(secretKey->keyTag, gk);
}

// ----- Encoding, encryption, decryption -----

Plaintext CryptoContextImpl::MakeCKKSPackedPlaintext(const std::vector<std::complex<double>>& values,
                                                    std::uint32_t noiseScaleDeg, std::uint32_t level) const
{
  if (values.empty())
    throw std::invalid_argument("Cannot encode an empty value vector");
  if (IsBGV())
    throw std::invalid_argument("MakeCKKSPackedPlaintext: the crypto context is BGV, not CKKS");
  if (values.size() > GetSlotCount())
    throw std::invalid_argument("The number of values " + std::to_string(values.size()) +
                                " is above the slot count " + std::to_string(GetSlotCount()));
  if (noiseScaleDeg < 1 || noiseScaleDeg > 2)
    throw std::invalid_argument("noise scale degree must be 1 or 2");
  auto p = std::make_shared<PlaintextImpl>();
  p->values = values;
  p->level = level;
  p->noiseScaleDeg = noiseScaleDeg;
  const double sf = GetScalingFactorReal(level);
  p->encoded = encodeAt(*p, level, noiseScaleDeg == 1 ? sf : sf * sf);
  return p;
}

Plaintext CryptoContextImpl::MakePackedPlaintext(const std::vector<std::int64_t>& values, std::uint32_t noiseScaleDeg,
                                               std::uint32_t level) const
{
  if (values.empty())
    throw std::invalid_argument("Cannot encode an empty value vector");
  if (!IsBGV())
    throw std::invalid_argument("MakePackedPlaintext: the crypto context is CKKS, not BGV");
  if (values.size() > params_.ringDim)
    throw std::invalid_argument("The number of values " + std::to_string(values.size()) +
                                " is above the ring dimension " + std::to_string(params_.ringDim));
  if (noiseScaleDeg != 1)
    throw std::invalid_argument("noise scale degree must be 1");
  auto p = std::make_shared<PlaintextImpl>();
  p->packed = true;
  const std::int64_t t = static_cast<std::int64_t>(params_.plaintextModulus);
  p->packedValues.reserve(values.size());
  for (std::int64_t v : values) {
    std::int64_t r = v % t;
    if (r < 0)
      r += t;
    p->packedValues.push_back(r > t / 2 ? r - t : r);
  }
  p->level = level;
  p->encoded = bgvEncodeAt(*p, level);
  return p;
}

rlwe::Plaintext CryptoContextImpl::bgvEncodeAt(const PlaintextImpl& p, std::uint32_t level) const
{
  if (!p.packed)
    throw std::invalid_argument("the plaintext is not a BGV packed plaintext");
  rlwe::Plaintext out;
  batchEncoder_->encode(p.packedValues, parmsOfLevel(level), out);
  return out;
}

rlwe::Plaintext CryptoContextImpl::encodeAt(const PlaintextImpl& p, std::uint32_t level, double scale) const
{
  if (IsBGV())
    return bgvEncodeAt(p, level);
  if (p.packed)
    throw std::invalid_argument("a BGV packed plaintext cannot be used with a CKKS crypto context");
  rlwe::Plaintext out;
  encoder_.encode(p.values, parmsOfLevel(level), scale, out);
  return out;
}

// ----- BGV noise -----

double CryptoContextImpl::bgvFreshNoise() const
{
  return bgvFreshNoiseLog2(params_.ringDim, params_.plaintextModulus);
}

double CryptoContextImpl::bgvRoundingNoise(std::size_t size) const
{
  return bgvRoundingNoiseLog2(params_.ringDim, params_.plaintextModulus, size);
}

double CryptoContextImpl::bgvKeySwitchNoise() const
{
  return bgvKeySwitchNoiseLog2(params_.ringDim, params_.plaintextModulus, GetNumLargeDigits());
}

double CryptoContextImpl::bgvRotatedNoise(const CiphertextImpl& c) const
{
  // A ciphertext of 3 polynomials is relinearized first: a key switch more.
  double noise = bgvNoiseTogether(c.noiseLog2, bgvKeySwitchNoise());
  if (c.ct.size() > 2)
    noise = bgvNoiseTogether(noise, bgvKeySwitchNoise());
  return noise;
}

double CryptoContextImpl::bgvSwitchedNoise(const CiphertextImpl& c) const
{
  const std::uint32_t level = GetLevel(c);
  const double q = static_cast<double>(moduliQ_[params_.multiplicativeDepth - level]);
  return bgvNoiseTogether(c.noiseLog2 - std::log2(q), bgvRoundingNoise(c.ct.size()));
}

void CryptoContextImpl::bgvCheckNoise(double noiseLog2, std::uint32_t level, const char* op, bool unrecorded) const
{
  const double room = logQ_[level] - 2;
  // A ciphertext whose noise was not recorded stands at the room itself: whatever adds to it is refused, also
  // where the addition is too small to show in the estimate.
  if (unrecorded ? noiseLog2 < room : noiseLog2 <= room)
    return;
  std::ostringstream text;
  text.precision(3);
  text << std::fixed << op;
  if (unrecorded) {
    text << ": an operand comes from a ciphertext saved without its noise estimate (by an earlier version), "
            "whose noise is taken at the most the modulus of chain index "
         << params_.multiplicativeDepth - level << " holds (a quarter of it, 2^" << room
         << "), so that nothing may add to it. Decrypt it and encrypt it again, which records the estimate of a "
            "fresh encryption; as it is, it decrypts, negates, lowers and saves";
    throw std::runtime_error(text.str());
  }
  text << ": the noise of the result (about 2^" << noiseLog2
       << ") would exceed what the modulus of chain index " << params_.multiplicativeDepth - level
       << " holds (a quarter of it, 2^" << room
       << "): its values would decrypt wrong. Compute with fewer sums, rotations and products at this chain "
          "index, or at a higher one (a requirement with more multiplication depth)";
  throw std::runtime_error(text.str());
}

Ciphertext CryptoContextImpl::Encrypt(const PublicKey& publicKey, const Plaintext& plaintext) const
{
  if (!publicKey || !publicKey->encryptor)
    throw std::invalid_argument("Key is nullptr");
  if (!plaintext)
    throw std::invalid_argument("Input plaintext is nullptr");
  auto c = std::make_shared<CiphertextImpl>();
  if (IsBGV() || plaintext->packed) {
    if (!IsBGV() || !plaintext->packed || plaintext->encoded.parms_id() == parms_id_zero)
      throw std::invalid_argument("Encrypt: the plaintext is not a BGV packed plaintext of this crypto context");
    // m + t (u e + e0 + e1 s): t times an encryption of zero, plus the plaintext.
    publicKey->encryptor->encrypt_zero(plaintext->encoded.parms_id(), c->ct);
    bgvMultiplyByInteger(context_, c->ct, params_.plaintextModulus);
    evaluator_.add_plain_inplace(c->ct, plaintext->encoded);
    c->noiseScaleDeg = 1;
    c->keyTag = publicKey->keyTag;
    c->noiseLog2 = bgvFreshNoise();
    bgvCheckNoise(c->noiseLog2, GetLevel(*c), "Encrypt");
    return c;
  }
  publicKey->encryptor->encrypt(plaintext->encoded, c->ct);
  c->noiseScaleDeg = plaintext->noiseScaleDeg;
  c->keyTag = publicKey->keyTag;
  return c;
}

void CryptoContextImpl::Decrypt(const Ciphertext& ciphertext, const PrivateKey& secretKey, Plaintext* plaintext) const
{
  if (!secretKey || !secretKey->decryptor)
    throw std::invalid_argument("Key is nullptr");
  checkCiphertext(ciphertext, "Decrypt");
  if (!plaintext)
    throw std::invalid_argument("Output plaintext is nullptr");
  if (ciphertext->keyTag != secretKey->keyTag)
    throw std::invalid_argument("Decrypt: the ciphertext was not encrypted under this key");
  if (IsBGV()) {
    // m + t e decrypted at the ciphertext's own level, and that one polynomial switched down to q0 alone
    // (t-corrected; the primes are 1 mod t, so the values stay): a switch of the ciphertext itself would round
    // each of its polynomials, the rounding multiplied by the powers of the secret key. Then centred mod q0,
    // mod t.
    rlwe::Plaintext plain;
    secretKey->decryptor->decrypt(ciphertext->ct, plain);
    rlwe::Ciphertext m(context_, ciphertext->ct.parms_id(), 1);
    std::copy(plain.data(), plain.data() + m.poly_words(), m.data());
    m.is_ntt_form() = true;
    while (context_.get_data_context_data(m.parms_id())->next_context_data())
      bgvModSwitchToNextInplace(context_, m, params_.plaintextModulus);
    auto cd = context_.get_data_context_data(m.parms_id());
    const std::size_t n = cd->poly_modulus_degree();
    std::vector<std::uint64_t> row(m.data(), m.data() + n);
    inverse_ntt_negacyclic_harvey(row.data(), cd->small_ntt_tables()[0]);
    auto p = std::make_shared<PlaintextImpl>();
    p->packed = true;
    p->packedValues = batchEncoder_->decode(row.data(), cd->coeff_modulus()[0].value());
    p->level = GetLevel(*ciphertext);
    p->noiseScaleDeg = 1;
    *plaintext = p;
    return;
  }
  CiphertextImpl c = *ciphertext;
  if (c.noiseScaleDeg == 2 && GetLevel(c) < params_.multiplicativeDepth)
    rescaleDegreeTwo(c);
  rlwe::Plaintext plain;
  secretKey->decryptor->decrypt(c.ct, plain);
  auto p = std::make_shared<PlaintextImpl>();
  encoder_.decode(plain, p->values);
  p->level = GetLevel(c);
  p->noiseScaleDeg = c.noiseScaleDeg;
  p->encoded = std::move(plain);
  *plaintext = p;
}

// ----- Scaling -----

void CryptoContextImpl::checkCiphertext(const Ciphertext& c, const char* op) const
{
  if (!c)
    throw std::invalid_argument(std::string(op) + ": Input ciphertext is nullptr");
  if (!context_.get_data_context_data(c->ct.parms_id()))
    throw std::invalid_argument(std::string(op) + ": the ciphertext is not of this crypto context");
}

void CryptoContextImpl::rescaleDegreeTwo(CiphertextImpl& c) const
{
  if (IsBGV()) {
    const double noise = bgvSwitchedNoise(c);
    bgvModSwitchToNextInplace(context_, c.ct, params_.plaintextModulus);
    c.noiseScaleDeg = 1;
    c.noiseLog2 = noise;
    return;
  }
  relinearizeForRescale(c.ct, c.keyTag);
  evaluator_.rescale_to_next_inplace(c.ct);
  c.noiseScaleDeg = 1;
}

void CryptoContextImpl::rescaledDegreeTwoCopy(const CiphertextImpl& src, CiphertextImpl& dst) const
{
  if (IsBGV() || src.ct.size() == 3) {
    dst = src;
    rescaleDegreeTwo(dst);
    return;
  }
  evaluator_.rescale_to_next(src.ct, dst.ct);
  dst.keyTag = src.keyTag;
  dst.hairBelow = src.hairBelow;
  dst.noiseScaleDeg = 1;
}

void CryptoContextImpl::relinearizeForRescale(rlwe::Ciphertext& ct, const std::string& keyTag) const
{
  // A rescale rounds each polynomial, and decryption multiplies the rounding of the third by the square of
  // the secret key: some 6 bits at the usual scales. Where the context holds no key, the rescale takes it as
  // it is.
  if (ct.size() != 3)
    return;
  auto key = EvalKeyMaps::GetEvalMultKey(keyTag);
  if (key)
    evaluator_.relinearize_inplace(ct, *key);
}

namespace {
// Runs body(j) for every prime j of the level: split over the engine's row team on rings of 4096 and
// more (as the evaluator's products and sums), in order otherwise.
template <class Body>
void primeRows(const ContextData& cd, Body&& body)
{
  const std::size_t L = cd.coeff_modulus_size();
  if (cd.poly_modulus_degree() >= 4096) {
    detail::parallelRows(L, body);
  } else {
    for (std::size_t j = 0; j < L; ++j)
      body(j);
  }
}

// Every row of src's polynomials times the word of its prime (a product by a row of that word, the vector
// kernels, not one word at a time), written to dst, at src's level and size already (dst may be src).
void multiplyRowsByWords(const rlwe::Ciphertext& src, const ContextData& cd, const std::uint64_t* words,
                         rlwe::Ciphertext& dst)
{
  const std::size_t n = cd.poly_modulus_degree();
  primeRows(cd, [&](std::size_t j) {
    detail::Scratch rowBuf(n);
    std::uint64_t* row = rowBuf.data();
    std::fill(row, row + n, words[j]);
    for (std::size_t k = 0; k < src.size(); ++k)
      detail::mulRow(src.data(k) + j * n, row, n, cd.coeff_modulus()[j], dst.data(k) + j * n);
  });
}

void multiplyRowsByWords(rlwe::Ciphertext& ct, const ContextData& cd, const std::uint64_t* words)
{
  multiplyRowsByWords(ct, cd, words, ct);
}

// round(v) mod each prime of the level, for |v| a word (negative values as their negation).
std::vector<std::uint64_t> wordsOf(const ContextData& cd, std::uint64_t magnitude, bool negative)
{
  std::vector<std::uint64_t> w(cd.coeff_modulus_size());
  for (std::size_t j = 0; j < w.size(); ++j) {
    const Modulus& q = cd.coeff_modulus()[j];
    w[j] = q.reduce(magnitude);
    if (negative)
      w[j] = negMod(w[j], q.value());
  }
  return w;
}
} // namespace

namespace {
// The smallest whole number that the engine takes as a landing where none is precise (landRoughly): its rounding
// moves the values by at most 2^-19 of them.
constexpr long double ROUGH_LANDING = 0x1p19L;
} // namespace

void CryptoContextImpl::multiplyByConstant(CiphertextImpl& c, double k) const
{
  const double r = std::round(k);
  if (!(std::fabs(r) >= 1) || std::fabs(r) >= 0x1p62)
    throw std::invalid_argument("scale adjustment constant " + std::to_string(k) + " is out of range");
  const bool negative = r < 0;
  const std::uint64_t mag = static_cast<std::uint64_t>(std::fabs(r));
  auto cd = context_.get_data_context_data(c.ct.parms_id());
  multiplyRowsByWords(c.ct, *cd, wordsOf(*cd, mag, negative).data());
  c.ct.scale() = c.ct.scale() * r;
}

void CryptoContextImpl::multiplyByWhole(CiphertextImpl& c, long double w) const
{
  if (!(w >= 1) || !(w < static_cast<long double>(std::numeric_limits<double>::max())) || w != std::round(w))
    throw std::invalid_argument("scale adjustment constant " + std::to_string(static_cast<double>(w)) +
                                " is not a whole number in range");
  // w = 2^shift m with m of at most 64 bits (a long double holds 64): 2^shift m mod each prime, in one pass.
  int e = 0;
  std::frexp(w, &e); // 2^(e - 1) <= w < 2^e
  const int shift = std::max(0, e - 64);
  const std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(w, -shift));
  auto cd = context_.get_data_context_data(c.ct.parms_id());
  std::vector<std::uint64_t> words(cd->coeff_modulus_size());
  for (std::size_t j = 0; j < words.size(); ++j) {
    const std::uint64_t q = cd->coeff_modulus()[j].value();
    std::uint64_t word = m % q;
    for (int bit = 0; bit < shift; ++bit)
      word = addMod(word, word, q);
    words[j] = word;
  }
  multiplyRowsByWords(c.ct, *cd, words.data());
  c.ct.scale() = static_cast<double>(static_cast<long double>(c.ct.scale()) * w);
}

CryptoContextImpl::Landing CryptoContextImpl::landingOf(double scale, double target, std::uint32_t start,
                                                        std::uint32_t level) const
{
  if (!(std::isfinite(scale) && scale > 0 && std::isfinite(target) && target > 0))
    return {1, 1, scale, HUGE_VAL};
  long double divisor = 1.0L;
  for (std::uint32_t l = start; l < level; ++l)
    divisor *= static_cast<long double>(moduliQ_[params_.multiplicativeDepth - l]);
  const long double wanted = static_cast<long double>(target) * divisor / static_cast<long double>(scale);
  const long double whole = std::max(1.0L, std::round(wanted));
  if (!(whole < static_cast<long double>(std::numeric_limits<double>::max())))
    return {wanted, 1, scale, HUGE_VAL};
  const long double exact = static_cast<long double>(scale) * whole / divisor;
  const double error = static_cast<double>(std::fabs(exact - static_cast<long double>(target)) /
                                           static_cast<long double>(target));
  return {wanted, whole, exact, error};
}

bool CryptoContextImpl::holdsAt(std::uint32_t level, long double scale) const
{
  long double half = 0.5L;
  for (std::uint32_t i = 0; i + level <= params_.multiplicativeDepth; ++i)
    half *= static_cast<long double>(moduliQ_[i]);
  const long double margin =
      static_cast<long double>(std::ldexp(std::sqrt(static_cast<double>(params_.ringDim)), 7));
  return (half - margin) / scale * (1.0L - 0x1p-44L) >= static_cast<long double>(declaredMagnitude_);
}

bool CryptoContextImpl::isPreciseLanding(const Landing& landing, double placeScale) const
{
  return landing.error * declaredMagnitude_ <= static_cast<double>(params_.ringDim) / (2 * placeScale);
}

double CryptoContextImpl::landingPlaceScale(double from, std::uint32_t level, std::uint32_t degree,
                                            double target) const
{
  // A product not yet rescaled errs as its rescale, one level down, will.
  const double landed = degree == 2 && level < params_.multiplicativeDepth
                            ? target / static_cast<double>(moduliQ_[params_.multiplicativeDepth - level])
                            : target;
  return std::min(from, landed);
}

std::int64_t CryptoContextImpl::preciseLandingStart(const CiphertextImpl& c, std::uint32_t level,
                                                    std::uint32_t degree, double target) const
{
  // A product not yet rescaled takes a whole number alone (its rescales are its own).
  const std::uint32_t from = GetLevel(c);
  if (from > level || (c.noiseScaleDeg == 2 && from != level))
    return -1;
  const double own = c.noiseScaleDeg == 2 && from < params_.multiplicativeDepth
                         ? c.ct.scale() / static_cast<double>(moduliQ_[params_.multiplicativeDepth - from])
                         : c.ct.scale();
  const double place = landingPlaceScale(own, level, degree, target);
  for (std::uint32_t start = level + 1; start-- > from;) {
    if (isPreciseLanding(landingOf(c.ct.scale(), target, start, level), place))
      return start;
  }
  return -1;
}

void CryptoContextImpl::landFrom(CiphertextImpl& c, std::uint32_t start, std::uint32_t level, std::uint32_t degree,
                                 double target) const
{
  const Landing landing = landingOf(c.ct.scale(), target, start, level);
  if (GetLevel(c) < start)
    evaluator_.mod_switch_to_inplace(c.ct, parmsOfLevel(start));
  if (landing.whole > 1)
    multiplyByWhole(c, landing.whole);
  while (GetLevel(c) < level)
    evaluator_.rescale_to_next_inplace(c.ct);
  c.ct.scale() = target;
  c.noiseScaleDeg = degree;
  c.hairBelow = false;
}

bool CryptoContextImpl::landPrecisely(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree,
                                      double target) const
{
  const std::int64_t start = preciseLandingStart(c, level, degree, target);
  if (start < 0)
    return false;
  landFrom(c, static_cast<std::uint32_t>(start), level, degree, target);
  return true;
}

bool CryptoContextImpl::landRoughly(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree,
                                    double target) const
{
  const std::uint32_t from = GetLevel(c);
  if (c.noiseScaleDeg != 1 || from > level)
    return false;
  if (!(landingOf(c.ct.scale(), target, from, level).wanted >= ROUGH_LANDING))
    return false;
  return landNearest(c, level, degree, target);
}

bool CryptoContextImpl::landNearest(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree,
                                    double target) const
{
  const std::uint32_t from = GetLevel(c);
  if (c.noiseScaleDeg != 1 || from > level)
    return false;
  const Landing landing = landingOf(c.ct.scale(), target, from, level);
  if (!std::isfinite(landing.error))
    return false;
  // The nearest whole number, unless the scale it truly leaves would stand beyond what the modulus holds there
  // (the scale of the lowest level, or a square at the next, stands at that edge): then the one below it.
  const bool above = landing.exactScale > static_cast<long double>(target);
  multiplyByWhole(c, above && !holdsAt(level, landing.exactScale) ? std::floor(landing.wanted) : landing.whole);
  while (GetLevel(c) < level)
    evaluator_.rescale_to_next_inplace(c.ct);
  c.ct.scale() = target;
  c.noiseScaleDeg = degree;
  c.hairBelow = false;
  return true;
}

void CryptoContextImpl::adjustTo(CiphertextImpl& c, std::uint32_t level, std::uint32_t degree, double scale) const
{
  // Where no whole number takes c to the target's scale, c keeps its own scale (and degree): what is done with
  // two scales is then the caller's (meetAtOneScale brings them to one or refuses them), and no factor is
  // rounded away from the values.
  if (c.noiseScaleDeg == 2) {
    rescaleDegreeTwo(c);
    if (GetLevel(c) == level) {
      if (degree == 2 && !landPrecisely(c, level, 2, scale))
        landRoughly(c, level, 2, scale);
      return;
    }
  }
  const std::uint32_t current = GetLevel(c);
  if (current == level)
    return;
  if (degree == 2) {
    if (!landPrecisely(c, level, 2, scale) && !landRoughly(c, level, 2, scale))
      evaluator_.mod_switch_to_inplace(c.ct, parmsOfLevel(level));
    return;
  }
  lowerDegreeOneTo(c, level, scale);
}

void CryptoContextImpl::lowerDegreeOneTo(CiphertextImpl& c, std::uint32_t level, double scale) const
{
  const std::uint32_t from = GetLevel(c);
  if (from >= level)
    throw std::logic_error("lowerDegreeOneTo: the ciphertext is not above the target level");
  if (landPrecisely(c, level, 1, scale) || landRoughly(c, level, 1, scale))
    return;
  // No whole number takes c there, from as high as it stands.
  const long double k = landingOf(c.ct.scale(), scale, from, level).wanted;
  if (!(k >= 1)) {
    // Above the target scale even once divided by every prime between: the primes are dropped, and c keeps
    // its scale.
    evaluator_.mod_switch_to_inplace(c.ct, parmsOfLevel(level));
    return;
  }
  // The largest whole number that keeps it at most there, its scale the exact product (less than a factor 2
  // below the target's after the rescales).
  if (k >= 2)
    multiplyByWhole(c, std::floor(k));
  while (GetLevel(c) < level)
    evaluator_.rescale_to_next_inplace(c.ct);
  c.noiseScaleDeg = 1;
}

void CryptoContextImpl::bgvSwitchTo(CiphertextImpl& c, std::uint32_t level, const char* op) const
{
  // Each prime is divided out where that takes a bit or more off the noise (always for a product not yet
  // switched), else only cut, which leaves the noise as it is and costs nothing.
  if (c.noiseUnrecorded) {
    // Its noise was not recorded, and is taken at the most its level holds: divided by the primes left, it is
    // the most the target holds (the rounding is far below it).
    while (GetLevel(c) < level)
      rescaleDegreeTwo(c);
    c.noiseLog2 = logQ_[level] - 2;
    return;
  }
  std::vector<bool> divides;
  double noise = c.noiseLog2;
  for (std::uint32_t l = GetLevel(c); l < level; ++l) {
    const double q = static_cast<double>(moduliQ_[params_.multiplicativeDepth - l]);
    const double switched = bgvNoiseTogether(noise - std::log2(q), bgvRoundingNoise(c.ct.size()));
    divides.push_back(c.noiseScaleDeg == 2 || switched <= noise - 1);
    noise = divides.back() ? switched : noise;
    bgvCheckNoise(noise, l + 1, op);
  }
  for (const bool divide : divides) {
    if (divide)
      rescaleDegreeTwo(c);
    else
      evaluator_.mod_switch_to_inplace(c.ct, parmsOfLevel(GetLevel(c) + 1));
  }
}

void CryptoContextImpl::bgvAdjustPair(CiphertextImpl& a, CiphertextImpl& b, const char* op) const
{
  // The values need no scaling; the operand above the target is switched down to it.
  const std::uint32_t target = std::max(GetLevel(a), GetLevel(b));
  bgvSwitchTo(a, target, op);
  bgvSwitchTo(b, target, op);
  const std::uint32_t degree = std::max(a.noiseScaleDeg, b.noiseScaleDeg);
  a.noiseScaleDeg = degree;
  b.noiseScaleDeg = degree;
}

void CryptoContextImpl::adjustPair(CiphertextImpl& a, CiphertextImpl& b, const char* op) const
{
  if (IsBGV()) {
    bgvAdjustPair(a, b, op);
    return;
  }
  const std::uint32_t la = GetLevel(a), lb = GetLevel(b);
  if (la != lb) {
    CiphertextImpl& high = la < lb ? a : b;
    CiphertextImpl& low = la < lb ? b : a;
    const std::uint32_t level = GetLevel(low);
    if (high.noiseScaleDeg == 2 && level > GetLevel(high) + 1)
      rescaleDegreeTwo(high);
    // Where no whole number lands the higher one precisely on the lower one's scale, both land precisely on the
    // square of the factor of the lower one's level as products not yet rescaled: that costs the level a
    // product costs, so only where a product is left after it (chain index 2 and above).
    if (high.noiseScaleDeg == 1 && low.noiseScaleDeg == 1 && params_.multiplicativeDepth - level >= 2 &&
        preciseLandingStart(high, level, 1, low.ct.scale()) < 0) {
      const double sf = GetScalingFactorReal(level);
      const std::int64_t startHigh = preciseLandingStart(high, level, 2, sf * sf);
      if (startHigh >= 0 && preciseLandingStart(low, level, 2, sf * sf) >= 0) {
        landFrom(high, static_cast<std::uint32_t>(startHigh), level, 2, sf * sf);
        landFrom(low, level, level, 2, sf * sf);
        return;
      }
    }
    adjustTo(high, level, low.noiseScaleDeg, low.ct.scale());
  } else if (a.noiseScaleDeg != b.noiseScaleDeg) {
    // A degree-1 operand takes the product's scale where a whole number takes it there; otherwise
    // meetAtOneScale brings them to one, or refuses the pair.
    CiphertextImpl& low = a.noiseScaleDeg == 1 ? a : b;
    const CiphertextImpl& high = a.noiseScaleDeg == 1 ? b : a;
    if (!landPrecisely(low, la, 2, high.ct.scale()))
      landRoughly(low, la, 2, high.ct.scale());
  }
}

namespace {
// BGV: the values do not depend on the scale, which only follows along; operands within 2^-10 of each
// other take the first's, others are refused.
void bgvMatchScales(rlwe::Ciphertext& a, rlwe::Ciphertext& b)
{
  if (areClose(a.scale(), b.scale()))
    return;
  if (std::fabs(a.scale() / b.scale() - 1) < 0x1p-10) {
    b.scale() = a.scale();
    return;
  }
  throw std::invalid_argument("scale mismatch: " + std::to_string(a.scale()) + " and " + std::to_string(b.scale()));
}
} // namespace

void CryptoContextImpl::meetAtOneScale(CiphertextImpl& a, CiphertextImpl& b, const char* op) const
{
  meetAtOneScale(a, b, op, GetLevel(a), a.ct.scale(), b.ct.scale());
}

void CryptoContextImpl::meetAtOneScale(CiphertextImpl& a, CiphertextImpl& b, const char* op, std::uint32_t given,
                                       double givenA, double givenB) const
{
  const double sa = a.ct.scale(), sb = b.ct.scale();
  if (areClose(sa, sb) && a.noiseScaleDeg == b.noiseScaleDeg)
    return;
  const std::uint32_t level = GetLevel(a);
  const auto refuse = [&](const std::string& why) {
    std::ostringstream text;
    text.precision(17);
    text << op << ": the operands at chain index " << params_.multiplicativeDepth - given << " (level " << given
         << ") have the scales " << givenA << " and " << givenB << ", which cannot be brought to one exactly: " << why;
    throw std::runtime_error(text.str());
  };
  if (a.noiseScaleDeg == b.noiseScaleDeg) {
    // The hair a product left below the scale of its kind, beside a ciphertext of that scale: taken at it.
    for (auto [mine, other] : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
      if (takesScaleOf(*mine, other->ct.scale())) {
        mine->ct.scale() = other->ct.scale();
        mine->hairBelow = false;
        return;
      }
    }
    // One scale a whole multiple of the other (one, up to the rounding of the scales, included): the smaller
    // one times it, at the larger one.
    CiphertextImpl& smaller = sa < sb ? a : b;
    if (landPrecisely(smaller, level, a.noiseScaleDeg, std::max(sa, sb)))
      return;
  } else {
    // No whole number takes the other to the product's scale: the product not yet rescaled is rescaled
    // first, and the other lowered to meet it one level lower, where both are of degree 1.
    if (level + 1 >= params_.multiplicativeDepth)
      refuse("no whole number takes the one to the other's scale, and a product not yet rescaled at chain index "
             "1 leaves no level to rescale it and bring them to one (bootstrap one of them first)");
    CiphertextImpl& product = a.noiseScaleDeg == 2 ? a : b;
    CiphertextImpl& other = a.noiseScaleDeg == 2 ? b : a;
    rescaleDegreeTwo(product);
    lowerDegreeOneTo(other, level + 1, product.ct.scale());
    meetAtOneScale(a, b, op, given, givenA, givenB);
    return;
  }
  // Products not yet rescaled are rescaled first, and meet one level lower.
  const std::uint32_t meet = level + a.noiseScaleDeg - 1;
  if (meet >= params_.multiplicativeDepth)
    refuse("they would meet at chain index 0, which leaves no prime to divide by (add them while both are above "
           "chain index 0, where two scales are brought to one: a tile encrypted or lowered to chain index 1 to a "
           "product not yet rescaled there, before its rescale, or two tiles there, at the cost of a level; or "
           "bootstrap one of them)");
  if (a.noiseScaleDeg == 2) {
    rescaleDegreeTwo(a);
    rescaleDegreeTwo(b);
  }
  // Both at the square of the factor as products not yet rescaled, so that the next rescale lands on the next
  // level's factor: by whole numbers that land them there precisely, or precisely for values of magnitude 1
  // (what a tile of the context's own scales holds most often).
  const double sf = GetScalingFactorReal(meet);
  const double square = sf * sf;
  const std::int64_t startA = preciseLandingStart(a, meet, 2, square);
  const std::int64_t startB = preciseLandingStart(b, meet, 2, square);
  const auto nearlyPrecise = [&](const CiphertextImpl& c) {
    const Landing landing = landingOf(c.ct.scale(), square, meet, meet);
    return landing.error <= static_cast<double>(params_.ringDim) /
                                (2 * landingPlaceScale(c.ct.scale(), meet, 2, square));
  };
  const auto landsRoughly = [&](const CiphertextImpl& c, double target) {
    return landingOf(c.ct.scale(), target, meet, meet).wanted >= ROUGH_LANDING;
  };
  // Each by the whole number that lands it precisely, else by the nearest (roughly: one of 2^19 or more).
  const auto landBoth = [&](bool roughly) {
    for (auto [c, start] : {std::make_pair(&a, startA), std::make_pair(&b, startB)}) {
      if (start >= 0)
        landFrom(*c, meet, meet, 2, square);
      else if (roughly)
        landRoughly(*c, meet, 2, square);
      else
        landNearest(*c, meet, 2, square);
    }
  };
  if ((startA >= 0 || nearlyPrecise(a)) && (startB >= 0 || nearlyPrecise(b))) {
    landBoth(false);
    return;
  }
  // An operand whose scale stands so far above the factor (a scale raised, or a product of such) that neither
  // holds: the target is its scale times the largest whole number that keeps it at most the square, where the
  // other one lands there precisely (else, where both land on the square roughly, there; else where the other
  // lands on that target roughly). Its values are kept as they are, and the result stands on a scale of its
  // own lineage.
  const auto raisedSetsTheTarget = [&](bool otherRoughly) {
    for (auto [mine, other] : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
      const long double k = landingOf(mine->ct.scale(), square, meet, meet).wanted;
      if (!(k >= 1))
        continue;
      const double target = static_cast<double>(static_cast<long double>(mine->ct.scale()) * std::floor(k));
      const bool precise = preciseLandingStart(*other, meet, 2, target) >= 0;
      if (!precise && !(otherRoughly && landsRoughly(*other, target)))
        continue;
      if (k >= 2)
        multiplyByWhole(*mine, std::floor(k));
      mine->ct.scale() = target;
      mine->noiseScaleDeg = 2;
      if (precise)
        landFrom(*other, meet, meet, 2, target);
      else
        landRoughly(*other, meet, 2, target);
      return true;
    }
    return false;
  };
  if (raisedSetsTheTarget(false))
    return;
  if ((startA >= 0 || landsRoughly(a, square)) && (startB >= 0 || landsRoughly(b, square))) {
    landBoth(true);
    return;
  }
  if (raisedSetsTheTarget(true))
    return;
  std::ostringstream ratios;
  ratios << static_cast<double>(landingOf(a.ct.scale(), square, meet, meet).wanted) << " and "
         << static_cast<double>(landingOf(b.ct.scale(), square, meet, meet).wanted);
  refuse("no whole numbers take them to the square of the scaling factor of chain index " +
         std::to_string(params_.multiplicativeDepth - meet) + " precisely, nor one of 2^19 or more (the ratios are " +
         ratios.str() + "): multiply by the factors with multiply_scalar in place of the scale changes that raised "
         "them, or bootstrap one of them");
}

Ciphertext CryptoContextImpl::addOrSub(const Ciphertext& a, const Ciphertext& b, bool subtract) const
{
  checkCiphertext(a, subtract ? "EvalSub" : "EvalAdd");
  checkCiphertext(b, subtract ? "EvalSub" : "EvalAdd");
  if (GetLevel(*a) == GetLevel(*b) && a->noiseScaleDeg == b->noiseScaleDeg && areClose(a->ct.scale(), b->ct.scale())) {
    // Nothing to bring together: the sum written straight into the result (no copy of either operand).
    auto r = std::make_shared<CiphertextImpl>();
    r->noiseScaleDeg = a->noiseScaleDeg;
    r->keyTag = a->keyTag;
    r->hairBelow = a->hairBelow || b->hairBelow;
    if (IsBGV()) {
      r->noiseLog2 = bgvNoiseSum(a->noiseLog2, b->noiseLog2);
      r->noiseUnrecorded = a->noiseUnrecorded || b->noiseUnrecorded;
      bgvCheckNoise(r->noiseLog2, GetLevel(*a), subtract ? "EvalSub" : "EvalAdd", r->noiseUnrecorded);
    }
    if (subtract)
      evaluator_.sub(a->ct, b->ct, r->ct);
    else
      evaluator_.add(a->ct, b->ct, r->ct);
    return r;
  }
  auto r = a->Clone();
  CiphertextImpl other = *b;
  adjustPair(*r, other, subtract ? "EvalSub" : "EvalAdd");
  if (IsBGV()) {
    bgvMatchScales(r->ct, other.ct);
    r->noiseLog2 = bgvNoiseSum(r->noiseLog2, other.noiseLog2);
    r->noiseUnrecorded = r->noiseUnrecorded || other.noiseUnrecorded;
    bgvCheckNoise(r->noiseLog2, GetLevel(*r), subtract ? "EvalSub" : "EvalAdd", r->noiseUnrecorded);
  } else {
    meetAtOneScale(*r, other, subtract ? "EvalSub" : "EvalAdd");
    r->hairBelow = r->hairBelow || other.hairBelow;
  }
  if (subtract)
    evaluator_.sub_inplace(r->ct, other.ct);
  else
    evaluator_.add_inplace(r->ct, other.ct);
  return r;
}

Ciphertext CryptoContextImpl::EvalAdd(const Ciphertext& a, const Ciphertext& b) const
{
  return addOrSub(a, b, false);
}

void CryptoContextImpl::EvalAddInPlace(Ciphertext& a, const Ciphertext& b) const
{
  checkCiphertext(a, "EvalAdd");
  checkCiphertext(b, "EvalAdd");
  if (a.get() != b.get() && GetLevel(*a) == GetLevel(*b) && a->noiseScaleDeg == b->noiseScaleDeg &&
      areClose(a->ct.scale(), b->ct.scale())) {
    if (IsBGV()) {
      const double noise = bgvNoiseSum(a->noiseLog2, b->noiseLog2);
      const bool unrecorded = a->noiseUnrecorded || b->noiseUnrecorded;
      bgvCheckNoise(noise, GetLevel(*a), "EvalAdd", unrecorded);
      a->noiseLog2 = noise;
      a->noiseUnrecorded = unrecorded;
    }
    evaluator_.add_inplace(a->ct, b->ct);
    a->hairBelow = a->hairBelow || b->hairBelow;
    return;
  }
  *a = std::move(*addOrSub(a, b, false));
}

Ciphertext CryptoContextImpl::EvalSub(const Ciphertext& a, const Ciphertext& b) const
{
  return addOrSub(a, b, true);
}

Ciphertext CryptoContextImpl::EvalMultNoRelin(const Ciphertext& a, const Ciphertext& b) const
{
  checkCiphertext(a, "EvalMult");
  checkCiphertext(b, "EvalMult");
  // The product is built apart from its operands: an operand is copied only where it must change first
  // (rescaled, or brought to the other's level), and one operand twice (a square) is rescaled once.
  const CiphertextImpl* x = a.get();
  CiphertextImpl xAdjusted, yAdjusted;
  if (a->noiseScaleDeg == 2) {
    rescaledDegreeTwoCopy(*a, xAdjusted);
    x = &xAdjusted;
  }
  const CiphertextImpl* y = a.get() == b.get() ? x : b.get();
  if (y != x && (b->noiseScaleDeg == 2 || GetLevel(*b) != GetLevel(*x))) {
    if (b->noiseScaleDeg == 2)
      rescaledDegreeTwoCopy(*b, yAdjusted);
    else
      yAdjusted = *b;
    if (x != &xAdjusted) {
      xAdjusted = *a;
      x = &xAdjusted;
    }
    if (IsBGV()) {
      adjustPair(xAdjusted, yAdjusted, "EvalMult");
    } else {
      // A product needs one level, not one scale: the higher operand lands on the factor of the lower one's
      // level (the other's scale, where a scale change moved it, would move the product's twice).
      CiphertextImpl& higher = GetLevel(xAdjusted) < GetLevel(yAdjusted) ? xAdjusted : yAdjusted;
      const std::uint32_t level = std::max(GetLevel(xAdjusted), GetLevel(yAdjusted));
      // (At one level already where a product not yet rescaled, rescaled first, met the other.)
      if (GetLevel(higher) < level && areClose(higher.ct.scale(), GetScalingFactorReal(level)))
        evaluator_.mod_switch_to_inplace(higher.ct, parmsOfLevel(level));
      else if (GetLevel(higher) < level)
        lowerDegreeOneTo(higher, level, GetScalingFactorReal(level));
    }
    y = &yAdjusted;
  }
  if (!IsBGV()) {
    const bool square = x == y;
    x = atLevelFactor(x, xAdjusted);
    y = square ? x : atLevelFactor(y, yAdjusted);
  }
  auto r = std::make_shared<CiphertextImpl>();
  r->keyTag = a->keyTag;
  if (IsBGV()) {
    r->noiseLog2 = x->noiseLog2 + y->noiseLog2 + 0.5 * std::log2(static_cast<double>(params_.ringDim));
    r->noiseUnrecorded = x->noiseUnrecorded || y->noiseUnrecorded;
    bgvCheckNoise(r->noiseLog2, GetLevel(*x), "EvalMult", r->noiseUnrecorded);
  }
  evaluator_.multiply(x->ct, y->ct, r->ct);
  r->noiseScaleDeg = 2;
  r->hairBelow = x->hairBelow || y->hairBelow;
  towardSquareOfFactor(*r, std::min(x->ct.scale(), y->ct.scale()));
  return r;
}

const CiphertextImpl* CryptoContextImpl::atLevelFactor(const CiphertextImpl* c, CiphertextImpl& scratch) const
{
  if (c->noiseScaleDeg != 1)
    return c;
  const std::uint32_t level = GetLevel(*c);
  const double sf = GetScalingFactorReal(level);
  if (!(sf / c->ct.scale() >= 2) || preciseLandingStart(*c, level, 1, sf) < 0)
    return c;
  if (c != &scratch)
    scratch = *c;
  landFrom(scratch, level, level, 1, sf);
  return &scratch;
}

void CryptoContextImpl::towardSquareOfFactor(CiphertextImpl& r, double leastScale) const
{
  const std::uint32_t level = GetLevel(r);
  if (IsBGV() || r.noiseScaleDeg != 2 || level >= params_.multiplicativeDepth)
    return;
  const double sf = GetScalingFactorReal(level);
  const double target = sf * sf;
  if (!(target / r.ct.scale() >= 2))
    return;
  if (landPrecisely(r, level, 2, target))
    return;
  // The largest whole numbers that keep the scale at most the square (a word at a time): the scale they
  // leave is the exact product, below the square by less than a factor 2, never above it.
  for (double left = target / r.ct.scale(); left >= 2; left = target / r.ct.scale()) {
    double whole = std::min(std::floor(left), 0x1p61);
    if (r.ct.scale() * whole > target)
      whole -= 1;
    if (whole < 2)
      break;
    multiplyByConstant(r, whole);
  }
  // After a scale change by 2^19 or more, a hair below the square where it moves values of magnitude 1 by at
  // most 4 times what a fresh encryption at the lower operand's scale errs by (about 50 fractional bits and
  // below); elsewhere the scale is its own.
  const double hair = 1 - r.ct.scale() / target;
  if (hair > 0 && static_cast<long double>(sf) >= ROUGH_LANDING * leastScale &&
      hair <= 4 * static_cast<double>(params_.ringDim) / leastScale)
    r.hairBelow = true;
}

bool CryptoContextImpl::takesScaleOf(const CiphertextImpl& c, double other) const
{
  if (!c.hairBelow || !(other > c.ct.scale()) || c.ct.scale() < other * (1 - 1 / static_cast<double>(ROUGH_LANDING)))
    return false;
  const double sf = GetScalingFactorReal(GetLevel(c));
  return other == (c.noiseScaleDeg == 2 ? sf * sf : sf);
}

double CryptoContextImpl::absorbingScale(const CiphertextImpl& c, double magnitude) const
{
  const std::uint32_t level = GetLevel(c);
  const double sf = GetScalingFactorReal(level);
  if (IsBGV() || c.noiseScaleDeg != 1 || level >= params_.multiplicativeDepth || !(c.ct.scale() < sf) ||
      areClose(c.ct.scale(), sf))
    return sf;
  const double absorbing = sf * sf / c.ct.scale();
  long double half = 0.5L;
  for (std::uint32_t i = 0; i + level <= params_.multiplicativeDepth; ++i)
    half *= static_cast<long double>(moduliQ_[i]);
  const long double margin =
      static_cast<long double>(std::ldexp(std::sqrt(static_cast<double>(params_.ringDim)), 7));
  const bool held = (half - margin) / absorbing * (1.0L - 0x1p-44L) >= static_cast<long double>(magnitude);
  return held ? absorbing : sf;
}

Ciphertext CryptoContextImpl::EvalMult(const Ciphertext& a, const Ciphertext& b) const
{
  if (a)
    RelinearizeKeyPresent(a->keyTag);
  auto r = EvalMultNoRelin(a, b);
  RelinearizeInPlace(r);
  return r;
}

void CryptoContextImpl::EvalSquareInPlace(Ciphertext& a) const
{
  a = EvalMult(a, a);
}

void CryptoContextImpl::RelinearizeInPlace(Ciphertext& a) const
{
  checkCiphertext(a, "Relinearize");
  if (a->ct.size() == 2)
    return;
  if (a->ct.size() > 3)
    throw std::invalid_argument("Relinearize: a ciphertext of " + std::to_string(a->ct.size()) +
                                " polynomials (a product of a product not relinearized) has no relinearization "
                                "key (there is one for s^2 only): relinearize the factors first");
  auto key = RelinearizeKeyPresent(a->keyTag);
  double noise = a->noiseLog2;
  if (IsBGV()) {
    noise = bgvNoiseTogether(noise, bgvKeySwitchNoise());
    bgvCheckNoise(noise, GetLevel(*a), "Relinearize", a->noiseUnrecorded);
  }
  evaluator_.relinearize_inplace(a->ct, *key);
  a->noiseLog2 = noise;
}

std::shared_ptr<const rlwe::RelinKeys> CryptoContextImpl::RelinearizeKeyPresent(const std::string& tag) const
{
  auto rk = EvalKeyMaps::GetEvalMultKey(tag);
  if (!rk)
    throw std::runtime_error("EvalMult: no relinearization key for key tag " + tag);
  return rk;
}

Ciphertext CryptoContextImpl::addOrSubPlain(const Ciphertext& a, const Plaintext& p, bool subtract) const
{
  checkCiphertext(a, subtract ? "EvalSub" : "EvalAdd");
  if (!p)
    throw std::invalid_argument("Input plaintext is nullptr");
  auto r = a->Clone();
  rlwe::Plaintext enc = encodeAt(*p, GetLevel(*r), r->ct.scale());
  if (IsBGV()) {
    // The plaintext's coefficients lie in (-t/2, t/2].
    r->noiseLog2 = bgvNoiseSum(r->noiseLog2, std::log2(static_cast<double>(params_.plaintextModulus) / 2));
    bgvCheckNoise(r->noiseLog2, GetLevel(*r), subtract ? "EvalSub" : "EvalAdd", r->noiseUnrecorded);
  }
  if (subtract)
    evaluator_.sub_plain_inplace(r->ct, enc);
  else
    evaluator_.add_plain_inplace(r->ct, enc);
  return r;
}

Ciphertext CryptoContextImpl::EvalAdd(const Ciphertext& a, const Plaintext& p) const
{
  return addOrSubPlain(a, p, false);
}

Ciphertext CryptoContextImpl::EvalSub(const Ciphertext& a, const Plaintext& p) const
{
  return addOrSubPlain(a, p, true);
}

Ciphertext CryptoContextImpl::EvalMult(const Ciphertext& a, const Plaintext& p) const
{
  checkCiphertext(a, "EvalMult");
  if (!p)
    throw std::invalid_argument("Input plaintext is nullptr");
  auto r = a->Clone();
  if (r->noiseScaleDeg == 2)
    rescaleDegreeTwo(*r);
  double magnitude = 0;
  for (const std::complex<double>& v : p->values)
    magnitude = std::max(magnitude, std::abs(v));
  // The plaintext at the scale that takes the product to the square of the level's factor (absorbingScale).
  // BGV: the values do not depend on the scale; nothing brings it to a level's factor.
  const double scale = absorbingScale(*r, magnitude);
  if (!IsBGV() && scale == GetScalingFactorReal(GetLevel(*r)))
    atLevelFactor(r.get(), *r);
  const std::uint32_t level = GetLevel(*r);
  const double sf = GetScalingFactorReal(level);
  const bool absorbs = scale != sf;
  const double before = r->ct.scale();
  if (IsBGV()) {
    // Coefficients in (-t/2, t/2], taken as independent of the ciphertext's noise.
    r->noiseLog2 += std::log2(static_cast<double>(params_.plaintextModulus) / 2) +
                    0.5 * std::log2(static_cast<double>(params_.ringDim));
    bgvCheckNoise(r->noiseLog2, level, "EvalMult", r->noiseUnrecorded);
  }
  if (p->level == level && p->noiseScaleDeg == 1 && p->encoded.parms_id() == parmsOfLevel(level) &&
      areClose(p->encoded.scale(), scale)) {
    evaluator_.multiply_plain_inplace(r->ct, p->encoded);
  } else {
    evaluator_.multiply_plain_inplace(r->ct, encodeAt(*p, level, scale));
  }
  r->noiseScaleDeg = 2;
  if (absorbs) {
    r->ct.scale() = sf * sf;
    r->hairBelow = false;
  }
  towardSquareOfFactor(*r, std::min(before, scale));
  return r;
}

Ciphertext CryptoContextImpl::EvalAdd(const Ciphertext& a, double v) const
{
  checkCiphertext(a, "EvalAdd");
  if (IsBGV())
    throw std::invalid_argument("EvalAdd: a BGV ciphertext takes constants as packed plaintexts, not doubles");
  auto r = a->Clone();
  EvalAddInPlace(r, v);
  return r;
}

namespace {
// A scale below the modulus (else the encoder and the evaluator refuse it).
bool scaleFits(double scale, const ContextData& cd)
{
  return scale > 0 && std::isfinite(scale) &&
         static_cast<int>(std::floor(std::log2(scale))) < cd.total_coeff_modulus_bit_count();
}

// The constant v at scale as the words round(v scale) mod each prime of the level, as the encoder writes
// the constant polynomial (the same in every NTT position): a product v scale of 2^53 and more is an
// integer already, its mantissa times a power of two. False where the encoder is to decide (a value
// not below the modulus, a scale out of bounds).
bool constantWords(double v, double scale, const ContextData& cd, std::vector<std::uint64_t>& words)
{
  if (!std::isfinite(v) || !scaleFits(scale, cd))
    return false;
  const double whole = std::nearbyint(v * scale);
  if (!std::isfinite(whole))
    return false;
  const std::size_t L = cd.coeff_modulus_size();
  words.assign(L, 0);
  if (whole == 0)
    return true;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(whole), &exponent); // |whole| = fraction 2^exponent
  if (exponent >= cd.total_coeff_modulus_bit_count())
    return false;
  const bool negative = whole < 0;
  std::uint64_t magnitude = 0;
  int shift = 0;
  if (exponent <= 63) {
    magnitude = static_cast<std::uint64_t>(std::fabs(whole));
  } else {
    magnitude = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    shift = exponent - 53;
  }
  for (std::size_t j = 0; j < L; ++j) {
    const Modulus& q = cd.coeff_modulus()[j];
    std::uint64_t w = q.reduce(magnitude);
    for (int b = 0; b < shift; ++b)
      w = addMod(w, w, q.value());
    words[j] = negative ? negMod(w, q.value()) : w;
  }
  return true;
}
} // namespace

void CryptoContextImpl::EvalAddInPlace(Ciphertext& a, double v) const
{
  checkCiphertext(a, "EvalAdd");
  if (IsBGV())
    throw std::invalid_argument("EvalAdd: a BGV ciphertext takes constants as packed plaintexts, not doubles");
  auto cd = context_.get_data_context_data(a->ct.parms_id());
  std::vector<std::uint64_t> words;
  if (!a->ct.is_ntt_form() || !constantWords(v, a->ct.scale(), *cd, words)) {
    rlwe::Plaintext enc;
    encoder_.encode(v, a->ct.parms_id(), a->ct.scale(), enc);
    evaluator_.add_plain_inplace(a->ct, enc);
    return;
  }
  // Added to every position of the first polynomial's rows (a row of the word), no plaintext.
  const std::size_t n = cd->poly_modulus_degree();
  primeRows(*cd, [&](std::size_t j) {
    detail::Scratch rowBuf(n);
    std::uint64_t* row = rowBuf.data();
    std::fill(row, row + n, words[j]);
    detail::addRow(a->ct.data(0) + j * n, row, n, cd->coeff_modulus()[j].value());
  });
}

Ciphertext CryptoContextImpl::EvalLinearAt(const Ciphertext& x, double c1, double c0, std::uint32_t level,
                                           double scale) const
{
  checkCiphertext(x, "EvalLinearAt");
  if (IsBGV())
    throw std::invalid_argument("EvalLinearAt: a BGV ciphertext takes constants as packed plaintexts, not doubles");
  if (x->noiseScaleDeg != 1 || GetLevel(*x) > level || level > params_.multiplicativeDepth)
    throw std::invalid_argument("EvalLinearAt: the operand (level " + std::to_string(GetLevel(*x)) + ", degree " +
                                std::to_string(x->noiseScaleDeg) + ") is not of degree 1 at or above level " +
                                std::to_string(level));
  auto r = std::make_shared<CiphertextImpl>();
  r->keyTag = x->keyTag;
  evaluator_.mod_switch_to(x->ct, parmsOfLevel(level), r->ct);
  // c1 at the scale that takes x's to the given one.
  const double k = scale / x->ct.scale();
  auto cd = context_.get_data_context_data(r->ct.parms_id());
  std::vector<std::uint64_t> words;
  if (r->ct.is_ntt_form() && constantWords(c1, k, *cd, words) && scaleFits(scale, *cd)) {
    multiplyRowsByWords(r->ct, *cd, words.data());
  } else {
    rlwe::Plaintext enc;
    encoder_.encode(c1, r->ct.parms_id(), k, enc);
    evaluator_.multiply_plain_inplace(r->ct, enc);
  }
  r->ct.scale() = scale;
  r->noiseScaleDeg = 2;
  if (c0 != 0)
    EvalAddInPlace(r, c0);
  return r;
}

void CryptoContextImpl::RescaleDegreeTwoInPlace(Ciphertext& a) const
{
  checkCiphertext(a, "Rescale");
  if (a->noiseScaleDeg != 2)
    return;
  if (GetLevel(*a) >= params_.multiplicativeDepth)
    throw std::invalid_argument("Rescale: a ciphertext of degree 2 at the lowest level cannot be rescaled");
  rescaleDegreeTwo(*a);
}

Ciphertext CryptoContextImpl::EvalMult(const Ciphertext& a, double v) const
{
  checkCiphertext(a, "EvalMult");
  if (IsBGV())
    throw std::invalid_argument("EvalMult: a BGV ciphertext takes constants as packed plaintexts, not doubles");
  // The product written straight into the result: from the operand itself, or from its rescale (made in the
  // result) when it is of degree 2.
  auto r = std::make_shared<CiphertextImpl>();
  r->keyTag = a->keyTag;
  const CiphertextImpl* src = a.get();
  if (a->noiseScaleDeg == 2) {
    rescaledDegreeTwoCopy(*a, *r);
    src = r.get();
  }
  // The constant at the scale that takes the product to the square of the level's factor (absorbingScale).
  const double sf = GetScalingFactorReal(GetLevel(*src));
  const double scale = absorbingScale(*src, std::fabs(v));
  const bool absorbs = scale != sf;
  if (!absorbs)
    src = atLevelFactor(src, *r);
  const bool hair = !absorbs && src->hairBelow;
  const double srcScale = src->ct.scale();
  auto cd = context_.get_data_context_data(src->ct.parms_id());
  std::vector<std::uint64_t> words;
  const double productScale = absorbs ? sf * sf : src->ct.scale() * sf;
  if (src->ct.is_ntt_form() && scaleFits(productScale, *cd) && constantWords(v, scale, *cd, words)) {
    // The product by the constant polynomial: each row times one word, no plaintext.
    if (src != r.get()) {
      r->ct.resize_for_overwrite(context_, src->ct.parms_id(), src->ct.size());
      r->ct.is_ntt_form() = true;
    }
    multiplyRowsByWords(src->ct, *cd, words.data(), r->ct);
    r->ct.scale() = productScale;
  } else {
    rlwe::Plaintext enc;
    encoder_.encode(v, src->ct.parms_id(), scale, enc);
    evaluator_.multiply_plain(src->ct, enc, r->ct);
    if (absorbs)
      r->ct.scale() = productScale;
  }
  r->noiseScaleDeg = 2;
  r->hairBelow = hair;
  towardSquareOfFactor(*r, std::min(srcScale, scale));
  return r;
}

void CryptoContextImpl::EvalNegateInPlace(Ciphertext& a) const
{
  checkCiphertext(a, "EvalNegate");
  evaluator_.negate_inplace(a->ct);
}

void CryptoContextImpl::MultByIntegerInPlace(Ciphertext& a, std::uint64_t v) const
{
  checkCiphertext(a, "MultByInteger");
  auto cd = context_.get_data_context_data(a->ct.parms_id());
  if (IsBGV() && v > 1) {
    const double noise = a->noiseLog2 + std::log2(static_cast<double>(v));
    bgvCheckNoise(noise, GetLevel(*a), "MultByInteger", a->noiseUnrecorded);
    a->noiseLog2 = noise;
  }
  multiplyRowsByWords(a->ct, *cd, wordsOf(*cd, v, false).data());
}

void CryptoContextImpl::RescaleInPlace(Ciphertext& a) const
{
  checkCiphertext(a, "Rescale");
}

void CryptoContextImpl::ModReduceInPlace(Ciphertext& a) const
{
  checkCiphertext(a, "ModReduce");
}

void CryptoContextImpl::LevelReduceInternalInPlace(Ciphertext& a, std::uint32_t levels) const
{
  checkCiphertext(a, "LevelReduce");
  const std::uint32_t level = GetLevel(*a);
  if (static_cast<std::uint64_t>(level) + levels > params_.multiplicativeDepth)
    throw std::invalid_argument("LevelReduce: cannot drop " + std::to_string(levels) + " levels below level " +
                                std::to_string(level) + " of a chain of depth " +
                                std::to_string(params_.multiplicativeDepth));
  if (levels == 0)
    return;
  const std::uint32_t target = level + levels;
  if (IsBGV()) {
    bgvSwitchTo(*a, target, "LevelReduce");
    return;
  }
  // Dropped primes alone would leave the scale of the former level on the ciphertext, so that it could no
  // longer meet the ciphertexts that reached the target level by products. It lands on the target's factor
  // whatever scale it had (a scale change's, or a hair off): the last levels dropped pay for it, a product by a
  // whole number and a rescale by their primes, from as few levels up as a precise landing takes, else by the
  // nearest whole number through all of them where that is 2^19 or more (its rounding that of a product by a
  // constant rounded at the level it stands at: of multiply_scalar(f) for a scale a scale change raised by f).
  // A product not yet rescaled is rescaled first.
  CiphertextImpl c = *a;
  const double sf = GetScalingFactorReal(target);
  if (c.noiseScaleDeg == 2)
    rescaleDegreeTwo(c);
  if (a->noiseScaleDeg == 2 && GetLevel(c) == target) {
    // No level left to divide by: degree 2 at the square of the target's factor, where the modulus holds
    // that square (above the lowest level) and a whole number takes it there.
    if (!areClose(c.ct.scale(), sf) && target < params_.multiplicativeDepth && !landPrecisely(c, target, 2, sf * sf))
      landRoughly(c, target, 2, sf * sf);
    *a = std::move(c);
    return;
  }
  if (areClose(c.ct.scale(), sf)) {
    evaluator_.mod_switch_to_inplace(c.ct, parmsOfLevel(target));
  } else if (!landPrecisely(c, target, 1, sf) && !landRoughly(c, target, 1, sf)) {
    // No whole number of 2^19 or more lands it on the factor (a scale a scale change raised by a factor below
    // 2^19 over the primes between): the nearest would move the values it holds by more than 2^-20 of them. Where
    // a product is left at the target, it lands precisely on the square of the factor as a product not yet
    // rescaled, at the cost of the level a product costs; at the lowest level it is refused.
    if (target >= params_.multiplicativeDepth || !landPrecisely(c, target, 2, sf * sf)) {
      const long double wanted = landingOf(c.ct.scale(), sf, GetLevel(c), target).wanted;
      std::ostringstream text;
      text.precision(6);
      text << "LevelReduce: no whole number lands the ciphertext (scale " << a->ct.scale()
           << ") on the scaling factor of chain index " << params_.multiplicativeDepth - target << " (" << sf
           << ") precisely, and ";
      if (wanted >= 1)
        text << "the nearest, about " << static_cast<double>(wanted) << ", would move its values by more than 2^-20 "
             << "of them";
      else
        text << "even divided by every prime between it stands " << static_cast<double>(1 / wanted)
             << " times above it";
      text << " (a scale change by a small factor raised its scale; multiply by the factor with multiply_scalar "
              "in place of the scale change, which takes the level this lowering would)";
      throw std::runtime_error(text.str());
    }
  }
  *a = std::move(c);
}

Ciphertext CryptoContextImpl::EvalRotate(const Ciphertext& a, int index) const
{
  checkCiphertext(a, "EvalRotate");
  auto r = a->Clone();
  EvalRotateInPlace(r, index);
  return r;
}

void CryptoContextImpl::EvalRotateInPlace(Ciphertext& a, int index) const
{
  checkCiphertext(a, "EvalRotate");
  const long slots = static_cast<long>(GetSlotCount());
  const long k = ((static_cast<long>(index) % slots) + slots) % slots;
  if (k == 0)
    return;
  const std::uint32_t elt = GaloisTool::get_elt_from_step(static_cast<int>(k), params_.ringDim);
  auto keys = EvalKeyMaps::GetEvalAutomorphismKeys(a->keyTag);
  if (!keys || !keys->has_key(elt))
    throw std::runtime_error("EvalRotate: no rotation key for index " + std::to_string(index) + " and key tag " +
                             a->keyTag);
  if (IsBGV())
    bgvCheckNoise(bgvRotatedNoise(*a), GetLevel(*a), "EvalRotate", a->noiseUnrecorded);
  RelinearizeInPlace(a);
  evaluator_.apply_galois_inplace(a->ct, elt, *keys);
  if (IsBGV())
    a->noiseLog2 = bgvNoiseTogether(a->noiseLog2, bgvKeySwitchNoise());
}

std::vector<Ciphertext> CryptoContextImpl::EvalRotateMany(const Ciphertext& a, const std::vector<int>& indices) const
{
  checkCiphertext(a, "EvalRotate");
  const long slots = static_cast<long>(GetSlotCount());
  auto keys = EvalKeyMaps::GetEvalAutomorphismKeys(a->keyTag);
  std::vector<std::uint32_t> elts;
  std::vector<std::size_t> rotatedAt;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const long k = ((static_cast<long>(indices[i]) % slots) + slots) % slots;
    if (k == 0)
      continue;
    const std::uint32_t elt = GaloisTool::get_elt_from_step(static_cast<int>(k), params_.ringDim);
    if (!keys || !keys->has_key(elt))
      throw std::runtime_error("EvalRotate: no rotation key for index " + std::to_string(indices[i]) +
                               " and key tag " + a->keyTag);
    elts.push_back(elt);
    rotatedAt.push_back(i);
  }
  std::vector<Ciphertext> out(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i)
    out[i] = a; // the rotations by 0 (a copy each, below)
  if (!elts.empty()) {
    if (IsBGV())
      bgvCheckNoise(bgvRotatedNoise(*a), GetLevel(*a), "EvalRotate", a->noiseUnrecorded);
    Ciphertext src = a;
    if (a->ct.size() > 2) {
      src = a->Clone();
      RelinearizeInPlace(src);
    }
    std::vector<rlwe::Ciphertext> rotated;
    evaluator_.apply_galois_hoisted(src->ct, elts, *keys, rotated);
    for (std::size_t k = 0; k < rotatedAt.size(); ++k) {
      auto c = std::make_shared<CiphertextImpl>();
      c->noiseScaleDeg = src->noiseScaleDeg;
      c->keyTag = src->keyTag;
      c->noiseLog2 = IsBGV() ? bgvNoiseTogether(src->noiseLog2, bgvKeySwitchNoise()) : 0;
      c->noiseUnrecorded = src->noiseUnrecorded;
      c->hairBelow = src->hairBelow;
      c->ct = std::move(rotated[k]);
      out[rotatedAt[k]] = std::move(c);
    }
  }
  for (Ciphertext& c : out) {
    if (c == a)
      c = a->Clone();
  }
  return out;
}

// ----- Records -----

void CryptoContextImpl::Save(std::ostream& out) const
{
  writeHeader(out, IsBGV() ? kBgvContextRecord : kContextRecord);
  writeU32(out, params_.ringDim);
  writeU32(out, params_.multiplicativeDepth);
  writeU32(out, params_.scalingModSize);
  writeU32(out, params_.firstModSize);
  writeU32(out, params_.numLargeDigits);
  writeU32(out, static_cast<std::uint32_t>(params_.securityLevel));
  writeU32(out, static_cast<std::uint32_t>(params_.secretKeyDist));
  if (IsBGV())
    writeU64(out, params_.plaintextModulus);
  writeU32(out, features_);
  writeU32(out, static_cast<std::uint32_t>(moduliQ_.size()));
  for (std::uint64_t q : moduliQ_)
    writeU64(out, q);
  writeU32(out, static_cast<std::uint32_t>(moduliP_.size()));
  for (std::uint64_t p : moduliP_)
    writeU64(out, p);
}

CryptoContext CryptoContextImpl::Load(std::istream& in, const CCParams* expected)
{
  const std::uint32_t recordType = readContextHeader(in);
  CCParams params;
  if (recordType == kBgvContextRecord)
    params.scheme = BGVRNS_SCHEME;
  params.ringDim = readBounded(in, "ring dimension", 8, 131072);
  if ((params.ringDim & (params.ringDim - 1)) != 0)
    throw std::runtime_error("CKKS record: ring dimension " + std::to_string(params.ringDim) +
                             " is not a power of two");
  params.multiplicativeDepth = readBounded(in, "multiplicative depth", 0, kMaxDepth);
  params.scalingModSize = readBounded(in, "scaling modulus size", 20, 60);
  params.firstModSize = readBounded(in, "first modulus size", 20, 60);
  params.numLargeDigits = readBounded(in, "number of large digits", 1, params.multiplicativeDepth + 1);
  std::uint32_t sec = readU32(in, "security level");
  if (sec != HEStd_128_classic && sec != HEStd_192_classic && sec != HEStd_256_classic && sec != HEStd_NotSet)
    throw std::runtime_error("CKKS record: security level " + std::to_string(sec) + " is not known");
  params.securityLevel = static_cast<SecurityLevel>(sec);
  params.secretKeyDist = static_cast<SecretKeyDist>(readBounded(in, "secret key distribution", 1, 2));
  if (params.scheme == BGVRNS_SCHEME) {
    params.plaintextModulus = readU64(in, "plaintext modulus");
    if (!bgvSupportsPacking(params.plaintextModulus, params.ringDim))
      throw std::runtime_error("CKKS record: plaintext modulus " + std::to_string(params.plaintextModulus) +
                               " does not support packing for ring dimension " + std::to_string(params.ringDim));
  }
  if (expected && expected->scheme != params.scheme)
    throw std::runtime_error(std::string("CKKS record: the saved crypto context is ") +
                             (params.scheme == BGVRNS_SCHEME ? "BGV" : "CKKS") + " where " +
                             (expected->scheme == BGVRNS_SCHEME ? "BGV" : "CKKS") + " was expected");
  if (expected && params.scheme == BGVRNS_SCHEME &&
      (params.ringDim != expected->ringDim || params.multiplicativeDepth != expected->multiplicativeDepth ||
       params.securityLevel != expected->securityLevel ||
       (expected->plaintextModulus != 0 && params.plaintextModulus != expected->plaintextModulus)))
    throw std::runtime_error("CKKS record: the saved BGV parameters (ring dimension " + std::to_string(params.ringDim) +
                             ", depth " + std::to_string(params.multiplicativeDepth) + ", plaintext modulus " +
                             std::to_string(params.plaintextModulus) + ") are not those expected (ring dimension " +
                             std::to_string(expected->ringDim) + ", depth " +
                             std::to_string(expected->multiplicativeDepth) + ", plaintext modulus " +
                             std::to_string(expected->plaintextModulus) + ")");
  if (expected && params.scheme == CKKSRNS_SCHEME && (params.ringDim != expected->ringDim || params.multiplicativeDepth != expected->multiplicativeDepth ||
                   params.scalingModSize != expected->scalingModSize ||
                   params.firstModSize != expected->firstModSize || params.securityLevel != expected->securityLevel))
    throw std::runtime_error("CKKS record: the saved parameters (ring dimension " + std::to_string(params.ringDim) +
                             ", depth " + std::to_string(params.multiplicativeDepth) +
                             ") are not those expected (ring dimension " + std::to_string(expected->ringDim) +
                             ", depth " + std::to_string(expected->multiplicativeDepth) + ")");
  const std::uint32_t features = readBounded(in, "features", 0, 127);
  const std::uint32_t nq = readBounded(in, "number of Q moduli", params.multiplicativeDepth + 1,
                                       params.multiplicativeDepth + 1);
  std::vector<std::uint64_t> q(nq);
  for (auto& v : q)
    v = readU64(in, "Q modulus");
  const std::uint32_t np = readBounded(in, "number of P moduli", 1, kMaxDepth + 1);
  std::vector<std::uint64_t> p(np);
  for (auto& v : p)
    v = readU64(in, "P modulus");
  CryptoContext cc;
  try {
    // A BGV record keeps the prime sizes it was made with (a context saved by an earlier version, whose
    // first prime was smaller, loads with its chain; the noise estimates keep its tiles right).
    cc = CryptoContext(new CryptoContextImpl(params, params.scheme == BGVRNS_SCHEME));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("CKKS record: ") + e.what());
  }
  if (cc->moduliQ_ != q || cc->moduliP_ != p || cc->params_.numLargeDigits != params.numLargeDigits)
    throw std::runtime_error("CKKS record: the saved moduli are not those of the saved parameters");
  cc->features_ = features;
  return cc;
}

void CryptoContextImpl::SavePublicKey(std::ostream& out, const PublicKey& key) const
{
  saveTaggedKey(out, key, kPublicKeyRecord);
}

PublicKey CryptoContextImpl::LoadPublicKey(std::istream& in) const
{
  auto k = loadTaggedKey<PublicKeyImpl>(in, kPublicKeyRecord, context_);
  k->encryptor = std::make_shared<const Encryptor>(context_, k->key);
  return k;
}

void CryptoContextImpl::SaveSecretKey(std::ostream& out, const PrivateKey& key) const
{
  saveTaggedKey(out, key, kSecretKeyRecord);
}

PrivateKey CryptoContextImpl::LoadSecretKey(std::istream& in) const
{
  auto k = loadTaggedKey<PrivateKeyImpl>(in, kSecretKeyRecord, context_);
  k->decryptor = std::make_shared<const Decryptor>(context_, k->key);
  return k;
}

bool CryptoContextImpl::SerializeEvalMultKey(std::ostream& out, const std::string& tag) const
{
  return saveTaggedEvalKeys(out, EvalKeyMaps::GetEvalMultKey(tag), kMultKeyRecord, tag);
}

std::pair<std::string, std::shared_ptr<const rlwe::RelinKeys>> CryptoContextImpl::DeserializeEvalMultKey(
    std::istream& in) const
{
  readHeader(in, kMultKeyRecord);
  std::string tag = readTag(in);
  auto rk = std::make_shared<RelinKeys>();
  rk->load(context_, in);
  if (!rk->has_key(2))
    throw std::runtime_error("CKKS record: the relinearization key record holds no key");
  return {tag, rk};
}

bool CryptoContextImpl::SerializeEvalAutomorphismKey(std::ostream& out, const std::string& tag) const
{
  return saveTaggedEvalKeys(out, EvalKeyMaps::GetEvalAutomorphismKeys(tag), kAutomorphismKeyRecord, tag);
}

std::pair<std::string, std::shared_ptr<const rlwe::GaloisKeys>> CryptoContextImpl::DeserializeEvalAutomorphismKey(
    std::istream& in) const
{
  readHeader(in, kAutomorphismKeyRecord);
  std::string tag = readTag(in);
  auto gk = std::make_shared<GaloisKeys>();
  gk->load(context_, in);
  return {tag, gk};
}

void CryptoContextImpl::SaveCiphertext(std::ostream& out, const Ciphertext& c) const
{
  checkCiphertext(c, "Serialize");
  // BGV: one whose noise was not recorded saves as it was loaded, so that it stays marked so.
  const bool withNoise = IsBGV() && !c->noiseUnrecorded;
  writeHeader(out, withNoise ? kBgvCiphertextRecord : kCiphertextRecord);
  writeU32(out, c->noiseScaleDeg);
  writeTag(out, c->keyTag);
  c->ct.save(out);
  if (withNoise) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &c->noiseLog2, sizeof bits);
    writeU64(out, bits);
  }
}

Ciphertext CryptoContextImpl::LoadCiphertext(std::istream& in) const
{
  // A BGV context reads both: one saved before the noise estimate was kept carries none.
  const bool withNoise = IsBGV() && readHeaderOf(in, kCiphertextRecord, kBgvCiphertextRecord) == kBgvCiphertextRecord;
  if (!IsBGV())
    readHeader(in, kCiphertextRecord);
  auto c = std::make_shared<CiphertextImpl>();
  c->noiseScaleDeg = readBounded(in, "noise scale degree", 1, 2);
  c->keyTag = readTag(in);
  // CKKS products are relinearized before the next one (3 polynomials at most); BGV forms raw products of
  // any degree the engine holds.
  c->ct.load(context_, in, IsBGV() ? rlwe::Ciphertext::kSizeMax : 3);
  auto cd = context_.get_data_context_data(c->ct.parms_id());
  const double s = c->ct.scale();
  // BGV: the values do not depend on the scale, which stays 1; an earlier version let any positive one be set.
  const bool fits = IsBGV() ? s > 0 && std::isfinite(s)
                            : s >= 1 && std::isfinite(s) &&
                                  std::log2(s) < static_cast<double>(cd ? cd->total_coeff_modulus_bit_count() : 0);
  if (!cd || !c->ct.is_ntt_form() || !fits)
    throw std::runtime_error("CKKS record: the ciphertext's scale " + std::to_string(s) +
                             " does not fit its level");
  if (IsBGV()) {
    c->ct.scale() = 1;
    // The noise estimate: from a fresh encryption's up to what the modulus of the level holds; without one,
    // the most the level holds (it decrypts, and a lowering switches it down to make room).
    const std::uint32_t level = GetLevel(*c);
    double noise = logQ_[level] - 2;
    if (withNoise) {
      const std::uint64_t bits = readU64(in, "noise estimate");
      std::memcpy(&noise, &bits, sizeof noise);
      if (!(noise >= bgvRoundingNoise(2) - 1) || !(noise <= logQ_[level] - 2))
        throw std::runtime_error("CKKS record: the ciphertext's noise estimate 2^" + std::to_string(noise) +
                                 " does not fit its level (chain index " +
                                 std::to_string(params_.multiplicativeDepth - level) + ")");
    }
    c->noiseLog2 = noise;
    c->noiseUnrecorded = !withNoise;
  }
  return c;
}

void CryptoContextImpl::SaveBootstrapSetup(std::ostream& out) const
{
  if (!bootstrap_)
    throw std::runtime_error("EvalBootstrap: bootstrapping is not set up for this crypto context");
  writeHeader(out, kBootstrapSetupRecord);
  for (std::uint32_t v : bootstrap_->levelBudget)
    writeU32(out, v);
  for (std::uint32_t v : bootstrap_->dim1)
    writeU32(out, v);
  writeU32(out, bootstrap_->slots);
}

void CryptoContextImpl::LoadBootstrapSetup(std::istream& in)
{
  readHeader(in, kBootstrapSetupRecord);
  std::vector<std::uint32_t> budget(2), dim1(2);
  for (auto& v : budget)
    v = readBounded(in, "bootstrapping level budget", 1, 8);
  for (auto& v : dim1)
    v = readBounded(in, "bootstrapping baby-step dimension", 0, GetSlotCount());
  const std::uint32_t slots = readBounded(in, "bootstrapping slot count", GetSlotCount(), GetSlotCount());
  try {
    EvalBootstrapSetup(budget, dim1, slots);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("CKKS record: ") + e.what());
  }
}

bool CryptoContextImpl::SerializeBootstrapKeys(std::ostream& out, const std::string& tag) const
{
  auto keys = BootstrapKeyMaps::Get(tag);
  if (!keys)
    return false;
  writeHeader(out, kBootstrapKeyRecord);
  writeTag(out, tag);
  keys->denseToSparse.save(out);
  keys->sparseToDense.save(out);
  return true;
}

std::pair<std::string, std::shared_ptr<const BootstrapKeys>> CryptoContextImpl::DeserializeBootstrapKeys(
    std::istream& in) const
{
  readHeader(in, kBootstrapKeyRecord);
  std::string tag = readTag(in);
  auto keys = std::make_shared<BootstrapKeys>();
  keys->denseToSparse.load(context_, in);
  keys->sparseToDense.load(context_, in);
  if (!keys->denseToSparse.has_key(2) || !keys->sparseToDense.has_key(2))
    throw std::runtime_error("CKKS record: the bootstrapping key record holds no key");
  // A record written before the switch to the sparse secret was restricted to q0 and P also holds samples
  // under that secret at the full modulus: they are never read, and dropped here.
  bootstrapping::keepLowestLevel(context_, keys->denseToSparse.data()[0]);
  return {tag, keys};
}

} // namespace kestrova::rlwe::fhe
