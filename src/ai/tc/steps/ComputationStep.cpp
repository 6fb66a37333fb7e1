/*
 * Supplies throwing bodies for both apply overloads, so calling one that a step has not overridden
 * raises an error.
 */
#include "ai/tc/steps/ComputationStep.h"

#include <stdexcept>

namespace kestrova {

ComputationStep::~ComputationStep() = default;

void ComputationStep::apply(TensorCircuit&)
{
  throw std::runtime_error("ComputationStep::apply (non-const) not implemented");
}

void ComputationStep::apply(const TensorCircuit&) const
{
  throw std::runtime_error("ComputationStep::apply (const) not implemented");
}

} // namespace kestrova
