/*
 * Checks, stores, compares and prints the set of demands placed on an HE context. The throwing
 * validate is a thin wrapper over isValid, so both apply one list of range checks, while
 * assertComplete asks only whether the main fields were given. The binary writer and reader must
 * agree on field order, and the JSON writer and reader on key names; both readers fill a local
 * copy and assign it to the object as their last step. The rotation key estimate and the printout
 * both branch on the rotation policy held by the public functions.
 */
#include "hebase/HeConfigRequirement.h"

#include <cmath>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace kestrova {

namespace {

// "[", the elements separated by ", ", "]".
void printIntList(std::ostream& out, const std::vector<int>& v)
{
  out << "[";
  // The separator goes before each element except the first, so {1, 2, 4} prints as [1, 2, 4] and
  // an empty list as [].
  for (size_t i = 0; i < v.size(); ++i)
    out << (i > 0 ? ", " : "") << v[i];
  out << "]";
}

const char* trueFalse(bool v)
{
  return v ? "True" : "False";
}

// A precision is -1 (not set) or 0 to MAX_PRECISION bits.
bool isValidPrecision(int32_t value)
{
  // Zero is a real precision and differs from -1. With MAX_PRECISION at 1000, the values -1, 0 and
  // 1000 pass, while -2 and 1001 do not.
  return value == -1 ||
         (value >= 0 && value <= HeConfigRequirement::MAX_PRECISION);
}

// Why a precision field is refused, naming the field and its value.
std::string precisionText(const char* field, int32_t value)
{
  return std::string("HeConfigRequirement: the ") + field +
         " must be -1 (not set) or 0 to " +
         std::to_string(HeConfigRequirement::MAX_PRECISION) + ", but is " +
         std::to_string(value);
}

} // namespace

HeConfigRequirement::HeConfigRequirement() = default;

HeConfigRequirement::HeConfigRequirement(int numSlots,
                                         int multiplicationDepth,
                                         int fractionalPartPrecision,
                                         int integerPartPrecision,
                                         int securityLevel)
    : numSlots(numSlots),
      multiplicationDepth(multiplicationDepth),
      fractionalPartPrecision(fractionalPartPrecision),
      integerPartPrecision(integerPartPrecision),
      securityLevel(securityLevel)
{
  always_assert(securityLevel >= 128);
}

HeConfigRequirement::HeConfigRequirement(const HeConfigRequirement&) = default;
HeConfigRequirement& HeConfigRequirement::operator=(
    const HeConfigRequirement&) = default;
HeConfigRequirement::~HeConfigRequirement() = default;

HeConfigRequirement HeConfigRequirement::insecure(int numSlots,
                                                  int multiplicationDepth,
                                                  int fractionalPartPrecision,
                                                  int integerPartPrecision)
{
  // The constructor asserts a level of at least 128, so 128 is passed to satisfy it and the level
  // is lowered to 0 on the finished object.
  HeConfigRequirement req(numSlots, multiplicationDepth,
                          fractionalPartPrecision, integerPartPrecision, 128);
  req.securityLevel = 0;
  return req;
}

// Tests that the fields were given, not that they are in range: a security level of 0 passes, and
// so does a slot count of 0, which isValid refuses. In turn isValid accepts a precision of -1, so
// neither check replaces the other.
void HeConfigRequirement::assertComplete() const
{
  always_assert(securityLevel != -1);
  always_assert(numSlots != -1);
  always_assert(multiplicationDepth != -1);
  always_assert(fractionalPartPrecision != -1);
  always_assert(integerPartPrecision != -1);
}

// The tests run in a fixed order and stop at the first failure, so the text names one problem even
// when several fields are bad. An accepted requirement leaves *reason as it was, so a caller that
// reuses the string must look at the result first. The security level, the plaintext modulus and
// the device fields are not tested here.
bool HeConfigRequirement::isValid(std::string* reason) const
{
  // The text, only when the caller asks for it: the feasibility tests call
  // this many times.
  const auto refuse = [reason](auto text) {
    // The lambdas passed in capture by reference, which works because they are run here, before
    // isValid returns.
    if (reason)
      *reason = text();
    return false;
  };
  // An unset slot count (-1) fails here and an unset depth fails the next test, unlike an unset
  // precision. The bound is 1 << 24, so 16777216 slots still pass.
  if (numSlots < 1 || numSlots > MAX_NUM_SLOTS)
    return refuse([&] {
      return "HeConfigRequirement: the number of slots must be 1 to " +
             std::to_string(MAX_NUM_SLOTS) + ", but is " +
             std::to_string(numSlots);
    });
  if (multiplicationDepth < 0)
    return refuse([&] {
      return "HeConfigRequirement: the multiplication depth must not be "
             "negative, but is " +
             std::to_string(multiplicationDepth);
    });
  if (multiplicationDepth > MAX_MULTIPLICATION_DEPTH)
    return refuse([&] {
      return "HeConfigRequirement: the multiplication depth must not exceed " +
             std::to_string(MAX_MULTIPLICATION_DEPTH) + ", but is " +
             std::to_string(multiplicationDepth);
    });
  if (!isValidPrecision(fractionalPartPrecision))
    return refuse([&] {
      return precisionText("fractional part precision",
                           fractionalPartPrecision);
    });
  if (!isValidPrecision(integerPartPrecision))
    return refuse([&] {
      return precisionText("integer part precision", integerPartPrecision);
    });
  // The multi-party record reports a refusal by throwing, which is turned back into a false result
  // here. Only std::invalid_argument is treated as a refusal; an exception of another type leaves
  // isValid.
  if (multiPartyConfig) {
    try {
      multiPartyConfig->validate();
    } catch (const std::invalid_argument& e) {
      return refuse([&] { return std::string(e.what()); });
    }
  }
  return true;
}

void HeConfigRequirement::validate() const
{
  std::string reason;
  if (!isValid(&reason))
    throw std::invalid_argument(reason);
}

// The order of the writes is the format: load reads the same fields in the same sequence with no
// tags between them, so a field added, moved or removed here needs the same change there.
std::streamoff HeConfigRequirement::save(std::ostream& out) const
{
  const std::streampos start = out.tellp();
  BinIoUtils::writeInt32(out, numSlots);
  BinIoUtils::writeInt32(out, multiplicationDepth);
  BinIoUtils::writeInt32(out, fractionalPartPrecision);
  BinIoUtils::writeInt32(out, integerPartPrecision);
  BinIoUtils::writeInt32(out, securityLevel);
  BinIoUtils::writeBool(out, bootstrappable);
  BinIoUtils::writeBool(out, automaticBootstrapping);
  BinIoUtils::writeInt32(out, static_cast<int>(defaultDevice.first));
  BinIoUtils::writeInt32(out, defaultDevice.second);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
  // The flag goes first so that load knows whether a record follows. An absent configuration takes
  // up the flag alone.
  BinIoUtils::writeBool(out, bootstrapConfig.has_value());
  if (bootstrapConfig)
    bootstrapConfig->save(out);
  BinIoUtils::writeBool(out, multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->save(out);
  publicFunctions.save(out);
  // The byte count is a difference of two stream positions, so it has a meaning only for a stream
  // that can report its position.
  return out.tellp() - start;
}

std::streamoff HeConfigRequirement::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Read into a copy so that a failure leaves this requirement unchanged
  // (and plaintextModulus, which is not saved, keeps its value).
  HeConfigRequirement r(*this);
  r.numSlots = BinIoUtils::readInt32(in);
  r.multiplicationDepth = BinIoUtils::readInt32(in);
  r.fractionalPartPrecision = BinIoUtils::readInt32(in);
  r.integerPartPrecision = BinIoUtils::readInt32(in);
  r.securityLevel = BinIoUtils::readInt32(in);
  r.bootstrappable = BinIoUtils::readBool(in);
  r.automaticBootstrapping = BinIoUtils::readBool(in);
  const int deviceType = BinIoUtils::readInt32(in);
  const int deviceId = BinIoUtils::readInt32(in);
  r.defaultDevice = Device(static_cast<DeviceType>(deviceType), deviceId);
  r.hybridDeviceUtilization = BinIoUtils::readBool(in);
  // The copy may still hold this object's old configuration. Without the reset, a stored flag of
  // false would leave that old one in place.
  r.bootstrapConfig.reset();
  if (BinIoUtils::readBool(in)) {
    r.bootstrapConfig = BootstrapConfig();
    r.bootstrapConfig->load(in);
  }
  r.multiPartyConfig.reset();
  if (BinIoUtils::readBool(in)) {
    r.multiPartyConfig = MultiPartyConfig();
    r.multiPartyConfig->load(in);
  }
  // The state is tested before the public functions are read, so that they are not parsed from a
  // stream that has already failed, and once more after them. The reads fill r alone, so throwing
  // here changes nothing in this object.
  if (in.fail())
    throw std::runtime_error(
        "Failed loading HeConfigRequirement: the input stream ended early");
  r.publicFunctions.load(in);
  if (in.fail())
    throw std::runtime_error(
        "Failed loading HeConfigRequirement: the input stream ended early");
  *this = r;
  return in.tellg() - start;
}

// The keys of the nested records do not carry prefix, so one document has room for the nested
// records of a single requirement. With the prefix "req." the depth goes to
// "req.multiplication_depth", while the bootstrapping record still starts at "bootstrap_config.".
void HeConfigRequirement::toJson(JsonWrapper& jw,
                                 const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setInt(prefix + "security_level", securityLevel);
  jw.setInt(prefix + "integer_part_precision", integerPartPrecision);
  jw.setInt(prefix + "fractional_part_precision", fractionalPartPrecision);
  jw.setInt(prefix + "num_slots", numSlots);
  jw.setInt(prefix + "multiplication_depth", multiplicationDepth);
  jw.setBool(prefix + "bootstrappable", bootstrappable);
  jw.setBool(prefix + "automatic_bootstrapping", automaticBootstrapping);
  // The nested records sit under fixed prefixes at the document root.
  jw.setBool(prefix + "bootstrap_config.exists", bootstrapConfig.has_value());
  if (bootstrapConfig)
    bootstrapConfig->toJson(jw, "bootstrap_config.");
  jw.setBool(prefix + "multi_party_config.exists",
             multiPartyConfig.has_value());
  if (multiPartyConfig)
    multiPartyConfig->toJson(jw, "multi_party_config.");
  publicFunctions.toJson(jw, "public_functions.");
}

// Works on a copy, as load does: an exception from a getter or from a nested record leaves this
// object untouched, and fields without a JSON key keep their values. The key names must match
// those written by toJson.
void HeConfigRequirement::fromJson(const JsonWrapper& jw,
                                   const std::string& prefix)
{
  always_assert(jw.isInitialized());
  HeConfigRequirement r(*this);
  r.securityLevel = jw.getInt(prefix + "security_level");
  r.integerPartPrecision = jw.getInt(prefix + "integer_part_precision");
  r.fractionalPartPrecision = jw.getInt(prefix + "fractional_part_precision");
  r.numSlots = jw.getInt(prefix + "num_slots");
  r.multiplicationDepth = jw.getInt(prefix + "multiplication_depth");
  r.bootstrappable = jw.getBool(prefix + "bootstrappable");
  r.automaticBootstrapping = jw.getBool(prefix + "automatic_bootstrapping");
  r.bootstrapConfig.reset();
  // The flag is looked up under prefix, the record at the root. The record is read only when the
  // flag is true, since toJson writes none of its keys otherwise.
  if (jw.getBool(prefix + "bootstrap_config.exists")) {
    r.bootstrapConfig = BootstrapConfig();
    r.bootstrapConfig->fromJson(jw, "bootstrap_config.");
  }
  r.multiPartyConfig.reset();
  if (jw.getBool(prefix + "multi_party_config.exists")) {
    r.multiPartyConfig = MultiPartyConfig();
    r.multiPartyConfig->fromJson(jw, "multi_party_config.");
  }
  r.publicFunctions.fromJson(jw, "public_functions.");
  *this = r;
}

bool HeConfigRequirement::operator==(const HeConfigRequirement& other) const
{
  if (numSlots != other.numSlots ||
      multiplicationDepth != other.multiplicationDepth ||
      fractionalPartPrecision != other.fractionalPartPrecision ||
      integerPartPrecision != other.integerPartPrecision ||
      securityLevel != other.securityLevel ||
      bootstrappable != other.bootstrappable ||
      automaticBootstrapping != other.automaticBootstrapping)
    return false;
  // Presence is compared before content, so the optional of the other side is dereferenced below
  // only when both sides hold a value. Two absent records count as equal.
  if (bootstrapConfig.has_value() != other.bootstrapConfig.has_value())
    return false;
  if (bootstrapConfig && *bootstrapConfig != *other.bootstrapConfig)
    return false;
  if (multiPartyConfig.has_value() != other.multiPartyConfig.has_value())
    return false;
  if (multiPartyConfig && *multiPartyConfig != *other.multiPartyConfig)
    return false;
  return publicFunctions == other.publicFunctions;
}

bool HeConfigRequirement::operator!=(const HeConfigRequirement& other) const
{
  return !(*this == other);
}

int HeConfigRequirement::getNumRotationKeys() const
{
  const RotationSetType rot = publicFunctions.rotate();
  if (rot == CUSTOM_ROTATIONS)
    return static_cast<int>(publicFunctions.rotationSteps().size());
  if (rot == DEFAULT_ROTATIONS) {
    if (numSlots <= 0)
      throw std::runtime_error(
          "getNumRotationKeys: the number of slots must be set (positive) to "
          "estimate the default rotation keys, but is " +
          std::to_string(numSlots));
    // The estimate is 2 * log2(numSlots) - 1, cut down to an int: 8192 slots give 2 * 13 - 1 = 25,
    // and 1000 slots give about 18.93, so 18. The test above keeps zero and negative values away
    // from the logarithm.
    const double x = std::log2(static_cast<double>(numSlots));
    return static_cast<int>(2 * x - 1);
  }
  if (rot == NO_ROTATIONS)
    return 0;
  throw std::runtime_error("Unknown rotation policy");
}

void HeConfigRequirement::debugPrint(const std::string& title,
                                     Verbosity verbosity,
                                     std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty()) {
    PrintUtils::printTitle(out, "HeConfigRequirement", title);
    out << std::endl;
  }
  out << "He configuration requirement:" << std::endl;
  out << "Security level: " << securityLevel << std::endl;
  out << "Integer part precision: " << integerPartPrecision << std::endl;
  out << "Fractional part precision: " << fractionalPartPrecision << std::endl;
  out << "Number of slots: " << numSlots << std::endl;
  out << "Multiplication depth: " << multiplicationDepth << std::endl;
  out << "Bootstrappable: " << trueFalse(bootstrappable) << std::endl;
  out << "Automatic bootstrapping: " << trueFalse(automaticBootstrapping)
      << std::endl;
  // A requirement without a multi-party configuration prints no line about it at all, rather than
  // a False line.
  if (multiPartyConfig) {
    out << "Multi-Party: True" << std::endl;
    multiPartyConfig->debugPrint("", verbosity, out);
  }
  const RotationSetType rot = publicFunctions.rotate();
  switch (rot) {
  case CUSTOM_ROTATIONS: {
    const std::vector<int> steps = publicFunctions.rotationSteps();
    out << "Rotation keys policy: custom, " << steps.size()
        << " keys required:" << std::endl;
    printIntList(out, steps);
    out << std::endl;
    break;
  }
  case DEFAULT_ROTATIONS:
    out << "Rotation keys policy: default rotation keys" << std::endl;
    break;
  case NO_ROTATIONS:
    out << "Rotation keys policy: no rotation keys" << std::endl;
    break;
  default:
    // The lines above have been written by the time an unknown policy is refused, so the output is
    // partial when this throws.
    throw std::runtime_error("Invalid rotation type: " +
                             std::to_string(static_cast<int>(rot)));
  }
  // These lists come in addition to the policy printed above: with custom rotations and
  // hierarchical keys, the custom steps and both levels appear.
  if (publicFunctions.hierarchicalKeys()) {
    const std::vector<int> small =
        publicFunctions.getIntArray("hierarchicalSmallRotSteps");
    const std::vector<int> large =
        publicFunctions.getIntArray("hierarchicalLargeRotSteps");
    out << "Using hierarchical rotation keys, " << small.size()
        << " level-0 keys:" << std::endl;
    printIntList(out, small);
    out << ", " << large.size() << " level-1 keys:" << std::endl;
    printIntList(out, large);
    out << std::endl;
  }
}

} // namespace kestrova
