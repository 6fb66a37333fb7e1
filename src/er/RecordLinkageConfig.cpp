/*
 * Holds the parameters that two parties must agree on and turns a banding into min-hash
 * coefficients with a small fixed-seed generator. Setting the banding replaces the coefficients
 * together with the two band numbers, while saving and loading carry the same values through a
 * stream in one fixed field order. Both routes pass the same limit check on the banding. Each
 * object owns an OpenSSL curve group, which copying duplicates, swapping exchanges and destruction
 * frees. Assignment and loading build their values aside and swap them in last, so a failure
 * leaves the target as it was.
 */
#include "er/RecordLinkageConfig.h"

#include <istream>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {
namespace er {

namespace {

// The seed of the coefficient generator. Every party uses the same constant,
// so equal banding gives equal coefficients on both sides.
constexpr uint64_t COEFFICIENT_SEED = 1;
// Modulus of the minimal-standard generator, 2^31 - 1.
constexpr uint64_t MINSTD_MODULUS = 2147483647ULL;
// The number of distinct generator outputs (1 .. 2^31 - 2).
constexpr uint64_t MINSTD_RANGE = MINSTD_MODULUS - 1;
// floor((2^61 - 1) / MINSTD_RANGE), the largest high part of a draw.
constexpr uint64_t HIGH_PART_MAX = 0x40000001ULL;
constexpr uint64_t COEFFICIENT_MAX = (1ULL << 61) - 1;

// Park and Miller's minimal-standard generator, x <- 16807 x mod (2^31 - 1).
// Coded here rather than taken from <random>, so that every build draws the
// same sequence through the same procedure.
class MinStdGenerator
{
public:
  // The seed must lie in 1 .. 2^31 - 2: from 0 the recurrence would stay at 0 for ever, and next()
  // - 1 in drawUniform would wrap around.
  explicit MinStdGenerator(uint64_t seed) : state(seed) {}
  uint64_t next()
  {
    // The product stays below 2^46, so it cannot overflow 64 bits before the reduction. The
    // modulus is prime, so a nonzero state never becomes 0.
    state = state * 16807ULL % MINSTD_MODULUS;
    return state;
  }

private:
  uint64_t state;
};

// A value drawn uniformly from [low, high] (high - low at most 2^61 - 1):
// a high part in [0, HIGH_PART_MAX] by rejection, a low part from one
// output, the pair rejected as a whole when it lands above the range.
uint64_t drawUniform(MinStdGenerator& gen, uint64_t low, uint64_t high)
{
  // Both h and l are built from outputs lowered by 1, which makes them start at 0. From seed 1 the
  // first outputs are 16807 and 282475249, so h = 16806, l = 282475248 and v = 36090892629924;
  // with low = 1 the first draw is 36090892629925.
  const uint64_t span = high - low;
  for (;;) {
    uint64_t h;
    do {
      // About half of the outputs exceed HIGH_PART_MAX and are drawn again. The number of
      // generator steps per value therefore varies, and changing this loop would shift each later
      // coefficient.
      h = gen.next() - 1;
    } while (h > HIGH_PART_MAX);
    const uint64_t l = gen.next() - 1;
    // Treats h and l as two digits in base MINSTD_RANGE, so each v has exactly one pair. The
    // largest v is 2^61 + 2^31 - 5, which still fits in 64 bits.
    const uint64_t v = h * MINSTD_RANGE + l;
    // Reducing v modulo the span instead of rejecting it would favour the smallest values.
    if (v <= span)
      return low + v;
  }
}

// numBands * sizeBands, the number of coefficients every party generates
// for that banding (checkBanding bounds it from above; a product below 1
// gives none).
int32_t numCoefficients(int32_t numBands, int32_t sizeBands)
{
  // Widened before multiplying, since two int32_t factors can overflow 32 bits.
  const int64_t product = static_cast<int64_t>(numBands) * sizeBands;
  return product < 1 ? 0 : static_cast<int32_t>(product);
}

// A count read from the record, refused when negative or above MAX_COUNT
// (checked before anything is allocated for it).
int32_t readCount(std::istream& in, const std::string& what)
{
  // With MAX_COUNT at 100000, counts from 0 to 100000 inclusive pass.
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 0)
    throw std::runtime_error("RecordLinkageConfig::load - the number of " + what +
                             " is negative: " + std::to_string(count));
  if (count > RecordLinkageConfig::MAX_COUNT)
    throw std::runtime_error("RecordLinkageConfig::load - " + std::to_string(count) + " " +
                             what + " exceed the maximum of " +
                             std::to_string(RecordLinkageConfig::MAX_COUNT));
  return count;
}

// The caller owns the returned group and must release it with EC_GROUP_free; the destructor does
// this for the one held by a configuration.
EC_GROUP* newDefaultGroup()
{
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr)
    throw std::runtime_error(
        "RecordLinkageConfig - failed to create the elliptic-curve group prime256v1");
  return group;
}

// Gives each configuration a group of its own. Sharing the pointer would make two destructors free
// the same group.
EC_GROUP* duplicateGroup(const EC_GROUP* group)
{
  EC_GROUP* copy = EC_GROUP_dup(group);
  if (copy == nullptr)
    throw std::runtime_error(
        "RecordLinkageConfig - failed to duplicate the elliptic-curve group");
  return copy;
}

} // namespace

RecordLinkageConfig::RecordLinkageConfig() : ecGroup(newDefaultGroup()) {}

// The coefficients are copied rather than regenerated, so a configuration whose loaded coefficient
// lists were empty stays that way in the copy.
RecordLinkageConfig::RecordLinkageConfig(const RecordLinkageConfig& src)
    : verbosity(src.verbosity),
      fieldsNames(src.fieldsNames),
      nameFieldName(src.nameFieldName),
      ecGroup(duplicateGroup(src.ecGroup)),
      numBands(src.numBands),
      sizeBands(src.sizeBands),
      minHashA(src.minHashA),
      minHashB(src.minHashB)
{
}

RecordLinkageConfig& RecordLinkageConfig::operator=(const RecordLinkageConfig& src)
{
  if (this != &src) {
    // Whatever can throw happens while this copy is made. After the swap it holds the old values,
    // and its destructor frees the old group.
    RecordLinkageConfig copy(src);
    swap(copy);
  }
  return *this;
}

RecordLinkageConfig::~RecordLinkageConfig()
{
  EC_GROUP_free(ecGroup);
}

// Exchanges the group pointers without duplicating anything, so ownership moves with them and each
// group is still freed once.
void RecordLinkageConfig::swap(RecordLinkageConfig& other) noexcept
{
  std::swap(verbosity, other.verbosity);
  fieldsNames.swap(other.fieldsNames);
  nameFieldName.swap(other.nameFieldName);
  std::swap(ecGroup, other.ecGroup);
  std::swap(numBands, other.numBands);
  std::swap(sizeBands, other.sizeBands);
  minHashA.swap(other.minHashA);
  minHashB.swap(other.minHashB);
}

void RecordLinkageConfig::setRecordsFields(const std::vector<std::string>& names,
                                           const std::string& titleOfNameField)
{
  if (names.empty())
    throw std::runtime_error("fieldsNames is empty.");
  fieldsNames = names;
  bool found = false;
  // Only presence matters here; repeated names in the list are accepted.
  for (const std::string& name : fieldsNames)
    found = found || name == titleOfNameField;
  if (!found)
    throw std::runtime_error("titleOfNameField doesn't appear in fieldsNames.");
  nameFieldName = titleOfNameField;
}

// Looks at the field names and the band numbers only, not at the name field or the coefficients.
bool RecordLinkageConfig::isFullyInitialized() const
{
  return !fieldsNames.empty() && numBands > 0 && sizeBands > 0;
}

void RecordLinkageConfig::checkBanding(int32_t bands, int32_t hashesPerBand, const std::string& where)
{
  // Taken in 64 bits because 65536 x 65536 would not fit in 32. The limit itself is allowed: 64 x
  // 64 = 4096 passes, 64 x 65 = 4160 is refused.
  const int64_t product = static_cast<int64_t>(bands) * hashesPerBand;
  if (product > MAX_MIN_HASH_VALUES)
    throw std::invalid_argument(where + " - " + std::to_string(bands) + " bands x " +
                                std::to_string(hashesPerBand) + " hashes per band = " +
                                std::to_string(product) + " min-hash values per record, above the limit of " +
                                std::to_string(MAX_MIN_HASH_VALUES));
}

void RecordLinkageConfig::setNumBandsAndSizeBands(int32_t bands, int32_t hashesPerBand)
{
  // Must come before the first assignment, so that a refused banding leaves the old numbers and
  // coefficients in place.
  checkBanding(bands, hashesPerBand, "RecordLinkageConfig::setNumBandsAndSizeBands");
  numBands = bands;
  sizeBands = hashesPerBand;
  // Cleared before the early return below, so a product below 1 does not keep the coefficients of
  // the previous banding.
  minHashA.clear();
  minHashB.clear();
  const int32_t n = numCoefficients(bands, hashesPerBand);
  if (n < 1)
    return;
  std::vector<uint64_t> a, b;
  a.reserve(n);
  b.reserve(n);
  // A fresh generator for each call: the result depends on the product alone, not on earlier
  // calls.
  MinStdGenerator gen(COEFFICIENT_SEED);
  for (int32_t i = 0; i < n; ++i) {
    // The draws alternate a[0], b[0], a[1], b[1] and so on. That order is what lets a larger
    // product extend a smaller one's lists; drawing all of a first would change b with the
    // product. The multiplier starts at 1 because a factor of 0 would map all inputs to the same
    // value.
    a.push_back(drawUniform(gen, 1, COEFFICIENT_MAX));
    b.push_back(drawUniform(gen, 0, COEFFICIENT_MAX));
  }
  minHashA.swap(a);
  minHashB.swap(b);
}

// The order of the writes is the format: load reads the same sequence, so a change here needs the
// matching change there.
std::streamoff RecordLinkageConfig::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int>(fieldsNames.size()));
  for (const std::string& name : fieldsNames)
    BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, nameFieldName);
  BinIoUtils::writeInt32(out, numBands);
  BinIoUtils::writeInt32(out, sizeBands);
  BinIoUtils::writeInt32(out, static_cast<int>(minHashA.size()));
  for (uint64_t v : minHashA)
    BinIoUtils::writeUint64(out, v);
  BinIoUtils::writeInt32(out, static_cast<int>(minHashB.size()));
  for (uint64_t v : minHashB)
    BinIoUtils::writeUint64(out, v);
  return out.tellp() - start;
}

// Reads into locals first and touches the members only after the last check and the last read.
std::streamoff RecordLinkageConfig::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  std::vector<std::string> names;
  const int32_t numNames = readCount(in, "field names");
  for (int32_t i = 0; i < numNames; ++i)
    names.push_back(BinIoUtils::readString(in, MAX_STRING_LENGTH));
  std::string nameField = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  const int32_t bands = BinIoUtils::readInt32(in);
  const int32_t hashesPerBand = BinIoUtils::readInt32(in);
  // Turns the setter's exception type into the one used for a refused record, keeping the message.
  try {
    checkBanding(bands, hashesPerBand, "RecordLinkageConfig::load");
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }

  // The library writes either no coefficients or exactly numBands * sizeBands
  // of each kind.
  const int64_t product = static_cast<int64_t>(bands) * hashesPerBand;
  // For 20 bands of 5 hashes only 0 or 100 passes. A default configuration stores -1 and -1 with 0
  // coefficients and is accepted too.
  const int32_t countA = readCount(in, "minHashA values");
  if (countA != 0 && countA != product)
    throw std::runtime_error("RecordLinkageConfig::load - " + std::to_string(countA) +
                             " minHashA values do not match numBands (" +
                             std::to_string(bands) + ") x sizeBands (" +
                             std::to_string(hashesPerBand) + ") = " +
                             std::to_string(product) + "; expected 0 or the product");
  std::vector<uint64_t> a;
  // countA is now 0 or a product that checkBanding held to 4096, so the stream cannot ask for a
  // larger allocation.
  a.reserve(countA);
  for (int32_t i = 0; i < countA; ++i)
    a.push_back(BinIoUtils::readUint64(in));
  const int32_t countB = readCount(in, "minHashB values");
  if (countB != countA)
    throw std::runtime_error("RecordLinkageConfig::load - " + std::to_string(countB) +
                             " minHashB values differ from the " + std::to_string(countA) +
                             " minHashA values");
  std::vector<uint64_t> b;
  b.reserve(countB);
  for (int32_t i = 0; i < countB; ++i)
    b.push_back(BinIoUtils::readUint64(in));

  // From here on only swaps and integer assignments change the members, so they cannot be left
  // half updated.
  fieldsNames.swap(names);
  nameFieldName.swap(nameField);
  numBands = bands;
  sizeBands = hashesPerBand;
  minHashA.swap(a);
  minHashB.swap(b);
  return in.tellg() - start;
}

void RecordLinkageConfig::debugPrint(const std::string& title,
                                     Verbosity level,
                                     std::ostream& out) const
{
  // Tests the level passed in, not the configuration's own verbosity.
  if (level == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "RecordLinkageConfig", title);
  out << "\n";
  out << "number of bands: " << numBands << "\n";
  out << "hashes per band: " << sizeBands << "\n";
}

bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b)
{
  if (a.fieldsNames != b.fieldsNames)
    return false;
  if (a.nameFieldName != b.nameFieldName)
    return false;
  // EC_GROUP_cmp gives 0 for equal groups, 1 for different ones and -1 on error, so -1 has to be
  // told apart before the result is read as a difference.
  const int groupCmp = EC_GROUP_cmp(a.ecGroup, b.ecGroup, nullptr);
  if (groupCmp == -1)
    throw std::runtime_error(
        "RecordLinkageConfig::isEqual - Unexpected error while checking EC group equality");
  if (groupCmp != 0)
    return false;
  return a.numBands == b.numBands && a.sizeBands == b.sizeBands &&
         a.minHashA == b.minHashA && a.minHashB == b.minHashB;
}

bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b)
{
  return !(a == b);
}

} // namespace er
} // namespace kestrova
