// Slot values of the benchmarks: evenly spread over an interval.

#ifndef KESTROVA_BENCH_SUPPORT_SPREADINPUTS_H_
#define KESTROVA_BENCH_SUPPORT_SPREADINPUTS_H_

#include <vector>

namespace kestrova {
namespace bench {

/// slots values from lo to hi, both ends included.
inline std::vector<double> spreadInputs(int slots, double lo, double hi)
{
  std::vector<double> xs(slots);
  for (int i = 0; i < slots; ++i)
    xs[i] = lo + (hi - lo) * i / (slots - 1);
  return xs;
}

} // namespace bench
} // namespace kestrova

#endif // KESTROVA_BENCH_SUPPORT_SPREADINPUTS_H_
