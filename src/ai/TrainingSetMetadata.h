#ifndef KESTROVA_AI_TRAININGSETMETADATA_H_
#define KESTROVA_AI_TRAININGSETMETADATA_H_

#include <iosfwd>
#include <string>

#include "hebase/utils/Saveable.h"

namespace kestrova {

class HeContext;

/// Base of the metadata that some encrypted models need, beside the
/// encrypted training data, to be fitted; a model's input/output encoder
/// derives it from the plain training set. The base carries no information
/// of its own: model families derive their metadata from it and add their
/// own fields and saved body.
///
/// Bound to an HE context, which must outlive it. Saved under the class name
/// "TrainingSetMetadata" with the context's id; the base's body is empty.
/// Immutable in the base.
class TrainingSetMetadata : public Saveable
{
public:
  explicit TrainingSetMetadata(const HeContext& he);
  ~TrainingSetMetadata() override;

  const HeContext& getHeContext() const { return he; }

  int getContextId() const override;
  std::string getClassNameImpl() const override { return "TrainingSetMetadata"; }

  /// Writes nothing.
  void saveImpl(std::ostream& out) const override;

  /// Reads nothing.
  void loadImpl(std::istream& in) override;

private:
  const HeContext& he;
};

} // namespace kestrova

#endif // KESTROVA_AI_TRAININGSETMETADATA_H_
