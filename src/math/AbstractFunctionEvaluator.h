#ifndef KESTROVA_MATH_ABSTRACTFUNCTIONEVALUATOR_H_
#define KESTROVA_MATH_ABSTRACTFUNCTIONEVALUATOR_H_

#include <memory>
#include <vector>

namespace kestrova {

class HeContext;
class AbstractCiphertext;

/// Backend hook for native function evaluation (power, product). The base
/// implements nothing: both operations throw std::runtime_error
/// "not implemented" and leave their operands unchanged. A backend with native
/// support overrides HeContext::getFunctionEvaluator and returns a subclass.
class AbstractFunctionEvaluator
{
public:
  /// The context is not stored.
  explicit AbstractFunctionEvaluator(const HeContext& he);
  virtual ~AbstractFunctionEvaluator();

  /// Raises c to the power p, in place.
  virtual void powerInPlace(AbstractCiphertext& c, int p) const;

  /// res = the product of the ciphertexts of v.
  virtual void totalProduct(AbstractCiphertext& res,
                            const std::vector<std::shared_ptr<AbstractCiphertext>>& v) const;
};

} // namespace kestrova

#endif // KESTROVA_MATH_ABSTRACTFUNCTIONEVALUATOR_H_
