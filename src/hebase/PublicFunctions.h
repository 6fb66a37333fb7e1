#ifndef KESTROVA_HEBASE_PUBLICFUNCTIONS_H_
#define KESTROVA_HEBASE_PUBLICFUNCTIONS_H_

#include <string>
#include <vector>

#include "hebase/ConjugationSupport.h"
#include "hebase/JsonBasedParameters.h"
#include "hebase/JsonScheme.h"
#include "hebase/RotationSetType.h"

namespace kestrova {

class JsonWrapper;

/// The parameter set that says which functionalities the public keys of an HE
/// context support: encryption, relinearization, rotations (none, the
/// context's default set, or a custom set of offsets), conjugation, and
/// whether rotation keys are generated as hierarchical keys.
///
/// Keys: "encrypt", "relinearize" (booleans), "rotate" ("no", "default" or
/// "custom"), "conjugate" ("false", "default" or "true"), "hierarchicalKeys"
/// (boolean), "hierarchicalRatio" (double), "rotationSteps",
/// "hierarchicalSmallRotSteps" and "hierarchicalLargeRotSteps" (arrays of
/// integers). The constructor stores all nine; nothing removes a key.
///
/// Every object carries its own scheme; a copy copies it with the values.
class PublicFunctions : public JsonBasedParameters
{
public:
  /// Stores the defaults: encryption and relinearization, the default
  /// rotations, the backend's default conjugation, no hierarchical keys
  /// (ratio 0.5, small steps {1}, large steps {}), no custom steps.
  PublicFunctions();

  const JsonScheme& getScheme() const override { return scheme_; }

  /// Disables every functionality: no encryption, relinearization, rotations
  /// or conjugation, and no rotation steps. The hierarchical keys keep their
  /// values.
  void clear();

  /// True for encryption, relinearization, default conjugation and default
  /// rotations (rotation steps and hierarchical keys are not looked at).
  bool isDefault() const;

  /// True for encryption, relinearization, any conjugation support other
  /// than none and default rotations.
  bool allFunctionsAndDefaultRotations() const;

  /// True when both have the same rotation type and the same set of distinct
  /// rotation steps (order and repetitions do not matter).
  bool sameRotationSteps(const PublicFunctions& other) const;

  /// True when every functionality of this set is also in other.
  bool subsetOf(const PublicFunctions& other) const;

  /// Fails with std::invalid_argument when rotation steps are given without
  /// CUSTOM_ROTATIONS, or when "hierarchicalRatio" is outside (0, 1].
  void validate() const;
  /// True when validate accepts the set; otherwise false and, when reason
  /// is not null, validate's text in *reason.
  bool isValid(std::string* reason = nullptr) const;

  /// Writes encrypt, relinearize, rotate and conjugate (as numbers),
  /// num_rotation_steps and rotation_steps.<i> under the prefix (used
  /// unchanged in front of every key). The hierarchical keys are not written.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads what toJson wrote. The hierarchical keys keep their values; values
  /// stored before a failure stay stored.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  bool encrypt() const;
  void setEncrypt(bool value);

  bool relinearize() const;
  void setRelinearize(bool value);

  /// The rotation type; a stored value other than "no", "default" or "custom"
  /// reads as NO_ROTATIONS.
  RotationSetType rotate() const;
  /// Stores "no", "default" or "custom"; any other value is refused
  /// (std::invalid_argument), as the JSON reader refuses it.
  void setRotate(RotationSetType value);

  /// The conjugation support; a stored value other than "false", "default" or
  /// "true" reads as CONJUGATION_SUPPORT_FALSE.
  ConjugationSupport conjugate() const;
  /// Stores "false", "default" or "true"; any other value is refused
  /// (std::invalid_argument), as the JSON reader refuses it.
  void setConjugate(ConjugationSupport value);

  std::vector<int> rotationSteps() const;
  void setRotationSteps(const std::vector<int>& steps);

  bool hierarchicalKeys() const;

private:
  JsonScheme scheme_;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_PUBLICFUNCTIONS_H_
