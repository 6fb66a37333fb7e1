// Timing an in-place operation on a fresh copy of its operand in every
// iteration, shared by the benchmarks of single operations.

#ifndef KESTROVA_BENCH_SUPPORT_ONACOPY_H_
#define KESTROVA_BENCH_SUPPORT_ONACOPY_H_

#include <benchmark/benchmark.h>

#include <exception>
#include <functional>

namespace kestrova {
namespace bench {

/// Times run(work) with work a copy of base made, untimed, before each
/// iteration; an operation that throws skips the benchmark with its message.
template <class T>
void timeOnACopy(benchmark::State& state, const T& base, const std::function<void(T&)>& run)
{
  T work = base;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      work = base;
      state.ResumeTiming();
      run(work);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

} // namespace bench
} // namespace kestrova

#endif // KESTROVA_BENCH_SUPPORT_ONACOPY_H_
