#ifndef KESTROVA_AI_NN_COEFFICIENTSSTATE_H_
#define KESTROVA_AI_NN_COEFFICIENTSSTATE_H_

#include <map>
#include <string>
#include <vector>

namespace kestrova {

/// A univariate polynomial c0 + c1·s + c2·s² + ... in one named source
/// tensor s: the algebra that folds chains of scalar arithmetic on a model
/// graph's connection into a single polynomial activation.
///
/// A value type. Terms are kept in increasing power; a term whose coefficient
/// becomes 0 stays in the map (no normalisation happens here). The static
/// operations return a new state and never change their arguments; a failing
/// one produces no state.
class CoefficientsState
{
public:
  /// The polynomial's terms, power -> coefficient.
  std::map<int, double> powerToCoef;
  /// Name of the tensor the polynomial is taken of.
  std::string source;

  /// {1: 1.0}: the identity of source.
  static CoefficientsState getDefault(const std::string& source);
  /// {0: value}.
  static CoefficientsState getConstant(const std::string& source, double value);
  /// {n: 1.0}.
  static CoefficientsState getPow(const std::string& source, int n);

  /// No term.
  bool isEmpty() const;
  /// Exactly one term.
  bool isMonomial() const;
  /// Exactly one term, at power 0.
  bool isConstant() const;
  /// Exactly one term, at power 1, with coefficient exactly 1.0.
  bool isDefault() const;

  const std::string& getSource() const;

  /// The coefficient of a constant state; fails the assertion "isConstant()"
  /// for any other state.
  double readConstant() const;

  /// Coefficients by power, from 0 up to the highest power present, 0 for
  /// every missing power; empty for an empty state.
  std::vector<double> getCoeffs() const;

  /// Adds value to the coefficient of power, inserting the term if absent.
  void addOrAssign(int power, double value);

  /// Every coefficient negated.
  static CoefficientsState negate(const CoefficientsState& cs);
  /// Every coefficient divided by val; val within 1e-10 of 0 fails the
  /// assertion "!MathUtils::isEqual(val, 0)".
  static CoefficientsState divide(const CoefficientsState& cs, double val);
  /// A monomial raised to the n-th power: (p, c) -> (p·n, c^n); any other
  /// state fails the assertion "cs.isMonomial()".
  static CoefficientsState pow(const CoefficientsState& cs, int n);
  /// The constant 1/c of a constant state c; c within 1e-10 of 0 throws
  /// std::runtime_error "Cannot apply inverse on a scalar with zero value".
  static CoefficientsState inverse(const CoefficientsState& cs);
  static CoefficientsState add(const CoefficientsState& a,
                               const CoefficientsState& b);
  static CoefficientsState sub(const CoefficientsState& a,
                               const CoefficientsState& b);
  /// The product; empty when either operand is empty (its source is still
  /// decided first, so mixing two non-constant sources fails).
  static CoefficientsState multiply(const CoefficientsState& a,
                                    const CoefficientsState& b);

  /// The source of a binary operation's result: the common source; else the
  /// source of the non-constant operand (a's when both are constants); two
  /// non-constant states of different sources throw std::runtime_error
  /// "Cannot perform binary operation between outputs <a> and <b>".
  static std::string getBinaryOpSource(const CoefficientsState& a,
                                       const CoefficientsState& b);
  /// True exactly when getBinaryOpSource(a, b) fails.
  static bool areDifferentBranches(const CoefficientsState& a,
                                   const CoefficientsState& b);
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_COEFFICIENTSSTATE_H_
