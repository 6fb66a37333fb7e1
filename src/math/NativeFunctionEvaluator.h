#ifndef KESTROVA_MATH_NATIVEFUNCTIONEVALUATOR_H_
#define KESTROVA_MATH_NATIVEFUNCTIONEVALUATOR_H_

#include <memory>
#include <vector>

namespace kestrova {

class HeContext;
class CTile;
class AbstractFunctionEvaluator;

/// The tile facade of the backend hook for natively supported functions
/// (HeContext::getFunctionEvaluator): it forwards the backend ciphertexts of
/// its tiles to the hook. It keeps the hook, not the context. With the base
/// hook, which every context of the library hands out, both operations fail
/// with std::runtime_error "not implemented" and leave the tiles unchanged.
class NativeFunctionEvaluator
{
public:
  explicit NativeFunctionEvaluator(HeContext& he);
  ~NativeFunctionEvaluator();

  /// c = c^degree by the backend.
  void powerInPlace(CTile& c, int degree) const;

  /// res = the slot-wise product of the factors by the backend; the factors'
  /// own ciphertexts are passed, not copies. An empty list:
  /// std::invalid_argument "Empty multiplicands vector"; then a factor of
  /// another context than res is refused.
  void totalProduct(CTile& res, const std::vector<CTile>& factors) const;

private:
  std::shared_ptr<AbstractFunctionEvaluator> impl;
};

} // namespace kestrova

#endif // KESTROVA_MATH_NATIVEFUNCTIONEVALUATOR_H_
