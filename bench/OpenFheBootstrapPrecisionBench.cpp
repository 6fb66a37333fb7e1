// The precision one bootstrap of the "OpenFHE_CKKS" context keeps, per (slots, fraction): for each
// cell one context is initialised (fresh keys), then for each of 5 seeds a fresh encryption of uniform
// values in [-1, 1] (drawn from the seed) at the minimum chain index for bootstrapping is bootstrapped
// once; bits = -log2 of the largest absolute error over all slots, and the cell's figure is the median
// over the seeds. Each cell is printed beside the context's precision model
// (getBootstrapPrecisionBits) and appended to the table file, the table the model is fitted on.
//
//   KESTROVA_BENCH_CELLS     cells "slots:fraction[:integer[:depth]]" separated by commas
//                            (default "2048:40,8192:45"); integer defaults to the largest the
//                            bootstrappable requirement allows (at most 10), depth to 22
//   KESTROVA_BENCH_SECURITY  security level (default 0; the noise depends on the ring and the scale, not
//                            on the modulus budget)
//   KESTROVA_BENCH_SEEDS     seeds per cell (default 5)
//   KESTROVA_BENCH_TABLE     the table file rows are appended to (default: none), lines
//                            "slots,fraction,integer,depth,security,bits_median,bits_min,bits_max,model_bits"
//
// The engine keeps every context's keys registered until the process ends, so the cells of one process add up:
// give each large cell (16384 slots and more) its own process. A 16384-slot cell peaks at about 6 GB, a
// 32768-slot cell at about 11 GB at depth 20 and 17 GB at depth 30: run those alone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/openfhe/OpenFheCkksContext.h"
#include "support/OpenFheMeasuringContext.h"

using namespace kestrova;

namespace {

int envInt(const char* name, int fallback)
{
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

struct Cell
{
  int slots = 0;
  int fraction = 0;
  int integer = -1;
  int depth = -1;
};

std::vector<Cell> cells()
{
  const char* env = std::getenv("KESTROVA_BENCH_CELLS");
  std::stringstream list(env ? env : "2048:40,8192:45");
  std::vector<Cell> res;
  std::string item;
  while (std::getline(list, item, ',')) {
    Cell c;
    std::vector<int> parts;
    std::stringstream fields(item);
    std::string field;
    while (std::getline(fields, field, ':'))
      parts.push_back(std::atoi(field.c_str()));
    if (parts.size() < 2) {
      std::cerr << "ignoring the cell \"" << item << "\" (slots:fraction[:integer[:depth]])" << std::endl;
      continue;
    }
    c.slots = parts[0];
    c.fraction = parts[1];
    if (parts.size() > 2)
      c.integer = parts[2];
    if (parts.size() > 3)
      c.depth = parts[3];
    res.push_back(c);
  }
  return res;
}

double peakRssMb()
{
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void measureCell(benchmark::State& state, Cell cell)
{
  HeConfigRequirement req;
  req.numSlots = cell.slots;
  req.securityLevel = envInt("KESTROVA_BENCH_SECURITY", 0);
  req.fractionalPartPrecision = cell.fraction;
  req.bootstrappable = true;
  req.multiplicationDepth = cell.depth > 0 ? cell.depth : 22;
  if (cell.integer < 0) {
    // The largest integer part the bootstrappable requirement allows, at most 10.
    req.integerPartPrecision = 10;
    while (req.integerPartPrecision > 1 && !OpenFheMeasuringContext().isConfigRequirementFeasible(req))
      --req.integerPartPrecision;
  } else {
    req.integerPartPrecision = cell.integer;
  }
  const int seeds = std::max(1, envInt("KESTROVA_BENCH_SEEDS", 5));
  std::vector<double> bits;
  for (auto _ : state) {
    auto he = std::make_shared<OpenFheMeasuringContext>();
    he->init(req);
    const Encoder enc(*he);
    for (int seed = 1; seed <= seeds; ++seed) {
      std::mt19937_64 rng(static_cast<uint64_t>(seed));
      std::uniform_real_distribution<double> uni(-1.0, 1.0);
      std::vector<double> values(req.numSlots);
      for (double& v : values)
        v = uni(rng);
      CTile c(*he);
      enc.encodeEncrypt(c, values, he->getMinChainIndexForBootstrapping());
      c.bootstrap();
      const std::vector<double> out = enc.decryptDecodeDouble(c);
      double err = 0;
      for (size_t i = 0; i < values.size(); ++i)
        err = std::max(err, std::fabs(out[i] - values[i]));
      bits.push_back(-std::log2(err));
    }
  }
  std::vector<double> sorted = bits;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double model =
      getBootstrapPrecisionBits(req.numSlots, req.fractionalPartPrecision, ckksSecretKeyDist);
  state.counters["bits_median"] = median;
  state.counters["bits_min"] = sorted.front();
  state.counters["bits_max"] = sorted.back();
  state.counters["model_bits"] = model;
  state.counters["integer"] = req.integerPartPrecision;
  state.counters["depth"] = req.multiplicationDepth;
  state.counters["peak_rss_MB"] = peakRssMb();
  if (const char* path = std::getenv("KESTROVA_BENCH_TABLE")) {
    const bool fresh = !std::ifstream(path).good() || std::ifstream(path).peek() == std::ifstream::traits_type::eof();
    std::ofstream table(path, std::ios::app);
    if (fresh)
      table << "slots,fraction,integer,depth,security,bits_median,bits_min,bits_max,model_bits" << std::endl;
    table << req.numSlots << "," << req.fractionalPartPrecision << "," << req.integerPartPrecision << ","
          << req.multiplicationDepth << "," << req.securityLevel << "," << median << "," << sorted.front() << ","
          << sorted.back() << "," << model << std::endl;
  }
  std::cout << "slots " << req.numSlots << ", fraction " << req.fractionalPartPrecision << ": bits";
  for (double b : bits)
    std::cout << " " << b;
  std::cout << "; median " << median << ", model " << model
            << (median >= bootstrapMinPrecisionBits || model < bootstrapMinPrecisionBits
                    ? ""
                    : "  <-- the model calls this cell feasible, the measure does not")
            << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
  for (const Cell& c : cells()) {
    const std::string name = "BM_OpenFheBootstrapPrecision/slots:" + std::to_string(c.slots) +
                             "/fraction:" + std::to_string(c.fraction);
    benchmark::RegisterBenchmark(name.c_str(), measureCell, c)
        ->Unit(benchmark::kSecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
