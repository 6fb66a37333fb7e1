// Model-file readers. The HDF5 weight reader's readData of a 2048 x 2048 float32 dataset against a bare
// H5Dread of the same dataset into a preallocated buffer of doubles (the reader's target: within 1.15x).
#include <benchmark/benchmark.h>

#include <hdf5.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "ai/nn/H5Parser.h"
#include "math/DoubleTensor.h"

using namespace kestrova;

namespace {

constexpr hsize_t WEIGHT_SIDE = 2048;

/// A weights file with one float32 dataset "dense/dense/kernel:0" of WEIGHT_SIDE x WEIGHT_SIDE values, written
/// once per process into the system's temporary directory and removed at exit.
const std::string& weightsFile()
{
  struct File
  {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kestrova_bench_weights_" + std::to_string(getpid()) + ".h5"))
                           .string();
    File()
    {
      std::vector<float> values(WEIGHT_SIDE * WEIGHT_SIDE);
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
      const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
      if (file < 0)
        throw std::runtime_error("cannot create " + path);
      const hsize_t dims[2] = {WEIGHT_SIDE, WEIGHT_SIDE};
      const hid_t space = H5Screate_simple(2, dims, nullptr);
      const hid_t lcpl = H5Pcreate(H5P_LINK_CREATE);
      H5Pset_create_intermediate_group(lcpl, 1);
      const hid_t set =
          H5Dcreate2(file, "dense/dense/kernel:0", H5T_IEEE_F32LE, space, lcpl, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
      H5Dclose(set);
      H5Pclose(lcpl);
      H5Sclose(space);
      H5Fclose(file);
    }
    ~File() { std::filesystem::remove(path); }
  };
  static const File file;
  return file.path;
}

void BM_H5ParserReadData(benchmark::State& state)
{
  const H5Parser parser(weightsFile());
  DoubleTensor out;
  for (auto _ : state) {
    parser.readData("dense/dense/kernel:0", out);
    benchmark::DoNotOptimize(out.at(0));
  }
  state.SetItemsProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_H5ParserReadData)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_H5BareRead(benchmark::State& state)
{
  const std::string& path = weightsFile();
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t set = H5Dopen2(file, "dense/dense/kernel:0", H5P_DEFAULT);
  std::vector<double> buffer(WEIGHT_SIDE * WEIGHT_SIDE);
  for (auto _ : state) {
    H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  H5Dclose(set);
  H5Fclose(file);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_H5BareRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
