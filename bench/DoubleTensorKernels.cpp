// Benchmarks of the plain dense-tensor kernels.
#include <benchmark/benchmark.h>

#include "math/DoubleTensor.h"
#include "math/DoubleTensorOperators.h"
#include "math/Padding2d.h"

using namespace kestrova;

namespace {

// Element i gets a value that depends only on i, so each run times the same data. The remainder 0
// to 100 maps onto -1.0 to 1.0: i = 1 gives 37 / 50 - 1 = -0.26, and i = 3 wraps to 10 / 50 - 1 =
// -0.8.
DoubleTensor filled(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = ((i * 37) % 101) / 50.0 - 1.0;
  return t;
}

void BM_Convolution(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  DoubleTensor img = filled({size, size, 3, 8});
  DoubleTensor filters = filled({3, 3, 3, 16});
  DoubleTensor out;
  for (auto _ : state) {
    // One cell of padding on each side offsets the 3 x 3 filter at stride 1, so a 16 x 16 image
    // stays 16 + 2 - 3 + 1 = 16 wide.
    img.calcConvolution(out, filters, std::nullopt, 1, 1, Padding2d(1, 1, 1, 1),
                        true);
    benchmark::DoNotOptimize(out.at(0));
  }
  // Read after the loop, since out has no size of its own until the first call fills it; the rate
  // counts output elements.
  state.SetItemsProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_Convolution)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_AveragePooling(benchmark::State& state)
{
  const int size = static_cast<int>(state.range(0));
  DoubleTensor img = filled({size, size, 16, 8});
  DoubleTensor out;
  for (auto _ : state) {
    // Window and stride are both 2, so windows do not overlap and a 32 x 32 image shrinks to 16 x
    // 16.
    img.calcAveragePooling(out, 2, 2, 2, 2, Padding2d());
    benchmark::DoNotOptimize(out.at(0));
  }
  state.SetItemsProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_AveragePooling)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_MatrixMultiply(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  DoubleTensor a = filled({n, n});
  DoubleTensor b = filled({n, n});
  DoubleTensor out;
  for (auto _ : state) {
    a.getMatrixMultiply(b, out);
    benchmark::DoNotOptimize(out.at(0));
  }
}
BENCHMARK(BM_MatrixMultiply)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_BroadcastingAdd(benchmark::State& state)
{
  // The size-1 middle dimension stretches to 16 and b repeats over the leading 64, giving 64 x 16
  // x 32 = 32768 results.
  DoubleTensor a = filled({64, 1, 32});
  DoubleTensor b = filled({16, 32});
  DoubleTensor res;
  for (auto _ : state) {
    DoubleTensorOperators::broadcastingAdd(a, b, res);
    benchmark::DoNotOptimize(res.at(0));
  }
  state.SetItemsProcessed(state.iterations() * res.size());
}
BENCHMARK(BM_BroadcastingAdd)->Unit(benchmark::kMillisecond);

void BM_Transpose(benchmark::State& state)
{
  DoubleTensor a = filled({32, 64, 16});
  for (auto _ : state) {
    // reorderDims changes its tensor in place, so each iteration starts from a fresh copy, whose
    // cost is part of the measured time.
    DoubleTensor t = a;
    t.reorderDims({2, 0, 1});
    benchmark::DoNotOptimize(t.at(0));
  }
  state.SetItemsProcessed(state.iterations() * a.size());
}
BENCHMARK(BM_Transpose)->Unit(benchmark::kMillisecond);

void BM_RowMajorFill(benchmark::State& state)
{
  // The buffer length must stay equal to the element count of t, here 32768.
  std::vector<double> vals(32 * 64 * 16, 1.5);
  DoubleTensor t({32, 64, 16});
  for (auto _ : state) {
    t.init(vals, false);
    benchmark::DoNotOptimize(t.at(0));
  }
  state.SetItemsProcessed(state.iterations() * t.size());
}
BENCHMARK(BM_RowMajorFill)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
