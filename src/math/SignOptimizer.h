#ifndef KESTROVA_MATH_SIGNOPTIMIZER_H_
#define KESTROVA_MATH_SIGNOPTIMIZER_H_

#include <cstddef>
#include <memory>
#include <unordered_map>

namespace kestrova {

/// The parameters of one sign approximation: gRep giant steps, fRep baby
/// steps, inputs with 2^-logRange <= |x| <= 1.
struct SignParams
{
  int gRep = 0;
  int fRep = 0;
  int logRange = 0;

  bool operator==(const SignParams& o) const
  {
    return gRep == o.gRep && fRep == o.fRep && logRange == o.logRange;
  }
};

struct SignParamsHash
{
  std::size_t operator()(const SignParams& p) const
  {
    // Spread apart: the fields are small numbers, whose plain xor would put the table's 13,200 entries in a few
    // dozen buckets.
    return (static_cast<std::size_t>(p.gRep) << 20) ^ (static_cast<std::size_t>(p.fRep) << 10) ^
           static_cast<std::size_t>(p.logRange);
  }
};

/// Measures the error of the composed sign polynomials on doubles and picks
/// the cheapest (gRep, fRep) pair meeting a target error.
///
/// The accuracy table (13,200 entries) is computed once per process, on the
/// first request of any optimizer, and then shared read-only by every
/// optimizer; filling it is thread-safe.
class SignOptimizer
{
public:
  using Table = std::unordered_map<SignParams, double, SignParamsHash>;

  /// g3(x) = (4589x - 16577x^3 + 25614x^5 - 12860x^7) / 1024.
  static double gPoly(double x);
  /// f3(x) = (35x - 35x^3 + 21x^5 - 5x^7) / 16.
  static double fPoly(double x);
  /// gPoly applied gRep times, then fPoly fRep times.
  static double sign(double x, int gRep, int fRep);

  /// The largest |1 - sign(x)| over numSamples points spread evenly over
  /// [2^-logRange, 1]; 999999999 when a value is NaN. numSamples <= 0:
  /// std::invalid_argument.
  static double calculateSignMaxErr(const SignParams& params, int numSamples);

  /// Makes the process-wide table available to this optimizer (computing
  /// it on the first call in the process).
  void calculateSignAccuracyTable() const;

  /// The pair with the fewest total steps (at most 20) whose tabulated error
  /// for logRange is strictly below maxErr; -1 and -1 when there is none.
  void optimizeGRepFRepForSign(int& gRep, int& fRep, int logRange, double maxErr) const;

  /// The table (empty until calculateSignAccuracyTable has run).
  const Table& getSignAccuracyTable() const;

private:
  mutable std::shared_ptr<const Table> signAccuracyTable;
};

} // namespace kestrova

#endif // KESTROVA_MATH_SIGNOPTIMIZER_H_
