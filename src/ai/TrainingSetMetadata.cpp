/*
 * Registers the loader for this metadata base as the library loads and binds each object to its HE
 * context by reference, answering with that context's id; the save and load bodies are both empty.
 */
#include "ai/TrainingSetMetadata.h"

#include "hebase/HeContext.h"

namespace kestrova {

namespace {

// Loader for saved metadata, registered while the library loads.
[[maybe_unused]] const bool trainingSetMetadataRegistered =
    Saveable::internalRegisterSaveable(
        "TrainingSetMetadata", Saveable::makeFactory<TrainingSetMetadata>());

} // namespace

TrainingSetMetadata::TrainingSetMetadata(const HeContext& he) : he(he) {}

TrainingSetMetadata::~TrainingSetMetadata() = default;

int TrainingSetMetadata::getContextId() const
{
  return he.getContextId();
}

void TrainingSetMetadata::saveImpl(std::ostream&) const {}

void TrainingSetMetadata::loadImpl(std::istream&) {}

} // namespace kestrova
