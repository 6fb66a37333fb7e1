// Record linkage: loading generated records from a stream (parsing, cleaning,
// nickname replacement, shuffling) and shingling every record by a rule of
// two similarity groups on 1 and 8 threads.
//
// The records are 100000 generated lines of four fields (id, first, last,
// dob) from a fixed seed. Shingling only reads shared state (records, field
// index, rule), so the 8-thread time should be well under a fifth of the
// 1-thread time on an idle machine with 8 cores.
//
// Usage: build/bench/bench_RecordLinkage (with KESTROVA_RESOURCES_DIR set to
// the repository's resources/, which holds er/nick_to_name.csv)

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "er/Preprocessor.h"
#include "er/RecordLinkageConfig.h"
#include "er/RecordLinkageRule.h"
#include "hebase/utils/ParallelUtils.h"

using namespace kestrova;
using namespace kestrova::er;

namespace {

const int NUM_RECORDS = 100000;

const RecordLinkageConfig& config()
{
  static const RecordLinkageConfig c = [] {
    RecordLinkageConfig res;
    res.setRecordsFields({"id", "first", "last", "dob"}, "first");
    res.setNumBandsAndSizeBands(10, 5);
    return res;
  }();
  return c;
}

// NUM_RECORDS CSV lines from a fixed seed.
const std::string& csvText()
{
  static const std::string text = [] {
    const std::vector<std::string> first = {"Alice", "Bob", "Carol", "David", "Emma", "Frank",
                                            "Grace", "Henry", "Irene", "Jim", "Kate", "Liam"};
    const std::vector<std::string> last = {"Smith", "Johnson", "O'Brien", "Garcia", "Lee",
                                           "Miller", "Davis", "\"Martin, Jr.\"", "Wilson"};
    std::mt19937 gen(2026);
    std::ostringstream out;
    for (int i = 0; i < NUM_RECORDS; ++i) {
      out << i << "," << first[gen() % first.size()] << "," << last[gen() % last.size()]
          << (gen() % 1000) << "," << 1940 + gen() % 70 << "-" << 1 + gen() % 12 << "-"
          << 1 + gen() % 28 << "\n";
    }
    return out.str();
  }();
  return text;
}

void BM_LoadRecords(benchmark::State& state)
{
  const std::string& text = csvText();
  for (auto _ : state) {
    Preprocessor p(config());
    std::istringstream in(text);
    p.initFromStream(in, -1);
    benchmark::DoNotOptimize(p.getNumRecords());
  }
  state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond);

void BM_ShingleAll(benchmark::State& state)
{
  static const std::unique_ptr<Preprocessor> p = [] {
    auto res = std::make_unique<Preprocessor>(config());
    std::istringstream in(csvText());
    res->initFromStream(in, -1);
    return res;
  }();
  RecordLinkageRule rule(config());
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 2, 3);
  rule.setField("dob", RL_RULE_SIMILAR, 1, 2);
  const int threads = static_cast<int>(state.range(0));
  const long n = p->getNumRecords();
  std::vector<std::vector<std::string>> out(n);
  for (auto _ : state) {
    ParallelExceptionCollector errors;
#pragma omp parallel for num_threads(threads) schedule(static)
    for (long i = 0; i < n; ++i)
      errors.run([&] { out[i] = p->breakToShinglesByRule(static_cast<int>(i), rule); });
    errors.rethrow();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ShingleAll)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
