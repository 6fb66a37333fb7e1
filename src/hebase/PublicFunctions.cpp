/*
 * Keeps what an HE context's public keys can do as named values in the inherited parameter store,
 * and converts most of it to and from numbered JSON fields. The constructor builds the scheme from
 * the key table first and then stores a value under each key, so the getters have something to
 * read from the start. Setters turn enumerations into words and getters turn the words back; the
 * comparison, validation and JSON methods work mainly through those accessors. Rules that span
 * several values are checked only when a caller asks through validate or isValid.
 */
#include "hebase/PublicFunctions.h"

#include <set>
#include <stdexcept>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/JsonWrapper.h"

namespace kestrova {

namespace {

// These constants tie each scheme entry to its getter and setter. toJson and fromJson spell their
// own field names, so changing a constant here does not change the fields they exchange.
const char* const KEY_ENCRYPT = "encrypt";
const char* const KEY_RELINEARIZE = "relinearize";
const char* const KEY_ROTATE = "rotate";
const char* const KEY_CONJUGATE = "conjugate";
const char* const KEY_HIERARCHICAL_KEYS = "hierarchicalKeys";
const char* const KEY_HIERARCHICAL_RATIO = "hierarchicalRatio";
const char* const KEY_ROTATION_STEPS = "rotationSteps";
const char* const KEY_SMALL_ROT_STEPS = "hierarchicalSmallRotSteps";
const char* const KEY_LARGE_ROT_STEPS = "hierarchicalLargeRotSteps";

// Each entry gives a key, a type name and a description. The three step lists are declared with
// their element type, int, although they are stored through setIntArray.
std::vector<JsonParameterMetadata> schemeEntries()
{
  return {
      {KEY_ENCRYPT, "bool", "Whether the public keys should support encryption"},
      {KEY_RELINEARIZE, "bool",
       "Whether the public keys should support relinearization"},
      {KEY_ROTATE, "RotationSetType",
       "Specifies the type of the supported rotation set. See also "
       "RotationSetType's documentation."},
      {KEY_CONJUGATE, "ConjugationSupport",
       "Whether the public keys should support conjugation. See also "
       "ConjugationSupport's documentation."},
      {KEY_HIERARCHICAL_KEYS, "bool",
       "Whether rotation keys should be generated as hierarchical keys."},
      {KEY_HIERARCHICAL_RATIO, "double",
       "An approximation to the compression ratio of rotation keys generated "
       "during context init and rotation keys generated later on "
       "homomorphically."},
      {KEY_ROTATION_STEPS, "int",
       "The set of rotation offsets that can be done with one step. If this "
       "vector is left empty, then positive and negative power of two rotation "
       "steps willbe supported."},
      {KEY_SMALL_ROT_STEPS, "int",
       "The set of rotation offset for the first-level hierarchical rotation "
       "keys setup."},
      {KEY_LARGE_ROT_STEPS, "int",
       "The set of rotation offset for the  second-level hierarchical rotation "
       "keys setup."},
  };
}

// Drops order and repetitions, so {4, 1, 4} and {1, 4} compare equal.
std::set<int> distinct(const std::vector<int>& v)
{
  return std::set<int>(v.begin(), v.end());
}

} // namespace

// scheme_ is filled before the body runs, so getScheme() already returns the full table while the
// setters store the defaults.
PublicFunctions::PublicFunctions() : scheme_(schemeEntries())
{
  setEncrypt(true);
  setRelinearize(true);
  setRotate(DEFAULT_ROTATIONS);
  setConjugate(CONJUGATION_SUPPORT_DEFAULT);
  setBool(KEY_HIERARCHICAL_KEYS, false);
  setDouble(KEY_HIERARCHICAL_RATIO, 0.5);
  // The list has to start empty: isValid refuses steps next to DEFAULT_ROTATIONS.
  setRotationSteps({});
  setIntArray(KEY_SMALL_ROT_STEPS, {1});
  setIntArray(KEY_LARGE_ROT_STEPS, {});
}

void PublicFunctions::clear()
{
  setEncrypt(false);
  setRelinearize(false);
  setRotate(NO_ROTATIONS);
  // Emptied together with the type change, because steps left beside NO_ROTATIONS would make
  // isValid fail.
  setRotationSteps({});
  setConjugate(CONJUGATION_SUPPORT_FALSE);
}

bool PublicFunctions::isDefault() const
{
  return encrypt() && relinearize() &&
         conjugate() == CONJUGATION_SUPPORT_DEFAULT &&
         rotate() == DEFAULT_ROTATIONS;
}

// Differs from isDefault only in conjugation: CONJUGATION_SUPPORT_TRUE passes here and fails
// there.
bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  return encrypt() && relinearize() &&
         conjugate() != CONJUGATION_SUPPORT_FALSE &&
         rotate() == DEFAULT_ROTATIONS;
}

// Steps are compared as written, not modulo a slot count, which this class does not know: -1 and 7
// count as different even though they are the same rotation with 8 slots.
bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  if (rotate() != other.rotate())
    return false;
  return distinct(rotationSteps()) == distinct(other.rotationSteps());
}

bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  if (encrypt() && !other.encrypt())
    return false;
  if (relinearize() && !other.relinearize())
    return false;
  // Unless this set has no rotations, the types must match exactly. DEFAULT_ROTATIONS is therefore
  // not a subset of CUSTOM_ROTATIONS, whatever steps the other set lists.
  if (rotate() != NO_ROTATIONS && rotate() != other.rotate())
    return false;
  // Any support in the other set is enough, so TRUE here is accepted against DEFAULT there.
  if (conjugate() != CONJUGATION_SUPPORT_FALSE &&
      other.conjugate() == CONJUGATION_SUPPORT_FALSE)
    return false;
  // Steps {1, 2} pass against {1, 2, 4}, while {1, 8} fails at 8. An empty list passes.
  std::set<int> otherSteps = distinct(other.rotationSteps());
  for (int step : rotationSteps())
    if (otherSteps.count(step) == 0)
      return false;
  return true;
}

// Turns the text isValid writes into the exception, so both report the same broken rule.
void PublicFunctions::validate() const
{
  std::string reason;
  if (!isValid(&reason))
    throw std::invalid_argument(reason);
}

// Stops at the first broken rule, so a set that breaks both reports only the rotation steps. On
// success *reason is left as it was.
bool PublicFunctions::isValid(std::string* reason) const
{
  if (rotate() != CUSTOM_ROTATIONS && !rotationSteps().empty()) {
    if (reason)
      *reason = "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS "
                "and \"rotationSteps\" vector is not empty.";
    return false;
  }
  double ratio = getDouble(KEY_HIERARCHICAL_RATIO);
  if (ratio <= 0 || ratio > 1) {
    if (reason)
      *reason = "Invalid PublicFunctions: \"hierarchicalRatio\" must be in "
                "the range (0, 1], but is " +
                std::to_string(ratio) + ".";
    return false;
  }
  return true;
}

// Enumerations are written as their numeric values, so renumbering an enumerator changes the
// meaning of stored documents. Steps {1, -2} become num_rotation_steps = 2, rotation_steps.0 = 1
// and rotation_steps.1 = -2.
void PublicFunctions::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  jw.setBool(prefix + "encrypt", encrypt());
  jw.setBool(prefix + "relinearize", relinearize());
  jw.setInt(prefix + "rotate", static_cast<int>(rotate()));
  jw.setInt(prefix + "conjugate", static_cast<int>(conjugate()));
  std::vector<int> steps = rotationSteps();
  jw.setInt(prefix + "num_rotation_steps", static_cast<int>(steps.size()));
  for (size_t i = 0; i < steps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + std::to_string(i), steps[i]);
}

// Does not call validate: a caller that needs the rules between fields, such as steps only with
// CUSTOM_ROTATIONS, has to call it after loading.
void PublicFunctions::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  setEncrypt(jw.getBool(prefix + "encrypt"));
  setRelinearize(jw.getBool(prefix + "relinearize"));

  // Checked before the cast so that a bad number in a document is reported as std::runtime_error;
  // setRotate would refuse it with std::invalid_argument.
  int rotateValue = jw.getInt(prefix + "rotate");
  if (!ROTATION_SET_TYPE_RANGE.contains(rotateValue))
    throw std::runtime_error("Invalid rotation type: " +
                             std::to_string(rotateValue));
  setRotate(static_cast<RotationSetType>(rotateValue));

  int conjugateValue = jw.getInt(prefix + "conjugate");
  if (!CONJUGATION_SUPPORT_RANGE.contains(conjugateValue))
    throw std::runtime_error("Invalid conjugate type: " +
                             std::to_string(conjugateValue));
  setConjugate(static_cast<ConjugationSupport>(conjugateValue));

  int count = jw.getInt(prefix + "num_rotation_steps");
  // Without this check a negative count would skip the loop below and be taken for an empty list.
  if (count < 0)
    throw std::length_error("cannot create std::vector larger than max_size()");
  // The steps are read one by one without reserving the stated count, so a
  // document that claims more steps than it holds fails at the first missing
  // key instead of allocating for the claim.
  std::vector<int> steps;
  for (int i = 0; i < count; ++i)
    steps.push_back(jw.getInt(prefix + "rotation_steps." + std::to_string(i)));
  // Stored only once all steps were read, so a missing key keeps the previous list, although the
  // four fields above have already been replaced.
  setRotationSteps(steps);
}

bool PublicFunctions::encrypt() const { return getBool(KEY_ENCRYPT); }

void PublicFunctions::setEncrypt(bool value) { setBool(KEY_ENCRYPT, value); }

bool PublicFunctions::relinearize() const { return getBool(KEY_RELINEARIZE); }

void PublicFunctions::setRelinearize(bool value)
{
  setBool(KEY_RELINEARIZE, value);
}

// The words must match those in setRotate exactly. One changed in a single place would read back
// as NO_ROTATIONS.
RotationSetType PublicFunctions::rotate() const
{
  if (storedStringEquals(KEY_ROTATE, "no"))
    return NO_ROTATIONS;
  if (storedStringEquals(KEY_ROTATE, "default"))
    return DEFAULT_ROTATIONS;
  if (storedStringEquals(KEY_ROTATE, "custom"))
    return CUSTOM_ROTATIONS;
  return NO_ROTATIONS;
}

void PublicFunctions::setRotate(RotationSetType value)
{
  // check throws for a value outside the range, so the three cases cover whatever reaches the
  // switch and no default branch is needed.
  switch (ROTATION_SET_TYPE_RANGE.check(value, "PublicFunctions::setRotate")) {
  case NO_ROTATIONS:
    setString(KEY_ROTATE, "no");
    break;
  case DEFAULT_ROTATIONS:
    setString(KEY_ROTATE, "default");
    break;
  case CUSTOM_ROTATIONS:
    setString(KEY_ROTATE, "custom");
    break;
  }
}

ConjugationSupport PublicFunctions::conjugate() const
{
  if (storedStringEquals(KEY_CONJUGATE, "false"))
    return CONJUGATION_SUPPORT_FALSE;
  if (storedStringEquals(KEY_CONJUGATE, "default"))
    return CONJUGATION_SUPPORT_DEFAULT;
  if (storedStringEquals(KEY_CONJUGATE, "true"))
    return CONJUGATION_SUPPORT_TRUE;
  return CONJUGATION_SUPPORT_FALSE;
}

void PublicFunctions::setConjugate(ConjugationSupport value)
{
  // "false" and "true" are stored as strings here, not as booleans, because the setting has a
  // third state; conjugate() compares against the same words.
  switch (CONJUGATION_SUPPORT_RANGE.check(value, "PublicFunctions::setConjugate")) {
  case CONJUGATION_SUPPORT_FALSE:
    setString(KEY_CONJUGATE, "false");
    break;
  case CONJUGATION_SUPPORT_DEFAULT:
    setString(KEY_CONJUGATE, "default");
    break;
  case CONJUGATION_SUPPORT_TRUE:
    setString(KEY_CONJUGATE, "true");
    break;
  }
}

std::vector<int> PublicFunctions::rotationSteps() const
{
  return getIntArray(KEY_ROTATION_STEPS);
}

// Leaves the rotation type alone. Non-empty steps pass isValid only with CUSTOM_ROTATIONS, so the
// two have to be set together.
void PublicFunctions::setRotationSteps(const std::vector<int>& steps)
{
  setIntArray(KEY_ROTATION_STEPS, steps);
}

bool PublicFunctions::hierarchicalKeys() const
{
  return getBool(KEY_HIERARCHICAL_KEYS);
}

} // namespace kestrova
