/*
 * Unwraps tiles into their backend ciphertexts and hands them to a hook that the constructor
 * fetches once from the context and both operations then use.
 */
#include "math/NativeFunctionEvaluator.h"

#include <stdexcept>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/OwnContext.h"
#include "hebase/utils/RestoreOnFailure.h"
#include "math/AbstractFunctionEvaluator.h"

namespace kestrova {

NativeFunctionEvaluator::NativeFunctionEvaluator(HeContext& he)
    : impl(he.getFunctionEvaluator())
{
}

NativeFunctionEvaluator::~NativeFunctionEvaluator() = default;

void NativeFunctionEvaluator::powerInPlace(CTile& c, int degree) const
{
  // The backend's squarings consume levels one after another: a tile with
  // too few stays as it was.
  const RestoreOnFailure<CTile> keep(c);
  impl->powerInPlace(c.getImpl(), degree);
}

void NativeFunctionEvaluator::totalProduct(CTile& res,
                                           const std::vector<CTile>& factors) const
{
  if (factors.empty())
    throw std::invalid_argument("Empty multiplicands vector");
  validateOwnContext(res.getHeContext(), factors);
  // The hook takes shared pointers, so this list also keeps each factor's ciphertext alive for the
  // length of the call. The context check comes before it, so no foreign ciphertext reaches the
  // backend.
  std::vector<std::shared_ptr<AbstractCiphertext>> v;
  v.reserve(factors.size());
  for (const CTile& f : factors)
    v.push_back(f.getImplPtr());
  impl->totalProduct(res.getImpl(), v);
}

} // namespace kestrova
