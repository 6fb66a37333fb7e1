/*
 * Supplies the default behaviour of native function evaluation: both operations throw before
 * touching their operands, so a backend that overrides just one still refuses the other.
 */
#include "math/AbstractFunctionEvaluator.h"

#include <stdexcept>

namespace kestrova {

AbstractFunctionEvaluator::AbstractFunctionEvaluator(const HeContext&) {}

AbstractFunctionEvaluator::~AbstractFunctionEvaluator() = default;

void AbstractFunctionEvaluator::powerInPlace(AbstractCiphertext&, int) const
{
  throw std::runtime_error("not implemented");
}

void AbstractFunctionEvaluator::totalProduct(
    AbstractCiphertext&, const std::vector<std::shared_ptr<AbstractCiphertext>>&) const
{
  throw std::runtime_error("not implemented");
}

} // namespace kestrova
